// Allocation-failure torture of whole front-end operations against the embedded repository
// server: authentication with a login and cookie URLs (module-made and host-owned
// certificates), authentication from the credential's own cookies, authentication from the
// credential file, and access checks. Each operation runs with its 1st, 2nd, 3rd ...
// allocation failing (once, and from then on) until it runs untouched. For every run: one of the
// codes the operation answers (kSecOk, kSecNoMemory, kSecLoginRefused where a login can fail), a
// certificate in the state that code promises, never more cookies or more
// visible documents than the untouched run gives, and afterwards a normal run that works as if
// nothing had happened. Leaks are LeakSanitizer's to find (asan preset).
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "front/module_entry.h"
#include "front/ugw_sec.h"
#include "host/host_abi.h"
#include "hostrt/cred_file.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/diag_control.h"
#include "hostrt/repos_registry.h"
#include "reliability/fault_hooks.h"
#include "reliability/repo_fixture.h"

namespace {

using reltest::Describe;
using reltest::HostCredential;
using reltest::Repository;
using reltest::Step;
namespace rs = sechttp::reposerver;
namespace hr = sechttp::hostrt;

constexpr int kDocuments = 8;

reltest::Layout StandardLayout() {
  reltest::Layout l;
  l.users = {{"alice", "alice-pw", "CORP", false}, {"bob", "bob-pw", "", false}};
  l.documents = kDocuments;
  l.extraRoutes = {rs::PublicDocument("/public")};
  for (int i = 0; i < kDocuments; ++i) {
    l.readers.push_back({i % 3 == 0 ? "bob" : "alice"});  // alice may read 1, 2, 4, 5, 7
  }
  return l;
}

const std::set<std::string> kAllCookies = {reltest::kSessionCookie, "prefs", "lang"};

// A lost allocation may cost cookies but never grant one the untouched run does not; when no
// allocation failed, the store holds exactly the untouched run's cookies.
void ExpectCookiesWithin(QSecCertificate* cert, const std::set<std::string>& expected,
                         const Step& step) {
  const std::set<std::string> got = reltest::CookieNames(cert, "127.0.0.1", "/docs/d1");
  for (const std::string& name : got) EXPECT_EQ(1u, expected.count(name)) << name;
  if (step.fired == 0) {
    EXPECT_EQ(expected, got);
  }
}

// Set once a test of this process has used the HTTP client outside a torture.
bool g_clientWarm = false;

// One existence test with a client of its own, as the module's access check makes it.
HttpError FetchOnce(const std::string& url) {
  HttpClientSettings settings{};
  settings.version = 1;
  HttpClientRec* client = nullptr;
  HttpClientNew(&settings, &client);
  HttpError err = HttpDocExists(reinterpret_cast<const unsigned char*>(url.c_str()), client);
  HttpClientFree(&client);
  return err;
}

class TortureServerTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!reltest::FaultInjectionBuilt()) {
      GTEST_SKIP() << "built without SECHTTP_FAULT_INJECTION";
    }
    QDiagSetLevel(kLogLevelDetail);
    QDiagSetCapture([](void*, const QDiagEntry*) {}, nullptr);
    repo_ = std::make_unique<Repository>(StandardLayout());
    ASSERT_TRUE(repo_->ok());
    // Certificates carry this identifier; the credential file is searched for it.
    QSecAuthModule* table = nullptr;
    httpGetSecurityModule(&table, reltest::kModuleId);
    // The client's process-wide state is made here, outside the countdown; its first use
    // under the countdown is the test of its own below.
    ASSERT_EQ(kHttpOk, FetchOnce(repo_->server().Url("/public")));
    g_clientWarm = true;
  }
  void TearDown() override {
    QDiagSetCapture(nullptr, nullptr);
    repo_.reset();
  }

  static void BothModes(const std::function<void()>& op,
                        const std::function<void(const Step&)>& check) {
    for (bool sticky : {false, true}) {
      SCOPED_TRACE(sticky ? "sticky" : "single");
      // Each run starts from the same client state: no origin remembered.
      const long runs = reltest::Torture(
          sticky,
          [&] {
            HttpClientForgetOrigins();  // frees only
            op();
          },
          [&](const Step& step) {
            check(step);
            // Between tests no connection handle is out: one thread uses at most one, so every
            // handle made is back in the pool (far below its bound), whatever the test lost.
            HttpClientCacheInfo info{};
            HttpClientGetCacheInfo(&info);
            EXPECT_EQ(info.handlesCreated, info.handlesPooled) << Describe(step);
          });
      EXPECT_NE(-1, runs) << "still allocating after " << reltest::kMaxTortureSteps << " steps";
      EXPECT_GT(runs, 1);
      RecordProperty(sticky ? "sticky_steps" : "single_steps", static_cast<int>(runs));
    }
  }

  // A normal authentication of alice: it must work after whatever an earlier run lost.
  void ExpectNormalLogin(HostCredential* cred) {
    QSecCertificate* cert = nullptr;
    EXPECT_EQ(kSecOk, reltest::Authenticate(cred->get(), &cert));
    EXPECT_EQ(kAllCookies, reltest::CookieNames(cert, "127.0.0.1", "/docs/d1"));
    reltest::Release(&cert);
  }

  std::unique_ptr<Repository> repo_;
};

