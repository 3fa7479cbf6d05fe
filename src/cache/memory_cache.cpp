/*
 * Remembers allowed or denied answers per URL in a compact bit vector. A URL is first reduced to a
 * key text, the ACL tree turns the key into an index, and the index picks two neighbouring bits.
 * The tree is shared between users, so an index may lie past the end of this user's vector: a
 * look-up treats that as empty, an addition enlarges the vector. A time-out resets the bits but
 * leaves the tree's entries in place. ParseURL and the bit helpers take no lock themselves.
 */
#include "cache/memory_cache.h"

#include <string.h>
#include <sys/times.h>
#include <unistd.h>

#include "base/host_locks.h"
#include "base/report.h"
#include "containers/acl_tree.h"
#include "qos/qos_heap.h"
#include "qos/qos_str.h"

using sechttp::kCacheAllowed;
using sechttp::kCacheDenied;
using sechttp::kCacheEmpty;
using sechttp::kCacheUnitBytes;
using sechttp::kCacheUnitCells;

namespace {

// The elapsed-time clock, cut to 32 bits: differences stay right across a wrap.
uint32_t NowTicks() {
  struct tms t;
  return static_cast<uint32_t>(times(&t));
}

uint32_t SystemTicksPerSecond() {
  const long tps = sysconf(_SC_CLK_TCK);
  // The result must not be 0, because CheckTimeout divides by it.
  return tps > 0 ? static_cast<uint32_t>(tps) : sechttp::kCacheDefaultTicksPerSecond;
}

bool HasQuery(const unsigned char* url) {
  return strchr(reinterpret_cast<const char*>(url), '?') != nullptr;
}

int DefaultPort(const char* scheme) {
  if (scheme == nullptr) return -1;
  if (strcmp(scheme, "http") == 0) return 80;
  if (strcmp(scheme, "https") == 0) return 443;
  // -1 equals no real port number, so for other schemes a port written in the URL stays in the
  // key.
  return -1;
}

// Appends s (may be null) at *pos when out is non-null; always advances *pos.
void Put(char* out, size_t* pos, const char* s) {
  // A null text adds nothing and leaves *pos alone. No terminator is written; ParseURL adds it
  // after the last piece.
  if (s == nullptr) return;
  const size_t n = strlen(s);
  if (out != nullptr) memcpy(out + *pos, s, n);
  *pos += n;
}

// Lays the key out into out (null: only measure); returns its length.
size_t LayOutKey(int keyPart, const UrlComponents& c, char* out) {
  size_t pos = 0;
  if (keyPart == sechttp::kCacheKeyUrl) {
    Put(out, &pos, c.scheme);
    Put(out, &pos, "://");
    // A colon in the host marks an IPv6 literal. The brackets keep its colons apart from the one
    // before the port: host "::1" with port 8080 becomes "[::1]:8080".
    const bool literal6 = c.host != nullptr && strchr(c.host, ':') != nullptr;
    if (literal6) Put(out, &pos, "[");
    Put(out, &pos, c.host);
    if (literal6) Put(out, &pos, "]");
    // A port equal to the scheme's default names the same origin as no port at all.
    if (c.port != nullptr && c.portNumber != DefaultPort(c.scheme)) {
      Put(out, &pos, ":");
      Put(out, &pos, c.port);
    }
  }
  Put(out, &pos, c.path != nullptr ? c.path : "/");
  if (c.query != nullptr) {
    Put(out, &pos, "?");
    Put(out, &pos, c.query);
  }
  return pos;
}

void FreeComponents(UrlComponents* c) {
  char* texts[] = {c->scheme, c->user, c->password, c->host,
                   c->port,   c->path, c->query,    c->fragment};
  for (char* t : texts) QosHeapFree(nullptr, t);
  memset(c, 0, sizeof *c);
}

}  // namespace

CMemoryCache::CMemoryCache()
    : aclTree(nullptr),
      capacity(0),
      cacheQueryUrls(0),
      bits(nullptr),
      units(1),
      startTicks(0),
      timeoutSeconds(0),
      ticksPerSecond(SystemTicksPerSecond()) {
  // The destructor passes cacheLock to MutexDestroy even when Init never ran, so the record has to
  // hold zeros from the start.
  memset(&cacheLock, 0, sizeof cacheLock);
}

CMemoryCache::~CMemoryCache() {
  MutexDestroy(0, &cacheLock);
  memset(&cacheLock, 0, sizeof cacheLock);
  if (bits != nullptr) QosHeapFree(nullptr, bits);
  bits = nullptr;
}

