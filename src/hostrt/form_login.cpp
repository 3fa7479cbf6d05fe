// Form login over libcurl.
//
// A login through an HTML form is up to three request chains on one handle of the session's
// pool: the form page (GET with the user's cookies), the form's submission (POST, or GET with
// the form data as the query when the form says so), and, when the repository names one, the
// success page. The client follows every redirect itself, as the existence tests do, so that
// each hop's Set-Cookie headers reach the store with that hop's host and path, and so that each
// hop is checked before it is requested.
//
// Where the form may go is decided before the user's name and password are asked for: to the
// page's own origin or to one the repository names, never over plain HTTP from an HTTPS page,
// never to anything but http or https; then the authentication callback (the module) answers
// for that URL or declines. The body goes nowhere else: a 307 or 308 that would send it again
// is checked the same way, with the callback asked again; a 301, 302 or 303 turns the request
// into a GET without it, as browsers do.
//
// Success is told without knowing the application: a refused login shows the form again, at
// the form page's URL or as a page with the form's password input. Any other final 2xx is
// taken as logged in; a repository that needs more names a success page, which must then
// answer 2xx with the new cookies without leading back to the form.
//
// Secrets: the user name and the password live in two buffers on the stack, the form data (the
// page's tokens, then the credentials) in SecretStrings, and so do the pages and the header
// blocks with their Set-Cookie values; each is wiped once used. libcurl takes the body by
// pointer and never copies it; what it copies (the Cookie header, the URL of a GET form with
// its query) it frees unwiped, as docs/reliability.md lists.
#include "hostrt/form_login.h"

#include <ctype.h>
#include <curl/curl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cookies/http_parser.h"
#include "host/host_http.h"
#include "hostrt/curl_common.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/curl_session.h"
#include "hostrt/form_reader.h"
#include "qos/qos_heap.h"

