// Check output. Text lines are meant for people and simple scripts: the verdict padded to one
// width, two blanks, the URL, and for a document that is not visible the reason in parentheses
// after two blanks (left out when it only repeats the verdict, as "not found" does), so that
// the URL stays one field; from a module without decisions,
// "visible" or "not visible", two blanks, the URL. JSON lines carry the same facts with a
// "type" member for programs.
//
// The bit is what a gateway acts on, so it decides "visible"; a decision that contradicts it
// is printed beside it rather than trusted, since that is a fault of the module worth seeing.
//
// The summary's counters (requests, cache answers, budget run-outs) come from the decisions
// alone, so a run without any leaves them out of the text rather than print zeros that would
// read as "no request was made".
#include "tools/gwhost/check_output.h"

#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace gwhost {

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// A label or URL on a text line: control characters shown as '?', so one line stays one line.
std::string Printable(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Width of the verdict column: the longest verdict, "not found".
constexpr int kVerdictWidth = 9;

const UrlDecision* DecisionOf(const UserOutcome& o, size_t i) {
  return i < o.decisions.size() && o.decisions[i].known ? &o.decisions[i] : nullptr;
}

bool Agrees(const UrlDecision& d, bool visible) {
  return (d.verdict == kDecisionVisible) == visible;
}

std::string ReasonOf(const UrlDecision& d) {
  return d.reasonText.empty() ? "reason " + std::to_string(d.reason) : d.reasonText;
}

int TerminalWidth(FILE* f) {
  struct winsize ws;
  if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

}  // namespace

namespace {

void AddCounts(const UserOutcome& o, VerdictCounts* counts) {
  VerdictCounts& c = *counts;
  for (size_t i = 0; i < o.checked && i < o.visible.size(); ++i) {
    ++c.checked;
    bool visible = o.visible[i] != 0;
    const UrlDecision* d = DecisionOf(o, i);
    if (d != nullptr) {
      ++c.decided;
      c.requests += d->requests;
      if (d->reason == kReasonCachedVisible || d->reason == kReasonCachedDenied) ++c.cached;
      if (d->reason == kReasonCheckBudget) ++c.budget;
    }
    if (visible) {
      ++c.visible;
    } else if (d == nullptr || !Agrees(*d, visible)) {
      ++c.noDecision;
    } else if (d->verdict == kDecisionDenied) {
      ++c.denied;
    } else if (d->verdict == kDecisionNotFound) {
      ++c.notFound;
    } else {
      ++c.unknown;
    }
  }
}

}  // namespace

VerdictCounts CountVerdicts(const UserOutcome& outcome) {
  VerdictCounts c;
  AddCounts(outcome, &c);
  return c;
}

VerdictCounts CountVerdicts(const std::vector<UserOutcome>& outcomes) {
  VerdictCounts c;
  for (const UserOutcome& o : outcomes) AddCounts(o, &c);
  return c;
}

std::string UrlLine(const UserOutcome& o, size_t i, std::string_view url) {
  const bool visible = o.visible[i] != 0;
  const UrlDecision* d = DecisionOf(o, i);
  if (d == nullptr) {
    return std::string(visible ? "visible    " : "not visible") + "  " + Printable(url);
  }
  std::string word = Agrees(*d, visible) ? VerdictWords(d->verdict)
                     : visible           ? "visible"
                                         : "not visible";
  std::string line = word;
  if (line.size() < kVerdictWidth) line.append(kVerdictWidth - line.size(), ' ');
  line += "  " + Printable(url);
  if (!Agrees(*d, visible)) {
    line += "  (but the module decided " + std::string(VerdictWords(d->verdict)) + ": " +
            Printable(ReasonOf(*d)) + ")";
  } else if (!visible && ReasonOf(*d) != word) {
    line += "  (" + Printable(ReasonOf(*d)) + ")";
  }
  return line;
}

std::string UrlJson(const UserOutcome& o, size_t i, std::string_view url) {
  const bool visible = o.visible[i] != 0;
  std::string json =
      "{\"type\":\"access\",\"user\":" + JsonString(o.label) + ",\"url\":" + JsonString(url);
  if (const UrlDecision* d = DecisionOf(o, i)) {
    json += ",\"verdict\":" + JsonString(VerdictWords(d->verdict)) +
            ",\"reason\":" + JsonString(ReasonOf(*d)) + ",\"status\":" + std::to_string(d->status) +
            ",\"final_url\":" + JsonString(d->finalUrl) + ",\"ms\":" + std::to_string(d->elapsedMs);
  }
  // Last, where scripts written for modules without decisions find it.
  json += std::string(",\"visible\":") + (visible ? "true" : "false") + "}";
  return json;
}

namespace {

// "1 request", "2 requests".
std::string Count(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "3 visible, 1 denied, 0 not found, 1 unknown; 12 requests, 2 cached answers, 1 budget
// run-out": the verdicts, and the counters when any decision arrived.
std::string CountsText(const VerdictCounts& c) {
  if (c.decided == 0) {
    return std::to_string(c.visible) + " visible, " + std::to_string(c.notVisible()) +
           " not visible";
  }
  std::string text = std::to_string(c.visible) + " visible, " + std::to_string(c.denied) +
                     " denied, " + std::to_string(c.notFound) + " not found, " +
                     std::to_string(c.unknown) + " unknown";
  if (c.noDecision != 0) text += ", " + std::to_string(c.noDecision) + " without a decision";
  return text + "; " + Count(c.requests, "request", "requests") + ", " +
         Count(c.cached, "cached answer", "cached answers") + ", " +
         Count(c.budget, "budget run-out", "budget run-outs");
}

// The members every count object shares: "checked":..,"budget_run_outs":..
std::string CountsJson(const VerdictCounts& c) {
  char buf[384];
  snprintf(buf, sizeof buf,
           "\"checked\":%zu,\"visible\":%zu,\"not_visible\":%zu,\"denied\":%zu,"
           "\"not_found\":%zu,\"unknown\":%zu,\"no_decision\":%zu,\"requests\":%llu,"
           "\"cached\":%zu,\"budget_run_outs\":%zu",
           c.checked, c.visible, c.notVisible(), c.denied, c.notFound, c.unknown, c.noDecision,
           static_cast<unsigned long long>(c.requests), c.cached, c.budget);
  return buf;
}

}  // namespace

std::string AuthLine(const UserOutcome& o, bool json) {
  if (json) {
    char tail[64];
    snprintf(tail, sizeof tail, ",\"seconds\":%.6f}", o.authSeconds);
    std::string line = "{\"type\":\"auth\",\"user\":" + JsonString(o.label) +
                       ",\"result\":" + std::to_string(o.authResult) +
                       ",\"answer\":" + JsonString(AnswerWords(o.authResult)) +
                       ",\"login\":" + JsonString(o.loginName) +
                       ",\"cookie_store\":" + (o.hasCookieStore ? "true" : "false");
    if (!o.loginFailure.empty()) line += ",\"login_failure\":" + JsonString(o.loginFailure);
    return line + tail;
  }
  if (o.authResult == 0) {
    return Printable(o.label) + ": authentication accepted (0), login name \"" +
           Printable(o.loginName) + "\"" + (o.hasCookieStore ? ", cookie store" : "");
  }
  return Printable(o.label) + ": authentication " + AnswerWords(o.authResult) + " (" +
         std::to_string(o.authResult) + ")";
}

std::string LoginFailureLine(const UserOutcome& o) {
  if (o.loginFailure.empty()) return std::string();
  return Printable(o.label) + ": " + Printable(o.loginFailure);
}

std::string UserSummaryLine(const UserOutcome& o, bool json) {
  const VerdictCounts c = CountVerdicts(o);
  char seconds[64];
  if (json) {
    snprintf(seconds, sizeof seconds, ",\"check_seconds\":%.6f}", o.checkSeconds);
    return "{\"type\":\"user\",\"user\":" + JsonString(o.label) +
           ",\"result\":" + std::to_string(o.authResult) + "," + CountsJson(c) + seconds;
  }
  if (o.authResult != 0) {
    return Printable(o.label) + ": nothing checked, authentication " + AnswerWords(o.authResult) +
           " (" + std::to_string(o.authResult) + ")";
  }
  snprintf(seconds, sizeof seconds, "; %.3f s", o.checkSeconds);
  return Printable(o.label) + ": " + Count(c.checked, "URL", "URLs") +
         " checked: " + CountsText(c) + seconds;
}

std::string SummaryLine(const std::vector<UserOutcome>& outcomes, double wallSeconds, bool json) {
  size_t refused = 0;
  for (const UserOutcome& o : outcomes) {
    if (o.authResult != 0) ++refused;
  }
  const VerdictCounts c = CountVerdicts(outcomes);
  double rate = wallSeconds > 0 ? static_cast<double>(c.checked) / wallSeconds : 0;
  char buf[256];
  if (json) {
    // "requests_per_second" is the older name of the check rate, kept for the scripts that
    // read it.
    snprintf(buf, sizeof buf,
             ",\"seconds\":%.6f,\"checks_per_second\":%.1f,"
             "\"requests_per_second\":%.1f}",
             wallSeconds, rate, rate);
    return "{\"type\":\"summary\",\"users\":" + std::to_string(outcomes.size()) +
           ",\"refused\":" + std::to_string(refused) + "," + CountsJson(c) + buf;
  }
  snprintf(buf, sizeof buf,
           "summary: %zu user%s (%zu refused), %zu URL%s checked: ", outcomes.size(),
           outcomes.size() == 1 ? "" : "s", refused, c.checked, c.checked == 1 ? "" : "s");
  std::string line = buf + CountsText(c);
  snprintf(buf, sizeof buf, "; %.3f s, %.1f checks/s", wallSeconds, rate);
  return line + buf;
}

CheckWriter::CheckWriter(FILE* out, FILE* err, OutputOptions options, size_t users,
                         size_t urlsPerUser)
    : out_(out),
      err_(err),
      options_(options),
      urlsPerUser_(urlsPerUser),
      total_(users * urlsPerUser),
      start_(std::chrono::steady_clock::now()) {
  if (total_ < kProgressMinChecks) options_.progress = false;
}

CheckWriter::~CheckWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  ClearProgressLocked();
}

void CheckWriter::ClearProgress() {
  std::lock_guard<std::mutex> lock(mu_);
  ClearProgressLocked();
}

void CheckWriter::ClearProgressLocked() {
  if (!barShown_) return;
  fputs("\r\033[K", err_);
  fflush(err_);
  barShown_ = false;
}

void CheckWriter::DrawProgressLocked(bool force) {
  if (!options_.progress) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && barShown_ && now - lastDraw_ < std::chrono::milliseconds(kProgressIntervalMs)) {
    return;
  }
  lastDraw_ = now;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
  char tail[96];
  snprintf(tail, sizeof tail, " %3zu%% %zu/%zu %.0f/s", total_ ? done_ * 100 / total_ : 100, done_,
           total_, rate);
  int width = TerminalWidth(err_) - static_cast<int>(strlen(tail)) - 3;
  width = std::max(10, std::min(width, 50));
  int filled = total_ ? static_cast<int>(static_cast<double>(width) * done_ / total_) : width;
  std::string bar = "\r[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
  fputs(bar.c_str(), err_);
  fputs(tail, err_);
  fputs("\033[K", err_);
  fflush(err_);
  barShown_ = true;
}

