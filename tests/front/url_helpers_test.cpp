/*
 * Checks how UrlGetHost takes a URL apart into a scheme code, a heap string with the host and a
 * port, and that a refusal leaves those outputs as they were. Accepted and refused texts sit in
 * separate tables, so one test compares results and the other compares sentinels. A host handed
 * out belongs to the caller, who gives it back through QosHeapFree.
 */
#include "front/url_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "qos/qos_heap.h"

namespace {

TEST(UrlGetHost, SplitsSchemeHostAndPort) {
  struct Case {
    const char* url;
    uint16_t scheme;
    const char* host;
    int port;
  } cases[] = {
      {"HTTP://Repo.Example.COM:8080/docs/a.html", 1, "Repo.Example.COM", 8080},
      {"http://repo/", 1, "repo", 80},
      {"http://repo/ x", 1, "repo", 80},
      {"https://secure.example/a", 2, "secure.example", 443},
      {"HtTpS://secure.example/a", 2, "secure.example", 443},
      {"ftp://files.example/pub", 2, "files.example", 443},
      {"http://repo:abc/x", 1, "repo", 0},
      {"http://repo:/x", 1, "repo", 0},
      {"http://repo:12ab/x", 1, "repo", 12},
      {"http://user@repo:81/x", 1, "user@repo", 81},
      {"http://[::1]:8443/x", 1, "[::1]", 8443},
      {"http://[fe80::1]/x", 1, "[fe80::1]", 80},
      {"http://repo:99999999999999999999/x", 1, "repo", 2147483647},
  };
  // Letter case does not matter for "http", and the other schemes in the table, ftp included, give
  // 2 and default port 443. A colon after the host switches the default off: "repo:" gives 0,
  // "12ab" stops at 12, and the twenty-digit port is held at 2147483647.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    uint16_t scheme = 0;
    unsigned char* host = nullptr;
    int port = -1;
    ASSERT_EQ(0, UrlGetHost(reinterpret_cast<const unsigned char*>(c.url), &scheme, &host, &port));
    EXPECT_EQ(c.scheme, scheme);
    EXPECT_EQ(c.port, port);
    ASSERT_NE(nullptr, host);
    EXPECT_STREQ(c.host, reinterpret_cast<char*>(host));
    QosHeapFree(nullptr, host);
  }
}

TEST(UrlGetHost, RefusesTextsNotOfTheFormAndWritesNothing) {
  struct Case {
    const char* url;
    int result;
  } cases[] = {
      {nullptr, 1},
      {"no colon at all", 18},
      {"", 18},
      {"http:repo/x", 18},
      {"http:/repo/x", 18},
      {"http://repo", 18},  // ends right after the host
      {"http://repo?q=1", 18},
      {"http:///path", 18},  // empty host
      {"http://", 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url != nullptr ? c.url : "(null)");
    // Starting values that no accepted case produces, so even a partial write before the refusal
    // would show.
    uint16_t scheme = 77;
    unsigned char sentinel = 0;
    unsigned char* host = &sentinel;
    int port = -5;
    EXPECT_EQ(c.result,
              UrlGetHost(reinterpret_cast<const unsigned char*>(c.url), &scheme, &host, &port));
    EXPECT_EQ(77, scheme);
    EXPECT_EQ(&sentinel, host);
    EXPECT_EQ(-5, port);
  }
}

TEST(UrlGetHost, LeavesTheCallersTextAlone) {
  // A writable array, so lowering the scheme or cutting the text after the host in place would
  // show up in the comparison.
  char url[] = "HTTP://Host:81/x";
  uint16_t scheme;
  unsigned char* host;
  int port;
  ASSERT_EQ(0, UrlGetHost(reinterpret_cast<unsigned char*>(url), &scheme, &host, &port));
  EXPECT_STREQ("HTTP://Host:81/x", url);
  QosHeapFree(nullptr, host);
}

TEST(BuildConnection, RefusesANullClient) { EXPECT_EQ(1, buildConnection(nullptr)); }

}  // namespace
