// The embedded repository server, checked with libcurl over loopback: authentication schemes
// and the domain form, sessions and cookie URLs, login redirects, login forms and their tokens,
// refusals shaped by the route, session lifetime and logout, permissions, redirects, slow and
// hostile routes, the request record, run-time changes, and the executable with its TOML
// description.
#include <curl/curl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "reposerver/login_form.h"
#include "reposerver/md5.h"
#include "reposerver/repo_server.h"

namespace sechttp::reposerver {
namespace {

struct Fetch {
  std::string url;
  std::string user;  // with password: credentials for `auth`
  std::string password;
  unsigned long auth = CURLAUTH_BASIC;
  std::string cookies;               // Cookie header value
  std::vector<std::string> headers;  // more request header lines, as sent
  bool head = false;
  std::string method;  // another method than GET ("PUT"), or ""
  bool post = false;   // POST `postBody` (curl's Content-Type: urlencoded, unless `headers` say)
  std::string postBody;
  bool follow = false;
  bool unrestrictedAuth = false;  // send credentials to every redirect target
  long maxRedirs = 10;
  long timeoutMs = 5000;
};

Fetch F(std::string url, std::string user = "", std::string password = "",
        unsigned long auth = CURLAUTH_BASIC) {
  Fetch f;
  f.url = std::move(url);
  f.user = std::move(user);
  f.password = std::move(password);
  f.auth = auth;
  return f;
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;  // every header block received, as received
  std::string body;
};

size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

Reply Get(const Fetch& f) {
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, f.timeoutMs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!f.user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, f.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, f.password.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, f.auth);
  }
  if (!f.cookies.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, f.cookies.c_str());
  curl_slist* extra = nullptr;
  for (const std::string& line : f.headers) extra = curl_slist_append(extra, line.c_str());
  if (extra != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, extra);
  if (f.head) curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (f.post) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, f.postBody.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.postBody.size()));
  }
  if (!f.method.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, f.method.c_str());
  if (f.follow) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, f.maxRedirs);
  }
  if (f.unrestrictedAuth) curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 1L);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(extra);
  return r;
}

// The value of the first header line `name` of a reply ("" when there is none), and whether
// there is one at all.
bool HasHeader(const Reply& r, const std::string& name) {
  return r.headers.rfind(name + ": ", 0) == 0 ||
         r.headers.find("\n" + name + ": ") != std::string::npos;
}
std::string HeaderValue(const Reply& r, const std::string& name) {
  size_t pos = r.headers.rfind(name + ": ", 0) == 0 ? 0 : r.headers.find("\n" + name + ": ");
  if (pos == std::string::npos) return "";
  pos = r.headers.find(": ", pos) + 2;
  return r.headers.substr(pos, r.headers.find("\r\n", pos) - pos);
}

// "SESSION=..." as a Cookie header value, from the Set-Cookie headers of a reply.
std::string CookiesOf(const Reply& r) {
  std::string out;
  size_t pos = 0;
  while ((pos = r.headers.find("Set-Cookie: ", pos)) != std::string::npos) {
    pos += 12;
    size_t end = r.headers.find_first_of(";\r\n", pos);
    if (!out.empty()) out += "; ";
    out += r.headers.substr(pos, end - pos);
  }
  return out;
}

// Logs `user` in at /login (password "<user>-pw") and hands back its session cookie.
std::string LoginAs(const RepoServer& server, const std::string& user,
                    unsigned long auth = CURLAUTH_BASIC) {
  Reply r = Get(F(server.Url("/login"), user, user + "-pw", auth));
  EXPECT_EQ(r.status, 200) << user;
  return CookiesOf(r);
}

Config Repository(AuthScheme auth) {
  Config c;
  c.realm = "test realm";
  c.auth = auth;
  c.users = {{"alice", "alice-pw", "CORP", false}, {"bob", "bob-pw", "CORP", true}};
  c.routes = {Document("/doc/alice", {"alice"}), Document("/doc/any"), PublicDocument("/pub"),
              LoginUrl("/login")};
  return c;
}

class Started {
 public:
  explicit Started(Config c) : server(std::move(c)) {
    std::string error;
    EXPECT_TRUE(server.Start(&error)) << error;
  }
  RepoServer server;
};

TEST(RepoServer, AuthenticatesWithEverySchemeAndRefusesTheDomainForm) {
  struct Case {
    const char* name;
    AuthScheme server;
    unsigned long client;
    const char* user;
    const char* password;
    const char* path;
    long status;
  };
  const Case cases[] = {
      {"basic", AuthScheme::kBasic, CURLAUTH_BASIC, "alice", "alice-pw", "/doc/alice", 200},
      {"basic, wrong password", AuthScheme::kBasic, CURLAUTH_BASIC, "alice", "x", "/doc/alice",
       401},
      {"basic, unknown user", AuthScheme::kBasic, CURLAUTH_BASIC, "carol", "x", "/doc/any", 401},
      {"basic, not a reader", AuthScheme::kBasic, CURLAUTH_BASIC, "bob", "bob-pw", "/doc/alice",
       403},
      {"basic, no credentials", AuthScheme::kBasic, CURLAUTH_BASIC, "", "", "/doc/any", 401},
      {"basic, public", AuthScheme::kBasic, CURLAUTH_BASIC, "", "", "/pub", 200},
      {"basic, missing", AuthScheme::kBasic, CURLAUTH_BASIC, "alice", "alice-pw", "/nothing", 404},
      {"basic server, digest client", AuthScheme::kBasic, CURLAUTH_DIGEST, "alice", "alice-pw",
       "/doc/alice", 401},
      {"digest", AuthScheme::kDigest, CURLAUTH_DIGEST, "alice", "alice-pw", "/doc/alice", 200},
      {"digest, wrong password", AuthScheme::kDigest, CURLAUTH_DIGEST, "alice", "x", "/doc/alice",
       401},
      {"digest server, basic client", AuthScheme::kDigest, CURLAUTH_BASIC, "alice", "alice-pw",
       "/doc/alice", 401},
      {"both, basic", AuthScheme::kBoth, CURLAUTH_BASIC, "alice", "alice-pw", "/doc/alice", 200},
      {"both, digest", AuthScheme::kBoth, CURLAUTH_DIGEST, "alice", "alice-pw", "/doc/alice", 200},
      {"both, any", AuthScheme::kBoth, CURLAUTH_ANY, "alice", "alice-pw", "/doc/alice", 200},
      {"domain form refused, basic", AuthScheme::kBasic, CURLAUTH_BASIC, "CORP\\alice", "alice-pw",
       "/doc/alice", 401},
      {"domain form refused, digest", AuthScheme::kDigest, CURLAUTH_DIGEST, "CORP\\alice",
       "alice-pw", "/doc/alice", 401},
      {"domain form accepted, basic", AuthScheme::kBasic, CURLAUTH_BASIC, "corp\\bob", "bob-pw",
       "/doc/any", 200},
      {"domain form accepted, digest", AuthScheme::kDigest, CURLAUTH_DIGEST, "CORP\\bob", "bob-pw",
       "/doc/any", 200},
      {"domain form, other domain", AuthScheme::kBasic, CURLAUTH_BASIC, "EU\\bob", "bob-pw",
       "/doc/any", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started s(Repository(c.server));
    Fetch f;
    f.url = s.server.Url(c.path);
    f.user = c.user;
    f.password = c.password;
    f.auth = c.client;
    Reply r = Get(f);
    EXPECT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, c.status);
    // The record names the scheme and the user as sent, never the password.
    for (const RequestRecord& rec : s.server.Requests()) {
      EXPECT_EQ(rec.path, c.path);
      if (!rec.authScheme.empty()) {
        EXPECT_EQ(rec.authUser, c.user);
      }
      if (rec.status == 200 && *c.user != '\0') {
        EXPECT_EQ(rec.user, std::string(c.user).substr(std::string(c.user).find('\\') + 1));
      }
    }
  }
}

