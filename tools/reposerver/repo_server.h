// An in-process document repository served over HTTP on libmicrohttpd, for tests, benchmarks
// and the demo: users with Basic and/or Digest authentication, a login URL that starts a
// session cookie bound to its user, sessions that expire or are ended by a logout page,
// documents that send a client without a session to a login page, cookie URLs that set more
// cookies, login forms with anti-forgery tokens, documents with per-user permissions, refusals
// shaped as the site likes (a 403 or a "soft" 200 page), redirects, slow and hostile endpoints,
// and a record of every request.
//
// Thread-safe: the server answers on its own threads (one per connection); every public call
// may come from any thread, and routes and users may be changed while it runs. Listens on
// 127.0.0.1 only. Owns its daemon; the destructor stops it.
#ifndef SECHTTP_TOOLS_REPOSERVER_REPO_SERVER_H_
#define SECHTTP_TOOLS_REPOSERVER_REPO_SERVER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sechttp::reposerver {

// The challenge a protected route answers with, and what it accepts.
enum class AuthScheme {
  kBasic,   // WWW-Authenticate: Basic
  kDigest,  // WWW-Authenticate: Digest (MD5)
  kBoth,    // both challenges in one 401; either answer is accepted
};

struct User {
  std::string name;      // as the server knows it: "alice"
  std::string password;  // kept in memory only; never logged or recorded
  // The user's domain, for the domain form "DOMAIN\name" of the login name. The server refuses
  // the domain form with a plain 401 challenge (as for an unknown user), so that a client must
  // retry with the bare name, unless acceptDomainForm is set; then "DOMAIN\name" (this domain,
  // compared ignoring case) is accepted as this user.
  std::string domain;
  bool acceptDomainForm = false;
};

// Scripted misbehaviour of a route, for clients' robustness tests.
enum class Hostile {
  kNone,
  kEndlessRedirect,  // /p -> /p/1 -> /p/2 -> ... without end (302 each)
  kAlways401,        // a fresh challenge whatever the credentials
  kStaleLoop,        // a fresh Digest challenge with stale=true whatever the answer
  kHugeHeader,       // one header line of `hostileBytes` bytes ("X-Filler: xxx...")
  kManyHeaders,      // `hostileBytes` bytes of header lines of 1 KiB each
  kNeverEnds,        // 200, then a body that never ends (a byte every `dripMs`)
  kSlowDrip,         // 200 with `hostileBytes` body bytes, one every `dripMs`
  kBadSetCookie,     // Set-Cookie values with control characters, bad dates, huge numbers
};

// What a route answers when it refuses access: by default a plain 403. Many intranet sites
// refuse with a 200 page that only says "denied" in a header or in its text; a client that
// trusts the status alone then takes the refusal for the document.
struct Denial {
  int status = 403;
  // "Name: value" header lines sent with the refusal; a "Content-Type" line replaces the
  // default text/plain. Lines that ParseHeaderLine refuses are left out.
  std::vector<std::string> headers;
  std::string body = "403 forbidden\n";
};

// What a form-login route (Route::formLogin) asks for and where it sends a client. Field names
// are those IsFormFieldName (login_form.h) accepts.
struct LoginForm {
  std::string userField = "username";
  std::string passwordField = "password";
  // Name of a domain input; "": the page has none, and a domain comes as "DOMAIN\user" in the
  // user field. Either way the server takes the name as it takes a challenge's answer.
  std::string domainField;
  std::string afterLogin = "/";  // where a login sends the client (303): a path or a URL
  // Where the form posts: "" for the route's own path, or an absolute http(s) URL, e.g. of
  // another origin, for clients that must refuse to post there.
  std::string action;
};

