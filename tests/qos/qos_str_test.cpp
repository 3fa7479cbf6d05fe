/*
 * Tests the string and memory wrappers, mostly with tables of inputs and expected results. Several
 * checks concern what must stay unchanged: buffers are filled with a marker, or an output starts
 * at an unusual value, so that an unwanted write shows. Another recurring point is that counts are
 * narrowed to 16 bits before they are used, so 65536 + n acts like n. The tests share no state
 * except the process environment, which EnvWrappers changes.
 */
#include "qos/qos_str.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

TEST(QosStrTest, LenOfNullIsZero) {
  // The cast gives the null a character type, as the function takes both char and unsigned char
  // text.
  EXPECT_EQ(QosStrLen(static_cast<const char*>(nullptr)), 0);
  EXPECT_EQ(QosStrLen(""), 0);
  EXPECT_EQ(QosStrLen(reinterpret_cast<const unsigned char*>("abc")), 3);
}

TEST(QosStrTest, NCpyStoresAtMostSizeMinusOne) {
  struct Case {
    int n;
    const char* expected;  // null: dst untouched
  } cases[] = {
      {-1, nullptr},    {0, nullptr},       {1, ""}, {4, "abc"}, {6, "abcde"}, {7, "abcdef"},
      {20, "abcdef"},   {65536 + 4, "abc"},  // the count is narrowed to 16 bits first
      {65536, nullptr},                      // narrows to 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    char dst[24];
    memset(dst, 'x', sizeof dst);
    EXPECT_EQ(QosStrNCpy(dst, "abcdef", c.n), dst);
    if (c.expected == nullptr) {
      EXPECT_EQ(std::string(dst, sizeof dst), std::string(sizeof dst, 'x'));
    } else {
      EXPECT_STREQ(dst, c.expected);
      // Narrows in the same way as the function, so that 65540 is checked as size 4.
      const size_t size = static_cast<size_t>(static_cast<int16_t>(c.n));
      // The last byte of the counted range is NUL even if the text ends sooner: with 20, "abcdef"
      // ends at index 6 and dst[19] is zero as well.
      EXPECT_EQ(dst[size - 1], '\0');
      if (size < sizeof dst) {
        EXPECT_EQ(dst[size], 'x');  // nothing past dst[n - 1]
      }
    }
  }
}

TEST(QosStrTest, ComparisonWrappers) {
  EXPECT_EQ(QosStrCmp("abc", "abc"), 0);
  EXPECT_LT(QosStrCmp("abc", "abd"), 0);
  EXPECT_GT(QosStrCmp("b", "a"), 0);
  EXPECT_EQ(QosStrCmpN("abX", "abY", 2), 0);
  EXPECT_NE(QosStrCmpN("abX", "abY", 3), 0);
  EXPECT_EQ(QosStrCmpN("abX", "abY", 65536 + 2), 0);  // narrowed to 2
  EXPECT_EQ(QosStrCaseCmp("Set-Cookie", "set-cookie"), 0);
  EXPECT_NE(QosStrCaseCmp("Set-Cookie", "set-cookie2"), 0);
  EXPECT_EQ(QosStrCaseCmpN("PATH=/x", "path=/y", 5), 0);
  // The texts differ in their seventh character, 'x' against 'y', which a count of 5 does not
  // reach.
  EXPECT_NE(QosStrCaseCmpN("PATH=/x", "path=/y", 7), 0);
  char buf[16] = "ab";
  EXPECT_EQ(QosStrCat(buf, "cd"), buf);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(QosStrCpy(buf, "xyz"), buf);
  EXPECT_STREQ(buf, "xyz");
  const char* text = "one two";
  EXPECT_EQ(QosStrStr(text, "two"), text + 4);
  EXPECT_EQ(QosStrStr(text, "three"), nullptr);
  char lower[] = "MiXeD 123-Z";
  EXPECT_EQ(QosStrToLower(lower), lower);
  EXPECT_STREQ(lower, "mixed 123-z");
  // Leading blanks are skipped and the number ends at the first character that is not a digit.
  EXPECT_EQ(QosStrToInt("  -1234x"), -1234L);
}

TEST(QosStrTest, EnvWrappers) {
  // Static because putenv can keep the array itself in the environment, so it has to live on after
  // the test returns.
  static char entry[] = "SECHTTP_QOS_TEST_VAR=on";
  EXPECT_EQ(QosStrPutEnv(entry), 0);
  ASSERT_NE(QosStrGetEnv("SECHTTP_QOS_TEST_VAR"), nullptr);
  EXPECT_STREQ(QosStrGetEnv("SECHTTP_QOS_TEST_VAR"), "on");
  EXPECT_EQ(QosStrGetEnv("SECHTTP_QOS_TEST_UNSET_VAR"), nullptr);
}