TEST_F(TortureServerTest, AuthenticateWithLoginAndCookieUrls) {
  HostCredential cred;
  repo_->FillCredential(&cred, "alice", "alice-pw", "CORP");  // refused with the domain: retried

  QSecCertificate* cert = nullptr;
  int rc = 1;
  BothModes(
      [&] {
        cert = nullptr;
        rc = reltest::Authenticate(cred.get(), &cert);
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        // The record and the login block are the first two allocations: both answer kSecNoMemory.
        if (step.n == 1) {
          EXPECT_EQ(kSecNoMemory, rc);
          EXPECT_EQ(nullptr, cert);
        } else if (step.n == 2) {
          EXPECT_EQ(kSecNoMemory, rc);
          ASSERT_NE(nullptr, cert);
          ASSERT_NE(nullptr, cert->data);
          EXPECT_EQ(nullptr, cert->data->loginName);
          EXPECT_EQ(0u, cert->flags & kCertFlagLogin);
        }
        EXPECT_TRUE(rc == kSecOk || rc == kSecNoMemory || rc == kSecLoginRefused) << rc;
        if (rc == kSecLoginRefused) {  // a failed login destroys what it made
          EXPECT_EQ(nullptr, cert);
        }
        if (rc == kSecOk) {
          ASSERT_NE(nullptr, cert);
          ASSERT_NE(nullptr, cert->data);
          EXPECT_NE(0u, cert->flags & kCertFlagLogin);
          EXPECT_STREQ("alice", cert->data->loginName);
          EXPECT_STREQ("alice-pw", cert->data->password);
          ExpectCookiesWithin(cert, kAllCookies, step);
        }
        if (step.fired == 0) {
          EXPECT_EQ(kSecOk, rc);
        }
        reltest::Release(&cert);
        ExpectNormalLogin(&cred);
      });
}

