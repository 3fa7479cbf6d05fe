// Existence tests over libcurl.
//
// A test asks whether a URL can be fetched as the user: a HEAD request (a one-byte ranged GET
// once the server refuses HEAD with 405 or 501) that succeeds on a 2xx. The client follows
// redirects itself instead of letting libcurl do it, for three reasons: every hop's header block
// must reach the cookie store with that hop's own host and path, every hop must be checked
// against the chain so far (a circular chain ends the test), and credentials must stay with the
// origin (scheme, host and port) the test started with. A 401 from that origin is answered once:
// the settings' callback gives the user name and password, and the request is repeated with the
// strongest scheme the challenge offered. Whatever scheme that was is remembered per origin, so
// that later tests ask the callback first and send the credentials at once instead of paying a
// challenge round trip per document. Credentials themselves are never kept beyond one test.
//
// Digest is answered by the client itself (digest_auth.h), not by libcurl, because libcurl's
// nonce dies with the handle's reset after each test and every document would pay a challenge
// again. The server's nonces are kept per origin and user name in the process-wide store: a test
// takes a free one and sends its answer with the first request, one request per document; a
// test that finds none free (the first, or every nonce busy with tests in flight) sends its first
// request without credentials and answers that 401's challenge, whose nonce then joins the
// store. A nonce serves one request at a time, so its counts grow however many tests run at
// once. A stale=true answer renews the nonce once; a refusal drops it and the 401 is answered as
// any first challenge is. A challenge the client cannot answer (an algorithm it does not
// compute) is left to libcurl, which then keeps the nonce to itself.
//
// A test never runs a transfer itself. DocTest prepares one request on its handle, whoever
// drives the handle runs it (curl_easy_perform for HttpDocTest, a multi handle for a batch),
// and the finished transfer's code goes back to the test, which decides: another request, or
// the result. Both drivers therefore share every decision, and a batch of one test in flight
// makes exactly the requests consecutive HttpDocTest calls make.
//
// A watched test (HttpDocTest with a response callback) shows the caller every response the
// client acts on, before it acts: the final one, and each redirect with where it leads. The
// responses the client answers itself (a challenge it answers with credentials, a refused HEAD
// it repeats as a GET) are its own business and are not shown. Only a watched test keeps the
// last header block and the first body bytes beyond the header callback, and only a watched
// test or one with a cookie store keeps a header block at all; an unwatched test pays nothing
// for the service.
//
// Handles are set up once for a client's settings: the options that follow from the settings
// alone (protocols, callbacks, user agent, TLS checks, proxy) stay on a handle while the tests it
// serves come with the same settings, compared by value. Every request sets all of its own
// options again, so nothing of one test's requests decides another's. A handle is reset in
// full when the settings differ, and after a test that let libcurl answer a challenge itself
// (NTLM, a Digest challenge left to it, a proxy's scheme picked by libcurl): that state is the
// user's and must not reach the next test. The client's own Digest answer leaves nothing on the
// handle: its header list is taken off and freed after each request.
//
// Connection-based schemes (NTLM): libcurl's shared connection cache never hands a connection
// that NTLM authenticated to a request with other credentials or with none, and a handle that
// took part in NTLM is reset after the test, so one user's authenticated connection never
// serves another user. Shards only split the cache; each keeps libcurl's rule.
#include "hostrt/curl_http_client.h"

#include <curl/curl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cookies/http_parser.h"
#include "cookies/redirect_list.h"
#include "host/host_services.h"
#include "hostrt/auth_challenge.h"
#include "hostrt/curl_common.h"
#include "hostrt/curl_session.h"
#include "hostrt/digest_auth.h"
#include "hostrt/secret_string.h"
#include "qos/qos_heap.h"

namespace sechttp::hostrt {

// ParseChallenge reports libcurl's own bits, so what a challenge offered is masked with what
// libcurl answers and handed to CURLOPT_HTTPAUTH as it is.
static_assert(kChallengeBasic == CURLAUTH_BASIC && kChallengeDigest == CURLAUTH_DIGEST &&
                  kChallengeNegotiate == CURLAUTH_NEGOTIATE && kChallengeNtlm == CURLAUTH_NTLM,
              "challenge bits are CURLAUTH bits");

namespace {

using Clock = std::chrono::steady_clock;

// One line to the host diagnostics log. Texts passed here never hold a credential, a cookie
// or a query string (see Target::Redacted).
void LogLine(int level, int line, const char* text) {
  hostrt::LogLine(kUnitHttpClient, level, line, text);
}

// An absolute http or https URL, split the way the tests need it.
class Target {
 public:
  Target() = default;
  ~Target() {
    if (u_ != nullptr) curl_url_cleanup(u_);
  }
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // False for anything but an absolute http or https URL with a host.
  bool Parse(const char* url) {
    if (url == nullptr) return false;
    // Most document URLs are plain: read by hand and handed to libcurl as text, they cost one
    // parse (libcurl's) instead of three (a CURLU's, the text libcurl makes of it, its parse).
    if (SplitPlainUrl(url, &parts_, &queryAt_)) {
      url_.assign(url);
      parsed_ = false;
      return true;
    }
    if (!ParseWithLibcurl(url)) return false;
    if (!SplitUrl(u_, &parts_)) return false;
    url_.assign(url);
    return true;
  }

  // Points `h` at this URL for its next request.
  void Apply(CURL* h) const {
    // libcurl copies a CURLU into its own URL text only while it has none, and derives from
    // that text what it repeats when it answers a challenge itself: without the reset, a kept
    // handle would repeat the request of its test before (and, at another port, without
    // credentials).
    curl_easy_setopt(h, CURLOPT_URL, parsed_ ? static_cast<const char*>(nullptr) : url_.c_str());
    curl_easy_setopt(h, CURLOPT_CURLU, parsed_ ? u_ : static_cast<CURLU*>(nullptr));
  }

  const std::string& url() const { return url_; }
  const std::string& origin() const { return parts_.origin; }
  // The host as the cookie store is given it (an IPv6 literal in brackets).
  const std::string& host() const { return parts_.hostPart; }
  const std::string& path() const { return parts_.path; }
  bool https() const { return parts_.https; }

  // The request-target libcurl writes in the request line for this URL, which a Digest answer
  // must repeat (RFC 7616 section 3.4: the uri parameter is the request-target, duplicated
  // because a proxy may rewrite the request line). To a server: the path, percent-encoded where
  // it is not ASCII, and "?" and the query when the URL has one, even empty. To an HTTP proxy
  // (`absolute`): the whole URL without fragment and user information, a default port left
  // out. False when libcurl cannot say (out of memory).
  bool RequestTarget(bool absolute, std::string* out) const {
    if (!parsed_ && !absolute) {
      // A plain URL is sent as it is written.
      out->assign(parts_.path);
      if (queryAt_ != std::string::npos) out->append(url_, queryAt_, std::string::npos);
      return true;
    }
    if (!parsed_ && !ParseWithLibcurl(url_.c_str())) return false;
    CurlText path, query;
    if (absolute) {
      CURLU* copy = curl_url_dup(u_);
      if (copy == nullptr) return false;
      curl_url_set(copy, CURLUPART_FRAGMENT, nullptr, 0);
      curl_url_set(copy, CURLUPART_USER, nullptr, 0);
      curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0);
      bool ok = curl_url_get(copy, CURLUPART_URL, &path.p, CURLU_NO_DEFAULT_PORT) == CURLUE_OK;
      curl_url_cleanup(copy);
      if (!ok) return false;
      out->assign(path.p);
      return true;
    }
    if (curl_url_get(u_, CURLUPART_PATH, &path.p, CURLU_URLENCODE) != CURLUE_OK) return false;
    out->assign(path.p[0] != '\0' ? path.p : "/");
    CURLUcode rc = curl_url_get(u_, CURLUPART_QUERY, &query.p, 0);
    if (rc == CURLUE_OK) {
      out->push_back('?');
      out->append(query.p);
    } else if (rc != CURLUE_NO_QUERY) {
      return false;
    }
    return true;
  }

  // Origin and path only: no user information, no query, no path parameters (they may carry
  // tokens), for log lines.
  std::string Redacted() const {
    std::string p = parts_.path.substr(0, parts_.path.find(';'));
    if (p.size() > 256) p.resize(256);
    return parts_.origin + p;
  }

 private:
  // Parses `url` into u_ (made on first use); parsed_ tells whether u_ holds this URL.
  bool ParseWithLibcurl(const char* url) const {
    parsed_ = false;
    if (u_ == nullptr) u_ = curl_url();
    if (u_ == nullptr || curl_url_set(u_, CURLUPART_URL, url, 0) != CURLUE_OK) return false;
    parsed_ = true;
    return true;
  }

