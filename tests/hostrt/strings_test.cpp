/*
 * Checks the host's string helpers by calling them on short literals and comparing the result, the
 * returned pointer and, where they write, the buffer. Most tests walk a table of cases, and
 * SCOPED_TRACE puts the inputs of the failing row into the message. Tokens runs STR_strtok until
 * it answers null, so that whole token lists can be compared. The case-insensitive search is
 * tested twice: on chosen edge cases, then on random texts against a simple search that serves as
 * the reference.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "host/host_services.h"

namespace {

// Changes the pointer's type and not its address, so a result can be compared with U(s) plus an
// offset.
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

TEST(HostStringsTest, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int n;
    bool equal;       // locStrneq
    bool equalICase;  // locStrnicmp == 0
  } cases[] = {
      {"Jan", "Jan", 3, true, true},
      {"jan", "Jan", 3, false, true},
      {"Janx", "Jany", 3, true, true},
      {"Ja", "Jan", 3, false, false},  // stops at the shorter text's NUL
      {"abc", "abd", 3, false, false},
      {"abc", "xyz", 0, true, true},  // nothing to compare
      {"PATH=/x", "path=/y", 5, false, true},
      {"\xC4", "\xE4", 1, false, false},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b + " / " + std::to_string(c.n));
    // The two functions answer in opposite senses: locStrneq gives non-zero for equal texts,
    // locStrnicmp gives zero.
    EXPECT_EQ(locStrneq(nullptr, U(c.a), U(c.b), c.n) != 0, c.equal);
    EXPECT_EQ(locStrnicmp(nullptr, U(c.a), U(c.b), c.n) == 0, c.equalICase);
  }
  // The sign comes from the folded letters. "abc" is below "ABD" because 'c' < 'd'; on raw bytes
  // 'a' (97) would already be above 'A' (65) and the sign would flip.
  EXPECT_LT(locStrnicmp(nullptr, U("abc"), U("ABD"), 3), 0);
  EXPECT_GT(locStrnicmp(nullptr, U("b"), U("A"), 1), 0);
}

TEST(HostStringsTest, CatAndLastChar) {
  unsigned char buf[32] = "Cookie:";
  EXPECT_EQ(locStrcat(nullptr, buf, U(" a=1")), buf);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "Cookie: a=1");
  const char* host = "news.example.com";
  // The last '.' counts, not the first at offset 4: "news." takes 5 characters and "example" 7,
  // which gives 12.
  EXPECT_EQ(locStrrchr(nullptr, U(host), '.'), U(host) + 12);
  EXPECT_EQ(locStrrchr(nullptr, U(host), '/'), nullptr);
  // Searching for 0 finds the terminator itself, as strrchr does, and not null.
  EXPECT_EQ(locStrrchr(nullptr, U(host), 0), U(host) + strlen(host));
}

TEST(HostStringsTest, SprintfIsBoundedAndTerminated) {
  const std::string longText(300, 'p');
  struct Case {
    int size;
    // The result is the number of characters stored without the NUL, the smaller of 300 and size -
    // 1. At 256 it is 255, where snprintf would report the full 300.
    int stored;
  } cases[] = {{256, 255}, {301, 300}, {302, 300}, {1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The 8 spare bytes make buf[size] a valid element, and its 'x' shows whether the call wrote
    // too far.
    std::vector<char> buf(static_cast<size_t>(c.size) + 8, 'x');
    EXPECT_EQ(STR_sprintf(nullptr, buf.data(), c.size, "%s", longText.c_str()), c.stored);
    EXPECT_EQ(strlen(buf.data()), static_cast<size_t>(c.stored));
    EXPECT_EQ(buf[static_cast<size_t>(c.size)], 'x');  // nothing beyond size bytes
  }
  // With size 0 there is no room even for a NUL, so the buffer keeps its text and the result is 0.
  char untouched[4] = "abc";
  EXPECT_EQ(STR_sprintf(nullptr, untouched, 0, "%d", 12345), 0);
  EXPECT_STREQ(untouched, "abc");
  char small[16];
  EXPECT_EQ(STR_sprintf(nullptr, small, sizeof small, "%s=%d", "n", 42), 4);
  EXPECT_STREQ(small, "n=42");
}

// Works on a copy because STR_strtok writes into the text. The tokens point into that copy, so
// they are turned into strings before it goes away.
std::vector<std::string> Tokens(const char* text, const char* delimiters) {
  std::string copy(text);
  char* cursor = copy.data();
  std::vector<std::string> out;
  while (char* t = STR_strtok(nullptr, &cursor, delimiters)) {
    out.emplace_back(t);
    // Ends the loop if the cursor ever stops advancing, so that such an error shows as a wrong
    // list and not as a hang.
    if (out.size() > 100) break;
  }
  return out;
}

// A text with k delimiters gives k + 1 tokens: "a;;b" has two and gives "a", "", "b", and the
// empty text has none and gives one empty token.
TEST(HostStringsTest, StrtokYieldsEmptyTokensBetweenAdjacentDelimiters) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* delimiters;
    V expected;
  } cases[] = {
      {"a=1; path=/; secure", ";", V{"a=1", " path=/", " secure"}},
      {"a;;b", ";", V{"a", "", "b"}},
      {"a;", ";", V{"a", ""}},
      {";", ";", V{"", ""}},
      {"", ";", V{""}},
      {"no delimiter", ";", V{"no delimiter"}},
      {"a,b;c", ",;", V{"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Tokens(c.text, c.delimiters), c.expected);
  }
  // A null cursor is the state after the last token, so a further call answers null again.
  char* cursor = nullptr;
  EXPECT_EQ(STR_strtok(nullptr, &cursor, ";"), nullptr);
  EXPECT_EQ(STR_strtok(nullptr, nullptr, ";"), nullptr);
}

TEST(HostStringsTest, StrtokWritesIntoTheText) {
  char text[] = "x=1;y=2";
  char* cursor = text;
  char* first = STR_strtok(nullptr, &cursor, ";");
  EXPECT_EQ(first, text);
  // The ';' at offset 3 becomes the NUL that ends the first token, and the cursor moves to offset
  // 4, just behind it.
  EXPECT_EQ(text[3], '\0');
  EXPECT_EQ(cursor, text + 4);
  EXPECT_EQ(STR_strtok(nullptr, &cursor, ";"), text + 4);
  // The last token has no delimiter behind it, so the cursor becomes null and does not stay at the
  // end of the text.
  EXPECT_EQ(cursor, nullptr);
}

TEST(HostStringsTest, Tolower) {
  // The change is made in place and the argument is returned. The byte \xC4 stays as it is,
  // because folding covers ASCII letters alone.
  char text[] = "HTTPS://Example.COM/\xC4Path";
  EXPECT_EQ(Tolower(text), text);
  EXPECT_STREQ(text, "https://example.com/\xC4path");
  EXPECT_EQ(Tolower(nullptr), nullptr);
}

TEST(HostStringsTest, StrStrICase) {
  struct Case {
    const char* text;
    const char* pattern;
    // Offset of the first match. For "aaab" and "aab" the attempt at 0 fails on its third
    // character, and the search has to resume at 1, not behind the mismatch. An empty pattern
    // matches at 0, even in an empty text.
    long at;  // -1: no match
  } cases[] = {
      {"Set-Cookie: a=1", "set-cookie:", 0},
      {"HTTP/1.1 200 OK\r\nSET-COOKIE: a=1", "Set-Cookie:", 17},
      {"X-Set-Cookie: a", "set-cookie:", 2},  // inside a longer name, as the scan expects
      {"Set-Cooki", "set-cookie:", -1},       // text ends inside the pattern
      {"aaab", "aab", 1},
      {"abc", "", 0},
      {"", "a", -1},
      {"", "", 0},
      {"path=/x; Path=/y", "path=/y", 9},
      {"1234", "34", 2},
      {"\xC4sz", "\xE4sz", -1},  // only ASCII letters fold
      {"ab\xC4", "\xC4", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.pattern);
    const char* r = QosStrStrICase(c.text, c.pattern);
    EXPECT_EQ(r == nullptr ? -1 : r - c.text, c.at);
  }
  EXPECT_EQ(QosStrStrICase(nullptr, "a"), nullptr);
  EXPECT_EQ(QosStrStrICase("a", nullptr), nullptr);
}

// Fixed-seed random texts over a small alphabet (so partial matches are frequent) against a
// plain reference search.
TEST(HostStringsTest, StrStrICaseMatchesReference) {
  // Tries the start positions from left to right. Adding the pattern's size to i, and not
  // subtracting it from the text's size, avoids unsigned wrap-around when the pattern is longer.
  auto reference = [](const std::string& text, const std::string& pattern) -> long {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
      size_t j = 0;
      while (j < pattern.size() && fold(text[i + j]) == fold(pattern[j])) ++j;
      if (j == pattern.size()) return static_cast<long>(i);
    }
    return -1;
  };
  std::mt19937 rng(7);
  const char alphabet[] = "aAbB-:";
  auto random = [&](size_t maxLen) {
    // Lengths run from 0 to maxLen inclusive, so empty texts and empty patterns occur too.
    std::string s(rng() % (maxLen + 1), ' ');
    // The - 1 leaves out the alphabet's NUL. A NUL inside a string would end it early for
    // QosStrStrICase but not for the reference.
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    return s;
  };
  for (int i = 0; i < 5000; ++i) {
    const std::string text = random(40);
    const std::string pattern = random(5);
    const char* r = QosStrStrICase(text.c_str(), pattern.c_str());
    ASSERT_EQ(r == nullptr ? -1 : r - text.c_str(), reference(text, pattern))
        << "text '" << text << "' pattern '" << pattern << "'";
  }
}

}  // namespace
