// The process-wide state of the libcurl HTTP client: one-time library set-up, a share of
// connections, DNS answers and TLS sessions, a pool of reusable easy handles, and per origin
// what the server's challenge asked for. Clients are made and freed per test; this state is
// what lets consecutive tests reuse keep-alive connections and send credentials at once.
//
// Thread-safe: every member takes its own leaf lock (nothing is called under it but libcurl's
// share callbacks, which take only the share's locks). Owns the share and the pooled handles;
// a handle checked out is owned by its caller until it is checked in again.
#ifndef SECHTTP_HOSTRT_CURL_SESSION_H_
#define SECHTTP_HOSTRT_CURL_SESSION_H_

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostrt/curl_http_client.h"

namespace sechttp::hostrt {

// What an origin's server asked for, learned from earlier tests. Never holds a credential.
struct OriginMemory {
  unsigned long authScheme = 0;  // one CURLAUTH_* bit the server's challenge was answered with
  bool headRefused = false;      // the server answered HEAD with 405 or 501
};

class CurlSession {
 public:
  // The process-wide session; sets libcurl up on first use (thread-safe). Null when libcurl
  // could not be set up (then every test fails with a transport error).
  static CurlSession* Get();

  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // An easy handle attached to the share, with no options of an earlier test (reset), or
  // null when none can be made. The caller owns it until CheckIn.
  CURL* CheckOut();
  // Takes a handle back (pooled, or cleaned up when the pool is full), reset with ResetHandle
  // first. Nothing for null.
  void CheckIn(CURL* handle);

  // Sets every option of `handle` that carries a secret to null: CURLOPT_USERNAME, _PASSWORD,
  // _PROXYUSERNAME, _PROXYPASSWORD (which CURLOPT_USERPWD and _PROXYUSERPWD fill too) and
  // CURLOPT_COOKIE, so that libcurl frees its copies of them at once. libcurl frees them without
  // wiping (docs/reliability.md, "Secrets in memory"). Called after every request.
  static void DropSecretOptions(CURL* handle);
  // DropSecretOptions, then curl_easy_reset: no option, credential or authentication state of
  // an earlier test is left on the handle; the share stays attached. Before any reuse.
  static void ResetHandle(CURL* handle);

  // What is remembered of `origin` ("scheme://host:port"), or a default record.
  OriginMemory Recall(const std::string& origin);
  // Remembers what `origin` asked for.
  void Remember(const std::string& origin, const OriginMemory& memory);
  // Forgets every origin (configuration reload; tests). Connections stay.
  void ForgetOrigins();

  // CURLAUTH_* bits this libcurl can answer a server challenge with for a user's name and
  // password: Basic and Digest, and NTLM when built.
  unsigned long supportedAuth() const { return supportedAuth_; }

  // Handles made so far, and handles currently pooled (tests and benchmarks).
  uint64_t handlesCreated();
  size_t handlesPooled();

 private:
  CurlSession();
  ~CurlSession();
  bool Init();

  static void LockShare(CURL* handle, curl_lock_data data, curl_lock_access access, void* user);
  static void UnlockShare(CURL* handle, curl_lock_data data, void* user);

  CURLSH* share_ = nullptr;  // connections, DNS, TLS sessions; owned
  // One lock per kind of shared data, as libcurl asks for (indexed by curl_lock_data).
  std::mutex shareLocks_[CURL_LOCK_DATA_LAST];
  unsigned long supportedAuth_ = 0;

  std::mutex poolLock_;      // guards pool_ and handlesCreated_
  std::vector<CURL*> pool_;  // idle handles, most recent last; owned
  uint64_t handlesCreated_ = 0;

  std::mutex originLock_;  // guards origins_
  std::unordered_map<std::string, OriginMemory> origins_;
};

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_CURL_SESSION_H_
