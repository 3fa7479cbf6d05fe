// The cookie store. Domains are found by the CRC-32 of their text in a red-black tree; texts
// are compared only among the few domains that share a key. Each domain's list is kept longest
// path first from insertion on, so a request served from one domain needs no sort.
//
// The store is bounded (kMaxCookiesPerDomain, kMaxCookiesPerStore) because its input comes from
// servers: a newcomer beyond either bound is refused, while a cookie that replaces a stored one
// is always taken, so a logout still reaches a full store.
#include "cookies/cookie_tree.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "base/host_locks.h"
#include "base/report.h"
#include "qos/qos_heap.h"
#include "qos/qos_str.h"

using sechttp::CookieRoom;
using sechttp::kUnitEngine;
using sechttp::Report;
using sechttp::ReportF;

namespace {

constexpr char kCookiePrefix[] = "Cookie:";
constexpr size_t kCookiePrefixLen = sizeof kCookiePrefix - 1;

// The host, lower-cased, behind one '.' so that both the host and '.' + host are at hand.
class HostCandidates {
 public:
  HostCandidates() : buf_(small_) {}
  ~HostCandidates() {
    if (buf_ != small_) QosHeapFree(nullptr, buf_);
  }
  HostCandidates(const HostCandidates&) = delete;
  HostCandidates& operator=(const HostCandidates&) = delete;

  bool Set(const unsigned char* host) {
    len_ = strlen(reinterpret_cast<const char*>(host));
    if (len_ + 2 > sizeof small_) {
      if (len_ + 2 > 0x7fffffff) return false;
      buf_ = static_cast<unsigned char*>(QosHeapAlloc(nullptr, static_cast<int>(len_ + 2)));
      if (buf_ == nullptr) return false;
    }
    buf_[0] = '.';
    for (size_t i = 0; i < len_; ++i) {
      unsigned char c = host[i];
      buf_[i + 1] = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
    }
    buf_[len_ + 1] = '\0';
    return true;
  }
  const unsigned char* host() const { return buf_ + 1; }
  const unsigned char* dotHost() const { return buf_; }
  size_t len() const { return len_; }

 private:
  unsigned char small_[256];
  unsigned char* buf_;
  size_t len_ = 0;
};

// The domain entry of `text` among those sharing the entry's hash key, or null.
_cookieDomainEntry* FindDomain(const _cookieHashEntry* entry, const unsigned char* text) {
  for (uint32_t i = 0; i < entry->numDomains; ++i) {
    _cookieDomainEntry* de = entry->domains[i];
    if (de != nullptr && de->domain != nullptr &&
        QosStrCmp(reinterpret_cast<const char*>(de->domain), reinterpret_cast<const char*>(text)) ==
            0) {
      return de;
    }
  }
  return nullptr;
}

}  // namespace

int qhttp_qCompare(const void* a, const void* b) {
  const CCookie* ca = *static_cast<CCookie* const*>(a);
  const CCookie* cb = *static_cast<CCookie* const*>(b);
  if (ca == nullptr || cb == nullptr) return 0;
  if (ca->pathLen > cb->pathLen) return -1;
  if (ca->pathLen < cb->pathLen) return 1;
  return 0;
}

// ---- CCookieList
// ---------------------------------------------------------------------------------

CCookieList::~CCookieList() {
  for (CCookie* c = head; c != nullptr;) {
    CCookie* next = c->next;
    delete c;
    c = next;
  }
}

CCookie* CCookieList::AddCookie(AppDataStruct* app, const CCookie* cookie) {
  CCookie* copy = new (std::nothrow) CCookie(app, cookie);
  if (copy == nullptr) return nullptr;
  if (cookie != nullptr && cookie->nameValue != nullptr && copy->nameValue == nullptr) {
    // The name=value could not be copied: a cookie without it would never be sent.
    delete copy;
    return nullptr;
  }
  if (tail == nullptr) {
    head = tail = copy;
    return copy;
  }
  CCookie* prev = nullptr;
  for (CCookie* c = head; c != nullptr; prev = c, c = c->next) {
    if (c->pathLen <= copy->pathLen) {
      copy->next = c;
      if (prev == nullptr) {
        head = copy;
      } else {
        prev->next = copy;
      }
      return copy;
    }
  }
  tail->next = copy;
  tail = copy;
  return copy;
}

