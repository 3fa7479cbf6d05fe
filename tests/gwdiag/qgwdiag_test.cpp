/*
 * Drives the status record through its life: QgwDiagSetStatus fills in operation, key and
 * direction, QgwDiagSetStatusMsg adds a message, and QgwDiagDumpStatus turns the record into log
 * lines. The dump reaches the log through QDiagDumpLog, which is defined here to collect the
 * entries in g_dump. That vector is shared by the tests, so a test clears it right before the dump
 * it inspects.
 */
#include "gwdiag/qgwdiag.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/host_services.h"

// The host's dump log, captured: one entry per QDiagDumpLog call.
static std::vector<std::string> g_dump;
// C linkage gives this definition the unmangled name that the dump code links against. Each call
// becomes one entry, so the tests can check how the output is split as well as its text.
extern "C" void QDiagDumpLog(const char* text) { g_dump.emplace_back(text); }

namespace {

// An argument record of the host: machine words, the key text in one of them.
struct OpRecord {
  QWord words[8] = {};
  // Offsets count four bytes per word, as in the 32-bit record, while the words here are
  // machine-sized. Dividing by 4 gives the index: 28 lands in words[7], the last one, so 31 is the
  // highest usable offset.
  void SetKeyAt(int byteOffset32, const char* key) {
    words[byteOffset32 / 4] = reinterpret_cast<QWord>(key);
  }
};

TEST(QgwDiag, SetStatusNamesTheOperationAndTakesTheKeyFromItsRecord) {
  struct Case {
    const char* label;
    uint32_t op;
    int keyOffset;  // byte offset in the 32-bit record, -1: none
    const char* expectedName;
    bool keyFromRecord;
  } cases[] = {
      {"StreamNew", 7, 28, "StreamNew", true},
      {"DocFieldRead", 12, 4, "DocFieldRead", true},
      {"DocExist", 14, 4, "DocExist", true},
      {"DocSetNew", 16, 20, "DocSetNew", true},
      {"DriverNew has no key word", 1, 4, "DriverNew", false},
      {"SecurityCheckDocs", 15, 4, "SecurityCheckDocs", false},
      {"GetSchemaFree, the last name", 21, 4, "GetSchemaFree", false},
      {"code 0", 0, 4, nullptr, false},
      {"code 22", 22, 4, nullptr, false},
      {"code 25", 25, 4, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpRecord rec;
    // The key is planted for the operations without a key word too. A null lastKey then shows that
    // the record was not consulted, not that an empty word was read.
    rec.SetKeyAt(c.keyOffset, "doc-key");
    QgwDiagStatus st;
    // Filling the record with 0xAB makes a field that SetStatus forgets to write fail the checks
    // below, including the null pointers and the padding bytes.
    memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(kSecOk, QgwDiagSetStatus(c.op, 1, &rec, nullptr, &st));
    if (c.expectedName == nullptr) {
      EXPECT_EQ(nullptr, st.lastFunction);
    } else {
      EXPECT_STREQ(c.expectedName, st.lastFunction);
    }
    if (c.keyFromRecord) {
      EXPECT_STREQ("doc-key", st.lastKey);
    } else {
      EXPECT_EQ(nullptr, st.lastKey);
    }
    EXPECT_EQ(1, st.entering);
    EXPECT_EQ(nullptr, st.message);
    EXPECT_EQ(0, st.pad[0] | st.pad[1] | st.pad[2]);
  }
}

TEST(QgwDiag, GivenKeyWinsOverTheRecordAndNullRecordGivesNoKey) {
  OpRecord rec;
  rec.SetKeyAt(4, "from-record");
  QgwDiagStatus st{};
  ASSERT_EQ(kSecOk, QgwDiagSetStatus(14, 0, &rec, "given", &st));
  EXPECT_STREQ("given", st.lastKey);
  EXPECT_STREQ("DocExist", st.lastFunction);
  EXPECT_EQ(0, st.entering);

  // The record still holds "given" from the call before, so the null shows that the old key is
  // overwritten.
  ASSERT_EQ(kSecOk, QgwDiagSetStatus(14, 0, nullptr, nullptr, &st));
  EXPECT_EQ(nullptr, st.lastKey);
}

TEST(QgwDiag, SetStatusDropsAnEarlierMessageAndRefusesANullRecord) {
  QgwDiagStatus st{};
  QgwDiagSetStatusMsg("earlier", &st);
  EXPECT_STREQ("earlier", st.message);
  // Setting a status clears the message, so a message has to be set after the status it belongs
  // to.
  ASSERT_EQ(kSecOk, QgwDiagSetStatus(3, 1, nullptr, nullptr, &st));
  EXPECT_EQ(nullptr, st.message);

  EXPECT_EQ(kSecBadArgument, QgwDiagSetStatus(3, 1, nullptr, nullptr, nullptr));
  QgwDiagSetStatusMsg("ignored", nullptr);  // must not crash
}

TEST(QgwDiag, DumpWritesTheStatusLines) {
  QgwDiagStatus st{};
  OpRecord rec;
  rec.SetKeyAt(4, "http://repo/doc1");
  ASSERT_EQ(kSecOk, QgwDiagSetStatus(14, 1, &rec, nullptr, &st));
  // The %s must come out unchanged: the message is text to be logged, not a format. It is also
  // logged without an added newline, unlike the status lines before it.
  QgwDiagSetStatusMsg("driver says %s literally", &st);
  QgwDiagDumpArg arg{};
  arg.status = &st;
  arg.crash = -7;

  g_dump.clear();
  EXPECT_EQ(&arg, QgwDiagDumpStatus(&arg));
  const std::vector<std::string> want = {
      "Callback Dump data (crash=-7)\n", "Last function: DocExist\n", "Entering function?: true\n",
      "Last Key: http://repo/doc1\n",    "driver says %s literally",
  };
  EXPECT_EQ(want, g_dump);
}

TEST(QgwDiag, DumpOfAnEmptyStatusShowsUnknownFalseAndNone) {
  QgwDiagStatus st{};
  // Code 25 has no name, which the dump shows as "Unknown". With no message set there is no fifth
  // entry.
  ASSERT_EQ(kSecOk, QgwDiagSetStatus(25, 0, nullptr, nullptr, &st));
  QgwDiagDumpArg arg{};
  arg.status = &st;
  arg.crash = 3;
  g_dump.clear();
  QgwDiagDumpStatus(&arg);
  const std::vector<std::string> want = {
      "Callback Dump data (crash=3)\n",
      "Last function: Unknown\n",
      "Entering function?: false\n",
      "Last Key: None\n",
  };
  EXPECT_EQ(want, g_dump);
}

TEST(QgwDiag, DumpWithoutStatusOrArgument) {
  QgwDiagDumpArg arg{};
  arg.crash = 11;
  g_dump.clear();
  EXPECT_EQ(&arg, QgwDiagDumpStatus(&arg));
  EXPECT_EQ(std::vector<std::string>{"Empty Dump data (crash=11)\n"}, g_dump);

  g_dump.clear();
  // Without an argument the complaint goes to standard output instead of the dump log, hence the
  // capture.
  testing::internal::CaptureStdout();
  EXPECT_EQ(nullptr, QgwDiagDumpStatus(nullptr));
  EXPECT_EQ("Fatal error: NULL arguments to the callback fn\n",
            testing::internal::GetCapturedStdout());
  EXPECT_TRUE(g_dump.empty());
}

TEST(QgwDiag, DumpCutsALongLineToTheBufferButNotTheMessage) {
  const int limit = sechttp::kQgwDumpLineSize - 1;
  const std::string prefix = "Last Key: ";
  // Key lengths that make the line (with its "\n") exactly fill the buffer, and one more.
  const size_t fits = limit - prefix.size() - 1;
  for (size_t keyLen : {fits, fits + 1}) {
    SCOPED_TRACE(keyLen);
    std::string key(keyLen, 'k');
    std::string message(2000, 'm');
    QgwDiagStatus st{};
    QgwDiagSetStatus(12, 1, nullptr, key.c_str(), &st);
    QgwDiagSetStatusMsg(message.c_str(), &st);
    QgwDiagDumpArg arg{};
    arg.status = &st;
    g_dump.clear();
    QgwDiagDumpStatus(&arg);
    ASSERT_EQ(5u, g_dump.size());
    const std::string full = prefix + key + "\n";
    EXPECT_EQ(full.substr(0, limit), g_dump[3]);
    EXPECT_EQ(keyLen == fits ? full : full.substr(0, limit), g_dump[3]);
    EXPECT_EQ(message, g_dump[4]);
  }
}

TEST(QgwDiag, DumpTokenAnswersItsToken) {
  int token = 0;
  EXPECT_EQ(&token, QgwDiagDumpToken(&token, 1, "x"));
  EXPECT_EQ(nullptr, QgwDiagDumpToken(nullptr));
}

}  // namespace