TEST(RepoServer, ChallengesNameTheRealmAndTheSchemes) {
  struct Case {
    AuthScheme scheme;
    bool basic;
    bool digest;
  };
  for (const Case& c :
       {Case{AuthScheme::kBasic, true, false}, Case{AuthScheme::kDigest, false, true},
        Case{AuthScheme::kBoth, true, true}}) {
    SCOPED_TRACE(static_cast<int>(c.scheme));
    Started s(Repository(c.scheme));
    Reply r = Get(F(s.server.Url("/doc/any")));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.headers.find("WWW-Authenticate: Basic realm=\"test realm\"") != std::string::npos,
              c.basic);
    EXPECT_EQ(r.headers.find("WWW-Authenticate: Digest realm=\"test realm\"") != std::string::npos,
              c.digest);
  }
}

TEST(RepoServer, LoginStartsASessionThatCookieUrlsAndDocumentsNeed) {
  Config c = Repository(AuthScheme::kBasic);
  c.routes.push_back(CookieUrl("/cookies/pref", {"PREF=dark; Path=/", "LANG=en; Path=/doc"},
                               /*needsSession=*/true));
  Route sess = Document("/doc/session", {"alice"});
  sess.needsSession = true;
  c.routes.push_back(sess);
  Route pref = Document("/doc/pref");
  pref.requiredCookies = {"PREF=dark", "LANG"};
  c.routes.push_back(pref);
  Started s(std::move(c));

  Fetch login = F(s.server.Url("/login"), "alice", "alice-pw");
  Reply in = Get(login);
  ASSERT_EQ(in.status, 200);
  const std::string session = CookiesOf(in);
  ASSERT_EQ(session.rfind("SESSION=", 0), 0u) << session;
  EXPECT_EQ(session.size(), 8u + 32u);
  EXPECT_NE(in.headers.find("; Path=/; HttpOnly"), std::string::npos);
  EXPECT_EQ(s.server.SessionCount(), 1u);

  struct Case {
    const char* name;
    const char* path;
    std::string cookies;
    bool credentials;
    long status;
  };
  const Case cases[] = {
      {"cookie URL without session", "/cookies/pref", "", true, 403},
      {"cookie URL with a forged session", "/cookies/pref", "SESSION=0123", false, 403},
      {"cookie URL with session", "/cookies/pref", session, false, 200},
      {"session document with session", "/doc/session", session, false, 200},
      {"session document without", "/doc/session", "", true, 403},
      {"document missing its cookies", "/doc/pref", "PREF=light; LANG=en", true, 403},
      {"document with its cookies", "/doc/pref", "PREF=dark; LANG=en", true, 200},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fetch f = F(s.server.Url(k.path));
    if (k.credentials) {
      f.user = "alice";
      f.password = "alice-pw";
    }
    f.cookies = k.cookies;
    Reply r = Get(f);
    EXPECT_EQ(r.status, k.status);
    if (std::string(k.name) == "cookie URL with session") {
      EXPECT_EQ(CookiesOf(r), "PREF=dark; LANG=en");
    }
  }
  // The record keeps cookie names, not values.
  for (const RequestRecord& rec : s.server.Requests()) {
    for (const std::string& name : rec.cookieNames) {
      EXPECT_EQ(name.find('='), std::string::npos);
    }
  }
}

