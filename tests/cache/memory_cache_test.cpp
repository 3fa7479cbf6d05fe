#include "cache/memory_cache.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/times.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "containers/acl_tree.h"
#include "containers/containers_test_util.h"
#include "containers/host_lock_failure.h"
#include "qos/qos_heap.h"

namespace {

using sechttp::kCacheAllowed;
using sechttp::kCacheDenied;
using sechttp::kCacheEmpty;
using sechttp::kCacheKeyPath;
using sechttp::kCacheKeyUrl;
using sechttp_test::MessageCapture;
using sechttp_test::U;

constexpr char kParseFailure[] = "Cannot parse URL to its components";
constexpr char kTimeout[] = "Memory cache timeout";

uint32_t Now() {
  struct tms t;
  return static_cast<uint32_t>(times(&t));
}

// Cell state by its two bits: 3 empty, 1 allowed, 0 denied.
int Cell(CMemoryCache& c, uint32_t i) {
  if (CMemoryCache::get_bit(c.bits, 2 * i)) return kCacheEmpty;
  return CMemoryCache::get_bit(c.bits, 2 * i + 1) ? kCacheAllowed : kCacheDenied;
}

struct Fixture {
  CACLTree tree;
  CMemoryCache cache;
  explicit Fixture(unsigned int timeout = 3600, unsigned char queryUrls = 1) {
    tree.Init(nullptr);
    EXPECT_EQ(cache.Init(nullptr, &tree, timeout, queryUrls), kSecOk);
  }
};

TEST(CMemoryCache, ConstructionAndInit) {
  CMemoryCache c;
  EXPECT_EQ(c.aclTree, nullptr);
  EXPECT_EQ(c.capacity, 0u);
  EXPECT_EQ(c.bits, nullptr);
  EXPECT_EQ(c.units, 1u);
  EXPECT_GT(c.ticksPerSecond, 0u);

  CACLTree tree;
  tree.Init(nullptr);
  ASSERT_EQ(c.Init(nullptr, &tree, 60, 1), kSecOk);
  EXPECT_EQ(c.aclTree, &tree);
  EXPECT_EQ(c.capacity, 1024u);
  EXPECT_EQ(c.cacheQueryUrls, 1);
  ASSERT_NE(c.bits, nullptr);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(c.bits[i], 0xFF) << i;
}

TEST(CMemoryCache, TimeoutIsClamped) {
  struct Case {
    unsigned int given;
    uint32_t stored;
  };
  const Case cases[] = {{0, 0},           {60, 60},         {172800, 172800},
                        {172801, 172800}, {200000, 172800}, {0xFFFFFFFFu, 172800}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Fixture f(c.given);
    EXPECT_EQ(f.cache.timeoutSeconds, c.stored);
  }
}

TEST(CMemoryCache, WithoutATree) {
  CMemoryCache c;
  EXPECT_EQ(c.Init(nullptr, nullptr, 60, 1), kSecBadArgument);
  EXPECT_EQ(c.HasAccess(nullptr, kCacheKeyUrl, U("http://a.example/")), kCacheEmpty);
  EXPECT_EQ(c.AddEntry(nullptr, kCacheKeyUrl, U("http://a.example/"), 1), kSecBadArgument);
  EXPECT_EQ(c.CheckTimeout(nullptr), 0);
}

// A lock the host cannot set up fails Init before anything else is made; the cache is then
// only destroyed.
TEST(CMemoryCache, ALockTheHostCannotSetUpFailsInit) {
  CACLTree tree;
  ASSERT_EQ(tree.Init(nullptr), kSecOk);
  CMemoryCache c;
  {
    sechttp_test::HostLockFailure failing;
    EXPECT_EQ(c.Init(nullptr, &tree, 60, 1), kSecNoMemory);
    EXPECT_EQ(failing.refused(), 1);
  }
  EXPECT_EQ(c.bits, nullptr);
  CMemoryCache ok;
  EXPECT_EQ(ok.Init(nullptr, &tree, 60, 1), kSecOk);
}

TEST(CMemoryCache, AnswersFollowTheEntries) {
  Fixture f;
  MessageCapture cap;
  AppDataStruct* app = cap.app();
  const unsigned char* doc = U("http://a.example/doc");
  EXPECT_EQ(f.cache.HasAccess(app, kCacheKeyUrl, doc), kCacheEmpty);
  EXPECT_EQ(f.cache.AddEntry(app, kCacheKeyUrl, doc, 1), 0);
  EXPECT_EQ(f.cache.HasAccess(app, kCacheKeyUrl, doc), kCacheAllowed);
  EXPECT_EQ(f.cache.AddEntry(app, kCacheKeyUrl, doc, 0), 0);
  EXPECT_EQ(f.cache.HasAccess(app, kCacheKeyUrl, doc), kCacheDenied);
  EXPECT_EQ(f.cache.AddEntry(app, kCacheKeyUrl, doc, 7), 0);  // any non-zero is allowed
  EXPECT_EQ(f.cache.HasAccess(app, kCacheKeyUrl, doc), kCacheAllowed);
  // Only one index for the key, and the other cells stay empty.
  EXPECT_EQ(f.tree.nextIndex, 1u);
  EXPECT_EQ(Cell(f.cache, 1), kCacheEmpty);
  // An answer for the other key part is a different key.
  EXPECT_EQ(f.cache.HasAccess(app, kCacheKeyPath, doc), kCacheEmpty);
  EXPECT_TRUE(cap.messages().empty());  // no trace asked for
}

TEST(CMemoryCache, NullUrl) {
  Fixture f;
  EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, nullptr), kCacheEmpty);
  EXPECT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, nullptr, 1), kSecBadArgument);
}

