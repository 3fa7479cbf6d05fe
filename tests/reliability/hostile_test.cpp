// Hostile repository servers, met through the module's entry points: scripted replies that a
// broken or malicious server might send (malformed status lines, bare line ends, NUL bytes,
// endless and cross-origin redirects, challenge loops, replies that never end or drip, huge
// header blocks, Set-Cookie values with control characters, invalid dates and huge numbers).
// Each reply is met in two roles: as a document in an access-check list between two good
// documents (it is hidden unless it is a plain success; its neighbours keep their answers),
// and as the repository's login page (the login is refused, the certificate destroyed). Every
// case ends within a bound, and no password or cookie ever reaches another origin.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "cookies/cookie.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "front/ugw_sec.h"
#include "host/host_abi.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/diag_control.h"
#include "qos/qos_heap.h"
#include "reliability/repo_fixture.h"
#include "support/scripted_server.h"

namespace {

using reltest::HostCredential;
using reltest::Repository;
using sechttp::testsupport::HttpReply;
using sechttp::testsupport::ScriptedReply;
using sechttp::testsupport::ScriptedRequest;
using sechttp::testsupport::ScriptedServer;
namespace rs = sechttp::reposerver;
using Clock = std::chrono::steady_clock;

// The login role's repository record asks for this request time-out (and twice it for a whole
// test), so that replies which never end are cut quickly.
constexpr uint32_t kLoginTimeoutSeconds = 2;
// A case may take at most this long: the whole-test time-out of the login role with room for
// a loaded machine (and ThreadSanitizer). It guards against hangs; it is no speed goal.
constexpr int kLoginBoundSeconds = 3 * 2 * kLoginTimeoutSeconds;
// The access check uses the client's default time-outs; this bounds replies that end on their
// own (every case of the table but the silent ones).
constexpr int kCheckBoundSeconds = 15;

std::string Repeat(size_t n, char c) { return std::string(n, c); }

// A 200 whose header block is about `bytes` long, in 1 KiB filler lines.
std::string HugeBlock(size_t bytes) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  while (r.size() < bytes) r += "X-Filler: " + Repeat(1000, 'f') + "\r\n";
  return r + "\r\n";
}

struct Case {
  const char* name;
  ScriptedReply (*reply)(const ScriptedRequest&);
  bool visible;  // what the access check answers; the login succeeds exactly when it is true
  bool silent;   // the reply never ends on its own: only the login role, with its time-out
};

ScriptedReply Close(std::string bytes) {
  ScriptedReply r{std::move(bytes)};
  r.close = true;
  return r;
}