  // Made when a plain URL's request-target is wanted for a proxy as well.
  mutable CURLU* u_ = nullptr;
  mutable bool parsed_ = false;  // u_ holds the URL; otherwise it is plain and libcurl gets url_
  size_t queryAt_ = std::string::npos;  // a plain URL's '?'
  std::string url_;                     // as given
  UrlParts parts_;
};

// `url` without user name, password and login options; false when libcurl cannot read it.
bool WithoutUserInfo(const char* url, std::string* out) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK;
  if (ok) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
    char* text = nullptr;
    ok = curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK;
    if (ok) out->assign(text);
    curl_free(text);
  }
  curl_url_cleanup(u);
  return ok;
}

// The CURLAUTH bit libcurl itself would pick from `mask`, strongest first (Negotiate is never
// in the mask, see CurlSession::Init).
unsigned long PickScheme(unsigned long mask) {
  for (unsigned long s : {CURLAUTH_DIGEST, CURLAUTH_NTLM, CURLAUTH_BASIC}) {
    if ((mask & s) != 0) return s;
  }
  return 0;
}

// What one request saw of its responses. Its header blocks (HeaderBlock) are kept only when
// something reads them (the cookie store, a watching caller).
struct Exchange : HeaderBlock {
  CCookieTree* cookieTree = nullptr;  // borrowed; null: no cookie store
  CHTTPParser* parser = nullptr;      // borrowed
  const Target* target = nullptr;     // the request's URL

  // Like the block, the two below may hold the server's session cookies: all three wipe what
  // they outgrow and are wiped when done with.
  // Watched tests only: the last complete header block, and up to keepBody bytes of the
  // current response's body, for the response callback. Both are empty otherwise.
  bool keepBlock = false;
  size_t keepBody = 0;
  SecretString lastBlock;
  SecretString body;
  unsigned long offered = 0;       // schemes of the last response's WWW-Authenticate
  unsigned long proxyOffered = 0;  // schemes of the last response's Proxy-Authenticate
  std::string realm;
  // The last response's first Digest challenge the test can answer itself (digestStatus kOk),
  // else the reader's verdict on the first Digest challenge (kNoDigest: none offered).
  DigestChallenge digest;
  DigestStatus digestStatus = DigestStatus::kNoDigest;
  bool sawLocation = false;
  size_t bodyBytes = 0;

  Exchange() { keepLines = false; }
  ~Exchange() { Clear(); }

  // Empty, as before a request: what an earlier request of the test kept is wiped.
  void Clear() {
    WipeString(&block);
    WipeString(&lastBlock);
    WipeString(&body);
    blockBytes = 0;
    offered = 0;
    proxyOffered = 0;
    realm.clear();
    ForgetDigest();
    sawLocation = false;
    atStatusLine = true;
    responses = 0;
    bodyBytes = 0;
    bound = Bound::kNone;
    boundSize = 0;
  }

  void ForgetDigest() {
    if (digestStatus != DigestStatus::kNoDigest) digest = DigestChallenge();
    digestStatus = DigestStatus::kNoDigest;
  }

  // One WWW-Authenticate value: the first Digest challenge that can be answered is kept; until
  // one is, the verdict on the first one is.
  void ReadDigest(const char* value, size_t n) {
    if (digestStatus == DigestStatus::kOk) return;
    DigestStatus status = ParseDigestChallenge(value, n, &digest);
    if (status == DigestStatus::kOk || digestStatus == DigestStatus::kNoDigest) {
      digestStatus = status;
    }
  }
};

