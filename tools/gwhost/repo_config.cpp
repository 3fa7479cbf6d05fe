// Repository configuration loader.
//
// The file is read and parsed by the tools' shared TOML reader (tools/common/toml_reader.h).
// Validation walks a fixed schema: every table lists the keys it accepts with their type;
// anything else is refused with the position toml++ recorded for the key, so an operator sees
// the line to fix. Only the first error is reported: the command line prints one line per
// failure.
//
// Secrets never sit in the configuration text: URLs with a user name or password, and a proxy
// password written inline, are refused; the proxy password comes from a file that only its
// owner may read, as ssh requires of private keys.
//
// Origins and deny rules decide where the users' passwords may go and what counts as denied,
// so they are held to the same strictness: an origin is a scheme, a host and a port and
// nothing else (a path would suggest a narrower grant than the module makes), and each rule
// has exactly one kind, so that no rule means two things at once.
//
// A login form's fixed fields are plain configuration, shown and stored as such; the user's
// name, password and domain come from the credential at every login. So a fixed field may not
// name the user, password or domain input: it would replace what the credential supplies, and
// a password written there would sit in a file the search service's operators read.
#include "tools/gwhost/repo_config.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "hostrt/cred_file.h"
#include "hostrt/repos_registry.h"
#include "tools/common/toml_reader.h"

namespace gwhost {

namespace {

using sechttp::tools::JoinKey;
using sechttp::tools::TomlKind;
using sechttp::tools::TomlReader;

// Printable ASCII only: configuration texts end up in request headers and log lines.
bool IsPrintableAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// RFC 9110 token characters: a header name is one token.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kPunctuation = "!#$%&'*+-.^_`|~";
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kPunctuation.find(c) == std::string_view::npos) return false;
  }
  return !s.empty();
}

// No control characters; bytes past ASCII allowed (toml++ hands out valid UTF-8), for a phrase
// of a page written in any language.
bool HasNoControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// Checks an absolute URL of one of `schemes`; on refusal *reason says why.
bool CheckUrl(std::string_view url, std::initializer_list<std::string_view> schemes,
              std::string* reason) {
  if (url.empty()) {
    *reason = "the URL is empty";
    return false;
  }
  if (url.size() > kMaxUrlLength) {
    *reason = "the URL is longer than " + std::to_string(kMaxUrlLength) + " characters";
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) {
      *reason = "the URL holds a blank, a control or a non-ASCII character (percent-encode it)";
      return false;
    }
  }
  size_t schemeEnd = url.find("://");
  bool known = false;
  if (schemeEnd != std::string_view::npos) {
    for (std::string_view s : schemes) {
      if (schemeEnd == s.size() && StartsWithNoCase(url, s)) known = true;
    }
  }
  if (!known) {
    std::string list;
    for (std::string_view s : schemes) {
      if (!list.empty()) list += ", ";
      list += std::string(s) + "://";
    }
    *reason = "expected an absolute URL starting with " + list;
    return false;
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) {
    *reason =
        "the URL carries a user name or password; credentials belong in the credential file "
        "(proxy: proxy.user and proxy.password_file)";
    return false;
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) {
      *reason = "the URL's IPv6 host is not closed by ']'";
      return false;
    }
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        *reason = "unexpected text after the URL's IPv6 host";
        return false;
      }
      port = after.substr(1);
      if (port.empty()) {
        *reason = "the URL's port is empty";
        return false;
      }
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) {
        *reason = "the URL's port is empty";
        return false;
      }
    }
  }
  if (host.empty()) {
    *reason = "the URL has no host";
    return false;
  }
  if (!port.empty()) {
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) {
        *reason = "the URL's port is not a number from 1 to 65535";
        return false;
      }
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
      *reason = "the URL's port is not a number from 1 to 65535";
      return false;
    }
  }
  return true;
}

std::string Dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Resolve(const std::string& baseDir, const std::string& path) {
  if (path.empty() || path.front() == '/' || baseDir.empty()) return path;
  return baseDir + "/" + path;
}

// An origin: http(s)://host[:port], at most a "/" after it. *origin is the text without that
// slash, as the module's records write origins.
bool CheckOrigin(std::string_view url, std::string* origin, std::string* reason) {
  if (!CheckUrl(url, {"http", "https"}, reason)) return false;
  size_t authorityStart = url.find("://") + 3;
  size_t end = url.find_first_of("/?#", authorityStart);
  if (end != std::string_view::npos && url.substr(end) != "/") {
    *reason =
        "an origin is scheme, host and port only (https://host[:port]), without a path, "
        "query or fragment: credentials go to the whole origin";
    return false;
  }
  *origin = std::string(url.substr(0, end));
  return true;
}

}  // namespace

