// A repository for the reliability tests: the embedded repository server on loopback, the
// host's configuration record pointing at it (login URL, cookie URLs, cookie store, access
// cache), the shared strings tree and ACL tree, and a binding for credentials. Drives the module
// through its entry points, linked in.
//
// Owns: the server, the trees, the record and every text the record points to. Certificates
// made from it must be released before it is destroyed.
// Thread-safe after construction for Authenticate / CheckAccess / Release on different
// certificates (the server and the trees are thread-safe); configuration calls are not.
#ifndef SECHTTP_TESTS_RELIABILITY_REPO_FIXTURE_H_
#define SECHTTP_TESTS_RELIABILITY_REPO_FIXTURE_H_

#include <stdint.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "host/host_abi.h"
#include "reliability/reliability_util.h"
#include "tools/reposerver/repo_server.h"

namespace reltest {

namespace rs = sechttp::reposerver;

inline constexpr uint16_t kModuleId = 0x2345;
inline constexpr uint32_t kReposId = 7;

// The server's standard layout: a login URL that starts a session, two cookie URLs (one needs
// the session), and `documents` documents /docs/d<i> readable by the users `readable(i)` names.
struct Layout {
  rs::AuthScheme auth = rs::AuthScheme::kBasic;
  std::vector<rs::User> users;
  int documents = 0;
  std::vector<std::vector<std::string>> readers;  // per document; {"*"} when shorter
  std::vector<rs::Route> extraRoutes;
};

// Cookies the standard layout's login and cookie URLs set, and the paths they apply to.
inline constexpr char kSessionCookie[] = "SESSION";
inline constexpr char kSessionCookieUrlSets[] = "prefs=blue; Path=/";
inline constexpr char kDocsCookieUrlSets[] = "lang=en; Path=/docs";

// The check budget of the reliability tests' repository: a minute, far above any call of theirs.
inline constexpr uint32_t kCheckBudgetMs = 60 * 1000;

class Repository {
 public:
  explicit Repository(const Layout& layout);
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // False (with a test failure recorded) when the server or a tree could not start.
  bool ok() const { return ok_; }

  rs::RepoServer& server() { return *server_; }
  QgwHttpReposAppData* repos() { return &repos_; }
  QSecModuleBinding* binding() { return &binding_; }
  CStringsTree* strings() { return &strings_; }
  CACLTree* acl() { return &acl_; }

  std::string DocumentUrl(int i) const;
  const std::vector<std::string>& documentUrls() const { return documentUrls_; }

  // Points the record's login URL / cookie URLs elsewhere (paths on this server, or absolute).
  void SetLoginUrl(const std::string& pathOrUrl);
  void SetCookieUrls(const std::vector<std::string>& pathsOrUrls);

  // A credential of user/password (and domain) bound to this repository.
  void FillCredential(HostCredential* cred, const std::string& user, const std::string& password,
                      const std::string& domain = "");

 private:
  std::string Absolute(const std::string& pathOrUrl) const;

  bool ok_ = false;
  CStringsTree strings_;
  CACLTree acl_;
  std::unique_ptr<rs::RepoServer> server_;
  std::vector<std::string> documentUrls_;
  std::string loginUrl_;
  std::vector<std::string> cookieUrlTexts_;
  std::vector<const char*> cookieUrls_;
  QgwHttpReposAppData repos_{};
  QSecModuleBinding binding_{};
  QgwHttpReposPolicy policy_{};
};

// The module's entry points on a certificate.
int Authenticate(QSecCredential* cred, QSecCertificate** cert);
void Release(QSecCertificate** cert);
// Bit i of the answer for urls[i]; the result of httpCheckAccess in *rc.
std::vector<bool> CheckAccess(QSecCertificate* cert, const std::vector<std::string>& urls, int* rc);

// Names of the cookies the certificate's store holds for host and path (empty without store).
std::set<std::string> CookieNames(QSecCertificate* cert, const char* host, const char* path);

}  // namespace reltest

#endif  // SECHTTP_TESTS_RELIABILITY_REPO_FIXTURE_H_
