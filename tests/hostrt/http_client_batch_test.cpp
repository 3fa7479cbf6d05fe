// Tests in flight together (HttpDocTestBatch) against scripted loopback servers: a batch gives
// what consecutive HttpDocTest calls give (results, what the response callback is shown,
// cookies in the shared store, and with one test in flight the very same requests), every test
// ends once, the budget ends a batch in time, the per-origin bound holds, an origin's scheme is
// learned once per batch, threads keep to their own shard, and a handle kept for equal settings
// carries nothing of its last test.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/cookie_store.h"
#include "support/routed_site.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// "alice:pw" in Basic form.
constexpr char kAliceBasic[] = "Basic YWxpY2U6cHc=";

// The test's site: routes of its own on a RoutedSite.
class Site : public RoutedSite {
 public:
  Site() { EXPECT_TRUE(started()); }
  void Reply(const std::string& path, int status, std::vector<std::string> headers = {}) {
    On(path,
       [=](const ScriptedRequest& rq) { return ScriptedReply{HttpReply(rq, status, headers)}; });
  }
  void Redirect(const std::string& path, const std::string& location) {
    Reply(path, 302, {"Location: " + location, "Set-Cookie: hop" + path.substr(1) + "=1; Path=/"});
  }
  // Every request so far as "METHOD target [auth]", in arrival order.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    for (const ScriptedRequest& rq : server().Requests()) {
      out.push_back(rq.method + " " + rq.target + (rq.HasHeader("Authorization") ? " auth" : ""));
    }
    return out;
  }
};

// What one test's response callback was shown, in order, as one text per response.
struct Watcher {
  std::vector<std::string> seen;
};

int Record(void* context, const HttpResponseView* v) {
  auto* w = static_cast<Watcher*>(context);
  w->seen.push_back(std::string(v->url) + " " + std::to_string(v->status) + " hop " +
                    std::to_string(v->hop) + " -> " + (v->location ? v->location : "(none)") +
                    "\n" + v->headers);
  return kHttpResponseGoOn;
}

// What a run of a list gave (Outcomes): per test its result and what it showed, and the store's
// cookies.
struct Outcomes {
  std::vector<HttpError> results;
  std::vector<std::vector<std::string>> shown;
  std::vector<uint32_t> elapsedMs;
  int cookies = 0;
};

// The list as consecutive HttpDocTest calls of one client, sharing one store.
Outcomes Consecutive(const std::vector<std::string>& urls, const HttpClientSettings& settings) {
  HttpClientSettings s = settings;
  HttpClientRec* client = nullptr;
  EXPECT_EQ(HttpClientNew(&s, &client), kHttpOk);
  Store store;
  Outcomes run;
  for (const std::string& url : urls) {
    Watcher w;
    HttpTestOptions options = {0, &Record, &w};
    const auto* u = url.empty() ? nullptr : reinterpret_cast<const unsigned char*>(url.c_str());
    run.results.push_back(HttpDocTest(u, client, &store.tree, &store.parser, &options));
    run.shown.push_back(w.seen);
  }
  HttpClientFree(&client);
  run.cookies = store.tree.numCookies;
  return run;
}

// onDone's record: the order the tests ended in, and whether each test's result was already
// written when it was told.
struct DoneLog {
  HttpBatchTest* tests = nullptr;
  std::vector<int32_t> order;
  int mismatches = 0;
};

void OnDone(void* context, int32_t index, HttpError result) {
  auto* d = static_cast<DoneLog*>(context);
  d->order.push_back(index);
  if (d->tests[index].result != result) ++d->mismatches;
}

