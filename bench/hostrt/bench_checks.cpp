// Checks of a 1,000-document result list as a search host runs them, each beside its peer in
// the same run:
//   BM_CurlReusedHandle      libcurl, one easy handle, one request after another (the floor)
//   BM_CurlMulti             libcurl's multi interface, 16 reused easy handles in flight
//   BM_ModuleCheck           httpCheckAccess through the dlopen'd module, in flight 16 or 1
//   BM_ModuleCachedCheck     httpCheckAccess of a list the user's access cache already knows
//   BM_CurlUsers             16 threads, each a libcurl handle of its own, each the whole list
//   BM_ModuleUsers           16 threads, each a certificate of its own user, each the whole list
//   BM_CurlDigest            libcurl, one handle, Digest (it keeps the nonce across requests)
//   BM_ModuleDigest          httpCheckAccess against a Digest repository, in flight 16 or 1
//   BM_ModuleStuckServer     a list with documents on a server that never answers, 1 s budget
// Basic rows run against nginx (the test suite's fixture, {PLAIN} htpasswd entries so the
// server's hashing does not hide the client's cost, access log off); the Digest rows against
// the embedded repository server, run in a child process so that the CPU counters hold the
// client alone. Counters: checks per second (items_per_second, wall clock), the process's CPU per
// check in microseconds (cpu_us_per_check), the requests the servers answered per check
// (req_per_check), and the connections nginx accepted per timed iteration (conns_per_iter).
// Every row checks the list once before timing (connections, challenges and caches warm up, as
// they are for a host that checks result page after result page) and fails when a document it
// must see is not visible.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "host/host_abi.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/repos_registry.h"
#include "reposerver/repo_server.h"
#include "support/nginx_fixture.h"
#include "support/scripted_server.h"

namespace {

namespace rs = sechttp::reposerver;
using sechttp::bench::Module;
using sechttp::bench::ProcessCpuSeconds;
using sechttp::bench::UserCertificate;
using sechttp::testsupport::NginxFixture;
using sechttp::testsupport::NginxOptions;

constexpr int kDocuments = 1000;
// Users checking at once in the many-users rows: a gateway's worker pool under a burst of
// queries.
constexpr int kUsers = 16;
// Requests libcurl's multi peer keeps in flight: the module's default limit.
constexpr long kCurlInFlight = 16;
// The stuck-server row: its budget, and one document in this many on the silent server. The call
// may return as far past the budget as the host runtime's batch promises.
constexpr uint32_t kStuckBudgetMs = 1000;
constexpr int kStuckEvery = 100;
constexpr uint32_t kGraceMs = sechttp::hostrt::kBatchGraceMs;
// A cache time-out longer than any run: the cached row's answers never expire.
constexpr uint32_t kLongCacheSeconds = 24 * 60 * 60;

// CPU a process other than this one used so far (all its threads), in seconds, from
// /proc/PID/stat (clock ticks, so 10 ms steps: meaningful over a row's whole timing only).
// -1 when it cannot be read.
double OtherProcessCpuSeconds(pid_t pid) {
  if (pid <= 0) return -1;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The command's name may hold blanks and parentheses: the fields start after the last ')'.
  const char* p = strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  if (p == nullptr || sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                             &utime, &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process whose command line holds `text` (the nginx fixture's own folder), or -1.
pid_t FindProcess(const std::string& text) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid == getpid()) continue;
    FILE* f = fopen(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), "r");
    if (f == nullptr) continue;
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\0') buf[i] = ' ';
    }
    buf[n] = '\0';
    if (strstr(buf, text.c_str()) != nullptr) {
      found = static_cast<pid_t>(pid);
      break;
    }
  }
  closedir(proc);
  return found;
}

std::string UserName(int i) { return "bench" + std::to_string(i); }
std::string PasswordOf(int i) { return "bench-password-" + std::to_string(i); }

// ---- Servers ---------------------------------------------------------------------------------

