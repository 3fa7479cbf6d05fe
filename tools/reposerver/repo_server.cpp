// The repository server on libmicrohttpd, one thread per connection (a slow route then holds
// only its own connection). The access handler runs in three steps: find the route and the
// request's live sessions (copies, taken under the configuration lock, so routes may change
// while requests run), decide access (session, Authorization, readers, cookies), then answer
// (delay, hostile script, cookies, session start or end, status), or refuse (login redirect,
// the route's denial, a challenge). A form-login route leaves that path at the first step: its
// GET answers the page, its POST, once its body is read, the login. Every request leaves one
// RequestRecord.
//
// Secrets: the password a Basic header carries is compared and wiped at once; a Digest answer
// is checked against the password here and never kept; a login form's fields are wiped when
// the request ends. No header value but the user name, and no form field but the user name,
// reaches a record. Session ids come from std::random_device (the kernel's generator), not from
// the nonce generator: a Mersenne Twister's outputs give away its state, and a client that saw
// a few of its own session ids could then compute another user's.
#include "reposerver/repo_server.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <random>

#include "reposerver/login_form.h"
#include "reposerver/md5.h"

namespace sechttp::reposerver {
namespace {

// Large enough for the 256 KiB header blocks (and past them) that hostile routes send to
// clients' header bounds; libmicrohttpd builds a whole response header inside this pool.
constexpr size_t kConnectionMemory = 1024 * 1024 + 64 * 1024;
// Seconds an idle keep-alive connection stays open; tests stop the server long before.
constexpr unsigned kIdleTimeoutSeconds = 60;
// Seconds a Digest nonce stays valid; after that the answer is a challenge with stale=true.
constexpr unsigned kNonceSeconds = 300;
// Digest nonces kept (one per challenge sent); the oldest go first. A client answers its
// challenge at once, so this only needs to cover the challenges in flight, with a wide margin.
constexpr size_t kMaxNonces = 65536;
// Random bytes of a session id: 128 bits, beyond guessing by any client of a test server, and
// the 32 hex digits clients' cookie stores have always been handed by this server.
constexpr size_t kSessionIdBytes = 16;
static_assert(kSessionIdBytes % 4 == 0, "drawn 32 bits at a time");
// Bytes the post processor buffers for a field's name; libmicrohttpd asks for at least 256, and
// the names IsFormFieldName accepts are far shorter.
constexpr size_t kPostBufferBytes = 1024;

std::string Md5Hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  uint8_t d[kMd5Bytes];
  Md5(s, d);
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// A quoted-string (RFC 9110): quote and backslash escaped.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "\"";
}

// The auth-params of a credentials header: key=token or key="quoted string", comma separated,
// keys lower-cased, quoted values unescaped. False for a malformed list.
bool ParseAuthParams(const char* text, std::map<std::string, std::string>* out) {
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    if (*p == '\0') return true;
    std::string key;
    while (*p != '\0' && *p != '=' && *p != ' ' && *p != ',') {
      key.push_back(static_cast<char>(tolower(static_cast<unsigned char>(*p++))));
    }
    while (*p == ' ') ++p;
    if (*p != '=' || key.empty()) return false;
    ++p;
    while (*p == ' ') ++p;
    std::string value;
    if (*p == '"') {
      ++p;
      while (*p != '"') {
        if (*p == '\0') return false;
        if (*p == '\\' && p[1] != '\0') ++p;
        value.push_back(*p++);
      }
      ++p;
    } else {
      while (*p != '\0' && *p != ',' && *p != ' ') value.push_back(*p++);
    }
    (*out)[key] = value;
  }
}

Route Base(std::string path) {
  Route r;
  r.path = std::move(path);
  return r;
}

// Cookies of a Cookie header, in order: (name, value).
std::vector<std::pair<std::string, std::string>> ParseCookies(const char* header) {
  std::vector<std::pair<std::string, std::string>> out;
  if (header == nullptr) return out;
  std::string h(header);
  size_t pos = 0;
  while (pos < h.size()) {
    size_t end = h.find(';', pos);
    if (end == std::string::npos) end = h.size();
    std::string part = h.substr(pos, end - pos);
    size_t a = part.find_first_not_of(" \t");
    size_t b = part.find_last_not_of(" \t");
    if (a != std::string::npos) {
      part = part.substr(a, b - a + 1);
      size_t eq = part.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(part, "");
      } else {
        out.emplace_back(part.substr(0, eq), part.substr(eq + 1));
      }
    }
    pos = end + 1;
  }
  return out;
}

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> cookies;
  std::vector<std::string> sessionIds;  // live session ids among the cookies, never recorded
  RequestRecord record;
};

enum class AuthOutcome { kNone, kGranted, kRefused, kStale };

// A POST to a form-login route while its body arrives: set up with the headers, fed every piece,
// read once the body is complete, destroyed when the request ends (so its wiped fields never
// outlive it).
struct FormPost {
  ~FormPost() {
    if (processor != nullptr) MHD_destroy_post_processor(processor);
  }
  // Hands the fields over: the processor passes on a last value without its '&' only as it goes.
  void Finish() {
    if (processor != nullptr) MHD_destroy_post_processor(processor);
    processor = nullptr;
  }
  static MHD_Result Take(void* cls, MHD_ValueKind, const char* key, const char*, const char*,
                         const char*, const char* data, uint64_t off, size_t size) {
    static_cast<FormFields*>(cls)->Add(key, data, off, size);
    return MHD_YES;
  }

