// Repository configuration loader: the record it fills, defaults, limits at n and n+1, refusals
// naming file, line and key, proxy password file rules, the policy of origins and deny rules,
// registration.
#include "tools/gwhost/repo_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "gtest/gtest.h"
#include "host/host_http.h"
#include "hostrt/repos_registry.h"
#include "support/host_fixtures.h"

namespace gwhost {
namespace {

// The test support folder's temporary folder, with a file writer.
class TempDir : public sechttp::testsupport::TempDir {
 public:
  // Writes in binary mode so that "\n" and "\r\n" reach the disk exactly as given; the password
  // tests depend on that. The stream is a temporary that dies at the end of its statement, so the
  // text is flushed and the file closed before chmod runs. Setting the mode afterwards gives the
  // exact bits asked for, whatever the umask is, and lets a read-only mode such as 0400 be used.
  // Returns the full path, for tests that compare it with a path the loader resolved.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = File(name);
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
    return p;
  }
};

// Parses from memory under the fixed name "repo.toml", which is why the refusal tests can expect
// that name at the start of the error text. The name is a label here, since the text is passed in
// directly. Tests whose text names a relative ca_file or password_file call Parse themselves with
// the temporary folder as base directory.
std::unique_ptr<RepoConfig> ParseText(const std::string& text, ConfigError* error,
                                      const std::string& baseDir = ".") {
  return RepoConfig::Parse(text, "repo.toml", baseDir, error);
}

// The record keeps its string settings as integers wide enough for a pointer; this turns one back
// into a C string. An unset setting is 0 and becomes a null pointer. The text is not copied, so
// the result must not be used after the configuration that supplied the record is gone.
const char* Str(QWord w) { return reinterpret_cast<const char*>(w); }

// Sets each key to something other than its default where a default exists, so that a key the
// loader dropped would show up as a mismatch. keep_cookies is the exception: it is true by
// default, and it is needed here because cred_cookies = true is refused without it.
TEST(RepoConfig, FillsEveryFieldOfTheRecord) {
  TempDir dir;
  // The content does not matter: the parse below has to succeed although this is no certificate.
  // What counts is that the file exists beside the configuration and can be read. The password
  // file, in contrast, needs mode 0600, because one that group or others can read is refused.
  std::string ca = dir.Write("ca.pem", "not really a certificate\n");
  dir.Write("proxy.pass", "s3cret\n", 0600);
  ConfigError error;
  auto config = RepoConfig::Parse(R"(
id = 7
name = "Intranet"
login_url = "https://intranet.example.com/login"
cookie_urls = ["https://intranet.example.com/c1", "http://intranet.example.com:8080/c2"]
keep_cookies = true
cred_cookies = true
cache_timeout = 900
cache_query_urls = true

[http]
timeout = 20
connect_timeout_ms = 2500
user_agent = "gwhost-test/1"

[proxy]
url = "http://proxy.example.com"
port = 3128
user = "svc"
password_file = "proxy.pass"

[tls]
verify_peer = false
verify_host = false
ca_file = "ca.pem"
)",
                                  "repo.toml", dir.path(), &error);
  // Has to be ASSERT, not EXPECT: a refused text gives a null pointer, and the lines below
  // dereference it. The streamed error then tells which key was refused.
  ASSERT_TRUE(config) << error.ToString();
  const QgwHttpReposAppData* d = config->data();
  EXPECT_EQ(config->id(), 7u);
  EXPECT_EQ(config->name(), "Intranet");
  EXPECT_STREQ(d->loginUrl, "https://intranet.example.com/login");
  ASSERT_EQ(d->numCookieUrls, 2);
  EXPECT_STREQ(d->cookieUrls[0], "https://intranet.example.com/c1");
  EXPECT_STREQ(d->cookieUrls[1], "http://intranet.example.com:8080/c2");
  EXPECT_EQ(d->keepCookies, 1u);
  EXPECT_EQ(d->credCookies, 1u);
  EXPECT_EQ(d->cacheTimeout, 900u);
  EXPECT_EQ(d->cacheQueryUrls, 1u);
  EXPECT_EQ(d->settingTimeout, 20u);
  EXPECT_EQ(d->settingConnectTimeout, 2500u);
  EXPECT_STREQ(Str(d->settingUserAgent), "gwhost-test/1");
  EXPECT_STREQ(Str(d->settingProxy), "http://proxy.example.com");
  EXPECT_EQ(d->settingPortWord, 3128u);
  // User and password end up in one setting, joined by ":". The file holds "s3cret" and a line
  // end, and the line end must not become part of the password.
  EXPECT_STREQ(Str(d->settingProxyUser), "svc:s3cret");
  // The flags are the reverse of the keys: verify_peer = false sets the "no verify" bit. Leaving
  // the [tls] table out therefore yields 0, which the defaults test expects, and means full
  // verification.
  EXPECT_EQ(d->settingTlsFlags, static_cast<QWord>(kHttpTlsNoVerifyPeer | kHttpTlsNoVerifyHost));
  // The configuration says just "ca.pem"; the setting must hold that name joined to the base
  // directory given to Parse, which is the path Write returned.
  EXPECT_EQ(std::string(Str(d->settingCaFile)), ca);
  ASSERT_NE(d->stringsTree, nullptr);
  ASSERT_NE(d->aclTree, nullptr);
  // The trees are ready for use (Init'ed).
  const unsigned char* text = reinterpret_cast<const unsigned char*>("/docs");
  // AddString hands back the tree's own copy, and the lookup after it must return that very
  // pointer, not merely equal text. A tree that was allocated but not initialised would not pass
  // these calls.
  const unsigned char* copy = d->stringsTree->AddString(nullptr, text);
  EXPECT_EQ(d->stringsTree->GetString(nullptr, text), copy);
  EXPECT_NE(d->aclTree->AddEntry(nullptr, text), nullptr);
}

// id is the one required key at the top level. Two defaults are not zero: cookies are kept, and
// the cache timeout is 600. For the HTTP, proxy and TLS settings, 0 stands for "not configured",
// so a new default there has to be changed here as well.
TEST(RepoConfig, MinimalFileGetsTheDocumentedDefaults) {
  ConfigError error;
  auto config = ParseText("id = 1\n", &error);
  ASSERT_TRUE(config) << error.ToString();
  const QgwHttpReposAppData* d = config->data();
  EXPECT_EQ(d->loginUrl, nullptr);
  EXPECT_EQ(d->cookieUrls, nullptr);
  EXPECT_EQ(d->numCookieUrls, 0);
  EXPECT_EQ(d->keepCookies, 1u);
  EXPECT_EQ(d->credCookies, 0u);
  EXPECT_EQ(d->cacheTimeout, 600u);
  EXPECT_EQ(d->cacheQueryUrls, 0u);
  EXPECT_EQ(d->settingTimeout, 0u);
  EXPECT_EQ(d->settingConnectTimeout, 0u);
  EXPECT_EQ(d->settingUserAgent, 0u);
  EXPECT_EQ(d->settingProxy, 0u);
  EXPECT_EQ(d->settingPortWord, 0u);
  EXPECT_EQ(d->settingProxyUser, 0u);
  EXPECT_EQ(d->settingTlsFlags, 0u);
  EXPECT_EQ(d->settingCaFile, 0u);
  EXPECT_NE(d->stringsTree, nullptr);
  EXPECT_NE(d->aclTree, nullptr);
}

