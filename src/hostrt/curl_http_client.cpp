// Existence tests over libcurl.
//
// A test asks whether a URL can be fetched as the user: a HEAD request (a one-byte ranged GET
// once the server refuses HEAD with 405 or 501) that succeeds on a 2xx. The client follows
// redirects itself instead of letting libcurl do it, for three reasons: every hop's header block
// must reach the cookie store with that hop's own host and path, every hop must be checked
// against the chain so far (a circular chain ends the test), and credentials must stay with the
// origin (scheme, host and port) the test started with. A 401 from that origin is answered once:
// the settings' callback gives the user name and password, and the request is repeated with the
// strongest scheme the challenge offered. Whatever scheme that was is remembered per origin, so
// that later tests ask the callback first and send the credentials at once instead of paying a
// challenge round trip per document. Credentials themselves are never kept beyond one test.
//
// A watched test (HttpDocTest with a response callback) shows the caller every response the
// client acts on, before it acts: the final one, and each redirect with where it leads. The
// responses the client answers itself (a challenge it answers with credentials, a refused HEAD
// it repeats as a GET) are its own business and are not shown. Only a watched test keeps the
// last header block and the first body bytes beyond the header callback; an unwatched test
// pays nothing for the service.
//
// Connection-based schemes (NTLM): libcurl's shared connection cache never hands a connection
// that NTLM authenticated to a request with other credentials or with none, and every handle is
// reset between tests, so one user's authenticated connection never serves another user.
#include "hostrt/curl_http_client.h"

#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>

#include "cookies/http_parser.h"
#include "cookies/redirect_list.h"
#include "host/host_services.h"
#include "hostrt/auth_challenge.h"
#include "hostrt/curl_session.h"
#include "qos/qos_heap.h"

namespace sechttp::hostrt {

// ParseChallenge reports libcurl's own bits, so what a challenge offered is masked with what
// libcurl answers and handed to CURLOPT_HTTPAUTH as it is.
static_assert(kChallengeBasic == CURLAUTH_BASIC && kChallengeDigest == CURLAUTH_DIGEST &&
                  kChallengeNegotiate == CURLAUTH_NEGOTIATE && kChallengeNtlm == CURLAUTH_NTLM,
              "challenge bits are CURLAUTH bits");

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kDefaultUserAgent[] = "sechttp-hostrt/0.1";

void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// An allocator that wipes every block before it goes back. A std::string that grows (a header
// block line by line, body bytes chunk by chunk) frees the smaller blocks it outgrew: with the
// standard allocator each of those would keep a copy of what the string held.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
  friend bool operator!=(const WipingAllocator&, const WipingAllocator&) { return false; }
};

// A text that may hold a secret (a proxy's user:password, a response header block with its
// Set-Cookie values, a document's first bytes). Its heap blocks are wiped when freed, whether
// outgrown or released; the bytes inside the object itself (a short text) are WipeString's.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

template <class String>
void WipeString(String* s) {
  if (!s->empty()) Wipe(&(*s)[0], s->size());
  s->clear();
}

// One line to the host diagnostics log. Texts passed here never hold a credential, a cookie
// or a query string (see Target::Redacted).
void LogLine(int level, int line, const char* text) {
  if (gDiagInfo.logLevel < level) return;
  QDiagLock();
  QDiagLogEx(4, level, kUnitHttpClient, line, diagLogPrintf("%s", text));
  QDiagUnlock();
}

bool StartsWithNoCase(const char* s, size_t n, const char* prefix) {
  size_t p = strlen(prefix);
  return n >= p && strncasecmp(s, prefix, p) == 0;
}

template <class String>
bool CopySettingText(QWord word, String* out) {
  out->clear();
  if (word == 0) return true;
  const char* s = reinterpret_cast<const char*>(word);
  size_t n = strnlen(s, kMaxSettingTextBytes + 1);
  if (n > kMaxSettingTextBytes) return false;
  out->assign(s, n);
  return true;
}

// The client behind an HttpClientRec. The record is the first member, so the module's
// HttpClientRec* and this object share one address.
struct Client {
  HttpClientRec rec;            // the module reads rec.settings
  HttpClientSettings settings;  // the caller's record, copied
  std::string userAgent;
  std::string proxy;          // empty: direct connections
  SecretString proxyUserPwd;  // "user:password" for the proxy; a secret, wiped on free
  std::string caFile;
  CURL* held = nullptr;  // handle checked out by HttpOpen, returned by HttpClientFree

  ~Client() { WipeString(&proxyUserPwd); }
};

Client* FromRec(HttpClientRec* rec) { return reinterpret_cast<Client*>(rec); }

