// The header parser: Set-Cookie extraction from header blocks into a store, and the Cookie
// request header built from it.
#include "cookies/http_parser.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "containers/strings_tree.h"
#include "cookies/cookie_test_util.h"
#include "cookies/cookie_tree.h"
#include "qos/qos_fault.h"
#include "qos/qos_heap.h"

namespace {

using cookie_test::kNow2024;
using cookie_test::LogLines;
using cookie_test::Messages;
using cookie_test::S;
using cookie_test::TestClock;
using cookie_test::U;
using Names = std::vector<std::string>;

// Fixture holding one parser, one cookie store and the interned strings they share, all under a
// fixed clock. Tests feed header blocks through Ingest, then look at the store with Stored or at
// the outgoing request header with Header. Tests that count cookies per case build their own tree,
// since tree_ keeps what earlier calls in the same test put there.
class ParserTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests need not check Init
  // themselves.
  void SetUp() override {
    ASSERT_EQ(strings_.Init(nullptr), kSecOk);
    ASSERT_EQ(tree_.Init(nullptr), kSecOk);
    ASSERT_EQ(parser_.Init(nullptr, &strings_), kSecOk);
  }
  // With the default path "/app/login", a cookie that names no Path gets "/app", the part before
  // the last slash. The final 0 marks a response to a known request; CredentialCookies passes 1
  // with no host or path.
  int16_t Ingest(const std::string& headers, AppDataStruct* app = nullptr,
                 const char* host = "www.example.com", const char* path = "/app/login") {
    return parser_.GetCookiesFromResp(app, U(headers.c_str()), U(host), U(path), &tree_, 0);
  }
  // Every stored name=value for a host and path (TLS, so secure ones too).
  Names Stored(const char* host = "www.example.com", const char* path = "/app/x") {
    // The order of the result is the store's own and is not sorted here. The values must be copied
    // into out before ReleaseCookies, because the array and its records belong to the store's
    // interface and not to this helper.
    CCookie** cookies = nullptr;
    int32_t count = 0;
    tree_.GetCookies(nullptr, &cookies, &count, U(host), U(path), 1);
    Names out;
    for (int32_t i = 0; i < count; ++i) out.push_back(S(cookies[i]->nameValue));
    tree_.ReleaseCookies(cookies);
    return out;
  }
  std::string Header(const char* host, const char* path, AppDataStruct* app = nullptr,
                     uint8_t tls = 0) {
    // h stays null when no cookie matches, and the call still answers kSecOk. The text "(null)"
    // keeps that case apart from an empty header. The caller owns the block, hence the QosHeapFree
    // after the copy.
    unsigned char* h = nullptr;
    EXPECT_EQ(parser_.GetCookieReqHeader(app, U(host), U(path), &tree_, &h, tls), kSecOk);
    std::string out = h != nullptr ? S(h) : "(null)";
    QosHeapFree(nullptr, h);
    return out;
  }

  // Members are destroyed in reverse order, so the parser and the tree go before the strings they
  // were set up with, and the clock goes last. Keep strings_ ahead of tree_ and parser_.
  TestClock clock_{kNow2024};
  CStringsTree strings_;
  CCookieTree tree_;
  CHTTPParser parser_;
};

