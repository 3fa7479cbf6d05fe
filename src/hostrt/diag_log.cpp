// The diagnostics log of the host runtime: gDiagInfo, the diagnostics lock, the formatting buffer
// of diagLogPrintf and the writer of entries and dump-log lines.
//
// No allocation happens on the logging path: the formatting buffer and the line buffer are static
// and guarded by locks, so a log entry is written even when memory has run out.
//
// Two locks:
//  - gDiagMu is QDiagLock: it brackets a whole entry (formatting into gPrintBuf, then
//    QDiagLogEx), as the module takes it.
//  - gSinkMu guards the sink, the capture hook and the line buffers, and is held only while one
//    line is built and written. The unlocked dump log takes it (with a time limit) without
//    needing QDiagLock, which a crashing thread may be holding.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "hostrt/diag_control.h"

QDiagInfo gDiagInfo = {kQDiagDefaultLevel, 0};

namespace {

constexpr size_t kMaxText = kQDiagMaxText;
constexpr size_t kMaxUnit = kQDiagMaxUnit;
constexpr char kCutMark[] = " [cut]";
constexpr size_t kCutMarkLen = sizeof kCutMark - 1;
// Every escaped byte takes at most four ("\xHH").
constexpr size_t kEscapeFactor = 4;
// Time, level, line number and separators take well under this.
constexpr size_t kLineOverhead = 96;
constexpr size_t kLineMax = kLineOverhead + kEscapeFactor * (kMaxUnit + kMaxText) + kCutMarkLen + 2;
// A dump line written while the sink lock cannot be had goes straight to stderr from the stack.
constexpr size_t kDumpFallbackMax = 1024;
// A crash dump must not hang on a thread that died holding the sink lock; writing one line takes
// microseconds, so a fifth of a second means the lock will not come back.
constexpr long kDumpLockWaitNs = 200L * 1000 * 1000;

pthread_mutex_t gDiagMu = PTHREAD_MUTEX_INITIALIZER;
// diagLogPrintf's result; guarded by gDiagMu. One byte more than an entry keeps, so that
// QDiagLogEx sees an over-long text as over-long and cuts it with its mark.
char gPrintBuf[kMaxText + 2];

pthread_mutex_t gSinkMu = PTHREAD_MUTEX_INITIALIZER;
// The following are guarded by gSinkMu.
FILE* gSink = nullptr;    // null: stderr
bool gSinkOwned = false;  // gSink was opened by QDiagSetLogFile
QDiagCaptureFn gCapture = nullptr;
void* gCaptureContext = nullptr;
char gLine[kLineMax];                       // the line being written
char gCutText[kMaxText + kCutMarkLen + 1];  // a cut text as the capture hook sees it

// Appends to a fixed buffer; never writes past `cap` - 1 and always leaves it terminated.
class LineBuilder {
 public:
  LineBuilder(char* buf, size_t cap) : buf_(buf), cap_(cap) { buf_[0] = '\0'; }

  void Raw(const char* s, size_t n) {
    if (n > cap_ - 1 - len_) n = cap_ - 1 - len_;
    memcpy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
  }
  void Raw(const char* s) { Raw(s, strlen(s)); }

  // Control characters would let outside input (URLs, header texts) start a forged entry.
  void Escaped(const char* s, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != 0x7F) {
        Raw(reinterpret_cast<const char*>(&c), 1);
      } else if (c == '\r') {
        Raw("\\r", 2);
      } else if (c == '\n') {
        Raw("\\n", 2);
      } else if (c == '\t') {
        Raw("\\t", 2);
      } else {
        const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        Raw(esc, 4);
      }
    }
  }

  size_t size() const { return len_; }

 private:
  char* buf_;
  size_t cap_;
  size_t len_ = 0;
};

void AppendTime(LineBuilder* out) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char stamp[96];
  const int ms = static_cast<int>((ts.tv_nsec / 1000000) % 1000);
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  out->Raw(stamp);
}

