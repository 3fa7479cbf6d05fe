// Access checks of a 1,000-document result list against a local nginx (Basic authentication
// from a {PLAIN} htpasswd entry, so the server's hashing does not hide the client's cost),
// measured beside two libcurl baselines in the same run:
//   BM_CurlReusedHandle         one easy handle for every request (the floor)
//   BM_CurlHandlePerRequest     a new handle, hence a new connection, per request (naive)
//   BM_HostClient               HttpClientNew / HttpDocExists / HttpClientFree per document
//   BM_ModuleCheckAccess        httpCheckAccess of the whole list through the dlopen'd module
// Each iteration checks the whole list. Counters: checks per second (items_per_second), the
// process's CPU per check in microseconds (cpu_us_per_check; nginx runs in its own process),
// and the server's requests per check (req_per_check, from nginx's status counters).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host/host_abi.h"
#include "host/host_http.h"
#include "hostrt/repos_registry.h"
#include "support/nginx_fixture.h"

namespace {

using sechttp::bench::Module;
using sechttp::bench::ProcessCpuSeconds;
using sechttp::testsupport::NginxFixture;
using sechttp::testsupport::NginxOptions;

constexpr int kDocuments = 1000;
constexpr char kUser[] = "bench";
constexpr char kPassword[] = "bench-password";

// One nginx for the whole run, with the documents of the result list.
struct Repository {
  Repository() {
    NginxOptions o;
    o.users = {{kUser, kPassword, true}};
    o.accessLog = false;
    for (int i = 0; i < kDocuments; ++i) {
      o.documents.emplace_back("/protected/doc" + std::to_string(i) + ".html", "d\n");
    }
    nginx = std::make_unique<NginxFixture>(o);
    ok = NginxFixture::Available() && nginx->Start(&error);
    if (!NginxFixture::Available()) error = "nginx is not installed";
    for (int i = 0; i < kDocuments; ++i) {
      urls.push_back(nginx->Url("/protected/doc" + std::to_string(i) + ".html"));
    }
  }
  std::unique_ptr<NginxFixture> nginx;
  bool ok = false;
  std::string error;
  std::vector<std::string> urls;
};

std::unique_ptr<Repository> gRepo;

Repository& Repo() {
  if (!gRepo) gRepo = std::make_unique<Repository>();
  return *gRepo;
}

// Counters common to every row; `body` checks the list once.
template <typename Body>
void Run(benchmark::State& state, Body body) {
  Repository& repo = Repo();
  if (!repo.ok) {
    state.SkipWithError(repo.error.c_str());
    return;
  }
  uint64_t req0 = 0, req1 = 0;
  repo.nginx->Counters(&req0, nullptr);
  double cpu0 = ProcessCpuSeconds();
  int64_t checks = 0;
  for (auto _ : state) {
    if (!body()) {
      state.SkipWithError("a check failed");
      return;
    }
    checks += kDocuments;
  }
  double cpu = ProcessCpuSeconds() - cpu0;
  repo.nginx->Counters(&req1, nullptr);
  state.SetItemsProcessed(checks);
  state.counters["cpu_us_per_check"] = 1e6 * cpu / static_cast<double>(checks);
  state.counters["req_per_check"] = static_cast<double>(req1 - req0) / static_cast<double>(checks);
}

void HeadOptions(CURL* h, const std::string& url) {
  sechttp::bench::HeadOptions(h, url, kUser, kPassword);
}

using sechttp::bench::Succeeded;

void BM_CurlReusedHandle(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  Run(state, [h] {
    for (const std::string& url : Repo().urls) {
      HeadOptions(h, url);
      if (!Succeeded(h, curl_easy_perform(h))) return false;
    }
    return true;
  });
  curl_easy_cleanup(h);
}

void BM_CurlHandlePerRequest(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Run(state, [] {
    for (const std::string& url : Repo().urls) {
      CURL* h = curl_easy_init();
      HeadOptions(h, url);
      bool ok = Succeeded(h, curl_easy_perform(h));
      curl_easy_cleanup(h);
      if (!ok) return false;
    }
    return true;
  });
}

int16_t Answer(void*, const unsigned char*, uint16_t, const unsigned char*, unsigned char* user,
               uint16_t userSize, unsigned char* pass, uint16_t passSize) {
  snprintf(reinterpret_cast<char*>(user), userSize, "%s", kUser);
  snprintf(reinterpret_cast<char*>(pass), passSize, "%s", kPassword);
  return 0;
}

void BM_HostClient(benchmark::State& state) {
  Run(state, [] {
    for (const std::string& url : Repo().urls) {
      HttpClientSettings s;
      memset(&s, 0, sizeof s);
      s.version = 1;
      s.authFn = &Answer;
      HttpClientRec* client = nullptr;
      HttpClientNew(&s, &client);
      HttpError rc = HttpDocExists(reinterpret_cast<const unsigned char*>(url.c_str()), client);
      HttpClientFree(&client);
      if (rc != kHttpOk) return false;
    }
    return true;
  });
}

void BM_ModuleCheckAccess(benchmark::State& state) {
  QSecAuthModule* fns = Module::Get().fns();
  if (fns == nullptr) {
    state.SkipWithError("cannot load " SECHTTP_MODULE_PATH);
    return;
  }
  // A user of the nginx repository: its first document is the login page, so the login is one
  // request and the user's credentials may answer the checks' challenges. No cookie store.
  static QgwHttpReposAppData repos{};
  repos.loginUrl = Repo().urls[0].c_str();
  // One request after another, as this program's rows all make them (bench_checks has the
  // tests in flight together).
  static QgwHttpReposPolicy policy{};
  policy.maxInFlight = 1;
  if (QHostReposSetPolicy(&repos, &policy) != 0) {
    state.SkipWithError("cannot set the policy");
    return;
  }
  static QSecModuleBinding binding{};
  binding.reposId = 1;
  binding.reposData = &repos;
  QSecCredItem items[3] = {};
  items[0].type = kCredItemUser;
  items[0].value = const_cast<char*>(kUser);
  items[1].type = kCredItemPassword;
  items[1].value = const_cast<char*>(kPassword);
  items[2].type = kCredItemBinding;
  items[2].value = &binding;
  QSecCredential cred{3, items};
  QSecCertificate* cert = nullptr;
  if (fns->authenticate(&cred, &cert) != 0 || cert == nullptr) {
    state.SkipWithError("authentication failed");
    return;
  }
  std::vector<const char*> list;
  for (const std::string& url : Repo().urls) list.push_back(url.c_str());
  QSecAcObject object{kAcObjectDocList, kDocuments, list.data()};
  std::vector<unsigned char> bits((kDocuments + 7) / 8);
  Run(state, [&] {
    std::fill(bits.begin(), bits.end(), 0);
    if (fns->checkAccess(cert, &object, bits.data()) != 0) return false;
    for (unsigned char b : bits) {
      if (b != 0xFF) return false;
    }
    return true;
  });
  QSecAcObject release{kAcObjectCertificate, 1, &cert};
  fns->releaseObject(&release);
}

BENCHMARK(BM_CurlReusedHandle)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlHandlePerRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModuleCheckAccess)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gRepo.reset();  // stops nginx
  return 0;
}