// Needed beside std::string(n, c), which can repeat a single char only: the letter U+00E9 used
// with it takes two bytes in UTF-8. The result is n * s.size() bytes long, and empty for n = 0.
std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string UrlOfLength(size_t n) {
  std::string url = "http://h/";
  url += std::string(n - url.size(), 'a');
  return url;
}

std::string CookieUrls(size_t n) {
  std::string s = "cookie_urls = [";
  for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::string("\"http://h/c\"");
  return s + "]\n";
}

// Gives each origin a host of its own, h0.example, h1.example and so on, so the count that reaches
// the limit does not depend on how equal origins would be treated.
std::string Origins(size_t n) {
  std::string s = "origins = [";
  for (size_t i = 0; i < n; ++i) {
    s += (i ? ", " : "") + std::string("\"https://h") + std::to_string(i) + ".example\"";
  }
  return s + "]\n";
}

// Writes n separate [[deny]] tables, the smallest valid rule in each: one status, 200 + i.
// Statuses must lie from 100 to 599, so this works for n up to 400; beyond that a rule would be
// refused for its status and not for the number of rules.
std::string DenyRules(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "[[deny]]\nstatuses = [" + std::to_string(200 + i) + "]\n";
  return s;
}

// Writes a single rule with n statuses counting up from 400, so n = 3 gives [400, 401, 402]. The
// highest allowed status is 599, which keeps n at 200 or below if the refusal is to be about the
// count.
std::string Statuses(size_t n) {
  std::string s = "[[deny]]\nstatuses = [";
  for (size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(400 + i);
  return s + "]\n";
}

// Pairs of texts that differ by one unit across a limit; "lowest status" steps down, from 100 to
// 99. The id limit is the largest 32-bit number, 4294967295. The body_text pair needs an even
// kMaxDenyTextLength: with a limit of 8, four two-byte letters make 8 bytes and the added "x"
// makes 9. With a limit of 9 the same code would give 8 and 9, and the second text would be
// accepted.
TEST(RepoConfig, LimitsAcceptNAndRefuseNPlusOne) {
  struct Case {
    const char* name;
    std::string atLimit;
    std::string pastLimit;
    const char* key;
  } cases[] = {
      {"id", "id = 4294967295\n", "id = 4294967296\n", "id"},
      {"cache_timeout", "id = 1\ncache_timeout = 172800\n", "id = 1\ncache_timeout = 172801\n",
       "cache_timeout"},
      {"http.timeout", "id = 1\n[http]\ntimeout = 3600\n", "id = 1\n[http]\ntimeout = 3601\n",
       "http.timeout"},
      {"http.connect_timeout_ms", "id = 1\n[http]\nconnect_timeout_ms = 300000\n",
       "id = 1\n[http]\nconnect_timeout_ms = 300001\n", "http.connect_timeout_ms"},
      {"http.user_agent", "id = 1\n[http]\nuser_agent = \"" + std::string(256, 'u') + "\"\n",
       "id = 1\n[http]\nuser_agent = \"" + std::string(257, 'u') + "\"\n", "http.user_agent"},
      {"cookie_urls count", "id = 1\n" + CookieUrls(kMaxCookieUrls),
       "id = 1\n" + CookieUrls(kMaxCookieUrls + 1), "cookie_urls"},
      {"login_url length", "id = 1\nlogin_url = \"" + UrlOfLength(kMaxUrlLength) + "\"\n",
       "id = 1\nlogin_url = \"" + UrlOfLength(kMaxUrlLength + 1) + "\"\n", "login_url"},
      {"proxy.port", "id = 1\n[proxy]\nurl = \"http://p\"\nport = 65535\n",
       "id = 1\n[proxy]\nurl = \"http://p\"\nport = 65536\n", "proxy.port"},
      {"origins count", "id = 1\n" + Origins(kMaxOrigins), "id = 1\n" + Origins(kMaxOrigins + 1),
       "origins"},
      {"deny rules count", "id = 1\n" + DenyRules(kMaxDenyRules),
       "id = 1\n" + DenyRules(kMaxDenyRules + 1), "deny"},
      {"statuses count", "id = 1\n" + Statuses(kMaxDenyStatuses),
       "id = 1\n" + Statuses(kMaxDenyStatuses + 1), "deny[0].statuses"},
      {"highest status", "id = 1\n[[deny]]\nstatuses = [599]\n",
       "id = 1\n[[deny]]\nstatuses = [600]\n", "deny[0].statuses"},
      {"lowest status", "id = 1\n[[deny]]\nstatuses = [100]\n",
       "id = 1\n[[deny]]\nstatuses = [99]\n", "deny[0].statuses"},
      {"header length",
       "id = 1\n[[deny]]\nheader = \"" + std::string(kMaxDenyTextLength, 'h') + "\"\n",
       "id = 1\n[[deny]]\nheader = \"" + std::string(kMaxDenyTextLength + 1, 'h') + "\"\n",
       "deny[0].header"},
      {"header_value length",
       "id = 1\n[[deny]]\nheader = \"X-Denied\"\nheader_value = \"" +
           std::string(kMaxDenyTextLength, 'v') + "\"\n",
       "id = 1\n[[deny]]\nheader = \"X-Denied\"\nheader_value = \"" +
           std::string(kMaxDenyTextLength + 1, 'v') + "\"\n",
       "deny[0].header_value"},
      // Counted in bytes: the module compares bytes. U+00E9 is two of them.
      {"body_text length",
       "id = 1\n[[deny]]\nbody_text = \"" + Repeat("\u00e9", kMaxDenyTextLength / 2) + "\"\n",
       "id = 1\n[[deny]]\nbody_text = \"" + Repeat("\u00e9", kMaxDenyTextLength / 2) + "x\"\n",
       "deny[0].body_text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigError error;
    EXPECT_TRUE(ParseText(c.atLimit, &error)) << error.ToString();
    EXPECT_FALSE(ParseText(c.pastLimit, &error));
    // Checking the key proves that the text was refused for the limit under test, and not for some
    // other mistake in it. Inside a deny rule the key carries the rule's index, counted from 0, as
    // in "deny[0].statuses".
    EXPECT_EQ(error.key, c.key);
  }
}

TEST(RepoConfig, RefusalsNameLineAndKey) {
  struct Case {
    const char* text;
    // Counted from 1. It is 0 when there is no place to point at, as when id is missing from the
    // top level altogether.
    int line;
    // Empty when the text is not valid TOML, a repeated key included: the parser stops before
    // there is a key to judge.
    const char* key;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"id = 1\nfoo = 2\n", 2, "foo", "unknown key"},
      {"id = 1\n[http]\ntimeout = 5\nretries = 3\n", 4, "http.retries", "unknown key in [http]"},
      {"id = 1\n[cache]\ntimeout = 5\n", 2, "cache", "unknown key"},
      {"id = \"7\"\n", 1, "id", "expected an integer, found a string"},
      {"id = 1\nkeep_cookies = \"yes\"\n", 2, "keep_cookies", "expected a boolean"},
      {"id = 1\ncache_timeout = 1.5\n", 2, "cache_timeout", "found a floating-point number"},
      {"id = 1\ncookie_urls = \"http://h/\"\n", 2, "cookie_urls", "expected an array of strings"},
      {"id = 1\ncookie_urls = [\n  \"http://h/a\",\n  3,\n]\n", 4, "cookie_urls",
       "found an integer in it"},
      {"id = 1\nhttp = 5\n", 2, "http", "expected a table"},
      {"name = \"x\"\n", 0, "id", "missing"},
      {"id = 0\n", 1, "id", "from 1 to 4294967295"},
      {"id = -3\n", 1, "id", "found -3"},
      {"id = 1\nlogin_url = \"ftp://h/\"\n", 2, "login_url", "http://, https://"},
      {"id = 1\nlogin_url = \"/login\"\n", 2, "login_url", "absolute URL"},
      {"id = 1\nlogin_url = \"http://alice:pw@h/\"\n", 2, "login_url", "user name or password"},
      {"id = 1\nlogin_url = \"http://h/a b\"\n", 2, "login_url", "blank"},
      {"id = 1\nlogin_url = \"http:///x\"\n", 2, "login_url", "no host"},
      {"id = 1\nlogin_url = \"http://h:0/\"\n", 2, "login_url", "port"},
      {"id = 1\nlogin_url = \"http://h:99999/\"\n", 2, "login_url", "port"},
      {"id = 1\nlogin_url = \"http://[::1/\"\n", 2, "login_url", "IPv6"},
      {"id = 1\ncookie_urls = [\"http://h/a\", \"mailto:x\"]\n", 2, "cookie_urls", "absolute"},
      {"id = 1\n[http]\nuser_agent = \"a\\nb\"\n", 3, "http.user_agent", "control"},
      {"id = 1\n[http]\nuser_agent = \"\"\n", 3, "http.user_agent", "empty"},
      {"id = 1\n[proxy]\nport = 8080\n", 2, "proxy.url", "needs url"},
      {"id = 1\n[proxy]\nurl = \"http://u:p@proxy/\"\n", 3, "proxy.url", "proxy.password_file"},
      {"id = 1\n[proxy]\nurl = \"http://proxy\"\nuser = \"svc\"\n", 2, "proxy.password_file",
       "go together"},
      {"id = 1\n[proxy]\nurl = \"http://proxy\"\nuser = \"a:b\"\n", 4, "proxy.user", "':'"},
      {"id = 1\n[tls]\nca_file = \"/nonexistent/ca.pem\"\n", 3, "tls.ca_file", "not a readable"},
      {"id = 1\n[tls]\nverify = false\n", 3, "tls.verify", "accepted: verify_peer"},
      {"id = 1\nkeep_cookies = false\ncred_cookies = true\n", 3, "cred_cookies",
       "needs keep_cookies"},
      {"id = 1\nid = 2\n", 2, "", "not valid TOML"},
      {"id = 1\nlogin_url = \"http://h/\n", 2, "", "not valid TOML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigError error;
    EXPECT_FALSE(ParseText(c.text, &error));
    EXPECT_EQ(error.file, "repo.toml");
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.key, c.key);
    // Looks for a fragment, so the wording around it can change freely, while the part that helps
    // the user to correct the file has to stay.
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
    // One line, always starting with the file.
    std::string line = error.ToString();
    // Matters for values such as the user agent "a\nb", whose TOML escape becomes a real line
    // break: were the value copied as it is into the reason, the message would fall into two
    // lines.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // rfind with position 0 can match only at the very start, which makes it a "starts with" test.
    EXPECT_EQ(line.rfind("repo.toml", 0), 0u) << line;
  }
}

// Covers the four kinds of deny rule. The kind is not written in the file; it follows from which
// of statuses, redirect_to, header or body_text the rule has. The optional keys prefix, login and
// header_value are present in some rules and absent in others, to show both results.
TEST(RepoConfig, OriginsAndDenyRulesFillThePolicy) {
  ConfigError error;
  auto config = ParseText(R"(
id = 5
login_url = "https://intranet.example.com/login"
origins = ["https://files.example.com", "http://intranet.example.com:8080/",
           "HTTPS://[::1]:8443"]

[[deny]]
prefix = "https://intranet.example.com/wiki/"
statuses = [404, 200]

[[deny]]
redirect_to = "https://sso.example.com/authorize"
login = true

[[deny]]
redirect_to = "https://intranet.example.com/no-access"

[[deny]]
header = "X-Access"
header_value = "denied"

[[deny]]
header = "X-Restricted"

[[deny]]
body_text = "Zugriff verweigert é"
)",
                          &error);
  ASSERT_TRUE(config) << error.ToString();
  const QgwHttpReposPolicy* p = config->policy();
  ASSERT_NE(p, nullptr);
  // Origins keep their text but lose a trailing "/", as origins are written.
  ASSERT_EQ(p->numOrigins, 3);
  EXPECT_STREQ(p->origins[0], "https://files.example.com");
  EXPECT_STREQ(p->origins[1], "http://intranet.example.com:8080");
  // The scheme stays in capitals as written: origins are checked and stored, not normalised, so
  // code that compares them has to allow for case.
  EXPECT_STREQ(p->origins[2], "HTTPS://[::1]:8443");
  EXPECT_EQ(config->origins().size(), 3u);

  // Rules keep the order of the file, so r[i] below is the i-th [[deny]] table of the text.
  ASSERT_EQ(p->numRules, 6);
  const QgwHttpDenyRule* r = p->rules;
  EXPECT_EQ(r[0].kind, kDenyRuleStatus);
  EXPECT_STREQ(r[0].urlPrefix, "https://intranet.example.com/wiki/");
  ASSERT_EQ(r[0].numStatuses, 2);
  // The statuses keep their order too: 404 comes before 200, so they are not sorted. A 200 is a
  // legal entry, for sites that answer a refusal with an ordinary page.
  EXPECT_EQ(r[0].statuses[0], 404);
  EXPECT_EQ(r[0].statuses[1], 200);
  // text serves the other three kinds: the redirect target, the header name or the body text. A
  // status rule leaves it null.
  EXPECT_EQ(r[0].text, nullptr);

  EXPECT_EQ(r[1].kind, kDenyRuleRedirect);
  EXPECT_EQ(r[1].urlPrefix, nullptr);  // every document
  EXPECT_STREQ(r[1].text, "https://sso.example.com/authorize");
  EXPECT_EQ(r[1].isLogin, 1);
  // A rule of another kind has a null array together with a count of 0, so a loop over numStatuses
  // never touches the pointer.
  EXPECT_EQ(r[1].statuses, nullptr);
  EXPECT_EQ(r[1].numStatuses, 0);

  EXPECT_EQ(r[2].kind, kDenyRuleRedirect);
  // This rule has no login key, and a missing login counts as false: the redirect means "no
  // access" and not "sign in first".
  EXPECT_EQ(r[2].isLogin, 0);

  EXPECT_EQ(r[3].kind, kDenyRuleHeader);
  EXPECT_STREQ(r[3].text, "X-Access");
  EXPECT_STREQ(r[3].value, "denied");
  EXPECT_EQ(r[4].kind, kDenyRuleHeader);
  EXPECT_EQ(r[4].value, nullptr);  // any value

  EXPECT_EQ(r[5].kind, kDenyRuleBody);
  // The letter é of the file is kept as its two UTF-8 bytes, C3 A9; the text is neither converted
  // nor folded.
  EXPECT_STREQ(r[5].text, "Zugriff verweigert \xc3\xa9");
  EXPECT_EQ(r[5].value, nullptr);
}

