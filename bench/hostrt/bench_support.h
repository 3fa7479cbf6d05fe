// What the HTTP benchmarks share: the process's CPU clock, the module loaded as a host loads it,
// a user's certificate made through the module, and the libcurl options of the peers' HEAD
// requests.
//
// Header-only. Module and UserCertificate are used by one thread at a time; a certificate is
// checked by one thread at a time, as the module's interface requires.
#ifndef SECHTTP_BENCH_HOSTRT_BENCH_SUPPORT_H_
#define SECHTTP_BENCH_HOSTRT_BENCH_SUPPORT_H_

#include <curl/curl.h>
#include <dlfcn.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <utility>

#include "host/host_abi.h"

namespace sechttp::bench {

// CPU the whole process used so far (every thread), in seconds.
inline double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The module as a host loads it: dlopen, sechttp(), "GetSecurityModule", the function table.
// Stays loaded for the process's life: certificates of every row refer to its code.
class Module {
 public:
  Module() {
    handle_ = dlopen(SECHTTP_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) return;
    auto entry = reinterpret_cast<int (*)(void**)>(dlsym(handle_, "sechttp"));
    void* table = nullptr;
    if (entry == nullptr || entry(&table) != 0 || table == nullptr) return;
    auto* attrs = static_cast<const QSecDriverAttrs*>(table);
    auto get =
        reinterpret_cast<QSecAuthModule* (*)(QSecAuthModule**, uint16_t)>(attrs->getModuleFn);
    get(&fns_, 0x1234);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Null when the module could not be loaded.
  QSecAuthModule* fns() const { return fns_; }

  static Module& Get() {
    static Module module;
    return module;
  }

 private:
  void* handle_ = nullptr;
  QSecAuthModule* fns_ = nullptr;
};

// A user's certificate: authenticated through slot 4 with the user's name, password and a
// binding to `binding`'s repository, released through slot 6 when destroyed.
// Borrows `fns` and `binding` (must outlive this object).
class UserCertificate {
 public:
  UserCertificate(QSecAuthModule* fns, QSecModuleBinding* binding, std::string user,
                  std::string password)
      : fns_(fns), user_(std::move(user)), password_(std::move(password)) {
    QSecCredItem items[3] = {};
    items[0].type = kCredItemUser;
    items[0].value = &user_[0];
    items[1].type = kCredItemPassword;
    items[1].value = &password_[0];
    items[2].type = kCredItemBinding;
    items[2].value = binding;
    QSecCredential cred{3, items};
    result_ = fns_->authenticate(&cred, &cert_);
  }
  ~UserCertificate() {
    if (cert_ == nullptr) return;
    QSecAcObject release{kAcObjectCertificate, 1, &cert_};
    fns_->releaseObject(&release);
  }
  UserCertificate(const UserCertificate&) = delete;
  UserCertificate& operator=(const UserCertificate&) = delete;

  bool ok() const { return result_ == kSecOk && cert_ != nullptr; }
  QSecCertificate* get() const { return cert_; }

 private:
  QSecAuthModule* fns_;
  std::string user_;
  std::string password_;
  QSecCertificate* cert_ = nullptr;
  int result_ = kSecBadArgument;
};

inline size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

// A HEAD request of `url` as the user, over HTTP/1.1, answering the challenge with `authBits`
// (CURLAUTH_BASIC is sent with the first request; CURLAUTH_DIGEST meets one challenge, then the
// handle keeps the nonce).
inline void HeadOptions(CURL* h, const std::string& url, const char* user, const char* password,
                        unsigned long authBits = CURLAUTH_BASIC) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPAUTH, authBits);
  curl_easy_setopt(h, CURLOPT_USERNAME, user);
  curl_easy_setopt(h, CURLOPT_PASSWORD, password);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
}

// The request ended with a 200.
inline bool Succeeded(CURL* h, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return rc == CURLE_OK && status == 200;
}

}  // namespace sechttp::bench

#endif  // SECHTTP_BENCH_HOSTRT_BENCH_SUPPORT_H_
