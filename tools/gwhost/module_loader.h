// Loading the security module as the host does: dlopen the library, call its one exported
// entry point `sechttp` for the driver attribute table, find "GetSecurityModule" in the table
// and call it with the module identifier the host assigns, to receive the function table.
//
// Owns: the library handle (closed by the destructor). The tables point into the library and
// are valid while the ModuleLoader lives. Externally synchronized.
#ifndef SECHTTP_TOOLS_GWHOST_MODULE_LOADER_H_
#define SECHTTP_TOOLS_GWHOST_MODULE_LOADER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host_abi.h"

namespace gwhost {

// A driver attribute table ends with a null name; a table without one within this many pairs
// is treated as corrupt (the module's has two).
inline constexpr int kMaxAttributePairs = 64;

// Identifier gwhost assigns when none is given (any non-zero value works).
inline constexpr uint16_t kDefaultModuleId = 0x1234;

// One name/value pair of the attribute table.
struct Attribute {
  std::string name;
  QWord value = 0;
};

class ModuleLoader {
 public:
  // Loads the module at `path`, reads its attribute table and obtains its function table with
  // `moduleId`. `path` is a file's path even without a slash ("libsechttp.so" is loaded as
  // "./libsechttp.so", never looked up in the library path); path() gives it so. Null and
  // *error set on any failure.
  static std::unique_ptr<ModuleLoader> Load(const std::string& path, uint16_t moduleId,
                                            std::string* error);
  ~ModuleLoader();
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  const std::string& path() const { return path_; }
  // The driver kind text at the head of the attribute table ("QSecDriver").
  const std::string& kind() const { return kind_; }
  const std::vector<Attribute>& attributes() const { return attributes_; }
  uint16_t assignedId() const { return assignedId_; }
  // The function table handed out by GetSecurityModule.
  const QSecAuthModule& table() const { return *table_; }

 private:
  ModuleLoader() = default;

  void* handle_ = nullptr;
  std::string path_;
  std::string kind_;
  std::vector<Attribute> attributes_;
  uint16_t assignedId_ = 0;
  const QSecAuthModule* table_ = nullptr;
};

// The module gwhost loads when none is named: the libsechttp.so built beside this executable
// (the build tree's src/front, or the same or a sibling lib folder of an installation); the
// first candidate when none exists, so the error names a path.
std::string DefaultModulePath();

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_MODULE_LOADER_H_