bool CheckHttpUrl(std::string_view url, std::string* reason) {
  return CheckUrl(url, {"http", "https"}, reason);
}

// Walks the parsed table and fills a RepoConfig; stops at the first error.
class ConfigBuilder {
 public:
  ConfigBuilder(RepoConfig* config, std::string file, std::string baseDir, ConfigError* error)
      : c_(config), r_(std::move(file), error), baseDir_(std::move(baseDir)) {}

  bool Build(const toml::table& root);

 private:
  bool Fail(const toml::source_region& where, const std::string& key, std::string reason) {
    return r_.Fail(where, key, std::move(reason));
  }
  bool FailFile(const std::string& key, std::string reason) {
    return r_.FailFile(key, std::move(reason));
  }

  bool Url(const toml::table& t, const std::string& prefix, const char* key,
           std::initializer_list<std::string_view> schemes, std::string* out);
  bool Text(const toml::table& t, const std::string& prefix, const char* key, size_t maxLength,
            std::string* out);
  bool ReadableFile(const toml::table& t, const std::string& prefix, const char* key,
                    std::string* out);
  bool ReadProxyPassword(const toml::node& where, const std::string& path, std::string* out);

  bool TextNode(const toml::node& node, const std::string& key, size_t maxLength, bool asciiOnly,
                std::string* out);

  bool Http(const toml::table& t);
  bool Proxy(const toml::table& t);
  bool Tls(const toml::table& t);
  bool Origins(const toml::array& list);
  bool Deny(const toml::array& rules);
  bool FormLogin(const toml::table& t, RepoConfig::FormTexts* form);
  bool FormFields(const toml::table& t, RepoConfig::FormTexts* form);
  bool OriginList(const toml::array& list, const std::string& key, std::vector<std::string>* out);
  bool DenyRule(const toml::table& t, const std::string& prefix, RepoConfig::DenyTexts* texts,
                QgwHttpDenyRule* rule);

  RepoConfig* c_;
  TomlReader r_;
  std::string baseDir_;
  uint32_t tlsFlags_ = 0;
  uint32_t timeout_ = 0;
  uint32_t connectTimeoutMs_ = 0;
  uint32_t proxyPort_ = 0;
};

bool ConfigBuilder::Url(const toml::table& t, const std::string& prefix, const char* key,
                        std::initializer_list<std::string_view> schemes, std::string* out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return true;
  const std::string& text = node->as_string()->get();
  std::string reason;
  if (!CheckUrl(text, schemes, &reason)) return Fail(node->source(), JoinKey(prefix, key), reason);
  *out = text;
  return true;
}

bool ConfigBuilder::Text(const toml::table& t, const std::string& prefix, const char* key,
                         size_t maxLength, std::string* out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return true;
  return TextNode(*node, JoinKey(prefix, key), maxLength, true, out);
}

bool ConfigBuilder::TextNode(const toml::node& node, const std::string& key, size_t maxLength,
                             bool asciiOnly, std::string* out) {
  const std::string& text = node.as_string()->get();
  if (text.empty()) return Fail(node.source(), key, "the text is empty");
  if (text.size() > maxLength) {
    return Fail(node.source(), key,
                "the text is longer than " + std::to_string(maxLength) +
                    (asciiOnly ? " characters" : " bytes"));
  }
  if (asciiOnly ? !IsPrintableAscii(text) : !HasNoControl(text)) {
    return Fail(node.source(), key,
                asciiOnly ? "the text holds a control or non-ASCII character"
                          : "the text holds a control character");
  }
  *out = text;
  return true;
}

bool ConfigBuilder::ReadableFile(const toml::table& t, const std::string& prefix, const char* key,
                                 std::string* out) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return true;
  const std::string& text = node->as_string()->get();
  if (text.empty()) return Fail(node->source(), JoinKey(prefix, key), "the path is empty");
  std::string path = Resolve(baseDir_, text);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(path.c_str(), R_OK) != 0) {
    return Fail(node->source(), JoinKey(prefix, key), "'" + path + "' is not a readable file");
  }
  *out = path;
  return true;
}

