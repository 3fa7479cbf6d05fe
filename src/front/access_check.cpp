/*
 * Decides where the user's password may go and what the answers to an access test mean. Both rest
 * on SplitUrl, which brings URLs to one spelling so that origins can be compared as plain texts.
 * NewCertSession gathers the repository's origins from the login URL, the cookie URLs, the policy
 * and the login form, and the session's methods answer from that list. A ResponseJudge serves one
 * document: Observe takes its responses in the order they arrive and may stop the test, then
 * Finish merges what was seen with the client's result into a Decision. A URL that does not split
 * gets no credentials.
 */
#include "front/access_check.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <new>

// A host that keeps no repository policy need not offer this service: imported weakly, its
// address is null then.
#pragma weak QgwHttpReposGetPolicy

namespace sechttp {
namespace {

// ASCII letters only, so the result does not depend on the process locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes above 0x7f fail as well, so an internationalised name passes only in its ASCII form.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// The dot admits an embedded IPv4 tail such as ::ffff:10.0.0.1. Only the characters are checked,
// not the grammar of the address.
bool IsHexOrColon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

bool StartsWith(const char* s, const char* prefix) {
  return strncmp(s, prefix, strlen(prefix)) == 0;
}

// A header line "Name: value" of `block` named `name` (any letter case) whose value contains
// `value` (null or empty: any value).
bool HasHeader(const char* block, const char* name, const char* value) {
  if (block == nullptr || name == nullptr || name[0] == '\0') return false;
  size_t nlen = strlen(name);
  const char* line = block;
  while (*line != '\0') {
    // The last line may lack its newline. A carriage return before the newline stays part of the
    // value, which does no harm to a substring search.
    const char* end = strchr(line, '\n');
    size_t len = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    // len > nlen keeps line[nlen] inside this line, and the colon test keeps the name "Set" from
    // matching "Set-Cookie".
    if (len > nlen && strncasecmp(line, name, nlen) == 0 && line[nlen] == ':') {
      if (value == nullptr || value[0] == '\0') return true;
      // The copy confines the search to this line. With name "X-Auth" and line "X-Auth: denied",
      // nlen is 6 and len is 14, so v gets the 7 characters " denied". The value is compared with
      // letter case, unlike the name; on a mismatch the scan goes on, so a repeated header gets
      // another chance.
      std::string v(line + nlen + 1, len - nlen - 1);
      if (v.find(value) != std::string::npos) return true;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}

// Works on n counted bytes, so the body needs no terminator and may contain zero bytes. Letter
// case counts.
bool BodyHas(const unsigned char* body, uint32_t n, const char* text) {
  if (body == nullptr || text == nullptr || text[0] == '\0') return false;
  return memmem(body, n, text, strlen(text)) != nullptr;
}

}  // namespace

bool SplitUrl(const char* url, UrlParts* out) {
  if (url == nullptr) return false;
  const char* p = url;
  bool https;
  if (strncasecmp(p, "https://", 8) == 0) {
    https = true;
    p += 8;
  } else if (strncasecmp(p, "http://", 7) == 0) {
    https = false;
    p += 7;
  } else {
    return false;
  }
  // One pass over the rest: where the authority and the path end, and no character that
  // different URL parsers read differently (blanks, control characters, backslashes). Every
  // URL of a result list passes here more than once.
  const char* authEnd = nullptr;
  const char* pathEnd = nullptr;
  const char* q = p;
  for (;; ++q) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and fail the c <= ' ' test;
    // they are allowed in the path, though not in the host.
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '\0') break;
    if (c <= ' ' || c == 0x7f || c == '\\') return false;
    if (c == '/' || c == '?' || c == '#') {
      if (authEnd == nullptr) authEnd = q;
      if (pathEnd == nullptr && c != '/') pathEnd = q;
    }
  }
  if (authEnd == nullptr) authEnd = q;
  if (pathEnd == nullptr) pathEnd = q;

