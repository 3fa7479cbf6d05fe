#include "qos/qos_heap.h"

#include <stdlib.h>
#include <string.h>

#include "qos/qos_fault.h"
#include "qos/qos_str.h"

namespace {

constexpr size_t kHeader = sizeof(QosHeapBlock);

static_assert(kHeader % alignof(void*) == 0, "the caller's address must stay pointer aligned");

QosHeapBlock* HeaderOf(void* p) {
  return reinterpret_cast<QosHeapBlock*>(static_cast<char*>(p) - kHeader);
}

void* BodyOf(QosHeapBlock* b) { return reinterpret_cast<char*>(b) + kHeader; }

// The system's zero-filled allocation, behind the failure-injection hook.
void* SystemCalloc(size_t n) {
  if (QosFaultShouldFail()) return nullptr;
  return calloc(1, n);
}

void* SystemRealloc(void* p, size_t n) {
  if (QosFaultShouldFail()) return nullptr;
  return realloc(p, n);
}

}  // namespace

int QosHeapCreate(QosHeap** out, const char* name) {
  QosHeap* heap = static_cast<QosHeap*>(SystemCalloc(sizeof(QosHeap)));
  if (heap == nullptr) return kQosHeapNoMemory;
  QosStrNCpy(heap->name, name != nullptr ? name : "Heap", kQosHeapNameMax + 1);
  heap->blocks.next = &heap->blocks;
  heap->blocks.prev = &heap->blocks;
  *out = heap;
  return 0;
}

void QosHeapDestroy(QosHeap* heap) {
  if (heap == nullptr) return;
  QosHeapBlock* head = &heap->blocks;
  QosHeapBlock* b = head->prev;
  while (b != nullptr && b != head) {
    QosHeapBlock* prev = b->prev;
    free(b);
    b = prev;
  }
  free(heap);
}

void* QosHeapAlloc(QosHeap* heap, int size) {
  if (heap == nullptr) {
    if (size < 0) return nullptr;
    return SystemCalloc(static_cast<size_t>(size));
  }
  if (size < kQosHeapMinBlock) size = kQosHeapMinBlock;
  QosHeapBlock* b = static_cast<QosHeapBlock*>(SystemCalloc(kHeader + static_cast<size_t>(size)));
  if (b == nullptr) return nullptr;
  QosHeapBlock* head = &heap->blocks;
  b->prev = head->prev;
  head->prev->next = b;
  b->next = head;
  head->prev = b;
  return BodyOf(b);
}

void* QosHeapRealloc(QosHeap* heap, void* p, int size) {
  if (p == nullptr) return QosHeapAlloc(heap, size);
  // A negative size would wrap to a huge request (or, on a named heap, cut into the header).
  if (size < 0) return nullptr;
  if (heap == nullptr) {
    // realloc(p, 0) may free p and answer null, which every caller reads as "failed, p still
    // mine": keep a one-byte block instead so null always means the old block is untouched.
    return SystemRealloc(p, size == 0 ? 1 : static_cast<size_t>(size));
  }
  QosHeapBlock* old = HeaderOf(p);
  if (old == &heap->blocks) return nullptr;
  QosHeapBlock* b =
      static_cast<QosHeapBlock*>(SystemRealloc(old, kHeader + static_cast<size_t>(size)));
  if (b == nullptr) return nullptr;
  // The links were copied with the block; point the neighbours at its new address.
  b->prev->next = b;
  b->next->prev = b;
  return BodyOf(b);
}

void QosHeapFree(QosHeap* heap, void* p) {
  if (p == nullptr) return;
  if (heap == nullptr) {
    free(p);
    return;
  }
  QosHeapBlock* b = HeaderOf(p);
  if (b == &heap->blocks) return;  // not a block: the address just behind the heap record
  b->prev->next = b->next;
  b->next->prev = b->prev;
  free(b);
}

char* QosHeapStrCpy(QosHeap* heap, const char* s) {
  if (s == nullptr) return nullptr;
  const int len = QosStrLen(s);
  char* copy = static_cast<char*>(QosHeapAlloc(heap, len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, s, static_cast<size_t>(len) + 1);
  return copy;
}
