// Resource bounds of the host HTTP client against a scripted loopback server that sends what
// a hostile or broken repository might: header lines and blocks at and past their bounds,
// bodies that are long or never end, silence, slow drips, and malformed responses. Each bound
// is met at n (the document's own answer stands) and n + 1 (the document is not visible).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/net_util.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

using hostrt::kMaxDiscardedBodyBytes;
using hostrt::kMaxHeaderBlockBytes;
using hostrt::kMaxHeaderLineBytes;
using hostrt::kMaxResponsesPerRequest;

// A 200 whose header block holds one line of exactly `lineBytes` bytes (line end included).
std::string WithLongLine(size_t lineBytes) {
  return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Filler: " + std::string(lineBytes - 12, 'x') +
         "\r\n\r\n";
}

// A 200 whose header block is exactly `blockBytes` bytes, from the status line to the blank
// line, made of filler lines of at most 1 KiB.
std::string WithBlockOf(size_t blockBytes) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  size_t left = blockBytes - head.size() - 2;
  while (left > 0) {
    // "X-F: " + filler + "\r\n": at least 8 bytes, at most 1024.
    size_t line = left > 1024 ? 1024 : left;
    if (left - line != 0 && left - line < 8) line = left - 8;
    head += "X-F: " + std::string(line - 7, 'y') + "\r\n";
    left -= line;
  }
  return head + "\r\n";
}

// A 200 whose header lines each start like a status line ("HTTP/9: ..."), 1000 bytes each.
std::string LookAlikeLines(int lines) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  for (int i = 0; i < lines; ++i) r += "HTTP/9: " + std::string(990, 'z') + "\r\n";
  return r + "\r\n";
}

ScriptedServer Serving(std::string bytes) {
  return ScriptedServer([bytes](const ScriptedRequest&) { return ScriptedReply{bytes}; });
}