TEST(RepoServer, LoginRedirectSendsTheClientToTheFormAndTheSessionDecides) {
  Config c = Repository(AuthScheme::kBasic);
  Route form = PublicDocument("/sso/form");
  form.body = "<form>user, password</form>\n";
  c.routes.push_back(form);
  c.routes.push_back(SessionDocument("/s/alice", {"alice"}, "/sso/form"));
  Route next = SessionDocument("/s/next", {"*"}, "/sso/form?app=1");
  next.loginRedirectNext = true;
  c.routes.push_back(next);
  Route spaced = SessionDocument("/s/a b&c", {"*"}, "/sso/form");
  spaced.loginRedirectNext = true;
  c.routes.push_back(spaced);
  c.routes.push_back(SessionDocument("/s/abs", {"*"}, "https://sso.example/login"));
  Started s(std::move(c));
  const std::string alice = LoginAs(s.server, "alice");
  const std::string bob = LoginAs(s.server, "bob");

  struct Case {
    const char* name;
    const char* path;
    std::string cookies;
    const char* user;  // Basic credentials besides, or ""
    long status;
    const char* location;  // "" for none
    const char* grantedAs;
  };
  const Case cases[] = {
      {"no session: to the form", "/s/alice", "", "", 302, "/sso/form", ""},
      {"forged session: to the form", "/s/alice", "SESSION=00112233445566778899aabbccddeeff", "",
       302, "/sso/form", ""},
      {"credentials are no session", "/s/alice", "", "alice", 302, "/sso/form", ""},
      {"session of a reader", "/s/alice", alice, "", 200, "", "alice"},
      {"session of a non-reader", "/s/alice", bob, "", 403, "", "bob"},
      {"next appended to a query", "/s/next", "", "", 302, "/sso/form?app=1&next=/s/next", ""},
      {"next percent-encoded", "/s/a%20b%26c", "", "", 302, "/sso/form?next=/s/a%20b%26c", ""},
      {"absolute login URL", "/s/abs", "", "", 302, "https://sso.example/login", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s.server.ResetRecords();
    Fetch f = F(s.server.Url(k.path));
    if (*k.user != '\0') {
      f.user = k.user;
      f.password = std::string(k.user) + "-pw";
    }
    f.cookies = k.cookies;
    Reply r = Get(f);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(HeaderValue(r, "Location"), k.location);
    ASSERT_EQ(s.server.Requests().size(), 1u);
    EXPECT_EQ(s.server.Requests()[0].user, k.grantedAs);
  }

  // A client that follows the redirect lands on the form, which answers 200.
  Fetch follow = F(s.server.Url("/s/alice"));
  follow.follow = true;
  Reply landed = Get(follow);
  EXPECT_EQ(landed.status, 200);
  EXPECT_EQ(landed.body, "<form>user, password</form>\n");
  EXPECT_EQ(s.server.RequestCount("/sso/form"), 1u);
}

TEST(RepoServer, RefusalsAnswerWhatTheRouteSays) {
  const Denial soft{200,
                    {"X-Access: denied", "Content-Type: text/html; charset=utf-8"},
                    "<p>Access denied</p>\n"};
  Config c = Repository(AuthScheme::kBasic);
  Route reader = Document("/soft/reader", {"alice"});
  reader.denied = soft;
  Route session = SessionDocument("/soft/session", {"alice"});
  session.denied = soft;
  Route cookie = Document("/soft/cookie");
  cookie.requiredCookies = {"PREF"};
  cookie.denied = soft;
  Route moved = Document("/soft/moved", {"alice"});
  moved.denied = {302, {"Location: /denied.html"}, ""};
  Route odd = Document("/soft/odd", {"alice"});
  odd.denied = {
      451, {"X-Ok:  1 ", "no colon", "X Bad: 2", "X-Inj: a\r\nX-Evil: 1", ": empty"}, "gone\n"};
  for (Route* r : {&reader, &session, &cookie, &moved, &odd}) c.routes.push_back(*r);
  Started s(std::move(c));
  const std::string alice = LoginAs(s.server, "alice");
  const std::string bob = LoginAs(s.server, "bob");

  struct Case {
    const char* name;
    const char* path;
    const char* user;  // Basic credentials, or ""
    std::string cookies;
    long status;
    const char* body;
    const char* header;  // "Name: value" expected, or ""
    const char* contentType;
  };
  const char* kHtml = "text/html; charset=utf-8";
  const Case cases[] = {
      {"soft: not a reader", "/soft/reader", "bob", "", 200, "<p>Access denied</p>\n",
       "X-Access: denied", kHtml},
      {"soft route, a reader", "/soft/reader", "alice", "", 200, "document\n", "", "text/html"},
      {"soft: no session", "/soft/session", "", "", 200, "<p>Access denied</p>\n",
       "X-Access: denied", kHtml},
      {"soft: session of a non-reader", "/soft/session", "", bob, 200, "<p>Access denied</p>\n",
       "X-Access: denied", kHtml},
      {"soft route, session of a reader", "/soft/session", "", alice, 200, "document\n", "",
       "text/html"},
      {"soft: cookie missing", "/soft/cookie", "alice", "LANG=en", 200, "<p>Access denied</p>\n",
       "X-Access: denied", kHtml},
      {"soft route, cookie sent", "/soft/cookie", "alice", "PREF=1", 200, "document\n", "",
       "text/html"},
      {"refusal as a redirect", "/soft/moved", "bob", "", 302, "", "Location: /denied.html",
       "text/plain"},
      {"bad header lines left out", "/soft/odd", "bob", "", 451, "gone\n", "X-Ok: 1", "text/plain"},
      {"default refusal", "/doc/alice", "bob", "", 403, "403 forbidden\n", "", "text/plain"},
      {"no credentials: still a challenge", "/soft/reader", "", "", 401,
       "401 authentication required\n", "", "text/plain"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fetch f = F(s.server.Url(k.path));
    if (*k.user != '\0') {
      f.user = k.user;
      f.password = std::string(k.user) + "-pw";
    }
    f.cookies = k.cookies;
    Reply r = Get(f);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    if (*k.header != '\0') {
      std::string h = k.header;
      EXPECT_EQ(HeaderValue(r, h.substr(0, h.find(':'))), h.substr(h.find(": ") + 2));
    } else {
      EXPECT_FALSE(HasHeader(r, "X-Access"));
    }
    EXPECT_EQ(HeaderValue(r, "Content-Type"), k.contentType);
    // Exactly one Content-Type: the route's replaces the default.
    EXPECT_EQ(r.headers.find("Content-Type: ", r.headers.find("Content-Type: ") + 1),
              std::string::npos);
    EXPECT_FALSE(HasHeader(r, "X-Evil"));
    EXPECT_FALSE(HasHeader(r, "X-Inj"));
    EXPECT_FALSE(HasHeader(r, "X Bad"));
  }
}

TEST(RepoServer, SessionsEndAfterTheirLifetime) {
  constexpr int kTtlMs = 300;
  Config c = Repository(AuthScheme::kBasic);
  c.sessionTtlMs = kTtlMs;
  c.routes.push_back(SessionDocument("/s/doc", {"*"}, "/login"));
  c.routes.push_back(SessionDocument("/s/plain"));
  Started s(std::move(c));
  const std::string first = LoginAs(s.server, "alice");
  Fetch doc = F(s.server.Url("/s/doc"));
  doc.cookies = first;
  EXPECT_EQ(Get(doc).status, 200);
  EXPECT_EQ(s.server.SessionCount(), 1u);

  // A functional wait: past the lifetime the session is dead, whatever the machine's speed.
  std::this_thread::sleep_for(std::chrono::milliseconds(kTtlMs + 100));
  EXPECT_EQ(s.server.SessionCount(), 0u);  // counted dead before any request touches it
  Reply expired = Get(doc);
  EXPECT_EQ(expired.status, 302);
  EXPECT_EQ(HeaderValue(expired, "Location"), "/login");
  Fetch plain = F(s.server.Url("/s/plain"));
  plain.cookies = first;
  EXPECT_EQ(Get(plain).status, 403);

  // A new login starts a new session, with another id.
  const std::string second = LoginAs(s.server, "alice");
  EXPECT_NE(second, first);
  doc.cookies = second;
  EXPECT_EQ(Get(doc).status, 200);
  EXPECT_EQ(s.server.SessionCount(), 1u);
}

TEST(RepoServer, ExpireSessionsAndExpireSessionEndSessionsNow) {
  Config c = Repository(AuthScheme::kBasic);
  c.routes.push_back(SessionDocument("/s/plain"));
  Started s(std::move(c));
  const std::string alice1 = LoginAs(s.server, "alice");
  const std::string alice2 = LoginAs(s.server, "alice");
  const std::string bob = LoginAs(s.server, "bob");
  EXPECT_EQ(s.server.SessionCount(), 3u);
  auto status = [&](const std::string& cookies) {
    Fetch f = F(s.server.Url("/s/plain"));
    f.cookies = cookies;
    return Get(f).status;
  };

  EXPECT_EQ(s.server.ExpireSession("alice"), 2u);
  EXPECT_EQ(status(alice1), 403);
  EXPECT_EQ(status(alice2), 403);
  EXPECT_EQ(status(bob), 200);
  EXPECT_EQ(s.server.SessionCount(), 1u);
  EXPECT_EQ(s.server.ExpireSession("carol"), 0u);      // no such user
  EXPECT_EQ(s.server.ExpireSession("CORP\\bob"), 0u);  // sessions know the bare name
  EXPECT_EQ(status(bob), 200);

  EXPECT_EQ(s.server.ExpireSessions(), 1u);
  EXPECT_EQ(status(bob), 403);
  EXPECT_EQ(s.server.SessionCount(), 0u);
  EXPECT_EQ(s.server.ExpireSessions(), 0u);
  EXPECT_EQ(status(LoginAs(s.server, "bob")), 200);  // logins work on afterwards
}

TEST(RepoServer, LogoutEndsTheSessionItWasRequestedWith) {
  Config c = Repository(AuthScheme::kBasic);
  c.routes.push_back(LogoutUrl("/logout"));
  Route sessionLogout = SessionDocument("/s/logout");
  sessionLogout.endsSession = true;
  c.routes.push_back(sessionLogout);
  c.routes.push_back(SessionDocument("/s/plain"));
  Started s(std::move(c));
  const std::string alice = LoginAs(s.server, "alice");
  const std::string bob = LoginAs(s.server, "bob");
  auto get = [&](const char* path, const std::string& cookies) {
    Fetch f = F(s.server.Url(path));
    f.cookies = cookies;
    return Get(f);
  };

  Reply out = get("/logout", alice);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "logged out\n");
  EXPECT_NE(out.headers.find("Set-Cookie: SESSION=; Path=/; Max-Age=0"), std::string::npos);
  EXPECT_EQ(s.server.SessionCount(), 1u);
  // The client still sends the cookie; the server has ended the session behind it.
  EXPECT_EQ(get("/s/plain", alice).status, 403);
  EXPECT_EQ(get("/s/plain", bob).status, 200);

  // Without a session (or with an ended one) a public logout page answers and ends nothing.
  EXPECT_EQ(get("/logout", "").status, 200);
  EXPECT_EQ(get("/logout", alice).status, 200);
  EXPECT_EQ(s.server.SessionCount(), 1u);

  // A logout page that needs a session refuses once the session is gone.
  EXPECT_EQ(get("/s/logout", bob).status, 200);
  EXPECT_EQ(s.server.SessionCount(), 0u);
  EXPECT_EQ(get("/s/logout", bob).status, 403);
}

TEST(RepoServer, ASessionNeverGrantsAnotherUsersDocuments) {
  Config c = Repository(AuthScheme::kBoth);
  c.routes.push_back(SessionDocument("/s/alice", {"alice"}));
  c.routes.push_back(SessionDocument("/s/bob", {"bob"}));
  Started s(std::move(c));
  const std::string alice = LoginAs(s.server, "alice", CURLAUTH_BASIC);
  const std::string bob = LoginAs(s.server, "bob", CURLAUTH_DIGEST);
  ASSERT_EQ(alice.rfind("SESSION=", 0), 0u);
  ASSERT_EQ(bob.rfind("SESSION=", 0), 0u);
  std::string bobAltered = bob;
  bobAltered.back() = bobAltered.back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string cookies;
    const char* user;  // Basic credentials besides, or ""
    const char* path;
    long status;
    const char* grantedAs;
  };
  const Case cases[] = {
      {"alice on her document", alice, "", "/s/alice", 200, "alice"},
      {"alice on bob's", alice, "", "/s/bob", 403, "alice"},
      {"bob (digest login) on his", bob, "", "/s/bob", 200, "bob"},
      {"bob on alice's", bob, "", "/s/alice", 403, "bob"},
      {"alice's session, bob's credentials", alice, "bob", "/s/bob", 403, "alice"},
      {"bob's id altered by one digit", bobAltered, "", "/s/bob", 403, ""},
      {"alice's id under another name", "OTHER=" + alice.substr(8), "", "/s/alice", 403, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    s.server.ResetRecords();
    Fetch f = F(s.server.Url(k.path));
    f.cookies = k.cookies;
    if (*k.user != '\0') {
      f.user = k.user;
      f.password = std::string(k.user) + "-pw";
    }
    EXPECT_EQ(Get(f).status, k.status);
    ASSERT_EQ(s.server.Requests().size(), 1u);
    EXPECT_EQ(s.server.Requests()[0].user, k.grantedAs);
  }

  // Every login gets a fresh id of 32 hex digits. None of the digits stays the same across
  // many logins, as the high digits of a counter or a clock would.
  constexpr int kLogins = 200;
  std::set<std::string> ids;
  std::string first;
  std::vector<bool> varies(32, false);
  for (int i = 0; i < kLogins; ++i) {
    std::string id = LoginAs(s.server, "alice").substr(8);
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    if (first.empty()) first = id;
    for (size_t d = 0; d < id.size(); ++d) varies[d] = varies[d] || id[d] != first[d];
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(kLogins));
  for (size_t d = 0; d < varies.size(); ++d) EXPECT_TRUE(varies[d]) << "digit " << d;
}

TEST(RepoServer, RedirectLoopAndRedirectToAnotherOrigin) {
  Config other = Repository(AuthScheme::kBasic);
  other.routes.push_back(Document("/trap"));
  Started b(std::move(other));
  Config c = Repository(AuthScheme::kBasic);
  c.routes.push_back(Redirect("/loop/a", "/loop/b"));
  c.routes.push_back(Redirect("/loop/b", "/loop/a"));
  c.routes.push_back(Redirect("/away", b.server.Url("/trap")));
  Started a(std::move(c));

  Fetch loop = F(a.server.Url("/loop/a"));
  loop.follow = true;
  loop.maxRedirs = 5;
  EXPECT_EQ(Get(loop).code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(a.server.RequestCount("/loop/a"), 3u);
  EXPECT_EQ(a.server.RequestCount("/loop/b"), 3u);

  // A client that keeps credentials to their origin: the other server challenges and records
  // no Authorization header. One that does not: it records it.
  Fetch away = F(a.server.Url("/away"), "alice", "alice-pw");
  away.follow = true;
  Reply r = Get(away);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(b.server.RequestCount("/trap"), 1u);
  EXPECT_EQ(b.server.AuthorizationCount(), 0u);
  away.unrestrictedAuth = true;
  EXPECT_EQ(Get(away).status, 200);
  EXPECT_EQ(b.server.AuthorizationCount(), 1u);
  std::vector<RequestRecord> seen = b.server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].authScheme, "Basic");
  EXPECT_EQ(seen[1].authUser, "alice");
}

