// The cookie store: lists in path order, duplicates, domains sharing a hash key, selection by
// host and path, the store's bounds, the Cookie header it builds, and concurrent use.
#include "cookies/cookie_tree.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "containers/host_lock_failure.h"
#include "containers/strings_tree.h"
#include "cookies/cookie_test_util.h"
#include "cookies/http_parser.h"
#include "qos/qos_fault.h"
#include "qos/qos_heap.h"

namespace {

using cookie_test::kNow2024;
using cookie_test::Messages;
using cookie_test::S;
using cookie_test::TestClock;
using cookie_test::U;

class CookieTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(strings_.Init(nullptr), kSecOk);
    ASSERT_EQ(tree_.Init(nullptr), kSecOk);
  }

  // Stores name=value under domain and path through the field form.
  int16_t Add(const std::string& nv, const char* domain, const char* path, Qdate expires = 0,
              uint8_t secure = 0, AppDataStruct* app = nullptr) {
    CCookie c;
    EXPECT_EQ(c.Init(nullptr, &strings_, U(nv.c_str()), U(domain), U(path), nullptr, secure),
              kSecOk);
    c.expires = expires;
    return tree_.AddCookie(app, &c);
  }
  // Stores a Set-Cookie value as received from host for reqPath.
  int16_t Receive(const char* value, const char* host, const char* reqPath = "/") {
    std::string text = value;
    CCookie c;
    int16_t s = c.Init(nullptr, &strings_, reinterpret_cast<unsigned char*>(&text[0]), U(host),
                       U(reqPath), 0);
    if (s != kSecOk) return s;
    return tree_.AddCookie(nullptr, &c);
  }
  // The selection as a sorted list: equal path lengths from several hash entries come in an
  // order the store leaves open.
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  std::vector<std::string> SelectSorted(const char* host, const char* path) {
    return Sorted(Select(host, path));
  }
  // The name=value texts selected for host and path, in order.
  std::vector<std::string> Select(const char* host, const char* path, uint8_t tls = 0,
                                  int16_t* status = nullptr) {
    CCookie** cookies = nullptr;
    int32_t count = -1;
    int16_t s = tree_.GetCookies(nullptr, &cookies, &count, U(host), U(path), tls);
    if (status != nullptr) *status = s;
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i) out.push_back(S(cookies[i]->nameValue));
    tree_.ReleaseCookies(cookies);
    return out;
  }
  std::string Header(const char* host, const char* path, uint8_t tls = 0) {
    unsigned char* h = nullptr;
    EXPECT_EQ(tree_.BuildCookieHeader(nullptr, U(host), U(path), tls, &h), kSecOk);
    std::string out = h != nullptr ? S(h) : "(null)";
    QosHeapFree(nullptr, h);
    return out;
  }

  CStringsTree strings_;
  CCookieTree tree_;
  TestClock clock_{kNow2024};
};

using Names = std::vector<std::string>;

// A lock the host cannot set up fails Init before the registry is made; the store is then only
// destroyed.
TEST(CookieTreeInit, ALockTheHostCannotSetUpFailsInit) {
  CCookieTree tree;
  {
    sechttp_test::HostLockFailure failing;
    EXPECT_EQ(tree.Init(nullptr), kSecNoMemory);
    EXPECT_EQ(failing.refused(), 1);
  }
  EXPECT_EQ(tree.hashEntries, nullptr);
  CCookieTree ok;
  EXPECT_EQ(ok.Init(nullptr), kSecOk);
}

