// HTTP dates: the three forms, range checks, far-future expiry, bounds of the fixed positions,
// the clock. Expected values are seconds since 1904-01-01 computed independently (Python's
// datetime); the RFC 1123 / RFC 850 / asctime examples are those of RFC 2616 section 3.3.1 and
// RFC 7231 section 7.1.1.1.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <memory>
#include <string>

#include "cookies/cookie_test_util.h"
#include "cookies/http_util.h"

namespace {

using cookie_test::TestClock;
using cookie_test::U;

constexpr Qdate kRfcExample = 2866956577u;  // 1994-11-06 08:49:37
constexpr Qdate kUntouched = 0xDEADBEEFu;

// The text in a heap block of exactly its size, so that reading past the terminator is caught
// by AddressSanitizer.
std::unique_ptr<unsigned char, decltype(&free)> Exact(const char* s) {
  size_t n = strlen(s) + 1;
  unsigned char* p = static_cast<unsigned char*>(malloc(n));
  memcpy(p, s, n);
  return {p, &free};
}

TEST(HttpDate, AcceptedForms) {
  struct Case {
    const char* text;
    Qdate want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", kRfcExample},
      {"Sun Nov  6 08:49:37 1994", kRfcExample},
      {"Sun Nov 06 08:49:37 1994", kRfcExample},
      {"Thu, 01-Jan-1970 00:00:00 GMT", sechttp::kQdatePosixEpoch},
      {"Fri, 01 Jan 1904 00:00:00 GMT", 0},
      {"Tue, 01 Mar 1904 00:00:00 GMT", 5184000},
      {"Thu, 31 Dec 2037 23:59:59 GMT", sechttp::kQdateMax},
      {"Saturday, 01-Jan-05 00:00:00 GMT", 3187382400u},  // 2005 (RFC 6265 section 5.1.1)
      {"Sun, 06 Nov 1994 08:49:37 XYZ", kRfcExample},     // the zone is not read
      {"Tue, 29 Feb 2000 00:00:00 GMT", 3034627200u},
      {"Sun, 29 Feb 2004 12:00:00 GMT", 3160900800u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Qdate got = kUntouched;
    auto text = Exact(c.text);
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, text.get(), &got), 1);
    EXPECT_EQ(got, c.want);
  }
}

TEST(HttpDate, RefusedTextsLeaveTheOutputAlone) {
  const char* cases[] = {
      "Fri, 01 Jan 2038 00:00:00 GMT",   // after 2037
      "Sat, 31 Dec 1903 23:59:59 GMT",   // before 1904
      "Sun, 06-Nov-94 08:49:37 GMT",     // ',' at 3 picks RFC 1123: 27 characters
      "Sun, 06 Nov 94 08:49:37 GMT",     // the same with blanks
      "Sun, 06 Nov 1994 08:49:37 GMT ",  // 30 characters
      "Sun Nov  6 08:49:37 1994\n",      // 25 characters
      "Thu, 29 Feb 2001 00:00:00 GMT",   // not a leap year
      "Sat, 31 Apr 2004 00:00:00 GMT",   // April has 30 days
      "Sat, 00 Apr 2004 00:00:00 GMT",   // day 0
      "Sat, 03 Apr 2004 24:00:00 GMT",   // hour 24
      "Sat, 03 Apr 2004 23:60:00 GMT",   // minute 60
      "Sat, 03 Apr 2004 23:59:60 GMT",   // second 60
      "Sun, 06 nov 1994 08:49:37 GMT",   // month names are exact
      "Sun, 06 NOV 1994 08:49:37 GMT",
      "Sunday 06-Nov-94 08:49:37 GMT",  // RFC 850 without ','
      "Sunday,06-Nov-94 08:49:37 GMT",  // no blank after the ','
      "abc",                            // shorter than 4
      "",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Qdate got = kUntouched;
    auto text = Exact(c);
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, text.get(), &got), 0);
    EXPECT_EQ(got, kUntouched);
  }
  Qdate got = kUntouched;
  EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, nullptr, &got), 0);
  EXPECT_EQ(got, kUntouched);
  EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U("Sun, 06 Nov 1994 08:49:37 GMT"), nullptr), 0);
}

