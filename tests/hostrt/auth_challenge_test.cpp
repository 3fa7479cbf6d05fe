/*
 * Checks how ParseChallenge turns an authentication challenge value into a mask of scheme bits and
 * a realm. Most tests are tables of a value with its expected mask and realm; each row is parsed
 * by ParseExact from a fresh heap copy, starting with no schemes and an empty realm, so rows
 * cannot influence one another. Masks are compared through Names, so that a failure prints scheme
 * names instead of numbers. The test for several lines of one block instead passes the same mask
 * and realm to successive calls, because the parser adds to what the caller already holds.
 */
#include "hostrt/auth_challenge.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>

namespace sechttp::hostrt {
namespace {

// Short aliases so that a table row can spell its mask as B | D. Names tests them one at a time
// with &, so its output is unambiguous only while the four constants are separate bits.
constexpr unsigned long B = kChallengeBasic;
constexpr unsigned long D = kChallengeDigest;
constexpr unsigned long N = kChallengeNtlm;
constexpr unsigned long G = kChallengeNegotiate;

// Input as well as output: ParseExact fills it with the caller's starting mask and realm, and the
// parser then updates both in place.
struct Parsed {
  unsigned long schemes = 0;
  std::string realm;
};

// Parses `value` from a heap copy of exactly its size, without a terminator, so that a read
// past the value is an error under AddressSanitizer.
Parsed ParseExact(const std::string& value, unsigned long schemes = 0, std::string realm = "") {
  // For an empty value, new char[0] still gives a non-null pointer with no readable byte behind
  // it, so the parser has to go by the length, not by the pointer.
  std::unique_ptr<char[]> copy(new char[value.size()]);
  if (!value.empty()) memcpy(copy.get(), value.data(), value.size());
  Parsed p{schemes, std::move(realm)};
  ParseChallenge(copy.get(), value.size(), &p.schemes, &p.realm);
  return p;
}

// Joins the names in the order of the table, so equal masks give equal text: N | B reads
// "Basic|NTLM". All bits outside the four collapse into one "other", so two masks that differ just
// in such bits look the same here; a test about those bits has to compare the numbers.
std::string Names(unsigned long schemes) {
  const struct {
    unsigned long bit;
    const char* name;
  } known[] = {{B, "Basic"}, {D, "Digest"}, {N, "NTLM"}, {G, "Negotiate"}};
  std::string s;
  for (const auto& k : known) {
    if ((schemes & k.bit) != 0) s += std::string(s.empty() ? "" : "|") + k.name;
  }
  if ((schemes & ~(B | D | N | G)) != 0) s += "|other";
  return s.empty() ? "none" : s;
}

// The value is a C string whose length is taken from its terminator, so a row of this type cannot
// hold a NUL byte.
struct Case {
  const char* name;
  const char* value;
  unsigned long schemes;
  const char* realm;
};

// Uses EXPECT rather than ASSERT, so a row with a wrong mask still reports its realm, and the
// remaining rows still run.
void Check(const Case& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.value);
  Parsed p = ParseExact(c.value);
  EXPECT_EQ(Names(p.schemes), Names(c.schemes));
  EXPECT_EQ(p.realm, c.realm);
}

TEST(AuthChallengeTest, NearMisses) {
  // Where a quoted string ends decides many rows. In the row with the escaped quote, the \"
  // becomes a quote inside the realm, and the string closes at the quote after the second realm=,
  // which gives a", Digest realm= as the realm; the b left over is a word without a comma before
  // it, so it starts no challenge. A word is also no scheme when '=' follows it, even after
  // blanks: "Basic =, Digest" yields Digest alone.
  const Case cases[] = {
      // Several challenges in one value (RFC 7235 section 4.1).
      {"two challenges with parameters", R"(Basic realm="a", Digest realm="b", nonce="x")", B | D,
       "a"},
      {"three challenges without parameters", "Negotiate, NTLM, Basic", G | N | B, ""},
      {"doubled commas between challenges", "Basic,,,Digest", B | D, ""},
      {"parameter after a comma is no challenge", R"(Basic realm="r", charset="UTF-8")", B, "r"},

      // Only a word that starts a challenge names a scheme.
      {"scheme name as Negotiate's token68 data", "Negotiate Basic", G, ""},
      {"scheme name as NTLM's token68 data", "NTLM Digest", N, ""},
      {"several words after a scheme", "Negotiate abc def Basic", G, ""},
      {"word after an unknown scheme", "Newauth NTLM", 0, ""},
      {"token68 data, then a challenge after a comma", R"(NTLM TlRMTVNTUAACAAAA, Basic realm="r")",
       N | B, "r"},
      {"token68 data with padding", "Negotiate YIIBBgYGKwYBBQUCoII=", G, ""},
      {"token68 padding, then a challenge", "Negotiate oYGfMIGc==, NTLM", G | N, ""},
      {"word after a parameter, no comma", R"(Digest realm="r" Basic)", D, "r"},
      {"Digest parameter without '='", R"(Digest realm="r", stale NTLM)", D, "r"},
      {"quoted string where a scheme belongs", R"("x" Basic)", 0, ""},
      {"quoted string item, then a challenge", R"(, "x", Basic)", B, ""},

      // Quoted strings hide what they hold.
      {"comma inside the realm", R"(Basic realm="a, Digest realm=b")", B, "a, Digest realm=b"},
      {"scheme inside a quoted parameter", R"(Newauth title="x, Basic", NTLM)", N, ""},
      {"realm= inside a quoted value", R"(Newauth title="realm=\"inner\"", Basic realm="outer")", B,
       "outer"},
      {"escaped quotes in the realm", R"(Basic realm="say \"hi\"")", B, R"(say "hi")"},
      {"escaped backslash ends the realm", R"(Basic realm="a\\", Digest)", B | D, R"(a\)"},
      {"escaped quote keeps the next challenge inside", R"(Basic realm="a\", Digest realm="b")", B,
       R"(a", Digest realm=)"},
      {"unterminated realm runs to the end", R"(Basic realm="abc)", B, "abc"},
      {"unterminated realm swallows the next challenge", R"(Basic realm="abc, Digest)", B,
       "abc, Digest"},
      {"unterminated parameter hides the realm", R"(Digest nonce="abc, Basic realm="r")", D, ""},
      {"backslash with nothing after it is kept", R"(Basic realm="abc\)", B, R"(abc\)"},

