// The login form of the repository server's form-login routes: the HTML page a GET answers
// with, the fields a POST's body carries, and the anti-forgery tokens that bind a POST to the
// page its client was handed, as sites that log users in through a form do.
//
// FormTokens is externally synchronized (the server uses it under its configuration lock). A
// FormFields belongs to one request: externally synchronized, owns its texts and wipes them when
// it goes. The free functions are thread-safe.
#ifndef SECHTTP_TOOLS_REPOSERVER_LOGIN_FORM_H_
#define SECHTTP_TOOLS_REPOSERVER_LOGIN_FORM_H_

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sechttp::reposerver {

// Name of the hidden input that carries a page's token back in the POST.
inline constexpr char kFormTokenField[] = "csrf_token";

// Body bytes a login POST may carry: a login form's fields are a few hundred bytes, so 64 KiB
// leaves room for any password and fixed field while no client makes the server hold more.
inline constexpr size_t kMaxFormBodyBytes = 64 * 1024;

// Tokens and pre-sessions a server keeps: one stays valid until this many more were made. A
// client posts the page it was just given, so this only needs to cover the logins in flight,
// with the same wide margin as the server's Digest nonces.
inline constexpr size_t kMaxFormTokens = 65536;

// Random bytes of a token and of a pre-session id: 128 bits, beyond guessing, as session ids.
inline constexpr size_t kFormRandomBytes = 16;

// A name the server accepts for a form input: letters, digits and "-_.:[]" (the names sites
// give their inputs, "j_username" and "user[login]" among them), at least one. Such a name needs
// no escaping inside an HTML attribute.
bool IsFormFieldName(const std::string& name);

// `text` for an HTML attribute value or element text: & < > " ' as character references.
std::string HtmlEscape(const std::string& text);

// What one rendering of the login page shows.
struct FormPageSpec {
  std::string action;  // where the form posts: a path or an absolute URL
  std::string userField;
  std::string passwordField;
  std::string domainField;  // "": no domain input
  std::string token;        // value of the hidden kFormTokenField input
  bool failed = false;      // the page answers a refused login: it says so above the form
};

// The page: <form method="post" action=...> with a hidden kFormTokenField input, a text input
// for the user (and the domain), a password input and a submit button.
std::string RenderFormPage(const FormPageSpec& spec);

// The text a refused login's page shows above the form.
inline constexpr char kFormRefusedText[] = "The user name or the password is not right.";

// The fields of a login POST as a post processor hands them over: a value may come in pieces,
// each with its offset in the value. Owns its texts; wipes every value when it goes.
class FormFields {
 public:
  FormFields() = default;
  ~FormFields();
  FormFields(const FormFields&) = delete;
  FormFields& operator=(const FormFields&) = delete;

  // One piece of the value of `key`: offset 0 starts a field, a later offset continues the
  // last field started.
  void Add(const char* key, const char* data, uint64_t offset, size_t size);
  // The value of the first field named `name`, or null when the body had none. Valid until the
  // next Add or the end of this record.
  const std::string* Find(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;  // in the body's order
};

// The tokens of the login pages a server handed out. A page's GET binds a fresh token to the
// client's pre-session (a cookie the page sets when the client has none of this store's); the
// POST must bring that token and that cookie back, and a token serves once.
class FormTokens {
 public:
  explicit FormTokens(size_t maxTokens = kMaxFormTokens);
  FormTokens(const FormTokens&) = delete;
  FormTokens& operator=(const FormTokens&) = delete;

  // The pre-session a page is handed out in: the first id of `sent` (the values of the
  // request's pre-session cookies) that this store made and still keeps, else a new one, and
  // then *made is set.
  std::string PreSession(const std::vector<std::string>& sent, bool* made);
  // A fresh token bound to `preSession`.
  std::string Issue(const std::string& preSession);
  // True when `token` was issued for one of `preSessions` and not yet spent. A token presented
  // is spent whatever the answer: a replay, or a second try with a guessed cookie, finds it gone.
  bool Spend(const std::string& token, const std::vector<std::string>& preSessions);
  size_t tokens() const { return tokens_.size(); }

 private:
  std::string RandomId();

  size_t max_;
  std::random_device random_;  // the kernel's generator: tokens and ids must not be predictable
  std::map<std::string, std::string> tokens_;  // token -> its pre-session id
  std::deque<std::string> tokenOrder_;         // every token issued, oldest first, for the bound
  std::set<std::string> preSessions_;
  std::deque<std::string> preSessionOrder_;  // oldest first, for the bound
};

}  // namespace sechttp::reposerver

#endif  // SECHTTP_TOOLS_REPOSERVER_LOGIN_FORM_H_