// Empty arrays must have the same effect as missing keys: a null policy, not a policy with zero
// counts. Callers of policy() therefore have to expect null from a valid configuration.
TEST(RepoConfig, NoOriginsAndNoRulesMeanNoPolicy) {
  for (const char* text : {"id = 1\n", "id = 1\norigins = []\ndeny = []\n"}) {
    SCOPED_TRACE(text);
    ConfigError error;
    auto config = ParseText(text, &error);
    ASSERT_TRUE(config) << error.ToString();
    EXPECT_EQ(config->policy(), nullptr);
  }
}

TEST(RepoConfig, OriginAndDenyRuleRefusals) {
  struct Case {
    const char* name;
    const char* text;  // after "id = 1\n"
    int line;          // of the whole file
    const char* key;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"origin with a path", "origins = [\"https://h/docs\"]\n", 2, "origins", "without a path"},
      {"origin with a query", "origins = [\"https://h?x=1\"]\n", 2, "origins", "query"},
      {"origin with a fragment", "origins = [\"https://h/#top\"]\n", 2, "origins", "fragment"},
      {"origin with user info", "origins = [\"https://alice@h\"]\n", 2, "origins",
       "user name or password"},
      {"origin of another scheme", "origins = [\"ftp://h\"]\n", 2, "origins", "https://"},
      {"origin without a host", "origins = [\"https://:443\"]\n", 2, "origins", "no host"},
      {"origin with a bad port", "origins = [\"https://h:70000\"]\n", 2, "origins", "port"},
      {"origins not strings", "origins = [\"https://h\",\n  7]\n", 3, "origins",
       "found an integer in it"},
      {"origins a string", "origins = \"https://h\"\n", 2, "origins",
       "expected an array of strings"},
      {"deny as a table", "[deny]\nstatuses = [404]\n", 2, "deny", "expected an array of tables"},
      {"deny of numbers", "deny = [3]\n", 2, "deny", "found an integer in it"},
      {"no kind", "[[deny]]\nprefix = \"https://h/\"\n", 2, "deny[0]", "needs one of statuses"},
      {"unknown kind", "[[deny]]\ncookie = \"sid\"\n", 3, "deny[0].cookie",
       "unknown key in deny[0] (accepted: prefix, statuses"},
      {"two kinds", "[[deny]]\nstatuses = [404]\nheader = \"X-Denied\"\n", 4, "deny[0].header",
       "statuses and header exclude each other"},
      {"two kinds in the second rule",
       "[[deny]]\nstatuses = [404]\n[[deny]]\nredirect_to = \"https://h/login\"\n"
       "body_text = \"Sign in\"\n",
       6, "deny[1].body_text", "redirect_to and body_text exclude each other"},
      {"login without redirect_to", "[[deny]]\nstatuses = [302]\nlogin = true\n", 4,
       "deny[0].login", "needs redirect_to"},
      {"header_value without header", "[[deny]]\nbody_text = \"x\"\nheader_value = \"y\"\n", 4,
       "deny[0].header_value", "needs header"},
      {"empty statuses", "[[deny]]\nstatuses = []\n", 3, "deny[0].statuses", "denies nothing"},
      {"status not a number", "[[deny]]\nstatuses = [\"403\"]\n", 3, "deny[0].statuses",
       "expected an array of integers, found a string"},
      {"status out of range", "[[deny]]\nstatuses = [404, 1000]\n", 3, "deny[0].statuses",
       "from 100 to 599, found 1000"},
      {"statuses not an array", "[[deny]]\nstatuses = 403\n", 3, "deny[0].statuses",
       "expected an array of integers"},
      {"redirect_to not a URL", "[[deny]]\nredirect_to = \"/login\"\n", 3, "deny[0].redirect_to",
       "absolute URL"},
      {"redirect_to with user info", "[[deny]]\nredirect_to = \"https://u:p@h/\"\n", 3,
       "deny[0].redirect_to", "user name or password"},
      {"prefix not a URL", "[[deny]]\nprefix = \"/private/\"\nstatuses = [404]\n", 3,
       "deny[0].prefix", "absolute URL"},
      {"empty prefix", "[[deny]]\nprefix = \"\"\nstatuses = [404]\n", 3, "deny[0].prefix", "empty"},
      {"header with a colon", "[[deny]]\nheader = \"X-Denied:\"\n", 3, "deny[0].header",
       "header name"},
      {"header with a blank", "[[deny]]\nheader = \"X Denied\"\n", 3, "deny[0].header",
       "header name"},
      {"empty header", "[[deny]]\nheader = \"\"\n", 3, "deny[0].header", "empty"},
      {"header value with a line end",
       "[[deny]]\nheader = \"X-Denied\"\nheader_value = \"a\\r\\nSet-Cookie: x\"\n", 4,
       "deny[0].header_value", "control"},
      {"empty body text", "[[deny]]\nbody_text = \"\"\n", 3, "deny[0].body_text", "empty"},
      {"body text with a control character", "[[deny]]\nbody_text = \"a\\u0007b\"\n", 3,
       "deny[0].body_text", "control"},
      {"login not a boolean", "[[deny]]\nredirect_to = \"https://h/\"\nlogin = \"yes\"\n", 4,
       "deny[0].login", "expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigError error;
    EXPECT_FALSE(ParseText(std::string("id = 1\n") + c.text, &error));
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.key, c.key);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
    std::string line = error.ToString();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.rfind("repo.toml:" + std::to_string(c.line) + ":", 0), 0u) << line;
  }
}