// One nginx for the whole run: kUsers users, the documents of the result list.
struct BasicRepository {
  BasicRepository() {
    NginxOptions o;
    o.users.clear();
    for (int i = 0; i < kUsers; ++i) o.users.push_back({UserName(i), PasswordOf(i), true});
    o.accessLog = false;
    for (int i = 0; i < kDocuments; ++i) {
      o.documents.emplace_back("/protected/doc" + std::to_string(i) + ".html", "d\n");
    }
    nginx = std::make_unique<NginxFixture>(o);
    if (!NginxFixture::Available()) {
      error = "nginx is not installed";
      return;
    }
    ok = nginx->Start(&error);
    if (ok) pid = FindProcess(nginx->dir());
    for (int i = 0; i < kDocuments; ++i) {
      urls.push_back(nginx->Url("/protected/doc" + std::to_string(i) + ".html"));
    }
  }
  std::unique_ptr<NginxFixture> nginx;
  pid_t pid = -1;  // nginx's process, for its CPU
  bool ok = false;
  std::string error;
  std::vector<std::string> urls;
};

std::unique_ptr<BasicRepository> gBasic;

BasicRepository& Basic() {
  if (!gBasic) gBasic = std::make_unique<BasicRepository>();
  return *gBasic;
}

// The embedded repository server with one Digest user, in a child process forked before the
// benchmark makes any thread. The parent asks it for its counters over a pipe: it writes 'c'
// and reads back "REQUESTS CHALLENGES\n"; end of input stops the server.
class DigestRepository {
 public:
  static constexpr char kUser[] = "digest-user";
  static constexpr char kPassword[] = "digest-password";

