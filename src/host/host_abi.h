// Records exchanged between the gateway host and the security module.
//
// The host is a closed program built for the 32-bit records below; the field order, widths and
// offsets are fixed. On a 64-bit build every pointer and every "word" field is pointer sized,
// so offsets grow but the order of fields stays the same.
//
// Conventions:
//  1. Who allocates: the host allocates credentials, host-owned certificates (flag 0x100),
//     access-control objects and repository records; the module allocates HttpCertData, the
//     login block and, for module-made certificates, the certificate inside HttpCertData.
//     Each side frees only what it allocated; the module's blocks come from QosHeapAlloc with
//     the null heap and go back through QosHeapFree with the null heap.
//  2. Null: a null pointer field means "absent". Texts are NUL-terminated byte strings.
//  3. Errors: entry points return int, one of the kSec* results below (kSecOk, kSecBadArgument,
//     kSecNoMemory, kSecNotHandled, kSecNotAccessible, kSecLoginRefused,
//     kSecRefusedAfterAuth). Nothing throws across this interface.
//  4. Threads: different certificates may be used on different threads at once; one
//     certificate is used by one thread at a time. The module-wide credential file path is
//     guarded by the module's own lock.
#ifndef SECHTTP_HOST_HOST_ABI_H_
#define SECHTTP_HOST_HOST_ABI_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
class CACLTree;
class CStringsTree;
class CCookieTree;
class CMemoryCache;
class CHTTPParser;
struct HttpCertSession;
#else
typedef struct CACLTree CACLTree;
typedef struct CStringsTree CStringsTree;
typedef struct CCookieTree CCookieTree;
typedef struct CMemoryCache CMemoryCache;
typedef struct CHTTPParser CHTTPParser;
typedef struct HttpCertSession HttpCertSession;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// A field the host defines as one machine word: 4 bytes in the 32-bit layout.
typedef uintptr_t QWord;

