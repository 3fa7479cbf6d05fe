// Authentication, release and the authentication callback on the linked objects, in the cases
// that send no request (no repository record, or a document list that is never tested). The
// HTTP paths are tested end to end in front_e2e_test.
#include "front/ugw_sec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "front/cert_records.h"
#include "front/front_test_util.h"
#include "front/module_entry.h"
#include "host/host_http.h"
#include "hostrt/cred_file.h"
#include "hostrt/diag_control.h"
#include "qos/qos_heap.h"
#ifdef SECHTTP_FAULT_INJECTION
#include "qos/qos_fault.h"
#endif

namespace {

using sechttp::testsupport::HostCredential;

void Release(QSecCertificate** var) {
  QSecAcObject obj = {kAcObjectCertificate, 1, var};
  EXPECT_EQ(kSecOk, httpReleaseObject(&obj));
}

TEST(Authenticate, LoginBlockHoldsDomainBackslashUserAndThePasswordAfterIt) {
  QSecModuleBinding binding{};  // no repository record: no login
  binding.reposId = 42;
  HostCredential cred;
  cred.Text(kCredItemUser, "u").Text(kCredItemDomain, "d").Text(kCredItemPassword, "p");
  cred.Bind(&binding);
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, httpAuthenticate(cred.get(), &cert));
  ASSERT_NE(nullptr, cert);
  HttpCertData* data = cert->data;
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(cert, data->cert);
  EXPECT_EQ(&data->ownCert, cert) << "a module-made certificate lies inside its record";
  EXPECT_EQ(sechttp::ModuleId(), cert->moduleId);
  EXPECT_EQ(42u, cert->reposId);
  EXPECT_EQ(static_cast<uint32_t>(kCertFlagLogin), cert->flags);
  EXPECT_EQ(sizeof(HttpCertData), cert->dataSize);
  // 1 + 1 + 1 + 4 = 7 bytes: "d\u\0" at the start, "p\0" five bytes in.
  EXPECT_EQ(0, memcmp(data->loginName, "d\\u\0", 4));
  EXPECT_EQ(data->loginName + 5, data->password);
  EXPECT_EQ(0, memcmp(data->password, "p\0", 2));
  EXPECT_EQ(nullptr, data->cookieTree);
  EXPECT_EQ(nullptr, data->memCache);
  Release(&cert);
  EXPECT_EQ(nullptr, cert);
}

TEST(Authenticate, ItemsInOrderTheLastOfATypeCounts) {
  QSecModuleBinding first{};
  first.reposId = 1;
  QSecModuleBinding second{};
  second.reposId = 2;
  struct Case {
    const char* label;
    HostCredential cred;
    const char* login;
    const char* password;
    uint32_t reposId;
  };
  std::vector<Case> cases;
  cases.push_back({"repeated types", {}, "D2\\u2", "p2", 2});
  cases.back()
      .cred.Text(kCredItemUser, "u1")
      .Text(kCredItemDomain, "D1")
      .Text(kCredItemPassword, "p1")
      .Bind(&first)
      .Text(kCredItemUser, "u2")
      .Text(kCredItemPassword, "p2")
      .Text(kCredItemDomain, "D2")
      .Bind(&second)
      .Bind(nullptr);  // a null binding is skipped
  cases.push_back({"null texts are empty", {}, "", "", 0});
  cases.back().cred.Absent(kCredItemUser).Absent(kCredItemPassword);
  cases.push_back({"no binding item", {}, "alice", "secret", 0});
  cases.back().cred.Text(kCredItemUser, "alice").Text(kCredItemPassword, "secret");
  cases.push_back({"empty domain gives the bare name", {}, "bob", "pw", 0});
  cases.back().cred.Text(kCredItemDomain, "").Text(kCredItemUser, "bob").Text(2, "pw");
  cases.push_back({"unknown types are skipped", {}, "carol", "", 0});
  cases.back().cred.Text(99, "x").Text(kCredItemUser, "carol").Number(kCredItemCookieFlag, 1);
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    QSecCertificate* cert = nullptr;
    ASSERT_EQ(kSecOk, httpAuthenticate(c.cred.get(), &cert));
    EXPECT_STREQ(c.login, cert->data->loginName);
    EXPECT_STREQ(c.password, cert->data->password);
    EXPECT_EQ(c.reposId, cert->reposId);
    Release(&cert);
  }
}

