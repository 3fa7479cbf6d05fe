// CMemoryCache: one user's cache of access answers. A CACLTree maps each URL key to a permanent
// index; the cache keeps a two-bit cell per index (empty, allowed, denied). When the time-out
// has passed, CheckTimeout makes every cell empty at once.
//
// Borrows: aclTree (must outlive the cache; shared with other users' caches).
// Owns: the bit vector (plain heap).
// Thread-safe after Init: cacheLock serialises HasAccess, AddEntry and the reset of
// CheckTimeout. Lock order: cacheLock, then the ACL tree's semaphore, then the diagnostics lock.
// REQUIRES: Init before any other call; after a failed Init the cache is only destroyed.
//
// Cache keys (ParseURL), from the host's parsed URL; user name, password and fragment never
// take part, so a key never carries a credential:
//   keyPart 1: scheme "://" host [":" port] path ["?" query], the port only when it is not the
//              scheme's default, so that different origins get different keys;
//              "http://Ex.COM:80/a?b#c" -> "http://ex.com/a?b".
//   keyPart 2: path ["?" query] only; "http://ex.com:8080/a?b#c" -> "/a?b".
//   Any other keyPart gives no key.
#ifndef SECHTTP_CACHE_MEMORY_CACHE_H_
#define SECHTTP_CACHE_MEMORY_CACHE_H_

#include <stdint.h>

#include <atomic>

#include "host/host_abi.h"
#include "host/host_services.h"

namespace sechttp {

// Longest time-out a cache keeps: 48 hours.
inline constexpr uint32_t kCacheMaxTimeoutSeconds = 172800;
// Cells per unit the vector grows by (256 bytes of two-bit cells).
inline constexpr uint32_t kCacheUnitCells = 1024;
inline constexpr uint32_t kCacheUnitBytes = kCacheUnitCells * 2 / 8;
// Cells a cache can address: get_bit and its peers number bits with 32 bits, two per cell.
inline constexpr uint32_t kCacheMaxCells = 1u << 31;
// Clock ticks per second assumed when the system reports none.
inline constexpr uint32_t kCacheDefaultTicksPerSecond = 100;

// HasAccess answers.
inline constexpr int kCacheDenied = 0;
inline constexpr int kCacheAllowed = 1;
inline constexpr int kCacheEmpty = 3;

// ParseURL key parts.
inline constexpr int kCacheKeyUrl = 1;
inline constexpr int kCacheKeyPath = 2;

}  // namespace sechttp

class CMemoryCache {
 public:
  CMemoryCache();
  ~CMemoryCache();
  CMemoryCache(const CMemoryCache&) = delete;
  CMemoryCache& operator=(const CMemoryCache&) = delete;

  // Clamps and stores the time-out and starts the clock; kSecNoMemory when the host cannot set
  // up the lock; then binds the tree: kSecBadArgument for a null tree, kSecNoMemory without
  // memory for the first 1024 cells, else kSecOk. `app` unused.
  int16_t Init(AppDataStruct* app, CACLTree* aclTree, unsigned int timeoutSeconds,
               unsigned char cacheQueryUrls);
  // kCacheAllowed, kCacheDenied or kCacheEmpty (nothing cached, or nothing to look up).
  int HasAccess(AppDataStruct* app, int keyPart, const unsigned char* url);
  // Records the answer for url: kSecOk; kSecBadArgument (no url, no key, no ACL entry);
  // kSecNoMemory (cannot grow, or the key's index is kCacheMaxCells or more).
  // With cacheQueryUrls 0, a URL with '?' is not stored and gives kSecOk.
  int16_t AddEntry(AppDataStruct* app, int keyPart, const unsigned char* url,
                   unsigned char allowed);
  // Empties every cell when the time-out has passed (or is 0); always 0.
  unsigned char CheckTimeout(AppDataStruct* app);
  // Stores in *key the key text of url for keyPart (see above; release with
  // QosHeapFree(null, ...)) or null; always kSecOk.
  int16_t ParseURL(AppDataStruct* app, int keyPart, const unsigned char* url, unsigned char** key);

  // Bit n is the bit of value 1 << (n % 8) in byte n / 8.
  static int get_bit(unsigned char* bits, unsigned int n);
  static void set_bit(unsigned char* bits, unsigned int n);
  static void clear_bit(unsigned char* bits, unsigned int n);

  // Fields, in layout order. Cell i: bit 2i set = empty; else bit 2i+1 set = allowed, clear =
  // denied.
  CACLTree* aclTree;                 // borrowed
  uint32_t capacity;                 // cells the vector holds; guarded by cacheLock
  unsigned char cacheQueryUrls;      // 0: URLs with '?' are neither looked up nor stored
  unsigned char* bits;               // two bits per cell; guarded by cacheLock
  uint32_t units;                    // 1024-cell units the vector is sized for; by cacheLock
  std::atomic<uint32_t> startTicks;  // tick count of the last reset; read without the lock
  uint32_t timeoutSeconds;           // at most kCacheMaxTimeoutSeconds; 0: every check resets
  uint32_t ticksPerSecond;           // from the system at construction
  QHostMutex cacheLock;
};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "startTicks keeps its size");

#endif  // SECHTTP_CACHE_MEMORY_CACHE_H_
