// Repository configuration loader: the record it fills, defaults, limits at n and n+1, refusals
// naming file, line and key, proxy password file rules, registration.
#include "tools/gwhost/repo_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "hostrt/repos_registry.h"
#include "http/acl_tree.h"
#include "http/strings_tree.h"

namespace gwhost {
namespace {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/gwhost-config-XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr) path_.clear();
  }
  ~TempDir() {
    if (!path_.empty()) system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

std::unique_ptr<RepoConfig> ParseText(const std::string& text, ConfigError* error,
                                      const std::string& baseDir = ".") {
  return RepoConfig::Parse(text, "repo.toml", baseDir, error);
}

const char* Str(QWord w) { return reinterpret_cast<const char*>(w); }

TEST(RepoConfig, FillsEveryFieldOfTheRecord) {
  TempDir dir;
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
  EXPECT_STREQ(Str(d->settingProxyUser), "svc:s3cret");
  EXPECT_EQ(d->settingTlsFlags, static_cast<QWord>(kHttpTlsNoVerifyPeer | kHttpTlsNoVerifyHost));
  EXPECT_EQ(std::string(Str(d->settingCaFile)), ca);
  ASSERT_NE(d->stringsTree, nullptr);
  ASSERT_NE(d->aclTree, nullptr);
  // The trees are ready for use (Init'ed).
  const unsigned char* text = reinterpret_cast<const unsigned char*>("/docs");
  const unsigned char* copy = d->stringsTree->AddString(nullptr, text);
  EXPECT_EQ(d->stringsTree->GetString(nullptr, text), copy);
  EXPECT_NE(d->aclTree->AddEntry(nullptr, text), nullptr);
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigError error;
    EXPECT_TRUE(ParseText(c.atLimit, &error)) << error.ToString();
    EXPECT_FALSE(ParseText(c.pastLimit, &error));
    EXPECT_EQ(error.key, c.key);
  }
}

TEST(RepoConfig, RefusalsNameLineAndKey) {
  struct Case {
    const char* text;
    int line;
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
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
    // One line, always starting with the file.
    std::string line = error.ToString();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.rfind("repo.toml", 0), 0u) << line;
  }
}

TEST(RepoConfig, ErrorLineFormat) {
  ConfigError e;
  e.file = "r.toml";
  e.line = 4;
  e.column = 3;
  e.key = "http.timeout";
  e.reason = "expected an integer";
  EXPECT_EQ(e.ToString(), "r.toml:4:3: key 'http.timeout': expected an integer");
  e.line = 0;
  e.key.clear();
  EXPECT_EQ(e.ToString(), "r.toml: expected an integer");
}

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
    std::string file = dir.Write("pass", c.content, c.mode);
    ConfigError error;
    auto config = RepoConfig::Parse(
        "id = 1\n[proxy]\nurl = \"http://proxy:3128\"\nuser = \"svc\"\npassword_file = \"pass\"\n",
        "repo.toml", dir.path(), &error);
    EXPECT_EQ(static_cast<bool>(config), c.ok) << error.ToString();
    if (c.ok) {
      std::string expected = "svc:" + c.content;
      while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) {
        expected.pop_back();
      }
      EXPECT_EQ(Str(config->data()->settingProxyUser), expected);
    } else {
      EXPECT_EQ(error.key, "proxy.password_file");
      EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
      EXPECT_EQ(error.ToString().find(secret), std::string::npos);
    }
    unlink(file.c_str());
  }
}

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
  std::string big =
      dir.Write("big.toml", "id = 1\n" + Repeat("# padding\n", kMaxConfigFileBytes / 10));
  std::string atLimit = dir.Write("limit.toml", "id = 1\n");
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
    EXPECT_EQ(error.file, c.path);
    EXPECT_NE(error.reason.find(c.reason), std::string::npos) << error.reason;
  }
}

TEST(RepoConfig, TheCommentedExampleLoads) {
  ConfigError error;
  auto config = RepoConfig::Load(GWHOST_SOURCE_DIR "/examples/repository.toml", &error);
  ASSERT_TRUE(config) << error.ToString();
  EXPECT_EQ(config->id(), 7u);
  EXPECT_EQ(config->data()->numCookieUrls, 1);
}

TEST(RepoConfig, RegisterMakesTheRecordFindableByIdUntilDestroyed) {
  ConfigError error;
  auto first = ParseText("id = 4242\n", &error);
  auto second = ParseText("id = 4242\n", &error);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(QHostReposLookup(4242), nullptr);
  ASSERT_TRUE(first->Register(&error)) << error.ToString();
  EXPECT_TRUE(first->registered());
  EXPECT_EQ(QHostReposLookup(4242), first->data());
  // A second configuration claiming the same id is refused and leaves the first in place.
  EXPECT_FALSE(second->Register(&error));
  EXPECT_EQ(error.key, "id");
  EXPECT_NE(error.reason.find("already configured"), std::string::npos);
  second.reset();
  EXPECT_EQ(QHostReposLookup(4242), first->data());
  first.reset();
  EXPECT_EQ(QHostReposLookup(4242), nullptr);
}

}  // namespace
}  // namespace gwhost
