// The repository server's TOML description, and the executable that serves one.
#include <curl/curl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "reposerver/repo_server.h"
#include "support/host_fixtures.h"
#include "tools/common/toml_reader.h"

namespace sechttp::reposerver {
namespace {

// The keys are spread over four routes because some exclude each other: login_redirect is refused
// on a public route, and status, body and needs_session are refused on a form_login route. The
// second and fourth routes leave many keys out, so their fields show the defaults.
TEST(RepoConfig, ReadsEveryKey) {
  const char* text = R"(
port = 8123
realm = "intranet"
auth = "both"
session_cookie = "SID"
pre_session_cookie = "PRE_SID"
session_ttl_ms = 1500

[[user]]
name = "alice"
password = "pw"
domain = "CORP"
accept_domain_form = true

[[route]]
path = "/docs/a.html"
readers = ["alice", "bob"]
needs_session = true
login_redirect = "https://sso.example/login?app=docs"
login_redirect_next = true
denied_status = 200
denied_headers = ["X-Access: denied", "Content-Type: text/html"]
denied_body = "Access denied"
required_cookies = ["PREF"]
status = 203
set_cookies = ["A=1; Path=/"]
starts_session = true
body = "hello"
content_type = "text/plain"
delay_ms = 15

[[route]]
path = "/x"
public = true
location = "/y"
hostile = "slow-drip"
hostile_bytes = 10
drip_ms = 3
ends_session = true

[[route]]
path = "/sign-in"
form_login = true
public = true
readers = ["alice"]
user_field = "j_username"
password_field = "j_password"
domain_field = "ctl00:Domain"
after_login = "/docs/a.html"
form_action = "https://sso.example/post?app=1"
set_cookies = ["lang=en; Path=/"]
delay_ms = 2

[[route]]
path = "/login/form"
form_login = true
)";
  Config c;
  std::string error;
  // The asserts on the parse and on the list sizes stop the test at once. An EXPECT would carry on
  // and index into vectors that may be shorter than the code below assumes.
  ASSERT_TRUE(ParseConfigText(text, "repo.toml", &c, &error)) << error;
  EXPECT_EQ(c.port, 8123);
  EXPECT_EQ(c.realm, "intranet");
  EXPECT_EQ(c.auth, AuthScheme::kBoth);
  EXPECT_EQ(c.sessionCookie, "SID");
  EXPECT_EQ(c.sessionTtlMs, 1500);
  ASSERT_EQ(c.users.size(), 1u);
  EXPECT_EQ(c.users[0].name, "alice");
  EXPECT_EQ(c.users[0].password, "pw");
  EXPECT_EQ(c.users[0].domain, "CORP");
  EXPECT_TRUE(c.users[0].acceptDomainForm);
  EXPECT_EQ(c.preSessionCookie, "PRE_SID");
  ASSERT_EQ(c.routes.size(), 4u);
  // This and the other Route references below point into c.routes, so they hold only while `c` is
  // neither parsed into again nor moved from.
  const Route& a = c.routes[0];
  EXPECT_EQ(a.path, "/docs/a.html");
  EXPECT_EQ(a.readers, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(a.needsSession);
  EXPECT_EQ(a.loginRedirect, "https://sso.example/login?app=docs");
  EXPECT_TRUE(a.loginRedirectNext);
  // The three denied_* keys land together in one nested reply, `denied`, whose own defaults are
  // checked on the second route.
  EXPECT_EQ(a.denied.status, 200);
  EXPECT_EQ(a.denied.headers,
            (std::vector<std::string>{"X-Access: denied", "Content-Type: text/html"}));
  EXPECT_EQ(a.denied.body, "Access denied");
  // ends_session is not set on this route, which does set starts_session: the one key must not
  // switch on the other.
  EXPECT_FALSE(a.endsSession);
  EXPECT_EQ(a.requiredCookies, std::vector<std::string>{"PREF"});
  EXPECT_EQ(a.status, 203);
  EXPECT_EQ(a.setCookies, std::vector<std::string>{"A=1; Path=/"});
  EXPECT_TRUE(a.startsSession);
  EXPECT_EQ(a.body, "hello");
  EXPECT_EQ(a.contentType, "text/plain");
  EXPECT_EQ(a.delayMs, 15);
  // A route that names no readers and no status, so besides its own keys it shows what the parser
  // fills in.
  const Route& x = c.routes[1];
  EXPECT_TRUE(x.isPublic);
  EXPECT_EQ(x.location, "/y");
  EXPECT_EQ(x.hostile, Hostile::kSlowDrip);
  EXPECT_EQ(x.hostileBytes, 10u);
  EXPECT_EQ(x.dripMs, 3);
  EXPECT_EQ(x.readers, std::vector<std::string>{"*"});  // default: any known user
  EXPECT_TRUE(x.endsSession);
  // Defaults: refusals stay a plain 403, no login redirect.
  EXPECT_EQ(x.denied.status, 403);
  EXPECT_TRUE(x.denied.headers.empty());
  EXPECT_EQ(x.denied.body, "403 forbidden\n");
  EXPECT_EQ(x.loginRedirect, "");
  EXPECT_FALSE(x.loginRedirectNext);
  EXPECT_FALSE(x.formLogin);
  // The input names and targets of a login form sit in the nested `form`, while set_cookies,
  // delay_ms and readers stay ordinary route fields that a form route may use too.
  const Route& form = c.routes[2];
  EXPECT_TRUE(form.formLogin);
  EXPECT_TRUE(form.isPublic);
  EXPECT_EQ(form.readers, std::vector<std::string>{"alice"});
  EXPECT_EQ(form.form.userField, "j_username");
  EXPECT_EQ(form.form.passwordField, "j_password");
  EXPECT_EQ(form.form.domainField, "ctl00:Domain");
  EXPECT_EQ(form.form.afterLogin, "/docs/a.html");
  EXPECT_EQ(form.form.action, "https://sso.example/post?app=1");
  EXPECT_EQ(form.setCookies, std::vector<std::string>{"lang=en; Path=/"});
  EXPECT_EQ(form.delayMs, 2);
  // Defaults of a form: public without saying so, the usual input names, no domain input,
  // back to the site's root, posting to itself.
  const Route& plain = c.routes[3];
  EXPECT_TRUE(plain.isPublic);
  EXPECT_EQ(plain.form.userField, "username");
  EXPECT_EQ(plain.form.passwordField, "password");
  EXPECT_EQ(plain.form.domainField, "");
  EXPECT_EQ(plain.form.afterLogin, "/");
  EXPECT_EQ(plain.form.action, "");
  Config none;
  std::string e;
  ASSERT_TRUE(ParseConfigText("", "r.toml", &none, &e)) << e;
  EXPECT_EQ(none.preSessionCookie, "PRESESSION");
}

// The bound is inclusive: kMaxSessionTtlMs itself is accepted and one more is refused. Both texts
// are built from the constant, so they follow it if it changes; the table in the next test spells
// the same bound out as 86400000.
TEST(RepoConfig, SessionLifetimeDefaultsToNeverAndTakesItsBound) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfigText("realm = \"x\"\n", "r.toml", &c, &error)) << error;
  // 0 is the value for sessions that do not expire, and what a description gets when it leaves
  // session_ttl_ms out.
  EXPECT_EQ(c.sessionTtlMs, 0);
  const std::string atBound = "session_ttl_ms = " + std::to_string(kMaxSessionTtlMs) + "\n";
  ASSERT_TRUE(ParseConfigText(atBound, "r.toml", &c, &error)) << error;
  EXPECT_EQ(c.sessionTtlMs, kMaxSessionTtlMs);
  const std::string past = "session_ttl_ms = " + std::to_string(kMaxSessionTtlMs + 1) + "\n";
  EXPECT_FALSE(ParseConfigText(past, "r.toml", &c, &error));
  // The position is that of the value, not of the key: "session_ttl_ms = " is 17 characters long,
  // so the number starts at column 18.
  EXPECT_EQ(error, "r.toml:1:18: session_ttl_ms: expected a number from 0 to " +
                       std::to_string(kMaxSessionTtlMs) + ", found " +
                       std::to_string(kMaxSessionTtlMs + 1));
}