// The layout checks compile as C11 and as C++: a C host includes this header too.
#ifdef __cplusplus
#define SECHTTP_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define SECHTTP_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
#define SECHTTP_ABI32 1
#define SECHTTP_ABI_OFFSET(type, field, off) \
  SECHTTP_STATIC_ASSERT(offsetof(type, field) == (off), #type "." #field " offset")
#define SECHTTP_ABI_SIZE(type, size) SECHTTP_STATIC_ASSERT(sizeof(type) == (size), #type " size")
#else
#define SECHTTP_ABI32 0
#define SECHTTP_ABI_OFFSET(type, field, off) SECHTTP_STATIC_ASSERT(1, "")
#define SECHTTP_ABI_SIZE(type, size) SECHTTP_STATIC_ASSERT(1, "")
#endif

// ---------------------------------------------------------------------------------------------
// Results and log levels.

// What the module's entry points and its engine, container and cache operations answer. The
// values are the host's and never change.
enum {
  kSecOk = 0,                  // done
  kSecNotHandled = -1,         // the call does not handle this object (its type, or no data)
  kSecNotAccessible = -2,      // the user cannot fetch the document; a login step failed
  kSecNotFound = -2,           // a tree search found no record (engine only, never to the host)
  kSecBadArgument = -14,       // an argument is missing, or the input is refused
  kSecNoMemory = -22,          // out of memory: the operation ended
  kSecLoginRefused = -80,      // the login was refused: nothing of the login is kept
  kSecRefusedAfterAuth = -81,  // the server refused the user after the credentials were sent
};

// Levels of the host's diagnostics log (gDiagInfo.logLevel in host_services.h): a message of
// level n is written when the host's level is n or more.
enum {
  kLogLevelOff = 0,      // nothing is written
  kLogLevelFailure = 1,  // failures: a failed login, an operation that could not be done
  kLogLevelDetail = 2,   // detail: every decision, rejected input, traces
};

// ---------------------------------------------------------------------------------------------
// Host context records.

// Locale record of the host; the module only passes it (or its handle) to the loc* functions.
typedef struct QLocaleRec {
  void* handle;  // locale handle given to locStrneq, locStrcat, locStrrchr
} QLocaleRec;

// Per-call host context. The module reads only `locale`.
typedef struct GsvRec {
  uint32_t size;       // sizeof(GsvRec), set by the host
  QLocaleRec* locale;  // locale record, or null
} GsvRec;

// Message callback of AppDataStruct: (callback context, callback class, text).
typedef void (*QAppMessageFn)(void* context, int cls, const char* text);

// The per-call context taken first by every engine, container and cache operation; may be null.
typedef struct AppDataStruct {
  GsvRec* gsv;             // host context of the call, or null
  QAppMessageFn callback;  // message callback, or null
  void* callbackContext;   // first argument of the callback
  uint8_t reserved[2];     // not read by the module
  uint16_t flags;          // bit 0x40: trace
  int32_t verbosity;       // trace when at least 2
} AppDataStruct;

enum {
  kAppFlagTrace = 0x40,
  kAppTraceVerbosity = 2,
  // Callback classes.
  kMsgClassFailure = 2,
  kMsgClassRejected = 4,
  kMsgClassCollision = 16,
  kMsgClassTrace = 64,
};

// ---------------------------------------------------------------------------------------------
// Module entry records.

// Driver attribute table: a kind text, then name/value pairs closed by a null name.
typedef struct QSecDriverAttrs {
  const char* kind;           // "QSecDriver"
  const char* mtName;         // "Multithreading"
  QWord mtValue;              // 2
  const char* getModuleName;  // "GetSecurityModule"
  void* getModuleFn;          // httpGetSecurityModule
  QWord end;                  // 0
} QSecDriverAttrs;
SECHTTP_ABI_OFFSET(QSecDriverAttrs, mtValue, 8);
SECHTTP_ABI_OFFSET(QSecDriverAttrs, getModuleFn, 16);
SECHTTP_ABI_SIZE(QSecDriverAttrs, 24);

struct QSecCredential;
struct QSecCertificate;
struct QSecAcObject;
struct _ModuleRq;
struct QSecModuleIden;

// Function table: eight words.
typedef struct QSecAuthModule {
  int (*initialize)(void);                     // 0 httpInitializeSec
  int (*getModuleInfo)(struct _ModuleRq* rq);  // 1 httpGetModuleInfo
  struct QSecModuleIden* (*identify)(void);    // 2 httpIdentify
  int (*finalize)(void);                       // 3 httpFinalizeSec
  int (*authenticate)(struct QSecCredential* cred, struct QSecCertificate** certOut);  // 4
  int (*checkAccess)(struct QSecCertificate* cert, struct QSecAcObject* object,
                     unsigned char* bits);            // 5 httpCheckAccess
  int (*releaseObject)(struct QSecAcObject* object);  // 6
  void* end;                                          // 7 null
} QSecAuthModule;
SECHTTP_ABI_OFFSET(QSecAuthModule, authenticate, 16);
SECHTTP_ABI_OFFSET(QSecAuthModule, end, 28);
SECHTTP_ABI_SIZE(QSecAuthModule, 32);

// Identification record: one process-wide instance.
typedef struct QSecModuleIden {
  uint16_t moduleId;       // identifier stamped into certificates
  uint16_t reserved;       // never written
  const char* moduleName;  // "HTTP Security"
  char* credFilePath;      // credential file path, module-owned; read under the path lock
} QSecModuleIden;
SECHTTP_ABI_OFFSET(QSecModuleIden, moduleName, 4);
SECHTTP_ABI_OFFSET(QSecModuleIden, credFilePath, 8);
SECHTTP_ABI_SIZE(QSecModuleIden, 12);

// Module-information request.
typedef struct _ModuleRq {
  int32_t op;          // 0..4
  const char* inText;  // request 3: new credential file path
  QWord outValue;      // requests 0, 1, 2, 4
} _ModuleRq;
SECHTTP_ABI_OFFSET(_ModuleRq, inText, 4);
SECHTTP_ABI_OFFSET(_ModuleRq, outValue, 8);
SECHTTP_ABI_SIZE(_ModuleRq, 12);

enum {
  kModuleRqZero = 0,
  kModuleRqAllBits = 1,
  kModuleRqTemplates = 2,
  kModuleRqSetCredPath = 3,
  kModuleRqGetCredPath = 4,
  // Extension: inText points to a QSecDecisionSink the module copies (a null inText, or a sink
  // with a null function, removes it). A host that never sends it never sees a decision.
  kModuleRqSetDecisionSink = 5,
};

// ---------------------------------------------------------------------------------------------
// Credentials.

enum {
  kCredItemUser = 1,
  kCredItemPassword = 2,
  kCredItemDomain = 3,
  kCredItemBinding = 4,
  kCredItemNamed = 13,       // named text item; "Cookie" carries Set-Cookie header text
  kCredItemCookieFlag = 14,  // cookie-supply flag, non-zero = set
};

typedef struct QSecCredItem {
  int32_t type;      // kCredItem*
  void* value;       // text, binding record or number, by type
  const char* name;  // item name, or null
  QWord reserved;    // not read by the module
} QSecCredItem;
SECHTTP_ABI_OFFSET(QSecCredItem, value, 4);
SECHTTP_ABI_OFFSET(QSecCredItem, name, 8);
SECHTTP_ABI_SIZE(QSecCredItem, 16);

typedef struct QSecCredential {
  int32_t count;        // number of items
  QSecCredItem* items;  // array of `count` items
} QSecCredential;
SECHTTP_ABI_OFFSET(QSecCredential, items, 4);
SECHTTP_ABI_SIZE(QSecCredential, 8);

// Credential item templates: two lists, each a count and a pointer to templates.
typedef struct QSecCredTemplates {
  uint32_t requiredCount;        // 3
  const QSecCredItem* required;  // types 1, 2, 4
  uint32_t optionalCount;        // 2
  const QSecCredItem* optional;  // types 3, 14
} QSecCredTemplates;
SECHTTP_ABI_OFFSET(QSecCredTemplates, required, 4);
SECHTTP_ABI_OFFSET(QSecCredTemplates, optional, 12);
SECHTTP_ABI_SIZE(QSecCredTemplates, 16);

struct QgwHttpReposAppData;

// Value of a type-4 item: names the module and the repository.
typedef struct QSecModuleBinding {
  uint8_t reserved[8];  // not read by the module
  uint16_t moduleId;    // module the credential is meant for
  uint16_t pad;
  uint32_t reposId;                       // repository the credential is meant for
  struct QgwHttpReposAppData* reposData;  // repository configuration, or null
} QSecModuleBinding;
SECHTTP_ABI_OFFSET(QSecModuleBinding, moduleId, 8);
SECHTTP_ABI_OFFSET(QSecModuleBinding, reposId, 12);
SECHTTP_ABI_OFFSET(QSecModuleBinding, reposData, 16);
SECHTTP_ABI_SIZE(QSecModuleBinding, 20);

// Repository configuration, owned by the host; read only by the module. The `setting*` words are
// copied into HttpClientSettings of every login (see HttpClientSettings for their meaning).
typedef struct QgwHttpReposAppData {
  uint32_t settingTimeout;      // -> settings.timeoutSeconds (and twice it to totalTimeout)
  uint32_t settingPortWord;     // low 16 bits -> settings.proxyPort
  const char* loginUrl;         // URL of the login page
  QWord settingUserAgent;       // -> settings.userAgent, when non-zero
  QWord settingProxy;           // -> settings.proxy
  QWord settingTlsFlags;        // -> settings.tlsFlags
  QWord settingProxyUser;       // -> settings.proxyUser
  QWord settingCaFile;          // -> settings.caFile
  QWord settingConnectTimeout;  // -> settings.connectTimeoutMs
  CACLTree* aclTree;            // shared URL index tree of the repository
  CStringsTree* stringsTree;    // interns cookie paths and domains of all users
  QWord reserved44;             // not read
  uint32_t keepCookies;         // non-zero: each user gets a cookie store
  const char** cookieUrls;      // URLs visited after the login to collect cookies
  int32_t numCookieUrls;        // entries in cookieUrls
  QWord reserved60;             // not read
  uint32_t cacheTimeout;        // access cache time-out, seconds
  uint8_t cacheQueryUrls;       // access cache keeps URLs with '?'
  uint8_t reserved69[7];        // not read
  uint32_t credCookies;         // non-zero: cookies may come from the credential
} QgwHttpReposAppData;
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, settingPortWord, 4);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, loginUrl, 8);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, settingUserAgent, 12);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, settingProxy, 16);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, settingTlsFlags, 20);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, settingProxyUser, 24);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, settingCaFile, 28);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, settingConnectTimeout, 32);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, aclTree, 36);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, stringsTree, 40);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, keepCookies, 48);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, cookieUrls, 52);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, numCookieUrls, 56);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, cacheTimeout, 64);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, cacheQueryUrls, 68);
SECHTTP_ABI_OFFSET(QgwHttpReposAppData, credCookies, 76);
SECHTTP_ABI_SIZE(QgwHttpReposAppData, 80);

