// Test helpers of the cookie engine tests: an AppDataStruct whose callback records every message,
// a capture of the diagnostics log, a settable clock, and text casts.
#ifndef SECHTTP_TESTS_COOKIES_COOKIE_TEST_UTIL_H_
#define SECHTTP_TESTS_COOKIES_COOKIE_TEST_UTIL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cookies/http_util.h"
#include "host/host_abi.h"
#include "hostrt/diag_control.h"
#include "hostrt/host_clock.h"

namespace cookie_test {

inline const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }
inline unsigned char* W(char* s) { return reinterpret_cast<unsigned char*>(s); }
inline const char* S(const unsigned char* s) { return reinterpret_cast<const char*>(s); }

struct Message {
  int cls;
  std::string text;
};

// Owns its AppDataStruct; app() is valid while the capture lives. Thread-safe recording.
class Messages {
 public:
  explicit Messages(bool trace = false) {
    app_.callback = &Messages::OnMessage;
    app_.callbackContext = this;
    app_.flags = trace ? kAppFlagTrace : 0;
  }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  AppDataStruct* app() { return &app_; }
  std::vector<Message> all() const {
    std::lock_guard<std::mutex> g(mu_);
    return messages_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const Message& m : all()) out.push_back(m.text);
    return out;
  }
  int Count(int cls, const std::string& text) const {
    int n = 0;
    for (const Message& m : all()) n += (m.cls == cls && m.text == text) ? 1 : 0;
    return n;
  }
  // Every message text joined, for "contains" checks.
  std::string Joined() const {
    std::string s;
    for (const Message& m : all()) s += m.text + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu_);
    messages_.clear();
  }

 private:
  static void OnMessage(void* context, int cls, const char* text) {
    Messages* self = static_cast<Messages*>(context);
    std::lock_guard<std::mutex> g(self->mu_);
    self->messages_.push_back({cls, text != nullptr ? text : ""});
  }

  AppDataStruct app_{};
  mutable std::mutex mu_;
  std::vector<Message> messages_;
};

// Captures the diagnostics log at `level` while it lives.
class LogLines {
 public:
  explicit LogLines(int level) : oldLevel_(gDiagInfo.logLevel) {
    QDiagSetLevel(level);
    QDiagSetCapture(&LogLines::OnEntry, this);
  }
  ~LogLines() {
    QDiagSetCapture(nullptr, nullptr);
    QDiagSetLevel(oldLevel_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> Texts() const {
    std::lock_guard<std::mutex> g(mu_);
    return texts_;
  }
  std::string Joined() const {
    std::string s;
    for (const std::string& t : Texts()) s += t + "\n";
    return s;
  }

 private:
  static void OnEntry(void* context, const QDiagEntry* e) {
    LogLines* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> g(self->mu_);
    self->texts_.push_back(e->text != nullptr ? e->text : "");
  }

  int oldLevel_;
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
};

// The clock DateNow answers while a TestClock lives.
class TestClock {
 public:
  explicit TestClock(Qdate now) {
    Now().store(now);
    QHostSetClockForTesting(&TestClock::Read);
  }
  ~TestClock() { QHostSetClockForTesting(nullptr); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void Set(Qdate now) { Now().store(now); }

 private:
  static std::atomic<Qdate>& Now() {
    static std::atomic<Qdate> now{0};
    return now;
  }
  // The host clock speaks POSIX seconds; a Qdate of 0 stands for "cannot be had".
  static int64_t Read() {
    Qdate q = Now().load();
    return q == 0 ? -1 : static_cast<int64_t>(q) - static_cast<int64_t>(sechttp::kQdatePosixEpoch);
  }
};

// Records every block sechttp::FreeSecret clears while it lives: its address, its size and
// whether its bytes were all zero when the observer saw them (after the clearing, before the
// release: reading them there is no use after free). One at a time.
class WipeWatch {
 public:
  struct Block {
    uintptr_t address;
    size_t size;
    bool zero;
  };
  WipeWatch() {
    Clear();
    sechttp::SetSecretWipeObserverForTesting(&WipeWatch::Observe);
  }
  ~WipeWatch() { sechttp::SetSecretWipeObserverForTesting(nullptr); }
  WipeWatch(const WipeWatch&) = delete;
  WipeWatch& operator=(const WipeWatch&) = delete;

  std::vector<Block> blocks() const {
    std::lock_guard<std::mutex> g(Mu());
    return Blocks();
  }
  // The block last released at address p (the heap may hand an address out again), if one was:
  // {0, 0, false} otherwise.
  Block At(const void* p) const {
    const std::vector<Block> all = blocks();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->address == reinterpret_cast<uintptr_t>(p)) return *it;
    }
    return {0, 0, false};
  }
  void Clear() {
    std::lock_guard<std::mutex> g(Mu());
    Blocks().clear();
  }

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::vector<Block>& Blocks() {
    static std::vector<Block> blocks;
    return blocks;
  }
  static void Observe(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    bool zero = true;
    for (size_t i = 0; i < n; ++i) zero = zero && b[i] == 0;
    std::lock_guard<std::mutex> g(Mu());
    Blocks().push_back({reinterpret_cast<uintptr_t>(p), n, zero});
  }
};

// 2024-01-01 00:00:00 as a Qdate: a "now" well inside the representable span.
inline constexpr Qdate kNow2024 = 3786912000u;

// Two domain texts with the same CRC-32/BZIP2 key; the tests check that they collide.
inline constexpr char kCollideA[] = "hmjrvhliz.example.com";
inline constexpr char kCollideB[] = "hhvyfhkfm.example.com";

}  // namespace cookie_test

#endif  // SECHTTP_TESTS_COOKIES_COOKIE_TEST_UTIL_H_
