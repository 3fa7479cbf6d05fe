// HTTP Digest authentication computed by the host runtime itself (RFC 7616, and the RFC 2069
// form without qop), so that a server nonce can serve many tests: a test that finds a nonce of
// its origin and user sends its answer with the first request, and a Digest repository costs
// one request per document instead of a challenge round trip each time.
//
// Three parts, used in this order by the HTTP client:
// - ParseDigestChallenge reads the Digest challenge of one WWW-Authenticate value (a server's
//   text: every byte may be hostile);
// - StartDigestNonce turns it into a DigestNonce, the state one request answers with, and
//   MakeDigestAnswer builds that request's Authorization value from it;
// - DigestNonces keeps the nonces the server accepted, per origin and user, for later tests.
//
// The parser and the answer functions are thread-safe (no shared state) and borrow their
// arguments for the call only. DigestNonces is thread-safe. Nothing here throws: every failure
// comes back as a DigestStatus.
#ifndef SECHTTP_HOSTRT_DIGEST_AUTH_H_
#define SECHTTP_HOSTRT_DIGEST_AUTH_H_

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/host_services.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/secret_string.h"

namespace sechttp::hostrt {

// Bytes of the header value ParseDigestChallenge reads: a Digest challenge with realm, nonce and
// opaque at their bound and a domain list, beside the other challenges one value may hold (a
// Negotiate or NTLM token takes a few KiB).
inline constexpr size_t kMaxDigestValueBytes = 16 * 1024;
// Bytes of each text of a challenge the answer repeats (realm, nonce, opaque), unescaped, and of
// the other parameter values read (algorithm, qop, stale, userhash): servers send nonces of a
// few dozen bytes and realms of a few words; a longer one is a server's mistake or an attack on
// the nonce store's memory.
inline constexpr size_t kMaxDigestTextBytes = 1024;
// Bytes of the request-URI, user name and method an answer carries: as much as a request line
// the client sends may hold (kMaxHeaderLineBytes); the password is not bounded here (its
// buffer is, kAuthPasswordBufferSize).
inline constexpr size_t kMaxDigestRequestTextBytes = kMaxHeaderLineBytes;

// Every outcome of this unit, with its name from DigestStatusName.
enum class DigestStatus {
  kOk = 0,
  kNoDigest,          // the value offers no Digest challenge
  kMalformed,         // a Digest challenge that cannot be read: no realm or nonce, a parameter
                      // twice, an unterminated quoted string, token68 data, a control character
  kTooLong,           // the value or one of the challenge's texts is over its bound
  kUnknownAlgorithm,  // an algorithm other than MD5, MD5-sess, SHA-256, SHA-256-sess
  kNoUsableQop,       // qop without "auth" (auth-int alone), or a -sess algorithm without qop
  kBadRequest,        // answer: an empty method or one with a blank, nc 0, no nonce, or a
                      // method, URI, user name, client nonce or repeated text with a control
                      // character (it would end the header line) or over its bound
  kNoMemory,          // an allocation failed
  kCryptoFailed,      // the hash or the random generator failed (MD5 refused in FIPS mode)
};
// "ok", "no Digest challenge", ... for logs and test messages; never null.
SECHTTP_HOST_API const char* DigestStatusName(DigestStatus status) noexcept;

enum class DigestAlgorithm { kMd5, kMd5Sess, kSha256, kSha256Sess };

// What one Digest challenge asked for. Texts are unescaped.
struct DigestChallenge {
  std::string realm;   // required; repeated in the answer and part of HA1
  std::string nonce;   // required
  std::string opaque;  // repeated as it came when hasOpaque
  bool hasOpaque = false;
  DigestAlgorithm algorithm = DigestAlgorithm::kMd5;  // MD5 when the challenge names none
  bool algorithmNamed = false;  // the challenge named one (an RFC 2069 server named none)
  bool qopAuth = false;         // qop offered "auth": answers carry qop, nc and cnonce
  bool stale = false;           // stale=true: the nonce of an earlier answer only expired
  bool userhash = false;        // userhash=true: the user name is sent hashed
};

// Reads the Digest challenge of one header value `value[0, n)`: what follows the header name's
// colon, line end included or not. Needs no terminator and reads no byte at or past value + n.
//
// The value is a comma-separated list of challenges (RFC 7235 section 4.1), e.g.
// `Basic realm="a", Digest realm="b", nonce="x"`. A word after the value's start or a comma that
// is not followed by '=' names a scheme; "Digest" in any ASCII case starts a Digest challenge,
// whose parameters (`name=token` or `name="quoted string"`, names in any ASCII case, blanks
// around '=' and ',' allowed) run to the next scheme name. Parameters it does not know (domain,
// charset, ...) are skipped; every known one must come at most once.
//
// - algorithm (token or quoted, any case): MD5, MD5-sess, SHA-256, SHA-256-sess; anything else
//   makes the challenge unanswerable (kUnknownAlgorithm).
// - qop: a comma-separated list (quoted, or a single token); "auth" among it sets qopAuth. A qop
//   without "auth" is kNoUsableQop, as is a -sess algorithm without qop (its HA1 needs a cnonce,
//   which only a qop answer may carry).
// - stale, userhash: true when "true" in any case; any other value is false.
// - realm, nonce, opaque: at most kMaxDigestTextBytes each after unescaping, no control
//   character but HTAB (they are repeated in a request header); realm and nonce required.
//
// The first Digest challenge that can be answered wins and fills *out (kOk). When none can, the
// result is that of the first Digest challenge, or kNoDigest when the value offers none; *out is
// then left as it was. A value over kMaxDigestValueBytes is kTooLong before a byte is read. The
// client hands over each WWW-Authenticate value of a 401 in turn and keeps the first kOk.
//
// REQUIRES: out is not null; value is not null when n > 0.
SECHTTP_HOST_API DigestStatus ParseDigestChallenge(const char* value, size_t n,
                                                   DigestChallenge* out) noexcept;

// The state one request answers with: a server nonce and what came with it, the nonce count of
// the request, and the lease that ties it to the nonce store.
struct DigestNonce {
  DigestChallenge challenge;  // its `stale` is not used
  // The nonce count the next answer carries, from 1. Taken from the store, it is one more than
  // the highest count the nonce was used with.
  uint32_t nc = 1;
  // -sess algorithms: the client nonce of the nonce's first answer, which HA1 is computed with
  // for every answer on this nonce (RFC 7616 section 3.4.2); MakeDigestAnswer sets it. Empty
  // for the other algorithms, which take a fresh client nonce per answer.
  std::string cnonce;
  // Which of the store's nonces this is: set by DigestNonces::Take, 0 for a nonce fresh from a
  // challenge. Kept by StartDigestNonce, so a nonce renewed after stale=true goes back in the
  // place of the one it replaces.
  uint64_t lease = 0;
};

// Sets *state from a challenge: its nonce and parameters, nc 1, no client nonce; state->lease
// stays. Used for a nonce fresh from a 401 (a default DigestNonce, lease 0) and for a taken
// nonce the server answered with stale=true (the taken state, so Give replaces it in the store).
// kNoMemory leaves *state unusable (Drop it).
// REQUIRES: state is not null.
SECHTTP_HOST_API DigestStatus StartDigestNonce(const DigestChallenge& challenge,
                                               DigestNonce* state) noexcept;

// What one request answers for. Borrowed for the call.
struct DigestRequest {
  std::string_view method;    // "HEAD", "GET": as sent
  std::string_view uri;       // request-target as sent: the path and query, "/dir/a.html?x=1"
  std::string_view user;      // the user name as the server knows it
  std::string_view password;  // the user's password; any bytes
};

// Builds into *out the Authorization header value (without "Authorization: ") answering
// `request` with `state->nc` (RFC 7616 section 3.4):
//   Digest username="Mufasa", realm="r", nonce="n", uri="/dir/index.html", algorithm=MD5,
//   response="8ca5...", qop=auth, nc=00000001, cnonce="f2/w...", opaque="FQhe..."
// User name, realm, nonce, URI, client nonce and opaque are quoted strings with '"' and '\'
// escaped. With userhash the user name is H(user ":" realm) in hex and `userhash=true` follows.
// Without qopAuth the answer has the RFC 2069 form: no qop, nc or cnonce, and algorithm only when
// the challenge named one. The client nonce is 16 bytes of RAND_bytes in hex (32 digits); for a
// -sess algorithm it is state->cnonce, set by the nonce's first answer.
//
// HA1, its session form and every buffer that held the password or a value derived from it are
// wiped before return; *out is the only copy (wiped when it is destroyed). On failure *out is
// empty, state->cnonce unchanged. state->nc is not advanced: the caller gives the state back to
// the store with the count it used (DigestNonces::Give).
//
// REQUIRES: state and out are not null.
SECHTTP_HOST_API DigestStatus MakeDigestAnswer(const DigestRequest& request, DigestNonce* state,
                                               SecretString* out) noexcept;
// The same with the client nonce given (known-answer tests against the RFC examples): `cnonce`
// is used instead of a random one, and as the session's client nonce when state->cnonce is empty.
SECHTTP_HOST_API DigestStatus MakeDigestAnswerWithCnonce(const DigestRequest& request,
                                                         std::string_view cnonce,
                                                         DigestNonce* state,
                                                         SecretString* out) noexcept;

// Keys (origin and user) the store holds nonces for: several users for each of the repositories
// of a large gateway configuration (the client's origin memory holds kMaxRememberedOrigins);
// when full the store is cleared and rebuilt by later challenges, as that memory is.
inline constexpr size_t kMaxDigestNonceKeys = 4096;
// Nonces one key may hold: one per test of that user and origin in flight at once; the host's
// thread pools run a few dozen tests at a time (kMaxPooledHandles is the same bound). A nonce
// beyond it is not kept; its test paid its challenge anyway.
inline constexpr size_t kMaxDigestNoncesPerKey = 64;
// Nonces the whole store holds: with texts at kMaxDigestTextBytes this bounds the store to about
// 24 MiB, where keys times nonces per key would allow 256 Ki nonces; when full the store is
// cleared and rebuilt, as for keys.
inline constexpr size_t kMaxDigestNonces = 8192;
// Age after which a nonce is dropped instead of handed out: the nonce lifetime servers commonly
// grant (and the embedded repository server's). An older nonce would most likely be answered
// with stale=true, which costs as much as the challenge a fresh test pays.
inline constexpr int64_t kDigestNonceLifetimeMs = 300 * 1000;
// Requests one nonce serves before it is dropped: servers that bound a nonce's uses allow more,
// and renewing costs one challenge per this many documents; far below the 8-hex-digit count.
inline constexpr uint32_t kMaxDigestNonceUses = 1024;

// Server nonces the server accepted, kept per origin ("scheme://host:port", as the client's
// origin memory keys them) and user name, so that later tests answer at once. Never holds a
// password or anything derived from one; a nonce is never handed to another user or origin.
//
// Each nonce serves one request at a time: Take hands it out exclusively, and until it comes
// back (Give) or is dropped (Drop) no other Take sees it. So the counts a nonce is used with grow
// strictly however many tests run at once, as servers that refuse a replayed count require.
//
// Life of a nonce in the client:
//   DigestNonce s;
//   if (nonces.Take(origin, user, &s)) { answer with s; }  // else: no Authorization at first
//   401 with a Digest challenge c:
//     c.stale and s taken:  StartDigestNonce(c, &s), answer once more, then Give or Drop
//     s taken (refused):    Drop(origin, user, s); StartDigestNonce(c, &fresh), answer once
//     none taken:           StartDigestNonce(c, &fresh), answer once
//   the answer was accepted (any status but a 401 with Digest): Give(origin, user, s)
//   refused again: Drop(origin, user, s)
//
// Thread-safe: one leaf mutex guards the whole store. Owns copies of the nonces.
class SECHTTP_HOST_API DigestNonces {
 public:
  // The process-wide store the HTTP client uses (made on first use, never destroyed).
  static DigestNonces& Shared() noexcept;

