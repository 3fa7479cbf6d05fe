// HTTP dates. Three forms are accepted, all taken as Greenwich time whatever zone they name:
//   RFC 1123 (fixed length, 29 characters)  Sun, 06 Nov 1994 08:49:37 GMT
//   RFC 850 (the old Usenet form)           Sunday, 06-Nov-94 08:49:37 GMT
//   asctime (24 characters)                 Sun Nov  6 08:49:37 1994
// The fourth character picks the form (',' RFC 1123, ' ' asctime, anything else RFC 850); the
// fields are read at fixed positions, then range checked. Anything else is rejected: no other
// form is tried, and a text whose fields would lie beyond its end fails.
#include <ctype.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "host/host_services.h"
#include "http/http_util.h"
#include "qos/qos_str.h"

using sechttp::kQdateFirstYear;
using sechttp::kQdateLastYear;

const char* const CHTTPUtil::monNameAry[13] = {"???", "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const uint8_t CHTTPUtil::monDaysAry[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const uint8_t CHTTPUtil::monLeapAry[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char* const CHTTPUtil::dayNameAry[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

namespace {

// Exact lengths of the two fixed-length forms, and the RFC 850 tail (from its ',') that carries
// a four-digit year.
constexpr int kRfc1123Len = 29;
constexpr int kAsctimeLen = 24;
constexpr int kRfc850LongTail = 26;
// Seconds of a non-leap year and of a day.
constexpr uint32_t kSecondsPerYear = 31536000u;
constexpr uint32_t kSecondsPerDay = 86400u;

std::atomic<sechttp::QdateClockFn> gTestClock{nullptr};

void* LocaleOfGsv(GsvRec* gsv) {
  return gsv != nullptr && gsv->locale != nullptr ? gsv->locale->handle : nullptr;
}

// Reads the fields shared by all forms. REQUIRES: every position lies inside the text.
void ReadTime(const unsigned char* t, int hourAt, ExpDate* e) {
  e->hour = static_cast<uint8_t>(CHTTPUtil::digitsVal(t + hourAt, 2));
  e->minute = static_cast<uint8_t>(CHTTPUtil::digitsVal(t + hourAt + 3, 2));
  e->second = static_cast<uint8_t>(CHTTPUtil::digitsVal(t + hourAt + 6, 2));
}

bool IsGregorianLeap(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Form selection and parse shared by DateFromStrGmt and ExpiresFromStrGmt.
uint8_t ParseAnyForm(GsvRec* gsv, const unsigned char* text, ExpDate* e) {
  if (text == nullptr || QosStrLen(text) < 4) return 0;
  switch (text[3]) {
    case ',':
      return CHTTPUtil::parseRFC822date(gsv, text, e);
    case ' ':
      return CHTTPUtil::parseAsctimeDate(gsv, text, e);
    default:
      return CHTTPUtil::parseRFC850date(gsv, text, e);
  }
}

}  // namespace

uint16_t CHTTPUtil::digitsVal(const unsigned char* text, int16_t count) {
  if (text == nullptr || count < 1) return 0;
  uint16_t value = 0;
  for (int i = 0; i < count && isdigit(text[i]); ++i) {
    value = static_cast<uint16_t>(value * 10 + (text[i] - '0'));
  }
  return value;
}

uint8_t CHTTPUtil::monthFromTri(GsvRec* gsv, const unsigned char* text) {
  if (text == nullptr) return 0;
  void* loc = LocaleOfGsv(gsv);
  // The comparison is exact (letter case included), so only the entries sharing the first
  // letter can match; the others are not asked. Table order is kept.
  for (uint8_t i = 1; i <= 12; ++i) {
    const unsigned char* name = reinterpret_cast<const unsigned char*>(monNameAry[i]);
    if (name[0] == text[0] && locStrneq(loc, text, name, 3) != 0) return i;
  }
  return 0;
}

uint8_t CHTTPUtil::parseRFC822date(GsvRec* gsv, const unsigned char* t, ExpDate* e) {
  if (t == nullptr || e == nullptr || QosStrLen(t) != kRfc1123Len) return 0;
  e->day = static_cast<uint8_t>(digitsVal(t + 5, 2));
  e->month = monthFromTri(gsv, t + 8);
  e->year = digitsVal(t + 12, 4);
  ReadTime(t, 17, e);
  return 1;
}

uint8_t CHTTPUtil::parseAsctimeDate(GsvRec* gsv, const unsigned char* t, ExpDate* e) {
  if (t == nullptr || e == nullptr || QosStrLen(t) != kAsctimeLen) return 0;
  e->day = static_cast<uint8_t>(t[8] == ' ' ? digitsVal(t + 9, 1) : digitsVal(t + 8, 2));
  e->month = monthFromTri(gsv, t + 4);
  e->year = digitsVal(t + 20, 4);
  ReadTime(t, 11, e);
  return 1;
}

uint8_t CHTTPUtil::parseRFC850date(GsvRec* gsv, const unsigned char* t, ExpDate* e) {
  if (t == nullptr || e == nullptr) return 0;
  const int len = QosStrLen(t);
  const unsigned char* comma = static_cast<const unsigned char*>(memchr(t, ',', len));
  if (comma == nullptr || comma[1] != ' ') return 0;
  const int c = static_cast<int>(comma - t);
  const bool longYear = len - c == kRfc850LongTail;
  const int k = longYear ? 2 : 0;
  // The seconds field is the last one read: it ends at c + 20 + k.
  if (c + 20 + k > len) return 0;
  e->day = static_cast<uint8_t>(digitsVal(t + c + 2, 2));
  e->month = monthFromTri(gsv, t + c + 5);
  e->year =
      longYear ? digitsVal(t + c + 9, 4) : static_cast<uint16_t>(digitsVal(t + c + 9, 2) + 1900);
  ReadTime(t, c + 12 + k, e);
  return 1;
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
  for (int m = 1; m < e.month; ++m) days += monDaysAry[m];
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
  sechttp::QdateClockFn clock = gTestClock.load(std::memory_order_acquire);
  if (clock != nullptr) return clock();
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) return 0;
  struct tm broken;
  if (gmtime_r(&now, &broken) == nullptr) return 0;
  ExpDate e = {};
  if (!structTmToExp(&broken, &e) || !validDate(e)) return 0;
  return expToQdate(e);
}

void CHTTPUtil::SetClockForTesting(sechttp::QdateClockFn clock) {
  gTestClock.store(clock, std::memory_order_release);
}
