#include "containers/cheap.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "qos/qos_fault.h"

// Layout of a chunk: a 32-bit size word (the payload size asked for when the chunk was carved),
// padding up to kArenaChunkHeader, then the payload. A free chunk keeps the link to the next
// free chunk in the first word of its payload. In the 32-bit build the header is 4 bytes and
// chunks sit on multiples of 4; on wider builds both become 8 so that the tree nodes and
// records carved here are pointer aligned.

namespace sechttp {
namespace {

void* MallocBlock(size_t size) { return malloc(size); }

std::atomic<ArenaSystemAllocFn> g_systemAlloc{&MallocBlock};

// The one place the arena asks the system for memory.
void* SystemAlloc(size_t size) {
  if (QosFaultShouldFail()) return nullptr;  // allocation-failure torture builds only
  return g_systemAlloc.load(std::memory_order_acquire)(size);
}

uintptr_t AlignUp(uintptr_t v) { return (v + (kArenaAlign - 1)) & ~uintptr_t{kArenaAlign - 1}; }

}  // namespace

void SetArenaSystemAllocator(ArenaSystemAllocFn fn) {
  g_systemAlloc.store(fn != nullptr ? fn : &MallocBlock, std::memory_order_release);
}

}  // namespace sechttp

namespace {

using sechttp::AlignUp;

uint32_t RecordedSize(const char* chunk) {
  uint32_t size;
  memcpy(&size, chunk, sizeof size);
  return size;
}

char* NextFree(const CHeapEx* heap, const char* chunk) {
  char* next;
  memcpy(&next, chunk + heap->payloadOffset, sizeof next);
  return next;
}

void SetNextFree(const CHeapEx* heap, char* chunk, char* next) {
  memcpy(chunk + heap->payloadOffset, &next, sizeof next);
}

}  // namespace

CHeapEx::CHeapEx()
    : minChunkSize(sechttp::kArenaMinChunk),
      chunkHeaderSize(sechttp::kArenaChunkHeader),
      payloadOffset(sechttp::kArenaChunkHeader),
      firstBlock(nullptr),
      lastBlock(nullptr),
      freeList(nullptr),
      totalBytes(0) {}

CHeapEx::~CHeapEx() {
  Block* b = firstBlock;
  while (b != nullptr) {
    Block* next = b->next;
    free(b->rawBase);
    b = next;
  }
  firstBlock = lastBlock = nullptr;
  freeList = nullptr;
}

char* CHeapEx::HeapAllocMemory(long size) {
  if (size == 0) return nullptr;
  const long minPayload = static_cast<long>(minChunkSize) - chunkHeaderSize;
  if (size < minPayload) size = minPayload;
  if (size > sechttp::kArenaMaxAlloc) return nullptr;

  // The list is ascending, so the first chunk that fits is the smallest. It is handed out
  // whole: splitting would leave fragments smaller than any record the trees allocate.
  char** link = &freeList;
  for (char* c = freeList; c != nullptr; c = NextFree(this, c)) {
    if (RecordedSize(c) >= static_cast<uint32_t>(size)) {
      *link = NextFree(this, c);
      return c + payloadOffset;
    }
    link = reinterpret_cast<char**>(c + payloadOffset);
  }

  Block* b = lastBlock;
  const uintptr_t need = static_cast<uintptr_t>(size) + payloadOffset;
  if (b == nullptr || !(b->used + need < b->size)) {
    // Only the newest block is carved; what is left in the old one stays unused.
    const size_t bytes =
        static_cast<size_t>(size) + sechttp::kArenaBlockSlack + payloadOffset + sizeof(Block);
    char* raw = static_cast<char*>(sechttp::SystemAlloc(bytes));
    if (raw == nullptr) return nullptr;
    b = reinterpret_cast<Block*>(NormalizePointerAddress(raw));
    b->rawBase = raw;
    b->size = bytes;
    b->used =
        AlignUp(reinterpret_cast<uintptr_t>(b) + sizeof(Block)) - reinterpret_cast<uintptr_t>(raw);
    b->next = nullptr;
    if (lastBlock != nullptr) {
      lastBlock->next = b;
    } else {
      firstBlock = b;
    }
    lastBlock = b;
    totalBytes += static_cast<uint32_t>(bytes);
  }

  char* chunk = b->rawBase + b->used;
  const uint32_t recorded = static_cast<uint32_t>(size);
  memcpy(chunk, &recorded, sizeof recorded);
  char* result = chunk + payloadOffset;
  b->used = AlignUp(reinterpret_cast<uintptr_t>(result) + static_cast<uintptr_t>(size)) -
            reinterpret_cast<uintptr_t>(b->rawBase);
  return result;
}

char* CHeapEx::HeapAllocZeroedMemory(long size) {
  char* p = HeapAllocMemory(size);
  if (p != nullptr) memset(p, 0, static_cast<size_t>(size));
  return p;
}

void CHeapEx::HeapFreeMemory(char* p) {
  if (p == nullptr) return;
  char* chunk = p - payloadOffset;
  const uint32_t size = RecordedSize(chunk);

  char** link = &freeList;
  char** insertAt = nullptr;
  for (char* c = freeList; c != nullptr; c = NextFree(this, c)) {
    if (c == chunk) return;  // a second free of the same chunk changes nothing
    if (insertAt == nullptr && RecordedSize(c) >= size) insertAt = link;
    link = reinterpret_cast<char**>(c + payloadOffset);
  }
  if (insertAt == nullptr) insertAt = link;
  SetNextFree(this, chunk, *insertAt);
  *insertAt = chunk;
}

char* CHeapEx::HeapStringCopy(const char* s) {
  if (s == nullptr) return nullptr;
  const size_t len = strlen(s);
  char* copy = HeapAllocMemory(static_cast<long>(len) + 1);
  if (copy != nullptr) memcpy(copy, s, len + 1);
  return copy;
}

unsigned char* CHeapEx::HeapStringCopy(const unsigned char* s) {
  return reinterpret_cast<unsigned char*>(HeapStringCopy(reinterpret_cast<const char*>(s)));
}

unsigned char* CHeapEx::HeapStringCat(const unsigned char* a, const unsigned char* b,
                                      const unsigned char* c) {
  if (a == nullptr && b == nullptr && c == nullptr) return nullptr;
  const size_t la = a != nullptr ? strlen(reinterpret_cast<const char*>(a)) : 0;
  const size_t lb = b != nullptr ? strlen(reinterpret_cast<const char*>(b)) : 0;
  const size_t rawLc = c != nullptr ? strlen(reinterpret_cast<const char*>(c)) : 0;
  const size_t lc = c != nullptr ? rawLc + 5 : 0;
  const size_t total = la + lb + lc + 10;
  if (total > static_cast<size_t>(sechttp::kArenaMaxAlloc)) return nullptr;
  unsigned char* out = reinterpret_cast<unsigned char*>(HeapAllocMemory(static_cast<long>(total)));
  if (out == nullptr) return nullptr;

  size_t n = 0;
  if (la != 0) memcpy(out, a, la);
  n += la;
  if (lb != 0) memcpy(out + n, b, lb);
  n += lb;
  if (c != nullptr) {
    // The note replaces the joined text's last character, which is normally its line feed;
    // the note brings its own.
    if (n > 0) --n;
    out[n++] = ' ';
    out[n++] = '[';
    memcpy(out + n, c, rawLc);
    n += rawLc;
    out[n++] = ']';
    out[n++] = '\n';
  }
  out[n] = '\0';
  return out;
}

char* CHeapEx::NormalizePointerAddress(char* p) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(p);
  return p + (AlignUp(v) - v);
}