TEST(RepoServer, SlowRouteIsBoundedByTheClientAndByStop) {
  Config c = Repository(AuthScheme::kBasic);
  c.routes.push_back(Slow("/slow", 200));
  c.routes.push_back(Slow("/stuck", 600000));
  Started s(std::move(c));
  Fetch slow = F(s.server.Url("/slow"));
  EXPECT_EQ(Get(slow).status, 200);
  slow.timeoutMs = 50;
  EXPECT_EQ(Get(slow).code, CURLE_OPERATION_TIMEDOUT);

  // A request waiting in a ten-minute route does not hold Stop.
  std::thread waiting([&] {
    Fetch stuck = F(s.server.Url("/stuck"));
    stuck.timeoutMs = 60000;
    Get(stuck);
  });
  while (s.server.RequestCount("/slow") < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto t0 = std::chrono::steady_clock::now();
  s.server.Stop();
  waiting.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_FALSE(s.server.running());
}

TEST(RepoServer, HostileRoutes) {
  Config c = Repository(AuthScheme::kBoth);
  auto hostile = [](const char* path, Hostile h, size_t bytes = 0, int dripMs = 10) {
    Route r = PublicDocument(path);
    r.hostile = h;
    r.hostileBytes = bytes;
    r.dripMs = dripMs;
    return r;
  };
  c.routes.push_back(hostile("/endless", Hostile::kEndlessRedirect));
  Route always = Document("/always401");
  always.hostile = Hostile::kAlways401;
  c.routes.push_back(always);
  Route staleLoop = Document("/stale");
  staleLoop.hostile = Hostile::kStaleLoop;
  c.routes.push_back(staleLoop);
  c.routes.push_back(hostile("/huge", Hostile::kHugeHeader, 70000));
  c.routes.push_back(hostile("/many", Hostile::kManyHeaders, 256 * 1024));
  c.routes.push_back(hostile("/never", Hostile::kNeverEnds, 0, 5));
  c.routes.push_back(hostile("/drip", Hostile::kSlowDrip, 5, 5));
  c.routes.push_back(hostile("/badcookie", Hostile::kBadSetCookie));
  Started s(std::move(c));

  Fetch endless = F(s.server.Url("/endless"));
  endless.follow = true;
  endless.maxRedirs = 20;
  EXPECT_EQ(Get(endless).code, CURLE_TOO_MANY_REDIRECTS);
  EXPECT_EQ(s.server.RequestCount("/endless/20"), 1u);

  EXPECT_EQ(Get(F(s.server.Url("/always401"), "alice", "alice-pw")).status, 401);
  Reply stale = Get(F(s.server.Url("/stale"), "alice", "alice-pw", CURLAUTH_DIGEST));
  EXPECT_EQ(stale.status, 401);
  EXPECT_NE(stale.headers.find("stale=true"), std::string::npos);

  Reply huge = Get(F(s.server.Url("/huge")));
  EXPECT_EQ(huge.status, 200);
  EXPECT_NE(huge.headers.find("X-Filler: " + std::string(70000, 'x') + "\r\n"), std::string::npos);

  Reply many = Get(F(s.server.Url("/many")));
  EXPECT_EQ(many.status, 200);
  EXPECT_GT(many.headers.size(), 256u * 1000u);
  EXPECT_NE(many.headers.find("X-Filler-255: "), std::string::npos);

  Fetch never = F(s.server.Url("/never"));
  // Long enough for the first bytes to arrive on a loaded machine (sanitizers, two cores); the
  // body never ends, so the transfer still times out.
  never.timeoutMs = 2000;
  Reply n = Get(never);
  EXPECT_EQ(n.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(n.status, 200);
  EXPECT_GT(n.body.size(), 0u);

  Reply drip = Get(F(s.server.Url("/drip")));
  EXPECT_EQ(drip.body, "ddddd");

  Reply bad = Get(F(s.server.Url("/badcookie")));
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.headers.find("Set-Cookie: ctl=a\x01"
                             "b; Path=/\r\n"),
            std::string::npos);
  EXPECT_NE(bad.headers.find("Max-Age=999999999999999999999999999999"), std::string::npos);
}

// ---- Login forms ------------------------------------------------------------------------------

// The value of the page's hidden token input, or "".
std::string TokenOf(const std::string& page) {
  const std::string at = std::string("name=\"") + kFormTokenField + "\" value=\"";
  size_t pos = page.find(at);
  if (pos == std::string::npos) return "";
  pos += at.size();
  return page.substr(pos, page.find('"', pos) - pos);
}

// The value of the Set-Cookie `name` of a reply, or "" when it sets none.
std::string SetCookieValue(const Reply& r, const std::string& name) {
  const std::string at = "Set-Cookie: " + name + "=";
  size_t pos = r.headers.find(at);
  if (pos == std::string::npos) return "";
  pos += at.size();
  return r.headers.substr(pos, r.headers.find_first_of(";\r\n", pos) - pos);
}

// name=value&... with both percent-encoded, as a browser posts a form.
std::string Urlencoded(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    char* n = curl_easy_escape(nullptr, name.data(), static_cast<int>(name.size()));
    char* v = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    if (!out.empty()) out += "&";
    out += std::string(n) + "=" + v;
    curl_free(n);
    curl_free(v);
  }
  return out;
}

