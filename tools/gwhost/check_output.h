// Output of `gwhost check`: one line per URL (text, or one JSON object per line) with the
// module's answer and, from a module that gives them, its verdict and reason; the
// authentication answer of each user, with the module's reason when a login failed; a summary
// per user and in total, with the requests the checks made, the answers the access cache gave,
// the unknowns and the budget run-outs; and a progress bar on stderr when stderr is a terminal
// and the run is long, moving as each decision arrives.
//
// Thread-safe: every call takes the writer's lock, so lines of different users never mix
// within a line and a batch's lines stay together. Borrows the streams (must outlive it).
#ifndef SECHTTP_TOOLS_GWHOST_CHECK_OUTPUT_H_
#define SECHTTP_TOOLS_GWHOST_CHECK_OUTPUT_H_

#include <stdio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/gwhost/check_runner.h"

namespace gwhost {

// Fewer checks than this finish before a progress bar is worth drawing.
inline constexpr size_t kProgressMinChecks = 200;
// Redraw at most this often: faster than the eye, slower than a terminal's comfort.
inline constexpr int kProgressIntervalMs = 100;

// JSON string literal of s (quotes included); control characters escaped, other bytes kept.
std::string JsonString(std::string_view s);

// What the checked URLs of a run came to. A URL counts as visible by its bit, as a gateway reads
// it; the others by the module's decision, or as `noDecision` when none arrived (an older
// module) or the decision contradicts the bit. The last three count over every decision,
// whatever the bit says.
struct VerdictCounts {
  size_t checked = 0;
  size_t decided = 0;  // URLs with a decision, whatever it says
  size_t visible = 0;
  size_t denied = 0;
  size_t notFound = 0;
  size_t unknown = 0;
  size_t noDecision = 0;
  uint64_t requests = 0;  // HTTP responses the tests saw (QSecDecision.requests summed)
  size_t cached = 0;      // answers of the user's access cache, visible or denied
  size_t budget = 0;      // documents the check budget ran out on
  size_t notVisible() const { return checked - visible; }
};
VerdictCounts CountVerdicts(const UserOutcome& outcome);
VerdictCounts CountVerdicts(const std::vector<UserOutcome>& outcomes);

// The text line of URL `i` of `o`, without the user prefix and the line end: "visible    URL",
// "denied     URL  (login page)"; without a decision "visible      URL" / "not visible  URL".
// REQUIRES: i < o.visible.size().
std::string UrlLine(const UserOutcome& o, size_t i, std::string_view url);
// The JSON object of URL `i` of `o` ("type":"access"), without the line end.
// REQUIRES: i < o.visible.size().
std::string UrlJson(const UserOutcome& o, size_t i, std::string_view url);
// The authentication line of `o` without the line end: the answer in words; in JSON the "auth"
// object, with the module's line of a failed login as "login_failure".
std::string AuthLine(const UserOutcome& o, bool json);
// The text line after it when the login failed and the module said why: "alice: Login at URL
// failed: REASON (status N)"; empty otherwise.
std::string LoginFailureLine(const UserOutcome& o);
// One user's summary line without the line end: its counts and check time ("alice: 4 URLs
// checked: ..."), or in JSON the "user" object.
std::string UserSummaryLine(const UserOutcome& o, bool json);
// The summary line without the line end: counts over all users, `wallSeconds`, checks per
// second.
std::string SummaryLine(const std::vector<UserOutcome>& outcomes, double wallSeconds, bool json);

struct OutputOptions {
  bool json = false;
  bool showUser = false;  // prefix each URL line with the user (several users)
  bool progress = false;  // draw the progress bar on `err`
  bool quiet = false;     // no URL lines, only authentication answers and the summary
};

class CheckWriter final : public ResultSink {
 public:
  // `users` times `urlsPerUser` sizes the progress bar.
  CheckWriter(FILE* out, FILE* err, OutputOptions options, size_t users, size_t urlsPerUser);
  ~CheckWriter() override;
  CheckWriter(const CheckWriter&) = delete;
  CheckWriter& operator=(const CheckWriter&) = delete;

  void OnAuthenticated(const UserOutcome& outcome) override;
  void OnDecision(const UserOutcome& outcome, size_t index) override;
  void OnBatch(const UserOutcome& outcome, const std::vector<const char*>& urls, size_t first,
               size_t count) override;
  void OnDone(const UserOutcome& outcome) override;

  // The closing summary: in JSON a line per user, in text one per user when there are several
  // (showUser), then the counts over all users, wall time, checks per second.
  void Summary(const std::vector<UserOutcome>& outcomes, double wallSeconds);

  // Removes the progress bar (before other output on the same terminal).
  void ClearProgress();

 private:
  void DrawProgressLocked(bool force);
  void ClearProgressLocked();

  FILE* out_;
  FILE* err_;
  OutputOptions options_;
  size_t urlsPerUser_;
  std::mutex mu_;  // guards everything below and both streams
  size_t total_;
  size_t done_ = 0;  // URLs decided, checked without a decision, or passed over by a refusal
  bool barShown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_CHECK_OUTPUT_H_