// Where two cookies have the same path, the one stored later is listed first, so the expected
// lists run against the order of the lines: a=1 then b=2 gives {"b=2", "a=1"}.
TEST_F(ParserTest, HeaderBlocks) {
  struct Case {
    const char* name;
    std::string text;
    Names stored;
  } cases[] = {
      {"none", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", {}},
      {"one", "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n\r\n", {"a=1"}},
      {"letter case", "set-cookie: a=1\r\nSET-COOKIE: b=2\r\n", {"b=2", "a=1"}},
      {"first line", "Set-Cookie: a=1", {"a=1"}},
      {"LF only", "HTTP/1.1 200 OK\nSet-Cookie: a=1\nSet-Cookie: b=2\n\n", {"b=2", "a=1"}},
      {"longer name", "X-Set-Cookie: a=1\r\n", {}},
      {"name with suffix", "Set-Cookie2: a=1\r\nSet-Cookie : b=1\r\n", {}},
      {"not at line start", "Foo: 1 Set-Cookie: a=1\r\n", {}},
      {"reflected in a value",
       "Location: /x?Set-Cookie:%20a=1\r\nLocation: /Set-Cookie: a=1\r\n",
       {}},
      {"inside its own value", "Set-Cookie: a=Set-Cookie: b=1\r\n", {"a=Set-Cookie: b=1"}},
      {"continuation not joined", "Set-Cookie: a=1\r\n b=2; path=/\r\n", {"a=1"}},
      {"empty value skipped", "Set-Cookie:\r\nSet-Cookie:   \r\nSet-Cookie: c=3\r\n", {"c=3"}},
      {"cut at CR", "Set-Cookie: a=1\rb=2\r\n", {"a=1"}},
      {"control character", "Set-Cookie: a=1\x01; path=/\r\nSet-Cookie: b=2\r\n", {"b=2"}},
  };
  // Fresh objects for each case keep the numCookies check below about this text alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CStringsTree strings;
    strings.Init(nullptr);
    CCookieTree tree;
    tree.Init(nullptr);
    CHTTPParser parser;
    parser.Init(nullptr, &strings);
    // The answer is kSecOk even for blocks that hold no cookie or one with a control character: a
    // bad header is dropped and reading goes on with the next line.
    EXPECT_EQ(parser.GetCookiesFromResp(nullptr, U(c.text.c_str()), U("www.example.com"),
                                        U("/app/login"), &tree, 0),
              kSecOk);
    CCookie** cookies = nullptr;
    int32_t count = 0;
    tree.GetCookies(nullptr, &cookies, &count, U("www.example.com"), U("/app/x"), 1);
    Names got;
    for (int32_t i = 0; i < count; ++i) got.push_back(S(cookies[i]->nameValue));
    tree.ReleaseCookies(cookies);
    EXPECT_EQ(got, c.stored);
    // GetCookies shows only what matches this host and path. The total also catches a cookie that
    // was stored under some other domain or path.
    EXPECT_EQ(tree.numCookies, static_cast<int32_t>(c.stored.size()));
  }
}

// The extractor goes on after the line of each header: a value that begins with "Set-Cookie:"
// is that cookie's text, never a second header (it would plant "evil=1" and count twice toward
// kMaxSetCookiePerBlock).
TEST_F(ParserTest, ResumesAfterItsLine) {
  struct Case {
    const char* name;
    std::string text;
    Names stored;
  } cases[] = {
      {"value begins with the name", "Set-Cookie: Set-Cookie: evil=1\r\n", {"Set-Cookie: evil=1"}},
      {"without blank", "Set-Cookie:Set-Cookie:evil=1\r\n", {"Set-Cookie:evil=1"}},
      {"after blanks", "Set-Cookie:   set-cookie: evil=1; path=/\r\n", {"set-cookie: evil=1"}},
      {"LF only",
       "Set-Cookie: Set-Cookie: evil=1\nSet-Cookie: b=2\n",
       {"b=2", "Set-Cookie: evil=1"}},
      {"last line without its end",
       "Set-Cookie: a=1\r\nSet-Cookie: Set-Cookie: evil=1",
       {"Set-Cookie: evil=1", "a=1"}},
      {"twice",
       "Set-Cookie: Set-Cookie: Set-Cookie: evil=1\r\n",
       {"Set-Cookie: Set-Cookie: evil=1"}},
  };
  // The parser is shared between the cases, so its scratch buffer is reused from one to the next;
  // only the tree is new.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCookieTree tree;
    ASSERT_EQ(tree.Init(nullptr), kSecOk);
    EXPECT_EQ(parser_.GetCookiesFromResp(nullptr, U(c.text.c_str()), U("www.example.com"), U("/"),
                                         &tree, 0),
              kSecOk);
    CCookie** cookies = nullptr;
    int32_t count = 0;
    tree.GetCookies(nullptr, &cookies, &count, U("www.example.com"), U("/"), 0);
    Names got;
    for (int32_t i = 0; i < count; ++i) got.push_back(S(cookies[i]->nameValue));
    tree.ReleaseCookies(cookies);
    EXPECT_EQ(got, c.stored);
  }
  // A full block of such headers is within the bound: each counts once.
  std::string block;
  // The names "Set-Cookie: c0", "Set-Cookie: c1" and so on differ, so each header adds one cookie.
  // If the search resumed inside the value, each line would count twice and the bound would be
  // reached about halfway through the block.
  for (int i = 0; i < sechttp::kMaxSetCookiePerBlock; ++i) {
    block += "Set-Cookie: Set-Cookie: c" + std::to_string(i) + "=1\r\n";
  }
  Messages m;
  EXPECT_EQ(Ingest(block, m.app(), "h.com", "/"), kSecOk);
  EXPECT_EQ(tree_.numCookies, sechttp::kMaxSetCookiePerBlock);
  EXPECT_EQ(m.Count(kMsgClassRejected,
                    "Too many Set-Cookie headers in one response; the rest are skipped"),
            0);
}