void EndOfBlock(Exchange* ex) {
  ex->blockBytes = 0;
  if (!ex->keepLines) return;
  StoreCookies(ex->block, ex->parser, ex->cookieTree, ex->target->host(), ex->target->path());
  // Trailer lines of a chunked body come as a block of their own; the callback is shown the
  // response's header block, which starts with its status line.
  if (ex->keepBlock && StartsWithNoCase(ex->block.data(), ex->block.size(), "HTTP/")) {
    // Handed over rather than copied: the block is left empty, as the wipe would leave it.
    WipeString(&ex->lastBlock);
    ex->lastBlock.swap(ex->block);
  } else {
    WipeString(&ex->block);
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  try {
    HeaderLine line = TakeHeaderLine(ex, data, n, [ex](const char* first, size_t len) {
      // A chunked body's trailer lines also follow a blank line; only a real status line
      // starts another response's body.
      if (ex->keepBody != 0 && StartsWithNoCase(first, len, "HTTP/")) WipeString(&ex->body);
      ex->offered = 0;
      ex->proxyOffered = 0;
      ex->realm.clear();
      ex->ForgetDigest();
      ex->sawLocation = false;
    });
    if (line == HeaderLine::kRefused) return 0;
    if (line == HeaderLine::kBlockEnd) {
      EndOfBlock(ex);
      return n;
    }
    // The names read here start with three different letters; most lines are none of them.
    switch (n > 0 ? data[0] | 0x20 : 0) {
      case 'w':
        if (StartsWithNoCase(data, n, "WWW-Authenticate:")) {
          ParseChallenge(data + 17, n - 17, &ex->offered, &ex->realm);
          ex->ReadDigest(data + 17, n - 17);
        }
        break;
      case 'p':
        if (StartsWithNoCase(data, n, "Proxy-Authenticate:")) {
          ParseChallenge(data + 19, n - 19, &ex->proxyOffered, &ex->realm);
        }
        break;
      case 'l':
        if (StartsWithNoCase(data, n, "Location:")) ex->sawLocation = true;
        break;
      default:
        break;
    }
  } catch (const std::bad_alloc&) {
    ex->bound = Bound::kNoMemory;
    return 0;
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->body.size() < ex->keepBody) {
    try {
      ex->body.append(data, std::min(n, ex->keepBody - ex->body.size()));
    } catch (const std::bad_alloc&) {
      ex->bound = Bound::kNoMemory;
      return 0;
    }
  }
  ex->bodyBytes += n;
  if (ex->bodyBytes > kMaxDiscardedBodyBytes) {
    ex->bound = Bound::kBody;
    ex->boundSize = ex->bodyBytes;
    return 0;  // the status is known; the rest of the body is not needed
  }
  return n;
}

// True when `handle` was last set up for settings equal to the client's (see HandleSetup).
bool SetUpFor(const HandleSetup& setup, const Client& client) {
  return setup.valid && setup.tlsFlags == client.settings.tlsFlags &&
         setup.proxyPort == client.settings.proxyPort && setup.userAgent == client.userAgent &&
         setup.proxy == client.proxy && setup.caFile == client.caFile;
}

// One existence test, from the URL given to the final answer, as a state machine over one easy
// handle. Start prepares the first request on the handle; the driver runs the transfer and
// hands its code to Finished, which decides and either prepares the next request or ends the
// test:
//
//   DocTest::Step step = test.Start(url, budgetEnd);
//   while (step == DocTest::Step::kRequest) step = test.Finished(curl_easy_perform(curl));
//   HttpError result = test.result();
//
// Borrows the client, the handle, the store, the parser and the options for its life. From
// Start until the test has ended the handle is the test's: the driver runs the prepared
// transfer and changes none of its options. Once ended, the handle holds no secret option, no
// pointer into the test and no authentication state of libcurl's, and may serve another test.
// Externally synchronized: every call, and so every callback of the test (the settings'
// authentication callback, the response callback, the cookie store's parser), on one thread.
class DocTest {
 public:
  enum class Step {
    kRequest,  // a request is set on the handle: run it, then call Finished
    kDone,     // the test has ended: result() answers it
  };

  // `options` may be null (an unwatched HEAD test).
  DocTest(Client* client, EasyHandle* handle, CCookieTree* cookieTree, CHTTPParser* parser,
          const HttpTestOptions* options);
  // A test that did not end (an exception part way) resets its handle in full.
  ~DocTest();
  DocTest(const DocTest&) = delete;
  DocTest& operator=(const DocTest&) = delete;

  // Reads `url`, sets the handle up for the client's settings, recalls what earlier tests
  // learned of the origin (and asks for the credentials at once when it is known to want
  // them), and prepares the first request. The test's deadline is its whole-test time-out, or
  // `budgetEnd` when that comes first; each request's time-out ends by it.
  Step Start(const unsigned char* url, Clock::time_point budgetEnd);
  // The prepared transfer ended with `rc` (curl_easy_perform's code, or its CURLMsg's). Drops
  // the request's secret options, decides, and prepares the next request when one is due.
  Step Finished(CURLcode rc);
  // Ends the test with `result` while its transfer is unfinished: the driver took the handle
  // off its multi handle (the batch's budget, or the test's own deadline). Nothing is shown.
  void Abandon(HttpError result);

  // REQUIRES: the test has ended.
  HttpError result() const { return result_; }
  Clock::time_point deadline() const { return deadline_; }
  // Whether the request in flight ends, if it times out, at deadline() rather than sooner.
  bool cutToDeadline() const { return cutToDeadline_; }
  // The origin of the request prepared last ("scheme://host:port").
  const std::string& requestOrigin() const { return cur_->origin(); }

 private:
  // What a finished transfer leads to.
  struct Verdict {
    bool again;        // another request is due (a redirect, a retry), already decided
    HttpError result;  // otherwise the test's answer
  };
  static Verdict Next() { return {true, kHttpOk}; }
  static Verdict Result(HttpError result) { return {false, result}; }
  // The response ends the test with `result`, once the caller has seen it (and not stopped it).
  Verdict Shows(long status, HttpError result);

  // Sets the options that follow from the client's settings alone, unless the handle already
  // has them for equal settings; resets the handle in full first when it does not.
  void SetUpHandle();
  // Sets every option of the next request for cur_: kHttpOk, or why no request goes.
  HttpError Prepare();
  // The one place a request's user credentials (Authorization) are decided: only ever for the
  // start origin, with the scheme authWant_. kHttpOk, or kHttpErrNoMemory.
  HttpError SetAuthorization(const Target& target);
  // Digest answered by the test itself: the Authorization line for digest_ on the handle, with
  // the next nonce count. kHttpOk when it is set; kHttpErrBadArgument when this request cannot
  // be answered so (libcurl answers instead); kHttpErrNoMemory.
  HttpError SetDigestAnswer(const Target& target);
  // Takes the request's own header lines off the handle and frees them.
  void DropHeaderList();
  // The user name the credentials carry, as the nonce store keys it.
  std::string_view UserName() const;
  // The nonce the test holds goes back to the store with the last count it sent (Give), or is
  // dropped from it (`refused`); the test holds none after either.
  void ReleaseNonce(bool refused);
  void SetProxyCredentials();
  void SetCookieHeader(const Target& target);
  // The finished transfer's failure, bounds first: kHttpOk when a complete response came.
  HttpError TransferOutcome(CURLcode rc);
  // The one place a finished request is decided; the status-specific answers below.
  Verdict Decide(CURLcode rc);
  Verdict OnRedirect(long status);
  // The one place a server's 401 is decided: answered once, from the start origin only (and a
  // stale nonce of the store renewed once beside it).
  Verdict OnUnauthorized(long status, bool atStart);
  // A 401 to the test's own Digest answer: renewed once when only the nonce expired; otherwise
  // the nonce goes and the 401 is a challenge like any other (or the end, once answered).
  // True with *verdict set when the answer is decided here.
  bool OnDigestRefused(long status, Verdict* verdict);
  Verdict OnProxyChallenge(long status);
  // Ends the test: remembers what it learned of the origin, releases the handle.
  Step End(HttpError result);
  // Takes this test off the handle: its secret options, its pointers, and (when `resetInFull`
  // or libcurl answered a challenge itself) every option and libcurl's authentication state.
  void ReleaseHandle(bool resetInFull);
  // Shows the response ex_ ended with to the caller's callback, then wipes what was kept of
  // it. True when the caller ends the test; false at once when nobody watches.
  bool Shown(const Target& at, long status, int hop, const char* location);
  // True when a 407 to a request for `target` is the proxy's own challenge: the request went
  // to an HTTP proxy itself rather than through a tunnel or a SOCKS proxy to the server.
  bool ProxyAnswers(const Target& target) const;
  void Log(int line, const char* what, const Target& target);
  // A detail line (level 2): what the client did for `target`, and why.
  void Note(int line, const char* what, const char* why, const Target& target);

  Client* client_;
  EasyHandle* handle_;
  CURL* h_;
  CCookieTree* cookieTree_;
  CHTTPParser* parser_;
  CHTTPParser ownParser_;             // used when the caller gives a store but no parser
  HttpResponseFn watchFn_ = nullptr;  // the caller's response callback; null: not watched
  void* watchContext_ = nullptr;
  size_t bodyWant_ = 0;  // > 0: every request is a GET of this many first bytes
  // The GET's range: one byte, the least a GET can ask for (it tells an existing document from
  // a missing one where HEAD is refused), or rangeText_ for the bytes a watched test wants.
  const char* range_ = "0-0";
  char rangeText_[32] = {0};

  Target start_;
  Clock::time_point deadline_;
  long requestTimeoutMs_ = 0;
  long connectTimeoutMs_ = 0;
  bool cutToDeadline_ = false;  // the current request's time-out is what was left of deadline_

  // The request in flight and the chain so far.
  Exchange ex_;                  // what the current request's responses brought
  const Target* cur_ = &start_;  // the URL of the current request
  Target hopTargets_[2];         // the current hop and the next; they take turns
  int spare_ = 0;                // the one of hopTargets_ the next redirect is parsed into
  int hops_ = 0;
  CRedirectList chain_;  // made on the first redirect; a test without one never pays for it
  bool chainStarted_ = false;
  bool authRetried_ = false;
  bool proxyRetried_ = false;
  bool freshRetried_ = false;

  OriginMemory memory_;   // what earlier tests learned about the start origin
  OriginMemory learned_;  // the same, updated by this test
  bool useGet_ = false;   // HEAD was refused: ranged GET from now on
  bool fresh_ = false;    // the next request opens a new connection
  Credentials creds_;
  unsigned long authWant_ = 0;  // the scheme credentials go with; 0: none sent
  bool credsSent_ = false;      // the request in flight carries the user's credentials
  // Digest (authWant_ CURLAUTH_DIGEST) is answered by the test itself, so that the server's
  // nonce outlives the test: digest_ is the nonce it answers with (haveNonce_), taken from the
  // process-wide store or started from a challenge, and goes back to the store when the test
  // ends. Without one the request goes without credentials and its 401 starts one.
  DigestNonce digest_;
  bool haveNonce_ = false;
  bool sentDigest_ = false;       // the request in flight carries an answer on digest_
  bool staleRenewed_ = false;     // a taken nonce was renewed after stale=true
  bool digestByLibcurl_ = false;  // a challenge or request only libcurl answers: it does
  HeaderList headers_;            // the request's own lines: the Digest answer
  Credentials proxyCreds_;
  unsigned long proxyWant_ = 0;
  // A request let libcurl answer a challenge itself (a scheme other than Basic, for the server
  // or the proxy): the handle keeps state of it and is reset in full when the test ends.
  bool libcurlAuth_ = false;

  bool ended_ = false;
  HttpError result_ = kHttpErrTransport;
};

DocTest::DocTest(Client* client, EasyHandle* handle, CCookieTree* cookieTree, CHTTPParser* parser,
                 const HttpTestOptions* options)
    : client_(client), handle_(handle), h_(handle->curl), cookieTree_(cookieTree), parser_(parser) {
  if (options != nullptr) {
    watchFn_ = options->onResponse;
    watchContext_ = options->context;
    bodyWant_ = std::min(options->bodyBytes, kMaxInspectedBodyBytes);
  }
  if (bodyWant_ > 0) {
    snprintf(rangeText_, sizeof rangeText_, "0-%zu", bodyWant_ - 1);
    range_ = rangeText_;
    useGet_ = true;
  }
}

DocTest::~DocTest() {
  if (ended_) return;
  ReleaseNonce(false);
  ReleaseHandle(true);
}

void DocTest::SetUpHandle() {
  if (SetUpFor(handle_->setup, *client_)) return;
  CurlSession::ResetHandle(handle_);
  const HttpClientSettings& s = client_->settings;
  SetSettingsOptions(h_, *client_, &OnHeader, &OnBody);
  // The request's own lines (a Digest answer) go to the server only, never in a tunnel's
  // CONNECT to the proxy.
  curl_easy_setopt(h_, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
#if LIBCURL_VERSION_NUM >= 0x075700
  // A transfer ended while its host name is still being resolved (a time-out, a batch's
  // budget) leaves the resolver thread to finish on its own instead of waiting for it, so a
  // stalled resolver cannot hold a test or a batch past its time.
  curl_easy_setopt(h_, CURLOPT_QUICK_EXIT, 1L);
#endif
  // Everything else is the request's own and is set in Prepare, for every request.
  HandleSetup& setup = handle_->setup;
  setup.tlsFlags = s.tlsFlags;
  setup.proxyPort = s.proxyPort;
  setup.userAgent = client_->userAgent;
  setup.proxy = client_->proxy;
  setup.caFile = client_->caFile;
  setup.valid = true;
}

HttpError DocTest::SetAuthorization(const Target& target) {
  DropHeaderList();
  credsSent_ = false;
  sentDigest_ = false;
  // libcurl's own answer is off unless it is the one that answers: with neither a user name
  // nor a scheme of its own it adds no Authorization to the line the test sets.
  curl_easy_setopt(h_, CURLOPT_USERNAME, static_cast<char*>(nullptr));
  curl_easy_setopt(h_, CURLOPT_PASSWORD, static_cast<char*>(nullptr));
  curl_easy_setopt(h_, CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  // Credentials only ever go to the origin the test started with.
  if (authWant_ == 0 || !creds_.have || target.origin() != start_.origin()) return kHttpOk;
  if (authWant_ == CURLAUTH_DIGEST && !digestByLibcurl_) {
    // Without a nonce the request goes bare: the server's 401 brings one (OnUnauthorized).
    if (!haveNonce_) return kHttpOk;
    HttpError err = SetDigestAnswer(target);
    if (err != kHttpErrBadArgument) return err;
    digestByLibcurl_ = true;
  }
  curl_easy_setopt(h_, CURLOPT_USERNAME, reinterpret_cast<char*>(creds_.user));
  curl_easy_setopt(h_, CURLOPT_PASSWORD, reinterpret_cast<char*>(creds_.password));
  curl_easy_setopt(h_, CURLOPT_HTTPAUTH, authWant_);
  if (authWant_ != CURLAUTH_BASIC) libcurlAuth_ = true;
  credsSent_ = true;
  return kHttpOk;
}

HttpError DocTest::SetDigestAnswer(const Target& target) {
  std::string uri;
  if (!target.RequestTarget(ProxyAnswers(target), &uri)) return kHttpErrNoMemory;
  DigestRequest request;
  request.method = useGet_ ? "GET" : "HEAD";
  request.uri = uri;
  request.user = UserName();
  request.password = reinterpret_cast<const char*>(creds_.password);
  SecretString line;
  DigestStatus status = MakeDigestAnswer(request, &digest_, &line);
  if (status == DigestStatus::kNoMemory) return kHttpErrNoMemory;
  if (status != DigestStatus::kOk) {
    // A user name or URL the answer cannot carry, or a hash this libcrypto refuses (MD5 in FIPS
    // mode): libcurl's own answer may still do.
    Note(__LINE__, "Digest answer left to libcurl", DigestStatusName(status), target);
    return kHttpErrBadArgument;
  }
  try {
    line.insert(0, "Authorization: ");
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  }
  if (!headers_.Append(line.c_str())) return kHttpErrNoMemory;
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_.get());
  // The count is spent once the line is set, whether or not the request reaches the server: a
  // count that skips one is still one that grows, a repeated one is a replay.
  ++digest_.nc;
  sentDigest_ = true;
  credsSent_ = true;
  return kHttpOk;
}

void DocTest::DropHeaderList() {
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  headers_.Free();
}

std::string_view DocTest::UserName() const {
  return std::string_view(reinterpret_cast<const char*>(creds_.user));
}

void DocTest::ReleaseNonce(bool refused) {
  if (!haveNonce_) return;
  haveNonce_ = false;
  DigestNonces& nonces = DigestNonces::Shared();
  if (refused) {
    nonces.Drop(start_.origin(), UserName(), digest_);
    return;
  }
  // The store keeps the last count used; a nonce never sent has nc 0 here, or its taken count,
  // and a fresh one with nc 0 is not kept.
  --digest_.nc;
  nonces.Give(start_.origin(), UserName(), digest_);
}

void DocTest::SetProxyCredentials() {
  if (!client_->proxy.empty() && !client_->proxyUserPwd.empty()) {
    // libcurl picks the scheme from the proxy's challenge: it may keep state of it.
    curl_easy_setopt(h_, CURLOPT_PROXYUSERPWD, client_->proxyUserPwd.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXYAUTH, CurlSession::Get()->supportedAuth());
    libcurlAuth_ = true;
  } else if (proxyWant_ != 0 && proxyCreds_.have) {
    curl_easy_setopt(h_, CURLOPT_PROXYUSERNAME, reinterpret_cast<char*>(proxyCreds_.user));
    curl_easy_setopt(h_, CURLOPT_PROXYPASSWORD, reinterpret_cast<char*>(proxyCreds_.password));
    curl_easy_setopt(h_, CURLOPT_PROXYAUTH, proxyWant_);
    if (proxyWant_ != CURLAUTH_BASIC) libcurlAuth_ = true;
  } else {
    // libcurl's default, so that a kept handle asks nothing of the proxy an earlier test did.
    curl_easy_setopt(h_, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
}

void DocTest::SetCookieHeader(const Target& target) {
  hostrt::SetCookieHeader(h_, parser_ != nullptr ? parser_ : &ownParser_, cookieTree_,
                          target.host(), target.path(), target.https());
}

DocTest::Step DocTest::Start(const unsigned char* url, Clock::time_point budgetEnd) {
  if (!start_.Parse(reinterpret_cast<const char*>(url))) return End(kHttpErrBadUrl);
  CurlSession* session = CurlSession::Get();
  const HttpClientSettings& s = client_->settings;

  RequestTimes times = TimesFor(s);
  requestTimeoutMs_ = times.requestMs;
  connectTimeoutMs_ = times.connectMs;
  deadline_ = std::min(Clock::now() + std::chrono::seconds(times.totalSeconds), budgetEnd);
  SetUpHandle();

  // What earlier tests learned about this origin: ask for the credentials before the first
  // request and send them with the scheme the server wants.
  memory_ = session->Recall(start_.origin());
  learned_ = memory_;
  useGet_ = useGet_ || memory_.headRefused;
  if (memory_.authScheme != 0 &&
      creds_.Fetch(s, "", static_cast<uint16_t>(memory_.authScheme), start_.url().c_str())) {
    authWant_ = memory_.authScheme;
    // A nonce the server gave this user earlier answers at once; it is this test's alone until
    // the test ends.
    if (authWant_ == CURLAUTH_DIGEST) {
      haveNonce_ = DigestNonces::Shared().Take(start_.origin(), UserName(), &digest_);
    }
  }
  cur_ = &start_;
  HttpError err = Prepare();
  return err == kHttpOk ? Step::kRequest : End(err);
}

HttpError DocTest::Prepare() {
  const Target& target = *cur_;
  // Rounded up, so that a request cut to the deadline is not ended before it by the rounding.
  long remaining = static_cast<long>(
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count());
  if (remaining <= 0) return kHttpErrTimeout;
  cutToDeadline_ = remaining <= requestTimeoutMs_;
  long timeout = cutToDeadline_ ? remaining : requestTimeoutMs_;
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, timeout);
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS,
                   connectTimeoutMs_ < timeout ? connectTimeoutMs_ : timeout);

  target.Apply(h_);
  curl_easy_setopt(h_, CURLOPT_FRESH_CONNECT, fresh_ ? 1L : 0L);
  fresh_ = false;
  if (useGet_) {
    curl_easy_setopt(h_, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h_, CURLOPT_RANGE, range_);
  } else {
    curl_easy_setopt(h_, CURLOPT_RANGE, static_cast<char*>(nullptr));
    curl_easy_setopt(h_, CURLOPT_NOBODY, 1L);
  }
  HttpError err = SetAuthorization(target);
  if (err != kHttpOk) return err;
  SetProxyCredentials();
  SetCookieHeader(target);

  ex_.Clear();
  ex_.cookieTree = cookieTree_;
  ex_.parser = parser_ != nullptr ? parser_ : &ownParser_;
  ex_.target = &target;
  ex_.keepBlock = watchFn_ != nullptr;
  ex_.keepBody = watchFn_ != nullptr ? bodyWant_ : 0;
  // Nothing reads a header block of a test without a store and without a watcher: its lines
  // are counted against the bounds and dropped.
  ex_.keepLines = ex_.keepBlock || cookieTree_ != nullptr;
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, &ex_);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, &ex_);
  return kHttpOk;
}

