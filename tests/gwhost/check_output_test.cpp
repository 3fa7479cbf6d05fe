// Check output: the URL line and JSON object of each verdict and reason, the fallback for a
// module without decisions, a decision that contradicts the bit, the authentication line with a
// failed login's reason, the summary's counts and counters per user and in total in text and
// JSON, and the progress bar moving as decisions arrive in any order. Outcomes are made by
// hand: the lines depend on nothing else.
#include "tools/gwhost/check_output.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace gwhost {
namespace {

constexpr char kUrl[] = "https://h/a.html";

UrlDecision Decided(int verdict, const char* reasonText, int status = 0, const char* finalUrl = "",
                    uint32_t ms = 0) {
  // Setting known separates this from a default-constructed UrlDecision, which stands for a module
  // that gave no decision. Reason 99 reaches the output when the reason text is empty, as in
  // "(reason 99)"; otherwise the text is printed in its place.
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
  // The visibility bits and the decisions are parallel vectors indexed by URL. The bit comes from
  // its own parameter and is not derived from the verdict, which lets the tables pair a set bit
  // with a denied decision and the other way round.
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
  // When bit and decision agree, the verdict is padded to 11 columns, so "denied" is followed by
  // five spaces and "not found" by two. The lines without a decision use 13 columns, which is "not
  // visible" plus two spaces. The contradicting lines lead with the word for the bit and put the
  // decision in the parentheses.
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
  // The verdict is taken from the decision and not worked out from the status, so the login page
  // case is denied with status 200. The "visible" key carries the bit and is present in every row,
  // while verdict, reason, status, final_url and ms are left out together when there is no
  // decision. Text fields are escaped, so a quote in the reason or the final URL leaves the object
  // well formed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlJson(OneUrl(c.visible, c.decision), 0, kUrl), c.json);
  }
}

// A user with the given (bit, decision) per URL, all checked.
UserOutcome User(const char* label, std::vector<std::pair<bool, UrlDecision>> urls) {
  UserOutcome o;
  o.label = label;
  // Bit and decision are pushed in the same step, which keeps index i meaning the same URL in both
  // vectors. visibleCount follows the bit and ignores the verdict.
  for (const auto& [visible, d] : urls) {
    o.visible.push_back(visible ? 1 : 0);
    o.decisions.push_back(d);
    if (visible) ++o.visibleCount;
  }
  o.checked = urls.size();
  return o;
}

// A refused user is a nonzero authResult with no URLs, so nothing was checked. The -80 is carried
// through unchanged to "(-80)" in the text and to "result" in the JSON.
UserOutcome Refused(const char* label) {
  UserOutcome o;
  o.label = label;
  o.authResult = -80;
  return o;
}

// A decision with its reason code and the responses its test saw.
UrlDecision Answered(int verdict, int reason, const char* reasonText, uint32_t requests) {
  UrlDecision d = Decided(verdict, reasonText);
  // The code replaces the 99 from Decided because the cached and budget counters go by it and not
  // by the text. The user carol further down has the texts "cached" and "budget", worded
  // differently from the fixture's, and still counts in both.
  d.reason = reason;
  d.requests = requests;
  return d;
}

// Three users: alice's answers came from the repository, the cache and a budget that ran out;
// bob's all from the repository; mallory was refused.
std::vector<UserOutcome> CounterFixture() {
  const UrlDecision visible = Answered(kDecisionVisible, kReasonVisible, "visible", 2);
  const UrlDecision cachedVisible =
      Answered(kDecisionVisible, kReasonCachedVisible, "visible (cached)", 0);
  const UrlDecision cachedDenied =
      Answered(kDecisionDenied, kReasonCachedDenied, "denied (cached)", 0);
  const UrlDecision denied = Answered(kDecisionDenied, kReasonForbidden, "forbidden", 3);
  const UrlDecision notFound = Answered(kDecisionNotFound, kReasonNotFound, "not found", 1);
  const UrlDecision timeout = Answered(kDecisionUnknown, kReasonTimeout, "time-out", 1);
  const UrlDecision budget =
      Answered(kDecisionUnknown, kReasonCheckBudget, "check budget ran out", 0);
  // The totals expected later follow from these rows. For alice the requests are 2 + 0 + 0 + 1 + 1
  // + 0 + 0 = 4, for bob 2 + 3 + 3 = 8, so 12 in all. Changing a row here means changing the
  // summary lines, the JSON objects and the table of counts with it.
  std::vector<UserOutcome> outcomes = {
      User("alice", {{true, visible},
                     {true, cachedVisible},
                     {false, cachedDenied},
                     {false, notFound},
                     {false, timeout},
                     {false, budget},
                     {false, budget}}),
      User("bob", {{true, visible}, {false, denied}, {false, denied}}),
      Refused("mallory"),
  };
  // These times appear in the users' own summary lines. The overall line does not add them up to
  // 1.75 but prints the elapsed seconds its caller passes in.
  outcomes[0].checkSeconds = 1.5;
  outcomes[1].checkSeconds = 0.25;
  return outcomes;
}