  // A store of its own (tests). `nowMs` is a monotonic clock in milliseconds; null: the
  // steady clock.
  explicit DigestNonces(int64_t (*nowMs)() = nullptr) noexcept;
  DigestNonces(const DigestNonces&) = delete;
  DigestNonces& operator=(const DigestNonces&) = delete;

  // Hands out a free nonce of `origin` and `user` with nc one past its last use, and marks it
  // taken: true and *out set. False when the key has none free (nonces past their lifetime or
  // their uses are dropped on the way) or memory ran out; *out is then left alone.
  bool Take(std::string_view origin, std::string_view user, DigestNonce* out) noexcept;

  // The server accepted an answer made with `used` (its nc is the count that answer carried).
  // A taken nonce is marked free with that count; renewed after stale=true (another nonce text
  // under the same lease) it is replaced, its age starting now. A fresh nonce (lease 0), or a
  // taken one the store no longer holds (cleared at a bound), is added when its key has room.
  // A nonce without qop is dropped instead (without counts a server may take it only once), as is
  // one used kMaxDigestNonceUses times (or with nc 0), and one taken before the last Forget().
  void Give(std::string_view origin, std::string_view user, const DigestNonce& used) noexcept;

  // The server refused an answer made with `refused`: the nonce is removed. Nothing for a fresh
  // nonce (lease 0) or one the store no longer holds.
  void Drop(std::string_view origin, std::string_view user, const DigestNonce& refused) noexcept;