// ---------------------------------------------------------------------------------------------
// Certificates.

enum {
  kCertFlagLogin = 0x001,        // login name and password stored
  kCertFlagUnpackMask = 0x00E,   // passed to the credential unpacker
  kCertFlagLoginFailed = 0x020,  // the login failed
  kCertFlagHostOwned = 0x100,    // the host owns the certificate
};

typedef struct QSecCertificate {
  uint16_t moduleId;          // written by authentication
  uint16_t reserved;          // not touched by the module
  uint32_t reposId;           // repository identifier
  uint32_t flags;             // kCertFlag*
  uint32_t dataSize;          // 44 in the 32-bit layout: sizeof(HttpCertData)
  struct HttpCertData* data;  // the module's data, or null
} QSecCertificate;
SECHTTP_ABI_OFFSET(QSecCertificate, reposId, 4);
SECHTTP_ABI_OFFSET(QSecCertificate, flags, 8);
SECHTTP_ABI_OFFSET(QSecCertificate, dataSize, 12);
SECHTTP_ABI_OFFSET(QSecCertificate, data, 16);
SECHTTP_ABI_SIZE(QSecCertificate, 20);

// The module's data of a certificate; zero-filled at creation, owned by the module.
typedef struct HttpCertData {
  QSecCertificate* cert;            // the certificate for module-owned ones; 0 for host-owned
  char* loginName;                  // start of the owned login block: [domain\]user
  char* password;                   // inside the login block
  struct HttpCertSession* session;  // the module's own state of the login (its repository,
                                    // origins, renewal); opaque to the host, 0 when none
  QSecCertificate ownCert;          // the certificate itself when the module created it
  CCookieTree* cookieTree;          // the user's cookie store, owned, or null
  CMemoryCache* memCache;           // the user's access cache, owned, or null
} HttpCertData;
SECHTTP_ABI_OFFSET(HttpCertData, loginName, 4);
SECHTTP_ABI_OFFSET(HttpCertData, password, 8);
SECHTTP_ABI_OFFSET(HttpCertData, ownCert, 16);
SECHTTP_ABI_OFFSET(HttpCertData, cookieTree, 36);
SECHTTP_ABI_OFFSET(HttpCertData, memCache, 40);
SECHTTP_ABI_SIZE(HttpCertData, 44);