TEST(CheckOutput, SummaryCountsVerdictsRequestsCacheAnswersAndBudgetRunOuts) {
  const std::vector<UserOutcome> outcomes = CounterFixture();
  // Visible, denied, not found and unknown split the checked URLs between them: for alice 2 + 1 +
  // 1 + 3 = 7. Cached and budget are a second view of the same URLs and must not be added to that
  // sum. A cached visible answer counts as visible and as cached, and a budget run-out also counts
  // as unknown.
  struct Case {
    const char* name;
    VerdictCounts counts;
    size_t checked, visible, denied, notFound, unknown, cached, budget;
    uint64_t requests;
  } cases[] = {
      {"alice", CountVerdicts(outcomes[0]), 7, 2, 1, 1, 3, 2, 2, 4},
      {"bob", CountVerdicts(outcomes[1]), 3, 1, 2, 0, 0, 0, 0, 8},
      {"mallory", CountVerdicts(outcomes[2]), 0, 0, 0, 0, 0, 0, 0, 0},
      {"all", CountVerdicts(outcomes), 10, 3, 3, 1, 3, 2, 2, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.counts.checked, c.checked);
    // Every URL in the fixture carries a decision, so decided equals checked and noDecision is 0
    // in each row.
    EXPECT_EQ(c.counts.decided, c.checked);
    EXPECT_EQ(c.counts.visible, c.visible);
    EXPECT_EQ(c.counts.denied, c.denied);
    EXPECT_EQ(c.counts.notFound, c.notFound);
    EXPECT_EQ(c.counts.unknown, c.unknown);
    EXPECT_EQ(c.counts.noDecision, 0u);
    EXPECT_EQ(c.counts.requests, c.requests);
    EXPECT_EQ(c.counts.cached, c.cached);
    EXPECT_EQ(c.counts.budget, c.budget);
  }

  // The rate is the number of checked URLs over the seconds passed in, 10 / 2 = 5.0. The refused
  // user counts among the 3 users but adds nothing to the URL counts.
  EXPECT_EQ(SummaryLine(outcomes, 2, false),
            "summary: 3 users (1 refused), 10 URLs checked: 3 visible, 3 denied, 1 not found, "
            "3 unknown; 12 requests, 2 cached answers, 2 budget run-outs; 2.000 s, 5.0 checks/s");
  EXPECT_EQ(SummaryLine(outcomes, 2, true),
            R"({"type":"summary","users":3,"refused":1,"checked":10,"visible":3,)"
            R"("not_visible":7,"denied":3,"not_found":1,"unknown":3,"no_decision":0,)"
            R"("requests":12,"cached":2,"budget_run_outs":2,"seconds":2.000000,)"
            R"("checks_per_second":5.0,"requests_per_second":5.0})");

  struct UserCase {
    size_t user;
    std::string text;
    std::string json;
  } users[] = {
      {0,
       "alice: 7 URLs checked: 2 visible, 1 denied, 1 not found, 3 unknown; 4 requests, "
       "2 cached answers, 2 budget run-outs; 1.500 s",
       R"({"type":"user","user":"alice","result":0,"checked":7,"visible":2,"not_visible":5,)"
       R"("denied":1,"not_found":1,"unknown":3,"no_decision":0,"requests":4,"cached":2,)"
       R"("budget_run_outs":2,"check_seconds":1.500000})"},
      {1,
       "bob: 3 URLs checked: 1 visible, 2 denied, 0 not found, 0 unknown; 8 requests, "
       "0 cached answers, 0 budget run-outs; 0.250 s",
       R"({"type":"user","user":"bob","result":0,"checked":3,"visible":1,"not_visible":2,)"
       R"("denied":2,"not_found":0,"unknown":0,"no_decision":0,"requests":8,"cached":0,)"
       R"("budget_run_outs":0,"check_seconds":0.250000})"},
      {2, "mallory: nothing checked, authentication refused (-80)",
       R"({"type":"user","user":"mallory","result":-80,"checked":0,"visible":0,)"
       R"("not_visible":0,"denied":0,"not_found":0,"unknown":0,"no_decision":0,"requests":0,)"
       R"("cached":0,"budget_run_outs":0,"check_seconds":0.000000})"},
  };
  // The text for a refused user drops the counters and names the result instead, while the JSON
  // object keeps the same keys with zeros, so a reader of the JSON needs no special case. In the
  // JSON, not_visible is checked minus visible: 7 - 2 = 5 for alice.
  for (const UserCase& u : users) {
    SCOPED_TRACE(outcomes[u.user].label);
    EXPECT_EQ(UserSummaryLine(outcomes[u.user], false), u.text);
    EXPECT_EQ(UserSummaryLine(outcomes[u.user], true), u.json);
  }
}

