// The process-wide state of the libcurl HTTP client: one-time library set-up, kShareShards shards
// (each a libcurl share of connections, DNS answers and TLS sessions with its own locks and its
// own pool of reusable easy handles), and per origin what the server's challenge asked for.
// Clients are made and freed per test; this state is what lets consecutive tests reuse
// keep-alive connections and send credentials at once. A thread keeps to one shard, so threads
// testing for different users at once mostly take different locks.
//
// Thread-safe: every member takes its own leaf lock (nothing is called under it but libcurl's
// share callbacks, which take only their shard's share locks). Owns the shares and the pooled
// handles; a handle checked out is owned by its caller until it is checked in again.
#ifndef SECHTTP_HOSTRT_CURL_SESSION_H_
#define SECHTTP_HOSTRT_CURL_SESSION_H_

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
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

  // Nothing learned yet: the next test pays the origin's challenge (or refused HEAD).
  bool empty() const { return authScheme == 0 && !headRefused; }
};

// The client settings a handle's constant options were last set from: every word and text
// those options read, kept by value, so that two clients made from equal settings share a
// set-up and a client whose proxy changed does not. Not valid after a reset. Never holds a
// secret (the proxy's user:password is set per request).
struct HandleSetup {
  bool valid = false;
  uint64_t tlsFlags = 0;
  uint16_t proxyPort = 0;
  std::string userAgent;
  std::string proxy;
  std::string caFile;
};

// An easy handle of the session and what the session knows of it. Owned by the session while
// pooled, by the caller of CheckOut until CheckIn.
struct EasyHandle {
  CURL* curl = nullptr;  // attached to its shard's share for its whole life
  int shard = 0;         // the shard it belongs to, and whose pool it goes back to
  HandleSetup setup;     // what its constant options were set for; see HandleSetup
};

class CurlSession {
 public:
  // The process-wide session; sets libcurl up on first use (thread-safe). Null when libcurl
  // could not be set up (then every test fails with a transport error).
  static CurlSession* Get();

  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  // The calling thread's shard: assigned round-robin on the thread's first call, then kept
  // for the thread's life.
  static int CallerShard();

  // An easy handle of the calling thread's shard, or null when none can be made. A pooled
  // handle carries the constant options of its last set-up (EasyHandle::setup) and nothing of
  // its last test: no secret option, no pointer into the test, no authentication state of a
  // scheme libcurl keeps state for. The caller owns it until CheckIn.
  EasyHandle* CheckOut();
  // Takes a handle back into its own shard's pool (whatever thread calls), or cleans it up
  // when that pool is full. Drops its secret options first. Nothing for null.
  void CheckIn(EasyHandle* handle);

  // Sets every option of `handle` that carries a secret to null: CURLOPT_USERNAME, _PASSWORD,
  // _PROXYUSERNAME, _PROXYPASSWORD (which CURLOPT_USERPWD and _PROXYUSERPWD fill too) and
  // CURLOPT_COOKIE, so that libcurl frees its copies of them at once. libcurl frees them without
  // wiping (docs/reliability.md, "Secrets in memory"). Called after every request.
  static void DropSecretOptions(CURL* handle);
  // DropSecretOptions, then curl_easy_reset: no option, credential or authentication state of
  // an earlier test is left on the handle, and its set-up is no longer valid; the share stays
  // attached.
  static void ResetHandle(EasyHandle* handle);

  // What is remembered of `origin` ("scheme://host:port"), or a default record.
  OriginMemory Recall(const std::string& origin);
  // Remembers what `origin` asked for.
  void Remember(const std::string& origin, const OriginMemory& memory);
  // Forgets every origin (configuration reload; tests). Connections stay.
  void ForgetOrigins();

  // CURLAUTH_* bits this libcurl can answer a server challenge with for a user's name and
  // password: Basic and Digest, and NTLM when built.
  unsigned long supportedAuth() const { return supportedAuth_; }

  // Handles made so far and handles currently pooled: of one shard (0 for a shard out of
  // range), or summed over every shard (shard -1).
  uint64_t handlesCreated(int shard = -1);
  size_t handlesPooled(int shard = -1);

 private:
  // One partition of the shared state. Handles of one shard share connections only with each
  // other; libcurl's rule that an NTLM connection serves only its own credentials holds inside
  // each share.
  struct Shard {
    CURLSH* share = nullptr;  // connections, DNS, TLS sessions; owned
    // One lock per kind of shared data, as libcurl asks for (indexed by curl_lock_data).
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    std::mutex poolLock;            // guards pool and handlesCreated
    std::vector<EasyHandle*> pool;  // idle handles, most recent last; owned
    uint64_t handlesCreated = 0;
  };

  CurlSession();
  ~CurlSession();
  bool Init();

  static void LockShare(CURL* handle, curl_lock_data data, curl_lock_access access, void* user);
  static void UnlockShare(CURL* handle, curl_lock_data data, void* user);
  static void Destroy(EasyHandle* handle);

  Shard shards_[kShareShards];
  unsigned long supportedAuth_ = 0;

  std::mutex originLock_;  // guards origins_
  std::unordered_map<std::string, OriginMemory> origins_;

  static std::atomic<unsigned> nextShard_;  // the shard the next new thread is given
};

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_CURL_SESSION_H_
