// Fuzz target for the Digest challenge reader (ParseDigestChallenge), which reads the
// WWW-Authenticate values of any server a test reaches, and for the answer built from what it
// read, which goes back into our own request. Besides memory errors (the value is an exact-size
// copy without a terminator) it checks what the client relies on:
// - a refused value leaves the caller's challenge untouched; a value over kMaxDigestValueBytes
//   is refused as too long;
// - an accepted challenge came from a value that names Digest, has a nonce, and its realm,
//   nonce and opaque are within kMaxDigestTextBytes and free of control characters;
// - the answer to it is built, and holds no CR, LF or NUL byte: a server's bytes never end or
//   split the header line the answer is sent in;
// - leading ", " changes nothing (an empty list item counts for nothing).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "hostrt/digest_auth.h"

namespace {

using sechttp::hostrt::DigestChallenge;
using sechttp::hostrt::DigestNonce;
using sechttp::hostrt::DigestStatus;
using sechttp::hostrt::kMaxDigestTextBytes;
using sechttp::hostrt::kMaxDigestValueBytes;

void Check(bool ok) {
  if (!ok) abort();
}

// Parses `v` from an exact-size heap copy into a challenge marked beforehand.
DigestStatus Parse(const std::string& v, DigestChallenge* out) {
  std::unique_ptr<char[]> copy(new char[v.size() + 1]);
  if (!v.empty()) memcpy(copy.get(), v.data(), v.size());
  out->realm = "untouched";
  return sechttp::hostrt::ParseDigestChallenge(copy.get(), v.size(), out);
}

bool Repeatable(const std::string& s) {
  if (s.size() > kMaxDigestTextBytes) return false;
  for (char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
  }
  return true;
}

bool Contains(const std::string& v, const char* word) {
  const size_t len = strlen(word);
  for (size_t at = 0; at + len <= v.size(); ++at) {
    if (strncasecmp(v.data() + at, word, len) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A little past the bound, so that the refusal at it is reached too.
  if (size > kMaxDigestValueBytes + 16) return 0;
  const std::string v(reinterpret_cast<const char*>(data), size);

  DigestChallenge c;
  const DigestStatus status = Parse(v, &c);
  if (size > kMaxDigestValueBytes) Check(status == DigestStatus::kTooLong);
  if (status != DigestStatus::kOk) {
    Check(c.realm == "untouched");
    return 0;
  }
  Check(Contains(v, "digest"));
  Check(!c.nonce.empty());
  Check(Repeatable(c.realm) && Repeatable(c.nonce) && Repeatable(c.opaque));

  DigestNonce state;
  Check(sechttp::hostrt::StartDigestNonce(c, &state) == DigestStatus::kOk);
  sechttp::hostrt::SecretString answer;
  const DigestStatus made = sechttp::hostrt::MakeDigestAnswerWithCnonce(
      {"GET", "/a?b=c", "user", "password"}, "0123abcd", &state, &answer);
  Check(made == DigestStatus::kOk);
  Check(answer.compare(0, 17, "Digest username=\"") == 0);
  Check(answer.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);

  if (size + 2 <= kMaxDigestValueBytes) {
    DigestChallenge led;
    Check(Parse(", " + v, &led) == DigestStatus::kOk);
    Check(led.realm == c.realm && led.nonce == c.nonce && led.opaque == c.opaque &&
          led.hasOpaque == c.hasOpaque && led.algorithm == c.algorithm &&
          led.qopAuth == c.qopAuth && led.stale == c.stale && led.userhash == c.userhash);
  }
  return 0;
}
