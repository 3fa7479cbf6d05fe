#include "front/url_helpers.h"

#include <limits.h>
#include <string.h>

#include "host/host_services.h"
#include "qos/qos_heap.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Value of the leading decimal digits of s (0 when there are none), held at INT_MAX instead of
// overflowing.
int LeadingDigits(const char* s) {
  int value = 0;
  for (; IsDigit(*s); ++s) {
    int digit = *s - '0';
    if (value > (INT_MAX - digit) / 10) return INT_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

HttpError UrlGetHost(const unsigned char* url, uint16_t* scheme, unsigned char** host,
                     int* port) noexcept {
  if (url == nullptr) return kHttpErrBadArgument;
  const char* text = reinterpret_cast<const char*>(url);
  const char* colon = strchr(text, ':');
  if (colon == nullptr) return kHttpErrBadUrl;

  // The form is "//" host rest: a host of at least one character up to the next '/', then a
  // rest that (after blanks) holds at least one character. The rest can only begin at a '/',
  // so a URL that ends right after its host is refused and one with a single '/' is accepted.
  const char* hostStart = colon + 1;
  if (hostStart[0] != '/' || hostStart[1] != '/') return kHttpErrBadUrl;
  hostStart += 2;
  const char* hostEnd = strchr(hostStart, '/');
  if (hostEnd == nullptr || hostEnd == hostStart) return kHttpErrBadUrl;

  size_t schemeLen = static_cast<size_t>(colon - text);
  size_t hostLen = static_cast<size_t>(hostEnd - hostStart);
  if (schemeLen >= INT_MAX || hostLen >= INT_MAX) return kHttpErrBadUrl;
  char* schemeText = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(schemeLen) + 1));
  if (schemeText == nullptr) return kHttpErrNoMemory;
  memcpy(schemeText, text, schemeLen);
  schemeText[schemeLen] = '\0';
  Tolower(schemeText);
  const bool isHttp = strcmp(schemeText, "http") == 0;
  QosHeapFree(nullptr, schemeText);
  uint16_t code = isHttp ? kUrlSchemeHttp : kUrlSchemeOther;
  int portValue = isHttp ? 80 : 443;

  // The port's ':' is the first one of the host part, or, for a bracketed IPv6 literal, the
  // first one after the closing bracket (the literal's own colons are not a port).
  const char* portSearch = hostStart;
  if (hostStart[0] == '[') {
    const char* close = static_cast<const char*>(memchr(hostStart, ']', hostLen));
    if (close != nullptr) portSearch = close;
  }
  const char* portColon =
      static_cast<const char*>(memchr(portSearch, ':', static_cast<size_t>(hostEnd - portSearch)));
  if (portColon != nullptr) {
    portValue = LeadingDigits(portColon + 1);
    hostLen = static_cast<size_t>(portColon - hostStart);
  }

  char* hostCopy = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(hostLen) + 1));
  if (hostCopy == nullptr) return kHttpErrNoMemory;
  memcpy(hostCopy, hostStart, hostLen);
  hostCopy[hostLen] = '\0';

  *scheme = code;
  *port = portValue;
  *host = reinterpret_cast<unsigned char*>(hostCopy);
  return kHttpOk;
}

HttpError buildConnection(HttpClientRec* client) noexcept {
  if (client == nullptr) return kHttpErrBadArgument;
  const HttpClientSettings* settings = client->settings;
  QWord proxy = settings != nullptr ? settings->proxy : 0;
  if (proxy != 0) {
    HttpError err = HttpIsProxied(client, proxy);
    if (err != kHttpOk) return err;
  }
  return HttpOpen(client);
}
