/*
 * Tests the red-black tree base class and the CRC hash of CHashRedBlack. TestTree supplies the two
 * comparisons the tree needs and takes its records from the tree's own heap. ValidTree and
 * CheckSubtree work out the balance rules again from the raw nodes, so the insert and delete tests
 * do not depend on the tree's own view of itself. Empty children point to the tree's sentinel
 * rather than null, and walks stop there. The hash is compared with a slow bitwise version.
 */
#include "containers/redblack.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

using sechttp::kRbBlack;
using sechttp::kRbRed;

struct Rec {
  uint32_t key;
  int value;
};

// A concrete tree over Rec, ordered by key, as the module's trees are.
class TestTree final : public CHashRedBlack {
 public:
  // The tree hands over untyped record pointers, so whatever is inserted or used as a probe must
  // be a Rec. This and compEQ must agree: for two records exactly one of less, equal or greater
  // holds.
  int16_t compLT(void* a, void* b) override {
    return static_cast<Rec*>(a)->key < static_cast<Rec*>(b)->key;
  }
  int16_t compEQ(void* a, void* b) override {
    return static_cast<Rec*>(a)->key == static_cast<Rec*>(b)->key;
  }
  Rec* NewRec(uint32_t key, int value) {
    Rec* r = reinterpret_cast<Rec*>(HeapAllocMemory(sizeof(Rec)));
    r->key = key;
    r->value = value;
    return r;
  }
  Rec* Find(uint32_t key) {
    // Only the key is compared, so the value is a filler and the probe may live on the stack for
    // the length of the call.
    Rec probe{key, 0};
    return static_cast<Rec*>(FindNode(&probe));
  }
};

// Checks every red-black rule and the links; returns the black height, or -1 after a failure.
int CheckSubtree(TestTree& t, RedBlackNode* n, RedBlackNode* parent, const uint32_t* lo,
                 const uint32_t* hi, uint32_t* count) {
  // The sentinel counts as a black leaf of height 1, so a lone black root has height 2.
  if (n == &t.sentinel) return 1;
  ++*count;
  EXPECT_EQ(n->parent, parent);
  const uint32_t key = static_cast<Rec*>(n->data)->key;
  // The bounds come from all ancestors, not just the parent: going left lowers hi to this key,
  // going right raises lo. This catches a node that is in order with its parent but on the wrong
  // side of a grandparent. Null means no bound.
  if (lo != nullptr) {
    EXPECT_GT(key, *lo);
  }
  if (hi != nullptr) {
    EXPECT_LT(key, *hi);
  }
  EXPECT_TRUE(n->color == kRbRed || n->color == kRbBlack);
  if (n->color == kRbRed) {
    EXPECT_EQ(n->left->color, kRbBlack) << "red node " << key << " has a red left child";
    EXPECT_EQ(n->right->color, kRbBlack) << "red node " << key << " has a red right child";
  }
  const int l = CheckSubtree(t, n->left, n, lo, &key, count);
  const int r = CheckSubtree(t, n->right, n, &key, hi, count);
  EXPECT_EQ(l, r) << "black heights differ below " << key;
  // Only unequal heights give -1. Wrong colours, links or order are reported by the EXPECT lines,
  // which fail the test whatever is returned.
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (n->color == kRbBlack ? 1 : 0);
}

