// The single-document tests and the connection helper on the linked objects (they are not in
// the function table), against the embedded repository server.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "front/ugw_sec.h"
#include "front/url_helpers.h"
#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "tools/reposerver/repo_server.h"

namespace {

namespace rs = sechttp::reposerver;

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.c_str());
}

class SingleDocument : public testing::Test {
 protected:
  void SetUp() override {
    rs::Config config;
    config.users = {{"alice", "alice-pw", "", false}, {"bob", "bob-pw", "", false}};
    rs::Route withCookie = rs::Document("/docs/needs-cookie");
    withCookie.requiredCookies = {"ticket=t1"};
    config.routes = {rs::Document("/docs/alice", {"alice"}), rs::Document("/docs/bob", {"bob"}),
                     rs::PublicDocument("/docs/public"), withCookie};
    server_ = std::make_unique<rs::RepoServer>(config);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;

    // alice's certificate, bound to the server as her repository: its public page is the
    // login URL, so the login passes and her credentials may answer the server's challenges.
    ASSERT_EQ(kSecOk, strings_.Init(nullptr));
    loginUrl_ = server_->Url("/docs/public");
    repos_.loginUrl = loginUrl_.c_str();
    repos_.stringsTree = &strings_;
    binding_.reposId = 1;
    binding_.reposData = &repos_;
    QSecCredItem items[] = {{kCredItemUser, const_cast<char*>("alice"), nullptr, 0},
                            {kCredItemPassword, const_cast<char*>("alice-pw"), nullptr, 0},
                            {kCredItemBinding, &binding_, nullptr, 0}};
    QSecCredential cred = {3, items};
    ASSERT_EQ(kSecOk, httpAuthenticate(&cred, &cert_));
  }
  void TearDown() override {
    QSecAcObject obj = {kAcObjectCertificate, 1, &cert_};
    httpReleaseObject(&obj);
  }

  std::unique_ptr<rs::RepoServer> server_;
  CStringsTree strings_;
  std::string loginUrl_;
  QgwHttpReposAppData repos_{};
  QSecModuleBinding binding_{};
  QSecCertificate* cert_ = nullptr;
};

TEST_F(SingleDocument, DocAccessCheckAnswersVisibleOrNot) {
  EXPECT_EQ(kSecOk, DocAccessCheck(U(server_->Url("/docs/alice")), cert_));
  EXPECT_EQ(kSecOk, DocAccessCheck(U(server_->Url("/docs/public")), cert_));
  EXPECT_EQ(kSecNotAccessible, DocAccessCheck(U(server_->Url("/docs/bob")), cert_));
  EXPECT_EQ(kSecNotAccessible, DocAccessCheck(U(server_->Url("/docs/missing")), cert_));
  EXPECT_EQ(kSecNotAccessible, DocAccessCheck(nullptr, cert_));
}

TEST_F(SingleDocument, AccessCheck2MapsOnlyARefusalAfterAuthenticationToMinus81) {
  HttpAccessConfig config{};
  config.timeoutSeconds = 5;
  HttpAccessRec rec{};
  rec.config = &config;
  struct Case {
    const char* path;
    int result;
  } cases[] = {
      {"/docs/alice", kSecOk},
      {"/docs/bob", kSecRefusedAfterAuth},   // 403 for alice after she authenticated
      {"/docs/missing", kSecNotAccessible},  // 404
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.result, httpAccessCheck2(&rec, cert_, U(server_->Url(c.path))));
  }
  QSecCertificate nobody{};  // no data: empty credentials, refused after the retry
  EXPECT_EQ(kSecRefusedAfterAuth, httpAccessCheck2(&rec, &nobody, U(server_->Url("/docs/alice"))));
  EXPECT_EQ(kSecNotAccessible,
            httpAccessCheck2(&rec, cert_, U(std::string("http://127.0.0.1:1/x"))));
}