namespace sechttp::hostrt {
namespace {

using Clock = std::chrono::steady_clock;

// What a browser asks for when it loads a page.
constexpr char kAcceptPages[] = "Accept: text/html,application/xhtml+xml,*/*;q=0.8";
// Longest URL part written to a log line or HttpFormResult.lastUrl.
constexpr size_t kMaxShownUrlBytes = sizeof(HttpFormResult::lastUrl) - 1;

// One line to the host diagnostics log. Texts passed here hold names, origins, paths and
// reasons, never a value of a field, a query or a cookie.
void LogLine(int level, int line, const std::string& text) {
  hostrt::LogLine(kUnitFormLogin, level, line, text.c_str());
}

// An absolute http or https URL, split as the login needs it. The URL may carry a query with
// tokens (or a GET form's data), so its text is a secret.
class Target {
 public:
  Target() = default;
  ~Target() {
    if (u_ != nullptr) curl_url_cleanup(u_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // False for anything but an absolute http or https URL with a host. The fragment and any
  // user information are dropped: neither is ever sent. Throws std::bad_alloc.
  bool Parse(const char* url) {
    if (u_ == nullptr) u_ = curl_url();
    if (u_ == nullptr) throw std::bad_alloc();
    if (url == nullptr || curl_url_set(u_, CURLUPART_URL, url, 0) != CURLUE_OK) return false;
    curl_url_set(u_, CURLUPART_FRAGMENT, nullptr, 0);
    curl_url_set(u_, CURLUPART_USER, nullptr, 0);
    curl_url_set(u_, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u_, CURLUPART_OPTIONS, nullptr, 0);
    return Split();
  }

  // Replaces the query with `query` (already encoded): a GET form's data. Throws
  // std::bad_alloc.
  bool SetQuery(const SecretString& query) {
    if (curl_url_set(u_, CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK) return false;
    return Split();
  }

  CURLU* handle() const { return u_; }
  const SecretString& url() const { return url_; }
  const std::string& origin() const { return parts_.origin; }
  // The host as the client's tests and the module give it to the cookie store (an IPv6
  // literal in its brackets), so that the session the form opens is the one they find.
  const std::string& host() const { return parts_.hostPart; }
  const std::string& path() const { return parts_.path; }
  bool https() const { return parts_.https; }
  // The same document: origin and path equal, whatever the queries.
  bool SameDocument(const Target& o) const {
    return parts_.origin == o.parts_.origin && parts_.path == o.parts_.path;
  }

  // Scheme, host, port and path only (no query, no path parameters, which may carry a session),
  // cut to what HttpFormResult.lastUrl holds: for log lines and the result.
  std::string Shown() const {
    std::string s = parts_.origin + parts_.path.substr(0, parts_.path.find(';'));
    if (s.size() > kMaxShownUrlBytes) s.resize(kMaxShownUrlBytes);
    return s;
  }

  // The origin as an Origin header writes it: the port only when it is not the scheme's own.
  std::string OriginHeader() const {
    const UrlParts& p = parts_;
    std::string o = (p.https ? "https://" : "http://") + p.hostPart;
    if (p.port != (p.https ? "443" : "80")) o += ":" + p.port;
    return o;
  }

 private:
  bool Split() {
    if (!SplitUrl(u_, &parts_)) return false;
    CurlText full;
    if (curl_url_get(u_, CURLUPART_URL, &full.p, 0) != CURLUE_OK) return false;
    url_.assign(full.p);
    return true;
  }

  CURLU* u_ = nullptr;
  SecretString url_;  // as libcurl writes it, without fragment and user information
  UrlParts parts_;
};

// "scheme://host:port" of an absolute http(s) URL, or "" for anything else.
std::string OriginOf(const char* url) {
  Target t;
  return t.Parse(url) ? t.origin() : std::string();
}

// What one request saw of its responses: every header block is kept, for the cookie store.
struct Exchange : HeaderBlock {
  CCookieTree* cookieTree = nullptr;  // borrowed; null: no cookie store
  CHTTPParser* parser = nullptr;      // borrowed
  const Target* target = nullptr;     // the request's URL

  SecretString body;  // the current response's body, up to kMaxFormPageBytes
  bool bodyOver = false;
};

void EndOfBlock(Exchange* ex) {
  StoreCookies(ex->block, ex->parser, ex->cookieTree, ex->target->host(), ex->target->path());
  WipeString(&ex->block);
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  try {
    HeaderLine line = TakeHeaderLine(ex, data, n, [ex](const char* first, size_t len) {
      // Only a real status line starts another response's body; a chunked body's trailer
      // lines also follow a blank line.
      if (StartsWithNoCase(first, len, "HTTP/")) {
        WipeString(&ex->body);
        ex->bodyOver = false;
      }
    });
    if (line == HeaderLine::kRefused) return 0;
    if (line == HeaderLine::kBlockEnd) EndOfBlock(ex);
  } catch (const std::bad_alloc&) {
    ex->bound = Bound::kNoMemory;
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->body.size() + n > kMaxFormPageBytes) {
    // One byte more than the bound tells a page over it from a page at it.
    try {
      ex->body.append(data, std::min(n, kMaxFormPageBytes + 1 - ex->body.size()));
    } catch (const std::bad_alloc&) {
      ex->bound = Bound::kNoMemory;
    }
    ex->bodyOver = true;
    return 0;
  }
  try {
    ex->body.append(data, n);
  } catch (const std::bad_alloc&) {
    ex->bound = Bound::kNoMemory;
    return 0;
  }
  return n;
}

// A handle of the session's pool for one login: reset and given back on every way out, so no
// option, pointer into this login or cookie of it stays on a handle another test takes.
class PooledHandle {
 public:
  explicit PooledHandle(CurlSession* session) : session_(session), h_(session->CheckOut()) {}
  ~PooledHandle() {
    if (h_ != nullptr) {
      CurlSession::ResetHandle(h_);
      session_->CheckIn(h_);
    }
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* curl() const { return h_ != nullptr ? h_->curl : nullptr; }

 private:
  CurlSession* session_;
  EasyHandle* h_;
};

// Adds `line` to the request's own header lines. Throws std::bad_alloc.
void AddHeader(HeaderList* headers, const std::string& line) {
  if (!headers->Append(line.c_str())) throw std::bad_alloc();
}

enum class Method { kGet, kPost };

// How a chain of requests ended when it got a final answer.
struct ChainEnd {
  long status = 0;
  const Target* final = nullptr;  // the URL that gave the final answer
  SecretString body;              // its body, up to kMaxFormPageBytes + 1 bytes
  bool bodyOver = false;          // the body was longer than kMaxFormPageBytes
  bool passedPage = false;        // a hop of the chain was the form page (see Chain)
};

class FormLogin {
 public:
  FormLogin(HttpClientRec* client, CURL* h, CCookieTree* cookieTree, CHTTPParser* parser,
            const QgwHttpFormLogin* form, const char* domain, HttpFormResult* result)
      : client_(FromRec(client)),
        s_(client_->settings),
        h_(h),
        cookieTree_(cookieTree),
        parser_(parser != nullptr ? parser : &ownParser_),
        form_(form),
        domain_(domain != nullptr ? domain : ""),
        result_(result) {}

  // kHttpOk when logged in; otherwise the result says why. Throws std::bad_alloc.
  HttpError Run();

 private:
  // The chain of requests from `start` to its final answer: every redirect followed (a 301,
  // 302 or 303 as a GET, a 307 or 308 as it came, after CheckResend), at most kMaxRedirectHops
  // of them, a URL asked twice with one method ending it. `page`, when given, is the form page:
  // end->passedPage tells whether a hop after the first was that document. False when it ends
  // without a final answer: the result then says why.
  bool Chain(const Target& start, Method method, const SecretString* body, const Target* page,
             ChainEnd* end);
  // One request; fills `ex`. kHttpOk when a response came whole (its body may be cut).
  HttpError Perform(const Target& target, Method method, const SecretString* body, Exchange* ex);
  void SetCookieHeader(const Target& target);
  // Whether the form data may go, again, to `next` (a 307 or 308 of the submission).
  bool CheckResend(const Target& next);
  // True when `page` holds a form with the configured password field.
  bool HoldsLoginForm(const ChainEnd& end, bool* noMemory);

  // Ends the login with `outcome`: the result's detail and a log line. Answers what Run gives
  // back for it, and keeps that in failCode_.
  HttpError Fail(int outcome, HttpError error, const std::string& detail);

  const Client* client_;
  const HttpClientSettings& s_;  // the client's copy
  CURL* h_;
  CCookieTree* cookieTree_;
  CHTTPParser* parser_;
  CHTTPParser ownParser_;  // used when the caller gives a store but no parser
  const QgwHttpFormLogin* form_;
  const char* domain_;
  HttpFormResult* result_;

  Clock::time_point deadline_;
  long requestTimeoutMs_ = 0;
  long connectTimeoutMs_ = 0;
  bool proxied_ = false;
  const char* proxyUser_ = nullptr;  // the client's proxy user:password, or null
  bool secure_ = false;              // the form URL or the form page is https
  HttpError failCode_ = kHttpErrRefused;

  const Target* page_ = nullptr;               // the form page, once read
  SecretString referer_;                       // what the submission's Referer says
  std::vector<std::unique_ptr<Target>> hops_;  // every URL a chain went to; kept for the login
};

HttpError FormLogin::Fail(int outcome, HttpError error, const std::string& detail) {
  result_->outcome = outcome;
  result_->error = error;
  snprintf(result_->detail, sizeof result_->detail, "%s", detail.c_str());
  static const char* const kWhat[] = {"logged in",
                                      "no login form",
                                      "a field is not in the form",
                                      "refused",
                                      "the success page check failed",
                                      "the action is refused",
                                      "over a bound",
                                      "transport failure"};
  std::string line = std::string("form login at ") + result_->lastUrl +
                     " failed: " + kWhat[outcome] + (detail.empty() ? "" : ": ") + detail +
                     " (status " + std::to_string(result_->status) + ")";
  LogLine(1, __LINE__, line);
  if (outcome == kFormLoginTransport) {
    failCode_ = error != kHttpOk ? error : kHttpErrTransport;
  } else {
    failCode_ = outcome == kFormLoginTooLarge ? kHttpErrProtocol : kHttpErrRefused;
  }
  return failCode_;
}

void FormLogin::SetCookieHeader(const Target& target) {
  hostrt::SetCookieHeader(h_, parser_, cookieTree_, target.host(), target.path(), target.https());
}

HttpError FormLogin::Perform(const Target& target, Method method, const SecretString* body,
                             Exchange* ex) {
  long remaining = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count());
  if (remaining <= 0) return kHttpErrTimeout;
  long timeout = std::min(remaining, requestTimeoutMs_);
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, std::min(connectTimeoutMs_, timeout));
  curl_easy_setopt(h_, CURLOPT_CURLU, target.handle());

  HeaderList headers;
  if (method == Method::kPost) {
    curl_easy_setopt(h_, CURLOPT_POST, 1L);
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // The server answers at once; "100-continue" would cost a round trip or a second's wait.
    AddHeader(&headers, "Expect:");
    AddHeader(&headers, "Content-Type: application/x-www-form-urlencoded");
    // What a browser's submission says of where it comes from; frameworks' CSRF checks read it.
    AddHeader(&headers, "Origin: " + page_->OriginHeader());
    curl_easy_setopt(h_, CURLOPT_REFERER, referer_.c_str());
  } else {
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h_, CURLOPT_REFERER, static_cast<char*>(nullptr));
    AddHeader(&headers, kAcceptPages);
  }
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers.get());
  SetCookieHeader(target);
  // Set per request: DropSecretOptions takes it off after each.
  if (proxyUser_ != nullptr) {
    curl_easy_setopt(h_, CURLOPT_PROXYUSERPWD, proxyUser_);
    curl_easy_setopt(h_, CURLOPT_PROXYAUTH, CurlSession::Get()->supportedAuth());
  }

