// Cookie trace output, leading-blank stripping and the masking of cookie values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/strings_tree.h"
#include "cookies/cookie.h"
#include "cookies/cookie_test_util.h"
#include "cookies/http_util.h"

namespace {

using cookie_test::LogLines;
using cookie_test::Messages;
using cookie_test::U;
using sechttp::CookieMask;
using sechttp::MaskedCookieText;
using Names = std::vector<std::string>;

// Only the space character counts as a blank here: a leading tab stays where it is. The result
// points into the caller's own buffer, so each check compares addresses rather than text, and a
// null pointer comes back as null.
TEST(StripLeadWSpace, OnlySpaces) {
  unsigned char blanks[] = "   ";
  // Three spaces and nothing else: the result is the address of the terminating zero, an empty
  // string rather than null.
  EXPECT_EQ(CHTTPUtil::StripLeadWSpace(blanks), blanks + 3);
  unsigned char tab[] = "\tx";
  EXPECT_EQ(CHTTPUtil::StripLeadWSpace(tab), tab);
  unsigned char empty[] = "";
  EXPECT_EQ(CHTTPUtil::StripLeadWSpace(empty), empty);
  unsigned char text[] = "  a b";
  EXPECT_EQ(CHTTPUtil::StripLeadWSpace(text), text + 2);
  EXPECT_EQ(CHTTPUtil::StripLeadWSpace(static_cast<unsigned char*>(nullptr)), nullptr);
}

// Each test gets its own strings tree, set up before any cookie is initialized with it. The fatal
// assertion in SetUp keeps a test body from running with a tree that failed to initialize.
class PrintCookieInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(strings_.Init(nullptr), 0); }
  CStringsTree strings_;
};

TEST_F(PrintCookieInfoTest, FourOrFiveLines) {
  for (uint8_t secure : {0, 1}) {
    // The cast makes the trace show 0 or 1; a uint8_t would be streamed as a character.
    SCOPED_TRACE(int(secure));
    CCookie c;
    ASSERT_EQ(c.Init(nullptr, &strings_, U("SID=abcdef"), U(".d.com"), U("/p"), nullptr, secure),
              kSecOk);
    // Built without kAppFlagTrace, so the expected lines show that PrintCookieInfo itself does not
    // depend on that flag.
    Messages m;
    LogLines log(kLogLevelFailure);  // below kLogLevelDetail: the log gets nothing
    CHTTPUtil::PrintCookieInfo(m.app(), &c);
    // The value "abcdef" appears only as its length, 6 bytes, while the name SID stays readable.
    // The secure line is added for the second pass alone.
    Names want = {"Cookie Info", "Path is /p", "Domain is .d.com", "Name/val is SID=<6 bytes>"};
    if (secure) want.push_back("Cookie is secure");
    EXPECT_EQ(m.Texts(), want);
    for (const auto& msg : m.all()) EXPECT_EQ(msg.cls, kMsgClassTrace);
    EXPECT_TRUE(log.Texts().empty());
  }
}

TEST_F(PrintCookieInfoTest, LogWithoutApp) {
  CCookie c;
  ASSERT_EQ(c.Init(nullptr, &strings_, U("a=1"), U("d"), U("/"), nullptr, 1), kSecOk);
  LogLines log(kLogLevelDetail);
  CHTTPUtil::PrintCookieInfo(nullptr, &c);
  // The parentheses around the Names list keep the preprocessor from splitting the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(log.Texts(), (Names{"Cookie Info", "Path is /", "Domain is d",
                                "Name/val is a=<1 bytes>", "Cookie is secure"}));
  // A null cookie prints nothing, not even the "Cookie Info" heading, so the log still holds the
  // five lines of the first call.
  CHTTPUtil::PrintCookieInfo(nullptr, nullptr);
  EXPECT_EQ(log.Texts().size(), 5u);
}