// An absolute http or https URL, split the way the tests need it.
class Target {
 public:
  Target() = default;
  ~Target() {
    if (u_ != nullptr) curl_url_cleanup(u_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // False for anything but an absolute http or https URL with a host.
  bool Parse(const char* url) {
    if (u_ == nullptr) u_ = curl_url();
    if (u_ == nullptr || url == nullptr) return false;
    if (curl_url_set(u_, CURLUPART_URL, url, 0) != CURLUE_OK) return false;
    // The parts are libcurl's; they are released on every way out, an allocation failure in
    // the copies below included.
    struct CurlText {
      char* p = nullptr;
      ~CurlText() { curl_free(p); }
    } scheme, host, port, path;
    bool ok = curl_url_get(u_, CURLUPART_SCHEME, &scheme.p, 0) == CURLUE_OK &&
              curl_url_get(u_, CURLUPART_HOST, &host.p, 0) == CURLUE_OK &&
              curl_url_get(u_, CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) == CURLUE_OK &&
              curl_url_get(u_, CURLUPART_PATH, &path.p, 0) == CURLUE_OK;
    if (ok) {
      std::string s(scheme.p);
      for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      https_ = s == "https";
      ok = (https_ || s == "http") && host.p[0] != '\0';
      if (ok) {
        host_.assign(host.p);
        for (char& c : host_) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        origin_ = s + "://" + host_ + ":" + port.p;
        path_.assign(path.p[0] != '\0' ? path.p : "/");
        url_.assign(url);
      }
    }
    return ok;
  }

  CURLU* handle() const { return u_; }
  const std::string& url() const { return url_; }
  const std::string& origin() const { return origin_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  bool https() const { return https_; }

  // Origin and path only: no user information, no query, no path parameters (they may carry
  // tokens), for log lines.
  std::string Redacted() const {
    std::string p = path_.substr(0, path_.find(';'));
    if (p.size() > 256) p.resize(256);
    return origin_ + p;
  }

 private:
  CURLU* u_ = nullptr;
  std::string url_;
  std::string origin_;  // "scheme://host:port", lower-case, port always written
  std::string host_;
  std::string path_;  // without query; "/" when the URL has none
  bool https_ = false;
};

// `url` without user name, password and login options; false when libcurl cannot read it.
bool WithoutUserInfo(const char* url, std::string* out) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK;
  if (ok) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
    char* text = nullptr;
    ok = curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK;
    if (ok) out->assign(text);
    curl_free(text);
  }
  curl_url_cleanup(u);
  return ok;
}

// The CURLAUTH bit libcurl itself would pick from `mask`, strongest first (Negotiate is never
// in the mask, see CurlSession::Init).
unsigned long PickScheme(unsigned long mask) {
  for (unsigned long s : {CURLAUTH_DIGEST, CURLAUTH_NTLM, CURLAUTH_BASIC}) {
    if ((mask & s) != 0) return s;
  }
  return 0;
}

// Which resource bound ended a transfer.
enum class Bound { kNone, kHeaderLine, kHeaderBlock, kResponses, kBody, kNoMemory };

// What one perform saw of its responses. libcurl hands the header callback one complete line
// at a time, so line and block bounds are checked before anything is kept.
struct Exchange {
  CCookieTree* cookieTree = nullptr;  // borrowed; null: no cookie store
  CHTTPParser* parser = nullptr;      // borrowed
  const Target* target = nullptr;     // the request's URL

  // The current response's header block. Like the two below it may hold the server's session
  // cookies: all three wipe what they outgrow and are wiped when done with.
  SecretString block;
  // Watched tests only: the last complete header block, and up to keepBody bytes of the
  // current response's body, for the response callback. Both are empty otherwise.
  bool keepBlock = false;
  size_t keepBody = 0;
  SecretString lastBlock;
  SecretString body;
  unsigned long offered = 0;       // schemes of the last response's WWW-Authenticate
  unsigned long proxyOffered = 0;  // schemes of the last response's Proxy-Authenticate
  std::string realm;
  bool sawLocation = false;
  bool atStatusLine = true;  // the next line starts a response (first, or after a blank line)
  int responses = 0;         // status lines seen
  size_t bodyBytes = 0;
  Bound bound = Bound::kNone;
  size_t boundSize = 0;  // the size that broke the bound

