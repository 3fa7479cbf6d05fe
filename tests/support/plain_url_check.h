// Why the host runtime may read a plain URL by hand and hand libcurl its text: libcurl's own
// parser reads exactly the same parts from it. Shared by the unit test (chosen URLs) and the
// fuzz target (any text). Header-only; needs libcurl and the host runtime's internals.
#ifndef SECHTTP_TESTS_SUPPORT_PLAIN_URL_CHECK_H_
#define SECHTTP_TESTS_SUPPORT_PLAIN_URL_CHECK_H_

#include <curl/curl.h>

#include <string>

#include "hostrt/curl_common.h"

namespace sechttp::testsupport {

// "" when `url` is not plain (nothing is claimed for it) or when libcurl agrees with the hand
// split on every part the client uses: scheme, host, port, origin, path, query, the
// request-target and the absence of user information and fragment. Otherwise what differs.
inline std::string PlainUrlDisagreement(const char* url) {
  hostrt::UrlParts plain;
  size_t queryAt = std::string::npos;
  if (!hostrt::SplitPlainUrl(url, &plain, &queryAt)) return "";
  CURLU* u = curl_url();
  if (u == nullptr) return "no memory";
  std::string why;
  hostrt::UrlParts viaCurl;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) != CURLUE_OK) {
    why = "libcurl refuses it";
  } else if (!hostrt::SplitUrl(u, &viaCurl)) {
    why = "libcurl reads no http or https URL with a host";
  } else if (viaCurl.https != plain.https || viaCurl.origin != plain.origin ||
             viaCurl.hostPart != plain.hostPart || viaCurl.port != plain.port) {
    why = "origin: libcurl " + viaCurl.origin + ", by hand " + plain.origin;
  } else if (viaCurl.path != plain.path) {
    why = "path: libcurl " + viaCurl.path + ", by hand " + plain.path;
  } else {
    CURLUcode rc = curl_url_get(u, CURLUPART_QUERY, &text, 0);
    if (queryAt == std::string::npos ? rc != CURLUE_NO_QUERY
                                     : rc != CURLUE_OK || std::string(url + queryAt + 1) != text) {
      why = "query";
    }
    curl_free(text);
    text = nullptr;
    // The request line's target: the path as libcurl encodes it for the wire.
    if (why.empty() && (curl_url_get(u, CURLUPART_PATH, &text, CURLU_URLENCODE) != CURLUE_OK ||
                        plain.path != (text[0] != '\0' ? text : "/"))) {
      why = "request-target";
    }
    curl_free(text);
    text = nullptr;
    if (why.empty() && (curl_url_get(u, CURLUPART_USER, &text, 0) != CURLUE_NO_USER ||
                        curl_url_get(u, CURLUPART_FRAGMENT, &text, 0) != CURLUE_NO_FRAGMENT)) {
      why = "user information or fragment";
    }
    curl_free(text);
  }
  curl_url_cleanup(u);
  return why;
}

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_PLAIN_URL_CHECK_H_