// One visit of a login page: the token it holds and the pre-session cookie it came with.
struct FormVisit {
  Reply page;
  std::string token;
  std::string cookie;  // "PRESESSION=..." as a Cookie header value
};

FormVisit VisitForm(const RepoServer& server, const std::string& path,
                    const std::string& cookies = "") {
  Fetch f = F(server.Url(path));
  f.cookies = cookies;
  FormVisit v;
  v.page = Get(f);
  EXPECT_EQ(v.page.status, 200) << path;
  v.token = TokenOf(v.page.body);
  std::string pre = SetCookieValue(v.page, "PRESESSION");
  v.cookie = pre.empty() ? cookies : "PRESESSION=" + pre;
  return v;
}

Reply PostForm(const RepoServer& server, const std::string& path, const std::string& cookies,
               const std::string& body) {
  Fetch f = F(server.Url(path));
  f.post = true;
  f.postBody = body;
  f.cookies = cookies;
  return Get(f);
}

// Whether any text of a record holds `secret`.
bool RecordHolds(const RequestRecord& r, const std::string& secret) {
  std::vector<std::string> texts = {r.method, r.path, r.authScheme, r.authUser, r.user, r.formUser};
  texts.insert(texts.end(), r.cookieNames.begin(), r.cookieNames.end());
  for (const std::string& t : texts) {
    if (t.find(secret) != std::string::npos) return true;
  }
  return false;
}

// alice (CORP, bare name only), bob (CORP, the domain form too) and carol (no reader of the
// forms); a form with the default inputs, one with a domain input under other names, and one
// that posts to another origin.
Config FormSite() {
  Config c = Repository(AuthScheme::kBasic);
  c.users.push_back({"carol", "carol-pw", "", false});
  Route form = FormLoginPage("/login/form", "/home");
  form.readers = {"alice", "bob"};
  form.setCookies = {"lang=en; Path=/"};
  c.routes.push_back(form);
  Route domain = FormLoginPage("/login/domain", "/home");
  domain.form.userField = "j_username";
  domain.form.passwordField = "j_password";
  domain.form.domainField = "realm";
  c.routes.push_back(domain);
  Route away = FormLoginPage("/login/away");
  away.form.action = "https://sso.example/login?app=a&b=\"c\"";
  c.routes.push_back(away);
  c.routes.push_back(SessionDocument("/home", {"*"}, "/login/form"));
  c.routes.push_back(SessionDocument("/s/alice", {"alice"}, "/login/form"));
  return c;
}

TEST(RepoServer, LoginFormPageHoldsAFreshTokenPerVisit) {
  Started s(FormSite());
  FormVisit first = VisitForm(s.server, "/login/form");
  const std::string& page = first.page.body;
  EXPECT_EQ(HeaderValue(first.page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(HeaderValue(first.page, "Cache-Control"), "no-store");
  EXPECT_NE(page.find("<form method=\"post\" action=\"/login/form\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=\"text\" name=\"username\""), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=\"password\" name=\"password\""), std::string::npos) << page;
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"csrf_token\" value=\""), std::string::npos);
  EXPECT_EQ(page.find("class=\"error\""), std::string::npos);
  EXPECT_EQ(page.find("realm"), std::string::npos);  // no domain input on this form
  ASSERT_EQ(first.token.size(), 32u);
  EXPECT_EQ(first.token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The pre-session cookie: 32 hex digits, HttpOnly, for the whole site; the route's own
  // cookies come too.
  ASSERT_EQ(first.cookie.size(), strlen("PRESESSION=") + 32);
  EXPECT_NE(first.page.headers.find("Set-Cookie: " + first.cookie + "; Path=/; HttpOnly\r\n"),
            std::string::npos);
  EXPECT_EQ(SetCookieValue(first.page, "lang"), "en");
  EXPECT_EQ(s.server.SessionCount(), 0u);  // a visit starts no session

  // Visits with the cookie keep the pre-session and get a fresh token each; a visit without it
  // gets a pre-session of its own.
  std::set<std::string> tokens = {first.token};
  for (int i = 0; i < 20; ++i) {
    FormVisit again = VisitForm(s.server, "/login/form", first.cookie);
    EXPECT_EQ(SetCookieValue(again.page, "PRESESSION"), "");
    EXPECT_EQ(again.token.size(), 32u);
    tokens.insert(again.token);
  }
  EXPECT_EQ(tokens.size(), 21u);
  FormVisit stranger = VisitForm(s.server, "/login/form");
  EXPECT_NE(stranger.cookie, first.cookie);
  EXPECT_EQ(tokens.count(stranger.token), 0u);
  // A cookie the server never handed out is replaced, not adopted.
  FormVisit forged = VisitForm(s.server, "/login/form", "PRESESSION=0123456789abcdef");
  EXPECT_NE(forged.cookie, "PRESESSION=0123456789abcdef");
  EXPECT_EQ(forged.cookie.size(), strlen("PRESESSION=") + 32);

  // Other names, a domain input, and an action on another origin (escaped for its attribute).
  FormVisit domain = VisitForm(s.server, "/login/domain");
  EXPECT_NE(domain.page.body.find("action=\"/login/domain\""), std::string::npos);
  EXPECT_NE(domain.page.body.find("<input type=\"text\" name=\"j_username\""), std::string::npos);
  EXPECT_NE(domain.page.body.find("<input type=\"text\" name=\"realm\""), std::string::npos);
  EXPECT_NE(domain.page.body.find("<input type=\"password\" name=\"j_password\""),
            std::string::npos);
  FormVisit away = VisitForm(s.server, "/login/away");
  EXPECT_NE(away.page.body.find("action=\"https://sso.example/login?app=a&amp;b=&quot;c&quot;\""),
            std::string::npos)
      << away.page.body;
  // HEAD answers as GET does, without the page.
  Fetch head = F(s.server.Url("/login/form"));
  head.head = true;
  EXPECT_EQ(Get(head).status, 200);
}