int16_t CMemoryCache::Init(AppDataStruct* /*app*/, CACLTree* tree, unsigned int timeout,
                           unsigned char queryUrls) {
  // A time-out of 200000 seconds is stored as 172800; 0 is kept, and makes each CheckTimeout empty
  // the cache.
  timeoutSeconds =
      timeout > sechttp::kCacheMaxTimeoutSeconds ? sechttp::kCacheMaxTimeoutSeconds : timeout;
  startTicks.store(NowTicks(), std::memory_order_relaxed);
  memset(&cacheLock, 0, sizeof cacheLock);
  if (MutexInit(0, &cacheLock, 0) != 0) {
    // Zero storage again, so that the destructor's MutexDestroy has nothing to undo.
    memset(&cacheLock, 0, sizeof cacheLock);
    return kSecNoMemory;
  }
  aclTree = tree;
  cacheQueryUrls = queryUrls;
  if (tree == nullptr) return kSecBadArgument;
  bits = static_cast<unsigned char*>(QosHeapAlloc(nullptr, kCacheUnitBytes));
  if (bits == nullptr) return kSecNoMemory;
  // All ones sets the "empty" bit of each cell. capacity stays 0 until this vector exists, so the
  // index tests in HasAccess and AddEntry hold without it.
  memset(bits, 0xFF, kCacheUnitBytes);
  capacity = kCacheUnitCells;
  return kSecOk;
}

int16_t CMemoryCache::ParseURL(AppDataStruct* /*app*/, int keyPart, const unsigned char* url,
                               unsigned char** key) {
  *key = nullptr;
  if (url == nullptr) return kSecOk;
  UrlComponents c;
  // FreeComponents below runs whether or not the parse succeeds, so the pointers must start out
  // null.
  memset(&c, 0, sizeof c);
  if (url_parse(reinterpret_cast<const char*>(url), &c) == 0 &&
      (keyPart == sechttp::kCacheKeyUrl || keyPart == sechttp::kCacheKeyPath)) {
    // Two passes over the same layout code: the first only measures, the second writes, so the
    // buffer has exactly len + 1 bytes. Any change to LayOutKey must give the same length in both
    // passes. The limit on len keeps len + 1 within int.
    const size_t len = LayOutKey(keyPart, c, nullptr);
    if (len < 0x7FFFFFFF) {
      char* out = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(len) + 1));
      if (out != nullptr) {
        LayOutKey(keyPart, c, out);
        out[len] = '\0';
        *key = reinterpret_cast<unsigned char*>(out);
      }
    }
  }
  FreeComponents(&c);
  return kSecOk;
}

int CMemoryCache::HasAccess(AppDataStruct* app, int keyPart, const unsigned char* url) {
  if (url == nullptr) return kCacheEmpty;
  sechttp::MutexGuard hold(&cacheLock);
  if (cacheQueryUrls == 0 && HasQuery(url)) return kCacheEmpty;

  unsigned char* key = nullptr;
  ParseURL(app, keyPart, url, &key);
  if (key == nullptr) {
    sechttp::Report(app, kMsgClassRejected, kLogLevelDetail, sechttp::kUnitEngine, __LINE__,
                    "Cannot parse URL to its components");
    return kCacheEmpty;
  }

  int answer = kCacheEmpty;
  _aclEntry* entry = aclTree != nullptr ? aclTree->GetEntry(app, key) : nullptr;
  // The entry may come from another user's cache, with an index this vector has not grown to; that
  // reads as empty. Otherwise index 5 gives cell 10: bit 10 set means empty, and with it clear bit
  // 11 holds the answer.
  if (entry != nullptr && entry->index < capacity && bits != nullptr) {
    const unsigned int cell = entry->index * 2;
    if (get_bit(bits, cell) == 0) answer = get_bit(bits, cell + 1) ? kCacheAllowed : kCacheDenied;
  }
  QosHeapFree(nullptr, key);
  return answer;
}

