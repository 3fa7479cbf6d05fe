/*
 * Answers the time from an atomic hook when one is set, else from time().
 */
#include "hostrt/host_clock.h"

#include <time.h>

#include <atomic>

namespace {

std::atomic<QHostClockFn> gClock{nullptr};

}  // namespace

extern "C" {

int64_t QHostTimeNow(void) {
  // Loaded once, so a concurrent reset cannot null it between test and call.
  QHostClockFn clock = gClock.load(std::memory_order_acquire);
  if (clock != nullptr) return clock();
  time_t now = time(nullptr);
  return now == static_cast<time_t>(-1) ? -1 : static_cast<int64_t>(now);
}

void QHostSetClockForTesting(QHostClockFn clock) { gClock.store(clock, std::memory_order_release); }

}  // extern "C"