TEST(RepoServer, LoginFormStartsASessionThatOpensTheDocuments) {
  Started s(FormSite());
  FormVisit v = VisitForm(s.server, "/login/form");
  Reply in = PostForm(
      s.server, "/login/form", v.cookie,
      Urlencoded({{"csrf_token", v.token}, {"username", "alice"}, {"password", "alice-pw"}}));
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(HeaderValue(in, "Location"), "/home");
  const std::string id = SetCookieValue(in, "SESSION");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_NE(in.headers.find("Set-Cookie: SESSION=" + id + "; Path=/; HttpOnly\r\n"),
            std::string::npos);
  EXPECT_EQ(s.server.SessionCount(), 1u);
  const std::string alice = "SESSION=" + id;

  // The session is alice's, as a login URL's would be.
  FormVisit bv = VisitForm(s.server, "/login/form");
  Reply bobIn =
      PostForm(s.server, "/login/form", bv.cookie,
               Urlencoded({{"csrf_token", bv.token}, {"username", "bob"}, {"password", "bob-pw"}}));
  ASSERT_EQ(bobIn.status, 303);
  const std::string bob = "SESSION=" + SetCookieValue(bobIn, "SESSION");
  struct Case {
    const char* path;
    std::string cookies;
    long status;
  };
  const Case cases[] = {{"/home", alice, 200},
                        {"/s/alice", alice, 200},
                        {"/s/alice", bob, 403},
                        {"/s/alice", v.cookie, 302},
                        {"/home", "", 302}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.path) + " with " + k.cookies);
    Fetch f = F(s.server.Url(k.path));
    f.cookies = k.cookies;
    Reply r = Get(f);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 302) {
      EXPECT_EQ(HeaderValue(r, "Location"), "/login/form");
    }
  }

  // The record: method, path, status and the name the form carried, never the password or
  // the token.
  std::vector<RequestRecord> posts;
  for (const RequestRecord& r : s.server.Requests()) {
    EXPECT_FALSE(RecordHolds(r, "alice-pw"));
    EXPECT_FALSE(RecordHolds(r, "bob-pw"));
    EXPECT_FALSE(RecordHolds(r, v.token));
    EXPECT_FALSE(RecordHolds(r, id));
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/login/form");
  EXPECT_EQ(posts[0].status, 303);
  EXPECT_EQ(posts[0].formUser, "alice");
  EXPECT_EQ(posts[0].user, "alice");
  EXPECT_EQ(posts[0].authScheme, "");
  EXPECT_EQ(posts[0].cookieNames, std::vector<std::string>{"PRESESSION"});
  EXPECT_EQ(posts[1].formUser, "bob");
  EXPECT_EQ(s.server.AuthorizationCount(), 0u);  // a form is no Authorization header
}

