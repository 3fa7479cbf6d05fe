/*
 * Feeds URLs to url_parse and compares the result code and the record it fills. A good URL gives 0
 * and a record whose texts the caller must release, with url_free or one by one through the null
 * heap. The failures tested are -18 for a text that is refused, -14 for a null argument and -22
 * for a failed allocation; after a refusal or a failed allocation the fields checked are null. The
 * last test needs fault injection compiled in: it counts the allocations of a good parse and then
 * makes each of them fail in turn.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/host_services.h"
#include "qos/qos_fault.h"
#include "qos/qos_heap.h"

namespace {

// Null fields are shown as "(null)" so that absent and empty stay apart.
std::string Show(const char* s) { return s == nullptr ? "(null)" : std::string(s); }

TEST(UrlParseTest, Components) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* user;
    // The first ':' of the user information splits it, so "user:pa:ss" gives the password "pa:ss".
    // "user:" gives an empty password and "user" a null one.
    const char* password;
    // The brackets around an IPv6 literal are dropped: "[2001:DB8::1]" becomes "2001:db8::1". The
    // file row shows that an empty host is accepted there, though http refuses it.
    const char* host;
    // The digits as they were written, or null if the URL gives none.
    const char* port;
    // The value of the port text, so "00080" is 80, or else the scheme's default: 80 for http, 443
    // for https and 0 for the other schemes in the table.
    int portNumber;
    const char* path;
    const char* query;
    // The first '#' starts the fragment and later marks belong to it: "/a?b#c?d#e" gives the query
    // "b" and the fragment "c?d#e".
    const char* fragment;
  } cases[] = {
      {"http://example.com", "http", nullptr, nullptr, "example.com", nullptr, 80, "/", nullptr,
       nullptr},
      {"https://Docs.Example.COM/A/b.html", "https", nullptr, nullptr, "docs.example.com", nullptr,
       443, "/A/b.html", nullptr, nullptr},
      {"HTTP://example.com:8080/x?q=1&r=2#top", "http", nullptr, nullptr, "example.com", "8080",
       8080, "/x", "q=1&r=2", "top"},
      {"http://user:pa:ss@example.com/", "http", "user", "pa:ss", "example.com", nullptr, 80, "/",
       nullptr, nullptr},
      {"http://user@example.com", "http", "user", nullptr, "example.com", nullptr, 80, "/", nullptr,
       nullptr},
      {"http://user:@example.com", "http", "user", "", "example.com", nullptr, 80, "/", nullptr,
       nullptr},
      {"http://a@b@example.com/", "http", "a@b", nullptr, "example.com", nullptr, 80, "/", nullptr,
       nullptr},  // the last '@' ends the user information
      {"http://[2001:DB8::1]:8443/p", "http", nullptr, nullptr, "2001:db8::1", "8443", 8443, "/p",
       nullptr, nullptr},
      {"https://[::1]", "https", nullptr, nullptr, "::1", nullptr, 443, "/", nullptr, nullptr},
      {"http://[::ffff:192.0.2.1]/", "http", nullptr, nullptr, "::ffff:192.0.2.1", nullptr, 80, "/",
       nullptr, nullptr},
      {"http://u:p@[::1]:81", "http", "u", "p", "::1", "81", 81, "/", nullptr, nullptr},
      {"http://example.com:/x", "http", nullptr, nullptr, "example.com", nullptr, 80, "/x", nullptr,
       nullptr},  // an empty port means the default
      {"http://example.com:65535", "http", nullptr, nullptr, "example.com", "65535", 65535, "/",
       nullptr, nullptr},
      {"http://example.com:00080", "http", nullptr, nullptr, "example.com", "00080", 80, "/",
       nullptr, nullptr},
      {"http://example.com?q", "http", nullptr, nullptr, "example.com", nullptr, 80, "/", "q",
       nullptr},
      {"http://example.com#f", "http", nullptr, nullptr, "example.com", nullptr, 80, "/", nullptr,
       "f"},
      {"http://example.com/?#", "http", nullptr, nullptr, "example.com", nullptr, 80, "/", "", ""},
      {"http://example.com/a b?c d", "http", nullptr, nullptr, "example.com", nullptr, 80, "/a b",
       "c d", nullptr},  // blanks outside the authority are kept
      {"http://example.com/a?b#c?d#e", "http", nullptr, nullptr, "example.com", nullptr, 80, "/a",
       "b", "c?d#e"},
      {"ftp://files.example.com/x", "ftp", nullptr, nullptr, "files.example.com", nullptr, 0, "/x",
       nullptr, nullptr},
      {"file:///etc/hosts", "file", nullptr, nullptr, "", nullptr, 0, "/etc/hosts", nullptr,
       nullptr},
      {"svn+ssh://host/r", "svn+ssh", nullptr, nullptr, "host", nullptr, 0, "/r", nullptr, nullptr},
      {"http://example.com/%41%20", "http", nullptr, nullptr, "example.com", nullptr, 80, "/%41%20",
       nullptr, nullptr},  // not decoded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlComponents u{};
    // Stops the test on failure, since the comparisons below have a meaning only for a filled
    // record.
    ASSERT_EQ(url_parse(c.url, &u), 0);
    EXPECT_EQ(Show(u.scheme), Show(c.scheme));
    EXPECT_EQ(Show(u.user), Show(c.user));
    EXPECT_EQ(Show(u.password), Show(c.password));
    EXPECT_EQ(Show(u.host), Show(c.host));
    EXPECT_EQ(Show(u.port), Show(c.port));
    EXPECT_EQ(u.portNumber, c.portNumber);
    EXPECT_EQ(Show(u.path), Show(c.path));
    EXPECT_EQ(Show(u.query), Show(c.query));
    EXPECT_EQ(Show(u.fragment), Show(c.fragment));
    // Has to come after the comparisons: it releases the texts and also resets the pointers, as
    // the next two checks show.
    url_free(&u);
    EXPECT_EQ(u.scheme, nullptr);
    EXPECT_EQ(u.path, nullptr);
  }
}

TEST(UrlParseTest, RefusesWhatIsNotAnAbsoluteUrl) {
  const char* bad[] = {
      "",
      "example.com/x",  // no scheme
      "/relative/path",
      "http:example.com",  // no "//"
      "http:/example.com",
      "1http://example.com",  // scheme must start with a letter
      "ht tp://example.com",
      " http://example.com",
      "http://",  // empty host for http
      "https:///path",
      "http://user@/x",
      "http://example.com:65536/",  // one past the largest port
      "http://example.com:99999999999999999999/",
      "http://example.com:8o/",
      "http://example.com:-1/",
      "http://example.com:80:81/",
      "http://exa mple.com/",  // blank in the authority
      "http://example.com\t/",
      "http://example.com/a\r\nX-Injected: 1",  // control characters anywhere
      "http://example.com/\x7f",
      "http://evil.example\\@good.example/",
      "http://[::1/",  // unclosed IPv6 literal
      "http://[::1]x/",
      "http://[g::1]/",
      "http://[1.2.3.4]/",  // a literal without ':' is not IPv6
      "http://[]/",
      "http://ex[ample.com/",
      "http://ex<ample.com/",
      "http://us er:pw@example.com/",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    // A fresh record for each URL, so that a value from an earlier row cannot affect the checks.
    UrlComponents u{};
    EXPECT_EQ(url_parse(url, &u), -18);
    EXPECT_EQ(u.scheme, nullptr);
    EXPECT_EQ(u.host, nullptr);
    EXPECT_EQ(u.path, nullptr);
  }
}

TEST(UrlParseTest, NullArguments) {
  UrlComponents u{};
  // A null URL has its own code; the empty text in the table above is a refused URL and gives -18.
  EXPECT_EQ(url_parse(nullptr, &u), -14);
  EXPECT_EQ(url_parse("http://example.com/", nullptr), -14);
  url_free(nullptr);
  url_free(&u);  // a zeroed record is fine
}

TEST(UrlParseTest, TextsAreReleasedWithTheNullHeap) {
  UrlComponents u{};
  // This URL has all eight parts, which is why the loop can demand that no field is null.
  ASSERT_EQ(url_parse("http://u:p@example.com:81/p?q#f", &u), 0);
  // The module releases each text itself, the way its cache does.
  char** fields[] = {&u.scheme, &u.user, &u.password, &u.host,
                     &u.port,   &u.path, &u.query,    &u.fragment};
  for (char** f : fields) {
    ASSERT_NE(*f, nullptr);
    // Works because each text is a block of its own from the null heap and not a pointer into one
    // shared buffer. The pointer is then cleared, so the record holds no stale address.
    QosHeapFree(nullptr, *f);
    *f = nullptr;
  }
}

#ifdef SECHTTP_FAULT_INJECTION
// Each of the texts is one allocation; whichever fails, the answer is -22 and nothing is left
// allocated or filled in.
TEST(UrlParseTest, EveryAllocationFailureGivesNoMemory) {
  const char* url = "http://u:p@example.com:81/p?q#f";
  // Also sets the count back to zero, so the number read after the parse is that of url_parse
  // alone.
  QosFaultDisarm();
  UrlComponents u{};
  ASSERT_EQ(url_parse(url, &u), 0);
  // Read before url_free, directly after the call that is being measured.
  const long allocations = QosFaultCount();
  url_free(&u);
  EXPECT_EQ(allocations, 8);
  for (long n = 1; n <= allocations; ++n) {
    SCOPED_TRACE(n);
    // The count starts at 1 and the 0 lets just the nth allocation fail. With n = 8 seven texts
    // already exist when the last one fails, and those seven have to be released again.
    QosFaultArm(n, 0);
    UrlComponents f{};
    EXPECT_EQ(url_parse(url, &f), -22);
    // Proves that the parse really reached the nth allocation, so that -22 comes from the injected
    // failure.
    EXPECT_EQ(QosFaultFired(), 1);
    EXPECT_EQ(f.scheme, nullptr);
    EXPECT_EQ(f.fragment, nullptr);
    // The number needs no allocation, yet it must not stay at 81 when the call fails.
    EXPECT_EQ(f.portNumber, 0);
  }
  QosFaultDisarm();
  // After the failures the same URL parses again, into the record that url_free emptied above.
  ASSERT_EQ(url_parse(url, &u), 0);
  url_free(&u);
}
#endif

}  // namespace