TEST(Authenticate, WithoutCredentialOrFileTheCertificateGetsEmptyTexts) {
  // This process never sets a credential file path.
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, httpAuthenticate(nullptr, &cert));
  ASSERT_NE(nullptr, cert);
  EXPECT_STREQ("", cert->data->loginName);
  EXPECT_STREQ("", cert->data->password);
  EXPECT_EQ(static_cast<uint32_t>(kCertFlagLogin), cert->flags);
  EXPECT_EQ(nullptr, cert->data->cookieTree);
  EXPECT_EQ(nullptr, cert->data->memCache);
  Release(&cert);
}

TEST(Authenticate, HostOwnedCertificateGetsARecordAndKeepsItsOwnFields) {
  QSecCertificate host{};
  host.flags = kCertFlagHostOwned | 0x6;
  host.reserved = 0xBEEF;
  host.reposId = 5;
  QSecCertificate* var = &host;
  HostCredential cred;
  cred.Text(kCredItemUser, "alice").Text(kCredItemPassword, "pw");
  ASSERT_EQ(kSecOk, httpAuthenticate(cred.get(), &var));
  EXPECT_EQ(&host, var);
  ASSERT_NE(nullptr, host.data);
  EXPECT_EQ(nullptr, host.data->cert) << "the record points to module-made certificates only";
  EXPECT_EQ(static_cast<uint32_t>(kCertFlagHostOwned | 0x6 | kCertFlagLogin), host.flags);
  EXPECT_EQ(0xBEEF, host.reserved);
  EXPECT_EQ(5u, host.reposId);
  EXPECT_EQ(sizeof(HttpCertData), host.dataSize);
  EXPECT_STREQ("alice", host.data->loginName);

  Release(&var);
  EXPECT_EQ(&host, var) << "the host's variable stays";
  EXPECT_EQ(nullptr, host.data);
  EXPECT_EQ(sizeof(HttpCertData), host.dataSize);
  EXPECT_EQ(static_cast<uint32_t>(kCertFlagHostOwned | 0x6 | kCertFlagLogin), host.flags);
}

TEST(Authenticate, ReauthenticatingAModuleCertificateReusesItsRecord) {
  HostCredential first;
  first.Text(kCredItemUser, "first-user").Text(kCredItemPassword, "first-password");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, httpAuthenticate(first.get(), &cert));
  QSecCertificate* made = cert;
  HttpCertData* record = cert->data;

  // The earlier login block is released (the leak checker sees it otherwise).
  HostCredential second;
  second.Text(kCredItemUser, "second").Text(kCredItemPassword, "pw2");
  ASSERT_EQ(kSecOk, httpAuthenticate(second.get(), &cert));
  EXPECT_EQ(made, cert);
  EXPECT_EQ(record, cert->data);
  EXPECT_STREQ("second", cert->data->loginName);
  EXPECT_STREQ("pw2", cert->data->password);
  Release(&cert);
}