TEST(RepoServer, LoginFormAnswersWrongCredentialsWithTheFormAndBadTokensWith403) {
  Started s(FormSite());
  // What a row posts, from a fresh visit `v` (and `other`, a visit of another client).
  enum class Token { kOwn, kNone, kChanged, kOthers, kSpent };
  enum class Cookie { kOwn, kNone, kOthers };
  struct Case {
    const char* name;
    Token token;
    Cookie cookie;
    const char* user;  // nullptr: no user field
    const char* password;
    long status;  // 200: the form again
    const char* formUser;
  };
  const Case cases[] = {
      {"wrong password", Token::kOwn, Cookie::kOwn, "alice", "bob-pw", 200, "alice"},
      {"unknown user", Token::kOwn, Cookie::kOwn, "mallory", "x", 200, "mallory"},
      {"not a reader of the form", Token::kOwn, Cookie::kOwn, "carol", "carol-pw", 200, "carol"},
      {"no user field", Token::kOwn, Cookie::kOwn, nullptr, "alice-pw", 200, ""},
      {"empty password", Token::kOwn, Cookie::kOwn, "alice", "", 200, "alice"},
      {"no token", Token::kNone, Cookie::kOwn, "alice", "alice-pw", 403, ""},
      {"token changed in one digit", Token::kChanged, Cookie::kOwn, "alice", "alice-pw", 403, ""},
      {"token without its cookie", Token::kOwn, Cookie::kNone, "alice", "alice-pw", 403, ""},
      {"token with another visit's cookie", Token::kOwn, Cookie::kOthers, "alice", "alice-pw", 403,
       ""},
      {"another visit's token", Token::kOthers, Cookie::kOwn, "alice", "alice-pw", 403, ""},
      {"token spent by a refused login", Token::kSpent, Cookie::kOwn, "alice", "alice-pw", 403, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FormVisit v = VisitForm(s.server, "/login/form");
    FormVisit other = VisitForm(s.server, "/login/form");
    std::vector<std::pair<std::string, std::string>> fields;
    std::string token = v.token;
    if (k.token == Token::kChanged) token.back() = token.back() == '0' ? '1' : '0';
    if (k.token == Token::kOthers) token = other.token;
    if (k.token == Token::kSpent) {
      Reply refused = PostForm(
          s.server, "/login/form", v.cookie,
          Urlencoded({{"csrf_token", v.token}, {"username", "alice"}, {"password", "wrong"}}));
      ASSERT_EQ(refused.status, 200);
    }
    if (k.token != Token::kNone) fields.emplace_back("csrf_token", token);
    if (k.user != nullptr) fields.emplace_back("username", k.user);
    fields.emplace_back("password", k.password);
    const std::string cookie = k.cookie == Cookie::kOwn      ? v.cookie
                               : k.cookie == Cookie::kOthers ? other.cookie
                                                             : "";
    s.server.ResetRecords();
    Reply r = PostForm(s.server, "/login/form", cookie, Urlencoded(fields));
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(SetCookieValue(r, "SESSION"), "");
    EXPECT_EQ(s.server.SessionCount(), 0u);
    if (k.status == 200) {
      // The form again, with the error and a fresh token of the same pre-session.
      EXPECT_NE(r.body.find(std::string("<p class=\"error\">") + kFormRefusedText),
                std::string::npos)
          << r.body;
      const std::string fresh = TokenOf(r.body);
      EXPECT_EQ(fresh.size(), 32u);
      EXPECT_NE(fresh, v.token);
      EXPECT_EQ(SetCookieValue(r, "PRESESSION"), "");
      // That token opens the next try.
      Reply retry = PostForm(
          s.server, "/login/form", cookie,
          Urlencoded({{"csrf_token", fresh}, {"username", "alice"}, {"password", "alice-pw"}}));
      EXPECT_EQ(retry.status, 303);
      s.server.ExpireSessions();
    } else {
      EXPECT_EQ(r.body.find("<form"), std::string::npos);
    }
    ASSERT_GE(s.server.Requests().size(), 1u);
    const RequestRecord rec = s.server.Requests()[0];
    EXPECT_EQ(rec.method, "POST");
    EXPECT_EQ(rec.status, k.status);
    // A name is recorded once the token passed, never before.
    EXPECT_EQ(rec.formUser, k.formUser);
    EXPECT_EQ(rec.user,
              k.status == 200 && std::string(k.name) == "not a reader of the form" ? "carol" : "");
    EXPECT_FALSE(RecordHolds(rec, v.token));
    if (*k.password != '\0') {
      EXPECT_FALSE(RecordHolds(rec, k.password));
    }
  }

  // A replay of a POST that logged in: the token served once.
  FormVisit v = VisitForm(s.server, "/login/form");
  const std::string body =
      Urlencoded({{"csrf_token", v.token}, {"username", "bob"}, {"password", "bob-pw"}});
  EXPECT_EQ(PostForm(s.server, "/login/form", v.cookie, body).status, 303);
  EXPECT_EQ(PostForm(s.server, "/login/form", v.cookie, body).status, 403);
  EXPECT_EQ(s.server.SessionCount(), 1u);
  // A token serves at another form of the same server too: it binds the client, not the page.
  FormVisit d = VisitForm(s.server, "/login/form");
  EXPECT_EQ(
      PostForm(
          s.server, "/login/domain", d.cookie,
          Urlencoded({{"csrf_token", d.token}, {"j_username", "bob"}, {"j_password", "bob-pw"}}))
          .status,
      303);
}

TEST(RepoServer, LoginFormTakesTheDomainFormsAsChallengesDo) {
  Started s(FormSite());
  struct Case {
    const char* name;
    const char* path;
    const char* user;
    const char* domain;  // nullptr: no domain field posted
    const char* password;
    long status;
    const char* formUser;
  };
  const Case cases[] = {
      {"bare name", "/login/form", "alice", nullptr, "alice-pw", 303, "alice"},
      {"domain form of a user who takes it", "/login/form", "CORP\\bob", nullptr, "bob-pw", 303,
       "CORP\\bob"},
      {"domain in another case", "/login/form", "corp\\bob", nullptr, "bob-pw", 303, "corp\\bob"},
      {"domain form of a user who does not", "/login/form", "CORP\\alice", nullptr, "alice-pw", 200,
       "CORP\\alice"},
      {"another domain", "/login/form", "EU\\bob", nullptr, "bob-pw", 200, "EU\\bob"},
      {"domain field", "/login/domain", "bob", "CORP", "bob-pw", 303, "CORP\\bob"},
      {"domain field, user who does not take it", "/login/domain", "alice", "CORP", "alice-pw", 200,
       "CORP\\alice"},
      {"domain field left empty", "/login/domain", "alice", "", "alice-pw", 303, "alice"},
      {"domain field not posted", "/login/domain", "alice", nullptr, "alice-pw", 303, "alice"},
      {"domain twice", "/login/domain", "CORP\\bob", "CORP", "bob-pw", 200, "CORP\\CORP\\bob"},
      {"domain field on a form without one", "/login/form", "alice", "CORP", "alice-pw", 303,
       "alice"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const bool named = std::string(k.path) == "/login/domain";
    FormVisit v = VisitForm(s.server, k.path);
    std::vector<std::pair<std::string, std::string>> fields = {
        {"csrf_token", v.token},
        {named ? "j_username" : "username", k.user},
        {named ? "j_password" : "password", k.password}};
    if (k.domain != nullptr) fields.emplace_back(named ? "realm" : "domain", k.domain);
    s.server.ResetRecords();
    Reply r = PostForm(s.server, k.path, v.cookie, Urlencoded(fields));
    EXPECT_EQ(r.status, k.status);
    ASSERT_EQ(s.server.Requests().size(), 1u);
    EXPECT_EQ(s.server.Requests()[0].formUser, k.formUser);
    if (k.status == 303) {
      // The session knows the bare name.
      const std::string user = std::string(k.user).substr(std::string(k.user).find('\\') + 1);
      EXPECT_EQ(s.server.Requests()[0].user, user);
      EXPECT_EQ(s.server.ExpireSession(user), 1u);
    }
  }
}

TEST(RepoServer, LoginFormReadsItsBodyUpToItsBound) {
  Config c = FormSite();
  const std::string odd = "p&s=w+r d%25\xc3\xbc;\"<>";  // every character a body must escape
  const std::string longPassword(20000, 'k');           // arrives in several pieces
  c.users.push_back({"dora", odd, "", false});
  c.users.push_back({"erik", longPassword, "", false});
  Started s(std::move(c));
  auto login = [&](const std::string& user, const std::string& password) {
    FormVisit v = VisitForm(s.server, "/login/domain");
    return PostForm(s.server, "/login/domain", v.cookie,
                    Urlencoded(
                        {{"j_username", user}, {"j_password", password}, {"csrf_token", v.token}}))
        .status;
  };
  EXPECT_EQ(login("dora", odd), 303);
  EXPECT_EQ(login("dora", "p&s=w r d%\xc3\xbc;\"<>"), 200);
  EXPECT_EQ(login("erik", longPassword), 303);
  EXPECT_EQ(login("erik", longPassword + "k"), 200);

  // A body of kMaxFormBodyBytes is read; one byte more is refused without a look at its token.
  auto sized = [&](size_t bytes, const FormVisit& v) {
    std::string body =
        Urlencoded({{"csrf_token", v.token}, {"j_username", "bob"}, {"j_password", "bob-pw"}}) +
        "&pad=";
    body += std::string(bytes - body.size(), 'x');
    return PostForm(s.server, "/login/domain", v.cookie, body);
  };
  FormVisit atBound = VisitForm(s.server, "/login/domain");
  EXPECT_EQ(sized(kMaxFormBodyBytes, atBound).status, 303);
  FormVisit past = VisitForm(s.server, "/login/domain");
  EXPECT_EQ(sized(kMaxFormBodyBytes + 1, past).status, 413);
  EXPECT_EQ(sized(kMaxFormBodyBytes, past).status, 303);  // the 413 spent nothing

  // Other bodies and methods.
  FormVisit v = VisitForm(s.server, "/login/form");
  Fetch text = F(s.server.Url("/login/form"));
  text.post = true;
  text.postBody =
      Urlencoded({{"csrf_token", v.token}, {"username", "bob"}, {"password", "bob-pw"}});
  text.cookies = v.cookie;
  text.headers = {"Content-Type: text/plain"};
  EXPECT_EQ(Get(text).status, 415);
  Fetch put = text;
  put.headers.clear();
  put.method = "PUT";
  Reply r = Get(put);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(HeaderValue(r, "Allow"), "GET, HEAD, POST");
  EXPECT_EQ(Get(text).status, 415);  // still unspent: the token was never looked at
  text.headers.clear();
  EXPECT_EQ(Get(text).status, 303);

  // multipart/form-data, as a form with enctype="multipart/form-data" posts.
  FormVisit m = VisitForm(s.server, "/login/form");
  CURL* h = curl_easy_init();
  curl_mime* mime = curl_mime_init(h);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"csrf_token", m.token}, {"username", "alice"}, {"password", "alice-pw"}}) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
  }
  const std::string url = s.server.Url("/login/form");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(h, CURLOPT_COOKIE, m.cookie.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  std::string ignored;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ignored);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 303);
  curl_mime_free(mime);
  curl_easy_cleanup(h);
}

