// Helpers of the front end's tests: loading libsechttp.so the way a host does (a fresh copy per
// loader, so every test sees the module as just loaded), and temporary folders.
#ifndef SECHTTP_TESTS_FRONT_FRONT_TEST_UTIL_H_
#define SECHTTP_TESTS_FRONT_FRONT_TEST_UTIL_H_

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "host/host_abi.h"
#include "support/host_fixtures.h"

namespace fronttest {

// dlopen of the module, sechttp(), "GetSecurityModule" from the attribute table, the function
// table obtained with `moduleId`. ok() is false (and a test failure recorded) when any step
// fails. The destructor unloads the module.
class ModuleUnderTest {
 public:
  explicit ModuleUnderTest(uint16_t moduleId = 0) {
    handle_ = dlopen(SECHTTP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "dlopen " << SECHTTP_MODULE_PATH << ": " << dlerror();
      return;
    }
    auto entry = reinterpret_cast<int (*)(void**)>(dlsym(handle_, "sechttp"));
    if (entry == nullptr) {
      ADD_FAILURE() << "no sechttp symbol";
      return;
    }
    void* table = nullptr;
    if (entry(&table) != 0 || table == nullptr) {
      ADD_FAILURE() << "sechttp() gave no attribute table";
      return;
    }
    attrs_ = static_cast<const QSecDriverAttrs*>(table);
    if (attrs_->getModuleName == nullptr ||
        strcmp(attrs_->getModuleName, "GetSecurityModule") != 0) {
      ADD_FAILURE() << "attribute table without GetSecurityModule";
      return;
    }
    auto get =
        reinterpret_cast<QSecAuthModule* (*)(QSecAuthModule**, uint16_t)>(attrs_->getModuleFn);
    get(&fns_, moduleId);
    if (fns_ == nullptr) ADD_FAILURE() << "no function table";
    get_ = get;
  }
  ~ModuleUnderTest() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  ModuleUnderTest(const ModuleUnderTest&) = delete;
  ModuleUnderTest& operator=(const ModuleUnderTest&) = delete;

  bool ok() const { return fns_ != nullptr; }
  const QSecDriverAttrs& attrs() const { return *attrs_; }
  const QSecAuthModule& fns() const { return *fns_; }
  QSecAuthModule* (*getSecurityModule() const)(QSecAuthModule**, uint16_t) { return get_; }

  // Request 3 then nothing else; the module copies the text.
  int SetCredPath(const char* path) const {
    _ModuleRq rq{};
    rq.op = kModuleRqSetCredPath;
    rq.inText = path;
    return fns_->getModuleInfo(&rq);
  }

 private:
  void* handle_ = nullptr;
  const QSecDriverAttrs* attrs_ = nullptr;
  QSecAuthModule* fns_ = nullptr;
  QSecAuthModule* (*get_)(QSecAuthModule**, uint16_t) = nullptr;
};

// Temporary folders come from the test support folder.
using sechttp::testsupport::TempDir;

}  // namespace fronttest

#endif  // SECHTTP_TESTS_FRONT_FRONT_TEST_UTIL_H_
