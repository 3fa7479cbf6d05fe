// Check output. Text lines are meant for people and simple scripts: the verdict padded to one
// width, two blanks, the URL, and for a document that is not visible the reason in parentheses
// after two blanks (left out when it only repeats the verdict, as "not found" does), so that
// the URL stays one field; from a module without decisions,
// "visible" or "not visible", two blanks, the URL. JSON lines carry the same facts with a
// "type" member for programs.
//
// The bit is what a gateway acts on, so it decides "visible"; a decision that contradicts it
// is printed beside it rather than trusted, since that is a fault of the module worth seeing.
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

VerdictCounts CountVerdicts(const std::vector<UserOutcome>& outcomes) {
  VerdictCounts c;
  for (const UserOutcome& o : outcomes) {
    for (size_t i = 0; i < o.checked && i < o.visible.size(); ++i) {
      ++c.checked;
      bool visible = o.visible[i] != 0;
      const UrlDecision* d = DecisionOf(o, i);
      if (d != nullptr) ++c.decided;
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

std::string SummaryLine(const std::vector<UserOutcome>& outcomes, double wallSeconds, bool json) {
  size_t refused = 0;
  for (const UserOutcome& o : outcomes) {
    if (o.authResult != 0) ++refused;
  }
  const VerdictCounts c = CountVerdicts(outcomes);
  double rate = wallSeconds > 0 ? static_cast<double>(c.checked) / wallSeconds : 0;
  char buf[512];
  if (json) {
    snprintf(buf, sizeof buf,
             "{\"type\":\"summary\",\"users\":%zu,\"refused\":%zu,\"checked\":%zu,"
             "\"visible\":%zu,\"not_visible\":%zu,\"denied\":%zu,\"not_found\":%zu,"
             "\"unknown\":%zu,\"no_decision\":%zu,\"seconds\":%.6f,"
             "\"requests_per_second\":%.1f}",
             outcomes.size(), refused, c.checked, c.visible, c.notVisible(), c.denied, c.notFound,
             c.unknown, c.noDecision, wallSeconds, rate);
    return buf;
  }
  std::string counts;
  if (c.decided == 0) {
    counts =
        std::to_string(c.visible) + " visible, " + std::to_string(c.notVisible()) + " not visible";
  } else {
    counts = std::to_string(c.visible) + " visible, " + std::to_string(c.denied) + " denied, " +
             std::to_string(c.notFound) + " not found, " + std::to_string(c.unknown) + " unknown";
    if (c.noDecision != 0) counts += ", " + std::to_string(c.noDecision) + " without a decision";
  }
  snprintf(buf, sizeof buf,
           "summary: %zu user%s (%zu refused), %zu URL%s checked: ", outcomes.size(),
           outcomes.size() == 1 ? "" : "s", refused, c.checked, c.checked == 1 ? "" : "s");
  std::string line = buf + counts;
  snprintf(buf, sizeof buf, "; %.3f s, %.1f requests/s", wallSeconds, rate);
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
  if (options_.json) {
    fprintf(out_,
            "{\"type\":\"auth\",\"user\":%s,\"result\":%d,\"answer\":%s,\"login\":%s,"
            "\"cookie_store\":%s,\"seconds\":%.6f}\n",
            JsonString(o.label).c_str(), o.authResult,
            JsonString(AnswerWords(o.authResult)).c_str(), JsonString(o.loginName).c_str(),
            o.hasCookieStore ? "true" : "false", o.authSeconds);
  } else if (o.authResult == 0) {
    fprintf(out_, "%s: authentication accepted (0), login name \"%s\"%s\n",
            Printable(o.label).c_str(), Printable(o.loginName).c_str(),
            o.hasCookieStore ? ", cookie store" : "");
  } else {
    fprintf(out_, "%s: authentication %s (%d)\n", Printable(o.label).c_str(),
            AnswerWords(o.authResult), o.authResult);
  }
  fflush(out_);
  DrawProgressLocked(true);
}

void CheckWriter::OnBatch(const UserOutcome& o, const std::vector<const char*>& urls, size_t first,
                          size_t count) {
  std::lock_guard<std::mutex> lock(mu_);
  done_ += count;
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
  fprintf(out_, "%s\n", SummaryLine(outcomes, wallSeconds, options_.json).c_str());
  fflush(out_);
}

}  // namespace gwhost
