// A user's cookie store ready for the HTTP client's cookie-carrying tests: a strings tree, the
// store over it and a parser, each initialised. Owns all three; the strings tree outlives the
// store because it is declared first.
#ifndef SECHTTP_TESTS_SUPPORT_COOKIE_STORE_H_
#define SECHTTP_TESTS_SUPPORT_COOKIE_STORE_H_

#include "containers/strings_tree.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"

namespace sechttp::testsupport {

class Store {
 public:
  Store() {
    strings.Init(nullptr);
    tree.Init(nullptr);
    parser.Init(nullptr, &strings);
  }
  CStringsTree strings;
  CCookieTree tree;
  CHTTPParser parser;
};

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_COOKIE_STORE_H_
