// The client settings the module makes its clients with, word by word: every word of the
// repository record and of the caller's configuration carries a value no other word carries, so
// a word that lands in another's place, or a place written that should not be, shows.
#include "front/client_settings.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace {

using sechttp::CopyAccessConfig;
using sechttp::CopyReposSettings;

// Settings as the caller prepared them: every byte 0x5A, a value no word below carries.
HttpClientSettings Prepared() {
  // The bytes are set with memset rather than field by field because the tests compare whole
  // structs with memcmp, which sees padding too.
  HttpClientSettings s;
  memset(&s, 0x5A, sizeof s);
  return s;
}

// One expected word. Both values are held as uint64_t so that fields of different widths fit in
// one table; the name appears only in a failure's trace.
struct Field {
  const char* name;
  uint64_t got;
  uint64_t want;
};

// Takes a half-open range, so tables of different lengths can share it. EXPECT rather than ASSERT
// lets the loop go on after a mismatch, so one run names each wrong field.
void ExpectFields(const Field* begin, const Field* end) {
  for (const Field* f = begin; f != end; ++f) {
    SCOPED_TRACE(f->name);
    EXPECT_EQ(f->want, f->got);
  }
}

// The repository's words, each with its own value.
QgwHttpReposAppData DistinctRepository() {
  QgwHttpReposAppData r;
  // Zeroed first, so that words not set below hold zero instead of indeterminate bytes.
  memset(&r, 0, sizeof r);
  // The total time-out is expected at twice this word, 11 giving 22, so 22 must stay as distinct
  // as the words themselves.
  r.settingTimeout = 11;
  r.settingPortWord = 0xABCD0000u | 3128u;  // the high half is not a port
  r.settingUserAgent = 0x1001;
  r.settingProxy = 0x1002;
  r.settingTlsFlags = 0x1003;
  r.settingProxyUser = 0x1004;
  r.settingCaFile = 0x1005;
  r.settingConnectTimeout = 0x1006;
  return r;
}

TEST(ClientSettings, EachRepositoryWordGoesToItsOwnPlace) {
  const QgwHttpReposAppData repos = DistinctRepository();
  HttpClientSettings got = Prepared();
  CopyReposSettings(repos, &got);
  // The port word is 0xABCD0C38; its low 16 bits, 0x0C38, are the 3128 expected here.
  const Field fields[] = {
      {"timeoutSeconds", got.timeoutSeconds, 11},
      {"totalTimeout", got.totalTimeout, 22},
      {"proxyPort", got.proxyPort, 3128},
      {"userAgent", got.userAgent, 0x1001},
      {"proxy", got.proxy, 0x1002},
      {"tlsFlags", got.tlsFlags, 0x1003},
      {"proxyUser", got.proxyUser, 0x1004},
      {"caFile", got.caFile, 0x1005},
      {"connectTimeoutMs", got.connectTimeoutMs, 0x1006},
  };
  ExpectFields(std::begin(fields), std::end(fields));

  // Nothing else changed: version, padding, callback, its context, the caller's context.
  HttpClientSettings want = Prepared();
  // The same nine fields as in the table, set over a fresh prepared struct. If the copy starts to
  // write another field, it must be added in both places, or the memcmp below fails.
  want.timeoutSeconds = 11;
  want.totalTimeout = 22;
  want.proxyPort = 3128;
  want.userAgent = 0x1001;
  want.proxy = 0x1002;
  want.tlsFlags = 0x1003;
  want.proxyUser = 0x1004;
  want.caFile = 0x1005;
  want.connectTimeoutMs = 0x1006;
  EXPECT_EQ(0, memcmp(&want, &got, sizeof want));
}

