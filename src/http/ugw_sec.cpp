#include "http/ugw_sec.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "host/host_http.h"
#include "host/host_services.h"
#include "http/cookie_tree.h"
#include "http/cred_rd.h"
#include "http/http_parser.h"
#include "http/http_util.h"
#include "http/memory_cache.h"
#include "http/module_entry.h"
#include "http/report.h"
#include "qos/qos_heap.h"

namespace {

using sechttp::kUnitFront;

// Front-end results.
constexpr int kOk = 0;
constexpr int kNotHandled = -1;
constexpr int kNotAccessible = -2;
constexpr int kBadArgument = -14;
constexpr int kNoMemory = -22;
constexpr int kLoginRefused = -80;
constexpr int kRefusedAfterAuth = -81;

// Host log levels of the front end's messages.
constexpr int kLogFailure = 1;
constexpr int kLogDetail = 2;

const char kEmpty[] = "";

const char* OrEmpty(const char* s) { return s != nullptr ? s : kEmpty; }

uint32_t Twice(uint32_t v) { return v > UINT32_MAX / 2 ? UINT32_MAX : v * 2; }

// Settings every test starts from: the authentication callback answering for ctx.
void InitSettings(HttpClientSettings* s, HttpAuthContext* ctx) {
  memset(s, 0, sizeof *s);
  s->version = 1;
  s->authFn = secVhcAuthFunc;
  s->authContext = ctx;
}

// The repository's client settings words, each to its place in the client settings.
void CopyReposSettings(const QgwHttpReposAppData* repos, HttpClientSettings* s) {
  if (repos->settingTimeout != 0) {
    s->timeoutSeconds = repos->settingTimeout;
    s->totalTimeout = Twice(repos->settingTimeout);
  }
  s->proxyPort = static_cast<uint16_t>(repos->settingPortWord & 0xFFFFu);
  if (repos->settingUserAgent != 0) s->userAgent = repos->settingUserAgent;
  s->proxy = repos->settingProxy;
  s->tlsFlags = repos->settingTlsFlags;
  s->proxyUser = repos->settingProxyUser;
  s->caFile = repos->settingCaFile;
  s->connectTimeoutMs = repos->settingConnectTimeout;
}

// The caller's client configuration of httpAccessCheck2, each word to its place.
void CopyAccessConfig(const HttpAccessConfig* c, HttpClientSettings* s) {
  s->proxy = c->proxy;
  s->proxyPort = static_cast<uint16_t>(c->proxyPort);
  s->proxyUser = c->proxyUser;
  s->tlsFlags = c->tlsFlags;
  s->caFile = c->caFile;
  if (c->userAgent != 0) s->userAgent = c->userAgent;
  if (c->connectTimeoutMs != 0) s->connectTimeoutMs = c->connectTimeoutMs;
  if (c->timeoutSeconds != 0) {
    s->timeoutSeconds = c->timeoutSeconds;
    s->totalTimeout = Twice(c->timeoutSeconds);
  }
}

// Wipes the login block (login name and password) and releases it. The block runs from
// loginName to the end of the password, which lies inside it.
void ReleaseLoginBlock(HttpCertData* data) {
  char* block = data->loginName;
  if (block == nullptr) return;
  size_t size = strlen(block) + 1;
  if (data->password != nullptr && data->password >= block) {
    size_t end = static_cast<size_t>(data->password - block) + strlen(data->password) + 1;
    if (end > size) size = end;
  }
  explicit_bzero(block, size);
  QosHeapFree(nullptr, block);
  data->loginName = nullptr;
  data->password = nullptr;
}

// The store is always created and destroyed as a CCookieTree itself (nothing derives from it),
// so its non-virtual destructor is the right one.
void DeleteCookieTree(CCookieTree* tree) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdelete-non-virtual-dtor"
  delete tree;
#pragma GCC diagnostic pop
}

// Releases everything the record owns (login block, cookie store, access cache); the record
// itself stays.
void ReleaseCertContents(HttpCertData* data) {
  ReleaseLoginBlock(data);
  DeleteCookieTree(data->cookieTree);
  data->cookieTree = nullptr;
  delete data->memCache;
  data->memCache = nullptr;
}

// What authentication takes from a credential; texts borrowed from it.
struct CredTexts {
  const char* user = kEmpty;
  const char* password = kEmpty;
  const char* domain = kEmpty;
  QgwHttpReposAppData* repos = nullptr;
  const char* cookieText = nullptr;
  bool cookieSupply = false;
};