  ex->cookieTree = cookieTree_;
  ex->parser = parser_;
  ex->target = &target;
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, ex);

  ++result_->requests;
  snprintf(result_->lastUrl, sizeof result_->lastUrl, "%s", target.Shown().c_str());
  CURLcode rc = curl_easy_perform(h_);
  // Nothing of this request stays set: the Cookie header's copy is freed now, and the body and
  // the header list are this function's.
  CurlSession::DropSecretOptions(h_);
  curl_easy_setopt(h_, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) result_->status = static_cast<int32_t>(status);
  if (rc == CURLE_OUT_OF_MEMORY && ex->bound == Bound::kNone && !ex->block.empty()) {
    ex->bound = Bound::kHeaderLine;  // a line past libcurl's own limit
  }
  switch (ex->bound) {
    case Bound::kHeaderLine:
    case Bound::kHeaderBlock:
    case Bound::kResponses:
      return kHttpErrProtocol;
    case Bound::kNoMemory:
      return kHttpErrNoMemory;
    case Bound::kBody:  // never set here: the page's own bound is bodyOver
    case Bound::kNone:
      break;
  }
  if (ex->bodyOver) return kHttpOk;  // cut on purpose; the caller decides what that means
  return MapCurlError(rc, proxied_);
}

bool FormLogin::CheckResend(const Target& next) {
  SecretString url;
  ActionVerdict v = ResolveAction(page_->url().c_str(), next.url().c_str(), secure_,
                                  form_->actionOrigins, form_->numActionOrigins, &url);
  if (v != ActionVerdict::kAllowed) return false;
  Credentials again;
  return again.Fetch(s_, "", static_cast<uint16_t>(kHttpAuthForm), url.c_str());
}

bool FormLogin::Chain(const Target& start, Method method, const SecretString* body,
                      const Target* page, ChainEnd* end) {
  // URLs asked so far with the method they were asked with: a second time ends the chain.
  std::vector<std::pair<Method, const Target*>> asked;
  const Target* cur = &start;
  int hops = 0;
  for (;;) {
    for (const auto& a : asked) {
      if (a.first == method && a.second->url() == cur->url()) {
        Fail(kFormLoginTransport, kHttpErrRedirect, "circular redirect");
        return false;
      }
    }
    asked.emplace_back(method, cur);
    if (hops > 0 && page != nullptr && cur->SameDocument(*page)) end->passedPage = true;

    Exchange ex;
    HttpError err = Perform(*cur, method, body, &ex);
    std::string step = std::string("form login: ") + (method == Method::kPost ? "POST " : "GET ") +
                       cur->Shown() + " answered " + std::to_string(result_->status);
    LogLine(2, __LINE__, step);
    if (err != kHttpOk) {
      std::string detail;
      if (ex.bound == Bound::kHeaderLine || ex.bound == Bound::kHeaderBlock ||
          ex.bound == Bound::kResponses) {
        detail = "response headers over the client's bounds";
      }
      Fail(kFormLoginTransport, err, detail);
      return false;
    }
    long status = 0;
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
    // The proxy's own refusal: its challenge is answered with the settings' proxyUser only.
    if (status == 407 && proxied_) {
      Fail(kFormLoginTransport, kHttpErrProxy, "the proxy refused the request");
      return false;
    }
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    if (redirect) curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &location);
    if (!redirect || location == nullptr) {
      end->status = status;
      end->final = cur;
      end->body.swap(ex.body);
      end->bodyOver = ex.bodyOver;
      return true;
    }
    if (++hops > kMaxRedirectHops) {
      Fail(kFormLoginTransport, kHttpErrRedirect,
           "redirect chain over " + std::to_string(kMaxRedirectHops) + " hops");
      return false;
    }
    hops_.push_back(std::make_unique<Target>());
    Target* next = hops_.back().get();
    // The redirect URL belongs to the handle and changes with the next request: parse now.
    if (!next->Parse(location)) {
      Fail(kFormLoginTransport, kHttpErrRedirect, "redirect to a URL the client cannot fetch");
      return false;
    }
    if (method == Method::kPost && (status == 307 || status == 308)) {
      // The body would go along: only where the form itself may go.
      if (!CheckResend(*next)) {
        Fail(kFormLoginActionRefused, kHttpOk, "the answer sends the form on to " + next->origin());
        return false;
      }
    } else {
      method = Method::kGet;
      body = nullptr;
    }
    cur = next;
  }
}

