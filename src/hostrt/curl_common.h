// What the existence tests (curl_http_client.cpp) and the form login (form_login.cpp) share of
// their work on libcurl: the client behind an HttpClientRec, the options that follow from its
// settings, URL parts, the header callback's bounds and the cookie store's two calls, the
// credentials callback and the mapping of libcurl's codes. Internal to the host runtime.
//
// Externally synchronized: everything here works on one handle, one client or one request of
// the caller's, on the caller's thread. Secrets (credentials, header blocks, the proxy's
// user:password) are held in wiped buffers and SecretStrings.
#ifndef SECHTTP_HOSTRT_CURL_COMMON_H_
#define SECHTTP_HOSTRT_CURL_COMMON_H_

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "cookies/http_parser.h"
#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/curl_session.h"
#include "hostrt/secret_string.h"

namespace sechttp::hostrt {

// The client's User-Agent when the settings give none.
inline constexpr char kDefaultUserAgent[] = "sechttp-hostrt/0.1";

// One line to the host diagnostics log under `unit`. Texts passed here hold names, origins,
// paths and reasons, never a credential, a cookie, a field's value or a query.
void LogLine(const char* unit, int level, int line, const char* text);

// Whether the `n` bytes at `s` start with the literal `prefix`, in any letter case. Inline with
// the literal's length known: it runs for every header line of every response.
template <size_t N>
inline bool StartsWithNoCase(const char* s, size_t n, const char (&prefix)[N]) {
  return n >= N - 1 && strncasecmp(s, prefix, N - 1) == 0;
}

// The times a test or a login keeps to, from the settings (0 there: the defaults).
struct RequestTimes {
  long requestMs;         // each request
  long connectMs;         // each connection
  uint32_t totalSeconds;  // the whole test or login, every hop and retry
};
inline RequestTimes TimesFor(const HttpClientSettings& s) {
  uint32_t requestSeconds =
      s.timeoutSeconds != 0 ? s.timeoutSeconds : kDefaultRequestTimeoutSeconds;
  return {
      static_cast<long>(requestSeconds) * 1000,
      s.connectTimeoutMs != 0 ? static_cast<long>(s.connectTimeoutMs) : kDefaultConnectTimeoutMs,
      s.totalTimeout != 0 ? s.totalTimeout : kDefaultTestTimeoutSeconds};
}

// Copies a setting's text; false for a text longer than kMaxSettingTextBytes. A zero word is
// the empty text.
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

// The client behind an HttpClientRec, made by HttpClientNew. The record is the first member,
// so the module's HttpClientRec* and this object share one address. Owns its copies of the
// settings' texts; the settings' words may point anywhere once it is made.
struct Client {
  HttpClientRec rec;            // the module reads rec.settings
  HttpClientSettings settings;  // the caller's record, copied
  std::string userAgent;
  std::string proxy;          // empty: direct connections
  SecretString proxyUserPwd;  // "user:password" for the proxy; a secret, wiped on free
  std::string caFile;
  EasyHandle* held = nullptr;  // handle checked out by HttpOpen, returned by HttpClientFree

  ~Client() { WipeString(&proxyUserPwd); }
};

// REQUIRES: `rec` came from HttpClientNew.
inline Client* FromRec(HttpClientRec* rec) { return reinterpret_cast<Client*>(rec); }

// Sets the options that follow from the client's settings alone: protocols, HTTP/1.1, no
// redirects followed by libcurl, the two callbacks, user agent, TLS checks, CA file, proxy.
void SetSettingsOptions(CURL* h, const Client& client, curl_write_callback onHeader,
                        curl_write_callback onBody);

// A text libcurl allocated, wiped and released on every way out.
struct CurlText {
  char* p = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() {
    if (p != nullptr) {
      WipeBytes(p, strlen(p));
      curl_free(p);
    }
  }
};

// The parts of an absolute http or https URL both clients key things by.
struct UrlParts {
  bool https = false;
  std::string hostPart;  // lower-case, as a URL writes it (an IPv6 literal in brackets)
  std::string port;
  std::string origin;  // "scheme://host:port", lower-case, port always written
  std::string path;    // without query; "/" when the URL has none
};

// Splits the URL `u` holds; false when libcurl cannot give a part, or for anything but http or
// https with a host. Throws std::bad_alloc.
SECHTTP_HOST_API bool SplitUrl(CURLU* u, UrlParts* out);

// Splits `url` without libcurl when it has the plain form nearly every document URL has:
// "http://" or "https://" in lower case; a host name of letters, digits, '-' and '.' whose last
// label does not start with a digit, or a dotted-quad IPv4 address written the usual way; a port
// of 1 to 65535 without leading zeros, or none; then a path and a query of URL characters only
// (RFC 3986's unreserved and sub-delims, ':', '@', '/', '?' and '%'), with no segment that
// starts with a dot. libcurl keeps such a URL as it is written, so the parts are those SplitUrl
// gives after libcurl's parse, libcurl connects to the origin read here, and the URL text can
// be handed to libcurl as it is. `queryAt` is the offset of the '?' (npos: no query). False,
// with `out` in no particular state, for any other URL: libcurl's parser decides those. Throws
// std::bad_alloc.
SECHTTP_HOST_API bool SplitPlainUrl(const char* url, UrlParts* out, size_t* queryAt);

// A request's own header lines (CURLOPT_HTTPHEADER), which libcurl reads while the request runs
// and does not copy. Free wipes the lines before they go back. Owns the list.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { Free(); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Appends a copy of `line` ("Name: value"); false when memory ran out.
  bool Append(const char* line) {
    curl_slist* grown = curl_slist_append(list_, line);
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
  }
  curl_slist* get() const { return list_; }
  // REQUIRES: no handle has the list set any more.
  void Free() {
    for (curl_slist* l = list_; l != nullptr; l = l->next) WipeBytes(l->data, strlen(l->data));
    curl_slist_free_all(list_);
    list_ = nullptr;
  }

