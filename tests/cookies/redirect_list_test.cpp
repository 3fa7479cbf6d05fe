// Redirect loop detection.
#include "cookies/redirect_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cookies/cookie_test_util.h"

namespace {

using cookie_test::Messages;
using cookie_test::U;

// Each chain runs on a fresh list, so a repeat counts only within its own chain. URLs are compared
// as plain strings against everything seen before, not just the previous one: /1, /2, /1 answers
// 0, 0, 1.
TEST(CRedirectList, Chains) {
  struct Case {
    const char* name;
    std::vector<const char*> urls;
    std::vector<int> circular;
  } cases[] = {
      {"repeat", {"http://h/a", "http://h/a", "http://h/a"}, {0, 1, 1}},
      {"letter case differs", {"http://h/A", "http://h/a"}, {0, 0}},
      {"third is first", {"http://h/1", "http://h/2", "http://h/1"}, {0, 0, 1}},
      {"all different", {"http://h/1", "http://h/2", "http://h/3"}, {0, 0, 0}},
      {"no normalisation", {"http://h/", "http://h", "http://h:80/", "http://h/%61"}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CRedirectList list;
    ASSERT_EQ(list.Init(nullptr), kSecOk);
    for (size_t i = 0; i < c.urls.size(); ++i) {
      EXPECT_EQ(list.IsCircular(nullptr, U(c.urls[i])), c.circular[i]) << c.urls[i];
    }
  }
}

TEST(CRedirectList, TraceOnlyUnderTheTraceCondition) {
  CRedirectList list;
  ASSERT_EQ(list.Init(nullptr), kSecOk);
  Messages quiet;
  EXPECT_EQ(list.IsCircular(quiet.app(), U("http://h/loop")), 0);
  // The repeat is still reported as 1 here; only the message is held back without the trace
  // condition.
  EXPECT_EQ(list.IsCircular(quiet.app(), U("http://h/loop")), 1);
  EXPECT_TRUE(quiet.all().empty());
  // The list outlives the app object, so the first call made with the tracing one is already a
  // repeat and logs exactly one message.
  Messages trace(true);
  EXPECT_EQ(list.IsCircular(trace.app(), U("http://h/loop")), 1);
  EXPECT_EQ(trace.Count(kMsgClassTrace, "Circular link detected for: http://h/loop"), 1);
  EXPECT_EQ(trace.all().size(), 1u);
}

TEST(CRedirectList, NullUrlAndNoTree) {
  CRedirectList list;
  // Without Init the call has to answer 0, not fail.
  EXPECT_EQ(list.IsCircular(nullptr, U("http://h/")), 0);  // before Init
  ASSERT_EQ(list.Init(nullptr), kSecOk);
  EXPECT_EQ(list.IsCircular(nullptr, nullptr), 0);
  // Asking twice shows that null is not recorded: a stored null would make this answer 1.
  EXPECT_EQ(list.IsCircular(nullptr, nullptr), 0);
}

}  // namespace
