// CRedBlackEx: an ordered container of opaque records, a red-black tree with one shared black
// sentinel whose order and equality come from two virtual comparisons of the derived class.
// CHashRedBlack adds the key function every tree of the module uses: CRC-32/BZIP2 of a text.
//
// Owns: its nodes, taken from the tree's own arena (the tree is a CHeapEx); records stay owned
// by whoever allocated them (in practice the same arena). Nothing is released before the tree
// is destroyed.
// Externally synchronized: no lock inside; the derived tree's lock must be held, shared for
// FindNode, exclusive for InsertNode and DeleteNode.
// Destruction: the destructors are not virtual; always destroy a tree through its concrete type
// (the destructors here are protected so that deleting through a base pointer does not compile).
#ifndef SECHTTP_CONTAINERS_REDBLACK_H_
#define SECHTTP_CONTAINERS_REDBLACK_H_

#include <stdint.h>

#include "containers/cheap.h"
#include "host/host_abi.h"

namespace sechttp {

inline constexpr int32_t kRbBlack = 0;
inline constexpr int32_t kRbRed = 1;

}  // namespace sechttp

struct RedBlackNode {
  RedBlackNode* left;
  RedBlackNode* right;
  RedBlackNode* parent;  // null for the root
  int32_t color;         // kRbRed or kRbBlack
  void* data;            // the record; also the key handed to the comparisons
};

class CRedBlackEx : public CHeapEx {
 public:
  CRedBlackEx();
  CRedBlackEx(const CRedBlackEx&) = delete;
  CRedBlackEx& operator=(const CRedBlackEx&) = delete;

  // Non-zero when record a orders before record b.
  virtual int16_t compLT(void* a, void* b) = 0;
  // Non-zero when records a and b have equal keys.
  virtual int16_t compEQ(void* a, void* b) = 0;

  // Find or insert: the node whose record equals `data`, else a new red node holding `data`.
  // Null (tree unchanged) when the arena has no memory.
  RedBlackNode* InsertNode(void* data);
  // The record equal to `key`, or null.
  void* FindNode(void* key);
  // kSecOk and *node set when found, else kSecNotFound with *node untouched.
  int16_t FindNode(void* key, RedBlackNode** node);
  // Removes one record; nothing for null or the sentinel. When z has two children its
  // successor's record moves into z and the successor's node leaves the tree. Neither memory is
  // released.
  void DeleteNode(RedBlackNode* z);

  // Fields after the arena, in layout order.
  RedBlackNode sentinel;  // every empty child; black, null data, children point to itself
  RedBlackNode* root;     // the sentinel when empty; root->parent is null
  uint32_t nodeCount;

 protected:
  ~CRedBlackEx();

 private:
  // Steps of the algorithms above.
  void RotateLeft(RedBlackNode* x);
  void RotateRight(RedBlackNode* x);
  void InsertFixup(RedBlackNode* x);
  void DeleteFixup(RedBlackNode* x);
};

class CHashRedBlack : public CRedBlackEx {
 public:
  CHashRedBlack() = default;

  // CRC-32/BZIP2 of `len` bytes (poly 0x04C11DB7, MSB first, init and final XOR 0xFFFFFFFF);
  // 0 for a length of 0. A text is hashed without its terminator. Thread-safe.
  static uint32_t CRCHash32(const unsigned char* data, unsigned int len);

 protected:
  ~CHashRedBlack() = default;
};

#endif  // SECHTTP_CONTAINERS_REDBLACK_H_
