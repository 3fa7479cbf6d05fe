// The module's entry tables and module-information requests, seen as the host sees them: each
// test loads a fresh copy of libsechttp.so. The path lock is tested on the linked objects.
#include "front/module_entry.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "front/front_test_util.h"
#include "front/ugw_sec.h"

namespace {

using fronttest::ModuleUnderTest;

// The entry table tells the host the module's threading mode as a name and number pair,
// "Multithreading" and 2, and names the function that hands out the second table.
TEST(ModuleEntry, AttributeTableNamesTheDriverAndItsEntry) {
  ModuleUnderTest m;
  ASSERT_TRUE(m.ok());
  const QSecDriverAttrs& a = m.attrs();
  EXPECT_STREQ("QSecDriver", a.kind);
  EXPECT_STREQ("Multithreading", a.mtName);
  EXPECT_EQ(2u, a.mtValue);
  EXPECT_STREQ("GetSecurityModule", a.getModuleName);
  EXPECT_NE(nullptr, a.getModuleFn);
  EXPECT_EQ(0u, a.end);
}

TEST(ModuleEntry, FunctionTableHasSevenSlotsAndANullEnd) {
  ModuleUnderTest m(77);
  ASSERT_TRUE(m.ok());
  const QSecAuthModule& f = m.fns();
  const void* slots[] = {
      reinterpret_cast<const void*>(f.initialize),   reinterpret_cast<const void*>(f.getModuleInfo),
      reinterpret_cast<const void*>(f.identify),     reinterpret_cast<const void*>(f.finalize),
      reinterpret_cast<const void*>(f.authenticate), reinterpret_cast<const void*>(f.checkAccess),
      reinterpret_cast<const void*>(f.releaseObject)};
  // No slot may be null. The null belongs only in the field after the seventh, which the next
  // check reads.
  for (const void* s : slots) EXPECT_NE(nullptr, s);
  EXPECT_EQ(nullptr, f.end);
  EXPECT_EQ(kSecOk, f.initialize());
  EXPECT_EQ(kSecOk, f.finalize());
}

// The identifier goes 0xDFF4, 0x1234, still 0x1234 after a zero, then 0x55. The record is fetched
// once and read again after each call, so identify() must hand out the live record and not a
// snapshot.
TEST(ModuleEntry, GetSecurityModuleKeepsTheIdentifierForZero) {
  ModuleUnderTest fresh(0);
  ASSERT_TRUE(fresh.ok());
  QSecModuleIden* iden = fresh.fns().identify();
  EXPECT_EQ(0xDFF4, iden->moduleId);
  EXPECT_STREQ("HTTP Security", iden->moduleName);
  EXPECT_EQ(nullptr, iden->credFilePath);
  EXPECT_EQ(0, iden->reserved);

  QSecAuthModule* table = nullptr;
  // The return value is null even on success; the table comes back through the first argument.
  EXPECT_EQ(nullptr, fresh.getSecurityModule()(&table, 0x1234));
  EXPECT_EQ(&fresh.fns(), table);
  EXPECT_EQ(0x1234, iden->moduleId);
  // Cleared so that the check after the next call cannot pass on the pointer left by the previous
  // one.
  table = nullptr;
  EXPECT_EQ(nullptr, fresh.getSecurityModule()(&table, 0));
  EXPECT_EQ(&fresh.fns(), table) << "a zero identifier still hands out the table";
  EXPECT_EQ(0x1234, iden->moduleId);
  // Without an out pointer the identifier is still stored, as the next check shows.
  EXPECT_EQ(nullptr, fresh.getSecurityModule()(nullptr, 0x55)) << "null out must not crash";
  EXPECT_EQ(0x55, iden->moduleId);
  EXPECT_EQ(0, iden->reserved);
}

TEST(ModuleEntry, ModuleInformationRequests) {
  ModuleUnderTest m(9);
  ASSERT_TRUE(m.ok());
  auto info = m.fns().getModuleInfo;
  // A marker that differs from both values the requests answer with, zero and all bits set, so a
  // request that writes zero can be told from one that writes nothing.
  const QWord kUntouched = 0x5A5A;
  struct Case {
    int32_t op;
    int result;
    // When true, outValue must still hold the marker and the value column is ignored.
    bool untouched;
    QWord value;
  } cases[] = {
      {0, kSecOk, false, 0},
      {1, kSecOk, false, ~static_cast<QWord>(0)},
      {4, kSecOk, false, 0},  // no path set yet
      {5, kSecOk, true, 0},   // no sink given: none kept
      {6, kSecBadArgument, true, 0},
      {-1, kSecBadArgument, true, 0},
      {1000, kSecBadArgument, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    _ModuleRq rq{};
    rq.op = c.op;
    rq.outValue = kUntouched;
    EXPECT_EQ(c.result, info(&rq));
    EXPECT_EQ(c.untouched ? kUntouched : c.value, rq.outValue);
  }
  // A missing request is accepted, unlike an unknown op, which gives kSecBadArgument.
  EXPECT_EQ(kSecOk, info(nullptr));

  _ModuleRq rq{};
  rq.op = 2;
  ASSERT_EQ(kSecOk, info(&rq));
  // Request 2 answers with the address of the templates, carried as a number in outValue.
  const QSecCredTemplates* t = reinterpret_cast<const QSecCredTemplates*>(rq.outValue);
  ASSERT_NE(nullptr, t);
  // The counts are asserted, not just expected, because the loops below index the arrays by them.
  ASSERT_EQ(3u, t->requiredCount);
  ASSERT_EQ(2u, t->optionalCount);
  const int32_t required[] = {1, 2, 4};
  const int32_t optional[] = {3, 14};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(required[i], t->required[i].type);
    EXPECT_EQ(nullptr, t->required[i].value);
    EXPECT_EQ(nullptr, t->required[i].name);
    EXPECT_EQ(0u, t->required[i].reserved);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(optional[i], t->optional[i].type);
    EXPECT_EQ(nullptr, t->optional[i].value);
  }
}

TEST(ModuleEntry, CredentialPathIsCopiedReplacedAndKeptOnEmptyText) {
  ModuleUnderTest m;
  ASSERT_TRUE(m.ok());
  auto info = m.fns().getModuleInfo;
  // Returns the pointer that request 4 answers with, not a copy of the text, so a result must not
  // be read once a later path has replaced it.
  auto read = [&] {
    _ModuleRq rq{};
    rq.op = 4;
    EXPECT_EQ(kSecOk, info(&rq));
    return reinterpret_cast<const char*>(rq.outValue);
  };

  // Empty and null texts before any path: still none.
  EXPECT_EQ(kSecOk, m.SetCredPath(""));
  EXPECT_EQ(nullptr, read());
  EXPECT_EQ(kSecOk, m.SetCredPath(nullptr));
  EXPECT_EQ(nullptr, read());

  std::string first = "/tmp/first.cred";
  ASSERT_EQ(kSecOk, m.SetCredPath(first.c_str()));
  const char* stored = read();
  // A null would satisfy the pointer comparison below without proving that a copy exists, so the
  // test stops here on null.
  ASSERT_NE(nullptr, stored);
  EXPECT_STREQ("/tmp/first.cred", stored);
  EXPECT_NE(first.c_str(), stored) << "the module keeps its own copy";
  // The host's text changes after the call; the module must still answer with the path as it was
  // given.
  first.assign("changed by the host afterwards");
  EXPECT_STREQ("/tmp/first.cred", read());

  // The second text replaces the first; the first copy is released (the leak checker of the
  // sanitizer builds sees it otherwise).
  ASSERT_EQ(kSecOk, m.SetCredPath("/tmp/second.cred"));
  EXPECT_STREQ("/tmp/second.cred", read());
  // Empty text succeeds but does not clear a path that is already set.
  EXPECT_EQ(kSecOk, m.SetCredPath(""));
  EXPECT_STREQ("/tmp/second.cred", read());
  EXPECT_STREQ("/tmp/second.cred", m.fns().identify()->credFilePath);

  // Finalisation releases nothing: the path is still there.
  EXPECT_EQ(kSecOk, m.fns().finalize());
  EXPECT_STREQ("/tmp/second.cred", read());
}

// This calls the entry linked into the test, so its answer can be compared with the address of
// unixattrs itself.
TEST(ModuleEntry, ExportedEntryRefusesANullOut) {
  EXPECT_EQ(kSecBadArgument, sechttpEntry(nullptr));
  void* out = nullptr;
  EXPECT_EQ(kSecOk, sechttpEntry(&out));
  EXPECT_EQ(&unixattrs, out);
}

// A reader inside the path lock never sees a released text while request 3 keeps replacing it
// (the sanitizer builds report a use after free otherwise).
TEST(ModuleEntryPathLock, ReadersNeverSeeAReleasedPath) {
  _ModuleRq rq{};
  rq.op = kModuleRqSetCredPath;
  rq.inText = "/initial/path";
  // A path must be in place before the reader starts, since the reader treats a null or empty path
  // as a failure.
  ASSERT_EQ(kSecOk, httpGetModuleInfo(&rq));

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // The callback captures nothing, so the counter reaches it through the context pointer. Its
      // strlen walks the whole text, which makes it touch the memory a wrong release would have
      // freed.
      sechttp::WithCredFilePath(
          [](const char* path, void* ctx) -> void* {
            size_t n = path != nullptr ? strlen(path) : 0;
            EXPECT_GT(n, 0u);
            static_cast<std::atomic<long>*>(ctx)->fetch_add(1);
            return nullptr;
          },
          &reads);
    }
  });
  // Replace the path until the reader has overlapped with many replacements.
  char text[64];
  // Declared outside the loop because the last check needs the final count.
  int i = 0;
  // Runs at least 2000 replacements, then goes on until the reader has counted 2000 reads. The cap
  // of 5000000 ends the loop even if the reader makes no progress.
  for (; i < 2000 || (reads.load() < 2000 && i < 5000000); ++i) {
    snprintf(text, sizeof text, "/path/number/%d", i);
    rq.inText = text;
    ASSERT_EQ(kSecOk, httpGetModuleInfo(&rq));
  }
  stop.store(true);
  // The reader uses the local counter and flag, so it must end before they go out of scope.
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // Handing the pointer out of the lock works here because no other thread is left to replace the
  // path. If the loop ended with i at 2000, the text is "/path/number/1999".
  const char* last = static_cast<const char*>(sechttp::WithCredFilePath(
      [](const char* path, void*) -> void* { return const_cast<char*>(path); }, nullptr));
  EXPECT_EQ("/path/number/" + std::to_string(i - 1), last);
}

// A zero identifier leaves 0x4321 in place, and httpIdentify() returns the address of the shared
// record httpdata.
TEST(ModuleEntryPathLock, ModuleIdIsTheLastAssigned) {
  QSecAuthModule* table = nullptr;
  httpGetSecurityModule(&table, 0x4321);
  EXPECT_EQ(0x4321, sechttp::ModuleId());
  httpGetSecurityModule(&table, 0);
  EXPECT_EQ(0x4321, sechttp::ModuleId());
  EXPECT_EQ(&httpdata, httpIdentify());
}

}  // namespace