  // Forks the server; false with *error set when it does not come up.
  bool Start(std::string* error) {
    int toChild[2], toParent[2];
    if (pipe(toChild) != 0 || pipe(toParent) != 0) {
      *error = "pipe failed";
      return false;
    }
    pid_ = fork();
    if (pid_ < 0) {
      *error = "fork failed";
      return false;
    }
    if (pid_ == 0) {
      close(toChild[1]);
      close(toParent[0]);
      Serve(toChild[0], toParent[1]);
    }
    close(toChild[0]);
    close(toParent[1]);
    command_ = toChild[1];
    reply_ = toParent[0];
    std::string line;
    if (!ReadLine(&line) || sscanf(line.c_str(), "port %hu", &port_) != 1) {
      *error = "repository server: " + line;
      return false;
    }
    for (int i = 0; i < kDocuments; ++i) urls_.push_back(Url("/docs/d" + std::to_string(i)));
    return true;
  }
  ~DigestRepository() {
    if (command_ >= 0) close(command_);
    if (reply_ >= 0) close(reply_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  bool running() const { return port_ != 0; }
  pid_t pid() const { return pid_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::vector<std::string>& urls() const { return urls_; }

  // Requests answered so far, and how many of them were 401 challenges.
  bool Counters(uint64_t* requests, uint64_t* challenges) {
    if (write(command_, "c", 1) != 1) return false;
    std::string line;
    unsigned long long r = 0, c = 0;
    if (!ReadLine(&line) || sscanf(line.c_str(), "%llu %llu", &r, &c) != 2) return false;
    *requests = r;
    if (challenges != nullptr) *challenges = c;
    return true;
  }

 private:
  [[noreturn]] static void Serve(int commands, int replies) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    rs::Config config;
    config.auth = rs::AuthScheme::kDigest;
    config.users = {{kUser, kPassword, "", false}};
    config.routes.push_back(rs::LoginUrl("/login"));
    for (int i = 0; i < kDocuments; ++i) {
      config.routes.push_back(rs::Document("/docs/d" + std::to_string(i)));
    }
    std::string text;
    {
      rs::RepoServer server(config);
      std::string error;
      if (server.Start(&error)) {
        text = "port " + std::to_string(server.port()) + "\n";
      } else {
        text = error + "\n";
      }
      Send(replies, text);
      char c = 0;
      while (read(commands, &c, 1) == 1) {
        std::map<int, size_t> statuses = server.StatusCounts();
        Send(replies,
             std::to_string(server.TotalRequests()) + " " + std::to_string(statuses[401]) + "\n");
      }
      server.Stop();
    }
    _exit(0);
  }
  static void Send(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  bool ReadLine(std::string* line) {
    line->clear();
    char c = 0;
    while (read(reply_, &c, 1) == 1) {
      if (c == '\n') return true;
      line->push_back(c);
    }
    return false;
  }

  pid_t pid_ = -1;
  int command_ = -1;
  int reply_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> urls_;
};

DigestRepository gDigest;
std::string gDigestError = "the repository server was not started";

// ---- The host's side ---------------------------------------------------------------------------

// A repository as a host configures it for the module: the record with its URL index and
// strings tree, the policy the host runtime keeps for it (in-flight limit, budget, more
// origins), and a binding naming it. No cookie store, as the libcurl peers keep none. Removes
// the policy when destroyed.
class HostRepository {
 public:
  HostRepository(const std::string& loginUrl, uint32_t maxInFlight, uint32_t cacheSeconds = 0,
                 uint32_t budgetMs = 0, std::vector<std::string> origins = {})
      : loginUrl_(loginUrl), origins_(std::move(origins)) {
    strings_.Init(nullptr);
    acl_.Init(nullptr);
    record.aclTree = &acl_;
    record.stringsTree = &strings_;
    record.loginUrl = loginUrl_.c_str();
    record.settingTimeout = 10;
    // 0 empties the user's access cache at each call: every document is asked afresh, and the
    // answers are still written to the cache as a host's would be.
    record.cacheTimeout = cacheSeconds;
    for (const std::string& o : origins_) originPtrs_.push_back(o.c_str());
    policy_.origins = originPtrs_.empty() ? nullptr : originPtrs_.data();
    policy_.numOrigins = static_cast<int32_t>(originPtrs_.size());
    policy_.maxInFlight = maxInFlight;
    policy_.checkBudgetMs = budgetMs;
    policyResult_ = QHostReposSetPolicy(&record, &policy_);
    binding.reposId = 1;
    binding.reposData = &record;
  }
  ~HostRepository() { QHostReposSetPolicy(&record, nullptr); }
  HostRepository(const HostRepository&) = delete;
  HostRepository& operator=(const HostRepository&) = delete;

  bool ok() const { return policyResult_ == 0; }

  QgwHttpReposAppData record{};
  QSecModuleBinding binding{};

 private:
  CStringsTree strings_;
  CACLTree acl_;
  std::string loginUrl_;
  std::vector<std::string> origins_;
  std::vector<const char*> originPtrs_;
  QgwHttpReposPolicy policy_{};
  int policyResult_ = -1;
};

// A result list as the host hands it to httpCheckAccess, with its bits.
class ResultList {
 public:
  explicit ResultList(const std::vector<std::string>& urls) {
    for (const std::string& u : urls) ptrs_.push_back(u.c_str());
    object_ = {kAcObjectDocList, static_cast<int32_t>(ptrs_.size()), ptrs_.data()};
    bits_.resize((ptrs_.size() + 7) / 8);
  }
  // Clears the bits and checks the list as the certificate's user.
  int Check(QSecAuthModule* fns, QSecCertificate* cert) {
    std::fill(bits_.begin(), bits_.end(), 0);
    return fns->checkAccess(cert, &object_, bits_.data());
  }
  bool Visible(size_t i) const { return (bits_[i / 8] & (1u << (i % 8))) != 0; }
  // Documents of the list not visible after the last check.
  size_t Hidden() const {
    size_t n = 0;
    for (size_t i = 0; i < ptrs_.size(); ++i) n += Visible(i) ? 0 : 1;
    return n;
  }

 private:
  std::vector<const char*> ptrs_;
  QSecAcObject object_{};
  std::vector<unsigned char> bits_;
};

// The host's decision sink: keeps, for the checking thread, the first decision of a call that
// left a document hidden, so that a failed row says why. A visible decision costs one compare.
struct HiddenDecision {
  int32_t index = -1;
  std::string reason;
};
thread_local HiddenDecision tHidden;

void OnDecision(void*, const QSecCertificate*, const QSecAcObject*, int32_t index,
                const QSecDecision* d) {
  if (d->verdict == kDecisionVisible || tHidden.index >= 0) return;
  tHidden.index = index;
  tHidden.reason = d->reasonText != nullptr ? d->reasonText : "";
}

bool InstallDecisionSink(QSecAuthModule* fns) {
  QSecDecisionSink sink{&OnDecision, nullptr};
  _ModuleRq rq{};
  rq.op = kModuleRqSetDecisionSink;
  rq.inText = reinterpret_cast<const char*>(&sink);
  return fns->getModuleInfo(&rq) == kSecOk;
}

// Checks the list and says which documents were missed.
bool CheckAll(QSecAuthModule* fns, QSecCertificate* cert, ResultList* list, std::string* why) {
  tHidden.index = -1;
  if (list->Check(fns, cert) != kSecOk) {
    *why = "httpCheckAccess failed";
    return false;
  }
  size_t hidden = list->Hidden();
  if (hidden == 0) return true;
  *why = std::to_string(hidden) + " of " + std::to_string(kDocuments) +
         " documents not visible; the first, " + std::to_string(tHidden.index) + ": " +
         tHidden.reason;
  return false;
}

// ---- Measuring ---------------------------------------------------------------------------------

// Requests a row's servers answered so far and the CPU their process used; for nginx the
// connections it accepted, for the Digest repository the challenges (401) among the requests.
struct ServerCounts {
  uint64_t requests = 0;
  double cpuSeconds = -1;
  uint64_t connections = 0;
  uint64_t challenges = 0;
  bool nginx = false;
};
using CountFn = std::function<bool(ServerCounts*)>;

CountFn NginxCounts() {
  return [](ServerCounts* c) {
    c->nginx = true;
    c->cpuSeconds = OtherProcessCpuSeconds(Basic().pid);
    return Basic().nginx->Counters(&c->requests, &c->connections);
  };
}

CountFn DigestCounts() {
  return [](ServerCounts* c) {
    c->cpuSeconds = OtherProcessCpuSeconds(gDigest.pid());
    return gDigest.Counters(&c->requests, &c->challenges);
  };
}

// Runs `body` (one check of everything an iteration checks, `checksPerIteration` documents)
// once before timing, then in the timing loop, and sets the counters common to every row.
// Answers the requests the servers answered during the timing, or -1 when the row failed.
template <typename Body>
int64_t Run(benchmark::State& state, const CountFn& count, int64_t checksPerIteration, Body body) {
  std::string why;
  ServerCounts before, after;
  if (!body(&why)) {
    state.SkipWithError(("the first check: " + why).c_str());
    return -1;
  }
  if (!count(&before)) {
    state.SkipWithError("cannot read the server's counters");
    return -1;
  }
  double cpu0 = ProcessCpuSeconds();
  int64_t checks = 0;
  for (auto _ : state) {
    if (!body(&why)) {
      state.SkipWithError(why.c_str());
      return -1;
    }
    checks += checksPerIteration;
  }
  double cpu = ProcessCpuSeconds() - cpu0;
  if (!count(&after)) {
    state.SkipWithError("cannot read the server's counters");
    return -1;
  }
  auto requests = static_cast<int64_t>(after.requests - before.requests);
  state.SetItemsProcessed(checks);
  state.counters["cpu_us_per_check"] = 1e6 * cpu / static_cast<double>(checks);
  state.counters["req_per_check"] = static_cast<double>(requests) / static_cast<double>(checks);
  if (before.cpuSeconds >= 0 && after.cpuSeconds >= 0) {
    state.counters["server_cpu_us_per_check"] =
        1e6 * (after.cpuSeconds - before.cpuSeconds) / static_cast<double>(checks);
  }
  if (after.nginx) {
    state.counters["conns_per_iter"] =
        benchmark::Counter(static_cast<double>(after.connections - before.connections),
                           benchmark::Counter::kAvgIterations);
  } else {
    state.counters["challenges"] = static_cast<double>(after.challenges - before.challenges);
  }
  return requests;
}

// Threads that each run their part of an iteration together: the benchmark's thread starts them
// all and waits for the last, so an iteration lasts as long as its slowest part.
class Crew {
 public:
  using Job = std::function<bool(int index, std::string* why)>;

  Crew(int size, Job job) : job_(std::move(job)) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    go_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // Every thread runs its job once; false with the first failure in *why.
  bool Run(std::string* why) {
    std::unique_lock<std::mutex> hold(lock_);
    failure_.clear();
    busy_ = static_cast<int>(threads_.size());
    ++round_;
    go_.notify_all();
    done_.wait(hold, [this] { return busy_ == 0; });
    if (failure_.empty()) return true;
    *why = failure_;
    return false;
  }

 private:
  void Loop(int index) {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> hold(lock_);
        go_.wait(hold, [&] { return stop_ || round_ != seen; });
        if (stop_) return;
        seen = round_;
      }
      std::string why;
      bool ok = job_(index, &why);
      std::lock_guard<std::mutex> hold(lock_);
      if (!ok && failure_.empty()) failure_ = "thread " + std::to_string(index) + ": " + why;
      if (--busy_ == 0) done_.notify_one();
    }
  }

  Job job_;
  std::mutex lock_;  // guards the fields below
  std::condition_variable go_;
  std::condition_variable done_;
  uint64_t round_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  std::string failure_;
  std::vector<std::thread> threads_;  // last: started once the fields above exist
};

bool SkipWithoutNginx(benchmark::State& state) {
  if (Basic().ok) return false;
  state.SkipWithError(Basic().error.c_str());
  return true;
}

bool SkipWithoutModule(benchmark::State& state) {
  static const bool ready =
      Module::Get().fns() != nullptr && InstallDecisionSink(Module::Get().fns());
  if (ready) return false;
  state.SkipWithError("cannot load " SECHTTP_MODULE_PATH " or give it the decision sink");
  return true;
}

// One handle checks `urls` one after another.
bool CheckWithHandle(CURL* h, const std::vector<std::string>& urls, const char* user,
                     const char* password, unsigned long authBits, std::string* why) {
  for (const std::string& url : urls) {
    sechttp::bench::HeadOptions(h, url, user, password, authBits);
    if (!sechttp::bench::Succeeded(h, curl_easy_perform(h))) {
      *why = "libcurl: " + url + " did not answer 200";
      return false;
    }
  }
  return true;
}

// ---- One user ---------------------------------------------------------------------------------

void BM_CurlReusedHandle(benchmark::State& state) {
  if (SkipWithoutNginx(state)) return;
  CURL* h = curl_easy_init();
  const std::string user = UserName(0), password = PasswordOf(0);
  Run(state, NginxCounts(), kDocuments, [&](std::string* why) {
    return CheckWithHandle(h, Basic().urls, user.c_str(), password.c_str(), CURLAUTH_BASIC, why);
  });
  curl_easy_cleanup(h);
}

// One multi handle, kCurlInFlight easy handles each reused for the next document as soon as
// its request ends, at most kCurlInFlight connections to the server.
void BM_CurlMulti(benchmark::State& state) {
  if (SkipWithoutNginx(state)) return;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, kCurlInFlight);
  // The connection cache's default size follows the handles added, which falls as the list's
  // last requests end: it would close connections the next check needs.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kCurlInFlight);
  std::vector<CURL*> handles;
  for (long i = 0; i < kCurlInFlight; ++i) handles.push_back(curl_easy_init());
  const std::string user = UserName(0), password = PasswordOf(0);
  const std::vector<std::string>& urls = Basic().urls;
  Run(state, NginxCounts(), kDocuments, [&](std::string* why) {
    size_t next = 0, done = 0, failed = 0;
    auto start = [&](CURL* h) {
      sechttp::bench::HeadOptions(h, urls[next++], user.c_str(), password.c_str());
      curl_multi_add_handle(multi, h);
    };
    for (CURL* h : handles) {
      if (next < urls.size()) start(h);
    }
    while (done < urls.size()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        *why = "curl_multi_perform failed";
        return false;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* h = msg->easy_handle;
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi, h);
        if (!sechttp::bench::Succeeded(h, rc)) ++failed;
        ++done;
        if (next < urls.size()) start(h);
      }
      if (done < urls.size()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (failed == 0) return true;
    *why = "libcurl multi: " + std::to_string(failed) + " requests did not answer 200";
    return false;
  });
  for (CURL* h : handles) curl_easy_cleanup(h);
  curl_multi_cleanup(multi);
}

