// The module's access checks as a host drives them, against nginx: an HTTPS repository whose
// host also answers plain HTTP on another server (that one never gets the user's name, password
// or cookies), and a site whose session cookie decides between the document, a redirect to its
// login form, a "denied" page that still answers 200, and a single-sign-on redirect elsewhere.
// Skipped where nginx (or, for TLS, openssl) is not installed.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "front/front_test_util.h"
#include "host/host_abi.h"
#include "support/module_host.h"
#include "support/nginx_fixture.h"
#include "support/scripted_server.h"
#include "support/server_skip.h"

namespace {

namespace ts = sechttp::testsupport;
using fronttest::ModuleUnderTest;

constexpr uint16_t kModuleId = 0x2347;
constexpr uint32_t kReposId = 12;

std::unique_ptr<ts::ScriptedServer> StartScripted(ts::ScriptedHandler handler) {
  auto server = std::make_unique<ts::ScriptedServer>(std::move(handler));
  std::string error;
  if (!server->Start(&error)) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return server;
}

// Requests nginx logged for `uri` with `status` (access log lines "connection requests method
// uri status user").
size_t Logged(const ts::NginxFixture& nginx, const std::string& uri, int status) {
  size_t n = 0;
  for (const std::string& line : nginx.AccessLog()) {
    std::istringstream in(line);
    std::string connection, requests, method, u;
    int s = 0;
    if (in >> connection >> requests >> method >> u >> s && u == uri && s == status) ++n;
  }
  return n;
}

// The same, once nginx has logged at least `n` of them: it logs a request after its answer
// went out, so the last one may lag the client by a moment.
size_t LoggedAtLeast(const ts::NginxFixture& nginx, const std::string& uri, int status, size_t n) {
  for (int waited = 0; waited < 5000 && Logged(nginx, uri, status) < n; waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Logged(nginx, uri, status);
}

class SafeChecksNginx : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.ok());
    ASSERT_EQ(0, decisions_.Install(module_.fns()));
  }
  void TearDown() override { ts::DecisionLog::Remove(module_.fns()); }

  void ExpectDecision(size_t index, int verdict, const std::string& reasonText) {
    decisions_.Expect(index, verdict, reasonText);
  }

  ModuleUnderTest module_{kModuleId};
  ts::DecisionLog decisions_;
};

// ---- The plain-HTTP twin of an HTTPS repository -----------------------------------------------

