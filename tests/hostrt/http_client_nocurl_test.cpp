// The HTTP client of a host runtime built without libcurl: clients are made and freed as
// usual, and no test ever succeeds.
#include <gtest/gtest.h>
#include <string.h>

#include "host/host_http.h"

namespace {

TEST(HttpClientNoCurl, EveryTestIsATransportFailure) {
  HttpClientSettings s;
  memset(&s, 0, sizeof s);
  s.version = 1;
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  ASSERT_NE(client, nullptr);
  EXPECT_NE(client->settings, &s);
  const auto* url = reinterpret_cast<const unsigned char*>("http://127.0.0.1/doc");
  EXPECT_EQ(HttpDocExists(url, client), kHttpErrTransport);
  EXPECT_EQ(HttpDocExists2(url, client, nullptr, nullptr, nullptr), kHttpErrTransport);
  // No request is made, so the response callback is never called.
  int calls = 0;
  HttpTestOptions options = {16,
                             [](void* c, const HttpResponseView*) {
                               ++*static_cast<int*>(c);
                               return int{kHttpResponseGoOn};
                             },
                             &calls};
  EXPECT_EQ(HttpDocTest(url, client, nullptr, nullptr, &options), kHttpErrTransport);
  EXPECT_EQ(HttpDocTest(url, client, nullptr, nullptr, nullptr), kHttpErrTransport);
  EXPECT_EQ(HttpDocTest(nullptr, client, nullptr, nullptr, &options), kHttpErrBadArgument);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(HttpOpen(client), kHttpErrTransport);
  EXPECT_EQ(HttpIsProxied(client, 0), kHttpOk);
  EXPECT_EQ(HttpDocExists(nullptr, client), kHttpErrBadArgument);
  HttpClientFree(&client);
  EXPECT_EQ(client, nullptr);
  HttpClientFree(&client);
  EXPECT_EQ(HttpClientNew(nullptr, &client), kHttpErrBadArgument);
  EXPECT_EQ(HttpDocExists(url, nullptr), kHttpErrBadArgument);
}

}  // namespace