CCookie* CCookieList::GetNext() {
  if (cursor == nullptr) return nullptr;
  cursor = cursor->next;
  return cursor;
}

// ---- CCookieTree
// ---------------------------------------------------------------------------------

CCookieTree::CCookieTree()
    : treeLock(), hashEntryBlocks(1), numHashEntries(0), hashEntries(nullptr), numCookies(0) {}

CCookieTree::~CCookieTree() {
  if (hashEntries != nullptr) {
    for (uint32_t i = 0; i < numHashEntries; ++i) {
      _cookieHashEntry* entry = hashEntries[i];
      if (entry == nullptr) continue;
      for (uint32_t d = 0; d < entry->numDomains; ++d) {
        _cookieDomainEntry* de = entry->domains[d];
        if (de == nullptr) continue;
        delete de->cookieList;
        QosHeapFree(nullptr, de);
      }
      QosHeapFree(nullptr, entry->domains);
      QosHeapFree(nullptr, entry);
    }
    QosHeapFree(nullptr, hashEntries);
    hashEntries = nullptr;
  }
  MutexDestroy(0, &treeLock);
  memset(&treeLock, 0, sizeof treeLock);
}

int16_t CCookieTree::Init(AppDataStruct* /*app*/) {
  memset(&treeLock, 0, sizeof treeLock);
  if (MutexInit(0, &treeLock, 0) != 0) {
    // Zero storage again, so that the destructor's MutexDestroy has nothing to undo.
    memset(&treeLock, 0, sizeof treeLock);
    return kSecNoMemory;
  }
  hashEntries = static_cast<_cookieHashEntry**>(
      QosHeapAlloc(nullptr, static_cast<int>(sechttp::kRegistryBlock * sizeof(void*))));
  return hashEntries != nullptr ? kSecOk : kSecNoMemory;
}

int16_t CCookieTree::compLT(void* a, void* b) {
  return *static_cast<uint32_t*>(a) < *static_cast<uint32_t*>(b) ? 1 : 0;
}

int16_t CCookieTree::compEQ(void* a, void* b) {
  return *static_cast<uint32_t*>(a) == *static_cast<uint32_t*>(b) ? 1 : 0;
}

int16_t CCookieTree::AddCookie(AppDataStruct* app, CCookie* cookie) {
  CookieRoom room = CookieRoom::kTaken;
  int16_t status;
  {
    sechttp::MutexGuard lock(&treeLock);
    status = AddLocked(app, cookie, &room);
    if (room == CookieRoom::kDomainFull) {
      ReportF(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
              "Too many cookies for domain %s; cookie refused",
              reinterpret_cast<const char*>(cookie->domain));
    } else if (room == CookieRoom::kStoreFull) {
      Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
             "Cookie store full; cookie refused");
    }
  }
  return status;
}

int16_t CCookieTree::AddCookie(AppDataStruct* app, CCookie* cookie, CookieRoom* room) {
  CookieRoom local = CookieRoom::kTaken;
  sechttp::MutexGuard lock(&treeLock);
  int16_t status = AddLocked(app, cookie, &local);
  if (room != nullptr) *room = local;
  return status;
}