TEST(CheckOutput, CountersUseTheSingularForOne) {
  // Carol's numbers are picked so that requests, cached answers and budget run-outs each come to
  // 1. Zero takes the plural, as bob's "0 cached answers" shows.
  UserOutcome o =
      User("carol", {{false, Answered(kDecisionUnknown, kReasonCheckBudget, "budget", 1)},
                     {true, Answered(kDecisionVisible, kReasonCachedVisible, "cached", 0)}});
  EXPECT_EQ(UserSummaryLine(o, false),
            "carol: 2 URLs checked: 1 visible, 0 denied, 0 not found, 1 unknown; 1 request, "
            "1 cached answer, 1 budget run-out; 0.000 s");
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
       "3.0 checks/s",
       R"({"type":"summary","users":1,"refused":0,"checked":3,"visible":1,"not_visible":2,)"
       R"("denied":0,"not_found":0,"unknown":0,"no_decision":2,"requests":0,"cached":0,)"
       R"("budget_run_outs":0,"seconds":1.000000,"checks_per_second":3.0,)"
       R"("requests_per_second":3.0})"},
      // Undecided URLs and a decision against its bit are counted apart from the verdicts.
      {"some without a decision",
       {User("alice", {{false, Decided(kDecisionDenied, "forbidden")},
                       {false, {}},
                       {false, Decided(kDecisionVisible, "visible")},
                       {true, Decided(kDecisionDenied, "forbidden")}})},
       "summary: 1 user (0 refused), 4 URLs checked: 1 visible, 1 denied, 0 not found, "
       "0 unknown, 2 without a decision; 0 requests, 0 cached answers, 0 budget run-outs; "
       "1.000 s, 4.0 checks/s",
       R"({"type":"summary","users":1,"refused":0,"checked":4,"visible":1,"not_visible":3,)"
       R"("denied":1,"not_found":0,"unknown":0,"no_decision":2,"requests":0,"cached":0,)"
       R"("budget_run_outs":0,"seconds":1.000000,"checks_per_second":4.0,)"
       R"("requests_per_second":4.0})"},
      {"only refused users",
       {Refused("mallory")},
       "summary: 1 user (1 refused), 0 URLs checked: 0 visible, 0 not visible; 1.000 s, "
       "0.0 checks/s",
       R"({"type":"summary","users":1,"refused":1,"checked":0,"visible":0,"not_visible":0,)"
       R"("denied":0,"not_found":0,"unknown":0,"no_decision":0,"requests":0,"cached":0,)"
       R"("budget_run_outs":0,"seconds":1.000000,"checks_per_second":0.0,)"
       R"("requests_per_second":0.0})"},
  };
  // The text falls back to plain visible and not visible counts when no URL was decided. A count
  // of undecided URLs above 0 is not the condition, since the case with only a refused user has
  // none of those either. In the mixed case the groups still add up to the URLs checked, 1 visible
  // + 1 denied + 2 without a decision = 4, so a decision that contradicts its bit is not counted
  // twice.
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
  // User() marked all three URLs as checked; lowering the number to 2 imitates the interrupted
  // run. If the count went by the length of the vectors, the third URL would turn up as noDecision
  // 1.
  o.checked = 2;
  VerdictCounts c = CountVerdicts({o});
  EXPECT_EQ(c.checked, 2u);
  EXPECT_EQ(c.visible, 1u);
  EXPECT_EQ(c.denied, 1u);
  EXPECT_EQ(c.noDecision, 0u);
}