bool ConfigBuilder::ReadProxyPassword(const toml::node& where, const std::string& path,
                                      std::string* out) {
  const std::string key = "proxy.password_file";
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(where.source(), key, "'" + path + "' cannot be opened");
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(where.source(), key, "'" + path + "' is not a regular file");
  }
  if ((st.st_mode & 077) != 0) {
    close(fd);
    return Fail(where.source(), key,
                "'" + path + "' is readable by others than its owner (chmod 600 it)");
  }
  // One byte more than the limit, and room for a line end, tells an over-long password apart.
  // The buffer is sized once so that no reallocation leaves a copy of the password behind.
  std::string text(kMaxProxyCredentialLength + 3, '\0');
  ssize_t n = read(fd, &text[0], text.size());
  close(fd);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty() || text.size() > kMaxProxyCredentialLength || !IsPrintableAscii(text)) {
    bool empty = text.empty();
    sechttp::hostrt::WipeString(&text);
    return Fail(where.source(), key,
                empty ? "'" + path + "' holds no password"
                      : "'" + path + "' must hold one line of at most " +
                            std::to_string(kMaxProxyCredentialLength) + " printable characters");
  }
  out->reserve(out->size() + text.size() + 1);
  out->append(text);
  sechttp::hostrt::WipeString(&text);
  return true;
}

bool ConfigBuilder::Http(const toml::table& t) {
  if (!r_.CheckKeys(t, "http",
                    {{"timeout", TomlKind::kInteger},
                     {"connect_timeout_ms", TomlKind::kInteger},
                     {"user_agent", TomlKind::kString}})) {
    return false;
  }
  int64_t v = 0;
  if (!r_.Integer(t, "http", "timeout", 0, kMaxRequestTimeoutSeconds, &v)) return false;
  timeout_ = static_cast<uint32_t>(v);
  v = 0;
  if (!r_.Integer(t, "http", "connect_timeout_ms", 0, kMaxConnectTimeoutMs, &v)) return false;
  connectTimeoutMs_ = static_cast<uint32_t>(v);
  return Text(t, "http", "user_agent", kMaxUserAgentLength, &c_->userAgent_);
}

bool ConfigBuilder::Proxy(const toml::table& t) {
  if (!r_.CheckKeys(t, "proxy",
                    {{"url", TomlKind::kString},
                     {"port", TomlKind::kInteger},
                     {"user", TomlKind::kString},
                     {"password_file", TomlKind::kString}})) {
    return false;
  }
  if (!Url(t, "proxy", "url", {"http", "https", "socks5", "socks5h"}, &c_->proxyUrl_)) {
    return false;
  }
  int64_t port = 0;
  if (!r_.Integer(t, "proxy", "port", 1, 65535, &port)) return false;
  proxyPort_ = static_cast<uint32_t>(port);
  std::string user;
  if (!Text(t, "proxy", "user", kMaxProxyCredentialLength, &user)) return false;
  if (user.find(':') != std::string::npos) {
    return Fail(t.get("user")->source(), "proxy.user", "a proxy user name cannot hold ':'");
  }
  const toml::node* passNode = t.get("password_file");
  if (c_->proxyUrl_.empty() && !t.empty()) {
    return Fail(t.source(), "proxy.url", "[proxy] needs url");
  }
  if (user.empty() != (passNode == nullptr)) {
    return Fail(t.source(), user.empty() ? "proxy.user" : "proxy.password_file",
                "proxy.user and proxy.password_file go together");
  }
  if (passNode != nullptr) {
    std::string path;
    if (!ReadableFile(t, "proxy", "password_file", &path)) return false;
    c_->proxyUserPass_ = user + ":";
    if (!ReadProxyPassword(*passNode, path, &c_->proxyUserPass_)) {
      sechttp::hostrt::WipeString(&c_->proxyUserPass_);
      return false;
    }
  }
  return true;
}

bool ConfigBuilder::Tls(const toml::table& t) {
  if (!r_.CheckKeys(t, "tls",
                    {{"verify_peer", TomlKind::kBoolean},
                     {"verify_host", TomlKind::kBoolean},
                     {"ca_file", TomlKind::kString}})) {
    return false;
  }
  if (!t["verify_peer"].value_or(true)) tlsFlags_ |= kHttpTlsNoVerifyPeer;
  if (!t["verify_host"].value_or(true)) tlsFlags_ |= kHttpTlsNoVerifyHost;
  return ReadableFile(t, "tls", "ca_file", &c_->caFile_);
}