// The list as one batch of one client, sharing one store. `done` receives onDone's record.
Outcomes Batched(const std::vector<std::string>& urls, const HttpClientSettings& settings,
                 HttpBatchOptions options, DoneLog* done = nullptr) {
  HttpClientSettings s = settings;
  HttpClientRec* client = nullptr;
  EXPECT_EQ(HttpClientNew(&s, &client), kHttpOk);
  Store store;
  std::vector<Watcher> watchers(urls.size());
  std::vector<HttpTestOptions> testOptions(urls.size());
  std::vector<HttpBatchTest> tests(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    testOptions[i] = {0, &Record, &watchers[i]};
    tests[i].url =
        urls[i].empty() ? nullptr : reinterpret_cast<const unsigned char*>(urls[i].c_str());
    tests[i].cookieTree = &store.tree;
    tests[i].parser = &store.parser;
    tests[i].options = &testOptions[i];
    tests[i].result = -1;
  }
  DoneLog ownLog;
  if (done == nullptr) done = &ownLog;
  done->tests = tests.data();
  options.onDone = &OnDone;
  options.context = done;
  EXPECT_EQ(HttpDocTestBatch(client, tests.data(), static_cast<int32_t>(tests.size()), &options),
            kHttpOk);
  HttpClientFree(&client);
  Outcomes run;
  for (size_t i = 0; i < urls.size(); ++i) {
    run.results.push_back(tests[i].result);
    run.shown.push_back(watchers[i].seen);
    run.elapsedMs.push_back(tests[i].elapsedMs);
  }
  run.cookies = store.tree.numCookies;
  return run;
}

HttpBatchOptions InFlight(uint32_t maxInFlight) {
  HttpBatchOptions o;
  memset(&o, 0, sizeof o);
  o.maxInFlight = maxInFlight;
  return o;
}

