// Allocation-failure injection for torture tests: a process-wide countdown that makes the Nth
// allocation (or every allocation from the Nth on) fail as if the system had run out of memory.
// Every injectable allocator (the Qos heap functions, the arena's system allocations, the host
// runtime's allocations) calls QosFaultShouldFail() just before it asks the system.
//
// Thread-safe (atomics). Present only in builds with SECHTTP_FAULT_INJECTION; otherwise
// QosFaultShouldFail() is a constant false that the compiler removes, and nothing else exists.
// In injection builds the state lives in one shared library (libsechttp_qosfault.so), so the
// module objects, the host runtime and the test program all see the same countdown.
#ifndef SECHTTP_QOS_QOS_FAULT_H_
#define SECHTTP_QOS_QOS_FAULT_H_

#ifdef SECHTTP_FAULT_INJECTION

#if defined(__GNUC__)
#define SECHTTP_QOS_FAULT_API __attribute__((visibility("default")))
#else
#define SECHTTP_QOS_FAULT_API
#endif

extern "C" {

// Arms the countdown and zeroes both counters: the nth allocation from now fails (n >= 1); with
// `sticky` non-zero every allocation from the nth on fails. n <= 0 disarms.
SECHTTP_QOS_FAULT_API void QosFaultArm(long n, int sticky);
// Stops failing and zeroes both counters.
SECHTTP_QOS_FAULT_API void QosFaultDisarm(void);
// Allocations that consulted the countdown since the last QosFaultArm / QosFaultDisarm.
SECHTTP_QOS_FAULT_API long QosFaultCount(void);
// Allocations made to fail since the last QosFaultArm / QosFaultDisarm.
SECHTTP_QOS_FAULT_API long QosFaultFired(void);
// Counts one allocation; true when it must fail. Called by allocators only.
SECHTTP_QOS_FAULT_API bool QosFaultShouldFail(void);

}  // extern "C"

#else  // !SECHTTP_FAULT_INJECTION

inline constexpr bool QosFaultShouldFail() { return false; }

#endif  // SECHTTP_FAULT_INJECTION

#endif  // SECHTTP_QOS_QOS_FAULT_H_
