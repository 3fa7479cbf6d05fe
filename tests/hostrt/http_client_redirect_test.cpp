// Redirects in the host HTTP client, against scripted loopback servers: credentials never
// leave the origin a test started with, the hop bound, loops, Location forms, the ranged-GET
// fallback, and cookies handed over hop by hop.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/cookie_store.h"
#include "support/routed_site.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

using hostrt::kMaxRedirectHops;

// "alice:pw" in Basic form.
constexpr char kAliceBasic[] = "Basic YWxpY2U6cHc=";

// The test's site: routes of its own on a RoutedSite.
class Site : public RoutedSite {
 public:
  Site() : RoutedSite(Key::kPath) { EXPECT_TRUE(started()); }
  void Redirect(const std::string& path, const std::string& location, int status = 302) {
    On(path, [location, status](const ScriptedRequest& rq) {
      return ScriptedReply{HttpReply(rq, status, {"Location: " + location})};
    });
  }
  void Public(const std::string& path) {
    On(path, [](const ScriptedRequest& rq) { return ScriptedReply{HttpReply(rq, 200)}; });
  }
  void Protected(const std::string& path) {
    On(path, [](const ScriptedRequest& rq) {
      bool ok = rq.Header("Authorization") == kAliceBasic;
      return ScriptedReply{
          HttpReply(rq, ok ? 200 : 401, {"WWW-Authenticate: Basic realm=\"site\""})};
    });
  }
  // Requests that carried an Authorization header.
  size_t AuthorizedRequests() const {
    size_t n = 0;
    for (const auto& rq : server().Requests()) n += rq.HasHeader("Authorization");
    return n;
  }
};