// Builds one line in gLine and hands it to the capture hook or the sink.
// REQUIRES: gSinkMu held. level 0 makes a dump-log line.
void WriteEntryLocked(int level, const char* unit, int line, const char* text) {
  if (text == nullptr) text = "";
  if (unit == nullptr) unit = "-";
  const size_t textLen = strnlen(text, kMaxText + 1);
  const bool cut = textLen > kMaxText;
  const size_t keep = cut ? kMaxText : textLen;

  LineBuilder out(gLine, sizeof gLine - 1);  // one byte spare for the line feed
  AppendTime(&out);
  if (level == 0) {
    out.Raw(" DUMP ");
  } else {
    char num[16];
    snprintf(num, sizeof num, " L%d ", level);
    out.Raw(num);
    out.Escaped(unit, strnlen(unit, kMaxUnit));
    snprintf(num, sizeof num, ":%d ", line);
    out.Raw(num);
  }
  out.Escaped(text, keep);
  if (cut) out.Raw(kCutMark);

  if (gCapture != nullptr) {
    const char* shown = text;
    if (cut) {
      memcpy(gCutText, text, keep);
      memcpy(gCutText + keep, kCutMark, kCutMarkLen + 1);
      shown = gCutText;
    }
    QDiagEntry entry{level, level == 0 ? "" : unit, level == 0 ? 0 : line, shown, gLine};
    gCapture(gCaptureContext, &entry);
    return;
  }
  FILE* sink = gSink != nullptr ? gSink : stderr;
  const size_t n = out.size();
  gLine[n] = '\n';
  fwrite(gLine, 1, n + 1, sink);
  fflush(sink);
}

// Replaces the sink. Returns the file to close (one this module opened), or null.
FILE* SwapSinkLocked(FILE* next, bool owned) {
  FILE* old = gSinkOwned ? gSink : nullptr;
  gSink = next;
  gSinkOwned = owned;
  return old;
}

}  // namespace

extern "C" {

void QDiagLock(void) { pthread_mutex_lock(&gDiagMu); }

void QDiagUnlock(void) { pthread_mutex_unlock(&gDiagMu); }

const char* diagLogPrintf(const char* format, ...) {
  if (format == nullptr) return "";
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(gPrintBuf, sizeof gPrintBuf, format, args);
  va_end(args);
  if (n < 0) gPrintBuf[0] = '\0';
  return gPrintBuf;
}

void QDiagLogEx(int /*kind*/, int level, const char* unit, int line, const char* text) {
  pthread_mutex_lock(&gSinkMu);
  WriteEntryLocked(level, unit, line, text);
  pthread_mutex_unlock(&gSinkMu);
}

void QDiagDumpLog(const char* text) {
  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_nsec += kDumpLockWaitNs;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  if (pthread_mutex_timedlock(&gSinkMu, &deadline) == 0) {
    WriteEntryLocked(0, nullptr, 0, text);
    pthread_mutex_unlock(&gSinkMu);
    return;
  }
  char buf[kDumpFallbackMax];
  LineBuilder out(buf, sizeof buf - 1);
  AppendTime(&out);
  out.Raw(" DUMP ");
  if (text != nullptr) out.Escaped(text, strnlen(text, kDumpFallbackMax));
  const size_t n = out.size();
  buf[n] = '\n';
  ssize_t ignored = write(STDERR_FILENO, buf, n + 1);
  (void)ignored;
}

void QDiagSetLevel(int level) { __atomic_store_n(&gDiagInfo.logLevel, level, __ATOMIC_RELAXED); }

int QDiagSetLogFile(const char* path) {
  if (path == nullptr) {
    QDiagSetLogStream(nullptr);
    return 0;
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return -1;
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  pthread_mutex_lock(&gSinkMu);
  FILE* old = SwapSinkLocked(f, true);
  pthread_mutex_unlock(&gSinkMu);
  if (old != nullptr) fclose(old);
  return 0;
}

void QDiagSetLogStream(FILE* stream) {
  pthread_mutex_lock(&gSinkMu);
  FILE* old = SwapSinkLocked(stream, false);
  pthread_mutex_unlock(&gSinkMu);
  if (old != nullptr) fclose(old);
}

void QDiagSetCapture(QDiagCaptureFn fn, void* context) {
  pthread_mutex_lock(&gSinkMu);
  gCapture = fn;
  gCaptureContext = context;
  pthread_mutex_unlock(&gSinkMu);
}

}  // extern "C"
