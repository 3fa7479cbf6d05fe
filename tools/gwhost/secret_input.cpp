// Secret input. The terminal's echo is switched off only for the prompt and restored on every
// way out, including a SIGINT: the handler restores the saved mode before the default action.
#include "tools/gwhost/secret_input.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace gwhost {

namespace {

// The writes go through a volatile pointer so that the compiler cannot drop them as dead stores
// before clear(). Only the current size() bytes are covered, so code that shortens the text has to
// zero what it drops.
void Wipe(std::string* s) {
  volatile char* p = s->empty() ? nullptr : &(*s)[0];
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

// Terminal state to restore from the signal handler while a prompt is open.
int gTtyFd = -1;
struct termios gSavedMode;
struct sigaction gSavedInt;
struct sigaction gSavedTerm;

// Calls only async-signal-safe functions. The signal being handled stays blocked until this
// returns, so the raised one is delivered afterwards, under the disposition just put back.
void RestoreAndReraise(int sig) {
  if (gTtyFd >= 0) tcsetattr(gTtyFd, TCSAFLUSH, &gSavedMode);
  sigaction(SIGINT, &gSavedInt, nullptr);
  sigaction(SIGTERM, &gSavedTerm, nullptr);
  raise(sig);
}

}  // namespace

SecretText::SecretText() { text_.reserve(kMaxSecretLength + 1); }

SecretText::~SecretText() { Clear(); }

void SecretText::Clear() { Wipe(&text_); }

bool SecretText::Push(char c) {
  if (text_.size() >= kMaxSecretLength) return false;
  text_.push_back(c);
  return true;
}

void SecretText::Pop() {
  if (!text_.empty()) {
    text_.back() = 0;
    text_.pop_back();
  }
}

bool ReadSecretLine(FILE* in, SecretText* out, std::string* error) {
  out->Clear();
  bool any = false;
  for (;;) {
    int c = getc(in);
    if (c == EOF) break;
    // Tells an empty line from no input: a lone "\n" succeeds with an empty secret, while end of
    // file at once is an error.
    any = true;
    if (c == '\n') break;
    if (c == '\0') {
      out->Clear();
      *error = "the password holds a NUL byte";
      return false;
    }
    if (!out->Push(static_cast<char>(c))) {
      out->Clear();
      *error = "the password line is longer than " + std::to_string(kMaxSecretLength) + " bytes";
      return false;
    }
  }
  // Accepts CRLF line ends: "abc\r\n" gives "abc". Just one CR is dropped.
  if (!out->empty() && out->str().back() == '\r') out->Pop();
  if (!any) {
    *error = "no password on standard input";
    return false;
  }
  return true;
}

bool PromptSecret(const char* prompt, SecretText* out, std::string* error) {
  out->Clear();
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "no terminal to ask for the password on (use --password-stdin)";
    return false;
  }
  struct termios mode;
  bool haveMode = tcgetattr(fd, &mode) == 0;
  if (haveMode) {
    // The mode and descriptor are stored before the handlers are installed, because
    // RestoreAndReraise reads both.
    gSavedMode = mode;
    gTtyFd = fd;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = RestoreAndReraise;
    sigaction(SIGINT, &sa, &gSavedInt);
    sigaction(SIGTERM, &sa, &gSavedTerm);
    struct termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // Enter still moves the cursor to the next line although nothing else typed is shown.
    quiet.c_lflag |= ECHONL;
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  if (write(fd, prompt, strlen(prompt)) < 0) {
    // Nothing to do: the read below still works without the prompt.
  }
  bool ok = true;
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    // End of input or a read error after some characters keeps them as the password; it fails only
    // when nothing came.
    if (n <= 0) break;
    any = true;
    if (c == '\n' || c == '\r') break;
    if (!out->Push(c)) {
      *error = "the password is longer than " + std::to_string(kMaxSecretLength) + " bytes";
      ok = false;
      break;
    }
    c = 0;
  }
  if (haveMode) {
    // The handlers stay until the mode is restored, so a signal before that still finds a valid
    // gTtyFd; the descriptor is closed last.
    tcsetattr(fd, TCSAFLUSH, &mode);
    sigaction(SIGINT, &gSavedInt, nullptr);
    sigaction(SIGTERM, &gSavedTerm, nullptr);
    gTtyFd = -1;
  }
  close(fd);
  if (ok && !any) {
    *error = "no password entered";
    ok = false;
  }
  if (!ok) out->Clear();
  return ok;
}

bool StdinIsTerminal() { return isatty(0) == 1; }

}  // namespace gwhost
