// Fuzzes the HTTP date parser with texts of any length, each in a block of exactly its size so
// that a read past the terminator is caught.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cookies/http_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char* text = static_cast<unsigned char*>(malloc(size + 1));
  if (text == nullptr) return 0;
  memcpy(text, data, size);
  text[size] = '\0';
  Qdate a = 0;
  Qdate b = 0;
  uint8_t ok = CHTTPUtil::DateFromStrGmt(nullptr, text, &a);
  uint8_t okExpiry = CHTTPUtil::ExpiresFromStrGmt(nullptr, text, &b);
  // Whatever the date parser accepts, the expiry parser accepts with the same value.
  if (ok && (!okExpiry || a != b)) abort();
  if (ok && a > sechttp::kQdateMax) abort();
  // Only the forms' lengths are read: 29 (RFC 1123), 24 (asctime), or 24 or 26 from the first
  // ',' (RFC 850).
  if (okExpiry) {
    const char* t = reinterpret_cast<const char*>(text);
    const size_t len = strlen(t);
    const char* comma = strchr(t, ',');
    const size_t tail = comma != nullptr ? len - static_cast<size_t>(comma - t) : 0;
    if (len != 29 && len != 24 && tail != 24 && tail != 26) abort();
  }
  free(text);
  return 0;
}