// The scratch buffer is allocated on demand: a block without Set-Cookie leaves tempStr null, and
// the first header that has a value creates it.
TEST_F(ParserTest, NoHeaderNoBuffer) {
  EXPECT_EQ(Ingest("HTTP/1.1 204 No Content\r\n\r\n"), kSecOk);
  EXPECT_EQ(parser_.tempStr, nullptr);
  EXPECT_EQ(Ingest("Set-Cookie: a=1\r\n"), kSecOk);
  EXPECT_NE(parser_.tempStr, nullptr);
}

// Only blanks are skipped after the colon. A tab is kept and becomes the first character of the
// cookie's name.
TEST_F(ParserTest, TabAfterTheColonStays) {
  EXPECT_EQ(Ingest("Set-Cookie:\ta=1\r\n"), kSecOk);
  EXPECT_EQ(Stored(), (Names{"\ta=1"}));
}

TEST_F(ParserTest, RequestUrlGivesTheDefaults) {
  ASSERT_EQ(Ingest("Set-Cookie: JSESSIONID=abc; Path=/; HttpOnly\r\n"
                   "Set-Cookie: dir=1\r\n"
                   "Set-Cookie: dom=1; Domain=example.com\r\n"
                   "Set-Cookie: evil=1; Domain=ample.com\r\n"),
            kSecOk);
  // Sorted because this check is about which cookies match and not about their order.
  Names atDocs = Stored("www.example.com", "/app/docs");
  std::sort(atDocs.begin(), atDocs.end());
  EXPECT_EQ(atDocs, (Names{"JSESSIONID=abc", "dir=1", "dom=1"}));
  EXPECT_EQ(Stored("www.example.com", "/"), (Names{"JSESSIONID=abc"}));
  EXPECT_EQ(Stored("docs.example.com", "/app/docs"), (Names{"dom=1"}));
  EXPECT_EQ(Stored("ample.com", "/"), Names{});
}

TEST_F(ParserTest, MissingArguments) {
  EXPECT_EQ(parser_.GetCookiesFromResp(nullptr, nullptr, U("h"), U("/"), &tree_, 0),
            kSecBadArgument);
  EXPECT_EQ(parser_.GetCookiesFromResp(nullptr, U("Set-Cookie: a=1"), U("h"), U("/"), nullptr, 0),
            kSecBadArgument);
  EXPECT_EQ(parser_.GetCookiesFromResp(nullptr, U("Set-Cookie: a=1"), nullptr, U("/"), &tree_, 0),
            kSecBadArgument);
  EXPECT_EQ(parser_.GetCookiesFromResp(nullptr, U("Set-Cookie: a=1"), U("h"), nullptr, &tree_, 0),
            kSecBadArgument);
  // The refusals above come before any allocation, so the scratch buffer was never created.
  EXPECT_EQ(parser_.tempStr, nullptr);
  // The output starts as a non-null dummy pointer, so the null checks prove that a refused call
  // resets it. A caller may then free or test it without looking at the answer first.
  unsigned char* h = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(parser_.GetCookieReqHeader(nullptr, U("h"), U("/"), nullptr, &h, 0), kSecBadArgument);
  EXPECT_EQ(h, nullptr);
  h = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(parser_.GetCookieReqHeader(nullptr, nullptr, U("/"), &tree_, &h, 0), kSecBadArgument);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(parser_.GetCookieReqHeader(nullptr, U("h"), U("/"), &tree_, nullptr, 0),
            kSecBadArgument);
  // Without a strings tree nothing is stored.
  CHTTPParser bare;
  EXPECT_EQ(bare.GetCookiesFromResp(nullptr, U("Set-Cookie: a=1"), U("h"), U("/"), &tree_, 0),
            kSecOk);
  EXPECT_EQ(tree_.numCookies, 0);
}

