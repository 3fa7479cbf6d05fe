// The host runtime's URL parser: splits an absolute URL with an authority,
//   scheme "://" [user [":" password] "@"] host [":" port] [path] ["?" query] ["#" fragment]
// into separately allocated texts. Scheme and host are lower-cased; nothing is percent-decoded.
//
// What is refused (-18), because a URL that parses loosely here would name a different server
// than the one the HTTP client connects to:
//  - a control character (below 0x20, or 0x7F) anywhere, and a blank or one of "<>\^|`{}[]"
//    (brackets outside an IPv6 literal) in the authority;
//  - a scheme that does not start with a letter or holds other than letters, digits, '+', '-',
//    '.', and a scheme not followed by "//";
//  - a port that is not all digits or is above 65535 (an empty port means the default);
//  - an empty host for http and https; an IPv6 literal without its closing ']' or with other
//    than hex digits, ':' and '.' inside.
// The user information ends at the last '@' of the authority, as browsers read it, and splits
// at its first ':'. Blanks are kept as written in the path, query and fragment.
#include <string.h>

#include "host/host_services.h"
#include "qos/qos_heap.h"

namespace {

constexpr int kUrlBadArgument = -14;
constexpr int kUrlNotAbsolute = -18;
constexpr int kUrlNoMemory = -22;
// The largest TCP port.
constexpr long kMaxPort = 65535;

struct Span {
  const char* p = nullptr;
  size_t n = 0;
  bool present = false;
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool IsControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }
// Bytes no authority may hold outside an IPv6 literal (controls are refused for the whole URL).
bool IsBadAuthorityChar(char c) { return c == ' ' || strchr("<>\\^|`{}[]\"", c) != nullptr; }

char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

int DefaultPort(const char* scheme, size_t n) {
  if (n == 4 && memcmp(scheme, "http", 4) == 0) return 80;
  if (n == 5 && memcmp(scheme, "https", 5) == 0) return 443;
  return 0;
}

void FreeParts(UrlComponents* u) {
  char** fields[] = {&u->scheme, &u->user, &u->password, &u->host,
                     &u->port,   &u->path, &u->query,    &u->fragment};
  for (char** f : fields) {
    QosHeapFree(nullptr, *f);
    *f = nullptr;
  }
  u->portNumber = 0;
}

// Copies a present span into a new text (lower-cased when asked); true on success or when the
// span is absent (the field stays null).
bool Copy(const Span& s, bool lower, char** out) {
  if (!s.present) return true;
  char* t = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(s.n) + 1));
  if (t == nullptr) return false;
  for (size_t i = 0; i < s.n; ++i) t[i] = lower ? ToLowerAscii(s.p[i]) : s.p[i];
  t[s.n] = '\0';
  *out = t;
  return true;
}

struct Parsed {
  Span scheme, user, password, host, port, path, query, fragment;
  int portNumber = 0;
};