  MHD_PostProcessor* processor = nullptr;  // owned; null for a body it cannot read
  FormFields fields;
  size_t bytes = 0;         // body bytes received
  bool tooLarge = false;    // more than kMaxFormBodyBytes came: the rest was not read
  bool unreadable = false;  // the body is neither urlencoded nor multipart
};

// Matches "/p/123" to an endless-redirect route "/p"; the hop number, or -1.
long EndlessHop(const std::string& routePath, const std::string& path) {
  if (path == routePath) return 0;
  if (path.size() <= routePath.size() + 1 || path.compare(0, routePath.size(), routePath) != 0 ||
      path[routePath.size()] != '/') {
    return -1;
  }
  long hop = 0;
  for (size_t i = routePath.size() + 1; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9' || hop > 100000000) return -1;
    hop = hop * 10 + (path[i] - '0');
  }
  return hop;
}

// A path as a query value: every byte but the unreserved ones (RFC 3986) and "/" as %XX.
std::string PercentEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(kHex[ch >> 4]);
      out.push_back(kHex[ch & 0xF]);
    }
  }
  return out;
}

// tchar of RFC 9110, section 5.6.2.
bool IsTokenChar(unsigned char ch) {
  return isalnum(ch) || (ch != '\0' && strchr("!#$%&'*+-.^_`|~", ch) != nullptr);
}

const char* kBadSetCookies[] = {
    "ctl=a\x01"
    "b; Path=/",
    "bel=\x07; Path=/",
    "del=x\x7f; Path=/",
    "date=1; Expires=Thu, 99 Foo 20x1 25:61:61 GMT; Path=/",
    "year=1; Expires=Fri, 01 Jan 99999 00:00:00 GMT",
    "huge=1; Max-Age=999999999999999999999999999999",
    "neg=1; Max-Age=-999999999999999999999999999999",
    "=novalue; Path=/",
    "semi=;;;;; Path=/;;; Domain=;",
};

}  // namespace

bool ParseHeaderLine(const std::string& line, std::string* name, std::string* value) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(line[i]))) return false;
  }
  // Blanks around the value are not part of it (RFC 9110, section 5.5).
  size_t start = line.find_first_not_of(" \t", colon + 1);
  size_t end = line.find_last_not_of(" \t");
  std::string v = start == std::string::npos ? "" : line.substr(start, end + 1 - start);
  // A CR or LF would end the header line early and let the rest pass as headers of its own.
  if (v.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  *name = line.substr(0, colon);
  *value = std::move(v);
  return true;
}

Route Document(std::string path, std::vector<std::string> readers) {
  Route r = Base(std::move(path));
  r.readers = std::move(readers);
  return r;
}

Route PublicDocument(std::string path) {
  Route r = Base(std::move(path));
  r.isPublic = true;
  return r;
}

Route LoginUrl(std::string path) {
  Route r = Base(std::move(path));
  r.startsSession = true;
  r.body = "logged in\n";
  return r;
}

Route LogoutUrl(std::string path) {
  Route r = Base(std::move(path));
  r.isPublic = true;
  r.endsSession = true;
  r.body = "logged out\n";
  return r;
}

Route SessionDocument(std::string path, std::vector<std::string> readers,
                      std::string loginRedirect) {
  Route r = Base(std::move(path));
  r.readers = std::move(readers);
  r.needsSession = true;
  r.loginRedirect = std::move(loginRedirect);
  return r;
}

Route CookieUrl(std::string path, std::vector<std::string> setCookies, bool needsSession) {
  Route r = Base(std::move(path));
  r.setCookies = std::move(setCookies);
  r.needsSession = needsSession;
  r.body = "cookies\n";
  return r;
}

Route Redirect(std::string path, std::string location, int status) {
  Route r = Base(std::move(path));
  r.isPublic = true;
  r.status = status;
  r.location = std::move(location);
  r.body = "moved\n";
  return r;
}

Route Slow(std::string path, int delayMs) {
  Route r = Base(std::move(path));
  r.isPublic = true;
  r.delayMs = delayMs;
  return r;
}

Route FormLoginPage(std::string path, std::string afterLogin) {
  Route r = Base(std::move(path));
  r.isPublic = true;
  r.formLogin = true;
  r.form.afterLogin = std::move(afterLogin);
  return r;
}

class RepoServer::Impl {
 public:
  explicit Impl(Config config) : config_(std::move(config)) {
    for (Route& r : config_.routes) routes_[r.path] = std::move(r);
    config_.routes.clear();
    maxRecords_ = config_.maxRecords > 0 ? config_.maxRecords : 1;
    std::random_device rd;
    rng_.seed((static_cast<uint64_t>(rd()) << 32) ^ rd());
  }
  ~Impl() { Stop(); }

  bool Start(std::string* error);
  void Stop();

  static MHD_Result Dispatch(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char* version, const char* upload, size_t* uploadSize,
                             void** state) {
    return static_cast<Impl*>(cls)->Handle(c, url, method, version, upload, uploadSize, state);
  }
  // A request's state is the Impl itself, or the FormPost of a login form's POST.
  static void Completed(void* cls, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    if (*state != nullptr && *state != cls) delete static_cast<FormPost*>(*state);
    *state = nullptr;
  }

