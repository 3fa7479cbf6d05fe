// The rules behind every answer of a check: how URLs are split into origins, which responses
// deny, and how the client's result and the last status become a decision. The end-to-end
// behaviour against real servers is in safe_checks_test.cpp.
#include "front/access_check.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using sechttp::Decision;
using sechttp::ResponseJudge;
using sechttp::SplitUrl;
using sechttp::UrlParts;

// An accepted URL gives an origin with lower-case scheme and host and an explicit port, 443 for
// https and 80 for http, so that two origins can be compared as strings. The path loses query and
// fragment, and an empty one becomes "/". Ports run from 1 to 65535: 65536, 0, an empty port and
// "80a" are all refused. User information, a backslash, an escape or blank in the host and a tab
// in the path make the whole URL fail; nothing is repaired.
TEST(SplitUrl, KeepsOnlyWhatEveryParserReadsAlike) {
  struct Case {
    const char* url;
    bool ok;
    const char* origin;
    const char* path;
  } cases[] = {
      {"https://Repo.Example/docs/a?q=1#f", true, "https://repo.example:443", "/docs/a"},
      {"HTTP://repo.example:8080", true, "http://repo.example:8080", "/"},
      {"http://repo.example?x", true, "http://repo.example:80", "/"},
      {"http://[::1]:8080/x", true, "http://[::1]:8080", "/x"},
      {"http://127.0.0.1:65535/", true, "http://127.0.0.1:65535", "/"},
      {"http://127.0.0.1:65536/", false, "", ""},
      {"http://127.0.0.1:0/", false, "", ""},
      {"http://127.0.0.1:/", false, "", ""},
      {"http://127.0.0.1:80a/", false, "", ""},
      {"http://user@repo.example/", false, "", ""},
      {"http://repo.example\\@evil/", false, "", ""},
      {"http://repo%2eexample/", false, "", ""},
      {"http://repo .example/", false, "", ""},
      {"http://repo.example/a\tb", false, "", ""},
      {"http://[::1/", false, "", ""},
      {"http:///path", false, "", ""},
      {"ftp://repo.example/", false, "", ""},
      {"//repo.example/", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts p;
    ASSERT_EQ(c.ok, SplitUrl(c.url, &p));
    // The origin and path of a refused URL are not checked, so callers can rely on p only after a
    // true result.
    if (!c.ok) continue;
    EXPECT_EQ(c.origin, p.origin);
    EXPECT_EQ(c.path, p.path);
  }
  UrlParts p;
  EXPECT_FALSE(SplitUrl(nullptr, &p));
}

// A session of a repository at https://repo.example (login page /login) that also lists
// https://sso.example, with one rule of each kind.
class JudgeTest : public testing::Test {
 protected:
  // A decision names a rule by its position in rules_, so the tables below depend on this order: 0
  // status, 1 redirect marked as login page, 2 plain redirect, 3 header, 4 body. Inserting a rule
  // anywhere but at the end shifts the expected numbers. A null prefix applies the rule to every
  // document.
  void SetUp() override {
    // Static, because the rules keep a pointer to this array and are used after SetUp has
    // returned; the same goes for kOrigins.
    static const int32_t kStatuses[] = {418};
    rules_ = {
        {kDenyRuleStatus, "https://repo.example/docs/", kStatuses, 1, nullptr, nullptr, 0, {}},
        {kDenyRuleRedirect, nullptr, nullptr, 0, "https://sso.example/login", nullptr, 1, {}},
        {kDenyRuleRedirect, nullptr, nullptr, 0, "https://repo.example/sorry", nullptr, 0, {}},
        {kDenyRuleHeader, nullptr, nullptr, 0, "X-Access", "denied", 0, {}},
        {kDenyRuleBody, "https://repo.example/wiki/", nullptr, 0, "Access denied", nullptr, 0, {}},
    };
    static const char* const kOrigins[] = {"https://sso.example"};
    policy_.origins = kOrigins;
    policy_.numOrigins = 1;
    // The policy borrows the vector's storage. A test that adds rules later must set this pointer
    // and the count again, as growing the vector may move its elements.
    policy_.rules = rules_.data();
    policy_.numRules = static_cast<int32_t>(rules_.size());
    repos_.loginUrl = "https://repo.example/login";
    // The login URL has to be set before this call, because the session takes its first origin
    // from it.
    session_ = sechttp::NewCertSession(&repos_, false);
    ASSERT_NE(nullptr, session_);
    // The policy is attached to a session that already exists, so its listed origin is added by
    // hand below. Without that, a redirect to the sso host would count as leaving the repository's
    // origins.
    session_->policy = &policy_;
    UrlParts sso;
    ASSERT_TRUE(SplitUrl("https://sso.example/", &sso));
    session_->origins.push_back(sso);
  }
  // TearDown runs before the fixture's members are destroyed, so the session goes while the policy
  // it points to still exists.
  void TearDown() override { sechttp::DeleteCertSession(session_); }

  QgwHttpReposAppData repos_{};
  std::vector<QgwHttpDenyRule> rules_;
  QgwHttpReposPolicy policy_{};
  HttpCertSession* session_ = nullptr;
};

// One response as the judge sees it. The location is the absolute target, since a relative one is
// not accepted, and the headers are the raw block with its CRLF line ends. Null stands for a
// missing location or body.
struct Hop {
  const char* url;
  int status;
  const char* location;
  const char* headers;
  const char* body;
};

// The hops of a case go through one judge in order, then Finish turns what it saw into a decision.
// Redirect targets are compared by origin and path: the login case writes the host in capitals,
// adds port 443 and a query, and still matches the login URL. A rule's prefix is tested against
// the document, so status 418 hits rule 0 under /docs/ but is an ordinary refused status under
// /other.
TEST_F(JudgeTest, ResponsesThatDenyStopTheTest) {
  struct Case {
    const char* label;
    const char* document;
    std::vector<Hop> hops;  // the last one decides
    HttpError err;          // the client's answer when the judge lets it go on
    int verdict;
    int reason;
    // Index into rules_, or -1 when no rule took part in the decision.
    int rule;
    bool login;
  } cases[] = {
      {"2xx of the document itself",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 200, nullptr, "HTTP/1.1 200 OK\r\n", nullptr}},
       kHttpOk,
       kDecisionVisible,
       kReasonVisible,
       -1,
       false},
      {"redirect to the login URL with a query",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 302, "https://REPO.example:443/login?next=/docs/a", "",
         nullptr}},
       kHttpOk,
       kDecisionDenied,
       kReasonLoginPage,
       -1,
       false},
      {"redirect within the repository, then 2xx",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 301, "https://repo.example/docs/a/", "", nullptr},
        {"https://repo.example/docs/a/", 200, nullptr, "", nullptr}},
       kHttpOk,
       kDecisionVisible,
       kReasonVisible,
       -1,
       false},
      {"redirect to another origin",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 302, "https://portal.example/a", "", nullptr}},
       kHttpOk,
       kDecisionDenied,
       kReasonOffOrigin,
       -1,
       false},
      {"redirect to the plain-HTTP twin of the repository",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 302, "http://repo.example/docs/a", "", nullptr}},
       kHttpOk,
       kDecisionDenied,
       kReasonOffOrigin,
       -1,
       false},
      {"redirect to a listed origin's login: a rule marking the login page",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 302, "https://sso.example/login?x", "", nullptr}},
       kHttpOk,
       kDecisionDenied,
       kReasonDenyRule,
       1,
       true},
      {"redirect to a listed origin elsewhere goes on",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 302, "https://sso.example/hop", "", nullptr},
        {"https://sso.example/hop", 200, nullptr, "", nullptr}},
       kHttpOk,
       kDecisionVisible,
       kReasonVisible,
       -1,
       false},
      {"redirect rule without the login mark",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 302, "https://repo.example/sorry.html", "", nullptr}},
       kHttpOk,
       kDecisionDenied,
       kReasonDenyRule,
       2,
       false},
      {"status rule under its prefix",
       "https://repo.example/docs/a",
       {{"https://repo.example/docs/a", 418, nullptr, "", nullptr}},
       kHttpErrStatus,
       kDecisionDenied,
       kReasonDenyRule,
       0,
       false},
      {"status rule outside its prefix",
       "https://repo.example/other",
       {{"https://repo.example/other", 418, nullptr, "", nullptr}},
       kHttpErrStatus,
       kDecisionDenied,
       kReasonStatus,
       -1,
       false},
      {"marker header, any letter case of its name",
       "https://repo.example/x",
       {{"https://repo.example/x", 200, nullptr,
         "HTTP/1.1 200 OK\r\nx-access: denied for you\r\n\r\n", nullptr}},
       kHttpOk,
       kDecisionDenied,
       kReasonDenyRule,
       3,
       false},
      {"marker header with another value",
       "https://repo.example/x",
       {{"https://repo.example/x", 200, nullptr, "HTTP/1.1 200 OK\r\nX-Access: granted\r\n\r\n",
         nullptr}},
       kHttpOk,
       kDecisionVisible,
       kReasonVisible,
       -1,
       false},
      {"header name only as a prefix of another",
       "https://repo.example/x",
       {{"https://repo.example/x", 200, nullptr, "HTTP/1.1 200 OK\r\nX-Access-Log: denied\r\n",
         nullptr}},
       kHttpOk,
       kDecisionVisible,
       kReasonVisible,
       -1,
       false},
      {"body text",
       "https://repo.example/wiki/page",
       {{"https://repo.example/wiki/page", 200, nullptr, "", "<h1>Access denied</h1>"}},
       kHttpOk,
       kDecisionDenied,
       kReasonDenyRule,
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The judge keeps its findings from hop to hop, so each case needs its own. The last argument
    // is false for a check that may stop; true makes the judge only watch, as for a login.
    ResponseJudge judge(session_, c.document, false);
    int answer = kHttpResponseGoOn;
    int hop = 0;
    for (const Hop& h : c.hops) {
      HttpResponseView v{};
      v.url = h.url;
      v.status = h.status;
      v.hop = hop++;
      v.location = h.location;
      v.headers = h.headers;
      v.body = reinterpret_cast<const unsigned char*>(h.body);
      // strlen must not be given null, so a missing body gets length 0.
      v.bodyLength = h.body != nullptr ? static_cast<uint32_t>(strlen(h.body)) : 0;
      answer = judge.Observe(v);
    }
    // A stop is expected when a rule matched, or when the case ends denied although the client had
    // no error of its own. With 418 under /docs/ the client's error makes this false, but rule 0
    // still demands a stop. With 418 under /other neither holds: the judge lets it go on, and the
    // denial comes from Finish alone.
    bool denied = c.verdict == kDecisionDenied && c.err == kHttpOk;
    EXPECT_EQ(denied || c.rule >= 0 ? kHttpResponseStop : kHttpResponseGoOn, answer);
    Decision d;
    // A stopped client reports kHttpErrStopped whatever else would have happened, so Finish then
    // has to answer from what Observe remembered. The case's own error counts only if the judge
    // let the response through.
    judge.Finish(answer == kHttpResponseStop ? kHttpErrStopped : c.err, &d);
    EXPECT_EQ(c.verdict, d.verdict);
    EXPECT_EQ(c.reason, d.reason);
    EXPECT_EQ(c.rule, d.rule);
    // The reason is part of the comparison because this column is only about rules marked as login
    // page. The redirect to the session's own login URL ends with kReasonLoginPage and so expects
    // false.
    EXPECT_EQ(c.login, d.MetLoginPage() && d.reason == kReasonDenyRule);
  }
}