bool FormLogin::HoldsLoginForm(const ChainEnd& end, bool* noMemory) {
  std::vector<HtmlForm> forms;
  FormReadResult r =
      ReadForms(end.body.data(), std::min(end.body.size(), kMaxFormPageBytes), &forms);
  if (r.status == FormReadStatus::kNoMemory) *noMemory = true;
  // A page over the reader's bounds is no login page: the form page itself was within them.
  for (const HtmlForm& f : forms) {
    if (f.Find(form_->passwordField) != nullptr) return true;
  }
  return false;
}

// The form data: each control, the fixed fields, then the user's values.
struct FormData {
  std::vector<FormControl> entries;

  // Sets the first entry named `name` to `value` and drops later ones of that name; false when
  // there is none.
  bool Set(const char* name, const char* value) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [name](const FormControl& c) { return c.name == name; });
    if (it == entries.end()) return false;
    it->value.assign(value);
    for (auto later = it + 1; later != entries.end();) {
      later = later->name == name ? entries.erase(later) : later + 1;
    }
    return true;
  }
  void SetOrAdd(const char* name, const char* value) {
    if (Set(name, value)) return;
    FormControl c;
    c.name.assign(name);
    c.value.assign(value);
    c.kind = ControlKind::kHidden;
    entries.push_back(std::move(c));
  }
  void Encode(SecretString* out) const {
    for (const FormControl& c : entries) {
      if (!out->empty()) out->push_back('&');
      AppendFormEncoded(c.name.data(), c.name.size(), out);
      out->push_back('=');
      AppendFormEncoded(c.value.data(), c.value.size(), out);
    }
  }
};

