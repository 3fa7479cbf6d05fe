/*
 * Pins down the arena CHeapEx: how chunks are laid out, how freed chunks are reused and when a new
 * block is requested. The tests read the size stored in front of a payload, walk the free list and
 * the block list through the heap's own fields, and compare returned addresses. Heaps are local to
 * a test, but the system allocator hook is shared by the whole process, so a test that replaces it
 * must put it back before the next one allocates.
 */
#include "containers/cheap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/host_abi.h"

namespace {

using sechttp::kArenaAlign;

// The size sits at the start of the chunk header, payloadOffset bytes before the payload. It is 32
// bits wide even where the header takes 8 bytes.
uint32_t Recorded(const CHeapEx& heap, const char* p) {
  uint32_t size;
  memcpy(&size, p - heap.payloadOffset, sizeof size);
  return size;
}

// Recorded sizes along the free list, first to last.
std::vector<uint32_t> FreeSizes(const CHeapEx& heap) {
  std::vector<uint32_t> sizes;
  for (char* c = heap.freeList; c != nullptr;) {
    // The list links chunk starts, while Recorded expects a payload pointer, hence the added
    // offset.
    sizes.push_back(Recorded(heap, c + heap.payloadOffset));
    // A free chunk keeps the link to its successor in the first bytes of its payload, so freeing
    // overwrites the start of the old contents.
    memcpy(&c, c + heap.payloadOffset, sizeof c);
  }
  return sizes;
}

int BlockCount(const CHeapEx& heap) {
  int n = 0;
  for (CHeapEx::Block* b = heap.firstBlock; b != nullptr; b = b->next) ++n;
  return n;
}

bool InBlock(const CHeapEx::Block* b, const char* p) {
  return p >= b->rawBase && p < b->rawBase + b->size;
}

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kArenaAlign == 0; }

// Installs a system allocator for one test and restores malloc afterwards.
class ScopedSystemAlloc {
 public:
  explicit ScopedSystemAlloc(sechttp::ArenaSystemAllocFn fn) {
    sechttp::SetArenaSystemAllocator(fn);
  }
  // Restores the default, not whatever was installed before, so these objects must not be nested.
  ~ScopedSystemAlloc() { sechttp::SetArenaSystemAllocator(nullptr); }
};

// The hook is a plain function without a context argument, so the requested size has to travel
// through a global.
size_t g_lastRequest = 0;
void* RecordAndRefuse(size_t size) {
  g_lastRequest = size;
  return nullptr;
}
void* Refuse(size_t) { return nullptr; }

TEST(CHeapEx, SizesOfTheLayout) {
  CHeapEx heap;
#if SECHTTP_ABI32
  // The 32-bit layout: 4-byte header, 8-byte minimum chunk, 4-byte rounding.
  EXPECT_EQ(heap.minChunkSize, 8);
  EXPECT_EQ(heap.chunkHeaderSize, 4);
  EXPECT_EQ(heap.payloadOffset, 4);
  EXPECT_EQ(kArenaAlign, 4);
#else
  // Wider builds: pointer-aligned payloads that can hold the free-list link.
  EXPECT_EQ(heap.minChunkSize, 16);
  EXPECT_EQ(heap.chunkHeaderSize, 8);
  EXPECT_EQ(heap.payloadOffset, 8);
  EXPECT_EQ(kArenaAlign, alignof(void*));
#endif
  EXPECT_EQ(heap.firstBlock, nullptr);
  EXPECT_EQ(heap.freeList, nullptr);
  EXPECT_EQ(heap.totalBytes, 0u);
}

TEST(CHeapEx, ChunkSizesAndSpacing) {
  // This is 8 - 4 = 4 bytes in the 32-bit layout and 16 - 8 = 8 in the wider one.
  const long minPayload = sechttp::kArenaMinChunk - sechttp::kArenaChunkHeader;
  struct Case {
    const char* name;
    long request;
    uint32_t recorded;
  };
  const Case cases[] = {
      {"one byte gets the smallest payload", 1, static_cast<uint32_t>(minPayload)},
      {"negative sizes get the smallest payload", -5, static_cast<uint32_t>(minPayload)},
      {"smallest payload exactly", minPayload, static_cast<uint32_t>(minPayload)},
      {"one past the smallest", minPayload + 1, static_cast<uint32_t>(minPayload + 1)},
      {"odd size is recorded as asked", 13, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CHeapEx heap;
    char* p = heap.HeapAllocMemory(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Aligned(p));
    EXPECT_EQ(Recorded(heap, p), c.recorded);
    // The next chunk starts at the next aligned address behind the payload.
    char* q = heap.HeapAllocMemory(1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(p) + c.recorded;
    // With 8-byte alignment and a 13-byte payload at address 1000, the end is 1013, the next chunk
    // starts at 1016 and its payload at 1024.
    const uintptr_t next = (end + kArenaAlign - 1) / kArenaAlign * kArenaAlign;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q), next + heap.payloadOffset);
  }
}