enum {
  kAcObjectDocList = 1,
  kAcObjectBlock4 = 4,
  kAcObjectCertificate = 16,
  kAcObjectBlock64 = 64,
};

// Access-control object. For type 1, `data` is an array of `count` pointers to URL texts.
typedef struct QSecAcObject {
  int32_t type;   // kAcObject*
  int32_t count;  // documents for type 1
  void* data;     // by type: URL array, address of the certificate pointer, address of a block
} QSecAcObject;
SECHTTP_ABI_OFFSET(QSecAcObject, count, 4);
SECHTTP_ABI_OFFSET(QSecAcObject, data, 8);
SECHTTP_ABI_SIZE(QSecAcObject, 12);

// Reader callback of a credential source: next n bytes into buf; -1 bad args, 0 all, 1 short.
typedef int (*QSecCredReaderFn)(void* source, unsigned char* buf, int n);

// Source record given to QSecUnpackCredential.
typedef struct QSecCredSource {
  uint16_t size;            // 28 in the 32-bit layout: sizeof(QSecCredSource)
  uint16_t version;         // 0x0550: packed-format family the reader speaks
  uint8_t reserved[12];     // 0
  void* readerContext;      // the open credential file (FILE*)
  QWord reserved20;         // 0
  QSecCredReaderFn reader;  // cred_reader
} QSecCredSource;
SECHTTP_ABI_OFFSET(QSecCredSource, readerContext, 16);
SECHTTP_ABI_OFFSET(QSecCredSource, reader, 24);
SECHTTP_ABI_SIZE(QSecCredSource, 28);

