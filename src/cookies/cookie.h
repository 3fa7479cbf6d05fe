// CCookie: one HTTP cookie as the module keeps it: its name=value text, the path and domain it
// applies to, its expiry and its secure attribute. The parsing Init reads one Set-Cookie value;
// IsDup, MatchPath and IsValid are the tests the cookie store needs.
//
// Owns: nameValue (a QosHeapStrCpy copy). Borrows: path and domain, interned in a CStringsTree
// that must outlive the record and every copy of it.
// Externally synchronized: no lock; records inside a CCookieTree are guarded by the tree's lock.
#ifndef SECHTTP_COOKIES_COOKIE_H_
#define SECHTTP_COOKIES_COOKIE_H_

#include <stddef.h>
#include <stdint.h>

#include "cookies/http_util.h"
#include "host/host_abi.h"

class CStringsTree;

namespace sechttp {

// Longest name plus value (the '=' not counted) a Set-Cookie may carry: the 4096 bytes every
// browser keeps per cookie; longer ones are refused whole.
inline constexpr int kMaxCookieNameValue = 4096;
// Longest name (with its '=') and path the record can hold: nameLen and pathLen are 16-bit.
inline constexpr int kMaxCookieTextLen = 0x7fff;

// True when host (n bytes) is an IPv4 or IPv6 literal: digits and dots only (no top-level DNS
// label is numeric), or any ':' (IPv6, bracketed or not). Such a host has no parent domain.
bool IsIpLiteralHost(const unsigned char* host, size_t n);

}  // namespace sechttp

class CCookie : public CHTTPUtil {
 public:
  // Every field zero.
  CCookie();
  // A copy of src (every field but next; the name=value is a new heap copy, left null when that
  // copy fails); every field zero for a null src. `app` is not used.
  CCookie(AppDataStruct* app, const CCookie* src);
  // Releases nameValue.
  ~CCookie();
  CCookie(const CCookie&) = delete;
  CCookie& operator=(const CCookie&) = delete;

  // Sets every field to zero / null (nothing is released).
  void InitializeMembers();

  // Parses one Set-Cookie value. setCookieText is split in place at ';' (pass a scratch copy);
  // afterwards the record refers to nothing in setCookieText, host or reqPath. With skipUrlCheck
  // 0, host and reqPath give the defaults and the domain check; with it set, the value must name
  // its own domain and path. Status: kSecOk, kSecBadArgument (refused or missing input),
  // kSecNoMemory. REQUIRES: called once, on a record fresh from the default constructor.
  int16_t Init(AppDataStruct* app, CStringsTree* stringsTree, unsigned char* setCookieText,
               const unsigned char* host, const unsigned char* reqPath, uint8_t skipUrlCheck);
  // Fills the record from its fields; expiresText (null: no expiry) is parsed as an HTTP date.
  // Path and domain are interned in stringsTree only once every check has passed: a refused
  // cookie leaves nothing in the tree (nor does the Set-Cookie form above). Status as above.
  int16_t Init(AppDataStruct* app, CStringsTree* stringsTree, const unsigned char* nameValue,
               const unsigned char* domain, const unsigned char* path,
               const unsigned char* expiresText, uint8_t secure);

  // 1 when `other` is the same cookie: equal paths and equal names. Called on the stored cookie
  // with the newcomer; domains are not compared. Traces the replacement (values masked).
  uint8_t IsDup(AppDataStruct* app, const CCookie* other);
  // 1 when reqPath path-matches this cookie's path (RFC 6265 section 5.1.4): equal to it, or
  // beginning with it where it ends with '/' or reqPath goes on with '/'; a '?' or '#' in reqPath
  // ends its path. Letter case counts.
  uint8_t MatchPath(AppDataStruct* app, const unsigned char* reqPath);
  // Replaces nameValue with a copy of text: kSecOk (also for a null text, which changes nothing),
  // or kSecNoMemory with the old text kept. nameLen is kept: the name is the same.
  int16_t SetNameValue(const unsigned char* text);
  // 1 when unexpired at `now` (expires 0, or later than now) and secure equals wantSecure.
  uint8_t IsValid(AppDataStruct* app, Qdate now, uint8_t wantSecure);

  // Fields, in layout order.
  unsigned char* nameValue;     // name=value as it stood in the header; owned
  const unsigned char* path;    // interned; not owned
  const unsigned char* domain;  // interned; not owned; lower case
  Qdate expires;                // 0: never expires
  uint8_t secure;               // 1 when the header carried the secure attribute
  int16_t nameLen;              // characters of nameValue up to and including the first '='
  int16_t pathLen;              // length of path; the store's sort key
  CCookie* next;                // next cookie of the CCookieList holding this record
};

#endif  // SECHTTP_COOKIES_COOKIE_H_
