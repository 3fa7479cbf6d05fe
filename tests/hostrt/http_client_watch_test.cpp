// The watched existence test (HttpDocTest) against scripted loopback servers: which responses
// the caller is shown and with what, a caller that ends the test, the ranged GET of the first
// body bytes and its bound, and proxy challenges a callback declines.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/cookie_store.h"
#include "support/routed_site.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

using hostrt::kMaxDiscardedBodyBytes;
using hostrt::kMaxInspectedBodyBytes;

// What one call of the response callback was shown, copied (the view's texts die with the call).
struct Seen {
  std::string url;
  int status = 0;
  int hop = -1;
  // A null location and an empty one would look the same in a std::string, so the flag keeps them
  // apart. The redirect test relies on it to tell that the final 200 came without a location.
  bool hasLocation = false;
  std::string location;
  std::string headers;
  // Tells a null body from a body of zero bytes. A HEAD is expected to give the first, while a GET
  // of an empty document gives the second.
  bool hasBody = false;
  std::string body;
};

// The caller's side of a watched test: records every view, and answers Stop for the response
// of `stopAtHop` (or `answer` for every response when set).
struct Watcher {
  // Passed on by Watch as the first field of HttpTestOptions. Zero makes the test a HEAD; a larger
  // value N makes it a GET for the bytes 0 to N-1.
  uint32_t bodyBytes = 0;
  // Hops count from 0, so the default of -1 matches no response and leaves the decision to
  // `answer`.
  int stopAtHop = -1;
  int answer = kHttpResponseGoOn;
  std::vector<Seen> seen;

  std::vector<int> Statuses() const {
    std::vector<int> out;
    for (const Seen& s : seen) out.push_back(s.status);
    return out;
  }
};

// The response callback that Watch installs. The context is the Watcher itself, which is how
// results get back to the test without globals.
int Record(void* context, const HttpResponseView* v) {
  auto* w = static_cast<Watcher*>(context);
  Seen s;
  s.url = v->url != nullptr ? v->url : "(null)";
  s.status = v->status;
  s.hop = v->hop;
  s.hasLocation = v->location != nullptr;
  if (s.hasLocation) s.location = v->location;
  s.headers = v->headers != nullptr ? v->headers : "(null)";
  s.hasBody = v->body != nullptr;
  // The bytes are taken by length, not as a C string, so a zero byte inside the body would not cut
  // the copy short.
  if (s.hasBody) s.body.assign(reinterpret_cast<const char*>(v->body), v->bodyLength);
  // Checks for every view that a null body comes with a length of zero, so a caller may test
  // either one.
  EXPECT_TRUE(s.hasBody || v->bodyLength == 0);
  // The view is stored before the stop decision, so the response a caller stops at is still
  // counted in `seen`. The stop test depends on this when it compares views with requests.
  w->seen.push_back(std::move(s));
  if (v->hop == w->stopAtHop) return kHttpResponseStop;
  return w->answer;
}

// One watched test with a fresh client, as the module makes it.
HttpError Watch(const std::string& url, const HttpClientSettings& settings, Watcher* w,
                Store* store = nullptr) {
  // HttpClientNew gets the address of a copy, so one settings object can serve several calls
  // without being altered by any of them.
  HttpClientSettings s = settings;
  HttpClientRec* client = nullptr;
  HttpError rc = HttpClientNew(&s, &client);
  // A client that cannot be made ends the call before a request goes out, and `seen` stays empty.
  // There is no client to free on this path.
  if (rc != kHttpOk) return rc;
  HttpTestOptions options = {w->bodyBytes, &Record, w};
  rc = HttpDocTest(reinterpret_cast<const unsigned char*>(url.c_str()), client,
                   store != nullptr ? &store->tree : nullptr,
                   store != nullptr ? &store->parser : nullptr, &options);
  // Runs whether the test succeeded or not, because `rc` already holds its result. Since the
  // client is gone after each Watch, whatever carries over between two calls, such as a kept
  // connection or a learned scheme, must live outside it.
  HttpClientFree(&client);
  return rc;
}

HttpError Watch(const std::string& url, Watcher* w) { return Watch(url, SettingsFor(nullptr), w); }

