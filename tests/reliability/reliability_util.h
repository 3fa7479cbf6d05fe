// Small helpers of the reliability tests: the name=value pairs of a Cookie header, a count of the
// process's open files and a bounded wait; the host credential and temporary folders come from
// the test support folder.
//
// Thread-compatible: each object is used by one thread at a time.
#ifndef SECHTTP_TESTS_RELIABILITY_RELIABILITY_UTIL_H_
#define SECHTTP_TESTS_RELIABILITY_RELIABILITY_UTIL_H_

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host_abi.h"
#include "support/host_fixtures.h"

namespace reltest {

// The host credential and the temporary folder every host-side test builds.
using sechttp::testsupport::HostCredential;
using sechttp::testsupport::TempDir;

// The "name=value" pairs of a Cookie request header line ("Cookie: a=1; b=2\r\n"); empty for
// null. Sets *malformed when the line does not have that form (another name, no line end, a CR
// or LF inside, an empty pair).
std::set<std::string> CookiePairs(const unsigned char* header, bool* malformed);

// Entries of /proc/self/fd (the descriptor used to read it excluded).
int OpenFileCount();

// A bounded wait: true as soon as pred() holds, false after `ms` milliseconds without.
template <typename Pred>
bool Eventually(Pred pred, int ms = 5000);

}  // namespace reltest

#include <chrono>
#include <thread>

template <typename Pred>
bool reltest::Eventually(Pred pred, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

#endif  // SECHTTP_TESTS_RELIABILITY_RELIABILITY_UTIL_H_