// One path of the repository. The request's path is compared exactly (the query is ignored).
// Access, in order: a form-login route is public and answers as `formLogin` says; a public
// route needs nothing; a route that needs a session needs a live session cookie of a login, and
// its user is the one that login authenticated (no session: a 302 to `loginRedirect` when set,
// else the `denied` reply); any other route needs a valid Authorization header (401 with a
// challenge without one, or for a wrong one). The user must be among `readers` ("*": any known
// user) and every cookie of `requiredCookies` ("name" or "name=value") must have been sent,
// else the answer is the `denied` reply. Paths without a route answer 404.
struct Route {
  std::string path;
  bool isPublic = false;
  std::vector<std::string> readers = {"*"};
  bool needsSession = false;
  // With needsSession: where a request without a live session is sent (302), a path or an
  // absolute URL, as sites and single-sign-on front ends send a client to their login form.
  // Empty: the request is refused with `denied` instead.
  std::string loginRedirect;
  // Appends "?next=<the request's path, percent-encoded>" ("&next=" when loginRedirect already
  // has a query) to the redirect, as login forms that send the user back afterwards do.
  bool loginRedirectNext = false;
  std::vector<std::string> requiredCookies;
  Denial denied;  // the answer when access is refused

  int status = 200;                     // answer once access is granted (3xx with `location`)
  std::string location;                 // Location of a redirect, absolute or a path
  std::vector<std::string> setCookies;  // Set-Cookie header values sent with the answer
  bool startsSession = false;           // login URL: also set a new session cookie
  // Logout page: once access is granted, the live sessions whose cookies the request carried
  // end, and the answer clears the session cookie (Max-Age=0).
  bool endsSession = false;
  std::string body = "document\n";
  std::string contentType = "text/html";
  int delayMs = 0;  // wait before answering (bounded by Stop)

  // A login page of a site without HTTP authentication: the route is public and answers a GET
  // with an HTML form (LoginForm) holding a fresh one-use token bound to a pre-session cookie
  // the page sets (Config::preSessionCookie). A POST of that form (urlencoded, at most
  // kMaxFormBodyBytes) with its token and cookie and the password of a user among `readers`
  // starts a session as a login URL does and answers 303 to `form.afterLogin`; a wrong name or
  // password gets the form again (200, a fresh token, an error text, no session); a missing,
  // changed or spent token, or one without its cookie, gets 403. `setCookies` and `delayMs`
  // apply; the other answer fields do not.
  bool formLogin = false;
  LoginForm form;

  Hostile hostile = Hostile::kNone;
  size_t hostileBytes = 0;
  int dripMs = 100;
};

// Default of Config::maxRecords: the last this many requests are kept in Requests(); older ones
// still count in the counters. A benchmark's million requests would otherwise grow the record
// without bound.
inline constexpr size_t kMaxRecordedRequests = 65536;

// Bound of Config::sessionTtlMs in a description file: a day outlasts any test, benchmark or
// demo run, so a larger value is a mistake of unit, not a wish.
inline constexpr int64_t kMaxSessionTtlMs = 24 * 60 * 60 * 1000;

struct Config {
  uint16_t port = 0;  // 0: a free port, see RepoServer::port()
  std::string realm = "sechttp repository";
  AuthScheme auth = AuthScheme::kBasic;
  std::string sessionCookie = "SESSION";  // name of the session cookie a login sets
  // Name of the cookie a login form's page sets to bind its token to the client. Must differ
  // from sessionCookie.
  std::string preSessionCookie = "PRESESSION";
  // A session older than this (from its login) is dead: it counts as absent. 0: sessions live
  // until ended (ExpireSessions, ExpireSession, an endsSession route) or the server is destroyed.
  int64_t sessionTtlMs = 0;
  std::vector<User> users;
  std::vector<Route> routes;
  size_t maxRecords = kMaxRecordedRequests;  // at least 1
};

// Convenience constructors of routes.
Route Document(std::string path, std::vector<std::string> readers = {"*"});
Route PublicDocument(std::string path);
Route LoginUrl(std::string path);   // any known user; starts a session
Route LogoutUrl(std::string path);  // public; ends the session it is requested with
// A document that needs a session and applies `readers` to the session's user; without a live
// session it sends the client to `loginRedirect` (302), or refuses it (403) when that is empty.
Route SessionDocument(std::string path, std::vector<std::string> readers = {"*"},
                      std::string loginRedirect = "");