  ~Exchange() {
    WipeString(&block);
    WipeString(&lastBlock);
    WipeString(&body);
  }
};

void EndOfBlock(Exchange* ex) {
  if (ex->cookieTree != nullptr && ex->parser != nullptr) {
    // A NUL inside the block ends the text the parser sees; nothing after it is a cookie.
    ex->parser->GetCookiesFromResp(
        nullptr, reinterpret_cast<const unsigned char*>(ex->block.c_str()),
        reinterpret_cast<const unsigned char*>(ex->target->host().c_str()),
        reinterpret_cast<const unsigned char*>(ex->target->path().c_str()), ex->cookieTree, 0);
  }
  // Trailer lines of a chunked body come as a block of their own; the callback is shown the
  // response's header block, which starts with its status line.
  if (ex->keepBlock && StartsWithNoCase(ex->block.data(), ex->block.size(), "HTTP/")) {
    // Handed over rather than copied: the block is left empty, as the wipe would leave it.
    WipeString(&ex->lastBlock);
    ex->lastBlock.swap(ex->block);
  } else {
    WipeString(&ex->block);
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (n > kMaxHeaderLineBytes) {
    ex->bound = Bound::kHeaderLine;
    ex->boundSize = n;
    return 0;
  }
  try {
    // Only the line after a blank line is a status line: a header line that merely looks like
    // one must not restart the block's accounting.
    if (ex->atStatusLine) {
      ex->atStatusLine = false;
      if (++ex->responses > kMaxResponsesPerRequest) {
        ex->bound = Bound::kResponses;
        ex->boundSize = static_cast<size_t>(ex->responses);
        return 0;
      }
      WipeString(&ex->block);
      // A chunked body's trailer lines also follow a blank line; only a real status line
      // starts another response's body.
      if (ex->keepBody != 0 && StartsWithNoCase(data, n, "HTTP/")) WipeString(&ex->body);
      ex->offered = 0;
      ex->proxyOffered = 0;
      ex->realm.clear();
      ex->sawLocation = false;
    }
    if (ex->block.size() + n > kMaxHeaderBlockBytes) {
      ex->bound = Bound::kHeaderBlock;
      ex->boundSize = ex->block.size() + n;
      return 0;
    }
    ex->block.append(data, n);
    if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
      EndOfBlock(ex);
      ex->atStatusLine = true;
    } else if (StartsWithNoCase(data, n, "WWW-Authenticate:")) {
      ParseChallenge(data + 17, n - 17, &ex->offered, &ex->realm);
    } else if (StartsWithNoCase(data, n, "Proxy-Authenticate:")) {
      ParseChallenge(data + 19, n - 19, &ex->proxyOffered, &ex->realm);
    } else if (StartsWithNoCase(data, n, "Location:")) {
      ex->sawLocation = true;
    }
  } catch (const std::bad_alloc&) {
    ex->bound = Bound::kNoMemory;
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->body.size() < ex->keepBody) {
    try {
      ex->body.append(data, std::min(n, ex->keepBody - ex->body.size()));
    } catch (const std::bad_alloc&) {
      ex->bound = Bound::kNoMemory;
      return 0;
    }
  }
  ex->bodyBytes += n;
  if (ex->bodyBytes > kMaxDiscardedBodyBytes) {
    ex->bound = Bound::kBody;
    ex->boundSize = ex->bodyBytes;
    return 0;  // the status is known; the rest of the body is not needed
  }
  return n;
}

HttpError MapCurlError(CURLcode rc, bool proxied) {
  switch (rc) {
    case CURLE_OK:
      return kHttpOk;
    case CURLE_OPERATION_TIMEDOUT:
      return kHttpErrTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return proxied ? kHttpErrProxy : kHttpErrConnect;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return kHttpErrProxy;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return kHttpErrTls;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return kHttpErrProtocol;
    case CURLE_OUT_OF_MEMORY:
      return kHttpErrNoMemory;
    case CURLE_URL_MALFORMAT:
      return kHttpErrBadUrl;
    default:
      return kHttpErrTransport;
  }
}

// Credentials of one test, from the settings' callback. Wiped when the test ends.
struct Credentials {
  unsigned char user[kAuthUserBufferSize];
  unsigned char password[kAuthPasswordBufferSize];
  bool have = false;

  Credentials() {
    user[0] = 0;
    password[0] = 0;
  }
  ~Credentials() {
    Wipe(user, sizeof user);
    Wipe(password, sizeof password);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Asks the callback; false when there is none or it declines.
  bool Fetch(const HttpClientSettings& s, const std::string& realm, uint16_t schemes,
             const std::string& url) {
    have = false;
    if (s.authFn == nullptr) return false;
    user[0] = 0;
    password[0] = 0;
    int16_t rc = s.authFn(s.authContext, reinterpret_cast<const unsigned char*>(realm.c_str()),
                          schemes, reinterpret_cast<const unsigned char*>(url.c_str()), user,
                          kAuthUserBufferSize, password, kAuthPasswordBufferSize);
    // Whatever the callback wrote, the texts end inside their buffers.
    user[kAuthUserBufferSize - 1] = 0;
    password[kAuthPasswordBufferSize - 1] = 0;
    have = rc == 0;
    return have;
  }
};

// One existence test: from the URL given to the final answer.
class DocTest {
 public:
  // `options` may be null (an unwatched HEAD test); borrowed for the test.
  DocTest(Client* client, CURL* handle, CCookieTree* cookieTree, CHTTPParser* parser,
          const HttpTestOptions* options);

  HttpError Run(const unsigned char* url);

