// The server description in TOML (toml++). Every key is checked: an unknown key, a wrong type
// or a bad value is refused with the file, the line and the key named, so that a typo never
// silently gives a server with other permissions than intended.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <toml++/toml.h>

#include <functional>
#include <sstream>

#include "reposerver/repo_server.h"

namespace sechttp::reposerver {
namespace {

class Reader {
 public:
  Reader(std::string source, std::string* error) : source_(std::move(source)), error_(error) {}

  bool Fail(const toml::source_region& where, const std::string& key, const std::string& what) {
    std::ostringstream os;
    os << source_ << ":" << where.begin.line << ": " << key << ": " << what;
    *error_ = os.str();
    return false;
  }

  // Walks the keys of `table`, handing each to `field`, which answers false (after Fail) for a
  // bad value, or sets *known to false for a key it does not know.
  bool Keys(const toml::table& table, const std::string& prefix,
            const std::function<bool(const std::string&, const toml::node&, bool*)>& field) {
    for (auto&& [k, v] : table) {
      std::string key = prefix + std::string(k.str());
      bool known = true;
      if (!field(std::string(k.str()), v, &known)) return false;
      if (!known) return Fail(k.source(), key, "unknown key");
    }
    return true;
  }

  bool String(const toml::node& v, const std::string& key, std::string* out) {
    if (!v.is_string()) return Fail(v.source(), key, "must be a string");
    *out = *v.value<std::string>();
    return true;
  }

  bool Bool(const toml::node& v, const std::string& key, bool* out) {
    if (!v.is_boolean()) return Fail(v.source(), key, "must be true or false");
    *out = *v.value<bool>();
    return true;
  }

