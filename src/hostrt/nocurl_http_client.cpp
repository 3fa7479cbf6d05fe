// The HTTP client of a host runtime built without libcurl (the 32-bit layout build): clients
// can be made and freed as usual, and every test answers kHttpErrTransport (a batch's tests and
// a form login too), so a document is never visible and a login never succeeds.
#include <string.h>

#include <new>

#include "host/host_http.h"

namespace {

struct Client {
  HttpClientRec rec;  // first: the module reads rec.settings
  HttpClientSettings settings;
};

}  // namespace

extern "C" {

HttpError HttpClientNew(HttpClientSettings* settings, HttpClientRec** client) {
  if (client == nullptr) return kHttpErrBadArgument;
  *client = nullptr;
  if (settings == nullptr) return kHttpErrBadArgument;
  Client* c = new (std::nothrow) Client();
  if (c == nullptr) return kHttpErrNoMemory;
  c->settings = *settings;
  c->rec.settings = &c->settings;
  *client = &c->rec;
  return kHttpOk;
}

HttpError HttpDocExists(const unsigned char* url, HttpClientRec* client) {
  if (url == nullptr || client == nullptr) return kHttpErrBadArgument;
  return kHttpErrTransport;
}

HttpError HttpDocExists2(const unsigned char* url, HttpClientRec* client, void*, CCookieTree*,
                         CHTTPParser*) {
  if (url == nullptr || client == nullptr) return kHttpErrBadArgument;
  return kHttpErrTransport;
}

HttpError HttpDocTest(const unsigned char* url, HttpClientRec* client, CCookieTree*, CHTTPParser*,
                      const HttpTestOptions*) {
  // No request is made, so the caller's response callback is never called.
  if (url == nullptr || client == nullptr) return kHttpErrBadArgument;
  return kHttpErrTransport;
}

HttpError HttpDocTestBatch(HttpClientRec* client, HttpBatchTest* tests, int32_t count,
                           const HttpBatchOptions* options) {
  if (client == nullptr || count < 0 || (tests == nullptr && count > 0)) {
    return kHttpErrBadArgument;
  }
  // Each test ends at once, as HttpDocTest would end it; no response callback is called.
  for (int32_t i = 0; i < count; ++i) {
    tests[i].result = tests[i].url == nullptr ? kHttpErrBadArgument : kHttpErrTransport;
    tests[i].elapsedMs = 0;
    if (options != nullptr && options->onDone != nullptr) {
      options->onDone(options->context, i, tests[i].result);
    }
  }
  return kHttpOk;
}

HttpError HttpFormLogin(HttpClientRec* client, CCookieTree*, CHTTPParser*,
                        const QgwHttpFormLogin* form, const char*, HttpFormResult* result) {
  HttpError err = client == nullptr || form == nullptr || result == nullptr ? kHttpErrBadArgument
                                                                            : kHttpErrTransport;
  if (result != nullptr) {
    // No request is made: nothing to name but the failure. The callback is never asked.
    memset(result, 0, sizeof *result);
    result->outcome = kFormLoginTransport;
    result->error = err;
  }
  return err;
}

void HttpClientFree(HttpClientRec** client) {
  if (client == nullptr || *client == nullptr) return;
  delete reinterpret_cast<Client*>(*client);
  *client = nullptr;
}

HttpError HttpIsProxied(HttpClientRec* client, QWord proxy) {
  if (client == nullptr) return kHttpErrBadArgument;
  client->settings->proxy = proxy;
  return kHttpOk;
}

HttpError HttpOpen(HttpClientRec* client) {
  if (client == nullptr) return kHttpErrBadArgument;
  return kHttpErrTransport;
}

}  // extern "C"
