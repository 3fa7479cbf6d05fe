// Host HTTP client and credential services the module calls; implemented by the host runtime
// library. The module passes settings it fills itself and never looks inside a client.
//
// Ownership: HttpClientNew makes a client that its caller releases with HttpClientFree after its
// last request; a client is used by one thread at a time. QSecUnpackCredential hands out a
// credential the caller releases with QSecFreeCredential.
#ifndef SECHTTP_HOST_HOST_HTTP_H_
#define SECHTTP_HOST_HOST_HTTP_H_

#include <stdint.h>

#include "host/host_abi.h"
#include "host/host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result of the client's operations: 0 success, anything else a reason the document cannot be
// fetched. Code 10 has a mapping of its own in the module (-81). docs/http-client.md says which
// responses and transport failures give which code.
typedef int HttpError;

enum {
  kHttpOk = 0,
  kHttpErrBadArgument = 1,  // null or unusable argument
  kHttpErrNoMemory = 2,     // out of memory
  kHttpErrConnect = 3,      // cannot resolve or connect (host or proxy)
  kHttpErrTimeout = 4,      // connect or transfer time-out
  kHttpErrTls = 5,          // TLS handshake or certificate verification failed
  kHttpErrProtocol = 6,     // malformed response, or a response past a resource bound
  kHttpErrNotFound = 7,     // 404 / 410
  kHttpErrStatus = 8,       // any other non-2xx final status (also 403 sent no credentials)
  kHttpErrRedirect = 9,     // redirect loop, too many hops, or a bad Location
  kHttpErrRefused = 10,     // refused by the server after authentication: a 401 after the
                            // one retry (or when no credentials could be offered), or a
                            // 403 to a request that carried the user's credentials
  kHttpErrProxy = 11,       // the proxy refused (407 after its retry) or its set-up failed
  kHttpErrTransport = 12,   // any other transport failure, or no HTTP transport built
  kHttpErrStopped = 13,     // HttpDocTest: the caller's response callback ended the test
  kHttpErrBadUrl = 18,      // not a URL the client can fetch
};

// The `scheme` argument of the authentication callback (HttpAuthFn): the schemes the challenge
// offered that the client can answer (the values of libcurl's CURLAUTH_* bits), with
// kHttpAuthProxy added when the challenge came from the proxy (407).
enum {
  kHttpAuthBasic = 0x1,
  kHttpAuthDigest = 0x2,
  kHttpAuthNtlm = 0x8,
  kHttpAuthForm = 0x4000,  // HttpFormLogin asks for the values of a form it will post to `url`
  kHttpAuthProxy = 0x8000,
};

// A client; its first word points to the settings it was made with.
typedef struct HttpClientRec {
  HttpClientSettings* settings;
} HttpClientRec;

// Makes a client for `settings`: the record and the texts its words point to are copied.
// *client is null on failure (kHttpErrBadArgument, kHttpErrNoMemory).
SECHTTP_HOST_API HttpError HttpClientNew(HttpClientSettings* settings, HttpClientRec** client);
// 0 when the document at `url` can be fetched with the client's credentials.
SECHTTP_HOST_API HttpError HttpDocExists(const unsigned char* url, HttpClientRec* client);
// As HttpDocExists, and sends the store's cookies for each request and adds every cookie the
// responses set to the store (through `parser`). `context` is passed to nothing the module
// reads.
SECHTTP_HOST_API HttpError HttpDocExists2(const unsigned char* url, HttpClientRec* client,
                                          void* context, CCookieTree* cookieTree,
                                          CHTTPParser* parser);
// Releases *client and sets it to null; nothing for null.
SECHTTP_HOST_API void HttpClientFree(HttpClientRec** client);
// Sets the client up to go through `proxy` (a proxy text as HttpClientSettings.proxy
// describes, or 0 for none): 0, or kHttpErrProxy for a text the client cannot use.
SECHTTP_HOST_API HttpError HttpIsProxied(HttpClientRec* client, QWord proxy);
// Checks a connection handle out of the process-wide cache for the client's later tests
// (connections themselves open on the first request): 0, or kHttpErrNoMemory.
SECHTTP_HOST_API HttpError HttpOpen(HttpClientRec* client);

// 0: the next credential of `source` is in *credential; non-zero: none (end, or a bad record).
SECHTTP_HOST_API int16_t QSecUnpackCredential(QSecCredSource* source, QSecCredential** credential,
                                              uint32_t flags);
// Releases an unpacked credential, wiping its secrets; 0 when done.
SECHTTP_HOST_API int16_t QSecFreeCredential(QSecCredential* credential);

// ---- Optional services ------------------------------------------------------------------------
// A host may lack these. The module imports them weakly and, when one is absent, keeps to the
// services above (HttpDocExists2 for every test, the built-in rules only).

// One response of a test, shown to the caller before the client acts on it. Texts are valid
// only during the call.
typedef struct HttpResponseView {
  const char* url;            // the URL this response answers (the document's, then each hop's)
  int32_t status;             // its status
  int32_t hop;                // 0 for the document's URL, then 1, 2, ... after each redirect
  const char* location;       // 3xx: the absolute URL it leads to; otherwise null
  const char* headers;        // the response's header block (status line and lines, CRLF each)
  const unsigned char* body;  // HttpTestOptions.bodyBytes > 0: the first body bytes read
  uint32_t bodyLength;
} HttpResponseView;

