// The server description in TOML, read with the tools' shared TOML reader
// (tools/common/toml_reader.h). Every key is checked: an unknown key, a wrong type or a bad
// value is refused with the file, the line, the column and the key named, so that a typo never
// silently gives a server with other permissions than intended.
#include <ctype.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "reposerver/login_form.h"
#include "reposerver/repo_server.h"
#include "tools/common/toml_reader.h"

namespace sechttp::reposerver {
namespace {

using sechttp::tools::TomlKind;
using sechttp::tools::TomlReader;

// A key in a table's list that its reader below does not take: refused rather than dropped, so
// that a key added to a list alone cannot silently do nothing.
bool NotRead(TomlReader& r, const std::string& key, const toml::node& v) {
  // Readers return this result as their own, so a listed key without a branch ends the whole load
  // instead of being skipped.
  return r.Fail(v.source(), key, "unknown key");
}

// Looks the text up in a table by exact, case-sensitive comparison: "slow-drip" matches,
// "Slow-Drip" does not. *out is written only on a match.
bool ReadHostility(TomlReader& r, const toml::node& v, const std::string& key, Hostile* out) {
  // The refusal at the end spells these names out again, so a new script needs an entry here and
  // one in that message.
  static const std::pair<const char*, Hostile> kNames[] = {
      {"none", Hostile::kNone},
      {"endless-redirect", Hostile::kEndlessRedirect},
      {"always-401", Hostile::kAlways401},
      {"stale-loop", Hostile::kStaleLoop},
      {"huge-header", Hostile::kHugeHeader},
      {"many-headers", Hostile::kManyHeaders},
      {"never-ends", Hostile::kNeverEnds},
      {"slow-drip", Hostile::kSlowDrip},
      {"bad-set-cookie", Hostile::kBadSetCookie},
  };
  std::string s;
  if (!r.String(v, key, &s)) return false;
  for (const auto& [name, h] : kNames) {
    if (s == name) {
      *out = h;
      return true;
    }
  }
  return r.Fail(v.source(), key,
                "must be one of none, endless-redirect, always-401, stale-loop, huge-header, "
                "many-headers, "
                "never-ends, slow-drip, bad-set-cookie");
}

// Fills *u key by key, then checks what no single key can show: that a name was given at all. The
// other keys may be left out, and User's defaults then stand.
bool ReadUser(TomlReader& r, const toml::table& t, const std::string& at, User* u) {
  // Each key stands twice, with its TOML kind in this list and with its destination in the lambda.
  // The two must be kept in step.
  bool ok = r.ForEachKey(t, at,
                         {{"name", TomlKind::kString},
                          {"password", TomlKind::kString},
                          {"domain", TomlKind::kString},
                          {"accept_domain_form", TomlKind::kBoolean}},
                         [&](std::string_view k, const std::string& key, const toml::node& v) {
                           if (k == "name") return r.String(v, key, &u->name);
                           if (k == "password") return r.String(v, key, &u->password);
                           if (k == "domain") return r.String(v, key, &u->domain);
                           if (k == "accept_domain_form") {
                             return r.Bool(v, key, &u->acceptDomainForm);
                           }
                           return NotRead(r, key, v);
                         });
  // One test covers a missing name and an empty one. The position given is the table's, since a
  // missing key has none.
  if (ok && u->name.empty()) {
    return r.Fail(t.source(), sechttp::tools::JoinKey(at, "name"), "missing or empty");
  }
  return ok;
}

// A login page as a Location: a path or an absolute http(s) URL, on one header line.
bool IsLoginLocation(const std::string& s) {
  // The length 3 is needed: built from the bare literal, the string would stop at the NUL and the
  // set would hold only CR and LF.
  if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  return (s.size() > 0 && s[0] == '/') || s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

// An absolute http(s) URL with a host, on one header line and without blanks.
bool IsAbsoluteHttpUrl(const std::string& s) {
  size_t host = s.rfind("http://", 0) == 0 ? 7 : s.rfind("https://", 0) == 0 ? 8 : 0;
  if (host == 0 || s.size() == host || s[host] == '/') return false;
  // The bytes are taken as unsigned: as signed chars, those from 0x80 up would be negative,
  // compare below ' ' and be refused as blanks. The test against ' ' also takes in CR, LF and the
  // other control bytes below it.
  for (unsigned char ch : s) {
    if (ch <= ' ' || ch == 0x7f) return false;
  }
  return true;
}

// A cookie name: an RFC 9110 token (RFC 6265, section 4.1.1).
bool IsCookieName(const std::string& s) {
  if (s.empty()) return false;
  // isalnum is defined only for unsigned char values and EOF, so a plain char, which may be
  // negative, must not reach it.
  for (unsigned char ch : s) {
    if (!isalnum(ch) && strchr("!#$%&'*+-.^_`|~", ch) == nullptr) return false;
  }
  return true;
}

// Keys a form-login route takes; the others describe answers its form does not give.
bool AppliesToFormLogin(std::string_view k) {
  // This lists what is allowed, not what is refused: a route key added later is rejected beside
  // form_login = true until it is entered here too.
  static const char* const kKeys[] = {"path",         "public",      "readers",    "set_cookies",
                                      "delay_ms",     "form_login",  "user_field", "password_field",
                                      "domain_field", "after_login", "form_action"};
  for (const char* key : kKeys) {
    if (k == key) return true;
  }
  return false;
}

// form_login itself is left out because it is the switch: listed here, form_login = false would be
// refused for needing form_login = true. Every key named here must also be in AppliesToFormLogin,
// or no route could use it.
bool IsFormKey(std::string_view k) {
  return k == "user_field" || k == "password_field" || k == "domain_field" || k == "after_login" ||
         k == "form_action";
}

// The form keys of a route, once every key is read: they need form_login = true, the route's
// other keys must apply to a form, and the inputs need names of their own.
bool CheckFormKeys(TomlReader& r, const toml::table& t, const std::string& at, const Route& route,
                   const std::vector<std::pair<std::string, const toml::node*>>& seen) {
  using sechttp::tools::JoinKey;
  // Only keys that were written are in `seen`, so defaults never trip these three checks. The
  // first offending key ends the loop and gives the error its position.
  for (const auto& [k, node] : seen) {
    if (!route.formLogin && IsFormKey(k)) {
      return r.Fail(node->source(), JoinKey(at, k), "needs form_login = true");
    }
    if (route.formLogin && !AppliesToFormLogin(k)) {
      return r.Fail(node->source(), JoinKey(at, k),
                    "does not apply to a form_login route (it answers with its form)");
    }
    // public = true is redundant but accepted, and a missing key passes as well; only a written
    // public = false contradicts the form. ReadRoute sets isPublic itself afterwards.
    if (route.formLogin && k == "public" && !route.isPublic) {
      return r.Fail(node->source(), JoinKey(at, k), "a form_login route is public");
    }
  }
  if (!route.formLogin) return true;
  // Pairs each TOML key with the name now in the route, which is the default when the key was not
  // written, so defaults are compared as well.
  const std::pair<const char*, const std::string*> fields[] = {
      {"user_field", &route.form.userField},
      {"password_field", &route.form.passwordField},
      {"domain_field", &route.form.domainField}};
  // Each name is compared with the token's input and with the names before it, so each pair is
  // tested once and the later key gets the blame. With user_field and password_field both "login",
  // i = 1 meets j = 0 and password_field is reported as naming the same input as user_field.
  for (size_t i = 0; i < 3; ++i) {
    const std::string& name = *fields[i].second;
    // fieldName refuses an empty name in the file, so an empty one here is a default, as for a
    // form without a domain input.
    if (name.empty()) continue;
    std::string clash;
    // FormFields::Find returns the first field of a name, and the page puts the token first: a
    // user input of that name would be read back as the token.
    if (name == kFormTokenField) clash = std::string("the token's input, ") + kFormTokenField;
    for (size_t j = 0; j < i && clash.empty(); ++j) {
      if (name == *fields[j].second) clash = fields[j].first;
    }
    if (clash.empty()) continue;
    // Stays null when the clashing name is a default, since such a key was never read.
    const toml::node* where = nullptr;
    for (const auto& [k, node] : seen) {
      if (k == fields[i].first) where = node;
    }
    const std::string key = JoinKey(at, fields[i].first);
    const std::string why = "names the same input as " + clash;
    // A default that clashes has no position of its own: the route's is given.
    return r.Fail(where != nullptr ? where->source() : t.source(), key, why);
  }
  return true;
}

// Works in two stages. While ForEachKey runs, each key is stored and checked by itself; rules that
// tie several keys together wait until it has returned, because a key may be read before the one
// it depends on. On failure *route may be half filled, and ReadConfig then drops it.
bool ReadRoute(TomlReader& r, const toml::table& t, const std::string& at, Route* route) {
  int64_t n = 0;
  // Where login_redirect was, for the check that needs every key read first.
  const toml::node* loginRedirect = nullptr;
  // Every key read, for the form checks that need them all.
  std::vector<std::pair<std::string, const toml::node*>> seen;
  // Shared by the three input names. *out is written before the check, which does no harm because
  // a failure discards the route.
  auto fieldName = [&](const toml::node& v, const std::string& key, std::string* out) {
    if (!r.String(v, key, out)) return false;
    if (!IsFormFieldName(*out)) {
      return r.Fail(v.source(), key, "must be letters, digits and -_.:[] (at least one)");
    }
    return true;
  };
  auto read = [&](std::string_view k, const std::string& key, const toml::node& v) {
    // Recorded before any branch runs, so that CheckFormKeys sees every key handed over. The
    // pointers refer to nodes of the parsed document, which ParseConfigText keeps alive until
    // reading is done.
    seen.emplace_back(std::string(k), &v);
    if (k == "path") return r.String(v, key, &route->path);
    if (k == "form_login") return r.Bool(v, key, &route->formLogin);
    if (k == "user_field") return fieldName(v, key, &route->form.userField);
    if (k == "password_field") return fieldName(v, key, &route->form.passwordField);
    if (k == "domain_field") return fieldName(v, key, &route->form.domainField);
    if (k == "after_login") {
      if (!r.String(v, key, &route->form.afterLogin)) return false;
      // The value is sent as the Location of the 303 that follows a login, hence the same test as
      // for login_redirect.
      if (!IsLoginLocation(route->form.afterLogin)) {
        return r.Fail(v.source(), key, "must be a path starting with '/' or an http(s) URL");
      }
      return true;
    }
    if (k == "form_action") {
      if (!r.String(v, key, &route->form.action)) return false;
      // Stricter than after_login: a plain path is refused here. Without this key the page posts
      // to the route's own path.
      if (!IsAbsoluteHttpUrl(route->form.action)) {
        return r.Fail(v.source(), key, "must be an absolute http(s) URL without blanks");
      }
      return true;
    }
    if (k == "public") return r.Bool(v, key, &route->isPublic);
    if (k == "readers") return r.Strings(v, key, &route->readers);
    if (k == "needs_session") return r.Bool(v, key, &route->needsSession);
    if (k == "login_redirect") {
      // Kept for its position and as the sign that the key was written at all.
      loginRedirect = &v;
      if (!r.String(v, key, &route->loginRedirect)) return false;
      if (!IsLoginLocation(route->loginRedirect)) {
        return r.Fail(v.source(), key, "must be a path starting with '/' or an http(s) URL");
      }
      return true;
    }
    if (k == "login_redirect_next") return r.Bool(v, key, &route->loginRedirectNext);
    if (k == "denied_status") {
      // Integers are read as int64_t within bounds that fit the target type, so the narrowing
      // casts in this function lose nothing.
      if (!r.Integer(v, key, 200, 599, &n)) return false;
      route->denied.status = static_cast<int>(n);
      return true;
    }
    if (k == "denied_headers") {
      if (!r.Strings(v, key, &route->denied.headers)) return false;
      // Strings has just succeeded, so the node is an array and as_array is not null. Text i is
      // matched with element i, which lets the error point at the bad line itself and not at the
      // whole list.
      const toml::array& lines = *v.as_array();
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string name, value;
        // The parsed parts are dropped; only the verdict counts. Deny parses the lines again for
        // each answer and skips one that fails, so without this check a typo would show only as a
        // missing header.
        if (!ParseHeaderLine(route->denied.headers[i], &name, &value)) {
          return r.Fail(lines[i].source(), key,
                        "must be \"Name: value\" lines (a token name, no CR or LF)");
        }
      }
      return true;
    }
    if (k == "denied_body") return r.String(v, key, &route->denied.body);
    if (k == "ends_session") return r.Bool(v, key, &route->endsSession);
    if (k == "required_cookies") return r.Strings(v, key, &route->requiredCookies);
    if (k == "status") {
      if (!r.Integer(v, key, 100, 599, &n)) return false;
      route->status = static_cast<int>(n);
      return true;
    }
    if (k == "location") return r.String(v, key, &route->location);
    if (k == "set_cookies") return r.Strings(v, key, &route->setCookies);
    if (k == "starts_session") return r.Bool(v, key, &route->startsSession);
    if (k == "body") return r.String(v, key, &route->body);
    if (k == "content_type") return r.String(v, key, &route->contentType);
    if (k == "delay_ms") {
      if (!r.Integer(v, key, 0, 600000, &n)) return false;
      route->delayMs = static_cast<int>(n);
      return true;
    }
    if (k == "hostile") return ReadHostility(r, v, key, &route->hostile);
    // What the number means depends on the script: the length of one header value for huge-header,
    // the body size for slow-drip, and 1024 per header for many-headers, where 262144 gives 256
    // headers. never-ends does not use it.
    if (k == "hostile_bytes") {
      if (!r.Integer(v, key, 0, 64 * 1024 * 1024, &n)) return false;
      route->hostileBytes = static_cast<size_t>(n);
      return true;
    }
    // The wait before each single byte of a dripping body: hostile_bytes = 100 with drip_ms = 50
    // takes at least 5 seconds.
    if (k == "drip_ms") {
      if (!r.Integer(v, key, 1, 60000, &n)) return false;
      route->dripMs = static_cast<int>(n);
      return true;
    }
    return NotRead(r, key, v);
  };
  // A new route key needs a line here and a branch in `read`; with the line alone it ends in
  // NotRead.
  bool ok = r.ForEachKey(t, at,
                         {{"path", TomlKind::kString},
                          {"public", TomlKind::kBoolean},
                          {"readers", TomlKind::kStringArray},
                          {"needs_session", TomlKind::kBoolean},
                          {"login_redirect", TomlKind::kString},
                          {"login_redirect_next", TomlKind::kBoolean},
                          {"denied_status", TomlKind::kInteger},
                          {"denied_headers", TomlKind::kStringArray},
                          {"denied_body", TomlKind::kString},
                          {"required_cookies", TomlKind::kStringArray},
                          {"status", TomlKind::kInteger},
                          {"location", TomlKind::kString},
                          {"set_cookies", TomlKind::kStringArray},
                          {"starts_session", TomlKind::kBoolean},
                          {"ends_session", TomlKind::kBoolean},
                          {"body", TomlKind::kString},
                          {"content_type", TomlKind::kString},
                          {"delay_ms", TomlKind::kInteger},
                          {"hostile", TomlKind::kString},
                          {"hostile_bytes", TomlKind::kInteger},
                          {"drip_ms", TomlKind::kInteger},
                          {"form_login", TomlKind::kBoolean},
                          {"user_field", TomlKind::kString},
                          {"password_field", TomlKind::kString},
                          {"domain_field", TomlKind::kString},
                          {"after_login", TomlKind::kString},
                          {"form_action", TomlKind::kString}},
                         read);
  // The server looks routes up by the request's path, so a route without a leading '/' could not
  // be reached by an ordinary request.
  if (ok && (route->path.empty() || route->path[0] != '/')) {
    return r.Fail(t.source(), sechttp::tools::JoinKey(at, "path"),
                  "missing, or does not start with '/'");
  }
  // A route that needs no session never redirects to a login: the key would silently do
  // nothing, and the route would be more open than its author believed.
  if (ok && !CheckFormKeys(r, t, at, *route, seen)) return false;
  // Tested here because needs_session and public may be read after login_redirect. A form_login
  // route never gets this far with the key, since CheckFormKeys has refused it.
  if (ok && loginRedirect != nullptr && (!route->needsSession || route->isPublic)) {
    return r.Fail(loginRedirect->source(), sechttp::tools::JoinKey(at, "login_redirect"),
                  "needs needs_session = true on a route that is not public");
  }
  // Must come after CheckFormKeys, which has to see the value as written: set earlier, this would
  // hide a public = false.
  if (ok && route->formLogin) route->isPublic = true;
  return ok;
}

// Keys that are not in the file leave the defaults of Config in place. Users and routes are added
// in the order ForEachTable hands them over.
bool ReadConfig(TomlReader& r, const toml::table& root, Config* c) {
  int64_t n = 0;
  // Where the two cookie names were, for the check that needs both read.
  const toml::node* sessionCookie = nullptr;
  // Null means the key was not written, which decides below which of the two keys is blamed.
  const toml::node* preSession = nullptr;
  bool ok = r.ForEachKey(
      root, "",
      {{"port", TomlKind::kInteger},
       {"realm", TomlKind::kString},
       {"auth", TomlKind::kString},
       {"session_cookie", TomlKind::kString},
       {"pre_session_cookie", TomlKind::kString},
       {"session_ttl_ms", TomlKind::kInteger},
       {"user", TomlKind::kTableArray},
       {"route", TomlKind::kTableArray}},
      [&](std::string_view k, const std::string& key, const toml::node& v) {
        if (k == "port") {
          // The bounds are those of uint16_t, so the cast keeps the value. 0 asks for a free port.
          if (!r.Integer(v, key, 0, 65535, &n)) return false;
          c->port = static_cast<uint16_t>(n);
          return true;
        }
        if (k == "realm") return r.String(v, key, &c->realm);
        if (k == "session_cookie") {
          sessionCookie = &v;
          return r.String(v, key, &c->sessionCookie);
        }
        if (k == "pre_session_cookie") {
          preSession = &v;
          if (!r.String(v, key, &c->preSessionCookie)) return false;
          if (!IsCookieName(c->preSessionCookie)) {
            return r.Fail(v.source(), key, "must be a cookie name (an RFC 9110 token)");
          }
          return true;
        }
        // Read straight into the field, without n. 0 turns the lifetime off: Live then takes a
        // session of any age.
        if (k == "session_ttl_ms") return r.Integer(v, key, 0, kMaxSessionTtlMs, &c->sessionTtlMs);
        if (k == "auth") {
          std::string s;
          if (!r.String(v, key, &s)) return false;
          if (s == "basic") {
            c->auth = AuthScheme::kBasic;
          } else if (s == "digest") {
            c->auth = AuthScheme::kDigest;
          } else if (s == "both") {
            c->auth = AuthScheme::kBoth;
          } else {
            return r.Fail(v.source(), key, "must be basic, digest or both");
          }
          return true;
        }
        if (k == "user") {
          return r.ForEachTable(v, key, [&](const toml::table& t, const std::string& at) {
            User u;
            // The user is built apart and added only when complete, so a refused table leaves no
            // partial entry in the list.
            if (!ReadUser(r, t, at, &u)) return false;
            c->users.push_back(std::move(u));
            return true;
          });
        }
        if (k == "route") {
          return r.ForEachTable(v, key, [&](const toml::table& t, const std::string& at) {
            Route route;
            if (!ReadRoute(r, t, at, &route)) return false;
            // Two routes with the same path are both kept here; the server files them by path, and
            // the later one replaces the earlier.
            c->routes.push_back(std::move(route));
            return true;
          });
        }
        return NotRead(r, key, v);
      });
  // One cookie for both would let a login form's page replace the session it should renew.
  if (ok && c->preSessionCookie == c->sessionCookie) {
    // Relies on Config's two default names being different: equal names then mean that at least
    // one key was written, and `where` is not null. If both were written, pre_session_cookie is
    // blamed.
    const toml::node* where = preSession != nullptr ? preSession : sessionCookie;
    return r.Fail(where->source(), preSession != nullptr ? "pre_session_cookie" : "session_cookie",
                  "the session cookie and the login form's pre-session cookie need two names");
  }
  return ok;
}

}  // namespace

// Reads into a Config of its own and moves it out only at the end, so on failure *config is
// untouched and *error holds the message.
bool ParseConfigText(const std::string& text, const std::string& sourceName, Config* config,
                     std::string* error) {
  sechttp::tools::TomlError e;
  // Owns every node the readers point to, so it has to outlive ReadConfig.
  toml::table root;
  if (!sechttp::tools::ParseToml(text, sourceName, &root, &e)) {
    *error = e.ToString();
    return false;
  }
  // The reader is given e, which is where a refusal anywhere in ReadConfig is picked up below.
  TomlReader r(sourceName, &e);
  Config c;
  if (!ReadConfig(r, root, &c)) {
    *error = e.ToString();
    return false;
  }
  *config = std::move(c);
  return true;
}

// Handles only a file that cannot be read; everything about its content is left to
// ParseConfigText, with the path as the source name. *config changes only on success here too.
bool LoadConfigFile(const std::string& path, Config* config, std::string* error) {
  sechttp::tools::TomlError e;
  std::string text;
  if (!sechttp::tools::ReadTomlFile(path, &text, &e)) {
    *error = e.ToString();
    return false;
  }
  return ParseConfigText(text, path, config, error);
}

}  // namespace sechttp::reposerver
