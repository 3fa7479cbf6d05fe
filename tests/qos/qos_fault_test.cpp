/*
 * Arms the allocation fault counter and checks which heap calls then fail. QosFaultArm takes the
 * number of the allocation to fail, counted from 1, and a flag that makes the later ones fail as
 * well. Plain allocation, string copy, heap creation and reallocation all go through this one
 * counter, whichever heap they use. The counter outlives a test, so each test holds a FaultGuard.
 */
#include "qos/qos_fault.h"

#include <gtest/gtest.h>
#include <string.h>

#include "qos/qos_heap.h"

namespace {

class FaultGuard {
 public:
  // Clears what earlier code may have left armed; the destructor does the same for later tests,
  // even when an ASSERT leaves the test early.
  FaultGuard() { QosFaultDisarm(); }
  ~FaultGuard() { QosFaultDisarm(); }
};

TEST(QosFaultTest, CountsAndFailsOnlyTheNth) {
  FaultGuard guard;
  QosFaultArm(3, 0);
  void* a = QosHeapAlloc(nullptr, 8);
  void* b = QosHeapAlloc(nullptr, 8);
  void* c = QosHeapAlloc(nullptr, 8);
  void* d = QosHeapAlloc(nullptr, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  // The failed third attempt is counted too.
  EXPECT_EQ(QosFaultCount(), 4);
  EXPECT_EQ(QosFaultFired(), 1);
  QosHeapFree(nullptr, a);
  QosHeapFree(nullptr, b);
  QosHeapFree(nullptr, d);
}

TEST(QosFaultTest, StickyFailsFromTheNthOn) {
  FaultGuard guard;
  QosFaultArm(2, 1);
  void* a = QosHeapAlloc(nullptr, 8);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(QosHeapAlloc(nullptr, 8), nullptr);
  EXPECT_EQ(QosHeapStrCpy(nullptr, "x"), nullptr);
  // The string copy allocates through the same counter, so it is the second failure.
  EXPECT_EQ(QosFaultFired(), 2);
  QosFaultDisarm();
  void* b = QosHeapAlloc(nullptr, 8);
  EXPECT_NE(b, nullptr);
  // Disarming restarted the count, so just the allocation of b is in it.
  EXPECT_EQ(QosFaultCount(), 1);
  QosHeapFree(nullptr, a);
  QosHeapFree(nullptr, b);
}

TEST(QosFaultTest, CreateFailureLeavesOutUntouched) {
  FaultGuard guard;
  // A marker address that is compared and never dereferenced.
  QosHeap* heap = reinterpret_cast<QosHeap*>(0x1);
  QosFaultArm(1, 0);
  EXPECT_EQ(QosHeapCreate(&heap, "x"), kQosHeapNoMemory);
  EXPECT_EQ(heap, reinterpret_cast<QosHeap*>(0x1));
}

// A failed reallocation leaves the old block allocated, linked and intact, so that the heap's
// destruction still releases it (LSan would report it otherwise).
TEST(QosFaultTest, FailedNamedReallocKeepsTheBlockLinked) {
  FaultGuard guard;
  QosHeap* heap = nullptr;
  ASSERT_EQ(QosHeapCreate(&heap, "fault"), 0);
  char* p = static_cast<char*>(QosHeapAlloc(heap, 16));
  ASSERT_NE(p, nullptr);
  strcpy(p, "still here");
  QosFaultArm(1, 0);
  EXPECT_EQ(QosHeapRealloc(heap, p, 4096), nullptr);
  EXPECT_EQ(QosHeapAlloc(heap, 16) != nullptr, true);  // the next one succeeds again
  EXPECT_STREQ(p, "still here");
  // The header lies directly in front of the caller's address. This was the heap's first block, so
  // it still follows the sentinel.
  EXPECT_EQ(heap->blocks.next, reinterpret_cast<QosHeapBlock*>(p) - 1);
  QosHeapDestroy(heap);
}

TEST(QosFaultTest, ArmingWithZeroDisarms) {
  FaultGuard guard;
  // The count of 0 wins over the sticky flag.
  QosFaultArm(0, 1);
  void* a = QosHeapAlloc(nullptr, 1);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(QosFaultFired(), 0);
  QosHeapFree(nullptr, a);
}

}  // namespace