TEST_F(PrintCookieInfoTest, AbsentFieldsAndLongPaths) {
  // A cookie that was never initialized has no path, domain or value. Its lines then carry the
  // format text with %s left as it is, and no secure line follows.
  CCookie bare;
  Messages m;
  CHTTPUtil::PrintCookieInfo(m.app(), &bare);
  EXPECT_EQ(m.Texts(), (Names{"Cookie Info", "Path is %s", "Domain is %s", "Name/val is %s"}));

  std::string longPath = "/" + std::string(400, 'p');
  CCookie c;
  ASSERT_EQ(c.Init(nullptr, &strings_, U("a=1"), U("d"), U(longPath.c_str()), nullptr, 0), kSecOk);
  Messages m2;
  // Opened only after the bare cookie was printed, so index 1 is the path line of c in the log as
  // well as in m2.
  LogLines log(kLogLevelDetail);
  CHTTPUtil::PrintCookieInfo(m2.app(), &c);
  // The full line is 8 bytes of "Path is " plus a 401-byte path, 409 in all. The callback gets the
  // first 255, while the log entry keeps the whole line.
  std::string cb = m2.Texts().at(1);
  EXPECT_EQ(cb.size(), 255u);  // cut by the callback's 256-byte buffer
  EXPECT_EQ(cb, ("Path is " + longPath).substr(0, 255));
  EXPECT_EQ(log.Texts().at(1), "Path is " + longPath);
}

