// Digest answered by the host HTTP client itself, against the embedded repository server (which
// checks every answer, refuses a nonce count that does not grow and answers an unknown or old
// nonce with stale=true) and scripted loopback servers: one request per document once a nonce
// is kept, one challenge per test in flight, nonces kept apart per user, a stale nonce renewed
// once, a refused answer bounded, the answer's uri as the request line's target, credentials
// and nonces kept to the start origin, and nothing of the password in the log.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/diag_control.h"
#include "hostrt/digest_auth.h"
#include "reposerver/repo_server.h"
#include "support/client_harness.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

namespace rs = sechttp::reposerver;

constexpr int kDocuments = 100;
constexpr uint32_t kInFlight = 16;
// Requests per document a Digest list may cost once the client keeps nonces: one, with room
// for a nonce that ran out of its uses or its time in the middle of a list.
constexpr double kMaxRequestsPerDocument = 1.05;

// Every document is alice's and bob's, but for every seventh, which is bob's alone: a 403 to an
// accepted answer must leave the nonce usable.
std::string DocPath(int i) { return "/docs/d" + std::to_string(i); }
bool BobsAlone(int i) { return i % 7 == 3; }

rs::Config RepoConfig() {
  rs::Config config;
  config.auth = rs::AuthScheme::kDigest;
  config.users = {{"alice", "alice-pw", "", false}, {"bob", "bob-pw", "", false}};
  for (int i = 0; i < kDocuments; ++i) {
    config.routes.push_back(BobsAlone(i) ? rs::Document(DocPath(i), {"bob"})
                                         : rs::Document(DocPath(i)));
  }
  rs::Route staleLoop = rs::Document("/stale-loop");
  staleLoop.hostile = rs::Hostile::kStaleLoop;
  config.routes.push_back(staleLoop);
  return config;
}

std::unique_ptr<rs::RepoServer> StartRepo(rs::Config config = RepoConfig()) {
  auto server = std::make_unique<rs::RepoServer>(std::move(config));
  std::string error;
  EXPECT_TRUE(server->Start(&error)) << error;
  return server;
}

std::vector<std::string> DocUrls(const rs::RepoServer& repo) {
  std::vector<std::string> urls;
  for (int i = 0; i < kDocuments; ++i) urls.push_back(repo.Url(DocPath(i)));
  return urls;
}

std::vector<HttpError> Expected(const std::string& user) {
  std::vector<HttpError> want;
  for (int i = 0; i < kDocuments; ++i) {
    want.push_back(BobsAlone(i) && user != "bob" ? kHttpErrRefused : kHttpOk);
  }
  return want;
}

// The list with one client: one HttpDocTest after another (inFlight 0), or one batch.
std::vector<HttpError> RunList(const std::vector<std::string>& urls, TestUser* user,
                               uint32_t inFlight) {
  HttpClientSettings s = SettingsFor(user);
  HttpClientRec* client = nullptr;
  EXPECT_EQ(HttpClientNew(&s, &client), kHttpOk);
  std::vector<HttpError> results;
  if (inFlight == 0) {
    for (const std::string& url : urls) {
      results.push_back(HttpDocExists(reinterpret_cast<const unsigned char*>(url.c_str()), client));
    }
  } else {
    std::vector<HttpBatchTest> tests(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) {
      memset(&tests[i], 0, sizeof tests[i]);
      tests[i].url = reinterpret_cast<const unsigned char*>(urls[i].c_str());
    }
    HttpBatchOptions options;
    memset(&options, 0, sizeof options);
    options.maxInFlight = inFlight;
    EXPECT_EQ(HttpDocTestBatch(client, tests.data(), static_cast<int32_t>(tests.size()), &options),
              kHttpOk);
    for (const HttpBatchTest& t : tests) results.push_back(t.result);
  }
  HttpClientFree(&client);
  return results;
}

// What the server answered since the last look.
struct Counts {
  size_t requests = 0;
  size_t challenges = 0;  // 401s
};

class Meter {
 public:
  explicit Meter(const rs::RepoServer& repo) : repo_(repo) { Take(); }
  Counts Take() {
    Counts now{repo_.TotalRequests(), Challenges()};
    Counts d{now.requests - last_.requests, now.challenges - last_.challenges};
    last_ = now;
    return d;
  }

 private:
  size_t Challenges() const {
    auto counts = repo_.StatusCounts();
    auto it = counts.find(401);
    return it == counts.end() ? 0 : it->second;
  }
  const rs::RepoServer& repo_;
  Counts last_;
};

