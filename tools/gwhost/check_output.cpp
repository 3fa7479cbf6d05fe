// Check output. Text lines are meant for people and simple scripts ("visible" or "not visible",
// two blanks, the URL); JSON lines carry the same facts with a "type" member for programs.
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

int TerminalWidth(FILE* f) {
  struct winsize ws;
  if (ioctl(fileno(f), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

}  // namespace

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
      bool visible = o.visible[i] != 0;
      if (options_.json) {
        fprintf(out_, "{\"type\":\"access\",\"user\":%s,\"url\":%s,\"visible\":%s}\n",
                JsonString(o.label).c_str(), JsonString(urls[i]).c_str(),
                visible ? "true" : "false");
      } else {
        fprintf(out_, "%s%s  %s\n", label.c_str(), visible ? "visible    " : "not visible",
                Printable(urls[i]).c_str());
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
  size_t refused = 0, checked = 0, visible = 0;
  for (const UserOutcome& o : outcomes) {
    if (o.authResult != 0) ++refused;
    checked += o.checked;
    visible += o.visibleCount;
  }
  double rate = wallSeconds > 0 ? static_cast<double>(checked) / wallSeconds : 0;
  if (options_.json) {
    fprintf(out_,
            "{\"type\":\"summary\",\"users\":%zu,\"refused\":%zu,\"checked\":%zu,"
            "\"visible\":%zu,\"not_visible\":%zu,\"seconds\":%.6f,\"requests_per_second\":%.1f}\n",
            outcomes.size(), refused, checked, visible, checked - visible, wallSeconds, rate);
  } else {
    fprintf(out_,
            "summary: %zu user%s (%zu refused), %zu URL%s checked: %zu visible, %zu not visible; "
            "%.3f s, %.1f requests/s\n",
            outcomes.size(), outcomes.size() == 1 ? "" : "s", refused, checked,
            checked == 1 ? "" : "s", visible, checked - visible, wallSeconds, rate);
  }
  fflush(out_);
}

}  // namespace gwhost