// A host-owned certificate authenticated again before its release: what the module made for it
// the first time (login block, store, cache, session, the record) is released or reused, never
// left behind. The leak checker sees the parts; the record count sees the records.
TEST(Authenticate, ReauthenticatingAHostOwnedCertificateFreesWhatItHeld) {
  CACLTree acl;
  ASSERT_EQ(kSecOk, acl.Init(nullptr));
  QgwHttpReposAppData repos{};  // no login URL: nothing is sent
  repos.keepCookies = 1;
  repos.aclTree = &acl;
  QSecModuleBinding binding{};
  binding.reposData = &repos;
  HostCredential first;
  first.Text(kCredItemUser, "first-user").Text(kCredItemPassword, "first-password").Bind(&binding);
  HostCredential second;
  second.Text(kCredItemUser, "second").Text(kCredItemPassword, "pw2").Bind(&binding);

  const size_t before = sechttp::LiveCertRecords();
  QSecCertificate host{};
  host.flags = kCertFlagHostOwned;
  QSecCertificate* var = &host;
  ASSERT_EQ(kSecOk, httpAuthenticate(first.get(), &var));
  ASSERT_NE(nullptr, host.data);
  EXPECT_NE(nullptr, host.data->cookieTree);
  EXPECT_NE(nullptr, host.data->memCache);
  EXPECT_EQ(before + 1, sechttp::LiveCertRecords());

  ASSERT_EQ(kSecOk, httpAuthenticate(second.get(), &var));  // host.data still set
  EXPECT_EQ(&host, var);
  ASSERT_NE(nullptr, host.data);
  EXPECT_STREQ("second", host.data->loginName);
  EXPECT_STREQ("pw2", host.data->password);
  EXPECT_NE(nullptr, host.data->cookieTree);
  EXPECT_NE(nullptr, host.data->memCache);
  EXPECT_EQ(before + 1, sechttp::LiveCertRecords()) << "the first record was left behind";

  Release(&var);
  EXPECT_EQ(nullptr, host.data);
  EXPECT_EQ(before, sechttp::LiveCertRecords());
}

