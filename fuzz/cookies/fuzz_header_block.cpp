// Fuzzes a response header block read into a fresh cookie store, then Cookie headers built from
// it for a few request URLs. Every header must be one well-formed line within the bounds.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "cookies/http_util.h"
#include "host/host_abi.h"
#include "hostrt/diag_control.h"
#include "qos/qos_heap.h"

namespace {

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

void CheckHeader(const unsigned char* h) {
  if (h == nullptr) return;
  const char* s = reinterpret_cast<const char*>(h);
  size_t n = strlen(s);
  if (n < 11 || strncmp(s, "Cookie: ", 8) != 0 || strcmp(s + n - 2, "\r\n") != 0) abort();
  if (n - 7 - 2 > static_cast<size_t>(sechttp::kMaxCookieHeaderBytes)) abort();
  for (size_t i = 0; i + 2 < n; ++i) {
    unsigned char c = h[i];
    if ((c < 0x20 && c != '\t') || c == 0x7f) abort();
  }
}

// Traces run too (their masking of every value is checked by fuzz_set_cookie).
void OnMessage(void*, int, const char*) {}
AppDataStruct gTraceApp = {nullptr, &OnMessage, nullptr, {0, 0}, kAppFlagTrace, 0};

}  // namespace

// Log at the detail level into /dev/null, so that the reporting paths run without flooding the
// fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QDiagSetLevel(2);
  QDiagSetLogFile("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* text = static_cast<char*>(malloc(size + 1));
  if (text == nullptr) return 0;
  memcpy(text, data, size);
  text[size] = '\0';

  CStringsTree strings;
  strings.Init(nullptr);
  CCookieTree tree;
  tree.Init(nullptr);
  CHTTPParser parser;
  parser.Init(nullptr, &strings);

  sechttp::MaskedCookieText masked(text, sechttp::CookieMask::kHeaderText);
  AppDataStruct* app = (size > 0 && (data[0] & 1)) ? &gTraceApp : nullptr;
  parser.GetCookiesFromResp(app, U(text), U("www.example.com"), U("/app/login"), &tree, 0);
  parser.GetCookiesFromResp(nullptr, U(text), nullptr, nullptr, &tree, 1);
  if (tree.numCookies > sechttp::kMaxCookiesPerStore) abort();

  const char* const hosts[] = {"www.example.com", "example.com", "docs.example.com", "10.0.0.1"};
  const char* const paths[] = {"/", "/app/x", "/app/login"};
  for (const char* h : hosts) {
    for (const char* p : paths) {
      for (uint8_t tls = 0; tls < 2; ++tls) {
        unsigned char* header = nullptr;
        parser.GetCookieReqHeader(app, U(h), U(p), &tree, &header, tls);
        CheckHeader(header);
        QosHeapFree(nullptr, header);
      }
    }
  }
  free(text);
  return 0;
}
