// The host HTTP client against the embedded repository server: Digest verified by a real
// server, per-user permissions, a login session kept in the cookie store, a redirect to another
// origin that challenges, the server's hostile routes, and a watched test of a Digest document.
#include <gtest/gtest.h>

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "reposerver/repo_server.h"
#include "support/client_harness.h"
#include "support/cookie_store.h"

namespace sechttp::testsupport {
namespace {

namespace rs = sechttp::reposerver;

std::unique_ptr<rs::RepoServer> StartRepo(rs::AuthScheme scheme, std::vector<rs::Route> routes) {
  rs::Config config;
  config.auth = scheme;
  config.users = {{"alice", "alice-pw", "", false}, {"bob", "bob-pw", "", false}};
  config.routes = std::move(routes);
  auto server = std::make_unique<rs::RepoServer>(config);
  std::string error;
  EXPECT_TRUE(server->Start(&error)) << error;
  return server;
}

TEST(HttpClientRepo, SchemesAndPermissions) {
  for (rs::AuthScheme scheme :
       {rs::AuthScheme::kBasic, rs::AuthScheme::kDigest, rs::AuthScheme::kBoth}) {
    SCOPED_TRACE(static_cast<int>(scheme));
    auto repo = StartRepo(scheme, {rs::Document("/all"), rs::Document("/alice", {"alice"}),
                                   rs::PublicDocument("/public")});
    TestUser alice("alice", "alice-pw");
    TestUser bob("bob", "bob-pw");
    TestUser wrong("alice", "bob-pw");
    struct Case {
      const char* path;
      TestUser* user;
      HttpError expected;
    } cases[] = {
        {"/all", &alice, kHttpOk},         {"/all", &bob, kHttpOk},
        {"/all", &wrong, kHttpErrRefused}, {"/all", nullptr, kHttpErrRefused},
        {"/alice", &alice, kHttpOk},       {"/alice", &bob, kHttpErrRefused},
        {"/public", nullptr, kHttpOk},     {"/missing", &alice, kHttpErrNotFound},
    };
    // Twice: the first round meets the challenges, the second sends credentials at once.
    for (int round = 0; round < 2; ++round) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " as " + (c.user ? c.user->password : "nobody"));
        EXPECT_EQ(CheckUrl(repo->Url(c.path), c.user), c.expected);
      }
    }
  }
}

TEST(HttpClientRepo, LoginSessionComesBackFromTheStore) {
  rs::Route doc = rs::Document("/session-doc");
  doc.needsSession = true;
  auto repo =
      StartRepo(rs::AuthScheme::kDigest,
                {rs::LoginUrl("/login"), doc, rs::CookieUrl("/more", {"extra=1; Path=/"}, true)});
  Store store;
  HttpClientSettings anonymous = SettingsFor(nullptr);
  EXPECT_NE(CheckUrl(repo->Url("/session-doc"), anonymous, &store.tree, &store.parser), kHttpOk);
  TestUser alice("alice", "alice-pw");
  ASSERT_EQ(CheckUrl(repo->Url("/login"), SettingsFor(&alice), &store.tree, &store.parser),
            kHttpOk);
  EXPECT_EQ(repo->SessionCount(), 1u);
  EXPECT_EQ(CheckUrl(repo->Url("/more"), anonymous, &store.tree, &store.parser), kHttpOk);
  EXPECT_EQ(CheckUrl(repo->Url("/session-doc"), anonymous, &store.tree, &store.parser), kHttpOk);
  auto records = repo->Requests();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().status, 200);
  EXPECT_EQ(records.back().authScheme, "");
}

TEST(HttpClientRepo, RedirectToAChallengingOriginGetsNoCredentials) {
  auto other = StartRepo(rs::AuthScheme::kBasic, {rs::Document("/doc")});
  auto repo = StartRepo(rs::AuthScheme::kBasic,
                        {rs::Document("/start"), rs::Redirect("/away", other->Url("/doc"))});
  TestUser alice("alice", "alice-pw");
  // The start origin is authenticated first, so its memory makes the next test send
  // credentials at once; they must still stop at the origin.
  ASSERT_EQ(CheckUrl(repo->Url("/start"), &alice), kHttpOk);
  EXPECT_EQ(CheckUrl(repo->Url("/away"), &alice), kHttpErrRefused);
  EXPECT_EQ(other->AuthorizationCount(), 0u);
  EXPECT_GT(repo->AuthorizationCount(), 0u);
}

