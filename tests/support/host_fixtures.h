// What the module's tests build the way a host does, written once: a host credential (items
// pointing to texts it keeps), a temporary folder removed with its files, and the names of the
// cookies a user's store would send.
//
// Header-only; uses GoogleTest only for its temporary directory and failure reports, so every
// test program may include it. Each object is used by one thread.
#ifndef SECHTTP_TESTS_SUPPORT_HOST_FIXTURES_H_
#define SECHTTP_TESTS_SUPPORT_HOST_FIXTURES_H_

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cookies/cookie.h"
#include "cookies/cookie_tree.h"
#include "host/host_abi.h"

namespace sechttp::testsupport {

// A credential as a host passes it. The texts live on the heap, so items keep pointing to them
// when the object moves; the credential get() answers is valid while the object lives and no
// item is added.
class HostCredential {
 public:
  HostCredential() = default;
  HostCredential(HostCredential&&) = default;
  HostCredential& operator=(HostCredential&&) = default;
  HostCredential(const HostCredential&) = delete;
  HostCredential& operator=(const HostCredential&) = delete;

  HostCredential& Text(int32_t type, std::string value, const char* name = nullptr) {
    texts_.push_back(std::make_unique<std::string>(std::move(value)));
    items_.push_back({type, &(*texts_.back())[0], name, 0});
    return *this;
  }
  HostCredential& Bind(QSecModuleBinding* binding) {
    items_.push_back({kCredItemBinding, binding, nullptr, 0});
    return *this;
  }
  // An item whose value is a number rather than a text (the cookie-supply flag, or a type the
  // module does not read).
  HostCredential& Number(int32_t type, uintptr_t value) {
    items_.push_back({type, reinterpret_cast<void*>(value), nullptr, 0});
    return *this;
  }
  HostCredential& CookieFlag(uintptr_t value) { return Number(kCredItemCookieFlag, value); }
  // An item of `type` whose value is null.
  HostCredential& Absent(int32_t type) { return Number(type, 0); }
  // The credential offers cookies: the "Cookie" item with Set-Cookie header lines, and the flag.
  HostCredential& Cookies(std::string setCookieLines) {
    CookieFlag(1);
    return Text(kCredItemNamed, std::move(setCookieLines), "Cookie");
  }
  QSecCredential* get() {
    cred_.count = static_cast<int32_t>(items_.size());
    cred_.items = items_.data();
    return &cred_;
  }

 private:
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<QSecCredItem> items_;
  QSecCredential cred_{};
};

// The openssl command line tool the TLS tests make their certificates with.
inline constexpr char kOpensslPath[] = "/usr/bin/openssl";

// Writes a self-signed certificate for the name "localhost" only, and its key, as PEM files into
// `dir` ("cert.pem", "key.pem"); the certificate is its own CA file. False when openssl is
// missing or fails.
inline bool MakeLocalhostCertificate(const std::string& dir, std::string* certFile,
                                     std::string* keyFile) {
  if (access(kOpensslPath, X_OK) != 0) return false;
  *certFile = dir + "/cert.pem";
  *keyFile = dir + "/key.pem";
  const std::string cmd = std::string(kOpensslPath) +
                          " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -addext subjectAltName=DNS:localhost -keyout " +
                          *keyFile + " -out " + *certFile + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// A folder under the test's temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "sechttp") {
    std::string tmpl = testing::TempDir() + prefix + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) ADD_FAILURE() << "mkdtemp " << tmpl;
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Names of the cookies `tree` would send to `host` for `path` over plain HTTP; empty for a null
// store.
inline std::set<std::string> CookieNames(CCookieTree* tree, const char* host, const char* path) {
  std::set<std::string> names;
  if (tree == nullptr) return names;
  CCookie** cookies = nullptr;
  int32_t n = 0;
  EXPECT_EQ(kSecOk,
            tree->GetCookies(nullptr, &cookies, &n, reinterpret_cast<const unsigned char*>(host),
                             reinterpret_cast<const unsigned char*>(path), 0));
  for (int32_t i = 0; i < n; ++i) {
    std::string nv(reinterpret_cast<const char*>(cookies[i]->nameValue));
    names.insert(nv.substr(0, nv.find('=')));
  }
  tree->ReleaseCookies(cookies);
  return names;
}

// The same for a certificate's store (none when the certificate or its data is absent).
inline std::set<std::string> CookieNames(const QSecCertificate* cert, const char* host,
                                         const char* path) {
  if (cert == nullptr || cert->data == nullptr) return {};
  return CookieNames(cert->data->cookieTree, host, path);
}

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_HOST_FIXTURES_H_