  bool Int(const toml::node& v, const std::string& key, int64_t lo, int64_t hi, int64_t* out) {
    if (!v.is_integer()) return Fail(v.source(), key, "must be an integer");
    int64_t n = *v.value<int64_t>();
    if (n < lo || n > hi) {
      return Fail(v.source(), key,
                  "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    }
    *out = n;
    return true;
  }

  bool Strings(const toml::node& v, const std::string& key, std::vector<std::string>* out) {
    const toml::array* a = v.as_array();
    if (a == nullptr) return Fail(v.source(), key, "must be an array of strings");
    out->clear();
    for (const toml::node& e : *a) {
      if (!e.is_string()) return Fail(e.source(), key, "must be an array of strings");
      out->push_back(*e.value<std::string>());
    }
    return true;
  }

  bool Tables(const toml::node& v, const std::string& key,
              const std::function<bool(const toml::table&, const std::string&)>& each) {
    const toml::array* a = v.as_array();
    if (a == nullptr) return Fail(v.source(), key, "must be an array of tables ([[" + key + "]])");
    size_t i = 0;
    for (const toml::node& e : *a) {
      const toml::table* t = e.as_table();
      std::string at = key + "[" + std::to_string(i++) + "].";
      if (t == nullptr) return Fail(e.source(), key, "must be an array of tables");
      if (!each(*t, at)) return false;
    }
    return true;
  }

  bool Hostility(const toml::node& v, const std::string& key, Hostile* out) {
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
    if (!String(v, key, &s)) return false;
    for (const auto& [name, h] : kNames) {
      if (s == name) {
        *out = h;
        return true;
      }
    }
    return Fail(v.source(), key,
                "must be one of none, endless-redirect, always-401, stale-loop, huge-header, "
                "many-headers, "
                "never-ends, slow-drip, bad-set-cookie");
  }

 private:
  std::string source_;
  std::string* error_;
};

bool ReadUser(Reader& r, const toml::table& t, const std::string& at, User* u) {
  bool ok = r.Keys(t, at, [&](const std::string& k, const toml::node& v, bool* known) {
    if (k == "name") return r.String(v, at + k, &u->name);
    if (k == "password") return r.String(v, at + k, &u->password);
    if (k == "domain") return r.String(v, at + k, &u->domain);
    if (k == "accept_domain_form") return r.Bool(v, at + k, &u->acceptDomainForm);
    *known = false;
    return true;
  });
  if (ok && u->name.empty()) return r.Fail(t.source(), at + "name", "missing or empty");
  return ok;
}

// A login page as a Location: a path or an absolute http(s) URL, on one header line.
bool IsLoginLocation(const std::string& s) {
  if (s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  return (s.size() > 0 && s[0] == '/') || s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

bool ReadRoute(Reader& r, const toml::table& t, const std::string& at, Route* route) {
  int64_t n = 0;
  // Where login_redirect was, for the check that needs every key read first.
  const toml::node* loginRedirect = nullptr;
  bool ok = r.Keys(t, at, [&](const std::string& k, const toml::node& v, bool* known) {
    if (k == "path") return r.String(v, at + k, &route->path);
    if (k == "public") return r.Bool(v, at + k, &route->isPublic);
    if (k == "readers") return r.Strings(v, at + k, &route->readers);
    if (k == "needs_session") return r.Bool(v, at + k, &route->needsSession);
    if (k == "login_redirect") {
      loginRedirect = &v;
      if (!r.String(v, at + k, &route->loginRedirect)) return false;
      if (!IsLoginLocation(route->loginRedirect)) {
        return r.Fail(v.source(), at + k, "must be a path starting with '/' or an http(s) URL");
      }
      return true;
    }
    if (k == "login_redirect_next") return r.Bool(v, at + k, &route->loginRedirectNext);
    if (k == "denied_status") {
      if (!r.Int(v, at + k, 200, 599, &n)) return false;
      route->denied.status = static_cast<int>(n);
      return true;
    }
    if (k == "denied_headers") {
      if (!r.Strings(v, at + k, &route->denied.headers)) return false;
      const toml::array& lines = *v.as_array();
      for (size_t i = 0; i < lines.size(); ++i) {
        std::string name, value;
        if (!ParseHeaderLine(route->denied.headers[i], &name, &value)) {
          return r.Fail(lines[i].source(), at + k,
                        "must be \"Name: value\" lines (a token name, no CR or LF)");
        }
      }
      return true;
    }
    if (k == "denied_body") return r.String(v, at + k, &route->denied.body);
    if (k == "ends_session") return r.Bool(v, at + k, &route->endsSession);
    if (k == "required_cookies") return r.Strings(v, at + k, &route->requiredCookies);
    if (k == "status") {
      if (!r.Int(v, at + k, 100, 599, &n)) return false;
      route->status = static_cast<int>(n);
      return true;
    }
    if (k == "location") return r.String(v, at + k, &route->location);
    if (k == "set_cookies") return r.Strings(v, at + k, &route->setCookies);
    if (k == "starts_session") return r.Bool(v, at + k, &route->startsSession);
    if (k == "body") return r.String(v, at + k, &route->body);
    if (k == "content_type") return r.String(v, at + k, &route->contentType);
    if (k == "delay_ms") {
      if (!r.Int(v, at + k, 0, 600000, &n)) return false;
      route->delayMs = static_cast<int>(n);
      return true;
    }
    if (k == "hostile") return r.Hostility(v, at + k, &route->hostile);
    if (k == "hostile_bytes") {
      if (!r.Int(v, at + k, 0, 64 * 1024 * 1024, &n)) return false;
      route->hostileBytes = static_cast<size_t>(n);
      return true;
    }
    if (k == "drip_ms") {
      if (!r.Int(v, at + k, 1, 60000, &n)) return false;
      route->dripMs = static_cast<int>(n);
      return true;
    }
    *known = false;
    return true;
  });
  if (ok && (route->path.empty() || route->path[0] != '/')) {
    return r.Fail(t.source(), at + "path", "missing, or does not start with '/'");
  }
  // A route that needs no session never redirects to a login: the key would silently do
  // nothing, and the route would be more open than its author believed.
  if (ok && loginRedirect != nullptr && (!route->needsSession || route->isPublic)) {
    return r.Fail(loginRedirect->source(), at + "login_redirect",
                  "needs needs_session = true on a route that is not public");
  }
  return ok;
}

}  // namespace

bool ParseConfigText(const std::string& text, const std::string& sourceName, Config* config,
                     std::string* error) {
  toml::table root;
  try {
    root = toml::parse(text, sourceName);
  } catch (const toml::parse_error& e) {
    std::ostringstream os;
    os << sourceName << ":" << e.source().begin.line << ": " << e.description();
    *error = os.str();
    return false;
  }
  Reader r(sourceName, error);
  Config c;
  int64_t n = 0;
  return r.Keys(root, "", [&](const std::string& k, const toml::node& v, bool* known) {
    if (k == "port") {
      if (!r.Int(v, k, 0, 65535, &n)) return false;
      c.port = static_cast<uint16_t>(n);
      return true;
    }
    if (k == "realm") return r.String(v, k, &c.realm);
    if (k == "session_cookie") return r.String(v, k, &c.sessionCookie);
    if (k == "session_ttl_ms") return r.Int(v, k, 0, kMaxSessionTtlMs, &c.sessionTtlMs);
    if (k == "auth") {
      std::string s;
      if (!r.String(v, k, &s)) return false;
      if (s == "basic") {
        c.auth = AuthScheme::kBasic;
      } else if (s == "digest") {
        c.auth = AuthScheme::kDigest;
      } else if (s == "both") {
        c.auth = AuthScheme::kBoth;
      } else {
        return r.Fail(v.source(), k, "must be basic, digest or both");
      }
      return true;
    }
    if (k == "user") {
      return r.Tables(v, k, [&](const toml::table& t, const std::string& at) {
        User u;
        if (!ReadUser(r, t, at, &u)) return false;
        c.users.push_back(std::move(u));
        return true;
      });
    }
    if (k == "route") {
      return r.Tables(v, k, [&](const toml::table& t, const std::string& at) {
        Route route;
        if (!ReadRoute(r, t, at, &route)) return false;
        c.routes.push_back(std::move(route));
        return true;
      });
    }
    *known = false;
    return true;
  }) && (*config = std::move(c), true);
}

bool LoadConfigFile(const std::string& path, Config* config, std::string* error) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": cannot open: " + strerror(errno);
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return ParseConfigText(text, path, config, error);
}

}  // namespace sechttp::reposerver