enum { kCredSourceVersion = 0x0550 };

// ---------------------------------------------------------------------------------------------
// HTTP client settings and access records.

// Authentication callback the HTTP client calls for a 401/407 challenge.
typedef int16_t (*HttpAuthFn)(void* context, const unsigned char* realm, uint16_t scheme,
                              const unsigned char* url, unsigned char* userBuf, uint16_t userSize,
                              unsigned char* passBuf, uint16_t passSize);

// Settings of one HTTP client; zero-filled by the caller. A zero word means "not set, use the
// client's default". Texts are copied by HttpClientNew (at most 4096 bytes each).
// docs/http-client.md has the whole contract.
typedef struct HttpClientSettings {
  uint8_t version;  // 1 (not checked)
  uint8_t pad1[3];
  uint32_t timeoutSeconds;  // time-out of one request, seconds (0: 30 s)
  uint32_t totalTimeout;    // time-out of the whole test, every hop and retry (0: 60 s)
  uint8_t pad12[4];
  QWord userAgent;         // const char* User-Agent text (0: "sechttp-hostrt/0.1")
  QWord connectTimeoutMs;  // connect time-out, milliseconds (0: 10 s)
  QWord proxy;             // const char* proxy: "host", "host:port" or a URL of scheme
                           // http, https, socks4, socks4a, socks5, socks5h; 0: direct
                           // (the environment's proxy variables are never used)
  uint16_t proxyPort;      // proxy port when the proxy text names none
  uint8_t pad30[2];
  QWord proxyUser;      // const char* "user:password" for the proxy, or 0 (then a
                        // proxy challenge is put to authFn)
  QWord tlsFlags;       // kHttpTlsNoVerifyPeer, kHttpTlsNoVerifyHost; 0: verify both
  QWord caFile;         // const char* CA bundle (PEM) path, or 0 for the system store
  HttpAuthFn authFn;    // authentication callback, or 0 (a 401 is then final)
  void* authContext;    // its first argument (the module's HttpAuthContext)
  void* callerContext;  // caller context, or 0; not read by the client
} HttpClientSettings;
SECHTTP_ABI_OFFSET(HttpClientSettings, timeoutSeconds, 4);
SECHTTP_ABI_OFFSET(HttpClientSettings, totalTimeout, 8);
SECHTTP_ABI_OFFSET(HttpClientSettings, userAgent, 16);
SECHTTP_ABI_OFFSET(HttpClientSettings, connectTimeoutMs, 20);
SECHTTP_ABI_OFFSET(HttpClientSettings, proxy, 24);
SECHTTP_ABI_OFFSET(HttpClientSettings, proxyPort, 28);
SECHTTP_ABI_OFFSET(HttpClientSettings, proxyUser, 32);
SECHTTP_ABI_OFFSET(HttpClientSettings, tlsFlags, 36);
SECHTTP_ABI_OFFSET(HttpClientSettings, caFile, 40);
SECHTTP_ABI_OFFSET(HttpClientSettings, authFn, 44);
SECHTTP_ABI_OFFSET(HttpClientSettings, authContext, 48);
SECHTTP_ABI_OFFSET(HttpClientSettings, callerContext, 52);
SECHTTP_ABI_SIZE(HttpClientSettings, 56);