      // Scheme names and "realm" in any case, and only as whole words.
      {"lower-case scheme", R"(basic realm="r")", B, "r"},
      {"upper-case scheme", R"(DIGEST realm="r")", D, "r"},
      {"mixed-case schemes", "nTlM, negotiate", N | G, ""},
      {"upper-case realm", R"(Basic REALM="upper")", B, "upper"},
      {"names that only look like schemes", "Basics, Basi, XBasic, Basic;, Digest-MD5, NTLMv2", 0,
       ""},

      // Empty values and parameters without one.
      {"empty value", "", 0, ""},
      {"blanks only", " \t ", 0, ""},
      {"comma only", ",", 0, ""},
      {"empty realm", R"(Basic realm="")", B, ""},
      {"empty realm, then a realm", R"(Basic realm="", Digest realm="d")", B | D, "d"},
      {"realm without a value", R"(Basic realm=, Digest realm="d")", B | D, "d"},
      {"realm without '='", "Basic realm", B, ""},
      {"'=' without a name", "Basic, =x, Digest", B | D, ""},
      {"scheme name, blank, '=' is a parameter", "Basic =, Digest", D, ""},
      {"realm as a word is not taken", R"(Basic realm=plain, Digest realm="q")", B | D, "q"},
      {"blanks around '='", R"(Basic realm = "spaced")", B, "spaced"},

      // A scheme name where a parameter belongs.
      {"scheme name as a parameter value", "Bearer error=Basic", 0, ""},
      {"scheme names as Digest parameter values", "Digest algorithm=NTLM, qop=Negotiate", D, ""},
      {"scheme name as a quoted parameter value", R"(Newauth title="Basic")", 0, ""},
      {"scheme name as the realm's word value", "Basic realm=Digest", B, ""},
      {"scheme name as a parameter name", "Basic=x, NTLM", N, ""},

      // Leading commas and blanks, the line end.
      {"leading comma", ", Basic", B, ""},
      {"leading commas and blanks", R"( ,, ,Digest realm="d")", D, "d"},
      {"leading tab and line end", "\t\r\n Basic", B, ""},
      {"trailing line end", "Basic realm=\"r\"\r\n", B, "r"},
  };
  for (const Case& c : cases) Check(c);
}

TEST(AuthChallengeTest, RfcExamples) {
  // The mask and the realm are independent: Newauth sets no bit, yet its realm "apps" comes first
  // and is kept over Basic's "simple". Repeating Digest sets the same bit again, the comma in
  // "auth, auth-int" is hidden by its quotes, and the line breaks of a folded value count as
  // blanks between parameters.
  const Case cases[] = {
      {"RFC 7235 section 4.1: the first realm, of a scheme the client does not know",
       R"(Newauth realm="apps", type=1, title="Login to \"apps\"", Basic realm="simple")", B,
       "apps"},
      {"RFC 2617 section 2", R"(Basic realm="WallyWorld")", B, "WallyWorld"},
      {"RFC 7617 section 2.1", R"(Basic realm="foo", charset="UTF-8")", B, "foo"},
      {"RFC 2617 section 3.5, folded lines",
       "Digest\r\n"
       "        realm=\"testrealm@host.com\",\r\n"
       "        qop=\"auth,auth-int\",\r\n"
       "        nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",\r\n"
       "        opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
       D, "testrealm@host.com"},
      {"RFC 7616 section 3.9.1, both challenges in one value",
       "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", "
       "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
       D, "http-auth@example.org"},
  };
  for (const Case& c : cases) Check(c);
}

