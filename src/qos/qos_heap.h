// Heap functions of the portability layer: the system allocator (null heap, zero-filled) and
// named heaps whose blocks are all released by QosHeapDestroy.
//
// Thread-safety: the null heap is as safe as malloc; a named heap is externally synchronized.
// Ownership: a named heap owns every block still linked in its list; memory is released through
// the handle it came from. Blocks are aligned as malloc aligns them (the header of a named heap
// is two pointers, so the caller's address stays pointer aligned on 32- and 64-bit builds).
#ifndef SECHTTP_QOS_QOS_HEAP_H_
#define SECHTTP_QOS_QOS_HEAP_H_

#include <stddef.h>

// Header in front of every block of a named heap: 8 bytes on 32-bit, 16 on 64-bit.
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

// Smallest block a named heap hands out, in bytes.
inline constexpr int kQosHeapMinBlock = 8;
// Longest heap name kept, without its NUL (the record's name field is 16 bytes).
inline constexpr int kQosHeapNameMax = 15;

// Creates a named heap (null name: "Heap"; longer names keep their first 15 characters).
// Returns 0, or -1001 with *out untouched. REQUIRES: out is not null.
int QosHeapCreate(QosHeap** out, const char* name);
// Frees every block still allocated, then the heap. Nothing for null.
void QosHeapDestroy(QosHeap* heap);
// Zero-filled block of `size` bytes, or null (also for a negative size). Null heap: exactly
// `size` bytes; named heap: at least kQosHeapMinBlock bytes.
void* QosHeapAlloc(QosHeap* heap, int size);
// Reallocates p to `size` bytes (null p: QosHeapAlloc). Bytes added by growing are not cleared.
// Null on failure or for a negative size, with the old block unchanged and still owned by the
// caller (on the null heap a size of 0 keeps a one-byte block rather than freeing p).
void* QosHeapRealloc(QosHeap* heap, void* p, int size);
// Releases p; nothing for null.
void QosHeapFree(QosHeap* heap, void* p);
// Copy of s (null for null s or no memory).
char* QosHeapStrCpy(QosHeap* heap, const char* s);

#endif  // SECHTTP_QOS_QOS_HEAP_H_
