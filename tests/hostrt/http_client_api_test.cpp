// The host HTTP client's calls as the module uses them: arguments, the settings record the
// client keeps, proxy set-up, held connections and the process-wide caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

using hostrt::kMaxSettingTextBytes;

// Calls each entry point with a null where it needs an argument. The ones that return a status
// must answer kHttpErrBadArgument; the ones with no result checked pass simply by returning.
TEST(HttpClientApi, NullArguments) {
  HttpClientSettings s = SettingsFor(nullptr);
  // Starts as a non-null pointer to the wrong object, so the null check below can only pass if the
  // failing HttpClientNew writes its out parameter.
  HttpClientRec* client = reinterpret_cast<HttpClientRec*>(&s);  // must be overwritten
  EXPECT_EQ(HttpClientNew(nullptr, &client), kHttpErrBadArgument);
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(HttpClientNew(&s, nullptr), kHttpErrBadArgument);
  EXPECT_EQ(HttpDocExists2(reinterpret_cast<const unsigned char*>("http://127.0.0.1/"), nullptr,
                           nullptr, nullptr, nullptr),
            kHttpErrBadArgument);
  EXPECT_EQ(HttpIsProxied(nullptr, 0), kHttpErrBadArgument);
  EXPECT_EQ(HttpOpen(nullptr), kHttpErrBadArgument);
  // HttpClientFree takes the address of the caller's pointer, so there are two empty cases: no
  // address at all, and the address of a pointer that is already null.
  HttpClientFree(nullptr);
  client = nullptr;
  HttpClientFree(&client);
  HttpClientGetCacheInfo(nullptr);
}

TEST(HttpClientApi, KeepsItsOwnCopyOfTheSettings) {
  std::string agent = "agent/1";
  HttpClientSettings s = SettingsFor(nullptr);
  s.userAgent = reinterpret_cast<QWord>(agent.c_str());
  s.timeoutSeconds = 7;
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(client->settings, nullptr);
  // A different address means the later change of timeoutSeconds from 7 to 99 stays in the
  // caller's record.
  EXPECT_NE(client->settings, &s);
  s.timeoutSeconds = 99;
  EXPECT_EQ(client->settings->timeoutSeconds, 7u);
  // The record keeps the caller's pointer value even though the text is copied. Compare it before
  // agent is reassigned, since that may move the string's buffer and leave this word dangling.
  EXPECT_EQ(client->settings->userAgent, reinterpret_cast<QWord>(agent.c_str()));

  // The texts are copied too: the caller's may change or go once the client exists.
  ScriptedServer server([](const ScriptedRequest& rq) {
    // The status carries the result: 200 only when the original agent text arrives, so kHttpOk
    // from HttpDocExists proves that the client sent its own copy.
    return ScriptedReply{HttpReply(rq, rq.Header("User-Agent") == "agent/1" ? 200 : 400)};
  });
  ASSERT_TRUE(server.Start(nullptr));
  agent.assign("changed, and longer than before");
  std::string url = server.Url("/doc");
  EXPECT_EQ(HttpDocExists(reinterpret_cast<const unsigned char*>(url.c_str()), client), kHttpOk);
  HttpClientFree(&client);
  EXPECT_EQ(client, nullptr);
}

// The bound is inclusive: a text of exactly kMaxSettingTextBytes is accepted, and one byte more
// fails with no client made.
TEST(HttpClientApi, SettingTextsAreBounded) {
  for (size_t n : {kMaxSettingTextBytes, kMaxSettingTextBytes + 1}) {
    SCOPED_TRACE(n);
    std::string text(n, 'a');
    HttpClientSettings s = SettingsFor(nullptr);
    s.userAgent = reinterpret_cast<QWord>(text.c_str());
    HttpClientRec* client = nullptr;
    EXPECT_EQ(HttpClientNew(&s, &client),
              n <= kMaxSettingTextBytes ? kHttpOk : kHttpErrBadArgument);
    EXPECT_EQ(client != nullptr, n <= kMaxSettingTextBytes);
    HttpClientFree(&client);
  }
}