Route CookieUrl(std::string path, std::vector<std::string> setCookies, bool needsSession);
Route Redirect(std::string path, std::string location, int status = 302);
Route Slow(std::string path, int delayMs);
// A login form at `path` with the default field names; a login sends the client to `afterLogin`.
Route FormLoginPage(std::string path, std::string afterLogin = "/");

// What the server saw of one request. No secret: the Authorization header is kept as its
// scheme and the user name it carried, cookies as their names, a login form's POST as the user
// name it carried (never its password or token).
struct RequestRecord {
  std::string method;
  std::string path;        // without the query
  int status = 0;          // the answer's status
  std::string authScheme;  // "Basic", "Digest", another first word, or ""
  std::string authUser;    // user name the header carried, as sent
  std::string user;        // the user the request was granted or refused as
  // User name a login form's POST carried, as sent; with a domain field that is not empty,
  // "DOMAIN\user". "" for every other request.
  std::string formUser;
  std::vector<std::string> cookieNames;  // names of the cookies sent, in order
  bool proxyAuthorization = false;       // a Proxy-Authorization header came (never its value)
};

class RepoServer {
 public:
  explicit RepoServer(Config config);
  ~RepoServer();
  RepoServer(const RepoServer&) = delete;
  RepoServer& operator=(const RepoServer&) = delete;

  // Listens on 127.0.0.1 and the configured port. False with *error set when it cannot.
  bool Start(std::string* error);
  // Stops answering and wakes every waiting route; waits for the connection threads. Idempotent.
  void Stop();
  bool running() const;

  uint16_t port() const;
  std::string BaseUrl() const;                     // "http://127.0.0.1:PORT"
  std::string Url(const std::string& path) const;  // BaseUrl() + path

  // Changes while running. A route replaces the one with the same path.
  void AddRoute(Route route);
  void RemoveRoute(const std::string& path);
  void AddUser(User user);

  // Live sessions: started by logins, not expired and not ended.
  size_t SessionCount() const;
  // Ends every session now; the number ended. Their cookies then count as absent.
  size_t ExpireSessions();
  // Ends the sessions of `user` (the name as the server knows it, "alice", not "CORP\alice");
  // the number ended. Other users' sessions go on.
  size_t ExpireSession(const std::string& user);

  // Counters since the start or the last ResetRecords().
  size_t TotalRequests() const;
  size_t RequestCount(const std::string& path) const;
  // Requests that carried an Authorization header (credential-leak tests expect 0 on a
  // server that should never have been sent one).
  size_t AuthorizationCount() const;
  // Requests that carried a Proxy-Authorization header (a server, not a proxy, should never
  // see one).
  size_t ProxyAuthorizationCount() const;
  std::map<int, size_t> StatusCounts() const;
  std::vector<RequestRecord> Requests() const;
  void ResetRecords();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads a server description (TOML; keys in tools/reposerver/README.md). False with *error, one
// line "FILE:LINE:COLUMN: KEY: WHAT" (tools/common/toml_error.h), for a file that cannot be read
// or is larger than tools::kMaxTomlFileBytes, a syntax error, unknown keys, wrong types and bad
// values.
bool LoadConfigFile(const std::string& path, Config* config, std::string* error);
bool ParseConfigText(const std::string& text, const std::string& sourceName, Config* config,
                     std::string* error);

// Splits a "Name: value" header line (Denial::headers): the name an RFC 9110 token, the value
// without the blanks around it. False, leaving the outputs alone, for a line without
// a colon, an empty or non-token name, or a value with CR, LF or NUL.
bool ParseHeaderLine(const std::string& line, std::string* name, std::string* value);

}  // namespace sechttp::reposerver

#endif  // SECHTTP_TOOLS_REPOSERVER_REPO_SERVER_H_
