// The form login (HttpFormLogin) against a sign-in site of the test's own on libmicrohttpd, over
// loopback: a form whose hidden token changes with every visit and is bound to a pre-session
// cookie, a POST that checks the token and every field, a session cookie and a redirect, pages
// that need the session. What a login may send where (another origin, HTTPS to HTTP, redirects
// of the POST), how success is told, the bounds, the log and the freed memory.
//
// This program links support/freed_blocks.cpp, as http_client_secrets_test.cpp does: while a
// test watches, every block the testing thread frees is searched for the marker that the
// password, the token and the session cookie carry.
#include "hostrt/form_login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/host_http.h"
#include "hostrt/curl_http_client.h"
#include "hostrt/diag_control.h"
#include "hostrt/form_reader.h"
#include "qos/qos_heap.h"
#include "support/client_harness.h"
#include "support/cookie_store.h"
#include "support/freed_blocks.h"
#include "support/host_fixtures.h"

namespace sechttp::testsupport {
namespace {

using hostrt::ActionVerdict;
using hostrt::SecretString;

// ---- A loopback server that hands the test each whole request ---------------------------------

struct SeenRequest {
  std::string method;
  std::string target;  // as in the request line: a path, or an absolute URL to a proxy
  std::string path;
  std::string query;  // without '?'; "" when none
  std::string body;
  std::map<std::string, std::string> headers;  // names lower-cased

  // Takes `name` in lower case, since CollectHeader stores the keys that way: "Origin" finds
  // nothing, "origin" does. A header that is absent and one that is empty both come back as "".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it != headers.end() ? it->second : std::string();
  }
  // The value of the request's cookie `name`, or "".
  std::string Cookie(const std::string& name) const {
    // Walks the Cookie header one pair at a time. For "PRE=1-pre; SID=x" the first pass sees
    // "PRE=1-pre", the second " SID=x", whose leading space is stripped before the comparison.
    std::string all = Header("cookie");
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find(';', at);
      if (end == std::string::npos) end = all.size();
      std::string pair = all.substr(at, end - at);
      while (!pair.empty() && pair[0] == ' ') pair.erase(0, 1);
      // The '=' is part of what is compared, so a cookie whose name merely begins with `name` does
      // not match: "SID" does not find "SIDE=1".
      if (pair.compare(0, name.size() + 1, name + "=") == 0) return pair.substr(name.size() + 1);
      // After the last pair `end` is the size of the header, so `at` lands one past it and the
      // loop ends.
      at = end + 1;
    }
    return "";
  }
};

// An aggregate, so handlers can write {status, headers, body} in braces; Reply{} is an empty 200.
// Dispatch adds an HTML Content-Type when `headers` names none.
struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<Reply(const SeenRequest&)>;

// Runs the handler on the daemon's own threads, one per connection, while the test thread waits in
// the client. A handler must therefore guard whatever it shares. The daemon's callbacks receive
// `this` as their context, which is why the object can be neither copied nor moved.
class FormServer {
 public:
  explicit FormServer(Handler handler) : handler_(std::move(handler)) {}
  // The daemon must end first: its threads call handler_ and append to requests_, and both are
  // about to be destroyed.
  ~FormServer() { Stop(); }
  FormServer(const FormServer&) = delete;
  FormServer& operator=(const FormServer&) = delete;

  // Listens on 127.0.0.1, a free port; over TLS with the PEM texts when given.
  bool Start(const std::string& certPem = "", const std::string& keyPem = "") {
    sockaddr_in addr;
    // Zeroing also leaves the port at 0, which asks the system for a free one. StartAt reads the
    // chosen port back, so tests that run side by side do not collide.
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return StartAt(reinterpret_cast<sockaddr*>(&addr), 0, certPem, keyPem);
  }
  // Listens on [::1], a free port, in plain HTTP; false where the machine has no IPv6 loopback.
  bool StartIpv6() {
    sockaddr_in6 addr;
    memset(&addr, 0, sizeof addr);
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Read by Origin, which must put the address in brackets; it is set here because StartAt does
    // not know the address family.
    ipv6_ = true;
    return StartAt(reinterpret_cast<sockaddr*>(&addr), MHD_USE_IPv6, "", "");
  }
  // Both start functions end here. The PEM texts are copied into members because the daemon is
  // given bare pointers to them, which would dangle if they pointed into the caller's strings. The
  // port argument of MHD_start_daemon is 0 because the socket address option decides where it
  // listens.
  bool StartAt(sockaddr* addr, unsigned extraFlags, const std::string& certPem,
               const std::string& keyPem) {
    tls_ = !certPem.empty();
    cert_ = certPem;
    key_ = keyPem;
    // One thread per connection lets a handler block, on the site's mutex for example, without
    // holding up the other connections.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                     MHD_USE_POLL | (tls_ ? MHD_USE_TLS : 0) | extraFlags;
    if (tls_) {
      // The options are a variable argument list ended by MHD_OPTION_END, so the two certificate
      // options cannot be left out by a condition inside one call. Apart from them the two calls
      // are the same, and a change to one belongs in the other too.
      daemon_ =
          MHD_start_daemon(flags, 0, nullptr, nullptr, &Dispatch, this, MHD_OPTION_SOCK_ADDR, addr,
                           MHD_OPTION_URI_LOG_CALLBACK, &UriLog, this, MHD_OPTION_NOTIFY_COMPLETED,
                           &Completed, this, MHD_OPTION_HTTPS_MEM_CERT, cert_.c_str(),
                           MHD_OPTION_HTTPS_MEM_KEY, key_.c_str(), MHD_OPTION_END);
    } else {
      daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Dispatch, this, MHD_OPTION_SOCK_ADDR,
                                 addr, MHD_OPTION_URI_LOG_CALLBACK, &UriLog, this,
                                 MHD_OPTION_NOTIFY_COMPLETED, &Completed, this, MHD_OPTION_END);
    }
    if (daemon_ == nullptr) return false;
    // The bound port is known only to the running daemon. Without it no URL could be built, so an
    // unreadable or zero port counts as a failed start.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    port_ = info != nullptr ? info->port : 0;
    return port_ != 0;
  }
  // May be called more than once: the pointer is cleared, so the destructor does nothing after an
  // explicit Stop. port_ is kept, so the URLs of a stopped server still name the port it had.
  void Stop() {
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }

  // https servers answer to "localhost", the name their certificate holds.
  std::string Origin() const {
    // No trailing slash, so the text equals what a browser sends as Origin and a path can be
    // appended directly. An IPv6 address needs the brackets, or its colons would run into the one
    // before the port.
    if (ipv6_) return "http://[::1]:" + std::to_string(port_);
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  std::string Url(const std::string& path) const { return Origin() + path; }

  // Returns a copy made under the lock, so a test can walk through it while connection threads
  // still add requests.
  std::vector<SeenRequest> Requests() const {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  size_t RequestCount() const { return Requests().size(); }

 private:
  // What is gathered about one request across the several calls of Dispatch. UriLog creates it,
  // libmicrohttpd carries it in the request's state pointer, Completed deletes it.
  struct Pending {
    std::string uri;
    std::string body;
    bool started = false;
  };

  // Called before the first Dispatch of a request, and its return value becomes the initial
  // `*state` there, which is why Dispatch uses the pointer without a null check. It is also the
  // place where the URI arrives as sent, query included; Dispatch leaves its own url argument
  // unnamed.
  static void* UriLog(void*, const char* uri, MHD_Connection*) {
    auto* p = new Pending;
    p->uri = uri != nullptr ? uri : "";
    return p;
  }
  // Runs when the request ends, whether it was answered or broken off, so the Pending is freed on
  // both paths.
  static void Completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
    delete static_cast<Pending*>(*state);
    *state = nullptr;
  }
  // Called once per header; MHD_YES asks for the next one. A header that is sent twice keeps its
  // last value, since both write to the same key.
  static MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(cls);
    std::string name = key;
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    (*headers)[name] = value != nullptr ? value : "";
    return MHD_YES;
  }
  // Called several times for one request: first with the headers alone, then once per piece of the
  // body, and at last with an upload size of 0. Only that last call records the request, runs the
  // handler and queues the answer.
  static MHD_Result Dispatch(void* cls, MHD_Connection* c, const char*, const char* method,
                             const char*, const char* upload, size_t* uploadSize, void** state) {
    auto* self = static_cast<FormServer*>(cls);
    auto* p = static_cast<Pending*>(*state);
    // The first call comes before any of the body. Answering here would cut a POST short, so it
    // only notes that the request has begun and asks for more.
    if (!p->started) {
      p->started = true;
      return MHD_YES;
    }
    // Setting the size to 0 afterwards tells the daemon that the whole piece was consumed; what is
    // left unconsumed would be offered again.
    if (*uploadSize > 0) {
      p->body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    SeenRequest rq;
    rq.method = method;
    rq.target = p->uri;
    // A request to a proxy names the whole URL; the site reads its path.
    std::string uri = p->uri;
    if (uri.compare(0, 7, "http://") == 0) {
      size_t slash = uri.find('/', 7);
      uri = slash == std::string::npos ? "/" : uri.substr(slash);
    }
    // Without a '?' the position is npos, so `path` takes the whole text and `query` stays empty.
    size_t q = uri.find('?');
    rq.path = uri.substr(0, q);
    if (q != std::string::npos) rq.query = uri.substr(q + 1);
    rq.body = p->body;
    MHD_get_connection_values(c, MHD_HEADER_KIND, &CollectHeader, &rq.headers);
    {
      // Recorded before the handler runs, so a client that has its answer is sure to find the
      // request in Requests(). The lock is released first, so a handler that waits does not block
      // readers of the list.
      std::lock_guard<std::mutex> guard(self->lock_);
      self->requests_.push_back(rq);
    }
    Reply reply = self->handler_(rq);
    // The response is sent after this function has returned and `reply` is gone, hence the copy.
    MHD_Response* resp = MHD_create_response_from_buffer(
        reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (resp == nullptr) return MHD_NO;
    bool typed = false;
    for (const auto& h : reply.headers) {
      MHD_add_response_header(resp, h.first.c_str(), h.second.c_str());
      // Header names are case-insensitive, so a handler's "content-type" also keeps the default
      // from being added as a second one.
      typed = typed || strcasecmp(h.first.c_str(), "Content-Type") == 0;
    }
    if (!typed) MHD_add_response_header(resp, "Content-Type", "text/html; charset=utf-8");
    MHD_Result r = MHD_queue_response(c, static_cast<unsigned>(reply.status), resp);
    // Gives up only this function's reference; the queued response holds its own until it has been
    // sent. It is needed on each path, or the response would leak.
    MHD_destroy_response(resp);
    return r;
  }

  // Set once in the constructor and then called from several connection threads at a time, without
  // a lock.
  Handler handler_;
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  bool tls_ = false;
  bool ipv6_ = false;
  std::string cert_, key_;
  mutable std::mutex lock_;  // guards requests_
  std::vector<SeenRequest> requests_;
};

// ---- The sign-in site ------------------------------------------------------------------------

std::string Decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes the way a form receiver does: '+' is a space, so a real plus must arrive as %2B.
    // "pw+%26%2B" becomes "pw &+", and "%C3%A9" becomes the two bytes of one UTF-8 character. A
    // '%' without two hex digits after it is kept as it stands.
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && isxdigit(s[i + 1]) && isxdigit(s[i + 2])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// name=value pairs of a urlencoded text, in order.
std::vector<std::pair<std::string, std::string>> Fields(const std::string& text) {
  // Splits on the raw '&' and '=' and decodes afterwards, so an encoded separator inside a value
  // survives: "a=1%262&b" gives ("a", "1&2") and ("b", ""). Only the first '=' of a pair
  // separates; later ones belong to the value.
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(at, end - at);
    size_t eq = pair.find('=');
    out.emplace_back(Decode(pair.substr(0, eq)),
                     eq == std::string::npos ? "" : Decode(pair.substr(eq + 1)));
    at = end + 1;
  }
  return out;
}