TEST_F(CookieTreeTest, DuplicateTakesTheNewValueAndKeepsItsPlace) {
  ASSERT_EQ(Add("a=1", ".d.com", "/"), kSecOk);
  ASSERT_EQ(Add("b=1", ".d.com", "/"), kSecOk);
  Messages m(true);
  ASSERT_EQ(Add("a=topsecret", ".d.com", "/", kNow2024 + 50, 1, m.app()), kSecOk);
  EXPECT_EQ(tree_.numCookies, 2);
  EXPECT_EQ(Select("x.d.com", "/", 1), (Names{"b=1", "a=topsecret"}));
  CCookie** cookies = nullptr;
  int32_t count = 0;
  ASSERT_EQ(tree_.GetCookies(nullptr, &cookies, &count, U("x.d.com"), U("/"), 1), kSecOk);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(cookies[1]->expires, kNow2024 + 50);
  EXPECT_EQ(cookies[1]->secure, 1);
  tree_.ReleaseCookies(cookies);
  // The replacement and the stored cookie are traced with their values masked.
  EXPECT_EQ(m.Texts(), (Names{"Overwriting old cookie value", "a=<1 bytes>", "with", "a=<9 bytes>",
                              "Cookie Info", "Path is /", "Domain is .d.com",
                              "Name/val is a=<9 bytes>", "Cookie is secure"}));
}

// The store clears a stored value before it releases it: when a newcomer replaces the cookie
// (a logout's Max-Age=0 included) and when the store goes.
TEST_F(CookieTreeTest, ReplacedAndDroppedValuesAreCleared) {
  cookie_test::WipeWatch watch;
  auto storedValue = [](CCookieTree* tree) -> const void* {
    CCookie** cookies = nullptr;
    int32_t count = 0;
    EXPECT_EQ(tree->GetCookies(nullptr, &cookies, &count, U("h.com"), U("/"), 0), kSecOk);
    const void* v = count == 1 ? cookies[0]->nameValue : nullptr;
    tree->ReleaseCookies(cookies);
    return v;
  };
  const void* last = nullptr;
  {
    CCookieTree tree;
    ASSERT_EQ(tree.Init(nullptr), kSecOk);
    const char* values[] = {"SID=oldsecret", "SID=newsecret1", "SID=; Max-Age=0", "SID=again"};
    const void* stored = nullptr;
    std::string storedText;
    for (const char* v : values) {
      SCOPED_TRACE(v);
      std::string text = v;
      CCookie c;
      ASSERT_EQ(c.Init(nullptr, &strings_, reinterpret_cast<unsigned char*>(&text[0]), U("h.com"),
                       U("/"), 0),
                kSecOk);
      watch.Clear();
      ASSERT_EQ(tree.AddCookie(nullptr, &c), kSecOk);
      if (stored != nullptr) {
        cookie_test::WipeWatch::Block b = watch.At(stored);
        EXPECT_EQ(b.size, storedText.size() + 1) << "the replaced value is released cleared";
        EXPECT_TRUE(b.zero);
      }
      storedText = S(c.nameValue);
      clock_.Set(kNow2024);
      stored = storedValue(&tree);
      if (std::string(v).find("Max-Age=0") != std::string::npos) {
        // Expired: no longer selected, but still held (and cleared) until replaced; without a
        // clock every cookie is unexpired.
        EXPECT_EQ(stored, nullptr);
        clock_.Set(0);
        stored = storedValue(&tree);
      }
      ASSERT_NE(stored, nullptr);
    }
    last = stored;
    watch.Clear();
  }
  cookie_test::WipeWatch::Block b = watch.At(last);
  EXPECT_EQ(b.size, strlen("SID=again") + 1) << "the store's values are released cleared";
  EXPECT_TRUE(b.zero);
  for (const auto& block : watch.blocks()) EXPECT_TRUE(block.zero);
}

TEST_F(CookieTreeTest, ListsAreLongestPathFirstNewestFirst) {
  Add("a=root", "h.com", "/");
  Add("a=sub", "h.com", "/a");
  Add("x=1", "h.com", "/b");
  Add("y=1", "h.com", "/c");
  EXPECT_EQ(Select("h.com", "/a"), (Names{"a=sub", "a=root"}));
  Add("z=1", "h.com", "/d");
  EXPECT_EQ(Select("h.com", "/"), (Names{"a=root"}));
  EXPECT_EQ(Select("h.com", "/b/c/d"), (Names{"x=1", "a=root"}));
  // Three cookies whose paths are equally long come out newest first.
  Add("p=1", "h.com", "/pq");
  Add("p=2", "h.com", "/pr");
  Add("p=3", "h.com", "/ps");
  ASSERT_EQ(tree_.numCookies, 8);
  _cookieHashEntry* e = tree_.hashEntries[0];
  Names order;
  for (CCookie* c = e->domains[0]->cookieList->head; c != nullptr; c = c->next) {
    order.push_back(S(c->nameValue));
  }
  EXPECT_EQ(order, (Names{"p=3", "p=2", "p=1", "z=1", "y=1", "x=1", "a=sub", "a=root"}));
}

