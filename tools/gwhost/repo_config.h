// RepoConfig: one repository as the host describes it to the module. It reads a TOML file,
// validates every key, and builds the QgwHttpReposAppData the module reads, together with the
// texts, the cookie URL array and the two shared trees that record points to, and the
// repository's policy (its further origins, deny rules, in-flight limits, check budget and
// login form) kept beside the record.
//
// Owns: the record, every text and array it points to, the CStringsTree and the CACLTree (both
// Init'ed), the QgwHttpReposPolicy with its origin and rule arrays, the QgwHttpFormLogin with
// its texts, fixed fields and action origins, and the proxy credentials (wiped when the object
// goes).
// Lifetime: the object must outlive every certificate authenticated against its record (their
// cookie stores and access caches refer to its trees, their sessions to its policy) and every
// credential whose binding was resolved to it. While registered it is found by id through the
// host runtime's registry and its policy through QgwHttpReposGetPolicy; the destructor removes
// both before freeing anything.
// Thread-safe for readers once loaded: the module reads the record and locks the trees itself.
// Load and Register are externally synchronized.
#ifndef SECHTTP_TOOLS_GWHOST_REPO_CONFIG_H_
#define SECHTTP_TOOLS_GWHOST_REPO_CONFIG_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_abi.h"
#include "tools/common/toml_error.h"

class CACLTree;
class CStringsTree;

namespace gwhost {

// A configuration file larger than this is refused before parsing: a repository is described in
// a few hundred bytes, so a megabyte means the wrong file was named.
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;
// Longest URL accepted (login and cookie URLs): the request-line limit most servers apply by
// default (8 KiB header buffers), so a longer URL could not be requested anyway.
inline constexpr size_t kMaxUrlLength = 8192;
// Every cookie URL is fetched at each login; beyond this many a login would be a crawl.
inline constexpr size_t kMaxCookieUrls = 64;
// The access cache clamps its time-out to 48 hours; a larger value is refused rather than
// silently shortened.
inline constexpr int64_t kMaxCacheTimeoutSeconds = 172800;
// One existence test waits at most this long per request; the client's total bound is twice it.
// An hour is far beyond any working repository and keeps twice the value well inside 32 bits.
inline constexpr int64_t kMaxRequestTimeoutSeconds = 3600;
// Connect time-out bound: well past the ~127 s after which Linux gives up a TCP connect itself.
inline constexpr int64_t kMaxConnectTimeoutMs = 300000;
// User-Agent text bound: a header value, not a document.
inline constexpr size_t kMaxUserAgentLength = 256;
// Longest proxy user name and proxy password read from their file.
inline constexpr size_t kMaxProxyCredentialLength = 256;
// Further origins of one repository: a repository spread over more hosts than its cookie URLs
// may allow is a web of sites, and every origin listed receives the users' passwords.
inline constexpr size_t kMaxOrigins = 64;
// Deny rules of one repository: the module tries them in order on every response of every
// check, so the list stays a handful of patterns, not a list of documents.
inline constexpr size_t kMaxDenyRules = 64;
// Statuses of one `statuses` rule: a repository signals denial with a few codes; a longer list
// is a range typed out.
inline constexpr size_t kMaxDenyStatuses = 32;
// Longest header name, header value text or body text of a rule: a phrase of a page or a
// header, far inside the first 4 KiB of a body the module inspects.
inline constexpr size_t kMaxDenyTextLength = 256;
// Tests one check keeps in flight, and connections to one origin: past 256 a check is a load
// test of the repository, and the connections must fit beside everything else in a process's
// default limit of 1024 descriptors.
inline constexpr int64_t kMaxInFlight = 256;
inline constexpr int64_t kMaxPerOrigin = 256;
// A check budget under a tenth of a second leaves no time for even a loopback answer, so every
// document would come back unknown.
inline constexpr int64_t kMinCheckBudgetMs = 100;
// Ten minutes: a gateway's user has long given up waiting on one result list by then.
inline constexpr int64_t kMaxCheckBudgetMs = 600000;
// Fixed fields of a login form: a login form holds a handful of inputs besides user and
// password; more is a form of another kind.
inline constexpr size_t kMaxFormFields = 32;
// Longest form name, field name or fixed field value, in bytes: inputs of a login form are
// names and short codes, not documents.
inline constexpr size_t kMaxFormTextLength = 256;

// Why Load, Parse or Register refused: file, line, column, dotted key and reason, printed as
// one line "FILE:LINE:COLUMN: KEY: REASON" (ToString), as every TOML file of the tools is.
using ConfigError = sechttp::tools::TomlError;

// Checks a document URL as the configuration checks its own: absolute http:// or https://, at
// most kMaxUrlLength printable ASCII characters, a host, a valid port, no user name or
// password. False with *reason (which quotes nothing of the URL) on refusal.
bool CheckHttpUrl(std::string_view url, std::string* reason);

class RepoConfig {
 public:
  // Reads and validates `path`. Null and *error filled on any refusal. Relative file paths in
  // the configuration (tls.ca_file, proxy.password_file) are taken relative to the file's
  // folder.
  static std::unique_ptr<RepoConfig> Load(const std::string& path, ConfigError* error);
  // Same for a text already in memory; `sourceName` names it in errors, `baseDir` resolves
  // relative paths.
  static std::unique_ptr<RepoConfig> Parse(std::string_view text, const std::string& sourceName,
                                           const std::string& baseDir, ConfigError* error);

