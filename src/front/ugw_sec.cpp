#include "front/ugw_sec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <new>

#include "base/report.h"
#include "cache/memory_cache.h"
#include "cookies/cookie_tree.h"
#include "cookies/http_parser.h"
#include "cookies/http_util.h"
#include "front/access_check.h"
#include "front/cert_records.h"
#include "front/client_settings.h"
#include "front/cred_rd.h"
#include "front/front_messages.h"
#include "front/module_entry.h"
#include "host/host_http.h"
#include "host/host_services.h"
#include "qos/qos_heap.h"

// A host whose client cannot show the responses of a test need not offer this service:
// imported weakly, its address is null then, and tests fall back to HttpDocExists2.
#pragma weak HttpDocTest

namespace {

using sechttp::Decision;
using sechttp::FrontMessage;
using sechttp::ResponseJudge;

const char kEmpty[] = "";

const char* OrEmpty(const char* s) { return s != nullptr ? s : kEmpty; }

// Settings every test starts from: the authentication callback answering for ctx.
void InitSettings(HttpClientSettings* s, HttpAuthContext* ctx) {
  memset(s, 0, sizeof *s);
  s->version = 1;
  s->authFn = secVhcAuthFunc;
  s->authContext = ctx;
}

// A client for `settings`, or why there is none: a failure answer, or no client with a success
// answer (taken for out of memory). A client handed out with a failure answer is released, so a
// test never runs on a client the host says it could not make.
HttpError NewClient(HttpClientSettings* settings, HttpClientRec** client) {
  *client = nullptr;
  const HttpError err = HttpClientNew(settings, client);
  if (err == kHttpOk && *client != nullptr) return kHttpOk;
  if (*client != nullptr) HttpClientFree(client);
  *client = nullptr;
  return err != kHttpOk ? err : kHttpErrNoMemory;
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

// The user's cookie store, or null: a store that cannot be made or set up is reported and the
// user goes without one.
CCookieTree* NewCookieTree() {
  CCookieTree* tree = new (std::nothrow) CCookieTree();
  if (tree != nullptr && tree->Init(nullptr) == kSecOk) return tree;
  sechttp::ReportFront(FrontMessage::kCookieTreeFailed, __LINE__,
                       "Could not initialize Cookie Tree");
  DeleteCookieTree(tree);
  return nullptr;
}

// The user's access cache on the repository's URL index, or null, alike.
CMemoryCache* NewMemoryCache(const QgwHttpReposAppData* repos) {
  CMemoryCache* cache = new (std::nothrow) CMemoryCache();
  if (cache != nullptr &&
      cache->Init(nullptr, repos->aclTree, repos->cacheTimeout, repos->cacheQueryUrls) == kSecOk) {
    return cache;
  }
  sechttp::ReportFront(FrontMessage::kMemoryCacheFailed, __LINE__,
                       "Could not initialize memory cache");
  delete cache;
  return nullptr;
}

// Releases everything the record owns (login block, cookie store, access cache); the record
// itself stays.
void ReleaseCertContents(HttpCertData* data) {
  ReleaseLoginBlock(data);
  DeleteCookieTree(data->cookieTree);
  data->cookieTree = nullptr;
  delete data->memCache;
  data->memCache = nullptr;
  sechttp::DeleteCertSession(data->session);
  data->session = nullptr;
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
  if (parser.Init(nullptr, repos->stringsTree) != kSecOk) return;
  sechttp::ReportFront(FrontMessage::kCredentialCookies, __LINE__, "Set-Cookie value:");
  // The text carries session cookies: the log sees it with every value masked.
  if (sechttp::FrontMessageLogged(FrontMessage::kCredentialCookies)) {
    sechttp::MaskedCookieText masked(cookieText, sechttp::CookieMask::kHeaderText);
    sechttp::ReportFront(FrontMessage::kCredentialCookies, __LINE__, masked.c_str());
  }
  int16_t status =
      parser.GetCookiesFromResp(nullptr, reinterpret_cast<const unsigned char*>(cookieText),
                                nullptr, nullptr, data->cookieTree, 1);
  if (status != kSecOk) {
    sechttp::ReportFront(FrontMessage::kCredentialCookiesRefused, __LINE__,
                         "Cannot get cookies from the HTTP response headers");
  }
}

}  // namespace

extern "C" {

int16_t secVhcAuthFunc(void* context, const unsigned char* /*realm*/, uint16_t scheme,
                       const unsigned char* url, unsigned char* userBuf, uint16_t userSize,
                       unsigned char* passBuf, uint16_t passSize) noexcept {
  if (context == nullptr) return kSecBadArgument;
  const QSecCertificate* cert = static_cast<HttpAuthContext*>(context)->cert;
  const HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  const char* user = data != nullptr ? OrEmpty(data->loginName) : kEmpty;
  const char* pass = data != nullptr ? OrEmpty(data->password) : kEmpty;
  // The user's name and password answer only their own repository: never a proxy (it has
  // credentials of its own, or none), never another origin, never plain HTTP to a host the
  // repository serves over HTTPS. Every challenge of every request comes through here.
  bool offer = false;
  if ((scheme & kHttpAuthProxy) == 0 && data != nullptr && data->session != nullptr) {
    HttpCertSession* session = data->session;
    if (session->repos == nullptr) {
      if (!session->warnedNoRepository.exchange(true)) {
        sechttp::ReportFront(FrontMessage::kNoRepository, __LINE__,
                             "No repository for this user: credentials are offered to no server");
      }
    } else {
      offer = session->OffersCredentialsTo(reinterpret_cast<const char*>(url));
    }
  }
  if (!offer) {
    user = kEmpty;
    pass = kEmpty;
  }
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
  return offer ? kSecOk : kSecNotAccessible;
}

}  // extern "C"

namespace {

int ObserveResponse(void* context, const HttpResponseView* response) {
  if (response == nullptr) return kHttpResponseGoOn;
  try {
    return static_cast<ResponseJudge*>(context)->Observe(*response);
  } catch (const std::bad_alloc&) {
    return kHttpResponseGoOn;  // the client's own answer stands; it grants nothing by itself
  }
}

uint32_t MillisSince(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count();
  return ms < 0 ? 0 : ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// One test of `url` as the user of `cert`: the repository's client settings, the user's cookie
// store, the judge watching every response. `watchOnly` for a login, whose success is the
// client's own answer.
void RunTest(QSecCertificate* cert, const unsigned char* url, bool watchOnly, Decision* out) {
  HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  HttpCertSession* session = data != nullptr ? data->session : nullptr;
  QgwHttpReposAppData* repos = session != nullptr ? session->repos : nullptr;
  const char* text = reinterpret_cast<const char*>(url);
  ResponseJudge judge(session, text, watchOnly);

  HttpAuthContext ctx = {cert};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  if (repos != nullptr) sechttp::CopyReposSettings(*repos, &settings);
  HttpClientRec* client = nullptr;
  HttpError err = NewClient(&settings, &client);
  if (err != kHttpOk) {
    judge.Finish(err, out);
    return;
  }
  // The user's cookies, like the password, go only to the repository's own origins (a cookie
  // without Secure would otherwise travel to a plain-HTTP twin, and a host's cookies to every
  // port of it); nothing another origin sets reaches the store.
  CHTTPParser parser;
  CCookieTree* store = nullptr;
  if (data != nullptr && data->cookieTree != nullptr && repos != nullptr &&
      judge.DocumentAtRepository() && parser.Init(nullptr, repos->stringsTree) == kSecOk) {
    store = data->cookieTree;
  }
  if (&HttpDocTest != nullptr) {
    HttpTestOptions options = {judge.bodyBytes(), ObserveResponse, &judge};
    err = HttpDocTest(url, client, store, store != nullptr ? &parser : nullptr, &options);
  } else if (store != nullptr) {
    err = HttpDocExists2(url, client, nullptr, store, &parser);
  } else {
    err = HttpDocExists(url, client);
  }
  HttpClientFree(&client);
  judge.Finish(err, out);
}

// The same, never throwing: a memory failure is an unknown answer.
void TestDocument(QSecCertificate* cert, const unsigned char* url, bool watchOnly,
                  Decision* out) noexcept {
  auto start = std::chrono::steady_clock::now();
  try {
    RunTest(cert, url, watchOnly, out);
  } catch (const std::bad_alloc&) {
    out->Set(kDecisionUnknown, kReasonNoMemory);
    out->WriteReasonText();
  }
  out->elapsedMs = MillisSince(start);
}

// The level-2 line of a decision; the URL without user information, query or fragment.
void LogDecision(const Decision& d) {
  if (!sechttp::FrontMessageLogged(FrontMessage::kDecision)) return;
  char line[sechttp::kMaxDecisionUrlBytes + 128];
  snprintf(line, sizeof line, "Access %s: %s (%s, status %d, %u ms)", d.VerdictText(), d.finalUrl,
           d.reasonText, d.status, d.elapsedMs);
  sechttp::ReportFront(FrontMessage::kDecision, __LINE__, line);
}

// One login step: the reason of a failure goes to a level-2 line (the caller decides whether the
// failure ends the login) and to *out when given.
int16_t LoginStep(QSecCertificate* cert, const unsigned char* url, Decision* out) {
  Decision local;
  Decision* d = out != nullptr ? out : &local;
  TestDocument(cert, url, true, d);
  if (d->verdict == kDecisionVisible) return kSecOk;
  if (sechttp::FrontMessageLogged(FrontMessage::kLoginStepFailed)) {
    char line[sechttp::kMaxDecisionUrlBytes + 128];
    snprintf(line, sizeof line, "Login step at %s failed: %s (status %d)", d->finalUrl,
             d->reasonText, d->status);
    sechttp::ReportFront(FrontMessage::kLoginStepFailed, __LINE__, line);
  }
  return kSecNotAccessible;
}

// The level-1 line of a login that failed for good.
void ReportLoginFailure(const Decision& d) {
  char line[sechttp::kMaxDecisionUrlBytes + 128];
  snprintf(line, sizeof line, "Login at %s failed: %s (status %d)", d.finalUrl, d.reasonText,
           d.status);
  sechttp::ReportFront(FrontMessage::kLoginFailed, __LINE__, line);
}

// Logs in at the repository's login URL: with the login name as it stands, then, when that is
// refused and the name still carries the credential's domain, once more with the bare user name
// (servers that do not know the domain form). The password stays where it is; the name is
// shortened in place and stays short for later renewals.
bool LogIn(QgwHttpReposAppData* repos, QSecCertificate* cert) {
  const unsigned char* loginUrl = reinterpret_cast<const unsigned char*>(repos->loginUrl);
  if (loginUrl == nullptr || loginUrl[0] == '\0') return true;  // nothing to log in to
  Decision d;
  if (LoginStep(cert, loginUrl, &d) == kSecOk) return true;
  HttpCertData* data = cert->data;
  HttpCertSession* session = data->session;
  size_t skip = session->domainLength;
  char* name = data->loginName;
  size_t oldLen = name != nullptr ? strlen(name) : 0;
  if (skip == 0 || oldLen <= skip) {
    ReportLoginFailure(d);
    return false;
  }
  size_t userLen = oldLen - skip - 1;
  memmove(name, name + skip + 1, userLen + 1);
  memset(name + userLen + 1, 0, oldLen - userLen);
  session->domainLength = 0;
  if (LoginStep(cert, loginUrl, &d) == kSecOk) return true;
  ReportLoginFailure(d);
  return false;
}

// What one httpCheckAccess call knows of the certificate's session.
struct CallState {
  bool renewed = false;        // a renewal happened in this call (at most one)
  bool renewalFailed = false;  // the rest of the call's documents are denied
  bool endedReported = false;
};

// The login page met while checking: log in once more and test the document again.
void Renew(QSecCertificate* cert, const unsigned char* url, CallState* call, Decision* d) {
  HttpCertSession* session = cert->data->session;
  if (session->cookiesFromCredential || session->repos == nullptr) {
    d->Set(kDecisionDenied, kReasonSessionEnded);
    d->WriteReasonText();
    if (!call->endedReported) {
      call->endedReported = true;
      sechttp::ReportFront(FrontMessage::kSessionEnded, __LINE__,
                           "The session has ended and cannot be renewed: its cookies came with "
                           "the credential, not from a login");
    }
    return;
  }
  if (call->renewed) return;  // one renewal per call; this document stays denied
  call->renewed = true;
  bool ok;
  {
    std::lock_guard<std::mutex> one(session->renewLock);
    ok = LogIn(session->repos, cert);
  }
  if (!ok) {
    call->renewalFailed = true;
    d->Set(kDecisionDenied, kReasonRenewalFailed);
    d->WriteReasonText();
    sechttp::ReportFront(
        FrontMessage::kRenewalFailed, __LINE__,
        "Session renewal failed: the remaining documents of this check are denied");
    return;
  }
  uint32_t before = d->elapsedMs;
  TestDocument(cert, url, false, d);
  d->elapsedMs += before;
}

// Decides one document of a check.
void DecideDocument(QSecCertificate* cert, const unsigned char* url, CallState* call,
                    Decision* d) noexcept {
  if (call->renewalFailed) {
    d->Set(kDecisionDenied, kReasonRenewalFailed);
    sechttp::RedactUrl(reinterpret_cast<const char*>(url), d->finalUrl, sizeof d->finalUrl);
    d->WriteReasonText();
    return;
  }
  TestDocument(cert, url, false, d);
  HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  if (d->MetLoginPage() && data != nullptr && data->session != nullptr) {
    auto start = std::chrono::steady_clock::now();
    uint32_t spent = d->elapsedMs;
    Renew(cert, url, call, d);
    d->elapsedMs = spent + MillisSince(start);
  }
}

// The access cache's answer for `url`, when it has one: no request is made then.
bool FromCache(CMemoryCache* cache, const unsigned char* url, Decision* d) noexcept {
  if (cache == nullptr || url == nullptr) return false;
  int answer = cache->HasAccess(nullptr, sechttp::kCacheKeyUrl, url);
  if (answer != sechttp::kCacheAllowed && answer != sechttp::kCacheDenied) return false;
  if (answer == sechttp::kCacheAllowed) {
    d->Set(kDecisionVisible, kReasonCachedVisible);
  } else {
    d->Set(kDecisionDenied, kReasonCachedDenied);
  }
  d->responses = 0;
  sechttp::RedactUrl(reinterpret_cast<const char*>(url), d->finalUrl, sizeof d->finalUrl);
  d->WriteReasonText();
  return true;
}

}  // namespace

extern "C" {

int16_t DocAccessCheck(const unsigned char* url, QSecCertificate* cert) noexcept {
  Decision d;
  TestDocument(cert, url, false, &d);
  return d.verdict == kDecisionVisible ? kSecOk : kSecNotAccessible;
}

int httpCheckAccess(QSecCertificate* cert, QSecAcObject* object, unsigned char* bits) noexcept {
  if (object == nullptr) return kSecBadArgument;
  if (object->type == kAcObjectBlock4 || object->type == kAcObjectBlock64) return kSecNotHandled;
  if (object->type != kAcObjectDocList) return kSecOk;
  if (object->count <= 0) return kSecOk;
  if (object->data == nullptr || bits == nullptr) return kSecBadArgument;
  const unsigned char* const* urls = static_cast<const unsigned char* const*>(object->data);
  QSecDecisionSink sink = sechttp::DecisionSink();
  CallState call;
  // The user's access cache answers first; its time-out is checked once a call.
  CMemoryCache* cache = cert != nullptr && cert->data != nullptr ? cert->data->memCache : nullptr;
  if (cache != nullptr) cache->CheckTimeout(nullptr);
  for (int32_t i = 0; i < object->count; ++i) {
    unsigned char mask = static_cast<unsigned char>(1u << (i % 8));
    if ((bits[i / 8] & mask) != 0) continue;  // already visible: not tested again
    Decision d;
    if (!FromCache(cache, urls[i], &d)) {
      DecideDocument(cert, urls[i], &call, &d);
      // Only the repository's own answers are kept; an unknown one is asked again next time.
      if (cache != nullptr && d.Definite()) {
        cache->AddEntry(nullptr, sechttp::kCacheKeyUrl, urls[i],
                        d.verdict == kDecisionVisible ? 1 : 0);
      }
    }
    if (d.verdict == kDecisionVisible) bits[i / 8] |= mask;
    LogDecision(d);
    if (sink.fn != nullptr) {
      QSecDecision host = d.ToHost();
      sink.fn(sink.context, cert, object, i, &host);
    }
  }
  return kSecOk;
}

int httpAccessCheck2(HttpAccessRec* rec, QSecCertificate* cert, const unsigned char* url) noexcept {
  if (rec == nullptr || rec->config == nullptr) return kSecBadArgument;
  HttpAuthContext ctx = {cert};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  sechttp::CopyAccessConfig(*rec->config, &settings);
  settings.callerContext = rec;
  HttpClientRec* client = nullptr;
  if (NewClient(&settings, &client) != kHttpOk) return kSecNotAccessible;
  const HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  HttpError err;
  if (data != nullptr && data->cookieTree != nullptr) {
    err = HttpDocExists2(url, client, rec->context, data->cookieTree, rec->parser);
  } else {
    err = HttpDocExists(url, client);
  }
  HttpClientFree(&client);
  if (err == kHttpOk) return kSecOk;
  return err == kHttpErrRefused ? kSecRefusedAfterAuth : kSecNotAccessible;
}

int16_t loginURL(QgwHttpReposAppData* repos, QSecCertificate* cert,
                 const unsigned char* url) noexcept {
  if (repos == nullptr || url == nullptr || url[0] == '\0') return kSecOk;
  return LoginStep(cert, url, nullptr);
}

int httpReleaseObject(QSecAcObject* object) noexcept {
  if (object == nullptr) return kSecBadArgument;
  if (object->data == nullptr) return kSecNotHandled;
  switch (object->type) {
    case kAcObjectCertificate: {
      QSecCertificate** var = static_cast<QSecCertificate**>(object->data);
      QSecCertificate* cert = *var;
      // Nothing of the module's is left after a failed authentication: touch nothing.
      if (cert == nullptr || cert->data == nullptr) return kSecOk;
      HttpCertData* data = cert->data;
      // Only a record the module made for this certificate is freed; anything else in the word
      // is the host's.
      if (!sechttp::IsCertRecordOf(data, cert)) return kSecOk;
      ReleaseCertContents(data);
      if ((cert->flags & kCertFlagHostOwned) != 0) {
        sechttp::FreeCertRecord(data);
        cert->data = nullptr;
      } else {
        // The certificate lies inside the record and ends with it.
        sechttp::FreeCertRecord(data);
        *var = nullptr;
      }
      return kSecOk;
    }
    case kAcObjectBlock4:
    case kAcObjectBlock64:
      // The host's block from the system allocator; the variable is the host's to reset.
      free(*static_cast<void**>(object->data));
      return kSecOk;
    default:
      return kSecNotHandled;
  }
}

int httpAuthenticate(QSecCredential* credential, QSecCertificate** certOut) noexcept {
  if (certOut == nullptr) return kSecBadArgument;

  QSecCertificate* cert = *certOut;
  HttpCertData* data;
  if (cert == nullptr) {
    data = sechttp::NewCertRecord(nullptr);
    if (data == nullptr) return kSecNoMemory;
    cert = &data->ownCert;
    data->cert = cert;
    *certOut = cert;
    cert->flags = 0;
    cert->data = data;
  } else if ((cert->flags & kCertFlagHostOwned) != 0) {
    if (sechttp::IsCertRecordOf(cert->data, cert)) {
      // Authenticated before and not released: the record is reused, and what the earlier
      // authentication left in it is released first so that nothing leaks.
      data = cert->data;
      ReleaseCertContents(data);
    } else {
      // Whatever the word holds is not the module's (null, or the host's own): left alone.
      data = sechttp::NewCertRecord(cert);
      if (data == nullptr) return kSecNoMemory;
      cert->data = data;
    }
    cert->dataSize = sizeof(HttpCertData);
  } else {
    // Made by this module before: its record is reused, and what the earlier authentication
    // left in it is released first so that nothing leaks. A certificate whose data is not a
    // record made for it is not one of the module's.
    data = cert->data;
    if (!sechttp::IsCertRecordOf(data, cert)) return kSecBadArgument;
    data->cert = cert;
    ReleaseCertContents(data);
  }

  cert->moduleId = sechttp::ModuleId();
  cert->dataSize = sizeof(HttpCertData);
  data->cookieTree = nullptr;
  data->memCache = nullptr;

  // Without a credential from the host, the first matching one of the credential file.
  // The file is read from a copy of the path: no module-wide lock is held while it is opened and
  // read, so a file that is slow to answer holds up this login only.
  QSecCredential* owned = nullptr;
  if (credential == nullptr) {
    char* path = nullptr;
    if (sechttp::CopyCredFilePath(&path) != kSecOk) return kSecNoMemory;
    owned = GetCredential(path, cert->moduleId, cert->reposId, cert->flags & kCertFlagUnpackMask);
    QosHeapFree(nullptr, path);
    credential = owned;
  }

  CredTexts texts;
  ReadCredential(credential, cert, &texts);

  int result = kSecOk;
  QgwHttpReposAppData* repos = texts.repos;
  bool credentialCookies = repos != nullptr && repos->credCookies != 0 && texts.cookieSupply;
  if (!MakeLoginBlock(data, texts)) {
    result = kSecNoMemory;
  } else if ((data->session = sechttp::NewCertSession(repos, credentialCookies)) == nullptr) {
    ReleaseLoginBlock(data);
    result = kSecNoMemory;
  } else {
    data->session->domainLength = strlen(texts.domain);
    cert->flags |= kCertFlagLogin;
    if (repos != nullptr) {
      if (repos->keepCookies != 0) data->cookieTree = NewCookieTree();
      data->memCache = NewMemoryCache(repos);

      bool loggedIn = true;
      if (credentialCookies) {
        // The repository accepts the credential's own cookies: no login.
        HarvestCredentialCookies(repos, data, texts.cookieText);
      } else {
        loggedIn = LogIn(repos, cert);
      }

      if (!loggedIn) {
        cert->flags |= kCertFlagLoginFailed;
        QSecAcObject release = {kAcObjectCertificate, 1, certOut};
        httpReleaseObject(&release);
        result = kSecLoginRefused;
      } else if (repos->cookieUrls != nullptr && repos->numCookieUrls > 0) {
        for (int32_t i = 0; i < repos->numCookieUrls; ++i) {
          const unsigned char* url = reinterpret_cast<const unsigned char*>(repos->cookieUrls[i]);
          if (loginURL(repos, cert, url) != kSecOk) {
            sechttp::ReportFront(FrontMessage::kCookieUrlFailed, __LINE__,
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
