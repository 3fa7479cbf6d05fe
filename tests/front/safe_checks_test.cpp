// The module's access checks as a host drives them (dlopen, function table, decision sink),
// against the embedded repository server and scripted servers on loopback: the user's name,
// password and cookies go to the repository alone, never to another origin or to a proxy that
// challenges; the login's session decides what each user sees and is renewed once when the
// server ends it; an answer the module cannot be sure of is never visible; a failed login says
// why. The nginx cases (TLS twin, session locations) are in safe_checks_nginx_test.cpp.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "front/front_test_util.h"
#include "host/host_abi.h"
#include "support/module_host.h"
#include "support/net_util.h"
#include "support/scripted_server.h"
#include "tools/reposerver/repo_server.h"

namespace {

namespace rs = sechttp::reposerver;
namespace ts = sechttp::testsupport;
using fronttest::ModuleUnderTest;

constexpr uint16_t kModuleId = 0x2346;
constexpr uint32_t kReposId = 11;

std::string Base64(const std::string& in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// What of the user must never reach a server outside the repository: the password, the Basic
// form of name and password, and the value of every cookie the user's store holds for `host`.
std::vector<std::string> SecretsOf(const std::string& user, const std::string& password,
                                   const QSecCertificate* cert, const char* host) {
  std::vector<std::string> s = {password, Base64(user + ":" + password)};
  for (const std::string& nv : ts::StoredCookies(cert, host, "/")) {
    std::string v = ts::CookieValue(nv);
    if (!v.empty()) s.push_back(v);
  }
  return s;
}

// No request `server` saw carried an Authorization or Proxy-Authorization header, nor any of
// `secrets` anywhere in its head.
testing::AssertionResult NothingOfTheUser(const ts::ScriptedServer& server,
                                          const std::vector<std::string>& secrets) {
  for (const ts::ScriptedRequest& rq : server.Requests()) {
    std::string line = rq.method + " " + rq.target;
    if (rq.HasHeader("Authorization")) {
      return testing::AssertionFailure() << line << " carried Authorization: " << rq.head;
    }
    if (rq.HasHeader("Proxy-Authorization")) {
      return testing::AssertionFailure() << line << " carried Proxy-Authorization";
    }
    for (const std::string& s : secrets) {
      if (rq.head.find(s) != std::string::npos) {
        return testing::AssertionFailure() << line << " carried the user's secret " << s;
      }
    }
  }
  return testing::AssertionSuccess();
}

// Three users with what the server lets each of them read.
rs::Config ThreeUsers() {
  rs::Config config;
  config.users = {{"alice", "alice-pw", "", false},
                  {"bob", "bob-pw", "", false},
                  {"carol", "carol-pw", "", false}};
  return config;
}

std::string PasswordOf(const std::string& user) { return user + "-pw"; }

// Successful logins of `user` the server recorded since its records were last reset.
size_t Logins(const rs::RepoServer& server, const std::string& user,
              const std::string& path = "/login") {
  size_t n = 0;
  for (const rs::RequestRecord& r : server.Requests()) {
    if (r.path == path && r.status == 200 && r.user == user) ++n;
  }
  return n;
}

bool HasEntry(const std::vector<ts::LogEntry>& entries, int level, const std::string& prefix) {
  for (const ts::LogEntry& e : entries) {
    if (e.level == level && e.text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::string Texts(const std::vector<ts::LogEntry>& entries) {
  std::string all;
  for (const ts::LogEntry& e : entries) {
    all += "L" + std::to_string(e.level) + " " + e.unit + ": " + e.text + "\n";
  }
  return all;
}

class SafeChecks : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.ok());
    ASSERT_EQ(0, decisions_.Install(module_.fns()));
  }
  void TearDown() override { ts::DecisionLog::Remove(module_.fns()); }

  static std::unique_ptr<rs::RepoServer> StartRepo(rs::Config config) {
    auto server = std::make_unique<rs::RepoServer>(std::move(config));
    std::string error;
    if (!server->Start(&error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return server;
  }
  static std::unique_ptr<ts::ScriptedServer> StartScripted(ts::ScriptedHandler handler) {
    auto server = std::make_unique<ts::ScriptedServer>(std::move(handler));
    std::string error;
    if (!server->Start(&error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return server;
  }

  // The records the server keeps of a request come just after its answer: wait (boundedly)
  // until `path` shows at least `n` times.
  static void AwaitRequests(const rs::RepoServer& server, const std::string& path, size_t n) {
    for (int waited = 0; waited < 5000 && server.RequestCount(path) < n; waited += 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void ExpectDecision(size_t index, int verdict, const std::string& reasonText) {
    decisions_.Expect(index, verdict, reasonText);
  }

  ModuleUnderTest module_{kModuleId};
  ts::DecisionLog decisions_;
};

// ---- Credentials stay home ------------------------------------------------------------------

TEST_F(SafeChecks, ChallengesOfOtherOriginsGetNothingOfTheUser) {
  rs::Config config = ThreeUsers();
  config.routes = {rs::LoginUrl("/login"), rs::Document("/docs/alice", {"alice"})};
  auto repo = StartRepo(config);
  ASSERT_NE(nullptr, repo);
  ts::HostRepository repos(kModuleId, kReposId);
  repos.SetLoginUrl(repo->Url("/login"));
  ts::HostCredential cred;
  ts::UserCredential(&cred, &repos, "alice", "alice-pw");
  ts::Certificate cert(module_.fns());
  ASSERT_EQ(kSecOk, cert.Authenticate(&cred));
  const std::vector<std::string> secrets = SecretsOf("alice", "alice-pw", cert.get(), "127.0.0.1");
  ASSERT_EQ(3u, secrets.size()) << "the login's session cookie is among the secrets";

  const std::string digest =
      "WWW-Authenticate: Digest realm=\"elsewhere\", qop=\"auth\", algorithm=MD5, "
      "nonce=\"0123456789abcdef\", opaque=\"x\"";
  struct Case {
    const char* label;
    std::vector<std::string> challenges;
    // The second origin's host: another name for the loopback address, or the repository's
    // own host on another port (an origin of its own all the same).
    bool sameHost;
  } cases[] = {
      {"Basic", {"WWW-Authenticate: Basic realm=\"elsewhere\""}, false},
      {"Digest", {digest}, false},
      {"NTLM", {"WWW-Authenticate: NTLM"}, false},
      {"all three in one answer",
       {"WWW-Authenticate: NTLM", digest, "WWW-Authenticate: Basic realm=\"elsewhere\""},
       false},
      {"Basic, the repository's host on another port",
       {"WWW-Authenticate: Basic realm=\"elsewhere\""},
       true},
      {"Digest, the repository's host on another port", {digest}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<std::string> challenges = c.challenges;
    auto other = StartScripted([challenges](const ts::ScriptedRequest& rq) {
      return ts::ScriptedReply{ts::HttpReply(rq, 401, challenges, "who are you?\n")};
    });
    ASSERT_NE(nullptr, other);
    const std::string elsewhere =
        std::string(c.sameHost ? "http://127.0.0.1:" : "http://localhost:") +
        std::to_string(other->port());
    repo->AddRoute(rs::Redirect("/docs/moved", elsewhere + "/moved-here"));
    ts::DocumentList list({repo->Url("/docs/alice"), elsewhere + "/doc", elsewhere + "/a/b?q=1",
                           repo->Url("/docs/moved")});
    decisions_.Clear();
    ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert.get()));

    EXPECT_EQ(std::vector<size_t>{0}, list.VisibleSet()) << "the repository still answers her";
    ExpectDecision(0, kDecisionVisible, "visible");
    for (size_t i : {1, 2}) {
      ExpectDecision(i, kDecisionDenied, "no credentials offered");
      EXPECT_EQ(401, decisions_.For(static_cast<int32_t>(i)).status);
    }
    ExpectDecision(3, kDecisionDenied, "off-origin redirect");
    EXPECT_GE(other->RequestCount(), 2u) << "both documents were asked for";
    for (const ts::ScriptedRequest& rq : other->Requests()) {
      EXPECT_NE("/moved-here", rq.target) << "the redirect out of the repository is not followed";
    }
    EXPECT_TRUE(NothingOfTheUser(*other, secrets));
  }
}

TEST_F(SafeChecks, AChallengingProxyGetsNothingOfTheUser) {
  rs::Config config = ThreeUsers();
  config.routes = {rs::LoginUrl("/login"), rs::Document("/docs/alice", {"alice"})};
  auto repo = StartRepo(config);
  ASSERT_NE(nullptr, repo);
  auto proxy = StartScripted([](const ts::ScriptedRequest& rq) {
    return ts::ScriptedReply{
        ts::HttpReply(rq, 407, {"Proxy-Authenticate: Basic realm=\"proxy\""}, "proxy says no\n")};
  });
  ASSERT_NE(nullptr, proxy);
  // The repository's client settings name the proxy and no proxy user: its challenge is put to
  // the module, which must answer it with nothing.
  ts::HostRepository repos(kModuleId, kReposId);
  repos.SetLoginUrl(repo->Url("/login"));
  repos.SetProxy(proxy->Origin());
  repos.record.credCookies = 1;

  {
    SCOPED_TRACE("a password login goes through the proxy too");
    ts::LogCapture log;
    ts::HostCredential cred;
    ts::UserCredential(&cred, &repos, "alice", "alice-pw");
    ts::Certificate cert(module_.fns());
    EXPECT_EQ(kSecLoginRefused, cert.Authenticate(&cred));
    EXPECT_EQ(nullptr, cert.get());
    EXPECT_TRUE(HasEntry(log.Entries(), kLogLevelFailure,
                         "Login at " + repo->Url("/login") + " failed: proxy refused"))
        << Texts(log.Entries());
  }

  // Cookies from the credential need no login, so the checks themselves meet the proxy: a plain
  // URL asks the proxy for the document, an https one asks it for a tunnel.
  const std::string cookie = "proxy-must-not-see-this-42";
  ts::HostCredential cred;
  ts::UserCredential(&cred, &repos, "alice", "alice-pw");
  cred.Cookies("Set-Cookie: SESSION=" + cookie + "; Domain=127.0.0.1; Path=/\r\n");
  ts::Certificate cert(module_.fns());
  ASSERT_EQ(kSecOk, cert.Authenticate(&cred));
  const std::string tunnelled = "https://127.0.0.1:" + std::to_string(repo->port()) + "/docs/alice";
  ts::DocumentList list({repo->Url("/docs/alice"), tunnelled});
  ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert.get()));

  EXPECT_TRUE(list.VisibleSet().empty());
  ExpectDecision(0, kDecisionUnknown, "proxy refused");
  ExpectDecision(1, kDecisionUnknown, "proxy refused");
  EXPECT_GE(proxy->RequestCount(), 3u) << "the login, the document and the tunnel";
  EXPECT_TRUE(NothingOfTheUser(*proxy, {"alice-pw", Base64("alice:alice-pw")}));
  bool sawTunnel = false;
  for (const ts::ScriptedRequest& rq : proxy->Requests()) {
    if (rq.method != "CONNECT") continue;
    sawTunnel = true;
    // A proxy carries what it is asked to forward; a tunnel's CONNECT carries none of it.
    EXPECT_EQ(std::string::npos, rq.head.find(cookie)) << rq.head;
  }
  EXPECT_TRUE(sawTunnel);
  EXPECT_EQ(0u, repo->TotalRequests()) << "nothing got past the proxy";
}

// ---- Sessions with the embedded server -------------------------------------------------------

// Session-only documents and their readers: the server's permissions, from which every check's
// answer must follow.
struct Permission {
  const char* path;
  std::vector<std::string> readers;
};
const std::vector<Permission>& Permissions() {
  static const std::vector<Permission> kPermissions = {
      {"/s/alice", {"alice"}},
      {"/s/bob", {"bob"}},
      {"/s/carol", {"carol"}},
      {"/s/alice-bob", {"alice", "bob"}},
      {"/s/bob-carol", {"bob", "carol"}},
      {"/s/everyone", {"*"}},
      {"/s/nobody", {}},
  };
  return kPermissions;
}
const char* const kUsers[] = {"alice", "bob", "carol"};

std::vector<size_t> Readable(const std::string& user) {
  std::vector<size_t> v;
  for (size_t i = 0; i < Permissions().size(); ++i) {
    for (const std::string& r : Permissions()[i].readers) {
      if (r == "*" || r == user) {
        v.push_back(i);
        break;
      }
    }
  }
  return v;
}

// How a session-only document sends a client without a live session to log in.
struct LoginFlavour {
  const char* label;
  const char* redirect;  // the route's login redirect
  bool ruleMarksLogin;   // a redirect deny rule for it, marked as the login page
};
const LoginFlavour kFlavours[] = {
    {"redirect to the login URL", "/login", false},
    {"redirect to a form a deny rule marks as the login page", "/form", true},
};

rs::Config SessionRepository(const LoginFlavour& f, int64_t ttlMs) {
  rs::Config config = ThreeUsers();
  config.sessionTtlMs = ttlMs;
  config.routes = {rs::LoginUrl("/login"), rs::PublicDocument("/form"), rs::PublicDocument("/pub")};
  for (const Permission& p : Permissions()) {
    config.routes.push_back(rs::SessionDocument(p.path, p.readers, f.redirect));
  }
  return config;
}

class SessionChecks : public SafeChecks {
 protected:
  // Starts the repository for `f`, with its policy, and points the record at it.
  void Serve(const LoginFlavour& f, int64_t ttlMs = 0) {
    repo_ = StartRepo(SessionRepository(f, ttlMs));
    ASSERT_NE(nullptr, repo_);
    repos_ = std::make_unique<ts::HostRepository>(kModuleId, kReposId);
    repos_->SetLoginUrl(repo_->Url("/login"));
    formUrl_ = repo_->Url("/form");
    std::vector<QgwHttpDenyRule> rules;
    if (f.ruleMarksLogin) {
      QgwHttpDenyRule r{};
      r.kind = kDenyRuleRedirect;
      r.text = formUrl_.c_str();
      r.isLogin = 1;
      rules.push_back(r);
    }
    ASSERT_EQ(0, repos_->SetPolicy({}, rules));
    std::vector<std::string> urls;
    for (const Permission& p : Permissions()) urls.push_back(repo_->Url(p.path));
    list_ = std::make_unique<ts::DocumentList>(urls);
  }

  // A certificate of `user` with their password.
  std::unique_ptr<ts::Certificate> LogIn(const std::string& user, const std::string& password) {
    ts::HostCredential cred;
    ts::UserCredential(&cred, repos_.get(), user, password);
    auto cert = std::make_unique<ts::Certificate>(module_.fns());
    EXPECT_EQ(kSecOk, cert->Authenticate(&cred)) << user;
    return cert;
  }

  // One call for `cert` over the whole list: the documents it made visible.
  std::vector<size_t> Check(const ts::Certificate& cert) {
    list_->ClearBits();
    decisions_.Clear();
    EXPECT_EQ(kSecOk, list_->Check(module_.fns(), cert.get()));
    return list_->VisibleSet();
  }

  // Every document has a decision, and it agrees with the bit and the server's permissions.
  void ExpectServersAnswers(const std::string& user) {
    std::vector<size_t> readable = Readable(user);
    EXPECT_EQ(readable, list_->VisibleSet()) << user;
    for (size_t i = 0; i < list_->size(); ++i) {
      bool reads = std::find(readable.begin(), readable.end(), i) != readable.end();
      ExpectDecision(i, reads ? kDecisionVisible : kDecisionDenied,
                     reads ? "visible" : "forbidden");
    }
  }

  std::unique_ptr<rs::RepoServer> repo_;
  std::unique_ptr<ts::HostRepository> repos_;
  std::string formUrl_;
  std::unique_ptr<ts::DocumentList> list_;
};

TEST_F(SessionChecks, EachUserSeesWhatTheServerGrantsBeforeAndAfterTheSessionEnds) {
  struct Ending {
    const char* label;
    int64_t ttlMs;
    std::function<void(rs::RepoServer&)> end;
    std::set<std::string> renewing;
  } endings[] = {
      {"the server ends every session",
       0,
       [](rs::RepoServer& s) { s.ExpireSessions(); },
       {"alice", "bob", "carol"}},
      {"the server ends bob's session",
       0,
       [](rs::RepoServer& s) { s.ExpireSession("bob"); },
       {"bob"}},
      // Long enough for three logins and three checks, short enough to wait out.
      {"the sessions outlive their lifetime",
       1500,
       [](rs::RepoServer&) { std::this_thread::sleep_for(std::chrono::milliseconds(1600)); },
       {"alice", "bob", "carol"}},
  };
  for (const LoginFlavour& f : kFlavours) {
    for (const Ending& e : endings) {
      SCOPED_TRACE(std::string(f.label) + ", " + e.label);
      Serve(f, e.ttlMs);
      if (HasFatalFailure()) return;
      std::vector<std::unique_ptr<ts::Certificate>> certs;
      for (const char* u : kUsers) certs.push_back(LogIn(u, PasswordOf(u)));
      for (size_t k = 0; k < certs.size(); ++k) {
        SCOPED_TRACE(std::string("first check of ") + kUsers[k]);
        Check(*certs[k]);
        ExpectServersAnswers(kUsers[k]);
      }

      e.end(*repo_);
      repo_->ResetRecords();
      for (size_t k = 0; k < certs.size(); ++k) {
        SCOPED_TRACE(std::string("check after the end of the session of ") + kUsers[k]);
        ts::LogCapture log(kLogLevelDetail);
        Check(*certs[k]);
        ExpectServersAnswers(kUsers[k]);
        size_t renewals = e.renewing.count(kUsers[k]);
        AwaitRequests(*repo_, "/login", renewals);
        EXPECT_EQ(renewals, Logins(*repo_, kUsers[k])) << "one login renews the session";
        for (const ts::LogEntry& entry : log.Entries()) {
          EXPECT_EQ(std::string::npos, entry.text.find(PasswordOf(kUsers[k]))) << entry.text;
        }
      }
    }
  }
}

// With a cache time-out, a repeated check is answered by the user's access cache: no request,
// the same bits, "(cached)" reasons. Answers the login state caused (the login page of an ended
// session) and unknown ones are never kept, so they are asked again.
TEST_F(SessionChecks, RepeatedChecksAreAnsweredFromTheAccessCache) {
  Serve(kFlavours[0]);
  if (HasFatalFailure()) return;
  repos_->record.cacheTimeout = 600;
  std::unique_ptr<ts::Certificate> bob = LogIn("bob", PasswordOf("bob"));
  Check(*bob);
  ExpectServersAnswers("bob");
  const std::vector<size_t> first = list_->VisibleSet();

  repo_->ResetRecords();
  EXPECT_EQ(first, Check(*bob));
  EXPECT_EQ(0u, repo_->TotalRequests()) << "every answer came from the cache";
  for (size_t i = 0; i < list_->size(); ++i) {
    bool visible = std::find(first.begin(), first.end(), i) != first.end();
    ExpectDecision(i, visible ? kDecisionVisible : kDecisionDenied,
                   visible ? "visible (cached)" : "denied (cached)");
  }

  // Another user's cache is their own: carol's first check asks the server.
  std::unique_ptr<ts::Certificate> carol = LogIn("carol", PasswordOf("carol"));
  repo_->ResetRecords();
  Check(*carol);
  ExpectServersAnswers("carol");
  EXPECT_LE(list_->size(), repo_->TotalRequests());

  // An unknown answer is asked again: a document that fails with 500 costs a request per call.
  rs::Route broken = rs::PublicDocument("/broken");
  broken.status = 500;
  repo_->AddRoute(broken);
  ts::DocumentList failing({repo_->Url("/broken")});
  repo_->ResetRecords();
  for (int call = 0; call < 2; ++call) {
    failing.ClearBits();
    EXPECT_EQ(kSecOk, failing.Check(module_.fns(), bob->get()));
  }
  EXPECT_EQ(2u, repo_->RequestCount("/broken"));
}

TEST_F(SessionChecks, ARenewalThatFailsDeniesTheRestOfTheCall) {
  struct Case {
    const char* label;
    std::function<void(rs::RepoServer&)> breakLogin;
    std::function<void(rs::RepoServer&)> repair;
  } cases[] = {
      {"her password changed on the server",
       [](rs::RepoServer& s) {
         s.AddUser({"alice", "changed-pw", "", false});
       },
       [](rs::RepoServer& s) {
         s.AddUser({"alice", "alice-pw", "", false});
       }},
      {"the login page is gone", [](rs::RepoServer& s) { s.RemoveRoute("/login"); },
       [](rs::RepoServer& s) { s.AddRoute(rs::LoginUrl("/login")); }},
  };
  for (const LoginFlavour& f : kFlavours) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.label) + ", " + c.label);
      Serve(f);
      if (HasFatalFailure()) return;
      // One after another: the list stops at the renewal that failed.
      ASSERT_EQ(0, repos_->SetCheckLimits(1, 0));
      // Her documents, a public one after them, and one the host already knows to be visible.
      ts::DocumentList list({repo_->Url("/s/everyone"), repo_->Url("/s/alice"),
                             repo_->Url("/s/bob"), repo_->Url("/pub"), repo_->Url("/s/alice-bob")});
      auto cert = LogIn("alice", "alice-pw");
      ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert->get()));
      ASSERT_EQ((std::vector<size_t>{0, 1, 3, 4}), list.VisibleSet());

      repo_->ExpireSessions();
      c.breakLogin(*repo_);
      repo_->ResetRecords();
      list.ClearBits();
      list.SetVisible(4);
      decisions_.Clear();
      {
        ts::LogCapture log(kLogLevelDetail);
        ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert->get()));
        EXPECT_TRUE(HasEntry(log.Entries(), kLogLevelFailure, "Session renewal failed"))
            << Texts(log.Entries());
        for (const ts::LogEntry& e : log.Entries()) {
          EXPECT_EQ(std::string::npos, e.text.find("alice-pw")) << e.text;
        }
      }
      EXPECT_EQ(std::vector<size_t>{4}, list.VisibleSet()) << "only the host's own bit stays";
      for (size_t i = 0; i < 4; ++i) ExpectDecision(i, kDecisionDenied, "session renewal failed");
      EXPECT_EQ(-1, decisions_.For(4).verdict) << "a visible document is not tested again";
      AwaitRequests(*repo_, "/s/everyone", 1);
      for (const char* path : {"/s/alice", "/s/bob", "/pub", "/s/alice-bob"}) {
        EXPECT_EQ(0u, repo_->RequestCount(path)) << path << ": nothing is asked after the failure";
      }

      // The next call tries again, and with the login working again the answers come back.
      c.repair(*repo_);
      repo_->ResetRecords();
      list.ClearBits();
      ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert->get()));
      EXPECT_EQ((std::vector<size_t>{0, 1, 3, 4}), list.VisibleSet());
      AwaitRequests(*repo_, "/login", 1);
      EXPECT_EQ(1u, Logins(*repo_, "alice"));
    }
  }
}