TEST(CMemoryCache, QueryUrlsAreSkippedUnlessAsked) {
  const unsigned char* q = U("http://a.example/search?q=x");
  {
    Fixture f(60, 0);
    EXPECT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, q, 1), 0);
    EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, q), kCacheEmpty);
    EXPECT_EQ(f.tree.nextIndex, 0u);  // the tree did not grow
    EXPECT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, U("http://a.example/plain"), 1), 0);
    EXPECT_EQ(f.tree.nextIndex, 1u);
  }
  {
    Fixture f(60, 1);
    EXPECT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, q, 1), 0);
    EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, q), kCacheAllowed);
    EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, U("http://a.example/search?q=y")),
              kCacheEmpty);
  }
}

TEST(CMemoryCache, UnusableKeysAreReported) {
  struct Case {
    const char* name;
    int keyPart;
    const char* url;
  };
  const Case cases[] = {
      {"key part 0", 0, "http://a.example/"},
      {"key part 3", 3, "http://a.example/"},
      {"negative key part", -1, "http://a.example/"},
      {"not an absolute URL", kCacheKeyUrl, "no scheme here"},
      {"relative path", kCacheKeyPath, "/just/a/path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    MessageCapture cap;
    EXPECT_EQ(f.cache.HasAccess(cap.app(), c.keyPart, U(c.url)), kCacheEmpty);
    EXPECT_EQ(cap.Count(kMsgClassRejected, kParseFailure), 1);
    EXPECT_EQ(f.cache.AddEntry(cap.app(), c.keyPart, U(c.url), 1), kSecBadArgument);
    EXPECT_EQ(cap.Count(kMsgClassRejected, kParseFailure), 2);
    EXPECT_EQ(f.tree.nextIndex, 0u);
  }
}

TEST(CMemoryCache, ParseUrlKeys) {
  struct Case {
    int keyPart;
    const char* url;
    const char* key;  // null: no key
  };
  const Case cases[] = {
      {kCacheKeyUrl, "http://Ex.COM:80/a?b#c", "http://ex.com/a?b"},
      {kCacheKeyUrl, "https://ex.com:443/a", "https://ex.com/a"},
      {kCacheKeyUrl, "http://ex.com:8080/a", "http://ex.com:8080/a"},
      {kCacheKeyUrl, "https://ex.com:80/a", "https://ex.com:80/a"},
      {kCacheKeyUrl, "http://ex.com", "http://ex.com/"},
      {kCacheKeyUrl, "http://user:secret@ex.com/a", "http://ex.com/a"},
      {kCacheKeyUrl, "http://[::1]:8080/a", "http://[::1]:8080/a"},
      {kCacheKeyPath, "http://ex.com:8080/a?b#c", "/a?b"},
      {kCacheKeyPath, "http://ex.com", "/"},
      {kCacheKeyPath, "http://user:secret@ex.com/p/q", "/p/q"},
      {0, "http://ex.com/a", nullptr},
      {kCacheKeyUrl, "ex.com/a", nullptr},
  };
  CMemoryCache c;
  for (const Case& t : cases) {
    SCOPED_TRACE(std::to_string(t.keyPart) + " " + t.url);
    unsigned char* key = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(c.ParseURL(nullptr, t.keyPart, U(t.url), &key), kSecOk);
    if (t.key == nullptr) {
      EXPECT_EQ(key, nullptr);
    } else {
      ASSERT_NE(key, nullptr);
      EXPECT_STREQ(reinterpret_cast<char*>(key), t.key);
    }
    QosHeapFree(nullptr, key);
  }
}

TEST(CMemoryCache, VectorGrowsByWholeUnits) {
  struct Case {
    uint32_t index;
    uint32_t units;
  };
  // The last cell of a unit, the first of the next, and a jump over several units at once.
  const Case cases[] = {{1023, 1}, {1024, 2}, {2047, 2}, {2048, 3}, {10000, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    Fixture f;
    f.tree.nextIndex = c.index;
    ASSERT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, U("http://a.example/x"), 1), 0);
    EXPECT_EQ(f.cache.units, c.units);
    EXPECT_EQ(f.cache.capacity, c.units * sechttp::kCacheUnitCells);
    EXPECT_EQ(Cell(f.cache, c.index), kCacheAllowed);
    EXPECT_EQ(Cell(f.cache, c.units * sechttp::kCacheUnitCells - 1),
              c.index == c.units * sechttp::kCacheUnitCells - 1 ? kCacheAllowed : kCacheEmpty);
  }
}