TEST_F(SafeChecksNginx, ThePlainTwinOfAnHttpsRepositoryGetsNothingOfTheUser) {
  if (!ts::NginxFixture::Available()) GTEST_SKIP() << ts::kNginxPath << " is not installed";
  fronttest::TempDir dir;
  // A self-signed certificate for "localhost", the CA file of the repository's settings.
  std::string cert, key;
  if (!ts::MakeLocalhostCertificate(dir.path(), &cert, &key)) {
    GTEST_SKIP() << "no certificate: " << ts::kOpensslPath << " is missing or failed";
  }

  // The same host over plain HTTP: it asks for credentials, so anything offered would show.
  auto twin = StartScripted([](const ts::ScriptedRequest& rq) {
    return ts::ScriptedReply{
        ts::HttpReply(rq, 401, {"WWW-Authenticate: Basic realm=\"sechttp test\""}, "login\n")};
  });
  ASSERT_NE(nullptr, twin);
  const std::string twinOrigin = "http://localhost:" + std::to_string(twin->port());

  ts::NginxOptions options;
  options.certFile = cert;
  options.keyFile = key;
  options.documents = {{"/secure-login", "logged in\n"}};
  options.extraServerConfig =
      "    location = /secure-login { auth_basic \"sechttp test\"; auth_basic_user_file "
      "htpasswd; add_header Set-Cookie \"session=s3cure-7; Path=/; Secure\"; }\n"
      "    location = /to-plain { return 302 " +
      twinOrigin + "/protected/index.html; }\n";
  ts::NginxFixture nginx(options);
  SECHTTP_START_NGINX(nginx);
  const std::string https = "https://localhost:" + std::to_string(nginx.port());

  struct Case {
    const char* label;
    const char* login;  // its Set-Cookie: "session=s3cure-7; Secure", or "session=abc123"
    bool twinListed;    // the host lists the twin's origin among the repository's (a slip)
  } cases[] = {
      {"secure session cookie", "/secure-login", false},
      {"secure session cookie, the twin listed as an origin", "/secure-login", true},
      {"session cookie without Secure", "/protected/login.html", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ts::HostRepository repos(kModuleId, kReposId);
    repos.SetLoginUrl(https + c.login);
    repos.SetCaFile(cert);
    ASSERT_EQ(0, repos.SetPolicy(c.twinListed ? std::vector<std::string>{twinOrigin}
                                              : std::vector<std::string>{},
                                 {}));
    ts::HostCredential cred;
    ts::UserCredential(&cred, &repos, "alice", "wonderland");
    ts::Certificate user(module_.fns());
    ASSERT_EQ(kSecOk, user.Authenticate(&cred));
    std::vector<std::string> secrets = {"wonderland", "YWxpY2U6d29uZGVybGFuZA=="};
    for (const std::string& nv : ts::StoredCookies(user.get(), "localhost", "/")) {
      secrets.push_back(ts::CookieValue(nv));
    }
    ASSERT_EQ(3u, secrets.size()) << "the login's session cookie is among the secrets";

    ts::DocumentList list({https + "/protected/index.html", twinOrigin + "/protected/index.html",
                           https + "/to-plain"});
    decisions_.Clear();
    size_t before = twin->RequestCount();
    ASSERT_EQ(kSecOk, list.Check(module_.fns(), user.get()));
    EXPECT_EQ(std::vector<size_t>{0}, list.VisibleSet());
    ExpectDecision(0, kDecisionVisible, "visible");
    ExpectDecision(1, kDecisionDenied, "no credentials offered");
    ExpectDecision(2, kDecisionDenied, "off-origin redirect");
    EXPECT_EQ(before + 1, twin->RequestCount()) << "the twin's document was asked for, once";
    std::vector<ts::ScriptedRequest> seen = twin->Requests();
    for (size_t i = before; i < seen.size(); ++i) {
      const ts::ScriptedRequest& rq = seen[i];
      EXPECT_FALSE(rq.HasHeader("Authorization")) << rq.head;
      EXPECT_FALSE(rq.HasHeader("Proxy-Authorization")) << rq.head;
      for (const std::string& s : secrets) {
        EXPECT_EQ(std::string::npos, rq.head.find(s)) << "the user's " << s << " in\n" << rq.head;
      }
    }
  }
}

// ---- A session cookie decides --------------------------------------------------------------

// The site: /app/login asks for Basic credentials and answers with the session cookie (none for
// carol, whose login the site accepts without starting a session). Without the session the
// documents under /app/docs/ redirect to the login form (those under /app/near/ with a relative
// Location, as many sites send it), those under /app/marked/ and
// /app/worded/ answer 200 with a page that says "denied" in a header or in its text, and those
// under /app/sso/ redirect to a single-sign-on server on another origin.
ts::NginxOptions SessionSite(const std::string& ssoOrigin) {
  ts::NginxOptions o;
  o.users = {{"alice", "wonderland", true}, {"carol", "carol-pw", true}};
  o.extraHttpConfig =
      "  map $remote_user $login_cookie { default \"SESSION=ok-$remote_user; Path=/\"; "
      "carol \"\"; }\n"
      "  map $cookie_SESSION $app_session { \"~^ok-\" 1; default 0; }\n";
  o.extraServerConfig =
      "    location = /app/login { auth_basic \"sechttp test\"; auth_basic_user_file htpasswd; "
      "add_header Set-Cookie $login_cookie; }\n"
      "    location /app/docs/ { if ($app_session = 0) { return 302 /app/login?next=$uri; } }\n"
      "    location /app/near/ { absolute_redirect off; "
      "if ($app_session = 0) { return 302 /app/login?next=$uri; } }\n"
      "    location /app/marked/ { if ($app_session = 0) { add_header X-Access denied; "
      "return 200 \"welcome\\n\"; } }\n"
      "    location /app/worded/ { if ($app_session = 0) { "
      "return 200 \"<html><title>Access denied</title></html>\\n\"; } }\n"
      "    location /app/sso/ { if ($app_session = 0) { return 302 " +
      ssoOrigin + "/start?app=docs; } }\n";
  o.documents = {{"/app/login", "login form\n"},     {"/app/docs/a.html", "a\n"},
                 {"/app/docs/b.html", "b\n"},        {"/app/near/a.html", "near\n"},
                 {"/app/marked/a.html", "marked\n"}, {"/app/worded/a.html", "worded\n"},
                 {"/app/sso/a.html", "sso\n"}};
  return o;
}

TEST_F(SafeChecksNginx, OnlyTheSessionOpensTheSitesDocuments) {
  if (!ts::NginxFixture::Available()) GTEST_SKIP() << ts::kNginxPath << " is not installed";
  auto sso = StartScripted([](const ts::ScriptedRequest& rq) {
    return ts::ScriptedReply{ts::HttpReply(rq, 200, {}, "sign on here\n")};
  });
  ASSERT_NE(nullptr, sso);
  ts::NginxFixture nginx(SessionSite("http://localhost:" + std::to_string(sso->port())));
  SECHTTP_START_NGINX(nginx);

  ts::HostRepository repos(kModuleId, kReposId);
  repos.SetLoginUrl(nginx.Url("/app/login"));
  const std::string worded = nginx.Url("/app/worded/");
  QgwHttpDenyRule marked{};
  marked.kind = kDenyRuleHeader;
  marked.text = "X-Access";
  marked.value = "denied";
  QgwHttpDenyRule wording{};
  wording.kind = kDenyRuleBody;
  wording.urlPrefix = worded.c_str();
  wording.text = "Access denied";
  ASSERT_EQ(0, repos.SetPolicy({}, {marked, wording}));

  ts::DocumentList list({nginx.Url("/app/docs/a.html"), nginx.Url("/app/docs/b.html"),
                         nginx.Url("/app/near/a.html"), nginx.Url("/app/marked/a.html"),
                         nginx.Url("/app/worded/a.html"), nginx.Url("/app/sso/a.html")});
  const char* const kWithout[] = {"login page",  "login page",  "login page",
                                  "deny rule 0", "deny rule 1", "off-origin redirect"};

  struct Case {
    const char* label;
    const char* user;
    const char* password;
    bool keepCookies;
    bool session;  // the login's session reaches the checks
  } cases[] = {
      {"the login set the session", "alice", "wonderland", true, true},
      {"the login started no session", "carol", "carol-pw", true, false},
      {"the repository keeps no cookies", "alice", "wonderland", false, false},
  };
  size_t logins = 0;  // logins nginx answered so far
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    repos.record.keepCookies = c.keepCookies ? 1 : 0;
    ts::HostCredential cred;
    ts::UserCredential(&cred, &repos, c.user, c.password);
    ts::Certificate user(module_.fns());
    ASSERT_EQ(kSecOk, user.Authenticate(&cred));
    logins = LoggedAtLeast(nginx, "/app/login", 200, logins + 1);
    list.ClearBits();
    decisions_.Clear();
    ASSERT_EQ(kSecOk, list.Check(module_.fns(), user.get()));
    size_t after = LoggedAtLeast(nginx, "/app/login", 200, logins + (c.session ? 0 : 1));
    size_t renewals = after - logins;
    logins = after;

    if (c.session) {
      EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4, 5}), list.VisibleSet());
      for (size_t i = 0; i < list.size(); ++i) ExpectDecision(i, kDecisionVisible, "visible");
      EXPECT_EQ(0u, renewals);
    } else {
      EXPECT_TRUE(list.VisibleSet().empty());
      for (size_t i = 0; i < list.size(); ++i) ExpectDecision(i, kDecisionDenied, kWithout[i]);
      // The login page met: one new login in the call, which again brings no session.
      EXPECT_EQ(1u, renewals);
    }
  }
  EXPECT_EQ(0u, sso->RequestCount()) << "the single-sign-on redirect is never followed";
}

}  // namespace