TEST_F(SessionChecks, CookiesFromTheCredentialServeUntilTheServerEndsTheSession) {
  for (const LoginFlavour& f : kFlavours) {
    SCOPED_TRACE(f.label);
    Serve(f);
    if (HasFatalFailure()) return;
    repos_->record.credCookies = 1;
    // A session the server started for alice, handed to the host as her credential's cookie.
    auto donor = LogIn("alice", "alice-pw");
    std::string session;
    for (const std::string& nv : ts::StoredCookies(donor->get(), "127.0.0.1", "/")) {
      if (nv.compare(0, 8, "SESSION=") == 0) session = nv;
    }
    ASSERT_FALSE(session.empty());
    ts::HostCredential cred;
    ts::UserCredential(&cred, repos_.get(), "alice", "alice-pw");
    cred.Cookies("Set-Cookie: " + session + "; Domain=127.0.0.1; Path=/\r\n");
    ts::Certificate cert(module_.fns());
    repo_->ResetRecords();
    ASSERT_EQ(kSecOk, cert.Authenticate(&cred));
    Check(cert);
    ExpectServersAnswers("alice");

    repo_->ExpireSessions();
    ts::LogCapture log;
    EXPECT_TRUE(Check(cert).empty());
    for (size_t i = 0; i < list_->size(); ++i) ExpectDecision(i, kDecisionDenied, "session ended");
    size_t ended = 0;
    for (const ts::LogEntry& e : log.Entries()) {
      if (e.level == kLogLevelFailure && e.text.find("The session has ended") != std::string::npos)
        ++ended;
    }
    EXPECT_EQ(1u, ended) << "said once per call\n" << Texts(log.Entries());
    EXPECT_EQ(0u, repo_->RequestCount("/login")) << "no password login replaces them";
  }
}