  ~RepoConfig();
  RepoConfig(const RepoConfig&) = delete;
  RepoConfig& operator=(const RepoConfig&) = delete;

  // Registers the record by id in the host runtime's repository registry, so that credential
  // bindings naming this id resolve to it, and hands the host runtime its policy (when there
  // is one) for the module to read. False (and *error) when the id is already taken or the
  // runtime cannot keep the policy; nothing stays registered then.
  bool Register(ConfigError* error);
  bool registered() const { return registered_; }

  uint32_t id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& loginUrl() const { return loginUrl_; }
  const std::vector<std::string>& cookieUrls() const { return cookieUrls_; }
  const std::string& sourceFile() const { return sourceFile_; }
  const std::vector<std::string>& origins() const { return origins_; }

  // The policy handed to the host runtime (Register), or null when the file sets none of its
  // keys (origins, deny rules, in-flight limits, check budget, login form). Valid while this
  // object lives.
  const QgwHttpReposPolicy* policy() const { return hasPolicy_ ? &policy_ : nullptr; }
  // The login form the policy points to, or null. Valid while this object lives.
  const QgwHttpFormLogin* formLogin() const { return policy_.formLogin; }

  // The record the module reads; valid while this object lives.
  QgwHttpReposAppData* data() { return &data_; }
  const QgwHttpReposAppData* data() const { return &data_; }

 private:
  RepoConfig();
  friend class ConfigBuilder;

  // The texts of one deny rule; QgwHttpDenyRule points into them.
  struct DenyTexts {
    std::string prefix;
    std::string text;
    std::string value;
    std::vector<int32_t> statuses;
  };

  // The texts of the login form; QgwHttpFormLogin points into them. An empty text is absent.
  struct FormTexts {
    std::string formUrl;
    std::string formName;
    std::string userField;
    std::string passwordField;
    std::string domainField;
    std::vector<std::pair<std::string, std::string>> fields;  // name, value
    int32_t success = kFormSuccessNotForm;
    std::string successUrl;
    std::vector<std::string> actionOrigins;
  };

  QgwHttpReposAppData data_;  // zero-filled, then filled from the members below
  uint32_t id_ = 0;
  bool registered_ = false;
  bool policySet_ = false;  // the host runtime holds &policy_ for &data_
  std::string sourceFile_;
  std::string name_;
  std::string loginUrl_;
  std::vector<std::string> cookieUrls_;
  std::vector<const char*> cookieUrlPtrs_;  // data_.cookieUrls: points into cookieUrls_
  std::string userAgent_;
  std::string proxyUrl_;
  std::string proxyUserPass_;  // "user:password"; a secret, wiped in the destructor
  std::string caFile_;
  CStringsTree* stringsTree_ = nullptr;  // owned; data_.stringsTree
  CACLTree* aclTree_ = nullptr;          // owned; data_.aclTree
  std::vector<std::string> origins_;
  std::vector<const char*> originPtrs_;     // policy_.origins: points into origins_
  std::vector<DenyTexts> denyTexts_;        // one per rule; never resized once built
  std::vector<QgwHttpDenyRule> denyRules_;  // policy_.rules: points into denyTexts_
  FormTexts form_;
  std::vector<QgwHttpFormField> formFields_;   // formLogin_.fields: points into form_.fields
  std::vector<const char*> actionOriginPtrs_;  // formLogin_.actionOrigins: into form_
  QgwHttpFormLogin formLogin_;                 // zero-filled; policy_.formLogin when set
  QgwHttpReposPolicy policy_;                  // zero-filled, then pointed at the arrays above
  bool hasPolicy_ = false;                     // the file set one of the policy's keys
};

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_REPO_CONFIG_H_