std::string FieldOf(const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& name) {
  // The first field of that name wins, and "(absent)" keeps a missing field apart from an empty
  // one. A test that cares about duplicates must look at the whole list of names.
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  return "(absent)";
}

// A site whose users sign in through a form: GET /login serves the form with a token bound to
// the visit's pre-session cookie; POST /login/check checks token, user, password and the
// form's other inputs and answers 302 to `afterLogin` with a session cookie; /app and
// /protected/... need the session (without it /app leads to /login, /protected answers 403).
class SignInSite {
 public:
  // One set of answers per test case. The defaults describe a site that accepts alice and works
  // from the form to /app; each test changes only the behaviour it is about.
  struct Options {
    std::string user = "alice";
    // Holds characters that would break or change the body if sent raw: a space, the separators
    // '&' and '=', '+' and '%', and a two-byte UTF-8 character. The marker lets the tests of the
    // log and of the freed memory find the password.
    std::string password = std::string("pw ") + kMarker + " &+=%\xc3\xa9";
    std::string action = "/login/check";  // the form's action attribute, as written
    std::string method = "post";
    std::string afterLogin = "/app";
    std::string extraInputs;       // more HTML inside the form
    std::string pageAfterForm;     // more HTML after it
    std::string requireDomain;     // non-empty: a "domain" input that must hold it
    size_t pageBytes = 0;          // > 0: the form page is padded to exactly this size
    int wrongAnswer = 200;         // wrong credentials: 200 with the form again, or this
    bool wrongRedirects = false;   // wrong credentials: 302 to /login?error=1 instead
    bool spendTokenOnGet = false;  // every GET of the form spends older tokens
    bool keepSessions = true;      // false: no session the login starts is honoured
  };

  explicit SignInSite(Options o) : o_(std::move(o)) {}

  // Holds the lock for the whole request, because connections run on separate threads and two
  // servers may stand in front of one site. FormPage and Check rely on it being held and must not
  // take it themselves: the mutex is not recursive.
  Reply Handle(const SeenRequest& rq) {
    std::lock_guard<std::mutex> guard(lock_);
    if (rq.path == "/login" && (rq.method == "GET" || rq.method == "HEAD")) return FormPage(rq);
    if (rq.path == "/login/check" || rq.path == "/login/check2") {
      // A GET form puts its fields in the query, a POST form in the body. Both paths reach the
      // same check, so the path with the 2 differs only in being the target of the temporary
      // redirect.
      return Check(rq.method == "GET" ? rq.query : rq.body, rq);
    }
    if (rq.path == "/login/temporary") {
      // Does not look at the token, which therefore is still unspent when the same body arrives at
      // /login/check2.
      return {307, {{"Location", "/login/check2"}}, ""};
    }
    if (rq.path == "/welcome") return {200, {}, "<p>Welcome</p>"};
    // Without the cookie this looks up "", which is never in the set: session ids begin with
    // "sid-".
    bool session = sessions_.count(rq.Cookie("SID")) > 0;
    if (rq.path == "/app") {
      // The page has a form of its own, without a name and without a password input. A login that
      // took any form in the answer for the login form would report a refusal here.
      if (session) return {200, {}, "<h1>Documents</h1><form><input name=q></form>"};
      return {302, {{"Location", "/login"}}, ""};
    }
    // The 11 characters are the length of "/protected/". Answering 403 rather than a redirect
    // makes a missing session visible to CheckUrl as a status error.
    if (rq.path.compare(0, 11, "/protected/") == 0) {
      return session ? Reply{200, {}, "doc"} : Reply{403, {}, "no"};
    }
    return {404, {}, "not here"};
  }

  // Tokens in the order the form pages were served, including the page shown again after a wrong
  // password. tokensPosted lists those that came back; after logins that each succeed the two are
  // equal.
  std::vector<std::string> tokensServed() {
    std::lock_guard<std::mutex> guard(lock_);
    return served_;
  }
  std::vector<std::string> tokensPosted() {
    std::lock_guard<std::mutex> guard(lock_);
    return posted_;
  }
  // Needs no lock: the options do not change after construction.
  const Options& options() const { return o_; }

 private:
  // The caller holds the lock. Each call counts as a new visit, so the first page has the cookie
  // "1-pre" and a token ending in "-1", the second "2-pre" and "-2". A token is accepted only
  // together with the cookie of its own visit.
  Reply FormPage(const SeenRequest&, const std::string& note = "") {
    std::string pre = std::to_string(++visits_) + "-pre";
    std::string token = std::string("tok-") + kMarker + "-" + std::to_string(visits_);
    // Cleared before the new token goes in, so that the current visit's token remains valid and
    // only older ones are spent.
    if (o_.spendTokenOnGet) tokens_.clear();
    tokens_[pre] = token;
    served_.push_back(token);
    // The inputs exercise the rules for what a form submits. The option elements are not closed,
    // and the selected one, "en", is not the first. The checkbox is not checked, so "remember" is
    // sent only if the caller's fixed fields add it. The button has a name and a value and must be
    // sent too. Check requires all three.
    std::string page = "<!DOCTYPE html><html><head><title>Sign in</title></head><body>" + note +
                       "<form id=\"signin\" method=\"" + o_.method + "\" action=\"" + o_.action +
                       "\"><input type=\"hidden\" name=\"csrf\" value=\"" + token +
                       "\"><input name=\"j_username\"><input type=\"password\" "
                       "name=\"j_password\"><select name=\"lang\"><option value=\"de\">Deutsch"
                       "<option value=\"en\" selected>English</select>"
                       "<input type=\"checkbox\" name=\"remember\" value=\"yes\">" +
                       o_.extraInputs +
                       "<button type=\"submit\" name=\"login\" value=\"1\">Sign in</button>"
                       "</form>" +
                       o_.pageAfterForm + "</body></html>";
    // Spaces after the closing tag change the size but not the form. A page that is already longer
    // than pageBytes is left as it is.
    if (o_.pageBytes > page.size()) page.append(o_.pageBytes - page.size(), ' ');
    return {200, {{"Set-Cookie", "PRE=" + pre + "; Path=/; HttpOnly"}}, page};
  }