 private:
  // Requests until the final answer.
  HttpError Follow();
  void SetUpHandle();
  // One request for `target`; fills `ex` and answers the transport's outcome.
  HttpError Perform(const Target& target, Exchange* ex);
  void SetCookieHeader(const Target& target);
  // Shows the response `ex` ended with to the caller's callback, then wipes what was kept of
  // it. True when the caller ends the test; false at once when nobody watches.
  bool Shown(const Target& at, long status, int hop, const char* location, Exchange* ex);
  // True when a 407 to a request for `target` is the proxy's own challenge: the request went
  // to an HTTP proxy itself rather than through a tunnel or a SOCKS proxy to the server.
  bool ProxyAnswers(const Target& target) const;
  void Log(int line, const char* what, const Target& target);

  Client* client_;
  CURL* h_;
  CCookieTree* cookieTree_;
  CHTTPParser* parser_;
  CHTTPParser ownParser_;             // used when the caller gives a store but no parser
  HttpResponseFn watchFn_ = nullptr;  // the caller's response callback; null: not watched
  void* watchContext_ = nullptr;
  size_t bodyWant_ = 0;  // > 0: every request is a GET of this many first bytes
  // The GET's range: one byte, the least a GET can ask for (it tells an existing document from
  // a missing one where HEAD is refused), or rangeText_ for the bytes a watched test wants.
  const char* range_ = "0-0";
  char rangeText_[32] = {0};

  Target start_;
  Clock::time_point deadline_;
  long requestTimeoutMs_ = 0;
  long connectTimeoutMs_ = 0;

  OriginMemory memory_;   // what earlier tests learned about the start origin
  OriginMemory learned_;  // the same, updated by this test
  bool useGet_ = false;   // HEAD was refused: ranged GET from now on
  bool fresh_ = false;    // the next request opens a new connection
  Credentials creds_;
  unsigned long authWant_ = 0;  // the scheme credentials go with; 0: none sent
  Credentials proxyCreds_;
  unsigned long proxyWant_ = 0;
};

DocTest::DocTest(Client* client, CURL* handle, CCookieTree* cookieTree, CHTTPParser* parser,
                 const HttpTestOptions* options)
    : client_(client), h_(handle), cookieTree_(cookieTree), parser_(parser) {
  if (options != nullptr) {
    watchFn_ = options->onResponse;
    watchContext_ = options->context;
    bodyWant_ = std::min(options->bodyBytes, kMaxInspectedBodyBytes);
  }
  if (bodyWant_ > 0) {
    snprintf(rangeText_, sizeof rangeText_, "0-%zu", bodyWant_ - 1);
    range_ = rangeText_;
    useGet_ = true;
  }
}

void DocTest::SetUpHandle() {
  const HttpClientSettings& s = client_->settings;
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1: connection-based authentication (NTLM) needs it, and an existence test gains
  // nothing from multiplexing.
  curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h_, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h_, CURLOPT_USERAGENT,
                   client_->userAgent.empty() ? kDefaultUserAgent : client_->userAgent.c_str());
  bool noPeer = (s.tlsFlags & kHttpTlsNoVerifyPeer) != 0;
  bool noHost = (s.tlsFlags & kHttpTlsNoVerifyHost) != 0;
  curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, noPeer ? 0L : 1L);
  curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, noHost ? 0L : 2L);
  curl_easy_setopt(h_, CURLOPT_PROXY_SSL_VERIFYPEER, noPeer ? 0L : 1L);
  curl_easy_setopt(h_, CURLOPT_PROXY_SSL_VERIFYHOST, noHost ? 0L : 2L);
  if (!client_->caFile.empty()) {
    curl_easy_setopt(h_, CURLOPT_CAINFO, client_->caFile.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXY_CAINFO, client_->caFile.c_str());
  }
  // The settings decide the proxy; an empty text keeps libcurl from taking one from the
  // environment behind the configuration's back.
  curl_easy_setopt(h_, CURLOPT_PROXY, client_->proxy.c_str());
  if (!client_->proxy.empty() && s.proxyPort != 0) {
    curl_easy_setopt(h_, CURLOPT_PROXYPORT, static_cast<long>(s.proxyPort));
  }
  // Credentials and the Cookie header are set in Perform, for one request each.
}