#if SECHTTP_ABI32
TEST(CHeapEx, ThirtyTwoBitSpacingIsExact) {
  // A 5-byte chunk takes 4 + 8 bytes, a 4-byte one 4 + 4.
  CHeapEx heap;
  char* a = heap.HeapAllocMemory(5);
  char* b = heap.HeapAllocMemory(4);
  char* c = heap.HeapAllocMemory(1);
  EXPECT_EQ(b - a, 12);
  EXPECT_EQ(c - b, 8);
}
#endif

TEST(CHeapEx, ZeroSizeAndNullTextGiveNull) {
  CHeapEx heap;
  EXPECT_EQ(heap.HeapAllocMemory(0), nullptr);
  EXPECT_EQ(heap.HeapAllocZeroedMemory(0), nullptr);
  EXPECT_EQ(heap.HeapStringCopy(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(heap.HeapStringCopy(static_cast<const unsigned char*>(nullptr)), nullptr);
  // The calls above returned before opening a block.
  EXPECT_EQ(heap.firstBlock, nullptr);
  heap.HeapFreeMemory(nullptr);
  EXPECT_EQ(heap.freeList, nullptr);
}

TEST(CHeapEx, FreeListIsAscendingAndReusedWhole) {
  CHeapEx heap;
  char* p16 = heap.HeapAllocMemory(16);
  char* p8 = heap.HeapAllocMemory(8);
  char* p12 = heap.HeapAllocMemory(12);
  heap.HeapFreeMemory(p16);
  heap.HeapFreeMemory(p8);
  heap.HeapFreeMemory(p12);
  // The chunks were freed as 16, 8, 12; the list is sorted by recorded size, not by the order of
  // freeing.
  EXPECT_EQ(FreeSizes(heap), (std::vector<uint32_t>{8, 12, 16}));

  // The smallest chunk that fits, not split, its recorded size unchanged.
  char* p10 = heap.HeapAllocMemory(10);
  EXPECT_EQ(p10, p12);
  // Keeping 12 rather than 10 preserves the chunk's real capacity, so a later free files it in the
  // right place.
  EXPECT_EQ(Recorded(heap, p10), 12u);
  EXPECT_EQ(FreeSizes(heap), (std::vector<uint32_t>{8, 16}));

  // Nothing on the list fits: carved from the block.
  char* p20 = heap.HeapAllocMemory(20);
  EXPECT_NE(p20, p16);
  EXPECT_EQ(FreeSizes(heap), (std::vector<uint32_t>{8, 16}));
  EXPECT_EQ(heap.HeapAllocMemory(16), p16);
  // A one-byte request is raised to the smallest payload, 4 or 8 bytes depending on the layout,
  // which the 8-byte chunk satisfies.
  EXPECT_EQ(heap.HeapAllocMemory(1), p8);
  EXPECT_EQ(heap.freeList, nullptr);
}

TEST(CHeapEx, FreedChunkGoesBeforeEqualSizes) {
  CHeapEx heap;
  char* a = heap.HeapAllocMemory(12);
  char* b = heap.HeapAllocMemory(12);
  heap.HeapFreeMemory(a);
  heap.HeapFreeMemory(b);
  // A freed chunk is placed ahead of those of its own size, so equal sizes come back last freed,
  // first reused.
  EXPECT_EQ(heap.freeList, b - heap.payloadOffset);
  EXPECT_EQ(heap.HeapAllocMemory(12), b);
  EXPECT_EQ(heap.HeapAllocMemory(12), a);
}

// A chunk linked twice could be given to two callers or turn the list into a loop, so freeing a
// listed chunk must leave the list as it is.
TEST(CHeapEx, DoubleFreeChangesNothing) {
  CHeapEx heap;
  char* a = heap.HeapAllocMemory(8);
  char* b = heap.HeapAllocMemory(24);
  char* c = heap.HeapAllocMemory(16);
  heap.HeapFreeMemory(a);
  heap.HeapFreeMemory(b);
  heap.HeapFreeMemory(c);
  const std::vector<uint32_t> once = FreeSizes(heap);
  heap.HeapFreeMemory(b);  // middle of the list
  heap.HeapFreeMemory(a);  // head
  heap.HeapFreeMemory(c);
  EXPECT_EQ(FreeSizes(heap), once);
  // Each chunk is handed out once only.
  EXPECT_EQ(heap.HeapAllocMemory(24), b);
  // The list now holds only 8 and 16, so this request has to be carved from the block.
  EXPECT_NE(heap.HeapAllocMemory(24), b);
}

TEST(CHeapEx, LargeRequestOpensANewBlockThatServesWhatFollows) {
  CHeapEx heap;
  char* small = heap.HeapAllocMemory(32);
  ASSERT_EQ(BlockCount(heap), 1);
  CHeapEx::Block* first = heap.firstBlock;
  EXPECT_TRUE(InBlock(first, small));

  char* big = heap.HeapAllocMemory(5000);
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(BlockCount(heap), 2);
  CHeapEx::Block* second = heap.lastBlock;
  EXPECT_TRUE(InBlock(second, big));
  // The block is sized for the request plus a fixed slack, so one allocation larger than an
  // ordinary block still fits in one piece.
  EXPECT_GE(second->size, static_cast<uintptr_t>(5000 + sechttp::kArenaBlockSlack));
  memset(big, 0xAB, 5000);  // the whole payload is usable

  // Carved from the new block although the first one has room.
  char* after = heap.HeapAllocMemory(8);
  EXPECT_TRUE(InBlock(second, after));
  // The total counts whole blocks, including room not yet carved.
  EXPECT_EQ(heap.totalBytes, first->size + second->size);
}

TEST(CHeapEx, BlockFillsThenANewOneOpens) {
  CHeapEx heap;
  char* last = heap.HeapAllocMemory(1);
  CHeapEx::Block* first = heap.firstBlock;
  int carved = 1;
  for (;;) {
    char* p = heap.HeapAllocMemory(64);
    ASSERT_NE(p, nullptr);
    // The chunk that opened the second block is checked separately and left out of last and
    // carved, which describe the first block only.
    if (BlockCount(heap) != 1) {
      EXPECT_TRUE(InBlock(heap.lastBlock, p));
      break;
    }
    last = p;
    ++carved;
  }
  // Every chunk of the first block stayed inside it.
  EXPECT_LE(last + 64, first->rawBase + first->size);
  // With an 8-byte header, 4096 / 72 is 56, so more than 54 chunks must fit; with a 4-byte header,
  // 4096 / 68 is 60 and the bound is 58.
  EXPECT_GT(carved, 4096 / (64 + sechttp::kArenaChunkHeader) - 2);
}

TEST(CHeapEx, RequestLimitIsChecked) {
  // The hook refuses after noting the size, so the largest request is tried without taking that
  // much memory.
  ScopedSystemAlloc hook(&RecordAndRefuse);
  CHeapEx heap;
  g_lastRequest = 0;
  EXPECT_EQ(heap.HeapAllocMemory(sechttp::kArenaMaxAlloc), nullptr);
  // The system is asked for more than the caller wanted, because the block must also hold its
  // overhead.
  EXPECT_GT(g_lastRequest, static_cast<size_t>(sechttp::kArenaMaxAlloc));  // asked the system
  g_lastRequest = 0;
  EXPECT_EQ(heap.HeapAllocMemory(sechttp::kArenaMaxAlloc + 1), nullptr);
  EXPECT_EQ(g_lastRequest, 0u);  // refused before asking
}

TEST(CHeapEx, SystemRefusalLeavesTheArenaUnchanged) {
  CHeapEx heap;
  char* a = heap.HeapAllocMemory(8);
  ASSERT_NE(a, nullptr);
  CHeapEx::Block* block = heap.lastBlock;
  // Saved so that a failed request can be shown to have advanced nothing in the current block.
  const uintptr_t used = block->used;
  const uint32_t total = heap.totalBytes;
  {
    ScopedSystemAlloc hook(&Refuse);
    EXPECT_EQ(heap.HeapAllocMemory(10000), nullptr);
    // The copy needs 9001 bytes with its terminator and must pass the null on instead of writing
    // through it.
    EXPECT_EQ(heap.HeapStringCopy(std::string(9000, 'x').c_str()), nullptr);
  }
  EXPECT_EQ(heap.lastBlock, block);
  EXPECT_EQ(block->used, used);
  EXPECT_EQ(heap.totalBytes, total);
  EXPECT_EQ(BlockCount(heap), 1);
}

TEST(CHeapEx, ZeroedMemoryClearsOnlyTheRequest) {
  CHeapEx heap;
  char* p = heap.HeapAllocMemory(16);
  memset(p, 0x5A, 16);
  heap.HeapFreeMemory(p);
  char* q = heap.HeapAllocZeroedMemory(10);
  ASSERT_EQ(q, p);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(q[i], 0) << i;
  // The free-list link touched at most the first 8 bytes, so bytes 10 to 15 still show the old
  // fill. Callers that reuse a larger chunk cannot count on zeros past their request.
  for (int i = 10; i < 16; ++i) EXPECT_EQ(q[i], 0x5A) << i;
}

TEST(CHeapEx, StringCopy) {
  CHeapEx heap;
  const char* texts[] = {"", "a", "/path/to/doc", "ends in a line\n"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    char* c = heap.HeapStringCopy(t);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, t);
    EXPECT_STREQ(c, t);
    // The recorded size can exceed the text: an empty string needs one byte but gets the smallest
    // payload.
    EXPECT_EQ(Recorded(heap, c) >= strlen(t) + 1, true);
    const unsigned char* ut = reinterpret_cast<const unsigned char*>(t);
    unsigned char* uc = heap.HeapStringCopy(ut);
    EXPECT_STREQ(reinterpret_cast<char*>(uc), t);
  }
}

TEST(CHeapEx, StringCat) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    const char* c;
    const char* want;  // null: null result
  };
  // The note is written over the last character of the joined text. "one " and "two\n" make 8
  // characters, so " [c]\n" starts at position 7 and replaces the line feed. With no text before
  // it there is nothing to replace and the note starts at position 0.
  const Case cases[] = {
      {"all null", nullptr, nullptr, nullptr, nullptr},
      {"a and b", "abc", "def", nullptr, "abcdef"},
      {"a only", "abc", nullptr, nullptr, "abc"},
      {"b only", nullptr, "def", nullptr, "def"},
      {"empty texts", "", "", nullptr, ""},
      {"note replaces the line feed", "line\n", nullptr, "why", "line [why]\n"},
      {"note over a joined text", "one ", "two\n", "c", "one two [c]\n"},
      {"note replaces a last letter", "ab", "", "n", "a [n]\n"},
      {"note alone starts the text", nullptr, nullptr, "n", " [n]\n"},
      {"note over empty texts", "", "", "", " []\n"},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    CHeapEx heap;
    auto u = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
    unsigned char* r = heap.HeapStringCat(u(t.a), u(t.b), u(t.c));
    if (t.want == nullptr) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(reinterpret_cast<char*>(r), t.want);
    }
  }
}

TEST(CHeapEx, NormalizePointerAddress) {
  // The largest offset, 15, rounds up to 16, which is still inside the buffer.
  alignas(16) char buf[32];
  for (int off = 0; off < 16; ++off) {
    SCOPED_TRACE(off);
    char* p = buf + off;
    char* n = CHeapEx::NormalizePointerAddress(p);
    EXPECT_TRUE(Aligned(n));
    EXPECT_GE(n, p);
    // Rounding goes up by less than one unit: offset 5 becomes 8, and an aligned address stays
    // put.
    EXPECT_LT(n - p, kArenaAlign);
    if (off % kArenaAlign == 0) {
      EXPECT_EQ(n, p);
    }
  }
}

TEST(CHeapEx, EveryChunkIsAlignedForPointers) {
  CHeapEx heap;
  // Steps of 7 run through all remainders modulo 8, so the padding is tested for each possible
  // misfit.
  for (long size = 1; size < 300; size += 7) {
    char* p = heap.HeapAllocMemory(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(void*), 0u) << size;
  }
}

}  // namespace
