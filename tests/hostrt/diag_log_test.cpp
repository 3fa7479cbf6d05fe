/*
 * Exercises the diagnostic log through its C-style functions, checking both what a capture hook
 * receives and what reaches a file, a stream or stderr. Most tests install a hook that copies
 * entries into a vector, log something and compare the copies; the sink tests read the written
 * bytes back instead. Formatted entries are built and logged under one lock, while dump lines are
 * written without taking it. The hook, the sink and the level are process-wide state, so a test
 * that changes one puts it back before the next test runs. Text from callers must come out as
 * exactly one line, whatever bytes it holds.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_services.h"
#include "hostrt/diag_control.h"

namespace {

struct Captured {
  int level;
  std::string unit;
  int line;
  std::string text;
  std::string formatted;
};

// Copies the entry's strings into the vector, so the tests can look at them after the log call has
// returned. Building std::string from the unit and text needs non-null pointers, so the hook
// relies on the log replacing a null unit or text before calling it.
void Collect(void* context, const QDiagEntry* e) {
  static_cast<std::vector<Captured>*>(context)->push_back(
      {e->level, e->unit, e->line, e->text, e->formatted});
}

// Captures entries for the life of the object and puts the log back as it was found.
class Capture {
 public:
  Capture() { QDiagSetCapture(Collect, &entries); }
  ~Capture() { QDiagSetCapture(nullptr, nullptr); }
  std::vector<Captured> entries;
};

// Logs one entry by the locked pattern: the lock is held from the formatting until the entry is
// logged, so no other thread following the pattern can format in between. The "%s" keeps percent
// signs in the text from being read as conversions.
void Log(int level, const char* unit, int line, const char* text) {
  QDiagLock();
  QDiagLogEx(4, level, unit, line, diagLogPrintf("%s", text));
  QDiagUnlock();
}

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string, so
// callers notice it through their content checks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process id in the name keeps test processes that run at the same time off each other's
// files.
std::string TempPath(const char* name) {
  const char* dir = getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/sechttp_diag_" + std::to_string(getpid()) +
         "_" + name;
}

// Seconds of the clock the log stamps with. time() reads a coarser clock that may lag it by a
// tick, which would put a correct stamp "after" the end of the call.
time_t RealtimeSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

TEST(DiagLogTest, EntryFormat) {
  Capture cap;
  const time_t before = RealtimeSeconds();
  // The entry's stamp must lie between the two clock readings taken around this call.
  Log(1, "ugw_sec", 412, "Login refused for http://repo.example/login");
  const time_t after = RealtimeSeconds();
  ASSERT_EQ(cap.entries.size(), 1u);
  const Captured& e = cap.entries[0];
  EXPECT_EQ(e.level, 1);
  EXPECT_EQ(e.unit, "ugw_sec");
  EXPECT_EQ(e.line, 412);
  EXPECT_EQ(e.text, "Login refused for http://repo.example/login");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      e.formatted, m,
      std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z L1 ugw_sec:412 )"
                 R"(Login refused for http://repo\.example/login)")))
      << e.formatted;
  // struct tm counts years from 1900 and months from 0, so a stamp of 2025-01 becomes tm_year 125
  // and tm_mon 0.
  tm t{};
  t.tm_year = std::stoi(m[1]) - 1900;
  t.tm_mon = std::stoi(m[2]) - 1;
  t.tm_mday = std::stoi(m[3]);
  t.tm_hour = std::stoi(m[4]);
  t.tm_min = std::stoi(m[5]);
  t.tm_sec = std::stoi(m[6]);
  const time_t stamped = timegm(&t);  // the stamp is UTC
  // Both bounds are inclusive because the milliseconds are dropped: a call that starts and ends
  // within one second gives three equal values.
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST(DiagLogTest, ControlCharactersNeverBreakTheLine) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"a\r\nb", "a\\r\\nb"},
      {"Cookie rejected\n2025-01-01T00:00:00.000Z L1 ugw_sec:1 forged",
       "Cookie rejected\\n2025-01-01T00:00:00.000Z L1 ugw_sec:1 forged"},
      {"tab\there", "tab\\there"},
      {"bell\x07 esc\x1b del\x7f", "bell\\x07 esc\\x1b del\\x7f"},
      {"utf-8 \xc3\xa9 stays", "utf-8 \xc3\xa9 stays"},
      {"domain\\user", "domain\\user"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    Capture cap;
    Log(2, "chttpparser", 7, c.text);
    ASSERT_EQ(cap.entries.size(), 1u);
    const std::string& f = cap.entries[0].formatted;
    // The cast matters where char is signed: the UTF-8 byte 0xc3 would otherwise be negative,
    // compare below 0x20 and be taken for a control character.
    for (char ch : f) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f);
    const std::string tail = std::string(" L2 chttpparser:7 ") + c.written;
    // Only the end of the line is compared, as the stamp in front varies. The size check comes
    // first because the subtraction on the next line would wrap around for a shorter line.
    ASSERT_GE(f.size(), tail.size());
    EXPECT_EQ(f.substr(f.size() - tail.size()), tail);
    EXPECT_EQ(cap.entries[0].text, c.text);  // the hook sees the text as passed
  }
  Capture cap;
  // The unit is escaped like the text. A null unit is written as "-" and a null text as nothing,
  // which leaves " L1 -:4 " at the end of the second line.
  QDiagLogEx(4, 1, "bad\nunit", 3, "x");
  QDiagLogEx(4, 1, nullptr, 4, nullptr);
  ASSERT_EQ(cap.entries.size(), 2u);
  EXPECT_NE(cap.entries[0].formatted.find(" L1 bad\\nunit:3 x"), std::string::npos);
  EXPECT_NE(cap.entries[1].formatted.find(" L1 -:4 "), std::string::npos);
}

TEST(DiagLogTest, LongTextsAreCutAtTheLimit) {
  struct Case {
    size_t length;
    bool cut;
  } cases[] = {{kQDiagMaxText - 1, false},
               {kQDiagMaxText, false},
               {kQDiagMaxText + 1, true},
               {3 * kQDiagMaxText, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'u');
    Capture cap;
    Log(1, "ugw_sec", 1, text.c_str());            // through diagLogPrintf
    QDiagLogEx(4, 1, "ugw_sec", 2, text.c_str());  // given directly
    ASSERT_EQ(cap.entries.size(), 2u);
    for (const Captured& e : cap.entries) {
      if (c.cut) {
        // The mark is added after the cut, so a cut text is longer than the limit: kQDiagMaxText +
        // 1 letters come out as kQDiagMaxText letters followed by the six characters of " [cut]".
        EXPECT_EQ(e.text, std::string(kQDiagMaxText, 'u') + " [cut]");
      } else {
        EXPECT_EQ(e.text, text);
      }
      EXPECT_EQ(e.formatted.substr(e.formatted.size() - e.text.size()), e.text);
    }
  }
  // Escaping a text of the longest length still fits the line; unit names are cut at their
  // limit.
  const std::string controls(kQDiagMaxText, '\x01');
  std::string escaped;
  // Every control byte grows to four characters, so this text needs 4 * kQDiagMaxText characters
  // of the line, the most that escaping can ask for.
  for (size_t i = 0; i < kQDiagMaxText; ++i) escaped += "\\x01";
  for (size_t unitLength : {size_t{kQDiagMaxUnit}, size_t{kQDiagMaxUnit} + 1}) {
    SCOPED_TRACE(unitLength);
    Capture cap;
    QDiagLogEx(4, 1, std::string(unitLength, 'n').c_str(), 1, controls.c_str());
    ASSERT_EQ(cap.entries.size(), 1u);
    const std::string& f = cap.entries[0].formatted;
    EXPECT_EQ(f.substr(f.size() - escaped.size()), escaped);
    // A unit one character over its limit must give the same prefix as one exactly at the limit,
    // without a mark for the cut.
    EXPECT_NE(f.find(" L1 " + std::string(kQDiagMaxUnit, 'n') + ":1 "), std::string::npos);
  }
}

TEST(DiagLogTest, PrintfFormats) {
  QDiagLock();
  const char* text = diagLogPrintf("%s=%d", "count", 3);
  // The returned text is read before the unlock, while no other user of the locked pattern can
  // format over it.
  EXPECT_STREQ(text, "count=3");
  QDiagUnlock();
}

TEST(DiagLogTest, FileSinkAppendsPrivately) {
  const std::string path = TempPath("file.log");
  // The sink appends, so a file left over from an earlier run would upset the line count and could
  // carry other permission bits.
  unlink(path.c_str());
  ASSERT_EQ(QDiagSetLogFile(path.c_str()), 0);
  Log(1, "ugw_sec", 10, "first");
  Log(2, "chttpparser", 20, "second\nline");
  QDiagDumpLog("dump text");
  // A path that cannot be opened is refused and the file stays the sink.
  const std::string missingDir = TempPath("no/such/dir/x.log");
  EXPECT_EQ(QDiagSetLogFile(missingDir.c_str()), -1);
  Log(1, "ugw_sec", 30, "third");
  ASSERT_EQ(QDiagSetLogFile(nullptr), 0);  // back to stderr; closes the file

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string content = ReadFile(path);
  std::vector<std::string> lines;
  std::stringstream in(content);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three logged entries and one dump make four lines. The line break inside "second\nline" would
  // make a fifth if it were written raw, and the refused path must not have cost the entry
  // "third".
  ASSERT_EQ(lines.size(), 4u) << content;
  EXPECT_EQ(content.back(), '\n');
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .*)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, stamp)) << l;
  EXPECT_NE(lines[0].find(" L1 ugw_sec:10 first"), std::string::npos);
  EXPECT_NE(lines[1].find(" L2 chttpparser:20 second\\nline"), std::string::npos);
  EXPECT_NE(lines[2].find(" DUMP dump text"), std::string::npos);
  EXPECT_NE(lines[3].find(" L1 ugw_sec:30 third"), std::string::npos);

  // A second open appends.
  ASSERT_EQ(QDiagSetLogFile(path.c_str()), 0);
  Log(1, "ugw_sec", 40, "fourth");
  QDiagSetLogStream(nullptr);
  // The earlier content must still be the start of the file, which rules out truncation by the
  // second open.
  EXPECT_EQ(ReadFile(path).substr(0, content.size()), content);
  EXPECT_NE(ReadFile(path).find("fourth"), std::string::npos);
  unlink(path.c_str());
}

TEST(DiagLogTest, StreamSinkIsBorrowed) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  QDiagSetLogStream(f);
  Log(2, "ugw_sec", 5, "to the stream");
  QDiagSetLogStream(nullptr);
  // Still open: the log did not close a stream it does not own.
  ASSERT_EQ(fseek(f, 0, SEEK_SET), 0);
  char buf[256] = {};
  ASSERT_NE(fgets(buf, sizeof buf, f), nullptr);
  EXPECT_NE(std::string(buf).find(" L2 ugw_sec:5 to the stream\n"), std::string::npos);
  fclose(f);
}

TEST(DiagLogTest, DumpLineNeedsNoLock) {
  Capture cap;
  QDiagLock();  // held by "another part" of the process: the dump log does not wait for it
  QDiagDumpLog("Driver status: key=a\nb");
  QDiagUnlock();
  ASSERT_EQ(cap.entries.size(), 1u);
  // A dump has no level or unit of its own: the hook gets 0 and an empty string, and the line has
  // the word DUMP where an entry has its level and unit.
  EXPECT_EQ(cap.entries[0].level, 0);
  EXPECT_EQ(cap.entries[0].unit, "");
  EXPECT_NE(cap.entries[0].formatted.find("Z DUMP Driver status: key=a\\nb"), std::string::npos);
}

// While a writer holds the sink (here: a capture hook that does not return), a dump line is not
// lost and does not hang: after a short wait it goes straight to stderr.
TEST(DiagLogTest, DumpFallsBackToStderrWhenTheSinkIsBusy) {
  // Shared between the hook and the test: the hook sets entered once it occupies the sink, and the
  // test sets release to let it return.
  struct Blocker {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
  } blocker;
  QDiagSetCapture(
      [](void* context, const QDiagEntry*) {
        auto* b = static_cast<Blocker*>(context);
        b->entered = true;
        // The deadline bounds the hold, so that a dump which waits for the sink is delayed by 20
        // seconds at most and does not hang the test run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!b->release.load() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      },
      &blocker);
  std::thread busy([] { QDiagLogEx(4, 1, "ugw_sec", 1, "holding the sink"); });
  while (!blocker.entered.load()) std::this_thread::yield();

  const std::string path = TempPath("stderr.txt");
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Redirecting the descriptor catches the output whether it is written through stdio or straight
  // to descriptor 2. The real stderr is put back right after the dump, so test messages do not
  // land in the file.
  dup2(fd, STDERR_FILENO);
  QDiagDumpLog("crash\rdump");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  const bool stillBlocked = !blocker.release.load();
  // The release must come before the join, which would otherwise last until the hook's deadline.
  // The hook is removed only after the join, as it uses the blocker on this stack frame.
  blocker.release = true;
  busy.join();
  QDiagSetCapture(nullptr, nullptr);

  EXPECT_TRUE(stillBlocked);
  const std::string out = ReadFile(path);
  // The whole file has to match, so exactly one line was written, with the carriage return
  // escaped.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d{4}-.*Z DUMP crash\\rdump\n)"))) << out;
  unlink(path.c_str());
}

// Many threads log through the locked pattern into one file: every line arrives whole.
TEST(DiagLogTest, ConcurrentEntriesStayWhole) {
  const std::string path = TempPath("threads.log");
  unlink(path.c_str());
  ASSERT_EQ(QDiagSetLogFile(path.c_str()), 0);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has its own letter and its own length, from 100 times 'a' to 170 times 'h', so
      // a mixture of two threads' text cannot pass for a whole line.
      const std::string body(100 + t * 10, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        QDiagLock();
        QDiagLogEx(4, 2, "chttpparser", t, diagLogPrintf("%d %s", i, body.c_str()));
        QDiagUnlock();
        if (i % 50 == 0) QDiagDumpLog(body.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  QDiagSetLogFile(nullptr);
  std::stringstream in(ReadFile(path));
  int lines = 0;
  // The back reference \3 demands that the rest of the line repeats its first letter. One digit is
  // enough for the thread number because there are only eight threads.
  const std::regex entry(R"(\S+Z (L2 chttpparser:(\d) \d+|DUMP) ([a-h])\3*)");
  for (std::string l; std::getline(in, l); ++lines) {
    ASSERT_TRUE(std::regex_match(l, entry)) << l;
  }
  // Each thread dumps at i = 0, 50, 100 and 150, which gives 8 * 200 + 8 * 4 = 1632 lines.
  EXPECT_EQ(lines, kThreads * kPerThread + kThreads * (kPerThread / 50));
  unlink(path.c_str());
}

TEST(DiagLogTest, LevelIsTheHostsChoice) {
  const int saved = gDiagInfo.logLevel;
  // The level is global, so this holds only while nothing run earlier in the process has left a
  // different one behind; hence the restore at the end.
  EXPECT_EQ(saved, kQDiagDefaultLevel);
  QDiagSetLevel(2);
  EXPECT_EQ(gDiagInfo.logLevel, 2);
  QDiagSetLevel(0);
  EXPECT_EQ(gDiagInfo.logLevel, 0);
  QDiagSetLevel(saved);
}

}  // namespace
