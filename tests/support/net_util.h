// Small loopback socket helpers shared by the test servers and fixtures.
//
// Thread-safe (no shared state).
#ifndef SECHTTP_TESTS_SUPPORT_NET_UTIL_H_
#define SECHTTP_TESTS_SUPPORT_NET_UTIL_H_

#include <stdint.h>

#include <string>

namespace sechttp::testsupport {

// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and released), or 0.
uint16_t FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1:port.
bool CanConnect(uint16_t port);
// Sends `request` to 127.0.0.1:port and reads until the peer closes (at most 1 MiB, 5 s).
bool RawExchange(uint16_t port, const std::string& request, std::string* reply);

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_NET_UTIL_H_
