// The cookie record and its Set-Cookie grammar. The value is split at ';' into tokens; the
// first token that is no attribute is the cookie's name=value (it need not come first). Where
// this departs from a plain reading of the classic grammar, it follows what servers send and
// what RFC 6265 requires of a user agent:
//  - the domain attribute must equal the host or be a suffix of it on a label boundary, a
//    single-label domain only for that very host, an IP literal host only for itself (RFC 6265
//    5.1.3, 5.3 step 5/6): a site cannot plant cookies for its neighbours or a whole TLD;
//  - domain cookies are stored lower-cased with one leading '.', host-only ones under the host;
//  - HttpOnly, SameSite, Max-Age and the other standard attributes do not cost the cookie;
//  - without a path attribute the path is the request path's directory (RFC 6265 5.1.4);
//  - an expiry beyond 2037 is the last representable second, not a refusal;
//  - control characters and oversized cookies are refused, never passed on to a Cookie header.
#include "cookies/cookie.h"

#include <ctype.h>
#include <string.h>

#include "base/report.h"
#include "containers/strings_tree.h"
#include "host/host_services.h"
#include "qos/qos_heap.h"
#include "qos/qos_str.h"

using sechttp::kUnitEngine;
using sechttp::Report;
using sechttp::ReportF;

namespace {

// Attributes recognised, and ignored, once a name=value is held.
constexpr const char* kIgnoredAttributes[] = {"httponly", "samesite",   "version",
                                              "comment",  "commenturl", "discard",
                                              "port",     "priority",   "partitioned"};

// A text kept on the stack when short, on the host heap otherwise.
class ScratchText {
 public:
  ScratchText() : p_(small_) { small_[0] = '\0'; }
  ~ScratchText() {
    if (p_ != small_) QosHeapFree(nullptr, p_);
  }
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;
  // Room for n bytes; null when out of memory.
  unsigned char* Reserve(size_t n) {
    if (n <= sizeof small_) return p_;
    if (n > 0x7fffffff) return nullptr;
    p_ = static_cast<unsigned char*>(QosHeapAlloc(nullptr, static_cast<int>(n)));
    return p_;
  }

 private:
  unsigned char small_[256];
  unsigned char* p_;
};

unsigned char LowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// A byte 0x00-0x1F other than tab, or 0x7F, among the n bytes at s. No early exit, so that the
// loop is vectorised: values are short and almost always clean.
bool HasControlCharacter(const unsigned char* s, size_t n) {
  unsigned bad = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    bad |= static_cast<unsigned>((c < 0x20) & (c != '\t')) | static_cast<unsigned>(c == 0x7f);
  }
  return bad != 0;
}

// Case-insensitive keyword test over the keyword's length, through the host's comparison. The
// keywords are ASCII words: a token whose first letter is not the keyword's, in either case, is
// not asked about.
bool KeywordAt(AppDataStruct* app, const unsigned char* tok, const char* keyword, int len) {
  if (LowerAscii(tok[0]) != static_cast<unsigned char>(keyword[0])) return false;
  return locStrnicmp(sechttp::LocaleRecOf(app), tok,
                     reinterpret_cast<const unsigned char*>(keyword), len) == 0;
}

// The token's name: the text before any '=', trailing blanks dropped.
size_t TokenNameLen(const unsigned char* tok) {
  size_t n = 0;
  while (tok[n] != '\0' && tok[n] != '=') ++n;
  while (n > 0 && tok[n - 1] == ' ') --n;
  return n;
}

bool NameIs(AppDataStruct* app, const unsigned char* tok, size_t nameLen, const char* keyword) {
  size_t kl = strlen(keyword);
  return nameLen == kl && KeywordAt(app, tok, keyword, static_cast<int>(kl));
}

bool IsIgnoredAttribute(AppDataStruct* app, const unsigned char* tok) {
  size_t n = TokenNameLen(tok);
  for (const char* kw : kIgnoredAttributes) {
    if (NameIs(app, tok, n, kw)) return true;
  }
  return false;
}

// "secure" alone (trailing blanks aside) or "secure=" with anything after it.
bool IsSecureToken(AppDataStruct* app, const unsigned char* tok) {
  if (!KeywordAt(app, tok, "secure", 6)) return false;
  if (tok[6] == '=') return true;
  const unsigned char* p = tok + 6;
  while (*p == ' ') ++p;
  return *p == '\0';
}