// The data word of a certificate is the module's only when the module made that record for that
// certificate: anything else the word holds is neither freed, reused nor written.
TEST(Authenticate, DataTheModuleDidNotMakeForTheCertificateIsLeftAlone) {
  const size_t before = sechttp::LiveCertRecords();
  HostCredential cred;
  cred.Text(kCredItemUser, "alice").Text(kCredItemPassword, "pw");
  QSecCertificate owner{};  // a certificate the module did make a record for
  owner.flags = kCertFlagHostOwned;
  QSecCertificate* ownerVar = &owner;
  ASSERT_EQ(kSecOk, httpAuthenticate(cred.get(), &ownerVar));
  HttpCertData* ownersRecord = owner.data;

  HttpCertData hostsOwn;  // the host's bytes, as a record would lie
  memset(&hostsOwn, 0xAB, sizeof hostsOwn);
  struct Case {
    const char* label;
    uint32_t flags;
    HttpCertData* data;
  } cases[] = {
      {"host-owned, the host's own bytes", kCertFlagHostOwned, &hostsOwn},
      {"host-owned, another certificate's record", kCertFlagHostOwned, ownersRecord},
      {"module-made look, the host's own bytes", 0, &hostsOwn},
      {"module-made look, another certificate's record", 0, ownersRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QSecCertificate cert{};
    cert.flags = c.flags;
    cert.data = c.data;
    QSecCertificate* var = &cert;
    // Release first: nothing of the module's, so nothing is touched.
    QSecAcObject obj = {kAcObjectCertificate, 1, &var};
    EXPECT_EQ(kSecOk, httpReleaseObject(&obj));
    EXPECT_EQ(&cert, var);
    EXPECT_EQ(c.data, cert.data);

    const int want = c.flags == kCertFlagHostOwned ? kSecOk : kSecBadArgument;
    EXPECT_EQ(want, httpAuthenticate(cred.get(), &var));
    EXPECT_EQ(&cert, var);
    if (want == kSecOk) {
      EXPECT_NE(c.data, cert.data) << "a record of its own";
      EXPECT_STREQ("alice", cert.data->loginName);
      Release(&var);
    } else {
      EXPECT_EQ(c.data, cert.data);
    }
    HttpCertData untouched;
    memset(&untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(0, memcmp(&untouched, &hostsOwn, sizeof hostsOwn));
    EXPECT_EQ(ownersRecord, owner.data);
    EXPECT_STREQ("alice", owner.data->loginName) << "the other certificate's record stays whole";
  }
  Release(&ownerVar);
  EXPECT_EQ(before, sechttp::LiveCertRecords());
}

TEST(Authenticate, RefusesMissingArguments) {
  EXPECT_EQ(kSecBadArgument, httpAuthenticate(nullptr, nullptr));
  // Not host-owned and without data: not a certificate this module made.
  QSecCertificate stray{};
  QSecCertificate* var = &stray;
  EXPECT_EQ(kSecBadArgument, httpAuthenticate(nullptr, &var));
  EXPECT_EQ(&stray, var);
  EXPECT_EQ(nullptr, stray.data);
}

TEST(Authenticate, ReadsTheCredentialFileWhenGivenNone) {
  fronttest::TempDir dir;
  std::string path = dir.File("users.cred");
  const uint16_t id = sechttp::ModuleId();
  auto add = [&](const char* user, uint16_t moduleId, uint32_t reposId) {
    sechttp::hostrt::CredFields f;
    f.user = user;
    f.password = std::string("pw-") + user;
    f.moduleId = moduleId;
    f.reposId = reposId;
    std::string error;
    ASSERT_TRUE(
        sechttp::hostrt::AppendCredentialFile(path, sechttp::hostrt::MakeCredRecord(f), &error))
        << error;
  };
  add("other-module", static_cast<uint16_t>(id + 1), 7);
  add("other-repos", id, 8);
  add("alice", id, 7);
  _ModuleRq rq{};
  rq.op = kModuleRqSetCredPath;
  rq.inText = path.c_str();
  ASSERT_EQ(kSecOk, httpGetModuleInfo(&rq));

  QSecCertificate host{};
  host.flags = kCertFlagHostOwned;
  host.reposId = 7;  // asks the file for a credential of this repository
  QSecCertificate* var = &host;
  ASSERT_EQ(kSecOk, httpAuthenticate(nullptr, &var));
  EXPECT_STREQ("alice", host.data->loginName);
  EXPECT_STREQ("pw-alice", host.data->password);
  Release(&var);

  host.reposId = 0;  // any repository of this module
  ASSERT_EQ(kSecOk, httpAuthenticate(nullptr, &var));
  EXPECT_STREQ("other-repos", host.data->loginName);
  EXPECT_EQ(8u, host.reposId) << "the binding's repository is stored";
  Release(&var);

  std::string missing = dir.File("missing.cred");
  rq.inText = missing.c_str();
  ASSERT_EQ(kSecOk, httpGetModuleInfo(&rq));
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, httpAuthenticate(nullptr, &cert));
  EXPECT_STREQ("", cert->data->loginName);
  Release(&cert);
}

#ifdef SECHTTP_FAULT_INJECTION
TEST(Authenticate, OutOfMemoryForTheRecordOrTheLoginBlock) {
  HostCredential cred;
  cred.Text(kCredItemUser, "alice").Text(kCredItemPassword, "pw");
  QSecCertificate* cert = nullptr;
  QosFaultArm(1, 0);  // the record
  EXPECT_EQ(kSecNoMemory, httpAuthenticate(cred.get(), &cert));
  QosFaultDisarm();
  EXPECT_EQ(nullptr, cert);

  QosFaultArm(2, 0);  // the login block
  EXPECT_EQ(kSecNoMemory, httpAuthenticate(cred.get(), &cert));
  QosFaultDisarm();
  ASSERT_NE(nullptr, cert) << "the certificate made stays, without login block";
  EXPECT_EQ(nullptr, cert->data->loginName);
  EXPECT_EQ(0u, cert->flags & kCertFlagLogin);
  Release(&cert);
}
#endif

// Front-end log entries captured from the host runtime while it lives.
class CapturedLog {
 public:
  CapturedLog() { QDiagSetCapture(&CapturedLog::Fn, this); }
  ~CapturedLog() { QDiagSetCapture(nullptr, nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  bool Has(const std::string& text) const { return Count(text) > 0; }
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : lines_) n += l == text ? 1 : 0;
    return n;
  }

 private:
  static void Fn(void* ctx, const QDiagEntry* e) {
    if (strcmp(e->unit, "ugw_sec") == 0) static_cast<CapturedLog*>(ctx)->lines_.push_back(e->text);
  }
  std::vector<std::string> lines_;
};

// A repository record without login URL: authentication sets the user up and sends nothing.
TEST(Authenticate, AStoreOrCacheThatCannotBeSetUpIsReportedAndLeftOut) {
  QgwHttpReposAppData repos{};
  repos.keepCookies = 1;
  repos.aclTree = nullptr;  // the access cache refuses to start without its tree
  QSecModuleBinding binding{};
  binding.reposData = &repos;
  HostCredential cred;
  cred.Text(kCredItemUser, "alice").Bind(&binding);
  QSecCertificate* cert = nullptr;
  CapturedLog log;
  ASSERT_EQ(kSecOk, httpAuthenticate(cred.get(), &cert));
  EXPECT_NE(nullptr, cert->data->cookieTree);
  EXPECT_EQ(nullptr, cert->data->memCache);
  EXPECT_TRUE(log.Has("Could not initialize memory cache"));
  EXPECT_FALSE(log.Has("Could not initialize Cookie Tree"));
  Release(&cert);
}

// A FIFO nobody writes to stands for any credential file that does not answer. The login
// reading it must not wait for a writer, and while it runs, the path must stay readable and
// replaceable for everyone else: no module-wide lock is held across the file's I/O.
TEST(Authenticate, ACredentialFileThatBlocksFreezesNoLogin) {
  using std::chrono::seconds;
  fronttest::TempDir dir;
  const std::string fifo = dir.File("users.cred");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  _ModuleRq set{};
  set.op = kModuleRqSetCredPath;
  set.inText = fifo.c_str();
  ASSERT_EQ(kSecOk, httpGetModuleInfo(&set));

  CapturedLog log;
  QSecCertificate host{};
  host.flags = kCertFlagHostOwned;
  QSecCertificate* var = &host;
  std::promise<int> authDone;
  std::future<int> authResult = authDone.get_future();
  std::thread auth([&] { authDone.set_value(httpAuthenticate(nullptr, &var)); });

  // Meanwhile, another thread reads the path (request 4) and sets it again (request 3).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::promise<std::string> pathDone;
  std::future<std::string> pathResult = pathDone.get_future();
  std::thread paths([&] {
    _ModuleRq get{};
    get.op = kModuleRqGetCredPath;
    httpGetModuleInfo(&get);
    const char* seen = reinterpret_cast<const char*>(get.outValue);
    std::string text = seen != nullptr ? seen : "(none)";
    _ModuleRq again = set;
    httpGetModuleInfo(&again);
    pathDone.set_value(text);
  });

  // Generous bounds: both answer in microseconds when nothing waits on the FIFO.
  const bool pathsPrompt = pathResult.wait_for(seconds(5)) == std::future_status::ready;
  const bool authPrompt = authResult.wait_for(seconds(10)) == std::future_status::ready;
  // A reader waiting in open(2) is let go by a writer that comes and goes: end of file.
  while (authResult.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) close(w);
  }
  auth.join();
  paths.join();
  EXPECT_TRUE(authPrompt) << "the authentication waited for a writer of the FIFO";
  EXPECT_TRUE(pathsPrompt) << "requests 3 and 4 waited for the authentication";
  EXPECT_EQ(fifo, pathResult.get());
  EXPECT_EQ(kSecOk, authResult.get());
  ASSERT_NE(nullptr, host.data);
  EXPECT_STREQ("", host.data->loginName) << "no credential is read from a FIFO";
  if (authPrompt) {
    EXPECT_EQ(1u, log.Count(fifo + ": not a regular file (a FIFO); credentials are only read "
                                   "from or written to a regular file"));
  }
  Release(&var);

  std::string gone = dir.File("missing.cred");
  set.inText = gone.c_str();
  EXPECT_EQ(kSecOk, httpGetModuleInfo(&set));
}

