#include "containers/redblack.h"

#include <string.h>

// The red-black tree of Cormen, Leiserson, Rivest and Stein with one shared black sentinel for
// every empty child. Departures from the textbook: the root's parent is null rather than the
// sentinel, so rotations test for null to update `root` and never write the sentinel's
// parent; only a deletion writes it (x.parent = y.parent with x the sentinel), which the
// deletion repair then reads.

using sechttp::kRbBlack;
using sechttp::kRbRed;

namespace {

// A node may straddle two cache lines: fetch the links at its start and the record pointer at
// its end.
inline void Prefetch(const RedBlackNode* n) {
  __builtin_prefetch(n);
  __builtin_prefetch(&n->data);
}

}  // namespace

CRedBlackEx::CRedBlackEx() : root(&sentinel), nodeCount(0) {
  sentinel.left = &sentinel;
  sentinel.right = &sentinel;
  sentinel.parent = nullptr;
  sentinel.color = kRbBlack;
  sentinel.data = nullptr;
}

// Nodes live in the arena, which the CHeapEx base releases.
CRedBlackEx::~CRedBlackEx() = default;

RedBlackNode* CRedBlackEx::InsertNode(void* data) {
  RedBlackNode* parent = nullptr;
  RedBlackNode* cur = root;
  while (cur != &sentinel) {
    Prefetch(cur->left);
    Prefetch(cur->right);
    if (compEQ(data, cur->data)) return cur;
    parent = cur;
    cur = compLT(data, cur->data) ? cur->left : cur->right;
  }

  RedBlackNode* x = reinterpret_cast<RedBlackNode*>(HeapAllocMemory(sizeof(RedBlackNode)));
  if (x == nullptr) return nullptr;
  x->data = data;
  x->parent = parent;
  x->left = &sentinel;
  x->right = &sentinel;
  x->color = kRbRed;
  if (parent == nullptr) {
    root = x;
  } else if (compLT(data, parent->data)) {
    parent->left = x;
  } else {
    parent->right = x;
  }
  InsertFixup(x);
  ++nodeCount;
  return x;
}

void* CRedBlackEx::FindNode(void* key) {
  RedBlackNode* node;
  return FindNode(key, &node) == kSecOk ? node->data : nullptr;
}

int16_t CRedBlackEx::FindNode(void* key, RedBlackNode** node) {
  RedBlackNode* cur = root;
  while (cur != &sentinel) {
    // Both children are fetched while this level compares: on large trees the walk is bound by
    // memory latency, not by the comparisons.
    Prefetch(cur->left);
    Prefetch(cur->right);
    if (compEQ(key, cur->data)) {
      *node = cur;
      return kSecOk;
    }
    cur = compLT(key, cur->data) ? cur->left : cur->right;
  }
  return kSecNotFound;
}

void CRedBlackEx::RotateLeft(RedBlackNode* x) {
  RedBlackNode* y = x->right;
  x->right = y->left;
  if (y->left != &sentinel) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    root = y;
  } else if (x == x->parent->left) {
    x->parent->left = y;
  } else {
    x->parent->right = y;
  }
  y->left = x;
  x->parent = y;
}

void CRedBlackEx::RotateRight(RedBlackNode* x) {
  RedBlackNode* y = x->left;
  x->left = y->right;
  if (y->right != &sentinel) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == nullptr) {
    root = y;
  } else if (x == x->parent->right) {
    x->parent->right = y;
  } else {
    x->parent->left = y;
  }
  y->right = x;
  x->parent = y;
}

void CRedBlackEx::InsertFixup(RedBlackNode* x) {
  // x is red; while its parent is red too, the grandparent exists (the root is black).
  while (x != root && x->parent->color == kRbRed) {
    RedBlackNode* p = x->parent;
    RedBlackNode* g = p->parent;
    if (p == g->left) {
      RedBlackNode* uncle = g->right;
      if (uncle->color == kRbRed) {
        p->color = kRbBlack;
        uncle->color = kRbBlack;
        g->color = kRbRed;
        x = g;
      } else {
        if (x == p->right) {
          x = p;
          RotateLeft(x);
          p = x->parent;
        }
        p->color = kRbBlack;
        g->color = kRbRed;
        RotateRight(g);
      }
    } else {
      RedBlackNode* uncle = g->left;
      if (uncle->color == kRbRed) {
        p->color = kRbBlack;
        uncle->color = kRbBlack;
        g->color = kRbRed;
        x = g;
      } else {
        if (x == p->left) {
          x = p;
          RotateRight(x);
          p = x->parent;
        }
        p->color = kRbBlack;
        g->color = kRbRed;
        RotateLeft(g);
      }
    }
  }
  root->color = kRbBlack;
}

void CRedBlackEx::DeleteNode(RedBlackNode* z) {
  if (z == nullptr || z == &sentinel) return;

  RedBlackNode* y = z;
  if (z->left != &sentinel && z->right != &sentinel) {
    y = z->right;
    while (y->left != &sentinel) y = y->left;
  }
  RedBlackNode* x = y->left != &sentinel ? y->left : y->right;

  // Also when x is the sentinel: the repair below climbs from x through this parent.
  x->parent = y->parent;
  if (y->parent == nullptr) {
    root = x;
  } else if (y == y->parent->left) {
    y->parent->left = x;
  } else {
    y->parent->right = x;
  }
  // The successor's record moves into z, so z's node object stays in the tree.
  if (y != z) z->data = y->data;
  if (y->color == kRbBlack) DeleteFixup(x);
  --nodeCount;
}