TEST(HttpClientRepo, HostileRoutesEndSafely) {
  auto route = [](const char* path, rs::Hostile h, size_t bytes = 0, int dripMs = 100) {
    rs::Route r = rs::PublicDocument(path);
    r.hostile = h;
    r.hostileBytes = bytes;
    r.dripMs = dripMs;
    return r;
  };
  rs::Route always401 = rs::Document("/always401");
  always401.hostile = rs::Hostile::kAlways401;
  auto repo = StartRepo(
      rs::AuthScheme::kBasic,
      {route("/endless", rs::Hostile::kEndlessRedirect), always401,
       route("/huge-header", rs::Hostile::kHugeHeader, 2 * hostrt::kMaxHeaderLineBytes),
       route("/small-header", rs::Hostile::kHugeHeader, 1000),
       route("/many-headers", rs::Hostile::kManyHeaders, 2 * hostrt::kMaxHeaderBlockBytes),
       route("/never-ends", rs::Hostile::kNeverEnds, 0, 50),
       route("/bad-cookies", rs::Hostile::kBadSetCookie), rs::Slow("/slow", 3000)});
  TestUser alice("alice", "alice-pw");
  HttpClientSettings s = SettingsFor(&alice);
  s.timeoutSeconds = 1;
  struct Case {
    const char* path;
    HttpError expected;
  } cases[] = {
      {"/endless", kHttpErrRedirect},      {"/always401", kHttpErrRefused},
      {"/huge-header", kHttpErrProtocol},  {"/small-header", kHttpOk},
      {"/many-headers", kHttpErrProtocol}, {"/never-ends", kHttpOk},
      {"/bad-cookies", kHttpOk},           {"/slow", kHttpErrTimeout},
  };
  Store store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    size_t before = repo->RequestCount(c.path);
    EXPECT_EQ(CheckUrl(repo->Url(c.path), s, &store.tree, &store.parser), c.expected);
    EXPECT_LE(repo->RequestCount(c.path) - before, 2u);
  }
}

// What a watched test's callback was shown: status, hop and body of each response.
struct Shown {
  std::vector<int> statuses;
  std::vector<int> hops;
  std::string lastBody;
  std::string lastHeaders;
};

int RecordShown(void* context, const HttpResponseView* v) {
  auto* shown = static_cast<Shown*>(context);
  shown->statuses.push_back(v->status);
  shown->hops.push_back(v->hop);
  shown->lastBody.assign(reinterpret_cast<const char*>(v->body), v->bodyLength);
  shown->lastHeaders = v->headers;
  return kHttpResponseGoOn;
}

// The server's Digest challenge (the first test's; the second answers with the nonce kept from
// it) is answered by the client and never shown; each test shows the redirect and the
// document's own 200, with the first bytes of a body the server sends whole (it knows no
// ranges).
TEST(HttpClientRepo, WatchedTestShowsTheRedirectAndTheDocumentNeverTheChallenges) {
  rs::Route doc = rs::Document("/doc");
  doc.body = "<html><title>Quarterly figures</title>" + std::string(200 * 1024, 'x');
  auto repo = StartRepo(rs::AuthScheme::kDigest, {rs::Redirect("/start", "/doc"), doc});
  HttpClientForgetOrigins();  // nothing of an earlier server on the same port
  TestUser alice("alice", "alice-pw");
  constexpr uint32_t kBodyBytes = 38;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "challenge met" : "scheme remembered");
    Shown shown;
    HttpTestOptions options = {kBodyBytes, &RecordShown, &shown};
    HttpClientSettings s = SettingsFor(&alice);
    HttpClientRec* client = nullptr;
    ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
    const std::string url = repo->Url("/start");
    EXPECT_EQ(HttpDocTest(reinterpret_cast<const unsigned char*>(url.c_str()), client, nullptr,
                          nullptr, &options),
              kHttpOk);
    HttpClientFree(&client);
    EXPECT_EQ(shown.statuses, (std::vector<int>{302, 200}));
    EXPECT_EQ(shown.hops, (std::vector<int>{0, 1}));
    EXPECT_EQ(shown.lastBody, doc.body.substr(0, kBodyBytes));
    EXPECT_NE(shown.lastHeaders.find("text/html"), std::string::npos);
  }
  EXPECT_EQ(repo->StatusCounts()[401], 1u) << "the server did challenge, once";
  for (const rs::RequestRecord& r : repo->Requests()) EXPECT_EQ(r.method, "GET");
}

}  // namespace
}  // namespace sechttp::testsupport
