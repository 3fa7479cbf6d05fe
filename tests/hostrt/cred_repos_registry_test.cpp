// The repository registry: registration rules, policies kept per record, and concurrent use.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/host_http.h"
#include "hostrt/repos_registry.h"

namespace {

// The registry is shared by the tests in this program, so each test clears it first and its counts
// start from zero. This one takes a single identifier through its whole life: registered, refused
// to another record, removed, and taken again.
TEST(ReposRegistry, RegisterLookUpAndRemove) {
  QHostReposClear();
  QgwHttpReposAppData a{}, b{};
  struct Step {
    const char* name;
    int result;
    int want;
  };
  // The calls run while this array is being built. Braced initializers are evaluated in order, so
  // the rows act on the registry from top to bottom before the loop compares anything. Moving a
  // row changes the results after it: "other record, same id" is refused only because 7 already
  // belongs to a.
  const Step steps[] = {
      {"register 7", QHostReposRegister(7, &a), kReposRegOk},
      {"same record again", QHostReposRegister(7, &a), kReposRegOk},
      {"other record, same id", QHostReposRegister(7, &b), kReposRegExists},
      {"id 0 means any repository", QHostReposRegister(0, &b), kReposRegBadArgument},
      {"null record", QHostReposRegister(8, nullptr), kReposRegBadArgument},
      {"register 8", QHostReposRegister(8, &b), kReposRegOk},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.result, s.want);
  }
  EXPECT_EQ(QHostReposLookup(7), &a);  // the refused replacement changed nothing
  EXPECT_EQ(QHostReposLookup(8), &b);
  EXPECT_EQ(QHostReposLookup(9), nullptr);
  EXPECT_EQ(QHostReposLookup(0), nullptr);
  // Six calls leave two entries, 7 for a and 8 for b: repeating a registration adds no second
  // entry, and the three refused calls add none.
  EXPECT_EQ(QHostReposCount(), 2);
  EXPECT_EQ(QHostReposUnregister(7), kReposRegOk);
  EXPECT_EQ(QHostReposUnregister(7), kReposRegNotFound);
  EXPECT_EQ(QHostReposLookup(7), nullptr);
  // b is still registered as 8 at this point, so one record may stand under two identifiers.
  EXPECT_EQ(QHostReposRegister(7, &b), kReposRegOk);  // free again after removal
  // The registry hands back the addresses of a and b, so it must be emptied before these locals go
  // out of scope.
  QHostReposClear();
  EXPECT_EQ(QHostReposCount(), 0);
}

TEST(ReposRegistry, PolicySetReplaceAndRemove) {
  QHostReposClear();
  QgwHttpReposAppData a{}, b{};
  QgwHttpReposPolicy p{}, q{};
  struct Step {
    const char* name;
    // Unlike the results in the test above, these calls are deferred, so both policies can be read
    // right after each row and before the next one runs.
    std::function<int()> action;
    int want;
    const QgwHttpReposPolicy* ofA;  // QgwHttpReposGetPolicy(&a) afterwards
    const QgwHttpReposPolicy* ofB;
  };
  const Step steps[] = {
      {"nothing kept yet", [] { return 0; }, 0, nullptr, nullptr},
      {"set for a record never registered", [&] { return QHostReposSetPolicy(&a, &p); },
       kReposRegOk, &p, nullptr},
      {"replace", [&] { return QHostReposSetPolicy(&a, &q); }, kReposRegOk, &q, nullptr},
      {"one policy for two records", [&] { return QHostReposSetPolicy(&b, &q); }, kReposRegOk, &q,
       &q},
      {"remove one", [&] { return QHostReposSetPolicy(&a, nullptr); }, kReposRegOk, nullptr, &q},
      {"remove what is not there", [&] { return QHostReposSetPolicy(&a, nullptr); }, kReposRegOk,
       nullptr, &q},
      {"null record", [&] { return QHostReposSetPolicy(nullptr, &p); }, kReposRegBadArgument,
       nullptr, &q},
      {"registering leaves the policy", [&] { return QHostReposRegister(5, &b); }, kReposRegOk,
       nullptr, &q},
      {"unregistering leaves it too", [&] { return QHostReposUnregister(5); }, kReposRegOk, nullptr,
       &q},
      {"set again",
       [&] {
         // a lost its policy in an earlier row. Setting it again and registering a gives the clear
         // in the next row two policies and one registered record to drop.
         QHostReposSetPolicy(&a, &p);
         return QHostReposRegister(6, &a);
       },
       kReposRegOk, &p, &q},
      {"clear forgets every policy",
       [] {
         QHostReposClear();
         return 0;
       },
       0, nullptr, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.action(), s.want);
    EXPECT_EQ(QgwHttpReposGetPolicy(&a), s.ofA);
    EXPECT_EQ(QgwHttpReposGetPolicy(&b), s.ofB);
  }
  EXPECT_EQ(QgwHttpReposGetPolicy(nullptr), nullptr);
  EXPECT_EQ(QHostReposCount(), 0);
}

// Threads register, look up and remove their own identifiers while readers look up a shared
// one; run under TSan this shows the registry's lock covers every path.
TEST(ReposRegistry, ConcurrentUse) {
  QHostReposClear();
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  QgwHttpReposAppData shared{};
  QgwHttpReposPolicy sharedPolicy{}, ownPolicy{};
  ASSERT_EQ(QHostReposRegister(1, &shared), kReposRegOk);
  ASSERT_EQ(QHostReposSetPolicy(&shared, &sharedPolicy), kReposRegOk);
  // Sized once and never resized, so the addresses given to the registry stay valid while the
  // threads run.
  std::vector<QgwHttpReposAppData> records(kThreads);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // The other captures are references, which hold because the threads are joined before the test
    // returns.
    threads.emplace_back([&, t] {
      // Identifiers 100 to 107, one per thread and none equal to the shared 1, so a registration
      // can't be refused because of another thread.
      uint32_t id = 100 + static_cast<uint32_t>(t);
      for (int i = 0; i < kRounds; ++i) {
        if (QHostReposRegister(id, &records[t]) != kReposRegOk) ++wrong;
        if (QHostReposLookup(id) != &records[t]) ++wrong;
        if (QHostReposLookup(1) != &shared) ++wrong;
        if (QHostReposSetPolicy(&records[t], &ownPolicy) != kReposRegOk) ++wrong;
        if (QgwHttpReposGetPolicy(&records[t]) != &ownPolicy) ++wrong;
        if (QgwHttpReposGetPolicy(&shared) != &sharedPolicy) ++wrong;
        if (QHostReposSetPolicy(&records[t], nullptr) != kReposRegOk) ++wrong;
        if (QHostReposUnregister(id) != kReposRegOk) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Each round removes its own policy and identifier, so only the shared record under 1 is left.
  EXPECT_EQ(QHostReposCount(), 1);
  for (const QgwHttpReposAppData& r : records) EXPECT_EQ(QgwHttpReposGetPolicy(&r), nullptr);
  QHostReposClear();
}

}  // namespace