HttpError FormLogin::Run() {
  const QgwHttpFormLogin& f = *form_;
  RequestTimes times = TimesFor(s_);
  requestTimeoutMs_ = times.requestMs;
  connectTimeoutMs_ = times.connectMs;
  deadline_ = Clock::now() + std::chrono::seconds(times.totalSeconds);

  // The handle: what the client sets for every request of a test.
  SetSettingsOptions(h_, *client_, &OnHeader, &OnBody);
  proxied_ = !client_->proxy.empty();
  // The word tells an empty user:password from none; the text is the client's copy.
  if (proxied_ && s_.proxyUser != 0) proxyUser_ = client_->proxyUserPwd.c_str();

  // 1. The form page.
  Target formUrl;
  if (!formUrl.Parse(f.formUrl)) {
    return Fail(kFormLoginTransport, kHttpErrBadUrl, "the form URL is not an http or https URL");
  }
  ChainEnd pageEnd;
  if (!Chain(formUrl, Method::kGet, nullptr, nullptr, &pageEnd)) return failCode_;
  const Target& page = *pageEnd.final;
  page_ = &page;
  secure_ = formUrl.https() || page.https();
  if (pageEnd.status < 200 || pageEnd.status > 299) {
    return Fail(kFormLoginNoForm, kHttpOk, "the form page did not answer 2xx");
  }
  if (pageEnd.bodyOver) {
    return Fail(kFormLoginTooLarge, kHttpOk,
                "page bytes over " + std::to_string(kMaxFormPageBytes));
  }
  std::vector<HtmlForm> forms;
  FormReadResult read = ReadForms(pageEnd.body.data(), pageEnd.body.size(), &forms);
  WipeString(&pageEnd.body);
  if (read.status == FormReadStatus::kNoMemory) throw std::bad_alloc();
  if (read.status == FormReadStatus::kTooLarge) {
    return Fail(kFormLoginTooLarge, kHttpOk,
                std::string(read.bound) + " over " + std::to_string(read.limit));
  }
  const HtmlForm* chosen = ChooseForm(forms, f.formName);
  if (chosen == nullptr) {
    bool named = f.formName != nullptr && f.formName[0] != '\0';
    return Fail(kFormLoginNoForm, kHttpOk,
                named ? std::string("no form \"") + f.formName + "\" on the page"
                      : std::string("no form on the page"));
  }

  // 2. Where it goes.
  SecretString actionUrl;
  ActionVerdict verdict = ResolveAction(page.url().c_str(), chosen->action.c_str(), secure_,
                                        f.actionOrigins, f.numActionOrigins, &actionUrl);
  switch (verdict) {
    case ActionVerdict::kNotHttp:
      return Fail(kFormLoginActionRefused, kHttpOk, "the action is not an http or https URL");
    case ActionVerdict::kDowngrade:
      return Fail(kFormLoginActionRefused, kHttpOk, "the action is plain HTTP from an HTTPS page");
    case ActionVerdict::kOtherOrigin:
      return Fail(kFormLoginActionRefused, kHttpOk,
                  "the action is on another origin: " + OriginOf(actionUrl.c_str()));
    case ActionVerdict::kAllowed:
      break;
  }
  Target action;
  if (!action.Parse(actionUrl.c_str())) {
    return Fail(kFormLoginActionRefused, kHttpOk, "the action is not an http or https URL");
  }
  // A browser sends the whole page URL to its own origin, only the origin to another.
  referer_ =
      action.origin() == page.origin() ? page.url() : SecretString(page.OriginHeader() + "/");

  // 3. The fields, before anyone is asked for a password.
  FormData data;
  data.entries = chosen->controls;
  bool withDomain = f.domainField != nullptr && f.domainField[0] != '\0';
  for (const char* field : {f.userField, f.passwordField, withDomain ? f.domainField : ""}) {
    if (field == nullptr || field[0] == '\0') continue;
    if (chosen->Find(field) == nullptr) {
      return Fail(kFormLoginNoField, kHttpOk,
                  std::string("no input \"") + field + "\" in the form");
    }
  }
  for (int32_t i = 0; f.fields != nullptr && i < f.numFields; ++i) {
    const QgwHttpFormField& fixed = f.fields[i];
    if (fixed.name == nullptr || fixed.name[0] == '\0') continue;
    data.SetOrAdd(fixed.name, fixed.value != nullptr ? fixed.value : "");
  }

  // 4. The user's values, for this action only.
  Credentials creds;
  if (!creds.Fetch(s_, "", static_cast<uint16_t>(kHttpAuthForm), action.url().c_str())) {
    return Fail(kFormLoginActionRefused, kHttpOk, "no credentials are offered to the action");
  }
  data.Set(f.userField, reinterpret_cast<const char*>(creds.user));
  data.Set(f.passwordField, reinterpret_cast<const char*>(creds.password));
  if (withDomain) data.Set(f.domainField, domain_);
  SecretString encoded;
  data.Encode(&encoded);
  data.entries.clear();  // each entry wipes itself

  // The inputs' names (never a value), as many as a log line shows well.
  std::string names;
  for (const FormControl& c : chosen->controls) {
    if (names.size() > 400) {
      names += ", ...";
      break;
    }
    names += (names.empty() ? "" : ", ") + std::string(c.name.c_str());
  }
  bool post = chosen->method == FormMethod::kPost;
  LogLine(2, __LINE__,
          std::string("form login: ") + (post ? "posting" : "sending") + " the form of " +
              page.Shown() + " to " + action.Shown() + " (inputs: " + names + ")");

  // 5. The submission and its answer.
  ChainEnd answer;
  bool answered;
  if (post) {
    answered = Chain(action, Method::kPost, &encoded, &page, &answer);
  } else {
    hops_.push_back(std::make_unique<Target>());
    Target* query = hops_.back().get();
    if (!query->Parse(action.url().c_str()) || !query->SetQuery(encoded)) {
      return Fail(kFormLoginActionRefused, kHttpOk, "the form data does not fit the action URL");
    }
    answered = Chain(*query, Method::kGet, nullptr, &page, &answer);
  }
  WipeString(&encoded);
  if (!answered) return failCode_;
  if (answer.status < 200 || answer.status > 299) {
    return Fail(kFormLoginRefused, kHttpOk, "the answer is not 2xx");
  }
  if (answer.final->SameDocument(page)) {
    return Fail(kFormLoginRefused, kHttpOk, "the answer is the form page again");
  }
  bool noMemory = false;
  if (HoldsLoginForm(answer, &noMemory)) {
    return Fail(kFormLoginRefused, kHttpOk, "the answer holds the login form again");
  }
  if (noMemory) throw std::bad_alloc();
  WipeString(&answer.body);

  // 6. The success page, with the new cookies.
  if (f.success == kFormSuccessPage) {
    Target check;
    if (!check.Parse(f.successUrl)) {
      return Fail(kFormLoginTransport, kHttpErrBadUrl,
                  "the success URL is not an http or https URL");
    }
    ChainEnd checked;
    if (!Chain(check, Method::kGet, nullptr, &page, &checked)) return failCode_;
    if (checked.status < 200 || checked.status > 299) {
      return Fail(kFormLoginCheckFailed, kHttpOk, "the success page did not answer 2xx");
    }
    if (checked.passedPage || checked.final->SameDocument(page)) {
      return Fail(kFormLoginCheckFailed, kHttpOk, "the success page leads back to the form");
    }
    if (HoldsLoginForm(checked, &noMemory)) {
      return Fail(kFormLoginCheckFailed, kHttpOk, "the success page holds the login form");
    }
    if (noMemory) throw std::bad_alloc();
  }
  result_->outcome = kFormLoginOk;
  result_->error = kHttpOk;
  LogLine(2, __LINE__, std::string("form login: logged in through ") + action.Shown());
  return kHttpOk;
}

