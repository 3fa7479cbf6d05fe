// RAII guards over the host's mutex and counting-semaphore calls. A guard borrows the lock
// record, which must be initialised and outlive the guard.
#ifndef SECHTTP_BASE_HOST_LOCKS_H_
#define SECHTTP_BASE_HOST_LOCKS_H_

#include "host/host_services.h"

namespace sechttp {

// Units of every reader-writer semaphore: a look-up takes one, an addition all of them.
inline constexpr int kSemaUnits = 1000;

class MutexGuard {
 public:
  explicit MutexGuard(QHostMutex* m) : m_(m) { MutexLock(0, m_); }
  ~MutexGuard() { MutexUnlock(0, m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  QHostMutex* m_;
};

// Shared hold: one unit.
class SemaSharedGuard {
 public:
  explicit SemaSharedGuard(QHostSema* s) : s_(s) { SemaTake(0, s_); }
  ~SemaSharedGuard() { SemaGive(0, s_); }
  SemaSharedGuard(const SemaSharedGuard&) = delete;
  SemaSharedGuard& operator=(const SemaSharedGuard&) = delete;

 private:
  QHostSema* s_;
};

// Exclusive hold: every unit.
class SemaExclusiveGuard {
 public:
  explicit SemaExclusiveGuard(QHostSema* s) : s_(s) { SemaBumpCount(0, s_, -kSemaUnits); }
  ~SemaExclusiveGuard() { SemaBumpCount(0, s_, kSemaUnits); }
  SemaExclusiveGuard(const SemaExclusiveGuard&) = delete;
  SemaExclusiveGuard& operator=(const SemaExclusiveGuard&) = delete;

 private:
  QHostSema* s_;
};

}  // namespace sechttp

#endif  // SECHTTP_BASE_HOST_LOCKS_H_