  MHD_Result Handle(MHD_Connection* c, const char* url, const char* method, const char* version,
                    const char* upload, size_t* uploadSize, void** state);
  AuthOutcome Authenticate(MHD_Connection* c, AuthScheme scheme, Request* req);
  AuthOutcome CheckDigest(const char* params, Request* req);
  static std::string SentUser(MHD_Connection* c, const char* header);
  std::string NewNonce();                                    // REQUIRES: mu_ held
  bool FindUser(const std::string& sent, User* user) const;  // REQUIRES: mu_ held
  MHD_Result Challenge(MHD_Connection* c, Request* req, bool stale);
  MHD_Result Answer(MHD_Connection* c, Request* req, const Route& route, const std::string& user);
  MHD_Result Queue(MHD_Connection* c, Request* req, int status, MHD_Response* resp);
  MHD_Result Simple(MHD_Connection* c, Request* req, int status, const char* body);
  MHD_Result Deny(MHD_Connection* c, Request* req, const Denial& denial);
  MHD_Result ToLogin(MHD_Connection* c, Request* req, const Route& route);
  // A form-login route: the page for GET and HEAD, the login for POST.
  MHD_Result FormRoute(MHD_Connection* c, Request* req, const Route& route, FormPost* post);
  MHD_Result FormPage(MHD_Connection* c, Request* req, const Route& route, bool failed);
  FormPost* StartFormPost(MHD_Connection* c, const char* url);
  // A new session of `user`; the Set-Cookie value that hands it to the client.
  std::string StartSession(const std::string& user);
  void Record(Request* req);
  // Waits up to ms; false when the server stops meanwhile.
  bool Sleep(int ms) {
    std::unique_lock<std::mutex> lock(waitMu_);
    return !waitCv_.wait_for(lock, std::chrono::milliseconds(ms),
                             [this] { return stopping_.load(); });
  }
  std::string RandomHex();     // 32 hex digits for a nonce. REQUIRES: mu_ held
  std::string NewSessionId();  // REQUIRES: mu_ held
  // False once the session is older than the configured lifetime. REQUIRES: mu_ held
  bool Live(std::chrono::steady_clock::time_point started,
            std::chrono::steady_clock::time_point now) const {
    return config_.sessionTtlMs <= 0 ||
           now - started < std::chrono::milliseconds(config_.sessionTtlMs);
  }
  void DropDeadSessions(std::chrono::steady_clock::time_point now);  // REQUIRES: mu_ held

  // State of a dripping body, owned by its response.
  struct Drip {
    Impl* impl;
    size_t left;  // bytes still to send; SIZE_MAX: never ends
    int intervalMs;
  };

  // guards config_ (users, realm...), routes_, sessions_, rng_, sessionRandom_, formTokens_
  mutable std::mutex mu_;
  Config config_;
  std::map<std::string, Route> routes_;
  struct Session {
    std::string user;  // the user the login authenticated, as the server knows it
    std::chrono::steady_clock::time_point started;
  };
  std::map<std::string, Session> sessions_;  // by session id (the cookie's value)
  struct Nonce {
    std::chrono::steady_clock::time_point made;
    unsigned long lastCount;  // highest nonce count answered; 0 before the first
  };
  std::map<std::string, Nonce> nonces_;
  std::deque<std::string> nonceOrder_;  // oldest first, for the bound
  std::mt19937_64 rng_;                 // nonces only: they need to be unique, not secret
  std::random_device sessionRandom_;    // session ids
  FormTokens formTokens_;               // the login forms' tokens and pre-sessions

  mutable std::mutex recMu_;  // guards the records below
  std::deque<RequestRecord> records_;
  std::map<std::string, size_t> perPath_;
  std::map<int, size_t> perStatus_;
  size_t total_ = 0;
  size_t withAuthorization_ = 0;
  size_t withProxyAuthorization_ = 0;
  size_t maxRecords_ = kMaxRecordedRequests;  // set once at construction

  std::mutex waitMu_;  // with waitCv_: wakes delayed answers at Stop
  std::condition_variable waitCv_;
  std::atomic<bool> stopping_{false};

  MHD_Daemon* daemon_ = nullptr;  // owned
  uint16_t port_ = 0;
};

