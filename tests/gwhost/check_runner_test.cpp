// Check runner: decisions delivered through the module's sink land in the outcome of the user
// whose check is running, at the URL's index across batches, whatever order they come in, and
// nowhere else; a module without decisions leaves them unknown; the module's log line of a
// failed login lands with its user and the log goes on to its stream. Driven through a fake
// function table, since the point is the host's side of the sink and the log: which thread,
// which batch, which index.
#include "tools/gwhost/check_runner.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/host_services.h"
#include "hostrt/diag_control.h"

namespace gwhost {
namespace {

// The fake module: one process-wide sink, as the real module keeps.
QSecDecisionSink gSink = {nullptr, nullptr};
int gSinkAnswer = kAnswerOk;  // what request 5 answers

int FakeInitialize() { return 0; }
int FakeFinalize() { return 0; }
QSecModuleIden* FakeIdentify() { return nullptr; }

int FakeModuleInfo(_ModuleRq* rq) {
  if (rq->op != kModuleRqSetDecisionSink) return kAnswerBadArgument;
  if (gSinkAnswer != kAnswerOk) return gSinkAnswer;
  memcpy(&gSink, rq->inText, sizeof gSink);  // copied, as the module does
  return kAnswerOk;
}

// Users from this repository id on are refused, with the module's level-1 line.
constexpr uint32_t kFirstRefusedUser = 100;
// This one logs a failed first step but then logs in.
constexpr uint32_t kRecoveringUser = 50;

// Logs as the module does: only what the host's level admits.
void FakeLog(int level, const char* unit, const std::string& text) {
  if (gDiagInfo.logLevel >= level) QDiagLogEx(0, level, unit, 1, text.c_str());
}

// Host-owned certificates come in filled by the runner; the repository id names the user.
int FakeAuthenticate(QSecCredential* /*cred*/, QSecCertificate** certOut) {
  if (*certOut == nullptr) return -80;
  const uint32_t user = (*certOut)->reposId;
  const std::string at = "http://h/login/" + std::to_string(user);
  if (user == kRecoveringUser) {
    FakeLog(kLogLevelFailure, "ugw_sec", "Login at " + at + " failed: time-out (status 0)");
    return 0;
  }
  if (user < kFirstRefusedUser) return 0;
  // Lines around the login's own that are not it: a step (level 2), another unit's failure.
  FakeLog(kLogLevelDetail, "ugw_sec", "Login step at " + at + " failed: login form refused");
  FakeLog(kLogLevelFailure, "hostrt_http", "Request to " + at + " failed");
  FakeLog(kLogLevelFailure, "ugw_sec",
          "Login at " + at + " failed: login form refused (status 200)");
  FakeLog(kLogLevelFailure, "ugw_sec", "Login at " + at + " failed: a second line");
  return -80;
}

void Deliver(const QSecCertificate* cert, const QSecAcObject* object, int32_t index,
             const QSecDecision& d) {
  if (gSink.fn != nullptr) gSink.fn(gSink.context, cert, object, index, &d);
}

// Whether the fake reports a batch's decisions in a shuffled order, as tests in flight end, and
// each a second time afterwards.
bool gShuffle = false;

// URL "http://h/N": verdict N % 4, visible bit for verdict 0, the reason naming user and URL.
int FakeCheckAccess(QSecCertificate* cert, QSecAcObject* object, unsigned char* bits) {
  const char** urls = static_cast<const char**>(object->data);
  std::vector<int32_t> order(static_cast<size_t>(object->count));
  for (int32_t i = 0; i < object->count; ++i) order[static_cast<size_t>(i)] = i;
  if (gShuffle) {
    std::mt19937 rng(static_cast<uint32_t>(cert->reposId) * 7919u +
                     static_cast<uint32_t>(atoi(urls[0] + 9)));
    std::shuffle(order.begin(), order.end(), rng);
  }
  for (int32_t i : order) {
    int n = atoi(urls[i] + strlen("http://h/"));
    std::string reason = "user " + std::to_string(cert->reposId) + " " + urls[i];
    std::string finalUrl = std::string(urls[i]) + "/final";
    QSecDecision d{};
    d.verdict = n % 4;
    d.reason = 100 + n;
    d.status = 200 + n;
    d.rule = n % 2 == 0 ? -1 : n;
    d.elapsedMs = static_cast<uint32_t>(n);
    d.requests = static_cast<uint32_t>(n % 3);
    d.reasonText = reason.c_str();
    d.finalUrl = finalUrl.c_str();
    if (d.verdict == kDecisionVisible) bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    Deliver(cert, object, i, d);
  }
  // Noise the runner must drop: an index past the batch, a negative one, another object, and
  // in shuffled runs a second decision for every document.
  QSecDecision stray{};
  stray.verdict = kDecisionDenied;
  stray.reasonText = "stray";
  stray.finalUrl = "";
  Deliver(cert, object, object->count, stray);
  Deliver(cert, object, -1, stray);
  QSecAcObject other = *object;
  Deliver(cert, &other, 0, stray);
  if (gShuffle) {
    for (int32_t i = 0; i < object->count; ++i) Deliver(cert, object, i, stray);
  }
  return 0;
}

// A decision outside any check must be dropped too.
int FakeRelease(QSecAcObject* object) {
  QSecDecision stray{};
  stray.reasonText = "after the check";
  stray.finalUrl = "";
  Deliver(nullptr, object, 0, stray);
  return 0;
}

const QSecAuthModule kFake = {FakeInitialize,   FakeModuleInfo,  FakeIdentify, FakeFinalize,
                              FakeAuthenticate, FakeCheckAccess, FakeRelease,  nullptr};

std::vector<std::string> UrlTexts(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("http://h/" + std::to_string(i));
  return out;
}

void ExpectDecisionsOf(const UserOutcome& o, uint32_t user, const std::vector<std::string>& urls) {
  ASSERT_EQ(o.decisions.size(), urls.size());
  ASSERT_EQ(o.visible.size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    const UrlDecision& d = o.decisions[i];
    ASSERT_TRUE(d.known);
    int n = static_cast<int>(i);
    EXPECT_EQ(d.verdict, n % 4);
    EXPECT_EQ(d.reason, 100 + n);
    EXPECT_EQ(d.status, 200 + n);
    EXPECT_EQ(d.rule, n % 2 == 0 ? -1 : n);
    EXPECT_EQ(d.elapsedMs, static_cast<uint32_t>(n));
    EXPECT_EQ(d.requests, static_cast<uint32_t>(n % 3));
    EXPECT_EQ(d.reasonText, "user " + std::to_string(user) + " " + urls[i]);
    EXPECT_EQ(d.finalUrl, urls[i] + "/final");
    EXPECT_EQ(o.visible[i], n % 4 == 0 ? 1 : 0);
  }
  EXPECT_EQ(o.decided, urls.size());
}

TEST(CheckRunner, DecisionsLandAtTheirUrlAcrossBatches) {
  gSinkAnswer = kAnswerOk;
  ASSERT_EQ(InstallDecisionSink(&kFake), kAnswerOk);
  // Batches of 64, 64 and 2: an index within a later batch is not the URL's index.
  const std::vector<std::string> urls = UrlTexts(2 * kCheckBatch + 2);
  std::vector<const char*> ptrs;
  for (const std::string& u : urls) ptrs.push_back(u.c_str());
  UserJob job{"u7", nullptr, 7};
  UserOutcome o = RunUser(&kFake, job, ptrs, nullptr);
  ASSERT_EQ(o.authResult, 0);
  EXPECT_EQ(o.checked, urls.size());
  ExpectDecisionsOf(o, 7, urls);
  gSink = {nullptr, nullptr};
}

TEST(CheckRunner, UsersOnThreadsKeepTheirOwnDecisions) {
  gSinkAnswer = kAnswerOk;
  ASSERT_EQ(InstallDecisionSink(&kFake), kAnswerOk);
  const std::vector<std::string> urls = UrlTexts(kCheckBatch + 9);
  std::vector<const char*> ptrs;
  for (const std::string& u : urls) ptrs.push_back(u.c_str());
  std::vector<UserJob> jobs;
  for (uint32_t user = 1; user <= 8; ++user) jobs.push_back({"u", nullptr, user});
  std::vector<UserOutcome> outcomes = RunUsers(&kFake, jobs, ptrs, 4, nullptr);
  ASSERT_EQ(outcomes.size(), jobs.size());
  for (size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE("user " + std::to_string(jobs[j].reposId));
    ExpectDecisionsOf(outcomes[j], jobs[j].reposId, urls);
  }
  gSink = {nullptr, nullptr};
}

TEST(CheckRunner, AModuleWithoutDecisionsLeavesThemUnknown) {
  gSink = {nullptr, nullptr};
  gSinkAnswer = kAnswerBadArgument;
  EXPECT_EQ(InstallDecisionSink(&kFake), kAnswerBadArgument);
  const std::vector<std::string> urls = UrlTexts(5);
  std::vector<const char*> ptrs;
  for (const std::string& u : urls) ptrs.push_back(u.c_str());
  UserOutcome o = RunUser(&kFake, {"u", nullptr, 3}, ptrs, nullptr);
  ASSERT_EQ(o.decisions.size(), urls.size());
  for (const UrlDecision& d : o.decisions) EXPECT_FALSE(d.known);
  // The bits still count.
  EXPECT_EQ(o.visibleCount, 2u);  // URLs 0 and 4
  gSinkAnswer = kAnswerOk;
}

// Records each OnDecision call with what the outcome held for that URL at that moment.
class DecisionRecorder : public ResultSink {
 public:
  struct Call {
    std::string label;
    size_t index;
    bool known;
    std::string reasonText;
    size_t decided;  // outcome.decided at the call
  };
  void OnAuthenticated(const UserOutcome&) override {}
  void OnDecision(const UserOutcome& o, size_t index) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back(
        {o.label, index, o.decisions[index].known, o.decisions[index].reasonText, o.decided});
  }
  void OnBatch(const UserOutcome&, const std::vector<const char*>&, size_t, size_t) override {}
  void OnDone(const UserOutcome&) override {}

