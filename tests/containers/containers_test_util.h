// Test helpers shared by the container and access-cache tests: an AppDataStruct whose callback
// records every message it is given.
#ifndef SECHTTP_TESTS_CONTAINERS_CONTAINERS_TEST_UTIL_H_
#define SECHTTP_TESTS_CONTAINERS_CONTAINERS_TEST_UTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "containers/cheap.h"
#include "host/host_abi.h"

namespace sechttp_test {

struct Message {
  int cls;
  std::string text;
};

// Owns its AppDataStruct; app() is valid while the capture lives. Not thread-safe.
class MessageCapture {
 public:
  explicit MessageCapture(uint16_t flags = 0, int32_t verbosity = 0) {
    app_.gsv = nullptr;
    app_.callback = &MessageCapture::OnMessage;
    app_.callbackContext = this;
    app_.flags = flags;
    app_.verbosity = verbosity;
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  AppDataStruct* app() { return &app_; }
  const std::vector<Message>& messages() const { return messages_; }
  int Count(int cls, const std::string& text) const {
    int n = 0;
    for (const Message& m : messages_) n += (m.cls == cls && m.text == text) ? 1 : 0;
    return n;
  }
  void Clear() { messages_.clear(); }

 private:
  static void OnMessage(void* context, int cls, const char* text) {
    static_cast<MessageCapture*>(context)->messages_.push_back({cls, text != nullptr ? text : ""});
  }

  AppDataStruct app_{};
  std::vector<Message> messages_;
};

// Two texts with the same CRC-32/BZIP2 (found by a brute-force search over short lower-case
// labels); the tests check that they collide before relying on it.
inline constexpr char kCrcCollisionA[] = "hmjrvhliz.example.com";
inline constexpr char kCrcCollisionB[] = "hhvyfhkfm.example.com";

// Carves what is left of the arena's newest block, so that its next request needs a new block
// from the system (which a test can then refuse with SetArenaSystemAllocator).
inline void ExhaustNewestBlock(CHeapEx& heap) {
  CHeapEx::Block* b = heap.lastBlock;
  if (b == nullptr) return;
  const long room = static_cast<long>(b->size - b->used) - heap.payloadOffset - 1;
  if (room > 0) heap.HeapAllocMemory(room);
}

inline void* RefuseSystemMemory(size_t) { return nullptr; }

// Makes every new arena block fail while it lives.
class ScopedNoSystemMemory {
 public:
  ScopedNoSystemMemory() { sechttp::SetArenaSystemAllocator(&RefuseSystemMemory); }
  ~ScopedNoSystemMemory() { sechttp::SetArenaSystemAllocator(nullptr); }
  ScopedNoSystemMemory(const ScopedNoSystemMemory&) = delete;
  ScopedNoSystemMemory& operator=(const ScopedNoSystemMemory&) = delete;
};

inline const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

}  // namespace sechttp_test

#endif  // SECHTTP_TESTS_CONTAINERS_CONTAINERS_TEST_UTIL_H_