int16_t CCookieTree::AddLocked(AppDataStruct* app, CCookie* cookie, CookieRoom* room) {
  if (cookie == nullptr || cookie->domain == nullptr || hashEntries == nullptr) return kSecOk;
  const uint32_t key =
      CRCHash32(cookie->domain, static_cast<unsigned int>(QosStrLen(cookie->domain)));
  _cookieHashEntry* entry = static_cast<_cookieHashEntry*>(FindNode(const_cast<uint32_t*>(&key)));

  if (entry == nullptr) {
    // A new domain holds no duplicate: the cookie is a newcomer.
    if (numCookies >= sechttp::kMaxCookiesPerStore) {
      *room = CookieRoom::kStoreFull;
      return kSecOk;
    }
    // The registry is grown before the entry is made, so an entry is never recorded beyond its
    // capacity, and a failed growth leaves nothing behind.
    if (numHashEntries >= hashEntryBlocks * sechttp::kRegistryBlock) {
      const uint32_t blocks = hashEntryBlocks + 1;
      void* grown = QosHeapRealloc(
          nullptr, hashEntries, static_cast<int>(blocks * sechttp::kRegistryBlock * sizeof(void*)));
      if (grown == nullptr) return kSecNoMemory;
      hashEntries = static_cast<_cookieHashEntry**>(grown);
      hashEntryBlocks = blocks;
    }
    entry = static_cast<_cookieHashEntry*>(QosHeapAlloc(nullptr, sizeof(_cookieHashEntry)));
    if (entry == nullptr) return kSecNoMemory;
    entry->domains =
        static_cast<_cookieDomainEntry**>(QosHeapAlloc(nullptr, sizeof(_cookieDomainEntry*)));
    if (entry->domains == nullptr) {
      QosHeapFree(nullptr, entry);
      return kSecNoMemory;
    }
    entry->hashKey = key;
    if (InsertNode(entry) == nullptr) {
      QosHeapFree(nullptr, entry->domains);
      QosHeapFree(nullptr, entry);
      return kSecNoMemory;
    }
    hashEntries[numHashEntries++] = entry;
  }

  _cookieDomainEntry* de = FindDomain(entry, cookie->domain);

  int32_t inDomain = 0;
  if (de != nullptr) {
    CCookieList* list = de->cookieList;
    list->cursor = list->head;
    for (CCookie* c = list->head; c != nullptr; c = list->GetNext()) {
      if (c->IsDup(app, cookie)) {
        // Same cookie: new value, expiry and secure state; its place in the list stays.
        if (c->SetNameValue(cookie->nameValue) != kSecOk) return kSecNoMemory;
        c->expires = cookie->expires;
        c->secure = cookie->secure;
        if (sechttp::TraceEnabled(app)) PrintCookieInfo(app, c);
        return kSecOk;
      }
      ++inDomain;
    }
  }

  if (inDomain >= sechttp::kMaxCookiesPerDomain) {
    *room = CookieRoom::kDomainFull;
    return kSecOk;
  }
  if (numCookies >= sechttp::kMaxCookiesPerStore) {
    *room = CookieRoom::kStoreFull;
    return kSecOk;
  }

  if (de == nullptr) {
    if (entry->numDomains >= 1) {
      void* grown = QosHeapRealloc(nullptr, entry->domains,
                                   static_cast<int>((entry->numDomains + 1) * sizeof(void*)));
      if (grown == nullptr) return kSecNoMemory;
      entry->domains = static_cast<_cookieDomainEntry**>(grown);
      Report(app, kMsgClassCollision, kLogLevelDetail, kUnitEngine, __LINE__, "Hash collision");
    }
    de = static_cast<_cookieDomainEntry*>(QosHeapAlloc(nullptr, sizeof(_cookieDomainEntry)));
    if (de == nullptr) return kSecNoMemory;
    de->domain = cookie->domain;
    de->cookieList = new (std::nothrow) CCookieList();
    if (de->cookieList == nullptr) {
      QosHeapFree(nullptr, de);
      return kSecNoMemory;
    }
    entry->domains[entry->numDomains++] = de;
  }

  if (de->cookieList->AddCookie(app, cookie) == nullptr) {
    // The copy could not be made: out of memory, not a refusal.
    Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
           "Cannot add cookie to the cookielist");
    return kSecNoMemory;
  }
  ++numCookies;
  if (sechttp::TraceEnabled(app)) PrintCookieInfo(app, cookie);
  return kSecOk;
}

int16_t CCookieTree::GetCookies(AppDataStruct* app, CCookie*** outCookies, int32_t* outCount,
                                const unsigned char* host, const unsigned char* reqPath,
                                uint8_t requestFlag) {
  CCookie** cookies = nullptr;
  int32_t count = 0;
  int16_t status;
  {
    sechttp::MutexGuard lock(&treeLock);
    Qdate now = DateNow();
    if (now == 0) {
      Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
             "Cannot get the current date");
    }
    status = DoGetCookies(app, &cookies, &count, host, reqPath, now, requestFlag);
    if (status != kSecOk) {
      Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
             "Problem getting cookies for user");
    }
  }
  if (outCookies != nullptr) *outCookies = cookies;
  if (outCount != nullptr) *outCount = count;
  return status;
}

