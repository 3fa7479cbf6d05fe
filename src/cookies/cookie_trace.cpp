// Cookie trace output and text utilities. Cookie values are secrets (a session cookie is as good
// as the password), so every text shown in a trace or log line goes through MaskedCookieText:
// names, paths, domains and expiry stay, each value becomes "<N bytes>"; and every block that
// held one is cleared before it goes back to the heap (FreeSecret).
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "base/report.h"
#include "cookies/cookie.h"
#include "cookies/http_util.h"
#include "host/host_services.h"
#include "qos/qos_heap.h"

namespace sechttp {
namespace {

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// ASCII case-insensitive equality of s[0..n) with a lower-case keyword.
bool EqualsKeyword(const unsigned char* s, size_t n, const char* keyword) {
  size_t kl = strlen(keyword);
  if (n != kl) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(keyword[i])) return false;
  }
  return true;
}

bool StartsWithKeyword(const unsigned char* s, size_t n, const char* keyword) {
  size_t kl = strlen(keyword);
  return n >= kl && EqualsKeyword(s, kl, keyword);
}

// Attributes the Set-Cookie parser always takes as such, whose values are no secret.
constexpr const char* kAlwaysAttributes[] = {"path=", "domain=", "expires="};
// Attributes the parser recognises once it holds the cookie's name=value.
constexpr const char* kLaterAttributes[] = {"httponly",   "samesite",   "version", "comment",
                                            "commenturl", "discard",    "port",    "priority",
                                            "max-age",    "partitioned"};

std::atomic<SecretWipeObserver> gWipeObserver{nullptr};

}  // namespace

void FreeSecret(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  if (n != 0) explicit_bzero(p, n);
  if (SecretWipeObserver observe = gWipeObserver.load(std::memory_order_acquire)) observe(p, n);
  QosHeapFree(nullptr, p);
}

void SetSecretWipeObserverForTesting(SecretWipeObserver observer) noexcept {
  gWipeObserver.store(observer, std::memory_order_release);
}

MaskedCookieText::MaskedCookieText(const unsigned char* text, CookieMask kind) noexcept
    : text_(inline_), len_(0), cap_(sizeof inline_), truncated_(false) {
  inline_[0] = '\0';
  if (text == nullptr) {
    Append("(null)", 6);
    return;
  }
  const size_t n = strlen(reinterpret_cast<const char*>(text));
  switch (kind) {
    case CookieMask::kNameValue: {
      const void* eq = memchr(text, '=', n);
      if (eq == nullptr) {
        AppendMasked(n);
      } else {
        size_t nameLen = static_cast<const unsigned char*>(eq) - text + 1;
        Append(reinterpret_cast<const char*>(text), nameLen);
        AppendMasked(n - nameLen);
      }
      break;
    }
    case CookieMask::kCookieList:
    case CookieMask::kSetCookie:
      MaskList(text, n, kind);
      break;
    case CookieMask::kHeaderText: {
      size_t i = 0;
      while (i < n) {
        size_t end = i;
        while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
        MaskHeaderLine(text + i, end - i);
        // Line ends are kept as they were.
        while (end < n && (text[end] == '\r' || text[end] == '\n')) {
          Append(reinterpret_cast<const char*>(text + end), 1);
          ++end;
        }
        i = end;
      }
      break;
    }
  }
}

MaskedCookieText::~MaskedCookieText() {
  if (text_ != inline_) QosHeapFree(nullptr, text_);
}

void MaskedCookieText::Append(const char* s, size_t n) noexcept {
  if (truncated_ || n == 0) return;
  if (len_ + n + 1 > cap_) {
    size_t want = cap_ * 2;
    while (want < len_ + n + 1) want *= 2;
    char* grown = nullptr;
    if (want <= 0x7fffffff) {
      if (text_ == inline_) {
        grown = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(want)));
        if (grown != nullptr) memcpy(grown, inline_, len_ + 1);
      } else {
        grown = static_cast<char*>(QosHeapRealloc(nullptr, text_, static_cast<int>(want)));
      }
    }
    if (grown == nullptr) {
      // Cut short rather than risk showing part of a value: whatever was appended so far is
      // already masked.
      truncated_ = true;
      return;
    }
    text_ = grown;
    cap_ = want;
  }
  memcpy(text_ + len_, s, n);
  len_ += n;
  text_[len_] = '\0';
}

void MaskedCookieText::AppendMasked(size_t valueLen) noexcept {
  char buf[32];
  int w = snprintf(buf, sizeof buf, "<%zu bytes>", valueLen);
  if (w > 0) Append(buf, static_cast<size_t>(w));
}

