// Check output: the URL line and JSON object of each verdict and reason, the fallback for a
// module without decisions, a decision that contradicts the bit, and the summary's counts in
// text and JSON. Outcomes are made by hand: the lines depend on nothing else.
#include "tools/gwhost/check_output.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace gwhost {
namespace {

constexpr char kUrl[] = "https://h/a.html";

UrlDecision Decided(int verdict, const char* reasonText, int status = 0, const char* finalUrl = "",
                    uint32_t ms = 0) {
  UrlDecision d;
  d.known = true;
  d.verdict = verdict;
  d.reason = 99;
  d.status = status;
  d.elapsedMs = ms;
  d.reasonText = reasonText;
  d.finalUrl = finalUrl;
  return d;
}

// An outcome of one checked URL.
UserOutcome OneUrl(bool visible, const UrlDecision& d) {
  UserOutcome o;
  o.label = "alice";
  o.visible = {static_cast<uint8_t>(visible ? 1 : 0)};
  o.decisions = {d};
  o.visibleCount = visible ? 1 : 0;
  o.checked = 1;
  return o;
}

TEST(CheckOutput, UrlLineShowsTheVerdictAndReason) {
  struct Case {
    const char* name;
    bool visible;
    UrlDecision decision;
    std::string line;
  } cases[] = {
      {"visible", true, Decided(kDecisionVisible, "visible"), "visible    https://h/a.html"},
      {"login page", false, Decided(kDecisionDenied, "login page"),
       "denied     https://h/a.html  (login page)"},
      {"deny rule", false, Decided(kDecisionDenied, "deny rule 2"),
       "denied     https://h/a.html  (deny rule 2)"},
      {"time-out", false, Decided(kDecisionUnknown, "time-out"),
       "unknown    https://h/a.html  (time-out)"},
      {"server error", false, Decided(kDecisionUnknown, "server error 503"),
       "unknown    https://h/a.html  (server error 503)"},
      // A reason that only repeats the verdict is left out.
      {"not found", false, Decided(kDecisionNotFound, "not found"), "not found  https://h/a.html"},
      {"no reason text", false, Decided(kDecisionDenied, ""),
       "denied     https://h/a.html  (reason 99)"},
      {"control character in the reason", false, Decided(kDecisionDenied, "a\nb"),
       "denied     https://h/a.html  (a?b)"},
      // The bit is what a gateway acts on; a decision against it is shown, not trusted.
      {"bit set, decision denied", true, Decided(kDecisionDenied, "forbidden"),
       "visible    https://h/a.html  (but the module decided denied: forbidden)"},
      {"bit clear, decision visible", false, Decided(kDecisionVisible, "visible"),
       "not visible  https://h/a.html  (but the module decided visible: visible)"},
      // A module without decisions: the words of old.
      {"no decision, visible", true, UrlDecision(), "visible      https://h/a.html"},
      {"no decision, not visible", false, UrlDecision(), "not visible  https://h/a.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlLine(OneUrl(c.visible, c.decision), 0, kUrl), c.line);
  }
}

TEST(CheckOutput, UrlLineKeepsAControlCharacterOfTheUrlOnOneLine) {
  EXPECT_EQ(UrlLine(OneUrl(false, Decided(kDecisionDenied, "forbidden")), 0, "https://h/a\r\nb"),
            "denied     https://h/a??b  (forbidden)");
}

TEST(CheckOutput, UrlJsonAddsTheDecision) {
  struct Case {
    const char* name;
    bool visible;
    UrlDecision decision;
    std::string json;
  } cases[] = {
      {"visible", true, Decided(kDecisionVisible, "visible", 200, "https://h/a.html", 12),
       R"({"type":"access","user":"alice","url":"https://h/a.html","verdict":"visible",)"
       R"("reason":"visible","status":200,"final_url":"https://h/a.html","ms":12,"visible":true})"},
      {"login page", false, Decided(kDecisionDenied, "login page", 200, "https://h/login", 40),
       R"({"type":"access","user":"alice","url":"https://h/a.html","verdict":"denied",)"
       R"("reason":"login page","status":200,"final_url":"https://h/login","ms":40,)"
       R"("visible":false})"},
      {"no response", false, Decided(kDecisionUnknown, "connection failed"),
       R"({"type":"access","user":"alice","url":"https://h/a.html","verdict":"unknown",)"
       R"("reason":"connection failed","status":0,"final_url":"","ms":0,"visible":false})"},
      {"quotes escaped", false, Decided(kDecisionNotFound, "not \"found\"", 404, "https://h/\"x"),
       R"({"type":"access","user":"alice","url":"https://h/a.html","verdict":"not found",)"
       R"("reason":"not \"found\"","status":404,"final_url":"https://h/\"x","ms":0,)"
       R"("visible":false})"},
      {"no decision", false, UrlDecision(),
       R"({"type":"access","user":"alice","url":"https://h/a.html","visible":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlJson(OneUrl(c.visible, c.decision), 0, kUrl), c.json);
  }
}

// A user with the given (bit, decision) per URL, all checked.
UserOutcome User(const char* label, std::vector<std::pair<bool, UrlDecision>> urls) {
  UserOutcome o;
  o.label = label;
  for (const auto& [visible, d] : urls) {
    o.visible.push_back(visible ? 1 : 0);
    o.decisions.push_back(d);
    if (visible) ++o.visibleCount;
  }
  o.checked = urls.size();
  return o;
}

UserOutcome Refused(const char* label) {
  UserOutcome o;
  o.label = label;
  o.authResult = -80;
  return o;
}

TEST(CheckOutput, SummaryCountsEachVerdictApart) {
  const UrlDecision visible = Decided(kDecisionVisible, "visible");
  const UrlDecision denied = Decided(kDecisionDenied, "forbidden");
  const UrlDecision notFound = Decided(kDecisionNotFound, "not found");
  const UrlDecision unknown = Decided(kDecisionUnknown, "time-out");
  std::vector<UserOutcome> outcomes = {
      User("alice", {{true, visible}, {false, denied}, {false, notFound}, {false, unknown}}),
      User("bob", {{true, visible}, {true, visible}, {false, denied}, {false, denied}}),
      Refused("mallory"),
  };
  VerdictCounts c = CountVerdicts(outcomes);
  EXPECT_EQ(c.checked, 8u);
  EXPECT_EQ(c.decided, 8u);
  EXPECT_EQ(c.visible, 3u);
  EXPECT_EQ(c.denied, 3u);
  EXPECT_EQ(c.notFound, 1u);
  EXPECT_EQ(c.unknown, 1u);
  EXPECT_EQ(c.noDecision, 0u);
  EXPECT_EQ(c.notVisible(), 5u);
  EXPECT_EQ(SummaryLine(outcomes, 2, false),
            "summary: 3 users (1 refused), 8 URLs checked: 3 visible, 3 denied, 1 not found, "
            "1 unknown; 2.000 s, 4.0 requests/s");
  EXPECT_EQ(SummaryLine(outcomes, 2, true),
            R"({"type":"summary","users":3,"refused":1,"checked":8,"visible":3,"not_visible":5,)"
            R"("denied":3,"not_found":1,"unknown":1,"no_decision":0,"seconds":2.000000,)"
            R"("requests_per_second":4.0})");
}

TEST(CheckOutput, SummaryWithoutDecisions) {
  struct Case {
    const char* name;
    std::vector<UserOutcome> outcomes;
    std::string text;
    std::string json;
  } cases[] = {
      {"an older module: the counts of old",
       {User("alice", {{true, {}}, {false, {}}, {false, {}}})},
       "summary: 1 user (0 refused), 3 URLs checked: 1 visible, 2 not visible; 1.000 s, "
       "3.0 requests/s",
       R"({"type":"summary","users":1,"refused":0,"checked":3,"visible":1,"not_visible":2,)"
       R"("denied":0,"not_found":0,"unknown":0,"no_decision":2,"seconds":1.000000,)"
       R"("requests_per_second":3.0})"},
      // Undecided URLs and a decision against its bit are counted apart from the verdicts.
      {"some without a decision",
       {User("alice", {{false, Decided(kDecisionDenied, "forbidden")},
                       {false, {}},
                       {false, Decided(kDecisionVisible, "visible")},
                       {true, Decided(kDecisionDenied, "forbidden")}})},
       "summary: 1 user (0 refused), 4 URLs checked: 1 visible, 1 denied, 0 not found, "
       "0 unknown, 2 without a decision; 1.000 s, 4.0 requests/s",
       R"({"type":"summary","users":1,"refused":0,"checked":4,"visible":1,"not_visible":3,)"
       R"("denied":1,"not_found":0,"unknown":0,"no_decision":2,"seconds":1.000000,)"
       R"("requests_per_second":4.0})"},
      {"only refused users",
       {Refused("mallory")},
       "summary: 1 user (1 refused), 0 URLs checked: 0 visible, 0 not visible; 1.000 s, "
       "0.0 requests/s",
       R"({"type":"summary","users":1,"refused":1,"checked":0,"visible":0,"not_visible":0,)"
       R"("denied":0,"not_found":0,"unknown":0,"no_decision":0,"seconds":1.000000,)"
       R"("requests_per_second":0.0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SummaryLine(c.outcomes, 1, false), c.text);
    EXPECT_EQ(SummaryLine(c.outcomes, 1, true), c.json);
  }
}

TEST(CheckOutput, SummaryCountsOnlyTheUrlsCheckedSoFar) {
  // A run cut short: the URLs past `checked` have no answer yet and count nowhere.
  UserOutcome o = User("alice", {{true, Decided(kDecisionVisible, "visible")},
                                 {false, Decided(kDecisionDenied, "forbidden")},
                                 {false, {}}});
  o.checked = 2;
  VerdictCounts c = CountVerdicts({o});
  EXPECT_EQ(c.checked, 2u);
  EXPECT_EQ(c.visible, 1u);
  EXPECT_EQ(c.denied, 1u);
  EXPECT_EQ(c.noDecision, 0u);
}

TEST(CheckOutput, WriterPrefixesEachLineWithTheUserWhenThereAreSeveral) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  OutputOptions options;
  options.showUser = true;
  UserOutcome o = User("CORP\\bob", {{true, Decided(kDecisionVisible, "visible")},
                                     {false, Decided(kDecisionDenied, "login page")}});
  const std::vector<const char*> urls = {"https://h/a", "https://h/b"};
  {
    CheckWriter writer(out, out, options, 1, urls.size());
    writer.OnBatch(o, urls, 0, urls.size());
  }
  rewind(out);
  char buf[256];
  std::string text;
  while (fgets(buf, sizeof buf, out) != nullptr) text += buf;
  fclose(out);
  EXPECT_EQ(text,
            "CORP\\bob  visible    https://h/a\n"
            "CORP\\bob  denied     https://h/b  (login page)\n");
}

}  // namespace
}  // namespace gwhost