// Each refusal reads file:line:column: key: reason, with the key written as a path such as
// route[1].reader, counted from 0. A bad value is reported where the value starts, an unknown key
// where the key starts, and a missing key at the header of its table.
TEST(RepoConfig, RefusesWithFileLineAndKey) {
  struct Case {
    const char* name;
    const char* text;
    // A part of the message that must appear, not all of it. Long lists of accepted keys and the
    // TOML parser's own words are cut off, so they can change without touching the table.
    const char* says;
  };
  // Two pairs show how positions are chosen. password_field = "username" clashes with the default
  // user_field and is reported at its value, 4:18; user_field = "password" clashes with a
  // password_field that is not in the text, so the report falls back to the table header, 1:1. In
  // an array the offending element is named: of the two denied_headers lines the second is bad,
  // hence 5:3 and not the opening bracket. When adding a key to the parser, add its wrong type and
  // its range here.
  const Case cases[] = {
      {"unknown top key", "port = 1\nrelam = \"x\"\n",
       "r.toml:2:1: relam: unknown key (accepted: port, realm, auth, "},
      {"wrong type", "port = \"80\"\n", "r.toml:1:8: port: expected an integer, found a string"},
      {"port range", "port = 65536\n",
       "r.toml:1:8: port: expected a number from 0 to 65535, found 65536"},
      {"auth value", "auth = \"ntlm\"\n", "r.toml:1:8: auth: must be basic, digest or both"},
      {"unknown user key", "[[user]]\nname = \"a\"\npasswd = \"x\"\n",
       "r.toml:3:1: user[0].passwd: unknown key in user[0] (accepted: name, password, domain, "
       "accept_domain_form)"},
      {"user without name", "[[user]]\npassword = \"x\"\n",
       "r.toml:1:1: user[0].name: missing or empty"},
      {"unknown route key", "[[route]]\npath = \"/a\"\n\n[[route]]\npath = \"/b\"\nreader = []\n",
       "r.toml:6:1: route[1].reader: unknown key in route[1] (accepted: path, public, readers, "},
      {"readers not strings", "[[route]]\npath = \"/a\"\nreaders = [1]\n",
       "r.toml:3:12: route[0].readers: expected an array of strings, found an integer in it"},
      {"path without slash", "[[route]]\npath = \"a\"\n",
       "r.toml:1:1: route[0].path: missing, or does not"},
      {"status range", "[[route]]\npath = \"/a\"\nstatus = 600\n",
       "r.toml:3:10: route[0].status: expected a number from 100 to 599, found 600"},
      {"hostile value", "[[route]]\npath = \"/a\"\nhostile = \"evil\"\n",
       "r.toml:3:11: route[0].hostile: must be one of"},
      {"user not a table array", "user = 3\n",
       "r.toml:1:8: user: expected an array of tables, found an integer"},
      {"ttl negative", "session_ttl_ms = -1\n",
       "r.toml:1:18: session_ttl_ms: expected a number from 0 to 86400000, found -1"},
      {"ttl not an integer", "session_ttl_ms = \"5s\"\n",
       "r.toml:1:18: session_ttl_ms: expected an integer, found a string"},
      {"login redirect without a session", "[[route]]\npath = \"/a\"\nlogin_redirect = \"/in\"\n",
       "r.toml:3:18: route[0].login_redirect: needs needs_session = true"},
      {"login redirect on a public route",
       "[[route]]\npath = \"/a\"\nlogin_redirect = \"/in\"\nneeds_session = true\npublic = true\n",
       "r.toml:3:18: route[0].login_redirect: needs needs_session = true"},
      {"login redirect neither path nor URL",
       "[[route]]\npath = \"/a\"\nneeds_session = true\nlogin_redirect = \"login\"\n",
       "r.toml:4:18: route[0].login_redirect: must be a path starting with '/' or an http(s) "
       "URL"},
      {"login redirect of another scheme",
       "[[route]]\npath = \"/a\"\nneeds_session = true\nlogin_redirect = \"ftp://x/in\"\n",
       "r.toml:4:18: route[0].login_redirect: must be a path"},
      {"login redirect over two lines",
       "[[route]]\npath = \"/a\"\nneeds_session = true\nlogin_redirect = \"/in\\r\\nX: 1\"\n",
       "r.toml:4:18: route[0].login_redirect: must be a path"},
      {"login redirect not a string", "[[route]]\npath = \"/a\"\nlogin_redirect = true\n",
       "r.toml:3:18: route[0].login_redirect: expected a string, found a boolean"},
      {"next not a bool", "[[route]]\npath = \"/a\"\nlogin_redirect_next = \"yes\"\n",
       "r.toml:3:23: route[0].login_redirect_next: expected a boolean (true or false), found a "
       "string"},
      {"denied status below 200", "[[route]]\npath = \"/a\"\ndenied_status = 199\n",
       "r.toml:3:17: route[0].denied_status: expected a number from 200 to 599, found 199"},
      {"denied status above 599", "[[route]]\npath = \"/a\"\ndenied_status = 600\n",
       "r.toml:3:17: route[0].denied_status: expected a number from 200 to 599, found 600"},
      {"denied headers not an array", "[[route]]\npath = \"/a\"\ndenied_headers = \"X: 1\"\n",
       "r.toml:3:18: route[0].denied_headers: expected an array of strings, found a string"},
      {"denied header without colon",
       "[[route]]\npath = \"/a\"\ndenied_headers = [\"X-Access denied\"]\n",
       "r.toml:3:19: route[0].denied_headers: must be \"Name: value\" lines"},
      {"denied header, the bad line named",
       "[[route]]\npath = \"/a\"\ndenied_headers = [\n  \"X-Ok: 1\",\n  \"X Bad: 2\",\n]\n",
       "r.toml:5:3: route[0].denied_headers: must be \"Name: value\" lines"},
      {"denied header over two lines",
       "[[route]]\npath = \"/a\"\ndenied_headers = [\"X-A: 1\\r\\nX-B: 2\"]\n",
       "r.toml:3:19: route[0].denied_headers: must be \"Name: value\" lines"},
      {"denied body not a string", "[[route]]\npath = \"/a\"\ndenied_body = 1\n",
       "r.toml:3:15: route[0].denied_body: expected a string, found an integer"},
      {"ends session not a bool", "[[route]]\npath = \"/a\"\nends_session = 1\n",
       "r.toml:3:16: route[0].ends_session: expected a boolean (true or false), found an "
       "integer"},
      {"form key without form_login", "[[route]]\npath = \"/a\"\nuser_field = \"u\"\n",
       "r.toml:3:14: route[0].user_field: needs form_login = true"},
      {"form key with form_login = false",
       "[[route]]\npath = \"/a\"\nform_login = false\nafter_login = \"/\"\n",
       "r.toml:4:15: route[0].after_login: needs form_login = true"},
      {"form_login not a bool", "[[route]]\npath = \"/a\"\nform_login = \"yes\"\n",
       "r.toml:3:14: route[0].form_login: expected a boolean (true or false), found a string"},
      {"a form with a status", "[[route]]\npath = \"/a\"\nform_login = true\nstatus = 201\n",
       "r.toml:4:10: route[0].status: does not apply to a form_login route (it answers with its "
       "form)"},
      {"a form that needs a session",
       "[[route]]\npath = \"/a\"\nneeds_session = true\nform_login = true\n",
       "r.toml:3:17: route[0].needs_session: does not apply to a form_login route"},
      {"a form with a body", "[[route]]\npath = \"/a\"\nform_login = true\nbody = \"x\"\n",
       "r.toml:4:8: route[0].body: does not apply to a form_login route"},
      {"a form that is not public", "[[route]]\npath = \"/a\"\nform_login = true\npublic = false\n",
       "r.toml:4:10: route[0].public: a form_login route is public"},
      {"field name with a blank",
       "[[route]]\npath = \"/a\"\nform_login = true\nuser_field = \"user name\"\n",
       "r.toml:4:14: route[0].user_field: must be letters, digits and -_.:[] (at least one)"},
      {"field name empty", "[[route]]\npath = \"/a\"\nform_login = true\ndomain_field = \"\"\n",
       "r.toml:4:16: route[0].domain_field: must be letters, digits"},
      {"field name with a quote",
       "[[route]]\npath = \"/a\"\nform_login = true\npassword_field = \"p\\\"\"\n",
       "r.toml:4:18: route[0].password_field: must be letters, digits"},
      {"password input named as the user's",
       "[[route]]\npath = \"/a\"\nform_login = true\nuser_field = \"id\"\n"
       "password_field = \"id\"\n",
       "r.toml:5:18: route[0].password_field: names the same input as user_field"},
      {"password input named as the default user's",
       "[[route]]\npath = \"/a\"\nform_login = true\npassword_field = \"username\"\n",
       "r.toml:4:18: route[0].password_field: names the same input as user_field"},
      {"user input renamed onto the default password's",
       "[[route]]\npath = \"/a\"\nform_login = true\nuser_field = \"password\"\n",
       "r.toml:1:1: route[0].password_field: names the same input as user_field"},
      {"domain input named as the password's",
       "[[route]]\npath = \"/a\"\nform_login = true\ndomain_field = \"password\"\n",
       "r.toml:4:16: route[0].domain_field: names the same input as password_field"},
      {"an input named as the token's",
       "[[route]]\npath = \"/a\"\nform_login = true\ndomain_field = \"csrf_token\"\n",
       "r.toml:4:16: route[0].domain_field: names the same input as the token's input, "
       "csrf_token"},
      {"after_login neither path nor URL",
       "[[route]]\npath = \"/a\"\nform_login = true\nafter_login = \"home\"\n",
       "r.toml:4:15: route[0].after_login: must be a path starting with '/' or an http(s) URL"},
      {"form_action a path",
       "[[route]]\npath = \"/a\"\nform_login = true\nform_action = \"/post\"\n",
       "r.toml:4:15: route[0].form_action: must be an absolute http(s) URL without blanks"},
      {"form_action without a host",
       "[[route]]\npath = \"/a\"\nform_login = true\nform_action = \"https:///p\"\n",
       "r.toml:4:15: route[0].form_action: must be an absolute http(s) URL"},
      {"form_action of another scheme",
       "[[route]]\npath = \"/a\"\nform_login = true\nform_action = \"ftp://h/p\"\n",
       "r.toml:4:15: route[0].form_action: must be an absolute http(s) URL"},
      {"form_action with a blank",
       "[[route]]\npath = \"/a\"\nform_login = true\nform_action = \"https://h/a b\"\n",
       "r.toml:4:15: route[0].form_action: must be an absolute http(s) URL"},
      {"pre-session cookie not a token", "pre_session_cookie = \"PRE SESSION\"\n",
       "r.toml:1:22: pre_session_cookie: must be a cookie name (an RFC 9110 token)"},
      {"pre-session cookie empty", "pre_session_cookie = \"\"\n",
       "r.toml:1:22: pre_session_cookie: must be a cookie name"},
      {"pre-session cookie as the session's",
       "session_cookie = \"SID\"\npre_session_cookie = \"SID\"\n",
       "r.toml:2:22: pre_session_cookie: the session cookie and the login form's pre-session "
       "cookie need two names"},
      {"session cookie as the default pre-session's", "session_cookie = \"PRESESSION\"\n",
       "r.toml:1:18: session_cookie: the session cookie and the login form's pre-session cookie "
       "need two names"},
      {"syntax", "port = = 1\n", "r.toml:1:8: not valid TOML: "},
  };
  for (const Case& c : cases) {
    // Names the case in any failure below, since the loop reports the same source line for the
    // whole table.
    SCOPED_TRACE(c.name);
    // A new Config and error for each case, so that nothing left by an earlier refusal can satisfy
    // a later check.
    Config config;
    std::string error;
    EXPECT_FALSE(ParseConfigText(c.text, "r.toml", &config, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// The line is split at its first colon, the name must be a plain token directly followed by that
// colon, and blanks and tabs around the value are dropped.
TEST(ParseHeaderLine, TakesNameValueLinesAndRefusesNearMisses) {
  struct Case {
    const char* line;
    bool ok;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"X-Access: denied", true, "X-Access", "denied"},
      {"X-Access:denied", true, "X-Access", "denied"},
      {"X-Access: \t denied \t", true, "X-Access", "denied"},
      {"X-Empty:", true, "X-Empty", ""},
      {"X-Empty:   ", true, "X-Empty", ""},
      {"Location: http://h/p?a=b:c", true, "Location", "http://h/p?a=b:c"},
      {"!#$%&'*+-.^_`|~09azAZ: v", true, "!#$%&'*+-.^_`|~09azAZ", "v"},
      {"no colon at all", false, "", ""},
      {": no name", false, "", ""},
      {"X Access: a space in the name", false, "", ""},
      {"X-Access : a space before the colon", false, "", ""},
      {"X-(Access): a separator in the name", false, "", ""},
      {"X-\xc3\xa4: a non-ASCII name", false, "", ""},
      {"X-A: a\r\nX-B: b", false, "", ""},
      {"X-A: a\nb", false, "", ""},
      {"X-A: a\rb", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The marker value shows that a refusal leaves both outputs as they were: a caller never sees
    // a name without its value.
    std::string name = "untouched", value = "untouched";
    EXPECT_EQ(ParseHeaderLine(c.line, &name, &value), c.ok);
    EXPECT_EQ(name, c.ok ? c.name : "untouched");
    EXPECT_EQ(value, c.ok ? c.value : "untouched");
  }
  // A NUL inside the value ends nothing early: the line is refused.
  std::string name, value;
  // The length is passed explicitly because a string made from the bare literal would end at the
  // NUL and leave "X-A: a", which is a valid line.
  EXPECT_FALSE(ParseHeaderLine(std::string("X-A: a\0b", 9), &name, &value));
}

// Returns an empty string when the file cannot be opened. The wait for the port file below relies
// on this, as it starts reading before the server has written anything.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A libcurl write callback must return the number of bytes it was given; any other count aborts
// the transfer with a write error. Without a callback libcurl would print the body to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// The response code of one GET, or 0 when the transfer itself failed. A null `user` sends no
// credentials, and `password` is then not looked at.
long Status(const std::string& url, const char* user, const char* password) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  // curl_easy_setopt is variadic, so the number must really be a long, hence the suffix. The limit
  // keeps a server that does not answer from hanging the test.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (user != nullptr) {
    curl_easy_setopt(h, CURLOPT_USERNAME, user);
    curl_easy_setopt(h, CURLOPT_PASSWORD, password);
    // With CURLAUTH_ANY libcurl first asks without credentials, picks a scheme from the 401
    // challenge and asks again. The code reported is that of the last response, so a successful
    // login gives 200 although a 401 came first.
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  }
  long status = 0;
  // A 401 or 404 is a completed transfer and is CURLE_OK here, since failing on HTTP errors is not
  // switched on. Only transport failures leave the 0.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

// Serves as both the body and the header callback; `out` is the string set with the matching DATA
// option. It appends because libcurl may deliver a body in several pieces, and it calls once per
// header line.
size_t Keep(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// One request: the status, the header block and the body. `post` null: a GET.
struct Answer {
  // Stays 0 when the transfer failed, which matches no status the tests expect.
  long status = 0;
  std::string headers;
  std::string body;
};
// Redirects are not followed, so a 302 or 303 is returned with its Location header to be checked.
// Each call uses a new handle without a cookie store: a cookie set by one answer is sent again
// only if the caller passes it in `cookies`, as "NAME=value".
Answer Request(const std::string& url, const std::string& cookies, const std::string* post) {
  Answer a;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Keep);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Keep);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!cookies.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookies.c_str());
  // Setting the fields also turns the request into a POST. libcurl keeps the pointer and does not
  // copy the bytes, so `*post` has to outlive the transfer below, as it does here.
  if (post != nullptr) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->c_str());
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(h);
  return a;
}

