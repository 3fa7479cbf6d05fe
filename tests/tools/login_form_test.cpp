// The repository server's login form unit: the token store's binding, single use and bound,
// the input names it accepts, the escaping of the page's attributes, and the fields of a body
// that arrives in pieces. The server's answers with them are in reposerver_test.cpp.
#include "reposerver/login_form.h"

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sechttp::reposerver {
namespace {

TEST(FormTokens, ATokenServesOnceAndOnlyWithItsPreSession) {
  FormTokens store;
  bool made = false;
  const std::string a = store.PreSession({}, &made);
  EXPECT_TRUE(made);
  const std::string b = store.PreSession({"not-ours"}, &made);
  EXPECT_TRUE(made);
  EXPECT_NE(a, b);
  EXPECT_EQ(store.PreSession({"not-ours", b, a}, &made), b);  // the first one of ours
  EXPECT_FALSE(made);

  const std::string ta = store.Issue(a);
  const std::string tb = store.Issue(b);
  EXPECT_EQ(ta.size(), 2 * kFormRandomBytes);
  EXPECT_EQ(ta.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(store.tokens(), 2u);
  EXPECT_FALSE(store.Spend(ta, {b}));      // another client's cookie: refused, and spent
  EXPECT_FALSE(store.Spend(ta, {a}));      // so its holder cannot use it afterwards
  EXPECT_TRUE(store.Spend(tb, {"x", b}));  // any of the request's cookies
  EXPECT_FALSE(store.Spend(tb, {b}));      // a replay
  EXPECT_FALSE(store.Spend("", {a}));
  EXPECT_EQ(store.tokens(), 0u);

  // Tokens of one pre-session are independent: two pages open in one browser both post.
  const std::string t1 = store.Issue(a);
  const std::string t2 = store.Issue(a);
  EXPECT_NE(t1, t2);
  EXPECT_TRUE(store.Spend(t2, {a}));
  EXPECT_TRUE(store.Spend(t1, {a}));
}

TEST(FormTokens, KeepsTheLastMaxTokensAndPreSessions) {
  constexpr size_t kMax = 8;
  FormTokens store(kMax);
  bool made = false;
  const std::string pre = store.PreSession({}, &made);
  // n: the first token is still good after n - 1 more.
  std::vector<std::string> tokens;
  for (size_t i = 0; i < kMax; ++i) tokens.push_back(store.Issue(pre));
  EXPECT_EQ(store.tokens(), kMax);
  EXPECT_TRUE(store.Spend(tokens[0], {pre}));
  // n + 1: the oldest issued goes, spent or not.
  FormTokens full(kMax);
  std::vector<std::string> more;
  for (size_t i = 0; i < kMax + 1; ++i) more.push_back(full.Issue(pre));
  EXPECT_EQ(full.tokens(), kMax);
  EXPECT_FALSE(full.Spend(more[0], {pre}));
  EXPECT_TRUE(full.Spend(more[1], {pre}));

  // Pre-sessions alike: the first is still known after n - 1 more, gone after n.
  FormTokens sessions(kMax);
  const std::string first = sessions.PreSession({}, &made);
  for (size_t i = 1; i < kMax; ++i) sessions.PreSession({}, &made);
  EXPECT_EQ(sessions.PreSession({first}, &made), first);
  EXPECT_FALSE(made);
  sessions.PreSession({}, &made);
  EXPECT_NE(sessions.PreSession({first}, &made), first);
  EXPECT_TRUE(made);
}

TEST(FormTokens, IdsAndTokensDoNotRepeat) {
  FormTokens store;
  std::set<std::string> seen;
  bool made = false;
  for (int i = 0; i < 500; ++i) {
    std::string pre = store.PreSession({}, &made);
    seen.insert(pre);
    seen.insert(store.Issue(pre));
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(IsFormFieldName, TakesTheNamesSitesUseAndRefusesNearMisses) {
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {
      {"username", true},  {"j_username", true}, {"user[login]", true}, {"ctl00:Login.x-1", true},
      {"U", true},         {"", false},          {"user name", false},  {"user\"", false},
      {"a<b", false},      {"a&b", false},       {"a=b", false},        {"a'b", false},
      {"\xc3\xa4", false}, {"tab\t", false},     {"a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsFormFieldName(c.name), c.ok);
  }
}

TEST(HtmlEscape, EscapesWhatEndsAnAttributeOrStartsMarkup) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain /path?x", "plain /path?x"},
      {"a&b", "a&amp;b"},
      {"\"quoted\"", "&quot;quoted&quot;"},
      {"it's", "it&#39;s"},
      {"<script>", "&lt;script&gt;"},
      {"&amp;", "&amp;amp;"},  // escaped again: the text is not markup
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HtmlEscape(c.in), c.out);
  }
}

TEST(RenderFormPage, HoldsTheInputsAndTheErrorOnlyWhenRefused) {
  FormPageSpec spec;
  spec.action = "https://h/p?a=1&b=\"2\"";
  spec.userField = "u";
  spec.passwordField = "p";
  spec.token = "0123";
  std::string page = RenderFormPage(spec);
  EXPECT_NE(page.find("<form method=\"post\" action=\"https://h/p?a=1&amp;b=&quot;2&quot;\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"csrf_token\" value=\"0123\">"),
            std::string::npos);
  EXPECT_NE(page.find("<input type=\"text\" name=\"u\""), std::string::npos);
  EXPECT_NE(page.find("<input type=\"password\" name=\"p\""), std::string::npos);
  EXPECT_EQ(page.find("Domain"), std::string::npos);
  EXPECT_EQ(page.find(kFormRefusedText), std::string::npos);
  spec.domainField = "d";
  spec.failed = true;
  page = RenderFormPage(spec);
  EXPECT_NE(page.find("<input type=\"text\" name=\"d\""), std::string::npos);
  EXPECT_NE(page.find(std::string("<p class=\"error\">") + kFormRefusedText), std::string::npos);
  // One form, one password input: a client finding "the form with the password" finds this.
  EXPECT_EQ(page.find("<form", page.find("<form") + 1), std::string::npos);
  EXPECT_EQ(page.find("type=\"password\"", page.find("type=\"password\"") + 1), std::string::npos);
}

TEST(FormFields, JoinsPiecesAndTheFirstOfTwoFieldsCounts) {
  FormFields f;
  f.Add("user", "al", 0, 2);
  f.Add("user", "ice", 2, 3);
  f.Add("password", nullptr, 0, 0);  // a field posted empty
  f.Add("token", "a", 0, 1);
  f.Add("user", "mallory", 0, 7);  // the field again
  std::string big(3000, 'x');
  f.Add("long", big.data(), 0, 1000);
  f.Add("long", big.data() + 1000, 1000, 2000);
  ASSERT_NE(f.Find("user"), nullptr);
  EXPECT_EQ(*f.Find("user"), "alice");
  ASSERT_NE(f.Find("password"), nullptr);
  EXPECT_EQ(*f.Find("password"), "");
  EXPECT_EQ(*f.Find("token"), "a");
  EXPECT_EQ(*f.Find("long"), big);
  EXPECT_EQ(f.Find("domain"), nullptr);
  EXPECT_EQ(f.Find("Token"), nullptr);  // names are compared exactly
}

}  // namespace
}  // namespace sechttp::reposerver