TEST_F(TortureServerTest, AuthenticateHostOwnedCertificate) {
  HostCredential cred;
  repo_->FillCredential(&cred, "alice", "alice-pw");

  QSecCertificate hostCert{};
  QSecCertificate* cert = &hostCert;
  int rc = 1;
  BothModes(
      [&] {
        hostCert = QSecCertificate{};
        hostCert.flags = kCertFlagHostOwned;
        cert = &hostCert;
        rc = reltest::Authenticate(cred.get(), &cert);
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        EXPECT_EQ(&hostCert, cert);  // the host's certificate stays the host's
        EXPECT_TRUE(rc == kSecOk || rc == kSecNoMemory || rc == kSecLoginRefused) << rc;
        if (step.n == 1) {
          EXPECT_EQ(kSecNoMemory, rc);
          EXPECT_EQ(nullptr, hostCert.data);
        }
        if (rc == kSecLoginRefused) {
          EXPECT_EQ(nullptr, hostCert.data);
          EXPECT_EQ(kCertFlagHostOwned | kCertFlagLogin | kCertFlagLoginFailed, hostCert.flags);
        }
        if (rc == kSecOk) {
          ASSERT_NE(nullptr, hostCert.data);
          EXPECT_STREQ("alice", hostCert.data->loginName);
        }
        if (step.fired == 0) {
          EXPECT_EQ(kSecOk, rc);
        }
        if (hostCert.data != nullptr) {
          QSecCertificate* var = &hostCert;
          QSecAcObject obj = {kAcObjectCertificate, 1, &var};
          EXPECT_EQ(kSecOk, httpReleaseObject(&obj));
          EXPECT_EQ(nullptr, hostCert.data);
        }
        ExpectNormalLogin(&cred);
      });
}

TEST_F(TortureServerTest, AuthenticateWithCredentialCookies) {
  repo_->repos()->credCookies = 1;
  HostCredential cred;
  repo_->FillCredential(&cred, "alice", "alice-pw");
  cred.CookieFlag(1).Text(kCredItemNamed,
                          "Set-Cookie: SID=abc; Domain=127.0.0.1; Path=/\r\n"
                          "Set-Cookie: theme=dark; Domain=127.0.0.1; Path=/docs\r\n",
                          "Cookie");
  // Without a login there is no session, so the cookie URL that needs one sets nothing.
  const std::set<std::string> expected = {"SID", "theme", "lang"};

  QSecCertificate* cert = nullptr;
  int rc = 1;
  BothModes(
      [&] {
        cert = nullptr;
        rc = reltest::Authenticate(cred.get(), &cert);
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        // No login takes place, so nothing here can be a refused login.
        EXPECT_TRUE(rc == kSecOk || rc == kSecNoMemory) << rc;
        if (rc == kSecOk) {
          ExpectCookiesWithin(cert, expected, step);
        }
        if (step.fired == 0) {
          EXPECT_EQ(kSecOk, rc);
        }
        reltest::Release(&cert);
      });
  EXPECT_EQ(0u, repo_->server().RequestCount("/login"));
}

TEST_F(TortureServerTest, AuthenticateFromCredentialFile) {
  reltest::TempDir dir;
  const std::string path = dir.File("credentials");
  std::string error;
  hr::CredFields other;
  other.user = "bob";
  other.password = "bob-pw";
  other.moduleId = reltest::kModuleId;
  other.reposId = reltest::kReposId + 1;
  hr::CredFields alice;
  alice.user = "alice";
  alice.password = "alice-pw";
  alice.moduleId = reltest::kModuleId;
  alice.reposId = reltest::kReposId;
  ASSERT_TRUE(hr::AppendCredentialFile(path, hr::MakeCredRecord(other), &error)) << error;
  ASSERT_TRUE(hr::AppendCredentialFile(path, hr::MakeCredRecord(alice), &error)) << error;
  ASSERT_EQ(0, QHostReposRegister(reltest::kReposId, repo_->repos()));
  _ModuleRq rq{};
  rq.op = kModuleRqSetCredPath;
  rq.inText = path.c_str();
  ASSERT_EQ(kSecOk, httpGetModuleInfo(&rq));

  QSecCertificate hostCert{};
  QSecCertificate* cert = &hostCert;
  int rc = 1;
  BothModes(
      [&] {
        hostCert = QSecCertificate{};
        hostCert.flags = kCertFlagHostOwned;
        hostCert.reposId = reltest::kReposId;
        cert = &hostCert;
        rc = reltest::Authenticate(nullptr, &cert);
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        EXPECT_TRUE(rc == kSecOk || rc == kSecNoMemory || rc == kSecLoginRefused) << rc;
        if (rc == kSecOk) {
          ASSERT_NE(nullptr, hostCert.data);
          // Only alice's credential, or none at all when it could not be read: never bob's.
          const std::string login = hostCert.data->loginName;
          EXPECT_TRUE(login == "alice" || (login.empty() && step.fired > 0)) << login;
          if (login.empty()) {
            EXPECT_EQ(nullptr, hostCert.data->cookieTree);
          }
        }
        if (step.fired == 0) {
          EXPECT_EQ(kSecOk, rc);
          EXPECT_EQ(kAllCookies, reltest::CookieNames(&hostCert, "127.0.0.1", "/docs/d1"));
        }
        if (hostCert.data != nullptr) {
          QSecCertificate* var = &hostCert;
          QSecAcObject obj = {kAcObjectCertificate, 1, &var};
          EXPECT_EQ(kSecOk, httpReleaseObject(&obj));
        }
      });
  rq.inText = nullptr;
  httpGetModuleInfo(&rq);
  QHostReposClear();
}

