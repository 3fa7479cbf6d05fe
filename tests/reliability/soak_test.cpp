// Concurrency soak: 32 threads, each authenticating its own user against the embedded
// repository server, checking access for a few hundred documents, recording the answers in its
// access cache, building Cookie headers, and releasing, over and over for a bounded time.
// Half of the users get cookie stores; all of them share the repository's strings tree and ACL
// tree, and every fourth reads its credential from the credential file (module-wide path lock,
// unpacker, repository registry). Every answer must be what the server's permissions say; a
// thread that does not finish within the bound is reported as a deadlock. Races are
// ThreadSanitizer's to find (tsan preset), leaks LeakSanitizer's (asan preset).
//
// SECHTTP_SOAK_SECONDS sets the duration (default 20; CI runs 60 under tsan, longer by hand).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache/memory_cache.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "front/module_entry.h"
#include "front/ugw_sec.h"
#include "host/host_abi.h"
#include "host/host_http.h"
#include "hostrt/cred_file.h"
#include "hostrt/diag_control.h"
#include "hostrt/repos_registry.h"
#include "qos/qos_heap.h"
#include "reliability/repo_fixture.h"

namespace {

using reltest::HostCredential;
using reltest::Repository;
namespace rs = sechttp::reposerver;
namespace hr = sechttp::hostrt;

// 32 threads: the host's thread pools run a few dozen threads per gateway.
constexpr int kThreads = 32;
// Documents of the repository; each iteration checks kChecksPerRound of them.
constexpr int kDocuments = 400;
constexpr int kChecksPerRound = 250;
constexpr int kDefaultSeconds = 20;
// Time a thread may still need after the deadline to finish its round (250 tests of a few
// milliseconds each, slower under ThreadSanitizer) before it counts as hung.
constexpr int kGraceSeconds = 120;
// Seconds a request may take (see Soak::Prepare).
constexpr uint32_t kRequestSeconds = 30;
// Repository identifiers of the users who read their credential from the file.
constexpr uint32_t kFileReposBase = 100;

int SoakSeconds() {
  const char* v = getenv("SECHTTP_SOAK_SECONDS");
  if (v == nullptr || *v == '\0') return kDefaultSeconds;
  const int n = atoi(v);
  return n > 0 ? n : kDefaultSeconds;
}

std::string UserName(int u) { return "user" + std::to_string(u); }
std::string Password(int u) { return "soak-secret-" + std::to_string(u * 7919 % 1000); }
// Every password has this in it: no log line may.
constexpr char kSecretMark[] = "soak-secret-";
bool MayRead(int user, int doc) { return (doc + user) % 4 != 0; }
bool KeepsCookies(int user) { return user % 2 == 0; }
bool FromFile(int user) { return user % 4 == 3; }

reltest::Layout SoakLayout() {
  reltest::Layout l;
  for (int u = 0; u < kThreads; ++u) l.users.push_back({UserName(u), Password(u), "", false});
  l.documents = kDocuments;
  for (int d = 0; d < kDocuments; ++d) {
    std::vector<std::string> readers;
    for (int u = 0; u < kThreads; ++u) {
      if (MayRead(u, d)) readers.push_back(UserName(u));
    }
    l.readers.push_back(readers);
  }
  return l;
}

// What every thread counted, and the first few problems it met.
struct Tally {
  std::atomic<long> rounds{0};
  std::atomic<long> checks{0};
  std::atomic<long> problems{0};
  std::mutex lock;  // guards notes
  std::vector<std::string> notes;

  void Problem(const std::string& what) {
    problems++;
    std::lock_guard<std::mutex> guard(lock);
    if (notes.size() < 20) notes.push_back(what);
  }
};

// Why the module decided each document of the calling thread's check in progress: the host's
// decision sink writes it, a wrong answer is reported with it.
thread_local std::vector<std::string>* tReasons = nullptr;

void NoteDecision(void*, const QSecCertificate*, const QSecAcObject*, int32_t index,
                  const QSecDecision* decision) {
  if (tReasons == nullptr || index < 0 || static_cast<size_t>(index) >= tReasons->size()) return;
  std::string& why = (*tReasons)[static_cast<size_t>(index)];
  why = decision->reasonText != nullptr ? decision->reasonText : "";
  why += " (status " + std::to_string(decision->status) + ", " +
         std::to_string(decision->elapsedMs) + " ms)";
}

class Soak {
 public:
  Soak() : repo_(SoakLayout()) {}

