// What an access check decides, and for whom credentials may be offered: the repository's
// origins, the deny rules of its policy, the classification of every response a test sees into
// visible / denied / not found / unknown with a reason, and the per-certificate state of a login
// (HttpCertSession) that checks and session renewal read.
//
// A document is visible only when it answered 2xx itself, as the user: a redirect chain that
// reaches the repository's login page, a redirect to an origin outside the repository, a deny
// rule, 401 and 403 are denials; anything the module cannot be sure of is unknown, and only a
// visible answer ever sets a document's bit.
//
// Thread-safe: the functions are pure or read immutable state; HttpCertSession is immutable
// after authentication except for `renewLock`-guarded renewal and the atomic warning flag.
#ifndef SECHTTP_FRONT_ACCESS_CHECK_H_
#define SECHTTP_FRONT_ACCESS_CHECK_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_abi.h"
#include "host/host_http.h"

namespace sechttp {

// Body bytes a body deny rule inspects: a login or "access denied" page says so in its title or
// first lines; a few KiB cover that without reading whole documents.
inline constexpr uint32_t kDenyRuleBodyBytes = 4096;
// Tests one check keeps in flight together, connections to one origin they may hold, and the
// check's time budget, when the repository's policy says nothing: a result page's worth of
// documents in a couple of round trips, as many connections as a browser opens to a site
// several times over, and an answer within what a person waits for a result page.
inline constexpr uint32_t kDefaultMaxInFlight = 16;
inline constexpr uint32_t kDefaultMaxPerOrigin = 16;
inline constexpr uint32_t kDefaultCheckBudgetMs = 5000;
// Longest URL text kept in a decision (the final URL is shown without query, user or
// fragment): a screenful for a log line.
inline constexpr size_t kMaxDecisionUrlBytes = 512;

// An absolute http(s) URL split strictly: lower-cased scheme and host, the port always written,
// the path without query and fragment. Anything the parsers of a client and a server could read
// differently (user information, a backslash, blanks or control characters, a percent sign in
// the host, a bad port) is refused, so that an origin decided here is the one a request reaches.
struct UrlParts {
  std::string origin;  // "https://host:443"
  std::string host;
  std::string path;  // starts with '/'
  bool https = false;
};
bool SplitUrl(const char* url, UrlParts* out);

}  // namespace sechttp

// The login state of a certificate, made at authentication (HttpCertData.session).
// Owns its texts; borrows `repos` and `policy` (the host's, valid while the record lives).
struct HttpCertSession {
  QgwHttpReposAppData* repos = nullptr;        // null: credentials go nowhere
  const QgwHttpReposPolicy* policy = nullptr;  // the host's deny rules and origins, or null
  std::vector<sechttp::UrlParts> origins;      // the repository's origins
  sechttp::UrlParts login;                     // the login URL (empty origin: none)
  // The login form's page when the repository logs in through a form (empty origin: none); a
  // redirect to it is the login page too.
  sechttp::UrlParts formPage;
  // The domain a form login puts in its domain field (the credential's; "" for none). Kept
  // apart because the login name loses its domain before the form's first post.
  std::string formDomain;
  bool cookiesFromCredential = false;  // no password login took place: cannot renew
  // Length of the domain the login name still starts with ("DOMAIN\\user"), 0 once the login
  // fell back to the bare user name. Written by logins only, under renewLock after
  // authentication.
  size_t domainLength = 0;
  std::atomic<bool> warnedNoRepository{false};
  std::mutex renewLock;  // one renewal at a time for this certificate

