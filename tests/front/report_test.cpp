// The message pattern of every layer (src/base/report.h), tested here with the front end that
// logs through it: a formatted message reaches the call's callback cut to its 256-byte buffer,
// and the log whole.
#include "base/report.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "hostrt/diag_control.h"

namespace {

// One callback call; the text is copied so that it can be compared after ReportF has returned.
struct Heard {
  int cls;
  std::string text;
};

// The context is the vector that the test put in callbackContext.
void Listen(void* ctx, int cls, const char* text) {
  static_cast<std::vector<Heard>*>(ctx)->push_back({cls, text});
}

void Capture(void* ctx, const QDiagEntry* e) {
  static_cast<std::vector<std::string>*>(ctx)->push_back(e->text);
}

TEST(ReportF, TheCallbackGetsTheTextCutToItsBufferTheLogGetsItWhole) {
  struct Case {
    const char* label;
    size_t length;  // of the formatted text
  } cases[] = {
      {"short", 10},
      {"fills the buffer but its terminator", sechttp::kReportBufferSize - 1},
      {"one past", sechttp::kReportBufferSize},
      {"far past", 3000},
  };
  // With the 256-byte buffer, a text of 255 characters arrives whole and one of 256 loses its
  // closing ">", while the log keeps both complete.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Two characters are left for the angle brackets of the format, so a length below 2 would wrap
    // around.
    const std::string word(c.length - 2, 'w');
    std::vector<Heard> heard;
    AppDataStruct app{};
    app.callback = Listen;
    app.callbackContext = &heard;
    std::vector<std::string> logged;
    QDiagSetCapture(Capture, &logged);
    sechttp::ReportF(&app, kMsgClassRejected, kLogLevelFailure, sechttp::kUnitFront, __LINE__,
                     "<%s>", word.c_str());
    // The capture points at this round's vector, so it is removed before any assertion can leave
    // the test.
    QDiagSetCapture(nullptr, nullptr);
    const std::string whole = "<" + word + ">";
    ASSERT_EQ(1u, heard.size());
    EXPECT_EQ(kMsgClassRejected, heard[0].cls);
    // For a text shorter than the limit, substr returns all of it, so one check serves every case.
    EXPECT_EQ(whole.substr(0, sechttp::kReportBufferSize - 1), heard[0].text);
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(whole, logged[0]);
  }
}

// A null app and an app without a callback both still reach the log.
TEST(ReportF, WithoutCallbackOnlyTheLogAtItsLevel) {
  std::vector<std::string> logged;
  QDiagSetCapture(Capture, &logged);
  sechttp::ReportF(nullptr, kMsgClassFailure, kLogLevelFailure, sechttp::kUnitFront, __LINE__,
                   "%d of %s", 3, "four");
  AppDataStruct silent{};  // no callback
  sechttp::ReportF(&silent, kMsgClassTrace, kLogLevelFailure, sechttp::kUnitFront, __LINE__, "%s",
                   "again");
  // From here a detail message is below the level and must be dropped, so just the first two texts
  // are captured, in call order.
  QDiagSetLevel(kLogLevelFailure);
  sechttp::ReportF(nullptr, kMsgClassTrace, kLogLevelDetail, sechttp::kUnitFront, __LINE__, "%s",
                   "below the level");
  QDiagSetCapture(nullptr, nullptr);
  EXPECT_EQ((std::vector<std::string>{"3 of four", "again"}), logged);
}

}  // namespace