// Max-Age value: optional '-' then decimal digits (trailing blanks aside). Saturates.
bool ParseMaxAge(const unsigned char* v, long long* out) {
  bool negative = false;
  if (*v == '-') {
    negative = true;
    ++v;
  }
  if (!isdigit(*v)) return false;
  long long n = 0;
  for (; isdigit(*v); ++v) {
    if (n < 100000000000LL) n = n * 10 + (*v - '0');
  }
  while (*v == ' ') ++v;
  if (*v != '\0') return false;
  *out = negative ? -n : n;
  return true;
}

bool IsIpv4Literal(const unsigned char* h, size_t n) {
  // A name made of digits and dots only is no DNS name (no top-level label is numeric).
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isdigit(h[i]) && h[i] != '.') return false;
  }
  return true;
}

bool EqualsIgnoreCase(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
  if (an != bn) return false;
  for (size_t i = 0; i < an; ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Interned copy of text: the stored one, else a new one.
const unsigned char* Intern(AppDataStruct* app, CStringsTree* tree, const unsigned char* text) {
  const unsigned char* s = tree->GetString(app, text);
  return s != nullptr ? s : tree->AddString(app, text);
}

}  // namespace

namespace sechttp {

bool IsIpLiteralHost(const unsigned char* host, size_t n) {
  if (memchr(host, ':', n) != nullptr) return true;  // IPv6, bracketed or not
  return IsIpv4Literal(host, n);
}

}  // namespace sechttp

namespace {

// The tokens of one Set-Cookie value as read, before anything is decided: pointers into the
// value, which the reading splits in place.
struct SetCookieTokens {
  unsigned char* nameValue = nullptr;  // the first token that is no attribute; null: none, or
                                       // dropped by an unknown token after it
  unsigned char* path = nullptr;       // the last path attribute's value
  unsigned char* domain = nullptr;     // the last non-empty domain attribute's value; null when
                                       // none, or when it is a lone '.'
  unsigned char* expires = nullptr;    // the last expires attribute's value
  uint8_t secure = 0;                  // 1 when a secure attribute was seen
  bool haveMaxAge = false;             // a readable Max-Age came after the name=value
  long long maxAge = 0;                // its seconds, saturated
};

// Splits text at ';' in place and classifies each token: path, domain, expires, secure, then,
// once the name=value is held, Max-Age and the standard attributes that are ignored. Attribute
// values lose their leading blanks.
void ReadSetCookieTokens(AppDataStruct* app, unsigned char* text, SetCookieTokens* t) {
  char* cursor = reinterpret_cast<char*>(text);
  for (char* raw; (raw = STR_strtok(nullptr, &cursor, ";")) != nullptr;) {
    unsigned char* tok = CHTTPUtil::StripLeadWSpace(reinterpret_cast<unsigned char*>(raw));
    if (KeywordAt(app, tok, "path=", 5)) {
      t->path = CHTTPUtil::StripLeadWSpace(tok + 5);
    } else if (KeywordAt(app, tok, "domain=", 7)) {
      // An empty value is ignored, the attribute entirely (RFC 6265 section 5.2.3): a domain
      // named before stays in force rather than being reset to host-only.
      unsigned char* value = CHTTPUtil::StripLeadWSpace(tok + 7);
      if (*value != '\0') t->domain = value;
    } else if (KeywordAt(app, tok, "expires=", 8)) {
      t->expires = CHTTPUtil::StripLeadWSpace(tok + 8);
    } else if (IsSecureToken(app, tok)) {
      t->secure = 1;
    } else if (t->nameValue != nullptr && NameIs(app, tok, TokenNameLen(tok), "max-age")) {
      const unsigned char* eq = reinterpret_cast<const unsigned char*>(strchr(raw, '='));
      long long v = 0;
      if (eq != nullptr && ParseMaxAge(eq + 1, &v)) {
        t->haveMaxAge = true;
        t->maxAge = v;
      }
    } else if (t->nameValue != nullptr && IsIgnoredAttribute(app, tok)) {
      // A standard attribute the store has no use for.
    } else if (t->nameValue == nullptr) {
      t->nameValue = tok;
    } else if (*tok == '\0') {
      // Empty token (";;" or a trailing ';').
    } else {
      // An unknown token after the name=value: the value is not trusted.
      t->nameValue = nullptr;
    }
  }
  // A lone '.' is a domain attribute whose domain, once its leading '.' goes, is empty: the
  // cookie is host-only (RFC 6265 sections 5.2.3 and 5.3 step 6), whatever was named before.
  if (t->domain != nullptr && t->domain[0] == '.' && t->domain[1] == '\0') t->domain = nullptr;
}

// More than kMaxCookieNameValue bytes of name and value (the '=' not counted).
bool NameValueTooLong(const unsigned char* nv) {
  size_t len = strlen(reinterpret_cast<const char*>(nv));
  size_t bytes = strchr(reinterpret_cast<const char*>(nv), '=') != nullptr ? len - 1 : len;
  return bytes > static_cast<size_t>(sechttp::kMaxCookieNameValue);
}

// True when a domain attribute (non-empty) may be set by host (hostLen bytes): an address only
// for itself; a name when it is the host or a parent of it on a label boundary, never a single
// label (com, local, .me.), which would cover every site under it.
bool DomainAllowedFor(const unsigned char* attr, const unsigned char* host, size_t hostLen,
                      bool ipHost) {
  const size_t attrLen = strlen(reinterpret_cast<const char*>(attr));
  if (ipHost) return EqualsIgnoreCase(attr, attrLen, host, hostLen);
  const unsigned char* d = attr[0] == '.' ? attr + 1 : attr;
  const size_t dl = attr[0] == '.' ? attrLen - 1 : attrLen;
  if (EqualsIgnoreCase(d, dl, host, hostLen)) return true;
  bool ok = hostLen > dl && host[hostLen - dl - 1] == '.' &&
            EqualsIgnoreCase(d, dl, host + hostLen - dl, dl);
  size_t inner = dl;
  if (inner > 0 && d[inner - 1] == '.') --inner;
  if (ok && memchr(d, '.', inner) == nullptr) ok = false;
  return ok;
}

// Bytes of the directory of a request path (RFC 6265 5.1.4), so that a cookie set by
// /app/login.jsp reaches /app/docs; the query is no part of the path. 0: the path is "/".
size_t RequestDirectoryLength(const unsigned char* reqPath) {
  size_t n = strcspn(reinterpret_cast<const char*>(reqPath), "?#");
  const unsigned char* slash = nullptr;
  for (size_t i = 0; i < n; ++i) {
    if (reqPath[i] == '/') slash = reqPath + i;
  }
  return (reqPath[0] == '/' && slash != nullptr) ? static_cast<size_t>(slash - reqPath) : 0;
}

// Where a cookie applies: the domain and path texts it is stored under (null: none), the ones
// made here held in buffers of the scope's own.
struct CookieScope {
  const unsigned char* domain = nullptr;
  const unsigned char* path = nullptr;
  ScratchText domainBuf;
  ScratchText pathBuf;
};

// Decides the cookie's scope from its tokens. With skipUrlCheck 0 the domain attribute must be
// allowed for the request's host (else kSecBadArgument, reported), the host is the domain of a
// host-only cookie and the request's directory the default path. kSecNoMemory when a text
// cannot be made.
int16_t DecideScope(AppDataStruct* app, const SetCookieTokens& t, const unsigned char* host,
                    const unsigned char* reqPath, uint8_t skipUrlCheck, CookieScope* scope) {
  scope->path = t.path;
  if (skipUrlCheck == 0) {
    const size_t hostLen = strlen(reinterpret_cast<const char*>(host));
    const bool ipHost = sechttp::IsIpLiteralHost(host, hostLen);
    if (t.domain != nullptr && !DomainAllowedFor(t.domain, host, hostLen, ipHost)) {
      Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
             "Domain set in cookie does not match host");
      return kSecBadArgument;
    }
    // An address has no parent domain: a cookie it sets is host-only whatever it names.
    if (t.domain == nullptr || ipHost) {
      unsigned char* buf = scope->domainBuf.Reserve(hostLen + 1);
      if (buf == nullptr) return kSecNoMemory;
      for (size_t i = 0; i < hostLen; ++i) buf[i] = LowerAscii(host[i]);
      buf[hostLen] = '\0';
      scope->domain = buf;
    }
    if (t.path == nullptr) {
      const size_t dirLen = RequestDirectoryLength(reqPath);
      if (dirLen == 0) {
        scope->path = reinterpret_cast<const unsigned char*>("/");
      } else {
        unsigned char* buf = scope->pathBuf.Reserve(dirLen + 1);
        if (buf == nullptr) return kSecNoMemory;
        memcpy(buf, reqPath, dirLen);
        buf[dirLen] = '\0';
        scope->path = buf;
      }
    }
  }

  if (scope->domain == nullptr && t.domain != nullptr) {
    // A domain cookie: lower case, exactly one leading '.', so it is found for the domain and
    // every host below it. An address named as domain (the credential's cookies are not
    // checked against a host) is kept as it is: it can only ever be a host-only cookie.
    const unsigned char* d = t.domain;
    while (*d == '.') ++d;
    const size_t dl = strlen(reinterpret_cast<const char*>(d));
    const bool ip = skipUrlCheck != 0 && d == t.domain && sechttp::IsIpLiteralHost(d, dl);
    unsigned char* buf = scope->domainBuf.Reserve(dl + 2);
    if (buf == nullptr) return kSecNoMemory;
    size_t o = 0;
    if (!ip) buf[o++] = '.';
    for (size_t i = 0; i < dl; ++i) buf[o++] = LowerAscii(d[i]);
    buf[o] = '\0';
    scope->domain = buf;
  }
  return kSecOk;
}

}  // namespace