void CheckWriter::OnAuthenticated(const UserOutcome& o) {
  std::lock_guard<std::mutex> lock(mu_);
  ClearProgressLocked();
  fprintf(out_, "%s\n", AuthLine(o, options_.json).c_str());
  // Its own line, so that the answer's line reads as it always has for the scripts that match
  // it whole.
  if (!options_.json && !o.loginFailure.empty()) {
    fprintf(out_, "%s\n", LoginFailureLine(o).c_str());
  }
  fflush(out_);
  DrawProgressLocked(true);
}

void CheckWriter::OnDecision(const UserOutcome& /*o*/, size_t /*index*/) {
  std::lock_guard<std::mutex> lock(mu_);
  ++done_;
  DrawProgressLocked(false);
}

void CheckWriter::OnBatch(const UserOutcome& o, const std::vector<const char*>& urls, size_t first,
                          size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  // Decided URLs moved the bar as they arrived; the batch's others count now.
  size_t decided = 0;
  for (size_t i = first; i < first + count && i < o.decisions.size(); ++i) {
    if (o.decisions[i].known) ++decided;
  }
  done_ += count - decided;
  if (!options_.quiet) {
    ClearProgressLocked();
    std::string label = options_.showUser ? Printable(o.label) + "  " : std::string();
    for (size_t i = first; i < first + count; ++i) {
      if (options_.json) {
        fprintf(out_, "%s\n", UrlJson(o, i, urls[i]).c_str());
      } else {
        fprintf(out_, "%s%s\n", label.c_str(), UrlLine(o, i, urls[i]).c_str());
      }
    }
    fflush(out_);
  }
  DrawProgressLocked(!options_.quiet);
}

void CheckWriter::OnDone(const UserOutcome& o) {
  std::lock_guard<std::mutex> lock(mu_);
  // A refused user's URLs count as done for the bar: they will not be checked.
  if (o.visible.empty()) done_ = std::min(total_, done_ + urlsPerUser_);
  DrawProgressLocked(false);
}

void CheckWriter::Summary(const std::vector<UserOutcome>& outcomes, double wallSeconds) {
  std::lock_guard<std::mutex> lock(mu_);
  ClearProgressLocked();
  if (options_.json || options_.showUser) {
    for (const UserOutcome& o : outcomes) {
      fprintf(out_, "%s\n", UserSummaryLine(o, options_.json).c_str());
    }
  }
  fprintf(out_, "%s\n", SummaryLine(outcomes, wallSeconds, options_.json).c_str());
  fflush(out_);
}

}  // namespace gwhost
