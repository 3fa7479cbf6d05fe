// The front end's messages, each with the callback class and the log level it goes out with:
// every message this binary can bring about (without a server) is brought about and the level of
// its log entry compared with the table; a message whose level or class changes fails here.
// The two messages of a session renewal need a server and are met in safe_checks_test, whose
// session tests look for them at level 1.
#include "front/front_messages.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "front/front_test_util.h"
#include "front/module_entry.h"
#include "front/ugw_sec.h"
#include "host/host_http.h"
#include "hostrt/diag_control.h"
#ifdef SECHTTP_FAULT_INJECTION
#include "qos/qos_fault.h"
#endif

namespace {

using sechttp::FrontMessage;

struct Entry {
  int level;
  std::string text;
};

// Every front-end entry at any level while it lives.
class FrontEntries {
 public:
  FrontEntries() {
    QDiagSetLevel(kLogLevelDetail);
    QDiagSetCapture(&FrontEntries::Fn, this);
  }
  ~FrontEntries() {
    QDiagSetCapture(nullptr, nullptr);
    QDiagSetLevel(kQDiagDefaultLevel);
  }
  FrontEntries(const FrontEntries&) = delete;
  FrontEntries& operator=(const FrontEntries&) = delete;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  static void Fn(void* ctx, const QDiagEntry* e) {
    if (strcmp(e->unit, "ugw_sec") == 0) {
      static_cast<FrontEntries*>(ctx)->entries_.push_back({e->level, e->text});
    }
  }
  std::vector<Entry> entries_;
};

void Release(QSecCertificate** var) {
  QSecAcObject obj = {kAcObjectCertificate, 1, var};
  EXPECT_EQ(kSecOk, httpReleaseObject(&obj));
}

QSecCredItem Text(int32_t type, const char* value, const char* name = nullptr) {
  return {type, const_cast<char*>(value), name, 0};
}

// Brings about every message it can without a server: a repository whose cache cannot start,
// credential cookies, a cookie page and a login page on a closed port, a check of a document
// there, a user without repository offered a challenge, and a credential file open to others.
void Provoke(const std::string& folder) {
  CStringsTree strings;
  ASSERT_EQ(kSecOk, strings.Init(nullptr));
  CACLTree acl;
  ASSERT_EQ(kSecOk, acl.Init(nullptr));

  // Credential cookies taken, a cookie page that cannot be reached, no access cache.
  {
    const char* cookieUrls[] = {"http://127.0.0.1:1/cookies"};
    QgwHttpReposAppData repos{};
    repos.keepCookies = 1;
    repos.credCookies = 1;
    repos.stringsTree = &strings;
    repos.aclTree = nullptr;  // the access cache cannot start
    repos.cookieUrls = cookieUrls;
    repos.numCookieUrls = 1;
    repos.settingConnectTimeout = 2000;
    QSecModuleBinding binding{};
    binding.reposData = &repos;
    QSecCredItem items[] = {
        Text(kCredItemUser, "alice"),
        Text(kCredItemPassword, "s3cret"),
        {kCredItemBinding, &binding, nullptr, 0},
        {kCredItemCookieFlag, reinterpret_cast<void*>(1), nullptr, 0},
        Text(kCredItemNamed, "Set-Cookie: SID=abc123; Domain=127.0.0.1; Path=/\r\n", "Cookie"),
    };
    QSecCredential cred = {static_cast<int32_t>(sizeof items / sizeof items[0]), items};
    QSecCertificate* cert = nullptr;
    EXPECT_EQ(kSecOk, httpAuthenticate(&cred, &cert));
    Release(&cert);
  }
  // A login page that cannot be reached, then a check of a document on the same closed port.
  {
    QgwHttpReposAppData repos{};
    repos.loginUrl = "http://127.0.0.1:1/login";
    repos.aclTree = &acl;
    repos.settingConnectTimeout = 2000;
    QSecModuleBinding binding{};
    binding.reposData = &repos;
    QSecCredItem items[] = {Text(kCredItemUser, "bob"),
                            Text(kCredItemPassword, "pw"),
                            {kCredItemBinding, &binding, nullptr, 0}};
    QSecCredential cred = {3, items};
    QSecCertificate* cert = nullptr;
    EXPECT_EQ(kSecLoginRefused, httpAuthenticate(&cred, &cert));
    EXPECT_EQ(nullptr, cert);

    QSecCredItem noLogin[] = {Text(kCredItemUser, "carol")};
    QSecCredential plain = {1, noLogin};
    ASSERT_EQ(kSecOk, httpAuthenticate(&plain, &cert));
    const char* urls[] = {"http://127.0.0.1:1/doc"};
    QSecAcObject list = {kAcObjectDocList, 1, urls};
    unsigned char bits[1] = {0};
    EXPECT_EQ(kSecOk, httpCheckAccess(cert, &list, bits));
    // The user has no repository: a challenge gets nothing, and says so.
    HttpAuthContext ctx = {cert};
    unsigned char user[16];
    unsigned char pass[16];
    secVhcAuthFunc(&ctx, nullptr, kHttpAuthBasic,
                   reinterpret_cast<const unsigned char*>("http://127.0.0.1:1/doc"), user,
                   sizeof user, pass, sizeof pass);
    Release(&cert);
  }
  // A credential file open to others.
  {
    std::string path = folder + "/open.cred";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fclose(f);
    ASSERT_EQ(0, chmod(path.c_str(), 0644));
    _ModuleRq rq{};
    rq.op = kModuleRqSetCredPath;
    rq.inText = path.c_str();
    ASSERT_EQ(kSecOk, httpGetModuleInfo(&rq));
    QSecCertificate* cert = nullptr;
    EXPECT_EQ(kSecOk, httpAuthenticate(nullptr, &cert));
    Release(&cert);
    std::string gone = folder + "/missing-after-the-test.cred";
    rq.inText = gone.c_str();
    EXPECT_EQ(kSecOk, httpGetModuleInfo(&rq));
  }
#ifdef SECHTTP_FAULT_INJECTION
  // No memory for the store: the record and the login block succeed, nothing after them.
  {
    QgwHttpReposAppData repos{};
    repos.keepCookies = 1;
    repos.credCookies = 1;
    repos.stringsTree = &strings;
    repos.aclTree = &acl;
    QSecModuleBinding binding{};
    binding.reposData = &repos;
    QSecCredItem items[] = {Text(kCredItemUser, "dave"), {kCredItemBinding, &binding, nullptr, 0}};
    QSecCredential cred = {2, items};
    QSecCertificate* cert = nullptr;
    QosFaultArm(3, 1);
    int rc = httpAuthenticate(&cred, &cert);
    QosFaultDisarm();
    EXPECT_EQ(kSecOk, rc);
    Release(&cert);
  }
#endif
}

TEST(FrontMessages, EachGoesOutAtItsLevelWithItsClass) {
  fronttest::TempDir dir;
  std::vector<Entry> entries;
  {
    FrontEntries log;
    Provoke(dir.path());
    entries = log.entries();
  }
  const std::string openFile = dir.path() + "/open.cred";
  constexpr bool kFaults =
#ifdef SECHTTP_FAULT_INJECTION
      true;
#else
      false;
#endif
  struct Case {
    FrontMessage message;
    const char* label;
    std::string prefix;  // of the entries' texts
    int cls;
    int level;
    bool provoked;  // here (false: in safe_checks_test, or only with fault injection)
  } cases[] = {
      {FrontMessage::kCookieTreeFailed, "store", "Could not initialize Cookie Tree",
       kMsgClassFailure, kLogLevelFailure, kFaults},
      {FrontMessage::kMemoryCacheFailed, "cache", "Could not initialize memory cache",
       kMsgClassFailure, kLogLevelFailure, true},
      {FrontMessage::kCredentialCookies, "cookie text heading", "Set-Cookie value:", kMsgClassTrace,
       kLogLevelDetail, true},
      {FrontMessage::kCredentialCookies, "cookie text, masked", "Set-Cookie: SID=<6 bytes>",
       kMsgClassTrace, kLogLevelDetail, true},
      {FrontMessage::kCredentialCookiesRefused, "cookie text refused",
       "Cannot get cookies from the HTTP response headers", kMsgClassRejected, kLogLevelDetail,
       false},
      {FrontMessage::kNoRepository, "no repository",
       "No repository for this user: credentials are offered to no server", kMsgClassFailure,
       kLogLevelFailure, true},
      {FrontMessage::kCookieUrlFailed, "cookie page",
       "Cannot get cookie from one of the cookie urls", kMsgClassFailure, kLogLevelFailure, true},
      {FrontMessage::kDecision, "decision", "Access unknown: http://127.0.0.1:1/doc (",
       kMsgClassTrace, kLogLevelDetail, true},
      {FrontMessage::kLoginStepFailed, "cookie page step",
       "Login step at http://127.0.0.1:1/cookies failed: ", kMsgClassFailure, kLogLevelDetail,
       true},
      {FrontMessage::kLoginStepFailed, "login step",
       "Login step at http://127.0.0.1:1/login failed: ", kMsgClassFailure, kLogLevelDetail, true},
      {FrontMessage::kLoginFailed, "login",
       "Login at http://127.0.0.1:1/login failed: ", kMsgClassFailure, kLogLevelFailure, true},
      {FrontMessage::kSessionEnded, "session ended", "The session has ended and cannot be renewed",
       kMsgClassFailure, kLogLevelFailure, false},
      {FrontMessage::kRenewalFailed, "renewal", "Session renewal failed", kMsgClassFailure,
       kLogLevelFailure, false},
      {FrontMessage::kCredentialFileRefused, "credential file",
       openFile + ": readable by group or others (mode 0644); chmod 600 " + openFile,
       kMsgClassFailure, kLogLevelFailure, true},
  };
  std::vector<bool> claimed(entries.size(), false);
  bool listed[sechttp::kFrontMessageCount] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    listed[static_cast<int>(c.message)] = true;
    const sechttp::FrontMessageKind kind = sechttp::FrontMessageOf(c.message);
    EXPECT_EQ(c.cls, kind.cls);
    EXPECT_EQ(c.level, kind.level);
    size_t seen = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].text.compare(0, c.prefix.size(), c.prefix) != 0) continue;
      claimed[i] = true;
      ++seen;
      EXPECT_EQ(c.level, entries[i].level) << entries[i].text;
    }
    if (c.provoked) {
      EXPECT_GT(seen, 0u) << "never logged";
    }
  }
  for (int m = 0; m < sechttp::kFrontMessageCount; ++m) {
    EXPECT_TRUE(listed[m]) << "message " << m << " has no row";
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_TRUE(claimed[i]) << "a message without a row: L" << entries[i].level << " "
                            << entries[i].text;
  }
}

}  // namespace