// Each case changes one repository word and reads one client field. Zero has two meanings here:
// for the time-out and the user agent it leaves the prepared value alone, while for the proxy and
// the TLS flags it is itself copied.
TEST(ClientSettings, RepositoryWordsThatAreZeroOrLarge) {
  const HttpClientSettings prepared = Prepared();
  struct Case {
    const char* label;
    void (*change)(QgwHttpReposAppData*);
    uint64_t (*read)(const HttpClientSettings&);
    // For the doubling cases, UINT32_MAX / 2 is 2147483647, which gives 4294967294 and still fits
    // in 32 bits. One more would give 4294967296, which does not fit, so 4294967295 is expected
    // instead of a wrap to 0.
    uint64_t want;
  } cases[] = {
      {"no time-out keeps the client's", [](QgwHttpReposAppData* r) { r->settingTimeout = 0; },
       [](const HttpClientSettings& s) -> uint64_t { return s.timeoutSeconds; },
       prepared.timeoutSeconds},
      {"no time-out keeps the client's total",
       [](QgwHttpReposAppData* r) { r->settingTimeout = 0; },
       [](const HttpClientSettings& s) -> uint64_t { return s.totalTimeout; },
       prepared.totalTimeout},
      {"no user agent keeps the client's", [](QgwHttpReposAppData* r) { r->settingUserAgent = 0; },
       [](const HttpClientSettings& s) -> uint64_t { return s.userAgent; }, prepared.userAgent},
      {"no proxy is direct", [](QgwHttpReposAppData* r) { r->settingProxy = 0; },
       [](const HttpClientSettings& s) -> uint64_t { return s.proxy; }, 0},
      {"no TLS flags verify", [](QgwHttpReposAppData* r) { r->settingTlsFlags = 0; },
       [](const HttpClientSettings& s) -> uint64_t { return s.tlsFlags; }, 0},
      {"only the low half is the port",
       [](QgwHttpReposAppData* r) { r->settingPortWord = 0xFFFF0000u; },
       [](const HttpClientSettings& s) -> uint64_t { return s.proxyPort; }, 0},
      {"largest time-out that doubles",
       [](QgwHttpReposAppData* r) { r->settingTimeout = UINT32_MAX / 2; },
       [](const HttpClientSettings& s) -> uint64_t { return s.totalTimeout; },
       uint64_t{UINT32_MAX} - 1},
      {"one past: the total saturates",
       [](QgwHttpReposAppData* r) { r->settingTimeout = UINT32_MAX / 2 + 1; },
       [](const HttpClientSettings& s) -> uint64_t { return s.totalTimeout; }, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Record and settings start afresh for each case, so one case's change cannot reach the next.
    QgwHttpReposAppData repos = DistinctRepository();
    c.change(&repos);
    HttpClientSettings got = prepared;
    CopyReposSettings(repos, &got);
    EXPECT_EQ(c.want, c.read(got));
  }
}

// The caller's counterpart of DistinctRepository. The reserved words are given values of their
// own, so that a copy reading them by mistake would show up in the result.
HttpAccessConfig DistinctConfig() {
  HttpAccessConfig c;
  memset(&c, 0, sizeof c);
  c.reserved0[0] = 0x2F01;  // not read
  c.reserved0[1] = 0x2F02;
  c.proxy = 0x2001;
  c.proxyPort = 8081;
  c.proxyUser = 0x2003;
  c.tlsFlags = 0x2004;
  c.caFile = 0x2005;
  c.userAgent = 0x2006;
  c.connectTimeoutMs = 0x2007;
  // Doubled for the total time-out: 17 gives 34.
  c.timeoutSeconds = 17;
  return c;
}

TEST(ClientSettings, EachCallerWordGoesToItsOwnPlace) {
  const HttpAccessConfig config = DistinctConfig();
  HttpClientSettings got = Prepared();
  CopyAccessConfig(config, &got);
  const Field fields[] = {
      {"proxy", got.proxy, 0x2001},
      {"proxyPort", got.proxyPort, 8081},
      {"proxyUser", got.proxyUser, 0x2003},
      {"tlsFlags", got.tlsFlags, 0x2004},
      {"caFile", got.caFile, 0x2005},
      {"userAgent", got.userAgent, 0x2006},
      {"connectTimeoutMs", got.connectTimeoutMs, 0x2007},
      {"timeoutSeconds", got.timeoutSeconds, 17},
      {"totalTimeout", got.totalTimeout, 34},
  };
  ExpectFields(std::begin(fields), std::end(fields));

  // Same whole-struct check as for the repository: fields outside the nine set here must keep
  // their prepared bytes.
  HttpClientSettings want = Prepared();
  want.proxy = 0x2001;
  want.proxyPort = 8081;
  want.proxyUser = 0x2003;
  want.tlsFlags = 0x2004;
  want.caFile = 0x2005;
  want.userAgent = 0x2006;
  want.connectTimeoutMs = 0x2007;
  want.timeoutSeconds = 17;
  want.totalTimeout = 34;
  EXPECT_EQ(0, memcmp(&want, &got, sizeof want));
}

TEST(ClientSettings, CallerWordsThatAreZeroKeepTheClientsDefaults) {
  HttpAccessConfig config = DistinctConfig();
  config.userAgent = 0;
  config.connectTimeoutMs = 0;
  config.timeoutSeconds = 0;
  // Only the low 16 bits are expected to arrive: -1 has every bit set, which leaves 0xFFFF, or
  // 65535.
  config.proxyPort = -1;  // a 16-bit port written as a signed word
  // The expected values are read from this struct, so the table need not spell out what a run of
  // 0x5A bytes makes at each field's width.
  const HttpClientSettings prepared = Prepared();
  HttpClientSettings got = prepared;
  CopyAccessConfig(config, &got);
  const Field fields[] = {
      {"userAgent", got.userAgent, prepared.userAgent},
      {"connectTimeoutMs", got.connectTimeoutMs, prepared.connectTimeoutMs},
      {"timeoutSeconds", got.timeoutSeconds, prepared.timeoutSeconds},
      {"totalTimeout", got.totalTimeout, prepared.totalTimeout},
      {"proxyPort", got.proxyPort, 65535},
  };
  ExpectFields(std::begin(fields), std::end(fields));
}

}  // namespace