// The RFC 850 form takes its field positions from the ','; a text that ends before the last
// field must fail rather than read what lies behind its terminator.
TEST(HttpDate, FieldsBeyondTheEndFail) {
  const char* cases[] = {
      "Sunday, 06-Nov-94 08:49:3",  // seconds would take the terminator as their second digit
      "Sunday, 06-Nov-94 08:49",
      "Sunday, 06-Nov-94",
      "Sunday, 06",
      "Monday, ",
      "Monday,",
      // Without its zone the text has neither length of the form (this one was read before).
      "Sunday, 06-Nov-94 08:49:37",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto text = Exact(c);
    Qdate got = kUntouched;
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, text.get(), &got), 0);
    EXPECT_EQ(got, kUntouched);
    ExpDate e = {};
    EXPECT_EQ(CHTTPUtil::parseRFC850date(nullptr, text.get(), &e), 0);
  }
  // The shortest RFC 850 text that is read carries its (unread) zone.
  auto shortest = Exact("Sunday, 06-Nov-94 08:49:37 GMT");
  Qdate got = kUntouched;
  EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, shortest.get(), &got), 1);
  EXPECT_EQ(got, kRfcExample);
}

// Near misses of the three examples of RFC 7231 section 7.1.1.1 ("Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"): a separator out of its place,
// a field of another width, a number field that is not all digits, an RFC 850 text of neither
// length. Each one fails in every entry point, the output untouched; none is read with shifted
// fields (the comments say what was read from some of them before).
TEST(HttpDate, FieldsOnlyWhereTheFormHasThem) {
  const char* cases[] = {
      // RFC 1123.
      "Sun, 06 Nov 1994 8:49:37  GMT",  // was 08:09:07
      "Sun, 06 Nov 1994 08:49:37GMT ",  // no blank before the zone
      "Sun, 06 Nov 199408:49:37  GMT",  // no blank before the time
      "Sun,  06 Nov 1994 08:49:37 GMT",
      "Sun, 06-Nov 1994 08:49:37 GMT",  // '-' at one place only
      "Sun, 06 Nov-1994 08:49:37 GMT",
      "Sun, 06/Nov/1994 08:49:37 GMT",
      "Sun, 06.Nov.1994 08:49:37 GMT",
      "Sun, 06 Nov 1994T08:49:37 GMT",
      "Sun, 06 Nov 1994 08.49.37 GMT",
      "Sun, 06 Nov 1994 08:49-37 GMT",
      "Sun, 06 Nov 1994 0849:37  GMT",
      "Sun, 06 Nov 1994 08:4x:37 GMT",  // was 08:04:37
      "Sun, 06 Nov 1994 08:49:3  GMT",  // was 08:49:03
      "Sun, 0x Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 199x 08:49:37 GMT",
      "Sun, 06 Nov  994 08:49:37 GMT",
      "Sun,  6 Nov 1994 08:49:37 GMT",
      // asctime.
      "Sun Nov 6  08:49:37 1994",  // the day left-aligned: was read as the 6th
      "Sun Nov  6 8:49:37  1994",
      "Sun Nov  6 08:49:37  994",
      "Sun Nov-06 08:49:37 1994",
      "Sun Nov  6 08-49-37 1994",
      "Sun Nov  6 08:49:37-1994",
      "Sun Nov  6T08:49:37 1994",
      "Sun Nov  x 08:49:37 1994",
      "Sun Nov x6 08:49:37 1994",
      "Sun Nov  6 08:49:3x 1994",
      "Sun Nov  6 08:49:37 199x",
      "SunNov   6 08:49:37 1994",
      // RFC 850.
      "Sunday, 06 Nov 94 08:49:37 GMT",  // blanks where the form has '-'
      "Sunday, 06-Nov 94 08:49:37 GMT",
      "Sunday, 06 Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-94 8:49:37  GMT",
      "Sunday, 06-Nov-94T08:49:37 GMT",
      "Sunday, 06-Nov-94 08.49.37 GMT",
      "Sunday, 06-Nov-94 08:49:37GMT ",
      "Sunday, 06-Nov-9x 08:49:37 GMT",
      "Sunday, 0x-Nov-94 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:x9:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37",     // neither length: was 1919-11-06 04:08:09
      "Sunday, 06-Nov-94 08:49:37 GMT ",  // 25 characters from the ','
      "Sunday, 06-Nov-94 08:49:37 CEST",
      "Sunday, 06-Nov-994 08:49:37 GMT",
      "Sunday, 6-Nov-1994 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT ",
      "Sunday, 06-Nov-1994 8:49:37  GMT",
      "Sunday, 06-Nov-19 94 08:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37GMT ",
      "Sunday, 06-Nov-1994T08:49:37 GMT",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto text = Exact(c);
    Qdate got = kUntouched;
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, text.get(), &got), 0);
    EXPECT_EQ(CHTTPUtil::ExpiresFromStrGmt(nullptr, text.get(), &got), 0);
    EXPECT_EQ(got, kUntouched);
    ExpDate e = {};
    EXPECT_EQ(CHTTPUtil::parseRFC822date(nullptr, text.get(), &e), 0);
    EXPECT_EQ(CHTTPUtil::parseRFC850date(nullptr, text.get(), &e), 0);
    EXPECT_EQ(CHTTPUtil::parseAsctimeDate(nullptr, text.get(), &e), 0);
  }
  // The texts they miss are read; the zone text is not read, whatever it holds.
  struct Hit {
    const char* text;
    Qdate want;
  } hits[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
      {"Sun, 06 Nov 1994 08:49:37 UTC", kRfcExample},
      {"Sun, 06 Nov 1994 08:49:37  GM", kRfcExample},
      {"Sun, 06-Nov-1994 08:49:37 GMT", kRfcExample},
      {"Sun Nov  6 08:49:37 1994", kRfcExample},
      {"Sun Nov 06 08:49:37 1994", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 UTC", kRfcExample},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-1994 08:49:37 UTC", kRfcExample},
  };
  for (const Hit& h : hits) {
    SCOPED_TRACE(h.text);
    auto text = Exact(h.text);
    Qdate got = kUntouched;
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, text.get(), &got), 1);
    EXPECT_EQ(got, h.want);
  }
}