// The amount to read is fixed by the document given to the constructor, before any response
// arrives. Rule 4 is the only body rule, so documents outside /wiki/ ask for 0 bytes.
TEST_F(JudgeTest, OnlyDocumentsUnderABodyRuleReadTheBody) {
  EXPECT_EQ(sechttp::kDenyRuleBodyBytes,
            ResponseJudge(session_, "https://repo.example/wiki/p", false).bodyBytes());
  EXPECT_EQ(0u, ResponseJudge(session_, "https://repo.example/docs/p", false).bodyBytes());
  EXPECT_EQ(0u, ResponseJudge(session_, "https://repo.example/wiki/p", true).bodyBytes())
      << "a login reads no body";
}

// User information, a backslash and a relative target each make the location unusable. The judge
// must stop rather than follow it, yet the verdict is unknown and not denied, because such a
// target says nothing about the user's access.
TEST_F(JudgeTest, ALocationThatCannotBeReadAlikeEndsTheTestUnknown) {
  for (const char* location :
       {"https://bob:pw@repo.example/login", "https://repo.example\\x/", "/relative/path"}) {
    SCOPED_TRACE(location);
    ResponseJudge judge(session_, "https://repo.example/docs/a", false);
    HttpResponseView v{};
    v.url = "https://repo.example/docs/a";
    v.status = 302;
    v.location = location;
    EXPECT_EQ(kHttpResponseStop, judge.Observe(v));
    Decision d;
    judge.Finish(kHttpErrStopped, &d);
    EXPECT_EQ(kDecisionUnknown, d.verdict);
    // A bare kHttpErrStopped would end as "transport failure", so this text shows that the judge
    // remembered why it stopped.
    EXPECT_STREQ("redirect loop", d.reasonText);
  }
}

