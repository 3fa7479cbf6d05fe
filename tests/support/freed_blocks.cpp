// The replaced allocation functions behind freed_blocks.h.
#include "support/freed_blocks.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

// Set on a thread while it watches: only its frees are searched.
thread_local bool tWatching = false;
std::atomic<int> gFreedWithSecret{0};

// Blocks carry their size in front, so that every form of delete knows what to search.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t n) {
  void* raw = calloc(1, kHeader + n);
  if (raw == nullptr) return nullptr;
  *static_cast<size_t*>(raw) = n;
  return static_cast<char*>(raw) + kHeader;
}

void Release(void* p) {
  if (p == nullptr) return;
  char* raw = static_cast<char*>(p) - kHeader;
  size_t n = *reinterpret_cast<size_t*>(raw);
  const char* marker = sechttp::testsupport::kMarker;
  if (tWatching && memmem(p, n, marker, strlen(marker)) != nullptr) ++gFreedWithSecret;
  free(raw);
}

void* AllocateOrThrow(size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return AllocateOrThrow(n); }
void* operator new[](size_t n) { return AllocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace sechttp::testsupport {

void StartWatchingFrees() {
  gFreedWithSecret = 0;
  tWatching = true;
}

int StopWatchingFrees() {
  tWatching = false;
  return gFreedWithSecret.load();
}

}  // namespace sechttp::testsupport
