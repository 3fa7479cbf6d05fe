// A URL list is outside input of any size: a file named by mistake, a pipe from another program,
// a device. Nothing here holds more than one bounded line, and every way the input can fail (a
// read error, a device that never ends, binary data) refuses the list instead of ending it
// quietly with what was read so far: a run that checked half a list and said nothing would pass
// for a complete one.
#include "tools/gwhost/url_list.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

namespace gwhost {
namespace {

std::string_view Trim(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return std::string_view();
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The line being read: its first kMaxUrlLineBytes bytes, and whether more came.
class LineReader {
 public:
  LineReader(const std::string& name, UrlListMode mode, UrlList* list, std::string* error)
      : name_(name), mode_(mode), list_(list), error_(error) {
    // Reserved once, so that appending never grows the buffer past the bound.
    line_.reserve(kMaxUrlLineBytes);
  }

  // Takes bytes of a chunk; false when the list is refused.
  bool Take(const char* p, size_t n) {
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl != nullptr ? nl : end;
      const size_t len = static_cast<size_t>(stop - p);
      if (memchr(p, '\0', len) != nullptr) {
        return Refuse(Where() + ": a NUL byte: a URL list is text, one URL a line");
      }
      pending_ = true;
      if (!overLong_) {
        const size_t room = kMaxUrlLineBytes - line_.size();
        line_.append(p, len < room ? len : room);
        overLong_ = len > room;
      }
      if (nl == nullptr) break;
      if (!EndLine()) return false;
      p = nl + 1;
    }
    return true;
  }

  // The end of the input: the last line may lack its line feed.
  bool Finish() { return !pending_ || EndLine(); }

  std::string Where() const { return name_ + ":" + std::to_string(lineNo_); }

  bool Refuse(const std::string& message) {
    *error_ = message;
    return false;
  }

 private:
  bool EndLine() {
    const std::string_view text = Trim(line_);
    bool ok = true;
    if (!text.empty() && text[0] == '#') {
      // A comment: its length does not matter, nothing of it is used.
    } else if (overLong_) {
      ok = Bad("the line is longer than " + std::to_string(kMaxUrlLineBytes) + " bytes");
    } else if (!text.empty()) {
      std::string reason;
      if (!CheckHttpUrl(text, &reason)) {
        ok = Bad(reason);
      } else if (list_->urls.size() >= kMaxUrls) {
        ok = Refuse(Where() + ": more than " + std::to_string(kMaxUrls) + " URLs");
      } else {
        list_->urls.emplace_back(text);
      }
    }
    line_.clear();
    overLong_ = false;
    pending_ = false;
    ++lineNo_;
    return ok;
  }

  bool Bad(const std::string& reason) {
    if (mode_ == UrlListMode::kStrict) return Refuse(Where() + ": " + reason);
    list_->skipped.push_back(Where() + ": " + reason);
    return true;
  }

  const std::string& name_;
  const UrlListMode mode_;
  UrlList* const list_;
  std::string* const error_;
  std::string line_;       // the line's first bytes, at most kMaxUrlLineBytes
  bool overLong_ = false;  // the line had more bytes than line_ holds
  bool pending_ = false;   // bytes of a line without its line feed yet
  size_t lineNo_ = 1;
};

}  // namespace

bool ReadUrlList(int fd, const std::string& name, UrlListMode mode, UrlList* list,
                 std::string* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = "cannot read the URL list " + name + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode) && isatty(fd) != 1) {
    *error = "the URL list " + name + " is not a regular file, a pipe or a terminal";
    return false;
  }
  LineReader reader(name, mode, list, error);
  std::unique_ptr<char[]> chunk(new char[kUrlListReadChunk]);
  for (;;) {
    const ssize_t n = read(fd, chunk.get(), kUrlListReadChunk);
    if (n > 0) {
      if (!reader.Take(chunk.get(), static_cast<size_t>(n))) return false;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor left non-blocking by whoever opened it: wait for the next bytes.
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return reader.Refuse("cannot read the URL list " + reader.Where() + ": " + strerror(errno));
  }
  return reader.Finish();
}

}  // namespace gwhost