bool ConfigBuilder::OriginList(const toml::array& list, const std::string& key,
                               std::vector<std::string>* out) {
  if (list.size() > kMaxOrigins) {
    return Fail(list.source(), key, "more than " + std::to_string(kMaxOrigins) + " origins");
  }
  std::vector<std::string> origins;
  for (const toml::node& item : list) {
    std::string origin, reason;
    if (!CheckOrigin(item.as_string()->get(), &origin, &reason)) {
      return Fail(item.source(), key, reason);
    }
    origins.push_back(std::move(origin));
  }
  *out = std::move(origins);
  return true;
}

bool ConfigBuilder::Origins(const toml::array& list) {
  return OriginList(list, "origins", &c_->origins_);
}

bool ConfigBuilder::FormFields(const toml::table& t, RepoConfig::FormTexts* form) {
  const std::string tableKey = "form_login.fields";
  if (t.size() > kMaxFormFields) {
    return Fail(t.source(), tableKey,
                "more than " + std::to_string(kMaxFormFields) + " fixed fields");
  }
  for (auto&& [name, value] : t) {
    const std::string text(name.str());
    if (text.empty()) return Fail(name.source(), tableKey, "a field name cannot be empty");
    const std::string key =
        IsPrintableAscii(text) ? JoinKey(tableKey, text) : tableKey + ".(unprintable key)";
    if (text.size() > kMaxFormTextLength || !HasNoControl(text)) {
      return Fail(name.source(), key,
                  "a field name is 1 to " + std::to_string(kMaxFormTextLength) +
                      " bytes without control characters");
    }
    for (const std::string* own : {&form->userField, &form->passwordField, &form->domainField}) {
      if (!own->empty() && *own == text) {
        return Fail(name.source(), key,
                    "the user, password and domain fields are filled from the user's "
                    "credential at every login, never from the configuration");
      }
    }
    std::string fieldValue;
    if (!r_.String(value, key, &fieldValue)) return false;
    // An empty value is a field posted empty, which forms do use; the value is never quoted
    // back, since a fixed field may hold a token of the site's.
    if (fieldValue.size() > kMaxFormTextLength) {
      return Fail(value.source(), key,
                  "the value is longer than " + std::to_string(kMaxFormTextLength) + " bytes");
    }
    if (!HasNoControl(fieldValue)) {
      return Fail(value.source(), key, "the value holds a control character");
    }
    form->fields.emplace_back(text, std::move(fieldValue));
  }
  return true;
}

bool ConfigBuilder::FormLogin(const toml::table& t, RepoConfig::FormTexts* form) {
  const std::string prefix = "form_login";
  if (!r_.CheckKeys(t, prefix,
                    {{"form_url", TomlKind::kString},
                     {"form_name", TomlKind::kString},
                     {"user_field", TomlKind::kString},
                     {"password_field", TomlKind::kString},
                     {"domain_field", TomlKind::kString},
                     {"fields", TomlKind::kTable},
                     {"success", TomlKind::kString},
                     {"success_url", TomlKind::kString},
                     {"action_origins", TomlKind::kStringArray}})) {
    return false;
  }
  for (const char* required : {"form_url", "user_field", "password_field"}) {
    if (t.get(required) == nullptr) {
      return Fail(t.source(), JoinKey(prefix, required),
                  std::string("[form_login] needs ") + required);
    }
  }
  if (!Url(t, prefix, "form_url", {"http", "https"}, &form->formUrl)) return false;
  struct Name {
    const char* key;
    std::string* out;
  } names[] = {{"form_name", &form->formName},
               {"user_field", &form->userField},
               {"password_field", &form->passwordField},
               {"domain_field", &form->domainField}};
  for (const Name& n : names) {
    if (const toml::node* node = t.get(n.key)) {
      if (!TextNode(*node, JoinKey(prefix, n.key), kMaxFormTextLength, false, n.out)) {
        return false;
      }
    }
  }
  // One input cannot take two of the credential's values.
  if (form->passwordField == form->userField) {
    return Fail(t.get("password_field")->source(), "form_login.password_field",
                "the password field and the user field must be different inputs");
  }
  if (const toml::node* domain = t.get("domain_field")) {
    if (form->domainField == form->userField || form->domainField == form->passwordField) {
      return Fail(domain->source(), "form_login.domain_field",
                  "the domain field must be an input of its own, not the user or password field");
    }
  }
  if (const toml::table* fields = t["fields"].as_table(); fields && !FormFields(*fields, form)) {
    return false;
  }

  const toml::node* success = t.get("success");
  if (success != nullptr) {
    const std::string& word = success->as_string()->get();
    if (word == "page") {
      form->success = kFormSuccessPage;
    } else if (word != "not_form") {
      return Fail(success->source(), "form_login.success",
                  "expected \"not_form\" (the answer is not the form again) or \"page\" "
                  "(success_url answers 2xx)");
    }
  }
  const toml::node* successUrl = t.get("success_url");
  if (form->success == kFormSuccessPage && successUrl == nullptr) {
    return Fail(success->source(), "form_login.success_url",
                "success = \"page\" needs success_url, the page that must answer 2xx");
  }
  if (form->success != kFormSuccessPage && successUrl != nullptr) {
    return Fail(successUrl->source(), "form_login.success_url",
                "success_url needs success = \"page\"");
  }
  if (!Url(t, prefix, "success_url", {"http", "https"}, &form->successUrl)) return false;
  if (const toml::array* list = t["action_origins"].as_array()) {
    if (!OriginList(*list, "form_login.action_origins", &form->actionOrigins)) return false;
  }
  return true;
}