int Split(const char* url, Parsed* out) {
  for (const char* c = url; *c != '\0'; ++c) {
    if (IsControl(*c)) return kUrlNotAbsolute;
  }
  // Scheme.
  const char* p = url;
  if (!IsAlpha(*p)) return kUrlNotAbsolute;
  while (IsSchemeChar(*p)) ++p;
  if (p[0] != ':' || p[1] != '/' || p[2] != '/') return kUrlNotAbsolute;
  out->scheme = {url, static_cast<size_t>(p - url), true};
  // The scheme is matched without regard to case ("HTTP://" is http).
  char lowered[8] = {};
  if (out->scheme.n < sizeof lowered) {
    for (size_t i = 0; i < out->scheme.n; ++i) lowered[i] = ToLowerAscii(url[i]);
  }
  const int port0 = DefaultPort(lowered, strlen(lowered));
  p += 3;

  // Authority.
  const char* authority = p;
  const char* authorityEnd = p + strcspn(p, "/?#");
  const char* at = nullptr;
  for (const char* c = authority; c < authorityEnd; ++c) {
    if (*c == '@') at = c;
  }
  const char* hostStart = authority;
  if (at != nullptr) {
    const char* colon = static_cast<const char*>(memchr(authority, ':', at - authority));
    for (const char* c = authority; c < at; ++c) {
      if (IsBadAuthorityChar(*c)) return kUrlNotAbsolute;
    }
    if (colon != nullptr) {
      out->user = {authority, static_cast<size_t>(colon - authority), true};
      out->password = {colon + 1, static_cast<size_t>(at - colon - 1), true};
    } else {
      out->user = {authority, static_cast<size_t>(at - authority), true};
    }
    hostStart = at + 1;
  }

  const char* portStart = nullptr;  // just behind the ':' of the port, or null
  if (hostStart < authorityEnd && *hostStart == '[') {
    const char* close = static_cast<const char*>(memchr(hostStart, ']', authorityEnd - hostStart));
    if (close == nullptr) return kUrlNotAbsolute;
    bool colonSeen = false;
    for (const char* c = hostStart + 1; c < close; ++c) {
      if (*c == ':') {
        colonSeen = true;
      } else if (!IsHex(*c) && *c != '.') {
        return kUrlNotAbsolute;
      }
    }
    if (!colonSeen) return kUrlNotAbsolute;
    out->host = {hostStart + 1, static_cast<size_t>(close - hostStart - 1), true};
    if (close + 1 < authorityEnd) {
      if (close[1] != ':') return kUrlNotAbsolute;
      portStart = close + 2;
    }
  } else {
    const char* colon = static_cast<const char*>(memchr(hostStart, ':', authorityEnd - hostStart));
    const char* hostEnd = colon != nullptr ? colon : authorityEnd;
    for (const char* c = hostStart; c < hostEnd; ++c) {
      if (IsBadAuthorityChar(*c)) return kUrlNotAbsolute;
    }
    out->host = {hostStart, static_cast<size_t>(hostEnd - hostStart), true};
    if (colon != nullptr) portStart = colon + 1;
  }
  if (out->host.n == 0 && port0 != 0) return kUrlNotAbsolute;

  out->portNumber = port0;
  if (portStart != nullptr && portStart < authorityEnd) {
    long value = 0;
    for (const char* c = portStart; c < authorityEnd; ++c) {
      if (!IsDigit(*c)) return kUrlNotAbsolute;
      value = value * 10 + (*c - '0');
      if (value > kMaxPort) return kUrlNotAbsolute;
    }
    out->port = {portStart, static_cast<size_t>(authorityEnd - portStart), true};
    out->portNumber = static_cast<int>(value);
  }

  // Path, query, fragment.
  p = authorityEnd;
  const char* pathEnd = p + strcspn(p, "?#");
  if (pathEnd == p) {
    out->path = {"/", 1, true};
  } else {
    out->path = {p, static_cast<size_t>(pathEnd - p), true};
  }
  p = pathEnd;
  if (*p == '?') {
    const char* queryEnd = p + 1 + strcspn(p + 1, "#");
    out->query = {p + 1, static_cast<size_t>(queryEnd - p - 1), true};
    p = queryEnd;
  }
  if (*p == '#') out->fragment = {p + 1, strlen(p + 1), true};
  return 0;
}

}  // namespace

extern "C" {

int url_parse(const char* url, UrlComponents* parts) {
  if (url == nullptr || parts == nullptr) return kUrlBadArgument;
  Parsed s;
  const int rc = Split(url, &s);
  if (rc != 0) return rc;
  UrlComponents u{};
  const bool ok = Copy(s.scheme, true, &u.scheme) && Copy(s.user, false, &u.user) &&
                  Copy(s.password, false, &u.password) && Copy(s.host, true, &u.host) &&
                  Copy(s.port, false, &u.port) && Copy(s.path, false, &u.path) &&
                  Copy(s.query, false, &u.query) && Copy(s.fragment, false, &u.fragment);
  if (!ok) {
    FreeParts(&u);
    return kUrlNoMemory;
  }
  u.portNumber = s.portNumber;
  *parts = u;
  return 0;
}

void url_free(UrlComponents* parts) {
  if (parts != nullptr) FreeParts(parts);
}

}  // extern "C"
