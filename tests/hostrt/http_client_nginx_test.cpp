// The host HTTP client against a real nginx: authentication, status mapping, HEAD refusal,
// redirects, cookies through the cookie engine, connection reuse and concurrent tests.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/net_util.h"
#include "support/server_skip.h"

namespace sechttp::testsupport {
namespace {

// gtest builds a new fixture object for each TEST_F, so each test talks to an nginx of its own.
// What the client remembers about an origin outlives a single client, so a test that counts
// requests has to clear it first.
class NginxClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NginxOptions options;
    // The empty body is for the row where HEAD is refused: a zero-length document has no byte that
    // a range could cover, yet the test must still report it as existing.
    options.documents = {{"/no-head/empty.html", ""}};
    nginx_ = std::make_unique<NginxFixture>(options);
    SECHTTP_START_NGINX(*nginx_);
  }
  std::unique_ptr<NginxFixture> nginx_;
};

// The rows run in order against one server. The wrong password uses alice's name after her right
// one was accepted on the same path, so a client that reused accepted credentials by user name
// alone would fail here.
TEST_F(NginxClientTest, AnswersAsTheServerDecides) {
  TestUser alice{"alice", "wonderland"};  // {PLAIN} entry
  TestUser bob{"bob", "builder"};         // hashed entry
  TestUser wrong{"alice", "looking-glass"};
  TestUser nobody{"nobody", "x"};
  // The password is the right one, so a refusal in this row comes from the callback's result and
  // not from the server's check.
  TestUser declines{"alice", "wonderland", -14};
  struct Case {
    const char* name;
    std::string path;
    // Null means that no credentials callback is offered.
    TestUser* user;
    HttpError expected;
  } cases[] = {
      {"public document, no callback", "/public/index.html", nullptr, kHttpOk},
      {"public document, with callback", "/public/index.html", &alice, kHttpOk},
      {"plain htpasswd entry", "/protected/index.html", &alice, kHttpOk},
      {"hashed htpasswd entry", "/protected/index.html", &bob, kHttpOk},
      {"wrong password", "/protected/index.html", &wrong, kHttpErrRefused},
      {"unknown user", "/protected/index.html", &nobody, kHttpErrRefused},
      {"no callback", "/protected/index.html", nullptr, kHttpErrRefused},
      {"callback declines", "/protected/index.html", &declines, kHttpErrRefused},
      {"missing document", "/public/none.html", &alice, kHttpErrNotFound},
      {"missing protected document", "/protected/none.html", &alice, kHttpErrNotFound},
      {"cookie required, none sent", "/cookie/index.html", nullptr, kHttpErrStatus},
      {"HEAD refused, ranged GET", "/no-head/index.html", nullptr, kHttpOk},
      {"HEAD refused, empty document", "/no-head/empty.html", nullptr, kHttpOk},
      {"redirect to public", "/redirect/to-public", nullptr, kHttpOk},
      {"redirect to protected", "/redirect/to-protected", &alice, kHttpOk},
      {"redirect to protected, wrong password", "/redirect/to-protected", &wrong, kHttpErrRefused},
      {"redirect loop", "/redirect/loop-a", &alice, kHttpErrRedirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckUrl(nginx_->Url(c.path), c.user), c.expected);
  }
}

// None of these URLs names a document the client can fetch over HTTP: empty, without a scheme,
// with another scheme, or without a host.
TEST_F(NginxClientTest, RejectsWhatItCannotFetch) {
  HttpClientSettings s = SettingsFor(nullptr);
  struct Case {
    const char* url;
    HttpError expected;
  } cases[] = {
      {"", kHttpErrBadUrl},
      {"not a url", kHttpErrBadUrl},
      {"ftp://127.0.0.1/file", kHttpErrBadUrl},
      {"file:///etc/passwd", kHttpErrBadUrl},
      {"http://", kHttpErrBadUrl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckUrl(c.url, s), c.expected);
  }
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  // A null URL is a bad argument, while the empty string above is a bad URL. The client is a real
  // one here, so the null URL alone decides the result.
  EXPECT_EQ(HttpDocExists(nullptr, client), kHttpErrBadArgument);
  HttpClientFree(&client);
  EXPECT_EQ(HttpDocExists(reinterpret_cast<const unsigned char*>("http://127.0.0.1/"), nullptr),
            kHttpErrBadArgument);
}

TEST_F(NginxClientTest, ClosedPortIsAConnectFailure) {
  // The result holds only while nothing starts to listen on this port before the client connects.
  std::string url = "http://127.0.0.1:" + std::to_string(FreeLoopbackPort()) + "/";
  EXPECT_EQ(CheckUrl(url, SettingsFor(nullptr)), kHttpErrConnect);
}

