// Drives the host HTTP client the way the module does (settings record, authentication
// callback, one client per test), with a callback that records how it was asked.
//
// A TestUser is externally synchronized: one test thread at a time (tests on several threads
// use one TestUser each).
#ifndef SECHTTP_TESTS_SUPPORT_CLIENT_HARNESS_H_
#define SECHTTP_TESTS_SUPPORT_CLIENT_HARNESS_H_

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "host/host_http.h"

namespace sechttp::testsupport {

// The user the callback answers for, and what it was asked.
struct TestUser {
  TestUser(std::string n, std::string p, int16_t a = 0)
      : name(std::move(n)), password(std::move(p)), answer(a) {}

  std::string name;
  std::string password;
  int16_t answer = 0;  // what the callback returns; non-zero: it declines

  int calls = 0;
  std::vector<std::string> realms;
  std::vector<uint16_t> schemes;
  std::vector<std::string> urls;
  std::vector<std::pair<uint16_t, uint16_t>> sizes;  // user and password buffer sizes
};

inline int16_t TestAuthFn(void* context, const unsigned char* realm, uint16_t scheme,
                          const unsigned char* url, unsigned char* userBuf, uint16_t userSize,
                          unsigned char* passBuf, uint16_t passSize) {
  auto* u = static_cast<TestUser*>(context);
  ++u->calls;
  u->realms.emplace_back(realm != nullptr ? reinterpret_cast<const char*>(realm) : "(null)");
  u->schemes.push_back(scheme);
  u->urls.emplace_back(url != nullptr ? reinterpret_cast<const char*>(url) : "(null)");
  u->sizes.emplace_back(userSize, passSize);
  if (u->answer != 0) return u->answer;
  auto put = [](unsigned char* buf, uint16_t size, const std::string& s) {
    if (size == 0) return;
    size_t n = s.size() < size ? s.size() : size - 1u;
    memcpy(buf, s.data(), n);
    buf[n] = 0;
  };
  put(userBuf, userSize, u->name);
  put(passBuf, passSize, u->password);
  return 0;
}

// Settings as the module makes them: zero-filled, version 1, the callback and its context.
inline HttpClientSettings SettingsFor(TestUser* user) {
  HttpClientSettings s;
  memset(&s, 0, sizeof s);
  s.version = 1;
  if (user != nullptr) {
    s.authFn = &TestAuthFn;
    s.authContext = user;
  }
  return s;
}

// One existence test with a fresh client, as the module's access check makes it.
inline HttpError CheckUrl(const std::string& url, const HttpClientSettings& settings,
                          CCookieTree* cookieTree = nullptr, CHTTPParser* parser = nullptr) {
  HttpClientSettings s = settings;
  HttpClientRec* client = nullptr;
  HttpError rc = HttpClientNew(&s, &client);
  if (rc != kHttpOk) return rc;
  const auto* u = reinterpret_cast<const unsigned char*>(url.c_str());
  rc = cookieTree != nullptr ? HttpDocExists2(u, client, nullptr, cookieTree, parser)
                             : HttpDocExists(u, client);
  HttpClientFree(&client);
  return rc;
}

inline HttpError CheckUrl(const std::string& url, TestUser* user) {
  return CheckUrl(url, SettingsFor(user));
}

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_CLIENT_HARNESS_H_
