// What the existence tests and the form login share on libcurl (see curl_common.h).
#include "hostrt/curl_common.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include "host/host_services.h"
#include "qos/qos_heap.h"

namespace sechttp::hostrt {

// Returns before taking the lock when the log's level is below the line's: with logLevel 1, a
// level 2 line is dropped. The text goes through "%s" and is never the format itself, since a
// URL's path may hold percent signs such as "%20".
void LogLine(const char* unit, int level, int line, const char* text) {
  if (gDiagInfo.logLevel < level) return;
  QDiagLock();
  QDiagLogEx(4, level, unit, line, diagLogPrintf("%s", text));
  QDiagUnlock();
}

// The existence tests call this on a freshly reset handle, then keep these options from test to
// test while SetUpFor finds the settings equal. An option added here that depends on another
// client setting must join that comparison, or a kept handle would go on with an earlier client's
// value.
void SetSettingsOptions(CURL* h, const Client& client, curl_write_callback onHeader,
                        curl_write_callback onBody) {
  const HttpClientSettings& s = client.settings;
  // Without this libcurl may use signals to time out a name lookup, which does not work in a
  // process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1: connection-based authentication (NTLM) needs it, and neither an existence test
  // nor a login gains anything from multiplexing.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Each hop is checked and its cookies stored before the next is asked for.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  // Through a tunnel, the proxy's answer to CONNECT would otherwise reach onHeader as if the
  // server had sent it. The existence test reads that status from CURLINFO_HTTP_CONNECTCODE
  // instead.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT,
                   client.userAgent.empty() ? kDefaultUserAgent : client.userAgent.c_str());
  bool noPeer = (s.tlsFlags & kHttpTlsNoVerifyPeer) != 0;
  bool noHost = (s.tlsFlags & kHttpTlsNoVerifyHost) != 0;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, noPeer ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, noHost ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, noPeer ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, noHost ? 0L : 2L);
  if (!client.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, client.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, client.caFile.c_str());
  }
  // The settings decide the proxy; an empty text keeps libcurl from taking one from the
  // environment behind the configuration's back.
  curl_easy_setopt(h, CURLOPT_PROXY, client.proxy.c_str());
  if (!client.proxy.empty() && s.proxyPort != 0) {
    curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(s.proxyPort));
  }
}

namespace {

void Lower(std::string* s) {
  for (char& c : *s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

}  // namespace

bool SplitUrl(CURLU* u, UrlParts* out) {
  CurlText scheme, host, port, path;
  // CURLU_DEFAULT_PORT makes libcurl give 443 or 80 for a URL that writes no port; without the
  // flag the port call fails and such a URL would be refused.
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_HOST, &host.p, 0) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_PORT, &port.p, CURLU_DEFAULT_PORT) != CURLUE_OK ||
      curl_url_get(u, CURLUPART_PATH, &path.p, 0) != CURLUE_OK) {
    return false;
  }
  std::string s(scheme.p);
  Lower(&s);
  out->https = s == "https";
  if ((!out->https && s != "http") || host.p[0] == '\0') return false;
  out->hostPart.assign(host.p);
  Lower(&out->hostPart);
  out->port.assign(port.p);
  // With the port written out, an https URL that names port 443 and one that leaves it out give
  // the same origin. The existence test compares these strings to decide whether credentials may
  // go with a request, and keys nonces and remembered schemes by them.
  out->origin = s + "://" + out->hostPart + ":" + out->port;
  out->path.assign(path.p[0] != '\0' ? path.p : "/");
  return true;
}

namespace {

// Characters libcurl leaves as they are in a path or a query.
bool IsPlainUrlChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '%':
      return true;
    default:
      // Among what ends up here are '#', the backslash, blanks, control characters and bytes from
      // 0x80 up, so a URL with a fragment is left to libcurl.
      return false;
  }
}