// Uses an id that no other test registers, because it calls Register and the registry is shared by
// the whole process. The text has neither origins nor deny rules, so the policy here exists
// because of the limits and the login form alone.
TEST(RepoConfig, InFlightLimitsBudgetAndFormLoginFillThePolicy) {
  ConfigError error;
  auto config = ParseText(R"(
id = 4545
max_in_flight = 4
max_per_origin = 2
check_budget_ms = 1500

[form_login]
form_url = "https://intranet.example.com/login.html"
form_name = "signin"
user_field = "j_username"
password_field = "j_password"
domain_field = "realm"
success = "page"
success_url = "https://intranet.example.com/me"
action_origins = ["https://sso.example.com/", "http://intranet.example.com:8080"]

[form_login.fields]
lang = "de"
remember = ""
)",
                          &error);
  ASSERT_TRUE(config) << error.ToString();
  const QgwHttpReposPolicy* p = config->policy();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->maxInFlight, 4u);
  EXPECT_EQ(p->maxPerOrigin, 2u);
  EXPECT_EQ(p->checkBudgetMs, 1500u);
  EXPECT_EQ(p->numOrigins, 0);
  EXPECT_EQ(p->numRules, 0);
  const QgwHttpFormLogin* f = p->formLogin;
  ASSERT_NE(f, nullptr);
  // formLogin() and the policy must give the same object, not two equal copies, so that nothing
  // can differ between them.
  EXPECT_EQ(f, config->formLogin());
  EXPECT_STREQ(f->formUrl, "https://intranet.example.com/login.html");
  EXPECT_STREQ(f->formName, "signin");
  EXPECT_STREQ(f->userField, "j_username");
  EXPECT_STREQ(f->passwordField, "j_password");
  EXPECT_STREQ(f->domainField, "realm");
  EXPECT_EQ(f->success, kFormSuccessPage);
  EXPECT_STREQ(f->successUrl, "https://intranet.example.com/me");
  // "lang" before "remember" is the order of the file and the alphabetical order as well, so the
  // checks below hold for either.
  ASSERT_EQ(f->numFields, 2);
  EXPECT_STREQ(f->fields[0].name, "lang");
  EXPECT_STREQ(f->fields[0].value, "de");
  EXPECT_STREQ(f->fields[1].name, "remember");
  EXPECT_STREQ(f->fields[1].value, "");  // posted empty, not left out
  // Action origins are written as origins are: without the trailing "/".
  ASSERT_EQ(f->numActionOrigins, 2);
  EXPECT_STREQ(f->actionOrigins[0], "https://sso.example.com");
  EXPECT_STREQ(f->actionOrigins[1], "http://intranet.example.com:8080");

  // The module finds the same record, form included, through the host runtime.
  ASSERT_TRUE(config->Register(&error)) << error.ToString();
  const QgwHttpReposPolicy* seen = QgwHttpReposGetPolicy(config->data());
  // Compares addresses. The runtime returns the policy owned by the configuration, so it is valid
  // just as long as that configuration lives.
  ASSERT_EQ(seen, p);
  EXPECT_EQ(seen->formLogin, f);
}