TEST_F(SingleDocument, AccessCheck2PresentsTheStoresCookies) {
  CStringsTree strings;
  ASSERT_EQ(kSecOk, strings.Init(nullptr));
  CHTTPParser parser;
  ASSERT_EQ(kSecOk, parser.Init(nullptr, &strings));
  CCookieTree* tree = new CCookieTree();
  ASSERT_EQ(kSecOk, tree->Init(nullptr));
  ASSERT_EQ(kSecOk, parser.GetCookiesFromResp(
                        nullptr,
                        reinterpret_cast<const unsigned char*>(
                            "Set-Cookie: ticket=t1; Domain=127.0.0.1; Path=/docs\r\n"),
                        nullptr, nullptr, tree, 1));
  HttpAccessConfig config{};
  HttpAccessRec rec{};
  rec.config = &config;
  rec.parser = &parser;
  const std::string url = server_->Url("/docs/needs-cookie");
  EXPECT_EQ(kSecRefusedAfterAuth, httpAccessCheck2(&rec, cert_, U(url)))
      << "no store yet: no cookie sent";
  cert_->data->cookieTree = tree;  // released with the certificate
  EXPECT_EQ(kSecOk, httpAccessCheck2(&rec, cert_, U(url)));
}

// A client the host cannot make (here: a user agent past the client's bound on setting texts)
// fails the test; no test runs without the settings it was asked for.
TEST_F(SingleDocument, AClientThatCannotBeMadeFailsTheTest) {
  const std::string tooLong(sechttp::hostrt::kMaxSettingTextBytes + 1, 'a');
  const std::string url = server_->Url("/docs/alice");
  HttpAccessConfig config{};
  HttpAccessRec rec{};
  rec.config = &config;
  ASSERT_EQ(kSecOk, httpAccessCheck2(&rec, cert_, U(url)));
  ASSERT_EQ(kSecOk, DocAccessCheck(U(url), cert_));

  config.userAgent = reinterpret_cast<QWord>(tooLong.c_str());
  EXPECT_EQ(kSecNotAccessible, httpAccessCheck2(&rec, cert_, U(url)));
  // The repository's settings make the client of every check and login.
  repos_.settingUserAgent = reinterpret_cast<QWord>(tooLong.c_str());
  EXPECT_EQ(kSecNotAccessible, DocAccessCheck(U(url), cert_));
  QSecCredItem items[] = {{kCredItemUser, const_cast<char*>("alice"), nullptr, 0},
                          {kCredItemPassword, const_cast<char*>("alice-pw"), nullptr, 0},
                          {kCredItemBinding, &binding_, nullptr, 0}};
  QSecCredential cred = {3, items};
  QSecCertificate* again = nullptr;
  EXPECT_EQ(kSecLoginRefused, httpAuthenticate(&cred, &again));
  EXPECT_EQ(nullptr, again);
  repos_.settingUserAgent = 0;
}

TEST(BuildConnection, OpensDirectlyOrAnswersTheProxySetUpError) {
  HttpClientSettings settings{};
  settings.version = 1;
  HttpClientRec* client = nullptr;
  ASSERT_EQ(kHttpOk, HttpClientNew(&settings, &client));
  EXPECT_EQ(kHttpOk, buildConnection(client)) << "no proxy: straight to HttpOpen";
  HttpClientFree(&client);

  // A proxy the client cannot use: its set-up error is the answer; HttpOpen, which would
  // answer 0, is not called.
  settings.proxy = reinterpret_cast<QWord>("ftp://proxy.invalid:21");
  ASSERT_EQ(kHttpOk, HttpClientNew(&settings, &client));
  EXPECT_EQ(kHttpErrProxy, buildConnection(client));
  HttpClientFree(&client);

  settings.proxy = reinterpret_cast<QWord>("http://127.0.0.1:3128");
  ASSERT_EQ(kHttpOk, HttpClientNew(&settings, &client));
  EXPECT_EQ(kHttpOk, buildConnection(client)) << "a usable proxy is set up, then the client opens";
  HttpClientFree(&client);
}

}  // namespace
