// CHeapEx: a small arena. Memory comes from the system in large blocks; allocations are carved
// from the newest block, freed allocations go on a size-ordered free list for reuse, and every
// block goes back to the system only when the arena is destroyed.
//
// Owns: every block it obtained; chunks handed out are valid until the arena is destroyed.
// Externally synchronized: no lock inside; the owning tree's lock (held exclusively where the
// lock distinguishes readers) must be held around every allocation and release.
#ifndef SECHTTP_CONTAINERS_CHEAP_H_
#define SECHTTP_CONTAINERS_CHEAP_H_

#include <stddef.h>
#include <stdint.h>

namespace sechttp {

// Alignment of every chunk handed out: 4 in the 32-bit layout; on wider builds a pointer's
// alignment, since the records kept in an arena hold pointers.
inline constexpr uint16_t kArenaAlign = sizeof(void*) > 4 ? 8 : 4;
// Bytes in front of each payload: the 32-bit size word, padded to the alignment.
inline constexpr uint16_t kArenaChunkHeader = kArenaAlign;
// Smallest chunk, header included: a free chunk's payload must hold the free-list link.
inline constexpr uint16_t kArenaMinChunk = kArenaChunkHeader + (sizeof(void*) > 4 ? 8 : 4);
// Room a new block gets beyond the request that opened it, so small requests that follow are
// carved from it too.
inline constexpr long kArenaBlockSlack = 4096;
// Largest payload one request may ask for: the chunk's size word and the block statistics are
// 32-bit, and the block size computation must not wrap in a 32-bit build.
inline constexpr long kArenaMaxAlloc = 1L << 30;

// Where every arena block comes from. The default is malloc; tests may install a replacement
// (null restores malloc). A replacement must return memory that free() accepts, or null.
// Thread-safe.
using ArenaSystemAllocFn = void* (*)(size_t size);
void SetArenaSystemAllocator(ArenaSystemAllocFn fn);

}  // namespace sechttp

class CHeapEx {
 public:
  // Header of one block obtained from the system; sits at the aligned start of the allocation.
  struct Block {
    char* rawBase;   // the address the system returned; what is given back
    uintptr_t used;  // offset from rawBase of the first free byte
    uintptr_t size;  // bytes obtained from the system
    Block* next;     // next (newer) block, or null
  };

  CHeapEx();
  ~CHeapEx();
  CHeapEx(const CHeapEx&) = delete;
  CHeapEx& operator=(const CHeapEx&) = delete;

  // A chunk of at least `size` bytes, aligned to kArenaAlign; null for 0, for more than
  // kArenaMaxAlloc, or when the system has no memory (the arena is then unchanged). Sizes below
  // the smallest payload (negative ones included) get the smallest payload.
  char* HeapAllocMemory(long size);
  // HeapAllocMemory, then the first `size` bytes are zeroed (not the rest of a reused chunk).
  char* HeapAllocZeroedMemory(long size);
  // Puts a chunk of this arena on the free list; nothing for null or a chunk already free.
  void HeapFreeMemory(char* p);
  // Copy of s with its terminator; null for null s or no memory.
  char* HeapStringCopy(const char* s);
  unsigned char* HeapStringCopy(const unsigned char* s);
  // a then b joined; when c is given, " [c]\n" replaces the last character of the joined text.
  // Null when all three are null or no memory; otherwise always terminated.
  unsigned char* HeapStringCat(const unsigned char* a, const unsigned char* b,
                               const unsigned char* c);
  // p rounded up to the next multiple of kArenaAlign (unchanged when aligned).
  static char* NormalizePointerAddress(char* p);

  // Fields, in layout order.
  uint16_t minChunkSize;     // smallest chunk, header included (kArenaMinChunk)
  uint16_t chunkHeaderSize;  // kArenaChunkHeader
  uint16_t payloadOffset;    // from a chunk's start to its payload (= chunkHeaderSize)
  Block* firstBlock;         // oldest block
  Block* lastBlock;          // newest block: allocations are carved from it
  char* freeList;            // first free chunk (its start); ascending recorded size
  uint32_t totalBytes;       // sum of the sizes of all blocks (statistics)
};

#endif  // SECHTTP_CONTAINERS_CHEAP_H_