CCookie::CCookie() { InitializeMembers(); }

CCookie::CCookie(AppDataStruct* /*app*/, const CCookie* src) {
  InitializeMembers();
  if (src == nullptr) return;
  if (src->nameValue != nullptr) {
    nameValue = reinterpret_cast<unsigned char*>(
        QosHeapStrCpy(nullptr, reinterpret_cast<const char*>(src->nameValue)));
  }
  path = src->path;
  domain = src->domain;
  expires = src->expires;
  secure = src->secure;
  nameLen = src->nameLen;
  pathLen = src->pathLen;
}

// The name=value is the secret: cleared before its block goes back to the heap, whether the
// cookie is dropped, replaced in the store or goes with the store.
CCookie::~CCookie() {
  if (nameValue != nullptr) {
    sechttp::FreeSecret(nameValue, strlen(reinterpret_cast<const char*>(nameValue)) + 1);
  }
}

void CCookie::InitializeMembers() {
  nameValue = nullptr;
  path = nullptr;
  domain = nullptr;
  expires = 0;
  secure = 0;
  nameLen = 0;
  pathLen = 0;
  next = nullptr;
}

int16_t CCookie::Init(AppDataStruct* app, CStringsTree* stringsTree, unsigned char* setCookieText,
                      const unsigned char* host, const unsigned char* reqPath,
                      uint8_t skipUrlCheck) {
  if (setCookieText == nullptr) return kSecBadArgument;
  if (skipUrlCheck == 0 && (host == nullptr || reqPath == nullptr)) return kSecBadArgument;

  // A control character would travel into the Cookie header of a later request (header
  // splitting) or into log lines; tab is the one a header value may carry.
  if (HasControlCharacter(setCookieText, strlen(reinterpret_cast<const char*>(setCookieText)))) {
    Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
           "Control character in Set-Cookie value");
    return kSecBadArgument;
  }

  SetCookieTokens tokens;
  ReadSetCookieTokens(app, setCookieText, &tokens);
  if (tokens.nameValue != nullptr && NameValueTooLong(tokens.nameValue)) {
    Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
           "Cookie name and value too long");
    return kSecBadArgument;
  }

  CookieScope scope;
  int16_t status = DecideScope(app, tokens, host, reqPath, skipUrlCheck, &scope);
  if (status != kSecOk) return status;
  status = Init(app, stringsTree, tokens.nameValue, scope.domain, scope.path,
                tokens.haveMaxAge ? nullptr : tokens.expires, tokens.secure);
  if (status != kSecOk) {
    Report(app, kMsgClassFailure, kLogLevelFailure, kUnitEngine, __LINE__,
           "Cannot initialize Cookie");
    return status;
  }
  if (tokens.haveMaxAge) {
    if (tokens.maxAge <= 0) {
      // Long past, but not 0 (which means "never expires"): a logout's Max-Age=0 turns the
      // stored cookie into one that is never sent again.
      expires = 1;
    } else {
      long long when = static_cast<long long>(DateNow()) + tokens.maxAge;
      expires = when > static_cast<long long>(sechttp::kQdateMax) ? sechttp::kQdateMax
                                                                  : static_cast<Qdate>(when);
    }
  }
  return kSecOk;
}