// ---- Long lists: tests in flight together, one budget a call ---------------------------------

// The decisions of one list, by index: verdict and reason in words.
using Decided = std::vector<std::pair<int, std::string>>;

// With its tests in flight together a list of mixed answers gets exactly the decisions it gets
// one after another, for every user.
TEST_F(SessionChecks, TestsInFlightDecideAsTestsOneAfterAnother) {
  Serve(kFlavours[0]);
  if (HasFatalFailure()) return;
  rs::Route broken = rs::PublicDocument("/broken");
  broken.status = 500;
  repo_->AddRoute(broken);
  repo_->AddRoute(rs::Redirect("/moved", "/s/everyone"));
  repo_->AddRoute(rs::Redirect("/away", "http://localhost:9/elsewhere"));
  std::vector<std::string> urls;
  // Several rounds of the list, so that more tests are in flight than one round holds.
  for (int round = 0; round < 4; ++round) {
    for (const Permission& p : Permissions()) urls.push_back(repo_->Url(p.path));
    for (const char* path : {"/pub", "/missing", "/broken", "/moved", "/away"}) {
      urls.push_back(repo_->Url(path));
    }
  }
  ts::DocumentList list(urls);
  for (const char* user : kUsers) {
    SCOPED_TRACE(user);
    Decided seen[2];
    std::vector<size_t> bits[2];
    const uint32_t limits[2] = {1, 16};
    for (int k = 0; k < 2; ++k) {
      ASSERT_EQ(0, repos_->SetCheckLimits(limits[k], 0));
      auto cert = LogIn(user, PasswordOf(user));
      list.ClearBits();
      decisions_.Clear();
      ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert->get()));
      bits[k] = list.VisibleSet();
      for (size_t i = 0; i < urls.size(); ++i) {
        ts::DecisionRecord d = decisions_.For(static_cast<int32_t>(i));
        seen[k].emplace_back(d.verdict, d.reasonText);
      }
    }
    EXPECT_EQ(bits[0], bits[1]);
    EXPECT_EQ(seen[0], seen[1]);
    std::vector<size_t> readable = Readable(user);
    for (size_t i = 0; i < Permissions().size(); ++i) {
      bool reads = std::find(readable.begin(), readable.end(), i) != readable.end();
      EXPECT_EQ(reads ? kDecisionVisible : kDecisionDenied, seen[1][i].first) << urls[i];
    }
  }
}

