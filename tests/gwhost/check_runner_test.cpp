// Check runner: decisions delivered through the module's sink land in the outcome of the user
// whose check is running, at the URL's index across batches, and nowhere else; a module without
// decisions leaves them unknown. Driven through a fake function table, since the point is the
// host's side of the sink: which thread, which batch, which index.
#include "tools/gwhost/check_runner.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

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

// Host-owned certificates come in filled by the runner; the repository id names the user.
int FakeAuthenticate(QSecCredential* /*cred*/, QSecCertificate** certOut) {
  return *certOut != nullptr ? 0 : -80;
}

void Deliver(const QSecCertificate* cert, const QSecAcObject* object, int32_t index,
             const QSecDecision& d) {
  if (gSink.fn != nullptr) gSink.fn(gSink.context, cert, object, index, &d);
}

// URL "http://h/N": verdict N % 4, visible bit for verdict 0, the reason naming user and URL.
int FakeCheckAccess(QSecCertificate* cert, QSecAcObject* object, unsigned char* bits) {
  const char** urls = static_cast<const char**>(object->data);
  for (int32_t i = 0; i < object->count; ++i) {
    int n = atoi(urls[i] + strlen("http://h/"));
    std::string reason = "user " + std::to_string(cert->reposId) + " " + urls[i];
    std::string finalUrl = std::string(urls[i]) + "/final";
    QSecDecision d{};
    d.verdict = n % 4;
    d.reason = 100 + n;
    d.status = 200 + n;
    d.rule = n % 2 == 0 ? -1 : n;
    d.elapsedMs = static_cast<uint32_t>(n);
    d.reasonText = reason.c_str();
    d.finalUrl = finalUrl.c_str();
    if (d.verdict == kDecisionVisible) bits[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    Deliver(cert, object, i, d);
  }
  // Noise the runner must drop: an index past the batch, a negative one, another object.
  QSecDecision stray{};
  stray.verdict = kDecisionDenied;
  stray.reasonText = "stray";
  stray.finalUrl = "";
  Deliver(cert, object, object->count, stray);
  Deliver(cert, object, -1, stray);
  QSecAcObject other = *object;
  Deliver(cert, &other, 0, stray);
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
    EXPECT_EQ(d.reasonText, "user " + std::to_string(user) + " " + urls[i]);
    EXPECT_EQ(d.finalUrl, urls[i] + "/final");
    EXPECT_EQ(o.visible[i], n % 4 == 0 ? 1 : 0);
  }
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

}  // namespace
}  // namespace gwhost
