// GoogleTest helpers for tests that need a real server: skip cleanly when the server program
// is missing, fail with the server's own words when it cannot start.
#ifndef SECHTTP_TESTS_SUPPORT_SERVER_SKIP_H_
#define SECHTTP_TESTS_SUPPORT_SERVER_SKIP_H_

#include <gtest/gtest.h>

#include "support/nginx_fixture.h"

// In a test body or SetUp: skips when nginx is not installed, else starts `fixture`.
#define SECHTTP_START_NGINX(fixture)                                             \
  do {                                                                           \
    if (!::sechttp::testsupport::NginxFixture::Available())                      \
      GTEST_SKIP() << ::sechttp::testsupport::kNginxPath << " is not installed"; \
    std::string nginx_error_;                                                    \
    ASSERT_TRUE((fixture).Start(&nginx_error_)) << nginx_error_;                 \
  } while (0)

#endif  // SECHTTP_TESTS_SUPPORT_SERVER_SKIP_H_