  // The caller holds the lock. The token is tested before the fields, so a 403 with "bad token"
  // says nothing about the password. It is recorded even when refused, as "(absent)" if the form
  // did not send it.
  Reply Check(const std::string& data, const SeenRequest& rq) {
    auto fields = Fields(data);
    std::string token = FieldOf(fields, "csrf");
    posted_.push_back(token);
    auto it = tokens_.find(rq.Cookie("PRE"));
    if (it == tokens_.end() || it->second != token) return {403, {}, "bad token"};
    // Spent before the credentials are looked at: after a wrong password the same body cannot be
    // sent again, only one with the token of a new form page.
    tokens_.erase(it);  // one use
    bool good = FieldOf(fields, "j_username") == o_.user &&
                FieldOf(fields, "j_password") == o_.password && FieldOf(fields, "lang") == "en" &&
                FieldOf(fields, "login") == "1" && FieldOf(fields, "remember") == "yes" &&
                (o_.requireDomain.empty() || FieldOf(fields, "domain") == o_.requireDomain);
    // Three ways a site may say no: a redirect back to the form, a bare error status, or the form
    // once more at the action's own URL with status 200. The last gives the client neither a
    // status nor a URL to go by, only the content of the page.
    if (!good) {
      if (o_.wrongRedirects) return {302, {{"Location", "/login?error=1"}}, ""};
      if (o_.wrongAnswer != 200) return {o_.wrongAnswer, {}, "refused"};
      return FormPage(rq, "<p>Wrong user name or password</p>");
    }
    // The id carries the marker, so the session cookie counts as a secret in the memory and log
    // tests. It is sent even when keepSessions is false; the client then holds a cookie that looks
    // good and opens nothing.
    std::string sid = std::string("sid-") + kMarker + "-" + std::to_string(++logins_);
    if (o_.keepSessions) sessions_.insert(sid);
    return {302, {{"Location", o_.afterLogin}, {"Set-Cookie", "SID=" + sid + "; Path=/"}}, ""};
  }

  Options o_;
  std::mutex lock_;  // guards everything below
  int visits_ = 0;
  int logins_ = 0;
  std::map<std::string, std::string> tokens_;  // pre-session -> token
  std::set<std::string> sessions_;
  std::vector<std::string> served_, posted_;
};

// ---- The caller's side -----------------------------------------------------------------------

// The store's Cookie header for a request to `host` and `path`, "" when none.
std::string CookieFor(Store* store, const std::string& host, const std::string& path) {
  // The parser allocates the header text, and it goes back through QosHeapFree once it has been
  // copied. A null header means that no cookie of the store fits.
  unsigned char* header = nullptr;
  store->parser.GetCookieReqHeader(nullptr, reinterpret_cast<const unsigned char*>(host.c_str()),
                                   reinterpret_cast<const unsigned char*>(path.c_str()),
                                   &store->tree, &header, 0);
  std::string out = header != nullptr ? reinterpret_cast<char*>(header) : "";
  if (header != nullptr) QosHeapFree(nullptr, header);
  return out;
}

// The form configuration the tests start from: the site's inputs.
struct FormConfig {
  // The strings live here, and get() fills `record` with pointers into them. The record is valid
  // only while this object exists and its strings stay unchanged.
  std::string formUrl;
  std::string formName = "signin";
  std::string userField = "j_username";
  std::string passwordField = "j_password";
  std::string domainField;
  std::vector<std::pair<std::string, std::string>> fixed = {{"remember", "yes"}};
  int32_t success = kFormSuccessNotForm;
  std::string successUrl;
  std::vector<std::string> actionOrigins;

  // The arrays that `record` points to. Copying a FormConfig copies the record's old pointers as
  // well, which still lead into the original, so call get() on the copy before using it.
  std::vector<QgwHttpFormField> fieldRecords;
  std::vector<const char*> originTexts;
  QgwHttpFormLogin record;

  const QgwHttpFormLogin* get() {
    memset(&record, 0, sizeof record);
    // An empty string means "not configured" and is passed as null. formUrl does not go through
    // this and arrives as "" when empty.
    auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    record.formUrl = formUrl.c_str();
    record.formName = text(formName);
    record.userField = text(userField);
    record.passwordField = text(passwordField);
    record.domainField = text(domainField);
    // Rebuilt on each call, so calling get() again after a change does not pile up entries. data()
    // is taken only after the last push_back, because growing the vector moves its elements.
    fieldRecords.clear();
    for (const auto& f : fixed) fieldRecords.push_back({f.first.c_str(), f.second.c_str()});
    record.fields = fieldRecords.data();
    record.numFields = static_cast<int32_t>(fieldRecords.size());
    record.success = success;
    record.successUrl = text(successUrl);
    originTexts.clear();
    for (const auto& o : actionOrigins) originTexts.push_back(o.c_str());
    record.actionOrigins = originTexts.data();
    record.numActionOrigins = static_cast<int32_t>(originTexts.size());
    return &record;
  }
};

struct LoginRun {
  // Starts as a failure, so a run that never got as far as the login does not look like a success.
  HttpError rc = kHttpErrTransport;
  HttpFormResult result{};
};

LoginRun LogIn(FormConfig* config, TestUser* user, Store* store, const char* domain = nullptr,
               const std::string& caFile = "",
               const std::function<void(HttpClientSettings*)>& settings = nullptr) {
  // The order matters: the test's own changes come last and can override the timeout and the CA
  // file. The settings hold bare pointers, so the strings behind them must live until the client
  // has been freed.
  HttpClientSettings s = SettingsFor(user);
  s.timeoutSeconds = 10;
  if (!caFile.empty()) s.caFile = reinterpret_cast<QWord>(caFile.c_str());
  if (settings) settings(&s);
  LoginRun run;
  HttpClientRec* client = nullptr;
  // An ASSERT cannot be used in a function that returns a value. If the client cannot be made it
  // stays null, and HttpFormLogin answers that with kHttpErrBadArgument.
  EXPECT_EQ(HttpClientNew(&s, &client), kHttpOk);
  run.rc = HttpFormLogin(client, &store->tree, &store->parser, config->get(), domain, &run.result);
  // The client is gone before any test looks at the result, so the tests also rely on the result
  // standing on its own.
  HttpClientFree(&client);
  return run;
}