// Between `before` and the next `end` in `text`, or "".
std::string Between(const std::string& text, const std::string& before, char end) {
  size_t pos = text.find(before);
  if (pos == std::string::npos) return "";
  pos += before.size();
  // If `end` does not follow, find gives npos, the count becomes huge and substr stops at the end
  // of `text`. For example, "Set-Cookie: PRE=ab12; Path=/" with `before` "Set-Cookie: PRE=" and
  // `end` ';' gives "ab12".
  return text.substr(pos, text.find(end, pos) - pos);
}

// The keys of a form route, read from TOML, as the running server answers with them.
TEST(RepoConfig, AFormRouteServesWhatItsKeysSay) {
  // /sign-in renames every input, /elsewhere keeps the default names but posts to another site,
  // and /start is the protected page that sends visitors without a session to /sign-in and that a
  // login there returns to.
  const char* text = R"(
session_cookie = "SID"
pre_session_cookie = "PRE"

[[user]]
name = "bob"
password = "bob-pw"
domain = "CORP"
accept_domain_form = true

[[route]]
path = "/sign-in"
form_login = true
user_field = "j_username"
password_field = "j_password"
domain_field = "j_domain"
after_login = "/start"
set_cookies = ["lang=en; Path=/"]

[[route]]
path = "/elsewhere"
form_login = true
form_action = "https://sso.example/post"

[[route]]
path = "/start"
needs_session = true
login_redirect = "/sign-in"
)";
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfigText(text, "r.toml", &c, &error)) << error;
  // The description is moved into the server, so `c` must not be read from here on.
  RepoServer server(std::move(c));
  ASSERT_TRUE(server.Start(&error)) << error;

  // The login is played by hand in the order a browser would follow: get the page, keep its
  // pre-session cookie and token, post both with the credentials, then use the session cookie.
  Answer page = Request(server.Url("/sign-in"), "", nullptr);
  ASSERT_EQ(page.status, 200);
  // The last entry checks the default target: without form_action the form posts back to its own
  // route.
  for (const char* input : {"type=\"text\" name=\"j_username\"", "type=\"text\" name=\"j_domain\"",
                            "type=\"password\" name=\"j_password\"", "action=\"/sign-in\""}) {
    EXPECT_NE(page.body.find(input), std::string::npos) << input << "\n" << page.body;
  }
  EXPECT_NE(page.headers.find("Set-Cookie: lang=en; Path=/\r\n"), std::string::npos);
  // Cut at the ';' so that only the name and value go back, not the cookie's attributes.
  const std::string pre = "PRE=" + Between(page.headers, "Set-Cookie: PRE=", ';');
  const std::string token = Between(page.body, "name=\"csrf_token\" value=\"", '"');
  // The token is sent as hex digits, two for each random byte, so 32 characters stand for 16
  // bytes. Nothing after this could succeed without it, hence the assert.
  ASSERT_EQ(token.size(), 32u);
  // The values can be joined as they are because none holds a character that needs
  // percent-encoding; a password with '&' or '+' in it would have to be escaped first.
  const std::string form =
      "csrf_token=" + token + "&j_domain=CORP&j_username=bob&j_password=bob-pw";
  // The token is bound to the pre-session it was issued for, so the cookie from the same page must
  // go with it. It also serves only once: posting this form a second time would need a new page.
  Answer in = Request(server.Url("/sign-in"), pre, &form);
  // 303 tells the client to fetch the next page with GET, so the credentials are not posted again
  // to after_login.
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(Between(in.headers, "Location: ", '\r'), "/start");
  const std::string session = "SID=" + Between(in.headers, "Set-Cookie: SID=", ';');
  // "SID=" is 4 characters and the session id 32. Had the cookie been missing, Between would have
  // returned nothing and the length would be 4.
  EXPECT_EQ(session.size(), 4u + 32u);
  EXPECT_EQ(Request(server.Url("/start"), session, nullptr).status, 200);
  // The same page without the session cookie: the visitor is sent to the route's login_redirect
  // instead of getting a 401 or 403.
  Answer out = Request(server.Url("/start"), "", nullptr);
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(Between(out.headers, "Location: ", '\r'), "/sign-in");
  ASSERT_FALSE(server.Requests().empty());
  // Requests are recorded in order of arrival: entry 0 is the GET of the form and entry 1 the
  // POST. The domain input is joined to the user name with one backslash, which is what
  // accept_domain_form lets this user log in with.
  EXPECT_EQ(server.Requests()[1].formUser, "CORP\\bob");

  // form_action takes the place of the route's own path, and the inputs fall back to their default
  // names.
  Answer away = Request(server.Url("/elsewhere"), "", nullptr);
  EXPECT_NE(away.body.find("action=\"https://sso.example/post\""), std::string::npos);
  EXPECT_NE(away.body.find("name=\"username\""), std::string::npos);
  EXPECT_NE(away.body.find("name=\"password\""), std::string::npos);
}

