// Reading secrets (passwords) for gwhost: from a prompt on the terminal with echo off, or as one
// line of standard input. Never from the command line, where every user of the machine can read
// them in the process list.
//
// Secrets are held in SecretText, which wipes its bytes when it goes. Not thread-safe: the
// terminal is one resource; call from the main thread before work starts.
#ifndef SECHTTP_TOOLS_GWHOST_SECRET_INPUT_H_
#define SECHTTP_TOOLS_GWHOST_SECRET_INPUT_H_

#include <stdio.h>

#include <string>

namespace gwhost {

// Longest secret line accepted: far beyond real passwords, and bounded so that a wrong file on
// standard input is refused instead of read whole.
inline constexpr size_t kMaxSecretLength = 1024;

// A secret text whose bytes are wiped when it is destroyed or cleared. Owns its bytes; the
// buffer is sized once (kMaxSecretLength + 1) so that no reallocation leaves a copy behind.
class SecretText {
 public:
  SecretText();
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const std::string& str() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  void Clear();

  // Appends one character; false when the text would pass kMaxSecretLength.
  bool Push(char c);
  // Drops the last character, if any.
  void Pop();

 private:
  std::string text_;
};

// Reads one line from `in` into *out (without the line end; a final line without one counts).
// False with *error set when the input is empty, holds a NUL byte, or the line is longer than
// kMaxSecretLength. The error never contains the secret.
bool ReadSecretLine(FILE* in, SecretText* out, std::string* error);

// Asks on the controlling terminal (/dev/tty) with echo off, `prompt` first. False with *error
// when there is no terminal or the input ends.
bool PromptSecret(const char* prompt, SecretText* out, std::string* error);

// True when standard input is a terminal (then a secret is prompted for rather than read).
bool StdinIsTerminal();

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_SECRET_INPUT_H_