TEST(CheckOutput, AuthLineGivesTheAnswerAndTheModulesReason) {
  UserOutcome accepted;
  accepted.label = "CORP\\bob";
  accepted.loginName = "bob";
  accepted.hasCookieStore = true;
  accepted.authSeconds = 0.5;
  // The refusals differ in loginFailure alone: empty, a plain reason, and a reason with a line
  // feed in it. The table below holds references to these outcomes, so they have to outlive it.
  UserOutcome refused = Refused("alice");
  UserOutcome formRefused = Refused("alice");
  formRefused.loginFailure = "Login at https://h/signin failed: login form refused (status 200)";
  UserOutcome fieldMissing = Refused("alice");
  fieldMissing.loginFailure =
      "Login at https://h/signin failed: login form field not found: j_user\n(status 200)";
  // Some of the JSON literals use the delimiter j. Their text contains a closing parenthesis
  // directly followed by a quote, after "status 200", and that pair would end a plain raw string
  // too early.
  struct Case {
    const char* name;
    const UserOutcome& outcome;
    std::string text;
    std::string failureLine;  // the text line after it, "" for none
    std::string json;
  } cases[] = {
      {"accepted", accepted,
       "CORP\\bob: authentication accepted (0), login name \"bob\", cookie store", "",
       R"({"type":"auth","user":"CORP\\bob","result":0,"answer":"accepted","login":"bob",)"
       R"("cookie_store":true,"seconds":0.500000})"},
      {"refused, no reason logged", refused, "alice: authentication refused (-80)", "",
       R"({"type":"auth","user":"alice","result":-80,"answer":"refused","login":"",)"
       R"("cookie_store":false,"seconds":0.000000})"},
      {"refused by the form", formRefused, "alice: authentication refused (-80)",
       "alice: Login at https://h/signin failed: login form refused (status 200)",
       R"({"type":"auth","user":"alice","result":-80,"answer":"refused","login":"",)"
       R"("cookie_store":false,"login_failure":"Login at https://h/signin failed: login form )"
       R"j(refused (status 200)","seconds":0.000000})j"},
      // One line stays one line.
      {"a control character in the reason", fieldMissing, "alice: authentication refused (-80)",
       "alice: Login at https://h/signin failed: login form field not found: j_user?(status 200)",
       R"({"type":"auth","user":"alice","result":-80,"answer":"refused","login":"",)"
       R"("cookie_store":false,"login_failure":"Login at https://h/signin failed: login form )"
       R"j(field not found: j_user\n(status 200)","seconds":0.000000})j"},
  };
  // The line feed in the last reason is treated differently by format: the text line shows a
  // question mark, while the JSON keeps the character as an escape. Both stay on one line. An
  // outcome without a reason gives an empty failure line and no login_failure key at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuthLine(c.outcome, false), c.text);
    EXPECT_EQ(LoginFailureLine(c.outcome), c.failureLine);
    EXPECT_EQ(AuthLine(c.outcome, true), c.json);

    // The writer prints the failure's line after the answer's, and in JSON the object alone.
    for (bool json : {false, true}) {
      FILE* out = tmpfile();
      ASSERT_NE(out, nullptr);
      OutputOptions options;
      options.json = json;
      {
        // The same stream is passed for both outputs, so anything the writer sent to the second
        // one would also break the exact comparison below. The inner scope destroys the writer
        // before the stream is read.
        CheckWriter writer(out, out, options, 1, 1);
        writer.OnAuthenticated(c.outcome);
      }
      // C requires a flush or a repositioning between writing to a stream and reading from it, and
      // the rewind is also needed to read from the start. A line longer than the buffer arrives in
      // pieces, which the loop joins again.
      fflush(out);
      rewind(out);
      char buf[1024];
      std::string text;
      while (fgets(buf, sizeof buf, out) != nullptr) text += buf;
      fclose(out);
      // In JSON the failure reason is already a field of the auth object, so no second line is
      // expected there.
      std::string expected = json ? c.json + "\n" : c.text + "\n";
      if (!json && !c.failureLine.empty()) expected += c.failureLine + "\n";
      EXPECT_EQ(text, expected);
    }
  }
}