bool ConfigBuilder::DenyRule(const toml::table& t, const std::string& prefix,
                             RepoConfig::DenyTexts* texts, QgwHttpDenyRule* rule) {
  if (!r_.CheckKeys(t, prefix,
                    {{"prefix", TomlKind::kString},
                     {"statuses", TomlKind::kIntegerArray},
                     {"redirect_to", TomlKind::kString},
                     {"login", TomlKind::kBoolean},
                     {"header", TomlKind::kString},
                     {"header_value", TomlKind::kString},
                     {"body_text", TomlKind::kString}})) {
    return false;
  }
  // Exactly one kind: the first one named decides, a second is refused where it stands.
  static constexpr struct {
    const char* key;
    int32_t kind;
  } kKinds[] = {{"statuses", kDenyRuleStatus},
                {"redirect_to", kDenyRuleRedirect},
                {"header", kDenyRuleHeader},
                {"body_text", kDenyRuleBody}};
  const char* kindKey = nullptr;
  for (const auto& k : kKinds) {
    const toml::node* node = t.get(k.key);
    if (node == nullptr) continue;
    if (kindKey != nullptr) {
      return Fail(node->source(), JoinKey(prefix, k.key),
                  std::string("a rule has one kind: ") + kindKey + " and " + k.key +
                      " exclude each other (write two [[deny]] rules)");
    }
    kindKey = k.key;
    rule->kind = k.kind;
  }
  if (kindKey == nullptr) {
    return Fail(t.source(), prefix,
                "a rule needs one of statuses, redirect_to, header or body_text");
  }
  if (const toml::node* login = t.get("login");
      login != nullptr && rule->kind != kDenyRuleRedirect) {
    return Fail(login->source(), JoinKey(prefix, "login"),
                "login marks the page a redirect_to rule leads to; it needs redirect_to");
  }
  if (const toml::node* value = t.get("header_value");
      value != nullptr && rule->kind != kDenyRuleHeader) {
    return Fail(value->source(), JoinKey(prefix, "header_value"), "header_value needs header");
  }

  std::string reason;
  if (const toml::node* node = t.get("prefix")) {
    const std::string& text = node->as_string()->get();
    if (!CheckUrl(text, {"http", "https"}, &reason)) {
      return Fail(node->source(), JoinKey(prefix, "prefix"), reason);
    }
    texts->prefix = text;
  }
  switch (rule->kind) {
    case kDenyRuleStatus: {
      const toml::array& list = *t.get("statuses")->as_array();
      const std::string key = JoinKey(prefix, "statuses");
      if (list.empty()) return Fail(list.source(), key, "an empty list denies nothing");
      if (list.size() > kMaxDenyStatuses) {
        return Fail(list.source(), key,
                    "more than " + std::to_string(kMaxDenyStatuses) + " statuses");
      }
      for (const toml::node& item : list) {
        int64_t status = item.as_integer()->get();
        if (status < 100 || status > 599) {
          return Fail(item.source(), key,
                      "expected HTTP statuses from 100 to 599, found " + std::to_string(status));
        }
        texts->statuses.push_back(static_cast<int32_t>(status));
      }
      break;
    }
    case kDenyRuleRedirect: {
      const toml::node* node = t.get("redirect_to");
      const std::string& text = node->as_string()->get();
      if (!CheckUrl(text, {"http", "https"}, &reason)) {
        return Fail(node->source(), JoinKey(prefix, "redirect_to"), reason);
      }
      texts->text = text;
      rule->isLogin = t["login"].value_or(false) ? 1 : 0;
      break;
    }
    case kDenyRuleHeader: {
      const toml::node* node = t.get("header");
      const std::string key = JoinKey(prefix, "header");
      if (!TextNode(*node, key, kMaxDenyTextLength, true, &texts->text)) return false;
      if (!IsToken(texts->text)) {
        return Fail(node->source(), key,
                    "a header name is letters, digits and !#$%&'*+-.^_`|~ only (no ':' or blank)");
      }
      if (const toml::node* value = t.get("header_value")) {
        if (!TextNode(*value, JoinKey(prefix, "header_value"), kMaxDenyTextLength, true,
                      &texts->value)) {
          return false;
        }
      }
      break;
    }
    case kDenyRuleBody:
      if (!TextNode(*t.get("body_text"), JoinKey(prefix, "body_text"), kMaxDenyTextLength, false,
                    &texts->text)) {
        return false;
      }
      break;
  }
  return true;
}

