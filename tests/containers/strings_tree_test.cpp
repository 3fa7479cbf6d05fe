/*
 * Exercises the string tree with real CStringsTree objects: an added text is copied, found again
 * by its content, and answered with the pointer handed out when it was added. Init comes before
 * any other call on a tree. Records are keyed by CRC32, so texts with equal hashes share one
 * record, which the tests confirm through nodeCount and the record itself. Other tests refuse
 * memory to the tree or run readers beside a writer, then look the texts up to see what it holds.
 */
#include "containers/strings_tree.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "containers/containers_test_util.h"

namespace {

using sechttp_test::kCrcCollisionA;
using sechttp_test::kCrcCollisionB;
using sechttp_test::MessageCapture;
using sechttp_test::U;

const char* S(const unsigned char* s) { return reinterpret_cast<const char*>(s); }

// Hashes the characters without the terminating NUL. The probe record in the collision test is
// found only if the tree hashes its texts the same way.
uint32_t Crc(const char* s) {
  return CHashRedBlack::CRCHash32(U(s), static_cast<unsigned int>(strlen(s)));
}

TEST(CStringsTree, EmptyTreeAndNullText) {
  CStringsTree tree;
  MessageCapture cap;
  ASSERT_EQ(tree.Init(cap.app()), kSecOk);
  EXPECT_EQ(tree.GetString(cap.app(), U("/")), nullptr);
  EXPECT_EQ(tree.GetString(cap.app(), nullptr), nullptr);
  EXPECT_EQ(tree.AddString(cap.app(), nullptr), nullptr);
  EXPECT_EQ(tree.nodeCount, 0u);
  EXPECT_TRUE(cap.messages().empty());
}

TEST(CStringsTree, AddThenGetReturnsTheSameCopy) {
  CStringsTree tree;
  tree.Init(nullptr);
  // The empty text is a real entry, unlike null, and so counts as one of the four nodes expected
  // below.
  const char* texts[] = {"/", ".example.com", "", "/a/b/c?x=1"};
  std::vector<const unsigned char*> copies;
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    std::string mine = t;  // the tree keeps its own copy
    const unsigned char* c = tree.AddString(nullptr, U(mine.c_str()));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(S(c), mine.c_str());
    EXPECT_STREQ(S(c), t);
    copies.push_back(c);
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // A new buffer with equal characters: a hit means the tree compares content, and the equal
    // pointer means it answers with its first copy instead of making another.
    std::string probe = texts[i];
    EXPECT_EQ(tree.GetString(nullptr, U(probe.c_str())), copies[i]);
  }
  EXPECT_EQ(tree.GetString(nullptr, U("/a/b/c?x=2")), nullptr);
  EXPECT_EQ(tree.nodeCount, 4u);
}

TEST(CStringsTree, CollidingTextsAreBothFound) {
  // Precondition for the rest: the two constants must differ as texts yet share a hash, or no
  // collision would be exercised.
  ASSERT_EQ(Crc(kCrcCollisionA), Crc(kCrcCollisionB));
  ASSERT_STRNE(kCrcCollisionA, kCrcCollisionB);
  CStringsTree tree;
  MessageCapture cap;
  tree.Init(cap.app());
  const unsigned char* a = tree.AddString(cap.app(), U(kCrcCollisionA));
  EXPECT_TRUE(cap.messages().empty());
  EXPECT_EQ(tree.GetString(cap.app(), U(kCrcCollisionB)), nullptr);  // same hash, other text
  const unsigned char* b = tree.AddString(cap.app(), U(kCrcCollisionB));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(cap.Count(kMsgClassCollision, "Hash collision"), 1);
  EXPECT_EQ(cap.messages().size(), 1u);
  EXPECT_EQ(tree.GetString(cap.app(), U(kCrcCollisionA)), a);
  EXPECT_EQ(tree.GetString(cap.app(), U(kCrcCollisionB)), b);
  EXPECT_EQ(tree.nodeCount, 1u);  // one record holds both
  // Only the hash is filled in, since FindNode picks a record by hash alone; telling apart the
  // texts inside it is left to GetString.
  _stringHashEntry probe{Crc(kCrcCollisionA), nullptr, 0};
  auto* rec = static_cast<_stringHashEntry*>(tree.FindNode(&probe));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->numStrings, 2u);
  EXPECT_EQ(rec->strings[0], a);
  EXPECT_EQ(rec->strings[1], b);
}