void DocTest::SetCookieHeader(const Target& target) {
  if (cookieTree_ == nullptr) {
    curl_easy_setopt(h_, CURLOPT_COOKIE, static_cast<char*>(nullptr));
    return;
  }
  CHTTPParser* parser = parser_ != nullptr ? parser_ : &ownParser_;
  unsigned char* header = nullptr;
  parser->GetCookieReqHeader(nullptr, reinterpret_cast<const unsigned char*>(target.host().c_str()),
                             reinterpret_cast<const unsigned char*>(target.path().c_str()),
                             cookieTree_, &header, target.https() ? 1 : 0);
  if (header == nullptr) {
    curl_easy_setopt(h_, CURLOPT_COOKIE, static_cast<char*>(nullptr));
    return;
  }
  // "Cookie: a=1; b=2\r\n" -> "a=1; b=2" (libcurl writes the name and the line end itself).
  char* text = reinterpret_cast<char*>(header);
  size_t len = strlen(text);
  char* value = text;
  if (StartsWithNoCase(text, len, "Cookie:")) value += 7;
  while (*value == ' ') ++value;
  char* end = value + strlen(value);
  while (end > value && (end[-1] == '\r' || end[-1] == '\n')) *--end = '\0';
  curl_easy_setopt(h_, CURLOPT_COOKIE, value);  // libcurl keeps its own copy
  Wipe(header, len);
  QosHeapFree(nullptr, header);
}