// An ordinary judge answers this redirect to a foreign origin with a stop and kReasonOffOrigin;
// the watching one sees the same response and has to let it pass.
TEST_F(JudgeTest, AWatchingJudgeNeverStops) {
  ResponseJudge judge(session_, "https://repo.example/docs/a", true);
  HttpResponseView v{};
  v.url = "https://repo.example/docs/a";
  v.status = 302;
  v.location = "https://portal.example/";
  EXPECT_EQ(kHttpResponseGoOn, judge.Observe(v));
}

// No deny rule matches here, so Finish decides from the client's error and the last status. A 4xx
// means denied, except 404 and 410, which mean not found, and 429, which is only temporary and
// stays unknown. Server errors and transport failures are unknown too, so an outage is never taken
// for a refusal. A 401 is worded by whether the session offers credentials to the responding
// origin: repo.example gets them, other.example does not.
TEST_F(JudgeTest, TheClientsAnswerAndTheLastStatusDecideTheRest) {
  struct Case {
    const char* label;
    const char* url;  // of the last response; "" for none seen
    int status;
    HttpError err;
    int verdict;
    // Compared as a whole with reasonText, including the status number where the text carries one.
    const char* words;
  } cases[] = {
      {"401 to the user's credentials", "https://repo.example/d", 401, kHttpErrRefused,
       kDecisionDenied, "refused after credentials"},
      {"401 from an origin that never gets them", "https://other.example/d", 401, kHttpErrRefused,
       kDecisionDenied, "no credentials offered"},
      {"403 after credentials", "https://repo.example/d", 403, kHttpErrRefused, kDecisionDenied,
       "forbidden"},
      {"403 without", "https://other.example/d", 403, kHttpErrStatus, kDecisionDenied, "forbidden"},
      {"404", "https://repo.example/d", 404, kHttpErrNotFound, kDecisionNotFound, "not found"},
      {"410", "https://repo.example/d", 410, kHttpErrNotFound, kDecisionNotFound, "not found"},
      {"another 4xx", "https://repo.example/d", 400, kHttpErrStatus, kDecisionDenied, "status 400"},
      {"too many requests: later", "https://repo.example/d", 429, kHttpErrStatus, kDecisionUnknown,
       "status 429"},
      {"5xx", "https://repo.example/d", 503, kHttpErrStatus, kDecisionUnknown, "server error 503"},
      {"3xx without Location", "https://repo.example/d", 302, kHttpErrStatus, kDecisionUnknown,
       "status 302"},
      {"time-out", "", 0, kHttpErrTimeout, kDecisionUnknown, "time-out"},
      {"connection", "", 0, kHttpErrConnect, kDecisionUnknown, "connection failed"},
      {"TLS", "", 0, kHttpErrTls, kDecisionUnknown, "TLS failure"},
      {"redirect loop", "https://repo.example/d", 302, kHttpErrRedirect, kDecisionUnknown,
       "redirect loop"},
      {"proxy", "", 0, kHttpErrProxy, kDecisionUnknown, "proxy refused"},
      {"protocol", "", 0, kHttpErrProtocol, kDecisionUnknown, "protocol error"},
      {"no memory", "", 0, kHttpErrNoMemory, kDecisionUnknown, "out of memory"},
      {"a stop nobody asked for", "", 0, kHttpErrStopped, kDecisionUnknown, "transport failure"},
      {"refusal seen by a host without HttpDocTest", "", 0, kHttpErrRefused, kDecisionDenied,
       "refused after credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ResponseJudge judge(session_, "https://repo.example/d", false);
    // With no response seen, Observe is not called and the decision's status must stay 0. The last
    // case shows that kHttpErrRefused is then enough for a denial.
    if (c.url[0] != '\0') {
      // The zeroed view leaves location null, so the 302 cases offer no target to judge and are
      // left to Finish.
      HttpResponseView v{};
      v.url = c.url;
      v.status = c.status;
      judge.Observe(v);
    }
    Decision d;
    judge.Finish(c.err, &d);
    EXPECT_EQ(c.verdict, d.verdict);
    EXPECT_STREQ(c.words, d.reasonText);
    EXPECT_EQ(c.status, d.status);
  }
}

// The output is built from the parsed origin and path, which is why the default port appears in
// it. The path is cut at the first semicolon, so a session id carried there goes along with the
// query and the fragment.
TEST(Decision, TheFinalUrlCarriesNoUserInformationQueryOrPathParameters) {
  char out[sechttp::kMaxDecisionUrlBytes];
  sechttp::RedactUrl("https://repo.example/a;jsessionid=SECRET?token=SECRET#x", out, sizeof out);
  EXPECT_STREQ("https://repo.example:443/a", out);
  // A URL with a user part is not trimmed but replaced as a whole by fixed text, so neither name
  // nor password can reach the output.
  sechttp::RedactUrl("https://alice:pw@repo.example/", out, sizeof out);
  EXPECT_STREQ("(not a URL)", out);
  // The size includes the terminating zero: 20 bytes hold 19 characters, and a longer result is
  // cut there instead of running past the end.
  sechttp::RedactUrl("https://repo.example/abcdef", out, 20);
  EXPECT_STREQ("https://repo.exampl", out);
}

// Credentials go only to an origin that matches in scheme, host and port. The cookie page on port
// 8080 admits any path there but not the same host on port 80, and the https login does not admit
// its http twin. The entry that is not a URL adds no origin, and it must not keep the session from
// being created or the other origins from being used.
TEST(CertSession, OriginsAreTheLoginsTheCookiePagesAndThePolicys) {
  const char* cookieUrls[] = {"http://cookies.example:8080/c", "not a url"};
  QgwHttpReposAppData repos{};
  repos.loginUrl = "https://repo.example/login";
  repos.cookieUrls = cookieUrls;
  repos.numCookieUrls = 2;
  HttpCertSession* s = sechttp::NewCertSession(&repos, false);
  ASSERT_NE(nullptr, s);
  struct Case {
    const char* url;
    bool offered;
  } cases[] = {
      {"https://repo.example/any", true},
      {"http://cookies.example:8080/other", true},
      {"http://cookies.example/other", false},
      {"http://repo.example/any", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.offered, s->OffersCredentialsTo(c.url));
  }
  sechttp::DeleteCertSession(s);

  // Null application data still yields a session, one without origins that offers credentials to
  // nobody. It has to be deleted like any other.
  HttpCertSession* none = sechttp::NewCertSession(nullptr, false);
  ASSERT_NE(nullptr, none);
  EXPECT_FALSE(none->OffersCredentialsTo("https://repo.example/any"));
  sechttp::DeleteCertSession(none);
}

}  // namespace