const Case kCases[] = {
    {"malformed status line",
     [](const ScriptedRequest&) { return Close("HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n"); },
     false, false},
    {"status code of eleven digits",
     [](const ScriptedRequest&) {
       return Close("HTTP/1.1 20000000000 OK\r\nContent-Length: 0\r\n\r\n");
     },
     false, false},
    {"no status line at all",
     [](const ScriptedRequest&) { return Close("Content-Length: 0\r\n\r\n"); }, false, false},
    {"connection closed without a byte", [](const ScriptedRequest&) { return Close(""); }, false,
     false},
    {"header lines ending in LF alone (read as CR LF)",
     [](const ScriptedRequest&) { return Close("HTTP/1.1 200 OK\nContent-Length: 0\n\n"); }, true,
     false},
    {"NUL byte inside a header line",
     [](const ScriptedRequest&) {
       static const char kReply[] = "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n";
       return Close(std::string(kReply, sizeof kReply - 1));
     },
     false, false},
    {"challenge whatever the credentials",
     [](const ScriptedRequest& q) {
       return ScriptedReply{HttpReply(q, 401, {"WWW-Authenticate: Basic realm=\"loop\""})};
     },
     false, false},
    {"endless redirect to a new URL each time",
     [](const ScriptedRequest& q) {
       return ScriptedReply{HttpReply(q, 302, {"Location: " + q.target + "/x"})};
     },
     false, false},
    {"redirect without a Location",
     [](const ScriptedRequest& q) { return ScriptedReply{HttpReply(q, 302)}; }, false, false},
    {"header line over the line bound",
     [](const ScriptedRequest&) {
       return Close("HTTP/1.1 200 OK\r\nX-Big: " +
                    Repeat(sechttp::hostrt::kMaxHeaderLineBytes, 'x') + "\r\n\r\n");
     },
     false, false},
    {"header block over the block bound",
     [](const ScriptedRequest&) {
       return Close(HugeBlock(sechttp::hostrt::kMaxHeaderBlockBytes + 4096));
     },
     false, false},
    {"200, then a body that never ends",
     [](const ScriptedRequest&) {
       ScriptedReply r{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"};
       r.endlessBody = 1024;
       return r;
     },
     true, false},
    {"Content-Length of 25 digits (the answer to HEAD has no body to read)",
     [](const ScriptedRequest&) {
       return Close("HTTP/1.1 200 OK\r\nContent-Length: 9999999999999999999999999\r\n\r\n");
     },
     true, false},
    {"Set-Cookie with control characters, bad dates, huge numbers",
     [](const ScriptedRequest& q) {
       return ScriptedReply{
           HttpReply(q, 200,
                     {"Set-Cookie: ctl=a\x01z; Path=/", "Set-Cookie: esc=\x1b[31m; Path=/",
                      "Set-Cookie: date=1; Expires=Thu, 99 Foo 20x1 25:61:61 GMT",
                      "Set-Cookie: year=1; Expires=Fri, 01 Jan 99999 00:00:00 GMT",
                      "Set-Cookie: big=1; Max-Age=99999999999999999999999999",
                      "Set-Cookie: neg=1; Max-Age=-99999999999999999999999999",
                      "Set-Cookie: long=" + Repeat(8000, 'v') + "; Path=/"})};
     },
     true, false},
    {"status line, then silence",
     [](const ScriptedRequest&) {
       ScriptedReply r{"HTTP/1.1 200 OK\r\n"};
       r.hang = true;
       return r;
     },
     false, true},
    {"header block dripping a byte every 100 ms",
     [](const ScriptedRequest&) {
       ScriptedReply r{"HTTP/1.1 200 OK\r\nX-Slow: " + Repeat(100, 's') + "\r\n\r\n"};
       r.dripMs = 100;
       return r;
     },
     false, true},
};

reltest::Layout Layout() {
  reltest::Layout l;
  l.users = {{"alice", "alice-secret-pw", "", false}};
  l.documents = 2;
  return l;
}

class HostileTest : public testing::Test {
 protected:
  void SetUp() override {
    QDiagSetLevel(kLogLevelFailure);
    QDiagSetCapture(&HostileTest::OnLog, this);
    repo_ = std::make_unique<Repository>(Layout());
    ASSERT_TRUE(repo_->ok());
    repo_->repos()->settingTimeout = kLoginTimeoutSeconds;
    repo_->FillCredential(&cred_, "alice", "alice-secret-pw");
  }
  void TearDown() override {
    QDiagSetCapture(nullptr, nullptr);
    repo_.reset();
    // No password in any log line of the test.
    for (const std::string& line : log_) {
      EXPECT_EQ(std::string::npos, line.find("alice-secret-pw")) << line;
    }
  }

  static void OnLog(void* ctx, const QDiagEntry* e) {
    static_cast<HostileTest*>(ctx)->log_.push_back(e->formatted);
  }

  // Authenticates alice against the good repository.
  QSecCertificate* Login() {
    QSecCertificate* cert = nullptr;
    EXPECT_EQ(kSecOk, reltest::Authenticate(cred_.get(), &cert));
    return cert;
  }

  std::unique_ptr<Repository> repo_;
  HostCredential cred_;
  std::vector<std::string> log_;  // written by the client's thread: the test's own
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

TEST_F(HostileTest, HostileDocumentIsHiddenAndLeavesItsNeighboursAlone) {
  QSecCertificate* cert = Login();
  ASSERT_NE(nullptr, cert);
  for (const Case& c : kCases) {
    if (c.silent) continue;
    SCOPED_TRACE(c.name);
    ScriptedServer hostile([&c](const ScriptedRequest& q) { return c.reply(q); });
    std::string error;
    ASSERT_TRUE(hostile.Start(&error)) << error;
    const std::vector<std::string> list = {repo_->DocumentUrl(0), hostile.Url("/doc"),
                                           repo_->DocumentUrl(1)};
    const Clock::time_point start = Clock::now();
    int rc = 1;
    const std::vector<bool> bits = reltest::CheckAccess(cert, list, &rc);
    EXPECT_LT(Seconds(start), kCheckBoundSeconds);
    EXPECT_EQ(kSecOk, rc);
    EXPECT_EQ((std::vector<bool>{true, c.visible, true}), bits);
    EXPECT_LE(hostile.RequestCount(), size_t{sechttp::hostrt::kMaxRedirectHops + 2});
  }
  reltest::Release(&cert);
}

TEST_F(HostileTest, HostileLoginPageRefusesTheLogin) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedServer hostile([&c](const ScriptedRequest& q) { return c.reply(q); });
    std::string error;
    ASSERT_TRUE(hostile.Start(&error)) << error;
    repo_->SetLoginUrl(hostile.Url("/login"));
    repo_->SetCookieUrls({});
    QSecCertificate* cert = nullptr;
    const Clock::time_point start = Clock::now();
    const int rc = reltest::Authenticate(cred_.get(), &cert);
    EXPECT_LT(Seconds(start), kLoginBoundSeconds);
    if (c.visible) {
      EXPECT_EQ(kSecOk, rc);
      ASSERT_NE(nullptr, cert);
      // Whatever the reply set, the store only sends what a Cookie header may carry.
      CHTTPParser parser;
      parser.Init(nullptr, repo_->strings());
      unsigned char* header = nullptr;
      parser.GetCookieReqHeader(nullptr, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                reinterpret_cast<const unsigned char*>("/docs/d0"),
                                cert->data->cookieTree, &header, 0);
      if (header != nullptr) {
        const size_t n = strlen(reinterpret_cast<char*>(header));
        for (size_t i = 0; i + 2 < n; ++i) {
          const unsigned char ch = header[i];
          EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << "byte " << int{ch} << " at " << i;
        }
      }
      QosHeapFree(nullptr, header);
      reltest::Release(&cert);
    } else {
      EXPECT_EQ(kSecLoginRefused, rc);
      EXPECT_EQ(nullptr, cert);
    }
  }
}