// Tests in flight that all meet the login page of an ended session cost one renewal; each is
// then tested again with the new session.
TEST_F(SessionChecks, ASessionThatEndsWithTestsInFlightIsRenewedOnce) {
  Serve(kFlavours[0]);
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, repos_->SetCheckLimits(16, 0));
  auto bob = LogIn("bob", PasswordOf("bob"));
  Check(*bob);
  ExpectServersAnswers("bob");
  repo_->ExpireSessions();
  repo_->ResetRecords();
  Check(*bob);
  ExpectServersAnswers("bob");
  AwaitRequests(*repo_, "/login", 1);
  EXPECT_EQ(1u, Logins(*repo_, "bob"));
}

// A renewal that fails with tests in flight denies the documents that met the login page; what
// the repository answered without a session (a public page) stands.
TEST_F(SessionChecks, ARenewalThatFailsWithTestsInFlightDeniesWhatMetTheLoginPage) {
  Serve(kFlavours[0]);
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, repos_->SetCheckLimits(16, 0));
  ts::DocumentList list({repo_->Url("/s/everyone"), repo_->Url("/s/alice"), repo_->Url("/s/bob"),
                         repo_->Url("/pub"), repo_->Url("/s/alice-bob")});
  auto cert = LogIn("alice", "alice-pw");
  ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert->get()));
  ASSERT_EQ((std::vector<size_t>{0, 1, 3, 4}), list.VisibleSet());

  repo_->ExpireSessions();
  repo_->AddUser({"alice", "changed-pw", "", false});
  repo_->ResetRecords();
  list.ClearBits();
  list.SetVisible(4);
  decisions_.Clear();
  ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert->get()));
  EXPECT_EQ((std::vector<size_t>{3, 4}), list.VisibleSet());
  for (size_t i = 0; i < 3; ++i) ExpectDecision(i, kDecisionDenied, "session renewal failed");
  ExpectDecision(3, kDecisionVisible, "visible");
  EXPECT_EQ(-1, decisions_.For(4).verdict) << "a visible document is not tested again";
  EXPECT_EQ(1u, repo_->RequestCount("/login")) << "one renewal, refused";
}