// The test's site: routes of its own on a RoutedSite.
class Site : public RoutedSite {
 public:
  // An EXPECT is used because a fatal ASSERT returns from the function, which a constructor does
  // not allow.
  Site() { EXPECT_TRUE(started()); }
  void Reply(const std::string& path, int status, std::vector<std::string> headers = {},
             std::string body = "") {
    // Captures by value because the handler runs when a request arrives, after Reply has returned
    // and its parameters are gone. The same status and headers answer HEAD and GET alike.
    On(path, [=](const ScriptedRequest& rq) {
      return ScriptedReply{HttpReply(rq, status, headers, body)};
    });
  }
  // X-Hop carries the path of the redirecting route, so a test can tell which response a header
  // block belongs to.
  void Redirect(const std::string& path, const std::string& location, int status = 302) {
    Reply(path, status, {"Location: " + location, "X-Hop: " + path});
  }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const ScriptedRequest& rq : server().Requests()) out.push_back(rq.target);
    return out;
  }
};

// The bytes of a document of `size` bytes: position-dependent, so a wrong slice shows.
std::string DocumentBytes(size_t size) {
  std::string d(size, '\0');
  // Letters step by 7 within a row of 26, and each new row shifts by one: index 0 gives 'a', index
  // 1 gives 'h', index 26 gives 'b'. As 7 and 26 share no factor, a row holds every letter once.
  // The pattern repeats after 676 bytes.
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return d;
}