// The text has the three keys a login form cannot do without: form_url, user_field and
// password_field. Whatever else the form can hold must come out as null, 0 or the default success
// rule.
TEST(RepoConfig, FormLoginDefaults) {
  ConfigError error;
  auto config = ParseText(
      "id = 1\n[form_login]\nform_url = \"http://h/login\"\nuser_field = \"u\"\n"
      "password_field = \"p\"\n",
      &error);
  ASSERT_TRUE(config) << error.ToString();
  const QgwHttpReposPolicy* p = config->policy();
  ASSERT_NE(p, nullptr);
  // 0: the module's own defaults (16 in flight, 16 per origin, 5000 ms).
  EXPECT_EQ(p->maxInFlight, 0u);
  EXPECT_EQ(p->maxPerOrigin, 0u);
  EXPECT_EQ(p->checkBudgetMs, 0u);
  const QgwHttpFormLogin* f = p->formLogin;
  ASSERT_NE(f, nullptr);
  EXPECT_STREQ(f->formUrl, "http://h/login");
  EXPECT_EQ(f->formName, nullptr);
  EXPECT_EQ(f->domainField, nullptr);
  EXPECT_EQ(f->fields, nullptr);
  EXPECT_EQ(f->numFields, 0);
  // Without a success key the rule is "not_form", the one that needs no success_url.
  EXPECT_EQ(f->success, kFormSuccessNotForm);
  EXPECT_EQ(f->successUrl, nullptr);
  EXPECT_EQ(f->actionOrigins, nullptr);
  EXPECT_EQ(f->numActionOrigins, 0);
}

// Guards the decision whether there is a policy at all. If a key were forgotten in that decision,
// a file with that key alone would get a null policy and the setting would be lost without an
// error. The numbers also check that setting one limit leaves the other two at 0.
TEST(RepoConfig, EveryPolicyKeyAloneMakesAPolicy) {
  struct Case {
    const char* text;  // after "id = 1\n"
    uint32_t maxInFlight;
    uint32_t maxPerOrigin;
    uint32_t checkBudgetMs;
    bool form;
  } cases[] = {
      {"max_in_flight = 1\n", 1, 0, 0, false},
      {"max_per_origin = 256\n", 0, 256, 0, false},
      {"check_budget_ms = 600000\n", 0, 0, 600000, false},
      {"[form_login]\nform_url = \"https://h/\"\nuser_field = \"u\"\npassword_field = \"p\"\n", 0,
       0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ConfigError error;
    auto config = ParseText(std::string("id = 1\n") + c.text, &error);
    ASSERT_TRUE(config) << error.ToString();
    const QgwHttpReposPolicy* p = config->policy();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->maxInFlight, c.maxInFlight);
    EXPECT_EQ(p->maxPerOrigin, c.maxPerOrigin);
    EXPECT_EQ(p->checkBudgetMs, c.checkBudgetMs);
    EXPECT_EQ(p->formLogin != nullptr, c.form);
    // Both sides are null in the cases without a form, so formLogin() has to follow the policy
    // there too.
    EXPECT_EQ(config->formLogin(), p->formLogin);
  }
}

// A login form with `extra` lines added to its table.
std::string Form(const std::string& extra) {
  return "id = 1\n[form_login]\nform_url = \"https://h/login\"\nuser_field = \"u\"\n"
         "password_field = \"p\"\n" +
         extra;
}

// The names f0, f1 and so on differ because TOML refuses a repeated key. They also avoid "u" and
// "p", the credential inputs in Form, which a fixed field may not name. The text opens its own
// table, so it goes at the end of what is passed to Form.
std::string FormFieldsOf(size_t n) {
  std::string s = "[form_login.fields]\n";
  for (size_t i = 0; i < n; ++i) s += "f" + std::to_string(i) + " = \"v\"\n";
  return s;
}

// Distinct hosts a0.example, a1.example and so on, as in Origins. The line must stand inside the
// [form_login] table, which it does when passed to Form.
std::string ActionOrigins(size_t n) {
  std::string s = "action_origins = [";
  for (size_t i = 0; i < n; ++i) {
    s += (i ? ", " : "") + std::string("\"https://a") + std::to_string(i) + ".example\"";
  }
  return s + "]\n";
}

