#include "qos/qos_str.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>

namespace {

// Narrowing keeps the low 16 bits (two's complement), as the 16-bit interfaces always did.
int16_t Narrow(int v) { return static_cast<int16_t>(v); }

size_t NarrowCount(int n) { return static_cast<size_t>(static_cast<int16_t>(n)); }

// The Pearson permutation: T[0] = 166, T[i+1] = (109 * T[i] + 57) mod 256. 109 = 1 mod 4 and 57
// is odd, so the linear congruential sequence has the full period 256 and T is a permutation.
constexpr std::array<uint8_t, 256> MakePearsonTable() {
  std::array<uint8_t, 256> t{};
  unsigned v = 166;
  for (auto& e : t) {
    e = static_cast<uint8_t>(v);
    v = (109 * v + 57) % 256;
  }
  return t;
}

constexpr std::array<uint8_t, 256> kPearson = MakePearsonTable();
static_assert(kPearson[0] == 166 && kPearson[1] == 231 && kPearson[7] == 57, "Pearson table");

bool IsStripped(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

int16_t QosStrCmp(const char* a, const char* b) { return Narrow(strcmp(a, b)); }

int16_t QosStrCmpN(const char* a, const char* b, int n) {
  return Narrow(strncmp(a, b, NarrowCount(n)));
}

int16_t QosStrCaseCmp(const char* a, const char* b) { return Narrow(strcasecmp(a, b)); }

int16_t QosStrCaseCmpN(const char* a, const char* b, int n) {
  return Narrow(strncasecmp(a, b, NarrowCount(n)));
}

int QosStrLen(const char* s) { return s == nullptr ? 0 : static_cast<int>(strlen(s)); }

char* QosStrCpy(char* dst, const char* src) { return strcpy(dst, src); }

char* QosStrNCpy(char* dst, const char* src, int n) {
  const int16_t size = static_cast<int16_t>(n);
  if (size <= 0) return dst;
  strncpy(dst, src, static_cast<size_t>(size) - 1);
  dst[size - 1] = '\0';
  return dst;
}

char* QosStrCat(char* dst, const char* src) { return strcat(dst, src); }

char* QosStrToLower(char* s) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(s); *p != 0; ++p) {
    if (isupper(*p)) *p = static_cast<unsigned char>(tolower(*p));
  }
  return s;
}

long QosStrToInt(const char* s) { return atol(s); }

char* QosStrGetEnv(const char* name) { return getenv(name); }

int16_t QosStrPutEnv(char* s) { return Narrow(putenv(s)); }

char* QosStrStr(const char* text, const char* pattern) {
  return const_cast<char*>(strstr(text, pattern));
}

void QosMemMove(void* dst, const void* src, int n) {
  // memmove gives exactly the result of copying upwards when dst is below src and downwards
  // otherwise, which is what overlapping callers rely on.
  if (dst == src || n <= 0) return;
  memmove(dst, src, static_cast<size_t>(n));
}

int QosStrToIntEx(const char* s, int* out) {
  if (s == nullptr) return -2;
  // "%d" skips white space first; a text that ends there is end of input, not a failed
  // conversion, and has always been answered with 0 and a value of 0.
  const char* p = s;
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  if (out == nullptr) return -2;
  if (*p == '\0') {
    *out = 0;
    return 0;
  }
  // strtol instead of sscanf: an out-of-range "%d" conversion is undefined and would hand back
  // an arbitrary number; here it is refused like any other text that is not an int.
  char* end = nullptr;
  errno = 0;
  const long v = strtol(p, &end, 10);
  if (end == p || errno == ERANGE) return -2;
#if LONG_MAX > INT_MAX
  if (v < INT_MIN || v > INT_MAX) return -2;
#endif
  *out = static_cast<int>(v);
  return 0;
}

void QosStrStripWhite(char** text, short* len) {
  if (text == nullptr || len == nullptr || *text == nullptr || *len <= 0) return;
  char* p = *text;
  short n = *len;
  while (n > 0 && IsStripped(*p)) {
    ++p;
    --n;
  }
  while (n > 0 && IsStripped(p[n - 1])) --n;
  *text = p;
  *len = n;
}

int16_t QosStrHash(const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s != nullptr ? s : "");
  unsigned h1 = 0;
  unsigned h2 = (static_cast<unsigned>(toupper(p[0])) + 1) & 0xFF;
  for (; *p != 0; ++p) {
    const unsigned u = static_cast<unsigned>(toupper(*p)) & 0xFF;
    h1 = kPearson[h1 ^ u];
    h2 = kPearson[h2 ^ u];
  }
  return static_cast<int16_t>(static_cast<uint16_t>(h1 * 256 + h2));
}