TEST(CMemoryCache, VectorGrowsToHoldIndex1500) {
  Fixture f;
  const unsigned char* early = U("http://a.example/early");
  ASSERT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, early, 0), 0);
  f.tree.nextIndex = 1500;  // the next key added to the tree gets index 1500
  const unsigned char* late = U("http://a.example/late");
  ASSERT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, late, 1), 0);
  EXPECT_EQ(f.cache.units, 2u);
  EXPECT_EQ(f.cache.units * sechttp::kCacheUnitBytes, 512u);
  EXPECT_EQ(f.cache.capacity, 2048u);
  EXPECT_EQ(Cell(f.cache, 1500), kCacheAllowed);
  for (uint32_t i = 1024; i < 2048; ++i) {
    if (i != 1500) {
      ASSERT_EQ(Cell(f.cache, i), kCacheEmpty) << i;
    }
  }
  EXPECT_EQ(Cell(f.cache, 0), kCacheDenied);  // kept across the reallocation
  EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, early), kCacheDenied);
  EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, late), kCacheAllowed);
}

TEST(CMemoryCache, IndexesOfAnotherCacheBeyondCapacityReadEmpty) {
  // Two users share a tree: the second cache has never grown for the first one's keys.
  CACLTree tree;
  tree.Init(nullptr);
  CMemoryCache a, b;
  a.Init(nullptr, &tree, 60, 1);
  b.Init(nullptr, &tree, 60, 1);
  tree.nextIndex = 5000;
  const unsigned char* u = U("http://a.example/far");
  ASSERT_EQ(a.AddEntry(nullptr, kCacheKeyUrl, u, 1), 0);
  EXPECT_EQ(a.capacity, 5120u);
  EXPECT_EQ(b.HasAccess(nullptr, kCacheKeyUrl, u), kCacheEmpty);
  EXPECT_EQ(b.capacity, 1024u);
  ASSERT_EQ(b.AddEntry(nullptr, kCacheKeyUrl, u, 0), 0);
  EXPECT_EQ(b.HasAccess(nullptr, kCacheKeyUrl, u), kCacheDenied);
  EXPECT_EQ(a.HasAccess(nullptr, kCacheKeyUrl, u), kCacheAllowed);
}

TEST(CMemoryCache, IndexLimit) {
  Fixture f;
  // An index at kCacheMaxCells cannot be given a cell (bit numbers are 32-bit). The last
  // addressable index, one below, would need a 512 MiB vector and is left to the arithmetic.
  f.tree.nextIndex = sechttp::kCacheMaxCells;
  const unsigned char* u = U("http://a.example/too-far");
  EXPECT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, u, 1), kSecNoMemory);
  EXPECT_EQ(f.cache.capacity, 1024u);
  EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, u), kCacheEmpty);
}

TEST(CMemoryCache, TraceOfNewEntries) {
  struct Case {
    const char* name;
    uint16_t flags;
    int32_t verbosity;
    bool traced;
  };
  const Case cases[] = {
      {"quiet", 0, 1, false},
      {"trace flag", kAppFlagTrace, 0, true},
      {"verbosity 2", 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    MessageCapture cap(c.flags, c.verbosity);
    ASSERT_EQ(f.cache.AddEntry(cap.app(), kCacheKeyUrl, U("http://u:pw@a.example/x"), 1), 0);
    ASSERT_EQ(f.cache.AddEntry(cap.app(), kCacheKeyPath, U("http://a.example/y"), 0), 0);
    if (c.traced) {
      ASSERT_EQ(cap.messages().size(), 2u);
      EXPECT_EQ(cap.Count(kMsgClassTrace, "Adding cache entry: http://a.example/x with access 1"),
                1);
      EXPECT_EQ(cap.Count(kMsgClassTrace, "Adding cache entry: /y with access 0"), 1);
    } else {
      EXPECT_TRUE(cap.messages().empty());
    }
  }
}

TEST(CMemoryCache, ZeroTimeoutResetsOnEveryCheck) {
  Fixture f(0);
  MessageCapture cap;
  const unsigned char* u = U("http://a.example/doc");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, u, 1), 0);
    EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, u), kCacheAllowed);
    EXPECT_EQ(f.cache.CheckTimeout(cap.app()), 0);
    EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, u), kCacheEmpty);
    EXPECT_EQ(cap.Count(kMsgClassTrace, kTimeout), round + 1);
  }
  EXPECT_EQ(f.tree.nextIndex, 1u);  // indexes stay assigned
}

