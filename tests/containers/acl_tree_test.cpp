/*
 * Drives CACLTree, which keeps one numbered record per added URL and finds records again by URL
 * text. The tests build a tree, call Init before using it, then add and look up URLs and read
 * nextIndex and nodeCount straight from the tree. A MessageCapture stands in as the application
 * where the collision messages matter; the others pass null. The last test makes the same calls
 * from several threads and inspects the tree after they have joined.
 */
#include "containers/acl_tree.h"

#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "containers/containers_test_util.h"

namespace {

using sechttp_test::kCrcCollisionA;
using sechttp_test::kCrcCollisionB;
using sechttp_test::MessageCapture;
using sechttp_test::U;

#if SECHTTP_ABI32
// The hash is the record's third word; the comparisons read it there.
static_assert(offsetof(_aclHashEntry, hashKey) == 8, "hashKey is the third word");
static_assert(offsetof(_aclEntry, index) == 4, "_aclEntry layout");
#endif

TEST(CACLTree, IndexesFollowTheOrderOfAddition) {
  CACLTree tree;
  MessageCapture cap;
  ASSERT_EQ(tree.Init(cap.app()), kSecOk);
  EXPECT_EQ(tree.nextIndex, 0u);
  const char* urls[] = {"http://a.example/x", "http://a.example/y", "http://b.example/"};
  std::vector<_aclEntry*> added;
  for (const char* u : urls) added.push_back(tree.AddEntry(cap.app(), U(u)));
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(urls[i]);
    ASSERT_NE(added[i], nullptr);
    EXPECT_EQ(added[i]->index, i);
    EXPECT_STREQ(reinterpret_cast<char*>(added[i]->url), urls[i]);
    // The entry must hold its own copy of the text, because callers may pass a buffer that dies
    // right after the call.
    EXPECT_NE(reinterpret_cast<const char*>(added[i]->url), urls[i]);
    const std::string probe = urls[i];
    // The probe lives at a different address from the added text, so a match has to come from the
    // characters, not the pointer.
    EXPECT_EQ(tree.GetEntry(cap.app(), U(probe.c_str())), added[i]);
  }
  EXPECT_EQ(tree.nextIndex, 3u);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(CACLTree, MissingAndNullUrls) {
  CACLTree tree;
  tree.Init(nullptr);
  EXPECT_EQ(tree.GetEntry(nullptr, U("http://a.example/")), nullptr);
  EXPECT_EQ(tree.GetEntry(nullptr, nullptr), nullptr);
  EXPECT_EQ(tree.AddEntry(nullptr, nullptr), nullptr);
  tree.AddEntry(nullptr, U("http://a.example/"));
  // Only the final slash differs from the stored URL; the lookup does no normalising.
  EXPECT_EQ(tree.GetEntry(nullptr, U("http://a.example")), nullptr);
  // The null add before the real one used up no index.
  EXPECT_EQ(tree.nextIndex, 1u);
}

TEST(CACLTree, CollidingUrlsAreBothFound) {
  CACLTree tree;
  MessageCapture cap;
  tree.Init(cap.app());
  _aclEntry* a = tree.AddEntry(cap.app(), U(kCrcCollisionA));
  // A is already stored under this hash, so the tree must compare the text as well before it
  // answers.
  EXPECT_EQ(tree.GetEntry(cap.app(), U(kCrcCollisionB)), nullptr);
  _aclEntry* b = tree.AddEntry(cap.app(), U(kCrcCollisionB));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->index, 0u);
  EXPECT_EQ(b->index, 1u);
  EXPECT_EQ(cap.Count(kMsgClassCollision, "Hash collision"), 1);
  EXPECT_EQ(tree.GetEntry(cap.app(), U(kCrcCollisionA)), a);
  EXPECT_EQ(tree.GetEntry(cap.app(), U(kCrcCollisionB)), b);
  // The tree is ordered by hash, so both entries share one node and nodeCount counts distinct
  // hashes, not URLs.
  EXPECT_EQ(tree.nodeCount, 1u);
}