TEST(HttpClientDigest, OneRequestPerDocumentOnceNoncesAreKept) {
  struct Case {
    const char* name;
    uint32_t inFlight;  // 0: one HttpDocTest after another
    size_t tests;       // tests in flight at once
  } cases[] = {
      {"one after another", 0, 1},
      {"a batch of 16", kInFlight, kInFlight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientForgetOrigins();
    auto repo = StartRepo();
    const std::vector<std::string> urls = DocUrls(*repo);
    TestUser alice("alice", "alice-pw");
    Meter meter(*repo);

    // The first list meets the challenges: one for the first test, then one for each test that
    // found every nonce busy with the tests in flight beside it. Every other request is the
    // one request of its document.
    EXPECT_EQ(RunList(urls, &alice, c.inFlight), Expected("alice"));
    Counts first = meter.Take();
    EXPECT_GE(first.challenges, 1u);
    EXPECT_LE(first.challenges, c.tests);
    EXPECT_EQ(first.requests, urls.size() + first.challenges);
    // The callback was asked once per test, never again for a challenge.
    EXPECT_EQ(alice.calls, kDocuments);

    // As a host checks result page after result page: the kept nonces answer at once.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(RunList(urls, &alice, c.inFlight), Expected("alice"));
      Counts later = meter.Take();
      EXPECT_LE(static_cast<double>(later.requests), kMaxRequestsPerDocument * urls.size())
          << later.challenges << " challenges";
      RecordProperty(std::string(c.name) + (round == 0 ? " first" : " second") + " requests",
                     static_cast<int>(later.requests));
    }
    RecordProperty(std::string(c.name) + " cold requests", static_cast<int>(first.requests));
    EXPECT_LE(hostrt::DigestNonces::Shared().NonceCount(), c.tests);
  }
}

// Tests of two users, or of one user on two threads, to one origin at once: each answers with
// nonces of its own user only, and no nonce serves two requests at once (the server refuses a
// count that does not grow, which would cost a challenge beyond one per test in flight).
TEST(HttpClientDigest, UsersOnOneOriginKeepTheirOwnNonces) {
  struct Case {
    const char* name;
    const char* second;  // the user of the second thread; the first is alice
    size_t keys;         // origin and user pairs the store holds afterwards
  } cases[] = {
      {"alice and bob", "bob", 2},
      {"alice on two threads", "alice", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientForgetOrigins();
    auto repo = StartRepo();
    const std::vector<std::string> urls = DocUrls(*repo);
    const std::string secondPassword = std::string(c.second) + "-pw";
    std::vector<HttpError> got[2][2];
    {
      std::thread threads[2];
      for (int t = 0; t < 2; ++t) {
        threads[t] = std::thread([&, t] {
          TestUser user(t == 0 ? "alice" : c.second, t == 0 ? "alice-pw" : secondPassword);
          for (int round = 0; round < 2; ++round) got[t][round] = RunList(urls, &user, kInFlight);
        });
      }
      for (std::thread& th : threads) th.join();
    }
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(got[0][round], Expected("alice")) << "round " << round;
      EXPECT_EQ(got[1][round], Expected(c.second)) << "round " << round;
    }
    auto statuses = repo->StatusCounts();
    EXPECT_LE(statuses[401], 2 * kInFlight) << "a challenge per test in flight, no replay";
    EXPECT_EQ(repo->TotalRequests(), 4 * urls.size() + statuses[401]);
    EXPECT_EQ(hostrt::DigestNonces::Shared().KeyCount(), c.keys);
    for (const rs::RequestRecord& r : repo->Requests()) {
      if (r.authScheme.empty()) continue;
      EXPECT_EQ(r.authScheme, "Digest");
      EXPECT_EQ(r.authUser, r.user) << r.path;
    }
  }
}

// A kept nonce the server no longer knows (restarted on the same port) is answered with
// stale=true: the test answers once more with the new nonce, which takes the old one's place.
// A server that calls every nonce stale ends the test refused, without more answers.
TEST(HttpClientDigest, AStaleNonceIsRenewedOnce) {
  HttpClientForgetOrigins();
  auto first = StartRepo();
  const uint16_t port = first->port();
  TestUser alice("alice", "alice-pw");
  ASSERT_EQ(CheckUrl(first->Url(DocPath(0)), &alice), kHttpOk);
  ASSERT_EQ(CheckUrl(first->Url(DocPath(1)), &alice), kHttpOk);
  EXPECT_EQ(first->TotalRequests(), 3u);
  first.reset();

  rs::Config again = RepoConfig();
  again.port = port;
  auto repo = StartRepo(again);
  ASSERT_EQ(repo->port(), port);
  Meter meter(*repo);
  EXPECT_EQ(CheckUrl(repo->Url(DocPath(2)), &alice), kHttpOk);
  Counts renewed = meter.Take();
  EXPECT_EQ(renewed.requests, 2u);
  EXPECT_EQ(renewed.challenges, 1u);
  EXPECT_EQ(hostrt::DigestNonces::Shared().NonceCount(), 1u) << "renewed in its place";
  EXPECT_EQ(CheckUrl(repo->Url(DocPath(4)), &alice), kHttpOk);
  EXPECT_EQ(meter.Take().requests, 1u) << "the renewed nonce answers at once";

  struct Case {
    const char* name;
    bool kept;  // a nonce is kept before the test
  } cases[] = {{"with a kept nonce", true}, {"after the first challenge", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.kept) {
      ASSERT_EQ(CheckUrl(repo->Url(DocPath(5)), &alice), kHttpOk);
    } else {
      HttpClientForgetOrigins();
    }
    meter.Take();
    EXPECT_EQ(CheckUrl(repo->Url("/stale-loop"), &alice), kHttpErrRefused);
    EXPECT_EQ(meter.Take().requests, 2u);
  }
}