// Everything written to a temporary file, closed after.
std::string TextOf(FILE* f) {
  fflush(f);
  rewind(f);
  char buf[512];
  std::string text;
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  fclose(f);
  return text;
}

TEST(CheckOutput, WriterSummaryHasALinePerUserWithSeveralUsersAndAlwaysInJson) {
  const std::vector<UserOutcome> several = CounterFixture();
  // Bob alone, taken from the same fixture, so the cases differ in the number of users and not in
  // the kind of data.
  const std::vector<UserOutcome> one = {several[1]};
  struct Case {
    const char* name;
    bool json;
    bool showUser;
    const std::vector<UserOutcome>& outcomes;
    std::vector<std::string> starts;  // each line's start
  } cases[] = {
      {"text, several users",
       false,
       true,
       several,
       {"alice: 7 URLs checked: ", "bob: 3 URLs checked: ", "mallory: nothing checked",
        "summary: 3 users"}},
      {"text, one user", false, false, one, {"summary: 1 user"}},
      {"json, several users",
       true,
       true,
       several,
       {R"({"type":"user","user":"alice")", R"({"type":"user","user":"bob")",
        R"({"type":"user","user":"mallory")", R"({"type":"summary","users":3)"}},
      {"json, one user",
       true,
       false,
       one,
       {R"({"type":"user","user":"bob")", R"({"type":"summary","users":1)"}},
  };
  // In text the lines per user come with the run of several users, and the single user gets just
  // the summary. In JSON the user object is written even with showUser off. The summary comes last
  // in each case, so three users give four lines.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    OutputOptions options;
    options.json = c.json;
    options.showUser = c.showUser;
    {
      // The writer has to be gone before TextOf runs, because TextOf closes the stream.
      CheckWriter writer(out, out, options, c.outcomes.size(), 7);
      writer.Summary(c.outcomes, 2);
    }
    std::string text = TextOf(out);
    std::vector<std::string> lines;
    // The cut takes the text between two newlines, without the newline itself. It relies on the
    // writer ending its lines with one, the last line included, since the next start is computed
    // from the position found.
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), c.starts.size()) << text;
    // rfind with position 0 can match at the very start only, so this is a test for a prefix.
    // Comparing the starts leaves the exact counters to the tests of the line functions above.
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].rfind(c.starts[i], 0), 0u) << lines[i];
  }
}

// What `f` holds so far, left open.
std::string Peek(FILE* f) {
  // Reading to the end leaves the position where the writer's next output belongs, so the stream
  // can be written again after a look at it. Reaching end-of-file is also what permits the switch
  // back from reading to writing without another seek.
  fflush(f);
  rewind(f);
  char buf[512];
  std::string text;
  while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
  return text;
}

// The count of the last progress bar drawn: "... 25% 64/256 ..." gives 64.
size_t LastProgress(const std::string& err, size_t total) {
  // The trailing space keeps a total of 256 from matching inside a longer number such as 2560.
  // From the last match the search goes back to the space before the count: in "25% 64/256 " the
  // slash is found first, then the space after the percent sign, and the part between them is
  // "64". With no bar drawn the result is SIZE_MAX, which none of the expected counts equals.
  const std::string of = "/" + std::to_string(total) + " ";
  size_t at = err.rfind(of);
  if (at == std::string::npos) return SIZE_MAX;
  size_t start = err.rfind(' ', at);
  return static_cast<size_t>(std::stoul(err.substr(start + 1, at - start - 1)));
}

