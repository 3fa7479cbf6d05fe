// The URL list reader: lines as they come (blanks, comments, CR, a last line without its line
// feed), bad lines skipped with their numbers or refusing the list with kStrict, the line bound
// and the URL count at n and n+1, a line of 200 MB from a pipe read within the line bound, and
// what is no list at all (a device, a folder, a failing read, a NUL byte).
#include "tools/gwhost/url_list.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace gwhost {
namespace {

// Writes all of `text` to `fd`; false when the reader went away (EPIPE) or another error.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

struct ReadResult {
  bool ok = false;
  UrlList list;
  std::string error;
};

// Reads what `produce` writes into a pipe on a thread of its own, as a list piped from another
// program arrives. The read end is closed before the writer is joined, so a writer still
// writing after a refusal stops (EPIPE; SIGPIPE is ignored).
ReadResult ReadFromPipe(const std::function<void(int fd)>& produce, UrlListMode mode,
                        UrlList list = {}) {
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ReadResult r;
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.error = "no pipe";
    return r;
  }
  std::thread writer([&produce, fd = fds[1]] {
    produce(fd);
    close(fd);
  });
  r.list = std::move(list);
  r.ok = ReadUrlList(fds[0], "pipe", mode, &r.list, &r.error);
  close(fds[0]);
  writer.join();
  return r;
}

ReadResult ReadText(const std::string& text, UrlListMode mode) {
  return ReadFromPipe([&text](int fd) { WriteAll(fd, text.data(), text.size()); }, mode);
}

// "http://h/" followed by 'a's to `length` characters.
std::string UrlOfLength(size_t length) {
  std::string url = "http://h/";
  url.append(length - url.size(), 'a');
  return url;
}

long MaxRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// First in the file, so that no earlier test has raised the process's peak memory: a reader that
// held the line would raise it by the line's 200 MB.
TEST(GwhostUrlList, ALineOf200MBFromAPipeIsSkippedWithinTheLineBound) {
  constexpr size_t kLineBytes = size_t{200} << 20;
  constexpr size_t kPiece = size_t{1} << 20;
  const long before = MaxRssKiB();
  ReadResult r = ReadFromPipe(
      [](int fd) {
        const std::string head = "http://h/1\n";
        if (!WriteAll(fd, head.data(), head.size())) return;
        const std::string piece(kPiece, 'a');
        for (size_t sent = 0; sent < kLineBytes; sent += kPiece) {
          if (!WriteAll(fd, piece.data(), piece.size())) return;
        }
        const std::string tail = "\nhttp://h/3\n";
        WriteAll(fd, tail.data(), tail.size());
      },
      UrlListMode::kSkipBadLines);
  const long grownKiB = MaxRssKiB() - before;
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.list.urls, (std::vector<std::string>{"http://h/1", "http://h/3"}));
  EXPECT_EQ(r.list.skipped,
            (std::vector<std::string>{"pipe:2: the line is longer than " +
                                      std::to_string(kMaxUrlLineBytes) + " bytes"}));
  // The line bound, the chunk and the writer's piece are well under 16 MiB.
  EXPECT_LT(grownKiB, 16 * 1024) << "the reader's peak memory grew by " << grownKiB << " KiB";
}