// The credential's cookies come without a request URL: each must name its domain and path.
TEST_F(ParserTest, CredentialCookies) {
  LogLines log(kLogLevelFailure);
  const char* text =
      "Set-Cookie: SID=s3cr3t; path=/; domain=.example.com\r\n"
      "Set-Cookie: lost=1; path=/\r\n";
  // With the last argument 1, a null host and path are accepted, whereas MissingArguments shows
  // them refused with 0. There is then nothing to take defaults from, so "lost", which names no
  // domain, is dropped with one log line while the call itself still answers kSecOk.
  EXPECT_EQ(parser_.GetCookiesFromResp(nullptr, U(text), nullptr, nullptr, &tree_, 1), kSecOk);
  EXPECT_EQ(Stored("docs.example.com", "/"), (Names{"SID=s3cr3t"}));
  EXPECT_EQ(tree_.numCookies, 1);
  EXPECT_EQ(log.Texts(), (Names{"Cannot initialize Cookie"}));
}

TEST_F(ParserTest, SetCookieHeadersPerBlockBound) {
  const int n = sechttp::kMaxSetCookiePerBlock;
  struct Case {
    int lines;
    int stored;
    int reports;
  } cases[] = {{n, n, 0}, {n + 1, n, 1}, {n + 7, n, 1}};
  // At the bound nothing is reported. Beyond it the report comes once per block, however many
  // headers are left over: n + 7 lines give one message and not seven.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    CCookieTree tree;
    tree.Init(nullptr);
    std::string block = "HTTP/1.1 200 OK\r\n";
    // Each name is different, so no header replaces an earlier cookie and numCookies equals the
    // number of headers accepted.
    for (int i = 0; i < c.lines; ++i) block += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
    Messages m;
    EXPECT_EQ(parser_.GetCookiesFromResp(m.app(), U(block.c_str()), U("h.com"), U("/"), &tree, 0),
              kSecOk);
    EXPECT_EQ(tree.numCookies, c.stored);
    EXPECT_EQ(m.Count(kMsgClassRejected,
                      "Too many Set-Cookie headers in one response; the rest are skipped"),
              c.reports);
  }
}

TEST_F(ParserTest, FullDomainReportedOncePerBlock) {
  const int n = sechttp::kMaxCookiesPerDomain;
  // The domain is filled in blocks of 50 because a single block of n headers could run into the
  // per-block bound first. The assertion on numCookies after the loop confirms that none was
  // skipped.
  for (int done = 0; done < n; done += 50) {
    std::string block;
    for (int i = done; i < done + 50 && i < n; ++i) {
      block += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
    }
    ASSERT_EQ(Ingest(block, nullptr, "h.com", "/"), kSecOk);
  }
  ASSERT_EQ(tree_.numCookies, n);
  Messages m;
  // x and y are both new and both refused, yet only one message is expected. c3 already exists, so
  // it is replaced even though the domain is full, and the total stays at n.
  EXPECT_EQ(
      Ingest("Set-Cookie: x=1\r\nSet-Cookie: y=1\r\nSet-Cookie: c3=new\r\n", m.app(), "h.com", "/"),
      kSecOk);
  EXPECT_EQ(m.Count(kMsgClassRejected, "Too many cookies for domain h.com; cookie refused"), 1);
  EXPECT_EQ(tree_.numCookies, n);
  Names got = Stored("h.com", "/");
  EXPECT_EQ(std::count(got.begin(), got.end(), "c3=new"), 1);
}