TEST(HttpClientBatch, GivesWhatConsecutiveTestsGive) {
  Site a, b;
  a.Reply("/ok", 200, {"Set-Cookie: a=1; Path=/"});
  a.Reply("/missing", 404);
  a.Reply("/forbidden", 403);
  a.On("/protected", [](const ScriptedRequest& rq) {
    bool ok = rq.Header("Authorization") == kAliceBasic;
    return ScriptedReply{
        HttpReply(rq, ok ? 200 : 401, {"WWW-Authenticate: Basic realm=\"a\"", "Set-Cookie: p=1"})};
  });
  a.Reply("/refused", 401, {"WWW-Authenticate: Basic realm=\"a\""});
  a.Redirect("/moved", "/ok");
  a.Redirect("/away", b.Url("/there"));
  a.Redirect("/private", b.Url("/login?back=/private"));
  a.Redirect("/loop", "/loop2");
  a.Redirect("/loop2", "/loop");
  a.Reply("/broken", 500);
  b.Reply("/there", 200, {"Set-Cookie: b=1; Path=/"});
  b.Reply("/login?back=/private", 200, {"Content-Type: text/html"});
  ScriptedServer hung([](const ScriptedRequest&) {
    ScriptedReply r;
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(hung.Start(nullptr));

  const std::vector<std::string> urls = {
      a.Url("/ok"),
      a.Url("/missing"),
      a.Url("/forbidden"),
      a.Url("/protected"),
      a.Url("/refused"),
      a.Url("/moved"),
      a.Url("/away"),
      a.Url("/private"),
      a.Url("/loop"),
      a.Url("/broken"),
      hung.Url("/doc"),
      "ftp://127.0.0.1/file",
      "",  // no URL at all
      a.Url("/protected"),
  };
  TestUser alice("alice", "pw");
  HttpClientSettings settings = SettingsFor(&alice);
  settings.timeoutSeconds = 1;  // the hung server's test ends after a second

  HttpClientForgetOrigins();
  const size_t aBefore = a.server().RequestCount(), bBefore = b.server().RequestCount();
  const Outcomes want = Consecutive(urls, settings);
  const std::vector<std::string> aLog = a.Log(), bLog = b.Log();
  const std::vector<HttpError> expected = {kHttpOk,
                                           kHttpErrNotFound,
                                           kHttpErrStatus,
                                           kHttpOk,
                                           kHttpErrRefused,
                                           kHttpOk,
                                           kHttpOk,
                                           kHttpOk,
                                           kHttpErrRedirect,
                                           kHttpErrStatus,
                                           kHttpErrTimeout,
                                           kHttpErrBadUrl,
                                           kHttpErrBadArgument,
                                           kHttpOk};
  ASSERT_EQ(want.results, expected) << "the consecutive run itself";
  EXPECT_GE(want.cookies, 4);

  for (uint32_t maxInFlight : {1u, 16u}) {
    SCOPED_TRACE("maxInFlight " + std::to_string(maxInFlight));
    HttpClientForgetOrigins();
    const size_t aStart = a.server().RequestCount(), bStart = b.server().RequestCount();
    DoneLog done;
    const Outcomes got = Batched(urls, settings, InFlight(maxInFlight), &done);
    EXPECT_EQ(got.results, want.results);
    for (size_t i = 0; i < urls.size(); ++i) {
      SCOPED_TRACE(urls[i]);
      EXPECT_EQ(got.shown[i], want.shown[i]);
    }
    EXPECT_EQ(got.cookies, want.cookies) << "every hop's cookies reach the shared store";
    // Each test ends once, and its result is written before onDone hears of it.
    std::vector<int32_t> order = done.order;
    std::sort(order.begin(), order.end());
    std::vector<int32_t> all(urls.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int32_t>(i);
    EXPECT_EQ(order, all);
    EXPECT_EQ(done.mismatches, 0);
    EXPECT_GE(got.elapsedMs[10], 900u) << "the hung server's test waited for its time-out";
    if (maxInFlight == 1) {
      EXPECT_EQ(done.order, all) << "one after another, in order";
      // The very requests of the consecutive run, in the same order.
      std::vector<std::string> aNow = a.Log(), bNow = b.Log();
      EXPECT_EQ(std::vector<std::string>(aNow.begin() + aStart, aNow.end()),
                std::vector<std::string>(aLog.begin() + aBefore, aLog.end()));
      EXPECT_EQ(std::vector<std::string>(bNow.begin() + bStart, bNow.end()),
                std::vector<std::string>(bLog.begin() + bBefore, bLog.end()));
    }
  }
}

TEST(HttpClientBatch, ArgumentsAndEmptyBatches) {
  HttpClientSettings s = SettingsFor(nullptr);
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  HttpBatchTest test;
  memset(&test, 0, sizeof test);
  test.result = -1;
  EXPECT_EQ(HttpDocTestBatch(nullptr, &test, 1, nullptr), kHttpErrBadArgument);
  EXPECT_EQ(HttpDocTestBatch(client, nullptr, 1, nullptr), kHttpErrBadArgument);
  EXPECT_EQ(HttpDocTestBatch(client, &test, -1, nullptr), kHttpErrBadArgument);
  EXPECT_EQ(test.result, -1) << "nothing ran, nothing written";
  EXPECT_EQ(HttpDocTestBatch(client, nullptr, 0, nullptr), kHttpOk);
  EXPECT_EQ(HttpDocTestBatch(client, &test, 1, nullptr), kHttpOk);  // null options: defaults
  EXPECT_EQ(test.result, kHttpErrBadArgument) << "a test without a URL, as HttpDocTest answers";
  HttpClientFree(&client);
}

// A server that never answers, a budget well below every time-out: the batch returns within the
// budget and its grace, and every test, running or never started, ends with a time-out.
// How late a loaded machine may run a woken thread, beyond what the batch itself promises.
constexpr long kSchedulingSlackMs = 400;

TEST(HttpClientBatch, BudgetEndsEveryUnfinishedTestInTime) {
  ScriptedServer hung([](const ScriptedRequest&) {
    ScriptedReply r;
    r.hang = true;
    return r;
  });
  ASSERT_TRUE(hung.Start(nullptr));
  Site quick;
  quick.Reply("/doc", 200);
  struct Case {
    const char* name;
    uint32_t budgetMs;
    uint32_t maxInFlight;
    int hungTests;
    int quickTests;  // listed first
  } cases[] = {
      {"every test in flight", 300, 16, 8, 0},
      {"most tests never start", 300, 4, 20, 0},
      {"quick tests end before, hung ones at the budget", 400, 3, 6, 5},
      {"one in flight", 200, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientForgetOrigins();
    std::vector<std::string> urls;
    for (int i = 0; i < c.quickTests; ++i) urls.push_back(quick.Url("/doc"));
    for (int i = 0; i < c.hungTests; ++i) urls.push_back(hung.Url("/doc"));
    HttpClientSettings settings = SettingsFor(nullptr);
    settings.timeoutSeconds = 30;
    HttpBatchOptions options = InFlight(c.maxInFlight);
    options.budgetMs = c.budgetMs;
    const size_t requestsBefore = hung.RequestCount();
    DoneLog done;
    const Clock::time_point begin = Clock::now();
    const Outcomes got = Batched(urls, settings, options, &done);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    // The grace is the batch's own; a loaded machine (the suite runs in parallel, sanitizers)
    // may wake the caller later than that.
    EXPECT_LE(tookMs, c.budgetMs + hostrt::kBatchGraceMs + kSchedulingSlackMs);
    // Not before it either, but for the milliseconds the time-outs are cut down to.
    EXPECT_GE(tookMs + 5, c.budgetMs);
    for (size_t i = 0; i < urls.size(); ++i) {
      SCOPED_TRACE(i);
      bool quickOne = static_cast<int>(i) < c.quickTests;
      EXPECT_EQ(got.results[i], quickOne ? kHttpOk : kHttpErrTimeout);
      EXPECT_LE(got.elapsedMs[i], c.budgetMs + hostrt::kBatchGraceMs + kSchedulingSlackMs);
    }
    EXPECT_EQ(done.order.size(), urls.size());
    EXPECT_EQ(done.mismatches, 0);
    EXPECT_LE(hung.RequestCount() - requestsBefore, c.maxInFlight) << "nothing started twice";
  }
}

// A server that counts the requests it is answering at once; each answer takes a while, so
// that tests in flight together overlap.
class Counting {
 public:
  explicit Counting(int delayMs)
      : delayMs_(delayMs), server_([this](const ScriptedRequest& rq) { return Answer(rq); }) {
    EXPECT_TRUE(server_.Start(nullptr));
  }
  // Tests that go on elsewhere: /hop sends the test to `url`.
  void HopTo(const std::string& url) { hop_ = url; }
  int peak() const { return peak_.load(); }
  ScriptedServer& server() { return server_; }

 private:
  ScriptedReply Answer(const ScriptedRequest& rq) {
    int now = ++busy_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
    --busy_;
    if (rq.target == "/hop") return {HttpReply(rq, 302, {"Location: " + hop_})};
    return {HttpReply(rq, 200)};
  }
  int delayMs_;
  std::string hop_;
  std::atomic<int> busy_{0};
  std::atomic<int> peak_{0};
  ScriptedServer server_;
};

TEST(HttpClientBatch, KeepsToTheBoundOfConnectionsPerOrigin) {
  struct Case {
    const char* name;
    uint32_t maxPerOrigin;
    bool viaHop;  // every test starts at another origin and is sent on to the counted one
  } cases[] = {
      {"one", 1, false},
      {"two", 2, false},
      {"five", 5, false},
      {"two, reached by a redirect", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counting target(60);
    Counting start(0);
    start.HopTo(target.server().Url("/doc"));
    std::vector<std::string> urls(
        12, c.viaHop ? start.server().Url("/hop") : target.server().Url("/doc"));
    HttpBatchOptions options = InFlight(16);
    options.maxPerOrigin = c.maxPerOrigin;
    const Outcomes got = Batched(urls, SettingsFor(nullptr), options);
    EXPECT_EQ(got.results, std::vector<HttpError>(urls.size(), kHttpOk));
    EXPECT_EQ(target.peak(), static_cast<int>(c.maxPerOrigin)) << "at the bound, never past it";
    EXPECT_LE(target.server().ConnectionCount(), static_cast<int>(c.maxPerOrigin));
    EXPECT_LE(start.peak(), static_cast<int>(c.maxPerOrigin));
  }
}

// A repository that challenges (Basic or Digest, a new nonce each time) or refuses HEAD; `cost`
// counts the answers a client pays for not knowing the origin yet (401s, or 405s to HEAD).
class Learning {
 public:
  enum Kind { kBasic, kDigest, kHeadRefused };
  explicit Learning(Kind kind)
      : kind_(kind), server_([this](const ScriptedRequest& rq) { return Answer(rq); }) {
    EXPECT_TRUE(server_.Start(nullptr));
  }
  int cost() const { return cost_.load(); }
  std::string Url(int i) const { return server_.Url("/doc" + std::to_string(i)); }

 private:
  ScriptedReply Answer(const ScriptedRequest& rq) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string auth = rq.Header("Authorization");
    if (kind_ == kHeadRefused) {
      if (rq.method == "HEAD") {
        ++cost_;
        return {HttpReply(rq, 405)};
      }
      return {HttpReply(rq, 206)};
    }
    // The Digest answer's response is not verified: a Digest header for alice is accepted.
    bool ok = kind_ == kBasic ? auth == kAliceBasic
                              : auth.rfind("Digest ", 0) == 0 &&
                                    auth.find("username=\"alice\"") != std::string::npos;
    if (ok) return {HttpReply(rq, 200)};
    const int n = ++cost_;
    return {HttpReply(rq, 401,
                      {kind_ == kBasic ? "WWW-Authenticate: Basic realm=\"R\""
                                       : "WWW-Authenticate: Digest realm=\"R\", nonce=\"n" +
                                             std::to_string(n) + "\", qop=\"auth\""})};
  }
  Kind kind_;
  std::atomic<int> cost_{0};
  ScriptedServer server_;
};

TEST(HttpClientBatch, AnOriginIsLearnedOncePerBatch) {
  struct Case {
    const char* name;
    Learning::Kind kind;
  } cases[] = {
      {"Basic: one challenge", Learning::kBasic},
      {"Digest: a nonce per test in flight", Learning::kDigest},
      {"HEAD refused once", Learning::kHeadRefused},
  };
  constexpr int kTests = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestUser alice("alice", "pw");
    int consecutiveCost = 0;
    {
      HttpClientForgetOrigins();
      Learning repo(c.kind);
      std::vector<std::string> urls;
      for (int i = 0; i < kTests; ++i) urls.push_back(repo.Url(i));
      EXPECT_EQ(Consecutive(urls, SettingsFor(&alice)).results,
                std::vector<HttpError>(kTests, kHttpOk));
      consecutiveCost = repo.cost();
    }
    HttpClientForgetOrigins();
    Learning repo(c.kind);
    std::vector<std::string> urls;
    for (int i = 0; i < kTests; ++i) urls.push_back(repo.Url(i));
    const Outcomes got = Batched(urls, SettingsFor(&alice), InFlight(16));
    EXPECT_EQ(got.results, std::vector<HttpError>(kTests, kHttpOk));
    EXPECT_EQ(consecutiveCost, 1) << "every later test answered at once";
    if (c.kind != Learning::kDigest) {
      EXPECT_EQ(repo.cost(), consecutiveCost) << "no more than consecutive tests pay";
      continue;
    }
    // A Digest nonce serves one request at a time, so tests in flight together each need one:
    // a challenge per test in flight at most, however long the list, and the nonces kept serve
    // the next batch.
    std::vector<std::string> longer;
    for (int i = 0; i < 3 * kTests; ++i) longer.push_back(repo.Url(i));
    EXPECT_EQ(Batched(longer, SettingsFor(&alice), InFlight(kTests)).results,
              std::vector<HttpError>(longer.size(), kHttpOk));
    EXPECT_LE(repo.cost(), kTests) << "a challenge per test in flight, over both batches";
  }
  // An origin already known is not held back: its tests start together at once.
  TestUser alice("alice", "pw");
  HttpClientForgetOrigins();
  Learning repo(Learning::kBasic);
  ASSERT_EQ(Consecutive({repo.Url(0)}, SettingsFor(&alice)).results[0], kHttpOk);
  std::vector<std::string> urls;
  for (int i = 0; i < kTests; ++i) urls.push_back(repo.Url(i));
  EXPECT_EQ(Batched(urls, SettingsFor(&alice), InFlight(16)).results,
            std::vector<HttpError>(kTests, kHttpOk));
  EXPECT_EQ(repo.cost(), 1);
}

// ---- Shards -----------------------------------------------------------------------------------

HttpClientCacheInfo ShardInfo(int32_t shard) {
  HttpClientCacheInfo info{};
  HttpClientGetShardCacheInfo(shard, &info);
  return info;
}

TEST(HttpClientShards, ThreadsKeepToTheirOwnShardAndHandlesGoBackToIt) {
  Site site;
  site.Reply("/doc", 200);
  const std::string url = site.Url("/doc");
  const int32_t mine = HttpClientCallerShard();
  ASSERT_GE(mine, 0);
  ASSERT_LT(mine, static_cast<int32_t>(hostrt::kShareShards));
  EXPECT_EQ(HttpClientCallerShard(), mine) << "kept";

  // Another thread gets another shard, takes a handle from it and a batch's handles from it.
  int32_t theirs = -1;
  HttpClientRec* held = nullptr;
  HttpClientSettings s = SettingsFor(nullptr);
  const HttpClientCacheInfo mineBefore = ShardInfo(mine);
  std::thread([&] {
    theirs = HttpClientCallerShard();
    const HttpClientCacheInfo before = ShardInfo(theirs);
    ASSERT_EQ(HttpClientNew(&s, &held), kHttpOk);
    ASSERT_EQ(HttpOpen(held), kHttpOk);
    const Outcomes got = Batched(std::vector<std::string>(8, url), s, InFlight(4));
    EXPECT_EQ(got.results, std::vector<HttpError>(8, kHttpOk));
    const HttpClientCacheInfo after = ShardInfo(theirs);
    // Four slots and the held handle, all out of this thread's shard; the slots' came back.
    EXPECT_LE(after.handlesCreated - before.handlesCreated, 5u);
    EXPECT_GE(after.handlesPooled, 4u);
  }).join();
  EXPECT_NE(theirs, mine);
  HttpClientCacheInfo mineAfter = ShardInfo(mine);
  EXPECT_EQ(mineAfter.handlesCreated, mineBefore.handlesCreated);
  EXPECT_EQ(mineAfter.handlesPooled, mineBefore.handlesPooled);

  // The held handle is freed here, yet goes back to the shard it came from.
  const size_t theirsPooled = ShardInfo(theirs).handlesPooled;
  HttpClientFree(&held);
  EXPECT_EQ(ShardInfo(theirs).handlesPooled, theirsPooled + 1);
  EXPECT_EQ(ShardInfo(mine).handlesPooled, mineBefore.handlesPooled);

  // The process-wide figures are the shards' sums; a shard out of range has none.
  HttpClientCacheInfo total{};
  HttpClientGetCacheInfo(&total);
  uint64_t created = 0, pooled = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(hostrt::kShareShards); ++i) {
    created += ShardInfo(i).handlesCreated;
    pooled += ShardInfo(i).handlesPooled;
  }
  EXPECT_EQ(total.handlesCreated, created);
  EXPECT_EQ(total.handlesPooled, pooled);
  for (int32_t out : {-1, static_cast<int32_t>(hostrt::kShareShards)}) {
    EXPECT_EQ(ShardInfo(out).handlesCreated, 0u);
    EXPECT_EQ(ShardInfo(out).handlesPooled, 0u);
  }
}

// More threads than shards: two of them share one, and their batches to one origin hold more
// connections together than one batch may. Neither waits for the other's connections.
TEST(HttpClientShards, BatchesOfThreadsOnOneShardDoNotWaitForEachOther) {
  Counting repo(30);
  const std::string url = repo.server().Url("/doc");
  constexpr int kThreads = static_cast<int>(hostrt::kShareShards) + 1;
  constexpr int kTests = 16;
  std::vector<int32_t> shards(kThreads, -1);
  std::vector<std::vector<HttpError>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      shards[t] = HttpClientCallerShard();
      HttpBatchOptions options = InFlight(kTests);
      options.budgetMs = 20000;
      results[t] =
          Batched(std::vector<std::string>(kTests, url), SettingsFor(nullptr), options).results;
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int32_t> distinct = shards;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_LT(distinct.size(), shards.size()) << "two threads share a shard";
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], std::vector<HttpError>(kTests, kHttpOk));
  }
}