// A site on its own server, and the form configuration that logs in to it.
struct Fixture {
  // The handler captures `this`, so a Fixture has to stay where it was built; the server member,
  // which cannot be copied, enforces that. A constructor cannot use ASSERT, so the outcome of the
  // start is kept in `started` for the test to check.
  explicit Fixture(SignInSite::Options o = {})
      : site(std::move(o)), server([this](const SeenRequest& rq) { return site.Handle(rq); }) {
    started = server.Start();
    config.formUrl = server.Url("/login");
  }
  TestUser User() { return TestUser(site.options().user, site.options().password); }
  std::vector<SeenRequest> Posts() {
    std::vector<SeenRequest> out;
    for (const SeenRequest& r : server.Requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }

  // Declared before the server on purpose. Members are destroyed in reverse order, so the server's
  // threads have stopped before the site they call goes away.
  SignInSite site;
  FormServer server;
  bool started = false;
  FormConfig config;
};

// A macro and not a function: ASSERT_TRUE returns from the function it is written in, and that has
// to be the test itself.
#define START_OR_FAIL(f) ASSERT_TRUE((f).started) << "the loopback server did not start"

// The whole path with the default site: the form page, the credentials from the callback, the
// POST, the redirect with the session cookie and the page behind it. The other tests change one
// thing of this.
TEST(FormLogin, LogsInAndTheSessionOpensTheProtectedPages) {
  Fixture f;
  START_OR_FAIL(f);
  TestUser user = f.User();
  Store store;
  LoginRun run = LogIn(&f.config, &user, &store);
  EXPECT_EQ(run.rc, kHttpOk);
  EXPECT_EQ(run.result.outcome, kFormLoginOk);
  EXPECT_EQ(run.result.error, kHttpOk);
  EXPECT_EQ(run.result.status, 200);
  EXPECT_EQ(run.result.requests, 3);  // the form, the POST, the page it leads to
  EXPECT_STREQ(run.result.lastUrl, f.server.Url("/app").c_str());
  EXPECT_STREQ(run.result.detail, "");

  // The callback was asked once, for the action, with the form scheme.
  ASSERT_EQ(user.calls, 1);
  EXPECT_EQ(user.schemes[0], kHttpAuthForm);
  EXPECT_EQ(user.urls[0], f.server.Url("/login/check"));

  // The POST carried the page's own token, every input in the form's order, the fixed field
  // added, the password encoded as a browser encodes it, and the headers a browser sends.
  std::vector<SeenRequest> posts = f.Posts();
  ASSERT_EQ(posts.size(), 1u);
  const SeenRequest& post = posts[0];
  EXPECT_EQ(post.path, "/login/check");
  ASSERT_EQ(f.site.tokensServed().size(), 1u);
  EXPECT_EQ(f.site.tokensPosted(), f.site.tokensServed());
  std::string token = f.site.tokensServed()[0];
  // The order follows the page, and the fixed field comes last: the checkbox is unchecked, so the
  // form itself submits no "remember" that could be replaced in place.
  EXPECT_EQ(post.body, "csrf=" + token + "&j_username=alice&j_password=pw+" + kMarker +
                           "+%26%2B%3D%25%C3%A9&lang=en&login=1&remember=yes");
  EXPECT_EQ(post.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(post.Header("origin"), f.server.Origin());
  EXPECT_EQ(post.Header("referer"), f.server.Url("/login"));
  EXPECT_NE(post.Cookie("PRE"), "") << "the pre-session cookie of the form page";

  // The session cookie is in the store: the protected pages open with it, as the module's
  // tests will ask them.
  EXPECT_NE(CookieFor(&store, "127.0.0.1", "/protected/a").find("SID=sid-"), std::string::npos);
  EXPECT_EQ(
      CheckUrl(f.server.Url("/protected/a"), SettingsFor(nullptr), &store.tree, &store.parser),
      kHttpOk);
  // The counter-check: the same page with an empty store is refused, so it was the cookie that
  // opened it above and not an open page.
  Store empty;
  EXPECT_EQ(
      CheckUrl(f.server.Url("/protected/a"), SettingsFor(nullptr), &empty.tree, &empty.parser),
      kHttpErrStatus);
}

// An IPv6 literal host: the form login keeps the session cookie under the host as the client's
// checks ask the store for it, brackets and all, so the session opens the pages there too.
TEST(FormLogin, TheSessionOfAnIpv6HostOpensItsPages) {
  // Built by hand because Fixture listens on IPv4 only. The site is declared before the server
  // here too, so that it outlives the server's threads.
  SignInSite site{SignInSite::Options{}};
  FormServer server([&site](const SeenRequest& rq) { return site.Handle(rq); });
  if (!server.StartIpv6()) GTEST_SKIP() << "no IPv6 loopback here";
  FormConfig config;
  config.formUrl = server.Url("/login");
  TestUser user(site.options().user, site.options().password);
  Store store;
  LoginRun run = LogIn(&config, &user, &store);
  ASSERT_EQ(run.result.outcome, kFormLoginOk);
  EXPECT_NE(CookieFor(&store, "[::1]", "/protected/a").find("SID=sid-"), std::string::npos);
  EXPECT_EQ(CheckUrl(server.Url("/protected/a"), SettingsFor(nullptr), &store.tree, &store.parser),
            kHttpOk);
}

TEST(FormLogin, RefusedLoginsAreToldApart) {
  // The outcome is the same in each case, so `status` and `detail` are what tells them apart.
  // `status` is that of the last answer after redirects, not of the reply to the POST.
  struct Case {
    const char* name;
    SignInSite::Options options;
    std::string password;  // what the user gives
    int outcome;
    int status;
    const char* detail;
  };
  SignInSite::Options wrongRedirects;
  // The answer ends at /login?error=1. It must count as the form page although its query differs
  // from the configured form URL.
  wrongRedirects.wrongRedirects = true;
  SignInSite::Options unauthorized;
  unauthorized.wrongAnswer = 401;
  SignInSite::Options forbidden;
  forbidden.wrongAnswer = 403;
  SignInSite::Options noSessions;
  // Here the POST itself looks like a success: a cookie and a redirect to /app. Without an
  // honoured session /app leads on to /login, and the 200 belongs to the form page found there.
  noSessions.keepSessions = false;
  const std::string good = SignInSite::Options().password;
  Case cases[] = {
      {"a wrong password: the form again, at the action's URL",
       {},
       "wrong",
       kFormLoginRefused,
       200,
       "the answer holds the login form again"},
      {"a wrong password: a redirect back to the form page", wrongRedirects, "wrong",
       kFormLoginRefused, 200, "the answer is the form page again"},
      {"a 401 to the POST", unauthorized, "wrong", kFormLoginRefused, 401, "the answer is not 2xx"},
      {"a 403 to the POST", forbidden, "wrong", kFormLoginRefused, 403, "the answer is not 2xx"},
      {"the right password, but the session is not honoured: the answer leads to the form",
       noSessions, good, kFormLoginRefused, 200, "the answer is the form page again"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site and server for each case, so the count of POSTs starts at zero.
    Fixture f(c.options);
    START_OR_FAIL(f);
    TestUser user("alice", c.password);
    Store store;
    LoginRun run = LogIn(&f.config, &user, &store);
    EXPECT_EQ(run.rc, kHttpErrRefused);
    EXPECT_EQ(run.result.outcome, c.outcome);
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_STREQ(run.result.detail, c.detail);
    // A refusal is final: the password is sent once and not tried again.
    EXPECT_EQ(f.Posts().size(), 1u);
    // Whatever cookies the refused login left in the store, they open nothing.
    EXPECT_EQ(
        CheckUrl(f.server.Url("/protected/a"), SettingsFor(nullptr), &store.tree, &store.parser),
        kHttpErrStatus);
  }
}

TEST(FormLogin, AConfiguredFieldTheFormLacksIsNamedAndNothingIsPosted) {
  struct Case {
    const char* name;
    std::string userField, passwordField, domainField;
    const char* detail;
  } cases[] = {
      {"the user field", "username", "j_password", "", "no input \"username\" in the form"},
      {"the password field", "j_username", "pass", "", "no input \"pass\" in the form"},
      {"the domain field", "j_username", "j_password", "domain", "no input \"domain\" in the form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    START_OR_FAIL(f);
    f.config.userField = c.userField;
    f.config.passwordField = c.passwordField;
    f.config.domainField = c.domainField;
    TestUser user = f.User();
    Store store;
    // A domain is passed in all cases, but only the last configures a field for it. In the first
    // two the domain has nowhere to go, and the missing user or password field is what gets
    // reported.
    LoginRun run = LogIn(&f.config, &user, &store, "CORP");
    EXPECT_EQ(run.rc, kHttpErrRefused);
    EXPECT_EQ(run.result.outcome, kFormLoginNoField);
    EXPECT_STREQ(run.result.detail, c.detail);
    EXPECT_EQ(user.calls, 0) << "no password is asked for a form that cannot take it";
    EXPECT_TRUE(f.Posts().empty());
  }
}

TEST(FormLogin, TheDomainFieldAndFixedFieldsFillTheForm) {
  SignInSite::Options o;
  o.requireDomain = "CORP";
  // The page fills "domain" with another value, which the caller's domain must replace, and adds a
  // second "lang". If either stayed in the data, the list of names or the values below would
  // differ.
  o.extraInputs =
      "<input name=\"domain\" value=\"OTHER\"><input type=hidden name=\"lang\" "
      "value=\"fr\">";
  Fixture f(o);
  START_OR_FAIL(f);
  f.config.domainField = "domain";
  // A fixed field replaces the form's inputs of its name (here two: the select and a hidden
  // one), an unknown one is added at the end.
  f.config.fixed = {{"remember", "yes"}, {"lang", "en"}, {"client", "gateway"}};
  TestUser user = f.User();
  Store store;
  LoginRun run = LogIn(&f.config, &user, &store, "CORP");
  EXPECT_EQ(run.rc, kHttpOk) << run.result.detail;
  std::vector<SeenRequest> posts = f.Posts();
  ASSERT_EQ(posts.size(), 1u);
  auto fields = Fields(posts[0].body);
  std::vector<std::string> names;
  for (const auto& p : fields) names.push_back(p.first);
  // The fixed "lang" takes the place of the first input of that name, after j_password, and the
  // hidden one next to "domain" disappears. "remember" and "client" have no submitted input to
  // replace and follow at the end in the configured order.
  EXPECT_EQ(names, (std::vector<std::string>{"csrf", "j_username", "j_password", "lang", "domain",
                                             "login", "remember", "client"}));
  EXPECT_EQ(FieldOf(fields, "domain"), "CORP");
  EXPECT_EQ(FieldOf(fields, "lang"), "en");
  EXPECT_EQ(FieldOf(fields, "client"), "gateway");
}

TEST(FormLogin, EveryVisitSendsItsOwnToken) {
  Fixture f;
  START_OR_FAIL(f);
  TestUser user = f.User();
  for (int i = 0; i < 2; ++i) {
    // A new store for each round, so the second login cannot lean on the session or the
    // pre-session cookie of the first.
    Store store;
    EXPECT_EQ(LogIn(&f.config, &user, &store).rc, kHttpOk);
  }
  std::vector<std::string> served = f.site.tokensServed();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_NE(served[0], served[1]);
  EXPECT_EQ(f.site.tokensPosted(), served);

  // A token spent between the form's GET and its POST (another visit of the form page on the
  // same site spends it here) is refused by the site, and so is the login.
  SignInSite::Options o;
  o.spendTokenOnGet = true;
  Fixture spent(o);
  START_OR_FAIL(spent);
  // Played by a visit of the form page between the two steps: the callback makes it.
  struct Interposer {
    TestUser* user;
    std::string pageUrl;
  } interposer{&user, spent.server.Url("/login")};
  HttpClientSettings s = SettingsFor(&user);
  s.authContext = &interposer;
  // The callback is a plain function pointer, so the lambda captures nothing and gets its data
  // through authContext.
  s.authFn = [](void* context, const unsigned char* realm, uint16_t scheme,
                const unsigned char* url, unsigned char* userBuf, uint16_t userSize,
                unsigned char* passBuf, uint16_t passSize) -> int16_t {
    auto* in = static_cast<Interposer*>(context);
    // At this point the login has read its form page but has not posted. The extra visit runs
    // without the login's store and makes the site forget the earlier tokens, so the login's own
    // token, valid until now, meets a 403.
    CheckUrl(in->pageUrl, SettingsFor(nullptr));
    return TestAuthFn(in->user, realm, scheme, url, userBuf, userSize, passBuf, passSize);
  };
  Store store;
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  HttpFormResult result{};
  HttpError rc =
      HttpFormLogin(client, &store.tree, &store.parser, spent.config.get(), nullptr, &result);
  HttpClientFree(&client);
  EXPECT_EQ(rc, kHttpErrRefused);
  EXPECT_EQ(result.outcome, kFormLoginRefused);
  EXPECT_EQ(result.status, 403);
}

TEST(FormLogin, AnActionOnAnotherOriginIsRefusedBeforeAnythingIsSent) {
  // The other origin: a second server in front of the same site.
  SignInSite::Options o;
  // Only its site is used, behind `other`. That site never serves a form in this test, so it knows
  // no token and refuses any post that reaches it.
  Fixture f(o);
  START_OR_FAIL(f);
  FormServer other([&f](const SeenRequest& rq) { return f.site.Handle(rq); });
  ASSERT_TRUE(other.Start());
  SignInSite::Options elsewhere;
  elsewhere.action = other.Url("/login/check");
  Fixture g(elsewhere);
  START_OR_FAIL(g);
  TestUser user = g.User();
  {
    Store store;
    LoginRun run = LogIn(&g.config, &user, &store);
    EXPECT_EQ(run.rc, kHttpErrRefused);
    EXPECT_EQ(run.result.outcome, kFormLoginActionRefused);
    EXPECT_EQ(std::string(run.result.detail), "the action is on another origin: " + other.Origin());
    EXPECT_EQ(other.RequestCount(), 0u) << "the other origin saw nothing";
    EXPECT_EQ(user.calls, 0) << "no password is asked for a refused action";
  }
  // Named among the repository's origins, it is where the form goes.
  g.config.actionOrigins = {"http://localhost:1", other.Origin() + "/"};
  // A new user, so that the record of callback calls holds only those of this login.
  TestUser user2 = g.User();
  Store store;
  LoginRun run = LogIn(&g.config, &user2, &store);
  EXPECT_EQ(run.result.outcome, kFormLoginRefused) << "the other server does not know g's token";
  EXPECT_EQ(run.result.status, 403);
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(other.Requests()[0].method, "POST");
  EXPECT_EQ(user2.urls, std::vector<std::string>{other.Url("/login/check")});
  // The Referer a browser sends to another origin: the page's origin only.
  EXPECT_EQ(other.Requests()[0].Header("referer"), g.server.Origin() + "/");
}

TEST(FormLogin, ADeclinedCallbackSendsNothing) {
  Fixture f;
  START_OR_FAIL(f);
  // The answer -1 makes the callback decline. It is still asked once, since only after reading the
  // form does the login know the action to ask about.
  TestUser user("alice", "x", /*answer=*/-1);
  Store store;
  LoginRun run = LogIn(&f.config, &user, &store);
  EXPECT_EQ(run.result.outcome, kFormLoginActionRefused);
  EXPECT_STREQ(run.result.detail, "no credentials are offered to the action");
  EXPECT_EQ(user.calls, 1);
  EXPECT_TRUE(f.Posts().empty());
}

TEST(FormLogin, RedirectsOfTheLogin) {
  // The form page behind a redirect of the form URL; the answer leads back to that URL, which
  // is not the form page: logged in.
  {
    Fixture f;
    START_OR_FAIL(f);
    // Four requests: /app redirects to /login, which holds the form, then comes the POST, and its
    // answer leads to /app again, now with a session. Comparing the last URL with the configured
    // form URL would wrongly call this a refusal; the page that held the form is what counts.
    f.config.formUrl = f.server.Url("/app");
    TestUser user = f.User();
    Store store;
    LoginRun run = LogIn(&f.config, &user, &store);
    EXPECT_EQ(run.rc, kHttpOk) << run.result.detail;
    EXPECT_EQ(run.result.requests, 4);
    EXPECT_EQ(user.urls, std::vector<std::string>{f.server.Url("/login/check")})
        << "the action is resolved against the page that holds the form";
  }
  // A 307 of the POST to the same origin: the body goes again, and the callback is asked for
  // the new URL first.
  {
    SignInSite::Options o;
    // This path answers 307, which unlike 302 keeps the method and the body, so the credentials
    // travel a second time. That is why the callback has to agree to the second URL as well.
    o.action = "/login/temporary";
    Fixture f(o);
    START_OR_FAIL(f);
    TestUser user = f.User();
    Store store;
    LoginRun run = LogIn(&f.config, &user, &store);
    EXPECT_EQ(run.rc, kHttpOk) << run.result.detail;
    std::vector<SeenRequest> posts = f.Posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].path, "/login/check2");
    EXPECT_EQ(posts[1].body, posts[0].body);
    EXPECT_EQ(user.urls, (std::vector<std::string>{f.server.Url("/login/temporary"),
                                                   f.server.Url("/login/check2")}));
  }
  // A 307 of the POST to another origin: refused, the other origin sees nothing.
  {
    FormServer other([](const SeenRequest&) { return Reply{200, {}, "ok"}; });
    ASSERT_TRUE(other.Start());
    std::string to = other.Url("/steal");
    // For this origin the form is harmless: its action /in is local and passes the first check.
    // Only the reply to the POST points elsewhere, so the refusal must come from the check of the
    // redirect.
    FormServer front([to](const SeenRequest& rq) {
      if (rq.method == "POST") return Reply{307, {{"Location", to}}, ""};
      return Reply{200,
                   {},
                   "<form method=post action=/in><input name=u><input type=password name=p>"
                   "</form>"};
    });
    ASSERT_TRUE(front.Start());
    FormConfig config;
    config.formUrl = front.Url("/");
    config.formName = "";
    config.userField = "u";
    config.passwordField = "p";
    // The default "remember" field is removed, as this small form has no use for it.
    config.fixed = {};
    TestUser user("alice", "pw");
    Store store;
    LoginRun run = LogIn(&config, &user, &store);
    EXPECT_EQ(run.result.outcome, kFormLoginActionRefused);
    EXPECT_EQ(std::string(run.result.detail), "the answer sends the form on to " + other.Origin());
    EXPECT_EQ(other.RequestCount(), 0u);
  }
  // A chain of redirects past the hop bound ends the login.
  {
    FormServer loop([](const SeenRequest& rq) {
      // Skips the leading slash and counts up: /0 leads to /1, /1 to /2 and so on, so only the
      // client's bound can end the chain.
      int n = atoi(rq.path.c_str() + 1);
      return Reply{302, {{"Location", "/" + std::to_string(n + 1)}}, ""};
    });
    ASSERT_TRUE(loop.Start());
    FormConfig config;
    config.formUrl = loop.Url("/0");
    TestUser user("alice", "pw");
    Store store;
    LoginRun run = LogIn(&config, &user, &store);
    EXPECT_EQ(run.rc, kHttpErrRedirect);
    EXPECT_EQ(run.result.outcome, kFormLoginTransport);
    EXPECT_EQ(run.result.error, kHttpErrRedirect);
    // The first request plus one for each redirect followed; the redirect after that is not
    // followed any more.
    EXPECT_EQ(run.result.requests, hostrt::kMaxRedirectHops + 1);
  }
}

// A certificate for "localhost" made for the test, for servers over TLS.
class TestCertificate {
 public:
  // Each early return leaves the two PEM texts empty, which ok() reports, so a machine without TLS
  // support or the means to make a certificate skips the test instead of failing it.
  TestCertificate() {
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) return;
    // mkdtemp writes the real name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/sechttp-form-tls-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    // Stored before the certificate is made, so the destructor removes the directory even when
    // that step fails.
    dir_ = tmpl;
    std::string keyFile;
    if (!sechttp::testsupport::MakeLocalhostCertificate(dir_, &certFile_, &keyFile)) return;
    // The server takes the PEM texts, the client the path of the certificate file as its CA file;
    // hence both are kept.
    cert_ = ReadFile(certFile_);
    key_ = ReadFile(keyFile);
  }
  ~TestCertificate() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ok() const { return !cert_.empty() && !key_.empty(); }
  const std::string& cert() const { return cert_; }
  const std::string& key() const { return key_; }
  const std::string& certFile() const { return certFile_; }

 private:
  // A file that cannot be read gives an empty string, which makes ok() false.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_, certFile_, cert_, key_;
};

TEST(FormLogin, AnHttpsFormIsNeverPostedOverPlainHttp) {
  TestCertificate tls;
  if (!tls.ok()) GTEST_SKIP() << "no openssl or no TLS in libmicrohttpd";
  // The plain server is in front of the same site, so a post there would log in.
  SignInSite::Options o;
  SignInSite site(o);
  Handler handler = [&site](const SeenRequest& rq) { return site.Handle(rq); };
  FormServer plain(handler);
  ASSERT_TRUE(plain.Start());
  struct Case {
    const char* name;
    std::string action;
    std::vector<std::string> origins;
  } cases[] = {
      {"to another origin over http", plain.Url("/login/check"), {}},
      {"even when the repository names that origin", plain.Url("/login/check"), {plain.Origin()}},
      {"to its own host over http", "http://localhost:1/login/check", {}},
  };
  // All three are refused for the same reason, the plain scheme. Naming the origin in the
  // configuration lifts the rule about other origins but not this one, and sharing the host name
  // does not help either.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInSite::Options to;
    to.action = c.action;
    SignInSite secure(to);
    FormServer server([&secure](const SeenRequest& rq) { return secure.Handle(rq); });
    ASSERT_TRUE(server.Start(tls.cert(), tls.key()));
    FormConfig config;
    config.formUrl = server.Url("/login");
    config.actionOrigins = c.origins;
    TestUser user(o.user, o.password);
    Store store;
    LoginRun run = LogIn(&config, &user, &store, nullptr, tls.certFile());
    EXPECT_EQ(run.result.outcome, kFormLoginActionRefused);
    EXPECT_STREQ(run.result.detail, "the action is plain HTTP from an HTTPS page");
    EXPECT_EQ(user.calls, 0);
  }
  // A form URL over https that leads to a page over http: its form is not sent over http
  // either.
  FormServer start([&plain](const SeenRequest&) {
    // The form page and its action are both http on one origin, which would be fine for a login
    // that began there. This one began at an https URL, and that is what the rule goes by.
    return Reply{302, {{"Location", plain.Url("/login")}}, ""};
  });
  ASSERT_TRUE(start.Start(tls.cert(), tls.key()));
  FormConfig config;
  config.formUrl = start.Url("/sign-in");
  TestUser user(o.user, o.password);
  Store store;
  LoginRun run = LogIn(&config, &user, &store, nullptr, tls.certFile());
  EXPECT_EQ(run.result.outcome, kFormLoginActionRefused);
  EXPECT_STREQ(run.result.detail, "the action is plain HTTP from an HTTPS page");
  EXPECT_EQ(plain.RequestCount(), 1u) << "the form page only";