enum {
  kHttpTlsNoVerifyPeer = 0x1,
  kHttpTlsNoVerifyHost = 0x2,
};

// Context of the authentication callback; lives on the stack of one test.
typedef struct HttpAuthContext {
  QSecCertificate* cert;  // the user's certificate, or null
} HttpAuthContext;

// Caller's client configuration for httpAccessCheck2; bytes not listed are not read.
typedef struct HttpAccessConfig {
  QWord reserved0[2];
  QWord proxy;        // 8  -> settings.proxy
  int16_t proxyPort;  // 12 -> settings.proxyPort
  uint8_t pad14[2];
  QWord proxyUser;          // 16 -> settings.proxyUser
  QWord tlsFlags;           // 20 -> settings.tlsFlags
  QWord caFile;             // 24 -> settings.caFile
  QWord userAgent;          // 28 -> settings.userAgent, when non-zero
  QWord connectTimeoutMs;   // 32 -> settings.connectTimeoutMs, when non-zero
  uint16_t timeoutSeconds;  // 36 -> settings.timeoutSeconds (twice to totalTimeout)
  uint8_t pad38[2];
} HttpAccessConfig;
SECHTTP_ABI_OFFSET(HttpAccessConfig, proxy, 8);
SECHTTP_ABI_OFFSET(HttpAccessConfig, proxyPort, 12);
SECHTTP_ABI_OFFSET(HttpAccessConfig, proxyUser, 16);
SECHTTP_ABI_OFFSET(HttpAccessConfig, tlsFlags, 20);
SECHTTP_ABI_OFFSET(HttpAccessConfig, caFile, 24);
SECHTTP_ABI_OFFSET(HttpAccessConfig, userAgent, 28);
SECHTTP_ABI_OFFSET(HttpAccessConfig, connectTimeoutMs, 32);
SECHTTP_ABI_OFFSET(HttpAccessConfig, timeoutSeconds, 36);

// Caller record of httpAccessCheck2; bytes not listed are not read.
typedef struct HttpAccessRec {
  QWord reserved0[5];
  HttpAccessConfig* config;  // 20
  QWord reserved24;
  CHTTPParser* parser;  // 28
  void* context;        // 32: passed on to HttpDocExists2
} HttpAccessRec;
SECHTTP_ABI_OFFSET(HttpAccessRec, config, 20);
SECHTTP_ABI_OFFSET(HttpAccessRec, parser, 28);
SECHTTP_ABI_OFFSET(HttpAccessRec, context, 32);

// ---------------------------------------------------------------------------------------------
// Extension records: the decision behind every answer of httpCheckAccess, and the repository
// policy a host may keep beside its QgwHttpReposAppData. Neither changes a record above; a host
// that knows nothing of them never sees them and gets the built-in rules.

// What a check decided for one document. Only kDecisionVisible sets the document's bit.
enum {
  kDecisionVisible = 0,   // the document itself answered 2xx as the user
  kDecisionDenied = 1,    // the repository refused the user
  kDecisionNotFound = 2,  // 404 or 410
  kDecisionUnknown = 3,   // no definite answer (time-out, transport, 5xx, ...): not visible
};

