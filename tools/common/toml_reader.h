// The TOML reader both tools use for their configuration files: reading a file under a size
// bound, parsing with toml++ (a syntax error keeps its position), unknown-key detection that
// names the keys a table accepts, typed getters that refuse a value of another type, and the
// error record of toml_error.h that every refusal fills. A tool describes each table as a list
// of keys with their kinds (TomlKeys), checks the table against it and then reads the values:
//
//   TomlReader r(file, &error);
//   if (!r.CheckKeys(http, "http", {{"timeout", TomlKind::kInteger}})) return false;
//   if (!r.Integer(http, "http", "timeout", 0, 3600, &timeout)) return false;
//
// The first refusal ends the reading; only it is reported. Refusals read as
// "expected an integer, found a string", "unknown key in [http] (accepted: timeout, ...)",
// "expected a number from 0 to 3600, found 3601".
//
// toml++ is used header-only and without exceptions, in every unit alike: include it only
// through this header (the macros below must be the same wherever it is compiled, and the
// 32-bit test build has no toml++ library to link).
//
// Externally synchronized. A TomlReader borrows its TomlError (must outlive the reader).
#ifndef SECHTTP_TOOLS_COMMON_TOML_READER_H_
#define SECHTTP_TOOLS_COMMON_TOML_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "tools/common/toml_error.h"

namespace sechttp::tools {

// Default bound of ReadTomlFile: a configuration of either tool is a few hundred bytes to a few
// kilobytes, so a megabyte means the wrong file was named.
inline constexpr size_t kMaxTomlFileBytes = 1 << 20;

// Reads `path` whole into *text. Refuses, with error->file = path and no position, a path that
// cannot be opened ("cannot open: <why>"), is not a regular file (never opened for reading, so a
// FIFO does not block), or holds more than `maxBytes` ("larger than N bytes").
bool ReadTomlFile(const std::string& path, std::string* text, TomlError* error,
                  size_t maxBytes = kMaxTomlFileBytes);

// Parses `text` into *root. On a syntax error, false with the error's line and column and
// "not valid TOML: <what toml++ says>"; `sourceName` names the text in errors.
bool ParseToml(std::string_view text, const std::string& sourceName, toml::table* root,
               TomlError* error);

// What a key holds. An array kind requires every element to be of that type.
enum class TomlKind {
  kString,
  kInteger,
  kBoolean,
  kTable,
  kStringArray,
  kIntegerArray,
  kTableArray
};

// One accepted key of a table.
struct TomlKey {
  const char* name;
  TomlKind kind;
};
using TomlKeys = std::initializer_list<TomlKey>;

// The dotted key of `name` in the table `prefix` names: "http.timeout", or "id" at the top.
std::string JoinKey(std::string_view prefix, std::string_view name);
// The key of an element of an array of tables: "deny[2]".
std::string ElementKey(std::string_view arrayKey, size_t index);

class TomlReader {
 public:
  // Refusals name `file` and overwrite *error.
  TomlReader(std::string file, TomlError* error);
  TomlReader(const TomlReader&) = delete;
  TomlReader& operator=(const TomlReader&) = delete;

  // Records a refusal of `key` at `where` and answers false, so that a reader writes
  // `return r.Fail(...)`.
  bool Fail(const toml::source_region& where, std::string key, std::string reason);
  // The same for a refusal without a position (a key that is missing, the file as a whole).
  bool FailFile(std::string key, std::string reason);

  // Walks `table` (named `prefix`, "" for the top) and refuses the first key that is not among
  // `keys` ("unknown key in [http] (accepted: ...)") or whose value is not of its kind.
  bool CheckKeys(const toml::table& table, std::string_view prefix, TomlKeys keys);
  // CheckKeys, and each key that passes is handed at once to `read` with its dotted key, for a
  // reader that takes every key as it comes. `read` answers false after a Fail of its own.
  using KeyReader =
      std::function<bool(std::string_view name, const std::string& key, const toml::node& value)>;
  bool ForEachKey(const toml::table& table, std::string_view prefix, TomlKeys keys,
                  const KeyReader& read);
  // Hands every element of an array of tables to `read` with its key ("user[0]"); an element
  // that is not a table is refused.
  using TableReader = std::function<bool(const toml::table& table, const std::string& key)>;
  bool ForEachTable(const toml::node& value, const std::string& key, const TableReader& read);

  // Typed getters of a value named `key`: false (after Fail) when the value is of another type,
  // or, for Integer, outside lo..hi.
  bool String(const toml::node& value, const std::string& key, std::string* out);
  bool Bool(const toml::node& value, const std::string& key, bool* out);
  bool Integer(const toml::node& value, const std::string& key, int64_t lo, int64_t hi,
               int64_t* out);
  bool Strings(const toml::node& value, const std::string& key, std::vector<std::string>* out);

  // The same for the key `name` of `table` (named `prefix`): an absent key leaves *out as it
  // is and answers true.
  bool String(const toml::table& table, std::string_view prefix, const char* name,
              std::string* out);
  bool Bool(const toml::table& table, std::string_view prefix, const char* name, bool* out);
  bool Integer(const toml::table& table, std::string_view prefix, const char* name, int64_t lo,
               int64_t hi, int64_t* out);

 private:
  bool CheckKey(const toml::key& name, const toml::node& value, std::string_view prefix,
                TomlKeys keys, std::string* key);

  std::string file_;
  TomlError* error_;  // borrowed
};

}  // namespace sechttp::tools

#endif  // SECHTTP_TOOLS_COMMON_TOML_READER_H_