  const char* hostBegin;
  const char* hostEnd;
  q = p;
  bool literal = q < authEnd && *q == '[';
  if (literal) {
    // The search stops at authEnd, so a ']' further on in the path cannot close the address.
    const char* close = static_cast<const char*>(memchr(q, ']', static_cast<size_t>(authEnd - q)));
    if (close == nullptr || close == q + 1) return false;
    for (const char* h = q + 1; h < close; ++h) {
      if (!IsHexOrColon(*h)) return false;
    }
    hostBegin = q + 1;
    hostEnd = close;
    q = close + 1;
  } else {
    hostBegin = q;
    while (q < authEnd && *q != ':') {
      if (!IsHostChar(*q)) return false;  // '@', '%' and anything else outside a host name
      ++q;
    }
    hostEnd = q;
    if (hostBegin == hostEnd) return false;
  }
  unsigned long port = https ? 443 : 80;
  if (q < authEnd) {
    // Matters after a bracketed address, as in "[::1]x"; the host name loop stops only at a ':' or
    // at authEnd.
    if (*q != ':') return false;
    ++q;
    // Refuses "host:" with no digits. The limit of five digits also bounds the sum below to 99999,
    // so it cannot overflow before the range check.
    if (q == authEnd || authEnd - q > 5) return false;
    port = 0;
    for (; q < authEnd; ++q) {
      if (*q < '0' || *q > '9') return false;
      port = port * 10 + static_cast<unsigned long>(*q - '0');
    }
    if (port == 0 || port > 65535) return false;
  }
  char portText[8];
  // to_chars writes no terminator, so the digits are later appended as the range from portText to
  // portEnd.
  char* portEnd = std::to_chars(portText, portText + sizeof portText, port).ptr;
  out->https = https;
  std::string& host = out->host;
  size_t hostLen = static_cast<size_t>(hostEnd - hostBegin);
  if (literal) {
    host.assign(1, '[');
    host.append(hostBegin, hostLen);
    host.push_back(']');
  } else {
    host.assign(hostBegin, hostLen);
  }
  for (char& c : host) c = Lower(c);
  std::string& origin = out->origin;
  origin.assign(https ? "https://" : "http://");
  origin.append(host);
  origin.push_back(':');
  origin.append(portText, portEnd);
  if (pathEnd > authEnd) {
    // The path is taken as it stands: letter case, percent escapes and dot segments are kept, so
    // later path comparisons are exact.
    out->path.assign(authEnd, static_cast<size_t>(pathEnd - authEnd));
  } else {
    out->path.assign("/");
  }
  return true;
}

}  // namespace sechttp

using sechttp::SplitUrl;
using sechttp::UrlParts;

bool HttpCertSession::IsRepositoryOrigin(const UrlParts& url) const {
  bool listed = false;
  for (const UrlParts& o : origins) {
    if (o.origin == url.origin) listed = true;
    // A host the repository reaches over HTTPS never gets a password over plain HTTP.
    if (!url.https && o.https && o.host == url.host) return false;
  }
  return listed;
}

