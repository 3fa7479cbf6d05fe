// Allocation-failure torture for the reliability tests: drives one operation again and again,
// making its 1st, 2nd, 3rd ... allocation fail (once, or from then on), until the operation runs
// without reaching the failing allocation. The countdown is the portability layer's
// (qos/qos_fault.h), which the Qos heap functions and the arena consult; this unit adds
// operator new and new(std::nothrow) on the calling thread, so the module's objects and the
// host runtime's C++ allocations fail too, while the repository server's threads in the same
// process allocate normally.
//
// Externally synchronized: one torture at a time per process (the countdown is process-wide).
#ifndef SECHTTP_TESTS_RELIABILITY_FAULT_HOOKS_H_
#define SECHTTP_TESTS_RELIABILITY_FAULT_HOOKS_H_

#include <functional>
#include <string>

namespace reltest {

// True in builds with SECHTTP_FAULT_INJECTION; torture tests skip otherwise.
bool FaultInjectionBuilt();

// Most allocations one tortured operation may make: an authentication with a login and two
// cookie URLs makes a few hundred; past this the loop stops and the test fails, since an
// operation that never finishes under the countdown allocates without bound.
inline constexpr long kMaxTortureSteps = 20000;

// What one step saw.
struct Step {
  long n = 0;           // the allocation that was made to fail
  bool sticky = false;  // every allocation from n on failed
  long fired = 0;       // allocations that failed (0: the operation finished before n)
};

// Runs `op` for n = 1, 2, ... with allocation n failing (every one from n on when `sticky`),
// calling `check(step)` after each run with the countdown disarmed, until a run in which
// nothing failed (check is called for that run too). Returns the number of runs, or -1 when
// kMaxTortureSteps was reached. `op` and `check` run on the calling thread; `op` must not
// call into the test framework (its allocations would fail too).
long Torture(bool sticky, const std::function<void()>& op,
             const std::function<void(const Step&)>& check);

// While it lives, the calling thread's operator new does not consult the countdown: for the
// test's own bookkeeping inside a tortured operation.
class NotCounted {
 public:
  NotCounted();
  ~NotCounted();
  NotCounted(const NotCounted&) = delete;
  NotCounted& operator=(const NotCounted&) = delete;

 private:
  bool was_;
};

// "allocation 7 failed once" / "every allocation from 7 on failed", for SCOPED_TRACE.
std::string Describe(const Step& step);

}  // namespace reltest

#endif  // SECHTTP_TESTS_RELIABILITY_FAULT_HOOKS_H_