::testing::AssertionResult ValidTree(TestTree& t) {
  // The sentinel is checked first because CheckSubtree reads its colour as that of a missing child
  // and uses its address to stop.
  if (t.sentinel.color != kRbBlack) return ::testing::AssertionFailure() << "red sentinel";
  if (t.sentinel.data != nullptr) return ::testing::AssertionFailure() << "sentinel has data";
  if (t.sentinel.left != &t.sentinel || t.sentinel.right != &t.sentinel) {
    return ::testing::AssertionFailure() << "sentinel children moved";
  }
  if (t.root != &t.sentinel) {
    if (t.root->color != kRbBlack) return ::testing::AssertionFailure() << "red root";
    if (t.root->parent != nullptr) return ::testing::AssertionFailure() << "root has a parent";
  }
  uint32_t count = 0;
  const int height = CheckSubtree(t, t.root, nullptr, nullptr, nullptr, &count);
  if (height < 0) return ::testing::AssertionFailure() << "broken subtree";
  // A node lost during a rotation or a count not updated shows up here even if the remaining nodes
  // form a valid tree.
  if (count != t.nodeCount) {
    return ::testing::AssertionFailure() << count << " nodes, nodeCount " << t.nodeCount;
  }
  return ::testing::AssertionSuccess();
}

TEST(CRedBlackEx, EmptyTree) {
  TestTree t;
  EXPECT_EQ(t.root, &t.sentinel);
  EXPECT_EQ(t.nodeCount, 0u);
  EXPECT_EQ(t.sentinel.parent, nullptr);
  Rec probe{7, 0};
  EXPECT_EQ(t.FindNode(&probe), nullptr);
  // A marker that is compared but not dereferenced; starting from null could not tell an untouched
  // output from one set to null.
  RedBlackNode* node = reinterpret_cast<RedBlackNode*>(0x1);
  EXPECT_EQ(t.FindNode(&probe, &node), kSecNotFound);
  EXPECT_EQ(node, reinterpret_cast<RedBlackNode*>(0x1));  // untouched
  t.DeleteNode(nullptr);
  t.DeleteNode(&t.sentinel);
  EXPECT_TRUE(ValidTree(t));
}

TEST(CRedBlackEx, InsertFindsOrAdds) {
  TestTree t;
  Rec* a = t.NewRec(5, 1);
  RedBlackNode* na = t.InsertNode(a);
  ASSERT_NE(na, nullptr);
  EXPECT_EQ(na->data, a);
  EXPECT_EQ(t.root, na);
  EXPECT_EQ(na->color, kRbBlack);

  // An equal key returns the stored node and changes nothing.
  Rec* dup = t.NewRec(5, 2);
  // A caller tells an existing key from a new one by comparing the returned node's data with its
  // own record.
  EXPECT_EQ(t.InsertNode(dup), na);
  EXPECT_EQ(na->data, a);
  EXPECT_EQ(t.nodeCount, 1u);

  RedBlackNode* found = nullptr;
  Rec probe{5, 0};
  EXPECT_EQ(t.FindNode(&probe, &found), kSecOk);
  EXPECT_EQ(found, na);
  EXPECT_EQ(t.Find(5), a);
  EXPECT_EQ(t.Find(6), nullptr);
}

TEST(CRedBlackEx, AscendingInsertsKeepTheRules) {
  TestTree t;
  // Sorted input would turn an unbalanced tree into a list, so it forces steady rebalancing.
  for (uint32_t k = 0; k < 1000; ++k)
    ASSERT_NE(t.InsertNode(t.NewRec(k, static_cast<int>(k))), nullptr);
  EXPECT_EQ(t.nodeCount, 1000u);
  EXPECT_TRUE(ValidTree(t));
  for (uint32_t k = 0; k < 1000; ++k) {
    Rec* r = t.Find(k);
    ASSERT_NE(r, nullptr) << k;
    EXPECT_EQ(r->value, static_cast<int>(k));
  }
}

TEST(CRedBlackEx, KeysCompareUnsigned) {
  TestTree t;
  // Under a signed comparison 0x80000000 would be the smallest key and 0x7FFFFFFF the largest,
  // which the walks to both ends would reveal.
  const uint32_t keys[] = {0x80000000u, 1u, 0xFFFFFFFFu, 0u, 0x7FFFFFFFu};
  for (uint32_t k : keys) t.InsertNode(t.NewRec(k, 0));
  EXPECT_TRUE(ValidTree(t));
  RedBlackNode* n = t.root;
  while (n->left != &t.sentinel) n = n->left;
  EXPECT_EQ(static_cast<Rec*>(n->data)->key, 0u);
  n = t.root;
  while (n->right != &t.sentinel) n = n->right;
  EXPECT_EQ(static_cast<Rec*>(n->data)->key, 0xFFFFFFFFu);
}

