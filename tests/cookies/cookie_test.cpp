// The cookie record: the Set-Cookie grammar, the domain and path rules, expiry, the tests the
// store uses, and the masking of values in its trace lines.
#include "cookies/cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "containers/strings_tree.h"
#include "cookies/cookie_test_util.h"
#include "qos/qos_fault.h"

namespace {

using cookie_test::kNow2024;
using cookie_test::Messages;
using cookie_test::S;
using cookie_test::TestClock;
using cookie_test::U;

// A snapshot of a record's fields that outlives the CCookie. The texts are held as std::string
// because the record releases its name=value when Parse returns.
struct Parsed {
  int16_t status;
  std::string nameValue, domain, path;
  Qdate expires;
  uint8_t secure;
  int16_t nameLen, pathLen;
};

// Turns null into a visible marker, since building a std::string from a null pointer is undefined.
std::string Str(const unsigned char* s) { return s != nullptr ? S(s) : "(null)"; }

// Runs the Set-Cookie form of Init on a private copy of the text. A null host and request path go
// with skip 1, where the cookie has to name its own domain and path; with skip 0 both must be
// given.
Parsed Parse(CStringsTree* tree, const std::string& text, const char* host, const char* reqPath,
             uint8_t skip, AppDataStruct* app = nullptr) {
  std::vector<unsigned char> buf(text.begin(), text.end());
  // The iterator range leaves out the terminator, which Init needs to find the end of the text.
  buf.push_back('\0');
  CCookie c;
  Parsed p;
  p.status = c.Init(app, tree, buf.data(), U(host), U(reqPath), skip);
  // Once Init has returned the record refers to nothing in the scratch text.
  std::fill(buf.begin(), buf.end(), 'X');
  p.nameValue = Str(c.nameValue);
  p.domain = Str(c.domain);
  p.path = Str(c.path);
  p.expires = c.expires;
  p.secure = c.secure;
  p.nameLen = c.nameLen;
  p.pathLen = c.pathLen;
  return p;
}

// Gives each test its own empty tree and a clock set to kNow2024. The tree must outlive the
// records, because their path and domain point to its copies; records local to a test body are
// gone before the fixture is.
class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tree_.Init(nullptr), kSecOk); }
  CStringsTree tree_;
  TestClock clock_{kNow2024};
};

// The Qdate of Sun, 06 Nov 1994 08:49:37 GMT: Unix time 784111777 plus 2082844800, the seconds
// from the start of 1904 to the start of 1970.
constexpr Qdate kRfcExample = 2866956577u;