bool RepoServer::Impl::Start(std::string* error) {
  if (daemon_ != nullptr) return true;
  stopping_ = false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(config_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  daemon_ = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, 0, nullptr,
      nullptr, &Impl::Dispatch, this, MHD_OPTION_SOCK_ADDR, &addr,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleTimeoutSeconds, MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, this, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(config_.port);
    return false;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : config_.port;
  return true;
}

void RepoServer::Impl::Stop() {
  if (daemon_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(waitMu_);
    stopping_ = true;
  }
  waitCv_.notify_all();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

std::string RepoServer::Impl::RandomHex() {
  static const char kHex[] = "0123456789abcdef";
  std::string v;
  for (int i = 0; i < 2; ++i) {
    uint64_t r = rng_();
    for (int k = 0; k < 16; ++k) v.push_back(kHex[(r >> (4 * k)) & 0xF]);
  }
  return v;
}

std::string RepoServer::Impl::NewSessionId() {
  static const char kHex[] = "0123456789abcdef";
  std::string v;
  // A fresh id never equals a live one (2^-128 by chance, but a repeat would hand one user's
  // session to another, so it is excluded rather than trusted to chance).
  do {
    v.clear();
    for (size_t i = 0; i < kSessionIdBytes; i += 4) {
      uint32_t r = sessionRandom_();
      for (int k = 0; k < 8; ++k) v.push_back(kHex[(r >> (4 * k)) & 0xF]);
    }
  } while (sessions_.count(v) != 0);
  return v;
}

void RepoServer::Impl::DropDeadSessions(std::chrono::steady_clock::time_point now) {
  if (config_.sessionTtlMs <= 0) return;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = Live(it->second.started, now) ? std::next(it) : sessions_.erase(it);
  }
}

bool RepoServer::Impl::FindUser(const std::string& sent, User* user) const {
  size_t slash = sent.find('\\');
  std::string domain = slash == std::string::npos ? "" : sent.substr(0, slash);
  std::string name = slash == std::string::npos ? sent : sent.substr(slash + 1);
  for (const User& u : config_.users) {
    if (u.name != name) continue;
    // The domain form names the user only where the server is told to take it.
    if (slash != std::string::npos &&
        (!u.acceptDomainForm || strcasecmp(u.domain.c_str(), domain.c_str()) != 0)) {
      continue;
    }
    *user = u;
    return true;
  }
  return false;
}

// The user name an Authorization header carries, whatever happens to the request.
std::string RepoServer::Impl::SentUser(MHD_Connection* c, const char* header) {
  std::string user;
  if (strncasecmp(header, "Basic ", 6) == 0) {
    char* pass = nullptr;
    char* name = MHD_basic_auth_get_username_password(c, &pass);
    if (name != nullptr) user = name;
    if (pass != nullptr) {
      memset(pass, 0, strlen(pass));
      MHD_free(pass);
    }
    if (name != nullptr) MHD_free(name);
  } else if (strncasecmp(header, "Digest ", 7) == 0) {
    std::map<std::string, std::string> p;
    if (ParseAuthParams(header + 7, &p)) user = p["username"];
  }
  return user;
}

AuthOutcome RepoServer::Impl::Authenticate(MHD_Connection* c, AuthScheme scheme, Request* req) {
  const char* header = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
  if (header == nullptr) return AuthOutcome::kNone;
  if (strncasecmp(header, "Basic ", 6) == 0) {
    if (scheme == AuthScheme::kDigest) return AuthOutcome::kRefused;
    char* pass = nullptr;
    char* name = MHD_basic_auth_get_username_password(c, &pass);
    User user;
    bool ok = false;
    if (name != nullptr && pass != nullptr) {
      std::lock_guard<std::mutex> lock(mu_);
      ok = FindUser(name, &user) && user.password == pass;
    }
    if (pass != nullptr) {
      memset(pass, 0, strlen(pass));
      MHD_free(pass);
    }
    if (name != nullptr) MHD_free(name);
    if (ok) req->record.user = user.name;
    return ok ? AuthOutcome::kGranted : AuthOutcome::kRefused;
  }
  if (strncasecmp(header, "Digest ", 7) == 0) {
    if (scheme == AuthScheme::kBasic) return AuthOutcome::kRefused;
    return CheckDigest(header + 7, req);
  }
  return AuthOutcome::kRefused;
}

// RFC 7616 with MD5 and qop=auth (and the RFC 2069 form without qop). The server makes its own
// nonces, one per challenge: nonces derived from the time and the URI alone would be the same
// for concurrent clients of one document, and the second client's nonce count would look like
// a replay.
AuthOutcome RepoServer::Impl::CheckDigest(const char* params, Request* req) {
  std::map<std::string, std::string> p;
  if (!ParseAuthParams(params, &p)) return AuthOutcome::kRefused;
  for (const char* k : {"username", "realm", "nonce", "uri", "response"}) {
    if (p.find(k) == p.end()) return AuthOutcome::kRefused;
  }
  auto alg = p.find("algorithm");
  if (alg != p.end() && strcasecmp(alg->second.c_str(), "MD5") != 0) return AuthOutcome::kRefused;
  auto qop = p.find("qop");
  const bool withQop = qop != p.end();
  if (withQop && (qop->second != "auth" || p.count("nc") == 0 || p.count("cnonce") == 0)) {
    return AuthOutcome::kRefused;
  }
  // The digest covers the request-target; its path must be this request's.
  const std::string& uri = p["uri"];
  if (uri.substr(0, uri.find('?')) != req->path) return AuthOutcome::kRefused;
  unsigned long nc = 0;
  if (withQop) {
    char* end = nullptr;
    nc = strtoul(p["nc"].c_str(), &end, 16);
    if (end == nullptr || *end != '\0' || nc == 0) return AuthOutcome::kRefused;
  }

  User user;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (p["realm"] != config_.realm) return AuthOutcome::kRefused;
    auto n = nonces_.find(p["nonce"]);
    if (n == nonces_.end() ||
        std::chrono::steady_clock::now() - n->second.made > std::chrono::seconds(kNonceSeconds)) {
      return AuthOutcome::kStale;
    }
    if (!FindUser(p["username"], &user)) return AuthOutcome::kRefused;
    // A count that does not grow is a replay (qop); without qop a nonce serves once.
    if (withQop ? nc <= n->second.lastCount : n->second.lastCount != 0) {
      return AuthOutcome::kRefused;
    }
    std::string ha1 = Md5Hex(p["username"] + ":" + config_.realm + ":" + user.password);
    std::string ha2 = Md5Hex(req->method + ":" + uri);
    std::string want =
        withQop
            ? Md5Hex(ha1 + ":" + p["nonce"] + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2)
            : Md5Hex(ha1 + ":" + p["nonce"] + ":" + ha2);
    if (strcasecmp(want.c_str(), p["response"].c_str()) != 0) return AuthOutcome::kRefused;
    n->second.lastCount = withQop ? nc : 1;
  }
  req->record.user = user.name;
  return AuthOutcome::kGranted;
}

