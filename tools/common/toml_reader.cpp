// The shared TOML reader. Keys are refused where they stand, with the position toml++ recorded,
// so that an operator sees the line to fix; a value of the wrong type is named with the type it
// has, so that `timeout = "5"` reads as what it is (a string), not as a bad number.
#include "tools/common/toml_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sechttp::tools {
namespace {

// Names the type a value really has, for the "found" half of a refusal. The three date and time
// types share one phrase, as no TomlKind accepts any of them.
const char* TypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date or time";
    default:
      return "nothing";
  }
}

// What a kind is called in a refusal ("expected ...").
const char* KindName(TomlKind kind) {
  // Without a default label, a compiler that checks switches over enums can point out a kind added
  // later but not named here; the return below serves only values outside the enumerators.
  switch (kind) {
    case TomlKind::kString:
      return "a string";
    case TomlKind::kInteger:
      return "an integer";
    case TomlKind::kBoolean:
      return "a boolean (true or false)";
    case TomlKind::kTable:
      return "a table";
    case TomlKind::kStringArray:
      return "an array of strings";
    case TomlKind::kIntegerArray:
      return "an array of integers";
    case TomlKind::kTableArray:
      return "an array of tables";
  }
  return "";
}

// The node type a kind is, or, for an array kind, the type of its elements.
toml::node_type ValueType(TomlKind kind) {
  // A scalar kind and its array kind give the same type; CheckKey decides with IsArrayKind whether
  // to hold it against the value or against each element.
  switch (kind) {
    case TomlKind::kString:
    case TomlKind::kStringArray:
      return toml::node_type::string;
    case TomlKind::kInteger:
    case TomlKind::kIntegerArray:
      return toml::node_type::integer;
    case TomlKind::kBoolean:
      return toml::node_type::boolean;
    case TomlKind::kTable:
    case TomlKind::kTableArray:
      return toml::node_type::table;
  }
  return toml::node_type::none;
}

// "expected an integer, found a string"; `inArray`: the value is an element of the array the
// key holds ("..., found an integer in it").
std::string Expected(TomlKind kind, const toml::node& found, bool inArray = false) {
  // For is = [1, "2"] the second element yields "expected an array of integers, found a string in
  // it": the kind describes the whole array, the found type only the element.
  return std::string("expected ") + KindName(kind) + ", found " + TypeName(found.type()) +
         (inArray ? " in it" : "");
}

// A new array kind must be listed here as well. Otherwise CheckKey would compare the array itself
// with its element type and refuse every array given for it.
bool IsArrayKind(TomlKind kind) {
  return kind == TomlKind::kStringArray || kind == TomlKind::kIntegerArray ||
         kind == TomlKind::kTableArray;
}

// Keys end up in error lines on a terminal: a key with control or non-ASCII bytes is not
// echoed.
bool IsPrintableAscii(std::string_view s) {
  // Read as unsigned, the bytes of a UTF-8 sequence are 0x80 and up and fall to the upper limit,
  // which also excludes DEL (0x7f).
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

// Opens first and checks the open file afterwards, then reads into a local buffer. *text is
// assigned only after the last check, so a refusal leaves the caller's string alone.
bool ReadTomlFile(const std::string& path, std::string* text, TomlError* error, size_t maxBytes) {
  *error = TomlError();
  error->file = path;
  auto fail = [&](std::string reason) {
    error->reason = std::move(reason);
    return false;
  };
  const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer before fstat could refuse it.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::string("cannot open: ") + strerror(errno));
  struct stat st;
  // Asks about the descriptor and not the path, so the file that is checked is the one that is
  // read, even if the path is replaced in between.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("not a regular file");
  }
  // Refuses an oversized file before the buffer is allocated: with a bound of 16, a size of 17
  // ends here and 16 goes on.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    close(fd);
    return fail(tooLarge);
  }
  // One byte more than the bound tells a file that grew since fstat apart.
  std::string buffer(maxBytes + 1, '\0');
  size_t size = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the end of the file or a
  // full buffer. The buffer's fixed size also ends the loop for a file that keeps growing.
  while (size < buffer.size()) {
    ssize_t n = read(fd, &buffer[size], buffer.size() - size);
    // A signal interrupted the call before it read anything; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno and so the reason shown.
      int e = errno;
      close(fd);
      return fail(std::string("cannot read: ") + strerror(e));
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  close(fd);
  // True only when the extra byte was filled, so size is then exactly maxBytes + 1.
  if (size > maxBytes) return fail(tooLarge);
  // Cuts off the unused zero bytes, which would otherwise reach the caller as part of the text.
  buffer.resize(size);
  *text = std::move(buffer);
  return true;
}