TEST(CheckOutput, ProgressMovesAsDecisionsArriveAndCountsEachUrlOnce) {
  const size_t total = 4 * kCheckBatch;  // past kProgressMinChecks
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  ASSERT_TRUE(out && err);
  OutputOptions options;
  options.progress = true;
  // The writer clears its bar when it goes, so it goes before the streams.
  auto writer = std::make_unique<CheckWriter>(out, err, options, 1, total);
  UserOutcome o;
  o.label = "alice";
  // The vectors get their full size up front, because decisions are stored by URL index and arrive
  // in any order. A default UrlDecision marks a URL as still open.
  o.visible.assign(total, 0);
  o.decisions.assign(total, UrlDecision());
  const std::vector<const char*> urls(total, "https://h/x");

  // The first decision to arrive is the batch's last document: the bar moves at once.
  o.decisions[kCheckBatch - 1] = Decided(kDecisionDenied, "forbidden");
  // The decision is stored before the call, as the writer is handed the outcome and an index. The
  // bar must show 1 here: it counts decisions that arrived, not the position of the highest one.
  writer->OnDecision(o, kCheckBatch - 1);
  EXPECT_EQ(LastProgress(Peek(err), total), 1u);
  // The others but the first arrive in reverse; the batch then ends with URL 0 undecided. It
  // counts when the batch ends, and the decided ones do not count twice.
  for (size_t i = kCheckBatch - 1; i-- > 1;) {
    // The loop condition tests and then decrements, so the body starts at kCheckBatch - 2 and ends
    // at 1. The last document was reported before the loop, and URL 0 is left open on purpose.
    o.decisions[i] = Decided(kDecisionDenied, "forbidden");
    writer->OnDecision(o, i);
  }
  o.checked = kCheckBatch;
  // By now kCheckBatch - 1 decisions have been counted, and ending the batch may add just the one
  // for URL 0. Adding the whole batch on top would give 2 * kCheckBatch - 1.
  writer->OnBatch(o, urls, 0, kCheckBatch);
  EXPECT_EQ(LastProgress(Peek(err), total), kCheckBatch);
  // The next batch, all decided out of order.
  for (size_t i : {2 * kCheckBatch - 1, kCheckBatch, kCheckBatch + 7}) {
    o.decisions[i] = Decided(kDecisionDenied, "forbidden");
    writer->OnDecision(o, i);
  }
  for (size_t i = kCheckBatch; i < 2 * kCheckBatch; ++i) {
    // The three URLs reported above are skipped, so that OnDecision is called once for each URL of
    // this batch. The batch end then has nothing left to add, and the bar stands at exactly two
    // batches.
    if (o.decisions[i].known) continue;
    o.decisions[i] = Decided(kDecisionDenied, "forbidden");
    writer->OnDecision(o, i);
  }
  o.checked = 2 * kCheckBatch;
  writer->OnBatch(o, urls, kCheckBatch, kCheckBatch);
  EXPECT_EQ(LastProgress(Peek(err), total), 2 * kCheckBatch);
  writer.reset();
  fclose(err);
  fclose(out);
}

TEST(CheckOutput, WriterPrefixesEachLineWithTheUserWhenThereAreSeveral) {
  FILE* out = tmpfile();
  ASSERT_NE(out, nullptr);
  OutputOptions options;
  // The prefix follows this option and not the user count given to the writer, which is 1 here.
  // The label is printed as it is, followed by two spaces, and the rest of the line is the same as
  // UrlLine gives without a prefix.
  options.showUser = true;
  UserOutcome o = User("CORP\\bob", {{true, Decided(kDecisionVisible, "visible")},
                                     {false, Decided(kDecisionDenied, "login page")}});
  const std::vector<const char*> urls = {"https://h/a", "https://h/b"};
  {
    CheckWriter writer(out, out, options, 1, urls.size());
    writer.OnBatch(o, urls, 0, urls.size());
  }
  // Rewinding also writes out what is still buffered, as any seek on an output stream does, so the
  // text is complete when it is read back.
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