// AddEntry does not check whether the URL is already there. A caller that wants one entry per URL
// must call GetEntry first.
TEST(CACLTree, DuplicateAddsGetNewIndexes) {
  CACLTree tree;
  MessageCapture cap;
  tree.Init(cap.app());
  _aclEntry* first = tree.AddEntry(cap.app(), U("http://a.example/doc"));
  _aclEntry* second = tree.AddEntry(cap.app(), U("http://a.example/doc"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(first->index, 0u);
  EXPECT_EQ(second->index, 1u);
  EXPECT_EQ(cap.Count(kMsgClassCollision, "Hash collision"), 1);
  // The older entry wins, so the second one cannot be reached by a lookup.
  EXPECT_EQ(tree.GetEntry(cap.app(), U("http://a.example/doc")), first);
}

TEST(CACLTree, WithoutMemoryNoIndexIsUsed) {
  CACLTree tree;
  MessageCapture cap;
  tree.Init(cap.app());
  {
    sechttp_test::ScopedNoSystemMemory refuse;
    EXPECT_EQ(tree.AddEntry(cap.app(), U("http://a.example/")), nullptr);
  }
  EXPECT_EQ(tree.nextIndex, 0u);
  EXPECT_EQ(tree.nodeCount, 0u);

  _aclEntry* a = tree.AddEntry(cap.app(), U(kCrcCollisionA));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->index, 0u);
  // Without this the newest block could still have room for B, and the add would succeed despite
  // the refusal.
  sechttp_test::ExhaustNewestBlock(tree);
  {
    sechttp_test::ScopedNoSystemMemory refuse;
    EXPECT_EQ(tree.AddEntry(cap.app(), U(kCrcCollisionB)), nullptr);
  }
  EXPECT_EQ(cap.Count(kMsgClassCollision, "Hash collision"), 1);  // given all the same
  EXPECT_EQ(tree.nextIndex, 1u);
  EXPECT_EQ(tree.GetEntry(cap.app(), U(kCrcCollisionA)), a);
  _aclEntry* b = tree.AddEntry(cap.app(), U(kCrcCollisionB));
  ASSERT_NE(b, nullptr);
  // The failed attempt left no gap: B takes index 1, directly after A.
  EXPECT_EQ(b->index, 1u);
}

TEST(CACLTree, ManyEntriesKeepTheirIndexes) {
  CACLTree tree;
  tree.Init(nullptr);
  for (int i = 0; i < 3000; ++i) {
    const std::string u = "http://h.example/doc/" + std::to_string(i);
    ASSERT_NE(tree.AddEntry(nullptr, U(u.c_str())), nullptr);
  }
  for (int i = 0; i < 3000; i += 7) {
    const std::string u = "http://h.example/doc/" + std::to_string(i);
    _aclEntry* e = tree.GetEntry(nullptr, U(u.c_str()));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, static_cast<uint32_t>(i));
  }
}

// Writers that look up then add, as the caches do, beside pure readers: every URL ends with
// an entry, and indexes are never handed out twice.
TEST(CACLTree, ConcurrentLookupsAndAdditions) {
  CACLTree tree;
  tree.Init(nullptr);
  constexpr int kUrls = 300;
  auto url = [](int i) { return "http://c.example/" + std::to_string(i); };
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kUrls; ++i) {
        // 7 and 300 share no factor, so each writer visits all 300 URLs once. The starting points
        // 0, 101 and 202 keep the writers apart.
        const std::string u = url((i * 7 + w * 101) % kUrls);
        if (tree.GetEntry(nullptr, U(u.c_str())) == nullptr) tree.AddEntry(nullptr, U(u.c_str()));
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int pass = 0; pass < 3; ++pass) {
        for (int i = 0; i < kUrls; ++i) {
          const std::string u = url(i);
          _aclEntry* e = tree.GetEntry(nullptr, U(u.c_str()));
          // Null is a valid answer while the writers are still running, but a returned entry must
          // already carry its complete URL.
          if (e != nullptr) {
            EXPECT_STREQ(reinterpret_cast<char*>(e->url), u.c_str());
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<bool> seen(tree.nextIndex, false);
  for (int i = 0; i < kUrls; ++i) {
    const std::string u = url(i);
    _aclEntry* e = tree.GetEntry(nullptr, U(u.c_str()));
    ASSERT_NE(e, nullptr) << u;
    // Guards the access to seen below, which has nextIndex elements.
    ASSERT_LT(e->index, tree.nextIndex);
    EXPECT_FALSE(seen[e->index]);
    seen[e->index] = true;
  }
  // Racing look-up-then-add pairs may add a URL twice; never more often than there are writers.
  EXPECT_GE(tree.nextIndex, static_cast<uint32_t>(kUrls));
  EXPECT_LE(tree.nextIndex, static_cast<uint32_t>(3 * kUrls));
}

}  // namespace