void CRedBlackEx::DeleteFixup(RedBlackNode* x) {
  while (x != root && x->color == kRbBlack) {
    RedBlackNode* p = x->parent;
    if (x == p->left) {
      RedBlackNode* w = p->right;
      if (w->color == kRbRed) {
        w->color = kRbBlack;
        p->color = kRbRed;
        RotateLeft(p);
        w = p->right;
      }
      if (w->left->color == kRbBlack && w->right->color == kRbBlack) {
        w->color = kRbRed;
        x = p;
      } else {
        if (w->right->color == kRbBlack) {
          w->left->color = kRbBlack;
          w->color = kRbRed;
          RotateRight(w);
          w = p->right;
        }
        w->color = p->color;
        p->color = kRbBlack;
        w->right->color = kRbBlack;
        RotateLeft(p);
        x = root;
      }
    } else {
      RedBlackNode* w = p->left;
      if (w->color == kRbRed) {
        w->color = kRbBlack;
        p->color = kRbRed;
        RotateRight(p);
        w = p->left;
      }
      if (w->right->color == kRbBlack && w->left->color == kRbBlack) {
        w->color = kRbRed;
        x = p;
      } else {
        if (w->left->color == kRbBlack) {
          w->right->color = kRbBlack;
          w->color = kRbRed;
          RotateLeft(w);
          w = p->left;
        }
        w->color = p->color;
        p->color = kRbBlack;
        w->left->color = kRbBlack;
        RotateRight(p);
        x = root;
      }
    }
  }
  x->color = kRbBlack;
}

// CRC-32/BZIP2, sliced by sixteen: table[0] is the classic byte-at-a-time table of the
// non-reflected polynomial, and table[k][b] is the CRC of byte b followed by k zero bytes, so
// sixteen input bytes are folded with sixteen independent look-ups (then one step of eight, then
// single bytes). Keys are short (domains, URLs), so the tables are built at compile time rather
// than on first use.
namespace {

constexpr uint32_t kCrcPoly = 0x04C11DB7u;

struct CrcTables {
  uint32_t t[16][256];
};

constexpr CrcTables MakeCrcTables() {
  CrcTables tables{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kCrcPoly : c << 1;
    tables.t[0][i] = c;
  }
  for (int k = 1; k < 16; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      const uint32_t prev = tables.t[k - 1][i];
      tables.t[k][i] = (prev << 8) ^ tables.t[0][prev >> 24];
    }
  }
  return tables;
}

constexpr CrcTables kCrc = MakeCrcTables();

inline uint32_t LoadBigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

uint32_t CHashRedBlack::CRCHash32(const unsigned char* data, unsigned int len) {
  if (len == 0 || data == nullptr) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  const unsigned char* p = data;
  while (len >= 16) {
    const uint32_t w0 = LoadBigEndian32(p) ^ crc;
    const uint32_t w1 = LoadBigEndian32(p + 4);
    const uint32_t w2 = LoadBigEndian32(p + 8);
    const uint32_t w3 = LoadBigEndian32(p + 12);
    crc = kCrc.t[15][w0 >> 24] ^ kCrc.t[14][(w0 >> 16) & 0xFF] ^ kCrc.t[13][(w0 >> 8) & 0xFF] ^
          kCrc.t[12][w0 & 0xFF] ^ kCrc.t[11][w1 >> 24] ^ kCrc.t[10][(w1 >> 16) & 0xFF] ^
          kCrc.t[9][(w1 >> 8) & 0xFF] ^ kCrc.t[8][w1 & 0xFF] ^ kCrc.t[7][w2 >> 24] ^
          kCrc.t[6][(w2 >> 16) & 0xFF] ^ kCrc.t[5][(w2 >> 8) & 0xFF] ^ kCrc.t[4][w2 & 0xFF] ^
          kCrc.t[3][w3 >> 24] ^ kCrc.t[2][(w3 >> 16) & 0xFF] ^ kCrc.t[1][(w3 >> 8) & 0xFF] ^
          kCrc.t[0][w3 & 0xFF];
    p += 16;
    len -= 16;
  }
  if (len >= 8) {
    const uint32_t hi = LoadBigEndian32(p) ^ crc;
    const uint32_t lo = LoadBigEndian32(p + 4);
    crc = kCrc.t[7][hi >> 24] ^ kCrc.t[6][(hi >> 16) & 0xFF] ^ kCrc.t[5][(hi >> 8) & 0xFF] ^
          kCrc.t[4][hi & 0xFF] ^ kCrc.t[3][lo >> 24] ^ kCrc.t[2][(lo >> 16) & 0xFF] ^
          kCrc.t[1][(lo >> 8) & 0xFF] ^ kCrc.t[0][lo & 0xFF];
    p += 8;
    len -= 8;
  }
  while (len-- != 0) crc = (crc << 8) ^ kCrc.t[0][(crc >> 24) ^ *p++];
  return crc ^ 0xFFFFFFFFu;
}