TEST_F(CookieTreeTest, DomainsSharingAHashKey) {
  ASSERT_EQ(CHashRedBlack::CRCHash32(U(cookie_test::kCollideA), strlen(cookie_test::kCollideA)),
            CHashRedBlack::CRCHash32(U(cookie_test::kCollideB), strlen(cookie_test::kCollideB)));
  Messages m;
  ASSERT_EQ(Add("a=1", cookie_test::kCollideA, "/", 0, 0, m.app()), kSecOk);
  ASSERT_EQ(Add("a=2", cookie_test::kCollideA, "/", 0, 0, m.app()), kSecOk);
  EXPECT_EQ(m.Count(kMsgClassCollision, "Hash collision"), 0);
  ASSERT_EQ(Add("b=1", cookie_test::kCollideB, "/", 0, 0, m.app()), kSecOk);
  ASSERT_EQ(Add("b=2", cookie_test::kCollideB, "/x", 0, 0, m.app()), kSecOk);
  EXPECT_EQ(m.Count(kMsgClassCollision, "Hash collision"), 1);
  EXPECT_EQ(m.all().size(), 1u);
  EXPECT_EQ(tree_.nodeCount, 1u);
  EXPECT_EQ(tree_.numHashEntries, 1u);
  EXPECT_EQ(tree_.hashEntries[0]->numDomains, 2u);
  EXPECT_EQ(Select(cookie_test::kCollideA, "/x"), (Names{"a=2"}));
  EXPECT_EQ(Select(cookie_test::kCollideB, "/x"), (Names{"b=2", "b=1"}));
}

