// Cookie engine benchmarks, each beside a peer in the same binary:
//  - HTTP date parsing: CHTTPUtil::DateFromStrGmt vs libcurl's curl_getdate, same three texts;
//  - Set-Cookie ingest: CHTTPParser::GetCookiesFromResp vs libcurl's cookie engine fed the same
//    lines through CURLOPT_COOKIELIST (one jar shared through CURLSH, a handle per block of 50);
//  - Cookie header for a request: CHTTPParser::GetCookieReqHeader vs a std::map-based store.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "cookies/http_util.h"
#include "hostrt/diag_control.h"
#include "qos/qos_heap.h"

namespace {

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

const char* const kDates[] = {
    "Sun, 06 Nov 1994 08:49:37 GMT",   // RFC 1123
    "Sunday, 06-Nov-94 08:49:37 GMT",  // RFC 850
    "Sun Nov  6 08:49:37 1994",        // asctime
};
const char* const kDateNames[] = {"rfc1123", "rfc850", "asctime"};

void BM_DateFromStrGmt(benchmark::State& state) {
  const unsigned char* text = U(kDates[state.range(0)]);
  state.SetLabel(kDateNames[state.range(0)]);
  for (auto _ : state) {
    Qdate d = 0;
    benchmark::DoNotOptimize(CHTTPUtil::DateFromStrGmt(nullptr, text, &d));
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DateFromStrGmt)->DenseRange(0, 2);

void BM_CurlGetdate(benchmark::State& state) {
  const char* text = kDates[state.range(0)];
  state.SetLabel(kDateNames[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(curl_getdate(text, nullptr));
}
BENCHMARK(BM_CurlGetdate)->DenseRange(0, 2);

// ---- Ingest ---------------------------------------------------------------------------------

// Set-Cookie lines of one workload, each naming its domain, and the host it came from.
struct Line {
  std::string host;
  std::string value;  // without "Set-Cookie: "
};

// shape 0: `cookies` cookies over 100 sites (www.siteN.com); shape 1: one site spread over 100
// host names (hN.example.com). Both stay within the store's bounds (30 per domain at 3000).
std::vector<Line> Workload(int cookies, int shape) {
  std::vector<Line> lines;
  for (int i = 0; i < cookies; ++i) {
    const int d = i % 100;
    std::string host = shape == 0 ? "www.site" + std::to_string(d) + ".com"
                                  : "h" + std::to_string(d) + ".example.com";
    std::string v = "sess" + std::to_string(i) + "=" + std::string(24, 'a' + i % 26) +
                    "; Domain=" + host + "; Path=/app/" + std::to_string(i % 7) +
                    "; Expires=Fri, 31 Dec 2027 23:59:59 GMT; HttpOnly";
    lines.push_back({host, v});
  }
  // Responses come per host: group the lines by host (stable), as a site's pages would set them.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line& a, const Line& b) { return a.host < b.host; });
  return lines;
}

// Header blocks of at most 50 Set-Cookie lines, each from one host.
struct Block {
  std::string host;
  std::string text;
};

std::vector<Block> Blocks(const std::vector<Line>& lines) {
  std::vector<Block> blocks;
  for (size_t i = 0; i < lines.size();) {
    Block b{lines[i].host, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"};
    int n = 0;
    for (; i < lines.size() && lines[i].host == b.host && n < sechttp::kMaxSetCookiePerBlock;
         ++i, ++n) {
      b.text += "Set-Cookie: " + lines[i].value + "\r\n";
    }
    b.text += "\r\n";
    blocks.push_back(std::move(b));
  }
  return blocks;
}

void BM_Ingest(benchmark::State& state) {
  const int cookies = static_cast<int>(state.range(0));
  const int shape = static_cast<int>(state.range(1));
  std::vector<Block> blocks = Blocks(Workload(cookies, shape));
  int32_t stored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CStringsTree* strings = new CStringsTree();
    strings->Init(nullptr);
    CCookieTree* tree = new CCookieTree();
    tree->Init(nullptr);
    CHTTPParser parser;
    parser.Init(nullptr, strings);
    state.ResumeTiming();
    for (const Block& b : blocks) {
      parser.GetCookiesFromResp(nullptr, U(b.text.c_str()), U(b.host.c_str()), U("/app/login"),
                                tree, 0);
    }
    state.PauseTiming();
    stored = tree->numCookies;
    delete tree;
    delete strings;
    state.ResumeTiming();
  }
  if (stored != cookies) state.SkipWithError("not every cookie was stored");
  state.SetItemsProcessed(state.iterations() * cookies);
  state.counters["ns_per_cookie"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * cookies,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(shape == 0 ? "100 sites" : "1 site, 100 hosts");
}
BENCHMARK(BM_Ingest)->ArgsProduct({{1000, 3000}, {0, 1}})->Unit(benchmark::kMicrosecond);

void BM_CurlIngest(benchmark::State& state) {
  const int cookies = static_cast<int>(state.range(0));
  const int shape = static_cast<int>(state.range(1));
  std::vector<Block> blocks = Blocks(Workload(cookies, shape));
  // The same lines, one COOKIELIST call each, a handle per block.
  std::vector<std::vector<std::string>> perBlock;
  for (const Block& b : blocks) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while ((pos = b.text.find("Set-Cookie: ", pos)) != std::string::npos) {
      size_t end = b.text.find("\r\n", pos);
      lines.push_back(b.text.substr(pos, end - pos));
      pos = end;
    }
    perBlock.push_back(std::move(lines));
  }
  long stored = 0;
  for (auto _ : state) {
    CURLSH* share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    for (const auto& lines : perBlock) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_SHARE, share);
      for (const std::string& l : lines) curl_easy_setopt(h, CURLOPT_COOKIELIST, l.c_str());
      curl_easy_cleanup(h);
    }
    state.PauseTiming();
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_SHARE, share);
    struct curl_slist* list = nullptr;
    curl_easy_getinfo(h, CURLINFO_COOKIELIST, &list);
    stored = 0;
    for (struct curl_slist* p = list; p != nullptr; p = p->next) ++stored;
    curl_slist_free_all(list);
    curl_easy_cleanup(h);
    curl_share_cleanup(share);
    state.ResumeTiming();
  }
  if (stored != cookies) state.SkipWithError("libcurl did not keep every cookie");
  state.SetItemsProcessed(state.iterations() * cookies);
  state.counters["ns_per_cookie"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * cookies,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(shape == 0 ? "100 sites" : "1 site, 100 hosts");
}
BENCHMARK(BM_CurlIngest)->ArgsProduct({{1000, 3000}, {0, 1}})->Unit(benchmark::kMicrosecond);

// ---- Cookie header --------------------------------------------------------------------------

// 50 cookies on each of three candidate domains of www.example.com: the host itself, the host
// as a domain, and its parent domain; paths of 1 to 4 segments, half of them matching /app/x.
struct SelCookie {
  std::string nameValue, domain, path;
};

std::vector<SelCookie> SelectionJar() {
  const char* domains[] = {"www.example.com", ".www.example.com", ".example.com"};
  const char* paths[] = {"/", "/app", "/app/x", "/other", "/app/y/z"};
  std::vector<SelCookie> jar;
  for (const char* d : domains) {
    for (int i = 0; i < 50; ++i) {
      jar.push_back({"c" + std::to_string(i) + "=" + std::string(16, 'v'), d, paths[i % 5]});
    }
  }
  return jar;
}

void BM_CookieHeader(benchmark::State& state) {
  CStringsTree strings;
  strings.Init(nullptr);
  CCookieTree tree;
  tree.Init(nullptr);
  for (const SelCookie& s : SelectionJar()) {
    CCookie c;
    c.Init(nullptr, &strings, U(s.nameValue.c_str()), U(s.domain.c_str()), U(s.path.c_str()),
           nullptr, 0);
    tree.AddCookie(nullptr, &c);
  }
  CHTTPParser parser;
  parser.Init(nullptr, &strings);
  size_t len = 0;
  for (auto _ : state) {
    unsigned char* h = nullptr;
    parser.GetCookieReqHeader(nullptr, U("www.example.com"), U("/app/x"), &tree, &h, 0);
    len = strlen(reinterpret_cast<char*>(h));
    QosHeapFree(nullptr, h);
  }
  state.counters["header_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_CookieHeader);

// The peer: a store keyed by domain in std::map, each domain's cookies in a vector kept longest
// path first; the selection walks the same candidates and joins the same header.
class MapJar {
 public:
  void Add(const SelCookie& c) {
    auto& v = jar_[c.domain];
    auto at = std::find_if(v.begin(), v.end(),
                           [&](const SelCookie& o) { return o.path.size() <= c.path.size(); });
    v.insert(at, c);
  }
  std::string Header(const std::string& host, const std::string& path) const {
    std::vector<const SelCookie*> taken;
    int found = 0;
    auto visit = [&](const std::string& d) {
      auto it = jar_.find(d);
      if (it == jar_.end()) return;
      ++found;
      for (const SelCookie& c : it->second) {
        if (path.compare(0, c.path.size(), c.path) == 0) taken.push_back(&c);
      }
    };
    visit(host);
    visit("." + host);
    size_t last = host.rfind('.');
    for (size_t p = host.find('.'); p != std::string::npos && p < last; p = host.find('.', p + 1)) {
      visit(host.substr(p));
    }
    if (found > 1) {
      std::stable_sort(taken.begin(), taken.end(), [](const SelCookie* a, const SelCookie* b) {
        return a->path.size() > b->path.size();
      });
    }
    std::string h = "Cookie:";
    for (size_t i = 0; i < taken.size(); ++i) {
      h += i == 0 ? " " : "; ";
      h += taken[i]->nameValue;
    }
    return h + "\r\n";
  }

 private:
  std::map<std::string, std::vector<SelCookie>> jar_;
};

void BM_MapCookieHeader(benchmark::State& state) {
  MapJar jar;
  for (const SelCookie& s : SelectionJar()) jar.Add(s);
  size_t len = 0;
  for (auto _ : state) {
    std::string h = jar.Header("www.example.com", "/app/x");
    len = h.size();
    benchmark::DoNotOptimize(h.data());
  }
  state.counters["header_bytes"] = static_cast<double>(len);
}
BENCHMARK(BM_MapCookieHeader);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  QDiagSetLevel(kLogLevelOff);
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
