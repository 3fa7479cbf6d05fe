// Digest answers computed by the host runtime: the challenge reader (a table of near misses),
// answers against the worked examples of RFC 7616 section 3.9.1 and RFC 2617 section 3.5 and
// against the embedded repository server's own checker over loopback, the nonce store's
// exclusivity, separation and bounds, and the wiping string the answers are built in.
#include "hostrt/digest_auth.h"

#include <curl/curl.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "hostrt/secret_string.h"
#include "reposerver/repo_server.h"

namespace sechttp::hostrt {

// Failure messages name the status (found by argument-dependent lookup, hence outside the
// anonymous namespace).
void PrintTo(DigestStatus status, std::ostream* os) { *os << DigestStatusName(status); }

namespace {

using Alg = DigestAlgorithm;

// Reads `v` from an exact-size heap copy, so that ASan sees any read past its end.
DigestStatus Parse(const std::string& v, DigestChallenge* out) {
  // The copy has no terminating NUL, so the reader has to stop at the length it is given. An empty
  // value still gets a block of one byte, which gives the reader a real pointer together with
  // length 0.
  std::unique_ptr<char[]> copy(new char[v.size() + (v.empty() ? 1 : 0)]);
  if (!v.empty()) memcpy(copy.get(), v.data(), v.size());
  return ParseDigestChallenge(copy.get(), v.size(), out);
}

// Copies by length, so NUL bytes inside an answer survive into the comparison.
std::string Str(const SecretString& s) { return std::string(s.data(), s.size()); }

// ---- Challenge reading ----

TEST(DigestChallenge, ReadsTheDigestChallengeOfAValue) {
  // One header value with its expected outcome. Rows that expect a failure give only the first
  // three members; the defaults below stand in for the rest and are not compared.
  struct Case {
    const char* name;
    std::string value;
    DigestStatus status;
    // Expected fields when kOk.
    const char* realm = nullptr;
    const char* nonce = nullptr;
    const char* opaque = nullptr;  // null: no opaque
    Alg algorithm = Alg::kMd5;
    // Tells an MD5 written in the challenge from the MD5 assumed when no algorithm is given; the
    // algorithm field is kMd5 in both cases.
    bool algorithmNamed = false;
    bool qopAuth = false;
    // Set only by the word true, in any letter case, as a token or quoted. Any other word leaves
    // it false and does not spoil the challenge.
    bool stale = false;
    bool userhash = false;
  };
  const std::string kMax(kMaxDigestTextBytes, 'r');
  const std::string kOver(kMaxDigestTextBytes + 1, 'r');
  // kMaxDigestTextBytes unescaped bytes, each written escaped: twice as long on the wire.
  std::string escapedMax;
  // Each round adds two bytes on the wire that unescape to one, so the result reads as kMax
  // exactly and must be accepted although the written form is twice the bound.
  for (size_t i = 0; i < kMaxDigestTextBytes; ++i) escapedMax += "\\r";
  const std::string fill = "Basic realm=\"x\", Digest realm=\"r\", nonce=\"n\"";
  // Blanks bring a good value to exactly kMaxDigestValueBytes. The row with one blank more must
  // fail, which shows that the whole value is measured, trailing blanks included.
  const std::string padTo = std::string(kMaxDigestValueBytes - fill.size(), ' ');
  // The rows come in pairs of near neighbours, one accepted and one refused for a single
  // difference. Expected texts taken with kMax.c_str() stay valid because kMax outlives the loop
  // below. The row with a NUL byte gives its length, 29, since a plain literal would end at the
  // NUL. Where several Digest challenges stand in one value, the first that can be answered is
  // chosen, so n2 is expected over n3; if none can be, the first one's failure is reported.
  const Case cases[] = {
      {"RFC 7616 3.9.1, SHA-256 first, folded over lines",
       "Digest\r\n    realm=\"http-auth@example.org\",\r\n    qop=\"auth, auth-int\",\r\n"
       "    algorithm=SHA-256,\r\n    nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\",\r\n"
       "    opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"\r\n",
       DigestStatus::kOk, "http-auth@example.org", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
       "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS", Alg::kSha256, true, true, false, false},
      {"the embedded server's challenge",
       "Digest realm=\"test realm\", qop=\"auth\", algorithm=MD5, nonce=\"abc\", opaque=\"o\"",
       DigestStatus::kOk, "test realm", "abc", "o", Alg::kMd5, true, true, false, false},
      {"after Basic", "Basic realm=\"a\", Digest realm=\"b\", nonce=\"n1\"", DigestStatus::kOk, "b",
       "n1", nullptr, Alg::kMd5, false, false, false, false},
      {"between token68 schemes", "Negotiate abc, Digest realm=\"r\", nonce=\"n\", NTLM",
       DigestStatus::kOk, "r", "n", nullptr, Alg::kMd5, false, false, false, false},
      {"after padded token68", "Negotiate YII=, Digest realm=\"r\", nonce=\"n\"", DigestStatus::kOk,
       "r", "n", nullptr, Alg::kMd5, false, false, false, false},
      {"escapes in quoted strings",
       "Digest realm=\"say \\\"hi\\\" \\\\ there\", nonce=\"a\\,b\", opaque=\"\\q\"",
       DigestStatus::kOk, "say \"hi\" \\ there", "a,b", "q", Alg::kMd5, false, false, false, false},
      {"an empty opaque is still repeated", "Digest realm=\"\", nonce=\"n\", opaque=\"\"",
       DigestStatus::kOk, "", "n", "", Alg::kMd5, false, false, false, false},
      {"names and words in any case",
       "dIGEST REALM=\"r\", Nonce=\"n\", QOP=\"AUTH\", ALGORITHM=sha-256-SESS, Stale=TRUE, "
       "UserHash=True, OPAQUE=\"o\"",
       DigestStatus::kOk, "r", "n", "o", Alg::kSha256Sess, true, true, true, true},
      {"token values and a quoted algorithm",
       "Digest realm=r, nonce=n, qop=auth, algorithm=\"MD5-sess\"", DigestStatus::kOk, "r", "n",
       nullptr, Alg::kMd5Sess, true, true, false, false},
      {"blanks around = and ,", "Digest  realm = \"r\" ,nonce\t=\t\"n\" ,  qop = \"auth\"",
       DigestStatus::kOk, "r", "n", nullptr, Alg::kMd5, false, true, false, false},
      {"unknown parameters are skipped",
       "Digest domain=\"/a /b\", realm=\"r\", charset=UTF-8, nonce=\"n\", x=\"y, Basic\"",
       DigestStatus::kOk, "r", "n", nullptr, Alg::kMd5, false, false, false, false},
      {"a long unknown parameter is skipped",
       "Digest realm=\"r\", domain=\"" + std::string(4 * kMaxDigestTextBytes, '/') +
           "\", nonce=\"n\"",
       DigestStatus::kOk, "r", "n", nullptr, Alg::kMd5, false, false, false, false},
      {"a missing comma between parameters", "Digest realm=\"r\" nonce=\"n\"", DigestStatus::kOk,
       "r", "n", nullptr, Alg::kMd5, false, false, false, false},
      {"auth among qop values", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\"",
       DigestStatus::kOk, "r", "n", nullptr, Alg::kMd5, false, true, false, false},
      {"stale=false, and a stale that is not true",
       "Digest realm=\"r\", nonce=\"n\", stale=false, userhash=\"yes\"", DigestStatus::kOk, "r",
       "n", nullptr, Alg::kMd5, false, false, false, false},
      {"stale=true", "Digest realm=\"r\", nonce=\"n\", qop=auth, stale=\"true\"", DigestStatus::kOk,
       "r", "n", nullptr, Alg::kMd5, false, true, true, false},
      {"the first answerable challenge wins",
       "Digest realm=\"r\", nonce=\"n1\", algorithm=SHA-512-256, Digest realm=\"r\", "
       "nonce=\"n2\", algorithm=SHA-256, Digest realm=\"r\", nonce=\"n3\"",
       DigestStatus::kOk, "r", "n2", nullptr, Alg::kSha256, true, false, false, false},
      {"a word after a comma starts the next challenge", "Digest realm=\"r\", nonce=\"n\", stray",
       DigestStatus::kOk, "r", "n", nullptr, Alg::kMd5, false, false, false, false},
      {"texts at their bound",
       "Digest realm=\"" + kMax + "\", nonce=\"" + kMax + "\", opaque=\"" + kMax + "\"",
       DigestStatus::kOk, kMax.c_str(), kMax.c_str(), kMax.c_str(), Alg::kMd5, false, false, false,
       false},
      {"the bound counts unescaped bytes", "Digest realm=\"" + escapedMax + "\", nonce=\"n\"",
       DigestStatus::kOk, kMax.c_str(), "n", nullptr, Alg::kMd5, false, false, false, false},
      {"a value at its bound", fill + padTo, DigestStatus::kOk, "r", "n", nullptr, Alg::kMd5, false,
       false, false, false},

      {"a value over its bound", fill + padTo + " ", DigestStatus::kTooLong},
      {"realm over its bound", "Digest realm=\"" + kOver + "\", nonce=\"n\"",
       DigestStatus::kTooLong},
      {"nonce over its bound", "Digest realm=\"r\", nonce=\"" + kOver + "\"",
       DigestStatus::kTooLong},
      {"opaque over its bound", "Digest realm=\"r\", nonce=\"n\", opaque=" + kOver,
       DigestStatus::kTooLong},
      {"qop over its bound", "Digest realm=\"r\", nonce=\"n\", qop=\"auth," + kOver + "\"",
       DigestStatus::kTooLong},
      {"unknown algorithm", "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256",
       DigestStatus::kUnknownAlgorithm},
      {"algorithm that only starts like one", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5x",
       DigestStatus::kUnknownAlgorithm},
      {"auth-int alone", "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"",
       DigestStatus::kNoUsableQop},
      {"an empty qop", "Digest realm=\"r\", nonce=\"n\", qop=\"\"", DigestStatus::kNoUsableQop},
      {"a -sess algorithm without qop", "Digest realm=\"r\", nonce=\"n\", algorithm=MD5-sess",
       DigestStatus::kNoUsableQop},
      {"none answerable: the first one's fault",
       "Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", Digest realm=\"r\", nonce=\"m\", "
       "algorithm=X",
       DigestStatus::kNoUsableQop},
      {"no Digest: empty", "", DigestStatus::kNoDigest},
      {"no Digest: blanks and commas", " ,, \r\n", DigestStatus::kNoDigest},
      {"no Digest: Basic only", "Basic realm=\"r\"", DigestStatus::kNoDigest},
      {"no Digest: inside a quoted string",
       "Basic realm=\"x, Digest realm=\\\"e\\\", nonce=\\\"e\\\"\"", DigestStatus::kNoDigest},
      {"no Digest: a longer word", "Digestive realm=\"r\", nonce=\"n\"", DigestStatus::kNoDigest},
      {"no Digest: as a parameter value", "error=Digest, realm=\"r\", nonce=\"n\"",
       DigestStatus::kNoDigest},
      {"no Digest: as token68 data", "Negotiate Digest realm=\"r\", nonce=\"n\"",
       DigestStatus::kNoDigest},
      {"Digest alone", "Digest", DigestStatus::kMalformed},
      {"Digest with an empty list", "Digest , Basic realm=\"r\"", DigestStatus::kMalformed},
      {"no nonce", "Digest realm=\"r\"", DigestStatus::kMalformed},
      {"an empty nonce", "Digest realm=\"r\", nonce=\"\"", DigestStatus::kMalformed},
      {"no realm", "Digest nonce=\"n\"", DigestStatus::kMalformed},
      {"a parameter twice", "Digest realm=\"r\", nonce=\"n\", realm=\"s\"",
       DigestStatus::kMalformed},
      {"a parameter twice, other case", "Digest nonce=\"n\", realm=\"r\", NONCE=\"m\"",
       DigestStatus::kMalformed},
      {"an unterminated quoted string", "Digest realm=\"r\", nonce=\"n", DigestStatus::kMalformed},
      {"a value ending in a backslash", "Digest realm=\"r\", nonce=\"n\\",
       DigestStatus::kMalformed},
      {"token68 data", "Digest abc, realm=\"r\", nonce=\"n\"", DigestStatus::kMalformed},
      {"a stray word between parameters", "Digest realm=\"r\" stray nonce=\"n\"",
       DigestStatus::kMalformed},
      {"a quoted string for a name", "Digest \"realm\"=\"r\", nonce=\"n\"",
       DigestStatus::kMalformed},
      {"a lone =", "Digest realm=\"r\", = , nonce=\"n\"", DigestStatus::kMalformed},
      {"CR LF inside the realm", "Digest realm=\"a\r\nX-Evil: 1\", nonce=\"n\"",
       DigestStatus::kMalformed},
      {"a NUL byte inside the nonce", std::string("Digest realm=\"r\", nonce=\"a\0b\"", 29),
       DigestStatus::kMalformed},
      {"DEL inside opaque", "Digest realm=\"r\", nonce=\"n\", opaque=\"\x7f\"",
       DigestStatus::kMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestChallenge out;
    // A marker that shows whether a failed parse wrote to its output: on any status but kOk the
    // caller's challenge has to stay as it was.
    out.realm = "untouched";
    const DigestStatus status = Parse(c.value, &out);
    EXPECT_EQ(status, c.status);
    if (c.status != DigestStatus::kOk) {
      EXPECT_EQ(out.realm, "untouched");
      // Refused rows have no expected realm or nonce, and comparing a string with their null
      // pointers would be undefined behaviour.
      continue;
    }
    EXPECT_EQ(out.realm, c.realm);
    EXPECT_EQ(out.nonce, c.nonce);
    // Presence is tracked apart from the text, because an empty opaque has to be sent back while
    // an absent one must not appear in the answer.
    EXPECT_EQ(out.hasOpaque, c.opaque != nullptr);
    if (c.opaque != nullptr) {
      EXPECT_EQ(out.opaque, c.opaque);
    }
    EXPECT_EQ(out.algorithm, c.algorithm);
    EXPECT_EQ(out.algorithmNamed, c.algorithmNamed);
    EXPECT_EQ(out.qopAuth, c.qopAuth);
    EXPECT_EQ(out.stale, c.stale);
    EXPECT_EQ(out.userhash, c.userhash);
  }
}

// ---- Answers ----

// RFC 7616 section 3.9.1: user "Mufasa", password "Circle of Life", GET /dir/index.html.
constexpr char kRfcRealm[] = "http-auth@example.org";
constexpr char kRfcNonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
constexpr char kRfcOpaque[] = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";
constexpr char kRfcCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";

// Builds a challenge from the fixed realm, nonce and opaque. Extra parameters are appended as they
// are, so a non-empty argument has to begin with a comma.
std::string RfcChallenge(const std::string& params) {
  return std::string("Digest realm=\"") + kRfcRealm + "\", nonce=\"" + kRfcNonce + "\", opaque=\"" +
         kRfcOpaque + "\"" + params;
}

// Spells out the expected header value byte for byte, including the order of the fields and which
// of them are quoted: algorithm, qop and nc are bare tokens. The user argument is the text as
// sent, which is a hash when userhash is in use.
std::string RfcAnswer(const std::string& user, const std::string& algorithm,
                      const std::string& response, const std::string& nc = "00000001",
                      const std::string& tail = "") {
  return "Digest username=\"" + user + "\", realm=\"" + kRfcRealm + "\", nonce=\"" + kRfcNonce +
         "\", uri=\"/dir/index.html\", algorithm=" + algorithm + ", response=\"" + response +
         "\", qop=auth, nc=" + nc + ", cnonce=\"" + kRfcCnonce + "\", opaque=\"" + kRfcOpaque +
         "\"" + tail;
}

TEST(DigestAnswer, MatchesKnownAnswers) {
  // The MD5 and SHA-256 rows are RFC 7616's; RFC 2617 section 3.5 gives its own example. The
  // other responses were computed with md5sum and sha256sum by the formulas of RFC 7616
  // section 3.4 (and RFC 2069 for the form without qop).
  struct Case {
    const char* name;
    std::string challenge;
    // Replaces the count the state starts with. It is written as eight hexadecimal digits, so
    // 0x1a2b appears as nc=00001a2b.
    uint32_t nc;
    const char* user;
    const char* password;
    const char* cnonce;
    std::string expected;
  };
  // The userhash row expects the same response as the plain SHA-256 row: only the username field
  // carries the hash, while the response is still computed from the name itself. The last row has
  // no qop, so its answer leaves out nc and cnonce although a client nonce is passed in.
  const Case cases[] = {
      {"RFC 7616 MD5", RfcChallenge(", qop=\"auth, auth-int\", algorithm=MD5"), 1, "Mufasa",
       "Circle of Life", kRfcCnonce,
       RfcAnswer("Mufasa", "MD5", "8ca523f5e9506fed4657c9700eebdbec")},
      {"RFC 7616 SHA-256", RfcChallenge(", qop=\"auth, auth-int\", algorithm=SHA-256"), 1, "Mufasa",
       "Circle of Life", kRfcCnonce,
       RfcAnswer("Mufasa", "SHA-256",
                 "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1")},
      {"RFC 2617 (no algorithm named: MD5, and said so)",
       "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       1, "Mufasa", "Circle Of Life", "0a4f113b",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", algorithm=MD5, "
       "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
       "cnonce=\"0a4f113b\", "
       "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
      {"MD5-sess", RfcChallenge(", qop=auth, algorithm=MD5-sess"), 1, "Mufasa", "Circle of Life",
       kRfcCnonce, RfcAnswer("Mufasa", "MD5-sess", "e783283f46242139c486a698fec7211d")},
      {"SHA-256-sess", RfcChallenge(", qop=auth, algorithm=SHA-256-sess"), 1, "Mufasa",
       "Circle of Life", kRfcCnonce,
       RfcAnswer("Mufasa", "SHA-256-sess",
                 "2fd51b3a77ad75bad6afad6003e818d767133c46d9e2749e7f5232ae1ea3efd7")},
      {"nc in hex", RfcChallenge(", qop=auth, algorithm=MD5"), 0x1a2b, "Mufasa", "Circle of Life",
       kRfcCnonce, RfcAnswer("Mufasa", "MD5", "3aa392b8ce61336d9423b7cf47476fa0", "00001a2b")},
      {"userhash: the name hashed, HA1 with the name itself",
       RfcChallenge(", qop=auth, algorithm=SHA-256, userhash=true"), 1, "Mufasa", "Circle of Life",
       kRfcCnonce,
       RfcAnswer("a947aad205e80e429958a387394944c6b496301e79f89d35a4cc23b6ee12b5b6", "SHA-256",
                 "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1", "00000001",
                 ", userhash=true")},
      {"RFC 2069 form: no qop, nc, cnonce or algorithm", RfcChallenge(""), 1, "Mufasa",
       "Circle of Life", kRfcCnonce,
       std::string("Digest username=\"Mufasa\", realm=\"") + kRfcRealm + "\", nonce=\"" +
           kRfcNonce +
           "\", uri=\"/dir/index.html\", response=\"7b2cc3b30e75b4777ea31027084363fd\", "
           "opaque=\"" +
           kRfcOpaque + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestChallenge challenge;
    ASSERT_EQ(Parse(c.challenge, &challenge), DigestStatus::kOk);
    DigestNonce state;
    ASSERT_EQ(StartDigestNonce(challenge, &state), DigestStatus::kOk);
    // Set after StartDigestNonce, which puts the count at 1 and would undo an earlier assignment.
    state.nc = c.nc;
    SecretString out;
    const DigestRequest request{"GET", "/dir/index.html", c.user, c.password};
    // The response depends on the client nonce, so a known one has to be supplied; with a random
    // one there would be no fixed text to compare with.
    ASSERT_EQ(MakeDigestAnswerWithCnonce(request, c.cnonce, &state, &out), DigestStatus::kOk);
    EXPECT_EQ(Str(out), c.expected);
  }
}

TEST(DigestAnswer, ClientNonces) {
  DigestChallenge challenge;
  ASSERT_EQ(Parse(RfcChallenge(", qop=auth"), &challenge), DigestStatus::kOk);
  DigestNonce state;
  ASSERT_EQ(StartDigestNonce(challenge, &state), DigestStatus::kOk);
  const DigestRequest request{"HEAD", "/a", "u", "p"};
  // Cuts the client nonce out of an answer: 8 is the length of cnonce=" and the value runs up to
  // the next quote.
  auto cnonceOf = [](const SecretString& answer) {
    const std::string s = Str(answer);
    const size_t at = s.find("cnonce=\"") + 8;
    return s.substr(at, s.find('"', at) - at);
  };

  // Random ones: 32 hex digits, new for every answer; the state keeps none.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    SecretString out;
    ASSERT_EQ(MakeDigestAnswer(request, &state, &out), DigestStatus::kOk);
    const std::string cnonce = cnonceOf(out);
    EXPECT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
    seen.insert(cnonce);
  }
  // A set drops duplicates, so eight entries mean that no client nonce was repeated.
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(state.cnonce.empty());

  // A -sess session keeps the client nonce of its first answer, which its HA1 was made with.
  ASSERT_EQ(Parse(RfcChallenge(", qop=auth, algorithm=SHA-256-sess"), &challenge),
            DigestStatus::kOk);
  ASSERT_EQ(StartDigestNonce(challenge, &state), DigestStatus::kOk);
  SecretString first, second;
  ASSERT_EQ(MakeDigestAnswer(request, &state, &first), DigestStatus::kOk);
  EXPECT_EQ(state.cnonce, cnonceOf(first));
  state.nc = 2;
  // The nonce passed in must be ignored here. HA1 of a -sess algorithm covers the client nonce, so
  // a session that has begun has to go on with the one stored in its state.
  ASSERT_EQ(MakeDigestAnswerWithCnonce(request, "other", &state, &second), DigestStatus::kOk);
  EXPECT_EQ(cnonceOf(second), cnonceOf(first));
  // A renewed nonce starts a new session.
  ASSERT_EQ(StartDigestNonce(challenge, &state), DigestStatus::kOk);
  EXPECT_TRUE(state.cnonce.empty());
}

TEST(DigestAnswer, RefusesTextsThatWouldBreakTheHeader) {
  DigestChallenge challenge;
  ASSERT_EQ(Parse(RfcChallenge(", qop=auth"), &challenge), DigestStatus::kOk);
  // The leading slash makes this exactly one byte longer than the bound.
  const std::string longUri = "/" + std::string(kMaxDigestRequestTextBytes, 'a');
  struct Case {
    const char* name;
    DigestRequest request;
    const char* cnonce;  // null: random
    uint32_t nc;
    DigestStatus status;
  };
  // Each refused row spoils one input and leaves the others good. The password may hold any byte
  // because it goes into the hash and not into the header; its view gives the length 4, as the
  // text contains a NUL.
  const Case cases[] = {
      {"an empty method", {"", "/a", "u", "p"}, nullptr, 1, DigestStatus::kBadRequest},
      {"a method with a blank", {"GET /", "/a", "u", "p"}, nullptr, 1, DigestStatus::kBadRequest},
      {"CR LF in the URI", {"GET", "/a\r\nX: 1", "u", "p"}, nullptr, 1, DigestStatus::kBadRequest},
      {"LF in the user name", {"GET", "/a", "u\nX: 1", "p"}, nullptr, 1, DigestStatus::kBadRequest},
      {"a URI over its bound", {"GET", longUri, "u", "p"}, nullptr, 1, DigestStatus::kBadRequest},
      {"CR in the client nonce", {"GET", "/a", "u", "p"}, "c\r", 1, DigestStatus::kBadRequest},
      {"an empty client nonce", {"GET", "/a", "u", "p"}, "", 1, DigestStatus::kBadRequest},
      {"nc 0", {"GET", "/a", "u", "p"}, nullptr, 0, DigestStatus::kBadRequest},
      {"any password byte is fine",
       {"GET", "/a", "u", std::string_view("\r\n\0\"", 4)},
       nullptr,
       1,
       DigestStatus::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DigestNonce state;
    ASSERT_EQ(StartDigestNonce(challenge, &state), DigestStatus::kOk);
    state.nc = c.nc;
    // Starts with content, so that the check below proves a refusal empties the output and a
    // caller cannot send an earlier answer by mistake.
    SecretString out("left over");
    const DigestStatus s = c.cnonce == nullptr
                               ? MakeDigestAnswer(c.request, &state, &out)
                               : MakeDigestAnswerWithCnonce(c.request, c.cnonce, &state, &out);
    EXPECT_EQ(s, c.status);
    if (s != DigestStatus::kOk) {
      EXPECT_TRUE(out.empty());
    }
    // The length 3 makes the NUL one of the characters searched for. A refused answer is empty and
    // passes trivially.
    EXPECT_EQ(Str(out).find_first_of(std::string("\r\n\0", 3)), std::string::npos);
  }

  // A state not made by the reader is checked as well: its texts go into the header too.
  DigestNonce forged;
  ASSERT_EQ(StartDigestNonce(challenge, &forged), DigestStatus::kOk);
  // Altered after StartDigestNonce has accepted the challenge, so it is the making of the answer
  // that has to find the line break.
  forged.challenge.opaque = "o\r\nX-Evil: 1";
  SecretString out;
  EXPECT_EQ(MakeDigestAnswer({"GET", "/a", "u", "p"}, &forged, &out), DigestStatus::kBadRequest);
  EXPECT_TRUE(out.empty());
}

// ---- Answers checked by the embedded repository server ----

struct Reply {
  long status = 0;
  std::string headers;
};

// libcurl takes any return value other than the number of bytes offered as an error and aborts the
// transfer, so the full size is reported back.
size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
// Without a write function libcurl would print the body to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One request to `url` with `authorization` (a header value; empty: none) as `method`.
Reply Send(const std::string& url, const std::string& authorization,
           const std::string& method = "GET") {
  // Uses a new handle for every call, so no connection, credential or header carries over from one
  // request to the next, and threads may call it at the same time.
  Reply r;
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, Append);
  // The callback appends to r.headers during the transfer, so r has to stay in place until the
  // transfer is done.
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // Without this, libcurl may use signals for its timeouts, which does not go well with the
  // threads that send requests here.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy string overrides the proxy variables of the environment, so requests to the
  // loopback server go there directly.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // HEAD is the one method treated specially; the request goes out as a GET for any other text.
  if (method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_slist* extra = nullptr;
  const std::string line = "Authorization: " + authorization;
  if (!authorization.empty()) extra = curl_slist_append(extra, line.c_str());
  if (extra != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, extra);
  // A non-fatal check, because ASSERT macros need a function returning void and the handle and the
  // list still have to be freed after a failure.
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK) << url;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  // libcurl keeps using the caller's header list without copying it, so it is freed only after the
  // transfer and the handle are finished. Freeing a null list does nothing.
  curl_slist_free_all(extra);
  return r;
}

// The first answerable Digest challenge among the reply's WWW-Authenticate lines.
DigestStatus ChallengeOf(const Reply& r, DigestChallenge* out) {
  // The result when no such header line exists. Otherwise the status is that of the first line
  // that parses, or of the last line tried.
  DigestStatus status = DigestStatus::kNoDigest;
  size_t pos = 0;
  while ((pos = r.headers.find("WWW-Authenticate: ", pos)) != std::string::npos) {
    // Steps over the 18 characters of "WWW-Authenticate: " to the value, which ends at the line's
    // CR LF. The search matches this exact spelling of the name.
    pos += 18;
    const size_t end = r.headers.find("\r\n", pos);
    status = Parse(r.headers.substr(pos, end - pos), out);
    if (status == DigestStatus::kOk) break;
  }
  return status;
}

// The quotes in the realm, in a user name and in a password force escaping on both sides: a quote
// that is not escaped in the header would end its quoted string early. bob signs in with his
// domain in front, as CORP\bob.
reposerver::Config DigestRepository() {
  reposerver::Config c;
  c.realm = "digest \"quoted\" realm";
  c.auth = reposerver::AuthScheme::kDigest;
  c.users = {{"alice", "alice-pw", "", false},
             {"o\"neil", "pw \"with\" quotes", "", false},
             {"bob", "bob-pw", "CORP", true}};
  c.routes = {reposerver::Document("/docs/a.html")};
  return c;
}

// Every test gets a server of its own, started in SetUp, so nonces and counts seen by the server
// do not leak from one test into another.
class DigestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
  }

  // A fresh nonce state from the server's challenge.
  DigestNonce Challenged(reposerver::RepoServer& server) {
    // A request without credentials is expected to be refused with 401, and that reply carries the
    // challenge. The state made from it has count 1 and can be answered at once.
    const Reply r = Send(server.Url("/docs/a.html"), "");
    EXPECT_EQ(r.status, 401);
    DigestChallenge c;
    EXPECT_EQ(ChallengeOf(r, &c), DigestStatus::kOk);
    DigestNonce state;
    EXPECT_EQ(StartDigestNonce(c, &state), DigestStatus::kOk);
    return state;
  }

  // Sends `path` answered with `state` for `user`; the reply.
  Reply Answered(reposerver::RepoServer& server, DigestNonce* state, const std::string& user,
                 const std::string& password, const std::string& uri = "/docs/a.html",
                 const std::string& method = "GET") {
    // The answer is computed for the same method and URI that are then requested, as both are part
    // of what the digest covers. The count used is the one in the state, which the caller sets.
    SecretString answer;
    EXPECT_EQ(MakeDigestAnswer({method, uri, user, password}, state, &answer), DigestStatus::kOk);
    return Send(server.Url(uri), Str(answer), method);
  }

  reposerver::RepoServer server_{DigestRepository()};
};

TEST_F(DigestServer, CountsUpOnOneNonceAndRefusesAReplay) {
  DigestNonce state = Challenged(server_);
  for (uint32_t nc = 1; nc <= 3; ++nc) {
    SCOPED_TRACE(nc);
    state.nc = nc;
    EXPECT_EQ(Answered(server_, &state, "alice", "alice-pw").status, 200);
  }
  // The same count again, and a lower one: replays.
  for (uint32_t nc : {3u, 2u}) {
    // The last accepted count is 3, so 3 is a repetition and 2 lies below it; both have to be
    // refused although the password is right.
    SCOPED_TRACE(nc);
    state.nc = nc;
    const Reply r = Answered(server_, &state, "alice", "alice-pw");
    EXPECT_EQ(r.status, 401);
    DigestChallenge c;
    ASSERT_EQ(ChallengeOf(r, &c), DigestStatus::kOk);
    // A replay is not reported as stale, which would invite the client to repeat the request with
    // a new nonce.
    EXPECT_FALSE(c.stale);
  }
  // Shows that the refused replays did not use up the nonce: the next higher count is still
  // accepted.
  state.nc = 4;
  EXPECT_EQ(Answered(server_, &state, "alice", "alice-pw").status, 200);
}

TEST_F(DigestServer, AcceptsEveryFormOfRequest) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* uri;
    const char* method;
    long status;
  };
  // Quotes and the backslash have to arrive escaped inside the quoted strings, and the query has
  // to be part of the digested URI. The last row shows that the 200 replies depend on the
  // password.
  const Case cases[] = {
      {"GET", "alice", "alice-pw", "/docs/a.html", "GET", 200},
      {"HEAD", "alice", "alice-pw", "/docs/a.html", "HEAD", 200},
      {"with a query", "alice", "alice-pw", "/docs/a.html?q=1&r=%20", "GET", 200},
      {"quotes in user, realm and password", "o\"neil", "pw \"with\" quotes", "/docs/a.html", "GET",
       200},
      {"the domain form's backslash", "CORP\\bob", "bob-pw", "/docs/a.html", "GET", 200},
      {"a wrong password", "alice", "alice-px", "/docs/a.html", "GET", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new challenge for each row lets its count start at 1, so the rows do not depend on one
    // another.
    DigestNonce state = Challenged(server_);
    EXPECT_EQ(Answered(server_, &state, c.user, c.password, c.uri, c.method).status, c.status);
  }
}

TEST_F(DigestServer, AnOldNonceIsStaleAndItsRenewalIsAccepted) {
  DigestNonce state = Challenged(server_);
  EXPECT_EQ(Answered(server_, &state, "alice", "alice-pw").status, 200);
  state.nc = 2;
  state.lease = 7;  // as if taken from the store

  // A restarted server knows no nonce it made before: the nonce is stale, not refused.
  reposerver::RepoServer restarted(DigestRepository());
  std::string error;
  ASSERT_TRUE(restarted.Start(&error)) << error;
  // The answer itself is correct, with count 2 on the first server's nonce; only the nonce is
  // unknown to the restarted one.
  const Reply r = Answered(restarted, &state, "alice", "alice-pw");
  EXPECT_EQ(r.status, 401);
  DigestChallenge c;
  ASSERT_EQ(ChallengeOf(r, &c), DigestStatus::kOk);
  EXPECT_TRUE(c.stale);
  EXPECT_NE(c.nonce, state.challenge.nonce);

  // Starting over on the same state replaces the challenge and sets the count back to 1 but keeps
  // the lease, through which the store can later put the new nonce in the old one's place.
  ASSERT_EQ(StartDigestNonce(c, &state), DigestStatus::kOk);
  EXPECT_EQ(state.nc, 1u);
  EXPECT_EQ(state.lease, 7u);
  EXPECT_EQ(Answered(restarted, &state, "alice", "alice-pw").status, 200);
}

TEST_F(DigestServer, TheFormWithoutQopServesOnce) {
  // The server's challenge with its qop left out: an RFC 2069 server's.
  const Reply first = Send(server_.Url("/docs/a.html"), "");
  DigestChallenge c;
  ASSERT_EQ(ChallengeOf(first, &c), DigestStatus::kOk);
  // With qopAuth cleared the answer carries no qop, nc or client nonce, while the server still
  // knows the nonce as its own.
  c.qopAuth = false;
  DigestNonce state;
  ASSERT_EQ(StartDigestNonce(c, &state), DigestStatus::kOk);
  EXPECT_EQ(Answered(server_, &state, "alice", "alice-pw").status, 200);
  // Without a count the second answer is identical to the first, so the server cannot tell it from
  // a replay and refuses it.
  EXPECT_EQ(Answered(server_, &state, "alice", "alice-pw").status, 401);
}

// Tests in flight at once, each taking a nonce from one store, as the client will: every answer
// made with a taken nonce is accepted, because no two requests ever carry one nonce's count.
TEST_F(DigestServer, ConcurrentTestsNeverReplayACount) {
  DigestNonces store;
  const std::string origin = server_.BaseUrl();
  constexpr int kThreads = 16;
  constexpr int kRequestsEach = 12;
  // A refusal counts in refusedTaken only if the nonce came from the store, since that is where a
  // repeated count would show.
  std::atomic<int> refusedTaken{0}, challenges{0}, fromStore{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRequestsEach; ++i) {
        DigestNonce state;
        // A successful Take hands out the nonce together with the next count to use. When none is
        // free the thread does not wait but asks the server for a challenge of its own.
        const bool taken = store.Take(origin, "alice", &state);
        if (!taken) {
          state = Challenged(server_);
          ++challenges;
        } else {
          ++fromStore;
        }
        if (Answered(server_, &state, "alice", "alice-pw").status == 200) {
          // Given back only after the reply has come, so the next taker's higher count cannot
          // reach the server before this one.
          store.Give(origin, "alice", state);
        } else {
          if (taken) ++refusedTaken;
          store.Drop(origin, "alice", state);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refusedTaken.load(), 0);
  EXPECT_GT(fromStore.load(), 0);
  EXPECT_LE(challenges.load(), kThreads * kRequestsEach);
  // A thread asks for a new nonce only when all stored ones are out with other threads, and a
  // thread holds one at a time. The store therefore cannot grow beyond 16 nonces.
  EXPECT_LE(store.NonceCount(), static_cast<size_t>(kThreads));
}

// ---- The nonce store ----

DigestNonce Fresh(const std::string& nonce, bool qop = true) {
  // Makes a state as it stands after one answer, with count 1. Giving it to a store reports count
  // 1 as used, so the first Take returns count 2.
  DigestChallenge c;
  c.realm = "r";
  c.nonce = nonce;
  c.qopAuth = qop;
  DigestNonce s;
  EXPECT_EQ(StartDigestNonce(c, &s), DigestStatus::kOk);
  return s;
}

// A clock moved by hand and shared by the store tests. It only goes forward and is not reset
// between tests, which does no harm because each test has its own store and only differences in
// time count. It is atomic since the store reads it from several threads.
std::atomic<int64_t> gNowMs{1000000};
int64_t FakeNow() { return gNowMs.load(); }

constexpr char kOrigin[] = "http://repo.example:80";

TEST(DigestNonces, TakesExclusivelyAndCountsUp) {
  DigestNonces store(FakeNow);
  DigestNonce s;
  EXPECT_FALSE(store.Take(kOrigin, "alice", &s));

  store.Give(kOrigin, "alice", Fresh("n1"));  // answered with nc 1
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  EXPECT_EQ(s.challenge.nonce, "n1");
  EXPECT_EQ(s.nc, 2u);
  EXPECT_NE(s.lease, 0u);
  DigestNonce other;
  // While its one nonce is out the store reports a miss; handing it out again would put the same
  // count into two requests.
  EXPECT_FALSE(store.Take(kOrigin, "alice", &other)) << "a taken nonce is not free";

  store.Give(kOrigin, "alice", s);
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  EXPECT_EQ(s.nc, 3u);

  // A second nonce for the same key serves a second test at the same time.
  store.Give(kOrigin, "alice", Fresh("n2"));
  ASSERT_TRUE(store.Take(kOrigin, "alice", &other));
  EXPECT_EQ(other.challenge.nonce, "n2");
  // Leases tell the store which entry a returned state belongs to, so two nonces that are out at
  // once need different ones.
  EXPECT_NE(other.lease, s.lease);
  EXPECT_EQ(store.NonceCount(), 2u);

  // Refused: gone, the other one stays.
  store.Drop(kOrigin, "alice", s);
  store.Give(kOrigin, "alice", other);
  EXPECT_EQ(store.NonceCount(), 1u);
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  EXPECT_EQ(s.challenge.nonce, "n2");
}

TEST(DigestNonces, KeepsKeysApart) {
  DigestNonces store(FakeNow);
  store.Give("http://repo.example:80", "alice", Fresh("n"));
  struct Case {
    const char* origin;
    const char* user;
    bool found;
  };
  // The matching row stands last: it takes the nonce away, and its success shows that the misses
  // before it left the entry alone. User names are compared with their letter case.
  const Case cases[] = {
      {"http://repo.example:80", "bob", false},     {"http://repo.example:80", "Alice", false},
      {"http://repo.example:80", "", false},        {"https://repo.example:443", "alice", false},
      {"http://repo.example:8080", "alice", false}, {"http://other.example:80", "alice", false},
      {"http://repo.example:80", "alice", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.user);
    DigestNonce s;
    EXPECT_EQ(store.Take(c.origin, c.user, &s), c.found);
  }
  // A NUL byte would let an origin and a user name spell another key: refused.
  const std::string nulOrigin("http://repo.example:80\0alice", 28);
  // The origin is 22 characters, a NUL and "alice", 28 in all, which is why the length is given.
  // The count stays at 1 because nothing is filed under such a key.
  store.Give(nulOrigin, "", Fresh("m"));
  EXPECT_EQ(store.NonceCount(), 1u);
}

TEST(DigestNonces, RenewsAStaleNonceInItsPlace) {
  DigestNonces store(FakeNow);
  store.Give(kOrigin, "alice", Fresh("old"));
  DigestNonce s;
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  // One millisecond before the end of its lifetime, so the old nonce is still in the store when it
  // is renewed.
  gNowMs += kDigestNonceLifetimeMs - 1;

  DigestChallenge stale;
  stale.realm = "r";
  stale.nonce = "new";
  stale.qopAuth = true;
  stale.stale = true;
  ASSERT_EQ(StartDigestNonce(stale, &s), DigestStatus::kOk);
  store.Give(kOrigin, "alice", s);
  // The state kept the lease of the old nonce, so giving it back replaces that entry. Adding a
  // second one would leave a nonce the server has already called stale to be handed out.
  EXPECT_EQ(store.NonceCount(), 1u);
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  EXPECT_EQ(s.challenge.nonce, "new");
  // The renewed nonce was answered once with count 1, so 2 comes next; the old nonce's count does
  // not carry over.
  EXPECT_EQ(s.nc, 2u);
  EXPECT_FALSE(s.challenge.stale);
  store.Give(kOrigin, "alice", s);
  // Its age starts at the renewal.
  gNowMs += kDigestNonceLifetimeMs - 1;
  // By now 2 * kDigestNonceLifetimeMs - 2 have passed since the old nonce was stored. An age
  // counted from there would have expired; counted from the renewal it is one millisecond short.
  EXPECT_TRUE(store.Take(kOrigin, "alice", &s));
}

TEST(DigestNonces, OneEntryPerNonceText) {
  // Servers that derive nonces from the time give one nonce to several challenges.
  DigestNonces store(FakeNow);
  DigestNonce a = Fresh("same"), b = Fresh("same");
  // The state with the higher count goes in first, so that the later one with count 1 would lower
  // the stored count if it simply overwrote it. The store keeps 3, and the next Take returns 4.
  b.nc = 3;
  store.Give(kOrigin, "alice", b);
  store.Give(kOrigin, "alice", a);
  EXPECT_EQ(store.NonceCount(), 1u);
  DigestNonce s;
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  EXPECT_EQ(s.nc, 4u) << "counts on past the highest used";
}

TEST(DigestNonces, DropsWhatCannotServeAgain) {
  DigestNonces store(FakeNow);
  DigestNonce s;

  // Without qop a nonce has no count: it serves once.
  store.Give(kOrigin, "alice", Fresh("once", false));
  EXPECT_EQ(store.NonceCount(), 0u);

  // Uses: the last count still handed out is kMaxDigestNonceUses.
  DigestNonce used = Fresh("busy");
  // With kMaxDigestNonceUses - 1 reported as used, one last Take returns the maximum itself.
  // Giving that back leaves no count to hand out, so the entry is dropped.
  used.nc = kMaxDigestNonceUses - 1;
  store.Give(kOrigin, "alice", used);
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  EXPECT_EQ(s.nc, kMaxDigestNonceUses);
  store.Give(kOrigin, "alice", s);
  EXPECT_EQ(store.NonceCount(), 0u);

  // Lifetime: handed out until just before it, dropped at it.
  store.Give(kOrigin, "alice", Fresh("aging"));
  gNowMs += kDigestNonceLifetimeMs - 1;
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  store.Give(kOrigin, "alice", s);
  // Giving a nonce back does not renew its age: stored at time 0 and returned one millisecond
  // before the end, it still expires exactly at kDigestNonceLifetimeMs.
  gNowMs += 1;
  EXPECT_FALSE(store.Take(kOrigin, "alice", &s));
  EXPECT_EQ(store.NonceCount(), 0u);
  // The key goes together with its last nonce, so users and origins no longer in use do not take
  // up room.
  EXPECT_EQ(store.KeyCount(), 0u);

  // A taken nonce past its time goes too; given back late, it comes back as new.
  store.Give(kOrigin, "alice", Fresh("held"));
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  store.Give(kOrigin, "alice", Fresh("other"));
  gNowMs += kDigestNonceLifetimeMs;
  DigestNonce t;
  // This Take clears out both nonces, the free one and the one still held in s, since both are
  // past their lifetime.
  EXPECT_FALSE(store.Take(kOrigin, "alice", &t));
  EXPECT_EQ(store.NonceCount(), 0u);
  store.Give(kOrigin, "alice", s);
  ASSERT_TRUE(store.Take(kOrigin, "alice", &t));
  EXPECT_EQ(t.challenge.nonce, "held");
  // The entry is filed anew, but its count goes on from the returned state: s carries 2, so t gets
  // 3. Starting again at 1 would repeat counts the server has seen.
  EXPECT_EQ(t.nc, s.nc + 1);
}

TEST(DigestNonces, ForgetsAndIgnoresNoncesTakenBefore) {
  DigestNonces store(FakeNow);
  store.Give(kOrigin, "alice", Fresh("n"));
  store.Give(kOrigin, "bob", Fresh("m"));
  DigestNonce s;
  ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
  store.Forget();
  EXPECT_EQ(store.KeyCount(), 0u);
  EXPECT_EQ(store.NonceCount(), 0u);
  // The returned state carries a lease from before Forget, so the store ignores it. Accepting it
  // would bring back a nonce that was meant to be forgotten.
  store.Give(kOrigin, "alice", s);
  EXPECT_EQ(store.NonceCount(), 0u) << "taken before the reload";
  // A state that was not taken from the store is still accepted, so the store fills again after
  // Forget.
  store.Give(kOrigin, "alice", Fresh("after"));
  EXPECT_EQ(store.NonceCount(), 1u);
}

TEST(DigestNonces, BoundsPerKey) {
  DigestNonces store(FakeNow);
  for (size_t i = 0; i < kMaxDigestNoncesPerKey; ++i) {
    store.Give(kOrigin, "alice", Fresh("n" + std::to_string(i)));
  }
  EXPECT_EQ(store.NonceCount(), kMaxDigestNoncesPerKey);
  // While a full key has no expired nonce, a further one is turned away and the existing ones
  // stay, which the names checked below confirm.
  store.Give(kOrigin, "alice", Fresh("one more"));
  EXPECT_EQ(store.NonceCount(), kMaxDigestNoncesPerKey);
  // The extra slot receives the Take that has to fail once all nonces are out.
  std::vector<DigestNonce> taken(kMaxDigestNoncesPerKey + 1);
  for (size_t i = 0; i < kMaxDigestNoncesPerKey; ++i) {
    ASSERT_TRUE(store.Take(kOrigin, "alice", &taken[i])) << i;
    EXPECT_NE(taken[i].challenge.nonce, "one more");
  }
  EXPECT_FALSE(store.Take(kOrigin, "alice", &taken.back()));

  // A full key makes room with a nonce past its time.
  for (size_t i = 0; i < kMaxDigestNoncesPerKey; ++i) store.Give(kOrigin, "alice", taken[i]);
  gNowMs += kDigestNonceLifetimeMs;
  store.Give(kOrigin, "alice", Fresh("room"));
  // The count stays at the bound instead of falling to 1: one expired nonce made room for the new
  // one, and the rest were left where they were.
  EXPECT_EQ(store.NonceCount(), kMaxDigestNoncesPerKey);
}

TEST(DigestNonces, BoundsKeysAndNonces) {
  DigestNonces store(FakeNow);
  // Gives every index an origin of its own and therefore a key of its own.
  auto origin = [](size_t i) { return "http://h" + std::to_string(i) + ":80"; };
  for (size_t i = 0; i < kMaxDigestNonceKeys; ++i) store.Give(origin(i), "alice", Fresh("n"));
  EXPECT_EQ(store.KeyCount(), kMaxDigestNonceKeys);
  // A known key still gains a nonce; a new one clears the store, to be rebuilt.
  store.Give(origin(0), "alice", Fresh("m"));
  EXPECT_EQ(store.KeyCount(), kMaxDigestNonceKeys);
  EXPECT_EQ(store.NonceCount(), kMaxDigestNonceKeys + 1);
  // One key more than the bound empties the whole store before the new nonce is filed, so one key
  // with one nonce remains. Clients lose nothing but a round trip, as they can ask for new
  // challenges.
  store.Give(origin(kMaxDigestNonceKeys), "alice", Fresh("n"));
  EXPECT_EQ(store.KeyCount(), 1u);
  EXPECT_EQ(store.NonceCount(), 1u);

  store.Forget();
  // The number of full keys that adds up to the bound on all nonces. The assertion checks that the
  // division leaves no remainder and that the bound on keys is not met first, so the clearing
  // below is caused by the nonces.
  constexpr size_t kKeys = kMaxDigestNonces / kMaxDigestNoncesPerKey;
  static_assert(kKeys * kMaxDigestNoncesPerKey == kMaxDigestNonces && kKeys < kMaxDigestNonceKeys,
                "the nonce bound is reached with whole keys");
  for (size_t k = 0; k < kKeys; ++k) {
    for (size_t i = 0; i < kMaxDigestNoncesPerKey; ++i) {
      store.Give(origin(k), "alice", Fresh("n" + std::to_string(i)));
    }
  }
  EXPECT_EQ(store.NonceCount(), kMaxDigestNonces);
  store.Give(origin(kKeys), "alice", Fresh("n"));
  EXPECT_EQ(store.NonceCount(), 1u);

  // A nonce taken before the store was cleared comes back as new.
  DigestNonce s;
  ASSERT_TRUE(store.Take(origin(kKeys), "alice", &s));
  // More new keys than the store can hold, so it is cleared at least once on the way and the entry
  // for alice goes with it. The user differs, so none of these keys is hers.
  for (size_t i = 0; i <= kMaxDigestNonceKeys; ++i) store.Give(origin(i + 1), "bob", Fresh("n"));
  store.Give(origin(kKeys), "alice", s);
  DigestNonce t;
  ASSERT_TRUE(store.Take(origin(kKeys), "alice", &t));
  // Clearing for lack of room differs from Forget: a state taken before it is accepted again, and
  // its count goes on from where it was.
  EXPECT_EQ(t.nc, s.nc + 1);
}

// Many takers at once on few nonces: a nonce is never out twice, and no count is lost or given
// twice (each nonce's count ends at one more than the times it was taken).
TEST(DigestNonces, ConcurrentTakersNeverShareANonce) {
  DigestNonces store(FakeNow);
  constexpr int kNonces = 8;
  constexpr int kThreads = 16;
  constexpr int kRoundsEach = 60;
  // Take hands out the first free nonce, so one nonce may serve nearly every round.
  static_assert(kThreads * kRoundsEach + 2 < kMaxDigestNonceUses, "no nonce wears out");
  // The nonces are named "0" to "7", so the name gives the index into the arrays below.
  for (int i = 0; i < kNonces; ++i) store.Give(kOrigin, "alice", Fresh(std::to_string(i)));
  // A nonce under another user, whose name is longer than one character; if it turned up with a
  // taker for alice it would be counted as foreign.
  store.Give(kOrigin, "bob", Fresh("bob's"));

  std::atomic<int> out[kNonces] = {};
  std::atomic<uint32_t> lastNc[kNonces] = {};
  std::atomic<int> takes[kNonces] = {};
  std::atomic<int> shared{0}, backwards{0}, foreign{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRoundsEach; ++r) {
        DigestNonce s;
        // Sixteen threads share eight nonces, so a Take may find none free. The round is then
        // skipped, and the totals are checked against the takes that succeeded.
        if (!store.Take(kOrigin, "alice", &s)) continue;
        // Checked before the name is used as an index, so an unexpected nonce is counted and does
        // not reach outside the arrays.
        if (s.challenge.nonce.size() != 1 || s.challenge.nonce[0] < '0' ||
            s.challenge.nonce[0] >= '0' + kNonces) {
          ++foreign;
          continue;
        }
        const int i = s.challenge.nonce[0] - '0';
        // exchange returns the previous value in one step with setting the new one, so two holders
        // of one nonce cannot both see 0.
        if (out[i].exchange(1) != 0) ++shared;
        if (s.nc <= lastNc[i].load()) ++backwards;
        lastNc[i] = s.nc;
        ++takes[i];
        // Cleared before the nonce is given back. Done afterwards, the next taker could find the
        // flag still set and be counted as sharing.
        out[i] = 0;
        store.Give(kOrigin, "alice", s);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(backwards.load(), 0);
  EXPECT_EQ(foreign.load(), 0);
  for (int i = 0; i < kNonces; ++i) {
    SCOPED_TRACE(i);
    DigestNonce s;
    ASSERT_TRUE(store.Take(kOrigin, "alice", &s));
    const int at = std::stoi(s.challenge.nonce);
    // The nonce went in with count 1 used, each take in the threads used one more, and this Take
    // returns the next. After 5 takes the counts 2 to 6 are used and 7 is returned.
    EXPECT_EQ(s.nc, static_cast<uint32_t>(takes[at].load()) + 2);
  }
  DigestNonce s;
  // The eight Takes above hold every nonce of alice, so a ninth finds nothing, although bob's is
  // still free.
  EXPECT_FALSE(store.Take(kOrigin, "alice", &s));
}

// ---- The wiping string ----

TEST(SecretString, WorksAsAStringAndWipesItsInlineBytes) {
  // Grows from the inline buffer to heap blocks, moves, swaps, copies: a plain string's
  // behaviour (ASan sees any misuse of the blocks).
  SecretString a("short");
  // Makes 105 characters, too many for the inline buffer, so the copy and the move that follow
  // deal with a heap block.
  a.append(100, 'x');
  SecretString b = a;
  SecretString c = std::move(a);
  c.swap(b);
  // After the swap b and c own separate blocks with equal text. Assigning to b must leave c
  // unchanged, which the two comparisons below confirm.
  b = "tiny";
  EXPECT_EQ(Str(c), "short" + std::string(100, 'x'));
  EXPECT_EQ(Str(b), "tiny");
  const size_t capacity = c.capacity();
  c.Wipe();
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.capacity(), capacity) << "the block is kept for reuse";

  // A short text that then grew leaves part of itself inside the object; the destructor wipes
  // it. The object lives in storage of the test's, read once it is destroyed.
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  // Fifteen characters are short enough to be kept inside the object by the usual small-string
  // layout, so the secret's bytes lie in storage itself.
  auto* s = new (storage) SecretString("0123456789ABCDE");
  s->append(64, 'y');
  // Called by hand because the object was made with placement new. The storage stays alive
  // afterwards, so its bytes can still be read.
  s->~SecretString();
  const std::string left(reinterpret_cast<const char*>(storage), sizeof storage);
  // Looks for the end of the text only, as the start of the inline buffer may be overwritten by
  // the string's own bookkeeping once it has moved to the heap.
  EXPECT_EQ(left.find("9ABCDE"), std::string::npos);
  EXPECT_EQ(left.find("yyyy"), std::string::npos);
}

}  // namespace
}  // namespace sechttp::hostrt