// The three numeric limits are tried at both ends. Their low ends show that a written 0 is
// refused, although 0 in the record means the module's default: the way to ask for the default is
// to leave the key out. The user_field case writes its table by hand, because Form already sets
// that key and a second one would be a TOML error.
TEST(RepoConfig, PolicyLimitsAcceptNAndRefuseNPlusOne) {
  // Exactly as long as a form text may be; adding one "x" crosses the limit. It consists of
  // letters alone, so it can also stand unquoted as a TOML key in the field name case.
  const std::string longText(kMaxFormTextLength, 'x');
  struct Case {
    const char* name;
    std::string atLimit;
    std::string pastLimit;
    // A std::string here, not a char pointer, because one expected key is put together at run
    // time: a field name that is too long is still named in full in the error.
    std::string key;
  } cases[] = {
      {"max_in_flight high", "id = 1\nmax_in_flight = 256\n", "id = 1\nmax_in_flight = 257\n",
       "max_in_flight"},
      {"max_in_flight low", "id = 1\nmax_in_flight = 1\n", "id = 1\nmax_in_flight = 0\n",
       "max_in_flight"},
      {"max_per_origin high", "id = 1\nmax_per_origin = 256\n", "id = 1\nmax_per_origin = 257\n",
       "max_per_origin"},
      {"max_per_origin low", "id = 1\nmax_per_origin = 1\n", "id = 1\nmax_per_origin = 0\n",
       "max_per_origin"},
      {"check_budget_ms high", "id = 1\ncheck_budget_ms = 600000\n",
       "id = 1\ncheck_budget_ms = 600001\n", "check_budget_ms"},
      {"check_budget_ms low", "id = 1\ncheck_budget_ms = 100\n", "id = 1\ncheck_budget_ms = 99\n",
       "check_budget_ms"},
      {"fixed fields count", Form(FormFieldsOf(kMaxFormFields)),
       Form(FormFieldsOf(kMaxFormFields + 1)), "form_login.fields"},
      {"action origins count", Form(ActionOrigins(kMaxOrigins)),
       Form(ActionOrigins(kMaxOrigins + 1)), "form_login.action_origins"},
      {"form_name length", Form("form_name = \"" + longText + "\"\n"),
       Form("form_name = \"" + longText + "x\"\n"), "form_login.form_name"},
      {"user_field length",
       "id = 1\n[form_login]\nform_url = \"https://h/\"\npassword_field = \"p\"\nuser_field = \"" +
           longText + "\"\n",
       "id = 1\n[form_login]\nform_url = \"https://h/\"\npassword_field = \"p\"\nuser_field = \"" +
           longText + "x\"\n",
       "form_login.user_field"},
      {"field name length", Form("[form_login.fields]\n" + longText + " = \"v\"\n"),
       Form("[form_login.fields]\n" + longText + "x = \"v\"\n"),
       "form_login.fields." + longText + "x"},
      // Counted in bytes, as they are posted. U+00E9 is two of them.
      {"field value length",
       Form("[form_login.fields]\nf = \"" + Repeat("\u00e9", kMaxFormTextLength / 2) + "\"\n"),
       Form("[form_login.fields]\nf = \"" + Repeat("\u00e9", kMaxFormTextLength / 2) + "x\"\n"),
       "form_login.fields.f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigError error;
    EXPECT_TRUE(ParseText(c.atLimit, &error)) << error.ToString();
    EXPECT_FALSE(ParseText(c.pastLimit, &error));
    // Shows that the limit under test caused the refusal; for a fixed field the key goes down to
    // the field's own name.
    EXPECT_EQ(error.key, c.key);
  }
}

TEST(RepoConfig, PolicyKeyAndFormLoginRefusals) {
  const char* const kFormStart =
      "[form_login]\nform_url = \"https://h/login\"\nuser_field = \"u\"\npassword_field = \"p\"\n";
  struct Case {
    const char* name;
    std::string text;  // after "id = 1\n"
    int line;          // of the whole file; 0: the key as a whole
    const char* key;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"max_in_flight a string", "max_in_flight = \"8\"\n", 2, "max_in_flight",
       "expected an integer, found a string"},
      {"check_budget_ms a float", "check_budget_ms = 2.5\n", 2, "check_budget_ms",
       "found a floating-point number"},
      {"max_per_origin negative", "max_per_origin = -1\n", 2, "max_per_origin", "from 1 to 256"},
      {"form_login not a table", "form_login = \"https://h/login\"\n", 2, "form_login",
       "expected a table"},
      {"no form_url", "[form_login]\nuser_field = \"u\"\npassword_field = \"p\"\n", 2,
       "form_login.form_url", "needs form_url"},
      {"no user_field", "[form_login]\nform_url = \"https://h/\"\npassword_field = \"p\"\n", 2,
       "form_login.user_field", "needs user_field"},
      {"no password_field", "[form_login]\nform_url = \"https://h/\"\nuser_field = \"u\"\n", 2,
       "form_login.password_field", "needs password_field"},
      {"unknown key", std::string(kFormStart) + "method = \"post\"\n", 6, "form_login.method",
       "unknown key in [form_login] (accepted: form_url, form_name"},
      {"form_url relative",
       "[form_login]\nform_url = \"/login\"\nuser_field = \"u\"\npassword_field = \"p\"\n", 3,
       "form_login.form_url", "absolute URL"},
      {"form_url of another scheme",
       "[form_login]\nform_url = \"ftp://h/\"\nuser_field = \"u\"\npassword_field = \"p\"\n", 3,
       "form_login.form_url", "https://"},
      {"form_url with user info",
       "[form_login]\nform_url = \"https://a:b@h/\"\nuser_field = \"u\"\npassword_field = \"p\"\n",
       3, "form_login.form_url", "user name or password"},
      {"empty form_name", std::string(kFormStart) + "form_name = \"\"\n", 6, "form_login.form_name",
       "empty"},
      {"user_field with a line end",
       "[form_login]\nform_url = \"https://h/\"\nuser_field = \"u\\n\"\npassword_field = \"p\"\n",
       4, "form_login.user_field", "control"},
      {"password_field a number",
       "[form_login]\nform_url = \"https://h/\"\nuser_field = \"u\"\npassword_field = 3\n", 5,
       "form_login.password_field", "expected a string, found an integer"},
      {"password field is the user field",
       "[form_login]\nform_url = \"https://h/\"\nuser_field = \"u\"\npassword_field = \"u\"\n", 5,
       "form_login.password_field", "must be different"},
      {"domain field is the password field", std::string(kFormStart) + "domain_field = \"p\"\n", 6,
       "form_login.domain_field", "an input of its own"},
      {"unknown success", std::string(kFormStart) + "success = \"redirect\"\n", 6,
       "form_login.success", "expected \"not_form\""},
      {"success page without success_url", std::string(kFormStart) + "success = \"page\"\n", 6,
       "form_login.success_url", "needs success_url"},
      {"success_url without page", std::string(kFormStart) + "success_url = \"https://h/me\"\n", 6,
       "form_login.success_url", "needs success = \"page\""},
      {"success_url with not_form",
       std::string(kFormStart) + "success = \"not_form\"\nsuccess_url = \"https://h/me\"\n", 7,
       "form_login.success_url", "needs success = \"page\""},
      {"success_url relative",
       std::string(kFormStart) + "success = \"page\"\nsuccess_url = \"/me\"\n", 7,
       "form_login.success_url", "absolute URL"},
      {"action origin with a path",
       std::string(kFormStart) + "action_origins = [\"https://sso.example.com/login\"]\n", 6,
       "form_login.action_origins", "without a path"},
      {"action origins a string", std::string(kFormStart) + "action_origins = \"https://s\"\n", 6,
       "form_login.action_origins", "expected an array of strings"},
      {"fields an array", std::string(kFormStart) + "fields = [\"lang\"]\n", 6, "form_login.fields",
       "expected a table"},
      {"fixed field value a number", std::string(kFormStart) + "[form_login.fields]\nlang = 1\n", 7,
       "form_login.fields.lang", "expected a string, found an integer"},
      {"fixed field value with a control character",
       std::string(kFormStart) + "[form_login.fields]\ntoken = \"a\\u0001b\"\n", 7,
       "form_login.fields.token", "control"},
      {"empty fixed field name", std::string(kFormStart) + "[form_login.fields]\n\"\" = \"v\"\n", 7,
       "form_login.fields", "cannot be empty"},
      // The credential's values are never replaced by configuration text.
      {"fixed field names the password field",
       std::string(kFormStart) + "[form_login.fields]\np = \"hunter2\"\n", 7, "form_login.fields.p",
       "from the user's credential"},
      {"fixed field names the user field",
       std::string(kFormStart) + "[form_login.fields]\nu = \"svc\"\n", 7, "form_login.fields.u",
       "from the user's credential"},
      {"fixed field names the domain field",
       std::string(kFormStart) + "domain_field = \"d\"\n[form_login.fields]\nd = \"CORP\"\n", 8,
       "form_login.fields.d", "from the user's credential"},
      {"form login without a cookie store", "keep_cookies = false\n" + std::string(kFormStart), 3,
       "form_login", "needs keep_cookies"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigError error;
    EXPECT_FALSE(ParseText("id = 1\n" + c.text, &error));
    EXPECT_EQ(error.file, "repo.toml");
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.key, c.key);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
    std::string line = error.ToString();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.rfind("repo.toml:" + std::to_string(c.line) + ":", 0), 0u) << line;
  }
}

