/*
 * Builds the printed error line from the record, appending each optional part together with its
 * own separator.
 */
#include "tools/common/toml_error.h"

namespace sechttp::tools {

std::string TomlError::ToString() const {
  std::string out = file;
  if (line > 0) {
    out += ':' + std::to_string(line);
    if (column > 0) out += ':' + std::to_string(column);
  }
  out += ": ";
  if (!key.empty()) out += key + ": ";
  out += reason;
  return out;
}

}  // namespace sechttp::tools