  // Over https all the way: logged in, with the CA file of the settings.
  FormServer secure(handler);
  ASSERT_TRUE(secure.Start(tls.cert(), tls.key()));
  config.formUrl = secure.Url("/login");
  TestUser again(o.user, o.password);
  // A new store, because the earlier run has left the pre-session cookie of the plain server's
  // page in the other one.
  Store fresh;
  run = LogIn(&config, &again, &fresh, nullptr, tls.certFile());
  EXPECT_EQ(run.rc, kHttpOk) << run.result.detail;
  EXPECT_STREQ(run.result.lastUrl, secure.Url("/app").c_str());
  std::vector<SeenRequest> seen = secure.Requests();
  // The first request is the GET of the form, the second the POST.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].Header("origin"), secure.Origin());
  // Without the CA file the server is not trusted: a transport failure, nothing posted.
  TestUser third(o.user, o.password);
  Store none;
  // The CA file is left out, so the certificate cannot be verified and the connection fails before
  // any request is made, long before the callback would be asked.
  run = LogIn(&config, &third, &none);
  EXPECT_EQ(run.result.outcome, kFormLoginTransport);
  EXPECT_EQ(run.result.error, kHttpErrTls);
  EXPECT_EQ(third.calls, 0);
}

TEST(FormLogin, TheSettingsProxyCarriesEveryRequest) {
  // The site behind a proxy that wants its own credentials on every request.
  SignInSite::Options o;
  SignInSite site(o);
  FormServer proxy([&site](const SeenRequest& rq) {
    if (rq.Header("proxy-authorization") != "Basic Z3c6cHJveHktc2VjcmV0") {  // gw:proxy-secret
      return Reply{407, {{"Proxy-Authenticate", "Basic realm=\"proxy\""}}, "who?"};
    }
    return site.Handle(rq);
  });
  ASSERT_TRUE(proxy.Start());
  const std::string proxyText = proxy.Origin();
  FormConfig config;
  // Names under .invalid never resolve, so a request that bypassed the proxy could not reach any
  // server and the login would fail.
  config.formUrl = "http://portal.invalid/login";
  TestUser user(o.user, o.password);
  Store store;
  // The settings keep a pointer into proxyText, which therefore has to outlive the LogIn call.
  LoginRun run = LogIn(&config, &user, &store, nullptr, "", [&](HttpClientSettings* s) {
    s->proxy = reinterpret_cast<QWord>(proxyText.c_str());
    s->proxyUser = reinterpret_cast<QWord>("gw:proxy-secret");
  });
  EXPECT_EQ(run.rc, kHttpOk) << run.result.detail;
  std::set<std::string> answered;
  for (const SeenRequest& r : proxy.Requests()) {
    // Requests without the proxy's credentials were answered with 407 and never reached the site,
    // so they are left out. The set also makes a repeated request count once.
    if (r.Header("proxy-authorization").empty()) continue;
    EXPECT_EQ(r.target.compare(0, 21, "http://portal.invalid"), 0) << r.target;
    answered.insert(r.method + " " + r.path);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"GET /login", "POST /login/check", "GET /app"}))
      << "each request went through the proxy with its credentials";
  // Without them the proxy's refusal ends the login: the user's password is never offered to it.
  TestUser again(o.user, o.password);
  Store fresh;
  run = LogIn(&config, &again, &fresh, nullptr, "", [&](HttpClientSettings* s) {
    s->proxy = reinterpret_cast<QWord>(proxyText.c_str());
  });
  EXPECT_EQ(run.result.outcome, kFormLoginTransport);
  EXPECT_EQ(run.result.error, kHttpErrProxy);
  EXPECT_EQ(again.calls, 0);
}