HttpError DocTest::Perform(const Target& target, Exchange* ex) {
  long remaining = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count());
  if (remaining <= 0) return kHttpErrTimeout;
  long timeout = remaining < requestTimeoutMs_ ? remaining : requestTimeoutMs_;
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS,
                   connectTimeoutMs_ < timeout ? connectTimeoutMs_ : timeout);

  curl_easy_setopt(h_, CURLOPT_CURLU, target.handle());
  curl_easy_setopt(h_, CURLOPT_FRESH_CONNECT, fresh_ ? 1L : 0L);
  fresh_ = false;
  if (useGet_) {
    curl_easy_setopt(h_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h_, CURLOPT_RANGE, range_);
  } else {
    curl_easy_setopt(h_, CURLOPT_RANGE, static_cast<char*>(nullptr));
    curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
  }

  // Credentials only ever go to the origin the test started with.
  if (authWant_ != 0 && creds_.have && target.origin() == start_.origin()) {
    curl_easy_setopt(h_, CURLOPT_USERNAME, reinterpret_cast<char*>(creds_.user));
    curl_easy_setopt(h_, CURLOPT_PASSWORD, reinterpret_cast<char*>(creds_.password));
    curl_easy_setopt(h_, CURLOPT_HTTPAUTH, authWant_);
  } else {
    curl_easy_setopt(h_, CURLOPT_USERNAME, static_cast<char*>(nullptr));
    curl_easy_setopt(h_, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
    curl_easy_setopt(h_, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
  if (!client_->proxy.empty() && !client_->proxyUserPwd.empty()) {
    curl_easy_setopt(h_, CURLOPT_PROXYUSERPWD, client_->proxyUserPwd.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXYAUTH, CurlSession::Get()->supportedAuth());
  } else if (proxyWant_ != 0 && proxyCreds_.have) {
    curl_easy_setopt(h_, CURLOPT_PROXYUSERNAME, reinterpret_cast<char*>(proxyCreds_.user));
    curl_easy_setopt(h_, CURLOPT_PROXYPASSWORD, reinterpret_cast<char*>(proxyCreds_.password));
    curl_easy_setopt(h_, CURLOPT_PROXYAUTH, proxyWant_);
  }
  SetCookieHeader(target);

  ex->cookieTree = cookieTree_;
  ex->parser = parser_ != nullptr ? parser_ : &ownParser_;
  ex->target = &target;
  if (watchFn_ != nullptr) {
    ex->keepBlock = true;
    ex->keepBody = bodyWant_;
  }
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, ex);

  CURLcode rc = curl_easy_perform(h_);
  // A line past libcurl's own header limit (above ours) never reaches the header callback:
  // libcurl ends the transfer as out of memory, in the middle of a header block.
  if (rc == CURLE_OUT_OF_MEMORY && ex->bound == Bound::kNone && !ex->block.empty()) {
    ex->bound = Bound::kHeaderLine;
  }
  // Nothing of this request's secrets stays set on the handle: libcurl frees its copies of the
  // names, passwords and the Cookie header now, not when the handle is next reset or reused.
  CurlSession::DropSecretOptions(h_);

  switch (ex->bound) {
    case Bound::kHeaderLine:
      Log(__LINE__, "response header line over the bound", target);
      return kHttpErrProtocol;
    case Bound::kHeaderBlock:
      Log(__LINE__, "response header block over the bound", target);
      return kHttpErrProtocol;
    case Bound::kResponses:
      Log(__LINE__, "responses to one request over the bound", target);
      return kHttpErrProtocol;
    case Bound::kNoMemory:
      return kHttpErrNoMemory;
    case Bound::kBody:
      return kHttpOk;  // cut on purpose; the status answers
    case Bound::kNone:
      break;
  }
  // A body cut short after a complete header block does not change what the status said.
  if (rc == CURLE_PARTIAL_FILE) return kHttpOk;
  return MapCurlError(rc, !client_->proxy.empty());
}

bool DocTest::Shown(const Target& at, long status, int hop, const char* location, Exchange* ex) {
  if (watchFn_ == nullptr) return false;
  HttpResponseView view;
  view.url = at.url().c_str();
  view.status = static_cast<int32_t>(status);
  view.hop = hop;
  view.location = location;
  view.headers = ex->lastBlock.c_str();
  view.body = bodyWant_ > 0 ? reinterpret_cast<const unsigned char*>(ex->body.data()) : nullptr;
  view.bodyLength = static_cast<uint32_t>(ex->body.size());
  int answer = watchFn_(watchContext_, &view);
  // The block may carry session cookies and the body the user's document: neither outlives
  // the call.
  WipeString(&ex->lastBlock);
  WipeString(&ex->body);
  // An answer the client does not know ends the test too: it can only ever cost a document
  // its visibility, never grant it.
  return answer != kHttpResponseGoOn;
}

bool DocTest::ProxyAnswers(const Target& target) const {
  const std::string& p = client_->proxy;
  if (p.empty() || target.https()) return false;  // direct, or a CONNECT tunnel
  return !StartsWithNoCase(p.c_str(), p.size(), "socks");
}

void DocTest::Log(int line, const char* what, const Target& target) {
  std::string text;
  try {
    text = std::string("HTTP ") + what + " from " + target.Redacted() + "; document not visible";
  } catch (const std::bad_alloc&) {
    return;
  }
  LogLine(1, line, text.c_str());
}

HttpError DocTest::Run(const unsigned char* url) {
  if (!start_.Parse(reinterpret_cast<const char*>(url))) return kHttpErrBadUrl;
  CurlSession* session = CurlSession::Get();
  const HttpClientSettings& s = client_->settings;

  uint32_t requestSeconds =
      s.timeoutSeconds != 0 ? s.timeoutSeconds : kDefaultRequestTimeoutSeconds;
  uint32_t totalSeconds = s.totalTimeout != 0 ? s.totalTimeout : kDefaultTestTimeoutSeconds;
  requestTimeoutMs_ = static_cast<long>(requestSeconds) * 1000;
  connectTimeoutMs_ =
      s.connectTimeoutMs != 0 ? static_cast<long>(s.connectTimeoutMs) : kDefaultConnectTimeoutMs;
  deadline_ = Clock::now() + std::chrono::seconds(totalSeconds);
  SetUpHandle();

  // What earlier tests learned about this origin: ask for the credentials before the first
  // request and send them with the scheme the server wants.
  memory_ = session->Recall(start_.origin());
  learned_ = memory_;
  useGet_ = useGet_ || memory_.headRefused;
  if (memory_.authScheme != 0 &&
      creds_.Fetch(s, std::string(), static_cast<uint16_t>(memory_.authScheme), start_.url())) {
    authWant_ = memory_.authScheme;
  }
  HttpError result = Follow();
  // The scheme is the server's, not the user's: it is kept whether or not this user's
  // credentials were accepted.
  if (learned_.authScheme != memory_.authScheme || learned_.headRefused != memory_.headRefused) {
    session->Remember(start_.origin(), learned_);
  }
  return result;
}

HttpError DocTest::Follow() {
  CurlSession* session = CurlSession::Get();
  const HttpClientSettings& s = client_->settings;
  CRedirectList chain;  // made on the first redirect; a test without one never pays for it
  bool chainStarted = false;
  bool authRetried = false;
  bool proxyRetried = false;
  bool freshRetried = false;
  int hops = 0;
  Target hopTargets[2];  // the current hop and the next; they take turns
  const Target* cur = &start_;
  int spare = 0;

  for (;;) {
    Exchange ex;
    HttpError err = Perform(*cur, &ex);
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    long connectStatus = 0;
    curl_easy_getinfo(h_, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
    bool atStart = cur->origin() == start_.origin();
    bool sentCreds = authWant_ != 0 && creds_.have && atStart;
    // The response ends the test with `result`, unless the caller ends it first.
    auto ends = [&](HttpError result) {
      return Shown(*cur, status, hops, nullptr, &ex) ? kHttpErrStopped : result;
    };

    // The proxy's answer to a tunnel's CONNECT answers no URL and is not shown to the caller.
    // Its challenge does not reach the header callback either: offer every scheme.
    if (connectStatus == 407 && !proxyRetried && proxyWant_ == 0 && client_->proxyUserPwd.empty()) {
      proxyRetried = true;
      if (proxyCreds_.Fetch(s, std::string(),
                            static_cast<uint16_t>(session->supportedAuth() | kHttpAuthProxy),
                            cur->url())) {
        proxyWant_ = session->supportedAuth();
        continue;
      }
      return kHttpErrProxy;
    }
    if (connectStatus == 407) return kHttpErrProxy;
    if (err == kHttpErrProtocol || err == kHttpErrTransport) {
      // A kept connection may carry what an earlier answer left on it (a server that sends a
      // body after a HEAD answer, say); that must not cost this document its answer. The
      // request goes once more, on a new connection; a bound of ours is not retried.
      long connects = 0;
      curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &connects);
      if (connects == 0 && ex.bound == Bound::kNone && !freshRetried) {
        freshRetried = true;
        fresh_ = true;
        continue;
      }
    }
    // No complete response to show.
    if (err != kHttpOk) return err;

    if (status >= 200 && status <= 299) return ends(kHttpOk);
    // An empty document cannot satisfy the range, yet it can be fetched.
    if (status == 416 && useGet_) return ends(kHttpOk);

    if ((status == 405 || status == 501) && !useGet_) {
      useGet_ = true;
      if (atStart) learned_.headRefused = true;
      continue;
    }

    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      if (!ex.sawLocation) return ends(kHttpErrStatus);
      char* resolved = nullptr;
      curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &resolved);
      // libcurl resolves a relative Location against the request's URL, which then carries the
      // user name and password this request was sent with: neither the next hop's URL nor what
      // the caller is shown may hold them (nor any a Location wrote itself).
      std::string clean;
      const char* next =
          resolved != nullptr && WithoutUserInfo(resolved, &clean) ? clean.c_str() : nullptr;
      // Shown before the chain's checks: the caller sees where the server tried to send the
      // test even when the client will not go there.
      if (Shown(*cur, status, hops, next, &ex)) return kHttpErrStopped;
      if (next == nullptr) {
        Log(__LINE__, "redirect with an unusable Location", *cur);
        return kHttpErrRedirect;
      }
      if (++hops > kMaxRedirectHops) {
        Log(__LINE__, "redirect chain over the hop bound", *cur);
        return kHttpErrRedirect;
      }
      if (!chainStarted) {
        if (chain.Init(nullptr) != 0) return kHttpErrNoMemory;
        chain.IsCircular(nullptr, reinterpret_cast<const unsigned char*>(start_.url().c_str()));
        chainStarted = true;
      }
      Target* to = &hopTargets[spare];
      // The redirect URL belongs to the handle and changes with the next request: parse now.
      if (!to->Parse(next)) {
        Log(__LINE__, "redirect to a URL the client cannot fetch", *cur);
        return kHttpErrRedirect;
      }
      if (chain.IsCircular(nullptr, reinterpret_cast<const unsigned char*>(to->url().c_str()))) {
        Log(__LINE__, "circular redirect", *to);
        return kHttpErrRedirect;
      }
      cur = to;
      spare = 1 - spare;
      continue;
    }

    if (status == 401) {
      // No other origin ever receives the user's credentials, so nothing can be offered there.
      if (!atStart || authRetried) return ends(kHttpErrRefused);
      unsigned long usable = ex.offered & session->supportedAuth();
      unsigned long scheme = PickScheme(usable);
      if (scheme == 0) return ends(kHttpErrRefused);
      // Credentials already sent with a scheme the server still offers were refused.
      if (sentCreds && (usable & authWant_) != 0) return ends(kHttpErrRefused);
      authRetried = true;
      if (!creds_.have && !creds_.Fetch(s, ex.realm, static_cast<uint16_t>(usable), cur->url())) {
        return ends(kHttpErrRefused);
      }
      authWant_ = scheme;
      learned_.authScheme = scheme;
      continue;
    }

    if (status == 407) {
      // Only a proxy the request itself went to may ask for proxy credentials; a server
      // answering 407 from behind a tunnel, a SOCKS proxy or no proxy at all is answered with
      // nothing, and its 407 is a status like any other.
      if (!ProxyAnswers(*cur)) return ends(kHttpErrStatus);
      if (proxyRetried || !client_->proxyUserPwd.empty()) return ends(kHttpErrProxy);
      proxyRetried = true;
      unsigned long usable = ex.proxyOffered & session->supportedAuth();
      unsigned long scheme = PickScheme(usable);
      if (scheme == 0 ||
          !proxyCreds_.Fetch(s, ex.realm, static_cast<uint16_t>(usable | kHttpAuthProxy),
                             cur->url())) {
        return ends(kHttpErrProxy);
      }
      proxyWant_ = scheme;
      continue;
    }

    if (status == 403) return ends(sentCreds ? kHttpErrRefused : kHttpErrStatus);
    if (status == 404 || status == 410) return ends(kHttpErrNotFound);
    return ends(kHttpErrStatus);
  }
}