// A server that never answers holds a call no longer than its budget: the documents it holds
// are unknown ("check budget ran out"), the others are answered when their tests are in flight
// together, and one after another those after it are not tested at all.
TEST_F(SafeChecks, ACallEndsWithinItsBudget) {
  rs::Config config = ThreeUsers();
  config.routes = {rs::LoginUrl("/login"), rs::Document("/docs/alice", {"alice"}),
                   rs::Document("/docs/more", {"alice"})};
  auto repo = StartRepo(config);
  ASSERT_NE(nullptr, repo);
  auto stuck = StartScripted([](const ts::ScriptedRequest&) {
    ts::ScriptedReply r;
    r.hang = true;
    return r;
  });
  ASSERT_NE(nullptr, stuck);
  constexpr uint32_t kBudgetMs = 800;
  ts::HostRepository repos(kModuleId, kReposId);
  repos.SetLoginUrl(repo->Url("/login"));
  repos.SetPolicy({stuck->Origin()}, {});
  ts::HostCredential cred;
  ts::UserCredential(&cred, &repos, "alice", "alice-pw");
  ts::Certificate cert(module_.fns());
  ASSERT_EQ(kSecOk, cert.Authenticate(&cred));

  ts::DocumentList list(
      {repo->Url("/docs/alice"), stuck->Url("/a"), repo->Url("/docs/more"), stuck->Url("/b")});
  struct Case {
    uint32_t maxInFlight;
    // How far past the budget the call may return: one after another a test's time is capped
    // in whole seconds; in flight together the batch ends its tests at the budget.
    uint32_t graceMs;
    std::vector<size_t> visible;
    const char* third;  // the decision of the second good document
  } cases[] = {
      {1, 1000, {0}, "check budget ran out"},
      {16, 300, {0, 2}, "visible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("in flight " + std::to_string(c.maxInFlight));
    ASSERT_EQ(0, repos.SetCheckLimits(c.maxInFlight, kBudgetMs));
    list.ClearBits();
    decisions_.Clear();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert.get()));
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    // Loaded machines run late; the bound is what the call promises, with room for that.
    EXPECT_LT(tookMs, kBudgetMs + c.graceMs + 500);
    EXPECT_EQ(c.visible, list.VisibleSet());
    ExpectDecision(1, kDecisionUnknown, "check budget ran out");
    ExpectDecision(2, c.third == std::string("visible") ? kDecisionVisible : kDecisionUnknown,
                   c.third);
    ExpectDecision(3, kDecisionUnknown, "check budget ran out");
  }
}