std::string RepoServer::Impl::NewNonce() {
  std::string nonce = RandomHex();
  nonces_[nonce] = Nonce{std::chrono::steady_clock::now(), 0};
  nonceOrder_.push_back(nonce);
  while (nonceOrder_.size() > kMaxNonces) {
    nonces_.erase(nonceOrder_.front());
    nonceOrder_.pop_front();
  }
  return nonce;
}

MHD_Result RepoServer::Impl::Queue(MHD_Connection* c, Request* req, int status,
                                   MHD_Response* resp) {
  req->record.status = status;
  MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(status), resp);
  MHD_destroy_response(resp);
  return r;
}

MHD_Result RepoServer::Impl::Simple(MHD_Connection* c, Request* req, int status, const char* body) {
  MHD_Response* resp = MHD_create_response_from_buffer(strlen(body), const_cast<char*>(body),
                                                       MHD_RESPMEM_PERSISTENT);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", "text/plain");
  return Queue(c, req, status, resp);
}

MHD_Result RepoServer::Impl::Deny(MHD_Connection* c, Request* req, const Denial& denial) {
  MHD_Response* resp = MHD_create_response_from_buffer(
      denial.body.size(), const_cast<char*>(denial.body.data()), MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  bool typed = false;
  for (const std::string& line : denial.headers) {
    std::string name, value;
    if (!ParseHeaderLine(line, &name, &value)) continue;
    typed = typed || strcasecmp(name.c_str(), "Content-Type") == 0;
    MHD_add_response_header(resp, name.c_str(), value.c_str());
  }
  if (!typed) MHD_add_response_header(resp, "Content-Type", "text/plain");
  return Queue(c, req, denial.status, resp);
}

MHD_Result RepoServer::Impl::ToLogin(MHD_Connection* c, Request* req, const Route& route) {
  static const char kBody[] = "302 login required\n";
  MHD_Response* resp = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody),
                                                       MHD_RESPMEM_PERSISTENT);
  if (resp == nullptr) return MHD_NO;
  std::string location = route.loginRedirect;
  if (route.loginRedirectNext) {
    location += location.find('?') == std::string::npos ? "?next=" : "&next=";
    location += PercentEncode(req->path);
  }
  MHD_add_response_header(resp, "Location", location.c_str());
  MHD_add_response_header(resp, "Content-Type", "text/plain");
  return Queue(c, req, 302, resp);
}

MHD_Result RepoServer::Impl::Challenge(MHD_Connection* c, Request* req, bool stale) {
  static const char kBody[] = "401 authentication required\n";
  MHD_Response* resp = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody),
                                                       MHD_RESPMEM_PERSISTENT);
  if (resp == nullptr) return MHD_NO;
  std::string basic, digest;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string realm = Quoted(config_.realm);
    if (config_.auth != AuthScheme::kDigest) basic = "Basic realm=" + realm;
    if (config_.auth != AuthScheme::kBasic) {
      digest = "Digest realm=" + realm + ", qop=\"auth\", algorithm=MD5, nonce=\"" + NewNonce() +
               "\", opaque=\"sechttp\"";
      if (stale) digest += ", stale=true";
    }
  }
  if (!basic.empty())
    MHD_add_response_header(resp, MHD_HTTP_HEADER_WWW_AUTHENTICATE, basic.c_str());
  if (!digest.empty()) {
    MHD_add_response_header(resp, MHD_HTTP_HEADER_WWW_AUTHENTICATE, digest.c_str());
  }
  MHD_add_response_header(resp, "Content-Type", "text/plain");
  return Queue(c, req, 401, resp);
}

std::string RepoServer::Impl::StartSession(const std::string& user) {
  std::string value;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    DropDeadSessions(now);
    value = NewSessionId();
    sessions_[value] = Session{user, now};
    name = config_.sessionCookie;
  }
  // No Max-Age: like most sites the server ends sessions on its side, and a client keeps
  // sending a cookie that no longer opens anything.
  return name + "=" + value + "; Path=/; HttpOnly";
}

FormPost* RepoServer::Impl::StartFormPost(MHD_Connection* c, const char* url) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = routes_.find(url);
    if (it == routes_.end() || !it->second.formLogin) return nullptr;
  }
  auto* post = new FormPost;
  // Null for a body of another type (or no Content-Type): the POST is then refused as such.
  post->processor = MHD_create_post_processor(c, kPostBufferBytes, &FormPost::Take, &post->fields);
  post->unreadable = post->processor == nullptr;
  return post;
}

