// The HTTP client of a host runtime built without libcurl (the 32-bit layout build): clients
// can be made and freed as usual, and every test answers kHttpErrTransport, so a document is
// never visible and a login never succeeds.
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
