/*
 * Tests the heap in its two forms. A named heap links its blocks into a ring through a sentinel
 * inside the QosHeap, and QosHeapDestroy releases what is still linked; a null handle gives single
 * blocks that belong to no list and must be freed one by one. A block has to be freed or
 * reallocated with the handle it came from. ListOf reads the ring back as caller addresses, and
 * the tests compare that list after allocations, frees and reallocations, at the end against a
 * model over a long random run.
 */
#include "qos/qos_heap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

bool PointerAligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % alignof(void*) == 0; }

// Walks the block list both ways and checks that it is a consistent ring through the sentinel;
// returns the caller addresses in list order.
std::vector<void*> ListOf(QosHeap* heap) {
  std::vector<void*> forward;
  // The sentinel belongs to the heap and is no caller's block. In an empty heap it points to
  // itself, so neither loop runs.
  QosHeapBlock* head = &heap->blocks;
  for (QosHeapBlock* b = head->next; b != head; b = b->next) {
    EXPECT_EQ(b->next->prev, b);
    forward.push_back(reinterpret_cast<char*>(b) + sizeof(QosHeapBlock));
    // A damaged ring might never return to the sentinel; the limit turns that into a failure in
    // place of an endless loop.
    if (forward.size() > 100000) {
      ADD_FAILURE() << "block list does not close";
      break;
    }
  }
  std::vector<void*> backward;
  // Stops once it holds one block more than the forward walk, so a damaged chain of prev pointers
  // ends too and still compares as different.
  for (QosHeapBlock* b = head->prev; b != head && backward.size() <= forward.size(); b = b->prev) {
    // Inserting at the front turns the backward walk into list order.
    backward.insert(backward.begin(), reinterpret_cast<char*>(b) + sizeof(QosHeapBlock));
  }
  EXPECT_EQ(forward, backward);
  return forward;
}

bool AllZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(QosHeapTest, HeaderIsTwoPointers) {
  EXPECT_EQ(sizeof(QosHeapBlock), 2 * sizeof(void*));
#if UINTPTR_MAX == 0xFFFFFFFFu
  // With 4-byte pointers the sentinel takes 8 of the heap's 24 bytes, and the other 16 fit a name
  // of 15 characters and its NUL.
  EXPECT_EQ(sizeof(QosHeapBlock), 8u);
  EXPECT_EQ(sizeof(QosHeap), 24u);
#endif
}

// A null name is replaced by "Heap", but an empty name stays empty. Longer names are cut and not
// refused: of 16 letters the last is dropped.
TEST(QosHeapTest, CreateKeepsAtMostFifteenCharacters) {
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {nullptr, "Heap"},
      {"", ""},
      {"cookies", "cookies"},
      {"abcdefghijklmno", "abcdefghijklmno"},       // 15: the limit
      {"abcdefghijklmnop", "abcdefghijklmno"},      // 16
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},  // 20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    QosHeap* heap = nullptr;
    ASSERT_EQ(QosHeapCreate(&heap, c.name), 0);
    ASSERT_NE(heap, nullptr);
    EXPECT_STREQ(heap->name, c.stored);
    EXPECT_LE(strlen(heap->name), static_cast<size_t>(kQosHeapNameMax));
    // The ring must already be closed when the heap is created, because allocation and free link
    // through these pointers.
    EXPECT_EQ(heap->blocks.next, &heap->blocks);
    EXPECT_EQ(heap->blocks.prev, &heap->blocks);
    QosHeapDestroy(heap);
  }
}

TEST(QosHeapTest, NullHandleAndNullPointerAreHarmless) {
  QosHeapDestroy(nullptr);
  QosHeapFree(nullptr, nullptr);
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "x"), 0);
  QosHeapFree(heap, nullptr);
  EXPECT_TRUE(ListOf(heap).empty());
  QosHeapDestroy(heap);
}

// Writes every byte the heap promises; under ASan a missing minimum is a heap overflow.
TEST(QosHeapTest, AllocIsZeroFilledWithNamedHeapMinimum) {
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "min"), 0);
  // The sizes lie on both sides of the minimum, with one value just below it, one on it and one
  // just above.
  const int sizes[] = {0, 1, 3, kQosHeapMinBlock - 1, kQosHeapMinBlock, kQosHeapMinBlock + 1, 100};
  for (int size : sizes) {
    SCOPED_TRACE(size);
    // On a named heap the requests 0, 1 and 3 are raised to kQosHeapMinBlock, and larger ones are
    // kept as they are.
    const size_t named = static_cast<size_t>(size < kQosHeapMinBlock ? kQosHeapMinBlock : size);
    void* p = QosHeapAlloc(heap, size);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(PointerAligned(p));
    EXPECT_TRUE(AllZero(p, named));
    memset(p, 0xAB, named);

    void* q = QosHeapAlloc(nullptr, size);  // exactly `size` bytes
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(PointerAligned(q));
    // Without a minimum a request of 0 promises no bytes at all, but the pointer must still not be
    // null.
    EXPECT_TRUE(AllZero(q, static_cast<size_t>(size)));
    memset(q, 0xCD, static_cast<size_t>(size));
    QosHeapFree(nullptr, q);
  }
  // The blocks of the named heap were not freed in the loop, so there is one entry for each size;
  // those of the null heap do not appear.
  EXPECT_EQ(ListOf(heap).size(), sizeof sizes / sizeof sizes[0]);
  QosHeapDestroy(heap);  // releases all of them (LSan checks)
}