  // Drops every nonce (configuration reload; tests). Nonces taken before it are not taken back.
  void Forget() noexcept;

  // Keys and nonces held, taken ones included (tests, status pages).
  size_t KeyCount() const noexcept;
  size_t NonceCount() const noexcept;

 private:
  struct Entry {
    uint64_t lease = 0;      // unique in the store's life; handed out with the nonce
    bool taken = false;      // handed out by Take, not yet given back or dropped
    uint32_t lastCount = 0;  // highest nc an accepted answer used
    int64_t bornMs = 0;      // when the nonce was added (or renewed)
    DigestChallenge challenge;
    std::string cnonce;  // -sess: the session's client nonce
  };

  // Key: origin, NUL, user name (an origin never holds a NUL byte, so keys cannot collide).
  using KeyMap = std::unordered_map<std::string, std::vector<Entry>>;

  int64_t Now() const noexcept;
  // Past its lifetime or its uses.
  static bool Expired(const Entry& e, int64_t now) noexcept;
  // Removes the key's entry at `i`, and the key when it empties. REQUIRES: mu_ held.
  void Erase(KeyMap::iterator it, size_t i) noexcept;

  int64_t (*const nowMs_)();

  mutable std::mutex mu_;  // guards everything below
  KeyMap keys_;            // never holds an empty list
  size_t nonceCount_ = 0;  // entries over all keys
  uint64_t nextLease_ = 1;
  uint64_t forgetBefore_ = 0;  // leases below it were handed out before the last Forget
};

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_DIGEST_AUTH_H_
