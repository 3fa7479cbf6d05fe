// Host mutexes and counting semaphores on pthreads, built inside the owner's QHostMutex /
// QHostSema storage.
//
// The storage is zero-filled by its owner before init and after destroy. A marker written last
// by init and cleared by destroy tells an initialised record from a zero one, so destroying a
// record that was never initialised (an object whose Init failed early) does nothing, and a
// record used before init is refused instead of locking garbage.
//
// The semaphore is a reader-writer lock of `units` units: a reader takes one, a writer takes
// them all with SemaBumpCount(-units) and waits until every unit is free. A writer that waits
// keeps new readers out, so a stream of readers cannot starve it. The price is the usual one:
// a thread holding a unit must not take a second one (nested read), since a writer arriving in
// between would wait for the first unit while the second waits for the writer.
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <new>

#include "host/host_services.h"

namespace {

// "SecM" / "SecS": an initialised record. Any other value (zero above all) is not.
constexpr uint32_t kMutexMarker = 0x5365634Du;
constexpr uint32_t kSemaMarker = 0x53656353u;

struct MutexRep {
  pthread_mutex_t mu;
  uint32_t marker;
};

struct SemaRep {
  pthread_mutex_t mu;                   // guards only the sleeping: the counts below are atomic
  pthread_cond_t readers;               // readers waiting for a free unit (or for writers to pass)
  pthread_cond_t writers;               // writers waiting until enough units are free
  int32_t units;                        // units the semaphore was made with
  std::atomic<int32_t> free;            // units not taken
  std::atomic<int32_t> writersWaiting;  // writers inside SemaBumpCount(-n) not yet served
  std::atomic<int32_t> sleepers;        // threads on the slow path (may sleep on a condvar)
  uint32_t marker;
};

static_assert(sizeof(MutexRep) <= sizeof(QHostMutex), "mutex must fit its host storage");
static_assert(alignof(MutexRep) <= alignof(QHostMutex), "mutex storage alignment");
static_assert(sizeof(SemaRep) <= sizeof(QHostSema), "semaphore must fit its host storage");
static_assert(alignof(SemaRep) <= alignof(QHostSema), "semaphore storage alignment");

MutexRep* RepOf(QHostMutex* m) { return std::launder(reinterpret_cast<MutexRep*>(m)); }
SemaRep* RepOf(QHostSema* s) { return std::launder(reinterpret_cast<SemaRep*>(s)); }

// A live record, or null for a null or uninitialised one.
MutexRep* Live(QHostMutex* m) {
  if (m == nullptr) return nullptr;
  MutexRep* r = RepOf(m);
  return r->marker == kMutexMarker ? r : nullptr;
}

SemaRep* Live(QHostSema* s) {
  if (s == nullptr) return nullptr;
  SemaRep* r = RepOf(s);
  return r->marker == kSemaMarker ? r : nullptr;
}

// Takes `need` units when that many are free; never blocks. Every change of `free` is a CAS,
// so readers and writers exclude each other through this one word alone; `writersWaiting` only
// decides who may try.
bool TryTake(SemaRep* r, int32_t need) {
  int32_t f = r->free.load(std::memory_order_relaxed);
  while (f >= need) {
    if (r->free.compare_exchange_weak(f, f - need, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// Wakes sleepers after the counts changed. A sleeper registers in `sleepers` and re-checks its
// condition while holding `mu` before it waits, and every count change is sequentially
// consistent, so a change is either seen by the sleeper's re-check or this sees the sleeper;
// taking `mu` here orders the broadcast after the sleeper's wait began.
void WakeSleepers(SemaRep* r) {
  if (r->sleepers.load(std::memory_order_seq_cst) == 0) return;
  pthread_mutex_lock(&r->mu);
  if (r->writersWaiting.load(std::memory_order_seq_cst) > 0) {
    pthread_cond_broadcast(&r->writers);
  }
  pthread_cond_broadcast(&r->readers);
  pthread_mutex_unlock(&r->mu);
}

constexpr int kErr = -1;

}  // namespace

extern "C" {

int MutexInit(int /*reserved*/, QHostMutex* m, int /*kind*/) {
  if (m == nullptr || Live(m) != nullptr) return kErr;
  MutexRep* r = new (m) MutexRep;
  if (pthread_mutex_init(&r->mu, nullptr) != 0) return kErr;
  r->marker = kMutexMarker;
  return 0;
}

int MutexLock(int /*reserved*/, QHostMutex* m) {
  MutexRep* r = Live(m);
  return r != nullptr && pthread_mutex_lock(&r->mu) == 0 ? 0 : kErr;
}

int MutexUnlock(int /*reserved*/, QHostMutex* m) {
  MutexRep* r = Live(m);
  return r != nullptr && pthread_mutex_unlock(&r->mu) == 0 ? 0 : kErr;
}

int MutexDestroy(int /*reserved*/, QHostMutex* m) {
  MutexRep* r = Live(m);
  if (r == nullptr) return 0;  // never initialised, or already destroyed
  r->marker = 0;
  return pthread_mutex_destroy(&r->mu) == 0 ? 0 : kErr;
}

int SemaInit(int /*reserved*/, QHostSema* s, int /*kind*/, int units) {
  if (s == nullptr || units <= 0 || Live(s) != nullptr) return kErr;
  SemaRep* r = new (s) SemaRep;
  if (pthread_mutex_init(&r->mu, nullptr) != 0) return kErr;
  if (pthread_cond_init(&r->readers, nullptr) != 0) {
    pthread_mutex_destroy(&r->mu);
    return kErr;
  }
  if (pthread_cond_init(&r->writers, nullptr) != 0) {
    pthread_cond_destroy(&r->readers);
    pthread_mutex_destroy(&r->mu);
    return kErr;
  }
  r->units = units;
  r->free.store(units, std::memory_order_relaxed);
  r->writersWaiting.store(0, std::memory_order_relaxed);
  r->sleepers.store(0, std::memory_order_relaxed);
  r->marker = kSemaMarker;
  return 0;
}

int SemaTake(int /*reserved*/, QHostSema* s) {
  SemaRep* r = Live(s);
  if (r == nullptr) return kErr;
  // Fast path: no writer waiting and a unit free. Readers then share the lock without ever
  // touching the mutex, so look-ups scale with threads.
  if (r->writersWaiting.load(std::memory_order_seq_cst) == 0 && TryTake(r, 1)) return 0;
  pthread_mutex_lock(&r->mu);
  r->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (r->writersWaiting.load(std::memory_order_seq_cst) > 0 || !TryTake(r, 1)) {
    pthread_cond_wait(&r->readers, &r->mu);
  }
  r->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&r->mu);
  return 0;
}

int SemaGive(int /*reserved*/, QHostSema* s) { return SemaBumpCount(0, s, 1); }

int SemaBumpCount(int /*reserved*/, QHostSema* s, int delta) {
  SemaRep* r = Live(s);
  if (r == nullptr) return kErr;
  if (delta == 0) return 0;
  if (delta < 0) {
    // More than the semaphore has could never be granted: refuse rather than wait forever.
    if (delta < -r->units) return kErr;
    const int32_t need = -delta;
    r->writersWaiting.fetch_add(1, std::memory_order_seq_cst);
    if (!TryTake(r, need)) {
      pthread_mutex_lock(&r->mu);
      r->sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (!TryTake(r, need)) pthread_cond_wait(&r->writers, &r->mu);
      r->sleepers.fetch_sub(1, std::memory_order_seq_cst);
      pthread_mutex_unlock(&r->mu);
    }
    // The last waiting writer lets the readers in again if it left units free.
    if (r->writersWaiting.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        r->free.load(std::memory_order_seq_cst) > 0) {
      WakeSleepers(r);
    }
    return 0;
  }
  int32_t f = r->free.load(std::memory_order_relaxed);
  do {
    // More returned than taken is a caller's bug; refuse so the count stays right.
    if (delta > r->units - f) return kErr;
  } while (!r->free.compare_exchange_weak(f, f + delta, std::memory_order_seq_cst,
                                          std::memory_order_relaxed));
  WakeSleepers(r);
  return 0;
}

int SemaDestroy(int /*reserved*/, QHostSema* s) {
  SemaRep* r = Live(s);
  if (r == nullptr) return 0;  // never initialised, or already destroyed
  r->marker = 0;
  pthread_cond_destroy(&r->writers);
  pthread_cond_destroy(&r->readers);
  return pthread_mutex_destroy(&r->mu) == 0 ? 0 : kErr;
}

}  // extern "C"