// One ';'-separated token, leading blanks kept. With keepAttrs (a Set-Cookie value) the tokens
// the parser takes as attributes are shown whole and only the rest is masked; *held follows the
// parser's notion of a held name=value, so whatever it would take as the cookie is masked.
void MaskedCookieText::MaskToken(const unsigned char* tok, size_t len, bool keepAttrs,
                                 bool* held) noexcept {
  size_t lead = 0;
  while (lead < len && tok[lead] == ' ') ++lead;
  Append(reinterpret_cast<const char*>(tok), lead);
  const unsigned char* t = tok + lead;
  const size_t n = len - lead;
  if (n == 0) {
    // The parser takes even an empty token as the name=value when it holds none.
    if (keepAttrs) *held = true;
    return;
  }
  const void* eq = memchr(t, '=', n);
  const size_t nameLen = eq != nullptr ? static_cast<const unsigned char*>(eq) - t : n;
  size_t trimmedName = nameLen;
  while (trimmedName > 0 && t[trimmedName - 1] == ' ') --trimmedName;

  if (keepAttrs) {
    bool attribute = false;
    for (const char* kw : kAlwaysAttributes) attribute = attribute || StartsWithKeyword(t, n, kw);
    if (!attribute && StartsWithKeyword(t, n, "secure")) {
      size_t i = 6;
      while (i < n && t[i] == ' ') ++i;
      attribute = i == n || t[6] == '=';
    }
    if (!attribute && *held) {
      for (const char* kw : kLaterAttributes) {
        attribute = attribute || EqualsKeyword(t, trimmedName, kw);
      }
    }
    if (attribute) {
      Append(reinterpret_cast<const char*>(t), n);
      return;
    }
    // Anything else is the cookie itself (first one), or makes the parser drop the cookie held.
    *held = !*held;
  }
  if (eq == nullptr) {
    AppendMasked(n);
    return;
  }
  Append(reinterpret_cast<const char*>(t), nameLen + 1);
  AppendMasked(n - nameLen - 1);
}

// One line of header text. Only a Set-Cookie line shows its header name: the text before its
// first ':' names the header, blanks around it aside, and the rest is masked as a Set-Cookie
// value. Any other line is masked whole as a Cookie list, whatever stands before a ':' in it, so
// that "sid=VALUE:tail" cannot pass its value off as a header name (the name of a cookie-list
// token is shown: "Cookie: a=1" is still "Cookie: a=<1 bytes>").
void MaskedCookieText::MaskHeaderLine(const unsigned char* line, size_t len) noexcept {
  const void* colon = memchr(line, ':', len);
  if (colon != nullptr) {
    const size_t nameLen = static_cast<const unsigned char*>(colon) - line;
    size_t trimmed = nameLen;
    while (trimmed > 0 && IsBlank(line[trimmed - 1])) --trimmed;
    size_t lead = 0;
    while (lead < trimmed && IsBlank(line[lead])) ++lead;
    if (EqualsKeyword(line + lead, trimmed - lead, "set-cookie")) {
      Append(reinterpret_cast<const char*>(line), nameLen + 1);
      MaskList(line + nameLen + 1, len - nameLen - 1, CookieMask::kSetCookie);
      return;
    }
  }
  MaskList(line, len, CookieMask::kCookieList);
}

void MaskedCookieText::MaskList(const unsigned char* s, size_t len, CookieMask kind) noexcept {
  bool held = false;
  size_t i = 0;
  while (true) {
    size_t end = i;
    while (end < len && s[end] != ';') ++end;
    MaskToken(s + i, end - i, kind == CookieMask::kSetCookie, &held);
    if (end >= len) break;
    Append(";", 1);
    i = end + 1;
  }
}

}  // namespace sechttp

unsigned char* CHTTPUtil::StripLeadWSpace(unsigned char* text) {
  if (text == nullptr) return nullptr;
  while (*text == ' ') ++text;
  return text;
}

const unsigned char* CHTTPUtil::StripLeadWSpace(const unsigned char* text) {
  return StripLeadWSpace(const_cast<unsigned char*>(text));
}

void CHTTPUtil::PrintCookieInfo(AppDataStruct* app, const CCookie* cookie) {
  using sechttp::kUnitEngine;
  if (cookie == nullptr) return;
  sechttp::Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Cookie Info");
  // A field that is absent leaves its format unexpanded.
  if (cookie->path != nullptr) {
    sechttp::ReportF(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Path is %s",
                     reinterpret_cast<const char*>(cookie->path));
  } else {
    sechttp::Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Path is %s");
  }
  if (cookie->domain != nullptr) {
    sechttp::ReportF(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Domain is %s",
                     reinterpret_cast<const char*>(cookie->domain));
  } else {
    sechttp::Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Domain is %s");
  }
  if (cookie->nameValue != nullptr) {
    sechttp::MaskedCookieText masked(cookie->nameValue, sechttp::CookieMask::kNameValue);
    sechttp::ReportF(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Name/val is %s",
                     masked.c_str());
  } else {
    sechttp::Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Name/val is %s");
  }
  if (cookie->secure != 0) {
    sechttp::Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__,
                    "Cookie is secure");
  }
}
