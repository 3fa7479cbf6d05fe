// The HTTP client settings the module makes its clients with: every test of a certificate takes
// the repository record's client settings words, httpAccessCheck2 takes the caller's client
// configuration. Each word goes to its one place; docs/http-client.md says what each means.
//
// Thread-safe: pure functions. Borrows: the texts the words point to stay the record's (the
// client copies them when it is made).
#ifndef SECHTTP_FRONT_CLIENT_SETTINGS_H_
#define SECHTTP_FRONT_CLIENT_SETTINGS_H_

#include <stdint.h>

#include "host/host_abi.h"

namespace sechttp {

// The time-out of a whole test (every hop and retry) for a request time-out of `seconds`: twice
// it, UINT32_MAX when that does not fit.
uint32_t TotalTimeoutFor(uint32_t seconds) noexcept;

// The repository's words into *s: settingTimeout to timeoutSeconds and its TotalTimeoutFor to
// totalTimeout (both left as they are when it is 0), the low 16 bits of settingPortWord to
// proxyPort, settingUserAgent to userAgent (left when 0), settingProxy to proxy, settingTlsFlags
// to tlsFlags, settingProxyUser to proxyUser, settingCaFile to caFile, settingConnectTimeout to
// connectTimeoutMs. Nothing else of *s changes.
void CopyReposSettings(const QgwHttpReposAppData& repos, HttpClientSettings* s) noexcept;

// The caller's configuration into *s: proxy, proxyPort, proxyUser, tlsFlags and caFile to their
// namesakes; userAgent, connectTimeoutMs and timeoutSeconds (with totalTimeout) to theirs when
// non-zero. Nothing else of *s changes.
void CopyAccessConfig(const HttpAccessConfig& c, HttpClientSettings* s) noexcept;

}  // namespace sechttp

#endif  // SECHTTP_FRONT_CLIENT_SETTINGS_H_
