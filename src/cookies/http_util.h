// CHTTPUtil: the cookie engine's data-less utilities. HTTP dates (the three forms servers send,
// taken as Greenwich time) become Qdate values; the current time comes from the host's clock
// (which tests may set) or the system clock; StripLeadWSpace and PrintCookieInfo serve the
// Set-Cookie parser and the cookie store. Also here: masking of cookie texts for trace and log
// lines, and the release of blocks that held cookie values.
//
// Thread-safe: every operation is reentrant and keeps no state of its own (the clock is the
// host's, so every copy of the engine in a process reads the same one). CCookie and CCookieTree
// derive from CHTTPUtil.
#ifndef SECHTTP_COOKIES_HTTP_UTIL_H_
#define SECHTTP_COOKIES_HTTP_UTIL_H_

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "host/host_abi.h"

class CCookie;

// Seconds since 1904-01-01 00:00:00 Greenwich time, without leap seconds; 0 means no date.
typedef uint32_t Qdate;

namespace sechttp {

// 2037-12-31 23:59:59: the last second the date operations produce (the years are 1904 to 2037).
inline constexpr Qdate kQdateMax = 4228761599u;
// 1970-01-01 00:00:00 as a Qdate: POSIX time plus this is the Qdate (within 1904 to 2037).
inline constexpr Qdate kQdatePosixEpoch = 2082844800u;
// First and last year a Qdate covers.
inline constexpr uint16_t kQdateFirstYear = 1904;
inline constexpr uint16_t kQdateLastYear = 2037;

// Kind of text MaskCookieText is given.
enum class CookieMask {
  kNameValue,   // one name=value: everything after the first '=' is masked
  kCookieList,  // the value of a Cookie header: every token's value is masked
  kSetCookie,   // one Set-Cookie value: the cookie's value and unknown attribute values masked
  kHeaderText,  // header lines: after a "Set-Cookie:" name as kSetCookie; every other line, all
                // of it whatever stands before a ':', as kCookieList
};

// Room MaskedCookieText keeps inside itself before it takes memory from the heap.
inline constexpr size_t kMaskInlineSize = 256;

// A cookie text with every cookie value replaced by "<N bytes>", for trace and log lines: names,
// paths, domains and expiry stay readable, values never appear (SID=abc123 becomes
// SID=<6 bytes>). A text that is not a cookie token (no '=') counts as a value in kCookieList
// and kNameValue. Never fails: when memory runs out the text is cut short, never shown unmasked.
// Owns: its buffer. Not copyable.
class MaskedCookieText {
 public:
  MaskedCookieText(const unsigned char* text, CookieMask kind) noexcept;
  MaskedCookieText(const char* text, CookieMask kind) noexcept
      : MaskedCookieText(reinterpret_cast<const unsigned char*>(text), kind) {}
  ~MaskedCookieText();
  MaskedCookieText(const MaskedCookieText&) = delete;
  MaskedCookieText& operator=(const MaskedCookieText&) = delete;

  // The masked text; "(null)" for a null input. Valid while this object lives.
  const char* c_str() const { return text_; }

 private:
  void Append(const char* s, size_t n) noexcept;
  void AppendMasked(size_t valueLen) noexcept;
  void MaskToken(const unsigned char* tok, size_t len, bool keepAttrs, bool* held) noexcept;
  void MaskList(const unsigned char* s, size_t len, CookieMask kind) noexcept;
  void MaskHeaderLine(const unsigned char* line, size_t len) noexcept;

  char inline_[kMaskInlineSize];
  char* text_;      // inline_ or a heap block
  size_t len_;      // characters in text_
  size_t cap_;      // capacity of text_, terminator included
  bool truncated_;  // memory ran out: nothing more is appended
};

// Releases p, a block of the host heap (QosHeapAlloc(nullptr, ...)) that held a cookie value or
// a copy of Set-Cookie text: its first n bytes are cleared with explicit_bzero first, a clearing
// the compiler may not drop as a dead store, so the value does not outlive its user in freed
// memory. Nothing for null. Thread-safe.
void FreeSecret(void* p, size_t n) noexcept;

// Test seam: called by FreeSecret with every block it clears, after the clearing and before the
// release, while the bytes can still be read. Null (the default) calls nothing. Thread-safe;
// the observer itself must be.
using SecretWipeObserver = void (*)(const void* p, size_t n);
void SetSecretWipeObserverForTesting(SecretWipeObserver observer) noexcept;

}  // namespace sechttp