TEST(HttpClientRedirect, CredentialsNeverLeaveTheStartOrigin) {
  struct Case {
    const char* name;
    bool bChallenges;       // B answers its document with a Basic challenge
    const char* startPath;  // on A, except paths starting with "B"
    HttpError expected;
    bool aGetsCredentials;  // A receives alice's credentials at some point
  } cases[] = {
      {"A to B, B challenges", true, "/to-b", kHttpErrRefused, false},
      {"A to B, B public", false, "/to-b", kHttpOk, false},
      {"A protected to B, B challenges", true, "/protected-to-b", kHttpErrRefused, true},
      {"A to B and back to A's protected document", false, "/to-b-back", kHttpOk, true},
      {"starting at B: A is the other origin", false, "B/to-a", kHttpErrRefused, false},
      {"A under another host name is another origin", false, "/to-localhost", kHttpErrRefused,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site a, b;
    a.Protected("/protected");
    a.Redirect("/to-b", b.Url("/doc"));
    a.On("/protected-to-b", [&b](const ScriptedRequest& rq) {
      bool ok = rq.Header("Authorization") == kAliceBasic;
      return ScriptedReply{HttpReply(
          rq, ok ? 302 : 401,
          {ok ? "Location: " + b.Url("/doc") : "WWW-Authenticate: Basic realm=\"site\""})};
    });
    a.Redirect("/to-b-back", b.Url("/back"));
    a.Redirect("/to-localhost", "http://localhost:" + std::to_string(a.port()) + "/protected");
    if (c.bChallenges) {
      b.Protected("/doc");
    } else {
      b.Public("/doc");
    }
    b.Redirect("/back", a.Url("/protected"));
    b.Redirect("/to-a", a.Url("/protected"));
    TestUser alice("alice", "pw");
    std::string start = c.startPath[0] == 'B' ? b.Url(c.startPath + 1) : a.Url(c.startPath);
    EXPECT_EQ(CheckUrl(start, &alice), c.expected);
    EXPECT_EQ(b.AuthorizedRequests(), 0u);
    EXPECT_EQ(a.AuthorizedRequests() > 0, c.aGetsCredentials);
  }
}

TEST(HttpClientRedirect, FollowsUpToTheHopBound) {
  Site s;
  // /hop/N redirects to /hop/N-1; /hop/0 is the document.
  for (int n = 0; n <= kMaxRedirectHops + 1; ++n) {
    if (n == 0) {
      s.Public("/hop/0");
    } else {
      s.Redirect("/hop/" + std::to_string(n), "/hop/" + std::to_string(n - 1));
    }
  }
  EXPECT_EQ(CheckUrl(s.Url("/hop/" + std::to_string(kMaxRedirectHops)), nullptr), kHttpOk);
  size_t before = s.server().RequestCount();
  EXPECT_EQ(CheckUrl(s.Url("/hop/" + std::to_string(kMaxRedirectHops + 1)), nullptr),
            kHttpErrRedirect);
  // The hop past the bound is never requested.
  EXPECT_EQ(s.server().RequestCount() - before, static_cast<size_t>(kMaxRedirectHops + 1));
}

TEST(HttpClientRedirect, LocationFormsAndLoops) {
  Site s;
  const std::string self = "127.0.0.1:" + std::to_string(s.port());
  s.Public("/doc");
  s.Public("/dir/doc");
  s.Redirect("/dir/sub/relative", "../doc");
  s.Redirect("/absolute-path", "/doc");
  s.Redirect("/protocol-relative", "//" + self + "/doc");
  s.Redirect("/with-query", "/doc?a=1&b=2");
  s.Redirect("/see-other", "/doc", 303);
  s.Redirect("/temporary", "/doc", 307);
  s.Redirect("/permanent", "/doc", 308);
  s.Redirect("/moved", "/doc", 301);
  s.Redirect("/loop-a", "/loop-b");
  s.Redirect("/loop-b", "/loop-a");
  s.Redirect("/self", "/self");
  s.Redirect("/to-ftp", "ftp://" + self + "/doc");
  s.Redirect("/to-missing", "/nowhere");
  s.Redirect("/bad-location", "http://[::1");
  s.On("/no-location", [](const ScriptedRequest& rq) { return ScriptedReply{HttpReply(rq, 302)}; });
  s.Redirect("/multiple-choices", "/doc", 300);
  struct Case {
    const char* path;
    HttpError expected;
  } cases[] = {
      {"/dir/sub/relative", kHttpOk},
      {"/absolute-path", kHttpOk},
      {"/protocol-relative", kHttpOk},
      {"/with-query", kHttpOk},
      {"/see-other", kHttpOk},
      {"/temporary", kHttpOk},
      {"/permanent", kHttpOk},
      {"/moved", kHttpOk},
      {"/loop-a", kHttpErrRedirect},
      {"/self", kHttpErrRedirect},
      {"/to-ftp", kHttpErrRedirect},
      {"/to-missing", kHttpErrNotFound},
      {"/bad-location", kHttpErrRedirect},
      {"/no-location", kHttpErrStatus},
      {"/multiple-choices", kHttpErrStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckUrl(s.Url(c.path), nullptr), c.expected);
  }
}

TEST(HttpClientRedirect, RefusedHeadFallsBackToOneByteGet) {
  Site s;
  auto noHead = [](int headStatus, int getStatus) {
    return [headStatus, getStatus](const ScriptedRequest& rq) {
      if (rq.method == "HEAD") return ScriptedReply{HttpReply(rq, headStatus)};
      std::vector<std::string> h;
      if (getStatus == 206) h.push_back("Content-Range: bytes 0-0/10");
      return ScriptedReply{HttpReply(rq, getStatus, h, getStatus == 206 ? "x" : "")};
    };
  };
  s.On("/405", noHead(405, 206));
  s.On("/501", noHead(501, 206));
  s.On("/empty", noHead(405, 416));
  s.On("/gone", noHead(405, 404));
  s.On("/range-ignored", noHead(405, 200));
  struct Case {
    const char* path;
    HttpError expected;
  } cases[] = {
      {"/405", kHttpOk},           {"/501", kHttpOk},           {"/empty", kHttpOk},
      {"/gone", kHttpErrNotFound}, {"/range-ignored", kHttpOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    size_t before = s.server().RequestCount();
    EXPECT_EQ(CheckUrl(s.Url(c.path), nullptr), c.expected);
    auto rq = s.server().Requests();
    ASSERT_GT(rq.size(), before);
    EXPECT_EQ(rq.back().method, "GET");
    EXPECT_EQ(rq.back().Header("Range"), "bytes=0-0");
  }
  // The origin is remembered as refusing HEAD: the next test goes straight to the GET.
  size_t before = s.server().RequestCount();
  EXPECT_EQ(CheckUrl(s.Url("/405"), nullptr), kHttpOk);
  EXPECT_EQ(s.server().RequestCount() - before, 1u);
}

TEST(HttpClientRedirect, EachHopsCookiesAreStoredAndSentWithThatHopsUrl) {
  Site s;
  const std::string alias = "http://localhost:" + std::to_string(s.port());
  // /start sets a cookie for /next only and redirects there; /next needs it, sets another
  // one for / and redirects to the same server under another host name, which must not get
  // either cookie (they belong to 127.0.0.1).
  s.On("/start", [](const ScriptedRequest& rq) {
    return ScriptedReply{
        HttpReply(rq, 302, {"Set-Cookie: hop1=one; Path=/next", "Location: /next/doc"})};
  });
  s.On("/next/doc", [alias](const ScriptedRequest& rq) {
    if (rq.Header("Cookie") != "hop1=one") return ScriptedReply{HttpReply(rq, 403)};
    return ScriptedReply{
        HttpReply(rq, 302, {"Set-Cookie: hop2=two; Path=/", "Location: " + alias + "/final"})};
  });
  s.Public("/final");
  Store store;
  EXPECT_EQ(CheckUrl(s.Url("/start"), SettingsFor(nullptr), &store.tree, &store.parser), kHttpOk);
  auto rq = s.server().Requests();
  ASSERT_EQ(rq.size(), 3u);
  EXPECT_FALSE(rq[0].HasHeader("Cookie"));
  EXPECT_EQ(rq[1].Header("Cookie"), "hop1=one");
  EXPECT_FALSE(rq[2].HasHeader("Cookie"));
  EXPECT_EQ(rq[2].Header("Host"), "localhost:" + std::to_string(s.port()));
  // Both cookies are in the store, under the host that set them.
  EXPECT_EQ(store.tree.numCookies, 2);
  // A later test to / of 127.0.0.1 sends hop2 only (hop1 is for /next).
  EXPECT_EQ(CheckUrl(s.Url("/final"), SettingsFor(nullptr), &store.tree, &store.parser), kHttpOk);
  EXPECT_EQ(s.server().Requests().back().Header("Cookie"), "hop2=two");
}

}  // namespace
}  // namespace sechttp::testsupport