// A wrong password costs its test one request more than a right one at most, and ends refused;
// the right password answers again afterwards.
TEST(HttpClientDigest, ARefusedAnswerIsOneRequestMoreAtMost) {
  struct Case {
    const char* name;
    bool kept;        // the user's right password left a nonce before
    size_t requests;  // what the test costs
  } cases[] = {
      {"a kept nonce is refused, then the challenge's answer", true, 2},
      {"the challenge's answer is refused", false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientForgetOrigins();
    auto repo = StartRepo();
    TestUser alice("alice", "alice-pw");
    if (c.kept) {
      ASSERT_EQ(CheckUrl(repo->Url(DocPath(0)), &alice), kHttpOk);
    }
    Meter meter(*repo);
    TestUser wrong("alice", "not-alice-pw");
    EXPECT_EQ(CheckUrl(repo->Url(DocPath(1)), &wrong), kHttpErrRefused);
    EXPECT_EQ(meter.Take().requests, c.requests);
    EXPECT_EQ(wrong.calls, 1);
    EXPECT_EQ(hostrt::DigestNonces::Shared().NonceCount(), 0u) << "no refused nonce is kept";
    EXPECT_EQ(CheckUrl(repo->Url(DocPath(1)), &alice), kHttpOk);
  }
}

// A scripted server that challenges a request without Authorization with a nonce of its own and
// accepts any Digest answer, keeping each answer's uri beside the request line's target.
class UriRecorder {
 public:
  UriRecorder() : server_([this](const ScriptedRequest& rq) { return Answer(rq); }) {
    EXPECT_TRUE(server_.Start(nullptr));
  }
  ScriptedServer& server() { return server_; }
  // (target, uri) of every answered request.
  std::vector<std::pair<std::string, std::string>> Answers() {
    std::lock_guard<std::mutex> g(lock_);
    return answers_;
  }

 private:
  ScriptedReply Answer(const ScriptedRequest& rq) {
    const std::string auth = rq.Header("Authorization");
    std::lock_guard<std::mutex> g(lock_);
    if (auth.rfind("Digest ", 0) != 0) {
      return {HttpReply(rq, 401,
                        {"WWW-Authenticate: Digest realm=\"R\", qop=\"auth\", nonce=\"n" +
                         std::to_string(++nonces_) + "\""})};
    }
    const size_t at = auth.find("uri=\"");
    const size_t end = at == std::string::npos ? at : auth.find('"', at + 5);
    answers_.emplace_back(rq.target,
                          end == std::string::npos ? "(none)" : auth.substr(at + 5, end - at - 5));
    return {HttpReply(rq, 200)};
  }
  ScriptedServer server_;
  std::mutex lock_;  // guards the members below
  int nonces_ = 0;
  std::vector<std::pair<std::string, std::string>> answers_;
};

// The answer's uri is the request line's target as libcurl writes it (RFC 7616 section 3.4):
// the path and query to a server, the absolute URL to an HTTP proxy. A uri that differs is
// refused by a server that checks it.
TEST(HttpClientDigest, TheAnswerRepeatsTheRequestTarget) {
  const char* paths[] = {
      "/plain", "/a%20b/c?x=1&y=%41", "/x?", "/caf\xc3\xa9/?q=\xc3\xa9", "/a/../b/./c",
      "/p;x=1", "/doc#frag",          "",
  };
  for (bool viaProxy : {false, true}) {
    for (const char* path : paths) {
      SCOPED_TRACE(std::string(viaProxy ? "through a proxy: " : "direct: ") + path);
      HttpClientForgetOrigins();
      UriRecorder repo;
      TestUser alice("alice", "pw");
      HttpClientSettings s = SettingsFor(&alice);
      const std::string proxy = repo.server().Origin();
      std::string url = repo.server().Origin() + path;
      if (viaProxy) {
        url = std::string("http://docs.invalid") + path;
        s.proxy = reinterpret_cast<QWord>(proxy.c_str());
      }
      // The challenge's answer, then the kept nonce's.
      EXPECT_EQ(CheckUrl(url, s), kHttpOk);
      EXPECT_EQ(CheckUrl(url, s), kHttpOk);
      auto answers = repo.Answers();
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_EQ(repo.server().RequestCount(), 3u);
      for (const auto& a : answers) {
        EXPECT_EQ(a.second, a.first);
        EXPECT_EQ(a.first.rfind(viaProxy ? "http://docs.invalid/" : "/", 0), 0u) << a.first;
      }
    }
  }
}

// A redirect from the start origin to another one, which challenges too: the other origin gets
// neither the credentials nor a nonce, and the store holds nothing for it.
TEST(HttpClientDigest, CredentialsAndNoncesStayWithTheStartOrigin) {
  HttpClientForgetOrigins();
  auto other = StartRepo();
  rs::Config config = RepoConfig();
  config.routes.push_back(rs::Redirect("/away", other->Url(DocPath(0))));
  auto repo = StartRepo(config);
  TestUser alice("alice", "alice-pw");
  ASSERT_EQ(CheckUrl(repo->Url(DocPath(0)), &alice), kHttpOk);
  EXPECT_EQ(CheckUrl(repo->Url("/away"), &alice), kHttpErrRefused);
  EXPECT_EQ(other->AuthorizationCount(), 0u);
  EXPECT_EQ(other->TotalRequests(), 1u);
  EXPECT_EQ(hostrt::DigestNonces::Shared().KeyCount(), 1u);
  // The start origin's nonce answered the redirect at once and is kept.
  EXPECT_EQ(repo->StatusCounts()[401], 1u);
}

// Captures the host runtime's log entries while it lives, at detail level.
class LogCapture {
 public:
  LogCapture() {
    QDiagSetLevel(2);
    QDiagSetCapture(&LogCapture::Take, this);
  }
  ~LogCapture() {
    QDiagSetCapture(nullptr, nullptr);
    QDiagSetLevel(kQDiagDefaultLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(lock_);
    return texts_;
  }

 private:
  static void Take(void* self, const QDiagEntry* e) {
    auto* capture = static_cast<LogCapture*>(self);
    std::lock_guard<std::mutex> g(capture->lock_);
    capture->texts_.push_back(e->formatted);
  }
  std::mutex lock_;  // guards texts_
  std::vector<std::string> texts_;
};

// Every way a Digest test goes, logged at detail level: no line holds a password or anything of
// an answer.
TEST(HttpClientDigest, NoPasswordOrAnswerInTheLog) {
  HttpClientForgetOrigins();
  auto other = StartRepo();
  rs::Config config = RepoConfig();
  config.routes.push_back(rs::Redirect("/away", other->Url(DocPath(0))));
  auto repo = StartRepo(config);
  ScriptedServer onlyLibcurl([](const ScriptedRequest& rq) {
    if (rq.HasHeader("Authorization")) return ScriptedReply{HttpReply(rq, 200)};
    return ScriptedReply{HttpReply(rq, 401,
                                   {"WWW-Authenticate: Digest realm=\"R\", nonce=\"n\", "
                                    "qop=\"auth\", algorithm=SHA-512-256"})};
  });
  ASSERT_TRUE(onlyLibcurl.Start(nullptr));
  TestUser alice("alice", "alice-pw");
  TestUser wrong("alice", "not-alice-pw");
  std::vector<std::string> texts;
  {
    LogCapture log;
    EXPECT_EQ(CheckUrl(repo->Url(DocPath(0)), &alice), kHttpOk);          // the challenge
    EXPECT_EQ(CheckUrl(repo->Url(DocPath(1)), &alice), kHttpOk);          // a kept nonce
    EXPECT_EQ(CheckUrl(repo->Url(DocPath(3)), &alice), kHttpErrRefused);  // bob's alone
    EXPECT_EQ(CheckUrl(repo->Url(DocPath(2)), &wrong), kHttpErrRefused);
    EXPECT_EQ(CheckUrl(repo->Url("/stale-loop"), &alice), kHttpErrRefused);
    EXPECT_EQ(CheckUrl(repo->Url("/away"), &alice), kHttpErrRefused);
    EXPECT_EQ(CheckUrl(onlyLibcurl.Url("/doc"), &alice), kHttpOk);
    EXPECT_EQ(CheckUrl(onlyLibcurl.Url("/doc"), &alice), kHttpOk);
    texts = log.Texts();
  }
  bool saidLibcurl = false;
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    for (const char* secret : {"alice-pw", "response=", "cnonce", "Authorization"}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << secret;
    }
    saidLibcurl = saidLibcurl || t.find("left to libcurl") != std::string::npos;
  }
  EXPECT_TRUE(saidLibcurl) << "the detail lines were captured";
}

}  // namespace
}  // namespace sechttp::testsupport