bool HttpCertSession::OffersCredentialsTo(const char* url) const {
  if (repos == nullptr) return false;
  // Asked before nearly every request of a check: the thread's parts keep their capacity from
  // one URL to the next instead of allocating three texts each time.
  thread_local UrlParts parts;
  try {
    // A successful split overwrites all of `parts` and a failed one skips the lookup, so nothing
    // left from the previous URL is ever compared.
    return SplitUrl(url, &parts) && IsRepositoryOrigin(parts);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Wider than OffersCredentialsTo: a form may also post to an action origin listed in its
// configuration.
bool HttpCertSession::PostsFormTo(const char* url) const {
  const QgwHttpFormLogin* form = FormLogin();
  if (repos == nullptr || form == nullptr) return false;
  UrlParts parts;
  try {
    if (!SplitUrl(url, &parts)) return false;
    if (IsRepositoryOrigin(parts)) return true;
    for (int32_t i = 0; form->actionOrigins != nullptr && i < form->numActionOrigins; ++i) {
      UrlParts listed;
      // Only the origin of a listed entry counts; its path is ignored. An entry that does not
      // split is passed over.
      if (SplitUrl(form->actionOrigins[i], &listed) && listed.origin == parts.origin) return true;
    }
  } catch (const std::bad_alloc&) {
  }
  // Running out of memory also ends here, so the answer is then no.
  return false;
}

bool HttpCertSession::IsLoginPage(const UrlParts& to) const {
  for (const UrlParts* page : {&login, &formPage}) {
    if (!page->origin.empty() && to.origin == page->origin && to.path == page->path) return true;
  }
  return false;
}

namespace sechttp {

HttpCertSession* NewCertSession(QgwHttpReposAppData* repos, bool cookiesFromCredential) noexcept {
  HttpCertSession* s = new (std::nothrow) HttpCertSession();
  if (s == nullptr) return nullptr;
  try {
    s->repos = repos;
    s->cookiesFromCredential = cookiesFromCredential;
    if (repos != nullptr) {
      // Set before the steps below because the origins loop and FormLogin both read it. The
      // address test is needed as calling an absent weak function would jump to null.
      if (&QgwHttpReposGetPolicy != nullptr) s->policy = QgwHttpReposGetPolicy(repos);
      UrlParts parts;
      // A login URL that does not split leaves `login` empty, which IsLoginPage takes as no login
      // page. The same holds for formPage below.
      if (SplitUrl(repos->loginUrl, &parts)) {
        s->login = parts;
        s->origins.push_back(parts);
      }
      for (int32_t i = 0; repos->cookieUrls != nullptr && i < repos->numCookieUrls; ++i) {
        // Entries that do not split are left out. Duplicates may enter the list; they do not
        // change what IsRepositoryOrigin answers.
        if (SplitUrl(repos->cookieUrls[i], &parts)) s->origins.push_back(parts);
      }
      const QgwHttpReposPolicy* p = s->policy;
      for (int32_t i = 0; p != nullptr && p->origins != nullptr && i < p->numOrigins; ++i) {
        if (SplitUrl(p->origins[i], &parts)) s->origins.push_back(parts);
      }
      // The form's page and its success page are the repository's own: the session's cookies
      // travel there.
      if (const QgwHttpFormLogin* form = s->FormLogin()) {
        if (SplitUrl(form->formUrl, &parts)) {
          s->formPage = parts;
          s->origins.push_back(parts);
        }
        if (form->successUrl != nullptr && SplitUrl(form->successUrl, &parts)) {
          s->origins.push_back(parts);
        }
      }
    }
    return s;
  } catch (const std::bad_alloc&) {
    // The function is noexcept, so a failed allocation must end here; the half-filled session is
    // released and the caller sees only null.
    delete s;
    return nullptr;
  }
}

void DeleteCertSession(HttpCertSession* session) noexcept { delete session; }

// Reads reason, rule and status, so these must be final before the call. Fixed texts share the
// print at the end; the three reasons that carry a number print their own and return.
void Decision::WriteReasonText() {
  const char* fixed = nullptr;
  switch (reason) {
    case kReasonVisible:
      fixed = "visible";
      break;
    case kReasonRefused:
      fixed = "refused after credentials";
      break;
    case kReasonForbidden:
      fixed = "forbidden";
      break;
    case kReasonLoginPage:
      fixed = "login page";
      break;
    case kReasonOffOrigin:
      fixed = "off-origin redirect";
      break;
    case kReasonNoCredentials:
      fixed = "no credentials offered";
      break;
    case kReasonNotFound:
      fixed = "not found";
      break;
    case kReasonTimeout:
      fixed = "time-out";
      break;
    case kReasonConnect:
      fixed = "connection failed";
      break;
    case kReasonTls:
      fixed = "TLS failure";
      break;
    case kReasonRedirectLoop:
      fixed = "redirect loop";
      break;
    case kReasonProtocol:
      fixed = "protocol error";
      break;
    case kReasonProxy:
      fixed = "proxy refused";
      break;
    case kReasonBadUrl:
      fixed = "bad URL";
      break;
    case kReasonNoMemory:
      fixed = "out of memory";
      break;
    case kReasonSessionEnded:
      fixed = "session ended";
      break;
    case kReasonRenewalFailed:
      fixed = "session renewal failed";
      break;
    case kReasonCachedVisible:
      fixed = "visible (cached)";
      break;
    case kReasonCachedDenied:
      fixed = "denied (cached)";
      break;
    case kReasonCheckBudget:
      fixed = "check budget ran out";
      break;
    case kReasonFormNotFound:
      fixed = "login form not found";
      break;
    case kReasonFormField:
      fixed = "login form field not found";
      break;
    case kReasonFormRefused:
      fixed = "login form refused";
      break;
    case kReasonFormCheckFailed:
      fixed = "login check failed";
      break;
    case kReasonFormAction:
      fixed = "login form action refused";
      break;
    case kReasonDenyRule:
      // The number is the rule's index in the policy's array, counted from 0.
      snprintf(reasonText, sizeof reasonText, "deny rule %d", rule);
      return;
    case kReasonStatus:
      snprintf(reasonText, sizeof reasonText, "status %d", status);
      return;
    case kReasonServerError:
      snprintf(reasonText, sizeof reasonText, "server error %d", status);
      return;
    default:
      fixed = "transport failure";
      break;
  }
  snprintf(reasonText, sizeof reasonText, "%s", fixed);
}

// An unknown verdict, such as a time-out, is never definite, while a plain 403 is.
bool Decision::Definite() const {
  if (verdict == kDecisionVisible || verdict == kDecisionNotFound) return true;
  // A denial the login state caused says nothing of the document itself.
  return verdict == kDecisionDenied && !MetLoginPage() && reason != kReasonSessionEnded &&
         reason != kReasonRenewalFailed && reason != kReasonCachedDenied;
}

const char* Decision::VerdictText() const {
  switch (verdict) {
    case kDecisionVisible:
      return "visible";
    case kDecisionDenied:
      return "denied";
    case kDecisionNotFound:
      return "not found";
    default:
      return "unknown";
  }
}

// The two text pointers lead into this object, so a result taken from a temporary or from a
// Decision changed later does not keep its texts.
QSecDecision Decision::ToHost() const {
  QSecDecision d;
  memset(&d, 0, sizeof d);
  d.verdict = verdict;
  d.reason = reason;
  d.status = status;
  d.rule = rule;
  d.elapsedMs = elapsedMs;
  // Counts the responses observed, not the requests sent.
  d.requests = responses;
  d.reasonText = reasonText;
  d.finalUrl = finalUrl;
  return d;
}

namespace {

// The origin and path of `parts` into `out`, cut to `size` bytes with its terminator.
void RedactParts(const UrlParts& parts, char* out, size_t size) {
  // Path parameters after ';' may carry a session token, as a query may.
  size_t cut = parts.path.find(';');
  // The precision ends the path at the first ';', dropping later segments too: "/a;s=1/b" is shown
  // as "/a".
  snprintf(out, size, "%s%.*s", parts.origin.c_str(),
           static_cast<int>(cut == std::string::npos ? parts.path.size() : cut),
           parts.path.c_str());
}

}  // namespace

void RedactUrl(const char* url, char* out, size_t size) {
  if (size == 0) return;
  UrlParts parts;
  bool ok = false;
  try {
    ok = SplitUrl(url, &parts);
  } catch (const std::bad_alloc&) {
  }
  // A URL with user information lands here, as SplitUrl refuses the '@', so neither name nor
  // password is printed. Running out of memory gives the same text.
  if (!ok) {
    snprintf(out, size, "%s", "(not a URL)");
    return;
  }
  RedactParts(parts, out, size);
}

ResponseJudge::ResponseJudge(const HttpCertSession* session, const char* documentUrl,
                             bool watchOnly)
    : session_(session),
      watchOnly_(watchOnly),
      documentUrl_(documentUrl != nullptr ? documentUrl : "") {
  documentOk_ = SplitUrl(documentUrl, &document_);
  const QgwHttpReposPolicy* p = session_ != nullptr ? session_->policy : nullptr;
  // Stays 0 unless a body rule covers this document. A watch-only judge never applies rules, so it
  // asks for no body.
  for (int32_t i = 0; !watchOnly_ && p != nullptr && p->rules != nullptr && i < p->numRules; ++i) {
    if (p->rules[i].kind == kDenyRuleBody && RuleCovers(p->rules[i]))
      bodyBytes_ = kDenyRuleBodyBytes;
  }
}

bool ResponseJudge::DocumentAtRepository() const {
  return documentOk_ && session_ != nullptr && session_->repos != nullptr &&
         session_->IsRepositoryOrigin(document_);
}

// The prefix is compared with the document's URL as given, not with the URL a redirect led to, so
// the same rules apply along the whole chain.
bool ResponseJudge::RuleCovers(const QgwHttpDenyRule& rule) const {
  return rule.urlPrefix == nullptr || rule.urlPrefix[0] == '\0' ||
         StartsWith(documentUrl_, rule.urlPrefix);
}

// Records the decision that Finish will hand out. Observe returns early once stopped_ is set, so
// the first decision stands. `rule` is -1 when no deny rule was involved.
bool ResponseJudge::Stop(int verdict, int reason, int rule, bool login) {
  decided_.Set(verdict, reason);
  decided_.rule = rule;
  decided_.loginRule = login;
  stopped_ = true;
  return true;
}

int ResponseJudge::Observe(const HttpResponseView& r) {
  // Counted and recorded even when only watching or already stopped, because Finish reports these
  // values in each case.
  ++responses_;
  lastStatus_ = r.status;
  // Most responses are the document's own: nothing to copy then.
  const char* url = r.url != nullptr ? r.url : "";
  // Cleared again when a chain comes back to the document. A null URL also leaves lastUrl_ empty
  // and so counts as the document's own.
  if (strcmp(url, documentUrl_) == 0) {
    lastUrl_.clear();
  } else {
    lastUrl_ = url;
  }
  if (watchOnly_ || stopped_) return kHttpResponseGoOn;
  const QgwHttpReposPolicy* p = session_ != nullptr ? session_->policy : nullptr;
  int32_t numRules = p != nullptr && p->rules != nullptr ? p->numRules : 0;

  // Status rules come first, so the policy can turn a status into a denial before the redirect
  // handling or Finish reads it, for example a 302 or a 503.
  for (int32_t i = 0; i < numRules; ++i) {
    const QgwHttpDenyRule& rule = p->rules[i];
    if (rule.kind != kDenyRuleStatus || !RuleCovers(rule)) continue;
    for (int32_t k = 0; rule.statuses != nullptr && k < rule.numStatuses; ++k) {
      if (rule.statuses[k] == r.status) {
        Stop(kDecisionDenied, kReasonDenyRule, i, false);
        return kHttpResponseStop;
      }
    }
  }

  // The location must already be an absolute URL: a relative one does not split and ends the test
  // as unknown. A 3xx without a location passes on, and the client's result decides.
  if (r.status >= 300 && r.status <= 399 && r.location != nullptr) {
    UrlParts to;
    // A Location that cannot be read alike by every parser leads nowhere certain.
    if (!SplitUrl(r.location, &to)) {
      Stop(kDecisionUnknown, kReasonRedirectLoop, -1, false);
      return kHttpResponseStop;
    }
    // Must precede the origin test: the login page normally lies on a repository origin and would
    // pass there as an ordinary redirect.
    if (session_ != nullptr && session_->IsLoginPage(to)) {
      Stop(kDecisionDenied, kReasonLoginPage, -1, false);
      return kHttpResponseStop;
    }
    for (int32_t i = 0; i < numRules; ++i) {
      const QgwHttpDenyRule& rule = p->rules[i];
      if (rule.kind != kDenyRuleRedirect || !RuleCovers(rule) || rule.text == nullptr) continue;
      if (strncmp(r.location, rule.text, strlen(rule.text)) == 0) {
        Stop(kDecisionDenied, kReasonDenyRule, i, rule.isLogin != 0);
        return kHttpResponseStop;
      }
    }
    bool home = documentOk_ && to.origin == document_.origin;
    if (!home && (session_ == nullptr || !session_->IsRepositoryOrigin(to))) {
      Stop(kDecisionDenied, kReasonOffOrigin, -1, false);
      return kHttpResponseStop;
    }
    return kHttpResponseGoOn;
  }

  if (r.status >= 200 && r.status <= 299) {
    // The first matching rule in policy order gives the reported index. A header or body rule with
    // an empty text matches nothing, while a header rule with an empty value matches on the
    // header's presence alone.
    for (int32_t i = 0; i < numRules; ++i) {
      const QgwHttpDenyRule& rule = p->rules[i];
      if (!RuleCovers(rule)) continue;
      bool hit = (rule.kind == kDenyRuleHeader && HasHeader(r.headers, rule.text, rule.value)) ||
                 (rule.kind == kDenyRuleBody && BodyHas(r.body, r.bodyLength, rule.text));
      if (hit) {
        Stop(kDecisionDenied, kReasonDenyRule, i, false);
        return kHttpResponseStop;
      }
    }
  }
  return kHttpResponseGoOn;
}

void ResponseJudge::Finish(HttpError err, Decision* out) {
  // A decision made in Observe outranks `err`, which may merely reflect the stopped transfer. The
  // copy replaces the whole of *out, elapsedMs included, so the caller has to set that after
  // Finish.
  if (stopped_) {
    *out = decided_;
  } else {
    // Cleared because `out` may still hold an earlier decision, and a leftover loginRule could
    // make MetLoginPage true.
    out->rule = -1;
    out->loginRule = false;
    switch (err) {
      case kHttpOk:
        out->Set(kDecisionVisible, kReasonVisible);
        break;
      case kHttpErrRefused:
      case kHttpErrStatus: {
        int s = lastStatus_;
        if (s == 403) {
          // Reported as forbidden whether or not credentials were offered.
          out->Set(kDecisionDenied, kReasonForbidden);
        } else if (s == 401 || (s == 0 && err == kHttpErrRefused)) {
          // The client sends the user's credentials only to the document's own origin, and the
          // module offers them only to the repository's.
          const char* at = lastUrl_.empty() ? documentUrl_ : lastUrl_.c_str();
          UrlParts where;
          bool offered =
              DocumentAtRepository() && SplitUrl(at, &where) && where.origin == document_.origin;
          out->Set(kDecisionDenied, offered ? kReasonRefused : kReasonNoCredentials);
        } else if (s >= 500 && s <= 599) {
          out->Set(kDecisionUnknown, kReasonServerError);
        } else if (s == 408 || s == 429 || s < 400 || s > 499) {
          // Come back later, or a status that grants and refuses nothing.
          out->Set(kDecisionUnknown, kReasonStatus);
        } else {
          out->Set(kDecisionDenied, kReasonStatus);
        }
        break;
      }
      case kHttpErrNotFound:
        out->Set(kDecisionNotFound, kReasonNotFound);
        break;
      case kHttpErrTimeout:
        out->Set(kDecisionUnknown, kReasonTimeout);
        break;
      case kHttpErrConnect:
        out->Set(kDecisionUnknown, kReasonConnect);
        break;
      case kHttpErrTls:
        out->Set(kDecisionUnknown, kReasonTls);
        break;
      case kHttpErrProtocol:
        out->Set(kDecisionUnknown, kReasonProtocol);
        break;
      case kHttpErrRedirect:
        out->Set(kDecisionUnknown, kReasonRedirectLoop);
        break;
      case kHttpErrProxy:
        out->Set(kDecisionUnknown, kReasonProxy);
        break;
      case kHttpErrBadUrl:
      case kHttpErrBadArgument:
        out->Set(kDecisionUnknown, kReasonBadUrl);
        break;
      case kHttpErrNoMemory:
        out->Set(kDecisionUnknown, kReasonNoMemory);
        break;
      default:
        out->Set(kDecisionUnknown, kReasonTransport);
        break;
    }
  }
  // Set for both branches, since decided_ carries neither value, and before WriteReasonText, which
  // prints the status.
  out->status = lastStatus_;
  out->responses = responses_;
  if (documentOk_ && lastUrl_.empty()) {
    // Most tests end where they began: the document's parts are split already.
    RedactParts(document_, out->finalUrl, sizeof out->finalUrl);
  } else {
    // lastUrl_ is empty here only when the document's URL did not split; the text then becomes
    // "(not a URL)".
    RedactUrl(lastUrl_.empty() ? documentUrl_ : lastUrl_.c_str(), out->finalUrl,
              sizeof out->finalUrl);
  }
  out->WriteReasonText();
}

}  // namespace sechttp