int16_t CCookieTree::DoGetCookies(AppDataStruct* app, CCookie*** outCookies, int32_t* outCount,
                                  const unsigned char* host, const unsigned char* reqPath,
                                  Qdate now, uint8_t requestFlag) {
  CCookie** array = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  int16_t status = kSecOk;
  bool sort = false;
  HostCandidates cand;
  // Scratch for merging the domains' runs; released before returning.
  CCookie** scratch = nullptr;
  int32_t scratchCap = 0;

  auto finish = [&](int16_t s) {
    HeapFreeMemory(reinterpret_cast<char*>(scratch));
    *outCookies = array;
    *outCount = count;
    return s;
  };
  if (host == nullptr || reqPath == nullptr) return finish(kSecBadArgument);
  if (!cand.Set(host)) return finish(kSecNoMemory);
  const size_t reqLen = strlen(reinterpret_cast<const char*>(reqPath));

  // Each domain's list is longest path first already, so the selection is a merge of sorted runs
  // rather than a sort: array[0, runStart) and array[runStart, count) become one run, the earlier
  // domain first among equal lengths. Without scratch memory the array is sorted at the end.
  auto mergeRun = [&](int32_t runStart) {
    if (runStart == 0 || runStart == count) return;
    if (scratchCap < count) {
      HeapFreeMemory(reinterpret_cast<char*>(scratch));
      scratch = reinterpret_cast<CCookie**>(
          HeapAllocMemory(static_cast<long>(capacity * sizeof(CCookie*))));
      scratchCap = scratch != nullptr ? capacity : 0;
      if (scratch == nullptr) {
        sort = true;
        return;
      }
    }
    int32_t i = 0, j = runStart, k = 0;
    while (i < runStart && j < count) {
      scratch[k++] = qhttp_qCompare(&array[j], &array[i]) < 0 ? array[j++] : array[i++];
    }
    while (i < runStart) scratch[k++] = array[i++];
    while (j < count) scratch[k++] = array[j++];
    memcpy(array, scratch, count * sizeof(CCookie*));
  };

  // Candidate domains, most specific first: the host (host-only cookies), '.' + host (cookies
  // whose domain is the host itself), then each parent domain with its leading '.' (the last
  // label alone never: no cookie is set for a whole top-level domain). An address has no parent.
  auto visit = [&](const unsigned char* text) -> int16_t {
    uint32_t key = CRCHash32(text, static_cast<unsigned int>(QosStrLen(text)));
    _cookieHashEntry* entry = static_cast<_cookieHashEntry*>(FindNode(&key));
    if (entry == nullptr) return kSecOk;
    _cookieDomainEntry* de = FindDomain(entry, text);
    if (de == nullptr) return kSecOk;
    if (array == nullptr) {
      array = reinterpret_cast<CCookie**>(
          HeapAllocMemory(static_cast<long>(sechttp::kSelectionStep * sizeof(CCookie*))));
      if (array == nullptr) return kSecNoMemory;
      capacity = sechttp::kSelectionStep;
    }
    const int32_t runStart = count;
    CCookieList* list = de->cookieList;
    list->cursor = list->head;
    for (CCookie* c = list->head; c != nullptr; c = list->GetNext()) {
      // Over TLS every unexpired cookie goes; otherwise the secure ones stay behind.
      const uint8_t wantSecure = requestFlag != 0 ? c->secure : 0;
      if (!c->IsValid(app, now, wantSecure)) continue;
      // A path longer than the request path cannot be its prefix.
      if (static_cast<size_t>(c->pathLen) > reqLen || !c->MatchPath(app, reqPath)) continue;
      if (count == capacity) {
        const int32_t grownCap = capacity + sechttp::kSelectionStep;
        CCookie** grown = reinterpret_cast<CCookie**>(
            HeapAllocMemory(static_cast<long>(grownCap * sizeof(CCookie*))));
        if (grown == nullptr) return kSecNoMemory;
        memcpy(grown, array, count * sizeof(CCookie*));
        HeapFreeMemory(reinterpret_cast<char*>(array));
        array = grown;
        capacity = grownCap;
      }
      array[count++] = c;
    }
    mergeRun(runStart);
    return kSecOk;
  };

  const unsigned char* h = cand.host();
  status = visit(h);
  if (status == kSecOk && !sechttp::IsIpLiteralHost(h, cand.len())) {
    status = visit(cand.dotHost());
    const unsigned char* last =
        reinterpret_cast<const unsigned char*>(strrchr(reinterpret_cast<const char*>(h), '.'));
    for (const unsigned char* p = h; status == kSecOk && last != nullptr && p < last; ++p) {
      if (*p == '.') status = visit(p);
    }
  }
  if (status != kSecOk) return finish(status);
  if (count > 1 && sort) qsort(array, count, sizeof(CCookie*), qhttp_qCompare);
  return finish(kSecOk);
}

