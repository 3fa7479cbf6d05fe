// Digest challenges, answers and the nonce store.
//
// The answer (RFC 7616 section 3.4), H being MD5 or SHA-256 in lower-case hex:
//
//   HA1      = H(user ":" realm ":" password)
//   HA1      = H(HA1 ":" nonce ":" cnonce)                   -sess algorithms
//   HA2      = H(method ":" uri)
//   response = H(HA1 ":" nonce ":" nc ":" cnonce ":auth:" HA2)   with qop
//   response = H(HA1 ":" nonce ":" HA2)                         RFC 2069, without qop
//
// The password is fed to the hash in pieces and never joined into a text; the hex forms of HA1
// live in stack buffers wiped before return, and OpenSSL clears a digest context when it frees
// it. With userhash the user name sent is H(user ":" realm), while HA1 is still computed with the
// user's own name: the server looks the user up by the hash and holds the name beside it.
//
// The challenge reader follows the scheme-level reader (auth_challenge.cpp) in telling
// challenges apart: after a comma, a word followed by '=' is a parameter of the challenge so far,
// any other word names the next challenge's scheme. It is stricter where the values are
// repeated in our own request: an unterminated quoted string, a parameter named twice, token68
// data after "Digest", or a control character in a repeated text makes the challenge unusable
// rather than guessed at, because a wrong guess costs a refused answer at best and lets a
// server's bytes end our header line at worst.
#include "hostrt/digest_auth.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <new>

