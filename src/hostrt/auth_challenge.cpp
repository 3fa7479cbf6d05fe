// The authentication challenge parser. RFC 7235 section 4.1 writes the header value as
//
//   WWW-Authenticate = 1#challenge
//   challenge        = auth-scheme [ 1*SP ( token68 / #auth-param ) ]
//   auth-param       = token BWS "=" BWS ( token / quoted-string )
//
// so one comma separates both challenges and the parameters of one challenge, as in
// `Basic realm="a", Digest realm="b", nonce="x"`. What tells them apart is the word after the
// comma: followed by '=' it is a parameter of the challenge so far, otherwise it names the next
// challenge's scheme. A word that does not follow a comma or start the value never names a
// scheme: after a scheme name it is token68 data (an NTLM or Negotiate message, which may spell
// anything), after a parameter it is noise. Counting it would let a server's data or a
// malformed challenge offer a scheme the server never asked for.
//
// The reader is lenient where RFC 7235 is strict, because a refused header only costs a
// document its answer: blanks need not be single SP, a missing comma between parameters is
// tolerated, an unterminated quoted string runs to the end of the value, and token68 padding
// ('=') makes its data read as a parameter, which names no scheme either.
#include "hostrt/auth_challenge.h"

#include <strings.h>

namespace sechttp::hostrt {

void ParseChallenge(const char* v, size_t n, unsigned long* schemes, std::string* realm) {
  size_t i = 0;
  bool itemStart = true;  // nothing but blanks read since the value's start or the last comma
  while (i < n) {
    char c = v[i];
    if (c == '"') {  // quoted string: skip it, honouring backslash escapes
      for (++i; i < n && v[i] != '"'; ++i) {
        if (v[i] == '\\') ++i;
      }
      ++i;
      // A quoted string where a scheme name belongs starts a malformed challenge, and the word
      // after it does not start one.
      itemStart = false;
      continue;
    }
    if (c == ',') {
      itemStart = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && v[i] != ' ' && v[i] != '\t' && v[i] != ',' && v[i] != '=' && v[i] != '\r' &&
           v[i] != '\n' && v[i] != '"') {
      ++i;
    }
    size_t len = i - start;
    size_t j = i;
    while (j < n && (v[j] == ' ' || v[j] == '\t')) ++j;
    bool isParam = j < n && v[j] == '=';
    if (isParam) {
      if (len == 5 && strncasecmp(v + start, "realm", 5) == 0 && realm->empty()) {
        size_t k = j + 1;
        while (k < n && (v[k] == ' ' || v[k] == '\t')) ++k;
        if (k < n && v[k] == '"') {
          for (++k; k < n && v[k] != '"' && realm->size() < kMaxRealmBytes; ++k) {
            if (v[k] == '\\' && k + 1 < n) ++k;
            realm->push_back(v[k]);
          }
        }
      }
      i = j + 1;
      // Skip a token value (quoted values are skipped by the loop).
      while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < n && v[i] != '"') {
        while (i < n && v[i] != ',' && v[i] != ' ' && v[i] != '\t') ++i;
      }
      itemStart = false;
      continue;
    }
    // A token not followed by '=' names a scheme when it starts a challenge; after a scheme
    // name the next token (token68 form, e.g. an NTLM message) is its data.
    if (itemStart) {
      if (len == 5 && strncasecmp(v + start, "Basic", 5) == 0) *schemes |= kChallengeBasic;
      if (len == 6 && strncasecmp(v + start, "Digest", 6) == 0) *schemes |= kChallengeDigest;
      if (len == 4 && strncasecmp(v + start, "NTLM", 4) == 0) *schemes |= kChallengeNtlm;
      if (len == 9 && strncasecmp(v + start, "Negotiate", 9) == 0) {
        *schemes |= kChallengeNegotiate;
      }
    }
    itemStart = false;
  }
}

}  // namespace sechttp::hostrt