  bool Prepare() {
    if (!repo_.ok()) return false;
    // 32 users with 16 tests in flight each hold about 500 connections, a thread each in the
    // repository server. Under ThreadSanitizer on a loaded machine an answer then takes seconds,
    // and a test that times out is rightly hidden but is not what the soak looks for (a wrong
    // answer, a race, a secret in the log): a request may take half a minute here.
    repo_.repos()->settingTimeout = kRequestSeconds;
    // The users without cookie stores use a second record of the same repository: same
    // server, same strings tree and ACL tree.
    noCookies_ = *repo_.repos();
    noCookies_.keepCookies = 0;
    noCookiesBinding_ = *repo_.binding();
    noCookiesBinding_.reposData = &noCookies_;
    // And the same policy (the repository's generous check budget).
    QHostReposSetPolicy(&noCookies_, QgwHttpReposGetPolicy(repo_.repos()));

    path_ = dir_.File("credentials");
    for (int u = 0; u < kThreads; ++u) {
      if (!FromFile(u)) continue;
      hr::CredFields f;
      f.user = UserName(u);
      f.password = Password(u);
      f.moduleId = reltest::kModuleId;
      f.reposId = kFileReposBase + static_cast<uint32_t>(u);
      std::string error;
      if (!hr::AppendCredentialFile(path_, hr::MakeCredRecord(f), &error)) {
        ADD_FAILURE() << error;
        return false;
      }
      QgwHttpReposAppData* record = KeepsCookies(u) ? repo_.repos() : &noCookies_;
      if (QHostReposRegister(f.reposId, record) != 0) return false;
    }
    QSecAuthModule* table = nullptr;
    httpGetSecurityModule(&table, reltest::kModuleId);
    _ModuleRq rq{};
    rq.op = kModuleRqSetCredPath;
    rq.inText = path_.c_str();
    if (httpGetModuleInfo(&rq) != 0) return false;
    QSecDecisionSink sink{&NoteDecision, nullptr};
    rq.op = kModuleRqSetDecisionSink;
    rq.inText = reinterpret_cast<const char*>(&sink);
    return httpGetModuleInfo(&rq) == 0;
  }

  void Finish() {
    _ModuleRq rq{};
    rq.op = kModuleRqSetCredPath;
    rq.inText = nullptr;
    httpGetModuleInfo(&rq);
    rq.op = kModuleRqSetDecisionSink;
    httpGetModuleInfo(&rq);
    QHostReposClear();
  }

  // One thread's work until `deadline`.
  void Run(int user, std::chrono::steady_clock::time_point deadline) {
    HostCredential cred;
    cred.Text(kCredItemUser, UserName(user)).Text(kCredItemPassword, Password(user));
    cred.Bind(KeepsCookies(user) ? repo_.binding() : &noCookiesBinding_);
    const std::vector<std::string>& urls = repo_.documentUrls();
    std::vector<const char*> texts;
    for (const std::string& u : urls) texts.push_back(u.c_str());
    int offset = (user * 37) % kDocuments;

    // At least one round, however late the thread started.
    do {
      const std::string who = UserName(user) + " round " + std::to_string(tally_.rounds.load());
      QSecCertificate hostCert{};
      QSecCertificate* cert = nullptr;
      int rc;
      if (FromFile(user)) {
        hostCert.flags = kCertFlagHostOwned;
        hostCert.reposId = kFileReposBase + static_cast<uint32_t>(user);
        cert = &hostCert;
        rc = httpAuthenticate(nullptr, &cert);
      } else {
        rc = httpAuthenticate(cred.get(), &cert);
      }
      if (rc != 0 || cert == nullptr || cert->data == nullptr) {
        tally_.Problem(who + ": authentication answered " + std::to_string(rc));
        return;
      }
      if (strcmp(cert->data->loginName, UserName(user).c_str()) != 0) {
        tally_.Problem(who + ": certificate of " + cert->data->loginName);
      }
      CheckCookies(user, cert, who);

      // A window of the documents, wrapping around, so threads overlap on different ones.
      std::vector<const char*> window;
      std::vector<int> docs;
      for (int i = 0; i < kChecksPerRound; ++i) {
        const int d = (offset + i) % kDocuments;
        docs.push_back(d);
        window.push_back(texts[d]);
      }
      offset = (offset + 61) % kDocuments;
      std::vector<unsigned char> bits((window.size() + 7) / 8, 0);
      QSecAcObject list = {kAcObjectDocList, static_cast<int32_t>(window.size()), window.data()};
      std::vector<std::string> reasons(window.size());
      tReasons = &reasons;
      if (httpCheckAccess(cert, &list, bits.data()) != 0) tally_.Problem(who + ": check failed");
      tReasons = nullptr;
      CMemoryCache* cache = cert->data->memCache;
      for (size_t i = 0; i < docs.size(); ++i) {
        const bool visible = (bits[i / 8] >> (i % 8)) & 1;
        if (visible != MayRead(user, docs[i])) {
          tally_.Problem(who + ": document " + std::to_string(docs[i]) +
                         (visible ? " visible: " : " hidden: ") + reasons[i]);
        }
        if (cache != nullptr) {
          const auto* url = reinterpret_cast<const unsigned char*>(window[i]);
          cache->AddEntry(nullptr, sechttp::kCacheKeyUrl, url, visible ? 1 : 0);
          const int cached = cache->HasAccess(nullptr, sechttp::kCacheKeyUrl, url);
          if (cached != (visible ? sechttp::kCacheAllowed : sechttp::kCacheDenied)) {
            tally_.Problem(who + ": cache answered " + std::to_string(cached));
          }
        }
      }
      tally_.checks += static_cast<long>(docs.size());

      QSecAcObject release = {kAcObjectCertificate, 1, &cert};
      if (httpReleaseObject(&release) != 0) tally_.Problem(who + ": release failed");
      tally_.rounds++;
    } while (std::chrono::steady_clock::now() < deadline);
  }

