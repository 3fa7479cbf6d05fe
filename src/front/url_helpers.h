// URL helpers of the front end that work with the host's HTTP client types: splitting a URL
// into scheme code, host and port, and opening a client's connection (through its proxy first
// when the settings name one). Nothing in the module calls them; they are kept for drivers that
// open connections themselves.
//
// Thread-safe (reentrant). The host text UrlGetHost hands out is owned by the caller.
#ifndef SECHTTP_FRONT_URL_HELPERS_H_
#define SECHTTP_FRONT_URL_HELPERS_H_

#include <stdint.h>

#include "host/host_http.h"

// Scheme codes of UrlGetHost.
enum {
  kUrlSchemeHttp = 1,   // "http", any letter case; default port 80
  kUrlSchemeOther = 2,  // any other scheme; default port 443
};

// Splits "scheme://host[:port]/rest". On success (0) writes the scheme code, the port (the
// leading digits after the host's ':', 0 without digits; else the scheme's default) and a copy
// of the host name as written, which the caller releases with QosHeapFree(null, ...). A
// bracketed IPv6 host keeps its brackets and may carry a port after them. 1 for a null url,
// 18 for a text without ':' or not of that form (a URL ending right after its host included),
// 2 when the copy cannot be made; nothing is written on failure.
HttpError UrlGetHost(const unsigned char* url, uint16_t* scheme, unsigned char** host,
                     int* port) noexcept;

// The result of HttpIsProxied(client, proxy) when the client's settings name a proxy and that
// set-up fails; otherwise the result of HttpOpen(client). 1 for a null client.
HttpError buildConnection(HttpClientRec* client) noexcept;

#endif  // SECHTTP_FRONT_URL_HELPERS_H_
