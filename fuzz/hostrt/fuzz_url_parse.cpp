// Fuzz target for the host runtime's URL parser. Besides memory errors it checks what the HTTP
// client relies on when it compares origins: every accepted URL yields components without
// control characters, a lower-case scheme and host, a path starting with '/', a port that fits
// TCP and agrees with its text, and the components written back into a URL parse to the same
// components (so two spellings of one origin cannot reach two different servers).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "host/host_services.h"

namespace {

// Longer inputs only repeat what shorter ones reach; keeps each run fast.
constexpr size_t kMaxInput = 4096;

void Check(bool ok) {
  if (!ok) abort();
}

bool HasControl(const char* s) {
  if (s == nullptr) return false;
  for (; *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool HasUpper(const char* s) {
  if (s == nullptr) return false;
  for (; *s != '\0'; ++s) {
    if (*s >= 'A' && *s <= 'Z') return true;
  }
  return false;
}

bool Same(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return strcmp(a, b) == 0;
}

// The URL the components describe, in the parser's own grammar.
std::string Rebuild(const UrlComponents& u) {
  std::string s = u.scheme;
  s += "://";
  if (u.user != nullptr) {
    s += u.user;
    if (u.password != nullptr) {
      s += ':';
      s += u.password;
    }
    s += '@';
  }
  const bool literal = strchr(u.host, ':') != nullptr;
  if (literal) s += '[';
  s += u.host;
  if (literal) s += ']';
  if (u.port != nullptr) {
    s += ':';
    s += u.port;
  }
  s += u.path;
  if (u.query != nullptr) {
    s += '?';
    s += u.query;
  }
  if (u.fragment != nullptr) {
    s += '#';
    s += u.fragment;
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  std::string url(reinterpret_cast<const char*>(data), size);  // cut at a NUL by the parser

  UrlComponents u{};
  if (url_parse(url.c_str(), &u) != 0) {
    const char* fields[] = {u.scheme, u.user, u.password, u.host,
                            u.port,   u.path, u.query,    u.fragment};
    for (const char* f : fields) Check(f == nullptr);  // nothing is left behind on failure
    return 0;
  }

  Check(u.scheme != nullptr && u.scheme[0] != '\0' && u.host != nullptr && u.path != nullptr);
  Check(u.path[0] == '/');
  Check(!HasUpper(u.scheme) && !HasUpper(u.host));
  const char* fields[] = {u.scheme, u.user, u.password, u.host,
                          u.port,   u.path, u.query,    u.fragment};
  for (const char* f : fields) Check(!HasControl(f));
  Check(u.portNumber >= 0 && u.portNumber <= 65535);
  if (u.port != nullptr) {
    Check(u.port[0] != '\0');
    for (const char* c = u.port; *c != '\0'; ++c) Check(*c >= '0' && *c <= '9');
    Check(strtol(u.port, nullptr, 10) == u.portNumber);
  }
  if (strcmp(u.scheme, "http") == 0 || strcmp(u.scheme, "https") == 0) {
    Check(u.host[0] != '\0');
    if (u.port == nullptr) Check(u.portNumber == (u.scheme[4] == 's' ? 443 : 80));
  }

  UrlComponents again{};
  Check(url_parse(Rebuild(u).c_str(), &again) == 0);
  Check(Same(u.scheme, again.scheme) && Same(u.user, again.user) &&
        Same(u.password, again.password) && Same(u.host, again.host) && Same(u.port, again.port) &&
        Same(u.path, again.path) && Same(u.query, again.query) &&
        Same(u.fragment, again.fragment) && u.portNumber == again.portNumber);
  url_free(&again);
  url_free(&u);
  Check(u.scheme == nullptr && u.host == nullptr && u.path == nullptr);
  return 0;
}