// Arg: the policy's maxInFlight (16: the batch of the host runtime; 1: one after another).
void BM_ModuleCheck(benchmark::State& state) {
  if (SkipWithoutNginx(state) || SkipWithoutModule(state)) return;
  QSecAuthModule* fns = Module::Get().fns();
  HostRepository repos(Basic().urls[0], static_cast<uint32_t>(state.range(0)));
  UserCertificate cert(fns, &repos.binding, UserName(0), PasswordOf(0));
  if (!repos.ok() || !cert.ok()) {
    state.SkipWithError("cannot set the policy or authenticate");
    return;
  }
  ResultList list(Basic().urls);
  Run(state, NginxCounts(), kDocuments,
      [&](std::string* why) { return CheckAll(fns, cert.get(), &list, why); });
}

// Every answer in the user's access cache: the check before timing fills it, and the timed
// checks must not send a single request.
void BM_ModuleCachedCheck(benchmark::State& state) {
  if (SkipWithoutNginx(state) || SkipWithoutModule(state)) return;
  QSecAuthModule* fns = Module::Get().fns();
  HostRepository repos(Basic().urls[0], 0, kLongCacheSeconds);
  UserCertificate cert(fns, &repos.binding, UserName(0), PasswordOf(0));
  if (!repos.ok() || !cert.ok()) {
    state.SkipWithError("cannot set the policy or authenticate");
    return;
  }
  ResultList list(Basic().urls);
  int64_t requests = Run(state, NginxCounts(), kDocuments,
                         [&](std::string* why) { return CheckAll(fns, cert.get(), &list, why); });
  if (requests > 0) {
    state.SkipWithError(
        (std::to_string(requests) + " requests reached the server from cached answers").c_str());
  }
}

