// Process-wide allocation countdown; see qos_fault.h. Built only with SECHTTP_FAULT_INJECTION.
#include "qos/qos_fault.h"

#include <atomic>

namespace {

// Relaxed ordering is enough: arming happens before the operation under test starts (the test
// thread arms, then calls), and the counters are only read after it ends.
std::atomic<long> gTarget{0};  // 0: disarmed; else the number of the allocation that fails
std::atomic<int> gSticky{0};
std::atomic<long> gCount{0};
std::atomic<long> gFired{0};

}  // namespace

extern "C" {

void QosFaultArm(long n, int sticky) {
  gTarget.store(0);
  gCount.store(0);
  gFired.store(0);
  gSticky.store(sticky != 0 ? 1 : 0);
  gTarget.store(n > 0 ? n : 0);
}

void QosFaultDisarm(void) {
  gTarget.store(0);
  gCount.store(0);
  gFired.store(0);
}

long QosFaultCount(void) { return gCount.load(); }

long QosFaultFired(void) { return gFired.load(); }

bool QosFaultShouldFail(void) {
  const long seen = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
  const long target = gTarget.load(std::memory_order_relaxed);
  if (target == 0) return false;
  const bool fail = seen == target || (seen > target && gSticky.load(std::memory_order_relaxed));
  if (fail) gFired.fetch_add(1, std::memory_order_relaxed);
  return fail;
}

}  // extern "C"
