/*
 * Builds a running repository from a layout and wraps the module's entry points for the tests. The
 * constructor starts the trees, then the server, then fills the host record, whose login and
 * cookie URLs are raw pointers into strings the fixture owns. Credentials carry a binding to that
 * record, so Authenticate yields a certificate tied to it, which CheckAccess queries and Release
 * gives back. If a tree or the server fails to start, construction stops early and ok_ stays
 * false.
 */
#include "reliability/repo_fixture.h"

#include <gtest/gtest.h>

#include "cookies/cookie.h"
#include "cookies/cookie_tree.h"
#include "front/ugw_sec.h"
#include "hostrt/repos_registry.h"

namespace reltest {

Repository::Repository(const Layout& layout) {
  if (strings_.Init(nullptr) != 0 || acl_.Init(nullptr) != 0) {
    ADD_FAILURE() << "trees";
    return;
  }
  rs::Config config;
  config.auth = layout.auth;
  config.users = layout.users;
  config.routes = {
      rs::LoginUrl("/login"),
      rs::CookieUrl("/cookies/session", {kSessionCookieUrlSets}, true),
      rs::CookieUrl("/cookies/docs", {kDocsCookieUrlSets}, false),
  };
  for (int i = 0; i < layout.documents; ++i) {
    std::vector<std::string> readers = {"*"};
    // With three documents and one readers entry, d0 takes that entry while d1 and d2 stay open to
    // "*".
    if (static_cast<size_t>(i) < layout.readers.size()) readers = layout.readers[i];
    config.routes.push_back(rs::Document("/docs/d" + std::to_string(i), readers));
  }
  for (const rs::Route& r : layout.extraRoutes) config.routes.push_back(r);
  server_ = std::make_unique<rs::RepoServer>(config);
  std::string error;
  if (!server_->Start(&error)) {
    ADD_FAILURE() << "repository server: " << error;
    return;
  }
  for (int i = 0; i < layout.documents; ++i) documentUrls_.push_back(DocumentUrl(i));

  repos_.settingTimeout = 10;  // seconds per request; twice that for a whole test
  repos_.aclTree = &acl_;
  repos_.stringsTree = &strings_;
  repos_.keepCookies = 1;
  repos_.cacheTimeout = 600;
  SetLoginUrl("/login");
  SetCookieUrls({"/cookies/session", "/cookies/docs"});
  binding_.moduleId = kModuleId;
  binding_.reposId = kReposId;
  binding_.reposData = &repos_;
  // These tests ask whether every answer stays right under load and failure, not how long a
  // call may take: a budget far above a sanitizer build's slowest call keeps its end out of the
  // answers.
  policy_.checkBudgetMs = kCheckBudgetMs;
  QHostReposSetPolicy(&repos_, &policy_);
  ok_ = true;
}

Repository::~Repository() {
  // Detaches policy_ from the record while both still exist. server_ is null here if a tree failed
  // to initialize.
  QHostReposSetPolicy(&repos_, nullptr);
  if (server_ != nullptr) server_->Stop();
}

std::string Repository::DocumentUrl(int i) const {
  return server_->Url("/docs/d" + std::to_string(i));
}

std::string Repository::Absolute(const std::string& pathOrUrl) const {
  // "/login" gets the server's address in front; an empty text or a full URL passes through
  // unchanged.
  return pathOrUrl.empty() || pathOrUrl[0] != '/' ? pathOrUrl : server_->Url(pathOrUrl);
}

void Repository::SetLoginUrl(const std::string& pathOrUrl) {
  loginUrl_ = Absolute(pathOrUrl);
  // Assigning loginUrl_ may move its text, so the record's pointer is taken again each time.
  repos_.loginUrl = loginUrl_.c_str();
}

void Repository::SetCookieUrls(const std::vector<std::string>& pathsOrUrls) {
  cookieUrlTexts_.clear();
  for (const std::string& p : pathsOrUrls) cookieUrlTexts_.push_back(Absolute(p));
  cookieUrls_.clear();
  // Pointers are collected only once cookieUrlTexts_ is complete, since its growth could move the
  // strings and leave earlier pointers dangling.
  for (const std::string& u : cookieUrlTexts_) cookieUrls_.push_back(u.c_str());
  repos_.cookieUrls = cookieUrls_.empty() ? nullptr : cookieUrls_.data();
  repos_.numCookieUrls = static_cast<int32_t>(cookieUrls_.size());
}

void Repository::FillCredential(HostCredential* cred, const std::string& user,
                                const std::string& password, const std::string& domain) {
  cred->Text(kCredItemUser, user).Text(kCredItemPassword, password);
  if (!domain.empty()) cred->Text(kCredItemDomain, domain);
  cred->Bind(&binding_);
}

int Authenticate(QSecCredential* cred, QSecCertificate** cert) {
  return httpAuthenticate(cred, cert);
}

void Release(QSecCertificate** cert) {
  if (*cert == nullptr) return;
  // Passes the address of the caller's pointer, so the release can null it, as checked below.
  QSecAcObject obj = {kAcObjectCertificate, 1, cert};
  EXPECT_EQ(kSecOk, httpReleaseObject(&obj));
  EXPECT_EQ(nullptr, *cert);
}

std::vector<bool> CheckAccess(QSecCertificate* cert, const std::vector<std::string>& urls,
                              int* rc) {
  std::vector<const char*> texts;
  for (const std::string& u : urls) texts.push_back(u.c_str());
  // One bit per URL, rounded up to whole bytes: 9 URLs take 2 bytes, and URL 8 is read from bit 0
  // of byte 1. Starting from zero, a bit the check leaves unset reads as hidden.
  std::vector<unsigned char> bits((urls.size() + 7) / 8, 0);
  QSecAcObject obj = {kAcObjectDocList, static_cast<int32_t>(urls.size()), texts.data()};
  *rc = httpCheckAccess(cert, &obj, bits.data());
  std::vector<bool> out;
  for (size_t i = 0; i < urls.size(); ++i) out.push_back((bits[i / 8] >> (i % 8)) & 1);
  return out;
}

std::set<std::string> CookieNames(QSecCertificate* cert, const char* host, const char* path) {
  return sechttp::testsupport::CookieNames(cert, host, path);
}

}  // namespace reltest