// Walks the items in order; a later item of a type replaces an earlier one.
void ReadCredential(const QSecCredential* cred, QSecCertificate* cert, CredTexts* out) {
  if (cred == nullptr || cred->count <= 0 || cred->items == nullptr) return;
  for (int32_t i = 0; i < cred->count; ++i) {
    const QSecCredItem& item = cred->items[i];
    switch (item.type) {
      case kCredItemUser:
        out->user = OrEmpty(static_cast<const char*>(item.value));
        break;
      case kCredItemPassword:
        out->password = OrEmpty(static_cast<const char*>(item.value));
        break;
      case kCredItemDomain:
        out->domain = OrEmpty(static_cast<const char*>(item.value));
        break;
      case kCredItemBinding:
        if (item.value != nullptr) {
          const QSecModuleBinding* binding = static_cast<const QSecModuleBinding*>(item.value);
          cert->reposId = binding->reposId;
          out->repos = binding->reposData;
        }
        break;
      case kCredItemNamed:
        if (item.name != nullptr && strcmp(item.name, "Cookie") == 0) {
          out->cookieText = static_cast<const char*>(item.value);
        }
        break;
      case kCredItemCookieFlag:
        out->cookieSupply = item.value != nullptr;
        break;
      default:
        break;
    }
  }
}

// Allocates the login block: the login name ([domain\]user) at its start and the password
// user + domain + 3 bytes in, so the name can later lose its domain in place.
bool MakeLoginBlock(HttpCertData* data, const CredTexts& t) {
  size_t ulen = strlen(t.user);
  size_t dlen = strlen(t.domain);
  size_t plen = strlen(t.password);
  size_t total = ulen + dlen + plen + 4;
  if (total > static_cast<size_t>(__INT_MAX__)) return false;
  char* block = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(total)));
  if (block == nullptr) return false;
  char* p = block;
  if (dlen > 0) {
    memcpy(p, t.domain, dlen);
    p += dlen;
    *p++ = '\\';
  }
  memcpy(p, t.user, ulen);
  p[ulen] = '\0';
  char* password = block + ulen + dlen + 3;
  memcpy(password, t.password, plen);
  password[plen] = '\0';
  data->loginName = block;
  data->password = password;
  return true;
}

// Takes the cookies of the credential's "Cookie" text (Set-Cookie header lines) into the store.
void HarvestCredentialCookies(const QgwHttpReposAppData* repos, HttpCertData* data,
                              const char* cookieText) {
  if (cookieText == nullptr || data->cookieTree == nullptr) return;
  CHTTPParser parser;
  if (parser.Init(nullptr, repos->stringsTree) != 0) return;
  sechttp::Report(nullptr, kMsgClassTrace, kLogDetail, kUnitFront, __LINE__, "Set-Cookie value:");
  // The text carries session cookies: the log sees it with every value masked.
  if (gDiagInfo.logLevel >= kLogDetail) {
    sechttp::MaskedCookieText masked(cookieText, sechttp::CookieMask::kHeaderText);
    sechttp::Report(nullptr, kMsgClassTrace, kLogDetail, kUnitFront, __LINE__, masked.c_str());
  }
  int16_t status =
      parser.GetCookiesFromResp(nullptr, reinterpret_cast<const unsigned char*>(cookieText),
                                nullptr, nullptr, data->cookieTree, 1);
  if (status != 0) {
    sechttp::Report(nullptr, kMsgClassRejected, kLogDetail, kUnitFront, __LINE__,
                    "Cannot get cookies from the HTTP response headers");
  }
}

struct CredFileQuery {
  uint16_t moduleId;
  uint32_t reposId;
  uint32_t flags;
};

void* ReadCredentialFile(const char* path, void* ctx) {
  const CredFileQuery* q = static_cast<const CredFileQuery*>(ctx);
  return GetCredential(const_cast<char*>(path), q->moduleId, q->reposId, q->flags);
}

}  // namespace