// The access check applies the repository's time-outs, so a reply that never ends costs at most
// the repository's request time-out; the other documents of the list are answered all the same.
TEST_F(HostileTest, SilentDocumentEndsAtTheRepositorysTimeOut) {
  QSecCertificate* cert = Login();
  ASSERT_NE(nullptr, cert);
  ScriptedServer hostile([](const ScriptedRequest&) {
    ScriptedReply r{"HTTP/1.1 200 OK\r\n"};
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(hostile.Start(nullptr));
  const Clock::time_point start = Clock::now();
  int rc = 1;
  const std::vector<bool> bits =
      reltest::CheckAccess(cert, {hostile.Url("/doc"), repo_->DocumentUrl(0)}, &rc);
  EXPECT_LT(Seconds(start), repo_->repos()->settingTimeout + 5);
  EXPECT_EQ((std::vector<bool>{false, true}), bits);
  hostile.Stop();
  reltest::Release(&cert);
}

// A login page or a document that sends the client to another origin which asks for
// credentials: the other origin never hears the password, nor the repository's cookies.
TEST_F(HostileTest, CredentialsAndCookiesNeverFollowARedirectToAnotherOrigin) {
  ScriptedServer other([](const ScriptedRequest& q) {
    return ScriptedReply{HttpReply(q, 401, {"WWW-Authenticate: Basic realm=\"elsewhere\""})};
  });
  ASSERT_TRUE(other.Start(nullptr));
  // Another host name for the same loopback address: another origin, and a host the
  // repository's cookies (set for 127.0.0.1) do not match.
  const std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/challenge";
  repo_->server().AddRoute(rs::Redirect("/docs/moved", elsewhere));
  repo_->server().AddRoute(rs::Redirect("/login-moved", elsewhere));

  QSecCertificate* cert = Login();
  ASSERT_NE(nullptr, cert);
  ASSERT_FALSE(reltest::CookieNames(cert, "127.0.0.1", "/docs/d0").empty());
  int rc = 1;
  EXPECT_EQ(
      (std::vector<bool>{false, true}),
      reltest::CheckAccess(cert, {repo_->server().Url("/docs/moved"), repo_->DocumentUrl(0)}, &rc));
  reltest::Release(&cert);

  repo_->SetLoginUrl("/login-moved");
  EXPECT_EQ(kSecLoginRefused, reltest::Authenticate(cred_.get(), &cert));
  EXPECT_EQ(nullptr, cert);

  // The check stops at the redirect to another origin without requesting it; the login follows
  // it, without credentials or cookies.
  ASSERT_EQ(other.RequestCount(), 1u);
  for (const ScriptedRequest& q : other.Requests()) {
    EXPECT_FALSE(q.HasHeader("Authorization")) << q.head;
    EXPECT_FALSE(q.HasHeader("Cookie")) << q.head;
  }
}

// Set-Cookie values with control characters, bad dates and huge numbers from a cookie URL:
// the login still succeeds, the good cookies stay, and the cookies sent back are clean.
TEST_F(HostileTest, HostileSetCookieValuesAreDroppedNotSent) {
  rs::Route bad = rs::CookieUrl("/cookies/hostile", {}, false);
  bad.hostile = rs::Hostile::kBadSetCookie;
  repo_->server().AddRoute(bad);
  repo_->SetCookieUrls({"/cookies/hostile", "/cookies/session", "/cookies/docs"});
  QSecCertificate* cert = Login();
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(1u, repo_->server().RequestCount("/cookies/hostile"));
  const std::set<std::string> names = reltest::CookieNames(cert, "127.0.0.1", "/docs/d0");
  for (const char* want : {reltest::kSessionCookie, "prefs", "lang"}) {
    EXPECT_EQ(1u, names.count(want)) << want;
  }
  CCookieTree* tree = cert->data->cookieTree;
  CCookie** cookies = nullptr;
  int32_t n = 0;
  ASSERT_EQ(kSecOk, tree->GetCookies(nullptr, &cookies, &n,
                                     reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                     reinterpret_cast<const unsigned char*>("/docs/d0"), 1));
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char* nv = cookies[i]->nameValue;
    for (const unsigned char* p = nv; *p != 0; ++p) {
      EXPECT_TRUE(*p >= 0x20 && *p != 0x7F) << reinterpret_cast<const char*>(nv);
    }
  }
  tree->ReleaseCookies(cookies);

  // The server reads the Cookie header of the next request without a complaint.
  repo_->server().ResetRecords();
  int rc = 1;
  EXPECT_EQ((std::vector<bool>{true}), reltest::CheckAccess(cert, {repo_->DocumentUrl(0)}, &rc));
  reltest::Release(&cert);
}

}  // namespace