// ---- Many users at once -----------------------------------------------------------------------

void BM_CurlUsers(benchmark::State& state) {
  if (SkipWithoutNginx(state)) return;
  std::vector<CURL*> handles;
  for (int i = 0; i < kUsers; ++i) handles.push_back(curl_easy_init());
  Crew crew(kUsers, [&](int i, std::string* why) {
    return CheckWithHandle(handles[static_cast<size_t>(i)], Basic().urls, UserName(i).c_str(),
                           PasswordOf(i).c_str(), CURLAUTH_BASIC, why);
  });
  Run(state, NginxCounts(), int64_t{kUsers} * kDocuments,
      [&](std::string* why) { return crew.Run(why); });
  for (CURL* h : handles) curl_easy_cleanup(h);
}

// Arg: the policy's maxInFlight for each user's check.
void BM_ModuleUsers(benchmark::State& state) {
  if (SkipWithoutNginx(state) || SkipWithoutModule(state)) return;
  QSecAuthModule* fns = Module::Get().fns();
  HostRepository repos(Basic().urls[0], static_cast<uint32_t>(state.range(0)));
  std::vector<std::unique_ptr<UserCertificate>> certs;
  std::vector<std::unique_ptr<ResultList>> lists;
  for (int i = 0; i < kUsers; ++i) {
    certs.push_back(
        std::make_unique<UserCertificate>(fns, &repos.binding, UserName(i), PasswordOf(i)));
    lists.push_back(std::make_unique<ResultList>(Basic().urls));
    if (!certs.back()->ok()) {
      state.SkipWithError(("cannot authenticate " + UserName(i)).c_str());
      return;
    }
  }
  if (!repos.ok()) {
    state.SkipWithError("cannot set the policy");
    return;
  }
  Crew crew(kUsers, [&](int i, std::string* why) {
    auto k = static_cast<size_t>(i);
    return CheckAll(fns, certs[k]->get(), lists[k].get(), why);
  });
  Run(state, NginxCounts(), int64_t{kUsers} * kDocuments,
      [&](std::string* why) { return crew.Run(why); });
}