// Bytes a name or value byte stands as when encoded: 0 for '%XX', 1 for itself, 2 for '+'.
struct EncodingTable {
  uint8_t kind[256];
  constexpr EncodingTable() : kind() {
    for (int c = 0; c < 256; ++c) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '*' || c == '-' || c == '.' || c == '_';
      kind[c] = keep ? 1 : c == ' ' ? 2 : 0;
    }
  }
};
constexpr EncodingTable kEncoding;

bool ValidSettings(const QgwHttpFormLogin& f) {
  auto given = [](const char* s) { return s != nullptr && s[0] != '\0'; };
  return given(f.formUrl) && given(f.userField) && given(f.passwordField) &&
         (f.success != kFormSuccessPage || given(f.successUrl)) && f.numFields >= 0 &&
         f.numActionOrigins >= 0;
}

}  // namespace

void AppendFormEncoded(const char* text, size_t n, SecretString* out) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') {
      // A line break goes as CR LF, however the page or the user wrote it.
      out->append("%0D%0A");
      if (c == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
      continue;
    }
    switch (kEncoding.kind[c]) {
      case 1:
        out->push_back(static_cast<char>(c));
        break;
      case 2:
        out->push_back('+');
        break;
      default: {
        char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
        out->append(esc, 3);
        break;
      }
    }
  }
}