// RFC 850 two-digit years: 70 to 99 are 19yy, 00 to 69 are 20yy (RFC 6265 section 5.1.1), so a
// date in 2030 is no date in 1930; past 2037 the expiry is the last representable second.
TEST(HttpDate, TwoDigitYears) {
  struct Case {
    const char* text;
    uint8_t ok;  // DateFromStrGmt
    Qdate want;  // its value, and ExpiresFromStrGmt's
  } cases[] = {
      {"Thursday, 01-Jan-70 00:00:00 GMT", 1, sechttp::kQdatePosixEpoch},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 1, kRfcExample},
      {"Friday, 31-Dec-99 23:59:59 GMT", 1, 3029529599u},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 1, 3029529600u},
      {"Wednesday, 01-Jan-03 00:00:00 GMT", 1, 3124224000u},
      {"Tuesday, 01-Jan-30 00:00:00 GMT", 1, 3976300800u},   // not 1930
      {"Saturday, 15-Jun-30 12:00:00 GMT", 1, 3990600000u},  // not 1930-06-15 (834840000)
      {"Thursday, 31-Dec-37 23:59:59 GMT", 1, sechttp::kQdateMax},
      {"Friday, 01-Jan-38 00:00:00 GMT", 0, sechttp::kQdateMax},
      {"Tuesday, 01-Jan-69 00:00:00 GMT", 0, sechttp::kQdateMax},   // 2069
      {"Thursday, 29-Feb-40 00:00:00 GMT", 0, sechttp::kQdateMax},  // 2040 is a leap year
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = Exact(c.text);
    Qdate got = kUntouched;
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, text.get(), &got), c.ok);
    EXPECT_EQ(got, c.ok ? c.want : kUntouched);
    Qdate expiry = kUntouched;
    EXPECT_EQ(CHTTPUtil::ExpiresFromStrGmt(nullptr, text.get(), &expiry), 1);
    EXPECT_EQ(expiry, c.want);
    ExpDate e = {};
    ASSERT_EQ(CHTTPUtil::parseRFC850date(nullptr, text.get(), &e), 1);
    EXPECT_GE(e.year, 1970);
    EXPECT_LE(e.year, 2069);
  }
  // The four-digit year of the same form reads the same dates.
  Qdate got = kUntouched;
  EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U("Tuesday, 01-Jan-2030 00:00:00 GMT"), &got), 1);
  EXPECT_EQ(got, 3976300800u);
  EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U("Sunday, 15-Jun-1930 12:00:00 GMT"), &got), 1);
  EXPECT_EQ(got, 834840000u);
}

