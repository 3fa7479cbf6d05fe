// Fuzz target for UrlGetHost, checked against a reference built on the C library's own scanner:
// the text after the first ':' must match "//%[^/]%s" with both parts; the scheme code is 1 for
// "http" in any letter case, else 2; the port is the leading digits after the host part's first
// ':' (after the closing ']' of a bracketed IPv6 host), held at INT_MAX, or the scheme's
// default; the host is the host part before that ':'. Any difference in the result code, the
// outputs, or an output written on failure, is a finding.
#include <ctype.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "front/url_helpers.h"
#include "qos/qos_heap.h"

namespace {

constexpr size_t kMaxInput = 4096;

void Check(bool ok) {
  if (!ok) abort();
}

struct Expected {
  HttpError result = kHttpErrBadUrl;
  uint16_t scheme = 0;
  int port = 0;
  std::string host;
};

Expected Reference(const char* url) {
  Expected e;
  const char* colon = strchr(url, ':');
  if (colon == nullptr) return e;
  const size_t n = strlen(url) + 1;
  std::vector<char> hostPart(n), rest(n);
  if (sscanf(colon + 1, "//%[^/]%s", hostPart.data(), rest.data()) != 2) return e;

  std::string scheme(url, static_cast<size_t>(colon - url));
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  e.result = kHttpOk;
  e.scheme = scheme == "http" ? kUrlSchemeHttp : kUrlSchemeOther;
  e.port = scheme == "http" ? 80 : 443;
  e.host = hostPart.data();
  size_t from = 0;
  if (!e.host.empty() && e.host[0] == '[') {
    const size_t close = e.host.find(']');
    if (close != std::string::npos) from = close;
  }
  const size_t portColon = e.host.find(':', from);
  if (portColon != std::string::npos) {
    long value = 0;
    for (size_t i = portColon + 1;
         i < e.host.size() && isdigit(static_cast<unsigned char>(e.host[i])); ++i) {
      value = value * 10 + (e.host[i] - '0');
      if (value > INT_MAX) {
        value = INT_MAX;
        break;
      }
    }
    e.port = static_cast<int>(value);
    e.host.resize(portColon);
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string url(reinterpret_cast<const char*>(data), size);
  url = url.c_str();  // the function sees the text up to its first NUL

  const uint16_t kUnsetScheme = 0xBEEF;
  const int kUnsetPort = -12345;
  unsigned char* const kUnsetHost = reinterpret_cast<unsigned char*>(&url);
  uint16_t scheme = kUnsetScheme;
  int port = kUnsetPort;
  unsigned char* host = kUnsetHost;
  const HttpError rc =
      UrlGetHost(reinterpret_cast<const unsigned char*>(url.c_str()), &scheme, &host, &port);

  const Expected e = Reference(url.c_str());
  Check(rc == e.result);
  if (rc != kHttpOk) {
    Check(scheme == kUnsetScheme && port == kUnsetPort && host == kUnsetHost);
    return 0;
  }
  Check(scheme == e.scheme && port == e.port);
  Check(host != nullptr && e.host == reinterpret_cast<const char*>(host));
  QosHeapFree(nullptr, host);
  return 0;
}