// ---- Handles kept between tests ---------------------------------------------------------------

// Tests one after another on this thread, so the shard's pool hands the same handle back each
// time: what the server sees of each test is what its own settings say, never the last test's.
TEST(HttpClientHandles, AHandleKeptForEqualSettingsCarriesNothingOfTheLastTest) {
  Site site;
  site.On("/doc", [](const ScriptedRequest& rq) {
    return ScriptedReply{HttpReply(rq, 200, {"X-Agent: " + rq.Header("User-Agent")})};
  });
  ScriptedServer proxy([](const ScriptedRequest& rq) {
    return ScriptedReply{HttpReply(rq, rq.target.rfind("http://", 0) == 0 ? 200 : 400)};
  });
  ASSERT_TRUE(proxy.Start(nullptr));
  const std::string via = proxy.Origin();
  const std::string agentA = "agent-a/1", agentB = "agent-b/2";
  struct Case {
    const char* name;
    const std::string* agent;  // null: the default
    bool viaProxy;
    std::string want;  // User-Agent the site saw; "" when the request went to the proxy
  } cases[] = {
      {"agent a", &agentA, false, "agent-a/1"},
      {"agent a again: the kept set-up", &agentA, false, "agent-a/1"},
      {"agent b", &agentB, false, "agent-b/2"},
      {"the default agent", nullptr, false, "sechttp-hostrt/0.1"},
      {"through the proxy", nullptr, true, ""},
      {"direct again", nullptr, false, "sechttp-hostrt/0.1"},
  };
  HttpClientCacheInfo before{}, after{};
  HttpClientGetCacheInfo(&before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings s = SettingsFor(nullptr);
    if (c.agent != nullptr) s.userAgent = reinterpret_cast<QWord>(c.agent->c_str());
    if (c.viaProxy) s.proxy = reinterpret_cast<QWord>(via.c_str());
    const size_t siteBefore = site.server().RequestCount();
    const size_t proxyBefore = proxy.RequestCount();
    EXPECT_EQ(CheckUrl(site.Url("/doc"), s), kHttpOk);
    EXPECT_EQ(proxy.RequestCount() - proxyBefore, c.viaProxy ? 1u : 0u);
    EXPECT_EQ(site.server().RequestCount() - siteBefore, c.viaProxy ? 0u : 1u);
    if (!c.viaProxy) {
      EXPECT_EQ(site.server().Requests().back().Header("User-Agent"), c.want);
    }
  }
  HttpClientGetCacheInfo(&after);
  EXPECT_LE(after.handlesCreated - before.handlesCreated, 1u) << "one handle served every test";
}