TEST(HttpDate, FarFutureExpiryIsTheLastSecond) {
  struct Case {
    const char* text;
    uint8_t ok;
    Qdate want;
  } cases[] = {
      {"Fri, 31 Dec 9999 23:59:59 GMT", 1, sechttp::kQdateMax},
      {"Fri Dec 31 23:59:59 9999", 1, sechttp::kQdateMax},
      {"Friday, 01-Jan-2038 00:00:00 GMT", 1, sechttp::kQdateMax},
      {"Wed, 29 Feb 2040 00:00:00 GMT", 1, sechttp::kQdateMax},  // 2040 is a leap year
      {"Fri, 29 Feb 2041 00:00:00 GMT", 0, 0},                   // 2041 is not
      {"Fri, 29 Feb 2100 00:00:00 GMT", 0, 0},                   // nor is 2100
      {"Fri, 31 Dec 9999 24:00:00 GMT", 0, 0},
      {"Fri, 31 Foo 9999 23:59:59 GMT", 0, 0},
      {"Sat, 31 Dec 1903 23:59:59 GMT", 0, 0},  // the past stays refused
      {"Sun, 06 Nov 1994 08:49:37 GMT", 1, kRfcExample},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Qdate got = kUntouched;
    EXPECT_EQ(CHTTPUtil::ExpiresFromStrGmt(nullptr, U(c.text), &got), c.ok);
    EXPECT_EQ(got, c.ok ? c.want : kUntouched);
  }
  // The date parser itself keeps the representable span.
  Qdate got = kUntouched;
  EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U("Fri, 31 Dec 9999 23:59:59 GMT"), &got), 0);
}

// Every month name in each form, in a common and a leap year: the name and the days before each
// month (values from Python's datetime).
TEST(HttpDate, EveryMonth) {
  const char* names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Qdate y2001[] = {3061152000u, 3063830400u, 3066249600u, 3068928000u,
                         3071520000u, 3074198400u, 3076790400u, 3079468800u,
                         3082147200u, 3084739200u, 3087417600u, 3090009600u};
  const Qdate y2004[] = {3155760000u, 3158438400u, 3160944000u, 3163622400u,
                         3166214400u, 3168892800u, 3171484800u, 3174163200u,
                         3176841600u, 3179433600u, 3182112000u, 3184704000u};
  for (int m = 0; m < 12; ++m) {
    SCOPED_TRACE(names[m]);
    std::string forms[] = {
        std::string("Mon, 01 ") + names[m] + " 2001 00:00:00 GMT",
        std::string("Monday, 01-") + names[m] + "-2001 00:00:00 GMT",
        std::string("Mon ") + names[m] + "  1 00:00:00 2001",
    };
    for (const std::string& f : forms) {
      SCOPED_TRACE(f);
      Qdate got = kUntouched;
      EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U(f.c_str()), &got), 1);
      EXPECT_EQ(got, y2001[m]);
    }
    std::string leap = std::string("Thu, 01 ") + names[m] + " 2004 00:00:00 GMT";
    Qdate got = kUntouched;
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U(leap.c_str()), &got), 1);
    EXPECT_EQ(got, y2004[m]);
    // Any other letters case is no month.
    std::string lower = std::string("Mon, 01 ") + names[m] + " 2001 00:00:00 GMT";
    lower[8] = static_cast<char>(lower[8] + ('a' - 'A'));
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U(lower.c_str()), &got), 0);
    std::string upper = std::string("Mon, 01 ") + names[m] + " 2001 00:00:00 GMT";
    upper[10] = static_cast<char>(upper[10] - ('a' - 'A'));
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U(upper.c_str()), &got), 0);
  }
  const char* nearMisses[] = {"Jux", "Mat", "Apg", "Jbn", "Xyz", "Ja ", "J\x01n"};
  for (const char* n : nearMisses) {
    SCOPED_TRACE(n);
    std::string t = std::string("Mon, 01 ") + n + " 2001 00:00:00 GMT";
    Qdate got = kUntouched;
    EXPECT_EQ(CHTTPUtil::DateFromStrGmt(nullptr, U(t.c_str()), &got), 0);
  }
}