MHD_Result RepoServer::Impl::FormPage(MHD_Connection* c, Request* req, const Route& route,
                                      bool failed) {
  FormPageSpec spec;
  spec.action = route.form.action.empty() ? route.path : route.form.action;
  spec.userField = route.form.userField;
  spec.passwordField = route.form.passwordField;
  spec.domainField = route.form.domainField;
  spec.failed = failed;
  std::string cookie;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> sent;
    for (const auto& ck : req->cookies) {
      if (ck.first == config_.preSessionCookie) sent.push_back(ck.second);
    }
    bool made = false;
    std::string preSession = formTokens_.PreSession(sent, &made);
    spec.token = formTokens_.Issue(preSession);
    if (made) cookie = config_.preSessionCookie + "=" + preSession + "; Path=/; HttpOnly";
  }
  const std::string page = RenderFormPage(spec);
  MHD_Response* resp = MHD_create_response_from_buffer(page.size(), const_cast<char*>(page.data()),
                                                       MHD_RESPMEM_MUST_COPY);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", "text/html; charset=utf-8");
  // Each visit holds a token of its own: a cached page would hand out a spent one.
  MHD_add_response_header(resp, "Cache-Control", "no-store");
  for (const std::string& sc : route.setCookies) {
    MHD_add_response_header(resp, "Set-Cookie", sc.c_str());
  }
  if (!cookie.empty()) MHD_add_response_header(resp, "Set-Cookie", cookie.c_str());
  return Queue(c, req, 200, resp);
}

// The login of a form POST. The token is checked before the name and password, as sites check
// it: a forged or replayed POST learns nothing about the credentials it carries.
MHD_Result RepoServer::Impl::FormRoute(MHD_Connection* c, Request* req, const Route& route,
                                       FormPost* post) {
  if (route.delayMs > 0 && !Sleep(route.delayMs)) return MHD_NO;
  if (req->method == "GET" || req->method == "HEAD") return FormPage(c, req, route, false);
  if (req->method != "POST") {
    static const char kBody[] = "405 method not allowed\n";
    MHD_Response* resp = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody),
                                                         MHD_RESPMEM_PERSISTENT);
    if (resp == nullptr) return MHD_NO;
    MHD_add_response_header(resp, "Allow", "GET, HEAD, POST");
    MHD_add_response_header(resp, "Content-Type", "text/plain");
    return Queue(c, req, 405, resp);
  }
  if (post != nullptr && post->tooLarge) return Simple(c, req, 413, "413 form too large\n");
  if (post != nullptr && post->unreadable) {
    return Simple(c, req, 415, "415 a form is urlencoded or multipart/form-data\n");
  }
  FormFields none;
  const FormFields& fields = post != nullptr ? post->fields : none;
  if (post != nullptr) post->Finish();

  const std::string* token = fields.Find(kFormTokenField);
  bool tokenOk = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> preSessions;
    for (const auto& ck : req->cookies) {
      if (ck.first == config_.preSessionCookie) preSessions.push_back(ck.second);
    }
    tokenOk = token != nullptr && formTokens_.Spend(*token, preSessions);
  }
  if (!tokenOk) return Simple(c, req, 403, "403 forbidden: the form's token is not valid\n");

  const std::string* name = fields.Find(route.form.userField);
  const std::string* password = fields.Find(route.form.passwordField);
  const std::string* domain =
      route.form.domainField.empty() ? nullptr : fields.Find(route.form.domainField);
  std::string sent = name != nullptr ? *name : std::string();
  if (domain != nullptr && !domain->empty()) sent = *domain + "\\" + sent;
  req->record.formUser = sent;
  User user;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ok = password != nullptr && FindUser(sent, &user) && user.password == *password;
  }
  if (ok) {
    req->record.user = user.name;
    bool reader = false;
    for (const std::string& r : route.readers) reader = reader || r == "*" || r == user.name;
    ok = reader;
  }
  if (!ok) return FormPage(c, req, route, true);

  static const char kBody[] = "303 signed in\n";
  MHD_Response* resp = MHD_create_response_from_buffer(sizeof kBody - 1, const_cast<char*>(kBody),
                                                       MHD_RESPMEM_PERSISTENT);
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", "text/plain");
  MHD_add_response_header(resp, "Location", route.form.afterLogin.c_str());
  MHD_add_response_header(resp, "Cache-Control", "no-store");
  for (const std::string& sc : route.setCookies) {
    MHD_add_response_header(resp, "Set-Cookie", sc.c_str());
  }
  MHD_add_response_header(resp, "Set-Cookie", StartSession(user.name).c_str());
  return Queue(c, req, 303, resp);
}

