// Authentication in the host HTTP client, against scripted loopback servers: the one retry,
// status mapping after authentication, the per-origin scheme memory, NTLM connections that
// must never serve another user, and proxy challenges.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "support/client_harness.h"
#include "support/scripted_server.h"

namespace sechttp::testsupport {
namespace {

std::string Base64(const std::string& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

std::string Unbase64(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string BasicHeader(const std::string& user, const std::string& pass) {
  return "Basic " + Base64(user + ":" + pass);
}

// A repository with Basic authentication for alice:pw, and paths that misbehave.
class BasicRepo {
 public:
  BasicRepo() : server_([this](const ScriptedRequest& rq) { return Answer(rq); }) {}
  bool Start(std::string* e) { return server_.Start(e); }
  ScriptedServer& server() { return server_; }
  std::atomic<bool> digestOnly{false};  // challenge with Digest alone from now on

 private:
  ScriptedReply Answer(const ScriptedRequest& rq) {
    std::string auth = rq.Header("Authorization");
    bool basicOk = auth == BasicHeader("alice", "pw");
    bool digestOk =
        auth.rfind("Digest ", 0) == 0 && auth.find("username=\"alice\"") != std::string::npos;
    const std::string basic = "WWW-Authenticate: Basic realm=\"R\"";
    const std::string digest =
        "WWW-Authenticate: Digest realm=\"R\", nonce=\"n0nce\", qop=\"auth\"";
    // The Digest answer's response is not verified: a Digest header for alice is accepted.
    std::vector<std::string> challenge = {digestOnly ? digest : basic};
    bool ok = digestOnly ? digestOk : basicOk;
    const std::string& p = rq.target;
    if (p == "/doc")
      return {HttpReply(rq, ok ? 200 : 401, ok ? std::vector<std::string>{} : challenge)};
    if (p == "/forbidden")
      return {HttpReply(rq, ok ? 403 : 401, ok ? std::vector<std::string>{} : challenge)};
    if (p == "/both") {
      return {HttpReply(rq, basicOk || digestOk ? 200 : 401, {basic, digest})};
    }
    if (p == "/forbidden-anon") return {HttpReply(rq, 403)};
    if (p == "/always401") return {HttpReply(rq, 401, {"WWW-Authenticate: Basic realm=\"R\""})};
    if (p == "/negotiate") return {HttpReply(rq, 401, {"WWW-Authenticate: Negotiate"})};
    if (p == "/no-challenge") return {HttpReply(rq, 401)};
    if (p == "/negotiate-or-basic") {
      return {HttpReply(rq, basicOk ? 200 : 401,
                        {"WWW-Authenticate: Negotiate", "WWW-Authenticate: Basic realm=\"NB\""})};
    }
    if (p == "/one-header-two-challenges") {
      return {HttpReply(rq, basicOk ? 200 : 401,
                        {"WWW-Authenticate: Negotiate, Basic realm=\"a, b\", charset=\"UTF-8\""})};
    }
    return {HttpReply(rq, 404)};
  }
  ScriptedServer server_;
};

TEST(HttpClientAuth, RetriesOnceAndMapsTheFinalAnswer) {
  struct Case {
    const char* name;
    std::string path;
    std::string password;
    int16_t callbackAnswer;
    HttpError expected;
    size_t requests;  // the server's requests for this test, from a fresh origin
    int calls;        // callback calls
  } cases[] = {
      {"accepted after the challenge", "/doc", "pw", 0, kHttpOk, 2, 1},
      {"wrong password: one retry only", "/doc", "bad", 0, kHttpErrRefused, 2, 1},
      {"server refuses every answer", "/always401", "pw", 0, kHttpErrRefused, 2, 1},
      {"forbidden after authentication", "/forbidden", "pw", 0, kHttpErrRefused, 2, 1},
      {"forbidden without credentials", "/forbidden-anon", "pw", 0, kHttpErrStatus, 1, 0},
      {"callback declines", "/doc", "pw", -14, kHttpErrRefused, 1, 1},
      {"only a scheme the client will not answer", "/negotiate", "pw", 0, kHttpErrRefused, 1, 0},
      {"401 without a challenge", "/no-challenge", "pw", 0, kHttpErrRefused, 1, 0},
      {"Negotiate skipped for Basic", "/negotiate-or-basic", "pw", 0, kHttpOk, 2, 1},
      {"two challenges in one header", "/one-header-two-challenges", "pw", 0, kHttpOk, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BasicRepo repo;  // a fresh origin: nothing remembered
    ASSERT_TRUE(repo.Start(nullptr));
    TestUser alice("alice", c.password, c.callbackAnswer);
    EXPECT_EQ(CheckUrl(repo.server().Url(c.path), &alice), c.expected);
    EXPECT_EQ(repo.server().RequestCount(), c.requests);
    EXPECT_EQ(alice.calls, c.calls);
  }
}

TEST(HttpClientAuth, CallbackHearsRealmSchemesAndUrl) {
  BasicRepo repo;
  ASSERT_TRUE(repo.Start(nullptr));
  TestUser alice("alice", "pw");
  std::string url = repo.server().Url("/both");
  ASSERT_EQ(CheckUrl(url, &alice), kHttpOk);
  ASSERT_EQ(alice.calls, 1);
  EXPECT_EQ(alice.realms[0], "R");
  EXPECT_EQ(alice.schemes[0], kHttpAuthBasic | kHttpAuthDigest);
  EXPECT_EQ(alice.urls[0], url);
  EXPECT_EQ(alice.sizes[0].first, hostrt::kAuthUserBufferSize);
  EXPECT_EQ(alice.sizes[0].second, hostrt::kAuthPasswordBufferSize);
  // Digest is the stronger of the two and is what was answered.
  auto rq = repo.server().Requests();
  ASSERT_EQ(rq.size(), 2u);
  EXPECT_FALSE(rq[0].HasHeader("Authorization"));
  EXPECT_EQ(rq[1].Header("Authorization").rfind("Digest ", 0), 0u);

  BasicRepo quoted;
  ASSERT_TRUE(quoted.Start(nullptr));
  TestUser bob("alice", "pw");
  ASSERT_EQ(CheckUrl(quoted.server().Url("/one-header-two-challenges"), &bob), kHttpOk);
  EXPECT_EQ(bob.realms[0], "a, b");
  EXPECT_EQ(bob.schemes[0], kHttpAuthBasic);
}

TEST(HttpClientAuth, RealmIsCutAtItsBound) {
  for (size_t n : {hostrt::kMaxRealmBytes, hostrt::kMaxRealmBytes + 1}) {
    SCOPED_TRACE(n);
    const std::string realm(n, 'r');
    ScriptedServer s([&realm](const ScriptedRequest& rq) {
      return ScriptedReply{HttpReply(rq, 401, {"WWW-Authenticate: Basic realm=\"" + realm + "\""})};
    });
    ASSERT_TRUE(s.Start(nullptr));
    TestUser alice("alice", "pw");
    EXPECT_EQ(CheckUrl(s.Url("/doc"), &alice), kHttpErrRefused);
    ASSERT_EQ(alice.calls, 1);
    EXPECT_EQ(alice.realms[0], realm.substr(0, hostrt::kMaxRealmBytes));
  }
}

TEST(HttpClientAuth, RemembersTheSchemeNotTheCredentials) {
  BasicRepo repo;
  ASSERT_TRUE(repo.Start(nullptr));
  ScriptedServer& s = repo.server();
  repo.digestOnly = false;
  TestUser alice("alice", "pw");
  // Basic alone on /negotiate-or-basic gives a Basic memory for the origin.
  ASSERT_EQ(CheckUrl(s.Url("/negotiate-or-basic"), &alice), kHttpOk);
  size_t before = s.RequestCount();
  ASSERT_EQ(CheckUrl(s.Url("/negotiate-or-basic"), &alice), kHttpOk);
  // Sent at once: one request, and the callback was asked before it (no realm known yet).
  EXPECT_EQ(s.RequestCount() - before, 1u);
  EXPECT_EQ(s.Requests().back().Header("Authorization"), BasicHeader("alice", "pw"));
  EXPECT_EQ(alice.calls, 2);
  EXPECT_EQ(alice.realms[1], "");

  // A new password is asked for again and used: nothing of the last test was kept.
  alice.password = "changed";
  before = s.RequestCount();
  EXPECT_EQ(CheckUrl(s.Url("/negotiate-or-basic"), &alice), kHttpErrRefused);
  EXPECT_EQ(s.RequestCount() - before, 1u) << "credentials sent with the scheme still offered";
  EXPECT_EQ(s.Requests().back().Header("Authorization"), BasicHeader("alice", "changed"));

  // The server changes its scheme: the remembered one is refused and the new one is answered.
  alice.password = "pw";
  repo.digestOnly = true;
  EXPECT_EQ(CheckUrl(s.Url("/doc"), &alice), kHttpOk);
  EXPECT_EQ(s.Requests().back().Header("Authorization").rfind("Digest ", 0), 0u);

  // Forgetting the origins brings back the challenge round trip.
  HttpClientForgetOrigins();
  repo.digestOnly = false;
  before = s.RequestCount();
  EXPECT_EQ(CheckUrl(s.Url("/negotiate-or-basic"), &alice), kHttpOk);
  EXPECT_EQ(s.RequestCount() - before, 2u);
}

// ---- NTLM -------------------------------------------------------------------------------------

// A server that authenticates connections the NTLM way: after a type-1 / type-2 / type-3
// exchange, the connection counts as the type-3 message's user for every later request on it,
// without any header (so a client that reused such a connection for another user would get
// the first user's answers). The response in the type-3 message is not verified.
class NtlmRepo {
 public:
  NtlmRepo() : server_([this](const ScriptedRequest& rq) { return Answer(rq); }) {}
  bool Start(std::string* e) { return server_.Start(e); }
  ScriptedServer& server() { return server_; }

  // Who each request was answered as ("" = nobody), in order.
  std::vector<std::string> servedAs() {
    std::lock_guard<std::mutex> g(lock_);
    return servedAs_;
  }

 private:
  static std::string Type2() {
    std::string m("NTLMSSP\0", 8);
    auto u32 = [&m](uint32_t v) {
      for (int i = 0; i < 4; ++i) m.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    u32(2);                                                   // message type
    u32(0);                                                   // target name: length 0, room 0
    u32(48);                                                  //   offset
    u32(0x00000202);                                          // flags: OEM, NTLM
    m += std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);  // challenge
    m += std::string(8, '\0');                                // context
    u32(0);                                                   // target information: none
    u32(48);
    return m;
  }
  static std::string Type3User(const std::string& m) {
    if (m.size() < 48) return std::string();
    auto u16 = [&m](size_t at) { return uint8_t(m[at]) | (uint8_t(m[at + 1]) << 8); };
    size_t len = u16(36);
    size_t off = u16(40) | (u16(42) << 16);
    if (off + len > m.size()) return std::string();
    return m.substr(off, len);
  }

  ScriptedReply Answer(const ScriptedRequest& rq) {
    std::string auth = rq.Header("Authorization");
    std::lock_guard<std::mutex> g(lock_);
    std::string& user = connectionUser_[rq.connection];
    if (auth.rfind("NTLM ", 0) == 0) {
      std::string msg = Unbase64(auth.substr(5));
      if (msg.size() >= 12 && msg[8] == 1) {
        servedAs_.push_back("");
        return {HttpReply(rq, 401, {"WWW-Authenticate: NTLM " + Base64(Type2())})};
      }
      if (msg.size() >= 12 && msg[8] == 3) user = Type3User(msg);
    }
    servedAs_.push_back(user);
    if (user.empty()) return {HttpReply(rq, 401, {"WWW-Authenticate: NTLM"})};
    bool allowed = rq.target != "/alice-only" || user == "alice";
    return {HttpReply(rq, allowed ? 200 : 403)};
  }

  ScriptedServer server_;
  std::mutex lock_;
  std::map<int, std::string> connectionUser_;
  std::vector<std::string> servedAs_;
};

TEST(HttpClientAuth, NtlmConnectionNeverServesAnotherUser) {
  for (bool forget : {false, true}) {
    SCOPED_TRACE(forget ? "bob's test knows nothing of the origin"
                        : "bob's test sends NTLM at once");
    NtlmRepo repo;
    ASSERT_TRUE(repo.Start(nullptr));
    std::string doc = repo.server().Url("/alice-only");
    TestUser alice("alice", "pw");
    TestUser bob("bob", "pw");
    ASSERT_EQ(CheckUrl(doc, &alice), kHttpOk);
    // alice's next test reuses her authenticated connection.
    ASSERT_EQ(CheckUrl(doc, &alice), kHttpOk);
    if (forget) HttpClientForgetOrigins();
    EXPECT_EQ(CheckUrl(doc, &bob), kHttpErrRefused);
    EXPECT_EQ(CheckUrl(doc, &bob), kHttpErrRefused);
    EXPECT_EQ(CheckUrl(doc, &alice), kHttpOk);
    // Every request in bob's tests was answered as bob or as nobody, never as alice: count
    // the answers given as alice (three tests of hers).
    auto served = repo.servedAs();
    auto rq = repo.server().Requests();
    ASSERT_EQ(served.size(), rq.size());
    int bobAnswers = 0;
    for (const std::string& who : served) bobAnswers += who == "bob";
    EXPECT_GE(bobAnswers, 2);
    EXPECT_GE(repo.server().ConnectionCount(), 2);
    // The requests answered as alice are alice's three tests, no more.
    int aliceAnswers = 0;
    for (const std::string& who : served) aliceAnswers += who == "alice";
    EXPECT_EQ(aliceAnswers, 3);
  }
}

// ---- Proxy ------------------------------------------------------------------------------------

class Proxy {
 public:
  explicit Proxy(bool alwaysRefuse = false)
      : refuse_(alwaysRefuse), server_([this](const ScriptedRequest& rq) { return Answer(rq); }) {}
  bool Start(std::string* e) { return server_.Start(e); }
  ScriptedServer& server() { return server_; }

 private:
  ScriptedReply Answer(const ScriptedRequest& rq) {
    bool absolute = rq.target.rfind("http://", 0) == 0;
    if (!absolute) return {HttpReply(rq, 400)};
    std::string pa = rq.Header("Proxy-Authorization");
    if (refuse_ || (pa != BasicHeader("pu", "pp") && pa != BasicHeader("proxyuser", "pp"))) {
      return {HttpReply(rq, 407, {"Proxy-Authenticate: Basic realm=\"P\""})};
    }
    return {HttpReply(rq, 200)};
  }
  bool refuse_;
  ScriptedServer server_;
};

TEST(HttpClientAuth, ProxyChallengeIsAnswered) {
  Proxy proxy;
  ASSERT_TRUE(proxy.Start(nullptr));
  const std::string via = "127.0.0.1:" + std::to_string(proxy.server().port());
  const std::string doc = "http://docs.example.invalid/doc";  // only the proxy sees the name
  const std::string proxyUser = "pu:pp";

  // From the callback, marked as a proxy challenge.
  TestUser pu("proxyuser", "pp");
  HttpClientSettings s = SettingsFor(&pu);
  s.proxy = reinterpret_cast<QWord>(via.c_str());
  EXPECT_EQ(CheckUrl(doc, s), kHttpOk);
  ASSERT_EQ(pu.calls, 1);
  EXPECT_EQ(pu.schemes[0], kHttpAuthBasic | kHttpAuthProxy);
  EXPECT_EQ(pu.realms[0], "P");
  EXPECT_EQ(proxy.server().Requests().back().target, doc);

  // From the settings: the callback is not asked.
  TestUser none("x", "y");
  s = SettingsFor(&none);
  s.proxy = reinterpret_cast<QWord>(via.c_str());
  s.proxyUser = reinterpret_cast<QWord>(proxyUser.c_str());
  EXPECT_EQ(CheckUrl(doc, s), kHttpOk);
  EXPECT_EQ(none.calls, 0);

  // Proxy given as host and port word; set up through HttpIsProxied.
  const std::string host = "127.0.0.1";
  s = SettingsFor(&pu);
  s.proxyPort = proxy.server().port();
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  ASSERT_EQ(HttpIsProxied(client, reinterpret_cast<QWord>(host.c_str())), kHttpOk);
  EXPECT_EQ(client->settings->proxy, reinterpret_cast<QWord>(host.c_str()));
  ASSERT_EQ(HttpOpen(client), kHttpOk);
  EXPECT_EQ(HttpDocExists(reinterpret_cast<const unsigned char*>(doc.c_str()), client), kHttpOk);
  EXPECT_EQ(HttpDocExists(reinterpret_cast<const unsigned char*>(doc.c_str()), client), kHttpOk);
  HttpClientFree(&client);
}

TEST(HttpClientAuth, ProxyRefusalIsAProxyFailure) {
  Proxy proxy(true);
  ASSERT_TRUE(proxy.Start(nullptr));
  const std::string via = "http://127.0.0.1:" + std::to_string(proxy.server().port());
  TestUser pu("proxyuser", "pp");
  HttpClientSettings s = SettingsFor(&pu);
  s.proxy = reinterpret_cast<QWord>(via.c_str());
  EXPECT_EQ(CheckUrl("http://docs.example.invalid/doc", s), kHttpErrProxy);
  EXPECT_EQ(proxy.server().RequestCount(), 2u);
}

}  // namespace
}  // namespace sechttp::testsupport