// Overlap decides the direction of copying. Moving "abcde" up by two from low to high would read
// bytes already overwritten and give "abababahij" and not "ababcdehij". A count of zero or below
// moves nothing.
TEST(QosStrTest, MemMoveHandlesOverlapBothWays) {
  struct Case {
    const char* label;
    int from;
    int to;
    int n;
    const char* expected;
  } cases[] = {
      {"up by two", 0, 2, 5, "ababcdehij\0\0"},       {"down by two", 2, 0, 5, "cdefgfghij\0\0"},
      {"same address", 3, 3, 5, "abcdefghij\0\0"},    {"zero count", 0, 2, 0, "abcdefghij\0\0"},
      {"negative count", 0, 2, -3, "abcdefghij\0\0"}, {"disjoint", 0, 6, 4, "abcdefabcd\0\0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    char buf[12] = "abcdefghij";
    QosMemMove(buf + c.to, buf + c.from, c.n);
    // Both strings are built with an explicit length, so the two trailing NULs of the buffer are
    // compared too.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(c.expected, sizeof buf));
  }
}

// Text that ends before anything but blanks was read gives 0 and stores 0, while text without a
// usable number gives -2. Characters after the number are ignored, and a value outside int is
// refused, not clipped.
TEST(QosStrTest, ToIntEx) {
  struct Case {
    const char* text;
    int result;
    int value;  // expected *out when result is 0
  } cases[] = {
      {"42", 0, 42},
      {"  -17", 0, -17},
      {"+5", 0, 5},
      {"12abc", 0, 12},
      {"\t\n 7", 0, 7},
      {"", 0, 0},     // end of input before any conversion
      {"   ", 0, 0},  // blanks only: likewise
      {"abc", -2, 0},
      {"-", -2, 0},
      {"- 5", -2, 0},
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, -2147483647 - 1},
      {"2147483648", -2, 0},  // one past the range of int
      {"-2147483649", -2, 0},
      {"99999999999999999999", -2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A value that no row expects; it must still be there after a failure.
    int out = -999;
    EXPECT_EQ(QosStrToIntEx(c.text, &out), c.result);
    EXPECT_EQ(out, c.result == 0 ? c.value : -999);
  }
  int out = 5;
  EXPECT_EQ(QosStrToIntEx(nullptr, &out), -2);
  EXPECT_EQ(QosStrToIntEx("42", nullptr), -2);
  // The missing output is an error even here, where the empty text alone would give 0.
  EXPECT_EQ(QosStrToIntEx("", nullptr), -2);
  EXPECT_EQ(out, 5);
}

// Moves the pointer past leading blanks, tabs and CRs and shortens the count for trailing ones. LF
// is not stripped and stops the search: in the first row 2 of 7 characters go in front, and the
// final LF keeps "ab \r\n", which is 5. A negative count is left alone.
TEST(QosStrTest, StripWhite) {
  struct Case {
    const char* label;
    std::string text;
    short len;
    int skip;  // expected pointer advance
    short newLen;
  } cases[] = {
      {"blank tab ab blank CR LF", std::string(" \tab \r\n"), 7, 2, 5},
      {"three blanks", "   ", 3, 3, 0},
      {"nothing to strip", "abc", 3, 0, 3},
      {"leading LF is kept", "\nab ", 4, 0, 3},
      {"counted text shorter than the buffer", "  ab  cd", 5, 2, 2},
      {"zero length", "  ab", 0, 0, 0},
      {"negative length", "  ab", -1, 0, -1},
      {"only CR and tab", "\r\t\r", 3, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string copy = c.text;
    char* p = copy.data();
    short len = c.len;
    QosStrStripWhite(&p, &len);
    // The pointer still points into the copy, so the difference is the number of characters
    // skipped.
    EXPECT_EQ(p - copy.data(), c.skip);
    EXPECT_EQ(len, c.newLen);
    EXPECT_EQ(copy, c.text);  // no character is changed
  }
}

// Expected values worked out by hand from the permutation's recurrence, independently of the
// implementation.
TEST(QosStrTest, HashKnownValuesAndCaseInsensitivity) {
  struct Case {
    const char* text;
    // The hash is a signed 16-bit value, so results from 32768 up appear negative: 42813 shows as
    // 42813 - 65536 = -22723.
    int16_t hash;
  } cases[] = {
      {"", 1},           {"A", -22723},           {"a", -22723},
      {"Cookie", 13312}, {"example.com", -32257}, {"/path/to/doc", 273},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(QosStrHash(c.text), c.hash);
  }
  EXPECT_EQ(QosStrHash("News.Example.COM"), QosStrHash("news.example.com"));
  // The order of the characters matters, so the same letters swapped give another value.
  EXPECT_NE(QosStrHash("ab"), QosStrHash("ba"));
  // A null text hashes like the empty one.
  EXPECT_EQ(QosStrHash(nullptr), 1);
}

}  // namespace