int16_t CCookie::Init(AppDataStruct* app, CStringsTree* stringsTree,
                      const unsigned char* nameValueText, const unsigned char* domainText,
                      const unsigned char* pathText, const unsigned char* expiresText,
                      uint8_t secureFlag) {
  if (stringsTree == nullptr || nameValueText == nullptr || domainText == nullptr ||
      pathText == nullptr) {
    return kSecBadArgument;
  }
  // Decide, then keep: the strings tree never shrinks, so every refusal comes before a text is
  // interned (or the name=value copied), and a refused cookie leaves nothing behind.
  const char* nv = reinterpret_cast<const char*>(nameValueText);
  const char* eq = strchr(nv, '=');
  if (eq == nullptr) {
    Report(app, kMsgClassFailure, kLogLevelFailure, kUnitEngine, __LINE__,
           "Missing '=' in cookie name value pair");
    return kSecBadArgument;
  }
  const size_t namePart = static_cast<size_t>(eq - nv) + 1;
  const size_t plen = strlen(reinterpret_cast<const char*>(pathText));
  if (namePart > static_cast<size_t>(sechttp::kMaxCookieTextLen) ||
      plen > static_cast<size_t>(sechttp::kMaxCookieTextLen)) {
    Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
           "Cookie name or path too long");
    return kSecBadArgument;
  }
  Qdate when = 0;
  if (expiresText != nullptr && !ExpiresFromStrGmt(sechttp::GsvOf(app), expiresText, &when)) {
    Report(app, kMsgClassFailure, kLogLevelFailure, kUnitEngine, __LINE__, "Invalid date format");
    return kSecBadArgument;
  }

  nameValue = reinterpret_cast<unsigned char*>(QosHeapStrCpy(nullptr, nv));
  if (nameValue == nullptr) return kSecNoMemory;
  domain = Intern(app, stringsTree, domainText);
  path = Intern(app, stringsTree, pathText);
  // The texts are not null, so the strings tree found no room for them.
  if (domain == nullptr || path == nullptr) return kSecNoMemory;
  secure = secureFlag;
  expires = when;
  nameLen = static_cast<int16_t>(namePart);
  pathLen = static_cast<int16_t>(plen);
  return kSecOk;
}