 private:
  curl_slist* list_ = nullptr;
};

// Which resource bound ended a transfer.
enum class Bound { kNone, kHeaderLine, kHeaderBlock, kResponses, kBody, kNoMemory };

// The header blocks of one request's responses, as libcurl hands them to the header callback
// one complete line at a time: line and block bounds are checked before anything is kept.
struct HeaderBlock {
  // The current response's header block, kept only when something reads it; its size is
  // counted either way. It may hold the server's session cookies: it wipes what it outgrows.
  bool keepLines = true;
  SecretString block;
  size_t blockBytes = 0;     // bytes of the current block so far, kept or not
  bool atStatusLine = true;  // the next line starts a response (first, or after a blank line)
  int responses = 0;         // status lines seen
  Bound bound = Bound::kNone;
  size_t boundSize = 0;  // the size that broke the bound
};

// What one header line was.
enum class HeaderLine {
  kRefused,   // over a bound: `bound` says which; the callback ends the transfer
  kLine,      // a line of the block
  kBlockEnd,  // the blank line that ends the block; the block is whole
};

// Counts and keeps one line of `data`, `n` bytes. `onStatusLine(data, n)` is called for the
// first line of each response, once the last response's block is wiped. Throws
// std::bad_alloc (the caller sets Bound::kNoMemory).
template <class OnStatusLine>
HeaderLine TakeHeaderLine(HeaderBlock* hb, const char* data, size_t n, OnStatusLine onStatusLine) {
  if (n > kMaxHeaderLineBytes) {
    hb->bound = Bound::kHeaderLine;
    hb->boundSize = n;
    return HeaderLine::kRefused;
  }
  // Only the line after a blank line is a status line: a header line that merely looks like
  // one must not restart the block's accounting.
  if (hb->atStatusLine) {
    hb->atStatusLine = false;
    if (++hb->responses > kMaxResponsesPerRequest) {
      hb->bound = Bound::kResponses;
      hb->boundSize = static_cast<size_t>(hb->responses);
      return HeaderLine::kRefused;
    }
    WipeString(&hb->block);
    hb->blockBytes = 0;
    onStatusLine(data, n);
  }
  if (hb->blockBytes + n > kMaxHeaderBlockBytes) {
    hb->bound = Bound::kHeaderBlock;
    hb->boundSize = hb->blockBytes + n;
    return HeaderLine::kRefused;
  }
  hb->blockBytes += n;
  if (hb->keepLines) hb->block.append(data, n);
  if ((n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n')) {
    hb->atStatusLine = true;
    return HeaderLine::kBlockEnd;
  }
  return HeaderLine::kLine;
}

// Hands a whole header block to the cookie store as set by `host` and `path`; nothing without
// a store. A NUL inside the block ends the text the parser sees; nothing after it is a cookie.
void StoreCookies(const SecretString& block, CHTTPParser* parser, CCookieTree* cookieTree,
                  const std::string& host, const std::string& path);

// Sets the request's Cookie header from the store for `host`, `path` and `https`, or none
// (also without a store). libcurl keeps its own copy; the store's text is wiped and freed.
void SetCookieHeader(CURL* h, CHTTPParser* parser, CCookieTree* cookieTree, const std::string& host,
                     const std::string& path, bool https);

// A user name and password from the settings' callback. Wiped when done with.
struct Credentials {
  unsigned char user[kAuthUserBufferSize];
  unsigned char password[kAuthPasswordBufferSize];
  bool have = false;

  Credentials() {
    user[0] = 0;
    password[0] = 0;
  }
  ~Credentials() {
    WipeBytes(user, sizeof user);
    WipeBytes(password, sizeof password);
  }
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Asks the callback for `url`; false when there is none or it declines.
  bool Fetch(const HttpClientSettings& s, const char* realm, uint16_t schemes, const char* url);
};

// The HttpError of a finished transfer's code; `proxied` when the request went to a proxy
// (whose name or address then is what could not be reached).
HttpError MapCurlError(CURLcode rc, bool proxied);

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_CURL_COMMON_H_