TEST_F(TortureServerTest, AccessChecksNeverGrantMore) {
  HostCredential cred;
  repo_->FillCredential(&cred, "alice", "alice-pw");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, reltest::Authenticate(cred.get(), &cert));
  std::vector<std::string> urls = repo_->documentUrls();
  urls.push_back(repo_->server().Url("/missing"));
  std::vector<bool> allowed;
  for (int i = 0; i < kDocuments; ++i) allowed.push_back(i % 3 != 0);
  allowed.push_back(false);

  // The host's document list and bit vector, made before the countdown runs.
  std::vector<const char*> texts;
  for (const std::string& u : urls) texts.push_back(u.c_str());
  std::vector<unsigned char> bits((urls.size() + 7) / 8);
  QSecAcObject list = {kAcObjectDocList, static_cast<int32_t>(urls.size()), texts.data()};
  int rc = 1;
  BothModes(
      [&] {
        memset(bits.data(), 0, bits.size());
        rc = httpCheckAccess(cert, &list, bits.data());
      },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        EXPECT_EQ(kSecOk, rc);
        std::vector<bool> got;
        for (size_t i = 0; i < urls.size(); ++i) got.push_back((bits[i / 8] >> (i % 8)) & 1);
        for (size_t i = 0; i < got.size(); ++i) {
          // A lost allocation hides a document; it never shows one the user may not see.
          if (got[i]) {
            EXPECT_TRUE(allowed[i]) << urls[i];
          }
        }
        if (step.fired == 0) {
          EXPECT_EQ(allowed, got);
        }
        int again = 1;
        EXPECT_EQ(allowed, reltest::CheckAccess(cert, urls, &again));
      });
  reltest::Release(&cert);
}

// The client's process-wide state (connection share, handle pool) is made on first use; an
// allocation that fails there must fail that one test, not every later one.
TEST(TortureClientFirstUse, LaterTestsWorkAfterAFailureAtFirstUse) {
  if (!reltest::FaultInjectionBuilt()) GTEST_SKIP() << "built without SECHTTP_FAULT_INJECTION";
  if (g_clientWarm) GTEST_SKIP() << "the client was used earlier in this process";
  reltest::Layout layout;
  layout.extraRoutes = {rs::PublicDocument("/public")};
  Repository repo(layout);
  ASSERT_TRUE(repo.ok());
  const std::string url = repo.server().Url("/public");
  // No normal run between the steps: the first step that gets past the client's own record
  // reaches the process-wide set-up with its allocation failing.
  HttpError err = kHttpOk;
  const long runs = reltest::Torture(
      false, [&] { err = FetchOnce(url); },
      [&](const Step& step) {
        SCOPED_TRACE(Describe(step));
        if (step.fired == 0) {
          EXPECT_EQ(kHttpOk, err);
        }
      });
  EXPECT_EQ(kHttpOk, FetchOnce(url));
  EXPECT_GT(runs, 1);
}

}  // namespace