bool IsHostChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// "a.b.c.d" of four decimal numbers 0 to 255 without leading zeros: the one form of an IPv4
// address libcurl does not rewrite (it reads shorter, octal and hexadecimal forms as numbers).
bool IsDottedQuad(const char* p, size_t n) {
  int labels = 0;
  size_t i = 0;
  // The bound includes n so that a trailing dot gets one more round, which finds no digits:
  // "1.2.3." is refused there. "1.2.3" ends with labels at 3 and is refused too.
  while (i <= n) {
    size_t start = i;
    unsigned value = 0;
    while (i < n && p[i] >= '0' && p[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(p[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    // At most three digits were read, so value is at most 999. "0" passes, "010" and "256" do not,
    // and a fourth digit fails the dot check below.
    if (digits == 0 || value > 255 || (digits > 1 && p[start] == '0')) return false;
    ++labels;
    if (i == n) return labels == 4;
    if (p[i] != '.') return false;
    ++i;
  }
  return false;
}

// Longer URLs go through libcurl's parser, which has its own bound.
constexpr size_t kMaxPlainUrl = 16384;

}  // namespace

bool SplitPlainUrl(const char* url, UrlParts* out, size_t* queryAt) {
  size_t n = strnlen(url, kMaxPlainUrl + 1);
  if (n > kMaxPlainUrl) return false;
  size_t at;
  if (strncmp(url, "http://", 7) == 0) {
    out->https = false;
    at = 7;
  } else if (strncmp(url, "https://", 8) == 0) {
    out->https = true;
    at = 8;
  } else {
    return false;
  }
  size_t hostBegin = at;
  while (at < n && IsHostChar(static_cast<unsigned char>(url[at]))) ++at;
  size_t hostEnd = at;
  size_t hostLen = hostEnd - hostBegin;
  if (hostLen == 0 || hostLen > 253 || url[hostBegin] == '.' || url[hostEnd - 1] == '.' ||
      url[hostBegin] == '-') {
    return false;
  }
  for (size_t i = hostBegin; i + 1 < hostEnd; ++i) {
    if (url[i] == '.' && url[i + 1] == '.') return false;
  }
  // Finds the start of the last label; a trailing dot was refused above, so a host character
  // stands there. "1a.example" passes, while "example.1a" starts its last label with a digit, is
  // no dotted quad and is refused.
  size_t lastLabel = hostEnd;
  while (lastLabel > hostBegin && url[lastLabel - 1] != '.') --lastLabel;
  if (url[lastLabel] >= '0' && url[lastLabel] <= '9' && !IsDottedQuad(url + hostBegin, hostLen)) {
    return false;
  }
  const char* port = out->https ? "443" : "80";
  size_t portBegin = at, portLen = 0;
  if (at < n && url[at] == ':') {
    portBegin = ++at;
    // Five digits at most keep value under 100000, so it cannot overflow; a sixth digit is left
    // standing and fails the check after the port.
    unsigned value = 0;
    while (at < n && url[at] >= '0' && url[at] <= '9' && at - portBegin < 5) {
      value = value * 10 + static_cast<unsigned>(url[at] - '0');
      ++at;
    }
    portLen = at - portBegin;
    if (portLen == 0 || url[portBegin] == '0' || value > 65535) return false;
  }
  if (at < n && url[at] != '/' && url[at] != '?') return false;
  size_t pathBegin = at;
  size_t query = std::string::npos;
  for (size_t i = at; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (!IsPlainUrlChar(c)) return false;
    // Later question marks belong to the query. Once it has begun the dot check below is off:
    // "/a?b=/../c" is accepted, "/a/../c" is not.
    if (c == '?' && query == std::string::npos) query = i;
    // No "." or ".." segment for libcurl to remove, written out or percent-encoded.
    if (c == '/' && query == std::string::npos && i + 1 < n &&
        (url[i + 1] == '.' || (url[i + 1] == '%' && i + 3 < n && url[i + 2] == '2' &&
                               (url[i + 3] == 'e' || url[i + 3] == 'E')))) {
      return false;
    }
  }
  size_t pathEnd = query != std::string::npos ? query : n;
  out->hostPart.assign(url + hostBegin, hostLen);
  Lower(&out->hostPart);
  if (portLen != 0) {
    out->port.assign(url + portBegin, portLen);
  } else {
    out->port.assign(port);
  }
  out->origin.assign(out->https ? "https://" : "http://");
  out->origin.append(out->hostPart);
  out->origin.push_back(':');
  out->origin.append(out->port);
  if (pathEnd > pathBegin) {
    out->path.assign(url + pathBegin, pathEnd - pathBegin);
  } else {
    // A URL may go from host straight to query. Target::RequestTarget appends the query to this
    // path, giving "/?x=1".
    out->path.assign("/");
  }
  *queryAt = query;
  return true;
}

void StoreCookies(const SecretString& block, CHTTPParser* parser, CCookieTree* cookieTree,
                  const std::string& host, const std::string& path) {
  if (cookieTree == nullptr || parser == nullptr) return;
  parser->GetCookiesFromResp(nullptr, reinterpret_cast<const unsigned char*>(block.c_str()),
                             reinterpret_cast<const unsigned char*>(host.c_str()),
                             reinterpret_cast<const unsigned char*>(path.c_str()), cookieTree, 0);
}

void SetCookieHeader(CURL* h, CHTTPParser* parser, CCookieTree* cookieTree, const std::string& host,
                     const std::string& path, bool https) {
  // Cleared before anything can return, so that a request without cookies does not send those of
  // the handle's previous one.
  curl_easy_setopt(h, CURLOPT_COOKIE, static_cast<char*>(nullptr));
  if (cookieTree == nullptr) return;
  unsigned char* header = nullptr;
  parser->GetCookieReqHeader(nullptr, reinterpret_cast<const unsigned char*>(host.c_str()),
                             reinterpret_cast<const unsigned char*>(path.c_str()), cookieTree,
                             &header, https ? 1 : 0);
  if (header == nullptr) return;
  // "Cookie: a=1; b=2\r\n" -> "a=1; b=2" (libcurl writes the name and the line end itself).
  char* text = reinterpret_cast<char*>(header);
  // Measured before the line end is cut off, so that the wipe below covers the whole text.
  size_t len = strlen(text);
  char* value = text;
  if (StartsWithNoCase(text, len, "Cookie:")) value += 7;
  while (*value == ' ') ++value;
  char* end = value + strlen(value);
  while (end > value && (end[-1] == '\r' || end[-1] == '\n')) *--end = '\0';
  curl_easy_setopt(h, CURLOPT_COOKIE, value);  // libcurl keeps its own copy
  WipeBytes(header, len);
  QosHeapFree(nullptr, header);
}

bool Credentials::Fetch(const HttpClientSettings& s, const char* realm, uint16_t schemes,
                        const char* url) {
  have = false;
  if (s.authFn == nullptr) return false;
  // Emptied first, so that a callback that writes nothing does not leave an earlier answer's name
  // and password in place.
  user[0] = 0;
  password[0] = 0;
  int16_t rc = s.authFn(s.authContext, reinterpret_cast<const unsigned char*>(realm), schemes,
                        reinterpret_cast<const unsigned char*>(url), user, kAuthUserBufferSize,
                        password, kAuthPasswordBufferSize);
  // Whatever the callback wrote, the texts end inside their buffers.
  user[kAuthUserBufferSize - 1] = 0;
  password[kAuthPasswordBufferSize - 1] = 0;
  have = rc == 0;
  return have;
}

// The grouping also steers retries: DocTest::Decide repeats a request once on a new connection for
// kHttpErrProtocol and kHttpErrTransport, provided it ran on a kept connection and broke no bound.
// Moving a code to another group changes that.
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
    // A body cut short; an existence test, which reads only the status, never gets here.
    case CURLE_PARTIAL_FILE:
      return kHttpErrProtocol;
    // DocTest::Finished first marks this code as an overlong header line when it comes in the
    // middle of a header block, and TransferOutcome answers bounds before it maps codes.
    case CURLE_OUT_OF_MEMORY:
      return kHttpErrNoMemory;
    case CURLE_URL_MALFORMAT:
      return kHttpErrBadUrl;
    default:
      return kHttpErrTransport;
  }
}

}  // namespace sechttp::hostrt