MHD_Result RepoServer::Impl::Answer(MHD_Connection* c, Request* req, const Route& route,
                                    const std::string& user) {
  if (route.delayMs > 0 && !Sleep(route.delayMs)) return MHD_NO;

  MHD_Response* resp = nullptr;
  int status = route.status;
  std::string location = route.location;
  if (route.hostile == Hostile::kEndlessRedirect) {
    long hop = EndlessHop(route.path, req->path);
    status = 302;
    location = route.path + "/" + std::to_string(hop + 1);
  }
  if (route.hostile == Hostile::kNeverEnds || route.hostile == Hostile::kSlowDrip) {
    auto* drip = new Drip{
        this, route.hostile == Hostile::kNeverEnds ? SIZE_MAX : route.hostileBytes, route.dripMs};
    resp = MHD_create_response_from_callback(
        route.hostile == Hostile::kNeverEnds ? MHD_SIZE_UNKNOWN : route.hostileBytes, 1,
        [](void* cls, uint64_t, char* buf, size_t max) -> ssize_t {
          auto* d = static_cast<Drip*>(cls);
          if (d->left == 0) return MHD_CONTENT_READER_END_OF_STREAM;
          if (max == 0) return 0;
          if (!d->impl->Sleep(d->intervalMs)) return MHD_CONTENT_READER_END_WITH_ERROR;
          buf[0] = 'd';
          if (d->left != SIZE_MAX) --d->left;
          return 1;
        },
        drip, [](void* cls) { delete static_cast<Drip*>(cls); });
    if (resp == nullptr) delete drip;
  } else {
    resp = MHD_create_response_from_buffer(route.body.size(), const_cast<char*>(route.body.data()),
                                           MHD_RESPMEM_MUST_COPY);
  }
  if (resp == nullptr) return MHD_NO;
  MHD_add_response_header(resp, "Content-Type", route.contentType.c_str());
  if (!location.empty()) MHD_add_response_header(resp, "Location", location.c_str());
  for (const std::string& sc : route.setCookies) {
    MHD_add_response_header(resp, "Set-Cookie", sc.c_str());
  }
  if (route.endsSession) {
    std::string name;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const std::string& id : req->sessionIds) sessions_.erase(id);
      name = config_.sessionCookie;
    }
    std::string sc = name + "=; Path=/; Max-Age=0; HttpOnly";
    MHD_add_response_header(resp, "Set-Cookie", sc.c_str());
  }
  if (route.startsSession) {
    MHD_add_response_header(resp, "Set-Cookie", StartSession(user).c_str());
  }
  switch (route.hostile) {
    case Hostile::kHugeHeader: {
      std::string v(route.hostileBytes, 'x');
      MHD_add_response_header(resp, "X-Filler", v.c_str());
      break;
    }
    case Hostile::kManyHeaders: {
      const std::string v(1000, 'y');
      for (size_t i = 0, n = route.hostileBytes / 1024; i < n; ++i) {
        std::string name = "X-Filler-" + std::to_string(i);
        MHD_add_response_header(resp, name.c_str(), v.c_str());
      }
      break;
    }
    case Hostile::kBadSetCookie:
      for (const char* sc : kBadSetCookies) MHD_add_response_header(resp, "Set-Cookie", sc);
      break;
    default:
      break;
  }
  return Queue(c, req, status, resp);
}