TEST(FormLogin, TheSuccessPageCheck) {
  struct Case {
    const char* name;
    bool keepSessions;
    std::string successPath;
    HttpError rc;
    int outcome;
    const char* detail;
  } cases[] = {
      {"the success page opens with the new session", true, "/app", kHttpOk, kFormLoginOk, ""},
      {"the success page refuses", true, "/nowhere", kHttpErrRefused, kFormLoginCheckFailed,
       "the success page did not answer 2xx"},
      {"the success page leads back to the form", false, "/app", kHttpErrRefused,
       kFormLoginCheckFailed, "the success page leads back to the form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignInSite::Options o;
    // When false, the new cookie is still sent but not honoured, so /app redirects to /login. The
    // success page then ends in a 200, and only recognising the form there shows that the login
    // failed.
    o.keepSessions = c.keepSessions;
    o.afterLogin = "/welcome";  // a public page: the POST's answer alone says nothing
    Fixture f(o);
    START_OR_FAIL(f);
    f.config.success = kFormSuccessPage;
    f.config.successUrl = f.server.Url(c.successPath);
    TestUser user = f.User();
    Store store;
    LoginRun run = LogIn(&f.config, &user, &store);
    EXPECT_EQ(run.rc, c.rc);
    EXPECT_EQ(run.result.outcome, c.outcome);
    EXPECT_STREQ(run.result.detail, c.detail);
    std::vector<SeenRequest> seen = f.server.Requests();
    // The first three requests are the form, the POST and /welcome, so the one at index 3 is the
    // success page.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[3].path, c.successPath);
    EXPECT_NE(seen[3].Cookie("SID"), "") << "the success page is asked with the new cookie";
  }
}

TEST(FormLogin, AGetFormSendsItsDataAsTheQuery) {
  SignInSite::Options o;
  o.method = "get";
  // The action has a query of its own, to show what becomes of it once the form's data takes that
  // place.
  o.action = "/login/check?dropped=1";
  Fixture f(o);
  START_OR_FAIL(f);
  TestUser user = f.User();
  Store store;
  LoginRun run = LogIn(&f.config, &user, &store);
  EXPECT_EQ(run.rc, kHttpOk) << run.result.detail;
  std::vector<SeenRequest> seen = f.server.Requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].path, "/login/check");
  // The form data replaces the action's own query, as a browser's GET submission does.
  EXPECT_EQ(seen[1].query.find("dropped"), std::string::npos);
  EXPECT_EQ(FieldOf(Fields(seen[1].query), "j_username"), "alice");
  EXPECT_TRUE(seen[1].body.empty());
  // The result names no query.
  for (const SeenRequest& r : seen) EXPECT_NE(r.method, "POST");
  EXPECT_EQ(std::string(run.result.lastUrl).find('?'), std::string::npos);
  // The callback sees the action as the page gives it, with the page's own query but without the
  // form's data, which would include the password.
  EXPECT_EQ(user.urls, std::vector<std::string>{f.server.Url("/login/check?dropped=1")});
}