extern "C" {

int16_t secVhcAuthFunc(void* context, const unsigned char* /*realm*/, uint16_t /*scheme*/,
                       const unsigned char* /*url*/, unsigned char* userBuf, uint16_t userSize,
                       unsigned char* passBuf, uint16_t passSize) noexcept {
  if (context == nullptr) return kBadArgument;
  const QSecCertificate* cert = static_cast<HttpAuthContext*>(context)->cert;
  const HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  const char* user = data != nullptr ? OrEmpty(data->loginName) : kEmpty;
  const char* pass = data != nullptr ? OrEmpty(data->password) : kEmpty;
  struct {
    const char* text;
    unsigned char* buf;
    uint16_t size;
  } outs[] = {{user, userBuf, userSize}, {pass, passBuf, passSize}};
  for (const auto& o : outs) {
    if (o.buf == nullptr || o.size == 0) continue;
    size_t n = strnlen(o.text, o.size - 1u);
    memcpy(o.buf, o.text, n);
    o.buf[n] = '\0';
  }
  return kOk;
}

int16_t DocAccessCheck(const unsigned char* url, QSecCertificate* cert) noexcept {
  HttpAuthContext ctx = {cert};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  HttpClientRec* client = nullptr;
  HttpClientNew(&settings, &client);
  HttpError err = HttpDocExists(url, client);
  HttpClientFree(&client);
  return err == kHttpOk ? kOk : kNotAccessible;
}

int httpCheckAccess(QSecCertificate* cert, QSecAcObject* object, unsigned char* bits) noexcept {
  if (object == nullptr) return kBadArgument;
  if (object->type == kAcObjectBlock4 || object->type == kAcObjectBlock64) return kNotHandled;
  if (object->type != kAcObjectDocList) return kOk;
  if (object->count <= 0) return kOk;
  if (object->data == nullptr || bits == nullptr) return kBadArgument;
  const unsigned char* const* urls = static_cast<const unsigned char* const*>(object->data);
  for (int32_t i = 0; i < object->count; ++i) {
    unsigned char mask = static_cast<unsigned char>(1u << (i % 8));
    if ((bits[i / 8] & mask) != 0) continue;  // already visible: not tested again
    if (DocAccessCheck(urls[i], cert) == kOk) bits[i / 8] |= mask;
  }
  return kOk;
}

int httpAccessCheck2(HttpAccessRec* rec, QSecCertificate* cert, const unsigned char* url) noexcept {
  if (rec == nullptr || rec->config == nullptr) return kBadArgument;
  HttpAuthContext ctx = {cert};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  CopyAccessConfig(rec->config, &settings);
  settings.callerContext = rec;
  HttpClientRec* client = nullptr;
  HttpClientNew(&settings, &client);
  const HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  HttpError err;
  if (data != nullptr && data->cookieTree != nullptr) {
    err = HttpDocExists2(url, client, rec->context, data->cookieTree, rec->parser);
  } else {
    err = HttpDocExists(url, client);
  }
  HttpClientFree(&client);
  if (err == kHttpOk) return kOk;
  return err == kHttpErrRefused ? kRefusedAfterAuth : kNotAccessible;
}

int16_t loginURL(QgwHttpReposAppData* repos, QSecCertificate* cert,
                 const unsigned char* url) noexcept {
  if (repos == nullptr || url == nullptr || url[0] == '\0') return kOk;
  HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  HttpAuthContext ctx = {cert};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  CopyReposSettings(repos, &settings);
  HttpClientRec* client = nullptr;
  HttpClientNew(&settings, &client);
  HttpError err;
  CHTTPParser parser;
  if (data != nullptr && data->cookieTree != nullptr &&
      parser.Init(nullptr, repos->stringsTree) == 0) {
    err = HttpDocExists2(url, client, nullptr, data->cookieTree, &parser);
  } else {
    err = HttpDocExists(url, client);
  }
  HttpClientFree(&client);
  return err == kHttpOk ? kOk : kNotAccessible;
}

int httpReleaseObject(QSecAcObject* object) noexcept {
  if (object == nullptr) return kBadArgument;
  if (object->data == nullptr) return kNotHandled;
  switch (object->type) {
    case kAcObjectCertificate: {
      QSecCertificate** var = static_cast<QSecCertificate**>(object->data);
      QSecCertificate* cert = *var;
      // Nothing of the module's is left after a failed authentication: touch nothing.
      if (cert == nullptr || cert->data == nullptr) return kOk;
      HttpCertData* data = cert->data;
      ReleaseCertContents(data);
      if ((cert->flags & kCertFlagHostOwned) != 0) {
        QosHeapFree(nullptr, data);
        cert->data = nullptr;
      } else {
        // The certificate lies inside the record and ends with it.
        QosHeapFree(nullptr, data);
        *var = nullptr;
      }
      return kOk;
    }
    case kAcObjectBlock4:
    case kAcObjectBlock64:
      // The host's block from the system allocator; the variable is the host's to reset.
      free(*static_cast<void**>(object->data));
      return kOk;
    default:
      return kNotHandled;
  }
}

int httpAuthenticate(QSecCredential* credential, QSecCertificate** certOut) noexcept {
  if (certOut == nullptr) return kBadArgument;

  QSecCertificate* cert = *certOut;
  HttpCertData* data;
  if (cert == nullptr) {
    data = static_cast<HttpCertData*>(QosHeapAlloc(nullptr, sizeof(HttpCertData)));
    if (data == nullptr) return kNoMemory;
    cert = &data->ownCert;
    data->cert = cert;
    *certOut = cert;
    cert->flags = 0;
    cert->data = data;
  } else if ((cert->flags & kCertFlagHostOwned) != 0) {
    data = static_cast<HttpCertData*>(QosHeapAlloc(nullptr, sizeof(HttpCertData)));
    if (data == nullptr) return kNoMemory;
    cert->data = data;
    cert->dataSize = sizeof(HttpCertData);
  } else {
    // Made by this module before: its record is reused, and what the earlier authentication
    // left in it is released first so that nothing leaks.
    data = cert->data;
    if (data == nullptr) return kBadArgument;
    data->cert = cert;
    ReleaseCertContents(data);
  }

  cert->moduleId = sechttp::ModuleId();
  cert->dataSize = sizeof(HttpCertData);
  data->cookieTree = nullptr;
  data->memCache = nullptr;

  // Without a credential from the host, the first matching one of the credential file.
  QSecCredential* owned = nullptr;
  if (credential == nullptr) {
    CredFileQuery q = {cert->moduleId, cert->reposId, cert->flags & kCertFlagUnpackMask};
    owned = static_cast<QSecCredential*>(sechttp::WithCredFilePath(ReadCredentialFile, &q));
    credential = owned;
  }

  CredTexts texts;
  ReadCredential(credential, cert, &texts);

  int result = kOk;
  if (!MakeLoginBlock(data, texts)) {
    result = kNoMemory;
  } else {
    cert->flags |= kCertFlagLogin;
    QgwHttpReposAppData* repos = texts.repos;
    if (repos != nullptr) {
      if (repos->keepCookies != 0) {
        CCookieTree* tree = new (std::nothrow) CCookieTree();
        if (tree != nullptr) {
          if (tree->Init(nullptr) == 0) {
            data->cookieTree = tree;
          } else {
            sechttp::Report(nullptr, kMsgClassFailure, kLogFailure, kUnitFront, __LINE__,
                            "Could not initialize Cookie Tree");
            DeleteCookieTree(tree);
          }
        }
      }
      CMemoryCache* cache = new (std::nothrow) CMemoryCache();
      if (cache != nullptr) {
        if (cache->Init(nullptr, repos->aclTree, repos->cacheTimeout, repos->cacheQueryUrls) == 0) {
          data->memCache = cache;
        } else {
          sechttp::Report(nullptr, kMsgClassFailure, kLogFailure, kUnitFront, __LINE__,
                          "Could not initialize memory cache");
          delete cache;
        }
      }

      bool loggedIn = true;
      if (repos->credCookies != 0 && texts.cookieSupply) {
        // The repository accepts the credential's own cookies: no login.
        HarvestCredentialCookies(repos, data, texts.cookieText);
      } else {
        const unsigned char* loginUrl = reinterpret_cast<const unsigned char*>(repos->loginUrl);
        loggedIn = loginURL(repos, cert, loginUrl) == kOk;
        if (!loggedIn && texts.domain[0] != '\0') {
          // Servers that do not know the domain form are asked once more with the bare user
          // name; the password stays where it is.
          size_t ulen = strlen(texts.user);
          size_t dlen = strlen(texts.domain);
          memcpy(data->loginName, texts.user, ulen + 1);
          memset(data->loginName + ulen + 1, 0, dlen + 1);
          loggedIn = loginURL(repos, cert, loginUrl) == kOk;
        }
      }

      if (!loggedIn) {
        cert->flags |= kCertFlagLoginFailed;
        QSecAcObject release = {kAcObjectCertificate, 1, certOut};
        httpReleaseObject(&release);
        result = kLoginRefused;
      } else if (repos->cookieUrls != nullptr && repos->numCookieUrls > 0) {
        for (int32_t i = 0; i < repos->numCookieUrls; ++i) {
          const unsigned char* url = reinterpret_cast<const unsigned char*>(repos->cookieUrls[i]);
          if (loginURL(repos, cert, url) != kOk) {
            sechttp::Report(nullptr, kMsgClassFailure, kLogFailure, kUnitFront, __LINE__,
                            "Cannot get cookie from one of the cookie urls");
          }
        }
      }
    }
  }

  if (owned != nullptr) QSecFreeCredential(owned);
  return result;
}

}  // extern "C"