HttpError RunTest(const unsigned char* url, HttpClientRec* rec, CCookieTree* cookieTree,
                  CHTTPParser* parser, const HttpTestOptions* options) {
  if (rec == nullptr || url == nullptr) return kHttpErrBadArgument;
  CurlSession* session = CurlSession::Get();
  if (session == nullptr) return kHttpErrTransport;
  Client* client = FromRec(rec);
  CURL* handle = client->held;
  bool borrowed = handle == nullptr;
  if (borrowed) handle = session->CheckOut();
  if (handle == nullptr) return kHttpErrNoMemory;
  HttpError result;
  // The handle goes back on every way out: a test that runs out of memory part way must not
  // lose it (the pool would shrink and the handle leak).
  try {
    DocTest test(client, handle, cookieTree, parser, options);
    result = test.Run(url);
  } catch (const std::bad_alloc&) {
    result = kHttpErrNoMemory;
  } catch (...) {
    result = kHttpErrTransport;
  }
  if (borrowed) {
    session->CheckIn(handle);
  } else {
    // A held handle serves the client's next test: drop this test's options and credentials.
    CurlSession::ResetHandle(handle);
  }
  return result;
}

}  // namespace
}  // namespace sechttp::hostrt

using sechttp::hostrt::Client;
using sechttp::hostrt::CurlSession;

