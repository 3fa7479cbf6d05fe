// Small helpers of the reliability tests: a host credential built in memory, the name=value
// pairs of a Cookie header, temporary folders and a count of the process's open files.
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

namespace reltest {

// A credential as a host passes it: items pointing to texts this object owns.
class HostCredential {
 public:
  HostCredential() = default;
  HostCredential(const HostCredential&) = delete;
  HostCredential& operator=(const HostCredential&) = delete;

  HostCredential& Text(int32_t type, const std::string& value, const char* name = nullptr);
  HostCredential& Bind(QSecModuleBinding* binding);
  HostCredential& CookieFlag(uintptr_t value);
  // The credential; valid while this object lives and no item is added.
  QSecCredential* get();

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<QSecCredItem> items_;
  QSecCredential cred_{};
};

// The "name=value" pairs of a Cookie request header line ("Cookie: a=1; b=2\r\n"); empty for
// null. Sets *malformed when the line does not have that form (another name, no line end, a CR
// or LF inside, an empty pair).
std::set<std::string> CookiePairs(const unsigned char* header, bool* malformed);

// Entries of /proc/self/fd (the descriptor used to read it excluded).
int OpenFileCount();

// A folder under the test's temporary directory, removed with its files at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
