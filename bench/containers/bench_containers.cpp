// Containers and the access cache beside the standard peers: CRC-32 key hashing next to zlib's
// crc32, red-black look-ups next to std::map, interned-string look-ups next to
// std::unordered_set, and warm access-cache answers on 1, 4 and 8 threads sharing one ACL tree.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/host_locks.h"
#include "cache/memory_cache.h"
#include "containers/acl_tree.h"
#include "containers/redblack.h"
#include "containers/strings_tree.h"
#include "host/host_services.h"

namespace {

// Times each container operation and its peer on identical input, so two rows differ only in the
// code under test. The generators use fixed seeds, which makes the byte buffers, keys, URLs and
// probe orders repeat from run to run. Each benchmark builds its data before the timing loop and
// then reports bytes or items per second; the insert rows pause the clock around creating and
// destroying their container. The last three benchmarks run on several threads that share one tree
// or one lock through function-local statics.
const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.c_str());
}

std::vector<unsigned char> RandomBytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// ---- CRC-32 ------------------------------------------------------------------------------------

void BM_CRCHash32(benchmark::State& state) {
  const auto buf = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // The checksum is not used otherwise; DoNotOptimize keeps the compiler from dropping the call.
    benchmark::DoNotOptimize(
        CHashRedBlack::CRCHash32(buf.data(), static_cast<unsigned int>(buf.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CRCHash32)->Arg(16)->Arg(64)->Arg(1 << 20);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto buf = RandomBytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc32(0L, buf.data(), static_cast<uInt>(buf.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(16)->Arg(64)->Arg(1 << 20);

// ---- Red-black tree
// ------------------------------------------------------------------------------

struct KeyRec {
  uint32_t key;
};

class KeyTree final : public CHashRedBlack {
 public:
  // Both arguments must point at a KeyRec, stored records and stack probes alike. Comparing the
  // unsigned keys directly, not by subtraction, keeps keys above 2^31 in order.
  int16_t compLT(void* a, void* b) override {
    return static_cast<KeyRec*>(a)->key < static_cast<KeyRec*>(b)->key;
  }
  int16_t compEQ(void* a, void* b) override {
    return static_cast<KeyRec*>(a)->key == static_cast<KeyRec*>(b)->key;
  }
};

std::vector<uint32_t> DistinctKeys(size_t n) {
  std::mt19937 rng(42);
  std::unordered_set<uint32_t> seen;
  std::vector<uint32_t> keys;
  while (keys.size() < n) {
    const uint32_t k = rng();
    // insert().second is false for a repeated key, so a duplicate draw is skipped and the loop
    // goes on until n different keys exist.
    if (seen.insert(k).second) keys.push_back(k);
  }
  return keys;
}

// Look-up order differs from insertion order, as for real keys.
std::vector<uint32_t> Shuffled(std::vector<uint32_t> v) {
  std::shuffle(v.begin(), v.end(), std::mt19937(7));
  return v;
}

void BM_RedBlackInsert(benchmark::State& state) {
  const auto keys = DistinctKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Creating the tree here and destroying it below happen with the clock stopped, so only the
    // insertions count.
    state.PauseTiming();
    auto tree = std::make_unique<KeyTree>();
    state.ResumeTiming();
    for (uint32_t k : keys) {
      // The record comes from the tree's own heap inside the timed part, which sets its cost
      // against the node allocation that std::map does in emplace.
      auto* rec = reinterpret_cast<KeyRec*>(tree->HeapAllocMemory(sizeof(KeyRec)));
      rec->key = k;
      tree->InsertNode(rec);
    }
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  // Each iteration inserts the whole key set: 10 iterations of 100000 keys count as 1000000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RedBlackInsert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_StdMapInsert(benchmark::State& state) {
  const auto keys = DistinctKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<std::map<uint32_t, void*>>();
    state.ResumeTiming();
    for (uint32_t k : keys) map->emplace(k, nullptr);
    state.PauseTiming();
    map.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_StdMapInsert)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_RedBlackFind(benchmark::State& state) {
  const auto keys = DistinctKeys(static_cast<size_t>(state.range(0)));
  KeyTree tree;
  for (uint32_t k : keys) {
    auto* rec = reinterpret_cast<KeyRec*>(tree.HeapAllocMemory(sizeof(KeyRec)));
    rec->key = k;
    tree.InsertNode(rec);
  }
  const auto probes = Shuffled(keys);
  size_t i = 0;
  for (auto _ : state) {
    // The comparison methods read only the key, so a record on the stack is enough to search with.
    // The probes are a permutation of the inserted keys, so the row measures hits only.
    KeyRec probe{probes[i]};
    benchmark::DoNotOptimize(tree.FindNode(&probe));
    // Wrapping with a compare avoids a division in the timed loop.
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RedBlackFind)->Arg(100000)->Arg(1000000);

void BM_StdMapFind(benchmark::State& state) {
  const auto keys = DistinctKeys(static_cast<size_t>(state.range(0)));
  std::map<uint32_t, void*> map;
  for (uint32_t k : keys) map.emplace(k, nullptr);
  const auto probes = Shuffled(keys);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StdMapFind)->Arg(100000)->Arg(1000000);

// ---- Strings tree
// --------------------------------------------------------------------------------

std::vector<std::string> Urls(size_t n) {
  std::vector<std::string> urls;
  urls.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The page number alone makes each URL unique, while hosts repeat every 97 entries: i = 100
    // gives intranet3, section1 and page100. Many URLs therefore share long prefixes.
    urls.push_back("http://intranet" + std::to_string(i % 97) + ".example.com/docs/section" +
                   std::to_string(i / 97) + "/page" + std::to_string(i) + ".html");
  }
  return urls;
}

std::vector<std::string> ShuffledCopies(const std::vector<std::string>& v) {
  std::vector<std::string> probes = v;  // distinct memory, equal texts
  std::shuffle(probes.begin(), probes.end(), std::mt19937(3));
  return probes;
}

void BM_StringsTreeGet(benchmark::State& state) {
  const auto urls = Urls(static_cast<size_t>(state.range(0)));
  CStringsTree tree;
  tree.Init(nullptr);
  // The URLs are declared before the tree and so outlive it; the pointers passed here stay valid
  // for the tree's whole life.
  for (const auto& u : urls) tree.AddString(nullptr, U(u));
  const auto probes = ShuffledCopies(urls);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tree.GetString(nullptr, U(probes[i])));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StringsTreeGet)->Arg(100000);

void BM_UnorderedSetFind(benchmark::State& state) {
  const auto urls = Urls(static_cast<size_t>(state.range(0)));
  std::unordered_set<std::string> set(urls.begin(), urls.end());
  const auto probes = ShuffledCopies(urls);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.find(probes[i]));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_UnorderedSetFind)->Arg(100000);

// ---- Access cache
// --------------------------------------------------------------------------------

constexpr size_t kWarmUrls = 4096;

// One ACL tree for every thread, as one repository's tree serves all its users.
CACLTree* SharedTree() {
  // A function-local static is initialised once even when several threads arrive together. The
  // tree is not deleted, so it also serves the later runs with other thread counts.
  static CACLTree* tree = [] {
    auto* t = new CACLTree;
    t->Init(nullptr);
    return t;
  }();
  return tree;
}

// The body runs once on each thread, so filling the cache is repeated per thread, before that
// thread enters the timing loop.
void BM_HasAccessWarm(benchmark::State& state) {
  const auto urls = Urls(kWarmUrls);
  CMemoryCache cache;  // each thread is one user with a cache of its own
  cache.Init(nullptr, SharedTree(), sechttp::kCacheMaxTimeoutSeconds, 1);
  for (size_t i = 0; i < urls.size(); ++i) {
    // The stored answer alternates between 0 and 1, giving 2048 entries of each.
    cache.AddEntry(nullptr, sechttp::kCacheKeyUrl, U(urls[i]), static_cast<unsigned char>(i & 1));
  }
  const auto probes = ShuffledCopies(urls);
  // The threads share one probe order, so each starts 613 places after the previous one instead of
  // asking for the same URL in step. Thread 7 starts at 4291 % 4096 = 195.
  size_t i = static_cast<size_t>(state.thread_index()) * 613 % probes.size();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.HasAccess(nullptr, sechttp::kCacheKeyUrl, U(probes[i])));
    if (++i == probes.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HasAccessWarm)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The shared hold every look-up of a tree takes, alone, beside std::shared_mutex: how much of
// the warm-cache figure above is the reader lock itself.
QHostSema* SharedSema() {
  static QHostSema* sema = [] {
    // SemaInit runs inside the static's initialiser, so no thread gets the pointer before the
    // semaphore is set up.
    auto* s = new QHostSema{};
    SemaInit(0, s, 2, sechttp::kSemaUnits);
    return s;
  }();
  return sema;
}

void BM_HostSemaReadHold(benchmark::State& state) {
  QHostSema* sema = SharedSema();
  for (auto _ : state) {
    // The guard's scope is the loop body, so one iteration is one acquire and one release.
    sechttp::SemaSharedGuard hold(sema);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HostSemaReadHold)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_StdSharedMutexReadHold(benchmark::State& state) {
  // Static, so that the threads meet on one mutex; a plain local would give each thread its own
  // and remove the sharing being measured.
  static std::shared_mutex mu;
  for (auto _ : state) {
    std::shared_lock<std::shared_mutex> hold(mu);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_StdSharedMutexReadHold)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

// This defines main, so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