// Logins through the form from several clients at once, while routes change (run under TSan):
// each client's token opens its own POST only.
TEST(RepoServer, LoginFormServesConcurrentClients) {
  Started s(FormSite());
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0) s.server.AddRoute(FormLoginPage("/login/extra" + std::to_string(i)));
        FormVisit v = VisitForm(s.server, "/login/form");
        const char* user = t % 2 == 0 ? "alice" : "bob";
        Reply r = PostForm(s.server, "/login/form", v.cookie,
                           Urlencoded({{"csrf_token", v.token},
                                       {"username", user},
                                       {"password", std::string(user) + "-pw"}}));
        if (r.status != 303) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(s.server.SessionCount(), static_cast<size_t>(kThreads * kEach));
}

// A client with a cookie jar that follows redirects, as a host's HTTP client does: an ended
// session's document leads back to the form, and posting it again renews the session.
TEST(RepoServer, LoginFormRenewsAnEndedSession) {
  Started s(FormSite());
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  std::string body;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  auto fetch = [&](const std::string& path, const std::string* post) {
    body.clear();
    const std::string url = s.server.Url(path);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (post != nullptr) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* last = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &last);
    return std::make_pair(status, std::string(last != nullptr ? last : ""));
  };
  auto signIn = [&] {
    const std::string form = Urlencoded(
        {{"csrf_token", TokenOf(body)}, {"username", "alice"}, {"password", "alice-pw"}});
    return fetch("/login/form", &form);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // No session: the document sends the client to the form.
    auto landed = fetch("/s/alice", nullptr);
    EXPECT_EQ(landed.first, 200);
    EXPECT_EQ(landed.second, s.server.Url("/login/form"));
    // The POST's 303 is followed with a GET of the page after the login.
    auto home = signIn();
    EXPECT_EQ(home.first, 200);
    EXPECT_EQ(home.second, s.server.Url("/home"));
    EXPECT_EQ(body, "document\n");
    EXPECT_EQ(fetch("/s/alice", nullptr).second, s.server.Url("/s/alice"));
    EXPECT_EQ(s.server.ExpireSession("alice"), 1u);
  }
  curl_easy_cleanup(h);
  // Tests count logins by their records.
  size_t logins = 0;
  for (const RequestRecord& r : s.server.Requests()) {
    logins += r.method == "POST" && r.status == 303 && r.formUser == "alice";
  }
  EXPECT_EQ(logins, 2u);
}

TEST(RepoServer, RecordCountsAndItsBound) {
  Config c = Repository(AuthScheme::kBasic);
  c.maxRecords = 3;
  Started s(std::move(c));
  for (int i = 0; i < 3; ++i) Get(F(s.server.Url("/pub")));
  EXPECT_EQ(s.server.Requests().size(), 3u);  // n kept
  Get(F(s.server.Url("/nothing")));
  std::vector<RequestRecord> seen = s.server.Requests();
  ASSERT_EQ(seen.size(), 3u);  // n + 1: the oldest is dropped
  EXPECT_EQ(seen.back().path, "/nothing");
  EXPECT_EQ(s.server.TotalRequests(), 4u);
  EXPECT_EQ(s.server.RequestCount("/pub"), 3u);
  EXPECT_EQ(s.server.StatusCounts(), (std::map<int, size_t>{{200, 3}, {404, 1}}));
  Fetch head = F(s.server.Url("/pub"));
  head.head = true;
  EXPECT_EQ(Get(head).status, 200);
  EXPECT_EQ(s.server.Requests().back().method, "HEAD");
  s.server.ResetRecords();
  EXPECT_EQ(s.server.TotalRequests(), 0u);
  EXPECT_TRUE(s.server.Requests().empty());
}

TEST(RepoServer, RecordNotesProxyAuthorizationButNotItsValue) {
  Started s(Repository(AuthScheme::kBasic));
  Fetch proxied = F(s.server.Url("/pub"));
  proxied.headers = {"Proxy-Authorization: Basic cHJveHk6cHJveHktcHc="};
  EXPECT_EQ(Get(proxied).status, 200);
  Fetch both = F(s.server.Url("/doc/any"), "alice", "alice-pw");
  both.headers = proxied.headers;
  EXPECT_EQ(Get(both).status, 200);
  EXPECT_EQ(Get(F(s.server.Url("/pub"))).status, 200);

  std::vector<RequestRecord> seen = s.server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].proxyAuthorization);
  EXPECT_EQ(seen[0].authScheme, "");  // the proxy header is not taken for an Authorization
  EXPECT_TRUE(seen[1].proxyAuthorization);
  EXPECT_EQ(seen[1].authScheme, "Basic");
  EXPECT_FALSE(seen[2].proxyAuthorization);
  EXPECT_EQ(s.server.ProxyAuthorizationCount(), 2u);
  EXPECT_EQ(s.server.AuthorizationCount(), 1u);
  s.server.ResetRecords();
  EXPECT_EQ(s.server.ProxyAuthorizationCount(), 0u);
}

TEST(RepoServer, RoutesAndUsersChangeWhileRunning) {
  Started s(Repository(AuthScheme::kBasic));
  EXPECT_EQ(Get(F(s.server.Url("/new"))).status, 404);
  s.server.AddRoute(Document("/new", {"carol"}));
  EXPECT_EQ(Get(F(s.server.Url("/new"), "carol", "c-pw")).status, 401);
  s.server.AddUser({"carol", "c-pw", "", false});
  EXPECT_EQ(Get(F(s.server.Url("/new"), "carol", "c-pw")).status, 200);
  s.server.AddUser({"carol", "changed", "", false});
  EXPECT_EQ(Get(F(s.server.Url("/new"), "carol", "c-pw")).status, 401);
  s.server.RemoveRoute("/new");
  EXPECT_EQ(Get(F(s.server.Url("/new"), "carol", "changed")).status, 404);
}

// Several clients at once, some changing routes meanwhile (run under TSan).
TEST(RepoServer, ConcurrentClients) {
  Config c = Repository(AuthScheme::kDigest);
  Started s(std::move(c));
  constexpr int kThreads = 8;
  constexpr int kEach = 20;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (t == 0) s.server.AddRoute(Document("/extra" + std::to_string(i)));
        Fetch f = F(s.server.Url("/doc/alice"), "alice", "alice-pw", CURLAUTH_DIGEST);
        if (Get(f).status != 200) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(s.server.RequestCount("/doc/alice"), 2u * kThreads * kEach);  // challenge + answer
}

TEST(RepoServer, StartsOnAFreePortAndRefusesATakenOne) {
  Started a(Repository(AuthScheme::kBasic));
  EXPECT_NE(a.server.port(), 0);
  EXPECT_EQ(a.server.BaseUrl(), "http://127.0.0.1:" + std::to_string(a.server.port()));
  Config c = Repository(AuthScheme::kBasic);
  c.port = a.server.port();
  RepoServer b(std::move(c));
  std::string error;
  EXPECT_FALSE(b.Start(&error));
  EXPECT_NE(error.find("cannot listen"), std::string::npos);
}

// Known answers: the test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* in;
    const char* hex;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    uint8_t d[kMd5Bytes];
    Md5(c.in, d);
    char hex[2 * kMd5Bytes + 1];
    for (size_t i = 0; i < kMd5Bytes; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, c.hex);
  }
}

}  // namespace
}  // namespace sechttp::reposerver

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::testing::InitGoogleTest(&argc, argv);
  int r = RUN_ALL_TESTS();
  curl_global_cleanup();
  return r;
}
