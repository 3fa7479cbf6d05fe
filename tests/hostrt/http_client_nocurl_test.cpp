// The HTTP client of a host runtime built without libcurl: clients are made and freed as
// usual, and no test ever succeeds, alone, in a batch or as a form login.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "host/host_http.h"

namespace {

// Calls the host HTTP client's interface and pins the code each call returns when no transport is
// available. One test takes a client through the single-URL calls and frees it twice; the other
// runs a batch and a form login. Null or negative arguments are mixed in, because a bad argument
// must be reported as such and not be hidden behind the transport failure.
TEST(HttpClientNoCurl, EveryTestIsATransportFailure) {
  HttpClientSettings s;
  memset(&s, 0, sizeof s);
  s.version = 1;
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  ASSERT_NE(client, nullptr);
  // The client must not point back at the caller's struct, which lives on this stack frame.
  EXPECT_NE(client->settings, &s);
  const auto* url = reinterpret_cast<const unsigned char*>("http://127.0.0.1/doc");
  EXPECT_EQ(HttpDocExists(url, client), kHttpErrTransport);
  EXPECT_EQ(HttpDocExists2(url, client, nullptr, nullptr, nullptr), kHttpErrTransport);
  // No request is made, so the response callback is never called.
  int calls = 0;
  HttpTestOptions options = {16,
                             [](void* c, const HttpResponseView*) {
                               ++*static_cast<int*>(c);
                               // The braces make the lambda's deduced return type int, as the
                               // callback's function pointer type needs.
                               return int{kHttpResponseGoOn};
                             },
                             &calls};
  EXPECT_EQ(HttpDocTest(url, client, nullptr, nullptr, &options), kHttpErrTransport);
  EXPECT_EQ(HttpDocTest(url, client, nullptr, nullptr, nullptr), kHttpErrTransport);
  EXPECT_EQ(HttpDocTest(nullptr, client, nullptr, nullptr, &options), kHttpErrBadArgument);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(HttpOpen(client), kHttpErrTransport);
  // Succeeds even here, unlike the open just before it on the same client.
  EXPECT_EQ(HttpIsProxied(client, 0), kHttpOk);
  EXPECT_EQ(HttpDocExists(nullptr, client), kHttpErrBadArgument);
  HttpClientFree(&client);
  EXPECT_EQ(client, nullptr);
  // The first free set the pointer to null, so this checks that freeing an already cleared client
  // is harmless.
  HttpClientFree(&client);
  EXPECT_EQ(HttpClientNew(nullptr, &client), kHttpErrBadArgument);
  EXPECT_EQ(HttpDocExists(url, nullptr), kHttpErrBadArgument);
}

TEST(HttpClientNoCurl, BatchTestsAndFormLoginsFailAsTransport) {
  HttpClientSettings s;
  // The version stays 0 here, where the first test sets 1; creation is expected to succeed with
  // either.
  memset(&s, 0, sizeof s);
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  const auto* url = reinterpret_cast<const unsigned char*>("http://127.0.0.1/doc");
  HttpBatchTest tests[3];
  memset(tests, 0, sizeof tests);
  tests[0].url = url;
  tests[2].url = url;  // tests[1] has none
  std::vector<int> done;
  HttpBatchOptions options;
  memset(&options, 0, sizeof options);
  options.context = &done;
  options.onDone = [](void* c, int32_t index, HttpError result) {
    // Packs position and result into one int, so a single vector comparison checks both the order
    // of the callbacks and their codes: entry 1 gives 100 + kHttpErrBadArgument.
    static_cast<std::vector<int>*>(c)->push_back(index * 100 + result);
  };
  // The batch call itself returns kHttpOk although each entry fails; failures are reported per
  // entry, and the one without a URL does not stop the entry after it.
  EXPECT_EQ(HttpDocTestBatch(client, tests, 3, &options), kHttpOk);
  EXPECT_EQ(tests[0].result, kHttpErrTransport);
  EXPECT_EQ(tests[1].result, kHttpErrBadArgument);
  EXPECT_EQ(tests[2].result, kHttpErrTransport);
  EXPECT_EQ(done, (std::vector<int>{kHttpErrTransport, 100 + kHttpErrBadArgument,
                                    200 + kHttpErrTransport}));
  // Options may be null, which leaves the result fields as the way to learn the outcomes.
  EXPECT_EQ(HttpDocTestBatch(client, tests, 3, nullptr), kHttpOk);
  EXPECT_EQ(HttpDocTestBatch(nullptr, tests, 3, &options), kHttpErrBadArgument);
  EXPECT_EQ(HttpDocTestBatch(client, nullptr, 1, &options), kHttpErrBadArgument);
  EXPECT_EQ(HttpDocTestBatch(client, tests, -1, &options), kHttpErrBadArgument);

  QgwHttpFormLogin form;
  memset(&form, 0, sizeof form);
  form.formUrl = "http://127.0.0.1/login";
  HttpFormResult result;
  // A non-zero fill, so the zero request count and empty last URL checked below must have been
  // written by the call.
  memset(&result, 0x5a, sizeof result);
  EXPECT_EQ(HttpFormLogin(client, nullptr, nullptr, &form, nullptr, &result), kHttpErrTransport);
  EXPECT_EQ(result.outcome, kFormLoginTransport);
  EXPECT_EQ(result.error, kHttpErrTransport);
  EXPECT_EQ(result.requests, 0);
  EXPECT_EQ(result.lastUrl[0], '\0');
  EXPECT_EQ(HttpFormLogin(client, nullptr, nullptr, nullptr, nullptr, &result),
            kHttpErrBadArgument);
  EXPECT_EQ(result.outcome, kFormLoginTransport);
  HttpClientFree(&client);
}

}  // namespace