extern "C" {

HttpError HttpClientNew(HttpClientSettings* settings, HttpClientRec** client) {
  if (client == nullptr) return kHttpErrBadArgument;
  *client = nullptr;
  if (settings == nullptr) return kHttpErrBadArgument;
  try {
    Client* c = new (std::nothrow) Client();
    if (c == nullptr) return kHttpErrNoMemory;
    c->settings = *settings;
    c->rec.settings = &c->settings;
    if (!sechttp::hostrt::CopySettingText(settings->userAgent, &c->userAgent) ||
        !sechttp::hostrt::CopySettingText(settings->proxy, &c->proxy) ||
        !sechttp::hostrt::CopySettingText(settings->proxyUser, &c->proxyUserPwd) ||
        !sechttp::hostrt::CopySettingText(settings->caFile, &c->caFile)) {
      delete c;
      return kHttpErrBadArgument;
    }
    *client = &c->rec;
    return kHttpOk;
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  }
}

HttpError HttpDocTest(const unsigned char* url, HttpClientRec* client, CCookieTree* cookieTree,
                      CHTTPParser* parser, const HttpTestOptions* options) {
  try {
    return sechttp::hostrt::RunTest(url, client, cookieTree, parser, options);
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  } catch (...) {
    return kHttpErrTransport;
  }
}

HttpError HttpDocExists(const unsigned char* url, HttpClientRec* client) {
  return HttpDocTest(url, client, nullptr, nullptr, nullptr);
}

HttpError HttpDocExists2(const unsigned char* url, HttpClientRec* client, void*,
                         CCookieTree* cookieTree, CHTTPParser* parser) {
  return HttpDocTest(url, client, cookieTree, parser, nullptr);
}

void HttpClientFree(HttpClientRec** client) {
  if (client == nullptr || *client == nullptr) return;
  Client* c = sechttp::hostrt::FromRec(*client);
  if (c->held != nullptr) {
    CurlSession* session = CurlSession::Get();
    if (session != nullptr) session->CheckIn(c->held);
  }
  delete c;
  *client = nullptr;
}

HttpError HttpIsProxied(HttpClientRec* client, QWord proxy) {
  if (client == nullptr) return kHttpErrBadArgument;
  Client* c = sechttp::hostrt::FromRec(client);
  try {
    std::string text;
    if (!sechttp::hostrt::CopySettingText(proxy, &text)) return kHttpErrProxy;
    if (!text.empty()) {
      // "host", "host:port" or a URL of a scheme libcurl can talk to a proxy with.
      size_t sep = text.find("://");
      if (sep != std::string::npos) {
        std::string scheme = text.substr(0, sep);
        for (char& ch : scheme) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
            scheme != "socks5" && scheme != "socks5h") {
          return kHttpErrProxy;
        }
        if (text.size() == sep + 3) return kHttpErrProxy;
      }
      for (char ch : text) {
        if (static_cast<unsigned char>(ch) <= ' ') return kHttpErrProxy;
      }
    }
    c->proxy.swap(text);
    c->settings.proxy = proxy;
    return kHttpOk;
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  }
}

HttpError HttpOpen(HttpClientRec* client) {
  if (client == nullptr) return kHttpErrBadArgument;
  Client* c = sechttp::hostrt::FromRec(client);
  if (c->held != nullptr) return kHttpOk;
  CurlSession* session = CurlSession::Get();
  if (session == nullptr) return kHttpErrTransport;
  c->held = session->CheckOut();
  return c->held != nullptr ? kHttpOk : kHttpErrNoMemory;
}

void HttpClientGetCacheInfo(HttpClientCacheInfo* info) {
  if (info == nullptr) return;
  CurlSession* session = CurlSession::Get();
  info->handlesCreated = session != nullptr ? session->handlesCreated() : 0;
  info->handlesPooled = session != nullptr ? session->handlesPooled() : 0;
}

void HttpClientForgetOrigins(void) {
  CurlSession* session = CurlSession::Get();
  if (session != nullptr) session->ForgetOrigins();
}

}  // extern "C"