// After the first test of an origin has met the challenge, every later test sends the
// credentials at once, over the same keep-alive connection, from a new client each time.
TEST_F(NginxClientTest, LaterTestsSendCredentialsAtOnceOverOneConnection) {
  // If credentials for this origin were still remembered, the first test would meet no 401 and the
  // request count below would be one short.
  HttpClientForgetOrigins();
  TestUser alice{"alice", "wonderland"};
  uint64_t req0 = 0, conn0 = 0;
  ASSERT_TRUE(nginx_->Counters(&req0, &conn0));
  constexpr int kTests = 20;
  for (int i = 0; i < kTests; ++i) {
    ASSERT_EQ(CheckUrl(nginx_->Url("/protected/index.html"), &alice), kHttpOk) << i;
  }
  uint64_t req1 = 0, conn1 = 0;
  // Only differences count. With 20 tests they must be 21 requests, the extra one being the first
  // 401, over 1 new connection, although each test brings its own client.
  ASSERT_TRUE(nginx_->Counters(&req1, &conn1));
  // The first test pays one 401; each test asks the callback once.
  EXPECT_EQ(req1 - req0, static_cast<uint64_t>(kTests + 1));
  EXPECT_EQ(conn1 - conn0, 1u);
  EXPECT_EQ(alice.calls, kTests);
  // The callback is told the challenge's realm and scheme the first time only.
  ASSERT_FALSE(alice.realms.empty());
  EXPECT_EQ(alice.realms[0], "sechttp test");
  EXPECT_EQ(alice.schemes[0], kHttpAuthBasic);
}

// The parser is given a pointer to strings_, so strings_ is initialised first and declared first:
// members are destroyed in reverse order, and the parser goes before it. Copying a store would
// leave the copy's parser pointing at the original's strings.
class CookieStore {
 public:
  CookieStore() {
    strings_.Init(nullptr);
    tree_.Init(nullptr);
    parser_.Init(nullptr, &strings_);
  }
  int Count(const char* host, const char* path) {
    CCookie** cookies = nullptr;
    int32_t n = 0;
    tree_.GetCookies(nullptr, &cookies, &n, reinterpret_cast<const unsigned char*>(host),
                     reinterpret_cast<const unsigned char*>(path), 0);
    // The array came from GetCookies and is handed back here; only the count leaves the function.
    tree_.ReleaseCookies(cookies);
    return n;
  }
  CStringsTree strings_;
  CCookieTree tree_;
  CHTTPParser parser_;
};

// One store serves all three requests. The first shows that the document is refused without the
// cookie, so the final success can only come from the cookie stored in between.
TEST_F(NginxClientTest, CookiesAreStoredAndSentBack) {
  CookieStore store;
  HttpClientSettings s = SettingsFor(nullptr);
  std::string doc = nginx_->Url("/cookie/index.html");
  EXPECT_EQ(CheckUrl(doc, s, &store.tree_, &store.parser_), kHttpErrStatus);
  EXPECT_EQ(store.Count("127.0.0.1", "/"), 0);
  EXPECT_EQ(CheckUrl(nginx_->Url("/set-cookie.html"), s, &store.tree_, &store.parser_), kHttpOk);
  // The lookup uses the path of the document requested next, not the path that set the cookie.
  EXPECT_EQ(store.Count("127.0.0.1", "/cookie/index.html"), 1);
  EXPECT_EQ(CheckUrl(doc, s, &store.tree_, &store.parser_), kHttpOk);
}

TEST_F(NginxClientTest, LoginCookieComesWithTheAuthenticatedResponse) {
  CookieStore store;
  TestUser alice{"alice", "wonderland"};
  EXPECT_EQ(CheckUrl(nginx_->Url("/protected/login.html"), SettingsFor(&alice), &store.tree_,
                     &store.parser_),
            kHttpOk);
  EXPECT_EQ(store.Count("127.0.0.1", "/"), 1);
  // No user is given this time, so the cookie from the login has to open the document.
  EXPECT_EQ(CheckUrl(nginx_->Url("/cookie/index.html"), SettingsFor(nullptr), &store.tree_,
                     &store.parser_),
            kHttpOk);
}

TEST_F(NginxClientTest, ConcurrentTestsGetTheirOwnAnswers) {
  constexpr int kThreads = 8;
  constexpr int kTestsPerThread = 40;
  // Threads only count mismatches; the one check on the total is made after they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Even threads are alice, odd ones alice with a wrong password.
      TestUser user{"alice", t % 2 == 0 ? "wonderland" : "nope"};
      HttpError expected = t % 2 == 0 ? kHttpOk : kHttpErrRefused;
      for (int i = 0; i < kTestsPerThread; ++i) {
        // Of i = 0 to 39, 14 are public (0, 3, ... 39) and 26 protected. An odd thread therefore
        // expects 14 successes and 26 refusals, and an answer or credential that crossed between
        // threads sharing the name alice shows up as a mismatch.
        std::string path = i % 3 == 0 ? "/public/index.html" : "/protected/index.html";
        HttpError want = i % 3 == 0 ? kHttpOk : expected;
        if (CheckUrl(nginx_->Url(path), &user) != want) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace sechttp::testsupport