uint8_t CCookie::IsDup(AppDataStruct* app, const CCookie* other) {
  if (other == nullptr || path == nullptr || nameValue == nullptr || nameLen == 0 ||
      other->path == nullptr || other->nameValue == nullptr) {
    return 0;
  }
  // Equal paths have equal lengths, and equal "name=" prefixes put the '=' at the same place:
  // records that differ in either are no duplicates, whatever the texts hold.
  if (pathLen != other->pathLen || (other->nameLen != 0 && nameLen != other->nameLen)) return 0;
  // Interned paths are usually the very same text; otherwise equal lengths are known.
  if (path != other->path && memcmp(path, other->path, static_cast<size_t>(pathLen)) != 0) {
    return 0;
  }
  if (locStrneq(sechttp::LocaleOf(app), nameValue, other->nameValue, nameLen) == 0) return 0;
  if (sechttp::TraceEnabled(app)) {
    sechttp::MaskedCookieText oldText(nameValue, sechttp::CookieMask::kNameValue);
    sechttp::MaskedCookieText newText(other->nameValue, sechttp::CookieMask::kNameValue);
    Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__,
           "Overwriting old cookie value");
    Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, oldText.c_str());
    Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "with");
    Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, newText.c_str());
  }
  return 1;
}

// RFC 6265 section 5.1.4: the request path matches when it equals the cookie path, or when the
// cookie path is a prefix of it that ends with '/' or is followed there by '/'. A prefix on no
// boundary is no match: Path=/app does not reach /apple/x. A query or fragment ends the request
// path.
uint8_t CCookie::MatchPath(AppDataStruct* app, const unsigned char* reqPath) {
  if (path == nullptr || reqPath == nullptr || pathLen < 0) return 0;
  if (locStrneq(sechttp::LocaleOf(app), reqPath, path, pathLen) == 0) return 0;
  // The first pathLen characters of reqPath are the cookie path's, none of them the terminator.
  const unsigned char after = reqPath[pathLen];
  if (after == '\0' || after == '?' || after == '#') return 1;
  if (pathLen > 0 && path[pathLen - 1] == '/') return 1;
  return after == '/' ? 1 : 0;
}

int16_t CCookie::SetNameValue(const unsigned char* text) {
  if (text == nullptr) return kSecOk;
  unsigned char* copy =
      reinterpret_cast<unsigned char*>(QosHeapStrCpy(nullptr, reinterpret_cast<const char*>(text)));
  if (copy == nullptr) return kSecNoMemory;
  if (nameValue != nullptr) {
    sechttp::FreeSecret(nameValue, strlen(reinterpret_cast<const char*>(nameValue)) + 1);
  }
  nameValue = copy;
  return kSecOk;
}

uint8_t CCookie::IsValid(AppDataStruct* app, Qdate now, uint8_t wantSecure) {
  if (expires == 0 || expires > now) return secure == wantSecure ? 1 : 0;
  if (sechttp::TraceEnabled(app)) {
    sechttp::MaskedCookieText masked(nameValue, sechttp::CookieMask::kNameValue);
    ReportF(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__,
            "The following cookie timed-out: %s", masked.c_str());
  }
  return 0;
}
