#include "containers/host_lock_failure.h"

#include <dlfcn.h>

#include <atomic>

#include "host/host_services.h"

namespace {

std::atomic<bool> g_failing{false};
std::atomic<int> g_refused{0};

using MutexInitFn = int (*)(int, QHostMutex*, int);

}  // namespace

// Takes the place of the host runtime's MutexInit in the test program; the runtime's is the next
// definition in the lookup order.
extern "C" int MutexInit(int reserved, QHostMutex* m, int kind) {
  if (g_failing.load()) {
    g_refused.fetch_add(1);
    return -1;
  }
  static const MutexInitFn runtime = reinterpret_cast<MutexInitFn>(dlsym(RTLD_NEXT, "MutexInit"));
  return runtime != nullptr ? runtime(reserved, m, kind) : -1;
}

namespace sechttp_test {

HostLockFailure::HostLockFailure() {
  g_refused.store(0);
  g_failing.store(true);
}

HostLockFailure::~HostLockFailure() { g_failing.store(false); }

int HostLockFailure::refused() const { return g_refused.load(); }

}  // namespace sechttp_test
