// Logins through an HTML form, as a host drives the module (dlopen, function table, decision
// sink) against the embedded repository server's form-login site: each user sees what the
// server's permissions give after the form's post, an ended session is renewed through the form,
// and a login the module must not or cannot make fails with its reason at level 1, never with
// the password in a log line. nginx in front of the server shows the same through a real
// server, and an HTTPS form that would post to plain HTTP is refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "front/front_test_util.h"
#include "host/host_abi.h"
#include "support/module_host.h"
#include "support/nginx_fixture.h"
#include "tools/reposerver/repo_server.h"

namespace {

namespace rs = sechttp::reposerver;
namespace ts = sechttp::testsupport;
using fronttest::ModuleUnderTest;

constexpr uint16_t kModuleId = 0x2347;
constexpr uint32_t kReposId = 12;

struct Permission {
  const char* path;
  std::vector<std::string> readers;
};
const std::vector<Permission> kPermissions = {
    {"/s/alice", {"alice"}}, {"/s/bob", {"bob"}}, {"/s/alice-bob", {"alice", "bob"}},
    {"/s/everyone", {"*"}},  {"/s/nobody", {}},
};
const char* const kUsers[] = {"alice", "bob"};

std::string PasswordOf(const std::string& user) { return user + "-pw"; }

std::vector<size_t> Readable(const std::string& user) {
  std::vector<size_t> v;
  for (size_t i = 0; i < kPermissions.size(); ++i) {
    const std::vector<std::string>& r = kPermissions[i].readers;
    if (std::find(r.begin(), r.end(), "*") != r.end() ||
        std::find(r.begin(), r.end(), user) != r.end()) {
      v.push_back(i);
    }
  }
  return v;
}

// A site without HTTP authentication: a sign-in form at /signin, documents behind the session
// it starts, each sending a client without a session back to the form.
rs::Config FormSite(rs::Route form) {
  rs::Config config;
  config.users = {{"alice", "alice-pw", "CORP", false}, {"bob", "bob-pw", "", false}};
  config.routes = {std::move(form), rs::PublicDocument("/home")};
  for (const Permission& p : kPermissions) {
    config.routes.push_back(rs::SessionDocument(p.path, p.readers, "/signin"));
  }
  return config;
}

// Form POSTs of the sign-in page the server answered with a session (303), by user.
size_t FormLogins(const rs::RepoServer& server, const std::string& formUser) {
  size_t n = 0;
  for (const rs::RequestRecord& r : server.Requests()) {
    if (r.method == "POST" && r.path == "/signin" && r.status == 303 && r.formUser == formUser) {
      ++n;
    }
  }
  return n;
}

size_t Posts(const rs::RepoServer& server) {
  size_t n = 0;
  for (const rs::RequestRecord& r : server.Requests()) n += r.method == "POST" ? 1 : 0;
  return n;
}

bool HasLine(const std::vector<ts::LogEntry>& entries, int level, const std::string& prefix) {
  for (const ts::LogEntry& e : entries) {
    if (e.level == level && e.text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

std::string Texts(const std::vector<ts::LogEntry>& entries) {
  std::string all;
  for (const ts::LogEntry& e : entries) all += "L" + std::to_string(e.level) + " " + e.text + "\n";
  return all;
}

class FormLogin : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.ok());
    ASSERT_EQ(0, decisions_.Install(module_.fns()));
  }
  void TearDown() override { ts::DecisionLog::Remove(module_.fns()); }

  // Starts the site, and a repository whose users log in through its form at `formUrl` (the
  // site's own sign-in page when empty).
  void Serve(rs::Route form = rs::FormLoginPage("/signin", "/home"), std::string formUrl = "") {
    repo_ = std::make_unique<rs::RepoServer>(FormSite(std::move(form)));
    std::string error;
    ASSERT_TRUE(repo_->Start(&error)) << error;
    formUrl_ = formUrl.empty() ? repo_->Url("/signin") : formUrl;
    form_ = QgwHttpFormLogin{};
    form_.formUrl = formUrl_.c_str();
    form_.userField = "username";
    form_.passwordField = "password";
    form_.success = kFormSuccessNotForm;
    repos_ = std::make_unique<ts::HostRepository>(kModuleId, kReposId);
    ASSERT_EQ(0, repos_->SetPolicy({}, {}));
    ASSERT_EQ(0, repos_->SetFormLogin(&form_));
    std::vector<std::string> urls;
    for (const Permission& p : kPermissions) urls.push_back(repo_->Url(p.path));
    list_ = std::make_unique<ts::DocumentList>(urls);
  }

  // Authenticates `user`; the certificate is null when the login was refused.
  std::unique_ptr<ts::Certificate> LogIn(const std::string& user, const std::string& password,
                                         int expected = kSecOk, const std::string& domain = "") {
    ts::HostCredential cred;
    ts::UserCredential(&cred, repos_.get(), user, password);
    if (!domain.empty()) cred.Text(kCredItemDomain, domain);
    auto cert = std::make_unique<ts::Certificate>(module_.fns());
    EXPECT_EQ(expected, cert->Authenticate(&cred)) << user;
    return cert;
  }

  void ExpectServersAnswers(const ts::Certificate& cert, const std::string& user) {
    list_->ClearBits();
    decisions_.Clear();
    ASSERT_EQ(kSecOk, list_->Check(module_.fns(), cert.get()));
    std::vector<size_t> readable = Readable(user);
    EXPECT_EQ(readable, list_->VisibleSet()) << user;
    for (size_t i = 0; i < list_->size(); ++i) {
      bool reads = std::find(readable.begin(), readable.end(), i) != readable.end();
      decisions_.Expect(i, reads ? kDecisionVisible : kDecisionDenied,
                        reads ? "visible" : "forbidden");
    }
  }

  ModuleUnderTest module_{kModuleId};
  ts::DecisionLog decisions_;
  std::unique_ptr<rs::RepoServer> repo_;
  std::string formUrl_;
  QgwHttpFormLogin form_{};
  std::unique_ptr<ts::HostRepository> repos_;
  std::unique_ptr<ts::DocumentList> list_;
};

TEST_F(FormLogin, EachUserSeesWhatTheServerGrantsAndAnEndedSessionIsRenewedThroughTheForm) {
  Serve();
  if (HasFatalFailure()) return;
  for (const char* user : kUsers) {
    SCOPED_TRACE(user);
    repo_->ResetRecords();
    ts::LogCapture log(kLogLevelDetail);
    auto cert = LogIn(user, PasswordOf(user));
    ASSERT_NE(nullptr, cert->get());
    EXPECT_EQ(1u, FormLogins(*repo_, user)) << "one post of the form";
    for (const rs::RequestRecord& r : repo_->Requests()) {
      EXPECT_EQ("", r.authScheme) << r.path << ": the form's site gets no Authorization header";
    }
    ExpectServersAnswers(*cert, user);

    repo_->ExpireSessions();
    repo_->ResetRecords();
    ExpectServersAnswers(*cert, user);
    EXPECT_EQ(1u, FormLogins(*repo_, user)) << "the session was renewed once, through the form";
    for (const ts::LogEntry& e : log.Entries()) {
      EXPECT_EQ(std::string::npos, e.text.find(PasswordOf(user))) << e.text;
    }
  }
}

// Without a domain field the name goes as "DOMAIN\user" first and bare after the refusal; with
// one, the bare name goes with the domain in its field, in one post.
TEST_F(FormLogin, TheDomainGoesInTheNameOrInItsField) {
  {
    SCOPED_TRACE("no domain field");
    Serve();
    if (HasFatalFailure()) return;
    auto cert = LogIn("alice", "alice-pw", kSecOk, "CORP");
    ASSERT_NE(nullptr, cert->get());
    EXPECT_EQ(1u, FormLogins(*repo_, "alice"));
    size_t refused = 0;
    for (const rs::RequestRecord& r : repo_->Requests()) {
      if (r.method == "POST" && r.formUser == "CORP\\alice") refused += r.status == 200 ? 1 : 0;
    }
    EXPECT_EQ(1u, refused) << "the domain form first, refused with the form again";
    ExpectServersAnswers(*cert, "alice");
  }
  {
    SCOPED_TRACE("a domain field");
    rs::Route form = rs::FormLoginPage("/signin", "/home");
    form.form.domainField = "domain";
    Serve(form);
    if (HasFatalFailure()) return;
    form_.domainField = "domain";
    // The server takes the two fields as "CORP\alice", which it knows her by here.
    repo_->AddUser({"alice", "alice-pw", "CORP", true});
    auto cert = LogIn("alice", "alice-pw", kSecOk, "CORP");
    ASSERT_NE(nullptr, cert->get());
    EXPECT_EQ(1u, Posts(*repo_)) << "one post";
    EXPECT_EQ(1u, FormLogins(*repo_, "CORP\\alice"));
    ExpectServersAnswers(*cert, "alice");
  }
}

TEST_F(FormLogin, ALoginTheModuleMustNotOrCannotMakeFailsWithItsReason) {
  rs::RepoServer other([] {
    rs::Config c;
    c.routes = {rs::PublicDocument("/steal")};
    return c;
  }());
  std::string error;
  ASSERT_TRUE(other.Start(&error)) << error;

  struct Case {
    const char* label;
    std::function<void(rs::Route*)> site;              // the server's form route
    std::function<void(QgwHttpFormLogin*)> configure;  // the repository's form settings
    const char* password;
    const char* reason;  // the level-1 line's reason words
    bool posted;         // whether a post reached the site
  } cases[] = {
      {"wrong password", nullptr, nullptr, "not-her-password", "login form refused", true},
      {"a configured field the form lacks", nullptr,
       [](QgwHttpFormLogin* f) { f->userField = "login"; }, "alice-pw",
       "login form field not found", false},
      {"a token the form was not given", nullptr,
       [](QgwHttpFormLogin* f) {
         static const QgwHttpFormField kToken[] = {{"csrf_token", "not-the-token"}};
         f->fields = kToken;
         f->numFields = 1;
       },
       "alice-pw", "login form refused", true},
      {"an action on another origin",
       [&other](rs::Route* r) { r->form.action = other.Url("/steal"); }, nullptr, "alice-pw",
       "login form action refused", false},
      {"a success page that does not open", nullptr,
       [](QgwHttpFormLogin* f) {
         f->success = kFormSuccessPage;
         f->successUrl = nullptr;  // set below: the site's page nobody may read
       },
       "alice-pw", "login check failed", true},
      {"no form at the form's URL", nullptr, nullptr, "alice-pw", "login form not found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    rs::Route form = rs::FormLoginPage("/signin", "/home");
    if (c.site) c.site(&form);
    bool noForm = std::string(c.reason) == "login form not found";
    Serve(form, noForm ? "" : "");
    if (HasFatalFailure()) return;
    std::string successUrl = repo_->Url("/s/nobody");
    if (noForm) {
      formUrl_ = repo_->Url("/home");
      form_.formUrl = formUrl_.c_str();
    }
    if (c.configure) c.configure(&form_);
    if (form_.success == kFormSuccessPage) form_.successUrl = successUrl.c_str();
    other.ResetRecords();
    ts::LogCapture log;
    auto cert = LogIn("alice", c.password, kSecLoginRefused);
    EXPECT_EQ(nullptr, cert->get());
    const std::vector<ts::LogEntry> entries = log.Entries();
    EXPECT_TRUE(HasLine(entries, kLogLevelFailure, std::string("Login at "))) << Texts(entries);
    bool said = false;
    for (const ts::LogEntry& e : entries) {
      if (e.level == kLogLevelFailure &&
          e.text.find(std::string(" failed: ") + c.reason) != std::string::npos) {
        said = true;
      }
      EXPECT_EQ(std::string::npos, e.text.find(c.password)) << e.text;
    }
    EXPECT_TRUE(said) << Texts(entries);
    EXPECT_EQ(c.posted, Posts(*repo_) > 0);
    EXPECT_EQ(0u, other.TotalRequests()) << "the other origin saw nothing";
  }
}

// nginx in front of the site: the same form login through a real server; and an HTTPS page
// whose form posts to plain HTTP is refused before anything is posted, even when the plain
// origin is listed as one the form may post to.
TEST_F(FormLogin, ThroughNginxAndNeverFromHttpsToHttp) {
  if (!ts::NginxFixture::Available()) GTEST_SKIP() << "nginx is not installed";
  Serve();
  if (HasFatalFailure()) return;
  fronttest::TempDir dir;
  std::string cert, key;
  if (!ts::MakeLocalhostCertificate(dir.path(), &cert, &key)) {
    GTEST_SKIP() << "no certificate: " << ts::kOpensslPath << " is missing or failed";
  }
  const std::string proxy = "proxy_pass " + repo_->Url("") + "; proxy_set_header Host $http_host;";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS" : "HTTP");
    ts::NginxOptions o;
    o.extraServerConfig = "location /s/ { " + proxy + " }\nlocation = /signin { " + proxy +
                          " }\nlocation = /home { " + proxy + " }\n";
    if (tls) {
      o.certFile = cert;
      o.keyFile = key;
    }
    ts::NginxFixture nginx(o);
    std::string error;
    ASSERT_TRUE(nginx.Start(&error)) << error;
    const std::string base =
        std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(nginx.port());
    formUrl_ = base + "/signin";
    form_.formUrl = formUrl_.c_str();
    repos_->SetCaFile(cert);
    std::vector<std::string> urls;
    for (const Permission& p : kPermissions) urls.push_back(base + p.path);
    list_ = std::make_unique<ts::DocumentList>(urls);
    if (!tls) {
      for (const char* user : kUsers) {
        SCOPED_TRACE(user);
        auto cert = LogIn(user, PasswordOf(user));
        ASSERT_NE(nullptr, cert->get());
        ExpectServersAnswers(*cert, user);
      }
      continue;
    }
    // The page comes over HTTPS; its form posts to the site over plain HTTP.
    const std::string plain = "http://localhost:" + std::to_string(repo_->port());
    rs::Route form = rs::FormLoginPage("/signin", "/home");
    form.form.action = plain + "/signin";
    repo_->RemoveRoute("/signin");
    repo_->AddRoute(form);
    const char* listed[] = {plain.c_str()};
    form_.actionOrigins = listed;
    form_.numActionOrigins = 1;
    repo_->ResetRecords();
    ts::LogCapture log;
    auto refused = LogIn("alice", "alice-pw", kSecLoginRefused);
    EXPECT_EQ(nullptr, refused->get());
    EXPECT_TRUE(HasLine(log.Entries(), kLogLevelFailure,
                        "Login at " + formUrl_ + " failed: login form action refused"))
        << Texts(log.Entries());
    EXPECT_EQ(0u, Posts(*repo_)) << "nothing was posted";
    form_.actionOrigins = nullptr;
    form_.numActionOrigins = 0;
  }
}

}  // namespace