TEST(CStringsTree, AddingATextTwiceKeepsTwoCopies) {
  CStringsTree tree;
  MessageCapture cap;
  tree.Init(cap.app());
  const unsigned char* first = tree.AddString(cap.app(), U("/path"));
  const unsigned char* second = tree.AddString(cap.app(), U("/path"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // AddString does not look for an equal text first, so a repeat lands in the same record and is
  // reported as a collision. Callers that want one copy must call GetString before adding.
  EXPECT_NE(first, second);
  EXPECT_EQ(cap.Count(kMsgClassCollision, "Hash collision"), 1);
  EXPECT_EQ(tree.GetString(cap.app(), U("/path")), first);
}

TEST(CStringsTree, WithoutMemoryNothingIsAdded) {
  CStringsTree tree;
  MessageCapture cap;
  tree.Init(cap.app());
  {
    sechttp_test::ScopedNoSystemMemory refuse;
    EXPECT_EQ(tree.AddString(cap.app(), U("/first")), nullptr);
  }
  EXPECT_EQ(tree.nodeCount, 0u);
  EXPECT_EQ(tree.GetString(cap.app(), U("/first")), nullptr);

  // A colliding text whose larger array cannot be had: reported, not added.
  const unsigned char* a = tree.AddString(cap.app(), U(kCrcCollisionA));
  ASSERT_NE(a, nullptr);
  // Leaves no room in the memory the tree already holds, so that growing the record's array has to
  // ask the system, which refuses inside the next scope.
  sechttp_test::ExhaustNewestBlock(tree);
  {
    sechttp_test::ScopedNoSystemMemory refuse;
    EXPECT_EQ(tree.AddString(cap.app(), U(kCrcCollisionB)), nullptr);
  }
  EXPECT_EQ(cap.Count(kMsgClassCollision, "Hash collision"), 1);
  EXPECT_EQ(tree.GetString(cap.app(), U(kCrcCollisionA)), a);
  EXPECT_EQ(tree.GetString(cap.app(), U(kCrcCollisionB)), nullptr);
  // With memory again the second text goes in beside the first.
  const unsigned char* b = tree.AddString(cap.app(), U(kCrcCollisionB));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(tree.GetString(cap.app(), U(kCrcCollisionB)), b);
  // Growing the array must carry over the old pointer, because callers may still hold it.
  EXPECT_EQ(tree.GetString(cap.app(), U(kCrcCollisionA)), a);
}

TEST(CStringsTree, ReportsWithoutAppOrCallback) {
  CStringsTree tree;
  tree.Init(nullptr);
  AppDataStruct silent{};
  EXPECT_NE(tree.AddString(nullptr, U(kCrcCollisionA)), nullptr);
  EXPECT_NE(tree.AddString(&silent, U(kCrcCollisionB)), nullptr);
  EXPECT_NE(tree.GetString(&silent, U(kCrcCollisionB)), nullptr);
}

// Readers look texts up while one writer adds more: the semaphore must keep every look-up off
// the tree while it is being rebalanced.
TEST(CStringsTree, ReadersAndAWriterShareTheTree) {
  CStringsTree tree;
  tree.Init(nullptr);
  constexpr int kSeeded = 200;
  constexpr int kAdded = 400;
  std::vector<const unsigned char*> seeded;
  for (int i = 0; i < kSeeded; ++i) {
    seeded.push_back(tree.AddString(nullptr, U(("/seed/" + std::to_string(i)).c_str())));
  }
  std::atomic<bool> writerDone{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    for (int i = 0; i < kAdded; ++i) {
      const std::string t = "/added/" + std::to_string(i);
      // Looking first avoids a second copy of an equal text. The two calls are not one atomic
      // step, which is enough here because a single thread adds.
      if (tree.GetString(nullptr, U(t.c_str())) == nullptr) tree.AddString(nullptr, U(t.c_str()));
    }
    writerDone = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      int round = 0;
      // Two rounds are the minimum, so a reader does its look-ups even when the writer finishes
      // before it starts.
      while (!writerDone || round < 2) {
        // Readers start at 0 to 3 and step by 3, so together they cover each seeded index; readers
        // 0 and 3 overlap from index 3 on.
        for (int i = r; i < kSeeded; i += 3) {
          const std::string t = "/seed/" + std::to_string(i);
          if (tree.GetString(nullptr, U(t.c_str())) != seeded[i]) ++wrong;
        }
        ++round;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kAdded; ++i) {
    const std::string t = "/added/" + std::to_string(i);
    const unsigned char* c = tree.GetString(nullptr, U(t.c_str()));
    ASSERT_NE(c, nullptr) << t;
    EXPECT_STREQ(S(c), t.c_str());
  }
  // 200 + 400 = 600 nodes, which also requires that no two of these texts share a hash, as
  // colliding texts would share a node.
  EXPECT_EQ(tree.nodeCount, static_cast<uint32_t>(kSeeded + kAdded));
}

}  // namespace