TEST(QosHeapTest, NegativeSizes) {
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "neg"), 0);
  // The null heap has no minimum to fall back on, so here the negative size is an error.
  EXPECT_EQ(QosHeapAlloc(nullptr, -1), nullptr);
  // Signed comparison with the minimum: a negative size on a named heap gives the minimum.
  void* p = QosHeapAlloc(heap, -5);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, kQosHeapMinBlock));
  // Seven digits and the NUL, known contents that the failed reallocation below must preserve.
  memcpy(p, "1234567", 8);
  // Reallocation does not raise a negative size to the minimum as allocation does. It answers null
  // on both kinds of heap, and the old block stays valid and owned by the caller.
  EXPECT_EQ(QosHeapRealloc(heap, p, -1), nullptr);
  EXPECT_STREQ(static_cast<char*>(p), "1234567");
  char* q = QosHeapStrCpy(nullptr, "keep");
  EXPECT_EQ(QosHeapRealloc(nullptr, q, -1), nullptr);
  EXPECT_STREQ(q, "keep");
  QosHeapFree(nullptr, q);
  EXPECT_EQ(ListOf(heap).size(), 1u);
  QosHeapDestroy(heap);
}

// New blocks go to the end of the list. The frees then take one from the middle, one from the
// front and the last one left, and the ring has to close again each time.
TEST(QosHeapTest, FreeUnlinksOnlyThatBlock) {
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "list"), 0);
  void* a = QosHeapAlloc(heap, 16);
  void* b = QosHeapAlloc(heap, 16);
  void* c = QosHeapAlloc(heap, 16);
  EXPECT_EQ(ListOf(heap), (std::vector<void*>{a, b, c}));
  QosHeapFree(heap, b);
  EXPECT_EQ(ListOf(heap), (std::vector<void*>{a, c}));
  QosHeapFree(heap, a);
  EXPECT_EQ(ListOf(heap), (std::vector<void*>{c}));
  QosHeapFree(heap, c);
  EXPECT_TRUE(ListOf(heap).empty());
  // The sentinel's own address is refused, not freed.
  void* sentinelBody = reinterpret_cast<char*>(&heap->blocks) + sizeof(QosHeapBlock);
  QosHeapFree(heap, sentinelBody);
  EXPECT_EQ(QosHeapRealloc(heap, sentinelBody, 32), nullptr);
  EXPECT_TRUE(ListOf(heap).empty());
  QosHeapDestroy(heap);
}

TEST(QosHeapTest, ReallocKeepsContentsAndListPosition) {
  struct Case {
    const char* label;
    bool named;
    int from;
    int to;
  } cases[] = {
      {"null heap grow", false, 10, 4000}, {"null heap shrink", false, 4000, 10},
      {"named grow", true, 10, 4000},      {"named shrink below minimum", true, 32, 2},
      {"named same size", true, 24, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QosHeap* heap = nullptr;
    ASSERT_EQ(QosHeapCreate(&heap, "realloc"), 0);
    // The null-heap rows also create a named heap, to show that its list is not affected.
    QosHeap* h = c.named ? heap : nullptr;
    // The neighbours before and after make the position visible: if the block moves, the new
    // address must take the old one's place between them and not go to the end.
    void* before = QosHeapAlloc(heap, 8);
    char* p = static_cast<char*>(QosHeapAlloc(h, c.from));
    void* after = QosHeapAlloc(heap, 8);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < c.from; ++i) p[i] = static_cast<char>('a' + i % 26);
    char* q = static_cast<char*>(QosHeapRealloc(h, p, c.to));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(PointerAligned(q));
    // Contents survive up to the smaller of the two sizes: from 10 to 4000 the first 10 bytes,
    // from 4000 to 10 also 10.
    const int kept = c.from < c.to ? c.from : c.to;
    for (int i = 0; i < kept; ++i) ASSERT_EQ(q[i], static_cast<char>('a' + i % 26)) << i;
    if (c.named) {
      EXPECT_EQ(ListOf(heap), (std::vector<void*>{before, q, after}));
    } else {
      EXPECT_EQ(ListOf(heap), (std::vector<void*>{before, after}));
      // This block is in no list, so QosHeapDestroy would not release it.
      QosHeapFree(nullptr, q);
    }
    QosHeapDestroy(heap);
  }
}

