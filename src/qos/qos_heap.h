// Heap functions of the portability layer: the system allocator (null heap, zero-filled) and
// named heaps whose blocks are all released by QosHeapDestroy.
//
// Thread-safety: the null heap is as safe as malloc; a named heap is externally synchronized.
// Memory is released through the handle it came from.
#ifndef SECHTTP_QOS_QOS_HEAP_H_
#define SECHTTP_QOS_QOS_HEAP_H_

#include <stddef.h>

struct QosHeapBlock {
  QosHeapBlock* next;
  QosHeapBlock* prev;
};

// A named heap. Owns every block still linked in `blocks`.
struct QosHeap {
  char name[16];        // up to 15 characters and a NUL
  QosHeapBlock blocks;  // sentinel of the circular block list
};

enum { kQosHeapNoMemory = -1001 };

// Creates a named heap (null name: "Heap"). 0, or -1001 with *out untouched.
int QosHeapCreate(QosHeap** out, const char* name);
// Frees every block still allocated, then the heap. Nothing for null.
void QosHeapDestroy(QosHeap* heap);
// Zero-filled block of `size` bytes (named heap: at least 8), or null.
void* QosHeapAlloc(QosHeap* heap, int size);
// Reallocates p (null p: QosHeapAlloc). Bytes added by growing are not cleared. Null on failure,
// with the old block unchanged.
void* QosHeapRealloc(QosHeap* heap, void* p, int size);
// Releases p; nothing for null.
void QosHeapFree(QosHeap* heap, void* p);
// Copy of s (null for null s or no memory).
char* QosHeapStrCpy(QosHeap* heap, const char* s);

#endif  // SECHTTP_QOS_QOS_HEAP_H_