// Neither the callback nor the log ever sees a cookie value.
TEST_F(ParserTest, TracesShowNoValue) {
  Messages m(true);
  LogLines log(kLogLevelDetail);
  // Both lines set the same name, path and host, so the second overwrites the first. The values
  // are 14 and 15 bytes long, which lets the masked texts below show which of them was traced.
  ASSERT_EQ(Ingest("Set-Cookie: SID=hunter2hunter2; Path=/; Secure; HttpOnly\r\n"
                   "Set-Cookie: SID=hunter2hunter2b; Path=/; Secure\r\n",
                   m.app()),
            kSecOk);
  // TLS is on because the cookie is Secure and would otherwise be left out of the header.
  std::string h = Header("www.example.com", "/x", m.app(), 1);
  EXPECT_EQ(h, "Cookie: SID=hunter2hunter2b\r\n");
  Names texts = m.Texts();
  // The checks below index the first two and the last two texts, so a shorter list has to stop the
  // test here.
  ASSERT_GE(texts.size(), 4u);
  EXPECT_EQ(texts[0], "Set-Cookie value:");
  EXPECT_EQ(texts[1], "SID=<14 bytes>; Path=/; Secure; HttpOnly");
  EXPECT_EQ(texts[texts.size() - 2], "Sending Cookie header:");
  EXPECT_EQ(texts.back(), "Cookie: SID=<15 bytes>\r\n");
  EXPECT_NE(m.Joined().find("Name/val is SID=<14 bytes>"), std::string::npos);
  EXPECT_NE(m.Joined().find("Overwriting old cookie value"), std::string::npos);
  EXPECT_EQ(m.Joined().find("hunter2"), std::string::npos) << m.Joined();
  // Without this, an empty log would pass the search for the value below and prove nothing.
  EXPECT_FALSE(log.Texts().empty());
  EXPECT_EQ(log.Joined().find("hunter2"), std::string::npos) << log.Joined();
}

TEST_F(ParserTest, CookieHeader) {
  EXPECT_EQ(Header("www.example.com", "/"), "(null)");
  ASSERT_EQ(Ingest("Set-Cookie: a=1; path=/app\r\nSet-Cookie: b=2; path=/\r\n"
                   "Set-Cookie: s=3; path=/; secure\r\n"),
            kSecOk);
  // a is held back because "/" is not under "/app", and s because the request is not TLS.
  EXPECT_EQ(Header("www.example.com", "/"), "Cookie: b=2\r\n");
  std::string two = Header("www.example.com", "/app");
  EXPECT_EQ(two, "Cookie: a=1; b=2\r\n");
  // 18 is 8 for "Cookie: ", 8 for "a=1; b=2" and 2 for the line end, with no separator after the
  // last cookie.
  EXPECT_EQ(two.size(), 18u);
  // The longer path comes first. s and b both have path "/", so the later one, s, precedes b.
  EXPECT_EQ(Header("www.example.com", "/app", nullptr, 1), "Cookie: a=1; s=3; b=2\r\n");
}

TEST_F(ParserTest, ScratchBuffer) {
  CHTTPParser p;
  // Asking for 0 bytes allocates nothing and returns the current buffer: null here, and b20 at the
  // end of the test.
  EXPECT_EQ(p.GetTempStr(0), nullptr);
  EXPECT_EQ(p.tempStr, nullptr);
  unsigned char* b10 = p.GetTempStr(10);
  ASSERT_NE(b10, nullptr);
  memcpy(b10, "0123456789", 10);
  // A smaller request gets the same block and leaves the size at 10, so the buffer does not shrink
  // and pointers stay valid until a request exceeds tempStrSize.
  EXPECT_EQ(p.GetTempStr(5), b10);
  EXPECT_EQ(p.tempStrSize, 10);
  unsigned char* b20 = p.GetTempStr(20);
  ASSERT_NE(b20, nullptr);
  EXPECT_EQ(p.tempStrSize, 20);
  // Growing carries the old bytes over. memcmp is used since the ten digits were written without a
  // terminator.
  EXPECT_EQ(memcmp(b20, "0123456789", 10), 0);
  EXPECT_EQ(p.GetTempStr(0), b20);
}