TEST(CRedBlackEx, DeletingANodeWithTwoChildrenMovesTheSuccessorRecord) {
  TestTree t;
  for (uint32_t k = 1; k <= 7; ++k) t.InsertNode(t.NewRec(k * 10, 0));
  // Find a node with two real children and its in-order successor.
  RedBlackNode* z = t.root;
  ASSERT_NE(z->left, &t.sentinel);
  ASSERT_NE(z->right, &t.sentinel);
  RedBlackNode* succ = z->right;
  while (succ->left != &t.sentinel) succ = succ->left;
  // Both pointers are saved first because the delete overwrites z->data.
  void* zRecord = z->data;
  void* succRecord = succ->data;

  t.DeleteNode(z);
  EXPECT_EQ(z->data, succRecord);  // the node object passed in now holds the successor's record
  EXPECT_EQ(t.FindNode(zRecord), nullptr);
  RedBlackNode* where = nullptr;
  ASSERT_EQ(t.FindNode(succRecord, &where), kSecOk);
  // Node pointers are not tied to a record across deletes. Code that kept succ must look the
  // record up again.
  EXPECT_EQ(where, z);
  EXPECT_EQ(t.nodeCount, 6u);
  EXPECT_TRUE(ValidTree(t));
}

TEST(CRedBlackEx, DeleteUntilEmpty) {
  TestTree t;
  for (uint32_t k = 0; k < 64; ++k) t.InsertNode(t.NewRec(k, 0));
  while (t.root != &t.sentinel) {
    // Taking the root each time covers roots with two children down to the last single node.
    t.DeleteNode(t.root);
    ASSERT_TRUE(ValidTree(t));
  }
  EXPECT_EQ(t.nodeCount, 0u);
  // The tree is usable again.
  t.InsertNode(t.NewRec(3, 0));
  EXPECT_NE(t.Find(3), nullptr);
  EXPECT_TRUE(ValidTree(t));
}

// Fixed-seed random inserts and deletes compared with std::map, rules checked after each step.
TEST(CRedBlackEx, MatchesStdMapUnderRandomInsertsAndDeletes) {
  TestTree t;
  std::map<uint32_t, Rec*> model;
  std::mt19937 rng(20240611);
  // With 401 possible keys and 4000 steps, keys repeat often, so duplicate inserts and successful
  // deletes both occur.
  std::uniform_int_distribution<uint32_t> keyDist(0, 400);
  for (int step = 0; step < 4000; ++step) {
    const uint32_t key = keyDist(rng);
    if (rng() % 3 != 0) {
      Rec* r = t.NewRec(key, step);
      RedBlackNode* n = t.InsertNode(r);
      ASSERT_NE(n, nullptr);
      auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_EQ(n->data, r);
        model[key] = r;
      } else {
        // For a duplicate the tree keeps the earlier record, so the model is not updated and r
        // stays unused.
        EXPECT_EQ(n->data, it->second);
      }
    } else {
      Rec probe{key, 0};
      RedBlackNode* n = nullptr;
      const bool inTree = t.FindNode(&probe, &n) == 0;
      ASSERT_EQ(inTree, model.count(key) == 1) << "step " << step;
      if (inTree) {
        t.DeleteNode(n);
        model.erase(key);
      }
    }
    ASSERT_TRUE(ValidTree(t)) << "step " << step;
    ASSERT_EQ(t.nodeCount, model.size());
  }
  for (uint32_t key = 0; key <= 400; ++key) {
    auto it = model.find(key);
    EXPECT_EQ(t.Find(key), it == model.end() ? nullptr : it->second) << key;
  }
}

