// CCookieTree: the cookie store of one user. Cookies are grouped by domain text; the tree is a
// red-black tree keyed by the CRC-32 of a domain, whose entries hold the domains sharing a key,
// each with a CCookieList ordered longest path first. The store selects the cookies for a
// request URL and builds the Cookie header from them.
//
// Owns: hash entries, domain entries, lists, every stored cookie, the registry; the arena owns
// tree nodes and result arrays until they are released. Borrows: interned domain and path texts
// (their CStringsTree must outlive the store).
// Thread-safe after Init: every operation takes treeLock. Init and the destructor take no lock.
#ifndef SECHTTP_COOKIES_COOKIE_TREE_H_
#define SECHTTP_COOKIES_COOKIE_TREE_H_

#include <stdint.h>

#include "containers/redblack.h"
#include "cookies/cookie.h"
#include "cookies/http_util.h"
#include "host/host_abi.h"
#include "host/host_services.h"

namespace sechttp {

// Slots the registry of hash entries grows by.
inline constexpr uint32_t kRegistryBlock = 1024;
// Result array slots GetCookies starts with and grows by.
inline constexpr int32_t kSelectionStep = 64;
// Cookies one domain may hold: the per-domain figure of RFC 6265 (50) raised to what large
// single sign-on sites set; beyond it a newcomer is refused.
inline constexpr int32_t kMaxCookiesPerDomain = 150;
// Cookies one store may hold: RFC 6265's 3000 per user agent.
inline constexpr int32_t kMaxCookiesPerStore = 3000;
// Cookies one Cookie header carries at most (one domain's worth).
inline constexpr int32_t kMaxCookiesPerHeader = 150;
// Bytes a Cookie header may carry after "Cookie:" (line end not counted): what common servers
// accept in one request header line (8 KiB less the name and line end).
inline constexpr int32_t kMaxCookieHeaderBytes = 8190;

// Why CCookieTree::AddCookie refused a cookie for room.
enum class CookieRoom { kTaken, kDomainFull, kStoreFull };

}  // namespace sechttp

// The qsort comparison of an array of CCookie pointers: longer pathLen first; 0 for null.
int qhttp_qCompare(const void* a, const void* b);

// One domain's cookies, chained through CCookie::next, ordered by pathLen (largest first, newest
// first among equal lengths). Owns its cookies. Externally synchronized (its tree's lock).
class CCookieList {
 public:
  CCookieList() : head(nullptr), tail(nullptr), cursor(nullptr) {}
  ~CCookieList();
  CCookieList(const CCookieList&) = delete;
  CCookieList& operator=(const CCookieList&) = delete;

  // Stores a copy of cookie in path order; the copy, or null when none could be allocated.
  CCookie* AddCookie(AppDataStruct* app, const CCookie* cookie);
  // The cookie after cursor, which becomes the cursor; null at the end or with no cursor.
  CCookie* GetNext();

  CCookie* head;    // first cookie; null when empty
  CCookie* tail;    // last cookie; null when empty
  CCookie* cursor;  // iteration position; set to head by whoever starts an iteration
};

// One distinct domain text.
struct _cookieDomainEntry {
  CCookieList* cookieList;      // the domain's cookies; owned
  const unsigned char* domain;  // the interned text of the first cookie added for it
};

// The record stored in the red-black tree: one per distinct hash key.
struct _cookieHashEntry {
  uint32_t hashKey;              // CRC-32 of the domain text(s); first field (the tree key)
  _cookieDomainEntry** domains;  // the domains sharing this key; owned
  uint32_t numDomains;           // entries in domains
};

class CCookieTree final : public CHashRedBlack, public CHTTPUtil {
 public:
  // Empty tree, hashEntryBlocks 1, no registry.
  CCookieTree();
  // Releases every entry, list and cookie, the registry, the lock and (in the base) the arena.
  // REQUIRES: no other thread uses the tree.
  ~CCookieTree();
  CCookieTree(const CCookieTree&) = delete;
  CCookieTree& operator=(const CCookieTree&) = delete;

  // Sets up treeLock and the registry: kSecOk, or kSecNoMemory when the host cannot set up the
  // lock or there is no memory for the registry. Called once, right after construction; after a
  // failure the store is only destroyed.
  int16_t Init(AppDataStruct* app);

  // Stores a copy of cookie (or updates the stored duplicate). kSecOk also when nothing is stored
  // (no cookie, no domain, no room: reported); kSecNoMemory, the store unchanged.
  int16_t AddCookie(AppDataStruct* app, CCookie* cookie);
  // As AddCookie, and tells why a newcomer found no room without reporting it (the Set-Cookie
  // extractor reports once per header block). `room` may be null.
  int16_t AddCookie(AppDataStruct* app, CCookie* cookie, sechttp::CookieRoom* room);

  // The unexpired cookies for host and reqPath, longest path first: secure ones too only when
  // requestFlag says the request goes over TLS. Both outputs are always written. The slots point
  // to the store's own records, valid only until the next AddCookie: release the array with
  // ReleaseCookies. Status: kSecOk, kSecBadArgument (null host or reqPath), kSecNoMemory.
  int16_t GetCookies(AppDataStruct* app, CCookie*** outCookies, int32_t* outCount,
                     const unsigned char* host, const unsigned char* reqPath, uint8_t requestFlag);
  // Gives a result array of GetCookies back to the arena, under treeLock; nothing for null.
  void ReleaseCookies(CCookie** cookies);

  // Selects as GetCookies and builds the Cookie request header line ("Cookie: a=1; b=2\r\n")
  // while still holding treeLock, so a concurrent AddCookie cannot free a text being copied. The
  // header stops before the first cookie that would take it past kMaxCookiesPerHeader cookies or
  // kMaxCookieHeaderBytes. *outHeader receives a QosHeapAlloc text the caller releases with
  // QosHeapFree(0, ...), or null when no cookie applies or on failure. Status as GetCookies.
  int16_t BuildCookieHeader(AppDataStruct* app, const unsigned char* host,
                            const unsigned char* reqPath, uint8_t requestFlag,
                            unsigned char** outHeader);

  // Order and equality of the first 32-bit word of two records (unsigned).
  int16_t compLT(void* a, void* b) override;
  int16_t compEQ(void* a, void* b) override;

  // Fields of the store, in layout order.
  QHostMutex treeLock;             // guards everything below, the tree and its arena
  uint32_t hashEntryBlocks;        // registry capacity in blocks of kRegistryBlock slots
  uint32_t numHashEntries;         // hash entries recorded in the registry
  _cookieHashEntry** hashEntries;  // the registry (host heap); null before Init
  int32_t numCookies;              // cookies stored, for kMaxCookiesPerStore

 private:
  int16_t AddLocked(AppDataStruct* app, CCookie* cookie, sechttp::CookieRoom* room);
  // The selection of GetCookies at `now`. REQUIRES: treeLock held.
  int16_t DoGetCookies(AppDataStruct* app, CCookie*** outCookies, int32_t* outCount,
                       const unsigned char* host, const unsigned char* reqPath, Qdate now,
                       uint8_t requestFlag);
};

#endif  // SECHTTP_COOKIES_COOKIE_TREE_H_