// The scratch buffer holds copies of Set-Cookie values only while their cookie is decided:
// afterwards every byte is zero, whether the value was stored, refused or skipped.
TEST_F(ParserTest, ScratchBufferHoldsNoValueAfterUse) {
  ASSERT_EQ(Ingest("Set-Cookie: SID=hunter2hunter2; Path=/; Secure\r\n"
                   "Set-Cookie: bad=hunter2\x01x\r\n"
                   "Set-Cookie: lost=hunter2; Domain=other.org\r\n"
                   "Set-Cookie: a=hunter2; unknown\r\n"),
            kSecOk);
  // The query at "/" lists only cookies whose path is "/". The cookie a names no path and gets
  // "/app", so it would not appear here in any case.
  EXPECT_EQ(Stored("www.example.com", "/"), (Names{"SID=hunter2hunter2"}));
  ASSERT_NE(parser_.tempStr, nullptr);
  ASSERT_GT(parser_.tempStrSize, 0);
  // The whole allocated size is compared, not just the length of the last value, so leftovers of a
  // longer earlier value would be found too.
  const std::vector<unsigned char> zeros(static_cast<size_t>(parser_.tempStrSize), 0);
  EXPECT_EQ(memcmp(parser_.tempStr, zeros.data(), zeros.size()), 0);
  // The credential's form alike.
  ASSERT_EQ(parser_.GetCookiesFromResp(
                nullptr, U("Set-Cookie: SID=hunter2; path=/; domain=.example.com\r\n"), nullptr,
                nullptr, &tree_, 1),
            kSecOk);
  EXPECT_EQ(memcmp(parser_.tempStr, zeros.data(), zeros.size()), 0);
}

// A scratch buffer that grows or goes is cleared before its block is released.
TEST_F(ParserTest, ScratchBufferIsClearedWhenReleased) {
  // Declared outside the inner scope so that it is still recording when p is destroyed.
  cookie_test::WipeWatch watch;
  const void* grown = nullptr;
  size_t grownSize = 0;
  {
    CHTTPParser p;
    p.Init(nullptr, &strings_);
    unsigned char* small = p.GetTempStr(16);
    ASSERT_NE(small, nullptr);
    // 12 bytes are the 11 characters and the terminator, which the string comparison after the
    // growth depends on.
    memcpy(small, "SID=hunter2", 12);  // as any user of GetTempStr may leave it
    unsigned char* big = p.GetTempStr(64);
    ASSERT_NE(big, nullptr);
    EXPECT_STREQ(S(big), "SID=hunter2");
    // The old address serves only as a key into the watch's records. The block has been released
    // and must not be read.
    cookie_test::WipeWatch::Block b = watch.At(small);
    EXPECT_EQ(b.size, 16u);
    EXPECT_TRUE(b.zero);
    // The value is 204 bytes, more than the 64 at hand, so the parser itself has to replace the
    // buffer while reading the header.
    const std::string block = "Set-Cookie: SID=" + std::string(200, 'h') + "\r\n";
    ASSERT_EQ(p.GetCookiesFromResp(nullptr, U(block.c_str()), U("h.com"), U("/"), &tree_, 0),
              kSecOk);
    // Address and size have to be saved before the scope ends, since p is gone when they are
    // checked.
    grown = p.tempStr;
    grownSize = static_cast<size_t>(p.tempStrSize);
    EXPECT_GT(grownSize, 200u);
    b = watch.At(big);
    EXPECT_EQ(b.size, 64u);
    EXPECT_TRUE(b.zero);
  }
  cookie_test::WipeWatch::Block b = watch.At(grown);
  EXPECT_EQ(b.size, grownSize);
  EXPECT_TRUE(b.zero);
}