DocTest::Step DocTest::Finished(CURLcode rc) {
  // A line past libcurl's own header limit (above ours) never reaches the header callback:
  // libcurl ends the transfer as out of memory, in the middle of a header block.
  if (rc == CURLE_OUT_OF_MEMORY && ex_.bound == Bound::kNone && ex_.blockBytes != 0) {
    ex_.bound = Bound::kHeaderLine;
  }
  // Nothing of this request's secrets stays set on the handle: libcurl frees its copies of the
  // names, passwords and the Cookie header now, not when the handle is next reset or reused.
  CurlSession::DropSecretOptions(h_);
  DropHeaderList();
  Verdict v = Decide(rc);
  if (!v.again) return End(v.result);
  HttpError err = Prepare();
  return err == kHttpOk ? Step::kRequest : End(err);
}

void DocTest::Abandon(HttpError result) {
  End(result);
  // The transfer was cut wherever it was: nothing of it stays on the handle.
  CurlSession::ResetHandle(handle_);
}

DocTest::Step DocTest::End(HttpError result) {
  // The scheme is the server's, not the user's: it is kept whether or not this user's
  // credentials were accepted.
  if (learned_.authScheme != memory_.authScheme || learned_.headRefused != memory_.headRefused) {
    CurlSession::Get()->Remember(start_.origin(), learned_);
  }
  ReleaseNonce(false);
  ReleaseHandle(libcurlAuth_);
  // What the last response brought goes now, not when the test object does.
  ex_.Clear();
  result_ = result;
  ended_ = true;
  return Step::kDone;
}