bool ConfigBuilder::Deny(const toml::array& rules) {
  if (rules.size() > kMaxDenyRules) {
    return Fail(rules.source(), "deny",
                "more than " + std::to_string(kMaxDenyRules) + " deny rules");
  }
  // Every rule is read before any is kept; the texts are sized once, so the pointers taken
  // into them below stay valid.
  std::vector<RepoConfig::DenyTexts> texts(rules.size());
  std::vector<QgwHttpDenyRule> built(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!DenyRule(*rules[i].as_table(), sechttp::tools::ElementKey("deny", i), &texts[i],
                  &built[i])) {
      return false;
    }
  }
  c_->denyTexts_ = std::move(texts);
  for (size_t i = 0; i < built.size(); ++i) {
    const RepoConfig::DenyTexts& x = c_->denyTexts_[i];
    QgwHttpDenyRule& r = built[i];
    r.urlPrefix = x.prefix.empty() ? nullptr : x.prefix.c_str();
    r.statuses = x.statuses.empty() ? nullptr : x.statuses.data();
    r.numStatuses = static_cast<int32_t>(x.statuses.size());
    r.text = x.text.empty() ? nullptr : x.text.c_str();
    r.value = x.value.empty() ? nullptr : x.value.c_str();
  }
  c_->denyRules_ = std::move(built);
  return true;
}

