// Set-Cookie extraction and Cookie header assembly. A header is recognised only where a header
// line begins, so neither a longer name ending in Set-Cookie nor the text of another header's
// value (a reflected Location, a quoted cookie) can plant a cookie.
#include "cookies/http_parser.h"

#include <string.h>

#include "base/report.h"
#include "cookies/cookie.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_util.h"
#include "host/host_services.h"
#include "qos/qos_heap.h"

using sechttp::kUnitEngine;
using sechttp::Report;

namespace {

constexpr char kSetCookie[] = "Set-Cookie:";
constexpr size_t kSetCookieLen = sizeof kSetCookie - 1;

// Clears n bytes at p when it goes out of scope.
class ClearOnExit {
 public:
  ClearOnExit(unsigned char* p, size_t n) : p_(p), n_(n) {}
  ~ClearOnExit() { explicit_bzero(p_, n_); }
  ClearOnExit(const ClearOnExit&) = delete;
  ClearOnExit& operator=(const ClearOnExit&) = delete;

 private:
  unsigned char* p_;
  size_t n_;
};

bool StartsSetCookie(AppDataStruct* app, const unsigned char* p) {
  return locStrnicmp(sechttp::LocaleRecOf(app), p,
                     reinterpret_cast<const unsigned char*>(kSetCookie),
                     static_cast<int>(kSetCookieLen)) == 0;
}

}  // namespace

CHTTPParser::CHTTPParser() : stringsTree(nullptr), tempStr(nullptr), tempStrSize(0) {}

// The scratch buffer holds copies of Set-Cookie values: cleared after each use, and again (it
// may have been handed out through GetTempStr) before it goes back to the heap.
CHTTPParser::~CHTTPParser() { sechttp::FreeSecret(tempStr, static_cast<size_t>(tempStrSize)); }

int16_t CHTTPParser::Init(AppDataStruct* /*app*/, CStringsTree* tree) {
  if (tree != nullptr) stringsTree = tree;
  return kSecOk;
}

unsigned char* CHTTPParser::GetTempStr(int32_t size) {
  if (tempStr == nullptr) {
    if (size <= 0) return nullptr;
    tempStr = static_cast<unsigned char*>(QosHeapAlloc(nullptr, size));
    if (tempStr != nullptr) tempStrSize = size;
    return tempStr;
  }
  if (size > tempStrSize) {
    // A new block and a copy rather than a realloc, which would release the old block with its
    // contents in place.
    unsigned char* grown = static_cast<unsigned char*>(QosHeapAlloc(nullptr, size));
    if (grown != nullptr) memcpy(grown, tempStr, static_cast<size_t>(tempStrSize));
    sechttp::FreeSecret(tempStr, static_cast<size_t>(tempStrSize));
    tempStr = grown;
    tempStrSize = grown != nullptr ? size : 0;
  }
  return tempStr;
}

int16_t CHTTPParser::GetCookiesFromResp(AppDataStruct* app, const unsigned char* headerText,
                                        const unsigned char* host, const unsigned char* reqPath,
                                        CCookieTree* cookieTree, uint8_t skipUrlCheck) {
  if (headerText == nullptr || cookieTree == nullptr) return kSecBadArgument;
  if (skipUrlCheck == 0 && (host == nullptr || reqPath == nullptr)) return kSecBadArgument;

  const size_t total = strlen(reinterpret_cast<const char*>(headerText));
  const unsigned char* end = headerText + total;
  int parsed = 0;
  bool roomReported = false;
  const bool trace = sechttp::TraceEnabled(app);

  for (const unsigned char* line = headerText; line < end;) {
    const unsigned char* nl =
        static_cast<const unsigned char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    const unsigned char* next = nl != nullptr ? nl + 1 : end;
    if (static_cast<size_t>(end - line) < kSetCookieLen || !StartsSetCookie(app, line)) {
      line = next;
      continue;
    }
    if (parsed == sechttp::kMaxSetCookiePerBlock) {
      Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
             "Too many Set-Cookie headers in one response; the rest are skipped");
      return kSecOk;
    }
    ++parsed;
    // One allocation covers the rest of the block, so the buffer rarely grows.
    const size_t rest = static_cast<size_t>(end - line) + 1;
    if (rest > 0x7fffffff) return kSecNoMemory;
    unsigned char* buf = GetTempStr(static_cast<int32_t>(rest));
    if (buf == nullptr) return kSecNoMemory;
    const unsigned char* value = CHTTPUtil::StripLeadWSpace(line + kSetCookieLen);
    const size_t len = strcspn(reinterpret_cast<const char*>(value), "\r\n");
    memcpy(buf, value, len);
    buf[len] = '\0';
    // The copy is cleared however this value's turn ends: the record keeps copies of its own.
    ClearOnExit clear(buf, len + 1);
    // The next header starts after this line, never inside its value: a value that itself reads
    // "Set-Cookie: ..." is this cookie's text, not a second header.
    line = next;

    if (trace) {
      sechttp::MaskedCookieText masked(buf, sechttp::CookieMask::kSetCookie);
      Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Set-Cookie value:");
      Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, masked.c_str());
    }
    // A refused value costs only its own cookie; running out of memory ends the block, so the
    // caller learns that cookies may be missing (those stored before stay).
    CCookie cookie;
    const int16_t made = cookie.Init(app, stringsTree, buf, host, reqPath, skipUrlCheck);
    if (made == kSecNoMemory) return kSecNoMemory;
    if (made != kSecOk) continue;
    sechttp::CookieRoom room = sechttp::CookieRoom::kTaken;
    if (cookieTree->AddCookie(app, &cookie, &room) == kSecNoMemory) return kSecNoMemory;
    if (room != sechttp::CookieRoom::kTaken && !roomReported) {
      roomReported = true;
      if (room == sechttp::CookieRoom::kDomainFull) {
        sechttp::ReportF(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
                         "Too many cookies for domain %s; cookie refused",
                         reinterpret_cast<const char*>(cookie.domain));
      } else {
        Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
               "Cookie store full; cookie refused");
      }
    }
  }
  return kSecOk;
}

int16_t CHTTPParser::GetCookieReqHeader(AppDataStruct* app, const unsigned char* host,
                                        const unsigned char* reqPath, CCookieTree* cookieTree,
                                        unsigned char** outHeader, uint8_t requestFlag) {
  if (outHeader == nullptr) return kSecBadArgument;
  *outHeader = nullptr;
  if (cookieTree == nullptr || host == nullptr || reqPath == nullptr) return kSecBadArgument;
  int16_t status = cookieTree->BuildCookieHeader(app, host, reqPath, requestFlag, outHeader);
  if (status == kSecOk && *outHeader != nullptr && sechttp::TraceEnabled(app)) {
    sechttp::MaskedCookieText masked(*outHeader, sechttp::CookieMask::kHeaderText);
    Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, "Sending Cookie header:");
    Report(app, kMsgClassTrace, kLogLevelDetail, kUnitEngine, __LINE__, masked.c_str());
  }
  return status;
}