// *root is replaced only on success. The record is emptied first, so after a success it holds
// nothing from an earlier call.
bool ParseToml(std::string_view text, const std::string& sourceName, toml::table* root,
               TomlError* error) {
  *error = TomlError();
  toml::parse_result parsed = toml::parse(text, std::string_view(sourceName));
  // With exceptions switched off, toml++ returns a result that holds either a table or an error;
  // this test decides which of the two may be taken out of it.
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    error->file = sourceName;
    error->line = static_cast<int>(e.source().begin.line);
    error->column = static_cast<int>(e.source().begin.column);
    error->reason = std::string("not valid TOML: ") + std::string(e.description());
    return false;
  }
  *root = std::move(parsed).table();
  return true;
}

// Serves for display only: names are not quoted, so a key "a.b" in the table http reads
// "http.a.b", just like b in a nested table a.
std::string JoinKey(std::string_view prefix, std::string_view name) {
  std::string key(prefix);
  if (!key.empty()) key += '.';
  key += name;
  return key;
}

// The index counts from 0, so the second [[route]] of a file is "route[1]".
std::string ElementKey(std::string_view arrayKey, size_t index) {
  return std::string(arrayKey) + "[" + std::to_string(index) + "]";
}

// Keeps the pointer without clearing the record: *error holds what it held before until the first
// refusal.
TomlReader::TomlReader(std::string file, TomlError* error)
    : file_(std::move(file)), error_(error) {}

// Sets all five fields, so that nothing of an earlier refusal can mix with this one.
bool TomlReader::Fail(const toml::source_region& where, std::string key, std::string reason) {
  error_->file = file_;
  error_->line = static_cast<int>(where.begin.line);
  error_->column = static_cast<int>(where.begin.column);
  error_->key = std::move(key);
  error_->reason = std::move(reason);
  return false;
}

bool TomlReader::FailFile(std::string key, std::string reason) {
  error_->file = file_;
  // Zero line and column make ToString leave the position out, even if the record held one before.
  error_->line = 0;
  error_->column = 0;
  error_->key = std::move(key);
  error_->reason = std::move(reason);
  return false;
}

// Looks the name up in the list, then compares types. *key is set before either refusal, so both
// can name the key and ForEachKey can pass it on after a success.
bool TomlReader::CheckKey(const toml::key& name, const toml::node& value, std::string_view prefix,
                          TomlKeys keys, std::string* key) {
  const TomlKey* match = nullptr;
  // Runs through the whole list, so if a name stands in it twice, the last entry decides the kind.
  for (const TomlKey& k : keys) {
    if (name.str() == k.name) match = &k;
  }
  *key = IsPrintableAscii(name.str()) ? JoinKey(prefix, name.str()) : "(unprintable key)";
  if (match == nullptr) {
    // The accepted names keep the order of the caller's list, so that order is what the operator
    // reads.
    std::string accepted;
    for (const TomlKey& k : keys) {
      if (!accepted.empty()) accepted += ", ";
      accepted += k.name;
    }
    // An element of an array of tables is named as its key says ("deny[2]"), a table as TOML
    // writes its header ("[http]").
    std::string where = prefix.empty() ? ""
                        : prefix.find('[') != std::string::npos
                            ? " in " + std::string(prefix)
                            : " in [" + std::string(prefix) + "]";
    return Fail(name.source(), *key, "unknown key" + where + " (accepted: " + accepted + ")");
  }
  if (!IsArrayKind(match->kind)) {
    // Types must match exactly; nothing is converted, so 1.5 is refused for an integer and "yes"
    // for a boolean.
    if (value.type() != ValueType(match->kind)) {
      return Fail(value.source(), *key, Expected(match->kind, value));
    }
    return true;
  }
  const toml::array* array = value.as_array();
  if (array == nullptr) return Fail(value.source(), *key, Expected(match->kind, value));
  // The first element of another type ends the check, with its own position. An empty array has no
  // such element and passes for every array kind.
  for (const toml::node& item : *array) {
    if (item.type() != ValueType(match->kind)) {
      return Fail(item.source(), *key, Expected(match->kind, item, true));
    }
  }
  return true;
}

bool TomlReader::CheckKeys(const toml::table& table, std::string_view prefix, TomlKeys keys) {
  std::string key;
  // toml++ keeps a table sorted by key name, so with several bad keys the alphabetically first is
  // reported, not the one highest in the file. Only this level is checked: a kTable value must be
  // a table, but its keys need a CheckKeys call of their own.
  for (auto&& [name, value] : table) {
    if (!CheckKey(name, value, prefix, keys, &key)) return false;
  }
  return true;
}