// A broken-down date: between text or system time and Qdate.
struct ExpDate {
  uint16_t year;    // full year, as 1994
  uint8_t month;    // 1 (January) to 12; 0 when the name was not recognised
  uint8_t day;      // from 1
  uint8_t hour;     // 0 to 23
  uint8_t minute;   // 0 to 59
  uint8_t second;   // 0 to 59
  uint8_t weekday;  // 0 (Sunday) to 6; set only by structTmToExp
};

class CHTTPUtil {
 public:
  // Month names indexed from 1 ("???" at 0), month lengths, weekday names (0 Sunday).
  static const char* const monNameAry[13];
  static const uint8_t monDaysAry[13];
  static const uint8_t monLeapAry[13];
  static const char* const dayNameAry[7];

  // ---- Dates ----------------------------------------------------------------------------------
  // `gsv` only chooses the locale handed to locStrneq when month names are compared; null allowed.

  // 1 and *outDate set when dateText is a valid date in one of the three forms (chosen by its
  // fourth character); 0 with *outDate untouched otherwise (null arguments included).
  static uint8_t DateFromStrGmt(GsvRec* gsv, const unsigned char* dateText, Qdate* outDate);
  // As DateFromStrGmt, for a cookie's expires attribute: a well-formed date after 2037 gives
  // kQdateMax instead of failing.
  static uint8_t ExpiresFromStrGmt(GsvRec* gsv, const unsigned char* dateText, Qdate* outDate);
  // The form parsers: 1 when the text has the form's length and every separator and digit of
  // the form stands in its place (fields are not range checked; validDate decides), else 0. An
  // RFC 850 two-digit year yy is 19yy from 70 on, else 20yy (RFC 6265 section 5.1.1).
  static uint8_t parseRFC822date(GsvRec* gsv, const unsigned char* dateText, ExpDate* expDate);
  static uint8_t parseRFC850date(GsvRec* gsv, const unsigned char* dateText, ExpDate* expDate);
  static uint8_t parseAsctimeDate(GsvRec* gsv, const unsigned char* dateText, ExpDate* expDate);
  // Month number 1 to 12 of the three characters at text; 0 when none matches (or text null).
  static uint8_t monthFromTri(GsvRec* gsv, const unsigned char* text);
  // Value of up to `count` leading decimal digits (0 when count < 1 or no digit leads).
  static uint16_t digitsVal(const unsigned char* text, int16_t count);
  // 1 when every field is in range (years 1904 to 2037).
  static uint8_t validDate(const ExpDate& expDate);
  // The Qdate of a date that passes validDate.
  static Qdate expToQdate(const ExpDate& expDate);
  // 0 when either pointer is null (nothing written), else 1.
  static uint8_t structTmToExp(const struct tm* tm, ExpDate* expDate);
  // The current time as a Qdate, from the host's clock (QHostTimeNow) or, without one, the
  // system's; 0 when it cannot be had or lies outside 1904 to 2037.
  static Qdate DateNow();

  // ---- Texts and trace ------------------------------------------------------------------------

  // First character of text that is not a space (tabs and line ends are not skipped); the
  // terminator when the text is empty or all spaces; null for null.
  static unsigned char* StripLeadWSpace(unsigned char* text);
  static const unsigned char* StripLeadWSpace(const unsigned char* text);
  // Traces the fields of one cookie ("Cookie Info", path, domain, name with the value masked,
  // "Cookie is secure"), class 64, log level 2. Nothing for a null cookie. Does not test the
  // trace condition: its caller does.
  static void PrintCookieInfo(AppDataStruct* app, const CCookie* cookie);
};

#endif  // SECHTTP_COOKIES_HTTP_UTIL_H_