ActionVerdict ResolveAction(const char* pageUrl, const char* action, bool secure,
                            const char* const* origins, int32_t count, SecretString* url) {
  url->clear();
  CURLU* u = curl_url();
  if (u == nullptr) throw std::bad_alloc();
  struct Cleanup {
    CURLU* u;
    ~Cleanup() { curl_url_cleanup(u); }
  } cleanup{u};
  if (curl_url_set(u, CURLUPART_URL, pageUrl, 0) != CURLUE_OK) return ActionVerdict::kNotHttp;
  // A relative text is resolved against the page (libcurl does it when a URL is set already);
  // an empty one is the page itself.
  if (action != nullptr && action[0] != '\0' &&
      curl_url_set(u, CURLUPART_URL, action, 0) != CURLUE_OK) {
    return ActionVerdict::kNotHttp;
  }
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  CurlText text;
  if (curl_url_get(u, CURLUPART_URL, &text.p, 0) != CURLUE_OK) return ActionVerdict::kNotHttp;
  Target target;
  if (!target.Parse(text.p)) return ActionVerdict::kNotHttp;
  url->assign(target.url().c_str());
  if (secure && !target.https()) return ActionVerdict::kDowngrade;
  if (target.origin() == OriginOf(pageUrl)) return ActionVerdict::kAllowed;
  for (int32_t i = 0; origins != nullptr && i < count; ++i) {
    if (origins[i] != nullptr && OriginOf(origins[i]) == target.origin()) {
      return ActionVerdict::kAllowed;
    }
  }
  return ActionVerdict::kOtherOrigin;
}

}  // namespace sechttp::hostrt