// The Digest nonces a user's tests got from the server serve that user's later tests only: on
// one kept handle, another user's test starts without any, and each user answers with nonces
// of challenges met in their own tests.
TEST(HttpClientHandles, NoUsersDigestStateReachesTheNextTest) {
  struct Seen {
    std::mutex lock;
    std::vector<std::string> auth;  // Authorization of every request, "" for none
    int nonces = 0;                 // challenges sent, each with a nonce of its own
  } seen;
  ScriptedServer repo([&seen](const ScriptedRequest& rq) {
    std::string auth = rq.Header("Authorization");
    std::lock_guard<std::mutex> g(seen.lock);
    seen.auth.push_back(auth);
    if (auth.rfind("Digest ", 0) == 0) return ScriptedReply{HttpReply(rq, 200)};
    return ScriptedReply{HttpReply(rq, 401,
                                   {"WWW-Authenticate: Digest realm=\"R\", nonce=\"nonce-" +
                                    std::to_string(++seen.nonces) + "\", qop=\"auth\""})};
  });
  ASSERT_TRUE(repo.Start(nullptr));
  HttpClientForgetOrigins();
  TestUser alice("alice", "pw");
  TestUser bob("bob", "pw");
  auto nonceOf = [](const std::string& auth) {
    size_t at = auth.find("nonce=\"");
    return at == std::string::npos ? std::string() : auth.substr(at, auth.find('"', at + 7) - at);
  };
  struct Case {
    TestUser* user;
    bool firstCarriesANonce;  // the test's first request answers with a nonce kept before
  } cases[] = {{&alice, false}, {&bob, false}, {&alice, true}, {&bob, true}};
  std::map<std::string, std::string> userOfNonce;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user->name);
    size_t first;
    {
      std::lock_guard<std::mutex> g(seen.lock);
      first = seen.auth.size();
    }
    EXPECT_EQ(CheckUrl(repo.Url("/doc"), c.user), kHttpOk);
    std::lock_guard<std::mutex> g(seen.lock);
    ASSERT_GT(seen.auth.size(), first);
    EXPECT_EQ(!seen.auth[first].empty(), c.firstCarriesANonce);
    for (size_t i = first; i < seen.auth.size(); ++i) {
      if (seen.auth[i].empty()) continue;
      EXPECT_NE(seen.auth[i].find("username=\"" + c.user->name + "\""), std::string::npos);
      const std::string& owner =
          userOfNonce.emplace(nonceOf(seen.auth[i]), c.user->name).first->second;
      EXPECT_EQ(owner, c.user->name) << "a nonce answered for another user";
    }
  }
  EXPECT_EQ(userOfNonce.size(), 2u) << "one nonce each, kept from test to test";
}

