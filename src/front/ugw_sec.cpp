#include "front/ugw_sec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <mutex>
#include <new>
#include <vector>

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
// Likewise a host that tests one document at a time, and one that cannot read a login form
// (a repository of such a host logs in with HTTP authentication only).
#pragma weak HttpDocTestBatch
#pragma weak HttpFormLogin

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
    const char* at = reinterpret_cast<const char*>(url);
    if (session->repos == nullptr) {
      if (!session->warnedNoRepository.exchange(true)) {
        sechttp::ReportFront(FrontMessage::kNoRepository, __LINE__,
                             "No repository for this user: credentials are offered to no server");
      }
    } else if ((scheme & kHttpAuthForm) != 0) {
      // A login form goes where the repository's configuration lets it, and nowhere else.
      offer = session->PostsFormTo(at);
    } else {
      offer = session->OffersCredentialsTo(at);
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
// `capMs` (0: none) bounds the whole test, for a call whose budget is running out.
void CapSettings(uint32_t capMs, HttpClientSettings* s) {
  if (capMs == 0) return;
  uint32_t seconds = (capMs + 999) / 1000;
  uint32_t request = s->timeoutSeconds != 0 ? s->timeoutSeconds : 30;
  uint32_t total = s->totalTimeout != 0 ? s->totalTimeout : 2 * request;
  s->timeoutSeconds = request < seconds ? request : seconds;
  s->totalTimeout = total < seconds ? total : seconds;
  uint32_t connect = s->connectTimeoutMs != 0 ? s->connectTimeoutMs : 10 * 1000;
  s->connectTimeoutMs = connect < capMs ? connect : capMs;
}

void RunTest(QSecCertificate* cert, const unsigned char* url, bool watchOnly, Decision* out,
             uint32_t capMs) {
  HttpCertData* data = cert != nullptr ? cert->data : nullptr;
  HttpCertSession* session = data != nullptr ? data->session : nullptr;
  QgwHttpReposAppData* repos = session != nullptr ? session->repos : nullptr;
  const char* text = reinterpret_cast<const char*>(url);
  ResponseJudge judge(session, text, watchOnly);

  HttpAuthContext ctx = {cert};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  if (repos != nullptr) sechttp::CopyReposSettings(*repos, &settings);
  CapSettings(capMs, &settings);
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
void TestDocument(QSecCertificate* cert, const unsigned char* url, bool watchOnly, Decision* out,
                  uint32_t capMs = 0) noexcept {
  auto start = std::chrono::steady_clock::now();
  try {
    RunTest(cert, url, watchOnly, out, capMs);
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

// The level-1 line of a login that failed for good; `detail` (a form field's name, a bound) may
// be null.
void ReportLoginFailure(const Decision& d, const char* detail = nullptr) {
  char line[sechttp::kMaxDecisionUrlBytes + 512];
  if (detail != nullptr && detail[0] != '\0') {
    snprintf(line, sizeof line, "Login at %s failed: %s: %s (status %d)", d.finalUrl, d.reasonText,
             detail, d.status);
  } else {
    snprintf(line, sizeof line, "Login at %s failed: %s (status %d)", d.finalUrl, d.reasonText,
             d.status);
  }
  sechttp::ReportFront(FrontMessage::kLoginFailed, __LINE__, line);
}

// The reason of a failed form login, in the terms of a decision.
void FormFailure(const HttpFormResult& r, Decision* d) {
  switch (r.outcome) {
    case kFormLoginNoForm:
      d->Set(kDecisionDenied, kReasonFormNotFound);
      break;
    case kFormLoginNoField:
      d->Set(kDecisionDenied, kReasonFormField);
      break;
    case kFormLoginRefused:
      d->Set(kDecisionDenied, kReasonFormRefused);
      break;
    case kFormLoginCheckFailed:
      d->Set(kDecisionDenied, kReasonFormCheckFailed);
      break;
    case kFormLoginActionRefused:
      d->Set(kDecisionDenied, kReasonFormAction);
      break;
    case kFormLoginTooLarge:
      d->Set(kDecisionUnknown, kReasonProtocol);
      break;
    default: {
      // The client's own failure reads as a test's would.
      ResponseJudge judge(nullptr, r.lastUrl, true);
      judge.Finish(r.error != kHttpOk ? r.error : kHttpErrTransport, d);
      break;
    }
  }
  d->status = r.status;
  d->responses = r.requests > 0 ? static_cast<uint32_t>(r.requests) : 0;
  sechttp::RedactUrl(r.lastUrl, d->finalUrl, sizeof d->finalUrl);
  d->WriteReasonText();
}

// One post of the repository's login form with the login name as it stands (and the domain
// field's value, when the form has one). The level-2 line says why it failed; `detail` gets
// the failure's detail words.
bool FormLoginStep(QSecCertificate* cert, const QgwHttpFormLogin* form, Decision* d, char* detail,
                   size_t detailSize) noexcept {
  HttpCertData* data = cert->data;
  HttpCertSession* session = data->session;
  QgwHttpReposAppData* repos = session->repos;
  auto start = std::chrono::steady_clock::now();
  HttpFormResult result;
  memset(&result, 0, sizeof result);
  result.outcome = kFormLoginTransport;
  result.error = kHttpErrTransport;
  snprintf(result.lastUrl, sizeof result.lastUrl, "%s", form->formUrl);
  HttpAuthContext ctx = {cert};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  sechttp::CopyReposSettings(*repos, &settings);
  HttpClientRec* client = nullptr;
  HttpError err = NewClient(&settings, &client);
  if (err == kHttpOk) {
    // A form login lives on the session cookie it is given: without a store there is none.
    if (data->cookieTree == nullptr) data->cookieTree = NewCookieTree();
    CHTTPParser parser;
    if (data->cookieTree == nullptr || parser.Init(nullptr, repos->stringsTree) != kSecOk) {
      err = kHttpErrNoMemory;
    } else {
      const char* domain = form->domainField != nullptr && form->domainField[0] != '\0'
                               ? session->formDomain.c_str()
                               : nullptr;
      err = HttpFormLogin(client, data->cookieTree, &parser, form, domain, &result);
    }
    HttpClientFree(&client);
  }
  if (err == kHttpOk && result.outcome == kFormLoginOk) {
    d->Set(kDecisionVisible, kReasonVisible);
    d->status = result.status;
    sechttp::RedactUrl(result.lastUrl, d->finalUrl, sizeof d->finalUrl);
    d->WriteReasonText();
    d->elapsedMs = MillisSince(start);
    return true;
  }
  if (result.outcome == kFormLoginOk || result.outcome == kFormLoginTransport) {
    result.outcome = kFormLoginTransport;
    if (result.error == kHttpOk) result.error = err != kHttpOk ? err : kHttpErrTransport;
  }
  FormFailure(result, d);
  d->elapsedMs = MillisSince(start);
  snprintf(detail, detailSize, "%s", result.detail);
  if (sechttp::FrontMessageLogged(FrontMessage::kLoginStepFailed)) {
    char line[sechttp::kMaxDecisionUrlBytes + 512];
    snprintf(line, sizeof line, "Login step at %s failed: %s%s%s (status %d)", d->finalUrl,
             d->reasonText, detail[0] != '\0' ? ": " : "", detail, d->status);
    sechttp::ReportFront(FrontMessage::kLoginStepFailed, __LINE__, line);
  }
  return false;
}

// Drops the domain from the front of the login name in place ("DOMAIN\user" -> "user"); the
// name stays short for later renewals.
void DropDomainFromName(HttpCertData* data) {
  HttpCertSession* session = data->session;
  size_t skip = session->domainLength;
  char* name = data->loginName;
  size_t oldLen = name != nullptr ? strlen(name) : 0;
  if (skip == 0 || oldLen <= skip) return;
  size_t userLen = oldLen - skip - 1;
  memmove(name, name + skip + 1, userLen + 1);
  memset(name + userLen + 1, 0, oldLen - userLen);
  session->domainLength = 0;
}

// Logs in through the repository's form. With a domain field the name goes bare and the domain
// in its field; without one, "DOMAIN\user" first and, when refused, the bare name, as the
// HTTP-authentication login does.
bool FormLogIn(QSecCertificate* cert, const QgwHttpFormLogin* form) {
  HttpCertData* data = cert->data;
  HttpCertSession* session = data->session;
  Decision d;
  char detail[sizeof(HttpFormResult::detail)] = {0};
  if (&HttpFormLogin == nullptr) {
    d.Set(kDecisionUnknown, kReasonTransport);
    sechttp::RedactUrl(form->formUrl, d.finalUrl, sizeof d.finalUrl);
    d.WriteReasonText();
    ReportLoginFailure(d, "the host cannot read login forms");
    return false;
  }
  bool domainField = form->domainField != nullptr && form->domainField[0] != '\0';
  if (domainField && session->domainLength > 0 && data->loginName != nullptr) {
    session->formDomain.assign(data->loginName, session->domainLength);
    DropDomainFromName(data);
  }
  if (FormLoginStep(cert, form, &d, detail, sizeof detail)) return true;
  if (!domainField && d.reason == kReasonFormRefused && session->domainLength > 0) {
    DropDomainFromName(data);
    if (FormLoginStep(cert, form, &d, detail, sizeof detail)) return true;
  }
  ReportLoginFailure(d, detail);
  return false;
}

// Logs in at the repository's login URL: with the login name as it stands, then, when that is
// refused and the name still carries the credential's domain, once more with the bare user name
// (servers that do not know the domain form). The password stays where it is; the name is
// shortened in place and stays short for later renewals.
// A repository whose policy names a login form logs in through it instead.
bool LogIn(QgwHttpReposAppData* repos, QSecCertificate* cert) {
  HttpCertData* data = cert->data;
  HttpCertSession* session = data->session;
  if (const QgwHttpFormLogin* form = session->FormLogin()) {
    try {
      return FormLogIn(cert, form);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  const unsigned char* loginUrl = reinterpret_cast<const unsigned char*>(repos->loginUrl);
  if (loginUrl == nullptr || loginUrl[0] == '\0') return true;  // nothing to log in to
  Decision d;
  if (LoginStep(cert, loginUrl, &d) == kSecOk) return true;
  if (session->domainLength == 0 || data->loginName == nullptr ||
      strlen(data->loginName) <= session->domainLength) {
    ReportLoginFailure(d);
    return false;
  }
  DropDomainFromName(data);
  if (LoginStep(cert, loginUrl, &d) == kSecOk) return true;
  ReportLoginFailure(d);
  return false;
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

using SteadyClock = std::chrono::steady_clock;

// A time-out this close to the call's deadline is the budget's own cut.
constexpr uint32_t kBudgetCutMarginMs = 50;

// A document of a call that the access cache could not answer.
struct Pending {
  int32_t index = 0;  // in the object's URL list
  const unsigned char* url = nullptr;
  Decision d;
  bool settled = false;    // its decision is final or held for the renewal
  uint32_t earlierMs = 0;  // time its test took before the renewal
  // The batch's parts of its test.
  ResponseJudge* judge = nullptr;
  HttpTestOptions options = {0, nullptr, nullptr};
};

// One httpCheckAccess call: the documents the cache does not answer are tested (together when
// the host offers a batch, one after another otherwise) within the call's budget; a session
// that ended is renewed once, and the documents that met the login page are tested again.
// Each decision goes to the document's bit, the access cache, the log and the host's sink as
// soon as it is final.
class CheckCall {
 public:
  CheckCall(QSecCertificate* cert, QSecAcObject* object, unsigned char* bits)
      : cert_(cert), object_(object), bits_(bits), sink_(sechttp::DecisionSink()) {
    data_ = cert != nullptr ? cert->data : nullptr;
    session_ = data_ != nullptr ? data_->session : nullptr;
    cache_ = data_ != nullptr ? data_->memCache : nullptr;
    // A time-out of 0 empties the cache at every call: nothing it could learn here would answer
    // a later call, so it is neither asked nor taught (each costs a URL parse and a tree walk).
    if (session_ != nullptr && session_->repos != nullptr && session_->repos->cacheTimeout == 0) {
      cache_ = nullptr;
    }
    const QgwHttpReposPolicy* p = session_ != nullptr ? session_->policy : nullptr;
    if (p != nullptr) {
      if (p->maxInFlight != 0) maxInFlight_ = p->maxInFlight;
      if (p->maxPerOrigin != 0) maxPerOrigin_ = p->maxPerOrigin;
      if (p->checkBudgetMs != 0) budgetMs_ = p->checkBudgetMs;
    }
    deadline_ = SteadyClock::now() + std::chrono::milliseconds(budgetMs_);
  }

  void Run(const unsigned char* const* urls, int32_t count);

 private:
  // Milliseconds left of the budget, 0 once it ran out.
  uint32_t LeftMs() const {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - SteadyClock::now())
            .count();
    return left <= 0 ? 0 : static_cast<uint32_t>(left);
  }
  void Test(std::vector<Pending*>* list, bool again);
  void TestInOrder(std::vector<Pending*>* list, bool again);
  void TestTogether(std::vector<Pending*>* list, bool again);
  // A test of the batch ended with `result`: decide it, with its whole time.
  static void OnBatchDone(void* context, int32_t index, HttpError result);
  // A test's decision is in p->d: final now, or held for the renewal.
  void Settle(Pending* p, bool again);
  // Renews the session once; false when it cannot or did not (the `n` documents waiting for it
  // then carry why).
  bool Renew(Pending* const* waiting, size_t n);
  void Emit(int32_t index, Decision* d);
  void BudgetRanOut(Pending* p);

  QSecCertificate* cert_;
  QSecAcObject* object_;
  unsigned char* bits_;
  QSecDecisionSink sink_;
  HttpCertData* data_ = nullptr;
  HttpCertSession* session_ = nullptr;
  CMemoryCache* cache_ = nullptr;
  uint32_t maxInFlight_ = sechttp::kDefaultMaxInFlight;
  uint32_t maxPerOrigin_ = sechttp::kDefaultMaxPerOrigin;
  uint32_t budgetMs_ = sechttp::kDefaultCheckBudgetMs;
  SteadyClock::time_point deadline_;
  std::vector<Pending*> held_;              // met the login page: tested again after the renewal
  std::vector<Pending*>* batch_ = nullptr;  // the batch running, by its tests' indexes
  std::vector<HttpBatchTest>* batchTests_ = nullptr;
  bool batchAgain_ = false;
  bool renewed_ = false;  // at most one renewal a call
  bool renewalFailed_ = false;
  bool endedReported_ = false;
};

void CheckCall::Emit(int32_t index, Decision* d) {
  const unsigned char* const* urls = static_cast<const unsigned char* const*>(object_->data);
  // Only the repository's own answers are kept; an unknown one is asked again next time.
  if (cache_ != nullptr && d->Definite() && d->reason != kReasonCachedVisible) {
    cache_->AddEntry(nullptr, sechttp::kCacheKeyUrl, urls[index],
                     d->verdict == kDecisionVisible ? 1 : 0);
  }
  if (d->verdict == kDecisionVisible) {
    bits_[index / 8] |= static_cast<unsigned char>(1u << (index % 8));
  }
  LogDecision(*d);
  if (sink_.fn != nullptr) {
    QSecDecision host = d->ToHost();
    sink_.fn(sink_.context, cert_, object_, index, &host);
  }
}

void CheckCall::BudgetRanOut(Pending* p) {
  p->d.Set(kDecisionUnknown, kReasonCheckBudget);
  p->d.rule = -1;
  p->d.loginRule = false;
  if (p->d.finalUrl[0] == '\0') {
    sechttp::RedactUrl(reinterpret_cast<const char*>(p->url), p->d.finalUrl, sizeof p->d.finalUrl);
  }
  p->d.WriteReasonText();
}

void CheckCall::Settle(Pending* p, bool again) {
  p->settled = true;
  // A time-out that the budget's end caused says nothing of the document or its server. The
  // host's clock for the budget started a little after ours, so its cut may come just before
  // our deadline.
  if (p->d.reason == kReasonTimeout && LeftMs() <= kBudgetCutMarginMs) BudgetRanOut(p);
  if (!again && p->d.MetLoginPage() && session_ != nullptr) {
    held_.push_back(p);
    return;
  }
  Emit(p->index, &p->d);
}

void CheckCall::TestInOrder(std::vector<Pending*>* list, bool again) {
  for (Pending* p : *list) {
    if (renewalFailed_) {
      // The session is gone: nothing more can be learned as this user.
      p->d.Set(kDecisionDenied, kReasonRenewalFailed);
      sechttp::RedactUrl(reinterpret_cast<const char*>(p->url), p->d.finalUrl,
                         sizeof p->d.finalUrl);
      p->d.WriteReasonText();
      Emit(p->index, &p->d);
      continue;
    }
    uint32_t left = LeftMs();
    if (left == 0) {
      BudgetRanOut(p);
      Emit(p->index, &p->d);
      continue;
    }
    TestDocument(cert_, p->url, false, &p->d, left);
    if (!again && p->d.MetLoginPage() && session_ != nullptr && !renewed_) {
      // One after another, the session is renewed at the first login page, and the rest of
      // the list goes on with the new one.
      auto start = SteadyClock::now();
      uint32_t spent = p->d.elapsedMs;
      if (Renew(&p, 1)) {
        uint32_t rest = LeftMs();
        if (rest == 0) {
          BudgetRanOut(p);
        } else {
          TestDocument(cert_, p->url, false, &p->d, rest);
        }
      }
      p->d.elapsedMs = spent + MillisSince(start);
      Settle(p, true);
      continue;
    }
    Settle(p, true);
  }
}

void CheckCall::OnBatchDone(void* context, int32_t index, HttpError result) {
  auto* self = static_cast<CheckCall*>(context);
  std::vector<Pending*>& list = *self->batch_;
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return;
  Pending* p = list[static_cast<size_t>(index)];
  uint32_t elapsed = p->earlierMs + (*self->batchTests_)[static_cast<size_t>(index)].elapsedMs;
  // Called from the host's batch: nothing may be thrown back into it.
  try {
    p->judge->Finish(result, &p->d);
  } catch (const std::bad_alloc&) {
    p->d.Set(kDecisionUnknown, kReasonNoMemory);
    p->d.WriteReasonText();
  }
  p->d.elapsedMs = elapsed;
  self->Settle(p, self->batchAgain_);
}

void CheckCall::TestTogether(std::vector<Pending*>* list, bool again) {
  QgwHttpReposAppData* repos = session_ != nullptr ? session_->repos : nullptr;
  HttpAuthContext ctx = {cert_};
  HttpClientSettings settings;
  InitSettings(&settings, &ctx);
  if (repos != nullptr) sechttp::CopyReposSettings(*repos, &settings);
  HttpClientRec* client = nullptr;
  HttpError err = NewClient(&settings, &client);
  // Parts of every test, made before the first starts: one judge each, one parser for the
  // batch (its callbacks all run on this thread).
  std::vector<ResponseJudge> judges;
  std::vector<HttpBatchTest> tests;
  CHTTPParser parser;
  bool parserOk = false;
  if (err == kHttpOk) {
    try {
      judges.reserve(list->size());
      tests.resize(list->size());
      CCookieTree* store = data_ != nullptr && repos != nullptr ? data_->cookieTree : nullptr;
      parserOk = store != nullptr && parser.Init(nullptr, repos->stringsTree) == kSecOk;
      for (size_t i = 0; i < list->size(); ++i) {
        Pending* p = (*list)[i];
        judges.emplace_back(session_, reinterpret_cast<const char*>(p->url), false);
        p->judge = &judges.back();
        p->options = {p->judge->bodyBytes(), ObserveResponse, p->judge};
        HttpBatchTest& t = tests[i];
        t.url = p->url;
        // As for a single test: the store only for documents at the repository.
        bool withStore = parserOk && p->judge->DocumentAtRepository();
        t.cookieTree = withStore ? store : nullptr;
        t.parser = withStore ? &parser : nullptr;
        t.options = &p->options;
        t.result = kHttpErrTransport;
        t.elapsedMs = 0;
      }
    } catch (const std::bad_alloc&) {
      err = kHttpErrNoMemory;
    }
  }
  if (err != kHttpOk) {
    HttpClientFree(&client);
    for (Pending* p : *list) {
      p->judge = nullptr;  // the judges made so far go with this call
      p->d.Set(kDecisionUnknown, err == kHttpErrNoMemory ? kReasonNoMemory : kReasonTransport);
      sechttp::RedactUrl(reinterpret_cast<const char*>(p->url), p->d.finalUrl,
                         sizeof p->d.finalUrl);
      p->d.WriteReasonText();
      Settle(p, again);
    }
    return;
  }
  for (Pending* p : *list) p->settled = false;
  HttpBatchOptions options;
  memset(&options, 0, sizeof options);
  options.maxInFlight = maxInFlight_;
  options.maxPerOrigin = maxPerOrigin_;
  options.budgetMs = LeftMs();
  batch_ = list;
  batchTests_ = &tests;
  batchAgain_ = again;
  if (options.budgetMs == 0) {
    for (Pending* p : *list) {
      BudgetRanOut(p);
      Settle(p, again);
    }
  } else {
    // Decisions go out as the tests end: the host's progress moves with the answers.
    options.context = this;
    options.onDone = &CheckCall::OnBatchDone;
    HttpError rc =
        HttpDocTestBatch(client, tests.data(), static_cast<int32_t>(tests.size()), &options);
    // A batch that ended early (out of memory, or refused outright) leaves tests without a
    // call back: they are decided from what they carry.
    for (size_t i = 0; i < list->size(); ++i) {
      Pending* p = (*list)[i];
      if (p->settled) continue;
      OnBatchDone(this, static_cast<int32_t>(i), rc == kHttpErrBadArgument ? rc : tests[i].result);
    }
  }
  HttpClientFree(&client);
  for (Pending* p : *list) p->judge = nullptr;
  batch_ = nullptr;
  batchTests_ = nullptr;
}

void CheckCall::Test(std::vector<Pending*>* list, bool again) {
  if (list->empty()) return;
  // A limit of one is the order-by-order check, renewal at the first login page included.
  if (&HttpDocTestBatch != nullptr && maxInFlight_ > 1) {
    TestTogether(list, again);
  } else {
    TestInOrder(list, again);
  }
}

bool CheckCall::Renew(Pending* const* waiting, size_t n) {
  auto refuse = [waiting, n](int reason) {
    for (size_t i = 0; i < n; ++i) {
      Pending* p = waiting[i];
      p->d.Set(kDecisionDenied, reason);
      p->d.WriteReasonText();
    }
  };
  if (session_->cookiesFromCredential || session_->repos == nullptr) {
    refuse(kReasonSessionEnded);
    if (!endedReported_) {
      endedReported_ = true;
      sechttp::ReportFront(FrontMessage::kSessionEnded, __LINE__,
                           "The session has ended and cannot be renewed: its cookies came with "
                           "the credential, not from a login");
    }
    return false;
  }
  if (renewed_) return false;  // one renewal a call; the documents stay denied
  renewed_ = true;
  bool ok;
  {
    std::lock_guard<std::mutex> one(session_->renewLock);
    ok = LogIn(session_->repos, cert_);
  }
  if (!ok) {
    renewalFailed_ = true;
    refuse(kReasonRenewalFailed);
    sechttp::ReportFront(
        FrontMessage::kRenewalFailed, __LINE__,
        "Session renewal failed: the remaining documents of this check are denied");
  }
  return ok;
}

void CheckCall::Run(const unsigned char* const* urls, int32_t count) {
  // The user's access cache answers first; its time-out is checked once a call.
  if (cache_ != nullptr) cache_->CheckTimeout(nullptr);
  std::vector<Pending> pending;
  std::vector<Pending*> order;
  try {
    pending.reserve(static_cast<size_t>(count));
    order.reserve(static_cast<size_t>(count));
    // Every document may wait for the renewal: holding one never allocates.
    held_.reserve(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    // Nothing can be tested; every document the cache cannot answer stays not visible.
    std::vector<Pending>().swap(pending);
    std::vector<Pending*>().swap(order);
  }
  for (int32_t i = 0; i < count; ++i) {
    unsigned char mask = static_cast<unsigned char>(1u << (i % 8));
    if ((bits_[i / 8] & mask) != 0) continue;  // already visible: not tested again
    Decision d;
    if (FromCache(cache_, urls[i], &d)) {
      Emit(i, &d);
      continue;
    }
    if (pending.size() == pending.capacity()) {
      d.Set(kDecisionUnknown, kReasonNoMemory);
      sechttp::RedactUrl(reinterpret_cast<const char*>(urls[i]), d.finalUrl, sizeof d.finalUrl);
      d.WriteReasonText();
      Emit(i, &d);
      continue;
    }
    pending.emplace_back();
    pending.back().index = i;
    pending.back().url = urls[i];
    order.push_back(&pending.back());
  }
  Test(&order, false);
  if (held_.empty()) return;
  // The session ended while the documents were in flight: one renewal, then those that met the
  // login page are tested again with the new session. Without budget left, or without a
  // renewal, they keep their denial (Renew says why).
  if (LeftMs() != 0 && Renew(held_.data(), held_.size())) {
    std::vector<Pending*> again;
    again.swap(held_);
    for (Pending* p : again) {
      p->earlierMs = p->d.elapsedMs;
      p->d = Decision();
    }
    Test(&again, true);
    return;
  }
  for (Pending* p : held_) Emit(p->index, &p->d);
  held_.clear();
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
  try {
    CheckCall call(cert, object, bits);
    call.Run(urls, object->count);
  } catch (const std::bad_alloc&) {
    // The bits set so far are answers the repository gave; the rest stay clear.
    return kSecNoMemory;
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