using sechttp::testsupport::TempDir;

// Starts args[0] with `args` as its command line and sends both its stdout and stderr to the file
// `out`. execv does not search PATH, so args[0] must be a path. Returns the child's pid, or -1
// when fork fails; the caller has to collect the child with WaitExit.
pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(out.c_str(), "w", stdout);
    // The child leaves with _exit, not exit, so that it neither runs the test program's exit
    // handlers nor flushes output buffers copied from the parent. 127 is the code shells use for a
    // command that could not be run.
    if (f == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
    std::vector<char*> argv;
    // execv wants char* for historical reasons but does not write to the strings, so the cast is
    // harmless. The pointers refer to `args`, which lives until the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv failed, as it does not return on success. Without this line the child
    // would go on running the tests as a second copy of the parent.
    _exit(127);
  }
  return pid;
}

// Waits until the child ends and returns its exit code, or -1 when a signal killed it. That tells
// an orderly stop, code 0, from a process that simply died of SIGTERM.
int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RepoServerExecutable, ServesAFileOnAFreePortUntilTerminated) {
  TempDir dir;
  const std::string config = dir.File("repo.toml");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server is started on it.
  std::ofstream(config) << "auth = \"digest\"\n[[user]]\nname = \"alice\"\npassword = \"pw\"\n"
                           "[[route]]\npath = \"/doc\"\nreaders = [\"alice\"]\n";
  const std::string portFile = dir.File("port");
  // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
  // chosen number comes back through the port file.
  pid_t pid = Spawn({REPOSERVER_EXE, "--config", config, "--port", "0", "--port-file", portFile},
                    dir.File("out"));
  ASSERT_GT(pid, 0);
  std::string port;
  // Up to 500 looks, 10 ms apart: about five seconds for the server to come up, while a quick
  // start costs only a few looks.
  for (int i = 0; i < 500 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = Slurp(portFile);
    // The newline marks a complete number. A read that catches the file half written, say "81" of
    // "8123\n", is ignored and tried again instead of being taken for port 81.
    if (!text.empty() && text.back() == '\n') port = text.substr(0, text.size() - 1);
  }
  ASSERT_FALSE(port.empty());
  const std::string base = "http://127.0.0.1:" + port;
  // The three answers tell the cases apart: the right credentials get the page, none get a
  // challenge, and an unknown path is a 404 without any login being asked for.
  EXPECT_EQ(Status(base + "/doc", "alice", "pw"), 200);
  EXPECT_EQ(Status(base + "/doc", nullptr, nullptr), 401);
  EXPECT_EQ(Status(base + "/none", nullptr, nullptr), 404);
  kill(pid, SIGTERM);
  // 0 means the server caught SIGTERM and shut down by itself. Waiting here also ensures that its
  // last line has been written before the output is read.
  EXPECT_EQ(WaitExit(pid), 0);
  std::string out = Slurp(dir.File("out"));
  EXPECT_NE(out.find("reposerver: listening on " + base + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("reposerver: stopped after "), std::string::npos) << out;
  // Neither the configured password nor the one sent by the client may show up in what the server
  // prints.
  EXPECT_EQ(out.find("pw"), std::string::npos);
}

TEST(RepoConfig, LoadReadsAFileUpToTheBoundAndRefusesWhatIsNoFile) {
  TempDir dir;
  // Comments up to the byte: the file at the bound is a valid, empty description.
  const std::string atBound = dir.File("at.toml");
  // The realm line is 12 bytes with its newline, so the padding brings the file to exactly
  // kMaxTomlFileBytes. All the '#' sit on one line and form a single comment.
  std::ofstream(atBound) << "realm = \"r\"\n" << std::string(tools::kMaxTomlFileBytes - 12, '#');
  const std::string pastBound = dir.File("past.toml");
  // One '#' more than above, so the file is a single byte over the bound; its text would otherwise
  // be just as valid.
  std::ofstream(pastBound) << "realm = \"r\"\n" << std::string(tools::kMaxTomlFileBytes - 11, '#');
  struct Case {
    const char* name;
    std::string path;
    std::string says;  // "" when it loads
  } cases[] = {
      {"at the bound", atBound, ""},
      {"one past the bound", pastBound,
       pastBound + ": larger than " + std::to_string(tools::kMaxTomlFileBytes) + " bytes"},
      {"missing", dir.File("none.toml"),
       dir.File("none.toml") + ": cannot open: No such file or directory"},
      {"a directory", dir.File(""), dir.File("") + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    std::string error;
    EXPECT_EQ(LoadConfigFile(c.path, &config, &error), c.says.empty()) << error;
    // Here the whole message is compared, so a load that succeeds must also leave `error` empty.
    EXPECT_EQ(error, c.says);
    if (c.says.empty()) {
      // Shows that the file was really read and parsed, not merely accepted for its size.
      EXPECT_EQ(config.realm, "r");
    }
  }
}

TEST(RepoServerExecutable, BadDescriptionExitsTwoWithOneLine) {
  TempDir dir;
  const std::string config = dir.File("bad.toml");
  std::ofstream(config) << "[[user]]\nname = \"alice\"\npasword = \"pw\"\n";
  pid_t pid = Spawn({REPOSERVER_EXE, "--config", config}, dir.File("out"));
  EXPECT_EQ(WaitExit(pid), 2);
  // Spawn puts stdout and stderr in one file, so this equality means the refusal is all the
  // program printed: no listening line, and the key is named without its value.
  EXPECT_EQ(Slurp(dir.File("out")), "reposerver: " + config +
                                        ":3:1: user[0].pasword: unknown key in user[0] (accepted: "
                                        "name, password, domain, accept_domain_form)\n");
}

}  // namespace
}  // namespace sechttp::reposerver