// ---- Digest -----------------------------------------------------------------------------------

bool SkipWithoutDigest(benchmark::State& state) {
  if (gDigest.running()) return false;
  state.SkipWithError(gDigestError.c_str());
  return true;
}

void BM_CurlDigest(benchmark::State& state) {
  if (SkipWithoutDigest(state)) return;
  CURL* h = curl_easy_init();
  Run(state, DigestCounts(), kDocuments, [&](std::string* why) {
    return CheckWithHandle(h, gDigest.urls(), DigestRepository::kUser, DigestRepository::kPassword,
                           CURLAUTH_DIGEST, why);
  });
  curl_easy_cleanup(h);
}

// Arg: the policy's maxInFlight.
void BM_ModuleDigest(benchmark::State& state) {
  if (SkipWithoutDigest(state) || SkipWithoutModule(state)) return;
  QSecAuthModule* fns = Module::Get().fns();
  HostRepository repos(gDigest.Url("/login"), static_cast<uint32_t>(state.range(0)));
  UserCertificate cert(fns, &repos.binding, DigestRepository::kUser, DigestRepository::kPassword);
  if (!repos.ok() || !cert.ok()) {
    state.SkipWithError("cannot set the policy or authenticate");
    return;
  }
  ResultList list(gDigest.urls());
  Run(state, DigestCounts(), kDocuments,
      [&](std::string* why) { return CheckAll(fns, cert.get(), &list, why); });
}