// Why. The words of each reason (QSecDecision.reasonText) are the module's.
enum {
  kReasonVisible = 0,         // "visible"
  kReasonRefused = 1,         // "refused after credentials": 401 to the user's credentials
  kReasonForbidden = 2,       // "forbidden": 403
  kReasonLoginPage = 3,       // "login page": the redirects led to the repository's login
  kReasonOffOrigin = 4,       // "off-origin redirect": to an origin outside the repository
  kReasonNoCredentials = 5,   // "no credentials offered": 401 where the user's are never sent
  kReasonDenyRule = 6,        // "deny rule N": a rule of the repository policy matched
  kReasonStatus = 7,          // "status S": a final status that grants nothing (other 4xx)
  kReasonNotFound = 8,        // "not found": 404, 410
  kReasonServerError = 9,     // "server error S": 5xx
  kReasonTimeout = 10,        // "time-out"
  kReasonConnect = 11,        // "connection failed": DNS, refused, unreachable
  kReasonTls = 12,            // "TLS failure"
  kReasonRedirectLoop = 13,   // "redirect loop": circular, over-long or unusable chain
  kReasonProtocol = 14,       // "protocol error": malformed answer or over a bound
  kReasonProxy = 15,          // "proxy refused"
  kReasonBadUrl = 16,         // "bad URL"
  kReasonNoMemory = 17,       // "out of memory"
  kReasonSessionEnded = 18,   // "session ended": login page met, no password to renew with
  kReasonRenewalFailed = 19,  // "session renewal failed"
  kReasonTransport = 20,      // "transport failure"
  kReasonCachedVisible = 21,  // "visible (cached)": the user's access cache answered
  kReasonCachedDenied = 22,   // "denied (cached)": the same, for a definite refusal
  kReasonCheckBudget = 23,    // "check budget ran out": the call's time budget ended first
  // A login through the repository's HTML form failed (QgwHttpFormLogin); shown in the login's
  // level-1 line and by `gwhost check`.
  kReasonFormNotFound = 24,     // "login form not found": no form with the password field
  kReasonFormField = 25,        // "login form field not found": a configured field is missing
  kReasonFormRefused = 26,      // "login form refused": the answer led back to the form, 401/403
  kReasonFormCheckFailed = 27,  // "login check failed": the success page did not answer 2xx
  kReasonFormAction = 28,       // "login form action refused": another origin, or HTTPS to HTTP
};

// One decision. Texts are valid only during the sink's call.
typedef struct QSecDecision {
  int32_t verdict;         // kDecision*
  int32_t reason;          // kReason*
  int32_t status;          // final HTTP status seen, 0 when none
  int32_t rule;            // index of the deny rule that matched, -1 for none
  uint32_t elapsedMs;      // time the test took, renewal included
  uint32_t requests;       // HTTP responses the test saw (0 when the host cannot say)
  const char* reasonText;  // the reason in words ("refused after credentials", "status 418")
  const char* finalUrl;    // URL of the last response: scheme, host, port and path only
} QSecDecision;

// Receives every decision of httpCheckAccess, on the checking thread, before the call returns.
// `object` and `index` name the document (the object's URL index); the sink must not call the
// module back for the same certificate.
typedef void (*QSecDecisionFn)(void* context, const struct QSecCertificate* cert,
                               const struct QSecAcObject* object, int32_t index,
                               const QSecDecision* decision);
typedef struct QSecDecisionSink {
  QSecDecisionFn fn;
  void* context;
} QSecDecisionSink;

// Kinds of deny rule: how a repository says "denied" without 401/403.
enum {
  kDenyRuleStatus = 1,    // one of `statuses` is the final status
  kDenyRuleRedirect = 2,  // a redirect leads to a URL under `text`
  kDenyRuleHeader = 3,    // a final response header named `text` (any letter case) whose value
                          // contains `value` (null or "": any value)
  kDenyRuleBody = 4,      // the first bytes of the final body contain `text`
};