#ifdef SECHTTP_FAULT_INJECTION
// Every allocation of an ingest and a header build made to fail in turn: each call answers kSecOk
// or kSecNoMemory, nothing leaks (LSan), and the same objects work normally afterwards.
TEST(ParserAllocationFailures, EveryAllocation) {
  TestClock clock(kNow2024);
  const char* block =
      "Set-Cookie: a=1; path=/app\r\nSet-Cookie: b=2; Domain=example.com\r\n"
      "Set-Cookie: a=3; path=/app\r\n";
  bool completed = false;
  long n = 1;
  // Run n makes the nth allocation fail. The sweep ends with the first run in which no fault
  // fired, as n is then past the last allocation; 400 only keeps a broken run from going on
  // forever.
  for (; n < 400 && !completed; ++n) {
    SCOPED_TRACE(n);
    CStringsTree strings;
    CCookieTree tree;
    CHTTPParser parser;
    QosFaultArm(n, 0);
    // The | operator does not short-circuit, so all three Init calls run even if one fails. The
    // combined value equals kSecOk only if each of them succeeded, which relies on kSecOk being 0.
    int16_t init = strings.Init(nullptr) | tree.Init(nullptr) | parser.Init(nullptr, &strings);
    int16_t in = init == kSecOk ? parser.GetCookiesFromResp(nullptr, U(block), U("www.example.com"),
                                                            U("/app/login"), &tree, 0)
                                : int16_t{kSecOk};
    unsigned char* h = nullptr;
    int16_t out = init == kSecOk ? parser.GetCookieReqHeader(nullptr, U("www.example.com"),
                                                             U("/app/x"), &tree, &h, 0)
                                 : int16_t{kSecOk};
    // Has to be read before the fault is disarmed. Disarming before the checks keeps the reuse
    // below free of injected failures.
    completed = QosFaultFired() == 0;
    QosFaultDisarm();
    EXPECT_TRUE(in == kSecOk || in == kSecNoMemory) << in;
    EXPECT_TRUE(out == kSecOk || out == kSecNoMemory) << out;
    if (out != kSecOk) {
      EXPECT_EQ(h, nullptr);
    }
    QosHeapFree(nullptr, h);
    if (init != kSecOk) continue;
    // The objects stay usable.
    ASSERT_EQ(parser.GetCookiesFromResp(nullptr, U(block), U("www.example.com"), U("/app/login"),
                                        &tree, 0),
              kSecOk);
    h = nullptr;
    ASSERT_EQ(parser.GetCookieReqHeader(nullptr, U("www.example.com"), U("/app/x"), &tree, &h, 0),
              kSecOk);
    ASSERT_NE(h, nullptr);
    std::string header = S(h);
    QosHeapFree(nullptr, h);
    // Both paths are "/app", so the order depends on which cookie was stored first, and that
    // changes with the allocation that failed.
    EXPECT_TRUE(header == "Cookie: a=3; b=2\r\n" || header == "Cookie: b=2; a=3\r\n") << header;
  }
  EXPECT_TRUE(completed);
  // The loop increments n once more after the completing run, so n > 10 means that at least nine
  // runs had a failure.
  EXPECT_GT(n, 10);  // the operations do allocate: the sweep did fail some of them
}

// A memory failure while a block is read is answered, never swallowed: either every cookie of
// the block is stored or the answer is kSecNoMemory. The scratch buffer is there before the
// sweep, so each failure falls on a cookie record, its interned texts or the store.
TEST(ParserAllocationFailures, ALostCookieIsAnswered) {
  TestClock clock(kNow2024);
  const char* block =
      "Set-Cookie: a=1; path=/app\r\nSet-Cookie: b=2; Domain=example.com\r\n"
      "Set-Cookie: c=3\r\n";
  bool completed = false;
  long n = 1;
  for (; n < 400 && !completed; ++n) {
    SCOPED_TRACE(n);
    CStringsTree strings;
    CCookieTree tree;
    CHTTPParser parser;
    ASSERT_EQ(strings.Init(nullptr), kSecOk);
    ASSERT_EQ(tree.Init(nullptr), kSecOk);
    ASSERT_EQ(parser.Init(nullptr, &strings), kSecOk);
    // 1024 bytes exceed any value in the block, so the buffer need not grow while the fault is
    // armed.
    ASSERT_NE(parser.GetTempStr(1024), nullptr);
    QosFaultArm(n, 0);
    const int16_t in = parser.GetCookiesFromResp(nullptr, U(block), U("www.example.com"),
                                                 U("/app/login"), &tree, 0);
    completed = QosFaultFired() == 0;
    QosFaultDisarm();
    if (in == kSecOk) {
      // The three names differ, so a complete read gives exactly 3. After kSecNoMemory the count
      // is left unchecked, because some cookies may have been stored before the failure.
      EXPECT_EQ(tree.numCookies, 3) << "a cookie was lost without an answer";
    } else {
      EXPECT_EQ(in, kSecNoMemory);
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(n, 4);  // every cookie allocates: the sweep did fail some of them
}
#endif

}  // namespace