MHD_Result RepoServer::Impl::Handle(MHD_Connection* c, const char* url, const char* method,
                                    const char*, const char* upload, size_t* uploadSize,
                                    void** state) {
  // libmicrohttpd calls once for the headers and then for each piece of the body; the answer
  // is given once the body has been read. Only a login form's POST reads its body (bounded);
  // every other body is ignored.
  if (*state == nullptr) {
    FormPost* post = strcmp(method, "POST") == 0 ? StartFormPost(c, url) : nullptr;
    *state = post != nullptr ? static_cast<void*>(post) : this;
    return MHD_YES;
  }
  FormPost* post = *state != this ? static_cast<FormPost*>(*state) : nullptr;
  if (*uploadSize != 0) {
    if (post != nullptr && !post->tooLarge && !post->unreadable) {
      post->bytes += *uploadSize;
      post->tooLarge = post->bytes > kMaxFormBodyBytes;
      // Past the bound the rest is read unparsed, and the POST is refused (413) once it ends.
      if (!post->tooLarge) MHD_post_process(post->processor, upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  Request req;
  req.method = method;
  req.path = url;
  req.record.method = method;
  req.record.path = url;
  req.cookies = ParseCookies(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Cookie"));
  for (const auto& ck : req.cookies) req.record.cookieNames.push_back(ck.first);
  if (const char* auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization")) {
    std::string a(auth);
    req.record.authScheme = a.substr(0, a.find(' '));
    req.record.authUser = SentUser(c, auth);
  }
  req.record.proxyAuthorization =
      MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Proxy-Authorization") != nullptr;

  Route route;
  bool found = false;
  AuthScheme scheme;
  std::string sessionUser;
  bool hasSession = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    scheme = config_.auth;
    auto it = routes_.find(req.path);
    if (it != routes_.end()) {
      route = it->second;
      found = true;
    } else {
      for (const auto& [path, r] : routes_) {
        if (r.hostile == Hostile::kEndlessRedirect && EndlessHop(path, req.path) >= 0) {
          route = r;
          found = true;
          break;
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& ck : req.cookies) {
      if (ck.first != config_.sessionCookie) continue;
      auto s = sessions_.find(ck.second);
      if (s == sessions_.end()) continue;
      if (!Live(s->second.started, now)) {
        sessions_.erase(s);
        continue;
      }
      // Of several session cookies the last live one decides, as before.
      sessionUser = s->second.user;
      hasSession = true;
      req.sessionIds.push_back(ck.second);
    }
  }

  MHD_Result result;
  std::string user;
  if (!found) {
    result = Simple(c, &req, 404, "404 not found\n");
  } else if (route.formLogin) {
    result = FormRoute(c, &req, route, post);
  } else if (route.hostile == Hostile::kAlways401 || route.hostile == Hostile::kStaleLoop) {
    Authenticate(c, scheme, &req);
    result = Challenge(c, &req, route.hostile == Hostile::kStaleLoop);
  } else {
    bool granted = route.isPublic;
    bool forbidden = false;
    bool toLogin = false;
    if (!granted && route.needsSession) {
      // The session alone names the user: an Authorization header beside it is not looked at,
      // so a session can never be topped up with another user's credentials.
      if (hasSession) {
        user = sessionUser;
        req.record.user = user;
        granted = true;
      } else if (!route.loginRedirect.empty()) {
        toLogin = true;
      } else {
        forbidden = true;
      }
    }
    AuthOutcome auth = AuthOutcome::kNone;
    if (!granted && !forbidden && !toLogin) {
      auth = Authenticate(c, scheme, &req);
      if (auth == AuthOutcome::kGranted) {
        user = req.record.user;
        granted = true;
      }
    }
    if (granted && !route.isPublic) {
      bool reader = false;
      for (const std::string& r : route.readers) reader = reader || r == "*" || r == user;
      if (!reader) {
        granted = false;
        forbidden = true;
      }
    }
    if (granted) {
      for (const std::string& want : route.requiredCookies) {
        size_t eq = want.find('=');
        bool have = false;
        for (const auto& ck : req.cookies) {
          if (eq == std::string::npos
                  ? ck.first == want
                  : ck.first == want.substr(0, eq) && ck.second == want.substr(eq + 1)) {
            have = true;
          }
        }
        if (!have) {
          granted = false;
          forbidden = true;
        }
      }
    }
    if (granted) {
      result = Answer(c, &req, route, user);
    } else if (toLogin) {
      result = ToLogin(c, &req, route);
    } else if (forbidden) {
      result = Deny(c, &req, route.denied);
    } else {
      result = Challenge(c, &req, auth == AuthOutcome::kStale);
    }
  }
  Record(&req);
  return result;
}

void RepoServer::Impl::Record(Request* req) {
  std::lock_guard<std::mutex> lock(recMu_);
  ++total_;
  ++perPath_[req->record.path];
  ++perStatus_[req->record.status];
  if (!req->record.authScheme.empty()) ++withAuthorization_;
  if (req->record.proxyAuthorization) ++withProxyAuthorization_;
  while (records_.size() >= maxRecords_) records_.pop_front();
  records_.push_back(std::move(req->record));
}

RepoServer::RepoServer(Config config) : impl_(new Impl(std::move(config))) {}
RepoServer::~RepoServer() = default;

bool RepoServer::Start(std::string* error) { return impl_->Start(error); }
void RepoServer::Stop() { impl_->Stop(); }
bool RepoServer::running() const { return impl_->daemon_ != nullptr; }
uint16_t RepoServer::port() const { return impl_->port_; }

std::string RepoServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }
std::string RepoServer::Url(const std::string& path) const { return BaseUrl() + path; }

void RepoServer::AddRoute(Route route) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  std::string path = route.path;
  impl_->routes_[path] = std::move(route);
}

void RepoServer::RemoveRoute(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->routes_.erase(path);
}

void RepoServer::AddUser(User user) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  for (User& u : impl_->config_.users) {
    if (u.name == user.name) {
      u = std::move(user);
      return;
    }
  }
  impl_->config_.users.push_back(std::move(user));
}

size_t RepoServer::SessionCount() const {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  const auto now = std::chrono::steady_clock::now();
  size_t live = 0;
  for (const auto& [id, session] : impl_->sessions_) {
    if (impl_->Live(session.started, now)) ++live;
  }
  return live;
}

size_t RepoServer::ExpireSessions() {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->DropDeadSessions(std::chrono::steady_clock::now());
  size_t ended = impl_->sessions_.size();
  impl_->sessions_.clear();
  return ended;
}

size_t RepoServer::ExpireSession(const std::string& user) {
  std::lock_guard<std::mutex> lock(impl_->mu_);
  impl_->DropDeadSessions(std::chrono::steady_clock::now());
  size_t ended = 0;
  for (auto it = impl_->sessions_.begin(); it != impl_->sessions_.end();) {
    if (it->second.user == user) {
      it = impl_->sessions_.erase(it);
      ++ended;
    } else {
      ++it;
    }
  }
  return ended;
}

size_t RepoServer::TotalRequests() const {
  std::lock_guard<std::mutex> lock(impl_->recMu_);
  return impl_->total_;
}

size_t RepoServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->recMu_);
  auto it = impl_->perPath_.find(path);
  return it == impl_->perPath_.end() ? 0 : it->second;
}

size_t RepoServer::AuthorizationCount() const {
  std::lock_guard<std::mutex> lock(impl_->recMu_);
  return impl_->withAuthorization_;
}

size_t RepoServer::ProxyAuthorizationCount() const {
  std::lock_guard<std::mutex> lock(impl_->recMu_);
  return impl_->withProxyAuthorization_;
}

std::map<int, size_t> RepoServer::StatusCounts() const {
  std::lock_guard<std::mutex> lock(impl_->recMu_);
  return impl_->perStatus_;
}

std::vector<RequestRecord> RepoServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->recMu_);
  return std::vector<RequestRecord>(impl_->records_.begin(), impl_->records_.end());
}

void RepoServer::ResetRecords() {
  std::lock_guard<std::mutex> lock(impl_->recMu_);
  impl_->records_.clear();
  impl_->perPath_.clear();
  impl_->perStatus_.clear();
  impl_->total_ = 0;
  impl_->withAuthorization_ = 0;
  impl_->withProxyAuthorization_ = 0;
}

}  // namespace sechttp::reposerver
