// One clock for every reader of cookie dates in the process: the cookie engine linked into this
// test and the copy inside the host runtime's HTTP client both read the host runtime's clock,
// so a clock set once moves both (a Max-Age read during a test is counted from it).
#include "hostrt/host_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include "cookies/cookie.h"
#include "cookies/http_util.h"
#include "reposerver/repo_server.h"
#include "support/client_harness.h"
#include "support/cookie_store.h"

namespace sechttp::testsupport {
namespace {

namespace rs = sechttp::reposerver;

// 2030-06-01 00:00:00 UTC: far from the real clock, inside a Qdate's span.
constexpr int64_t kFixedPosix = 1906588800;

int64_t FixedClock() { return kFixedPosix; }

class ClockGuard {
 public:
  explicit ClockGuard(QHostClockFn fn) { QHostSetClockForTesting(fn); }
  ~ClockGuard() { QHostSetClockForTesting(nullptr); }
  ClockGuard(const ClockGuard&) = delete;
  ClockGuard& operator=(const ClockGuard&) = delete;
};

TEST(HostClock, ASetClockIsTheOneTheEngineAndTheClientRead) {
  const Qdate fixed = static_cast<Qdate>(kFixedPosix + kQdatePosixEpoch);
  rs::Config config;
  config.routes = {rs::CookieUrl("/set", {"ticket=t1; Max-Age=600; Path=/"}, false)};
  config.routes[0].isPublic = true;
  rs::RepoServer server(config);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  ClockGuard clock(&FixedClock);
  EXPECT_EQ(fixed, CHTTPUtil::DateNow()) << "the engine linked here";

  Store store;
  ASSERT_EQ(kHttpOk,
            CheckUrl(server.Url("/set"), SettingsFor(nullptr), &store.tree, &store.parser));
  CCookie** cookies = nullptr;
  int32_t n = 0;
  ASSERT_EQ(0, store.tree.GetCookies(nullptr, &cookies, &n,
                                     reinterpret_cast<const unsigned char*>("127.0.0.1"),
                                     reinterpret_cast<const unsigned char*>("/"), 0));
  ASSERT_EQ(1, n);
  EXPECT_EQ(fixed + 600, cookies[0]->expires) << "the client's copy counted Max-Age from it";
  store.tree.ReleaseCookies(cookies);
}

TEST(HostClock, WithoutATestClockTheSystemClockAnswers) {
  QHostSetClockForTesting(nullptr);
  int64_t before = time(nullptr);
  int64_t now = QHostTimeNow();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 5);
}

}  // namespace
}  // namespace sechttp::testsupport