// One client takes all the texts in turn. A bare host, a host with port and the http, https and
// socks5h schemes pass, whatever the scheme's case; another scheme, an empty host, a blank or a
// line break gives kHttpErrProxy.
TEST(HttpClientApi, ProxyTexts) {
  struct Case {
    const char* text;
    HttpError expected;
  } cases[] = {
      {"proxy.example", kHttpOk},
      {"proxy.example:3128", kHttpOk},
      {"http://proxy:3128", kHttpOk},
      {"HTTPS://proxy:443", kHttpOk},
      {"socks5h://proxy:1080", kHttpOk},
      {"ftp://proxy:21", kHttpErrProxy},
      {"http://", kHttpErrProxy},
      {"proxy with blank", kHttpErrProxy},
      {"proxy\r\nInjected: 1", kHttpErrProxy},
  };
  HttpClientSettings s = SettingsFor(nullptr);
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpIsProxied(client, reinterpret_cast<QWord>(c.text)), c.expected);
  }
  // With a valid client, zero is no error, unlike the null client in NullArguments: it leaves the
  // client with no proxy.
  EXPECT_EQ(HttpIsProxied(client, 0), kHttpOk);
  EXPECT_EQ(client->settings->proxy, 0u);
  HttpClientFree(&client);
}

TEST(HttpClientApi, HeldConnectionServesEveryTestOfTheClient) {
  ScriptedServer server(
      [](const ScriptedRequest& rq) { return ScriptedReply{HttpReply(rq, 200)}; });
  ASSERT_TRUE(server.Start(nullptr));
  HttpClientSettings s = SettingsFor(nullptr);
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  ASSERT_EQ(HttpOpen(client), kHttpOk);
  ASSERT_EQ(HttpOpen(client), kHttpOk);  // a second open keeps the same handle
  std::string url = server.Url("/doc");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(HttpDocExists(reinterpret_cast<const unsigned char*>(url.c_str()), client), kHttpOk);
  }
  HttpClientFree(&client);
  EXPECT_EQ(server.ConnectionCount(), 1);
  // Five calls give exactly five requests, so neither HttpOpen nor a repeated test sends one of
  // its own.
  EXPECT_EQ(server.RequestCount(), 5u);

  // Handles go back to the pool and come out again: many tests make few handles.
  HttpClientCacheInfo before{}, after{};
  // The counters cover the whole process and include earlier tests, so only the difference between
  // two readings is meaningful.
  HttpClientGetCacheInfo(&before);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CheckUrl(url, s), kHttpOk);
  HttpClientGetCacheInfo(&after);
  EXPECT_LE(after.handlesCreated - before.handlesCreated, 1u);
  EXPECT_GE(after.handlesPooled, 1u);
  // Still the one connection after twenty more checks: it outlived the client that opened it.
  EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(HttpClientApi, PoolKeepsAtMostItsBoundOfIdleHandles) {
  // Clients holding a handle each (HttpOpen) take them out of the pool together; freeing them
  // all brings back one more than the pool keeps.
  HttpClientSettings s = SettingsFor(nullptr);
  // One more than the pool can hold, so that taking them all empties it however many idle handles
  // earlier tests left.
  std::vector<HttpClientRec*> clients(hostrt::kMaxPooledHandles + 1, nullptr);
  // By reference, so that HttpClientNew stores each client in the vector's own slot for the
  // freeing loop.
  for (HttpClientRec*& c : clients) {
    ASSERT_EQ(HttpClientNew(&s, &c), kHttpOk);
    ASSERT_EQ(HttpOpen(c), kHttpOk);
  }
  HttpClientCacheInfo info{};
  HttpClientGetCacheInfo(&info);
  EXPECT_EQ(info.handlesPooled, 0u);
  for (size_t i = 0; i < clients.size(); ++i) {
    HttpClientFree(&clients[i]);
    HttpClientGetCacheInfo(&info);
    // The count rises by one per freed client, from 1 at i = 0, until the last one, where i + 1 is
    // kMaxPooledHandles + 1 and the count stays at the bound.
    EXPECT_EQ(info.handlesPooled, std::min(i + 1, hostrt::kMaxPooledHandles));
  }
}

}  // namespace
}  // namespace sechttp::testsupport