// The grammar of a Set-Cookie value for the credential's cookies (no request URL: every cookie
// names its own domain and path).
TEST_F(CookieTest, GrammarWithoutRequestUrl) {
  // Pieces are split at ';' and blanks are skipped only in front of them, so "/docs " keeps its
  // trailing blank. A piece that is no known attribute drops a name=value already held, and the
  // next such piece is taken afresh: in "a=b; x; y=z" the x drops a=b and y=z becomes the cookie.
  // A repeated path replaces the earlier one. In refused rows the text columns are fillers and are
  // not compared.
  struct Case {
    const char* text;
    int16_t status;
    const char* nameValue;
    const char* domain;
    const char* path;
    Qdate expires;
    uint8_t secure;
  } cases[] = {
      {"SID=abc; path=/; domain=.example.com", kSecOk, "SID=abc", ".example.com", "/", 0, 0},
      {"SID=abc; path=/", kSecBadArgument, "", "", "", 0, 0},
      {"SID=abc; domain=.example.com", kSecBadArgument, "", "", "", 0, 0},
      {"a=1; PATH=/docs; Domain=.example.com; EXPIRES=Sun, 06 Nov 1994 08:49:37 GMT; Secure",
       kSecOk, "a=1", ".example.com", "/docs", kRfcExample, 1},
      {"a=1; path= /docs; domain=d.com", kSecOk, "a=1", ".d.com", "/docs", 0, 0},
      {"a=1; path=/docs ; domain=d.com", kSecOk, "a=1", ".d.com", "/docs ", 0, 0},
      {"a=b; x; y=z; path=/; domain=d.com", kSecOk, "y=z", ".d.com", "/", 0, 0},
      {"path=/; a=b; domain=d.com", kSecOk, "a=b", ".d.com", "/", 0, 0},
      {"a=b; path=/; domain=d.com; ", kSecOk, "a=b", ".d.com", "/", 0, 0},
      {"a=b;; path=/;domain=d.com", kSecOk, "a=b", ".d.com", "/", 0, 0},
      {"a=b; path=/x; path=/y; domain=d.com", kSecOk, "a=b", ".d.com", "/y", 0, 0},
      {"  a=b ; path=/; domain=d.com", kSecOk, "a=b ", ".d.com", "/", 0, 0},
      {"abc; path=/; domain=d.com", kSecBadArgument, "", "", "", 0, 0},
      {"a=1; path=/; domain=d.com; expires=garbage", kSecBadArgument, "", "", "", 0, 0},
      {"a=1; path=/; domain=d.com; expires=Thu, 01-Jan-1970 00:00:00 GMT", kSecOk, "a=1", ".d.com",
       "/", sechttp::kQdatePosixEpoch, 0},
      // A blank before the ';' stays part of the date text: 30 characters, no date.
      {"a=1; path=/; domain=d.com; expires=Sun, 06 Nov 1994 08:49:37 GMT ;", kSecBadArgument, "",
       "", "", 0, 0},
      {"=v; path=/; domain=d.com", kSecOk, "=v", ".d.com", "/", 0, 0},
      {"", kSecBadArgument, "", "", "", 0, 0},
      // Domains are stored lower-cased with one leading '.'; an address stays as it is.
      {"a=1; path=/; domain=Example.COM", kSecOk, "a=1", ".example.com", "/", 0, 0},
      {"a=1; path=/; domain=..x.com", kSecOk, "a=1", ".x.com", "/", 0, 0},
      {"a=1; path=/; domain=10.0.0.1", kSecOk, "a=1", "10.0.0.1", "/", 0, 0},
      // An empty domain, or a lone '.', names none.
      {"a=1; path=/; domain=", kSecBadArgument, "", "", "", 0, 0},
      {"a=1; path=/; domain=.", kSecBadArgument, "", "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(&tree_, c.text, nullptr, nullptr, 1);
    ASSERT_EQ(p.status, c.status);
    if (c.status != kSecOk) continue;
    EXPECT_EQ(p.nameValue, c.nameValue);
    EXPECT_EQ(p.domain, c.domain);
    EXPECT_EQ(p.path, c.path);
    EXPECT_EQ(p.expires, c.expires);
    EXPECT_EQ(p.secure, c.secure);
    // The length covers the path exactly as stored, so "/docs " counts 6.
    EXPECT_EQ(p.pathLen, static_cast<int16_t>(strlen(c.path)));
  }
  Parsed first = Parse(&tree_, "SID=abc; path=/; domain=.example.com", nullptr, nullptr, 1);
  // nameLen includes the '=': "SID=" is 4. With the '=' inside the compared prefix, a name cannot
  // match a longer one that merely begins with it.
  EXPECT_EQ(first.nameLen, 4);
  EXPECT_EQ(first.pathLen, 1);
}

// A refusal ends with the general message, preceded by a specific one where a single piece of text
// is at fault. A missing domain therefore gives one line, a bad date two.
TEST_F(CookieTest, FailuresAreReported) {
  struct Case {
    const char* text;
    std::vector<std::string> messages;
  } cases[] = {
      {"SID=abc; path=/", {"Cannot initialize Cookie"}},
      {"abc; path=/; domain=d.com",
       {"Missing '=' in cookie name value pair", "Cannot initialize Cookie"}},
      {"a=1; path=/; domain=d.com; expires=garbage",
       {"Invalid date format", "Cannot initialize Cookie"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Messages m;
    EXPECT_EQ(Parse(&tree_, c.text, nullptr, nullptr, 1, m.app()).status, kSecBadArgument);
    // Compares whole vectors, so the order and the absence of extra messages are checked as well
    // as the texts.
    EXPECT_EQ(m.Texts(), c.messages);
    for (const auto& msg : m.all()) EXPECT_EQ(msg.cls, kMsgClassFailure);
  }
}

// Each call gets a new record, so no field left by an earlier attempt can influence the result.
// The first four use the Set-Cookie form, the last two the form that takes finished fields.
TEST_F(CookieTest, MissingArguments) {
  CCookie c;
  EXPECT_EQ(c.Init(nullptr, &tree_, nullptr, U("h"), U("/"), 0), kSecBadArgument);
  CCookie d;
  char text[] = "a=1";
  EXPECT_EQ(d.Init(nullptr, &tree_, cookie_test::W(text), nullptr, U("/"), 0), kSecBadArgument);
  CCookie e;
  EXPECT_EQ(e.Init(nullptr, &tree_, cookie_test::W(text), U("h"), nullptr, 0), kSecBadArgument);
  // Without a strings tree nothing can be interned.
  CCookie f;
  EXPECT_EQ(f.Init(nullptr, nullptr, cookie_test::W(text), U("h"), U("/"), 0), kSecBadArgument);
  CCookie g;
  EXPECT_EQ(g.Init(nullptr, &tree_, U("a=1"), nullptr, U("/"), nullptr, 0), kSecBadArgument);
  CCookie h;
  // A null expiry text is allowed and means that no date was given, unlike a null domain, which
  // the call before has refused. The last argument of this form is the secure flag.
  EXPECT_EQ(h.Init(nullptr, &tree_, U("a=1"), U("d"), U("/"), nullptr, 1), kSecOk);
  EXPECT_EQ(h.secure, 1);
}

// A domain attribute must equal the host or end it on a label boundary; single labels and
// addresses cannot be widened.
TEST_F(CookieTest, DomainAgainstHost) {
  // The attribute is compared with the end of the host: "ample.com" ends "example.com" but starts
  // in the middle of a label, so it is refused. For host "a.b.a.b" the text "a.b" occurs twice,
  // and the one at the end has to count. A stored text with a leading '.' came from an attribute;
  // a name without it is host-only.
  struct Case {
    const char* host;
    const char* attr;    // null: no domain attribute
    const char* stored;  // null: refused
  } cases[] = {
      {"a.example.com", "example.com", ".example.com"},
      {"a.example.com", ".example.com", ".example.com"},
      {"a.example.com", "A.EXAMPLE.COM", ".a.example.com"},
      {"a.example.com", "b.example.com", nullptr},
      {"news.example.com", "com", nullptr},
      {"news.example.com", ".com", nullptr},
      {"example.com", "ample.com", nullptr},
      {"example.com", ".example.com", ".example.com"},
      {"example.com", "www.example.com", nullptr},
      {"a.b.a.b", "a.b", ".a.b"},
      {"x.me", ".me.", nullptr},
      {"local", "local", ".local"},
      {"a.local", "local", nullptr},
      {"example.com", "", "example.com"},  // counts as absent: host-only
      {"example.com", ".", "example.com"},
      {"WWW.Example.COM", nullptr, "www.example.com"},
      {"www.example.com", "example.com.", nullptr},
      {"192.168.1.10", "192.168.1.10", "192.168.1.10"},
      {"192.168.1.10", ".192.168.1.10", nullptr},
      {"192.168.1.10", "168.1.10", nullptr},
      {"192.168.1.10", "1.10", nullptr},
      {"192.168.1.10", nullptr, "192.168.1.10"},
      {"::1", "::1", "::1"},
      {"fe80::a:b", "a:b", nullptr},
      {"FE80::AB", "fe80::ab", "fe80::ab"},
  };
  for (const Case& c : cases) {
    std::string text = "id=7; path=/";
    if (c.attr != nullptr) text += std::string("; domain=") + c.attr;
    // The host goes into the trace because several rows share the same cookie text.
    SCOPED_TRACE(std::string(c.host) + " <- " + text);
    Messages m;
    Parsed p = Parse(&tree_, text, c.host, "/", 0, m.app());
    if (c.stored == nullptr) {
      EXPECT_EQ(p.status, kSecBadArgument);
      // Exactly one rejection is expected, so a refusal for some other reason would not pass as a
      // domain mismatch.
      EXPECT_EQ(m.Count(kMsgClassRejected, "Domain set in cookie does not match host"), 1);
    } else {
      EXPECT_EQ(p.status, kSecOk);
      EXPECT_EQ(p.domain, c.stored);
      // An accepted cookie must be silent, including one whose empty domain attribute was ignored.
      EXPECT_TRUE(m.all().empty());
    }
  }
}

// An empty domain attribute is ignored (RFC 6265 section 5.2.3): a domain named before stays in
// force, so a domain the host may not set is still refused. A lone '.' names the empty domain,
// which makes the cookie host-only (section 5.3 step 6).
TEST_F(CookieTest, EmptyDomainAttributeIsIgnored) {
  // The host is home.example.org in each row. With "domain=foo.example.org; domain=" the foreign
  // domain stays in force and the cookie is refused. With "domain=foo.example.org; domain=." the
  // lone dot replaces it, and the cookie becomes host-only. In the last row the dot clears
  // example.org and the empty attribute after it changes nothing.
  struct Case {
    const char* text;
    const char* stored;  // null: refused for its domain
  } cases[] = {
      {"foo=bar; domain=foo.example.org; domain=", nullptr},
      {"foo=bar; domain=foo.example.org; domain= ", nullptr},
      {"foo=bar; domain=foo.example.org; domain=;", nullptr},
      {"foo=bar; domain=foo.example.org; Domain=; path=/", nullptr},
      {"foo=bar; domain=example.org; domain=", ".example.org"},
      {"foo=bar; domain=; domain=example.org", ".example.org"},
      {"foo=bar; domain=", "home.example.org"},
      {"foo=bar; domain=foo.example.org; domain=home.example.org", ".home.example.org"},
      {"foo=bar; domain=foo.example.org; domain=.", "home.example.org"},
      {"foo=bar; domain=example.org; domain=.; domain=", "home.example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Messages m;
    Parsed p = Parse(&tree_, c.text, "home.example.org", "/", 0, m.app());
    if (c.stored == nullptr) {
      EXPECT_EQ(p.status, kSecBadArgument);
      EXPECT_EQ(m.Count(kMsgClassRejected, "Domain set in cookie does not match host"), 1);
    } else {
      ASSERT_EQ(p.status, kSecOk);
      EXPECT_EQ(p.domain, c.stored);
    }
  }
  // Without a request URL the cookie keeps the domain it named before the empty attribute.
  Parsed p = Parse(&tree_, "a=1; path=/; domain=d.com; domain=", nullptr, nullptr, 1);
  ASSERT_EQ(p.status, kSecOk);
  EXPECT_EQ(p.domain, ".d.com");
}

TEST_F(CookieTest, DefaultPathIsTheRequestDirectory) {
  // The query or fragment is cut off first, then everything from the last '/'. "/a/b?x=/y/z"
  // becomes "/a/b" and then "/a"; searching the whole text would have stopped at a slash inside
  // the query. When the last '/' is the first character, or the path does not begin with one, the
  // result is "/".
  struct Case {
    const char* reqPath;
    const char* path;
  } cases[] = {
      {"/app/login.jsp", "/app"},
      {"/a/b", "/a"},
      {"/a/b/", "/a/b"},
      {"/login", "/"},
      {"/", "/"},
      {"", "/"},
      {"app/x", "/"},
      {"/a/b?x=/y/z", "/a"},
      {"/a/b#c/d", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reqPath);
    Parsed p = Parse(&tree_, "x=1", "news.example.com", c.reqPath, 0);
    ASSERT_EQ(p.status, kSecOk);
    EXPECT_EQ(p.path, c.path);
    // Without a domain attribute the host is stored with no leading '.', the mark of a host-only
    // cookie.
    EXPECT_EQ(p.domain, "news.example.com");
  }
  // An explicit path is kept whatever the request path.
  EXPECT_EQ(Parse(&tree_, "x=1; path=/other", "h.example", "/app/x", 0).path, "/other");
}

// Attributes of current servers are recognised once the name=value is held, and cost nothing.
TEST_F(CookieTest, StandardAttributesKeepTheCookie) {
  // Names are matched as whole words: HttpOnly leaves a=b in place, while HttpOnlyX is unknown and
  // drops it, so nothing is left to store. A standard name in first position is still the cookie
  // itself, as in "httponly=v". That is why recognition waits until a name=value is held.
  struct Case {
    const char* text;
    int16_t status;
    const char* nameValue;
  } cases[] = {
      {"JSESSIONID=x; Path=/; HttpOnly", kSecOk, "JSESSIONID=x"},
      {"a=b; Version=1; path=/", kSecOk, "a=b"},
      {"a=1; SameSite=Lax; HTTPONLY ; Priority=High; Partitioned", kSecOk, "a=1"},
      {"a=1; Comment=hello; CommentURL=http://x/y; Discard; Port=\"80,8080\"", kSecOk, "a=1"},
      {"httponly=v; path=/; HttpOnly", kSecOk, "httponly=v"},  // first comes the cookie itself
      {"a=b; x; y=z", kSecOk, "y=z"},
      {"a=b; HttpOnlyX; path=/", kSecBadArgument,
       ""},  // not a standard attribute: the value is dropped
      {"SecureToken=abc; path=/", kSecOk, "SecureToken=abc"},
      {"securelevel=3", kSecOk, "securelevel=3"},
      {"a=1; securely", kSecBadArgument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(&tree_, c.text, "h.example.com", "/", 0);
    ASSERT_EQ(p.status, c.status);
    if (c.status == kSecOk) {
      EXPECT_EQ(p.nameValue, c.nameValue);
      // None of the accepted rows carries the Secure attribute, so names such as SecureToken must
      // not switch the flag on.
      EXPECT_EQ(p.secure, 0);
    }
  }
}

TEST_F(CookieTest, SecureIsAWholeWord) {
  // The word may be followed by blanks or by '=' and any value, and the flag is set even for
  // "secure=". A longer word that begins with it is an ordinary name.
  struct Case {
    const char* text;
    uint8_t secure;
  } cases[] = {
      {"a=1; Secure", 1},  {"a=1; SECURE  ", 1},   {"a=1; secure=yes", 1},
      {"a=1; secure=", 1}, {"SecureToken=abc", 0}, {"securelevel=3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(&tree_, c.text, "h.example.com", "/", 0);
    ASSERT_EQ(p.status, kSecOk);
    EXPECT_EQ(p.secure, c.secure);
  }
}

TEST_F(CookieTest, MaxAge) {
  // The date lies before the fixture's clock, so a row shows clearly whether Max-Age or this
  // expiry decided the result.
  const char* kPast = "; expires=Sun, 06 Nov 1994 08:49:37 GMT";
  // A valid Max-Age wins over expires in either order, and then even a garbage date does no harm.
  // Zero and negative ages give 1, a time long past, because 0 would mean a cookie without expiry.
  // A number too large to hold is clamped to kQdateMax. Anything but digits with an optional '-'
  // is ignored, so an expires date given earlier stays in force.
  struct Case {
    std::string text;
    int16_t status;
    Qdate expires;
  } cases[] = {
      {"a=1; Max-Age=0", kSecOk, 1},
      {"a=1; max-age=-5", kSecOk, 1},
      {"a=1; MAX-AGE=3600", kSecOk, kNow2024 + 3600},
      {"a=1; Max-Age=99999999999999999999", kSecOk, sechttp::kQdateMax},
      {"a=1; Max-Age=3600 ", kSecOk, kNow2024 + 3600},
      {std::string("a=1") + kPast + "; Max-Age=60", kSecOk, kNow2024 + 60},
      {std::string("a=1; Max-Age=60") + kPast, kSecOk, kNow2024 + 60},
      {"a=1; Max-Age=60; expires=garbage", kSecOk, kNow2024 + 60},
      {"a=1; Max-Age=abc", kSecOk, 0},
      {"a=1; Max-Age=+5", kSecOk, 0},
      {"a=1; Max-Age=1e3", kSecOk, 0},
      {"a=1; Max-Age=", kSecOk, 0},
      {"a=1; Max-Age=-", kSecOk, 0},
      {std::string("a=1") + kPast + "; Max-Age=x", kSecOk, kRfcExample},
      // Before a name=value is held, max-age=5 is the name=value; a=1 then drops it.
      {"max-age=5; a=1", kSecBadArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Relative ages are added to the fixture's clock, not the real one, which makes sums such as
    // kNow2024 + 3600 exact.
    Parsed p = Parse(&tree_, c.text, "h.example.com", "/", 0);
    ASSERT_EQ(p.status, c.status);
    if (c.status == kSecOk) {
      EXPECT_EQ(p.expires, c.expires);
    }
  }
}

TEST_F(CookieTest, FarFutureExpiry) {
  Parsed p = Parse(&tree_, "a=1; expires=Fri, 31 Dec 9999 23:59:59 GMT", "h.example.com", "/", 0);
  ASSERT_EQ(p.status, kSecOk);
  // The year 9999 is beyond the range of a Qdate. Clamping keeps the cookie alive, where a wrapped
  // count could land in the past and expire it at once.
  EXPECT_EQ(p.expires, sechttp::kQdateMax);
}

// An old-style expiry is read as written or not at all: a two-digit year in 2030 keeps the
// cookie (it was taken as 1930 and the cookie stored as long expired), a text of neither RFC 850
// length is an invalid date instead of 1919-11-06 04:08:09.
TEST_F(CookieTest, OldStyleExpiry) {
  // 3976300800 is 1 January 2030: Unix time 1893456000 plus the same 2082844800 seconds as in
  // kRfcExample. The two-digit and the four-digit year must both give it, while 94 has to stay in
  // 1994.
  struct Case {
    const char* expires;
    int16_t status;
    Qdate want;
  } cases[] = {
      {"Tuesday, 01-Jan-30 00:00:00 GMT", kSecOk, 3976300800u},
      {"Tuesday, 01-Jan-2030 00:00:00 GMT", kSecOk, 3976300800u},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSecOk, kRfcExample},
      {"Sunday, 06-Nov-1994 08:49:37", kSecBadArgument, 0},
      {"Sun, 06 Nov 1994 8:49:37  GMT", kSecBadArgument, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    Parsed p = Parse(&tree_, std::string("a=1; expires=") + c.expires, "h.example.com", "/", 0);
    ASSERT_EQ(p.status, c.status);
    if (c.status != kSecOk) continue;
    EXPECT_EQ(p.expires, c.want);
    // A bare record is enough here, because IsValid looks at the expiry and the secure flag and
    // needs no name or path.
    CCookie stored;
    stored.expires = p.expires;
    EXPECT_EQ(stored.IsValid(nullptr, kNow2024, 0), p.expires > kNow2024 ? 1 : 0);
  }
}

TEST_F(CookieTest, ControlCharactersAreRefused) {
  // Refused are the codes below 0x20 except the tab, and 0x7f; bytes from 0x80 up pass. The first
  // text is written as two literals because a hex escape takes in each hex digit that follows, so
  // "\x01c" would be one character.
  struct Case {
    std::string text;
    int16_t status;
  } cases[] = {
      {"a=b\x01"
       "c",
       kSecBadArgument},
      {"a=b; path=/\x1b[31m", kSecBadArgument},
      {"a=b\x7f", kSecBadArgument},
      {"a=b; x=\x1f", kSecBadArgument},
      {"a=b\tc", kSecOk},
      {"a=b\x80\xff", kSecOk},
  };
  for (const Case& c : cases) {
    // Prints the text with escapes, so control bytes do not reach the terminal raw.
    SCOPED_TRACE(testing::PrintToString(c.text));
    Messages m;
    Parsed p = Parse(&tree_, c.text, "h.example.com", "/", 0, m.app());
    EXPECT_EQ(p.status, c.status);
    // The count separates this check from others that could refuse the same text; the row with
    // x=\x1f shows that it covers unknown attributes too.
    EXPECT_EQ(m.Count(kMsgClassRejected, "Control character in Set-Cookie value"),
              c.status != kSecOk ? 1 : 0);
  }
}

TEST_F(CookieTest, NameAndValueBound) {
  // The limit is on name plus value, without the '='. A name of 1 and a value of n - 1 add up to n
  // and pass, although the whole text is n + 1 characters long; one more character on either side
  // is refused.
  const int n = sechttp::kMaxCookieNameValue;
  struct Case {
    int nameLen, valueLen;
    int16_t status;
  } cases[] = {{1, n - 1, kSecOk},
               {1, n, kSecBadArgument},
               {n, 0, kSecOk},
               {n + 1, 0, kSecBadArgument},
               {n / 2, n / 2, kSecOk}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.nameLen << "+" << c.valueLen);
    std::string text = std::string(c.nameLen, 'n') + "=" + std::string(c.valueLen, 'v');
    Messages m;
    // The path attribute is added to show that other parts of the text do not count towards the
    // limit.
    Parsed p = Parse(&tree_, text + "; path=/", "h.example.com", "/", 0, m.app());
    EXPECT_EQ(p.status, c.status);
    if (c.status == kSecOk) {
      EXPECT_EQ(p.nameValue, text);
    }
    EXPECT_EQ(m.Count(kMsgClassRejected, "Cookie name and value too long"), c.status ? 1 : 0);
  }
}

TEST_F(CookieTest, PathsAndDomainsAreInterned) {
  CCookie a, b;
  ASSERT_EQ(a.Init(nullptr, &tree_, U("a=1"), U(".d.com"), U("/p"), nullptr, 0), kSecOk);
  ASSERT_EQ(b.Init(nullptr, &tree_, U("b=1"), U(".d.com"), U("/p"), nullptr, 0), kSecOk);
  // These compare addresses, not characters. Adding an equal text twice to the tree would give two
  // copies, so Init has to look a text up before adding it.
  EXPECT_EQ(a.domain, b.domain);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.domain, tree_.GetString(nullptr, U(".d.com")));
}

// The strings tree never shrinks: a refused cookie interns neither its path nor its domain,
// whichever check refuses it; the same texts in an accepted cookie are interned.
TEST_F(CookieTest, RefusedCookieInternsNothing) {
  // With the leading '/' this is one character longer than kMaxCookieTextLen.
  const std::string longPath = "/" + std::string(sechttp::kMaxCookieTextLen, 'p');
  // Each row has a path and a domain of its own, so a text found in the tree can only come from
  // that row. The domain is given in its stored form: with a leading '.' when the attribute names
  // it, without one when it is the host.
  struct Case {
    const char* name;
    std::string text;  // a Set-Cookie value
    const char* host;  // null: the credential's form (no request URL)
    const char* domain;
    std::string path;  // the texts the cookie would be stored under
  } cases[] = {
      {"invalid date", "a=1; path=/r1; domain=r1.example.com; expires=garbage", "r1.example.com",
       ".r1.example.com", "/r1"},
      {"shifted date", "a=1; path=/r2; expires=Sun, 06 Nov 1994 8:49:37  GMT", "r2.example.com",
       "r2.example.com", "/r2"},
      {"no '='", "novalue; path=/r3", "r3.example.com", "r3.example.com", "/r3"},
      {"path too long", "a=1; path=" + longPath, "r4.example.com", "r4.example.com", longPath},
      {"foreign domain", "a=1; path=/r5; domain=other.org", "r5.example.com", ".other.org", "/r5"},
      {"control character", "a=1\x01; path=/r6", "r6.example.com", "r6.example.com", "/r6"},
      {"credential without domain", "a=1; path=/r7", nullptr, ".r7.org", "/r7"},
      {"credential with invalid date", "a=1; path=/r8; domain=r8.org; expires=x", nullptr,
       ".r8.org", "/r8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t before = tree_.nodeCount;
    Parsed p = Parse(&tree_, c.text, c.host, "/", c.host == nullptr ? 1 : 0);
    EXPECT_EQ(p.status, kSecBadArgument);
    // The count alone could miss a text whose hash collides with one already there, since that
    // adds no node. The two look-ups below cover that case.
    EXPECT_EQ(tree_.nodeCount, before);
    EXPECT_EQ(tree_.GetString(nullptr, U(c.domain)), nullptr);
    EXPECT_EQ(tree_.GetString(nullptr, U(c.path.c_str())), nullptr);
  }
  // The field form refuses alike.
  const uint32_t before = tree_.nodeCount;
  CCookie noEq, longName, badDate;
  EXPECT_EQ(noEq.Init(nullptr, &tree_, U("a"), U(".f1.org"), U("/f1"), nullptr, 0),
            kSecBadArgument);
  // The name alone exceeds the text limit, before the "=1" is added.
  const std::string name = std::string(sechttp::kMaxCookieTextLen, 'n') + "=1";
  EXPECT_EQ(longName.Init(nullptr, &tree_, U(name.c_str()), U(".f2.org"), U("/f2"), nullptr, 0),
            kSecBadArgument);
  EXPECT_EQ(badDate.Init(nullptr, &tree_, U("a=1"), U(".f3.org"), U("/f3"), U("soon"), 0),
            kSecBadArgument);
  EXPECT_EQ(tree_.nodeCount, before);
  // A refused record holds no name=value, so it cannot be taken for a usable cookie.
  EXPECT_EQ(noEq.nameValue, nullptr);
  // Accepted, the same texts are interned: the count does see them.
  Parsed ok = Parse(&tree_, "a=1; path=/r3", "r3.example.com", "/", 0);
  ASSERT_EQ(ok.status, kSecOk);
  // One node for the host-only domain and one for the path. Both are new, although the same texts
  // were part of a refused row above.
  EXPECT_EQ(tree_.nodeCount, before + 2);
  EXPECT_NE(tree_.GetString(nullptr, U("r3.example.com")), nullptr);
  EXPECT_NE(tree_.GetString(nullptr, U("/r3")), nullptr);
}

TEST_F(CookieTest, IsDup) {
  // A duplicate has the same name and the same path; the value plays no part, since a new value is
  // what replaces the old. "a" and "ab" are tried in both orders so that a prefix match in either
  // direction would show.
  struct Case {
    const char* storedNv;
    const char* storedPath;
    const char* newNv;
    const char* newPath;
    uint8_t dup;
  } cases[] = {
      {"a=1", "/", "a=2", "/", 1},  {"a=1", "/", "ab=1", "/", 0},  {"ab=1", "/", "a=1", "/", 0},
      {"a=1", "/", "a=1", "/x", 0}, {"a=1", "/x", "A=1", "/x", 0},  // names are case-sensitive
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.storedNv) + " vs " + c.newNv);
    CCookie stored, fresh;
    ASSERT_EQ(stored.Init(nullptr, &tree_, U(c.storedNv), U("d"), U(c.storedPath), nullptr, 0),
              kSecOk);
    ASSERT_EQ(fresh.Init(nullptr, &tree_, U(c.newNv), U("d"), U(c.newPath), nullptr, 0), kSecOk);
    EXPECT_EQ(stored.IsDup(nullptr, &fresh), c.dup);
  }
  // A record that was not initialised has no name, so it is a duplicate of nothing, whichever side
  // it stands on.
  CCookie empty, one;
  ASSERT_EQ(one.Init(nullptr, &tree_, U("a=1"), U("d"), U("/"), nullptr, 0), kSecOk);
  EXPECT_EQ(one.IsDup(nullptr, nullptr), 0);
  EXPECT_EQ(one.IsDup(nullptr, &empty), 0);
  EXPECT_EQ(empty.IsDup(nullptr, &one), 0);
}

// Trace lines name the cookie but never show its value.
TEST_F(CookieTest, TracesMaskValues) {
  CCookie stored, fresh;
  ASSERT_EQ(stored.Init(nullptr, &tree_, U("SID=oldsecret"), U("d"), U("/"), nullptr, 0), kSecOk);
  ASSERT_EQ(fresh.Init(nullptr, &tree_, U("SID=newsecret1"), U("d"), U("/"), nullptr, 0), kSecOk);
  // Without tracing switched on, the same comparison must produce no message at all.
  Messages quiet;
  EXPECT_EQ(stored.IsDup(quiet.app(), &fresh), 1);
  EXPECT_TRUE(quiet.all().empty());

  Messages m(true);
  // Captures the log as a second place where a value could appear, at the level that lets detail
  // lines through.
  cookie_test::LogLines log(kLogLevelDetail);
  EXPECT_EQ(stored.IsDup(m.app(), &fresh), 1);
  // The old cookie comes first, then its replacement. Only the length of the value is shown:
  // "oldsecret" has 9 bytes, "newsecret1" has 10.
  EXPECT_EQ(m.Texts(), (std::vector<std::string>{"Overwriting old cookie value", "SID=<9 bytes>",
                                                 "with", "SID=<10 bytes>"}));
  fresh.expires = 5;
  m.Clear();
  // A cookie is already expired when the time equals its expiry, here 5 and 5.
  EXPECT_EQ(fresh.IsValid(m.app(), 5, 0), 0);
  EXPECT_EQ(m.Texts(), std::vector<std::string>{"The following cookie timed-out: SID=<10 bytes>"});
  for (const auto& msg : m.all()) EXPECT_EQ(msg.cls, kMsgClassTrace);
  // "secret" is part of both values, so one search covers the old and the new cookie.
  EXPECT_EQ(log.Joined().find("secret"), std::string::npos) << log.Joined();
  // Without this check an empty log would satisfy the search above.
  EXPECT_NE(log.Joined().find("SID=<10 bytes>"), std::string::npos);
}

TEST_F(CookieTest, MatchPath) {
  CCookie c;
  ASSERT_EQ(c.Init(nullptr, &tree_, U("a=1"), U("d"), U("/doc"), nullptr, 0), kSecOk);
  // Matching is case-sensitive and needs a boundary: "/document" begins with "/doc" but goes on
  // with 'u'.
  struct Case {
    const char* reqPath;
    uint8_t match;
  } cases[] = {{"/doc", 1}, {"/document", 0}, {"/doc/a", 1}, {"/do", 0}, {"/DOC", 0}, {"", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reqPath);
    EXPECT_EQ(c.MatchPath(nullptr, U(k.reqPath)), k.match);
  }
  EXPECT_EQ(c.MatchPath(nullptr, nullptr), 0);
  // A record without a path matches no request.
  CCookie noPath;
  EXPECT_EQ(noPath.MatchPath(nullptr, U("/doc")), 0);
}

// A record's name=value is cleared before its block goes back to the heap: when it is replaced
// and when the record goes (its copies alike).
TEST_F(CookieTest, ValuesAreClearedWhenReleased) {
  // Made before the records, so that it sees each of their blocks being released.
  cookie_test::WipeWatch watch;
  const void* second = nullptr;
  const void* copied = nullptr;
  {
    CCookie c;
    ASSERT_EQ(c.Init(nullptr, &tree_, U("SID=oldsecret"), U("d"), U("/"), nullptr, 0), kSecOk);
    // The address must be saved now, because SetNameValue replaces the pointer.
    const void* first = c.nameValue;
    ASSERT_EQ(c.SetNameValue(U("SID=newsecret1")), kSecOk);
    cookie_test::WipeWatch::Block b = watch.At(first);
    // The whole block is to be cleared, including the NUL: 13 characters plus 1 make 14.
    EXPECT_EQ(b.size, strlen("SID=oldsecret") + 1);
    EXPECT_TRUE(b.zero);
    second = c.nameValue;
    CCookie copy(nullptr, &c);
    copied = copy.nameValue;
  }
  cookie_test::WipeWatch::Block b = watch.At(second);
  EXPECT_EQ(b.size, strlen("SID=newsecret1") + 1);
  EXPECT_TRUE(b.zero);
  b = watch.At(copied);
  EXPECT_EQ(b.size, strlen("SID=newsecret1") + 1);
  EXPECT_TRUE(b.zero);
  for (const auto& block : watch.blocks()) EXPECT_TRUE(block.zero);
}

// RFC 6265 section 5.1.4: equal paths, a cookie path ending with '/' that begins the request
// path, or a cookie path the request path continues with '/'. Any other prefix is no match.
TEST_F(CookieTest, PathsMatchOnABoundary) {
  // The query and the fragment are not part of the path, so "/app?q=/x" is an exact match for
  // "/app". "/app/" does not match "/app", as the cookie path is longer than the request path,
  // while "/" ends with a slash and matches any path that begins with one.
  struct Case {
    const char* cookiePath;
    const char* reqPath;
    uint8_t match;
  } cases[] = {
      {"/app", "/app", 1},
      {"/app", "/app/", 1},
      {"/app", "/app/x", 1},
      {"/app", "/app?q=/x", 1},
      {"/app", "/app#top", 1},
      {"/app", "/apple/x", 0},
      {"/app", "/apple", 0},
      {"/app", "/app.html", 0},
      {"/app", "/app-x/", 0},
      {"/app", "/ap", 0},
      {"/app", "/App/x", 0},
      {"/app/", "/app/", 1},
      {"/app/", "/app/x", 1},
      {"/app/", "/app", 0},
      {"/app/", "/apple", 0},
      {"/", "/", 1},
      {"/", "/anything/at/all", 1},
      {"/a/b", "/a/b/c", 1},
      {"/a/b", "/a/bc", 0},
      {"/a/b/", "/a/b/c/d", 1},
      {"/a/b", "/a", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.cookiePath) + " for " + k.reqPath);
    CCookie c;
    ASSERT_EQ(c.Init(nullptr, &tree_, U("a=1"), U("d"), U(k.cookiePath), nullptr, 0), kSecOk);
    EXPECT_EQ(c.MatchPath(nullptr, U(k.reqPath)), k.match);
  }
}

TEST_F(CookieTest, IsValid) {
  // An expiry of 0 means none, so the first row is valid even at the largest time. Otherwise the
  // time must be strictly less than the expiry: 10 is valid at 9 but not at 10. The secure flag
  // must equal wantSecure in both directions, so a plain cookie is not valid either when a secure
  // one is asked for.
  struct Case {
    Qdate expires;
    uint8_t secure;
    Qdate now;
    uint8_t wantSecure;
    uint8_t valid;
  } cases[] = {
      {0, 0, 0xFFFFFFFFu, 0, 1}, {0, 1, 7, 0, 0},   {0, 1, 7, 1, 1},   {0, 0, 7, 1, 0},
      {10, 0, 9, 0, 1},          {10, 0, 10, 0, 0}, {10, 0, 11, 0, 0}, {1, 0, 0, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.expires << "/" << int(k.secure) << " at " << k.now);
    CCookie c;
    ASSERT_EQ(c.Init(nullptr, &tree_, U("a=1"), U("d"), U("/"), nullptr, k.secure), kSecOk);
    // Set directly, because Init takes the expiry as date text and values such as 1 or 10 are
    // easier to give as numbers.
    c.expires = k.expires;
    EXPECT_EQ(c.IsValid(nullptr, k.now, k.wantSecure), k.valid);
  }
}

TEST_F(CookieTest, CopyAndSetNameValue) {
  CCookie src;
  ASSERT_EQ(
      src.Init(nullptr, &tree_, U("a=1"), U("d"), U("/p"), U("Sun, 06 Nov 1994 08:49:37 GMT"), 1),
      kSecOk);
  CCookie other;
  // Gives the source a successor, so the check on copy.next can show that a copy does not take
  // over the list link.
  src.next = &other;
  CCookie copy(nullptr, &src);
  EXPECT_STREQ(S(copy.nameValue), "a=1");
  // The copy owns a name=value of its own, since each record releases its text. Path and domain
  // belong to the tree, so both records point to the same ones.
  EXPECT_NE(copy.nameValue, src.nameValue);
  EXPECT_EQ(copy.path, src.path);
  EXPECT_EQ(copy.domain, src.domain);
  EXPECT_EQ(copy.expires, kRfcExample);
  EXPECT_EQ(copy.secure, 1);
  EXPECT_EQ(copy.nameLen, 2);
  EXPECT_EQ(copy.pathLen, 2);
  EXPECT_EQ(copy.next, nullptr);

  // Copying from null gives an empty record instead of failing.
  CCookie none(nullptr, nullptr);
  EXPECT_EQ(none.nameValue, nullptr);
  EXPECT_EQ(none.path, nullptr);

  EXPECT_EQ(copy.SetNameValue(U("a=22")), kSecOk);
  EXPECT_STREQ(S(copy.nameValue), "a=22");
  // The value grew but the name did not: "a=" is still 2 characters.
  EXPECT_EQ(copy.nameLen, 2);
  // Null means nothing to change and counts as success; the text set before remains.
  EXPECT_EQ(copy.SetNameValue(nullptr), kSecOk);
  EXPECT_STREQ(S(copy.nameValue), "a=22");
}

#ifdef SECHTTP_FAULT_INJECTION
// A copy that cannot be made is answered; the record keeps the text it had.
TEST_F(CookieTest, SetNameValueWithoutMemoryKeepsTheOldText) {
  CCookie c;
  ASSERT_EQ(c.Init(nullptr, &tree_, U("a=1"), U("d"), U("/"), nullptr, 0), kSecOk);
  const unsigned char* before = c.nameValue;
  // Armed just before the call, so that the failure hits the new copy and not the Init above. The
  // copy has to be made before the old text is released, otherwise the record would be left with
  // nothing.
  QosFaultArm(1, 0);
  EXPECT_EQ(c.SetNameValue(U("a=2")), kSecNoMemory);
  // Disarmed before the checks, so that allocations made by the test framework do not fail.
  QosFaultDisarm();
  // The same address shows that the old block was kept, not released and copied again.
  EXPECT_EQ(c.nameValue, before);
  EXPECT_STREQ(S(c.nameValue), "a=1");
}
#endif

}  // namespace