TEST(FormLogin, TheFormPageBoundAtNAndNPlusOne) {
  // The bound is inclusive: a page of exactly kMaxFormPageBytes is read and logged in to, one byte
  // more ends the login before anything is posted.
  for (size_t bytes : {hostrt::kMaxFormPageBytes, hostrt::kMaxFormPageBytes + 1}) {
    SCOPED_TRACE(bytes);
    SignInSite::Options o;
    o.pageBytes = bytes;
    Fixture f(o);
    START_OR_FAIL(f);
    TestUser user = f.User();
    Store store;
    LoginRun run = LogIn(&f.config, &user, &store);
    if (bytes == hostrt::kMaxFormPageBytes) {
      EXPECT_EQ(run.rc, kHttpOk) << run.result.detail;
    } else {
      EXPECT_EQ(run.rc, kHttpErrProtocol);
      EXPECT_EQ(run.result.outcome, kFormLoginTooLarge);
      EXPECT_EQ(std::string(run.result.detail),
                "page bytes over " + std::to_string(hostrt::kMaxFormPageBytes));
      EXPECT_TRUE(f.Posts().empty());
    }
  }
  // A bound of the reader names itself too.
  SignInSite::Options o;
  // One byte over the bound for a single value. The detail has to name this bound and not that of
  // the page, so that the message tells which limit was met.
  o.extraInputs =
      "<input type=hidden name=big value=" + std::string(hostrt::kMaxFormValueBytes + 1, 'v') + ">";
  Fixture f(o);
  START_OR_FAIL(f);
  TestUser user = f.User();
  Store store;
  LoginRun run = LogIn(&f.config, &user, &store);
  EXPECT_EQ(run.result.outcome, kFormLoginTooLarge);
  EXPECT_EQ(std::string(run.result.detail),
            "control value bytes over " + std::to_string(hostrt::kMaxFormValueBytes));
}

TEST(FormLogin, NoFormAndTransportFailures) {
  FormServer server([](const SeenRequest& rq) {
    if (rq.path == "/missing") return Reply{404, {}, "not here"};
    if (rq.path == "/plain") return Reply{200, {}, "<p>No form here</p>"};
    // Any other path gives a search form without a user or password input; the same page serves
    // the case with a wrong form name and the case with no name.
    return Reply{200, {}, "<form id=search><input name=q></form>"};
  });
  ASSERT_TRUE(server.Start());
  // A port nothing listens on: a server's own, once it has stopped.
  FormServer gone([](const SeenRequest&) { return Reply{}; });
  ASSERT_TRUE(gone.Start());
  std::string goneUrl = gone.Url("/login");
  gone.Stop();
  struct Case {
    const char* name;
    std::string formUrl;
    std::string formName;
    int outcome;
    HttpError error;
    int status;
    const char* detail;
  } cases[] = {
      {"the form page is missing", server.Url("/missing"), "", kFormLoginNoForm, kHttpOk, 404,
       "the form page did not answer 2xx"},
      {"the page holds no form", server.Url("/plain"), "", kFormLoginNoForm, kHttpOk, 200,
       "no form on the page"},
      {"the page holds no form of that name", server.Url("/search"), "signin", kFormLoginNoForm,
       kHttpOk, 200, "no form \"signin\" on the page"},
      {"without a name the first form is taken: it lacks the fields", server.Url("/search"), "",
       kFormLoginNoField, kHttpOk, 200, "no input \"j_username\" in the form"},
      {"nothing listens", goneUrl, "", kFormLoginTransport, kHttpErrConnect, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormConfig config;
    config.formUrl = c.formUrl;
    config.formName = c.formName;
    TestUser user("alice", "pw");
    Store store;
    LoginRun run = LogIn(&config, &user, &store);
    EXPECT_EQ(run.result.outcome, c.outcome);
    EXPECT_EQ(run.result.error, c.error);
    EXPECT_EQ(run.result.status, c.status);
    EXPECT_STREQ(run.result.detail, c.detail);
    // Only a transport failure returns its own error. In the other cases the requests themselves
    // went through, so `error` stays kHttpOk while the call returns kHttpErrRefused.
    EXPECT_EQ(run.rc, c.outcome == kFormLoginTransport ? c.error : kHttpErrRefused);
    EXPECT_EQ(user.calls, 0);
  }
}

TEST(FormLogin, BadArgumentsMakeNoRequest) {
  Fixture f;
  START_OR_FAIL(f);
  TestUser user = f.User();
  Store store;
  HttpClientSettings s = SettingsFor(&user);
  HttpClientRec* client = nullptr;
  ASSERT_EQ(HttpClientNew(&s, &client), kHttpOk);
  // Left uninitialised on purpose of the checks below: the call must fill in outcome and error
  // itself even when it rejects its arguments. The first call gets no result at all and can only
  // report through its return value.
  HttpFormResult result;
  EXPECT_EQ(HttpFormLogin(client, &store.tree, &store.parser, f.config.get(), nullptr, nullptr),
            kHttpErrBadArgument);
  EXPECT_EQ(HttpFormLogin(nullptr, &store.tree, &store.parser, f.config.get(), nullptr, &result),
            kHttpErrBadArgument);
  EXPECT_EQ(result.outcome, kFormLoginTransport);
  EXPECT_EQ(result.error, kHttpErrBadArgument);
  EXPECT_EQ(HttpFormLogin(client, &store.tree, &store.parser, nullptr, nullptr, &result),
            kHttpErrBadArgument);
  struct Case {
    const char* name;
    std::function<void(FormConfig*)> change;
  } cases[] = {
      {"no form URL", [](FormConfig* c) { c->formUrl.clear(); }},
      {"no user field", [](FormConfig* c) { c->userField.clear(); }},
      {"no password field", [](FormConfig* c) { c->passwordField.clear(); }},
      {"a success page check without its URL",
       [](FormConfig* c) {
         c->success = kFormSuccessPage;
         c->successUrl.clear();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a copy, so the next one starts from a valid configuration again. get()
    // then points the record at the copy's own strings.
    FormConfig config = f.config;
    c.change(&config);
    EXPECT_EQ(HttpFormLogin(client, &store.tree, &store.parser, config.get(), nullptr, &result),
              kHttpErrBadArgument);
    EXPECT_EQ(result.requests, 0);
  }
  HttpClientFree(&client);
  EXPECT_EQ(f.server.RequestCount(), 0u);
  EXPECT_EQ(user.calls, 0);
}

// Every entry of the diagnostics log while `run` runs, at the detail level.
template <class F>
std::vector<std::string> LoggedDuring(F run) {
  // The capture callback gets this local vector as its context, so the capture has to be removed
  // before the function returns. The level goes back to the default so that later tests do not run
  // with detailed logging.
  std::vector<std::string> lines;
  QDiagSetLevel(2);
  QDiagSetCapture(
      [](void* context, const QDiagEntry* e) {
        static_cast<std::vector<std::string>*>(context)->push_back(e->formatted);
      },
      &lines);
  run();
  QDiagSetCapture(nullptr, nullptr);
  QDiagSetLevel(kQDiagDefaultLevel);
  return lines;
}

TEST(FormLogin, NoValueReachesTheLog) {
  SignInSite::Options o;
  // The user name carries the marker too, as do the password, the token and the session id, so one
  // search per line covers them all.
  o.user = std::string("user-") + kMarker;
  Fixture f(o);
  START_OR_FAIL(f);
  std::vector<std::string> lines = LoggedDuring([&] {
    TestUser good = f.User();
    TestUser wrong(o.user, std::string("wrong-") + kMarker);
    // A store for each login: a session from the first would otherwise be sent along with the
    // second.
    Store a, b, c;
    EXPECT_EQ(LogIn(&f.config, &good, &a).rc, kHttpOk);
    EXPECT_EQ(LogIn(&f.config, &wrong, &b).result.outcome, kFormLoginRefused);
    FormConfig missing = f.config;
    missing.passwordField = "absent";
    EXPECT_EQ(LogIn(&missing, &good, &c).result.outcome, kFormLoginNoField);
  });
  // Guards against an empty pass: without any lines the search for the marker would succeed too,
  // so the log must also be seen to mention a post and a failure.
  bool sawPost = false, sawFailure = false;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find(kMarker), std::string::npos) << "a value in the log";
    sawPost = sawPost || line.find("posting the form") != std::string::npos;
    sawFailure = sawFailure || line.find("failed") != std::string::npos;
  }
  EXPECT_TRUE(sawPost && sawFailure) << "the log says what the logins did";
}

TEST(FormLogin, NoFreedBlockHoldsASecretOfTheLogin) {
  struct Case {
    const char* name;
    SignInSite::Options options;
    std::string password;
    bool successPage;
    int outcome;
  };
  SignInSite::Options getForm;
  getForm.method = "get";
  // A page whose inputs outgrow several capacities of the form data and the body.
  SignInSite::Options big;
  // 60 values of more than 200 bytes each make over 12,000 bytes. Buffers that grow to hold them
  // free their smaller predecessors on the way, and each of those must have been wiped.
  for (int i = 0; i < 60; ++i) {
    big.extraInputs += "<input type=hidden name=state" + std::to_string(i) + " value=\"" + kMarker +
                       std::string(200, 's') + "\">";
  }
  const std::string good = SignInSite::Options().password;
  Case cases[] = {
      {"a login: token, password and session cookie", {}, good, true, kFormLoginOk},
      {"a refused login: the form again, with a new token",
       {},
       std::string("no-") + kMarker,
       false,
       kFormLoginRefused},
      {"a GET form: the password in the query", getForm, good, false, kFormLoginOk},
      {"a form with many hidden values", big, good, false, kFormLoginOk},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.options);
    START_OR_FAIL(f);
    if (c.successPage) {
      f.config.success = kFormSuccessPage;
      f.config.successUrl = f.server.Url("/app");
    }
    const QgwHttpFormLogin* record = f.config.get();  // made before the watch
    TestUser user("alice", c.password);
    Store store;
    // The client is driven directly instead of through LogIn, so that the watch covers the
    // client's work and not the preparation of the settings and the configuration.
    HttpClientSettings s = SettingsFor(&user);
    s.timeoutSeconds = 10;
    HttpFormResult result{};
    int freed = FreedWithSecretDuring([&] {
      HttpClientRec* client = nullptr;
      if (HttpClientNew(&s, &client) != kHttpOk) return;
      HttpFormLogin(client, &store.tree, &store.parser, record, nullptr, &result);
      // Freed inside the watch, so the blocks the client held until its end are searched as well.
      HttpClientFree(&client);
    });
    EXPECT_EQ(result.outcome, c.outcome) << result.detail;
    EXPECT_EQ(freed, 0) << "blocks freed with a secret still in them";
  }
}