void DocTest::ReleaseHandle(bool resetInFull) {
  if (resetInFull) {
    CurlSession::ResetHandle(handle_);
    headers_.Free();
    return;
  }
  CurlSession::DropSecretOptions(h_);
  DropHeaderList();
  // The options that point into this test go; the next test sets its own before any request.
  curl_easy_setopt(h_, CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
}

HttpError DocTest::TransferOutcome(CURLcode rc) {
  const Target& target = *cur_;
  switch (ex_.bound) {
    case Bound::kHeaderLine:
      Log(__LINE__, "response header line over the bound", target);
      return kHttpErrProtocol;
    case Bound::kHeaderBlock:
      Log(__LINE__, "response header block over the bound", target);
      return kHttpErrProtocol;
    case Bound::kResponses:
      Log(__LINE__, "responses to one request over the bound", target);
      return kHttpErrProtocol;
    case Bound::kNoMemory:
      return kHttpErrNoMemory;
    case Bound::kBody:
      return kHttpOk;  // cut on purpose; the status answers
    case Bound::kNone:
      break;
  }
  // A body cut short after a complete header block does not change what the status said.
  if (rc == CURLE_PARTIAL_FILE) return kHttpOk;
  return MapCurlError(rc, !client_->proxy.empty());
}

bool DocTest::Shown(const Target& at, long status, int hop, const char* location) {
  if (watchFn_ == nullptr) return false;
  HttpResponseView view;
  view.url = at.url().c_str();
  view.status = static_cast<int32_t>(status);
  view.hop = hop;
  view.location = location;
  view.headers = ex_.lastBlock.c_str();
  view.body = bodyWant_ > 0 ? reinterpret_cast<const unsigned char*>(ex_.body.data()) : nullptr;
  view.bodyLength = static_cast<uint32_t>(ex_.body.size());
  int answer = watchFn_(watchContext_, &view);
  // The block may carry session cookies and the body the user's document: neither outlives
  // the call.
  WipeString(&ex_.lastBlock);
  WipeString(&ex_.body);
  // An answer the client does not know ends the test too: it can only ever cost a document
  // its visibility, never grant it.
  return answer != kHttpResponseGoOn;
}

DocTest::Verdict DocTest::Shows(long status, HttpError result) {
  return Result(Shown(*cur_, status, hops_, nullptr) ? kHttpErrStopped : result);
}

bool DocTest::ProxyAnswers(const Target& target) const {
  const std::string& p = client_->proxy;
  if (p.empty() || target.https()) return false;  // direct, or a CONNECT tunnel
  return !StartsWithNoCase(p.c_str(), p.size(), "socks");
}

void DocTest::Log(int line, const char* what, const Target& target) {
  std::string text;
  try {
    text = std::string("HTTP ") + what + " from " + target.Redacted() + "; document not visible";
  } catch (const std::bad_alloc&) {
    return;
  }
  LogLine(1, line, text.c_str());
}

void DocTest::Note(int line, const char* what, const char* why, const Target& target) {
  if (gDiagInfo.logLevel < 2) return;
  std::string text;
  try {
    text = std::string("HTTP ") + what + " for " + target.Redacted() + ": " + why;
  } catch (const std::bad_alloc&) {
    return;
  }
  LogLine(2, line, text.c_str());
}

DocTest::Verdict DocTest::Decide(CURLcode rc) {
  CurlSession* session = CurlSession::Get();
  const HttpClientSettings& s = client_->settings;
  HttpError err = TransferOutcome(rc);
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  long connectStatus = 0;
  curl_easy_getinfo(h_, CURLINFO_HTTP_CONNECTCODE, &connectStatus);
  bool atStart = cur_->origin() == start_.origin();
  // The user's credentials were for this request (a Digest request waiting for its nonce's
  // challenge included): a 403 then refuses the user, not an anonymous client.
  bool sentCreds = authWant_ != 0 && creds_.have && atStart;

  // The proxy's answer to a tunnel's CONNECT answers no URL and is not shown to the caller.
  // Its challenge does not reach the header callback either: offer every scheme.
  if (connectStatus == 407 && !proxyRetried_ && proxyWant_ == 0 && client_->proxyUserPwd.empty()) {
    proxyRetried_ = true;
    if (proxyCreds_.Fetch(s, "", static_cast<uint16_t>(session->supportedAuth() | kHttpAuthProxy),
                          cur_->url().c_str())) {
      proxyWant_ = session->supportedAuth();
      return Next();
    }
    return Result(kHttpErrProxy);
  }
  if (connectStatus == 407) return Result(kHttpErrProxy);
  if (err == kHttpErrProtocol || err == kHttpErrTransport) {
    // A kept connection may carry what an earlier answer left on it (a server that sends a
    // body after a HEAD answer, say); that must not cost this document its answer. The
    // request goes once more, on a new connection; a bound of ours is not retried.
    long connects = 0;
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &connects);
    if (connects == 0 && ex_.bound == Bound::kNone && !freshRetried_) {
      freshRetried_ = true;
      fresh_ = true;
      return Next();
    }
  }
  // No complete response to show.
  if (err != kHttpOk) return Result(err);

  if (status >= 200 && status <= 299) return Shows(status, kHttpOk);
  // An empty document cannot satisfy the range, yet it can be fetched.
  if (status == 416 && useGet_) return Shows(status, kHttpOk);

  if ((status == 405 || status == 501) && !useGet_) {
    useGet_ = true;
    if (atStart) learned_.headRefused = true;
    return Next();
  }
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    return OnRedirect(status);
  }
  if (status == 401) return OnUnauthorized(status, atStart);
  if (status == 407) return OnProxyChallenge(status);
  if (status == 403) return Shows(status, sentCreds ? kHttpErrRefused : kHttpErrStatus);
  if (status == 404 || status == 410) return Shows(status, kHttpErrNotFound);
  return Shows(status, kHttpErrStatus);
}

DocTest::Verdict DocTest::OnRedirect(long status) {
  if (!ex_.sawLocation) return Shows(status, kHttpErrStatus);
  char* resolved = nullptr;
  curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &resolved);
  // libcurl resolves a relative Location against the request's URL, which then carries the
  // user name and password this request was sent with: neither the next hop's URL nor what
  // the caller is shown may hold them (nor any a Location wrote itself).
  std::string clean;
  const char* next =
      resolved != nullptr && WithoutUserInfo(resolved, &clean) ? clean.c_str() : nullptr;
  // Shown before the chain's checks: the caller sees where the server tried to send the
  // test even when the client will not go there.
  if (Shown(*cur_, status, hops_, next)) return Result(kHttpErrStopped);
  if (next == nullptr) {
    Log(__LINE__, "redirect with an unusable Location", *cur_);
    return Result(kHttpErrRedirect);
  }
  if (++hops_ > kMaxRedirectHops) {
    Log(__LINE__, "redirect chain over the hop bound", *cur_);
    return Result(kHttpErrRedirect);
  }
  if (!chainStarted_) {
    if (chain_.Init(nullptr) != 0) return Result(kHttpErrNoMemory);
    chain_.IsCircular(nullptr, reinterpret_cast<const unsigned char*>(start_.url().c_str()));
    chainStarted_ = true;
  }
  Target* to = &hopTargets_[spare_];
  // The redirect URL belongs to the handle and changes with the next request: parse now.
  if (!to->Parse(next)) {
    Log(__LINE__, "redirect to a URL the client cannot fetch", *cur_);
    return Result(kHttpErrRedirect);
  }
  if (chain_.IsCircular(nullptr, reinterpret_cast<const unsigned char*>(to->url().c_str()))) {
    Log(__LINE__, "circular redirect", *to);
    return Result(kHttpErrRedirect);
  }
  cur_ = to;
  spare_ = 1 - spare_;
  return Next();
}

