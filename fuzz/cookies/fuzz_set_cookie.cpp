// Fuzzes the Set-Cookie value parser: the first byte picks the request URL (or none), the rest is
// the value. Checks the record's invariants and that its trace text never holds the value.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "containers/strings_tree.h"
#include "cookies/cookie.h"
#include "cookies/http_util.h"
#include "host/host_abi.h"
#include "hostrt/diag_control.h"

namespace {

CStringsTree* Strings() {
  static CStringsTree* tree = [] {
    CStringsTree* t = new CStringsTree();
    t->Init(nullptr);
    return t;
  }();
  return tree;
}

const char* const kHosts[] = {"www.example.com", "example.com",    "10.0.0.1", "::1",
                              "intranet",        "A.B.Example.COM"};
const char* const kPaths[] = {"/", "/app/login.jsp", "", "app", "/a/b/?x=/y"};

// The lines that show a cookie must show exactly its masked form: the name and the value's
// length. The callback receives at most 255 characters, so only what fits is compared.
std::string gShown;  // "name=<N bytes>" of the cookie being traced; empty: no check
void OnMessage(void*, int, const char* text) {
  if (gShown.empty() || text == nullptr) return;
  static const char* const kPrefixes[] = {"Name/val is ", "The following cookie timed-out: "};
  for (const char* prefix : kPrefixes) {
    const size_t n = strlen(prefix);
    if (strncmp(text, prefix, n) != 0) continue;
    if ((std::string(prefix) + gShown).substr(0, 255) != text) abort();
  }
}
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
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  unsigned char* text = static_cast<unsigned char*>(malloc(size));
  if (text == nullptr) return 0;
  memcpy(text, data + 1, size - 1);
  text[size - 1] = '\0';

  // The masked form is computed before the parser splits the text in place.
  sechttp::MaskedCookieText masked(text, sechttp::CookieMask::kSetCookie);

  const uint8_t skip = selector & 1;
  const char* host = kHosts[(selector >> 1) % 6];
  const char* path = kPaths[(selector >> 4) % 5];
  CCookie cookie;
  AppDataStruct* app = (selector & 0x80) ? &gTraceApp : nullptr;
  int16_t status = cookie.Init(app, Strings(), text, reinterpret_cast<const unsigned char*>(host),
                               reinterpret_cast<const unsigned char*>(path), skip);
  if (status == 0) {
    const char* nv = reinterpret_cast<const char*>(cookie.nameValue);
    if (nv == nullptr || cookie.path == nullptr || cookie.domain == nullptr) abort();
    if (strchr(nv, '=') == nullptr || cookie.nameLen < 1) abort();
    if (cookie.pathLen != static_cast<int16_t>(strlen(reinterpret_cast<const char*>(cookie.path))))
      abort();
    if (strlen(nv) > static_cast<size_t>(sechttp::kMaxCookieNameValue) + 1) abort();
    for (const char* p = nv; *p != '\0'; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if ((c < 0x20 && c != '\t') || c == 0x7f) abort();
    }
    for (const unsigned char* d = cookie.domain; *d != '\0'; ++d) {
      if (*d >= 'A' && *d <= 'Z') abort();
    }
    // The masked text shows this cookie as its name and the length of its value.
    const char* value = strchr(nv, '=') + 1;
    std::string shown(nv, static_cast<size_t>(value - nv));
    shown += "<" + std::to_string(strlen(value)) + " bytes>";
    if (strstr(masked.c_str(), shown.c_str()) == nullptr) abort();
    CCookie copy(nullptr, &cookie);
    if (copy.nameValue == nullptr || strcmp(reinterpret_cast<const char*>(copy.nameValue), nv) != 0)
      abort();
    copy.IsDup(&gTraceApp, &cookie);  // its lines are the masked texts themselves
    copy.MatchPath(&gTraceApp, reinterpret_cast<const unsigned char*>(path));
    gShown = shown;
    copy.IsValid(&gTraceApp, 1, 0);
    CHTTPUtil::PrintCookieInfo(&gTraceApp, &copy);
    gShown.clear();
  }
  free(text);
  return 0;
}