TEST(QosHeapTest, ReallocOfNullIsAlloc) {
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "r0"), 0);
  // Behaves like QosHeapAlloc in full: the 3 bytes are raised to the minimum, zeroed and linked.
  void* p = QosHeapRealloc(heap, nullptr, 3);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(AllZero(p, kQosHeapMinBlock));
  EXPECT_EQ(ListOf(heap), (std::vector<void*>{p}));
  void* q = QosHeapRealloc(nullptr, nullptr, 5);
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(AllZero(q, 5));
  QosHeapFree(nullptr, q);
  QosHeapDestroy(heap);
}

// realloc(p, 0) may free p and answer null; the null heap keeps a block so that the caller's
// "null means p is still mine" stays true.
TEST(QosHeapTest, NullHeapReallocToZeroKeepsABlock) {
  void* p = QosHeapAlloc(nullptr, 64);
  ASSERT_NE(p, nullptr);
  void* q = QosHeapRealloc(nullptr, p, 0);
  ASSERT_NE(q, nullptr);
  QosHeapFree(nullptr, q);
}

TEST(QosHeapTest, StrCpy) {
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "str"), 0);
  // The cast gives both list elements the same type, which the braced list needs.
  for (QosHeap* h : {static_cast<QosHeap*>(nullptr), heap}) {
    SCOPED_TRACE(h == nullptr ? "null heap" : "named heap");
    EXPECT_EQ(QosHeapStrCpy(h, nullptr), nullptr);
    // An empty text still gets a block for its NUL, so null is left to mean a null source or a
    // failed allocation.
    char* empty = QosHeapStrCpy(h, "");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    char* text = QosHeapStrCpy(h, "example.com");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "example.com");
    QosHeapFree(h, empty);
    QosHeapFree(h, text);
  }
  EXPECT_TRUE(ListOf(heap).empty());
  QosHeapDestroy(heap);
}

// Fixed-seed random run of allocations, reallocations and frees on a named heap, compared with a
// model of the live blocks in insertion order; the list invariant is checked after each step and
// QosHeapDestroy releases what is left (LSan reports anything it misses).
TEST(QosHeapTest, RandomRunMatchesModel) {
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "model"), 0);
  // The fixed seed repeats the same run, so a reported step number can be reached again.
  std::mt19937 rng(20240611);
  std::vector<std::pair<void*, std::string>> model;  // list order, expected contents
  for (int step = 0; step < 2000; ++step) {
    const unsigned op = rng() % 4;
    // Two of the four values allocate, which makes the list grow over time. An empty model has to
    // allocate as well, since rng() % model.size() would divide by zero.
    if (op <= 1 || model.empty()) {
      const int size = static_cast<int>(rng() % 200);
      char* p = static_cast<char*>(QosHeapAlloc(heap, size));
      ASSERT_NE(p, nullptr);
      // The letter depends on the step, so a block that overwrites another is likely to be
      // noticed.
      std::string fill(static_cast<size_t>(size), static_cast<char>('A' + step % 26));
      memcpy(p, fill.data(), fill.size());
      model.emplace_back(p, fill);
    } else if (op == 2) {
      const size_t i = rng() % model.size();
      QosHeapFree(heap, model[i].first);
      // Erasing keeps the order of the others, just as unlinking does in the heap's list.
      model.erase(model.begin() + static_cast<long>(i));
    } else {
      const size_t i = rng() % model.size();
      const int size = static_cast<int>(rng() % 300);
      char* q = static_cast<char*>(QosHeapRealloc(heap, model[i].first, size));
      ASSERT_NE(q, nullptr);
      std::string& s = model[i].second;
      // Leaves the bytes that must have survived. Going from 150 to 40 compares 40 bytes, and so
      // does going from 40 to 150, where the expected text is already the shorter one.
      if (static_cast<size_t>(size) < s.size()) s.resize(static_cast<size_t>(size));
      EXPECT_EQ(memcmp(q, s.data(), s.size()), 0);
      // Fills the whole new size, so that the next reallocation of this block has known contents
      // to compare.
      s.assign(static_cast<size_t>(size), 'r');
      memcpy(q, s.data(), s.size());
      // The address may have changed but the index does not, because reallocation keeps the
      // block's place in the list.
      model[i].first = q;
    }
    std::vector<void*> expected;
    for (const auto& m : model) expected.push_back(m.first);
    // Stops at the first difference, as later steps would work with addresses that no longer match
    // the heap.
    ASSERT_EQ(ListOf(heap), expected) << "step " << step;
  }
  QosHeapDestroy(heap);
}

}  // namespace