// Answers of the response callback.
enum {
  kHttpResponseGoOn = 0,  // the client acts as it would (follows, retries, ends the test)
  kHttpResponseStop = 1,  // the test ends now with kHttpErrStopped (so does any other answer)
};
typedef int (*HttpResponseFn)(void* context, const HttpResponseView* response);

typedef struct HttpTestOptions {
  // 0: a HEAD request, as HttpDocExists. > 0: a ranged GET of the first bodyBytes bytes
  // (capped by the client), and the bytes read are shown to the callback.
  uint32_t bodyBytes;
  // Called with each response that ends the test or leads to the next hop: never with a 401 or
  // 407 the client answers with credentials (nor the legs of a Digest or NTLM exchange inside
  // one request), a 405/501 to HEAD it repeats as a GET, an interim 1xx, or a proxy's answer
  // to CONNECT.
  HttpResponseFn onResponse;
  void* context;
} HttpTestOptions;

// As HttpDocExists2, with the caller watching every response; `options` may be null.
SECHTTP_HOST_API HttpError HttpDocTest(const unsigned char* url, HttpClientRec* client,
                                       CCookieTree* cookieTree, CHTTPParser* parser,
                                       const HttpTestOptions* options);

// ---- Tests in flight together (optional) ----------------------------------------------------

// One test of a batch. `cookieTree` and `parser` as for HttpDocTest (either may be null);
// `options` may be null. `result` and `elapsedMs` are written when the test ends.
typedef struct HttpBatchTest {
  const unsigned char* url;
  CCookieTree* cookieTree;
  CHTTPParser* parser;
  const HttpTestOptions* options;
  HttpError result;
  uint32_t elapsedMs;
} HttpBatchTest;

// Called once per test as it ends, in the order the tests end.
typedef void (*HttpBatchDoneFn)(void* context, int32_t index, HttpError result);

typedef struct HttpBatchOptions {
  uint32_t maxInFlight;   // tests running at once; 0: 16, 1: one after another in order
  uint32_t maxPerOrigin;  // connections to one origin (scheme, host, port) at once; 0: 16
  // Milliseconds the whole batch may take (0: no budget beyond each test's own time-outs).
  // Tests not ended when it runs out end with kHttpErrTimeout; the call returns within the
  // budget and a bounded grace.
  uint32_t budgetMs;
  HttpBatchDoneFn onDone;  // may be null
  void* context;
} HttpBatchOptions;

// Runs `count` tests with the client's settings, as HttpDocTest would run each of them, with up
// to maxInFlight of them in flight together. Every callback (the settings' authentication
// callback, each test's response callback, onDone) is called on the calling thread, so the
// tests of one batch may share a cookie store and a parser. Answers kHttpOk once every test has
// its result, else kHttpErrBadArgument (nothing ran) or kHttpErrNoMemory (the tests without a
// result carry kHttpErrNoMemory).
SECHTTP_HOST_API HttpError HttpDocTestBatch(HttpClientRec* client, HttpBatchTest* tests,
                                            int32_t count, const HttpBatchOptions* options);

// ---- Form login (optional) ------------------------------------------------------------------

// Why a form login failed.
enum {
  kFormLoginOk = 0,
  kFormLoginNoForm = 1,         // the form page held no form with the password field (or the
                                // configured form), or could not be fetched with a 2xx
  kFormLoginNoField = 2,        // a configured field is not an input of the form
  kFormLoginRefused = 3,        // the POST's answer was the form again, a 401/403, or not 2xx
  kFormLoginCheckFailed = 4,    // the success page did not answer 2xx afterwards
  kFormLoginActionRefused = 5,  // the form posts to another origin, or from HTTPS to HTTP, or
                                // the authentication callback declined the action URL
  kFormLoginTooLarge = 6,       // the page, an input or the form is over a bound
  kFormLoginTransport = 7,      // the client failed: HttpFormResult.error says how
};

// What a form login did; texts never hold a field value.
typedef struct HttpFormResult {
  int32_t outcome;       // kFormLogin*
  HttpError error;       // the client's error of the failing request (kHttpOk when none)
  int32_t status;        // the last HTTP status seen, 0 when none
  int32_t requests;      // requests made
  char lastUrl[512];     // the last URL requested: scheme, host, port and path only
  char detail[256];      // a field's name, a bound, in words; "" when nothing to add
} HttpFormResult;

// Logs the user in through `form`: GETs the form page with the store's cookies, reads the form
// (action, method, every input with its value, hidden ones included), fills the user, password
// and domain fields with what the settings' authentication callback hands back for the action
// URL (scheme kHttpAuthForm; `domain` is the value of the domain field, null or "" for none)
// and the fixed fields, posts it, follows the redirects with every hop's cookies going to the
// store, then runs the success check. Answers kHttpOk when the user is logged in; otherwise
// *result says why. The password is wiped from every buffer it was written to.
SECHTTP_HOST_API HttpError HttpFormLogin(HttpClientRec* client, CCookieTree* cookieTree,
                                         CHTTPParser* parser, const QgwHttpFormLogin* form,
                                         const char* domain, HttpFormResult* result);

// The host's policy for a repository record (more origins, deny rules), or null when it keeps
// none. Valid while the record lives.
SECHTTP_HOST_API const QgwHttpReposPolicy* QgwHttpReposGetPolicy(const QgwHttpReposAppData* repos);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_HOST_HOST_HTTP_H_
