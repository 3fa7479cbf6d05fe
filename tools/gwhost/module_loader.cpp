/*
 * Finds the module library, loads it and walks from its exported entry point to its function
 * table. The entry point hands out an attribute table, one attribute there is the function that
 * hands out the function table, and each step needs the result of the one before. A failing step
 * fills `error` and returns null, and the half-built loader closes the library as it goes.
 */
#include "tools/gwhost/module_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace gwhost {

namespace {

using EntryFn = int (*)(void** out);
using GetModuleFn = QSecAuthModule* (*)(QSecAuthModule** out, uint16_t moduleId);

// readlink adds no terminator, so one byte is kept back for it. An executable directly under the
// root gives an empty string, which still forms valid paths such as "/libsechttp.so".
std::string ExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string path(buf);
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string DefaultModulePath() {
  const std::string dir = ExecutableDir();
  const std::string candidates[] = {
      dir + "/../src/front/libsechttp.so",  // build tree: build/tools beside build/src/front
      dir + "/libsechttp.so",
      dir + "/../lib/libsechttp.so",
      dir + "/" GWHOST_MODULE_RELDIR "/libsechttp.so",
  };
  // The first readable candidate wins, so the order is the priority. With none readable the first
  // is returned anyway, and Load then reports a failure that names a path.
  for (const std::string& c : candidates) {
    char resolved[PATH_MAX];
    if (access(c.c_str(), R_OK) == 0) return realpath(c.c_str(), resolved) ? resolved : c;
  }
  return candidates[0];
}

std::unique_ptr<ModuleLoader> ModuleLoader::Load(const std::string& path, uint16_t moduleId,
                                                 std::string* error) {
  std::unique_ptr<ModuleLoader> m(new ModuleLoader());
  // dlopen searches the library path for a name without a slash; the host names a file.
  m->path_ = path.find('/') == std::string::npos ? "./" + path : path;
  // The module's host services resolve from the host runtime this executable is linked with.
  m->handle_ = dlopen(m->path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m->handle_ == nullptr) {
    const char* why = dlerror();
    *error = "cannot load " + m->path_ + ": " + (why != nullptr ? why : "unknown reason");
    return nullptr;
  }
  EntryFn entry = reinterpret_cast<EntryFn>(dlsym(m->handle_, "sechttp"));
  if (entry == nullptr) {
    *error = path + " exports no entry point \"sechttp\"";
    return nullptr;
  }
  void* attrs = nullptr;
  int rc = entry(&attrs);
  if (rc != 0 || attrs == nullptr) {
    *error = "sechttp() answered " + std::to_string(rc) + " without an attribute table";
    return nullptr;
  }

  // The table is a sequence of words: the kind text, then name/value pairs, then a null name.
  const QWord* words = static_cast<const QWord*>(attrs);
  const char* kind = reinterpret_cast<const char*>(words[0]);
  m->kind_ = kind != nullptr ? kind : "";
  GetModuleFn getModule = nullptr;
  int pair = 0;
  for (;; ++pair) {
    // Tested before the pair is read, so a table lacking its null name cannot drive the loop on
    // without limit.
    if (pair == kMaxAttributePairs) {
      *error =
          "the attribute table has no end within " + std::to_string(kMaxAttributePairs) + " pairs";
      return nullptr;
    }
    // Word 0 is the kind, so pair 0 sits in words 1 and 2, pair 1 in words 3 and 4.
    const char* name = reinterpret_cast<const char*>(words[1 + 2 * pair]);
    if (name == nullptr) break;
    QWord value = words[2 + 2 * pair];
    m->attributes_.push_back({name, value});
    if (strcmp(name, "GetSecurityModule") == 0) {
      getModule = reinterpret_cast<GetModuleFn>(value);
    }
  }
  if (getModule == nullptr) {
    *error = "the attribute table has no \"GetSecurityModule\" entry";
    return nullptr;
  }

  QSecAuthModule* table = nullptr;
  // Success is judged by `table` alone; the returned pointer is ignored.
  getModule(&table, moduleId);
  if (table == nullptr) {
    *error = "GetSecurityModule handed out no function table";
    return nullptr;
  }
  m->table_ = table;
  m->assignedId_ = moduleId;
  return m;
}

ModuleLoader::~ModuleLoader() {
  if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace gwhost