typedef struct QgwHttpDenyRule {
  int32_t kind;             // kDenyRule*
  const char* urlPrefix;    // documents whose URL starts with it (null or "": every document)
  const int32_t* statuses;  // kDenyRuleStatus
  int32_t numStatuses;
  const char* text;   // redirect URL prefix, header name or body text
  const char* value;  // kDenyRuleHeader: text the value must contain, or null
  uint8_t isLogin;    // kDenyRuleRedirect: the target is the login page (renew)
  uint8_t pad[3];
} QgwHttpDenyRule;

// Repository policy beside a QgwHttpReposAppData, owned by the host for the record's life.
// A fixed field a login form is posted with (name=value), beside those the form itself holds.
typedef struct QgwHttpFormField {
  const char* name;
  const char* value;
} QgwHttpFormField;

// How a form login tells success.
enum {
  kFormSuccessNotForm = 0,  // the POST's final answer is 2xx and is not the login form again
  kFormSuccessPage = 1,     // and `successUrl` answers 2xx afterwards, with the new cookies
};

// A repository whose users log in through an HTML form instead of HTTP authentication.
typedef struct QgwHttpFormLogin {
  const char* formUrl;        // the page holding the form (GET with the user's cookies)
  const char* formName;       // id or name of the form; null or "": the form with the password
                              // field, else the first form
  const char* userField;      // name of the user-name input
  const char* passwordField;  // name of the password input
  const char* domainField;    // name of the domain input; null or "": none (the name then
                              // goes as "DOMAIN\user" first, then bare)
  const QgwHttpFormField* fields;  // fixed fields; they replace a form input of the same name
  int32_t numFields;
  int32_t success;                   // kFormSuccess*
  const char* successUrl;            // kFormSuccessPage: the page that must answer 2xx
  const char* const* actionOrigins;  // origins besides the repository's ("https://host[:port]")
  int32_t numActionOrigins;          // the form may be posted to
} QgwHttpFormLogin;

typedef struct QgwHttpReposPolicy {
  const char* const* origins;    // more origins of the repository ("https://host[:port]"); the
  int32_t numOrigins;            // login and cookie URLs' origins are always its own
  const QgwHttpDenyRule* rules;  // checked in order; the first match decides
  int32_t numRules;
  // Tests one httpCheckAccess call keeps in flight together (0: 16; 1: one after another), and
  // connections to one origin they may hold at once (0: 16).
  uint32_t maxInFlight;
  uint32_t maxPerOrigin;
  // Time budget of one httpCheckAccess call in milliseconds (0: 5 000): documents not decided
  // when it runs out are unknown, and the call returns soon after.
  uint32_t checkBudgetMs;
  const QgwHttpFormLogin* formLogin;  // null: logins are existence tests of the login URL
} QgwHttpReposPolicy;

// ---------------------------------------------------------------------------------------------
// Gateway diagnostics.

typedef struct QgwDiagStatus {
  const char* lastKey;       // key text of the operation, or null (not copied)
  const char* lastFunction;  // operation name, or null
  const char* message;       // message text, or null
  uint8_t entering;          // non-zero while entering
  uint8_t pad[3];
} QgwDiagStatus;
SECHTTP_ABI_OFFSET(QgwDiagStatus, lastFunction, 4);
SECHTTP_ABI_OFFSET(QgwDiagStatus, message, 8);
SECHTTP_ABI_OFFSET(QgwDiagStatus, entering, 12);
SECHTTP_ABI_SIZE(QgwDiagStatus, 16);

typedef struct QgwDiagDumpArg {
  QWord reserved0;
  QgwDiagStatus* status;  // 4
  QWord reserved8;
  int32_t crash;  // 12
} QgwDiagDumpArg;
SECHTTP_ABI_OFFSET(QgwDiagDumpArg, status, 4);
SECHTTP_ABI_OFFSET(QgwDiagDumpArg, crash, 12);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_HOST_HOST_ABI_H_
