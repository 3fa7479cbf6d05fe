// The module end to end, loaded with dlopen as a host loads it, against the embedded repository
// server on loopback: logins with Basic and Digest users, the retry without domain, cookies
// from the login, the cookie URLs and the credential, refused logins, access checks.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "cookies/cookie.h"
#include "cookies/cookie_tree.h"
#include "front/front_test_util.h"
#include "host/host_abi.h"
#include "hostrt/cred_file.h"
#include "hostrt/diag_control.h"
#include "hostrt/repos_registry.h"
#include "support/host_fixtures.h"
#include "tools/reposerver/repo_server.h"

namespace {

namespace rs = sechttp::reposerver;
using fronttest::ModuleUnderTest;

// Each test takes a module freshly loaded by the fixture, builds a credential bound to the
// fixture's repository record, and authenticates through the module's function table. It then
// judges the outcome from two sides: the certificate handed back, and the requests and sessions
// the server recorded. The repository record holds raw pointers into fixture members, so a test
// changes the behaviour by editing that record before it authenticates, or by pointing it at
// another server. Certificates go back through the module's release call. Since server records may
// trail the answers, checks for requests that must appear poll, while checks for absent ones read
// the count directly.
constexpr uint16_t kModuleId = 0x2345;
constexpr uint32_t kReposId = 7;

using sechttp::testsupport::HostCredential;

// Log entries captured from the host runtime.
struct Captured {
  std::vector<std::string> lines;
  // Static so that it fits the runtime's plain callback; ctx carries the Captured object. The
  // entry is stored as "unit: text", the form the tests compare against.
  static void Fn(void* ctx, const QDiagEntry* e) {
    static_cast<Captured*>(ctx)->lines.push_back(std::string(e->unit) + ": " + e->text);
  }
};

class FrontE2E : public testing::Test {
 protected:
  // A failed ASSERT here also keeps the test body from running, so tests may use module_ and
  // server_ without checking them again.
  void SetUp() override {
    ASSERT_TRUE(module_.ok());
    ASSERT_EQ(kSecOk, strings_.Init(nullptr));
    ASSERT_EQ(kSecOk, acl_.Init(nullptr));
    server_ = StartServer(rs::AuthScheme::kBasic);
    ASSERT_NE(nullptr, server_);
    UseServer(*server_);
    binding_.moduleId = kModuleId;
    binding_.reposId = kReposId;
    // The binding points at repos_ itself, so a test can change fields of repos_ after SetUp
    // without binding again.
    binding_.reposData = &repos_;
  }
  // Runs even when an ASSERT ends a test early. Without it the runtime would keep a callback whose
  // context, a local of that test, is gone.
  void TearDown() override { QDiagSetCapture(nullptr, nullptr); }