  // True when `url` is one of the repository's origins; never for plain HTTP to a host the
  // repository lists over HTTPS.
  bool IsRepositoryOrigin(const sechttp::UrlParts& url) const;
  // True when the user's name and password may answer a challenge from `url`.
  bool OffersCredentialsTo(const char* url) const;
  // The repository's login form, or null (no policy, or no form login in it).
  const QgwHttpFormLogin* FormLogin() const {
    return policy != nullptr && policy->formLogin != nullptr &&
                   policy->formLogin->formUrl != nullptr && policy->formLogin->formUrl[0] != '\0'
               ? policy->formLogin
               : nullptr;
  }
  // True when the login form may be posted with the user's name and password to `url`: an
  // origin of the repository, or one the form's configuration lists.
  bool PostsFormTo(const char* url) const;
  // True when `to` is the repository's login page (the login URL or the form's page).
  bool IsLoginPage(const sechttp::UrlParts& to) const;
};

namespace sechttp {

using ::HttpCertSession;

// Makes the session of a certificate bound to `repos` (null: none). Null when out of memory.
HttpCertSession* NewCertSession(QgwHttpReposAppData* repos, bool cookiesFromCredential) noexcept;
void DeleteCertSession(HttpCertSession* session) noexcept;

// Room for the longest reason in words ("session renewal failed", "deny rule 2147483647").
inline constexpr size_t kMaxReasonTextBytes = 48;

// One decision, as the host sees it through QSecDecision, with its texts inside.
struct Decision {
  int verdict = kDecisionUnknown;
  int reason = kReasonTransport;
  int status = 0;
  int rule = -1;
  bool loginRule = false;  // the rule that matched marks the login page
  uint32_t elapsedMs = 0;
  uint32_t responses = 0;
  char finalUrl[kMaxDecisionUrlBytes] = {0};
  char reasonText[kMaxReasonTextBytes] = {0};

  void Set(int v, int r) {
    verdict = v;
    reason = r;
  }
  // Fills reasonText from the reason ("refused after credentials", "deny rule 2", "status 418").
  void WriteReasonText();
  // Whether this answer calls for a new login (the login page, or a rule marking it).
  bool MetLoginPage() const {
    return verdict == kDecisionDenied && (reason == kReasonLoginPage || loginRule);
  }
  // Whether the repository itself gave this answer for the document, so that the user's access
  // cache may keep it: visible, not found, and denials other than those of an ended session.
  bool Definite() const;
  // The verdict in words: "visible", "denied", "not found", "unknown".
  const char* VerdictText() const;
  // As the host receives it; valid while this object lives.
  QSecDecision ToHost() const;
};

// Watches the responses of one test: each response goes through Observe, which answers
// kHttpResponseStop once a denial is certain; Finish then combines what was seen with the
// client's result.
class ResponseJudge {
 public:
  // `watchOnly`: record what is seen, never stop (a login's test, whose answer is the client's).
  // Borrows `documentUrl` (null reads as ""), which must outlive the judge.
  ResponseJudge(const HttpCertSession* session, const char* documentUrl, bool watchOnly);

  // Body bytes the test must read for the deny rules covering this document (0: a HEAD).
  uint32_t bodyBytes() const { return bodyBytes_; }
  // True when the document lies on one of the session's repository origins (the URL split
  // once, here, for the judge and for the caller).
  bool DocumentAtRepository() const;

  int Observe(const HttpResponseView& response);
  // Decides from the client's result and what Observe saw.
  void Finish(HttpError err, Decision* out);

 private:
  bool RuleCovers(const QgwHttpDenyRule& rule) const;
  bool Stop(int verdict, int reason, int rule, bool login);

  const HttpCertSession* session_;
  bool watchOnly_;
  const char* documentUrl_;  // borrowed: the caller's text outlives the judge
  UrlParts document_;
  bool documentOk_ = false;
  uint32_t bodyBytes_ = 0;
  Decision decided_;
  bool stopped_ = false;
  int lastStatus_ = 0;
  std::string lastUrl_;  // the last response's URL when not the document's; empty otherwise
  uint32_t responses_ = 0;
};

// "scheme://host:port/path" of `url` cut to the decision's buffer, without user information,
// query or fragment; "(not a URL)" when it cannot be split.
void RedactUrl(const char* url, char* out, size_t size);

}  // namespace sechttp

#endif  // SECHTTP_FRONT_ACCESS_CHECK_H_
