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
  pthread_mutex_t mu;
  pthread_cond_t readers;  // readers waiting for a free unit (or for writers to pass)
  pthread_cond_t writers;  // writers waiting until enough units are free
  int32_t units;           // units the semaphore was made with
  int32_t free;            // units not taken; guarded by mu
  int32_t writersWaiting;  // writers inside SemaBumpCount(-n) waiting; guarded by mu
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

// Wakes whoever can go on now: writers first, while any waits.
void WakeLocked(SemaRep* r) {
  if (r->writersWaiting > 0) {
    pthread_cond_broadcast(&r->writers);
  } else if (r->free > 0) {
    pthread_cond_broadcast(&r->readers);
  }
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
  r->free = units;
  r->writersWaiting = 0;
  r->marker = kSemaMarker;
  return 0;
}

int SemaTake(int /*reserved*/, QHostSema* s) {
  SemaRep* r = Live(s);
  if (r == nullptr) return kErr;
  pthread_mutex_lock(&r->mu);
  while (r->free == 0 || r->writersWaiting > 0) pthread_cond_wait(&r->readers, &r->mu);
  --r->free;
  pthread_mutex_unlock(&r->mu);
  return 0;
}

int SemaGive(int /*reserved*/, QHostSema* s) { return SemaBumpCount(0, s, 1); }

int SemaBumpCount(int /*reserved*/, QHostSema* s, int delta) {
  SemaRep* r = Live(s);
  if (r == nullptr) return kErr;
  if (delta == 0) return 0;
  pthread_mutex_lock(&r->mu);
  int result = 0;
  if (delta < 0) {
    // More than the semaphore has could never be granted: refuse rather than wait forever.
    if (delta < -r->units) {
      result = kErr;
    } else {
      const int32_t need = -delta;
      ++r->writersWaiting;
      while (r->free < need) pthread_cond_wait(&r->writers, &r->mu);
      --r->writersWaiting;
      r->free -= need;
      // The last waiting writer lets the readers in again if it left units free.
      if (r->writersWaiting == 0 && r->free > 0) pthread_cond_broadcast(&r->readers);
    }
  } else if (delta > r->units - r->free) {
    result = kErr;  // more returned than taken: a caller's bug; the count stays right
  } else {
    r->free += delta;
    WakeLocked(r);
  }
  pthread_mutex_unlock(&r->mu);
  return result;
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