bool TomlReader::ForEachKey(const toml::table& table, std::string_view prefix, TomlKeys keys,
                            const KeyReader& read) {
  std::string key;
  for (auto&& [name, value] : table) {
    // Checking and reading alternate, so when a later key is refused, `read` has already taken the
    // earlier ones; after false the caller may hold a partly filled result.
    if (!CheckKey(name, value, prefix, keys, &key)) return false;
    // The string behind `key` is reused for the next entry, so a callback that wants to keep it
    // must copy it.
    if (!read(name.str(), key, value)) return false;
  }
  return true;
}

bool TomlReader::ForEachTable(const toml::node& value, const std::string& key,
                              const TableReader& read) {
  const toml::array* array = value.as_array();
  if (array == nullptr) {
    return Fail(value.source(), key, Expected(TomlKind::kTableArray, value));
  }
  // Elements come in file order, and those before a refused one have already been handed over.
  for (size_t i = 0; i < array->size(); ++i) {
    const toml::node& item = (*array)[i];
    const toml::table* table = item.as_table();
    if (table == nullptr) {
      return Fail(item.source(), key, Expected(TomlKind::kTableArray, item, true));
    }
    // The element's key is a temporary that ends with this call; a callback has to copy it to keep
    // it.
    if (!read(*table, ElementKey(key, i))) return false;
  }
  return true;
}

bool TomlReader::String(const toml::node& value, const std::string& key, std::string* out) {
  const toml::value<std::string>* s = value.as_string();
  if (s == nullptr) {
    return Fail(value.source(), key, Expected(TomlKind::kString, value));
  }
  *out = s->get();
  return true;
}

bool TomlReader::Bool(const toml::node& value, const std::string& key, bool* out) {
  const toml::value<bool>* b = value.as_boolean();
  if (b == nullptr) {
    return Fail(value.source(), key, Expected(TomlKind::kBoolean, value));
  }
  *out = b->get();
  return true;
}

bool TomlReader::Integer(const toml::node& value, const std::string& key, int64_t lo, int64_t hi,
                         int64_t* out) {
  const toml::value<int64_t>* i = value.as_integer();
  if (i == nullptr) {
    return Fail(value.source(), key, Expected(TomlKind::kInteger, value));
  }
  int64_t v = i->get();
  // Both limits are allowed values. Testing before the assignment keeps *out unchanged for a
  // number outside them.
  if (v < lo || v > hi) {
    return Fail(value.source(), key,
                "expected a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                    ", found " + std::to_string(v));
  }
  *out = v;
  return true;
}

bool TomlReader::Strings(const toml::node& value, const std::string& key,
                         std::vector<std::string>* out) {
  const toml::array* array = value.as_array();
  if (array == nullptr) {
    return Fail(value.source(), key, Expected(TomlKind::kStringArray, value));
  }
  // Collected apart, so a wrong element halfway leaves *out as it was; on success the list
  // replaces what *out held and is not appended to it.
  std::vector<std::string> strings;
  for (const toml::node& item : *array) {
    const toml::value<std::string>* s = item.as_string();
    if (s == nullptr) {
      return Fail(item.source(), key, Expected(TomlKind::kStringArray, item, true));
    }
    strings.push_back(s->get());
  }
  *out = std::move(strings);
  return true;
}

bool TomlReader::String(const toml::table& table, std::string_view prefix, const char* name,
                        std::string* out) {
  const toml::node* value = table.get(name);
  // An absent key ends the expression with true before the key string is built. A caller to whom
  // the key is mandatory must test for it separately, as this result looks the same as a
  // successful read.
  return value == nullptr || String(*value, JoinKey(prefix, name), out);
}

bool TomlReader::Bool(const toml::table& table, std::string_view prefix, const char* name,
                      bool* out) {
  const toml::node* value = table.get(name);
  return value == nullptr || Bool(*value, JoinKey(prefix, name), out);
}

bool TomlReader::Integer(const toml::table& table, std::string_view prefix, const char* name,
                         int64_t lo, int64_t hi, int64_t* out) {
  const toml::node* value = table.get(name);
  // The range applies to a value in the file only: a default the caller put in *out is not checked
  // against lo and hi.
  return value == nullptr || Integer(*value, JoinKey(prefix, name), lo, hi, out);
}

}  // namespace sechttp::tools