// Answers a GET's "Range: bytes=0-N" with 206 and that slice of `doc`, as a server that
// honours ranges does; a HEAD or a GET without a range gets the whole document.
ScriptedReply Ranged(const ScriptedRequest& rq, const std::string& doc) {
  std::string range = rq.Header("Range");
  size_t last = 0;
  // A range that does not start at byte 0 fails the match too, and is answered with 200 and the
  // whole document.
  if (rq.method != "GET" || sscanf(range.c_str(), "bytes=0-%zu", &last) != 1) {
    return {HttpReply(rq, 200, {}, doc)};
  }
  // No range can be met in an empty document. Leaving here also keeps n at 1 or more below, where
  // n - 1 would otherwise wrap round to a huge unsigned number.
  if (doc.empty()) return {HttpReply(rq, 416, {"Content-Range: bytes */0"})};
  // The end of a range is inclusive, hence the + 1. For a document of 10 bytes, "bytes=0-3" gives
  // n = 4 and "bytes 0-3/10", while "bytes=0-99" is clamped to n = 10 and "bytes 0-9/10".
  size_t n = std::min(last + 1, doc.size());
  return {HttpReply(
      rq, 206,
      {"Content-Range: bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(doc.size())},
      doc.substr(0, n))};
}

TEST(HttpClientWatch, ShowsEachHopWithItsLocationAndTheFinalAnswer) {
  // Two sites listen on different ports, so a redirect from one to the other changes the origin.
  Site a, b;
  a.Redirect("/start", "/next");              // relative: resolved against the hop
  a.Redirect("/next", b.Url("/final"), 301);  // to another origin
  b.Reply("/final", 200, {"X-Hop: /final"});
  Watcher w;
  ASSERT_EQ(Watch(a.Url("/start"), &w), kHttpOk);
  struct Want {
    std::string url;
    int status;
    const char* location;  // null: none shown
  };
  // Named strings are needed here because the table stores their c_str() pointers; a temporary
  // would be gone before the loop reads them.
  const std::string next = a.Url("/next");
  const std::string end = b.Url("/final");
  const Want want[] = {
      {a.Url("/start"), 302, next.c_str()},
      {next, 301, end.c_str()},
      {end, 200, nullptr},
  };
  // Fatal on purpose, as the loop below indexes three views.
  ASSERT_EQ(w.seen.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Seen& s = w.seen[i];
    EXPECT_EQ(s.url, want[i].url);
    EXPECT_EQ(s.status, want[i].status);
    EXPECT_EQ(s.hop, i);
    EXPECT_EQ(s.hasLocation, want[i].location != nullptr);
    EXPECT_EQ(s.location, want[i].location != nullptr ? want[i].location : "");
    // Each view carries its own response's header block, and a HEAD shows no body.
    EXPECT_EQ(s.headers.rfind("HTTP/1.1 " + std::to_string(want[i].status) + " ", 0), 0u);
    std::string path = want[i].url.substr(want[i].url.find('/', 7));
    EXPECT_NE(s.headers.find("X-Hop: " + path + "\r\n"), std::string::npos) << s.headers;
    EXPECT_FALSE(s.hasBody);
  }
  EXPECT_EQ(a.server().Requests()[0].method, "HEAD");
}

// Each case compares three things: the result, the statuses shown and the requests the server
// counted. Where there are more requests than statuses, the client retried without showing the
// first answer.
TEST(HttpClientWatch, EveryEndingIsShownOnceAndRetriesAreNot) {
  struct Case {
    const char* name;
    std::function<void(Site&)> routes;
    // Zero starts with a HEAD, which a 405 or 501 turns into a GET. The one case with 8 starts as
    // a GET, so its 405 has nothing left to fall back to and is final after one request.
    uint32_t bodyBytes;
    HttpError expected;
    std::vector<int> shown;  // statuses, in order
    size_t requests;
  } cases[] = {
      {"not found", [](Site& s) { s.Reply("/doc", 404); }, 0, kHttpErrNotFound, {404}, 1},
      {"gone", [](Site& s) { s.Reply("/doc", 410); }, 0, kHttpErrNotFound, {410}, 1},
      {"forbidden", [](Site& s) { s.Reply("/doc", 403); }, 0, kHttpErrStatus, {403}, 1},
      {"server error", [](Site& s) { s.Reply("/doc", 503); }, 0, kHttpErrStatus, {503}, 1},
      {"redirect without a Location",
       [](Site& s) { s.Reply("/doc", 302); },
       0,
       kHttpErrStatus,
       {302},
       1},
      {"refused HEAD repeated as a GET: only the GET's answer",
       [](Site& s) {
         // The HEAD gets 405 and the GET that follows gets 206. The server therefore counts two
         // requests while the callback sees just the 206.
         s.On("/doc", [](const ScriptedRequest& rq) {
           return ScriptedReply{HttpReply(rq, rq.method == "HEAD" ? 405 : 206)};
         });
       },
       0,
       kHttpOk,
       {206},
       2},
      {"HEAD not implemented, and the GET refused too",
       [](Site& s) {
         s.On("/doc", [](const ScriptedRequest& rq) {
           return ScriptedReply{HttpReply(rq, rq.method == "HEAD" ? 501 : 405)};
         });
       },
       0,
       kHttpErrStatus,
       {405},
       2},
      {"a GET's 405 is final", [](Site& s) { s.Reply("/doc", 405); }, 8, kHttpErrStatus, {405}, 1},
      {"circular chain: both redirects, before the loop is seen",
       [](Site& s) {
         // The chain runs /doc, /other and back to /doc. Both 302 answers are shown, and the loop
         // is noticed before a third request is sent.
         s.Redirect("/doc", "/other");
         s.Redirect("/other", "/doc");
       },
       0,
       kHttpErrRedirect,
       {302, 302},
       2},
      {"redirect to a scheme the client will not fetch",
       [](Site& s) { s.Redirect("/doc", "ftp://127.0.0.1/file"); },
       0,
       kHttpErrRedirect,
       {302},
       1},
      {"407 from a server reached directly",
       [](Site& s) { s.Reply("/doc", 407, {"Proxy-Authenticate: Basic realm=\"P\""}); },
       0,
       kHttpErrStatus,
       {407},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each case starts the request count at zero.
    Site site;
    c.routes(site);
    Watcher w;
    w.bodyBytes = c.bodyBytes;
    // A user able to answer is supplied so that the zero calls checked below mean something, above
    // all for the 407: a server reached directly must not draw out credentials with a proxy
    // challenge.
    TestUser nobody("x", "y");
    EXPECT_EQ(Watch(site.Url("/doc"), SettingsFor(&nobody), &w), c.expected);
    EXPECT_EQ(w.Statuses(), c.shown);
    EXPECT_EQ(site.server().RequestCount(), c.requests);
    EXPECT_EQ(nobody.calls, 0);
  }
}

TEST(HttpClientWatch, StopEndsTheTestBeforeTheNextRequest) {
  struct Case {
    const char* name;
    // The chain has hops 0 to 3, so stopping at hop h means h + 1 requests. Stopping at hop 3
    // still gives kHttpErrStopped although the response was a 200: the caller's answer outranks
    // the status.
    int stopAtHop;
    int answer;  // to every response not stopped by hop
    HttpError expected;
    size_t requests;
  } cases[] = {
      {"at the document's own redirect", 0, kHttpResponseGoOn, kHttpErrStopped, 1},
      {"at hop 1", 1, kHttpResponseGoOn, kHttpErrStopped, 2},
      {"at the final 2xx: not visible", 3, kHttpResponseGoOn, kHttpErrStopped, 4},
      {"an answer the client does not know stops too", -1, 7, kHttpErrStopped, 1},
      {"never", -1, kHttpResponseGoOn, kHttpOk, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    site.Redirect("/0", "/1");
    site.Redirect("/1", "/2", 307);
    site.Redirect("/2", "/3", 303);
    site.Reply("/3", 200);
    Watcher w;
    w.stopAtHop = c.stopAtHop;
    w.answer = c.answer;
    EXPECT_EQ(Watch(site.Url("/0"), &w), c.expected);
    EXPECT_EQ(site.server().RequestCount(), c.requests);
    EXPECT_EQ(w.seen.size(), c.requests) << "one view per request, none after the stop";
    if (!w.seen.empty()) {
      // Hops count from 0 and each request has one view here, so after 4 requests the last view
      // must carry hop 3.
      EXPECT_EQ(w.seen.back().hop, static_cast<int>(c.requests) - 1);
    }
  }
}

// "alice:pw" in Basic form.
constexpr char kAliceBasic[] = "Basic YWxpY2U6cHc=";

TEST(HttpClientWatch, AnsweredChallengeIsNotShownTheFinalAnswerIs) {
  // One site serves all cases because the second depends on what the first taught the client about
  // this origin. Reordering the table would break that pair.
  Site site;
  site.On("/doc", [](const ScriptedRequest& rq) {
    bool ok = rq.Header("Authorization") == kAliceBasic;
    return ScriptedReply{HttpReply(
        rq, ok ? 200 : 401,
        {"WWW-Authenticate: Basic realm=\"site\"", "X-Auth: " + std::string(ok ? "yes" : "no")})};
  });
  // This leads back to the same server and port, but under the host name localhost, which counts
  // as a different origin. The 401 from there is therefore expected to be final without the
  // callback being asked.
  site.Redirect("/elsewhere", "http://localhost:" + std::to_string(site.server().port()) + "/doc");
  struct Case {
    const char* name;
    bool remembered;  // the scheme learned by the case before is kept
    std::string path;
    std::string password;
    int16_t callbackAnswer;
    int stopAtHop;
    HttpError expected;
    std::vector<int> shown;
    // With a remembered scheme the callback is still asked once for the credentials; what is saved
    // is the first, unauthenticated request. That is why the second case has 1 call and 1 request
    // where the first has 1 and 2.
    int calls;
    size_t requests;
  } cases[] = {
      {"challenge answered, then accepted", false, "/doc", "pw", 0, -1, kHttpOk, {200}, 1, 2},
      {"credentials sent at once", true, "/doc", "pw", 0, -1, kHttpOk, {200}, 1, 1},
      {"refused after the retry", false, "/doc", "bad", 0, -1, kHttpErrRefused, {401}, 1, 2},
      {"callback declines: the 401 is final",
       false,
       "/doc",
       "pw",
       -1,
       -1,
       kHttpErrRefused,
       {401},
       1,
       1},
      {"the caller stops at the final 401",
       false,
       "/doc",
       "bad",
       0,
       0,
       kHttpErrStopped,
       {401},
       1,
       2},
      {"401 from another origin asks nobody",
       false,
       "/elsewhere",
       "pw",
       0,
       -1,
       kHttpErrRefused,
       {302, 401},
       0,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What was learned about origins outlasts the client, which Watch frees after each call, so it
    // has to be cleared here for cases that expect a challenge first.
    if (!c.remembered) HttpClientForgetOrigins();
    // The server's count runs on across the cases, so each case is judged by the difference.
    size_t before = site.server().RequestCount();
    TestUser alice("alice", c.password, c.callbackAnswer);
    Watcher w;
    w.stopAtHop = c.stopAtHop;
    EXPECT_EQ(Watch(site.Url(c.path), SettingsFor(&alice), &w), c.expected);
    EXPECT_EQ(w.Statuses(), c.shown);
    EXPECT_EQ(alice.calls, c.calls);
    EXPECT_EQ(site.server().RequestCount() - before, c.requests);
    // The view of the final answer is that response's own block.
    if (!w.seen.empty() && w.seen.back().status == 200) {
      EXPECT_NE(w.seen.back().headers.find("X-Auth: yes\r\n"), std::string::npos);
    }
  }
}

TEST(HttpClientWatch, BodyBytesMakeARangedGetFromTheFirstRequest) {
  const std::string doc = DocumentBytes(100 * 1024);
  struct Case {
    const char* name;
    uint32_t bodyBytes;
    // The upper end of a byte range is inclusive, so asking for N bytes is written as 0 to N-1:
    // 1024 bytes give "bytes=0-1023".
    std::string range;  // the Range header every request carries; "" for a HEAD
    size_t shown;       // body bytes shown
  } cases[] = {
      {"a HEAD without body bytes", 0, "", 0},
      {"one byte", 1, "bytes=0-0", 1},
      {"the first KiB", 1024, "bytes=0-1023", 1024},
      {"at the cap", kMaxInspectedBodyBytes,
       "bytes=0-" + std::to_string(kMaxInspectedBodyBytes - 1), kMaxInspectedBodyBytes},
      {"past the cap: cut to it", kMaxInspectedBodyBytes + 1,
       "bytes=0-" + std::to_string(kMaxInspectedBodyBytes - 1), kMaxInspectedBodyBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    // The redirect in front shows that the method and the Range header are chosen before the first
    // request and carried over to the next hop.
    site.Redirect("/doc", "/moved/doc");
    site.On("/moved/doc", [&doc](const ScriptedRequest& rq) { return Ranged(rq, doc); });
    Watcher w;
    w.bodyBytes = c.bodyBytes;
    EXPECT_EQ(Watch(site.Url("/doc"), &w), kHttpOk);
    auto rq = site.server().Requests();
    ASSERT_EQ(rq.size(), 2u);
    for (const ScriptedRequest& r : rq) {
      EXPECT_EQ(r.method, c.bodyBytes > 0 ? "GET" : "HEAD");
      EXPECT_EQ(r.Header("Range"), c.range);
    }
    ASSERT_EQ(w.seen.size(), 2u);
    // Ranged slices just for a GET with a range, so the HEAD case ends in a plain 200.
    EXPECT_EQ(w.seen[1].status, c.bodyBytes > 0 ? 206 : 200);
    EXPECT_EQ(w.seen[1].hasBody, c.bodyBytes > 0);
    EXPECT_EQ(w.seen[1].body, doc.substr(0, c.shown));
  }
}

TEST(HttpClientWatch, BodyOfAServerIgnoringTheRangeIsCutAtTheBound) {
  struct Case {
    const char* name;
    size_t docBytes;
    uint32_t bodyBytes;
    // Two clients in a row share one connection if the first body was read to its end. Past
    // kMaxDiscardedBodyBytes the rest is left unread, that connection cannot be used again, and
    // the second test opens another. The cases at the bound and one byte beyond it pin down the
    // exact limit.
    int connections;  // for two tests: a body read to its end keeps the connection
  } cases[] = {
      {"short body, read to its end", 1000, 100, 1},
      {"body at the read bound", kMaxDiscardedBodyBytes, 100, 1},
      {"body one byte past the read bound", kMaxDiscardedBodyBytes + 1, 100, 2},
      {"four megabytes", 4 << 20, kMaxInspectedBodyBytes, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = DocumentBytes(c.docBytes);
    ScriptedServer s([&doc](const ScriptedRequest& rq) {
      return ScriptedReply{HttpReply(rq, 200, {}, doc)};  // the range is ignored
    });
    ASSERT_TRUE(s.Start(nullptr));
    for (int round = 0; round < 2; ++round) {
      Watcher w;
      w.bodyBytes = c.bodyBytes;
      EXPECT_EQ(Watch(s.Url("/doc"), &w), kHttpOk);
      ASSERT_EQ(w.seen.size(), 1u);
      EXPECT_EQ(w.seen[0].status, 200);
      // The server sends the whole document with 200, so the cut to bodyBytes must come from the
      // client. The template argument is needed because uint32_t and size_t differ and std::min
      // wants one type.
      EXPECT_EQ(w.seen[0].body, doc.substr(0, std::min<size_t>(c.bodyBytes, doc.size())));
    }
    EXPECT_EQ(s.ConnectionCount(), c.connections);
  }
  // A body without end: the test ends with the status, long before the request time-out.
  ScriptedServer endless([](const ScriptedRequest&) {
    // With no Content-Length and no chunking, the body would end when the connection closes, so
    // the client cannot learn its size in advance and must stop by its own bound.
    ScriptedReply r{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
    r.endlessBody = 4096;
    return r;
  });
  ASSERT_TRUE(endless.Start(nullptr));
  Watcher w;
  w.bodyBytes = 5000;
  HttpClientSettings settings = SettingsFor(nullptr);
  settings.timeoutSeconds = 30;
  EXPECT_EQ(Watch(endless.Url("/doc"), settings, &w), kHttpOk);
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].body.size(), 5000u);
}

TEST(HttpClientWatch, EmptyDocumentAnswers416AndCountsAsFetched) {
  Site site;
  site.On("/empty", [](const ScriptedRequest& rq) { return Ranged(rq, ""); });
  Watcher w;
  // Sends "bytes=0-63", which Ranged answers with 416 as the document is empty. The document does
  // exist, so the result is kHttpOk and not a status error.
  w.bodyBytes = 64;
  EXPECT_EQ(Watch(site.Url("/empty"), &w), kHttpOk);
  ASSERT_EQ(w.seen.size(), 1u);
  EXPECT_EQ(w.seen[0].status, 416);
  // The body was asked for and has no bytes, so the view holds a pointer that is not null with a
  // length of zero.
  EXPECT_TRUE(w.seen[0].hasBody);
  EXPECT_EQ(w.seen[0].body, "");
}

TEST(HttpClientWatch, HeaderBlockIsTheResponsesOwnAndCookiesStillReachTheStore) {
  struct Case {
    const char* name;
    std::string reply;
    // Starts at the final status line and ends with the blank line, so neither the 103 answer
    // before it nor the trailer after the chunks belongs to it.
    std::string block;  // what the callback must be shown
    std::string body;
  } cases[] = {
      {"plain",
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nX-A: a\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nX-A: a\r\nContent-Length: 4\r\n\r\n", "body"},
      {"after an interim answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nContent-Length: 4\r\n\r\n", "body"},
      {"chunked, with a trailer",
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: X-T\r\n\r\n4\r\nbody\r\n0\r\nX-T: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=1; Path=/\r\nTransfer-Encoding: chunked\r\n"
       "Trailer: X-T\r\n\r\n",
       "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s([&c](const ScriptedRequest&) { return ScriptedReply{c.reply}; });
    ASSERT_TRUE(s.Start(nullptr));
    // Made anew for each case, so that a count of one cookie below can come from this response
    // alone.
    Store store;
    Watcher w;
    // More than the 4 bytes of "body", so nothing is cut off and the chunked case shows that the
    // chunk framing has been removed.
    w.bodyBytes = 16;
    EXPECT_EQ(Watch(s.Url("/doc"), SettingsFor(nullptr), &w, &store), kHttpOk);
    ASSERT_EQ(w.seen.size(), 1u);
    EXPECT_EQ(w.seen[0].headers, c.block);
    EXPECT_EQ(w.seen[0].body, c.body);
    EXPECT_EQ(store.tree.numCookies, 1);
  }
}

TEST(HttpClientWatch, OptionsWithoutACallbackOnlyChooseTheRequest) {
  Site site;
  site.On("/doc", [](const ScriptedRequest& rq) { return Ranged(rq, "0123456789"); });
  // The same client runs two tests per round, first with options and then with none. Having asked
  // for body bytes in the first must not turn the second into a GET.
  for (uint32_t bodyBytes : {0u, 4u}) {
    SCOPED_TRACE(bodyBytes);
    HttpClientSettings s = SettingsFor(nullptr);
    HttpClientRec* client = nullptr;
    ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
    HttpTestOptions options = {bodyBytes, nullptr, nullptr};
    const std::string url = site.Url("/doc");
    EXPECT_EQ(HttpDocTest(reinterpret_cast<const unsigned char*>(url.c_str()), client, nullptr,
                          nullptr, &options),
              kHttpOk);
    EXPECT_EQ(HttpDocTest(reinterpret_cast<const unsigned char*>(url.c_str()), client, nullptr,
                          nullptr, nullptr),
              kHttpOk);
    HttpClientFree(&client);
    auto rq = site.server().Requests();
    ASSERT_GE(rq.size(), 2u);
    // The server is shared by both rounds and its list grows from 2 to 4 requests, so the last two
    // entries are the ones this round made.
    EXPECT_EQ(rq[rq.size() - 2].method, bodyBytes > 0 ? "GET" : "HEAD");
    EXPECT_EQ(rq.back().method, "HEAD");
  }
}

// ---- Proxy ------------------------------------------------------------------------------------

// The proxy's credentials are pu:pp; the document servers behind it want alice:pw.
constexpr char kProxyBasic[] = "Basic cHU6cHA=";

// Answers proxy challenges with the proxy's credentials and server challenges with alice's,
// and records every question.
struct SplitUser {
  int16_t proxyAnswer = 0;  // non-zero: declines the proxy
  // Grows together with `urls`, one entry per question, so its size is the number of times the
  // callback was asked.
  std::vector<uint16_t> schemes;
  std::vector<std::string> urls;
};

int16_t SplitAuthFn(void* context, const unsigned char*, uint16_t scheme, const unsigned char* url,
                    unsigned char* userBuf, uint16_t userSize, unsigned char* passBuf,
                    uint16_t passSize) {
  auto* u = static_cast<SplitUser*>(context);
  // Recorded before the decision to decline, so a refused question is counted too.
  u->schemes.push_back(scheme);
  u->urls.emplace_back(reinterpret_cast<const char*>(url));
  // `scheme` is a set of bits: kHttpAuthProxy is added to the scheme's own bit when the proxy is
  // asking, so it has to be tested with a mask and not by equality.
  bool proxy = (scheme & kHttpAuthProxy) != 0;
  // Returns before the buffers are written, so a declined question hands over no credentials.
  if (proxy && u->proxyAnswer != 0) return u->proxyAnswer;
  snprintf(reinterpret_cast<char*>(userBuf), userSize, "%s", proxy ? "pu" : "alice");
  snprintf(reinterpret_cast<char*>(passBuf), passSize, "%s", proxy ? "pp" : "pw");
  return 0;
}

// An HTTP proxy that wants pu:pp and, once given them, answers for two sites itself: the
// document site a.example.invalid (alice's, Basic) sends /doc on to b.example.invalid, which
// also challenges.
class Proxy {
 public:
  Proxy() : server_([](const ScriptedRequest& rq) { return Answer(rq); }) {
    EXPECT_TRUE(server_.Start(nullptr));
  }
  std::string Via() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  ScriptedServer& server() { return server_; }

 private:
  static ScriptedReply Answer(const ScriptedRequest& rq) {
    // Checked before the target, so a request for either site, or a CONNECT for a tunnel, gets 407
    // until the proxy's own credentials are right.
    if (rq.Header("Proxy-Authorization") != kProxyBasic) {
      return {HttpReply(rq, 407, {"Proxy-Authenticate: Basic realm=\"P\""})};
    }
    const std::string challenge = "WWW-Authenticate: Basic realm=\"site\"";
    bool alice = rq.Header("Authorization") == kAliceBasic;
    // A client sends a proxy the full URL as the request target, so one server can stand in for
    // two sites by comparing whole URLs.
    if (rq.target == "http://a.example.invalid/doc") {
      return {
          HttpReply(rq, alice ? 302 : 401, {challenge, "Location: http://b.example.invalid/doc"})};
    }
    if (rq.target == "http://b.example.invalid/doc") {
      return {HttpReply(rq, alice ? 200 : 401, {challenge})};
    }
    return {HttpReply(rq, 404)};
  }
  ScriptedServer server_;
};

TEST(HttpClientWatch, DecliningCallbackSendsNothingToTheProxy) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<int> shown;  // a tunnel's CONNECT answers no URL and is never shown
  } cases[] = {
      {"request through the proxy", "http://a.example.invalid/doc", {407}},
      {"tunnel through the proxy", "https://a.example.invalid/doc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy;
    // The settings keep just the address of this text, stored as an integer, so the string must
    // live until Watch returns.
    const std::string via = proxy.Via();
    SplitUser user;
    user.proxyAnswer = -1;
    HttpClientSettings s = SettingsFor(nullptr);
    s.authFn = &SplitAuthFn;
    s.authContext = &user;
    s.proxy = reinterpret_cast<QWord>(via.c_str());
    Watcher w;
    EXPECT_EQ(Watch(c.url, s, &w), kHttpErrProxy);
    EXPECT_EQ(w.Statuses(), c.shown);
    ASSERT_EQ(user.schemes.size(), 1u);
    EXPECT_NE(user.schemes[0] & kHttpAuthProxy, 0);
    auto rq = proxy.server().Requests();
    ASSERT_EQ(rq.size(), 1u) << "a declined challenge is not answered";
    EXPECT_FALSE(rq[0].HasHeader("Proxy-Authorization"));
    EXPECT_FALSE(rq[0].HasHeader("Authorization"));
  }
}

TEST(HttpClientWatch, ThroughAProxyUserCredentialsStayWithTheStartOrigin) {
  Proxy proxy;
  const std::string via = proxy.Via();
  SplitUser user;
  HttpClientSettings s = SettingsFor(nullptr);
  s.authFn = &SplitAuthFn;
  s.authContext = &user;
  s.proxy = reinterpret_cast<QWord>(via.c_str());
  Watcher w;
  // b.example.invalid challenges too, but it is not the start origin: refused, nobody asked.
  EXPECT_EQ(Watch("http://a.example.invalid/doc", s, &w), kHttpErrRefused);
  // The 407 and the first 401 were answered and so are not shown. What remains is
  // a.example.invalid's 302 and the 401 from b.example.invalid. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(w.Statuses(), (std::vector<int>{302, 401}));
  // Asked twice: the proxy (marked), then alice's server; never for b.
  ASSERT_EQ(user.schemes.size(), 2u);
  EXPECT_EQ(user.schemes[0], kHttpAuthBasic | kHttpAuthProxy);
  EXPECT_EQ(user.schemes[1], kHttpAuthBasic);
  for (const ScriptedRequest& rq : proxy.server().Requests()) {
    SCOPED_TRACE(rq.target);
    // With 0 as its start position rfind can match at the front alone, which makes this a prefix
    // test.
    bool toA = rq.target.rfind("http://a.example.invalid/", 0) == 0;
    if (rq.HasHeader("Authorization")) {
      EXPECT_TRUE(toA);
      EXPECT_EQ(rq.Header("Authorization"), kAliceBasic);
    }
    if (rq.HasHeader("Proxy-Authorization")) {
      EXPECT_EQ(rq.Header("Proxy-Authorization"), kProxyBasic);
    }
  }
  // The last request is the one to b.example.invalid. The proxy is the same for both sites, so its
  // credentials go along, while alice's must stay behind. Had they been sent, Answer would have
  // returned 200 and not the 401 expected above.
  EXPECT_TRUE(proxy.server().Requests().back().HasHeader("Proxy-Authorization"));
  EXPECT_FALSE(proxy.server().Requests().back().HasHeader("Authorization"));
}

}  // namespace
}  // namespace sechttp::testsupport
