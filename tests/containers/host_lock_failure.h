// A host whose mutexes cannot be set up, for the units that set one up in their Init (the cookie
// store, the access cache). The test program links host_lock_failure.cpp, whose MutexInit takes
// the place of the host runtime's: while a HostLockFailure lives it answers failure and leaves
// the storage as it was; otherwise it hands the call to the host runtime.
//
// Not thread-safe: one HostLockFailure at a time per process.
#ifndef SECHTTP_TESTS_CONTAINERS_HOST_LOCK_FAILURE_H_
#define SECHTTP_TESTS_CONTAINERS_HOST_LOCK_FAILURE_H_

namespace sechttp_test {

class HostLockFailure {
 public:
  HostLockFailure();
  ~HostLockFailure();
  HostLockFailure(const HostLockFailure&) = delete;
  HostLockFailure& operator=(const HostLockFailure&) = delete;

  // MutexInit calls refused since this object was made.
  int refused() const;
};

}  // namespace sechttp_test

#endif  // SECHTTP_TESTS_CONTAINERS_HOST_LOCK_FAILURE_H_
