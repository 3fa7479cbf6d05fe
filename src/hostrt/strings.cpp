// Locale-aware string services of the host runtime. This runtime offers only the "C" locale:
// the locale handles are accepted and not consulted, letters are ASCII letters and every other
// byte compares as itself.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "host/host_services.h"

namespace {

constexpr std::array<unsigned char, 256> MakeLowerTable() {
  std::array<unsigned char, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + ('a' - 'A') : i);
  }
  return t;
}

constexpr std::array<unsigned char, 256> kLower = MakeLowerTable();

unsigned char Lower(char c) { return kLower[static_cast<unsigned char>(c)]; }

bool IsAsciiLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace

extern "C" {

int16_t locStrneq(void* /*loc*/, const unsigned char* a, const unsigned char* b, int n) {
  if (n <= 0 || a == b) return 1;
  if (a == nullptr || b == nullptr) return 0;
  return strncmp(reinterpret_cast<const char*>(a), reinterpret_cast<const char*>(b),
                 static_cast<size_t>(n)) == 0
             ? 1
             : 0;
}

int16_t locStrnicmp(QLocaleRec* /*locRec*/, const unsigned char* a, const unsigned char* b, int n) {
  if (n <= 0 || a == b) return 0;
  if (a == nullptr) return -1;
  if (b == nullptr) return 1;
  for (int i = 0; i < n; ++i) {
    const int ca = kLower[a[i]];
    const int cb = kLower[b[i]];
    if (ca != cb) return static_cast<int16_t>(ca - cb);
    if (ca == 0) break;
  }
  return 0;
}

unsigned char* locStrcat(void* /*loc*/, unsigned char* dst, const unsigned char* src) {
  if (dst == nullptr || src == nullptr) return dst;
  return reinterpret_cast<unsigned char*>(
      strcat(reinterpret_cast<char*>(dst), reinterpret_cast<const char*>(src)));
}

unsigned char* locStrrchr(void* /*loc*/, const unsigned char* s, int c) {
  if (s == nullptr) return nullptr;
  return reinterpret_cast<unsigned char*>(
      const_cast<char*>(strrchr(reinterpret_cast<const char*>(s), c)));
}

// The va_list form behind STR_sprintf. Not a service of the module's interface (the module
// formats its own texts), so it is this file's alone.
static int STR_vsprintf(GsvRec* /*gsv*/, char* buf, int size, const char* format, va_list args) {
  if (buf == nullptr || size <= 0) return 0;
  if (format == nullptr) {
    buf[0] = '\0';
    return 0;
  }
  const int n = vsnprintf(buf, static_cast<size_t>(size), format, args);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  return n < size ? n : size - 1;
}

int STR_sprintf(GsvRec* gsv, char* buf, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = STR_vsprintf(gsv, buf, size, format, args);
  va_end(args);
  return n;
}

// Every delimiter ends a token, so adjacent delimiters give an empty token between them and a
// text ending in a delimiter gives a last, empty token: the Set-Cookie parser relies on seeing
// exactly the fields that were written, empty ones included.
char* STR_strtok(void* /*reserved*/, char** cursor, const char* delimiters) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char* token = *cursor;
  char* end = delimiters != nullptr ? strpbrk(token, delimiters) : nullptr;
  if (end == nullptr) {
    *cursor = nullptr;
  } else {
    *end = '\0';
    *cursor = end + 1;
  }
  return token;
}

char* Tolower(char* s) {
  if (s == nullptr) return nullptr;
  for (char* p = s; *p != '\0'; ++p) *p = static_cast<char>(Lower(*p));
  return s;
}

// Scans for the pattern's first byte in either case with strpbrk (vectorised in the C library),
// then compares the rest through the folding table. Set-Cookie scanning runs this over every
// response header block, so the common case is one library scan per candidate position.
char* QosStrStrICase(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  if (pattern[0] == '\0') return const_cast<char*>(text);
  const unsigned char first = kLower[static_cast<unsigned char>(pattern[0])];
  char firstSet[3] = {static_cast<char>(first), '\0', '\0'};
  if (IsAsciiLetter(first)) firstSet[1] = static_cast<char>(first - ('a' - 'A'));
  const char* t = text;
  while ((t = strpbrk(t, firstSet)) != nullptr) {
    size_t i = 1;
    while (pattern[i] != '\0' && Lower(t[i]) == Lower(pattern[i])) ++i;
    if (pattern[i] == '\0') return const_cast<char*>(t);
    if (t[i] == '\0') return nullptr;  // the text ends inside the pattern: no later match
    ++t;
  }
  return nullptr;
}

}  // extern "C"