DocTest::Verdict DocTest::OnUnauthorized(long status, bool atStart) {
  // No other origin ever receives the user's credentials, so nothing can be offered there.
  if (!atStart) return Shows(status, kHttpErrRefused);
  // A Digest request without a nonce went without credentials: its 401 is the challenge.
  bool sentCreds = credsSent_;
  if (sentDigest_) {
    Verdict v;
    if (OnDigestRefused(status, &v)) return v;
    // A nonce of the store was refused, not necessarily the password: the server forgot it,
    // or another client used its count. The 401's challenge is answered once, as a first one.
    sentCreds = false;
  }
  if (authRetried_) return Shows(status, kHttpErrRefused);
  unsigned long usable = ex_.offered & CurlSession::Get()->supportedAuth();
  unsigned long scheme = PickScheme(usable);
  if (scheme == 0) return Shows(status, kHttpErrRefused);
  // Credentials already sent with a scheme the server still offers were refused.
  if (sentCreds && (usable & authWant_) != 0) return Shows(status, kHttpErrRefused);
  authRetried_ = true;
  if (!creds_.have && !creds_.Fetch(client_->settings, ex_.realm.c_str(),
                                    static_cast<uint16_t>(usable), cur_->url().c_str())) {
    return Shows(status, kHttpErrRefused);
  }
  authWant_ = scheme;
  learned_.authScheme = scheme;
  if (scheme == CURLAUTH_DIGEST && !digestByLibcurl_) {
    // The challenge starts the nonce this test answers with, and later tests after it. One the
    // client cannot answer itself (an algorithm it does not compute, auth-int alone, a text over
    // its bound) is left to libcurl, which asks for it again within the next request.
    digest_ = DigestNonce();
    if (ex_.digestStatus == DigestStatus::kOk) {
      DigestStatus started = StartDigestNonce(ex_.digest, &digest_);
      if (started == DigestStatus::kNoMemory) return Result(kHttpErrNoMemory);
      haveNonce_ = started == DigestStatus::kOk;
    }
    if (!haveNonce_) {
      Note(__LINE__, "Digest challenge left to libcurl", DigestStatusName(ex_.digestStatus), *cur_);
      digestByLibcurl_ = true;
    }
  }
  return Next();
}

bool DocTest::OnDigestRefused(long status, Verdict* verdict) {
  const bool stale = ex_.digestStatus == DigestStatus::kOk && ex_.digest.stale;
  if (stale && digest_.lease != 0 && !staleRenewed_) {
    // Only the nonce's time was up (RFC 7616 section 3.3): the new one takes its place in the
    // store, and the answer goes again with it. This is not the one answer to a refusal.
    staleRenewed_ = true;
    DigestStatus renewed = StartDigestNonce(ex_.digest, &digest_);
    if (renewed == DigestStatus::kOk) {
      *verdict = Next();
      return true;
    }
    if (renewed == DigestStatus::kNoMemory) {
      ReleaseNonce(true);
      *verdict = Result(kHttpErrNoMemory);
      return true;
    }
  }
  ReleaseNonce(true);
  // The answer to this test's own challenge was refused (the password is wrong, or the user
  // unknown), or a nonce just given is said to be stale again: answering more would not help.
  if (authRetried_ || stale) {
    *verdict = Shows(status, kHttpErrRefused);
    return true;
  }
  return false;
}

DocTest::Verdict DocTest::OnProxyChallenge(long status) {
  // Only a proxy the request itself went to may ask for proxy credentials; a server
  // answering 407 from behind a tunnel, a SOCKS proxy or no proxy at all is answered with
  // nothing, and its 407 is a status like any other.
  if (!ProxyAnswers(*cur_)) return Shows(status, kHttpErrStatus);
  if (proxyRetried_ || !client_->proxyUserPwd.empty()) return Shows(status, kHttpErrProxy);
  proxyRetried_ = true;
  unsigned long usable = ex_.proxyOffered & CurlSession::Get()->supportedAuth();
  unsigned long scheme = PickScheme(usable);
  if (scheme == 0 ||
      !proxyCreds_.Fetch(client_->settings, ex_.realm.c_str(),
                         static_cast<uint16_t>(usable | kHttpAuthProxy), cur_->url().c_str())) {
    return Shows(status, kHttpErrProxy);
  }
  proxyWant_ = scheme;
  return Next();
}

// One test on the calling thread: the handle HttpOpen put aside, or one of the caller's shard.
HttpError RunTest(const unsigned char* url, HttpClientRec* rec, CCookieTree* cookieTree,
                  CHTTPParser* parser, const HttpTestOptions* options) {
  if (rec == nullptr || url == nullptr) return kHttpErrBadArgument;
  CurlSession* session = CurlSession::Get();
  if (session == nullptr) return kHttpErrTransport;
  Client* client = FromRec(rec);
  EasyHandle* handle = client->held;
  bool borrowed = handle == nullptr;
  if (borrowed) handle = session->CheckOut();
  if (handle == nullptr) return kHttpErrNoMemory;
  HttpError result;
  // The handle goes back on every way out: a test that runs out of memory part way must not
  // lose it (the pool would shrink and the handle leak).
  try {
    DocTest test(client, handle, cookieTree, parser, options);
    DocTest::Step step = test.Start(url, Clock::time_point::max());
    while (step == DocTest::Step::kRequest) step = test.Finished(curl_easy_perform(handle->curl));
    result = test.result();
  } catch (const std::bad_alloc&) {
    result = kHttpErrNoMemory;
  } catch (...) {
    result = kHttpErrTransport;
  }
  if (borrowed) session->CheckIn(handle);
  return result;
}

// The tests of one HttpDocTestBatch call, run by one multi handle on the calling thread.
//
// Tests start in index order as slots come free; a slot keeps its easy handle from test to
// test. Two rules may let a later test go first:
// - Learning: an origin nothing is remembered of when the batch starts gets its first test
//   (the pilot) alone, and its other tests wait until the pilot has ended, so that they start
//   with the scheme it learned instead of each paying the challenge.
// - The per-origin bound: a test waits while its origin has maxPerOrigin transfers of the batch
//   in flight, and a request of a running test (a redirect's hop) is held back the same way.
//   The bound is kept here rather than by libcurl (CURLMOPT_MAX_HOST_CONNECTIONS): libcurl
//   counts the connections of the whole shard's cache, other threads' batches included, and
//   wakes a transfer it held back only when a transfer of the same multi handle ends, so a
//   batch whose shard-mates held the origin's connections would stall until its budget.
// With one slot neither rule changes anything (the pilot is the next test anyway, and one
// transfer is always within the bound), so the order is the index order and the requests are
// those of consecutive HttpDocTest calls.
//
// Owns the multi handle and the slots' handles (checked out of the caller's shard, checked in
// by the destructor whatever happened). Externally synchronized: one thread, the caller's.
class Batch {
 public:
  Batch(Client* client, HttpBatchTest* tests, int32_t count, const HttpBatchOptions& options);
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Runs every test: kHttpOk, or kHttpErrNoMemory (no multi handle, no easy handle at all)
  // with the tests that did not end carrying it.
  HttpError Run();

 private:
  enum class TestState : uint8_t { kWaiting, kRunning, kEnded };

  // A place for one test in flight.
  struct Slot {
    EasyHandle* handle = nullptr;  // checked out when the slot is first used; owned
    bool unusable = false;         // no handle could be had for it
    int32_t index = -1;            // the test it runs, -1 for none
    // In the slot's own storage: a test is a few KiB (the credentials' buffers among them),
    // which a heap block per test would make libc's allocator carve and merge each time.
    std::optional<DocTest> test;
    Clock::time_point started;
    // The prepared request: on the multi handle, counted in its origin's transfers (added),
    // or held back until that origin has room (parked).
    bool added = false;
    bool parked = false;
    uint32_t* originCount = nullptr;  // inFlight_'s count the added transfer is in
  };

  // Reads every test's origin and chooses the pilots (see the class comment).
  void Plan();
  // Transfers of the batch in flight to `origin`, as a count that stays where it is.
  uint32_t* CountFor(const std::string& origin);
  bool HasRoom(const std::string& origin);
  // The next test to start in index order, or -1: none waiting, or only held ones.
  int32_t NextWaiting();
  // Starts waiting tests in `slot` until one has a request prepared (true) or none can start
  // (false). Tests that end at once (a bad URL, no time left) end here.
  bool Fill(Slot* slot);
  // Puts the slot's prepared request on the multi handle when its origin has room, parks it
  // otherwise. A request the multi handle refuses ends the test.
  void Launch(Slot* slot);
  // Takes the slot's transfer off the multi handle and out of its origin's count.
  void Land(Slot* slot);
  // Launches parked requests whose origin has room again.
  void Unpark();
  // Runs the multi handle once and hands every finished transfer to its test.
  void Collect();
  // Ends the tests whose deadline has come while they wait for a transfer or run one.
  bool CutOverdue(Clock::time_point now);
  // Ends the slot's test with `result` wherever its request is, and frees the slot.
  void AbandonSlot(Slot* slot, HttpError result);
  // Writes the slot's test's result and time, frees the slot, tells the caller.
  void EndSlot(Slot* slot);
  // Writes test `index`'s result and time, releases its pilot hold, tells the caller.
  void Report(int32_t index, HttpError result, uint32_t elapsedMs);
  bool Running() const;
  // Sleeps until a transfer has something to do, libcurl's next time-out, the budget's end or
  // the nearest deadline, whichever comes first.
  void Wait(Clock::time_point now);