bool ConfigBuilder::Build(const toml::table& root) {
  if (!r_.CheckKeys(root, "",
                    {{"id", TomlKind::kInteger},
                     {"name", TomlKind::kString},
                     {"login_url", TomlKind::kString},
                     {"cookie_urls", TomlKind::kStringArray},
                     {"keep_cookies", TomlKind::kBoolean},
                     {"cred_cookies", TomlKind::kBoolean},
                     {"cache_timeout", TomlKind::kInteger},
                     {"cache_query_urls", TomlKind::kBoolean},
                     {"origins", TomlKind::kStringArray},
                     {"deny", TomlKind::kTableArray},
                     {"max_in_flight", TomlKind::kInteger},
                     {"max_per_origin", TomlKind::kInteger},
                     {"check_budget_ms", TomlKind::kInteger},
                     {"form_login", TomlKind::kTable},
                     {"http", TomlKind::kTable},
                     {"proxy", TomlKind::kTable},
                     {"tls", TomlKind::kTable}})) {
    return false;
  }
  if (root.get("id") == nullptr) {
    return FailFile("id", "missing: every repository needs its identifier (1 to 4294967295)");
  }
  int64_t id = 0;
  if (!r_.Integer(root, "", "id", 1, UINT32_MAX, &id)) return false;
  c_->id_ = static_cast<uint32_t>(id);
  if (!Text(root, "", "name", 128, &c_->name_)) return false;
  if (!Url(root, "", "login_url", {"http", "https"}, &c_->loginUrl_)) return false;

  if (const toml::array* urls = root["cookie_urls"].as_array()) {
    if (urls->size() > kMaxCookieUrls) {
      return Fail(urls->source(), "cookie_urls",
                  "more than " + std::to_string(kMaxCookieUrls) + " cookie URLs");
    }
    for (const toml::node& item : *urls) {
      std::string reason;
      const std::string& url = item.as_string()->get();
      if (!CheckUrl(url, {"http", "https"}, &reason)) {
        return Fail(item.source(), "cookie_urls", reason);
      }
      c_->cookieUrls_.push_back(url);
    }
  }

  int64_t cacheTimeout = 600;
  if (!r_.Integer(root, "", "cache_timeout", 0, kMaxCacheTimeoutSeconds, &cacheTimeout)) {
    return false;
  }
  if (const toml::array* list = root["origins"].as_array(); list && !Origins(*list)) {
    return false;
  }
  if (const toml::array* rules = root["deny"].as_array(); rules && !Deny(*rules)) return false;
  // 0 in the policy means the module's default, so an absent key stays 0.
  int64_t maxInFlight = 0, maxPerOrigin = 0, checkBudgetMs = 0;
  if (!r_.Integer(root, "", "max_in_flight", 1, kMaxInFlight, &maxInFlight) ||
      !r_.Integer(root, "", "max_per_origin", 1, kMaxPerOrigin, &maxPerOrigin) ||
      !r_.Integer(root, "", "check_budget_ms", kMinCheckBudgetMs, kMaxCheckBudgetMs,
                  &checkBudgetMs)) {
    return false;
  }
  RepoConfig::FormTexts form;
  const toml::table* formTable = root["form_login"].as_table();
  if (formTable != nullptr && !FormLogin(*formTable, &form)) return false;
  if (const toml::table* t = root["http"].as_table(); t && !Http(*t)) return false;
  if (const toml::table* t = root["proxy"].as_table(); t && !Proxy(*t)) return false;
  if (const toml::table* t = root["tls"].as_table(); t && !Tls(*t)) return false;

  if (root["cred_cookies"].value_or(false) && !root["keep_cookies"].value_or(true)) {
    return Fail(root.get("cred_cookies")->source(), "cred_cookies",
                "needs keep_cookies = true: without a cookie store the credential's cookies "
                "would be dropped");
  }
  if (formTable != nullptr && !root["keep_cookies"].value_or(true)) {
    return Fail(formTable->source(), "form_login",
                "needs keep_cookies = true: a form login's session lives in the cookies it sets");
  }

  QgwHttpReposAppData& d = c_->data_;
  d.settingTimeout = timeout_;
  d.settingPortWord = proxyPort_;
  d.loginUrl = c_->loginUrl_.empty() ? nullptr : c_->loginUrl_.c_str();
  d.settingUserAgent = c_->userAgent_.empty() ? 0 : reinterpret_cast<QWord>(c_->userAgent_.c_str());
  d.settingProxy = c_->proxyUrl_.empty() ? 0 : reinterpret_cast<QWord>(c_->proxyUrl_.c_str());
  d.settingTlsFlags = tlsFlags_;
  d.settingProxyUser =
      c_->proxyUserPass_.empty() ? 0 : reinterpret_cast<QWord>(c_->proxyUserPass_.c_str());
  d.settingCaFile = c_->caFile_.empty() ? 0 : reinterpret_cast<QWord>(c_->caFile_.c_str());
  d.settingConnectTimeout = connectTimeoutMs_;
  d.keepCookies = root["keep_cookies"].value_or(true) ? 1 : 0;
  for (const std::string& url : c_->cookieUrls_) c_->cookieUrlPtrs_.push_back(url.c_str());
  d.cookieUrls = c_->cookieUrlPtrs_.empty() ? nullptr : c_->cookieUrlPtrs_.data();
  d.numCookieUrls = static_cast<int32_t>(c_->cookieUrlPtrs_.size());
  d.cacheTimeout = static_cast<uint32_t>(cacheTimeout);
  d.cacheQueryUrls = root["cache_query_urls"].value_or(false) ? 1 : 0;
  d.credCookies = root["cred_cookies"].value_or(false) ? 1 : 0;

  c_->stringsTree_ = new (std::nothrow) CStringsTree();
  c_->aclTree_ = new (std::nothrow) CACLTree();
  if (c_->stringsTree_ == nullptr || c_->aclTree_ == nullptr) {
    return FailFile("", "out of memory for the repository's trees");
  }
  c_->stringsTree_->Init(nullptr);
  c_->aclTree_->Init(nullptr);
  d.stringsTree = c_->stringsTree_;
  d.aclTree = c_->aclTree_;

  for (const std::string& origin : c_->origins_) c_->originPtrs_.push_back(origin.c_str());
  QgwHttpReposPolicy& p = c_->policy_;
  p.origins = c_->originPtrs_.empty() ? nullptr : c_->originPtrs_.data();
  p.numOrigins = static_cast<int32_t>(c_->originPtrs_.size());
  p.rules = c_->denyRules_.empty() ? nullptr : c_->denyRules_.data();
  p.numRules = static_cast<int32_t>(c_->denyRules_.size());
  p.maxInFlight = static_cast<uint32_t>(maxInFlight);
  p.maxPerOrigin = static_cast<uint32_t>(maxPerOrigin);
  p.checkBudgetMs = static_cast<uint32_t>(checkBudgetMs);
  if (formTable != nullptr) {
    // Every key was read and checked above; only now are the texts kept and pointed at. They
    // are not touched again, so the pointers stay valid for the object's life.
    c_->form_ = std::move(form);
    const RepoConfig::FormTexts& f = c_->form_;
    auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    for (const auto& [name, value] : f.fields) {
      c_->formFields_.push_back({name.c_str(), value.c_str()});
    }
    for (const std::string& origin : f.actionOrigins) {
      c_->actionOriginPtrs_.push_back(origin.c_str());
    }
    QgwHttpFormLogin& l = c_->formLogin_;
    l.formUrl = text(f.formUrl);
    l.formName = text(f.formName);
    l.userField = text(f.userField);
    l.passwordField = text(f.passwordField);
    l.domainField = text(f.domainField);
    l.fields = c_->formFields_.empty() ? nullptr : c_->formFields_.data();
    l.numFields = static_cast<int32_t>(c_->formFields_.size());
    l.success = f.success;
    l.successUrl = text(f.successUrl);
    l.actionOrigins = c_->actionOriginPtrs_.empty() ? nullptr : c_->actionOriginPtrs_.data();
    l.numActionOrigins = static_cast<int32_t>(c_->actionOriginPtrs_.size());
    p.formLogin = &l;
  }
  c_->hasPolicy_ = p.numOrigins > 0 || p.numRules > 0 || p.maxInFlight != 0 ||
                   p.maxPerOrigin != 0 || p.checkBudgetMs != 0 || p.formLogin != nullptr;
  return true;
}