// libcurl answers a Digest challenge the client does not answer itself (here an algorithm it
// does not compute) inside one request by asking again: the request it repeats must be this one,
// not the handle's request before (an earlier hop of the test, or an earlier test the kept handle
// served).
TEST(HttpClientHandles, LibcurlsOwnRetryRepeatsTheRequestItAnswers) {
  ScriptedServer repo([](const ScriptedRequest& rq) {
    if (rq.target == "/start") return ScriptedReply{HttpReply(rq, 302, {"Location: /doc"})};
    if (rq.target == "/public") return ScriptedReply{HttpReply(rq, 200)};
    if (rq.Header("Authorization").rfind("Digest ", 0) == 0) {
      return ScriptedReply{HttpReply(rq, rq.target == "/doc" ? 200 : 404)};
    }
    return ScriptedReply{HttpReply(rq, 401,
                                   {"WWW-Authenticate: Digest realm=\"R\", nonce=\"n0nce\", "
                                    "qop=\"auth\", algorithm=SHA-512-256"})};
  });
  ASSERT_TRUE(repo.Start(nullptr));
  Site plain;
  plain.Reply("/doc", 200);
  TestUser alice("alice", "pw");
  struct Case {
    const char* name;
    std::string before;  // a test the handle serves first ("" for none)
    std::string path;
  } cases[] = {
      {"after a redirect hop", "", "/start"},
      {"after another test on the kept handle", plain.Url("/doc"), "/doc"},
      {"after another test of the same origin", repo.Url("/public"), "/doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientForgetOrigins();
    // The origin's Digest is learned first, so the test sends it at once and libcurl, without
    // a nonce yet, probes and repeats the request itself.
    ASSERT_EQ(CheckUrl(repo.Url("/doc"), &alice), kHttpOk);
    if (!c.before.empty()) {
      ASSERT_EQ(CheckUrl(c.before, SettingsFor(&alice)), kHttpOk);
    }
    const size_t first = repo.RequestCount();
    EXPECT_EQ(CheckUrl(repo.Url(c.path), &alice), kHttpOk);
    auto rq = repo.Requests();
    ASSERT_GE(rq.size(), first + 2);
    EXPECT_EQ(rq.back().target, "/doc");
    EXPECT_NE(rq.back().Header("Authorization").find("uri=\"/doc\""), std::string::npos)
        << rq.back().Header("Authorization");
  }
}

}  // namespace
}  // namespace sechttp::testsupport