  Client* client_;
  HttpBatchTest* tests_;
  int32_t count_;
  HttpBatchOptions options_;
  uint32_t perOrigin_;
  CurlSession* session_;
  Clock::time_point budgetEnd_;

  CURLM* multi_ = nullptr;  // owned
  std::unique_ptr<Slot[]> slots_;
  size_t slotCount_ = 0;
  std::vector<TestState> state_;
  // Origins of the tests ("" when the URL is not one the client fetches), and for each origin
  // nothing was known of at the start, the index of its pilot while it has not ended.
  std::vector<std::string> origins_;
  std::unordered_map<std::string, int32_t> pilots_;
  // Transfers of the batch in flight per origin of their request. Elements never move, so a
  // slot keeps a pointer to its count.
  std::unordered_map<std::string, uint32_t> inFlight_;
  int32_t first_ = 0;  // every test before it has started
};

Batch::Batch(Client* client, HttpBatchTest* tests, int32_t count, const HttpBatchOptions& options)
    : client_(client),
      tests_(tests),
      count_(count),
      options_(options),
      perOrigin_(options.maxPerOrigin != 0 ? options.maxPerOrigin : kDefaultBatchPerOrigin),
      session_(CurlSession::Get()),
      budgetEnd_(Clock::time_point::max()) {}

Batch::~Batch() {
  for (size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = slots_[i];
    if (slot.added) curl_multi_remove_handle(multi_, slot.handle->curl);
    slot.test.reset();  // a test cut short resets its handle
    session_->CheckIn(slot.handle);
  }
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

void Batch::Plan() {
  origins_.resize(static_cast<size_t>(count_));
  std::unordered_map<std::string, bool> seen;
  // Only the origins are wanted here; a plain URL's are read without a Target of its own.
  UrlParts parts;
  size_t queryAt;
  for (int32_t i = 0; i < count_; ++i) {
    const char* url = reinterpret_cast<const char*>(tests_[i].url);
    if (url == nullptr) continue;
    std::string& origin = origins_[static_cast<size_t>(i)];
    if (SplitPlainUrl(url, &parts, &queryAt)) {
      origin = parts.origin;
    } else {
      Target t;
      if (!t.Parse(url)) continue;
      origin = t.origin();
    }
    if (!seen.emplace(origin, true).second) continue;
    if (session_->Recall(origin).empty()) pilots_.emplace(origin, i);
  }
}

uint32_t* Batch::CountFor(const std::string& origin) { return &inFlight_[origin]; }

bool Batch::HasRoom(const std::string& origin) {
  auto it = inFlight_.find(origin);
  return it == inFlight_.end() || it->second < perOrigin_;
}

int32_t Batch::NextWaiting() {
  while (first_ < count_ && state_[static_cast<size_t>(first_)] != TestState::kWaiting) ++first_;
  for (int32_t i = first_; i < count_; ++i) {
    if (state_[static_cast<size_t>(i)] != TestState::kWaiting) continue;
    const std::string& origin = origins_[static_cast<size_t>(i)];
    auto it = pilots_.find(origin);
    if (it != pilots_.end() && it->second != i) continue;
    if (!HasRoom(origin)) continue;
    return i;
  }
  return -1;
}

bool Batch::Running() const {
  for (size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].index >= 0) return true;
  }
  return false;
}

void Batch::Report(int32_t index, HttpError result, uint32_t elapsedMs) {
  HttpBatchTest& t = tests_[index];
  t.result = result;
  t.elapsedMs = elapsedMs;
  state_[static_cast<size_t>(index)] = TestState::kEnded;
  // The pilot's origin now has what it learned (or nothing to learn): its tests may go.
  auto it = pilots_.find(origins_[static_cast<size_t>(index)]);
  if (it != pilots_.end() && it->second == index) pilots_.erase(it);
  if (options_.onDone != nullptr) options_.onDone(options_.context, index, result);
}

void Batch::EndSlot(Slot* slot) {
  int32_t index = slot->index;
  HttpError result = slot->test->result();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slot->started);
  slot->test.reset();
  slot->index = -1;
  Report(index, result, static_cast<uint32_t>(std::min<int64_t>(ms.count(), UINT32_MAX)));
}

void Batch::Land(Slot* slot) {
  if (slot->added) {
    curl_multi_remove_handle(multi_, slot->handle->curl);
    slot->added = false;
    --*slot->originCount;
    slot->originCount = nullptr;
  }
  slot->parked = false;
}

void Batch::AbandonSlot(Slot* slot, HttpError result) {
  Land(slot);
  slot->test->Abandon(result);
  EndSlot(slot);
}

void Batch::Launch(Slot* slot) {
  const std::string& origin = slot->test->requestOrigin();
  if (!HasRoom(origin)) {
    slot->parked = true;
    return;
  }
  uint32_t* count = CountFor(origin);
  curl_easy_setopt(slot->handle->curl, CURLOPT_PRIVATE, static_cast<void*>(slot));
  CURLMcode mc = curl_multi_add_handle(multi_, slot->handle->curl);
  if (mc != CURLM_OK) {
    AbandonSlot(slot, mc == CURLM_OUT_OF_MEMORY ? kHttpErrNoMemory : kHttpErrTransport);
    return;
  }
  slot->parked = false;
  slot->added = true;
  slot->originCount = count;
  ++*count;
}

void Batch::Unpark() {
  for (size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = slots_[i];
    if (slot.index >= 0 && slot.parked) Launch(&slot);
  }
}

bool Batch::Fill(Slot* slot) {
  for (;;) {
    int32_t index = NextWaiting();
    if (index < 0) return false;
    HttpBatchTest& t = tests_[index];
    if (t.url == nullptr) {
      // As HttpDocTest answers it.
      Report(index, kHttpErrBadArgument, 0);
      continue;
    }
    if (slot->handle == nullptr) {
      slot->handle = session_->CheckOut();
      if (slot->handle == nullptr) {
        slot->unusable = true;
        return false;
      }
    }
    state_[static_cast<size_t>(index)] = TestState::kRunning;
    slot->index = index;
    slot->started = Clock::now();
    DocTest::Step step;
    try {
      slot->test.emplace(client_, slot->handle, t.cookieTree, t.parser, t.options);
      step = slot->test->Start(t.url, budgetEnd_);
    } catch (const std::bad_alloc&) {
      slot->test.reset();
      slot->index = -1;
      Report(index, kHttpErrNoMemory, 0);
      continue;
    }
    if (step == DocTest::Step::kDone) {
      EndSlot(slot);
      continue;
    }
    Launch(slot);
    if (slot->index >= 0) return true;
  }
}

void Batch::Collect() {
  int stillRunning = 0;
  curl_multi_perform(multi_, &stillRunning);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message dies with the handle's removal: read it first.
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    Slot* slot = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
    if (slot == nullptr || !slot->added) continue;
    Land(slot);
    if (rc == CURLE_OPERATION_TIMEDOUT && slot->test->cutToDeadline() &&
        slot->test->deadline() == budgetEnd_) {
      // libcurl's clock is not this one (it may run a fraction of a millisecond ahead): when it
      // ends a request cut to the budget, the budget has run out. Otherwise the tests waiting
      // for that one (its origin's pilot) would start in the sliver left and send requests
      // that cannot come back in time.
      budgetEnd_ = std::min(budgetEnd_, Clock::now());
    }
    DocTest::Step step;
    try {
      step = slot->test->Finished(rc);
    } catch (const std::bad_alloc&) {
      slot->test->Abandon(kHttpErrNoMemory);
      step = DocTest::Step::kDone;
    }
    if (step == DocTest::Step::kDone) {
      EndSlot(slot);
    } else {
      // The next request of the same test (a redirect, a retry) goes on at once.
      Launch(slot);
    }
  }
  Unpark();
}

bool Batch::CutOverdue(Clock::time_point now) {
  bool any = false;
  for (size_t i = 0; i < slotCount_; ++i) {
    Slot& slot = slots_[i];
    // A parked request is not timed by libcurl; the test's own deadline still ends it.
    if (slot.index >= 0 && now >= slot.test->deadline()) {
      AbandonSlot(&slot, kHttpErrTimeout);
      any = true;
    }
  }
  if (any) Unpark();
  return any;
}

void Batch::Wait(Clock::time_point now) {
  Clock::time_point wake = budgetEnd_;
  for (size_t i = 0; i < slotCount_; ++i) {
    if (slots_[i].index >= 0) wake = std::min(wake, slots_[i].test->deadline());
  }
  // Nothing waits longer than a second between looks at the clock.
  long waitMs = 1000;
  curl_multi_timeout(multi_, &waitMs);
  if (waitMs < 0 || waitMs > 1000) waitMs = 1000;
  auto untilWake = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
  // Rounded up: waking a millisecond early would only spin.
  if (untilWake + 1 < waitMs) waitMs = static_cast<long>(untilWake + 1);
  if (waitMs > 0) curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
}