TEST(RepoConfig, FixedFieldValuesStayOutOfErrors) {
  // A fixed field may hold a site's token: a refusal names the key, never the value.
  const std::string token = "t0ken-0f-the-site";
  // Two different refusals of the same field: the first value ends in an escape for a control
  // character, the second is longer than the limit by the 17 bytes of the token. Both messages
  // could be tempted to quote the value, so a new check on field values belongs in this list.
  for (const std::string& value :
       {token + "\\u0007", token + std::string(kMaxFormTextLength, 'x')}) {
    // Labels the case with what follows the token, up to 8 characters: the escape or a run of "x".
    SCOPED_TRACE(value.substr(token.size(), 8));
    ConfigError error;
    EXPECT_FALSE(ParseText(Form("[form_login.fields]\ntoken = \"" + value + "\"\n"), &error));
    EXPECT_EQ(error.key, "form_login.fields.token");
    // Searches the finished message and not just the reason, so the token may not turn up in any
    // part of it.
    EXPECT_EQ(error.ToString().find(token), std::string::npos) << error.ToString();
  }
}

// Fixes the form "file:line:column: key: reason", which other tests here rely on when they check
// how a message starts.
TEST(RepoConfig, ErrorLineFormat) {
  ConfigError e;
  e.file = "r.toml";
  e.line = 4;
  e.column = 3;
  e.key = "http.timeout";
  e.reason = "expected an integer";
  EXPECT_EQ(e.ToString(), "r.toml:4:3: http.timeout: expected an integer");
  e.line = 0;
  e.key.clear();
  EXPECT_EQ(e.ToString(), "r.toml: expected an integer");
}

// Checks permission bits and content together. Modes 0600 and 0400 pass; a single read bit for
// group (0640) or others (0604) is enough for a refusal. The limit applies to the password alone:
// at the limit the joined setting is four bytes longer, for "svc:", and is still accepted. The
// past-limit content ends in the secret so that the search for it in the message has something to
// find.
TEST(RepoConfig, ProxyPasswordFileMustBeTheOwnersAndStaysOutOfErrors) {
  TempDir dir;
  const std::string secret = "pr0xy-pa55";
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    bool ok;
    const char* reason;
  } cases[] = {
      {"owner only", secret + "\n", 0600, true, ""},
      {"CRLF line end", secret + "\r\n", 0400, true, ""},
      {"group readable", secret + "\n", 0640, false, "chmod 600"},
      {"world readable", secret + "\n", 0604, false, "chmod 600"},
      {"empty", "", 0600, false, "holds no password"},
      {"two lines", secret + "\nmore\n", 0600, false, "one line"},
      {"at limit", std::string(kMaxProxyCredentialLength, 'p'), 0600, true, ""},
      {"past limit", std::string(kMaxProxyCredentialLength + 1, 'p') + secret, 0600, false,
       "at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same name serves all cases, because the configuration text below refers to "pass".
    std::string file = dir.Write("pass", c.content, c.mode);
    ConfigError error;
    auto config = RepoConfig::Parse(
        "id = 1\n[proxy]\nurl = \"http://proxy:3128\"\nuser = \"svc\"\npassword_file = \"pass\"\n",
        "repo.toml", dir.path(), &error);
    // The cast is needed because unique_ptr converts to bool only explicitly, which EXPECT_EQ does
    // not do by itself.
    EXPECT_EQ(static_cast<bool>(config), c.ok) << error.ToString();
    if (c.ok) {
      std::string expected = "svc:" + c.content;
      // Works out the expected setting by removing the line end from the content:
      // "svc:pr0xy-pa55\r\n" loses "\n" and then "\r". Content without a line end, as in the case
      // at the limit, stays as it is.
      while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
      }
      EXPECT_EQ(Str(config->data()->settingProxyUser), expected);
    } else {
      EXPECT_EQ(error.key, "proxy.password_file");
      EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
      // Applies to each refused file, whatever the reason: the message may name the key and the
      // rule but not what the file holds.
      EXPECT_EQ(error.ToString().find(secret), std::string::npos);
    }
    // Removes the file before the next round writes the same name. After the 0400 case an ordinary
    // user could not open it for writing, and the next case would then read the old content.
    unlink(file.c_str());
  }
}