  // Returns null after recording the failure, because ASSERT macros cannot be used in a function
  // that returns a value; callers must check the result.
  static std::unique_ptr<rs::RepoServer> StartServer(rs::AuthScheme scheme) {
    rs::Config config;
    config.auth = scheme;
    config.users = {
        {"alice", "alice-pw", "CORP", false},  // refuses the domain form: retried bare
        {"bob", "bob-pw", "CORP", true},       // accepts CORP\bob
    };
    // The tests rely on /cookies/session answering only when the login's session cookie comes with
    // the request, and on /cookies/docs answering without one. The Path=/docs of lang makes it
    // show up only for paths below /docs.
    config.routes = {
        rs::LoginUrl("/login"),
        rs::CookieUrl("/cookies/session", {"prefs=blue; Path=/"}, true),
        rs::CookieUrl("/cookies/docs", {"lang=en; Path=/docs"}, false),
        rs::PublicDocument("/docs/public"),
        rs::Document("/docs/alice", {"alice"}),
        rs::Document("/docs/bob", {"bob"}),
        rs::Document("/docs/all"),
    };
    for (int i = 0; i < 10; ++i) {
      // Documents 0, 2, 5, 8 are alice's; the others bob's.
      bool alices = i == 0 || i == 2 || i == 5 || i == 8;
      config.routes.push_back(
          rs::Document("/list/d" + std::to_string(i), {alices ? "alice" : "bob"}));
    }
    auto server = std::make_unique<rs::RepoServer>(config);
    std::string error;
    if (!server->Start(&error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return server;
  }

  // Points the repository record at `server`.
  void UseServer(const rs::RepoServer& server) {
    // The strings are stored in members because the repository record takes only their c_str()
    // pointers. All of them are refreshed together here, so a second call with another server
    // leaves no pointer to the replaced texts.
    loginUrl_ = server.Url("/login");
    cookieUrlTexts_ = {server.Url("/cookies/session"), server.Url("/cookies/docs")};
    cookieUrls_ = {cookieUrlTexts_[0].c_str(), cookieUrlTexts_[1].c_str()};
    // Fields not set here stay zero from the value initialization of repos_; credCookies is one of
    // them, so cookies in a credential are refused unless a test turns it on.
    repos_.settingTimeout = 10;
    repos_.loginUrl = loginUrl_.c_str();
    repos_.aclTree = &acl_;
    repos_.stringsTree = &strings_;
    repos_.keepCookies = 1;
    repos_.cookieUrls = cookieUrls_.data();
    repos_.numCookieUrls = 2;
    repos_.cacheTimeout = 60;
  }

  // An empty domain adds no domain item at all, which is different from an item with empty text.
  HostCredential UserCred(const std::string& user, const std::string& password,
                          const std::string& domain = "") {
    HostCredential c;
    c.Text(kCredItemUser, user).Text(kCredItemPassword, password);
    if (!domain.empty()) c.Text(kCredItemDomain, domain);
    c.Bind(&binding_);
    return c;
  }

  int Authenticate(HostCredential& cred, QSecCertificate** cert) {
    return module_.fns().authenticate(cred.get(), cert);
  }
  // Passes the address of the certificate variable, not the certificate, so the module can null
  // the variable. It does so for a certificate it made; a host-owned one stays in place.
  void Release(QSecCertificate** cert) {
    QSecAcObject obj = {kAcObjectCertificate, 1, cert};
    EXPECT_EQ(kSecOk, module_.fns().releaseObject(&obj));
  }

  // Names of the cookies the store would send to this server for `path`.
  static std::set<std::string> CookieNames(QSecCertificate* cert, const char* path) {
    return sechttp::testsupport::CookieNames(cert, "127.0.0.1", path);
  }

  // The users the server saw for `path`, in order ("" for a request without credentials).
  std::vector<std::string> AuthUsers(const rs::RepoServer& server, const std::string& path) {
    // The copy of the server's records is filtered by exact path, keeping their order, so back()
    // is the latest user recorded for that path.
    std::vector<std::string> users;
    for (const rs::RequestRecord& r : server.Requests()) {
      if (r.path == path) users.push_back(r.authUser);
    }
    return users;
  }

  // The server records a request just after its answer went out, so the record of the last
  // request may lag the client by a moment: wait (boundedly) for what must show up.
  template <typename Pred>
  static bool Eventually(Pred pred) {
    // Up to 1000 polls with 5 ms sleeps, so at least five seconds before giving up; the last call
    // after the loop catches a record that arrived during the final sleep.
    for (int waited = 0; waited < 5000; waited += 5) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  // Returns the real count even when the wait ran out, so the caller's assertion fails with the
  // number seen. With n = 0 it does not wait.
  size_t CountAtLeast(const rs::RepoServer& server, const std::string& path, size_t n) {
    Eventually([&] { return server.RequestCount(path) >= n; });
    return server.RequestCount(path);
  }

  // Declared first and therefore destroyed last: the module is unloaded only after the server, the
  // trees and the strings are gone.
  ModuleUnderTest module_{kModuleId};
  CStringsTree strings_;
  CACLTree acl_;
  std::unique_ptr<rs::RepoServer> server_;
  std::string loginUrl_;
  std::vector<std::string> cookieUrlTexts_;
  std::vector<const char*> cookieUrls_;
  QgwHttpReposAppData repos_{};
  QSecModuleBinding binding_{};
};

TEST_F(FrontE2E, BasicLoginCollectsTheSessionAndTheCookieUrlsCookies) {
  HostCredential cred = UserCred("alice", "alice-pw");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  ASSERT_NE(nullptr, cert);
  EXPECT_EQ(kModuleId, cert->moduleId);
  EXPECT_EQ(kReposId, cert->reposId);
  EXPECT_EQ(static_cast<uint32_t>(kCertFlagLogin), cert->flags);
  ASSERT_NE(nullptr, cert->data->cookieTree);
  EXPECT_NE(nullptr, cert->data->memCache);
  EXPECT_EQ(1u, server_->SessionCount());
  // No lang here, since its path is /docs; the next check asks for a path below it and gets all
  // three.
  EXPECT_EQ((std::set<std::string>{"SESSION", "prefs"}), CookieNames(cert, "/"));
  EXPECT_EQ((std::set<std::string>{"SESSION", "prefs", "lang"}), CookieNames(cert, "/docs/x"));
  // The session cookie URL answers only with the login's session cookie: it was sent.
  EXPECT_TRUE(Eventually([&] {
    for (const rs::RequestRecord& r : server_->Requests()) {
      if (r.path == "/cookies/session" && r.status == 200) return true;
    }
    return false;
  }));
  Release(&cert);
  EXPECT_EQ(nullptr, cert);
}

TEST_F(FrontE2E, DigestUserLogsIn) {
  // The Basic server from SetUp keeps running but gets no traffic, because UseServer moves the
  // login and cookie URLs to this one. Counts must therefore be read from digest, not server_.
  auto digest = StartServer(rs::AuthScheme::kDigest);
  ASSERT_NE(nullptr, digest);
  UseServer(*digest);
  HostCredential cred = UserCred("bob", "bob-pw");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  EXPECT_EQ(1u, digest->SessionCount());
  EXPECT_TRUE(Eventually([&] {
    // Searches all records instead of looking at the first, since a Digest login needs the
    // server's challenge before it can be answered.
    for (const rs::RequestRecord& r : digest->Requests()) {
      if (r.path == "/login" && r.authScheme == "Digest" && r.status == 200) return true;
    }
    return false;
  }));
  EXPECT_EQ(1u, CookieNames(cert, "/").count("SESSION"));
  Release(&cert);
}

TEST_F(FrontE2E, DomainLoginRefusedIsRetriedWithTheBareUserName) {
  HostCredential cred = UserCred("alice", "alice-pw", "CORP");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  EXPECT_STREQ("alice", cert->data->loginName);
  EXPECT_STREQ("alice-pw", cert->data->password);
  // The password begins 5 + 4 + 3 = 12 bytes after the name, an offset that leaves room for
  // "CORP\alice" and its terminator (11 bytes). It still holds after the retry, so shortening the
  // name to "alice" did not move the password.
  EXPECT_EQ(cert->data->loginName + strlen("alice") + strlen("CORP") + 3, cert->data->password);
  // Waits for the bare name to become the latest record before the list is read; the empty check
  // keeps back() from being called on an empty vector.
  EXPECT_TRUE(Eventually([&] {
    std::vector<std::string> u = AuthUsers(*server_, "/login");
    return !u.empty() && u.back() == "alice";
  }));
  std::vector<std::string> users = AuthUsers(*server_, "/login");
  EXPECT_NE(users.end(), std::find(users.begin(), users.end(), "CORP\\alice"));
  EXPECT_EQ(1u, server_->SessionCount());
  Release(&cert);
}

TEST_F(FrontE2E, DomainFormAcceptedKeepsTheDomain) {
  HostCredential cred = UserCred("bob", "bob-pw", "CORP");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  EXPECT_STREQ("CORP\\bob", cert->data->loginName);
  // Only the bare name is excluded. A request without credentials, recorded as "", would be
  // acceptable; a bare "bob" would mean that the retry ran although the domain form was accepted.
  for (const std::string& u : AuthUsers(*server_, "/login")) EXPECT_NE("bob", u);
  Release(&cert);
}

TEST_F(FrontE2E, RefusedLoginReleasesTheCertificateData) {
  struct Case {
    const char* label;
    bool hostOwned;
    const char* domain;
  } cases[] = {
      {"module-made, no domain", false, ""},
      {"module-made, domain retried", false, "CORP"},
      {"host-owned", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's requests, so the counts below belong to this case alone.
    server_->ResetRecords();
    HostCredential cred = UserCred("alice", "wrong-password", c.domain);
    QSecCertificate host{};
    host.flags = kCertFlagHostOwned;
    // A null variable asks the module to make the certificate; a pointer to host makes it fill the
    // caller's record. On refusal the first must come back null, while the second stays, without
    // data and with the failure noted in its flags.
    QSecCertificate* cert = c.hostOwned ? &host : nullptr;
    EXPECT_EQ(kSecLoginRefused, Authenticate(cred, &cert));
    if (c.hostOwned) {
      EXPECT_EQ(&host, cert);
      EXPECT_EQ(nullptr, host.data);
      EXPECT_EQ(static_cast<uint32_t>(kCertFlagHostOwned | kCertFlagLogin | kCertFlagLoginFailed),
                host.flags);
      Release(&cert);  // nothing left: answers 0 and touches nothing
      EXPECT_EQ(&host, cert);
    } else {
      EXPECT_EQ(nullptr, cert);
    }
    EXPECT_EQ(0u, server_->RequestCount("/cookies/session")) << "cookie URLs are not visited";
    EXPECT_EQ(0u, server_->RequestCount("/cookies/docs"));
    EXPECT_EQ(0u, server_->SessionCount());
    // With a domain both forms are tried, CORP\alice and then alice, so at least two requests
    // reach /login; without one there is a single form and at least one request.
    size_t want = strlen(c.domain) > 0 ? 2u : 1u;
    EXPECT_GE(CountAtLeast(*server_, "/login", want), want);
  }
}

TEST_F(FrontE2E, CookiesFromTheCredentialReplaceTheLogin) {
  const std::string header =
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: token=abc123; Domain=127.0.0.1; Path=/\r\n"
      "Set-Cookie: area=docs-only; Domain=127.0.0.1; Path=/docs\r\n";
  // Cookies replace the login only if the repository accepts them (credCookies) and the credential
  // offers them (supplyFlag). With either at 0 the ordinary login runs and token and area do not
  // appear. The second row shows that both switches suffice to skip the login, even when the
  // item's name does not match and no cookie is taken from it.
  struct Case {
    const char* label;
    const char* itemName;
    uint32_t credCookies;
    uintptr_t supplyFlag;
    bool login;
    std::set<std::string> atDocs;
  } cases[] = {
      // The cookie URLs are still visited; the session one sets nothing without a login.
      {"taken from the item", "Cookie", 1, 1, false, {"token", "area", "lang"}},
      {"name compared with case", "cookie", 1, 1, false, {"lang"}},  // no session for prefs
      {"repository refuses them", "Cookie", 0, 1, true, {"SESSION", "prefs", "lang"}},
      {"credential does not offer them", "Cookie", 1, 0, true, {"SESSION", "prefs", "lang"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_->ResetRecords();
    repos_.credCookies = c.credCookies;
    HostCredential cred = UserCred("alice", "alice-pw");
    cred.CookieFlag(c.supplyFlag).Text(kCredItemNamed, header, c.itemName);
    QSecCertificate* cert = nullptr;
    ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
    if (c.login) {
      EXPECT_GE(CountAtLeast(*server_, "/login", 1), 1u);
    } else {
      EXPECT_EQ(0u, server_->RequestCount("/login"));
    }
    EXPECT_GE(CountAtLeast(*server_, "/cookies/docs", 1u), 1u);
    EXPECT_EQ(c.atDocs, CookieNames(cert, "/docs/a"));
    Release(&cert);
  }
}

TEST_F(FrontE2E, CredentialCookieTextIsLoggedWithValuesMasked) {
  // The masked text goes out at detail level, so the level must be raised before authentication or
  // the two sightings below would fail.
  QDiagSetLevel(kLogLevelDetail);
  Captured captured;
  QDiagSetCapture(&Captured::Fn, &captured);
  repos_.credCookies = 1;
  HostCredential cred = UserCred("alice", "alice-pw");
  cred.CookieFlag(1).Text(
      kCredItemNamed, "Set-Cookie: token=SECRETVALUE42; Domain=127.0.0.1; Path=/\r\n", "Cookie");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  Release(&cert);
  // Capture ends before the lines are read, and the level is put back for the tests that follow.
  QDiagSetCapture(nullptr, nullptr);
  QDiagSetLevel(kLogLevelFailure);

  bool sawTitle = false;
  bool sawMasked = false;
  for (const std::string& l : captured.lines) {
    // Checked on lines from every unit, not only ugw_sec: neither the cookie value nor the
    // password may appear anywhere in the log.
    EXPECT_EQ(std::string::npos, l.find("SECRETVALUE42")) << l;
    EXPECT_EQ(std::string::npos, l.find("alice-pw")) << l;
    if (l == "ugw_sec: Set-Cookie value:") sawTitle = true;
    // rfind with position 0 is a starts-with test. The cookie's name must stay readable, so
    // masking by dropping the whole line would fail here.
    if (l.rfind("ugw_sec: ", 0) == 0 && l.find("token=") != std::string::npos) sawMasked = true;
  }
  EXPECT_TRUE(sawTitle);
  EXPECT_TRUE(sawMasked);
}

TEST_F(FrontE2E, RepositoryWithoutCookieStoreStillGetsACacheAndLogsIn) {
  // Takes effect through the pointer in binding_, which the credential below is bound to.
  repos_.keepCookies = 0;
  HostCredential cred = UserCred("alice", "alice-pw");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  EXPECT_EQ(nullptr, cert->data->cookieTree);
  EXPECT_NE(nullptr, cert->data->memCache);
  EXPECT_EQ(1u, server_->SessionCount());
  // Without a store no session cookie goes back: the session cookie URL is refused (and only
  // reported), the other one answers.
  EXPECT_GE(CountAtLeast(*server_, "/cookies/docs", 1u), 1u);
  Release(&cert);
}

TEST_F(FrontE2E, CookieUrlsVisitedOnlyWhenListedAndTheirFailuresDoNotFail) {
  // A list is followed only when the pointer is not null and the count is positive. In the last
  // row the count of 1 stops after the first entry, so /cookies/docs stays unvisited in all rows
  // although the array holds it.
  struct Case {
    const char* label;
    bool nullList;
    int32_t count;
    bool visited;
  } cases[] = {
      {"none listed", false, 0, false},
      {"null list", true, 2, false},
      {"negative count", false, -1, false},
      {"one of two", false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_->ResetRecords();
    repos_.cookieUrls = c.nullList ? nullptr : cookieUrls_.data();
    repos_.numCookieUrls = c.count;
    HostCredential cred = UserCred("alice", "alice-pw");
    QSecCertificate* cert = nullptr;
    ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
    // Rows that expect a visit wait for one request; the others pass 0 and compare the current
    // count at once.
    EXPECT_EQ(c.visited, CountAtLeast(*server_, "/cookies/session", c.visited ? 1 : 0) > 0);
    EXPECT_EQ(0u, server_->RequestCount("/cookies/docs"));
    Release(&cert);
  }

  std::string missing = server_->Url("/cookies/missing");
  // The unknown URL comes first on purpose: only then does a visit to the second show that the
  // loop goes on after a failure.
  const char* failing[] = {missing.c_str(), cookieUrls_[1]};
  repos_.cookieUrls = failing;
  repos_.numCookieUrls = 2;
  HostCredential cred = UserCred("alice", "alice-pw");
  QSecCertificate* cert = nullptr;
  EXPECT_EQ(kSecOk, Authenticate(cred, &cert));
  EXPECT_GE(CountAtLeast(*server_, "/cookies/docs", 1u), 1u) << "the next one is still visited";
  Release(&cert);
}

TEST_F(FrontE2E, ReauthenticationReplacesStoreAndCache) {
  HostCredential cred = UserCred("alice", "alice-pw");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  // Remembered to show that the second call reuses the certificate record it is given and replaces
  // what hangs from it, instead of making a new one.
  QSecCertificate* first = cert;
  HostCredential again = UserCred("bob", "bob-pw");
  ASSERT_EQ(kSecOk, Authenticate(again, &cert));  // the earlier store and cache are released
  EXPECT_EQ(first, cert);
  EXPECT_STREQ("bob", cert->data->loginName);
  // One session for alice and one for bob: the second call logs in anew and does not rely on the
  // first session.
  EXPECT_EQ(2u, server_->SessionCount());
  Release(&cert);
}

TEST_F(FrontE2E, CredentialFromTheFileWithTheRepositoryFromTheRegistry) {
  fronttest::TempDir dir;
  std::string path = dir.File("users.cred");
  sechttp::hostrt::CredFields f;
  f.user = "alice";
  f.password = "alice-pw";
  // The record carries the same module and repository identifiers that the module and the host
  // certificate use below.
  f.moduleId = kModuleId;
  f.reposId = kReposId;
  std::string error;
  ASSERT_TRUE(
      sechttp::hostrt::AppendCredentialFile(path, sechttp::hostrt::MakeCredRecord(f), &error))
      << error;
  // Must come before authentication: with a null credential there is no binding item to lead to
  // repos_, so the repository is found by the identifier in host.reposId.
  ASSERT_EQ(0, QHostReposRegister(kReposId, &repos_));
  ASSERT_EQ(kSecOk, module_.SetCredPath(path.c_str()));

  QSecCertificate host{};
  host.flags = kCertFlagHostOwned;
  host.reposId = kReposId;
  QSecCertificate* cert = &host;
  // EXPECT rather than ASSERT, so that a failure still reaches the unregister call and does not
  // leave the identifier registered after this test.
  EXPECT_EQ(kSecOk, module_.fns().authenticate(nullptr, &cert));
  QHostReposUnregister(kReposId);
  ASSERT_NE(nullptr, host.data);
  EXPECT_STREQ("alice", host.data->loginName);
  EXPECT_EQ(1u, server_->SessionCount());
  EXPECT_EQ(1u, CookieNames(&host, "/").count("SESSION"));
  Release(&cert);
}

TEST_F(FrontE2E, CheckAccessTestsOnlyClearBitsAndSetsThePermittedOnes) {
  HostCredential cred = UserCred("alice", "alice-pw");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, Authenticate(cred, &cert));
  std::vector<std::string> texts;
  for (int i = 0; i < 10; ++i) texts.push_back(server_->Url("/list/d" + std::to_string(i)));
  // The pointers are taken in a second pass, once texts is complete. Growing the vector moves its
  // strings, which can invalidate c_str() pointers taken earlier.
  std::vector<const char*> urls;
  for (const std::string& t : texts) urls.push_back(t.c_str());
  QSecAcObject list = {kAcObjectDocList, 10, urls.data()};
  // Document i is bit i % 8 of byte i / 8, lowest bit first: document 9 is bit 1 of byte 1, hence
  // 0x02.
  unsigned char bits[2] = {0x01, 0x02};  // documents 0 and 9 already visible
  server_->ResetRecords();
  EXPECT_EQ(kSecOk, module_.fns().checkAccess(cert, &list, bits));
  EXPECT_EQ(0u, server_->RequestCount("/list/d0"));
  EXPECT_EQ(0u, server_->RequestCount("/list/d9"));
  // Documents of bob's, such as 1 and 3, must be requested too; their bits stay clear because the
  // server refuses alice, not because they were skipped.
  for (int i = 1; i <= 8; ++i) {
    EXPECT_GE(CountAtLeast(*server_, "/list/d" + std::to_string(i), 1u), 1u) << i;
  }
  // alice may read 0, 2, 5, 8: byte 0 gains 2 and 5, byte 1 gains 8 beside the preset 9.
  EXPECT_EQ(0x01 | 0x04 | 0x20, bits[0]);
  EXPECT_EQ(0x02 | 0x01, bits[1]);
  Release(&cert);
}

TEST_F(FrontE2E, CheckAccessWithoutCertificateDataSendsEmptyCredentials) {
  // Never authenticated, so its data pointer is null; the access check has no login name, cookies
  // or cache to work with.
  QSecCertificate bare{};
  bare.flags = kCertFlagHostOwned;
  std::string pub = server_->Url("/docs/public");
  std::string all = server_->Url("/docs/all");
  std::string missing = server_->Url("/docs/missing");
  const char* urls[] = {pub.c_str(), all.c_str(), missing.c_str()};
  QSecAcObject list = {kAcObjectDocList, 3, urls};
  unsigned char bits[1] = {0};
  // A refused and a missing document leave their bits clear but do not make the call itself fail.
  EXPECT_EQ(kSecOk, module_.fns().checkAccess(&bare, &list, bits));
  EXPECT_EQ(0x01, bits[0]) << "only the public document is visible";
  EXPECT_GE(CountAtLeast(*server_, "/docs/all", 1u), 1u) << "the protected one was still tested";
}

}  // namespace
