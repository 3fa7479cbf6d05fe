// Fuzz target for the authentication challenge parser (ParseChallenge), which reads the
// WWW-Authenticate and Proxy-Authenticate values of any server a test reaches. Besides memory
// errors (the value is an exact-size copy without a terminator) it checks what the client
// relies on:
// - only the four scheme bits are reported, and each reported scheme is named by a whole word
//   that starts a challenge (after the value's start or a comma, blanks aside) and is not a
//   parameter name: token68 data or a stray word never offers a scheme;
// - the realm is within kMaxRealmBytes, and only a value that says "realm" has one;
// - bits and a realm the caller already holds are kept, and the bits add up;
// - leading ", " changes nothing (an empty list item counts for nothing);
// - a value without a quote has no realm, and ", Basic" after it adds Basic and keeps every
//   scheme it offered.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <string>

#include "hostrt/auth_challenge.h"
#include "hostrt/curl_http_client.h"

namespace {

using sechttp::hostrt::kChallengeBasic;
using sechttp::hostrt::kChallengeDigest;
using sechttp::hostrt::kChallengeNegotiate;
using sechttp::hostrt::kChallengeNtlm;
using sechttp::hostrt::kMaxHeaderLineBytes;
using sechttp::hostrt::kMaxRealmBytes;

constexpr unsigned long kAllSchemes =
    kChallengeBasic | kChallengeDigest | kChallengeNegotiate | kChallengeNtlm;

void Check(bool ok) {
  if (!ok) abort();
}

struct Result {
  unsigned long schemes;
  std::string realm;
};

// Parses `v` from an exact-size heap copy, starting from the given state.
Result Parse(const std::string& v, unsigned long schemes = 0, const std::string& realm = "") {
  std::unique_ptr<char[]> copy(new char[v.size()]);
  if (!v.empty()) memcpy(copy.get(), v.data(), v.size());
  Result r{schemes, realm};
  sechttp::hostrt::ParseChallenge(copy.get(), v.size(), &r.schemes, &r.realm);
  return r;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether `v` holds `name` as a whole word that starts a challenge and is not a parameter
// name: a necessary condition for the parser to report the scheme.
bool NamesAtChallengeStart(const std::string& v, const char* name) {
  const size_t len = strlen(name);
  for (size_t at = 0; at + len <= v.size(); ++at) {
    if (strncasecmp(v.data() + at, name, len) != 0) continue;
    size_t b = at;
    while (b > 0 && IsBlank(v[b - 1])) --b;
    if (b > 0 && v[b - 1] != ',') continue;
    const size_t end = at + len;
    if (end < v.size() && !IsBlank(v[end]) && v[end] != ',' && v[end] != '"') continue;
    size_t e = end;
    while (e < v.size() && (v[e] == ' ' || v[e] == '\t')) ++e;
    if (e < v.size() && v[e] == '=') continue;
    return true;
  }
  return false;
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
  // The client never hands the parser more than one header line.
  if (size > kMaxHeaderLineBytes) return 0;
  const std::string v(reinterpret_cast<const char*>(data), size);

  const Result fresh = Parse(v);
  Check((fresh.schemes & ~kAllSchemes) == 0);
  const struct {
    unsigned long bit;
    const char* name;
  } known[] = {{kChallengeBasic, "Basic"},
               {kChallengeDigest, "Digest"},
               {kChallengeNtlm, "NTLM"},
               {kChallengeNegotiate, "Negotiate"}};
  for (const auto& k : known) {
    if ((fresh.schemes & k.bit) != 0) Check(NamesAtChallengeStart(v, k.name));
  }
  Check(fresh.realm.size() <= kMaxRealmBytes);
  if (!fresh.realm.empty()) Check(Contains(v, "realm"));

  // What the caller holds stays; bits of other meanings too.
  const unsigned long held = kChallengeNtlm | 0x100;
  const Result more = Parse(v, held, "held");
  Check(more.schemes == (held | fresh.schemes));
  Check(more.realm == "held");

  const Result led = Parse(", " + v);
  Check(led.schemes == fresh.schemes && led.realm == fresh.realm);

  if (v.find('"') == std::string::npos) {
    Check(fresh.realm.empty());
    const Result tail = Parse(v + ", Basic");
    Check(tail.schemes == (fresh.schemes | kChallengeBasic));
    Check(tail.realm.empty());
  }
  return 0;
}
