// Secrets in the HTTP client's own memory: no block of the C++ heap that the client frees while
// a test runs (or when its client is freed) still holds a secret of that test. The secrets are
// a session cookie and a document's first bytes from a scripted loopback server, the user's
// password from the callback, and a proxy's user:password from the settings.
//
// This program links support/freed_blocks.cpp, which replaces operator new and delete: every
// block is zero-filled when handed out (so nothing left in memory by others can be mistaken for a
// copy), and while a test runs on the testing thread each block freed there is searched for the
// marker every secret carries. libcurl allocates with malloc and is not watched here: what it
// keeps is listed in docs/reliability.md ("Secrets in memory").
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/freed_blocks.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

// A header block that grows through many capacities: the session cookie comes first, then
// enough other lines that the block's text is copied to larger blocks several times.
std::vector<std::string> CookieThenFiller() {
  std::vector<std::string> h = {std::string("Set-Cookie: SID=") + kMarker + "; Path=/; HttpOnly"};
  for (int i = 0; i < 200; ++i)
    h.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f'));
  return h;
}

int ShowNothing(void*, const HttpResponseView*) { return kHttpResponseGoOn; }

struct Case {
  const char* name;
  ScriptedHandler handler;
  bool watched;           // a response callback watches the test
  uint32_t bodyBytes;     // bytes of the body the watched test asks for
  bool withUser;          // the callback answers with a password carrying the marker
  std::string proxyUser;  // "": direct; else the server is the proxy, with this user:password
};

TEST(HttpClientSecrets, NoFreedBlockHoldsASecretOfTheTest) {
  const std::string bigBody = std::string(kMarker) + std::string(60 * 1024, 'b');
  auto cookieBlock = [](const ScriptedRequest& r) {
    return ScriptedReply{HttpReply(r, 200, CookieThenFiller())};
  };
  auto plain = [](const ScriptedRequest& r) { return ScriptedReply{HttpReply(r, 200)}; };
  const Case cases[] = {
      {"a session cookie in a header block that grows line by line", cookieBlock, false, 0, false,
       ""},
      {"the same block handed to a watching caller", cookieBlock, true, 0, false, ""},
      {"the first body bytes a watching caller asked for",
       [&bigBody](const ScriptedRequest& r) {
         return ScriptedReply{HttpReply(r, 200, {}, bigBody)};
       },
       true, 64 * 1024, false, ""},
      {"a redirect's block with the cookie, then the final block",
       [](const ScriptedRequest& r) {
         if (r.target == "/doc") {
           std::vector<std::string> h = CookieThenFiller();
           h.push_back("Location: /final");
           return ScriptedReply{HttpReply(r, 302, h)};
         }
         return ScriptedReply{HttpReply(r, 200, CookieThenFiller())};
       },
       true, 0, false, ""},
      {"the user's password after a challenge",
       [](const ScriptedRequest& r) {
         if (!r.HasHeader("Authorization")) {
           return ScriptedReply{HttpReply(r, 401, {"WWW-Authenticate: Basic realm=\"r\""})};
         }
         return ScriptedReply{HttpReply(r, 200, CookieThenFiller())};
       },
       false, 0, true, ""},
      {"the user's password in the client's own Digest answer",
       [](const ScriptedRequest& r) {
         if (r.Header("Authorization").rfind("Digest ", 0) != 0) {
           return ScriptedReply{HttpReply(
               r, 401, {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\""})};
         }
         return ScriptedReply{HttpReply(r, 200)};
       },
       false, 0, true, ""},
      {"a short proxy user:password (kept inside the client object)", plain, false, 0, false,
       std::string("u:") + kMarker},
      {"a long proxy user:password (kept on the heap)", plain, false, 0, false,
       std::string("proxy-user:") + kMarker + std::string(100, 'p')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.handler);
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;
    TestUser user("alice", std::string("pw-") + kMarker);
    HttpClientSettings s = SettingsFor(c.withUser ? &user : nullptr);
    s.timeoutSeconds = 10;
    const std::string proxy = server.Origin();
    // The document's URL names another host when the request goes through the proxy.
    const bool viaProxy = !c.proxyUser.empty();
    const std::string url = viaProxy ? "http://docs.invalid/doc" : server.Url("/doc");
    if (viaProxy) {
      s.proxy = reinterpret_cast<QWord>(proxy.c_str());
      s.proxyUser = reinterpret_cast<QWord>(c.proxyUser.c_str());
    }
    HttpTestOptions options;
    memset(&options, 0, sizeof options);
    options.onResponse = &ShowNothing;
    options.bodyBytes = c.bodyBytes;
    HttpError rc = kHttpErrTransport;
    int freed = FreedWithSecretDuring([&] {
      HttpClientRec* client = nullptr;
      if (HttpClientNew(&s, &client) != kHttpOk) return;
      rc = HttpDocTest(reinterpret_cast<const unsigned char*>(url.c_str()), client, nullptr,
                       nullptr, c.watched ? &options : nullptr);
      HttpClientFree(&client);
    });
    EXPECT_EQ(rc, kHttpOk);
    EXPECT_EQ(freed, 0) << "blocks freed with the secret still in them";
    if (c.withUser) {
      EXPECT_EQ(user.calls, 1);
    }
    if (viaProxy) {
      ASSERT_GE(server.RequestCount(), 1u);
      EXPECT_EQ(server.Requests()[0].target, url);  // it did go through the proxy
    }
  }
}

// The watcher itself: a block freed on the testing thread with the marker in it is seen, so a
// zero above means what it says.
TEST(HttpClientSecrets, TheWatcherSeesAFreedSecret) {
  int freed = FreedWithSecretDuring([] {
    std::string* s = new std::string(std::string("x-") + kMarker + std::string(40, 'x'));
    delete s;
  });
  EXPECT_GE(freed, 1);
  EXPECT_EQ(FreedWithSecretDuring([] { delete new std::string(64, 'y'); }), 0);
}

}  // namespace
}  // namespace sechttp::testsupport