using sechttp::hostrt::CurlSession;

extern "C" {

HttpError HttpFormLogin(HttpClientRec* client, CCookieTree* cookieTree, CHTTPParser* parser,
                        const QgwHttpFormLogin* form, const char* domain, HttpFormResult* result) {
  if (result == nullptr) return kHttpErrBadArgument;
  memset(result, 0, sizeof *result);
  result->outcome = kFormLoginTransport;
  result->error = kHttpErrBadArgument;
  if (client == nullptr || client->settings == nullptr || form == nullptr ||
      !sechttp::hostrt::ValidSettings(*form)) {
    return kHttpErrBadArgument;
  }
  snprintf(result->lastUrl, sizeof result->lastUrl, "%s", "");
  CurlSession* session = CurlSession::Get();
  if (session == nullptr) {
    result->error = kHttpErrTransport;
    return kHttpErrTransport;
  }
  try {
    sechttp::hostrt::PooledHandle handle(session);
    if (handle.curl() == nullptr) {
      result->error = kHttpErrNoMemory;
      return kHttpErrNoMemory;
    }
    sechttp::hostrt::FormLogin login(client, handle.curl(), cookieTree, parser, form, domain,
                                     result);
    return login.Run();
  } catch (const std::bad_alloc&) {
    result->outcome = kFormLoginTransport;
    result->error = kHttpErrNoMemory;
    return kHttpErrNoMemory;
  } catch (...) {
    result->outcome = kFormLoginTransport;
    result->error = kHttpErrTransport;
    return kHttpErrTransport;
  }
}

}  // extern "C"
