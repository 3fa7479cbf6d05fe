// The work of `gwhost check` and `gwhost demo`: authenticate a user through the module's
// function table, check a list of document URLs with httpCheckAccess in batches, release the
// certificate; several users at once on a pool of threads (the module declares itself
// multithreaded). Results go to a sink as they come, batch by batch.
//
// Borrows: the function table (valid while the module is loaded), the URL texts and the
// credentials of the jobs (each must outlive its run). Thread-safe: RunUsers calls the sink from
// several threads; the sink serialises its own output. One certificate per job, never shared.
#ifndef SECHTTP_TOOLS_GWHOST_CHECK_RUNNER_H_
#define SECHTTP_TOOLS_GWHOST_CHECK_RUNNER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host_abi.h"
#include "tools/gwhost/secret_input.h"

namespace gwhost {

// URLs per httpCheckAccess call: the unit of output and of progress. Small enough for a smooth
// progress bar and prompt output, large enough that a call's overhead vanishes beside the HTTP
// requests it makes.
inline constexpr size_t kCheckBatch = 64;
// Threads for --threads: past this many concurrent logins a check stresses the repository
// rather than testing it.
inline constexpr int kMaxThreads = 64;

// The module's answer in words ("accepted", "refused", ...).
const char* AnswerWords(int result);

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
  // The login name the module kept after authentication (the domain dropped when it retried
  // without it); empty when the login was refused.
  std::string loginName;
  bool hasCookieStore = false;
  bool hasAccessCache = false;
  std::vector<uint8_t> visible;  // one 0/1 per URL; empty when authentication failed
  size_t visibleCount = 0;
  size_t checked = 0;   // URLs checked so far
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
  // After each batch: URLs [first, first + count) of `urls` were checked.
  virtual void OnBatch(const UserOutcome& outcome, const std::vector<const char*>& urls,
                       size_t first, size_t count) = 0;
  // After the user's certificate was released.
  virtual void OnDone(const UserOutcome& outcome) = 0;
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
