// Fuzz target for the whole response-header path of one existence test: a response's header
// block goes through the Set-Cookie extractor into a user's cookie store (with the strings tree
// the repository shares), the Cookie request header is then built for several request URLs
// (by the parser and by the store's own bounded builder), and the block's Location lines walk
// a redirect list as the client's redirect following does.
//
// Input: byte 0 chooses the request URL the response answered (bits 0-1), tracing through a
// message callback (bit 2) and the credential form of the extractor (bit 3: no request URL,
// every cookie names its own domain and path); the rest is the header block.
// Checks beyond memory errors and leaks: the store stays within its bounds; every Cookie header
// is one line, "Cookie:" to CR LF, with no CR, LF or NUL inside, and the store's builder keeps
// its byte bound; every message handed to the callback or the log is a terminated text; the
// redirect list answers exactly as a set of the URLs seen so far.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "cookies/redirect_list.h"
#include "host/host_abi.h"
#include "hostrt/diag_control.h"
#include "qos/qos_heap.h"

namespace {

// Twice the host client's header block bound (256 KiB) would only slow the fuzzer down; a block
// of this size already holds more Set-Cookie lines than the extractor takes from one block.
constexpr size_t kMaxInput = 64 * 1024;

void Check(bool ok) {
  if (!ok) abort();
}

struct RequestUrl {
  const char* host;
  const char* path;
};

// Hosts and paths that make domain and path matching choose: a parent domain, a sub-domain, an
// IP literal, nested paths.
constexpr RequestUrl kUrls[] = {
    {"www.example.com", "/"},
    {"docs.intra.example.com", "/a/b/page.html"},
    {"127.0.0.1", "/login"},
    {"example.com", "/a/"},
};

void OnMessage(void*, int cls, const char* text) {
  Check(text != nullptr);
  Check(cls == kMsgClassFailure || cls == kMsgClassRejected || cls == kMsgClassCollision ||
        cls == kMsgClassTrace);
  volatile size_t n = strlen(text);
  (void)n;
}

void CheckHeader(const unsigned char* header, bool bounded) {
  if (header == nullptr) return;
  const char* h = reinterpret_cast<const char*>(header);
  const size_t n = strlen(h);
  Check(n >= 9 && strncmp(h, "Cookie:", 7) == 0 && strcmp(h + n - 2, "\r\n") == 0);
  for (size_t i = 0; i + 2 < n; ++i) Check(h[i] != '\r' && h[i] != '\n');
  if (bounded) Check(n - 7 - 2 <= static_cast<size_t>(sechttp::kMaxCookieHeaderBytes));
}

// The value of each "Location:" line of the block (the client follows only those), in order.
void WalkLocations(const std::string& block) {
  CRedirectList chain;
  if (chain.Init(nullptr) != 0) return;
  std::set<std::string> seen;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t end = block.find('\n', pos);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() < 9 || strncasecmp(line.c_str(), "Location:", 9) != 0) continue;
    std::string url = line.substr(9);
    url = url.c_str();
    while (!url.empty() && (url.back() == '\r' || url.back() == ' ')) url.pop_back();
    const size_t lead = url.find_first_not_of(' ');
    url = lead == std::string::npos ? std::string() : url.substr(lead);
    const bool before = !seen.insert(url).second;
    Check(chain.IsCircular(nullptr, reinterpret_cast<const unsigned char*>(url.c_str())) ==
          (before ? 1 : 0));
  }
}

// Harvests the block into the store, then builds every Cookie header the store can give.
void Ingest(AppDataStruct* app, const std::string& block, const RequestUrl& from,
            bool credentialForm, CStringsTree* strings, CCookieTree* store) {
  CHTTPParser parser;
  parser.Init(app, strings);
  const auto* text = reinterpret_cast<const unsigned char*>(block.c_str());
  const int16_t rc =
      credentialForm
          ? parser.GetCookiesFromResp(app, text, nullptr, nullptr, store, 1)
          : parser.GetCookiesFromResp(app, text, reinterpret_cast<const unsigned char*>(from.host),
                                      reinterpret_cast<const unsigned char*>(from.path), store, 0);
  Check(rc == 0 || rc == -22);
  Check(store->numCookies >= 0 && store->numCookies <= sechttp::kMaxCookiesPerStore);

  for (const RequestUrl& to : kUrls) {
    for (uint8_t tls = 0; tls < 2; ++tls) {
      const auto* host = reinterpret_cast<const unsigned char*>(to.host);
      const auto* path = reinterpret_cast<const unsigned char*>(to.path);
      unsigned char* header = nullptr;
      const int16_t built = parser.GetCookieReqHeader(app, host, path, store, &header, tls);
      Check(built == 0 || header == nullptr);
      CheckHeader(header, false);
      QosHeapFree(nullptr, header);

      header = nullptr;
      store->BuildCookieHeader(app, host, path, tls, &header);
      CheckHeader(header, true);
      QosHeapFree(nullptr, header);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Detail level, so rejected input and collisions take their logging paths too; the capture
  // keeps the fuzzer's output clean.
  QDiagSetLevel(2);
  QDiagSetCapture(
      [](void*, const QDiagEntry* e) {
        Check(e->text != nullptr && e->formatted != nullptr);
        volatile size_t n = strlen(e->formatted);
        (void)n;
      },
      nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  const uint8_t control = data[0];
  const std::string block(reinterpret_cast<const char*>(data + 1), size - 1);
  const RequestUrl& from = kUrls[control & 3];
  const bool trace = (control & 4) != 0;
  const bool credentialForm = (control & 8) != 0;

  AppDataStruct appRec{};
  appRec.callback = &OnMessage;
  appRec.flags = kAppFlagTrace;
  appRec.verbosity = 2;
  AppDataStruct* app = trace ? &appRec : nullptr;

  {
    // Declared first, destroyed last: the store's cookies borrow the strings tree's texts.
    CStringsTree strings;
    CCookieTree store;
    Check(strings.Init(app) == 0);
    if (store.Init(app) == 0) Ingest(app, block, from, credentialForm, &strings, &store);
  }
  WalkLocations(block);
  return 0;
}