TEST(CMemoryCache, ResetOnlyAfterTheTimeoutHasPassed) {
  struct Case {
    const char* name;
    uint32_t ageSeconds;  // how long ago the cells were last reset
    bool reset;
  };
  const Case cases[] = {
      {"fresh", 0, false},
      {"exactly the time-out", 10, false},
      {"one second past", 11, true},
      {"a day past", 86400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(10);
    MessageCapture cap;
    const unsigned char* u = U("http://a.example/doc");
    ASSERT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, u, 0), 0);
    // Tick arithmetic is modulo 2^32, so this also covers a start before a wrap of the clock.
    f.cache.startTicks = Now() - c.ageSeconds * f.cache.ticksPerSecond;
    f.cache.CheckTimeout(cap.app());
    EXPECT_EQ(f.cache.HasAccess(nullptr, kCacheKeyUrl, u), c.reset ? kCacheEmpty : kCacheDenied);
    EXPECT_EQ(cap.Count(kMsgClassTrace, kTimeout), c.reset ? 1 : 0);
    if (c.reset) {
      // The clock restarts: the next check finds nothing to do.
      EXPECT_LE(Now() - f.cache.startTicks.load(), f.cache.ticksPerSecond);
      f.cache.CheckTimeout(cap.app());
      EXPECT_EQ(cap.Count(kMsgClassTrace, kTimeout), 1);
    }
  }
}

TEST(CMemoryCache, ResetEmptiesEveryCellOfAGrownVector) {
  Fixture f(0);
  f.tree.nextIndex = 3000;
  ASSERT_EQ(f.cache.AddEntry(nullptr, kCacheKeyUrl, U("http://a.example/x"), 1), 0);
  ASSERT_EQ(f.cache.capacity, 3072u);
  f.cache.CheckTimeout(nullptr);
  for (uint32_t i = 0; i < 768; ++i) ASSERT_EQ(f.cache.bits[i], 0xFF) << i;
}

TEST(CMemoryCache, BitAddressing) {
  struct Case {
    unsigned int n;
    unsigned int byte;
    unsigned char mask;
  };
  const Case cases[] = {{0, 0, 0x01}, {1, 0, 0x02}, {7, 0, 0x80}, {8, 1, 0x01}, {21, 2, 0x20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    unsigned char bits[4] = {0, 0, 0, 0};
    EXPECT_EQ(CMemoryCache::get_bit(bits, c.n), 0);
    CMemoryCache::set_bit(bits, c.n);
    EXPECT_EQ(CMemoryCache::get_bit(bits, c.n), 1);
    for (unsigned int i = 0; i < 4; ++i) EXPECT_EQ(bits[i], i == c.byte ? c.mask : 0);
    memset(bits, 0xFF, sizeof bits);
    CMemoryCache::clear_bit(bits, c.n);
    EXPECT_EQ(CMemoryCache::get_bit(bits, c.n), 0);
    for (unsigned int i = 0; i < 4; ++i) {
      EXPECT_EQ(bits[i], i == c.byte ? static_cast<unsigned char>(~c.mask) : 0xFF);
    }
  }
}

// Users on several threads, each with a cache, share one tree; a time-out thread resets some
// of the caches while they are used. Answers must be those recorded (or empty after a reset).
TEST(CMemoryCache, CachesShareATreeAcrossThreads) {
  CACLTree tree;
  tree.Init(nullptr);
  constexpr int kThreads = 6;
  constexpr int kUrls = 200;
  std::vector<CMemoryCache> caches(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(caches[t].Init(nullptr, &tree, t % 2 == 0 ? 0 : 3600, 1), kSecOk);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread resetter([&] {
    while (!stop) {
      for (int t = 0; t < kThreads; t += 2) caches[t].CheckTimeout(nullptr);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < kUrls; ++i) {
        const std::string u = "http://s.example/doc/" + std::to_string((i * 13 + t) % kUrls);
        const unsigned char allowed = static_cast<unsigned char>((i + t) % 2);
        if (caches[t].AddEntry(nullptr, kCacheKeyUrl, U(u.c_str()), allowed) != 0) ++wrong;
        const int got = caches[t].HasAccess(nullptr, kCacheKeyUrl, U(u.c_str()));
        const bool resets = t % 2 == 0;
        if (got != allowed && !(resets && got == kCacheEmpty)) ++wrong;
      }
    });
  }
  for (auto& u : users) u.join();
  stop = true;
  resetter.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(tree.nextIndex, static_cast<uint32_t>(kUrls));
}

}  // namespace