TEST(CRedBlackEx, ManyRandomDeletesFromALargeTree) {
  TestTree t;
  std::mt19937 rng(7);
  std::vector<uint32_t> keys;
  for (int i = 0; i < 5000; ++i) {
    const uint32_t k = rng();
    // Repeated random keys are skipped so that keys.size() equals the node count that the later
    // checks rely on.
    if (t.Find(k) == nullptr) {
      t.InsertNode(t.NewRec(k, i));
      keys.push_back(k);
    }
  }
  std::shuffle(keys.begin(), keys.end(), rng);
  // For 5000 distinct keys this deletes 4500 and leaves 500.
  const size_t remove = keys.size() * 9 / 10;
  for (size_t i = 0; i < remove; ++i) {
    Rec probe{keys[i], 0};
    RedBlackNode* n = nullptr;
    // Each node is looked up just before its delete, since earlier deletes may have moved records
    // between nodes.
    ASSERT_EQ(t.FindNode(&probe, &n), kSecOk);
    t.DeleteNode(n);
  }
  EXPECT_TRUE(ValidTree(t));
  EXPECT_EQ(t.nodeCount, keys.size() - remove);
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(t.Find(keys[i]) != nullptr, i >= remove) << i;
  }
}

void* RefuseAll(size_t) { return nullptr; }

TEST(CRedBlackEx, InsertWithoutMemoryLeavesTheTreeUnchanged) {
  TestTree t;
  // The record is on the stack because NewRec would open a block, and the node could then be
  // carved from it without asking the system.
  Rec r{1, 0};
  sechttp::SetArenaSystemAllocator(&RefuseAll);
  RedBlackNode* n = t.InsertNode(&r);
  // The hook is global, so it is reset before the checks.
  sechttp::SetArenaSystemAllocator(nullptr);
  EXPECT_EQ(n, nullptr);
  EXPECT_EQ(t.root, &t.sentinel);
  EXPECT_EQ(t.nodeCount, 0u);
}

// Bit-at-a-time CRC-32/BZIP2, the definition the table-driven form must agree with.
uint32_t ReferenceCrc(const unsigned char* p, size_t len) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) {
    // Bits are taken from the most significant end, so a byte enters at the top of the register.
    crc ^= uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

TEST(CHashRedBlack, CrcKnownAnswers) {
  // Check value from the catalogue of parametrised CRC algorithms (CRC-32/BZIP2).
  struct Case {
    const char* text;
    unsigned int len;
    uint32_t want;
  };
  // With no bytes the register keeps its start value 0xFFFFFFFF, and the final XOR with the same
  // value gives 0.
  const Case cases[] = {
      {"123456789", 9, 0xFC891918u},
      {"", 0, 0u},
      {"123456789", 0, 0u},  // a length of 0 hashes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CHashRedBlack::CRCHash32(reinterpret_cast<const unsigned char*>(c.text), c.len),
              c.want);
  }
}

TEST(CHashRedBlack, CrcAgreesWithTheBitwiseDefinition) {
  std::mt19937 rng(99);
  std::vector<unsigned char> buf(1100);
  for (auto& b : buf) b = static_cast<unsigned char>(rng());
  // Every length up to 80 exercises each mix of sixteen-, eight- and one-byte steps; offsets
  // vary the alignment of the start.
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len <= 80; ++len) {
      ASSERT_EQ(CHashRedBlack::CRCHash32(buf.data() + off, static_cast<unsigned int>(len)),
                ReferenceCrc(buf.data() + off, len))
          << "off " << off << " len " << len;
    }
  }
  // 1093 is 68 * 16 + 5, so a long run of sixteen-byte steps ends in five single bytes.
  EXPECT_EQ(CHashRedBlack::CRCHash32(buf.data(), 1093), ReferenceCrc(buf.data(), 1093));
}

}  // namespace