  Tally& tally() { return tally_; }
  Repository& repo() { return repo_; }

 private:
  void CheckCookies(int user, QSecCertificate* cert, const std::string& who) {
    CCookieTree* tree = cert->data->cookieTree;
    if (!KeepsCookies(user)) {
      if (tree != nullptr) tally_.Problem(who + ": a store where none was configured");
      return;
    }
    if (tree == nullptr) {
      tally_.Problem(who + ": no cookie store");
      return;
    }
    CHTTPParser parser;
    parser.Init(nullptr, repo_.strings());
    unsigned char* header = nullptr;
    parser.GetCookieReqHeader(nullptr, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                              reinterpret_cast<const unsigned char*>("/docs/d1"), tree, &header, 0);
    bool malformed = false;
    std::set<std::string> names;
    for (const std::string& pair : reltest::CookiePairs(header, &malformed)) {
      names.insert(pair.substr(0, pair.find('=')));
    }
    QosHeapFree(nullptr, header);
    const std::set<std::string> want = {reltest::kSessionCookie, "prefs", "lang"};
    if (malformed || names != want) tally_.Problem(who + ": wrong cookies");
  }

  reltest::TempDir dir_;
  Repository repo_;
  QgwHttpReposAppData noCookies_{};
  QSecModuleBinding noCookiesBinding_{};
  std::string path_;
  Tally tally_;
};

// Log lines of the soak, counted and searched for secrets (the capture is serialized). The
// first few are kept: when an answer is wrong, they say why the module decided it.
struct LogWatch {
  static constexpr size_t kKept = 20;
  long lines = 0;
  long secrets = 0;
  std::vector<std::string> first;
  static void Fn(void* ctx, const QDiagEntry* e) {
    auto* w = static_cast<LogWatch*>(ctx);
    w->lines++;
    if (strstr(e->formatted, kSecretMark) != nullptr) {
      w->secrets++;
    } else if (w->first.size() < kKept) {
      w->first.push_back(e->formatted);
    }
  }
};

TEST(SoakTest, ManyUsersAuthenticateCheckAndRelease) {
  // Failures only (users without a store cannot reach the cookie URL that needs the session,
  // one line per round); detail would be tens of thousands of lines.
  QDiagSetLevel(kLogLevelFailure);
  LogWatch watch;
  QDiagSetCapture(&LogWatch::Fn, &watch);
  Soak soak;
  ASSERT_TRUE(soak.Prepare());
  const int seconds = SoakSeconds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int u = 0; u < kThreads; ++u) {
    threads.emplace_back([&soak, &finished, u, deadline] {
      soak.Run(u, deadline);
      finished++;
    });
  }
  const bool ended = reltest::Eventually([&] { return finished.load() == kThreads; },
                                         (seconds + kGraceSeconds) * 1000);
  if (!ended) {
    // A hung thread cannot be joined; report what is known and stop the process.
    fprintf(stderr, "soak: %d of %d threads still running %d s after the deadline\n",
            kThreads - finished.load(), kThreads, kGraceSeconds);
    abort();
  }
  for (std::thread& t : threads) t.join();
  soak.Finish();
  QDiagSetCapture(nullptr, nullptr);
  EXPECT_EQ(0, watch.secrets) << "a password reached the log";

  Tally& tally = soak.tally();
  for (const std::string& note : tally.notes) ADD_FAILURE() << note;
  EXPECT_EQ(0, tally.problems.load());
  if (tally.problems.load() != 0) {
    for (const std::string& line : watch.first) fprintf(stderr, "soak log: %s\n", line.c_str());
  }
  EXPECT_GE(tally.rounds.load(), kThreads) << "every thread finishes at least one round";
  RecordProperty("rounds", static_cast<int>(tally.rounds.load()));
  RecordProperty("checks", static_cast<int>(tally.checks.load()));
  printf("soak: %ld rounds, %ld access checks, %ld log lines in %d s by %d threads\n",
         tally.rounds.load(), tally.checks.load(), watch.lines, seconds, kThreads);
}

}  // namespace
