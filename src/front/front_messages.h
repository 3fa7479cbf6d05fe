// The front end's messages: each one's callback class and log level, decided here once. Every
// report of the front end names its message, so a message cannot go out at another level in
// one place than in another, and a test holds each message to its level.
//
// Thread-safe: the table is constant; reporting is as thread-safe as sechttp::Report.
#ifndef SECHTTP_FRONT_FRONT_MESSAGES_H_
#define SECHTTP_FRONT_FRONT_MESSAGES_H_

#include "host/host_abi.h"

namespace sechttp {

enum class FrontMessage {
  kCookieTreeFailed,          // "Could not initialize Cookie Tree"
  kMemoryCacheFailed,         // "Could not initialize memory cache"
  kCredentialCookies,         // "Set-Cookie value:", then the credential's cookie text masked
  kCredentialCookiesRefused,  // "Cannot get cookies from the HTTP response headers"
  kNoRepository,              // "No repository for this user: credentials are offered to ..."
  kCookieUrlFailed,           // "Cannot get cookie from one of the cookie urls"
  kDecision,                  // "Access VERDICT: URL (REASON, status N, T ms)"
  kLoginStepFailed,           // "Login step at URL failed: REASON (status N)"
  kLoginFailed,               // "Login at URL failed: REASON (status N)"
  kSessionEnded,              // "The session has ended and cannot be renewed: ..."
  kRenewalFailed,             // "Session renewal failed: the remaining documents ..."
  kCredentialFileRefused,     // "PATH: what is wrong" (the credential file is not read)
};
// Messages in the table.
inline constexpr int kFrontMessageCount =
    static_cast<int>(FrontMessage::kCredentialFileRefused) + 1;

struct FrontMessageKind {
  int cls;    // callback class (kMsgClass*)
  int level;  // log level (kLogLevelFailure, kLogLevelDetail)
};

// The class and level of `m`.
FrontMessageKind FrontMessageOf(FrontMessage m) noexcept;

// True when the host's log takes `m` now: a caller that builds a text only for the log skips the
// work otherwise.
bool FrontMessageLogged(FrontMessage m) noexcept;

// Reports `text` as `m` under unit "ugw_sec", without an AppDataStruct (the front end's calls
// carry none): the log line when the host's level reaches m's.
void ReportFront(FrontMessage m, int line, const char* text) noexcept;
// The same with a printf format.
void ReportFrontF(FrontMessage m, int line, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

}  // namespace sechttp

#endif  // SECHTTP_FRONT_FRONT_MESSAGES_H_
