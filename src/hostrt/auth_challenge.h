// The authentication challenge parser of the host runtime's HTTP client: which schemes one
// WWW-Authenticate or Proxy-Authenticate value offers, and its realm. The value is a server's
// text, so every byte of it may be hostile.
//
// Thread-safe: no shared state. Borrows the value for the call only.
#ifndef SECHTTP_HOSTRT_AUTH_CHALLENGE_H_
#define SECHTTP_HOSTRT_AUTH_CHALLENGE_H_

#include <stddef.h>

#include <string>

#include "host/host_http.h"
#include "host/host_services.h"
#include "hostrt/curl_http_client.h"

namespace sechttp::hostrt {

// The scheme bits ParseChallenge reports. They are libcurl's CURLAUTH_BASIC, CURLAUTH_DIGEST,
// CURLAUTH_NEGOTIATE and CURLAUTH_NTLM (the client checks this where it includes libcurl), so
// the client masks them with what its libcurl answers; Basic, Digest and NTLM are also the
// kHttpAuth* bits the authentication callback is given.
inline constexpr unsigned long kChallengeBasic = 0x1;
inline constexpr unsigned long kChallengeDigest = 0x2;
inline constexpr unsigned long kChallengeNegotiate = 0x4;
inline constexpr unsigned long kChallengeNtlm = 0x8;
static_assert(kChallengeBasic == kHttpAuthBasic && kChallengeDigest == kHttpAuthDigest &&
                  kChallengeNtlm == kHttpAuthNtlm,
              "the callback is handed the reported bits as they are");

// Reads one header value: `value[0, n)`, what follows the header name's colon, line end
// included or not. Needs no terminator and reads no byte at or past `value + n`. The value is
// read as a comma-separated list of challenges, each a scheme name followed by token68 data or
// by parameters (RFC 7235 section 4.1); SP, HTAB, CR and LF between items and words are
// skipped, and empty items (leading or doubled commas) count for nothing.
//
// - A word runs to SP, HTAB, CR, LF, ',', '=' or '"'. A word followed by '=' (blanks allowed around
//   it) is a parameter name `name=value`; the value is a quoted string or a word that runs to ',',
//   SP or HTAB.
// - A quoted string runs to the next '"' not escaped by a backslash, or to the end of the value
//   when none comes; a backslash takes the byte after it as it is. Nothing inside a quoted string
//   (a comma, a scheme name, "realm=") is read as structure.
// - A word that starts a challenge (the first thing in the value or after a comma, blanks aside)
//   and is not a parameter name is a scheme name. Basic, Digest, NTLM and Negotiate, in any ASCII
//   case and only as whole words, add kChallengeBasic, kChallengeDigest, kChallengeNtlm and
//   kChallengeNegotiate to *schemes; other names add nothing. Every other word names no scheme:
//   token68 data after a scheme name (`NTLM TlRMTVNT...`, `Negotiate Basic`), a parameter value
//   (`error=Basic`), a stray word after a parameter. Token68 data with '=' padding reads as a
//   parameter and names nothing either.
// - Bits already in *schemes stay: the lines of one header block add up.
// - While *realm is empty, a parameter named `realm` (any ASCII case) with a quoted value sets it
//   to that value without its escapes, cut at kMaxRealmBytes bytes; an unterminated quote gives the
//   rest of the value, its line end too. A word value (`realm=x`) is not taken, and an empty quoted
//   value leaves *realm empty for a later realm. A non-empty *realm is never changed, so the caller
//   keeps the first realm of a block, whatever scheme it came with.
//
// Throws std::bad_alloc when *realm cannot grow.
// REQUIRES: schemes and realm are not null; value is not null when n > 0.
SECHTTP_HOST_API void ParseChallenge(const char* value, size_t n, unsigned long* schemes,
                                     std::string* realm);

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_AUTH_CHALLENGE_H_
