// The work of `gwhost check` and `gwhost demo`: authenticate a user through the module's
// function table, check a list of document URLs with httpCheckAccess in batches, release the
// certificate; several users at once on a pool of threads (the module declares itself
// multithreaded). Results go to a sink as they come, batch by batch. The module's decision
// for each document (verdict and reason) arrives through the decision sink InstallDecisionSink
// registers, on the checking thread, in the order the tests end, and is kept beside the
// document's bit at the document's index. While a LoginFailureCapture lives, the module's
// level-1 line of a failed login is kept with the user's outcome.
//
// Borrows: the function table (valid while the module is loaded), the URL texts and the
// credentials of the jobs (each must outlive its run). Thread-safe: RunUsers calls the sink from
// several threads; the sink serialises its own output. One certificate per job, never shared.
#ifndef SECHTTP_TOOLS_GWHOST_CHECK_RUNNER_H_
#define SECHTTP_TOOLS_GWHOST_CHECK_RUNNER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host_abi.h"
#include "tools/gwhost/secret_input.h"

struct QDiagEntry;  // hostrt/diag_control.h

namespace gwhost {

// URLs per httpCheckAccess call: the unit of output and of progress. Small enough for a smooth
// progress bar and prompt output, large enough that a call's overhead vanishes beside the HTTP
// requests it makes.
inline constexpr size_t kCheckBatch = 64;
// Threads for --threads: past this many concurrent logins a check stresses the repository
// rather than testing it.
inline constexpr int kMaxThreads = 64;

// The module's answers gwhost tells apart by name.
inline constexpr int kAnswerOk = 0;
// A request the module does not know: an older module answers it to the decision-sink request,
// and its checks then come without reasons.
inline constexpr int kAnswerBadArgument = -14;

// The module's answer in words ("accepted", "refused", ...).
const char* AnswerWords(int result);

// A verdict (kDecision*) in words: "visible", "denied", "not found", "unknown".
const char* VerdictWords(int verdict);

// Registers gwhost's decision sink with the module (module-information request 5), once after
// loading it and before any check. Answers the module's answer: kAnswerOk when decisions will
// come, kAnswerBadArgument from a module without them.
int InstallDecisionSink(const QSecAuthModule* fn);

// What the module decided for one document, copied from its QSecDecision.
struct UrlDecision {
  bool known = false;  // a decision arrived (false: an older module, or none was delivered)
  int verdict = kDecisionUnknown;
  int reason = kReasonTransport;
  int status = 0;  // final HTTP status, 0 when none
  int rule = -1;   // deny rule that matched, -1 for none
  uint32_t elapsedMs = 0;
  uint32_t requests = 0;   // HTTP responses the test saw (0: none, or the host cannot say)
  std::string reasonText;  // the module's words ("login page", "status 418")
  std::string finalUrl;    // scheme, host, port and path of the last response
};

// A credential the host builds itself, as a gateway does from its login form: user, password,
// domain and a binding to the module and repository. Owns its texts; borrows the password
// (must outlive the credential) and the repository record.
class HostCredential {
 public:
  HostCredential(std::string user, std::string domain, const SecretText* password,
                 uint16_t moduleId, uint32_t reposId, QgwHttpReposAppData* reposData);
  HostCredential(const HostCredential&) = delete;
  HostCredential& operator=(const HostCredential&) = delete;

  QSecCredential* get() { return &cred_; }

 private:
  std::string user_;
  std::string domain_;
  const SecretText* password_;
  QSecModuleBinding binding_;
  QSecCredItem items_[4];
  QSecCredential cred_;
};

// One user to authenticate and check.
struct UserJob {
  std::string label;  // how the output names the user ("CORP\alice")
  // The credential to pass (borrowed), or null: the module then reads the first matching one
  // from its credential file, for a host-owned certificate of `reposId`.
  QSecCredential* credential = nullptr;
  uint32_t reposId = 0;
};

// What became of one user.
struct UserOutcome {
  std::string label;
  int authResult = 0;
  // The module's level-1 line of a failed login ("Login at URL failed: REASON (status N)"),
  // kept while a LoginFailureCapture lives; empty when there is none.
  std::string loginFailure;
  // The login name the module kept after authentication (the domain dropped when it retried
  // without it); empty when the login was refused.
  std::string loginName;
  bool hasCookieStore = false;
  bool hasAccessCache = false;
  std::vector<uint8_t> visible;        // one 0/1 per URL; empty when authentication failed
  std::vector<UrlDecision> decisions;  // one per URL, beside `visible`
  size_t visibleCount = 0;
  size_t decided = 0;   // URLs whose decision has arrived, in any order
  size_t checked = 0;   // URLs of the batches done so far
  int checkResult = 0;  // first non-zero httpCheckAccess answer, or 0
  double authSeconds = 0;
  double checkSeconds = 0;
};

// Receives results; called from the threads that run the users.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // After authentication.
  virtual void OnAuthenticated(const UserOutcome& outcome) = 0;
  // As each decision arrives, on the checking thread inside httpCheckAccess: that of URL
  // `index` of `urls` (outcome.decisions[index]), in the order the module's tests end, each
  // URL at most once. A sink that shows no progress need not override it.
  virtual void OnDecision(const UserOutcome& /*outcome*/, size_t /*index*/) {}
  // After each batch: URLs [first, first + count) of `urls` were checked.
  virtual void OnBatch(const UserOutcome& outcome, const std::vector<const char*>& urls,
                       size_t first, size_t count) = 0;
  // After the user's certificate was released.
  virtual void OnDone(const UserOutcome& outcome) = 0;
};

// While it lives, every entry of the host runtime's diagnostics log passes through gwhost on its
// way to `forward`: the level-1 line of a failed login is kept in the outcome of the user whose
// authentication is running on the logging thread (UserOutcome::loginFailure), and each entry
// at or under the log level in force when the capture began is written to `forward` as the log
// would have written it. Meanwhile the level is at least 1, so that a login's reason is known
// even with the log off; the level is put back when the capture goes.
// Borrows `forward` (must outlive it). REQUIRES: at most one at a time, and nothing else sets
// the log's capture hook or level while it lives.
class LoginFailureCapture {
 public:
  explicit LoginFailureCapture(FILE* forward);
  ~LoginFailureCapture();
  LoginFailureCapture(const LoginFailureCapture&) = delete;
  LoginFailureCapture& operator=(const LoginFailureCapture&) = delete;

 private:
  static void OnEntry(void* context, const QDiagEntry* entry);

  FILE* forward_;
  int level_;  // the log level the host had, which decides what is forwarded
};

// Runs one user on the calling thread.
UserOutcome RunUser(const QSecAuthModule* fn, const UserJob& job,
                    const std::vector<const char*>& urls, ResultSink* sink);

// Runs every job on `threads` threads (at least 1), each job on one thread; outcomes in job
// order.
std::vector<UserOutcome> RunUsers(const QSecAuthModule* fn, const std::vector<UserJob>& jobs,
                                  const std::vector<const char*>& urls, int threads,
                                  ResultSink* sink);

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_CHECK_RUNNER_H_