// ---- A server that never answers --------------------------------------------------------------

// One document in kStuckEvery lies on a server that reads the request and never answers; the
// call must end within its budget and the grace, with every other document visible.
void BM_ModuleStuckServer(benchmark::State& state) {
  if (SkipWithoutNginx(state) || SkipWithoutModule(state)) return;
  QSecAuthModule* fns = Module::Get().fns();
  sechttp::testsupport::ScriptedServer stuck([](const sechttp::testsupport::ScriptedRequest&) {
    sechttp::testsupport::ScriptedReply r;
    r.hang = true;
    return r;
  });
  std::string error;
  if (!stuck.Start(&error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<std::string> urls = Basic().urls;
  std::vector<bool> good(urls.size(), true);
  size_t goodCount = urls.size();
  for (size_t i = kStuckEvery / 2; i < urls.size(); i += kStuckEvery) {
    urls[i] = stuck.Url("/stuck" + std::to_string(i));
    good[i] = false;
    --goodCount;
  }
  HostRepository repos(Basic().urls[0], 0, 0, kStuckBudgetMs, {stuck.Origin()});
  UserCertificate cert(fns, &repos.binding, UserName(0), PasswordOf(0));
  if (!repos.ok() || !cert.ok()) {
    state.SkipWithError("cannot set the policy or authenticate");
    return;
  }
  ResultList list(urls);
  double wallMs = 0, wallMaxMs = 0;
  int calls = 0;
  auto counts = [&stuck](ServerCounts* c) {
    if (!NginxCounts()(c)) return false;
    c->requests += stuck.RequestCount();
    return true;
  };
  Run(state, counts, kDocuments, [&](std::string* why) {
    auto start = std::chrono::steady_clock::now();
    tHidden.index = -1;
    int rc = list.Check(fns, cert.get());
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    wallMs += ms;
    wallMaxMs = std::max(wallMaxMs, ms);
    ++calls;
    size_t hiddenGood = 0, shownStuck = 0;
    std::string firstHidden;
    for (size_t i = 0; i < urls.size(); ++i) {
      if (good[i] && !list.Visible(i) && hiddenGood++ == 0) firstHidden = std::to_string(i);
      if (!good[i] && list.Visible(i)) ++shownStuck;
    }
    char text[200];
    snprintf(text, sizeof text,
             "call %.0f ms (budget %u + grace %u); %zu of %zu good documents not visible, %zu "
             "silent ones visible",
             ms, kStuckBudgetMs, kGraceMs, hiddenGood, goodCount, shownStuck);
    *why = text;
    if (hiddenGood > 0) *why += "; the first good one hidden: " + firstHidden;
    return rc == kSecOk && hiddenGood == 0 && shownStuck == 0 &&
           ms <= static_cast<double>(kStuckBudgetMs + kGraceMs);
  });
  if (calls > 0) {
    state.counters["wall_ms"] = wallMs / calls;
    state.counters["wall_max_ms"] = wallMaxMs;
  }
}

BENCHMARK(BM_CurlReusedHandle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlMulti)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModuleCheck)
    ->ArgName("in_flight")
    ->Arg(16)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ModuleCachedCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlUsers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModuleUsers)
    ->ArgName("in_flight")
    ->Arg(16)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CurlDigest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModuleDigest)
    ->ArgName("in_flight")
    ->Arg(16)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ModuleStuckServer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The repository server's process is forked first, while this one has a single thread.
  std::string error;
  if (gDigest.Start(&error)) {
    gDigestError.clear();
  } else {
    gDigestError = error;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gBasic.reset();  // stops nginx
  curl_global_cleanup();
  return 0;
}
