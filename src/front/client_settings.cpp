/*
 * Overlays settings words from either of two sources on the caller's struct, where a zero keeps
 * the earlier value for some words and overwrites it for others.
 */
#include "front/client_settings.h"

namespace sechttp {

uint32_t TotalTimeoutFor(uint32_t seconds) noexcept {
  // Tested before doubling because the product could wrap: 2147483647 gives 4294967294, but
  // 2147483648 would wrap to 0.
  return seconds > UINT32_MAX / 2 ? UINT32_MAX : seconds * 2;
}

void CopyReposSettings(const QgwHttpReposAppData& repos, HttpClientSettings* s) noexcept {
  if (repos.settingTimeout != 0) {
    s->timeoutSeconds = repos.settingTimeout;
    s->totalTimeout = TotalTimeoutFor(repos.settingTimeout);
  }
  s->proxyPort = static_cast<uint16_t>(repos.settingPortWord & 0xFFFFu);
  if (repos.settingUserAgent != 0) s->userAgent = repos.settingUserAgent;
  // From here on zeros are copied too, replacing whatever *s held.
  s->proxy = repos.settingProxy;
  s->tlsFlags = repos.settingTlsFlags;
  s->proxyUser = repos.settingProxyUser;
  s->caFile = repos.settingCaFile;
  s->connectTimeoutMs = repos.settingConnectTimeout;
}

void CopyAccessConfig(const HttpAccessConfig& c, HttpClientSettings* s) noexcept {
  s->proxy = c.proxy;
  s->proxyPort = static_cast<uint16_t>(c.proxyPort);
  s->proxyUser = c.proxyUser;
  s->tlsFlags = c.tlsFlags;
  s->caFile = c.caFile;
  if (c.userAgent != 0) s->userAgent = c.userAgent;
  // Unlike in CopyReposSettings, a zero keeps the connect time-out already in *s.
  if (c.connectTimeoutMs != 0) s->connectTimeoutMs = c.connectTimeoutMs;
  if (c.timeoutSeconds != 0) {
    s->timeoutSeconds = c.timeoutSeconds;
    s->totalTimeout = TotalTimeoutFor(c.timeoutSeconds);
  }
}

}  // namespace sechttp
