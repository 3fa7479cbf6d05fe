// TomlError: why a TOML configuration file of one of the tools (gwhost's repository file, the
// repository server's description) was refused, and the one line both tools print for it:
//
//   FILE:LINE:COLUMN: KEY: WHAT
//   repo.toml:4:11: http.timeout: expected an integer, found a string
//
// Parts without a value are left out: a file that cannot be read has no line
// ("repo.toml: cannot open: No such file or directory"), a rule about a key as a whole no
// position ("repo.toml: id: missing: ..."), a syntax error no key
// ("repo.toml:2:1: not valid TOML: ...").
//
// A plain record without toml++, so that every unit that reports an error can hold one; the
// reader that fills it is toml_reader.h.
#ifndef SECHTTP_TOOLS_COMMON_TOML_ERROR_H_
#define SECHTTP_TOOLS_COMMON_TOML_ERROR_H_

#include <string>

namespace sechttp::tools {

struct TomlError {
  std::string file;  // the file named, or the source name given to the parser
  int line = 0;      // 1-based; 0 when the error concerns the file or a key as a whole
  int column = 0;    // 1-based; 0 when unknown
  std::string key;   // dotted key ("http.timeout", "route[1].reader"); empty when none
  std::string reason;

  // "FILE:LINE:COLUMN: KEY: REASON", one line (parts without a value are left out).
  std::string ToString() const;
};

}  // namespace sechttp::tools

#endif  // SECHTTP_TOOLS_COMMON_TOML_ERROR_H_
