// HTTP dates. Three forms are accepted (RFC 7231 section 7.1.1.1), all taken as Greenwich time
// whatever zone they name:
//   RFC 1123 (fixed length, 29 characters)  Sun, 06 Nov 1994 08:49:37 GMT
//                                            (or Thu, 01-Jan-1970 00:00:00 GMT: '-' at both places)
//   RFC 850 (the old Usenet form)           Sunday, 06-Nov-94 08:49:37 GMT
//                                            (or a four-digit year: Sunday, 06-Nov-1994 ...)
//   asctime (24 characters)                 Sun Nov  6 08:49:37 1994
// The fourth character picks the form (',' RFC 1123, ' ' asctime, anything else RFC 850). Each
// form is read at fixed positions, and only when every separator stands where the form has it
// (the blanks, the time's ':', the date's blanks or '-') and every number field is digits: a
// text whose fields stand elsewhere is rejected rather than read with shifted fields. An RFC 850
// text is as long, from its ',', as the form with a two-digit or with a four-digit year. The
// zone (three characters in both forms that carry one) is not read. Anything else is rejected:
// no other form is tried. Fields are then range checked.
#include <ctype.h>
#include <string.h>
#include <time.h>

#include "cookies/http_util.h"
#include "host/host_services.h"
#include "qos/qos_str.h"

// A host without a clock of its own need not offer one: imported weakly, its address is null
// then and the system clock answers.
#pragma weak QHostTimeNow

using sechttp::kQdateFirstYear;
using sechttp::kQdateLastYear;