#ifdef SECHTTP_FAULT_INJECTION
TEST(Authenticate, OutOfMemoryAfterTheLoginBlockLeavesStoreAndCacheOut) {
  CACLTree acl;
  ASSERT_EQ(kSecOk, acl.Init(nullptr));
  QgwHttpReposAppData repos{};
  repos.keepCookies = 1;
  repos.aclTree = &acl;
  QSecModuleBinding binding{};
  binding.reposData = &repos;
  HostCredential cred;
  cred.Text(kCredItemUser, "alice").Bind(&binding);
  QSecCertificate* cert = nullptr;
  CapturedLog log;
  QosFaultArm(3, 1);  // record and login block succeed, everything after them fails
  int result = httpAuthenticate(cred.get(), &cert);
  QosFaultDisarm();
  EXPECT_EQ(kSecOk, result);
  ASSERT_NE(nullptr, cert);
  EXPECT_STREQ("alice", cert->data->loginName);
  EXPECT_EQ(nullptr, cert->data->cookieTree);
  EXPECT_EQ(nullptr, cert->data->memCache);
  EXPECT_TRUE(log.Has("Could not initialize Cookie Tree"));
  EXPECT_TRUE(log.Has("Could not initialize memory cache"));
  Release(&cert);
}
#endif

TEST(ReleaseObject, AnswersByObjectType) {
  QSecCertificate* none = nullptr;
  QSecCertificate empty{};
  empty.flags = kCertFlagHostOwned;
  QSecCertificate* emptyVar = &empty;
  void* block = malloc(64);
  struct Case {
    const char* label;
    QSecAcObject obj;
    int result;
  } cases[] = {
      {"null data", {kAcObjectCertificate, 1, nullptr}, kSecNotHandled},
      {"document list", {kAcObjectDocList, 1, &none}, kSecNotHandled},
      {"unknown type", {3, 1, &none}, kSecNotHandled},
      {"certificate variable holding null", {kAcObjectCertificate, 1, &none}, kSecOk},
      {"certificate without data", {kAcObjectCertificate, 1, &emptyVar}, kSecOk},
      {"type-64 block", {kAcObjectBlock64, 1, &block}, kSecOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QSecAcObject obj = c.obj;
    EXPECT_EQ(c.result, httpReleaseObject(&obj));
  }
  EXPECT_EQ(nullptr, none);
  EXPECT_EQ(&empty, emptyVar);
  EXPECT_NE(nullptr, block) << "the host's variable is left as it was";
  EXPECT_EQ(kSecBadArgument, httpReleaseObject(nullptr));

  void* block4 = malloc(16);  // released, or the leak checker reports it
  QSecAcObject obj4 = {kAcObjectBlock4, 0, &block4};
  EXPECT_EQ(kSecOk, httpReleaseObject(&obj4));
}

TEST(CheckAccess, ObjectsThatAreNotDocumentLists) {
  QSecCertificate* cert = nullptr;
  unsigned char bits[2] = {0x5A, 0};
  const char* urls[] = {"http://127.0.0.1:1/never"};
  struct Case {
    int32_t type;
    int32_t count;
    void* data;
    int result;
  } cases[] = {
      {kAcObjectCertificate, 1, &cert, kSecOk},
      {kAcObjectBlock64, 1, urls, kSecNotHandled},
      {kAcObjectBlock4, 1, urls, kSecNotHandled},
      {2, 1, urls, kSecOk},
      {kAcObjectDocList, 0, urls, kSecOk},
      {kAcObjectDocList, -3, urls, kSecOk},
      {kAcObjectDocList, 1, nullptr, kSecBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    QSecAcObject obj = {c.type, c.count, c.data};
    EXPECT_EQ(c.result, httpCheckAccess(nullptr, &obj, bits));
    EXPECT_EQ(0x5A, bits[0]) << "no bit changes";
  }
  QSecAcObject list = {kAcObjectDocList, 1, urls};
  EXPECT_EQ(kSecBadArgument, httpCheckAccess(nullptr, &list, nullptr));
  EXPECT_EQ(kSecBadArgument, httpCheckAccess(nullptr, nullptr, bits));
  // A document whose bit is set is not tested: nothing to ask the client.
  bits[0] = 1;
  EXPECT_EQ(kSecOk, httpCheckAccess(nullptr, &list, bits));
  EXPECT_EQ(1, bits[0]);
}

TEST(AccessCheck2, RefusesARecordWithoutConfiguration) {
  EXPECT_EQ(kSecBadArgument,
            httpAccessCheck2(nullptr, nullptr, reinterpret_cast<const unsigned char*>("x")));
  HttpAccessRec rec{};
  EXPECT_EQ(kSecBadArgument,
            httpAccessCheck2(&rec, nullptr, reinterpret_cast<const unsigned char*>("x")));
}

TEST(LoginUrl, DoesNothingWithoutRepositoryOrUrl) {
  QgwHttpReposAppData repos{};
  const unsigned char empty[] = "";
  const unsigned char url[] = "http://127.0.0.1:1/login";
  EXPECT_EQ(kSecOk, loginURL(nullptr, nullptr, url));
  EXPECT_EQ(kSecOk, loginURL(&repos, nullptr, nullptr));
  EXPECT_EQ(kSecOk, loginURL(&repos, nullptr, empty));
}

// The callback as the HTTP client calls it.
struct AuthAnswer {
  int16_t result;
  std::string user;
  std::string pass;
};

AuthAnswer Ask(void* context, uint16_t userSize = 64, uint16_t passSize = 64,
               const char* url = "https://repo.example:8443/docs/a", uint16_t scheme = 0) {
  unsigned char user[64];
  unsigned char pass[64];
  memset(user, '#', sizeof user);
  memset(pass, '#', sizeof pass);
  int16_t r = secVhcAuthFunc(context, nullptr, scheme, reinterpret_cast<const unsigned char*>(url),
                             user, userSize, pass, passSize);
  auto text = [](const unsigned char* b) {
    const void* nul = memchr(b, '\0', 64);
    return nul == nullptr ? std::string(reinterpret_cast<const char*>(b), 64)
                          : std::string(reinterpret_cast<const char*>(b));
  };
  return {r, text(user), text(pass)};
}

// A certificate of a repository whose login page is https://repo.example:8443/login and whose
// cookie page lies on a second origin; the credential brings the cookies, so authentication
// sends no request except the cookie page's, to a closed loopback port.
class RepositoryCert {
 public:
  RepositoryCert() {
    EXPECT_EQ(kSecOk, strings_.Init(nullptr));
    repos_.loginUrl = "https://repo.example:8443/login";
    cookieUrls_[0] = "http://127.0.0.1:1/cookies";
    repos_.cookieUrls = cookieUrls_;
    repos_.numCookieUrls = 1;
    repos_.keepCookies = 1;
    repos_.credCookies = 1;
    repos_.stringsTree = &strings_;
    repos_.settingConnectTimeout = 2000;
    binding_.reposData = &repos_;
    cred_.Text(kCredItemUser, "alice").Text(kCredItemDomain, "CORP").Text(2, "s3cret");
    cred_.Bind(&binding_).Number(kCredItemCookieFlag, 1);
    EXPECT_EQ(kSecOk, httpAuthenticate(cred_.get(), &cert_));
  }
  ~RepositoryCert() { Release(&cert_); }
  QSecCertificate* cert() { return cert_; }

 private:
  CStringsTree strings_;
  const char* cookieUrls_[1];
  QgwHttpReposAppData repos_{};
  QSecModuleBinding binding_{};
  HostCredential cred_;
  QSecCertificate* cert_ = nullptr;
};

TEST(AuthCallback, AnswersTheCertificatesLoginCutToTheBuffers) {
  RepositoryCert rc;
  HttpAuthContext ctx = {rc.cert()};

  struct Case {
    const char* label;
    uint16_t userSize;
    uint16_t passSize;
    const char* user;
    const char* pass;
  } cases[] = {
      {"room enough", 64, 64, "CORP\\alice", "s3cret"},
      {"exact fit", 11, 7, "CORP\\alice", "s3cret"},
      {"one short", 10, 6, "CORP\\alic", "s3cre"},
      {"size 1: terminator only", 1, 1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AuthAnswer a = Ask(&ctx, c.userSize, c.passSize);
    EXPECT_EQ(kSecOk, a.result);
    EXPECT_EQ(c.user, a.user);
    EXPECT_EQ(c.pass, a.pass);
  }
  AuthAnswer untouched = Ask(&ctx, 0, 0);
  EXPECT_EQ(kSecOk, untouched.result);
  EXPECT_EQ(std::string(64, '#'), untouched.user);
  EXPECT_EQ(std::string(64, '#'), untouched.pass);
}

TEST(AuthCallback, OffersTheLoginOnlyToTheRepositorysOrigins) {
  RepositoryCert rc;
  HttpAuthContext ctx = {rc.cert()};
  struct Case {
    const char* label;
    const char* url;
    uint16_t scheme;
    bool offered;
  } cases[] = {
      {"login origin", "https://repo.example:8443/docs/a", kHttpAuthBasic, true},
      {"login origin, any letter case", "HTTPS://Repo.EXAMPLE:8443/x", kHttpAuthDigest, true},
      {"cookie page origin", "http://127.0.0.1:1/other?q=1", kHttpAuthNtlm, true},
      {"another port", "https://repo.example:9443/docs/a", kHttpAuthBasic, false},
      {"another host", "https://evil.example:8443/docs/a", kHttpAuthBasic, false},
      {"parent domain", "https://example:8443/", kHttpAuthBasic, false},
      {"plain HTTP to the HTTPS host", "http://repo.example:8443/docs/a", kHttpAuthBasic, false},
      {"plain HTTP, default port", "http://repo.example/docs/a", kHttpAuthBasic, false},
      {"user information before the host", "https://evil@repo.example:8443/", kHttpAuthBasic,
       false},
      {"repository as user information", "https://repo.example:8443@evil.example/", kHttpAuthBasic,
       false},
      {"backslash in the authority", "https://repo.example:8443\\@evil.example/", kHttpAuthBasic,
       false},
      {"percent-encoded host", "https://repo%2eexample:8443/", kHttpAuthBasic, false},
      {"not http", "ftp://repo.example:8443/", kHttpAuthBasic, false},
      {"proxy challenge from the repository", "https://repo.example:8443/docs/a",
       kHttpAuthBasic | kHttpAuthProxy, false},
      {"no URL", nullptr, kHttpAuthBasic, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AuthAnswer a = Ask(&ctx, 64, 64, c.url, c.scheme);
    EXPECT_EQ(c.offered ? kSecOk : kSecNotAccessible, a.result);
    EXPECT_EQ(c.offered ? "CORP\\alice" : "", a.user);
    EXPECT_EQ(c.offered ? "s3cret" : "", a.pass);
  }
}

TEST(AuthCallback, NothingWithoutARepositoryCertificateOrDataAndRefusalWithoutContext) {
  HostCredential cred;
  cred.Text(kCredItemUser, "alice").Text(2, "s3cret");
  QSecCertificate* cert = nullptr;
  ASSERT_EQ(kSecOk, httpAuthenticate(cred.get(), &cert));
  HttpAuthContext noRepository = {cert};
  HttpAuthContext noCert = {nullptr};
  QSecCertificate bare{};
  HttpAuthContext noData = {&bare};
  CapturedLog log;
  for (HttpAuthContext* ctx : {&noRepository, &noRepository, &noCert, &noData}) {
    AuthAnswer a = Ask(ctx);
    EXPECT_EQ(kSecNotAccessible, a.result);
    EXPECT_EQ("", a.user);
    EXPECT_EQ("", a.pass);
  }
  EXPECT_EQ(1u, log.Count("No repository for this user: credentials are offered to no server"));
  AuthAnswer refused = Ask(nullptr);
  EXPECT_EQ(kSecBadArgument, refused.result);
  EXPECT_EQ(std::string(64, '#'), refused.user);
  Release(&cert);
}

}  // namespace