// A realm past the bound is shortened, not rejected, and its scheme is still reported. The bound
// counts bytes after unescaping: kMaxRealmBytes - 1 letters followed by \" fill it exactly, since
// the two source bytes store one quote, and "tail" is dropped.
TEST(AuthChallengeTest, RealmIsCutAtItsBound) {
  const std::string n(kMaxRealmBytes, 'r');
  const std::string below(kMaxRealmBytes - 1, 'r');
  // Owns its strings, unlike the rows of Case, because these values are put together at run time
  // from the bound.
  struct Row {
    const char* name;
    std::string value;
    unsigned long schemes;
    std::string realm;
  } rows[] = {
      {"n - 1 bytes", "Basic realm=\"" + below + "\"", B, below},
      {"n bytes", "Basic realm=\"" + n + "\"", B, n},
      {"n + 1 bytes", "Basic realm=\"" + n + "s\"", B, n},
      {"an escape as the n-th byte", "Basic realm=\"" + below + "\\\"tail\"", B, below + "\""},
      {"an escape as the n + 1-th byte", "Basic realm=\"" + n + "\\\"tail\"", B, n},
      {"unterminated, n + 1 bytes", "Basic realm=\"" + n + "s", B, n},
      // The rest of a cut realm is still skipped as a quoted string.
      {"a challenge after a cut realm",
       "Basic realm=\"" + n + std::string(300, 'x') + ", Basic\", Digest", B | D, n},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Parsed p = ParseExact(r.value);
    EXPECT_EQ(Names(p.schemes), Names(r.schemes));
    EXPECT_EQ(p.realm, r.realm);
  }
}

// The client calls the parser once per WWW-Authenticate or Proxy-Authenticate line of a block.
TEST(AuthChallengeTest, LinesOfOneBlockAddUp) {
  // Neither variable is reset between the calls below, so the three lines build up one result.
  unsigned long schemes = 0;
  std::string realm;
  const char* lines[] = {
      // RFC 7616 section 3.9.1 sends its two challenges as two lines.
      "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=SHA-256, "
      "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"",
      "NTLM",
      "Basic realm=\"second\"",
  };
  // The first line supplies the realm, the second has none, and the third must add its Basic bit
  // without replacing that realm by "second". strlen leaves the terminator out of the value.
  for (const char* line : lines) ParseChallenge(line, strlen(line), &schemes, &realm);
  EXPECT_EQ(Names(schemes), Names(D | N | B));
  EXPECT_EQ(realm, "http-auth@example.org");

  // Bits already there stay, whatever they are; a realm already there is kept.
  Parsed p = ParseExact(R"(Basic realm="new")", N | 0x100, "kept");
  // The number itself is compared, since Names would fold any bit it does not know into "other".
  EXPECT_EQ(p.schemes, N | 0x100 | B);
  EXPECT_EQ(p.realm, "kept");
  // An empty realm is no realm: the next line's realm fills it.
  p = ParseExact(R"(Basic realm="new")", 0, "");
  EXPECT_EQ(p.realm, "new");
}

// Only n bytes are the value: the bytes after it (another header, a terminator or none) are
// never read.
TEST(AuthChallengeTest, ReadsOnlyTheGivenBytes) {
  // n is how many bytes of text belong to the value. In the realm rows, Basic realm=" takes 13
  // bytes, so 15 leaves ab, 16 leaves ab and a lone backslash that is kept as it stands, and 12
  // ends right after the '='.
  struct Row {
    const char* name;
    const char* text;
    size_t n;
    unsigned long schemes;
    const char* realm;
  } rows[] = {
      {"no bytes", "Basic", 0, 0, ""},
      {"a scheme cut short", "Basic", 3, 0, ""},
      {"a whole word, then more text", "NTLMX", 4, N, ""},
      {"a realm cut short", R"(Basic realm="abcdef")", 15, B, "ab"},
      {"an escape cut short", R"(Basic realm="ab\"cd")", 16, B, R"(ab\)"},
      {"cut after the realm's '='", R"(Basic realm="x")", 12, B, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Just the first n bytes are copied, so the rest of the text is not in the parser's buffer,
    // and a read at index n would leave the allocation.
    Parsed p = ParseExact(std::string(r.text, r.n));
    EXPECT_EQ(Names(p.schemes), Names(r.schemes));
    EXPECT_EQ(p.realm, r.realm);
  }
}

}  // namespace
}  // namespace sechttp::hostrt