TEST(FormLogin, FormDataIsEncodedAsBrowsersSendIt) {
  struct Case {
    const char* name;
    std::string text;
    const char* encoded;
  } cases[] = {
      {"letters and digits", "abcXYZ019", "abcXYZ019"},
      {"the four marks kept", "*-._", "*-._"},
      {"a space", "a b", "a+b"},
      {"the form's own separators and escapes", "+&=%", "%2B%26%3D%25"},
      {"marks a URL keeps, escaped here",
       "~/?#[]@!$'(),;:", "%7E%2F%3F%23%5B%5D%40%21%24%27%28%29%2C%3B%3A"},
      {"UTF-8 bytes, upper-case hex", "\xc3\xa9\xff", "%C3%A9%FF"},
      {"a NUL byte inside the text", std::string("a\0b", 3), "a%00b"},
      {"line breaks become CR LF", "a\nb\r\nc\rd", "a%0D%0Ab%0D%0Ac%0D%0Ad"},
      {"a LF then a lone CR are two breaks", "\n\r", "%0D%0A%0D%0A"},
      {"a CR at the end", "x\r", "x%0D%0A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with text of its own, to show that the function appends and does not replace.
    SecretString out("k=");
    // The length is passed separately, so the NUL in one case is data and becomes %00. The output
    // therefore holds no raw NUL and can be compared as a C string.
    hostrt::AppendFormEncoded(c.text.data(), c.text.size(), &out);
    EXPECT_EQ(std::string(out.c_str()), std::string("k=") + c.encoded) << "appended";
  }
}

TEST(FormLogin, WhereAFormMayGo) {
  // Has a path, a query and a fragment, so the cases show which parts survive: a relative path
  // replaces only the last segment, a query replaces only the query, and an empty action keeps all
  // but the fragment.
  const char* page = "https://portal.example.com/app/login?next=%2F#top";
  struct Case {
    const char* name;
    const char* page;
    const char* action;
    std::vector<std::string> origins;
    ActionVerdict verdict;
    const char* url;
  } cases[] = {
      {"no action: the page itself, without its fragment",
       page,
       "",
       {},
       ActionVerdict::kAllowed,
       "https://portal.example.com/app/login?next=%2F"},
      {"a relative path",
       page,
       "check",
       {},
       ActionVerdict::kAllowed,
       "https://portal.example.com/app/check"},
      {"an absolute path",
       page,
       "/j_security_check",
       {},
       ActionVerdict::kAllowed,
       "https://portal.example.com/j_security_check"},
      {"a query only",
       page,
       "?step=2",
       {},
       ActionVerdict::kAllowed,
       "https://portal.example.com/app/login?step=2"},
      {"a scheme-relative URL to the same host",
       page,
       "//portal.example.com/x",
       {},
       ActionVerdict::kAllowed,
       "https://portal.example.com/x"},
      {"the same origin in other letters, with its default port",
       page,
       "HTTPS://Portal.Example.COM:443/x",
       {},
       ActionVerdict::kAllowed,
       "https://Portal.Example.COM:443/x"},
      {"user information is dropped",
       page,
       "https://u:p@portal.example.com/x",
       {},
       ActionVerdict::kAllowed,
       "https://portal.example.com/x"},
      {"another port is another origin",
       page,
       "https://portal.example.com:8443/x",
       {},
       ActionVerdict::kOtherOrigin,
       "https://portal.example.com:8443/x"},
      {"another host",
       page,
       "https://sso.example.com/login",
       {},
       ActionVerdict::kOtherOrigin,
       "https://sso.example.com/login"},
      {"another host the repository names",
       page,
       "https://sso.example.com/login",
       {"https://other.example.com", "https://sso.example.com"},
       ActionVerdict::kAllowed,
       "https://sso.example.com/login"},
      {"named with its default port and a path",
       page,
       "https://sso.example.com/login",
       {"https://SSO.example.com:443/ignored"},
       ActionVerdict::kAllowed,
       "https://sso.example.com/login"},
      {"named with another scheme",
       page,
       "https://sso.example.com/login",
       {"http://sso.example.com"},
       ActionVerdict::kOtherOrigin,
       "https://sso.example.com/login"},
      {"named without a scheme: no origin",
       page,
       "https://sso.example.com/login",
       {"sso.example.com"},
       ActionVerdict::kOtherOrigin,
       "https://sso.example.com/login"},
      {"plain http from an https page",
       page,
       "http://portal.example.com/x",
       {},
       ActionVerdict::kDowngrade,
       "http://portal.example.com/x"},
      {"plain http, even to a named origin",
       page,
       "http://sso.example.com/x",
       {"http://sso.example.com"},
       ActionVerdict::kDowngrade,
       "http://sso.example.com/x"},
      {"javascript", page, "javascript:alert(1)", {}, ActionVerdict::kNotHttp, ""},
      {"mailto", page, "mailto:admin@example.com", {}, ActionVerdict::kNotHttp, ""},
      {"ftp", page, "ftp://portal.example.com/x", {}, ActionVerdict::kNotHttp, ""},
      {"an http page posts over http",
       "http://intranet:8080/login",
       "/check",
       {},
       ActionVerdict::kAllowed,
       "http://intranet:8080/check"},
      {"an http page to https on its host: another origin",
       "http://intranet/login",
       "https://intranet/check",
       {},
       ActionVerdict::kOtherOrigin,
       "https://intranet/check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> origins;
    for (const std::string& o : c.origins) origins.push_back(o.c_str());
    SecretString url;
    // Passed separately from the page because a login that began over https may end up on an http
    // page. Here it simply follows the page's scheme; the test over TLS covers the other case.
    bool secure = strncmp(c.page, "https:", 6) == 0;
    ActionVerdict v = hostrt::ResolveAction(c.page, c.action, secure, origins.data(),
                                            static_cast<int32_t>(origins.size()), &url);
    // Compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.verdict));
    // A refused http or https action still yields its URL; only an action of another scheme leaves
    // it empty.
    EXPECT_EQ(std::string(url.c_str()), c.url);
  }
}

}  // namespace
}  // namespace sechttp::testsupport