int16_t CMemoryCache::AddEntry(AppDataStruct* app, int keyPart, const unsigned char* url,
                               unsigned char allowed) {
  if (url == nullptr) return kSecBadArgument;
  sechttp::MutexGuard hold(&cacheLock);
  if (cacheQueryUrls == 0 && HasQuery(url)) return kSecOk;

  unsigned char* key = nullptr;
  ParseURL(app, keyPart, url, &key);
  if (key == nullptr) {
    sechttp::Report(app, kMsgClassRejected, kLogLevelDetail, sechttp::kUnitEngine, __LINE__,
                    "Cannot parse URL to its components");
    return kSecBadArgument;
  }

  int16_t status = kSecOk;
  _aclEntry* entry = nullptr;
  if (aclTree != nullptr) {
    entry = aclTree->GetEntry(app, key);
    if (entry == nullptr) {
      // cacheLock is this user's only: another user's cache may add the same key between our
      // look-up and our addition. Look-ups return the first entry of a key, so the answer
      // goes to that one's cell, or it would never be read back; the later entry's index just
      // stays unused.
      entry = aclTree->AddEntry(app, key);
      if (entry != nullptr) {
        _aclEntry* first = aclTree->GetEntry(app, key);
        if (first != nullptr) entry = first;
      }
    }
  }
  if (entry == nullptr) {
    status = kSecBadArgument;
  } else if (entry->index >= sechttp::kCacheMaxCells) {
    // Past this limit index * 2 would no longer fit 32 bits and would wrap onto another key's
    // cell.
    status = kSecNoMemory;
  } else {
    if (entry->index >= capacity || bits == nullptr) {
      // Grows in whole units, just far enough for the index. Index 3000 with 1024 cells needs 3000
      // / 1024 + 1 = 3 units: 768 bytes, 3072 cells. Even the highest index needs only 2^29 bytes,
      // which fits the int passed to the heap.
      const uint32_t needUnits = entry->index / kCacheUnitCells + 1;
      const uint32_t newUnits = needUnits > units ? needUnits : units;
      const size_t newBytes = static_cast<size_t>(newUnits) * kCacheUnitBytes;
      auto* grown =
          static_cast<unsigned char*>(QosHeapRealloc(nullptr, bits, static_cast<int>(newBytes)));
      // bits, units and capacity change only after the memory is there, so a failure leaves them
      // describing the old vector.
      if (grown == nullptr) {
        status = kSecNoMemory;
      } else {
        // Only the new tail is filled with "empty"; answers already stored keep their bits.
        // Growing from 1 unit to 3 fills bytes 256 to 767. When bits was null, capacity is 0 and
        // the whole vector is filled.
        const size_t oldBytes = static_cast<size_t>(capacity) * 2 / 8;
        memset(grown + oldBytes, 0xFF, newBytes - oldBytes);
        bits = grown;
        units = newUnits;
        capacity = newUnits * kCacheUnitCells;
      }
    }
    if (status == kSecOk) {
      // The two bits change one after the other, and in between the cell can show an old answer;
      // cacheLock keeps HasAccess from reading it then.
      const unsigned int cell = entry->index * 2;
      clear_bit(bits, cell);
      if (allowed != 0) {
        set_bit(bits, cell + 1);
      } else {
        clear_bit(bits, cell + 1);
      }
      if (sechttp::TraceEnabled(app)) {
        sechttp::ReportF(app, kMsgClassTrace, kLogLevelDetail, sechttp::kUnitEngine, __LINE__,
                         "Adding cache entry: %s with access %d",
                         reinterpret_cast<const char*>(key), allowed != 0 ? 1 : 0);
      }
    }
  }
  QosHeapFree(nullptr, key);
  return status;
}

unsigned char CMemoryCache::CheckTimeout(AppDataStruct* app) {
  // Read without the lock: a stale start only moves the reset by one check.
  const uint32_t elapsed =
      (NowTicks() - startTicks.load(std::memory_order_relaxed)) / ticksPerSecond;
  if (elapsed > timeoutSeconds || timeoutSeconds == 0) {
    {
      sechttp::MutexGuard hold(&cacheLock);
      if (bits != nullptr) memset(bits, 0xFF, (2 * static_cast<size_t>(capacity) + 7) / 8);
      startTicks.store(NowTicks(), std::memory_order_relaxed);
    }
    // Reported after the guard's block has ended, so the callback runs without cacheLock.
    sechttp::Report(app, kMsgClassTrace, kLogLevelDetail, sechttp::kUnitEngine, __LINE__,
                    "Memory cache timeout");
  }
  return 0;
}

int CMemoryCache::get_bit(unsigned char* bits, unsigned int n) {
  return (bits[n / 8] >> (n % 8)) & 1;
}

void CMemoryCache::set_bit(unsigned char* bits, unsigned int n) {
  // Rewrites a whole byte, which holds four cells, so callers working on a shared vector need the
  // lock even for different cells.
  bits[n / 8] = static_cast<unsigned char>(bits[n / 8] | (1u << (n % 8)));
}

void CMemoryCache::clear_bit(unsigned char* bits, unsigned int n) {
  // The inverted mask spares the other seven bits: n = 10 clears the bit of value 4 in byte 1.
  bits[n / 8] = static_cast<unsigned char>(bits[n / 8] & ~(1u << (n % 8)));
}