void CCookieTree::ReleaseCookies(CCookie** cookies) {
  if (cookies == nullptr) return;
  sechttp::MutexGuard lock(&treeLock);
  HeapFreeMemory(reinterpret_cast<char*>(cookies));
}

int16_t CCookieTree::BuildCookieHeader(AppDataStruct* app, const unsigned char* host,
                                       const unsigned char* reqPath, uint8_t requestFlag,
                                       unsigned char** outHeader) {
  if (outHeader == nullptr) return kSecBadArgument;
  *outHeader = nullptr;
  if (host == nullptr || reqPath == nullptr) return kSecBadArgument;
  sechttp::MutexGuard lock(&treeLock);
  Qdate now = DateNow();
  if (now == 0) {
    Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
           "Cannot get the current date");
  }
  CCookie** cookies = nullptr;
  int32_t count = 0;
  int16_t status = DoGetCookies(app, &cookies, &count, host, reqPath, now, requestFlag);
  if (status != kSecOk) {
    Report(app, kMsgClassRejected, kLogLevelDetail, kUnitEngine, __LINE__,
           "Problem getting cookies for user");
    Report(app, kMsgClassFailure, kLogLevelFailure, kUnitEngine, __LINE__,
           "Could not query cookie tree for cookies");
    HeapFreeMemory(reinterpret_cast<char*>(cookies));
    return status;
  }

  // Size: " name=value" per cookie and "; " between them, within the header bounds; the texts
  // are copied before treeLock is released, so a concurrent AddCookie cannot free them.
  size_t bytes = 0;
  int32_t taken = 0;
  int32_t last = -1;
  for (int32_t i = 0; i < count; ++i) {
    const CCookie* c = cookies[i];
    if (c == nullptr || c->nameValue == nullptr) continue;
    const size_t add =
        (taken > 0 ? 1 : 0) + 1 + strlen(reinterpret_cast<const char*>(c->nameValue));
    if (taken + 1 > sechttp::kMaxCookiesPerHeader ||
        bytes + add > static_cast<size_t>(sechttp::kMaxCookieHeaderBytes)) {
      break;
    }
    bytes += add;
    ++taken;
    last = i;
  }
  if (taken > 0) {
    const size_t total = kCookiePrefixLen + bytes + 3;  // CR LF NUL
    unsigned char* header =
        static_cast<unsigned char*>(QosHeapAlloc(nullptr, static_cast<int>(total)));
    if (header == nullptr) {
      status = kSecNoMemory;
    } else {
      size_t o = 0;
      memcpy(header, kCookiePrefix, kCookiePrefixLen);
      o += kCookiePrefixLen;
      bool first = true;
      for (int32_t i = 0; i <= last; ++i) {
        const CCookie* c = cookies[i];
        if (c == nullptr || c->nameValue == nullptr) continue;
        if (!first) header[o++] = ';';
        first = false;
        header[o++] = ' ';
        const size_t n = strlen(reinterpret_cast<const char*>(c->nameValue));
        memcpy(header + o, c->nameValue, n);
        o += n;
      }
      header[o++] = '\r';
      header[o++] = '\n';
      header[o] = '\0';
      *outHeader = header;
    }
  }
  HeapFreeMemory(reinterpret_cast<char*>(cookies));
  return status;
}
