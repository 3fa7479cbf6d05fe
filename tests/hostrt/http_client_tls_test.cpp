// TLS in the host HTTP client against nginx with a certificate made for the test: the peer
// and its name are verified unless the settings turn that off, and a CA file can be named.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "host/host_http.h"
#include "support/client_harness.h"
#include "support/host_fixtures.h"
#include "support/server_skip.h"

namespace sechttp::testsupport {
namespace {

class TlsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sechttp-tls-XXXXXX";
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A self-signed certificate for the name "localhost" only.
    if (!MakeLocalhostCertificate(dir_, &cert_, &key_)) {
      // TearDown still runs after a skip, with the directory already recorded in dir_, so it is
      // removed then too.
      GTEST_SKIP() << "no certificate: " << kOpensslPath << " is missing or failed";
    }
    NginxOptions options;
    options.certFile = cert_;
    options.keyFile = key_;
    nginx_ = std::make_unique<NginxFixture>(options);
    SECHTTP_START_NGINX(*nginx_);
  }
  void TearDown() override {
    // Stops the server before its certificate and key are deleted; after an early exit from SetUp
    // the pointer is still null and the reset does nothing.
    nginx_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Url(const char* host, const char* path) const {
    return std::string("https://") + host + ":" + std::to_string(nginx_->port()) + path;
  }

  std::string dir_, cert_, key_;
  std::unique_ptr<NginxFixture> nginx_;
};

TEST_F(TlsClientTest, VerifiesUnlessTold) {
  struct Case {
    const char* name;
    const char* host;
    bool caFile;
    QWord flags;
    HttpError expected;
  } cases[] = {
      {"unknown issuer", "localhost", false, 0, kHttpErrTls},
      {"issuer from the CA file", "localhost", true, 0, kHttpOk},
      {"name does not match", "127.0.0.1", true, 0, kHttpErrTls},
      {"name check off", "127.0.0.1", true, kHttpTlsNoVerifyHost, kHttpOk},
      {"peer check off, name matches", "localhost", false, kHttpTlsNoVerifyPeer, kHttpOk},
      {"peer check off, name still checked", "127.0.0.1", false, kHttpTlsNoVerifyPeer, kHttpErrTls},
      {"both off", "127.0.0.1", false, kHttpTlsNoVerifyPeer | kHttpTlsNoVerifyHost, kHttpOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings s = SettingsFor(nullptr);
    // The setting holds a bare address as an integer, so the string must outlive the request;
    // cert_ lives as long as the fixture.
    if (c.caFile) s.caFile = reinterpret_cast<QWord>(cert_.c_str());
    s.tlsFlags = c.flags;
    EXPECT_EQ(CheckUrl(Url(c.host, "/public/index.html"), s), c.expected);
  }
}

TEST_F(TlsClientTest, AuthenticatesOverTls) {
  TestUser alice("alice", "wonderland");
  HttpClientSettings s = SettingsFor(&alice);
  s.caFile = reinterpret_cast<QWord>(cert_.c_str());
  EXPECT_EQ(CheckUrl(Url("localhost", "/protected/index.html"), s), kHttpOk);
  EXPECT_EQ(CheckUrl(Url("localhost", "/protected/index.html"), s), kHttpOk);
  TestUser wrong("alice", "nope");
  // This replaces the whole struct, so the CA file must be named again; otherwise the test would
  // end in kHttpErrTls before the wrong password was tried.
  s = SettingsFor(&wrong);
  s.caFile = reinterpret_cast<QWord>(cert_.c_str());
  EXPECT_EQ(CheckUrl(Url("localhost", "/protected/index.html"), s), kHttpErrRefused);
}

}  // namespace
}  // namespace sechttp::testsupport
