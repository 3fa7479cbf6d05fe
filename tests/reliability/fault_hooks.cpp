#include "reliability/fault_hooks.h"

#include <stdlib.h>

#include <new>

#include "qos/qos_fault.h"

namespace reltest {
namespace {

// Set on the torturing thread while a step runs: only its operator new consults the countdown,
// so the repository server's threads (and the test framework between steps) allocate normally.
thread_local bool tl_counting = false;

void* Allocate(size_t n) {
#ifdef SECHTTP_FAULT_INJECTION
  if (tl_counting && QosFaultShouldFail()) return nullptr;
#endif
  return malloc(n == 0 ? 1 : n);
}

}  // namespace

NotCounted::NotCounted() : was_(tl_counting) { tl_counting = false; }
NotCounted::~NotCounted() { tl_counting = was_; }

bool FaultInjectionBuilt() {
#ifdef SECHTTP_FAULT_INJECTION
  return true;
#else
  return false;
#endif
}

long Torture(bool sticky, const std::function<void()>& op,
             const std::function<void(const Step&)>& check) {
#ifdef SECHTTP_FAULT_INJECTION
  for (long n = 1; n <= kMaxTortureSteps; ++n) {
    QosFaultArm(n, sticky ? 1 : 0);
    tl_counting = true;
    op();
    tl_counting = false;
    Step step;
    step.n = n;
    step.sticky = sticky;
    step.fired = QosFaultFired();
    QosFaultDisarm();
    check(step);
    if (step.fired == 0) return n;
  }
  return -1;
#else
  (void)sticky;
  op();
  check(Step{});
  return 1;
#endif
}

std::string Describe(const Step& step) {
  return step.sticky ? "every allocation from " + std::to_string(step.n) + " on failed"
                     : "allocation " + std::to_string(step.n) + " failed once";
}

}  // namespace reltest

// The replaceable allocation functions of the program: plain malloc and free underneath, with
// the torture countdown in front on the counting thread. The throwing forms throw as the
// library's would, so the host runtime's catch blocks are exercised as well.
void* operator new(size_t n) {
  void* p = reltest::Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) {
  void* p = reltest::Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return reltest::Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return reltest::Allocate(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