// The CA file is given as a bare name and lies in the temporary folder, not in the directory the
// test runs in. Finding it proves that Load takes the folder of the configuration file as base
// directory.
TEST(RepoConfig, LoadReadsAFileAndResolvesPathsBesideIt) {
  TempDir dir;
  std::string ca = dir.Write("ca.pem", "x");
  std::string file = dir.Write("repo.toml", "id = 3\n[tls]\nca_file = \"ca.pem\"\n");
  ConfigError error;
  auto config = RepoConfig::Load(file, &error);
  ASSERT_TRUE(config) << error.ToString();
  EXPECT_EQ(std::string(Str(config->data()->settingCaFile)), ca);
  EXPECT_EQ(config->sourceFile(), file);

  // A type error names the file as given.
  std::string bad = dir.Write("bad.toml", "id = 3\ncache_timeout = \"long\"\n");
  EXPECT_FALSE(RepoConfig::Load(bad, &error));
  EXPECT_EQ(error.ToString().rfind(bad + ":2:", 0), 0u) << error.ToString();
}

TEST(RepoConfig, LoadRefusesMissingDirectoryAndOversizedFiles) {
  TempDir dir;
  // Seven bytes of text followed by ten-byte comment lines. A limit of 100 would give 10 lines and
  // 107 bytes, which is past it. The division drops the remainder, so the file exceeds the limit
  // as long as kMaxConfigFileBytes modulo 10 is below 7; with 108 it would be 107 bytes and fit.
  // Keep that in mind when changing the constant.
  std::string big =
      dir.Write("big.toml", "id = 1\n" + Repeat("# padding\n", kMaxConfigFileBytes / 10));
  std::string atLimit = dir.Write("limit.toml", "id = 1\n");
  // Here truncate lengthens the file to exactly the limit. The expected answer "not valid TOML"
  // shows that the file passed the size check and reached the parser; a check that is off by one
  // would say "larger than" instead.
  truncate(atLimit.c_str(), kMaxConfigFileBytes);  // the rest are NUL bytes: invalid TOML
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"missing", dir.path() + "/none.toml", "cannot open"},
      {"directory", dir.path(), "not a regular file"},
      {"past the size limit", big, "larger than"},
      {"at the size limit is read", atLimit, "not valid TOML"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigError error;
    EXPECT_FALSE(RepoConfig::Load(c.path, &error));
    // The error names the path exactly as it was passed in, even when nothing could be opened
    // there.
    EXPECT_EQ(error.file, c.path);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
  }
}

// Keeps the shipped example valid when the loader's rules change. The numbers below describe that
// file, so editing its id, cookie URLs, origins or deny rules means changing them too.
TEST(RepoConfig, TheCommentedExampleLoads) {
  ConfigError error;
  // The macro expands to a string literal, which the compiler joins with the path after it; the
  // test thus does not depend on the current directory.
  auto config = RepoConfig::Load(GWHOST_SOURCE_DIR "/examples/repository.toml", &error);
  ASSERT_TRUE(config) << error.ToString();
  EXPECT_EQ(config->id(), 7u);
  EXPECT_EQ(config->data()->numCookieUrls, 1);
  ASSERT_NE(config->policy(), nullptr);
  EXPECT_EQ(config->policy()->numOrigins, 1);
  EXPECT_EQ(config->policy()->numRules, 2);
}

// Two configurations with the same id can both be parsed; the clash appears when the second one
// registers. The registry is shared by the process, so the test uses an id of its own and destroys
// what it registered.
TEST(RepoConfig, RegisterMakesTheRecordFindableByIdUntilDestroyed) {
  ConfigError error;
  auto first = ParseText("id = 4242\n", &error);
  auto second = ParseText("id = 4242\n", &error);
  ASSERT_TRUE(first && second);
  // Parsing alone must not publish the record.
  EXPECT_EQ(QHostReposLookup(4242), nullptr);
  ASSERT_TRUE(first->Register(&error)) << error.ToString();
  EXPECT_TRUE(first->registered());
  EXPECT_EQ(QHostReposLookup(4242), first->data());
  // A second configuration claiming the same id is refused and leaves the first in place.
  EXPECT_FALSE(second->Register(&error));
  EXPECT_EQ(error.key, "id");
  EXPECT_NE(error.reason.find("already configured"), std::string::npos);
  // Destroying a configuration that never got the id must not remove the entry of the one that
  // holds it. A destructor that unregistered by id without checking registered() would fail on the
  // next line.
  second.reset();
  EXPECT_EQ(QHostReposLookup(4242), first->data());
  first.reset();
  EXPECT_EQ(QHostReposLookup(4242), nullptr);
}

// Follows the policy, which the runtime finds by the address of the record, while the record
// itself is found by id. Both entries appear with Register and must both be gone once the object
// is destroyed.
TEST(RepoConfig, RegisterHandsThePolicyToTheRuntimeUntilDestroyed) {
  const std::string withPolicy =
      "id = 4343\norigins = [\"https://files.example.com\"]\n[[deny]]\nstatuses = [404]\n";
  ConfigError error;
  auto config = ParseText(withPolicy, &error);
  ASSERT_TRUE(config) << error.ToString();
  const QgwHttpReposAppData* record = config->data();
  EXPECT_EQ(QgwHttpReposGetPolicy(record), nullptr);  // not before Register
  ASSERT_TRUE(config->Register(&error)) << error.ToString();
  const QgwHttpReposPolicy* seen = QgwHttpReposGetPolicy(record);
  // The same address, not a copy: the origins and rules read below still belong to the
  // configuration.
  ASSERT_EQ(seen, config->policy());
  EXPECT_STREQ(seen->origins[0], "https://files.example.com");
  EXPECT_EQ(seen->rules[0].statuses[0], 404);
  // Registering again changes nothing.
  ASSERT_TRUE(config->Register(&error));
  EXPECT_EQ(QgwHttpReposGetPolicy(record), config->policy());

  // A configuration whose id is taken leaves no policy behind.
  auto clash = ParseText(withPolicy, &error);
  ASSERT_TRUE(clash);
  EXPECT_FALSE(clash->Register(&error));
  // Looks under the refused object's own record. Had Register handed over the policy before
  // finding the id taken, and not withdrawn it, an entry would be left here that points into an
  // object about to be destroyed.
  EXPECT_EQ(QgwHttpReposGetPolicy(clash->data()), nullptr);
  EXPECT_EQ(QgwHttpReposGetPolicy(record), config->policy());

  // The record's address is only a key here: it is not read after the object is gone.
  config.reset();
  EXPECT_EQ(QgwHttpReposGetPolicy(record), nullptr);
  EXPECT_EQ(QHostReposLookup(4343), nullptr);

  // Without origins or rules nothing is handed over.
  auto plain = ParseText("id = 4344\n", &error);
  // The && keeps Register from being called on a null pointer if parsing failed. Registration
  // itself has to succeed without a policy.
  ASSERT_TRUE(plain && plain->Register(&error));
  EXPECT_EQ(QgwHttpReposGetPolicy(plain->data()), nullptr);
}

}  // namespace
}  // namespace gwhost