// ---- Unknown is never visible ----------------------------------------------------------------

TEST_F(SafeChecks, AnAnswerTheModuleCannotBeSureOfIsNeverVisible) {
  rs::Config config = ThreeUsers();
  rs::Route slow = rs::Document("/docs/slow", {"alice"});
  slow.delayMs = 20000;  // far beyond the repository's time-out; Stop cuts it short
  rs::Route broken = rs::Document("/docs/broken", {"alice"});
  broken.status = 500;
  rs::Route unavailable = rs::Document("/docs/unavailable", {"alice"});
  unavailable.status = 503;
  rs::Route loop = rs::PublicDocument("/docs/loop");
  loop.hostile = rs::Hostile::kEndlessRedirect;
  config.routes = {rs::LoginUrl("/login"),
                   rs::Document("/docs/alice", {"alice"}),
                   slow,
                   broken,
                   unavailable,
                   loop};
  auto repo = StartRepo(config);
  ASSERT_NE(nullptr, repo);
  auto garbage = StartScripted([](const ts::ScriptedRequest&) {
    ts::ScriptedReply r;
    r.bytes = "this is not HTTP\r\n\r\n";
    r.close = true;
    return r;
  });
  ASSERT_NE(nullptr, garbage);
  const uint16_t closed = ts::FreeLoopbackPort();
  ASSERT_NE(0, closed);

  constexpr uint32_t kTimeoutSeconds = 1;
  ts::HostRepository repos(kModuleId, kReposId);
  repos.SetLoginUrl(repo->Url("/login"));
  repos.record.settingTimeout = kTimeoutSeconds;
  ts::HostCredential cred;
  ts::UserCredential(&cred, &repos, "alice", "alice-pw");
  ts::Certificate cert(module_.fns());
  ASSERT_EQ(kSecOk, cert.Authenticate(&cred));

  struct Case {
    const char* label;
    std::string url;
    const char* reason;
  } cases[] = {
      {"slower than the repository's time-out", repo->Url("/docs/slow"), "time-out"},
      {"server error", repo->Url("/docs/broken"), "server error 500"},
      {"unavailable", repo->Url("/docs/unavailable"), "server error 503"},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closed) + "/doc",
       "connection failed"},
      {"endless redirects", repo->Url("/docs/loop"), "redirect loop"},
      {"not HTTP", garbage->Url("/doc"), "protocol error"},
  };
  std::vector<std::string> urls = {repo->Url("/docs/alice")};  // the control: visible
  for (const Case& c : cases) urls.push_back(c.url);
  ts::DocumentList list(urls);
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kSecOk, list.Check(module_.fns(), cert.get()));
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(std::vector<size_t>{0}, list.VisibleSet());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    ExpectDecision(i + 1, kDecisionUnknown, cases[i].reason);
  }
  // The slow document costs about the time-out, not the server's delay.
  const auto bound = std::chrono::seconds(3 * kTimeoutSeconds);
  EXPECT_LT(decisions_.For(1).elapsedMs, 3000u * kTimeoutSeconds);
  EXPECT_LT(took, bound) << "the whole call";
}