TEST(HttpDate, Steps) {
  EXPECT_EQ(CHTTPUtil::digitsVal(U("1994"), 4), 1994);
  EXPECT_EQ(CHTTPUtil::digitsVal(U("19x4"), 4), 19);
  EXPECT_EQ(CHTTPUtil::digitsVal(U("x"), 4), 0);
  EXPECT_EQ(CHTTPUtil::digitsVal(U("12"), 0), 0);
  EXPECT_EQ(CHTTPUtil::digitsVal(U("12"), -1), 0);
  EXPECT_EQ(CHTTPUtil::digitsVal(U("7"), 4), 7);  // stops at the terminator

  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(months[i]);
    EXPECT_EQ(CHTTPUtil::monthFromTri(nullptr, U(months[i])), i + 1);
  }
  EXPECT_EQ(CHTTPUtil::monthFromTri(nullptr, U("JAN")), 0);
  EXPECT_EQ(CHTTPUtil::monthFromTri(nullptr, U("Ja")), 0);
  EXPECT_EQ(CHTTPUtil::monthFromTri(nullptr, nullptr), 0);

  ExpDate e = {1994, 11, 6, 8, 49, 37, 0};
  EXPECT_EQ(CHTTPUtil::validDate(e), 1);
  EXPECT_EQ(CHTTPUtil::expToQdate(e), kRfcExample);
  e.month = 0;
  EXPECT_EQ(CHTTPUtil::validDate(e), 0);

  struct tm t = {};
  t.tm_year = 94;
  t.tm_mon = 10;
  t.tm_mday = 6;
  t.tm_hour = 8;
  t.tm_min = 49;
  t.tm_sec = 37;
  t.tm_wday = 0;
  ExpDate fromTm = {};
  EXPECT_EQ(CHTTPUtil::structTmToExp(&t, &fromTm), 1);
  EXPECT_EQ(CHTTPUtil::expToQdate(fromTm), kRfcExample);
  EXPECT_EQ(fromTm.weekday, 0);
  EXPECT_EQ(CHTTPUtil::structTmToExp(nullptr, &fromTm), 0);
  EXPECT_EQ(CHTTPUtil::structTmToExp(&t, nullptr), 0);
}

TEST(HttpDate, NowFromTheSystemOrTheTestClock) {
  Qdate before = static_cast<Qdate>(time(nullptr)) + sechttp::kQdatePosixEpoch;
  Qdate now = CHTTPUtil::DateNow();
  Qdate after = static_cast<Qdate>(time(nullptr)) + sechttp::kQdatePosixEpoch;
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  {
    TestClock clock(12345);
    EXPECT_EQ(CHTTPUtil::DateNow(), 12345u);
    clock.Set(0);
    EXPECT_EQ(CHTTPUtil::DateNow(), 0u);
  }
  EXPECT_GE(CHTTPUtil::DateNow(), before);
}

}  // namespace