HttpError Batch::Run() {
  Clock::time_point begin = Clock::now();
  if (options_.budgetMs != 0) budgetEnd_ = begin + std::chrono::milliseconds(options_.budgetMs);
  state_.assign(static_cast<size_t>(count_), TestState::kWaiting);
  Plan();

  uint32_t inFlight = options_.maxInFlight != 0 ? options_.maxInFlight : kDefaultBatchInFlight;
  slotCount_ = std::min<size_t>(inFlight, static_cast<size_t>(count_));
  slots_.reset(new (std::nothrow) Slot[slotCount_]);
  multi_ = slots_ != nullptr ? curl_multi_init() : nullptr;
  if (multi_ == nullptr) {
    slotCount_ = 0;
    return kHttpErrNoMemory;
  }
  // The shard's cache keeps as many idle connections as a single test lets it keep.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);

  bool noHandle = false;
  for (;;) {
    bool started = false;
    for (size_t i = 0; i < slotCount_; ++i) {
      Slot& slot = slots_[i];
      if (slot.index < 0 && !slot.unusable && Fill(&slot)) started = true;
    }
    if (!Running()) {
      // Nothing runs and nothing could start: every test has ended, or not one slot could get
      // a handle (nothing is ever held back while no test runs).
      noHandle = NextWaiting() >= 0;
      break;
    }
    Clock::time_point now = Clock::now();
    if (now >= budgetEnd_) {
      for (size_t i = 0; i < slotCount_; ++i) {
        if (slots_[i].index >= 0) AbandonSlot(&slots_[i], kHttpErrTimeout);
      }
      for (int32_t i = 0; i < count_; ++i) {
        if (state_[static_cast<size_t>(i)] == TestState::kWaiting) Report(i, kHttpErrTimeout, 0);
      }
      break;
    }
    if (CutOverdue(now)) continue;
    if (!started) Wait(now);
    Collect();
  }
  if (noHandle) {
    for (int32_t i = 0; i < count_; ++i) {
      if (state_[static_cast<size_t>(i)] != TestState::kEnded) {
        tests_[i].result = kHttpErrNoMemory;
        tests_[i].elapsedMs = 0;
      }
    }
    return kHttpErrNoMemory;
  }
  return kHttpOk;
}

}  // namespace
}  // namespace sechttp::hostrt

using sechttp::hostrt::Client;
using sechttp::hostrt::CurlSession;
using sechttp::hostrt::EasyHandle;

extern "C" {

HttpError HttpClientNew(HttpClientSettings* settings, HttpClientRec** client) {
  if (client == nullptr) return kHttpErrBadArgument;
  *client = nullptr;
  if (settings == nullptr) return kHttpErrBadArgument;
  try {
    Client* c = new (std::nothrow) Client();
    if (c == nullptr) return kHttpErrNoMemory;
    c->settings = *settings;
    c->rec.settings = &c->settings;
    if (!sechttp::hostrt::CopySettingText(settings->userAgent, &c->userAgent) ||
        !sechttp::hostrt::CopySettingText(settings->proxy, &c->proxy) ||
        !sechttp::hostrt::CopySettingText(settings->proxyUser, &c->proxyUserPwd) ||
        !sechttp::hostrt::CopySettingText(settings->caFile, &c->caFile)) {
      delete c;
      return kHttpErrBadArgument;
    }
    *client = &c->rec;
    return kHttpOk;
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  }
}

HttpError HttpDocTest(const unsigned char* url, HttpClientRec* client, CCookieTree* cookieTree,
                      CHTTPParser* parser, const HttpTestOptions* options) {
  try {
    return sechttp::hostrt::RunTest(url, client, cookieTree, parser, options);
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  } catch (...) {
    return kHttpErrTransport;
  }
}

HttpError HttpDocTestBatch(HttpClientRec* client, HttpBatchTest* tests, int32_t count,
                           const HttpBatchOptions* options) {
  if (client == nullptr || count < 0 || (tests == nullptr && count > 0)) {
    return kHttpErrBadArgument;
  }
  HttpBatchOptions o;
  memset(&o, 0, sizeof o);
  if (options != nullptr) o = *options;
  CurlSession* session = CurlSession::Get();
  if (session == nullptr) {
    // As HttpDocTest answers without libcurl; a test without a URL is refused first.
    for (int32_t i = 0; i < count; ++i) {
      tests[i].result = tests[i].url == nullptr ? kHttpErrBadArgument : kHttpErrTransport;
      tests[i].elapsedMs = 0;
      if (o.onDone != nullptr) o.onDone(o.context, i, tests[i].result);
    }
    return kHttpOk;
  }
  // Which tests ended is known only to the batch: mark them all first, so that whatever fails
  // part way leaves the unended ones with kHttpErrNoMemory.
  for (int32_t i = 0; i < count; ++i) {
    tests[i].result = kHttpErrNoMemory;
    tests[i].elapsedMs = 0;
  }
  if (count == 0) return kHttpOk;
  try {
    sechttp::hostrt::Batch batch(sechttp::hostrt::FromRec(client), tests, count, o);
    return batch.Run();
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  } catch (...) {
    return kHttpErrNoMemory;
  }
}

HttpError HttpDocExists(const unsigned char* url, HttpClientRec* client) {
  return HttpDocTest(url, client, nullptr, nullptr, nullptr);
}

HttpError HttpDocExists2(const unsigned char* url, HttpClientRec* client, void*,
                         CCookieTree* cookieTree, CHTTPParser* parser) {
  return HttpDocTest(url, client, cookieTree, parser, nullptr);
}

void HttpClientFree(HttpClientRec** client) {
  if (client == nullptr || *client == nullptr) return;
  Client* c = sechttp::hostrt::FromRec(*client);
  if (c->held != nullptr) {
    CurlSession* session = CurlSession::Get();
    if (session != nullptr) session->CheckIn(c->held);
  }
  delete c;
  *client = nullptr;
}

HttpError HttpIsProxied(HttpClientRec* client, QWord proxy) {
  if (client == nullptr) return kHttpErrBadArgument;
  Client* c = sechttp::hostrt::FromRec(client);
  try {
    std::string text;
    if (!sechttp::hostrt::CopySettingText(proxy, &text)) return kHttpErrProxy;
    if (!text.empty()) {
      // "host", "host:port" or a URL of a scheme libcurl can talk to a proxy with.
      size_t sep = text.find("://");
      if (sep != std::string::npos) {
        std::string scheme = text.substr(0, sep);
        for (char& ch : scheme) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
            scheme != "socks5" && scheme != "socks5h") {
          return kHttpErrProxy;
        }
        if (text.size() == sep + 3) return kHttpErrProxy;
      }
      for (char ch : text) {
        if (static_cast<unsigned char>(ch) <= ' ') return kHttpErrProxy;
      }
    }
    c->proxy.swap(text);
    c->settings.proxy = proxy;
    return kHttpOk;
  } catch (const std::bad_alloc&) {
    return kHttpErrNoMemory;
  }
}

HttpError HttpOpen(HttpClientRec* client) {
  if (client == nullptr) return kHttpErrBadArgument;
  Client* c = sechttp::hostrt::FromRec(client);
  if (c->held != nullptr) return kHttpOk;
  CurlSession* session = CurlSession::Get();
  if (session == nullptr) return kHttpErrTransport;
  c->held = session->CheckOut();
  return c->held != nullptr ? kHttpOk : kHttpErrNoMemory;
}

void HttpClientGetCacheInfo(HttpClientCacheInfo* info) {
  if (info == nullptr) return;
  CurlSession* session = CurlSession::Get();
  info->handlesCreated = session != nullptr ? session->handlesCreated() : 0;
  info->handlesPooled = session != nullptr ? session->handlesPooled() : 0;
}

void HttpClientGetShardCacheInfo(int32_t shard, HttpClientCacheInfo* info) {
  if (info == nullptr) return;
  info->handlesCreated = 0;
  info->handlesPooled = 0;
  CurlSession* session = CurlSession::Get();
  if (session == nullptr || shard < 0 ||
      static_cast<size_t>(shard) >= sechttp::hostrt::kShareShards) {
    return;
  }
  info->handlesCreated = session->handlesCreated(shard);
  info->handlesPooled = session->handlesPooled(shard);
}

int32_t HttpClientCallerShard(void) { return CurlSession::CallerShard(); }

void HttpClientForgetOrigins(void) {
  CurlSession* session = CurlSession::Get();
  if (session != nullptr) session->ForgetOrigins();
  sechttp::hostrt::DigestNonces::Shared().Forget();
}

}  // extern "C"
