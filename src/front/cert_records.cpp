#include "front/cert_records.h"

#include <stdint.h>

#include <mutex>

#include "qos/qos_heap.h"

namespace {

// A record as the module allocates it: the host's HttpCertData first (its address is the
// record's), then the module's own words. Keeping the link inside the record's one allocation
// means tracking can never fail and adds no allocation to an authentication.
struct TrackedRecord {
  HttpCertData data;
  uintptr_t next;                // the next record of its chain, hidden (see Hide)
  const QSecCertificate* owner;  // the certificate it was made for
};

// The set's links hold the complement of an address, so that a leak checker does not take them
// for references: a record the host never released is still reported as leaked. 0 is null.
uintptr_t Hide(TrackedRecord* r) { return r != nullptr ? ~reinterpret_cast<uintptr_t>(r) : 0; }
TrackedRecord* Show(uintptr_t h) { return h != 0 ? reinterpret_cast<TrackedRecord*>(~h) : nullptr; }

// Chains of the set: a gateway serves some thousands of users at once, and 4096 chains keep a
// walk to a few links there; a walk compares addresses only and never reads the word it is
// asked about.
constexpr size_t kChains = 4096;

std::mutex g_lock;
uintptr_t g_chains[kChains];  // guarded by g_lock; each the hidden first record of its chain
size_t g_live = 0;            // guarded by g_lock

size_t ChainOf(const void* p) {
  // Records are at least 8-byte aligned: the low bits say nothing. Fibonacci hashing spreads
  // the rest over the chains.
  uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) >> 3;
  return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 32) % kChains;
}

// The link that holds `data`'s record, or null. REQUIRES: g_lock held.
uintptr_t* Find(const HttpCertData* data) {
  for (uintptr_t* link = &g_chains[ChainOf(data)]; *link != 0; link = &Show(*link)->next) {
    if (&Show(*link)->data == data) return link;
  }
  return nullptr;
}

}  // namespace

namespace sechttp {

HttpCertData* NewCertRecord(const QSecCertificate* owner) noexcept {
  auto* r = static_cast<TrackedRecord*>(QosHeapAlloc(nullptr, sizeof(TrackedRecord)));
  if (r == nullptr) return nullptr;
  r->owner = owner != nullptr ? owner : &r->data.ownCert;
  std::lock_guard<std::mutex> hold(g_lock);
  uintptr_t& chain = g_chains[ChainOf(&r->data)];
  r->next = chain;
  chain = Hide(r);
  ++g_live;
  return &r->data;
}

bool IsCertRecordOf(const HttpCertData* data, const QSecCertificate* cert) noexcept {
  if (data == nullptr || cert == nullptr) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  uintptr_t* link = Find(data);
  return link != nullptr && Show(*link)->owner == cert;
}

void FreeCertRecord(HttpCertData* data) noexcept {
  if (data == nullptr) return;
  TrackedRecord* r;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    uintptr_t* link = Find(data);
    if (link == nullptr) return;
    r = Show(*link);
    *link = r->next;
    --g_live;
  }
  QosHeapFree(nullptr, r);
}

size_t LiveCertRecords() noexcept {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_live;
}

}  // namespace sechttp
