// The host runtime's HTTP client on libcurl: the limits every existence test and batch keeps
// to, and controls over the process-wide caches behind the clients (host_http.h has the client
// calls).
//
// Thread-safe: the controls may be called from any thread, also while tests run.
#ifndef SECHTTP_HOSTRT_CURL_HTTP_CLIENT_H_
#define SECHTTP_HOSTRT_CURL_HTTP_CLIENT_H_

#include <stddef.h>
#include <stdint.h>

#include "host/host_http.h"

namespace sechttp::hostrt {

// Redirects one test follows: what browsers have long followed for a chain (and what the
// repositories' single sign-on round trips need, about 4), bounding a hostile chain.
inline constexpr int kMaxRedirectHops = 10;
// Bytes of one response header line, line end included: four times the 16 KiB that common
// servers accept for a request header line, and below libcurl's own 100 KiB line limit so
// that this bound is the one that decides.
inline constexpr size_t kMaxHeaderLineBytes = 64 * 1024;
// Bytes of one response's header block, status line and blank line included: room for four
// maximal lines, below libcurl's own 300 KiB total.
inline constexpr size_t kMaxHeaderBlockBytes = 256 * 1024;
// Responses one request may bring (header blocks, counting interim 1xx answers and the legs
// of an authentication exchange: NTLM takes three, a Digest probe two): a server sending
// interim answers without end is cut off long before the time-out would.
inline constexpr int kMaxResponsesPerRequest = 8;
// Body bytes one request reads and discards: an error page or a redirect's body of that size is
// read to the end so the connection stays reusable; past it the transfer is cut (the status
// already answers the test).
inline constexpr size_t kMaxDiscardedBodyBytes = 64 * 1024;
// Body bytes a watched test may ask to see (HttpTestOptions.bodyBytes is cut to it): what a
// caller looks for in a body (a login form, an "access denied" phrase) sits at the top of the
// page, and no more than the body bound above is ever read from one response anyway.
inline constexpr uint32_t kMaxInspectedBodyBytes = 64 * 1024;
static_assert(kMaxInspectedBodyBytes <= kMaxDiscardedBodyBytes,
              "the bytes shown are read within the body bound");
// Connect time-out when the settings give none: long enough for a loaded intranet server,
// short enough that a dead host does not stall a long result list.
inline constexpr long kDefaultConnectTimeoutMs = 10 * 1000;
// Time-out of one request when the settings give none.
inline constexpr uint32_t kDefaultRequestTimeoutSeconds = 30;
// Time-out of one whole test (every hop and retry) when the settings give none: two requests'
// worth, as the callers' "twice the request time-out" setting gives.
inline constexpr uint32_t kDefaultTestTimeoutSeconds = 2 * kDefaultRequestTimeoutSeconds;
// Buffers the authentication callback fills: a domain-qualified user name and a long password
// or token fit; longer texts are cut by the callback.
inline constexpr uint16_t kAuthUserBufferSize = 512;
inline constexpr uint16_t kAuthPasswordBufferSize = 1024;
// Longest realm text passed to the authentication callback (longer ones are cut).
inline constexpr size_t kMaxRealmBytes = 256;
// Longest text a settings word may point to (user agent, proxy, CA file path).
inline constexpr size_t kMaxSettingTextBytes = 4096;

// Shares the process-wide connection, DNS and TLS-session state is split into: one per user
// thread of a host's usual pool of a dozen or so test threads, so that threads testing for
// different users at once mostly take different locks; a thread keeps to one shard.
inline constexpr size_t kShareShards = 16;
// Idle easy handles each shard keeps for reuse: a full batch (kDefaultBatchInFlight) for each
// of the few threads that land on one shard; beyond that a checked-in handle is cleaned up.
inline constexpr size_t kMaxPooledHandles = 64;
// Origins whose challenge is remembered: several times the repositories of a large gateway
// configuration; when full, the memory is cleared and rebuilt by later challenges.
inline constexpr size_t kMaxRememberedOrigins = 4096;
// Idle connections each shard's cache keeps open (libcurl's default of 5 would make concurrent
// tests to one origin close each other's connections).
inline constexpr long kMaxIdleConnections = 64;

// HttpDocTestBatch: tests in flight at once when the options say 0, and transfers of one batch
// to one origin at once when they say 0 (the policy's defaults; a repository answers 16
// concurrent requests of one gateway thread without queueing them).
inline constexpr uint32_t kDefaultBatchInFlight = 16;
inline constexpr uint32_t kDefaultBatchPerOrigin = 16;
// How far past its budget a batch may return: the wake-up after the budget's last millisecond
// and the removal of the unfinished transfers (closing their connections), never a request.
inline constexpr uint32_t kBatchGraceMs = 100;

// The diagnostics unit of the client's log lines.
inline constexpr char kUnitHttpClient[] = "hostrt_http";

}  // namespace sechttp::hostrt

extern "C" {

// What the process-wide caches hold (tests, benchmarks, a host's status page).
typedef struct HttpClientCacheInfo {
  uint64_t handlesCreated;  // easy handles made since start-up
  uint64_t handlesPooled;   // idle handles waiting for reuse
} HttpClientCacheInfo;

// Fills *info with the sums over every shard; nothing for null.
SECHTTP_HOST_API void HttpClientGetCacheInfo(HttpClientCacheInfo* info);
// Fills *info for one shard (0 .. kShareShards - 1; zeros for another number); nothing for null.
SECHTTP_HOST_API void HttpClientGetShardCacheInfo(int32_t shard, HttpClientCacheInfo* info);
// The calling thread's shard: the one its tests and batches take their handles and connections
// from, given on the thread's first call and kept.
SECHTTP_HOST_API int32_t HttpClientCallerShard(void);
// Forgets which authentication scheme and method each origin asked for, and the Digest nonces
// kept for them (for instance after a repository changed its configuration). Connections and
// handles stay.
SECHTTP_HOST_API void HttpClientForgetOrigins(void);

}  // extern "C"

#endif  // SECHTTP_HOSTRT_CURL_HTTP_CLIENT_H_