namespace sechttp::hostrt {

const char* DigestStatusName(DigestStatus status) noexcept {
  switch (status) {
    case DigestStatus::kOk:
      return "ok";
    case DigestStatus::kNoDigest:
      return "no Digest challenge";
    case DigestStatus::kMalformed:
      return "malformed Digest challenge";
    case DigestStatus::kTooLong:
      return "Digest challenge over its bound";
    case DigestStatus::kUnknownAlgorithm:
      return "unknown Digest algorithm";
    case DigestStatus::kNoUsableQop:
      return "no usable Digest qop";
    case DigestStatus::kBadRequest:
      return "request text unfit for a Digest answer";
    case DigestStatus::kNoMemory:
      return "out of memory";
    case DigestStatus::kCryptoFailed:
      return "hash or random generator failed";
  }
  return "unknown status";
}

namespace {

// ---- Challenge reading ----

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte that may not appear in a text the answer repeats: it would end or split the header
// line, or is not text at all. HTAB is allowed inside a quoted string.
bool IsControl(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

bool HasControl(std::string_view s) { return std::any_of(s.begin(), s.end(), IsControl); }

bool EqualsNoCase(std::string_view a, const char* b) {
  const size_t n = strlen(b);
  return a.size() == n && strncasecmp(a.data(), b, n) == 0;
}

// Reads a parameter value at v[*i] (a quoted string or a token) and leaves *i past it. A quoted
// string loses its quotes and escapes. Into `out` (when not null) at most `bound` bytes go, and
// *overLong tells whether the value had more; a skipped value (null `out`) has no bound. False for
// an unterminated quoted string (then *i is n).
bool ReadValue(const char* v, size_t n, size_t* i, std::string* out, size_t bound, bool* overLong) {
  size_t k = *i;
  size_t len = 0;
  auto keep = [&](char c) {
    if (out == nullptr) return;
    if (len++ < bound) {
      out->push_back(c);
    } else {
      *overLong = true;
    }
  };
  if (k < n && v[k] == '"') {
    for (++k; k < n && v[k] != '"'; ++k) {
      if (v[k] == '\\') {
        if (++k == n) break;
      }
      keep(v[k]);
    }
    if (k >= n) {
      *i = n;
      return false;
    }
    *i = k + 1;
    return true;
  }
  for (; k < n && v[k] != ',' && !IsBlank(v[k]); ++k) keep(v[k]);
  *i = k;
  return true;
}

// Skips a quoted string at v[i] (honouring escapes, to the end when unterminated); the index
// past it.
size_t SkipQuoted(const char* v, size_t n, size_t i) {
  for (++i; i < n && v[i] != '"'; ++i) {
    if (v[i] == '\\') ++i;
  }
  return i < n ? i + 1 : n;
}

// The end of a word at v[i]: it runs to a blank, ',', '=' or '"'.
size_t WordEnd(const char* v, size_t n, size_t i) {
  while (i < n && !IsBlank(v[i]) && v[i] != ',' && v[i] != '=' && v[i] != '"') ++i;
  return i;
}

// The parameters of one Digest challenge, as read.
struct RawDigest {
  std::string realm, nonce, opaque, algorithm, qop, stale, userhash;
  bool seenRealm = false, seenNonce = false, seenOpaque = false, seenAlgorithm = false,
       seenQop = false, seenStale = false, seenUserhash = false;
};

// Reads the parameters of the Digest challenge whose scheme name ends at v[*i], up to the next
// challenge's scheme name (left at *i) or the value's end. The first fault found is the result;
// the rest of the challenge is still read, so that a later challenge is found.
DigestStatus ReadDigestParams(const char* v, size_t n, size_t* i, RawDigest* raw) {
  DigestStatus status = DigestStatus::kOk;
  auto fault = [&status](DigestStatus s) {
    if (status == DigestStatus::kOk) status = s;
  };
  bool afterComma = false;
  size_t k = *i;
  while (k < n) {
    if (IsBlank(v[k])) {
      ++k;
      continue;
    }
    if (v[k] == ',') {
      afterComma = true;
      ++k;
      continue;
    }
    if (v[k] == '"' || v[k] == '=') {  // a value where a parameter name belongs
      fault(DigestStatus::kMalformed);
      k = v[k] == '"' ? SkipQuoted(v, n, k) : k + 1;
      afterComma = false;
      continue;
    }
    const size_t start = k;
    const size_t end = WordEnd(v, n, k);
    size_t j = end;
    while (j < n && (v[j] == ' ' || v[j] == '\t')) ++j;
    if (j >= n || v[j] != '=') {
      if (afterComma) break;  // the next challenge's scheme name
      // Token68 data after "Digest", or a stray word between parameters.
      fault(DigestStatus::kMalformed);
      k = end;
      continue;
    }
    const std::string_view name(v + start, end - start);
    for (++j; j < n && (v[j] == ' ' || v[j] == '\t'); ++j) {
    }
    struct Known {
      const char* name;
      std::string* value;
      bool* seen;
    };
    const Known known[] = {
        {"realm", &raw->realm, &raw->seenRealm},
        {"nonce", &raw->nonce, &raw->seenNonce},
        {"opaque", &raw->opaque, &raw->seenOpaque},
        {"algorithm", &raw->algorithm, &raw->seenAlgorithm},
        {"qop", &raw->qop, &raw->seenQop},
        {"stale", &raw->stale, &raw->seenStale},
        {"userhash", &raw->userhash, &raw->seenUserhash},
    };
    std::string* into = nullptr;
    for (const Known& p : known) {
      if (!EqualsNoCase(name, p.name)) continue;
      // A second value would leave open which one the server meant.
      if (*p.seen) fault(DigestStatus::kMalformed);
      *p.seen = true;
      p.value->clear();
      into = p.value;
      break;
    }
    bool overLong = false;
    if (!ReadValue(v, n, &j, into, kMaxDigestTextBytes, &overLong)) {
      fault(DigestStatus::kMalformed);
    }
    if (overLong) fault(DigestStatus::kTooLong);
    k = j;
    afterComma = false;
  }
  *i = k;
  return status;
}

// Decides what a challenge's parameters ask for; *out is set only when it can be answered.
DigestStatus DecideDigest(const RawDigest& raw, DigestChallenge* out) {
  if (!raw.seenRealm || !raw.seenNonce || raw.nonce.empty()) return DigestStatus::kMalformed;
  if (HasControl(raw.realm) || HasControl(raw.nonce) || HasControl(raw.opaque)) {
    return DigestStatus::kMalformed;
  }
  DigestAlgorithm algorithm = DigestAlgorithm::kMd5;
  if (raw.seenAlgorithm) {
    if (EqualsNoCase(raw.algorithm, "MD5")) {
      algorithm = DigestAlgorithm::kMd5;
    } else if (EqualsNoCase(raw.algorithm, "MD5-sess")) {
      algorithm = DigestAlgorithm::kMd5Sess;
    } else if (EqualsNoCase(raw.algorithm, "SHA-256")) {
      algorithm = DigestAlgorithm::kSha256;
    } else if (EqualsNoCase(raw.algorithm, "SHA-256-sess")) {
      algorithm = DigestAlgorithm::kSha256Sess;
    } else {
      return DigestStatus::kUnknownAlgorithm;
    }
  }
  bool auth = false;
  if (raw.seenQop) {
    // qop="auth, auth-int": a list of tokens, blanks allowed around the commas.
    const std::string& q = raw.qop;
    for (size_t p = 0; p <= q.size();) {
      size_t comma = q.find(',', p);
      if (comma == std::string::npos) comma = q.size();
      size_t a = p, b = comma;
      while (a < b && IsBlank(q[a])) ++a;
      while (b > a && IsBlank(q[b - 1])) --b;
      if (EqualsNoCase(std::string_view(q).substr(a, b - a), "auth")) auth = true;
      p = comma + 1;
    }
    if (!auth) return DigestStatus::kNoUsableQop;
  }
  const bool sess =
      algorithm == DigestAlgorithm::kMd5Sess || algorithm == DigestAlgorithm::kSha256Sess;
  if (sess && !auth) return DigestStatus::kNoUsableQop;

  out->realm = raw.realm;
  out->nonce = raw.nonce;
  out->opaque = raw.opaque;
  out->hasOpaque = raw.seenOpaque;
  out->algorithm = algorithm;
  out->algorithmNamed = raw.seenAlgorithm;
  out->qopAuth = auth;
  out->stale = raw.seenStale && EqualsNoCase(raw.stale, "true");
  out->userhash = raw.seenUserhash && EqualsNoCase(raw.userhash, "true");
  return DigestStatus::kOk;
}

DigestStatus ParseDigest(const char* v, size_t n, DigestChallenge* out) {
  DigestStatus first = DigestStatus::kNoDigest;
  bool itemStart = true;  // nothing but blanks since the value's start or the last comma
  size_t i = 0;
  while (i < n) {
    const char c = v[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == ',') {
      itemStart = true;
      ++i;
      continue;
    }
    if (c == '"' || c == '=') {  // stray value of another scheme's challenge
      i = c == '"' ? SkipQuoted(v, n, i) : i + 1;
      itemStart = false;
      continue;
    }
    const size_t start = i;
    i = WordEnd(v, n, i);
    size_t j = i;
    while (j < n && (v[j] == ' ' || v[j] == '\t')) ++j;
    if (j < n && v[j] == '=') {  // another scheme's parameter: skip its value
      for (++j; j < n && (v[j] == ' ' || v[j] == '\t'); ++j) {
      }
      bool overLong = false;
      ReadValue(v, n, &j, nullptr, 0, &overLong);
      i = j;
      itemStart = false;
      continue;
    }
    const bool digest = itemStart && EqualsNoCase(std::string_view(v + start, i - start), "Digest");
    itemStart = false;
    if (!digest) continue;  // another scheme's name, or its token68 data
    RawDigest raw;
    DigestStatus s = ReadDigestParams(v, n, &i, &raw);
    DigestChallenge decided;
    if (s == DigestStatus::kOk) s = DecideDigest(raw, &decided);
    if (s == DigestStatus::kOk) {
      *out = std::move(decided);
      return s;
    }
    if (first == DigestStatus::kNoDigest) first = s;
    // ReadDigestParams stopped at the next scheme name, right after a comma.
    itemStart = true;
  }
  return first;
}

// ---- Answers ----

constexpr char kHex[] = "0123456789abcdef";
// Hex digits of the largest digest used (SHA-256), and a terminator.
constexpr size_t kHexBufferBytes = 2 * 32 + 1;
// Random bytes of a client nonce: 128 bits, beyond any server's guessing.
constexpr size_t kCnonceBytes = 16;

const EVP_MD* DigestOf(DigestAlgorithm a) {
  return a == DigestAlgorithm::kMd5 || a == DigestAlgorithm::kMd5Sess ? EVP_md5() : EVP_sha256();
}

// A hex digest buffer that wipes itself: it may hold HA1.
struct HexDigest {
  char hex[kHexBufferBytes] = {};
  size_t size = 0;
  ~HexDigest() { WipeBytes(hex, sizeof hex); }
  std::string_view view() const { return std::string_view(hex, size); }
};

// H(parts[0] ":" parts[1] ":" ...) in lower-case hex into *out.
DigestStatus HashJoined(const EVP_MD* md, std::initializer_list<std::string_view> parts,
                        HexDigest* out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return DigestStatus::kNoMemory;
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  bool firstPart = true;
  for (std::string_view p : parts) {
    if (!ok) break;
    if (!firstPart) ok = EVP_DigestUpdate(ctx, ":", 1) == 1;
    firstPart = false;
    if (ok && !p.empty()) ok = EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  }
  ok = ok && EVP_DigestFinal_ex(ctx, bytes, &len) == 1 && 2 * len < kHexBufferBytes;
  EVP_MD_CTX_free(ctx);  // clears the state, which has seen the password
  if (ok) {
    for (unsigned int b = 0; b < len; ++b) {
      out->hex[2 * b] = kHex[bytes[b] >> 4];
      out->hex[2 * b + 1] = kHex[bytes[b] & 0xF];
    }
    out->size = 2 * len;
  }
  WipeBytes(bytes, sizeof bytes);
  return ok ? DigestStatus::kOk : DigestStatus::kCryptoFailed;
}

// Appends `s` as a quoted string: '"' and '\' escaped.
void AppendQuoted(SecretString* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

bool FitForAnswer(std::string_view s) {
  return s.size() <= kMaxDigestRequestTextBytes && !HasControl(s);
}

const char* AlgorithmName(DigestAlgorithm a) {
  switch (a) {
    case DigestAlgorithm::kMd5:
      return "MD5";
    case DigestAlgorithm::kMd5Sess:
      return "MD5-sess";
    case DigestAlgorithm::kSha256:
      return "SHA-256";
    case DigestAlgorithm::kSha256Sess:
      return "SHA-256-sess";
  }
  return "MD5";
}

// `cnonce` null: a random client nonce.
DigestStatus Answer(const DigestRequest& r, const std::string_view* givenCnonce, DigestNonce* state,
                    SecretString* out) {
  WipeString(out);
  const DigestChallenge& c = state->challenge;
  if (r.method.empty() || !FitForAnswer(r.method) ||
      r.method.find_first_of(" \t") != std::string_view::npos || !FitForAnswer(r.uri) ||
      !FitForAnswer(r.user) || state->nc == 0 || c.nonce.empty() || HasControl(c.realm) ||
      HasControl(c.nonce) || HasControl(c.opaque)) {
    return DigestStatus::kBadRequest;
  }
  const bool sess =
      c.algorithm == DigestAlgorithm::kMd5Sess || c.algorithm == DigestAlgorithm::kSha256Sess;
  if (sess && !c.qopAuth) return DigestStatus::kNoUsableQop;

  // The client nonce: a -sess session keeps the one of its first answer.
  char randomHex[2 * kCnonceBytes];
  std::string_view cnonce;
  if (sess && !state->cnonce.empty()) {
    cnonce = state->cnonce;
  } else if (givenCnonce != nullptr) {
    cnonce = *givenCnonce;
  } else if (c.qopAuth) {
    unsigned char bytes[kCnonceBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return DigestStatus::kCryptoFailed;
    for (size_t b = 0; b < kCnonceBytes; ++b) {
      randomHex[2 * b] = kHex[bytes[b] >> 4];
      randomHex[2 * b + 1] = kHex[bytes[b] & 0xF];
    }
    cnonce = std::string_view(randomHex, sizeof randomHex);
  }
  if (c.qopAuth && (cnonce.empty() || !FitForAnswer(cnonce))) return DigestStatus::kBadRequest;

  const EVP_MD* md = DigestOf(c.algorithm);
  if (md == nullptr) return DigestStatus::kCryptoFailed;
  char ncHex[9];
  for (int d = 7, v = 0; d >= 0; --d, ++v) ncHex[d] = kHex[(state->nc >> (4 * v)) & 0xF];
  ncHex[8] = '\0';
  const std::string_view nc(ncHex, 8);

  HexDigest ha1, sessHa1, ha2, response, userHash;
  DigestStatus s = HashJoined(md, {r.user, c.realm, r.password}, &ha1);
  if (s == DigestStatus::kOk && sess) {
    s = HashJoined(md, {ha1.view(), c.nonce, cnonce}, &sessHa1);
  }
  const HexDigest& key = sess ? sessHa1 : ha1;
  if (s == DigestStatus::kOk) s = HashJoined(md, {r.method, r.uri}, &ha2);
  if (s == DigestStatus::kOk) {
    s = c.qopAuth ? HashJoined(md, {key.view(), c.nonce, nc, cnonce, "auth", ha2.view()}, &response)
                  : HashJoined(md, {key.view(), c.nonce, ha2.view()}, &response);
  }
  if (s == DigestStatus::kOk && c.userhash) s = HashJoined(md, {r.user, c.realm}, &userHash);
  if (s != DigestStatus::kOk) return s;

  // Decide, then keep: the session's client nonce is copied before the answer is built, so a
  // failure below leaves *state as it was.
  std::string sessionCnonce;
  if (sess && state->cnonce.empty()) sessionCnonce.assign(cnonce.data(), cnonce.size());

  out->reserve(160 + 2 * (r.user.size() + c.realm.size() + c.nonce.size() + r.uri.size() +
                          c.opaque.size() + cnonce.size()));
  out->append("Digest username=");
  AppendQuoted(out, c.userhash ? userHash.view() : r.user);
  out->append(", realm=");
  AppendQuoted(out, c.realm);
  out->append(", nonce=");
  AppendQuoted(out, c.nonce);
  out->append(", uri=");
  AppendQuoted(out, r.uri);
  if (c.qopAuth || c.algorithmNamed) {
    out->append(", algorithm=");
    out->append(AlgorithmName(c.algorithm));
  }
  out->append(", response=\"");
  out->append(response.view());
  out->push_back('"');
  if (c.qopAuth) {
    out->append(", qop=auth, nc=");
    out->append(nc);
    out->append(", cnonce=");
    AppendQuoted(out, cnonce);
  }
  if (c.hasOpaque) {
    out->append(", opaque=");
    AppendQuoted(out, c.opaque);
  }
  if (c.userhash) out->append(", userhash=true");
  if (!sessionCnonce.empty()) state->cnonce = std::move(sessionCnonce);
  return DigestStatus::kOk;
}

DigestStatus AnswerNoThrow(const DigestRequest& r, const std::string_view* cnonce,
                           DigestNonce* state, SecretString* out) noexcept {
  try {
    DigestStatus s = Answer(r, cnonce, state, out);
    if (s != DigestStatus::kOk) WipeString(out);
    return s;
  } catch (const std::bad_alloc&) {
    WipeString(out);
    return DigestStatus::kNoMemory;
  }
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The store's key of an origin and a user; false for an origin holding a NUL byte, which would
// make keys ambiguous (no origin the client builds has one).
bool MakeKey(std::string_view origin, std::string_view user, std::string* key) {
  if (origin.find('\0') != std::string_view::npos) return false;
  key->reserve(origin.size() + 1 + user.size());
  key->append(origin.data(), origin.size());
  key->push_back('\0');
  key->append(user.data(), user.size());
  return true;
}

}  // namespace

DigestStatus ParseDigestChallenge(const char* value, size_t n, DigestChallenge* out) noexcept {
  if (n > kMaxDigestValueBytes) return DigestStatus::kTooLong;
  if (n == 0) return DigestStatus::kNoDigest;
  try {
    return ParseDigest(value, n, out);
  } catch (const std::bad_alloc&) {
    return DigestStatus::kNoMemory;
  }
}

DigestStatus StartDigestNonce(const DigestChallenge& challenge, DigestNonce* state) noexcept {
  try {
    state->challenge = challenge;
  } catch (const std::bad_alloc&) {
    return DigestStatus::kNoMemory;
  }
  state->challenge.stale = false;
  state->nc = 1;
  state->cnonce.clear();
  return DigestStatus::kOk;
}

DigestStatus MakeDigestAnswer(const DigestRequest& request, DigestNonce* state,
                              SecretString* out) noexcept {
  return AnswerNoThrow(request, nullptr, state, out);
}

DigestStatus MakeDigestAnswerWithCnonce(const DigestRequest& request, std::string_view cnonce,
                                        DigestNonce* state, SecretString* out) noexcept {
  return AnswerNoThrow(request, &cnonce, state, out);
}

// ---- The nonce store ----

DigestNonces& DigestNonces::Shared() noexcept {
  // Never destroyed: tests may still run on other threads while the process exits.
  alignas(DigestNonces) static unsigned char storage[sizeof(DigestNonces)];
  static DigestNonces* shared = new (storage) DigestNonces();
  return *shared;
}

DigestNonces::DigestNonces(int64_t (*nowMs)()) noexcept
    : nowMs_(nowMs != nullptr ? nowMs : SteadyMs) {}

int64_t DigestNonces::Now() const noexcept { return nowMs_(); }

bool DigestNonces::Expired(const Entry& e, int64_t now) noexcept {
  return now - e.bornMs >= kDigestNonceLifetimeMs || e.lastCount >= kMaxDigestNonceUses;
}

void DigestNonces::Erase(KeyMap::iterator it, size_t i) noexcept {
  it->second.erase(it->second.begin() + static_cast<ptrdiff_t>(i));
  --nonceCount_;
  if (it->second.empty()) keys_.erase(it);
}

bool DigestNonces::Take(std::string_view origin, std::string_view user, DigestNonce* out) noexcept {
  try {
    std::string key;
    if (!MakeKey(origin, user, &key)) return false;
    const int64_t now = Now();
    std::lock_guard<std::mutex> guard(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    std::vector<Entry>& list = it->second;
    for (size_t i = 0; i < list.size();) {
      Entry& e = list[i];
      if (Expired(e, now)) {
        // A taken nonce past its time goes too: a test that never gives it back must not hold
        // its key's room for ever. Its late Give adds it afresh.
        const bool last = list.size() == 1;
        Erase(it, i);
        if (last) return false;
        continue;
      }
      if (e.taken) {
        ++i;
        continue;
      }
      DigestNonce taken;
      taken.challenge = e.challenge;
      taken.cnonce = e.cnonce;
      taken.nc = e.lastCount + 1;
      taken.lease = e.lease;
      e.taken = true;
      *out = std::move(taken);
      return true;
    }
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void DigestNonces::Give(std::string_view origin, std::string_view user,
                        const DigestNonce& used) noexcept {
  if (!used.challenge.qopAuth || used.nc >= kMaxDigestNonceUses || used.nc == 0) {
    Drop(origin, user, used);
    return;
  }
  try {
    std::string key;
    if (!MakeKey(origin, user, &key)) return;
    // Built outside the lock; only moved in under it.
    Entry fresh;
    fresh.lastCount = used.nc;
    fresh.challenge = used.challenge;
    fresh.challenge.stale = false;
    fresh.cnonce = used.cnonce;
    const int64_t now = Now();

    std::lock_guard<std::mutex> guard(mu_);
    if (used.lease != 0 && used.lease < forgetBefore_) return;
    fresh.bornMs = now;
    auto it = keys_.find(key);
    if (it != keys_.end()) {
      std::vector<Entry>& list = it->second;
      size_t mine = list.size();  // the entry of the lease
      size_t same = list.size();  // another entry with the same nonce text
      for (size_t i = 0; i < list.size(); ++i) {
        if (used.lease != 0 && list[i].lease == used.lease) {
          mine = i;
        } else if (list[i].challenge.nonce == used.challenge.nonce) {
          same = i;
        }
      }
      if (same < list.size()) {
        // The server gave this nonce text to more than one challenge (servers that derive
        // nonces from the time do): one entry for it, with the highest count used, so the next
        // answer on it still counts up. A taken one's own Give raises the count again.
        Entry& e = list[same];
        e.lastCount = std::max(e.lastCount, used.nc);
        if (e.cnonce.empty()) e.cnonce.swap(fresh.cnonce);
        if (mine < list.size()) Erase(it, mine);
        return;
      }
      if (mine < list.size()) {
        Entry& e = list[mine];
        if (e.challenge.nonce != used.challenge.nonce) {
          // Renewed after stale=true: the new nonce takes the old one's place.
          e.challenge = std::move(fresh.challenge);
          e.bornMs = now;
          e.lastCount = used.nc;
        } else {
          e.lastCount = std::max(e.lastCount, used.nc);
        }
        e.cnonce = std::move(fresh.cnonce);
        e.taken = false;
        return;
      }
    }
    // A new nonce, or one the store let go of while it was out.
    if ((it == keys_.end() && keys_.size() >= kMaxDigestNonceKeys) ||
        nonceCount_ >= kMaxDigestNonces) {
      keys_.clear();
      nonceCount_ = 0;
      it = keys_.end();
    }
    if (it == keys_.end()) it = keys_.emplace(std::move(key), std::vector<Entry>()).first;
    std::vector<Entry>& list = it->second;
    if (list.size() >= kMaxDigestNoncesPerKey) {
      for (size_t i = 0; i < list.size(); ++i) {
        if (Expired(list[i], now)) {
          Erase(it, i);
          break;
        }
      }
      if (list.size() >= kMaxDigestNoncesPerKey) return;
    }
    fresh.lease = nextLease_++;
    try {
      list.push_back(std::move(fresh));
      ++nonceCount_;
    } catch (const std::bad_alloc&) {
      if (list.empty()) keys_.erase(it);
    }
  } catch (const std::bad_alloc&) {
    // Not keeping a nonce only costs a later test its challenge.
  }
}

void DigestNonces::Drop(std::string_view origin, std::string_view user,
                        const DigestNonce& refused) noexcept {
  if (refused.lease == 0) return;
  try {
    std::string key;
    if (!MakeKey(origin, user, &key)) return;
    std::lock_guard<std::mutex> guard(mu_);
    auto it = keys_.find(key);
    if (it == keys_.end()) return;
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (it->second[i].lease == refused.lease) {
        Erase(it, i);
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    // The key could not be built; the nonce ages out.
  }
}

void DigestNonces::Forget() noexcept {
  std::lock_guard<std::mutex> guard(mu_);
  keys_.clear();
  nonceCount_ = 0;
  forgetBefore_ = nextLease_;
}

size_t DigestNonces::KeyCount() const noexcept {
  std::lock_guard<std::mutex> guard(mu_);
  return keys_.size();
}

size_t DigestNonces::NonceCount() const noexcept {
  std::lock_guard<std::mutex> guard(mu_);
  return nonceCount_;
}

}  // namespace sechttp::hostrt