// ---- A failed login says why ------------------------------------------------------------------

TEST_F(SafeChecks, AFailedLoginSaysWhyAtLevelOne) {
  rs::Config config = ThreeUsers();
  rs::Route broken = rs::LoginUrl("/login-broken");
  broken.status = 500;
  config.routes = {rs::LoginUrl("/login"), broken};
  auto repo = StartRepo(config);
  ASSERT_NE(nullptr, repo);
  const uint16_t closed = ts::FreeLoopbackPort();
  ASSERT_NE(0, closed);

  struct Case {
    const char* label;
    std::string loginUrl;
    const char* password;
    const char* domain;
    const char* reason;
  } cases[] = {
      {"wrong password", repo->Url("/login"), "not-her-password", "", "refused after credentials"},
      {"wrong password, also without the domain", repo->Url("/login"), "not-her-password", "CORP",
       "refused after credentials"},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closed) + "/login", "alice-pw", "",
       "connection failed"},
      {"server error", repo->Url("/login-broken"), "alice-pw", "", "server error 500"},
      {"no login page", repo->Url("/missing"), "alice-pw", "", "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ts::HostRepository repos(kModuleId, kReposId);
    repos.SetLoginUrl(c.loginUrl);
    ts::HostCredential cred;
    ts::UserCredential(&cred, &repos, "alice", c.password);
    if (c.domain[0] != '\0') cred.Text(kCredItemDomain, c.domain);
    ts::Certificate cert(module_.fns());
    ts::LogCapture log;
    EXPECT_EQ(kSecLoginRefused, cert.Authenticate(&cred));
    EXPECT_EQ(nullptr, cert.get());
    const std::vector<ts::LogEntry> entries = log.Entries();
    EXPECT_TRUE(
        HasEntry(entries, kLogLevelFailure, "Login at " + c.loginUrl + " failed: " + c.reason))
        << Texts(entries);
    for (const ts::LogEntry& e : entries) {
      EXPECT_EQ(std::string::npos, e.text.find(c.password)) << e.text;
    }
  }
}

}  // namespace
