// The login page, the POST's fields and the token store. The page is a plain HTML form as a
// site's sign-in page has it: the hidden token first, then the user (and domain) and password
// inputs, so that a client must find its inputs by name, not by position. A token is bound to a
// pre-session cookie rather than stored in the cookie itself: a client that keeps only the
// page's token, or only the cookie, cannot post.
#include "reposerver/login_form.h"

#include <ctype.h>
#include <string.h>

namespace sechttp::reposerver {
namespace {

// Clears a text the client sent before its memory goes back to the heap (a password among
// them); explicit_bzero is not dropped as a dead store.
void Wipe(std::string* s) {
  if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
  s->clear();
}

}  // namespace

bool IsFormFieldName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    if (!isalnum(ch) && strchr("-_.:[]", ch) == nullptr) return false;
  }
  return true;
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

std::string RenderFormPage(const FormPageSpec& spec) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign in</title></head>\n"
      "<body>\n<h1>Sign in</h1>\n";
  if (spec.failed) page += "<p class=\"error\">" + HtmlEscape(kFormRefusedText) + "</p>\n";
  page += "<form method=\"post\" action=\"" + HtmlEscape(spec.action) + "\">\n";
  page += "<input type=\"hidden\" name=\"" + std::string(kFormTokenField) + "\" value=\"" +
          HtmlEscape(spec.token) + "\">\n";
  page += "<label>User name <input type=\"text\" name=\"" + HtmlEscape(spec.userField) +
          "\" autocomplete=\"username\"></label>\n";
  if (!spec.domainField.empty()) {
    page += "<label>Domain <input type=\"text\" name=\"" + HtmlEscape(spec.domainField) +
            "\"></label>\n";
  }
  page += "<label>Password <input type=\"password\" name=\"" + HtmlEscape(spec.passwordField) +
          "\" autocomplete=\"current-password\"></label>\n";
  page += "<input type=\"submit\" value=\"Sign in\">\n</form>\n</body></html>\n";
  return page;
}

FormFields::~FormFields() {
  for (auto& field : fields_) Wipe(&field.second);
}

void FormFields::Add(const char* key, const char* data, uint64_t offset, size_t size) {
  if (offset == 0 || fields_.empty()) fields_.emplace_back(key != nullptr ? key : "", "");
  std::string& value = fields_.back().second;
  if (data == nullptr || size == 0) return;
  // Growing by a copy, never in place: a reallocation would leave the old bytes behind unwiped.
  if (value.size() + size > value.capacity()) {
    std::string grown;
    grown.reserve(2 * (value.size() + size));
    grown = value;
    Wipe(&value);
    value.swap(grown);
  }
  value.append(data, size);
}

const std::string* FormFields::Find(const std::string& name) const {
  for (const auto& field : fields_) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

FormTokens::FormTokens(size_t maxTokens) : max_(maxTokens > 0 ? maxTokens : 1) {}

std::string FormTokens::RandomId() {
  static_assert(kFormRandomBytes % 4 == 0, "drawn 32 bits at a time");
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (size_t i = 0; i < kFormRandomBytes; i += 4) {
    uint32_t r = random_();
    for (int k = 0; k < 8; ++k) id.push_back(kHex[(r >> (4 * k)) & 0xF]);
  }
  return id;
}

std::string FormTokens::PreSession(const std::vector<std::string>& sent, bool* made) {
  *made = false;
  for (const std::string& id : sent) {
    if (preSessions_.count(id) != 0) return id;
  }
  std::string id;
  do {
    id = RandomId();
  } while (preSessions_.count(id) != 0);
  preSessions_.insert(id);
  preSessionOrder_.push_back(id);
  while (preSessionOrder_.size() > max_) {
    preSessions_.erase(preSessionOrder_.front());
    preSessionOrder_.pop_front();
  }
  *made = true;
  return id;
}

std::string FormTokens::Issue(const std::string& preSession) {
  // A token never repeats a live one: a repeat would let one client's page open another's POST.
  std::string token;
  do {
    token = RandomId();
  } while (tokens_.count(token) != 0);
  tokens_[token] = preSession;
  tokenOrder_.push_back(token);
  while (tokenOrder_.size() > max_) {
    tokens_.erase(tokenOrder_.front());
    tokenOrder_.pop_front();
  }
  return token;
}

bool FormTokens::Spend(const std::string& token, const std::vector<std::string>& preSessions) {
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return false;
  bool bound = false;
  for (const std::string& id : preSessions) bound = bound || id == it->second;
  tokens_.erase(it);
  return bound;
}

}  // namespace sechttp::reposerver
