// The client's hand split of plain URLs: which URLs it takes, what it reads from them, and that
// libcurl reads the same from every one it takes (the fuzz target checks the last for any text).
#include <gtest/gtest.h>

#include <string>

#include "hostrt/curl_common.h"
#include "support/plain_url_check.h"

namespace {

using sechttp::hostrt::SplitPlainUrl;
using sechttp::hostrt::UrlParts;
using sechttp::testsupport::PlainUrlDisagreement;

TEST(PlainUrl, ReadsWhatLibcurlReads) {
  struct Case {
    const char* url;
    const char* origin;  // null: not plain, left to libcurl's parser
    const char* path;
  } cases[] = {
      {"http://example.com/a/b.html", "http://example.com:80", "/a/b.html"},
      {"https://Docs.Example.COM/A/b", "https://docs.example.com:443", "/A/b"},
      {"http://example.com", "http://example.com:80", "/"},
      {"http://example.com?q=1", "http://example.com:80", "/"},
      {"http://127.0.0.1:8080/doc;v=2?a=/../b&c=%20", "http://127.0.0.1:8080", "/doc;v=2"},
      {"http://ho-st.a-b:65535/x~y_z!$&'()*+,;=:@%41", "http://ho-st.a-b:65535",
       "/x~y_z!$&'()*+,;=:@%41"},
      {"http://1.example.com//two//slashes/", "http://1.example.com:80", "//two//slashes/"},
      {"http://example.com/a?", "http://example.com:80", "/a"},
      // What libcurl rewrites, reads otherwise, or refuses goes to its parser.
      {"HTTP://example.com/", nullptr, nullptr},      // scheme case
      {"ftp://example.com/", nullptr, nullptr},       // not http
      {"http://127.1/", nullptr, nullptr},            // short IPv4 form: 127.0.0.1
      {"http://0x7f.0.0.1/", nullptr, nullptr},       // hexadecimal
      {"http://127.0.0.01/", nullptr, nullptr},       // leading zero: octal
      {"http://256.0.0.1/", nullptr, nullptr},        // not an address
      {"http://example.123/", nullptr, nullptr},      // a last label of digits
      {"http://[::1]:81/", nullptr, nullptr},         // IPv6 literal
      {"http://u:p@example.com/", nullptr, nullptr},  // user information
      {"http://example.com./", nullptr, nullptr},     // trailing dot
      {"http://a..b/", nullptr, nullptr},
      {"http://.a/", nullptr, nullptr},
      {"http://-a/", nullptr, nullptr},
      {"http://ex_ample.com/", nullptr, nullptr},
      {"http:///path", nullptr, nullptr},             // no host
      {"http://example.com:/", nullptr, nullptr},     // empty port
      {"http://example.com:080/", nullptr, nullptr},  // leading zero
      {"http://example.com:0/", nullptr, nullptr},
      {"http://example.com:65536/", nullptr, nullptr},
      {"http://example.com:123456/", nullptr, nullptr},
      {"http://example.com/a/../b", nullptr, nullptr},  // dot segments libcurl removes
      {"http://example.com/a/./b", nullptr, nullptr},
      {"http://example.com/a/.", nullptr, nullptr},
      {"http://example.com/a/%2E%2e/b", nullptr, nullptr},
      {"http://example.com/.hidden", nullptr, nullptr},
      {"http://example.com/a#top", nullptr, nullptr},  // fragment
      {"http://example.com/a b", nullptr, nullptr},    // blank
      {"http://example.com/a\\b", nullptr, nullptr},
      {"http://example.com/\xc3\xa4", nullptr, nullptr},  // not ASCII
      {"http://example.com/a\tb", nullptr, nullptr},
      {"http://example.com\\@evil.example/", nullptr, nullptr},
      {"http://example.com@evil.example/", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts parts;
    size_t queryAt = 0;
    bool plain = SplitPlainUrl(c.url, &parts, &queryAt);
    EXPECT_EQ(plain, c.origin != nullptr);
    if (plain && c.origin != nullptr) {
      EXPECT_EQ(parts.origin, c.origin);
      EXPECT_EQ(parts.path, c.path);
    }
    EXPECT_EQ(PlainUrlDisagreement(c.url), "");
  }
}

TEST(PlainUrl, BoundsItsLength) {
  std::string url = "http://example.com/";
  url.append(16384 - url.size(), 'a');
  UrlParts parts;
  size_t queryAt = 0;
  EXPECT_TRUE(SplitPlainUrl(url.c_str(), &parts, &queryAt));
  url.push_back('a');
  EXPECT_FALSE(SplitPlainUrl(url.c_str(), &parts, &queryAt)) << "longer ones go to libcurl";
}

}  // namespace