const char* const CHTTPUtil::monNameAry[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const uint8_t CHTTPUtil::monDaysAry[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const uint8_t CHTTPUtil::monLeapAry[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char* const CHTTPUtil::dayNameAry[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

// Exact lengths of the two fixed-length forms, and of the RFC 850 text from its ',' with a
// two-digit year (", 06-Nov-94 08:49:37 GMT") and with a four-digit one.
constexpr size_t kRfc1123Len = 29;
constexpr size_t kAsctimeLen = 24;
constexpr size_t kRfc850ShortTail = 24;
constexpr size_t kRfc850LongTail = 26;
// A two-digit year below this is 20yy, from it on 19yy (RFC 6265 section 5.1.1: 70 to 99 add
// 1900, 0 to 69 add 2000).
constexpr uint16_t kTwoDigitYearPivot = 70;
// Seconds of a non-leap year and of a day.
constexpr uint32_t kSecondsPerYear = 31536000u;
constexpr uint32_t kSecondsPerDay = 86400u;

// Days before the first of each month in a non-leap year (the running sum of monDaysAry).
constexpr uint16_t kDaysBeforeMonth[13] = {0,   0,   31,  59,  90,  120, 151,
                                           181, 212, 243, 273, 304, 334};

inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Two digits at t: digitsVal(t, 2) without its loop in the common case (both are digits); the
// rest goes the slow way.
inline uint16_t TwoDigits(const unsigned char* t) {
  if (IsDigit(t[0]) && IsDigit(t[1]))
    return static_cast<uint16_t>((t[0] - '0') * 10 + (t[1] - '0'));
  return CHTTPUtil::digitsVal(t, 2);
}

void* LocaleOfGsv(GsvRec* gsv) {
  return gsv != nullptr && gsv->locale != nullptr ? gsv->locale->handle : nullptr;
}

// True when the n characters at t are all decimal digits.
bool AllDigits(const unsigned char* t, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(t[i])) return false;
  }
  return true;
}

// True when a time "hh:mm:ss" stands at t: two digits, ':', two digits, ':', two digits.
// REQUIRES: eight characters lie inside the text.
bool TimeAt(const unsigned char* t) {
  return AllDigits(t, 2) && t[2] == ':' && AllDigits(t + 3, 2) && t[5] == ':' &&
         AllDigits(t + 6, 2);
}

// Reads the fields shared by all forms. REQUIRES: TimeAt(t + hourAt).
void ReadTime(const unsigned char* t, size_t hourAt, ExpDate* e) {
  e->hour = static_cast<uint8_t>(TwoDigits(t + hourAt));
  e->minute = static_cast<uint8_t>(TwoDigits(t + hourAt + 3));
  e->second = static_cast<uint8_t>(TwoDigits(t + hourAt + 6));
}

bool IsGregorianLeap(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month of the three characters at t, 0 for none. Month names are ASCII and compared
// exactly, letter case included: what monthFromTri's locStrneq answers for them in any locale.
// The parsers compare the bytes here, which keeps a host call off the per-date path.
uint8_t MonthOf(const unsigned char* t) {
  const unsigned char* name;
  uint8_t m;
  switch (t[0]) {
    case 'J':
      if (t[1] == 'a') {
        m = 1;
      } else if (t[1] == 'u') {
        m = t[2] == 'n' ? 6 : 7;
      } else {
        return 0;
      }
      break;
    case 'F':
      m = 2;
      break;
    case 'M':
      m = t[2] == 'r' ? 3 : 5;
      break;
    case 'A':
      m = t[1] == 'p' ? 4 : 8;
      break;
    case 'S':
      m = 9;
      break;
    case 'O':
      m = 10;
      break;
    case 'N':
      m = 11;
      break;
    case 'D':
      m = 12;
      break;
    default:
      return 0;
  }
  name = reinterpret_cast<const unsigned char*>(CHTTPUtil::monNameAry[m]);
  return (t[1] == name[1] && t[2] == name[2]) ? m : 0;
}

// The form parsers on a text of known length: the length and every separator first, then the
// fields.
//
//   0         1         2
//   01234567890123456789012345678
//   Sun, 06 Nov 1994 08:49:37 GMT
//   Thu, 01-Jan-1970 00:00:00 GMT
uint8_t ParseRfc1123(GsvRec* /*gsv*/, const unsigned char* t, size_t len, ExpDate* e) {
  if (len != kRfc1123Len) return 0;
  // Day, month and year stand apart by blanks, or by '-' at both places.
  const unsigned char dateSep = t[7];
  if (t[4] != ' ' || (dateSep != ' ' && dateSep != '-') || t[11] != dateSep || t[16] != ' ' ||
      t[25] != ' ') {
    return 0;
  }
  if (!AllDigits(t + 5, 2) || !AllDigits(t + 12, 4) || !TimeAt(t + 17)) return 0;
  e->day = static_cast<uint8_t>(TwoDigits(t + 5));
  e->month = MonthOf(t + 8);
  e->year = CHTTPUtil::digitsVal(t + 12, 4);
  ReadTime(t, 17, e);
  return 1;
}

//   0         1         2
//   012345678901234567890123
//   Sun Nov  6 08:49:37 1994
uint8_t ParseAsctime(GsvRec* /*gsv*/, const unsigned char* t, size_t len, ExpDate* e) {
  if (len != kAsctimeLen) return 0;
  if (t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[19] != ' ') return 0;
  // The day is two digits, or a blank and one digit.
  const bool padded = t[8] == ' ';
  if (!(padded ? IsDigit(t[9]) : AllDigits(t + 8, 2))) return 0;
  if (!TimeAt(t + 11) || !AllDigits(t + 20, 4)) return 0;
  e->day = static_cast<uint8_t>(padded ? t[9] - '0' : TwoDigits(t + 8));
  e->month = MonthOf(t + 4);
  e->year = CHTTPUtil::digitsVal(t + 20, 4);
  ReadTime(t, 11, e);
  return 1;
}

// From the ',' (c); k is 2 with a four-digit year:
//   0         1         2
//   012345678901234567890123
//   , 06-Nov-94 08:49:37 GMT
//   , 06-Nov-1994 08:49:37 GMT
uint8_t ParseRfc850(GsvRec* /*gsv*/, const unsigned char* t, size_t len, ExpDate* e) {
  const unsigned char* comma = static_cast<const unsigned char*>(memchr(t, ',', len));
  if (comma == nullptr) return 0;
  const size_t tail = len - static_cast<size_t>(comma - t);
  if (tail != kRfc850ShortTail && tail != kRfc850LongTail) return 0;
  const unsigned char* f = comma;
  const size_t k = tail == kRfc850LongTail ? 2 : 0;
  if (f[1] != ' ' || f[4] != '-' || f[8] != '-' || f[11 + k] != ' ' || f[20 + k] != ' ') {
    return 0;
  }
  if (!AllDigits(f + 2, 2) || !AllDigits(f + 9, 2 + k) || !TimeAt(f + 12 + k)) return 0;
  e->day = static_cast<uint8_t>(TwoDigits(f + 2));
  e->month = MonthOf(f + 5);
  if (k != 0) {
    e->year = CHTTPUtil::digitsVal(f + 9, 4);
  } else {
    const uint16_t yy = TwoDigits(f + 9);
    e->year = static_cast<uint16_t>(yy + (yy < kTwoDigitYearPivot ? 2000 : 1900));
  }
  ReadTime(f, 12 + k, e);
  return 1;
}

// Form selection and parse shared by DateFromStrGmt and ExpiresFromStrGmt.
uint8_t ParseAnyForm(GsvRec* gsv, const unsigned char* text, ExpDate* e) {
  if (text == nullptr) return 0;
  const size_t len = strlen(reinterpret_cast<const char*>(text));
  if (len < 4) return 0;
  switch (text[3]) {
    case ',':
      return ParseRfc1123(gsv, text, len, e);
    case ' ':
      return ParseAsctime(gsv, text, len, e);
    default:
      return ParseRfc850(gsv, text, len, e);
  }
}

}  // namespace

uint16_t CHTTPUtil::digitsVal(const unsigned char* text, int16_t count) {
  if (text == nullptr || count < 1) return 0;
  uint16_t value = 0;
  // isdigit accepts exactly '0' to '9' in every locale; the range test saves its call.
  for (int i = 0; i < count && IsDigit(text[i]); ++i) {
    value = static_cast<uint16_t>(value * 10 + (text[i] - '0'));
  }
  return value;
}

uint8_t CHTTPUtil::monthFromTri(GsvRec* gsv, const unsigned char* text) {
  if (text == nullptr) return 0;
  // The comparison is exact (letter case included), so only the entries sharing the first
  // letter can match; they are asked in table order, the others are not asked.
  static const uint8_t kByFirst[][4] = {
      {'J', 1, 6, 7}, {'F', 2, 0, 0},  {'M', 3, 5, 0},  {'A', 4, 8, 0},
      {'S', 9, 0, 0}, {'O', 10, 0, 0}, {'N', 11, 0, 0}, {'D', 12, 0, 0},
  };
  void* loc = LocaleOfGsv(gsv);
  for (const auto& row : kByFirst) {
    if (row[0] != text[0]) continue;
    for (int j = 1; j < 4 && row[j] != 0; ++j) {
      const unsigned char* name = reinterpret_cast<const unsigned char*>(monNameAry[row[j]]);
      if (locStrneq(loc, text, name, 3) != 0) return row[j];
    }
    return 0;
  }
  return 0;
}

uint8_t CHTTPUtil::parseRFC822date(GsvRec* gsv, const unsigned char* t, ExpDate* e) {
  if (t == nullptr || e == nullptr) return 0;
  return ParseRfc1123(gsv, t, strlen(reinterpret_cast<const char*>(t)), e);
}

uint8_t CHTTPUtil::parseAsctimeDate(GsvRec* gsv, const unsigned char* t, ExpDate* e) {
  if (t == nullptr || e == nullptr) return 0;
  return ParseAsctime(gsv, t, strlen(reinterpret_cast<const char*>(t)), e);
}

uint8_t CHTTPUtil::parseRFC850date(GsvRec* gsv, const unsigned char* t, ExpDate* e) {
  if (t == nullptr || e == nullptr) return 0;
  return ParseRfc850(gsv, t, strlen(reinterpret_cast<const char*>(t)), e);
}

uint8_t CHTTPUtil::validDate(const ExpDate& e) {
  if (e.year < kQdateFirstYear || e.year > kQdateLastYear) return 0;
  if (e.month < 1 || e.month > 12) return 0;
  const uint8_t monthLen = (e.year % 4 == 0) ? monLeapAry[e.month] : monDaysAry[e.month];
  if (e.day < 1 || e.day > monthLen) return 0;
  return e.hour <= 23 && e.minute <= 59 && e.second <= 59;
}

Qdate CHTTPUtil::expToQdate(const ExpDate& e) {
  const uint32_t y = e.year - 1900u;
  uint32_t days = (e.month <= 2) ? (y - 1) / 4 : y / 4;
  days += kDaysBeforeMonth[e.month];  // the sum of monDaysAry[1 .. month - 1]
  days += e.day - 1u;
  return (y - 4) * kSecondsPerYear + days * kSecondsPerDay + e.hour * 3600u + e.minute * 60u +
         e.second;
}

uint8_t CHTTPUtil::DateFromStrGmt(GsvRec* gsv, const unsigned char* dateText, Qdate* outDate) {
  if (outDate == nullptr) return 0;
  ExpDate e = {};
  if (!ParseAnyForm(gsv, dateText, &e) || !validDate(e)) return 0;
  *outDate = expToQdate(e);
  return 1;
}

uint8_t CHTTPUtil::ExpiresFromStrGmt(GsvRec* gsv, const unsigned char* dateText, Qdate* outDate) {
  if (outDate == nullptr) return 0;
  ExpDate e = {};
  if (!ParseAnyForm(gsv, dateText, &e)) return 0;
  if (validDate(e)) {
    *outDate = expToQdate(e);
    return 1;
  }
  // A session that "never" ends is commonly sent as year 9999: past the last date a Qdate can
  // hold, so it expires at that last second instead of being refused.
  if (e.year <= kQdateLastYear || e.month < 1 || e.month > 12) return 0;
  const uint8_t monthLen = IsGregorianLeap(e.year) ? monLeapAry[e.month] : monDaysAry[e.month];
  if (e.day < 1 || e.day > monthLen || e.hour > 23 || e.minute > 59 || e.second > 59) return 0;
  *outDate = sechttp::kQdateMax;
  return 1;
}

uint8_t CHTTPUtil::structTmToExp(const struct tm* tm, ExpDate* e) {
  if (tm == nullptr || e == nullptr) return 0;
  e->year = static_cast<uint16_t>(tm->tm_year + 1900);
  e->month = static_cast<uint8_t>(tm->tm_mon + 1);
  e->day = static_cast<uint8_t>(tm->tm_mday);
  e->hour = static_cast<uint8_t>(tm->tm_hour);
  e->minute = static_cast<uint8_t>(tm->tm_min);
  e->second = static_cast<uint8_t>(tm->tm_sec);
  e->weekday = static_cast<uint8_t>(tm->tm_wday);
  return 1;
}

Qdate CHTTPUtil::DateNow() {
  time_t now;
  if (&QHostTimeNow != nullptr) {
    int64_t t = QHostTimeNow();
    if (t == -1 || static_cast<int64_t>(static_cast<time_t>(t)) != t) return 0;
    now = static_cast<time_t>(t);
  } else {
    now = time(nullptr);
  }
  if (now == static_cast<time_t>(-1)) return 0;
  struct tm broken;
  if (gmtime_r(&now, &broken) == nullptr) return 0;
  ExpDate e = {};
  if (!structTmToExp(&broken, &e) || !validDate(e)) return 0;
  return expToQdate(e);
}
