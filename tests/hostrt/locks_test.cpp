#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/host_services.h"

namespace {

constexpr int kUnits = 1000;

TEST(HostMutexTest, LifecycleAndZeroStorage) {
  QHostMutex m{};
  EXPECT_EQ(MutexDestroy(0, &m), 0);  // never initialised: nothing to do
  EXPECT_NE(MutexLock(0, &m), 0);     // refused, not undefined
  EXPECT_NE(MutexUnlock(0, &m), 0);
  ASSERT_EQ(MutexInit(0, &m, 0), 0);
  EXPECT_NE(MutexInit(0, &m, 0), 0);  // a live mutex is not initialised again
  EXPECT_EQ(MutexLock(0, &m), 0);
  EXPECT_EQ(MutexUnlock(0, &m), 0);
  EXPECT_EQ(MutexDestroy(0, &m), 0);
  EXPECT_EQ(MutexDestroy(0, &m), 0);  // second destroy: harmless
  EXPECT_NE(MutexLock(0, nullptr), 0);
  EXPECT_EQ(MutexDestroy(0, nullptr), 0);
}

TEST(HostMutexTest, Excludes) {
  QHostMutex m{};
  ASSERT_EQ(MutexInit(0, &m, 0), 0);
  long counter = 0;  // deliberately not atomic: TSan reports a race if exclusion fails
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        MutexLock(0, &m);
        ++counter;
        MutexUnlock(0, &m);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
  MutexDestroy(0, &m);
}

TEST(HostSemaTest, LifecycleAndRefusals) {
  QHostSema s{};
  EXPECT_EQ(SemaDestroy(0, &s), 0);  // zero storage
  EXPECT_NE(SemaTake(0, &s), 0);
  EXPECT_NE(SemaBumpCount(0, &s, -kUnits), 0);
  EXPECT_NE(SemaInit(0, &s, 2, 0), 0);
  EXPECT_NE(SemaInit(0, &s, 2, -5), 0);
  ASSERT_EQ(SemaInit(0, &s, 2, kUnits), 0);
  EXPECT_NE(SemaInit(0, &s, 2, kUnits), 0);
  EXPECT_NE(SemaGive(0, &s), 0);  // nothing taken: count stays right
  EXPECT_NE(SemaBumpCount(0, &s, 1), 0);
  EXPECT_NE(SemaBumpCount(0, &s, -(kUnits + 1)), 0);  // could never be granted
  EXPECT_EQ(SemaBumpCount(0, &s, 0), 0);
  EXPECT_EQ(SemaBumpCount(0, &s, -kUnits), 0);  // exactly all units
  EXPECT_NE(SemaBumpCount(0, &s, kUnits + 1), 0);
  EXPECT_EQ(SemaBumpCount(0, &s, kUnits), 0);
  EXPECT_EQ(SemaTake(0, &s), 0);
  EXPECT_EQ(SemaGive(0, &s), 0);
  EXPECT_EQ(SemaDestroy(0, &s), 0);
  EXPECT_EQ(SemaDestroy(0, &s), 0);
  EXPECT_NE(SemaTake(0, &s), 0);
}

TEST(HostSemaTest, ReadersShare) {
  QHostSema s{};
  ASSERT_EQ(SemaInit(0, &s, 2, kUnits), 0);
  constexpr int kReaders = 4;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      SemaTake(0, &s);
      const int now = ++inside;
      int seen = maxInside.load();
      while (seen < now && !maxInside.compare_exchange_weak(seen, now)) {
      }
      // Stay inside until every reader has been in at once (or give up after a while).
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (maxInside.load() < kReaders && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      --inside;
      SemaGive(0, &s);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInside.load(), kReaders);
  SemaDestroy(0, &s);
}

// Readers and writers hammer one semaphore; a writer must never overlap anyone. The shared value
// is not atomic, so a broken exclusion is also a data race that TSan reports.
TEST(HostSemaTest, WritersExcludeReadersAndWriters) {
  QHostSema s{};
  ASSERT_EQ(SemaInit(0, &s, 2, kUnits), 0);
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<int> violations{0};
  long value = 0;
  std::atomic<long> readTotal{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      long local = 0;
      for (int i = 0; i < 3000; ++i) {
        SemaTake(0, &s);
        ++readers;
        if (writers.load() != 0) ++violations;
        local += value;
        --readers;
        SemaGive(0, &s);
      }
      readTotal += local;
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        SemaBumpCount(0, &s, -kUnits);
        if (++writers != 1 || readers.load() != 0) ++violations;
        ++value;
        --writers;
        SemaBumpCount(0, &s, kUnits);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(value, 1000);
  SemaDestroy(0, &s);
}

// A writer waits until the last unit comes back; while it waits, a new reader does not get in
// ahead of it.
TEST(HostSemaTest, WaitingWriterGoesBeforeNewReaders) {
  QHostSema s{};
  ASSERT_EQ(SemaInit(0, &s, 2, kUnits), 0);
  ASSERT_EQ(SemaTake(0, &s), 0);  // this thread is a reader holding one unit

  std::atomic<int> order{0};
  std::atomic<int> writerAt{0};
  std::atomic<int> readerAt{0};
  std::atomic<bool> writerCalling{false};
  std::atomic<bool> readerCalling{false};
  std::thread writer([&] {
    writerCalling = true;
    SemaBumpCount(0, &s, -kUnits);
    writerAt = ++order;
    SemaBumpCount(0, &s, kUnits);
  });
  while (!writerCalling.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the wait
  EXPECT_EQ(writerAt.load(), 0) << "writer got in while a unit was taken";

  std::thread reader([&] {
    readerCalling = true;
    SemaTake(0, &s);
    readerAt = ++order;
    SemaGive(0, &s);
  });
  while (!readerCalling.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readerAt.load(), 0) << "a new reader overtook the waiting writer";

  ASSERT_EQ(SemaGive(0, &s), 0);
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt.load(), 1);
  EXPECT_EQ(readerAt.load(), 2);
  SemaDestroy(0, &s);
}

}  // namespace