RepoConfig::RepoConfig() {
  memset(&data_, 0, sizeof data_);
  memset(&formLogin_, 0, sizeof formLogin_);
  memset(&policy_, 0, sizeof policy_);
}

RepoConfig::~RepoConfig() {
  if (registered_ && QHostReposLookup(id_) == &data_) QHostReposUnregister(id_);
  // The runtime borrows the policy; it lets go of it before the arrays below are freed.
  if (policySet_) QHostReposSetPolicy(&data_, nullptr);
  delete stringsTree_;
  delete aclTree_;
  sechttp::hostrt::WipeString(&proxyUserPass_);
}

std::unique_ptr<RepoConfig> RepoConfig::Parse(std::string_view text, const std::string& sourceName,
                                              const std::string& baseDir, ConfigError* error) {
  ConfigError scratch;
  if (error == nullptr) error = &scratch;
  *error = ConfigError();
  toml::table root;
  if (!sechttp::tools::ParseToml(text, sourceName, &root, error)) return nullptr;
  std::unique_ptr<RepoConfig> config(new (std::nothrow) RepoConfig());
  if (!config) {
    error->file = sourceName;
    error->reason = "out of memory";
    return nullptr;
  }
  config->sourceFile_ = sourceName;
  ConfigBuilder builder(config.get(), sourceName, baseDir, error);
  if (!builder.Build(root)) return nullptr;
  return config;
}

std::unique_ptr<RepoConfig> RepoConfig::Load(const std::string& path, ConfigError* error) {
  ConfigError scratch;
  if (error == nullptr) error = &scratch;
  std::string text;
  if (!sechttp::tools::ReadTomlFile(path, &text, error, kMaxConfigFileBytes)) return nullptr;
  return Parse(text, path, Dirname(path), error);
}

bool RepoConfig::Register(ConfigError* error) {
  auto fail = [&](const char* key, std::string reason) {
    if (error != nullptr) {
      *error = ConfigError();
      error->file = sourceFile_;
      error->key = key;
      error->reason = std::move(reason);
    }
    return false;
  };
  // The policy goes first, so that a record found by id is never seen without it.
  if (hasPolicy_ && !policySet_) {
    if (QHostReposSetPolicy(&data_, &policy_) != 0) {
      return fail("", "out of memory for the repository's policy");
    }
    policySet_ = true;
  }
  int rc = QHostReposRegister(id_, &data_);
  if (rc == kReposRegOk) {
    registered_ = true;
    return true;
  }
  if (policySet_ && !registered_) {
    QHostReposSetPolicy(&data_, nullptr);
    policySet_ = false;
  }
  return fail("id", rc == kReposRegExists
                        ? "repository " + std::to_string(id_) + " is already configured"
                        : "cannot register repository " + std::to_string(id_));
}

}  // namespace gwhost