// The first '=' splits name from value, so "a=b=c" becomes "a=<3 bytes>". A piece without '=' is
// counted whole, since it may be a value. Attributes such as Path stay readable only in the
// Set-Cookie forms; in a Cookie list "path" is a cookie name like any other.
TEST(MaskedCookieText, Kinds) {
  struct Case {
    const char* text;
    CookieMask kind;
    const char* want;
  } cases[] = {
      {"SID=abc", CookieMask::kNameValue, "SID=<3 bytes>"},
      {"SID=", CookieMask::kNameValue, "SID=<0 bytes>"},
      {"a=b=c", CookieMask::kNameValue, "a=<3 bytes>"},
      {"opaque", CookieMask::kNameValue, "<6 bytes>"},
      {"", CookieMask::kNameValue, "<0 bytes>"},
      {" a=1; b=22;c", CookieMask::kCookieList, " a=<1 bytes>; b=<2 bytes>;<1 bytes>"},
      {"path=/secret", CookieMask::kCookieList, "path=<7 bytes>"},  // in a Cookie header, a name
      {"SID=x1; Path=/; Domain=.d.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Secure; HttpOnly",
       CookieMask::kSetCookie,
       "SID=<2 bytes>; Path=/; Domain=.d.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT; Secure; "
       "HttpOnly"},
      {"path=/; a=b; Max-Age=60; SameSite=Lax", CookieMask::kSetCookie,
       "path=/; a=<1 bytes>; Max-Age=60; SameSite=Lax"},
      // The parser takes a leading httponly=... as the cookie: so is it masked.
      {"httponly=tok; path=/", CookieMask::kSetCookie, "httponly=<3 bytes>; path=/"},
      {"SecureToken=abc", CookieMask::kSetCookie, "SecureToken=<3 bytes>"},
      {"a=b; x; y=zz", CookieMask::kSetCookie, "a=<1 bytes>; <1 bytes>; y=<2 bytes>"},
      {"Set-Cookie: s=123; path=/\r\nSet-Cookie: t=4\r\n", CookieMask::kHeaderText,
       "Set-Cookie: s=<3 bytes>; path=/\r\nSet-Cookie: t=<1 bytes>\r\n"},
      {"Cookie: a=1; path=2\r\n", CookieMask::kHeaderText,
       "Cookie: a=<1 bytes>; path=<1 bytes>\r\n"},
      {"X-Other: k=v\nno colon here", CookieMask::kHeaderText, "X-Other: k=<1 bytes>\n<13 bytes>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MaskedCookieText m(c.text, c.kind);
    EXPECT_STREQ(m.c_str(), c.want);
  }
  // A null text is masked to the literal "(null)", unlike an empty one, which gives "<0 bytes>".
  MaskedCookieText none(static_cast<const char*>(nullptr), CookieMask::kNameValue);
  EXPECT_STREQ(none.c_str(), "(null)");
}

// Header text: only a Set-Cookie line shows its header name; every other line is a Cookie list
// whatever stands before a ':' in it, so no value passes for a header name.
TEST(MaskedCookieText, HeaderTextMasksEveryLine) {
  struct Case {
    const char* name;
    const char* text;
    // Lengths count everything after the first '=', colon included: "VALUE:tail" is 10 bytes.
    // Without any '=' the whole line is counted, header name too, so "Cookie: VALUE" gives 13.
    const char* want;
  } cases[] = {
      {"value holding a colon", "sid=VALUE:tail", "sid=<10 bytes>"},
      {"colon in a later value", "a=1; sid=VALUE:tail", "a=<1 bytes>; sid=<10 bytes>"},
      {"every line of a block", "Set-Cookie: s=1\r\nsid=VALUE:tail\r\nt=2:3\n",
       "Set-Cookie: s=<1 bytes>\r\nsid=<10 bytes>\r\nt=<3 bytes>\n"},
      {"opaque value with a colon", "opaqueVALUE:tail", "<16 bytes>"},
      {"colon first", ":VALUE", "<6 bytes>"},
      {"another header", "Content-Type: text/html", "<23 bytes>"},
      {"another header with a token", "X-Other: k=v", "X-Other: k=<1 bytes>"},
      {"Set-Cookie as a cookie name", "Set-Cookie=VALUE:tail", "Set-Cookie=<10 bytes>"},
      {"Set-Cookie inside a name", "XSet-Cookie: a=VALUE", "XSet-Cookie: a=<5 bytes>"},
      {"Set-Cookie with blanks", " Set-Cookie : a=VALUE; path=/",
       " Set-Cookie : a=<5 bytes>; path=/"},
      {"Set-Cookie value with a colon", "Set-Cookie: sid=VALUE:tail; path=/",
       "Set-Cookie: sid=<10 bytes>; path=/"},
      {"Cookie line", "Cookie: a=1; b=VALUE:tail", "Cookie: a=<1 bytes>; b=<10 bytes>"},
      {"Cookie line without a cookie", "Cookie: VALUE", "<13 bytes>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MaskedCookieText m(c.text, CookieMask::kHeaderText);
    EXPECT_STREQ(m.c_str(), c.want);
    // Checked apart from the exact text, so a wrong expectation in the table cannot let a value
    // through unnoticed.
    EXPECT_EQ(std::string(m.c_str()).find("VALUE"), std::string::npos);
  }
  // Lines of every shape with values that hold ':' (and '=', blanks, "Set-Cookie:") after a
  // cookie's name: no byte of a value reaches the masked text.
  const char* values[] = {"VALUE:tail", "VALUE::", "VALUE: Set-Cookie: x=1", "VALUE=a:b",
                          "VALUE :x"};
  const char* prefixes[] = {"sid=", "Set-Cookie: sid=", "Cookie: a=1; sid=", " sid=", "X-H: sid="};
  for (const char* pre : prefixes) {
    for (const char* v : values) {
      // The leading "line=1" puts the tested line second, so the masking has to start afresh after
      // a line break. Neither it nor the prefixes contain "VALUE", so a match can only come from
      // the value.
      std::string text = std::string("line=1\r\n") + pre + v + "\r\n";
      SCOPED_TRACE(text);
      MaskedCookieText m(text.c_str(), CookieMask::kHeaderText);
      EXPECT_EQ(std::string(m.c_str()).find("VALUE"), std::string::npos) << m.c_str();
    }
  }
}

TEST(MaskedCookieText, LongTexts) {
  std::string list;
  for (int i = 0; i < 200; ++i) list += "name" + std::to_string(i) + "=secretvalue; ";
  MaskedCookieText m(list.c_str(), CookieMask::kCookieList);
  std::string out = m.c_str();
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // Finding the last of the 200 names with its 11-byte value masked shows that the output was not
  // cut short.
  EXPECT_NE(out.find("name199=<11 bytes>"), std::string::npos);
  // Ensures the list is long enough to outgrow the inline size; if that constant is raised past
  // the output's length, the list must grow too.
  EXPECT_GT(out.size(), sechttp::kMaskInlineSize);
}

}  // namespace
