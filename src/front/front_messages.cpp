#include "front/front_messages.h"

#include <stdarg.h>

#include "base/report.h"
#include "host/host_services.h"

namespace sechttp {

namespace {

// Level 1 for what an operator must act on (a login that failed for good, a user without store,
// cache or credential file, a session that cannot go on); level 2 for what explains a decision
// (every decision, every failed step, traces and rejected input).
constexpr FrontMessageKind kKinds[kFrontMessageCount] = {
    {kMsgClassFailure, kLogLevelFailure},  // kCookieTreeFailed
    {kMsgClassFailure, kLogLevelFailure},  // kMemoryCacheFailed
    {kMsgClassTrace, kLogLevelDetail},     // kCredentialCookies
    {kMsgClassRejected, kLogLevelDetail},  // kCredentialCookiesRefused
    {kMsgClassFailure, kLogLevelFailure},  // kNoRepository
    {kMsgClassFailure, kLogLevelFailure},  // kCookieUrlFailed
    {kMsgClassTrace, kLogLevelDetail},     // kDecision
    {kMsgClassFailure, kLogLevelDetail},   // kLoginStepFailed
    {kMsgClassFailure, kLogLevelFailure},  // kLoginFailed
    {kMsgClassFailure, kLogLevelFailure},  // kSessionEnded
    {kMsgClassFailure, kLogLevelFailure},  // kRenewalFailed
    {kMsgClassFailure, kLogLevelFailure},  // kCredentialFileRefused
};

}  // namespace

FrontMessageKind FrontMessageOf(FrontMessage m) noexcept {
  const int i = static_cast<int>(m);
  // Not a message of the table: the most visible kind, so that nothing is lost.
  if (i < 0 || i >= kFrontMessageCount) return {kMsgClassFailure, kLogLevelFailure};
  return kKinds[i];
}

bool FrontMessageLogged(FrontMessage m) noexcept {
  return gDiagInfo.logLevel >= FrontMessageOf(m).level;
}

void ReportFront(FrontMessage m, int line, const char* text) noexcept {
  const FrontMessageKind k = FrontMessageOf(m);
  Report(nullptr, k.cls, k.level, kUnitFront, line, text);
}

void ReportFrontF(FrontMessage m, int line, const char* format, ...) noexcept {
  const FrontMessageKind k = FrontMessageOf(m);
  va_list args;
  va_start(args, format);
  ReportV(nullptr, k.cls, k.level, kUnitFront, line, format, args);
  va_end(args);
}

}  // namespace sechttp