TEST(HttpClientBounds, HeaderLineAndBlock) {
  ASSERT_EQ(WithLongLine(100).size(), 17u + 19u + 100u + 2u);
  ASSERT_EQ(WithBlockOf(5000).size(), 5000u);
  struct Case {
    const char* name;
    std::string reply;
    HttpError expected;
  } cases[] = {
      {"line at the bound", WithLongLine(kMaxHeaderLineBytes), kHttpOk},
      {"line one byte past", WithLongLine(kMaxHeaderLineBytes + 1), kHttpErrProtocol},
      {"line past libcurl's own limit too", WithLongLine(2 * kMaxHeaderLineBytes),
       kHttpErrProtocol},
      {"block at the bound", WithBlockOf(kMaxHeaderBlockBytes), kHttpOk},
      {"block one byte past", WithBlockOf(kMaxHeaderBlockBytes + 1), kHttpErrProtocol},
      {"header lines that look like status lines still count", LookAlikeLines(300),
       kHttpErrProtocol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s = Serving(c.reply);
    ASSERT_TRUE(s.Start(nullptr));
    EXPECT_EQ(CheckUrl(s.Url("/doc"), nullptr), c.expected);
  }
}

TEST(HttpClientBounds, InterimResponsesPerRequest) {
  // `interim` informational answers, then the document's own.
  for (int interim : {kMaxResponsesPerRequest - 1, kMaxResponsesPerRequest}) {
    SCOPED_TRACE(interim);
    std::string reply;
    for (int i = 0; i < interim; ++i) reply += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
    reply += "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    ScriptedServer s = Serving(reply);
    ASSERT_TRUE(s.Start(nullptr));
    EXPECT_EQ(CheckUrl(s.Url("/doc"), nullptr),
              interim + 1 <= kMaxResponsesPerRequest ? kHttpOk : kHttpErrProtocol);
  }
}

TEST(HttpClientBounds, BodyIsReadOnlyAsFarAsTheBound) {
  // HEAD is refused, and the GET's range is ignored: the whole body comes.
  for (size_t bodyBytes : {kMaxDiscardedBodyBytes, kMaxDiscardedBodyBytes + 1}) {
    SCOPED_TRACE(bodyBytes);
    ScriptedServer s([bodyBytes](const ScriptedRequest& rq) {
      if (rq.method == "HEAD") return ScriptedReply{HttpReply(rq, 405)};
      return ScriptedReply{HttpReply(rq, 200, {}, std::string(bodyBytes, 'b'))};
    });
    ASSERT_TRUE(s.Start(nullptr));
    EXPECT_EQ(CheckUrl(s.Url("/doc"), nullptr), kHttpOk);
    EXPECT_EQ(CheckUrl(s.Url("/doc"), nullptr), kHttpOk);
    // A body read to its end leaves the connection reusable; a cut one closes it.
    EXPECT_EQ(s.ConnectionCount(), bodyBytes <= kMaxDiscardedBodyBytes ? 1 : 2);
  }
  // A body that never ends does not hold the test.
  ScriptedServer endless([](const ScriptedRequest& rq) {
    if (rq.method == "HEAD") return ScriptedReply{HttpReply(rq, 501)};
    ScriptedReply r{"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"};
    r.endlessBody = 4096;
    return r;
  });
  ASSERT_TRUE(endless.Start(nullptr));
  HttpClientSettings s = SettingsFor(nullptr);
  s.timeoutSeconds = 30;
  EXPECT_EQ(CheckUrl(endless.Url("/doc"), s), kHttpOk);
}

// One document's misbehaving server must not cost the next document its answer: bytes that
// arrive on a kept connection after a complete HEAD answer spoil the next response read there,
// and that test is repeated once on a fresh connection.
TEST(HttpClientBounds, StrayBytesOnAKeptConnectionSpoilNoOtherTest) {
  ScriptedServer s([](const ScriptedRequest& rq) {
    ScriptedReply r{HttpReply(rq, 200)};
    if (rq.target == "/stray") {
      r.later = "stray body bytes";
      r.laterMs = 100;
    }
    return r;
  });
  ASSERT_TRUE(s.Start(nullptr));
  EXPECT_EQ(CheckUrl(s.Url("/stray"), nullptr), kHttpOk);
  EXPECT_EQ(CheckUrl(s.Url("/next"), nullptr), kHttpOk);
  EXPECT_EQ(CheckUrl(s.Url("/after"), nullptr), kHttpOk);
}

TEST(HttpClientBounds, TimeBoundsEndTheTest) {
  using Clock = std::chrono::steady_clock;
  ScriptedServer silent([](const ScriptedRequest&) {
    ScriptedReply r;
    r.hang = true;
    return r;
  });
  ScriptedServer drip([](const ScriptedRequest& rq) {
    ScriptedReply r{HttpReply(rq, 200, {"X-Slow: " + std::string(200, 'd')})};
    r.dripMs = 20;  // about 5 s for the whole reply
    return r;
  });
  ScriptedServer headersNeverEnd([](const ScriptedRequest&) {
    ScriptedReply r{"HTTP/1.1 200 OK\r\nX-A: 1\r\n"};
    r.hang = true;
    return r;
  });
  // Each hop takes 700 ms: the per-request time-out is never reached, the test's total is.
  ScriptedServer slowHops([](const ScriptedRequest& rq) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    int n = atoi(rq.target.c_str() + 1);
    return ScriptedReply{HttpReply(rq, 302, {"Location: /" + std::to_string(n + 1)})};
  });
  for (ScriptedServer* s : {&silent, &drip, &headersNeverEnd, &slowHops}) {
    ASSERT_TRUE(s->Start(nullptr));
  }
  struct Case {
    const char* name;
    ScriptedServer* server;
    uint32_t requestSeconds;
    uint32_t totalSeconds;
  } cases[] = {
      {"server never answers", &silent, 1, 0},
      {"reply drips past the request time-out", &drip, 1, 0},
      {"header block never ends", &headersNeverEnd, 1, 0},
      {"hops add up past the total time-out", &slowHops, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientSettings s = SettingsFor(nullptr);
    s.timeoutSeconds = c.requestSeconds;
    s.totalTimeout = c.totalSeconds;
    auto t0 = Clock::now();
    EXPECT_EQ(CheckUrl(c.server->Url("/0"), s), kHttpErrTimeout);
    // Bounded by the settings (with room for a loaded machine), not by the server.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(c.requestSeconds + c.totalSeconds + 3));
  }
}

TEST(HttpClientBounds, ConnectTimeOut) {
  // A listener that never accepts, with its queue filled: further connection attempts get no
  // answer, as from a host that drops packets.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 0), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  uint16_t port = ntohs(a.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  HttpClientSettings s = SettingsFor(nullptr);
  s.connectTimeoutMs = 300;
  EXPECT_EQ(CheckUrl("http://127.0.0.1:" + std::to_string(port) + "/", s), kHttpErrTimeout);
  for (int c : fillers) close(c);
  close(fd);
}

TEST(HttpClientBounds, MalformedResponses) {
  static const char kNulHeader[] = "HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    HttpError expected;
  } cases[] = {
      {"nothing at all", "", kHttpErrProtocol},
      {"not HTTP", "garbage\r\n\r\n", kHttpErrProtocol},
      {"status not a number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", kHttpErrProtocol},
      {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", kHttpErrProtocol},
      {"unknown status class", "HTTP/1.1 999 Odd\r\nContent-Length: 0\r\n\r\n", kHttpErrStatus},
      {"lines ending in LF alone", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", kHttpOk},
      {"NUL inside a header", std::string(kNulHeader, sizeof kNulHeader - 1), kHttpErrProtocol},
      {"header line without a colon", "HTTP/1.1 200 OK\r\nBogus\r\nContent-Length: 0\r\n\r\n",
       kHttpErrProtocol},
      {"redirect without a Location value", "HTTP/1.1 302 Found\r\nLocation:\r\n\r\n",
       kHttpErrRedirect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s([&c](const ScriptedRequest&) {
      ScriptedReply r{c.reply};
      r.close = true;
      return r;
    });
    ASSERT_TRUE(s.Start(nullptr));
    HttpClientSettings settings = SettingsFor(nullptr);
    settings.timeoutSeconds = 5;
    EXPECT_EQ(CheckUrl(s.Url("/doc"), settings), c.expected);
  }
}

}  // namespace
}  // namespace sechttp::testsupport