TEST_F(CookieTreeTest, CandidateDomains) {
  const char* stored[] = {"a.b.example.com", ".a.b.example.com", ".b.example.com", ".example.com",
                          "b.example.com",   "example.com",      ".com",           "intranet",
                          ".intranet"};
  for (const char* d : stored) Add(std::string("c=") + d, d, "/");
  struct Case {
    const char* host;
    Names want;
  } cases[] = {
      {"a.b.example.com",
       {"c=a.b.example.com", "c=.a.b.example.com", "c=.b.example.com", "c=.example.com"}},
      {"A.B.Example.COM",
       {"c=a.b.example.com", "c=.a.b.example.com", "c=.b.example.com", "c=.example.com"}},
      {"example.com", {"c=example.com", "c=.example.com"}},
      {"intranet", {"c=intranet", "c=.intranet"}},
      {"other.org", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(SelectSorted(c.host, "/"), Sorted(c.want));
  }
}

TEST_F(CookieTreeTest, DomainCookiesReachTheDomainAndItsHosts) {
  ASSERT_EQ(Receive("d=1; Domain=example.com", "www.example.com"), kSecOk);
  ASSERT_EQ(Receive("h=1", "example.com"), kSecOk);
  ASSERT_EQ(Receive("ip=1", "10.1.2.3"), kSecOk);
  ASSERT_EQ(Receive("ipd=1; domain=10.1.2.3", "10.1.2.3"), kSecOk);
  struct Case {
    const char* host;
    Names want;
  } cases[] = {
      {"www.example.com", {"d=1"}},
      {"docs.example.com", {"d=1"}},
      {"example.com", {"h=1", "d=1"}},
      {"EXAMPLE.COM", {"h=1", "d=1"}},
      {"notexample.com", {}},
      {"10.1.2.3", {"ipd=1", "ip=1"}},
      {"0.10.1.2.3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(SelectSorted(c.host, "/"), Sorted(c.want));
  }
}

TEST_F(CookieTreeTest, PathAndExpiry) {
  Add("p=1", "h.com", "/a");
  Add("gone=1", "h.com", "/", kNow2024);
  Add("soon=1", "h.com", "/", kNow2024 + 1);
  Add("ever=1", "h.com", "/", 0);
  struct Case {
    const char* path;
    Names want;
  } cases[] = {
      {"/a/b", {"p=1", "ever=1", "soon=1"}},
      {"/a", {"p=1", "ever=1", "soon=1"}},
      {"/ab", {"ever=1", "soon=1"}},  // "/a" is no path of "/ab" (RFC 6265 section 5.1.4)
      {"/", {"ever=1", "soon=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Select("h.com", c.path), c.want);
  }
}

// The selection path-matches on a boundary (RFC 6265 section 5.1.4): a cookie with Path=/app
// goes to /app and below it, never to /apple/x.
TEST_F(CookieTreeTest, PathsMatchOnABoundary) {
  Add("root=1", "h.com", "/");
  Add("app=1", "h.com", "/app");
  Add("dir=1", "h.com", "/app/");
  Add("apple=1", "h.com", "/apple");
  struct Case {
    const char* path;
    Names want;
  } cases[] = {
      {"/apple/x", {"apple=1", "root=1"}},
      {"/apple", {"apple=1", "root=1"}},
      {"/applesauce", {"root=1"}},
      {"/app", {"app=1", "root=1"}},
      {"/app?x=1", {"app=1", "root=1"}},
      {"/app/", {"dir=1", "app=1", "root=1"}},
      {"/app/x", {"dir=1", "app=1", "root=1"}},
      {"/ap", {"root=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Select("h.com", c.path), c.want);
  }
  // A cookie received with Path=/app, as the HTTP client sends it.
  ASSERT_EQ(Receive("sid=1; Path=/app", "www.example.com", "/app/login"), kSecOk);
  EXPECT_EQ(Header("www.example.com", "/apple/x"), "(null)");
  EXPECT_EQ(Header("www.example.com", "/app/x"), "Cookie: sid=1\r\n");
}

TEST_F(CookieTreeTest, SecureCookiesOnlyOverTls) {
  Add("plain=1", "h.com", "/");
  Add("sec=1", "h.com", "/x", 0, 1);
  Add("oldsec=1", "h.com", "/y", 1, 1);
  EXPECT_EQ(Select("h.com", "/x", 0), (Names{"plain=1"}));
  EXPECT_EQ(Select("h.com", "/x", 1), (Names{"sec=1", "plain=1"}));
  EXPECT_EQ(Select("h.com", "/y", 1), (Names{"plain=1"}));
}

TEST_F(CookieTreeTest, EmptySelections) {
  int16_t status = -1;
  CCookie** cookies = reinterpret_cast<CCookie**>(1);
  int32_t count = -1;
  EXPECT_EQ(tree_.GetCookies(nullptr, &cookies, &count, U("h.com"), U("/"), 0), kSecOk);
  EXPECT_EQ(cookies, nullptr);
  EXPECT_EQ(count, 0);
  Add("a=1", "h.com", "/only");
  ASSERT_EQ(tree_.GetCookies(nullptr, &cookies, &count, U("h.com"), U("/"), 0), kSecOk);
  EXPECT_NE(cookies, nullptr);
  EXPECT_EQ(count, 0);
  tree_.ReleaseCookies(cookies);
  EXPECT_TRUE(Select("h.com", "/", 0, &status).empty());
  EXPECT_EQ(status, kSecOk);

  Messages m;
  EXPECT_EQ(tree_.GetCookies(m.app(), &cookies, &count, nullptr, U("/"), 0), kSecBadArgument);
  EXPECT_EQ(cookies, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(tree_.GetCookies(m.app(), &cookies, &count, U("h.com"), nullptr, 0), kSecBadArgument);
  EXPECT_EQ(m.Count(kMsgClassRejected, "Problem getting cookies for user"), 2);
  EXPECT_EQ(tree_.AddCookie(nullptr, nullptr), kSecOk);
  CCookie noDomain;
  EXPECT_EQ(tree_.AddCookie(nullptr, &noDomain), kSecOk);
}

TEST_F(CookieTreeTest, WithoutAClockEveryCookieIsUnexpired) {
  Add("old=1", "h.com", "/", 5);
  clock_.Set(0);
  Messages m;
  CCookie** cookies = nullptr;
  int32_t count = 0;
  ASSERT_EQ(tree_.GetCookies(m.app(), &cookies, &count, U("h.com"), U("/"), 0), kSecOk);
  EXPECT_EQ(count, 1);
  tree_.ReleaseCookies(cookies);
  EXPECT_EQ(m.Count(kMsgClassRejected, "Cannot get the current date"), 1);
}

TEST_F(CookieTreeTest, ResultArrayGrowsBy64) {
  for (int i = 0; i < 65; ++i) Add("c" + std::to_string(i) + "=1", "h.com", "/");
  Names got = Select("h.com", "/");
  ASSERT_EQ(got.size(), 65u);
  EXPECT_EQ(got.front(), "c64=1");
  EXPECT_EQ(got.back(), "c0=1");
}

TEST_F(CookieTreeTest, SortedAcrossDomains) {
  Add("root=1", "a.example.com", "/");
  Add("docs=1", ".example.com", "/docs");
  EXPECT_EQ(Select("a.example.com", "/docs/x"), (Names{"docs=1", "root=1"}));
}

TEST(CookieCompare, LongerPathFirst) {
  CCookie a, b;
  a.pathLen = 5;
  b.pathLen = 2;
  CCookie* pa = &a;
  CCookie* pb = &b;
  CCookie* none = nullptr;
  EXPECT_EQ(qhttp_qCompare(&pa, &pb), -1);
  EXPECT_EQ(qhttp_qCompare(&pb, &pa), 1);
  EXPECT_EQ(qhttp_qCompare(&pa, &pa), 0);
  EXPECT_EQ(qhttp_qCompare(&pa, &none), 0);
}

TEST_F(CookieTreeTest, DomainBound) {
  const int n = sechttp::kMaxCookiesPerDomain;
  for (int i = 0; i < n; ++i) ASSERT_EQ(Add("c" + std::to_string(i) + "=1", "h.com", "/"), kSecOk);
  EXPECT_EQ(tree_.numCookies, n);
  Messages m;
  EXPECT_EQ(Add("extra=1", "h.com", "/", 0, 0, m.app()), kSecOk);
  EXPECT_EQ(m.Count(kMsgClassRejected, "Too many cookies for domain h.com; cookie refused"), 1);
  EXPECT_EQ(tree_.numCookies, n);
  // A cookie that replaces a stored one is still taken, so a logout reaches a full domain.
  EXPECT_EQ(Add("c7=gone", "h.com", "/", 1), kSecOk);
  Names got = Select("h.com", "/");
  EXPECT_EQ(got.size(), static_cast<size_t>(n - 1));
  EXPECT_EQ(std::count(got.begin(), got.end(), "extra=1"), 0);
  // Other domains have room of their own.
  EXPECT_EQ(Add("other=1", "i.com", "/"), kSecOk);
  EXPECT_EQ(Select("i.com", "/"), (Names{"other=1"}));
}

TEST_F(CookieTreeTest, StoreBound) {
  const int n = sechttp::kMaxCookiesPerStore;
  const int perDomain = 100;
  for (int i = 0; i < n; ++i) {
    std::string d = "d" + std::to_string(i / perDomain) + ".com";
    ASSERT_EQ(Add("c" + std::to_string(i) + "=1", d.c_str(), "/"), kSecOk);
  }
  EXPECT_EQ(tree_.numCookies, n);
  const uint32_t nodes = tree_.nodeCount;
  Messages m;
  EXPECT_EQ(Add("late=1", "d0.com", "/", 0, 0, m.app()), kSecOk);
  EXPECT_EQ(Add("late=1", "fresh.com", "/", 0, 0, m.app()), kSecOk);
  EXPECT_EQ(m.Count(kMsgClassRejected, "Cookie store full; cookie refused"), 2);
  EXPECT_EQ(tree_.numCookies, n);
  EXPECT_EQ(tree_.nodeCount, nodes);  // a refused domain leaves no entry behind
  EXPECT_TRUE(Select("fresh.com", "/").empty());
  EXPECT_EQ(Add("c0=new", "d0.com", "/"), kSecOk);
  EXPECT_EQ(Select("d0.com", "/").back(), "c0=new");
}

TEST_F(CookieTreeTest, RegistryGrowsPastOneBlock) {
  const uint32_t n = sechttp::kRegistryBlock;
  for (uint32_t i = 0; i <= n; ++i) {
    std::string d = "h" + std::to_string(i) + ".com";
    ASSERT_EQ(Add("a=1", d.c_str(), "/"), kSecOk);
  }
  EXPECT_EQ(tree_.numHashEntries, n + 1);
  EXPECT_EQ(tree_.hashEntryBlocks, 2u);
  EXPECT_EQ(Select("h0.com", "/"), (Names{"a=1"}));
  EXPECT_EQ(Select(("h" + std::to_string(n) + ".com").c_str(), "/"), (Names{"a=1"}));
}

#ifdef SECHTTP_FAULT_INJECTION
// A full registry that cannot grow refuses the new domain before anything is inserted.
TEST_F(CookieTreeTest, FullRegistryThatCannotGrow) {
  const uint32_t n = sechttp::kRegistryBlock;
  for (uint32_t i = 0; i < n; ++i) {
    std::string d = "h" + std::to_string(i) + ".com";
    ASSERT_EQ(Add("a=1", d.c_str(), "/"), kSecOk);
  }
  ASSERT_EQ(tree_.numHashEntries, n);
  CCookie c;
  ASSERT_EQ(c.Init(nullptr, &strings_, U("a=1"), U("new.com"), U("/"), nullptr, 0), kSecOk);
  const uint32_t nodes = tree_.nodeCount;
  QosFaultArm(1, 0);  // the registry growth is the first allocation
  EXPECT_EQ(tree_.AddCookie(nullptr, &c), kSecNoMemory);
  QosFaultDisarm();
  EXPECT_EQ(tree_.numHashEntries, n);
  EXPECT_EQ(tree_.hashEntryBlocks, 1u);
  EXPECT_EQ(tree_.nodeCount, nodes);
  EXPECT_TRUE(Select("new.com", "/").empty());
  EXPECT_EQ(tree_.AddCookie(nullptr, &c), kSecOk);
  EXPECT_EQ(tree_.hashEntryBlocks, 2u);
  EXPECT_EQ(Select("new.com", "/"), (Names{"a=1"}));
}

// A replacement whose new value cannot be copied is answered; the stored cookie stays whole.
TEST_F(CookieTreeTest, ReplacementWithoutMemory) {
  ASSERT_EQ(Add("a=1", "h.com", "/", kNow2024 + 50), kSecOk);
  CCookie c;
  ASSERT_EQ(c.Init(nullptr, &strings_, U("a=2"), U("h.com"), U("/"), nullptr, 1), kSecOk);
  QosFaultArm(1, 0);  // the copy of the new value is the first allocation
  EXPECT_EQ(tree_.AddCookie(nullptr, &c), kSecNoMemory);
  QosFaultDisarm();
  EXPECT_EQ(Select("h.com", "/"), (Names{"a=1"})) << "value, expiry and secure state unchanged";
  EXPECT_EQ(tree_.AddCookie(nullptr, &c), kSecOk);
  EXPECT_EQ(Select("h.com", "/", 1), (Names{"a=2"}));
}
#endif

TEST_F(CookieTreeTest, HeaderLine) {
  EXPECT_EQ(Header("h.com", "/"), "(null)");
  Add("a=1", "h.com", "/x");
  EXPECT_EQ(Header("h.com", "/x"), "Cookie: a=1\r\n");
  Add("b=2", "h.com", "/");
  std::string two = Header("h.com", "/x");
  EXPECT_EQ(two, "Cookie: a=1; b=2\r\n");
  EXPECT_EQ(two.size(), 18u);
  unsigned char* h = reinterpret_cast<unsigned char*>(1);
  EXPECT_EQ(tree_.BuildCookieHeader(nullptr, nullptr, U("/"), 0, &h), kSecBadArgument);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(tree_.BuildCookieHeader(nullptr, U("h.com"), U("/"), 0, nullptr), kSecBadArgument);
}

TEST_F(CookieTreeTest, HeaderCookieBound) {
  // Two candidate domains so that more than one domain's worth is selected.
  const int n = sechttp::kMaxCookiesPerHeader;
  for (int i = 0; i < n; ++i) Add("a" + std::to_string(i) + "=1", "h.com", "/");
  Add("extra=1", ".h.com", "/");
  ASSERT_EQ(Select("h.com", "/").size(), static_cast<size_t>(n + 1));
  std::string h = Header("h.com", "/");
  EXPECT_EQ(std::count(h.begin(), h.end(), '='), n);
}

TEST_F(CookieTreeTest, HeaderByteBound) {
  // Texts after "Cookie:": " v1" then "; vK" for each further one; 8190 bytes exactly fit.
  const int limit = sechttp::kMaxCookieHeaderBytes;
  // The first cookie adds 1 + its length, the second 2 + its length: together the limit.
  std::string v1 = "a=" + std::string(3999, 'x');
  const int len1 = static_cast<int>(v1.size());
  const int len2 = limit - (1 + len1) - 2;
  std::string v2 = "b=" + std::string(len2 - 2, 'y');
  Add(v1, "h.com", "/l/long");
  Add(v2, "h.com", "/l");
  std::string h = Header("h.com", "/l/long");
  EXPECT_EQ(h.size(), 7 + static_cast<size_t>(limit) + 2);
  EXPECT_EQ(h, "Cookie: " + v1 + "; " + v2 + "\r\n");
  // One byte more and the second cookie stays behind.
  Add(v2 + "y", "h.com", "/l");
  Add("c=1", "h.com", "/");  // the header stops: a later cookie that would fit is not sent
  EXPECT_EQ(Header("h.com", "/l/long"), "Cookie: " + v1 + "\r\n");
}

// Cookie headers are built (through the parser, as the HTTP client does) while other threads
// replace the very cookies being copied; every header must be whole (run under the tsan and asan
// presets).
TEST_F(CookieTreeTest, ConcurrentAddAndHeaders) {
  const int kCookies = 20;
  for (int i = 0; i < kCookies; ++i) Add("k" + std::to_string(i) + "=0", "h.com", "/");
  std::atomic<bool> stop{false};
  std::atomic<int> headers{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      // Keep replacing until the readers have built headers meanwhile (bounded), so the two
      // overlap even on a machine with few cores.
      for (int round = 1; round < 400 || (headers.load() < 50 && round < 200000); ++round) {
        for (int i = 0; i < kCookies; ++i) {
          std::string nv = "k" + std::to_string(i) + "=" + std::string(1 + (round + w) % 40, 'v');
          CCookie c;
          c.Init(nullptr, &strings_, U(nv.c_str()), U("h.com"), U("/"), nullptr, 0);
          tree_.AddCookie(nullptr, &c);
        }
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      CHTTPParser parser;
      parser.Init(nullptr, &strings_);
      // At least one header per reader, even when the writers finish before it first runs.
      do {
        unsigned char* h = nullptr;
        ASSERT_EQ(parser.GetCookieReqHeader(nullptr, U("h.com"), U("/"), &tree_, &h, 0), kSecOk);
        ASSERT_NE(h, nullptr);
        std::string s = S(h);
        QosHeapFree(nullptr, h);
        ASSERT_EQ(s.compare(0, 8, "Cookie: "), 0);
        ASSERT_EQ(s.substr(s.size() - 2), "\r\n");
        ASSERT_EQ(std::count(s.begin(), s.end(), '='), kCookies);
        for (char ch : s.substr(8, s.size() - 10)) {
          ASSERT_TRUE(ch == 'k' || ch == 'v' || ch == '=' || ch == ';' || ch == ' ' ||
                      (ch >= '0' && ch <= '9'))
              << s;
        }
        headers.fetch_add(1);
      } while (!stop.load());
    });
  }
  threads[0].join();
  threads[1].join();
  stop.store(true);
  threads[2].join();
  threads[3].join();
  EXPECT_GT(headers.load(), 0);
  EXPECT_EQ(tree_.numCookies, kCookies);
}

}  // namespace