TEST(GwhostUrlList, LinesAsTheyCome) {
  const std::string longest = UrlOfLength(kMaxUrlLength);
  // A line of exactly kMaxUrlLineBytes bytes: the longest URL, blanks before it, and a CR.
  const std::string fullLine =
      std::string(kMaxUrlLineBytes - kMaxUrlLength - 1, ' ') + longest + "\r";
  ASSERT_EQ(fullLine.size(), kMaxUrlLineBytes);
  const std::string tooLong =
      "the line is longer than " + std::to_string(kMaxUrlLineBytes) + " bytes";
  const std::string notAUrl = "expected an absolute URL starting with http://, https://";
  static constexpr char kWithNul[] = "http://h/a\nhttp://h/b\0\nhttp://h/c\n";
  const std::string withNul(kWithNul, sizeof kWithNul - 1);
  struct Case {
    const char* name;
    std::string text;
    UrlListMode mode;
    bool ok;
    std::vector<std::string> urls;
    std::vector<std::string> skipped;
    std::string error;
  } cases[] = {
      {"empty list", "", UrlListMode::kSkipBadLines, true, {}, {}, ""},
      {"blank lines, comments, blanks, tabs and CR around URLs",
       "\n# documents\n  http://h/a  \r\n\t https://h/b\t\n\r\n   \n",
       UrlListMode::kSkipBadLines,
       true,
       {"http://h/a", "https://h/b"},
       {},
       ""},
      {"the last line without its line feed",
       "http://h/a\nhttp://h/b",
       UrlListMode::kSkipBadLines,
       true,
       {"http://h/a", "http://h/b"},
       {},
       ""},
      {"bad lines skipped with their numbers",
       "http://h/a\nftp://h/x\n\nhttp://u:p@h/y\nhttp://h/c\n",
       UrlListMode::kSkipBadLines,
       true,
       {"http://h/a", "http://h/c"},
       {"pipe:2: " + notAUrl,
        "pipe:4: the URL carries a user name or password; credentials belong in the credential "
        "file (proxy: proxy.user and proxy.password_file)"},
       ""},
      {"strict: the first bad line refuses the list",
       "http://h/a\nftp://h/x\nhttp://h/c\n",
       UrlListMode::kStrict,
       false,
       {"http://h/a"},
       {},
       "pipe:2: " + notAUrl},
      {"a line of kMaxUrlLineBytes bytes",
       fullLine + "\n",
       UrlListMode::kStrict,
       true,
       {longest},
       {},
       ""},
      {"a line of kMaxUrlLineBytes + 1 bytes is skipped, the next is read",
       " " + fullLine + "\nhttp://h/next\n",
       UrlListMode::kSkipBadLines,
       true,
       {"http://h/next"},
       {"pipe:1: " + tooLong},
       ""},
      {"strict: a line of kMaxUrlLineBytes + 1 bytes",
       "http://h/a\n " + fullLine + "\n",
       UrlListMode::kStrict,
       false,
       {"http://h/a"},
       {},
       "pipe:2: " + tooLong},
      {"the longest line without its line feed",
       fullLine,
       UrlListMode::kStrict,
       true,
       {longest},
       {},
       ""},
      {"a URL one past kMaxUrlLength in a line within the bound",
       UrlOfLength(kMaxUrlLength + 1) + "\n",
       UrlListMode::kSkipBadLines,
       true,
       {},
       {"pipe:1: the URL is longer than " + std::to_string(kMaxUrlLength) + " characters"},
       ""},
      {"a comment longer than the line bound",
       "# " + std::string(3 * kMaxUrlLineBytes, 'c') + "\nhttp://h/a\n",
       UrlListMode::kStrict,
       true,
       {"http://h/a"},
       {},
       ""},
      {"blanks longer than the line bound",
       std::string(kMaxUrlLineBytes + 1, ' ') + "\nhttp://h/a\n",
       UrlListMode::kSkipBadLines,
       true,
       {"http://h/a"},
       {"pipe:1: " + tooLong},
       ""},
      {"a NUL byte refuses the list",
       withNul,
       UrlListMode::kSkipBadLines,
       false,
       {"http://h/a"},
       {},
       "pipe:2: a NUL byte: a URL list is text, one URL a line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadResult r = ReadText(c.text, c.mode);
    EXPECT_EQ(r.ok, c.ok) << r.error;
    EXPECT_EQ(r.list.urls, c.urls);
    EXPECT_EQ(r.list.skipped, c.skipped);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(GwhostUrlList, AtMostkMaxUrls) {
  auto lines = [](size_t n) {
    return [n](int fd) {
      std::string block;
      for (size_t i = 0; i < n; ++i) {
        block += "http://h/\n";
        if (block.size() >= 65536 || i + 1 == n) {
          if (!WriteAll(fd, block.data(), block.size())) return;
          block.clear();
        }
      }
    };
  };
  ReadResult atBound = ReadFromPipe(lines(kMaxUrls), UrlListMode::kStrict);
  EXPECT_TRUE(atBound.ok) << atBound.error;
  EXPECT_EQ(atBound.list.urls.size(), kMaxUrls);

  ReadResult past = ReadFromPipe(lines(kMaxUrls + 1), UrlListMode::kSkipBadLines);
  EXPECT_FALSE(past.ok);
  EXPECT_EQ(past.error, "pipe:" + std::to_string(kMaxUrls + 1) + ": more than " +
                            std::to_string(kMaxUrls) + " URLs");

  // URLs given before the list count too.
  UrlList given;
  given.urls.push_back("http://h/given");
  ReadResult withGiven = ReadFromPipe(lines(kMaxUrls), UrlListMode::kStrict, std::move(given));
  EXPECT_FALSE(withGiven.ok);
  EXPECT_EQ(withGiven.error, "pipe:" + std::to_string(kMaxUrls) + ": more than " +
                                 std::to_string(kMaxUrls) + " URLs");
}

TEST(GwhostUrlList, ARegularFileIsRead) {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/gwhost-urls-XXXXXX";
  int fd = mkstemp(&path[0]);
  ASSERT_GE(fd, 0);
  const std::string text = "http://h/a\nnot a url\nhttp://h/b\n";
  ASSERT_TRUE(WriteAll(fd, text.data(), text.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  UrlList list;
  std::string error;
  EXPECT_TRUE(ReadUrlList(fd, "urls.txt", UrlListMode::kSkipBadLines, &list, &error)) << error;
  close(fd);
  unlink(path.c_str());
  EXPECT_EQ(list.urls, (std::vector<std::string>{"http://h/a", "http://h/b"}));
  ASSERT_EQ(list.skipped.size(), 1u);
  EXPECT_EQ(list.skipped[0].rfind("urls.txt:2: ", 0), 0u) << list.skipped[0];
}

TEST(GwhostUrlList, WhatIsNoListIsRefused) {
  struct Case {
    const char* name;
    const char* path;
    std::string error;
  } cases[] = {
      // A device would feed bytes for ever: refused before a byte is read.
      {"a device that never ends", "/dev/zero",
       "the URL list /dev/zero is not a regular file, a pipe or a terminal"},
      {"a folder", "/", "the URL list / is not a regular file, a pipe or a terminal"},
      // A regular file whose first read fails: the process's memory at address 0.
      {"a read that fails", "/proc/self/mem",
       "cannot read the URL list /proc/self/mem:1: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = open(c.path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    UrlList list;
    std::string error;
    EXPECT_FALSE(ReadUrlList(fd, c.path, UrlListMode::kSkipBadLines, &list, &error));
    close(fd);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(list.urls.empty());
  }
}

}  // namespace
}  // namespace gwhost