  std::mutex mu_;
  std::vector<Call> calls;  // guarded by mu_
};

TEST(CheckRunner, DecisionsInAnyOrderAreFiledByIndexAndReportedOnceEach) {
  gSinkAnswer = kAnswerOk;
  ASSERT_EQ(InstallDecisionSink(&kFake), kAnswerOk);
  gShuffle = true;
  const std::vector<std::string> urls = UrlTexts(2 * kCheckBatch + 5);
  std::vector<const char*> ptrs;
  for (const std::string& u : urls) ptrs.push_back(u.c_str());
  std::vector<UserJob> jobs;
  for (uint32_t user = 1; user <= 4; ++user)
    jobs.push_back({"u" + std::to_string(user), nullptr, user});
  DecisionRecorder recorder;
  std::vector<UserOutcome> outcomes = RunUsers(&kFake, jobs, ptrs, 4, &recorder);
  gShuffle = false;
  gSink = {nullptr, nullptr};

  // The second decision of each document changed nothing.
  for (size_t j = 0; j < jobs.size(); ++j) {
    SCOPED_TRACE("user " + std::to_string(jobs[j].reposId));
    ExpectDecisionsOf(outcomes[j], jobs[j].reposId, urls);
  }
  ASSERT_EQ(recorder.calls.size(), jobs.size() * urls.size());
  for (const UserJob& job : jobs) {
    SCOPED_TRACE(job.label);
    std::vector<size_t> seen;
    size_t decided = 0;
    for (const DecisionRecorder::Call& c : recorder.calls) {
      if (c.label != job.label) continue;
      // The decision is in place when the sink hears of it, and counted.
      EXPECT_TRUE(c.known);
      EXPECT_EQ(c.reasonText, "user " + std::to_string(job.reposId) + " " + urls[c.index]);
      EXPECT_EQ(c.decided, ++decided);
      seen.push_back(c.index);
    }
    // Every URL once, and not in list order.
    std::vector<size_t> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(sorted.size(), urls.size());
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_EQ(sorted[i], i);
    EXPECT_NE(seen, sorted);
  }
}

// A temporary file's whole text.
std::string ReadAll(FILE* f) {
  fflush(f);
  rewind(f);
  std::string text;
  char buf[512];
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  return text;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CheckRunner, AFailedLoginKeepsTheModulesLineAndTheLogGoesOn) {
  gSinkAnswer = kAnswerOk;
  ASSERT_EQ(InstallDecisionSink(&kFake), kAnswerOk);
  const std::vector<std::string> urls = UrlTexts(3);
  std::vector<const char*> ptrs;
  for (const std::string& u : urls) ptrs.push_back(u.c_str());
  std::vector<UserJob> jobs;
  for (uint32_t user :
       {1u, kFirstRefusedUser, kRecoveringUser, kFirstRefusedUser + 1, 2u, kFirstRefusedUser + 2}) {
    jobs.push_back({"u" + std::to_string(user), nullptr, user});
  }
  struct Case {
    const char* name;
    int level;      // the host's log level
    bool detail;    // level-2 lines reach the log
    bool failures;  // level-1 lines reach the log
  } cases[] = {
      {"log at failures", kLogLevelFailure, false, true},
      {"log at detail", kLogLevelDetail, true, true},
      // The reason is still known with the log off, and nothing is written.
      {"log off", kLogLevelOff, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* log = tmpfile();
    ASSERT_NE(log, nullptr);
    QDiagSetLevel(c.level);
    std::vector<UserOutcome> outcomes;
    {
      LoginFailureCapture capture(log);
      outcomes = RunUsers(&kFake, jobs, ptrs, 3, nullptr);
    }
    EXPECT_EQ(gDiagInfo.logLevel, c.level);  // put back
    ASSERT_EQ(outcomes.size(), jobs.size());
    for (size_t j = 0; j < jobs.size(); ++j) {
      const UserOutcome& o = outcomes[j];
      const uint32_t user = jobs[j].reposId;
      SCOPED_TRACE(o.label);
      if (user >= kFirstRefusedUser) {
        EXPECT_EQ(o.authResult, -80);
        // Its own line, the first of the module's login lines, on whichever thread it ran.
        EXPECT_EQ(o.loginFailure, "Login at http://h/login/" + std::to_string(user) +
                                      " failed: login form refused (status 200)");
      } else {
        EXPECT_EQ(o.authResult, 0);
        EXPECT_EQ(o.loginFailure, "");  // the recovering user's line was no failure of its own
      }
    }
    const std::string text = ReadAll(log);
    fclose(log);
    // Each entry written whole, as the log writes it.
    EXPECT_EQ(CountOf(text, " L1 ugw_sec:1 Login at "), c.failures ? 7u : 0u) << text;
    EXPECT_EQ(CountOf(text, " L1 hostrt_http:1 Request to "), c.failures ? 3u : 0u) << text;
    EXPECT_EQ(CountOf(text, " L2 ugw_sec:1 Login step at "), c.detail ? 3u : 0u) << text;
    EXPECT_EQ(CountOf(text, "\n"), (c.failures ? 10u : 0u) + (c.detail ? 3u : 0u));
  }
  QDiagSetLevel(kQDiagDefaultLevel);
  gSink = {nullptr, nullptr};
}

}  // namespace
}  // namespace gwhost
