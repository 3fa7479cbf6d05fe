// Credential files: the writer's checks, the file it creates and the files it refuses to touch,
// the listing (which never reads a secret), and in-memory credentials.
#include "hostrt/cred_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "host/host_http.h"
#include "hostrt/cred_format.h"
#include "support/host_fixtures.h"

namespace sechttp::hostrt {
namespace {

using sechttp::testsupport::TempDir;

// The bytes of a regular file; "" for anything else.
std::string ReadAll(const std::string& path) {
  struct stat st;
  // The type is checked before the file is opened, because opening a FIFO for reading would block
  // until a writer came. stat follows links, so a link to a regular file gives the bytes of its
  // target, and a missing path gives "" as well.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The ASSERTs return from this helper alone, so the calling test
// carries on after a failure here.
void WriteAll(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  // open applies the umask to the mode and ignores the mode for a file that exists already; chmod
  // sets it exactly. With a umask of 077, a requested 0640 would otherwise end up as 0600 and the
  // row about group access would test nothing.
  chmod(path.c_str(), mode);
}

// The record most tests use. Other checks rely on its contents: the listing tests search their
// output for parts of the password and cookie, and the in-memory test relies on the number and
// order of the items made from these fields.
CredFields Alice() {
  CredFields f;
  f.user = "alice";
  f.domain = "CORP";
  f.password = "hunter2-alice";
  f.moduleId = 3;
  f.reposId = 7;
  f.cookieSupply = 1;
  f.cookieText = "Set-Cookie: SID=topsecretvalue; Path=/";
  return f;
}

TEST(CredFile, AppendCreatesAnOwnerOnlyFileAndListsWithoutSecrets) {
  TempDir dir;
  const std::string path = dir.File("users.cred");
  mode_t old = umask(0);  // the writer must not rely on the caller's umask
  std::string error;
  ASSERT_TRUE(AppendCredentialFile(path, MakeCredRecord(Alice()), &error)) << error;
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With no domain or cookie fields and the binding turned off, this record shows how absent
  // values are listed. Its append also takes the path for a file that already exists.
  CredFields bob;
  bob.user = "bob";
  bob.password = "hunter2-bob";
  bob.binding = false;
  ASSERT_TRUE(AppendCredentialFile(path, MakeCredRecord(bob), &error)) << error;

  std::vector<CredSummary> list;
  ASSERT_TRUE(ListCredentialFile(path, &list, &error)) << error;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 1u);
  EXPECT_EQ(list[0].offset, 0u);
  EXPECT_EQ(list[0].user, "alice");
  EXPECT_EQ(list[0].domain, "CORP");
  EXPECT_TRUE(list[0].hasPassword);
  EXPECT_TRUE(list[0].hasBinding);
  EXPECT_EQ(list[0].moduleId, 3);
  EXPECT_EQ(list[0].reposId, 7u);
  EXPECT_EQ(list[0].cookieSupply, 1u);
  EXPECT_TRUE(list[0].hasCookieText);
  EXPECT_EQ(list[1].index, 2u);
  EXPECT_GT(list[1].offset, 0u);
  EXPECT_EQ(list[1].user, "bob");
  EXPECT_FALSE(list[1].domain.has_value());
  EXPECT_FALSE(list[1].hasBinding);
  EXPECT_FALSE(list[1].cookieSupply.has_value());

  EXPECT_EQ(DescribeCredential(list[0]),
            "#1 user=alice domain=CORP password=set module=3 repos=7 cookie-supply=1 cookie=set");
  EXPECT_EQ(DescribeCredential(list[1]),
            "#2 user=bob domain=- password=set binding=- cookie-supply=- cookie=-");
  for (const CredSummary& s : list) {
    std::string line = DescribeCredential(s);
    // "hunter2" begins both passwords, so one search covers both records.
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.find("topsecretvalue"), std::string::npos);
  }
}

// Bytes outside printable ASCII become \x and two hex digits, one byte at a time, so the two-byte
// é gives \xc3\xa9. The backslash is escaped too, as \x5c; otherwise a name holding the plain text
// \x1b would look the same as one holding the real escape byte.
TEST(CredFile, DescribeEscapesWhatCouldDriveATerminal) {
  CredSummary s;
  s.index = 1;
  s.user = "ev\x1b[2Jil\\";
  s.domain = "d\xc3\xa9";
  EXPECT_EQ(DescribeCredential(s),
            "#1 user=ev\\x1b[2Jil\\x5c domain=d\\xc3\\xa9 password=- binding=- cookie-supply=- "
            "cookie=-");
}

TEST(CredFile, WriterRefusesRecordsTheUnpackerWouldRefuse) {
  struct Case {
    const char* name;
    CredRecord record;
  };
  CredRecord many;
  // The <= makes kCredMaxItems + 1 items, one more than a record may have.
  for (uint32_t i = 0; i <= kCredMaxItems; ++i) many.items.push_back(CredItemSpec::Empty(60));
  // This item and the next are the two halves of one rule: the binding type must carry a binding
  // value, and no other type may.
  CredItemSpec badKind = CredItemSpec::Text(kCredItemBinding, "x");
  CredItemSpec bindingElsewhere = CredItemSpec::Binding(1, 2);
  bindingElsewhere.type = 50;
  // Strings with a NUL are given an explicit length, since the plain constructor would stop at the
  // NUL and the row would test a shorter, valid text. In the last row each text is exactly at the
  // text limit, so the refusal has to come from the sum of the four and not from a single item.
  const Case cases[] = {
      {"NUL in the password", {{CredItemSpec::Text(kCredItemPassword, std::string("pa\0ss", 5))}}},
      {"NUL in a name", {{CredItemSpec::NamedText(kCredItemNamed, std::string("a\0b", 3), "")}}},
      {"name too long",
       {{CredItemSpec::NamedText(kCredItemNamed, std::string(kCredMaxNameBytes + 1, 'n'), "")}}},
      {"text too long",
       {{CredItemSpec::Text(kCredItemNamed, std::string(kCredMaxTextBytes + 1, 't'))}}},
      {"too many items", many},
      {"binding type with a text", {{badKind}}},
      {"binding on another type", {{bindingElsewhere}}},
      {"body too long",
       {{CredItemSpec::Text(70, std::string(kCredMaxTextBytes, 'a')),
         CredItemSpec::Text(70, std::string(kCredMaxTextBytes, 'b')),
         CredItemSpec::Text(70, std::string(kCredMaxTextBytes, 'c')),
         CredItemSpec::Text(70, std::string(kCredMaxTextBytes, 'd'))}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // PackCredential appends to its output, so a refused record must leave there what earlier
    // records put in; the word "keep" stands for those bytes.
    std::string out = "keep", error;
    EXPECT_FALSE(PackCredential(c.record, &out, &error));
    EXPECT_EQ(out, "keep");
    EXPECT_FALSE(error.empty());
    // The search is for two letters, so a message for one of these rows that used a word such as
    // "password" would fail as well.
    EXPECT_EQ(error.find("pa"), std::string::npos);  // never the text itself
  }
}

TEST(CredFile, AppendRefusesFilesItShouldNotTouch) {
  TempDir dir;
  const std::string good = dir.File("good.cred");
  std::string error;
  ASSERT_TRUE(AppendCredentialFile(good, MakeCredRecord(Alice()), &error)) << error;
  const std::string goodBytes = ReadAll(good);

  WriteAll(dir.File("shared.cred"), goodBytes, 0640);
  WriteAll(dir.File("garbage.cred"), "not a credential file\n");
  // One whole record, then the same record short of its last 3 bytes: the check has to get past
  // the first and name the second.
  WriteAll(dir.File("cut.cred"), goodBytes + goodBytes.substr(0, goodBytes.size() - 3));
  ASSERT_EQ(symlink(good.c_str(), dir.File("link.cred").c_str()), 0);
  ASSERT_EQ(mkdir(dir.File("dir.cred").c_str(), 0700), 0);
  // says is a fragment looked for in the message, which lets two rows use the same directory to
  // check two parts of one message.
  struct Case {
    const char* name;
    const char* file;
    const char* says;
  };
  const Case cases[] = {
      {"readable by the group", "shared.cred", "readable by group or others (mode 0640)"},
      {"not a credential file", "garbage.cred", "record 1 at byte 0"},
      {"last record cut", "cut.cred", "record 2 at byte"},
      {"symbolic link", "link.cred", "cannot open"},
      {"directory", "dir.cred", "cannot open"},
      {"directory, named", "dir.cred", "not a regular file (a directory)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.file);
    // Read through the path, so for the link row these are the bytes of good.cred, and for the
    // directory both reads give "".
    const std::string before = ReadAll(path);
    EXPECT_FALSE(AppendCredentialFile(path, MakeCredRecord(Alice()), &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(ReadAll(path), before);
  }
  EXPECT_EQ(ReadAll(good), goodBytes);  // untouched through the link
}

// Fills `path` with valid records totalling exactly `size` bytes (written directly: appending
// them one by one would re-check the growing file each time).
void FillWithRecords(const std::string& path, size_t size) {
  // Collects all records, as each PackCredential call appends to it. The size must be 0, 16 or at
  // least 28, since no sequence of records adds up to anything else.
  std::string bytes;
  while (bytes.size() < size) {
    size_t left = size - bytes.size();
    // One record: header, then text items of at most the text limit, within the body limit.
    size_t recordSize =
        left < kCredHeaderBytes + kCredMaxBodyBytes ? left : kCredHeaderBytes + kCredMaxBodyBytes;
    // A record is 16 bytes (no item) or at least 28 (one item): never leave 1 to 27 behind.
    constexpr size_t kSmallest = kCredHeaderBytes + kCredItemHeaderBytes;
    // Shortening this record by 28 moves those bytes to the next one. If 10 bytes would be left
    // over, 38 are left instead: a 16-byte header, a 12-byte item header and 10 bytes of text.
    if (left - recordSize != 0 && left - recordSize < kSmallest) recordSize -= kSmallest;
    CredRecord rec;
    size_t body = recordSize - kCredHeaderBytes;
    // On each pass body is 0 or at least one item header, which keeps the subtraction below from
    // wrapping around.
    while (body > 0) {
      size_t len = body - kCredItemHeaderBytes;
      if (len > kCredMaxTextBytes) len = kCredMaxTextBytes;
      if (body - kCredItemHeaderBytes - len != 0 &&
          body - kCredItemHeaderBytes - len < kCredItemHeaderBytes) {
        // The same trick within a record: a rest of 1 to 11 bytes could not hold an item header.
        // With 5 bytes left over, giving up 12 bytes of text leaves 17, enough for a header and 5
        // bytes.
        len -= kCredItemHeaderBytes;
      }
      rec.items.push_back(CredItemSpec::Text(70, std::string(len, 'f')));
      body -= kCredItemHeaderBytes + len;
    }
    std::string error;
    ASSERT_TRUE(PackCredential(rec, &bytes, &error)) << error;
  }
  // Guards the sums above: the bound test needs the size to the byte.
  ASSERT_EQ(bytes.size(), size);
  WriteAll(path, bytes);
}

TEST(CredFile, AppendStopsAtTheFileBound) {
  TempDir dir;
  std::string packed, error;
  const CredRecord rec = MakeCredRecord(Alice());
  // Packed here just to learn the record's length, from which the starting size of the file is
  // worked out.
  ASSERT_TRUE(PackCredential(rec, &packed, &error));
  for (size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const std::string path = dir.File("big" + std::to_string(extra) + ".cred");
    // With extra 0 the appended record ends exactly at kCredMaxFileBytes and must be accepted;
    // with extra 1 it would end one byte past it and must be refused.
    FillWithRecords(path, kCredMaxFileBytes - packed.size() + extra);
    EXPECT_EQ(AppendCredentialFile(path, rec, &error), extra == 0) << error;
    if (extra == 1) {
      EXPECT_NE(error.find("limit"), std::string::npos) << error;
    }
  }
}

TEST(CredFile, FailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.File("users.cred");
  std::string error;
  ASSERT_TRUE(AppendCredentialFile(path, MakeCredRecord(Alice()), &error)) << error;
  const std::string before = ReadAll(path);
  // A file-size limit just past the current size makes the write of the next record fail
  // part-way, as a full disk would.
  struct sigaction ignore {
  }, old{};
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with an error
  // that the code under test can handle.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // Leaves room for 10 bytes, less than a record's 16-byte header, so the new record cannot fit.
  // Just the soft limit is lowered; the hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  bool ok = AppendCredentialFile(path, MakeCredRecord(Alice()), &error);
  // Both settings hold for the whole process, so they are restored before the checks. The limit
  // goes first, so that the signal's old action is not back in force while the small limit still
  // applies.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_FALSE(ok);
  EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
  // Holds only if bytes written before the failure are taken off the file again.
  EXPECT_EQ(ReadAll(path), before);
}

TEST(CredFile, ListNamesTheBadRecordAndKeepsTheOnesBefore) {
  TempDir dir;
  const std::string path = dir.File("users.cred");
  std::string error;
  ASSERT_TRUE(AppendCredentialFile(path, MakeCredRecord(Alice()), &error)) << error;
  std::string bytes = ReadAll(path);
  const size_t second = bytes.size();
  // The 20 bytes are a whole 16-byte record header and 4 bytes of the item header after it, so the
  // second record starts plausibly and breaks off inside its first item.
  WriteAll(path, bytes + bytes.substr(0, 20));
  std::vector<CredSummary> list;
  EXPECT_FALSE(ListCredentialFile(path, &list, &error));
  // A false return does not mean an empty list: the record read before the bad one is still there
  // for the caller.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_NE(error.find("record 2 at byte " + std::to_string(second)), std::string::npos) << error;
  EXPECT_FALSE(ListCredentialFile(dir.File("missing.cred"), &list, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(CredFile, NewCredentialBuildsInMemory) {
  std::string error;
  QSecCredential* cred = NewCredential(MakeCredRecord(Alice()), kCredUnpackNoRepository, &error);
  ASSERT_NE(cred, nullptr) << error;
  // Seven fields are set in Alice, but the module and repository ids share one binding item, which
  // makes six. The user comes first and the password second, hence index 1 below.
  EXPECT_EQ(cred->count, 6);
  EXPECT_STREQ(static_cast<const char*>(cred->items[1].value), "hunter2-alice");
  EXPECT_EQ(QSecFreeCredential(cred), 0);

  // The length of 2 keeps the NUL in the user name, so the record is refused, with a null result
  // and a message.
  CredRecord bad{{CredItemSpec::Text(kCredItemUser, std::string("a\0", 2))}};
  EXPECT_EQ(NewCredential(bad, 0, &error), nullptr);
  EXPECT_FALSE(error.empty());
}

TEST(CredFile, ReaderContract) {
  TempDir dir;
  const std::string path = dir.File("four");
  WriteAll(path, "abcd");
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  QSecCredSource src;
  // The reader's results are 0 when the request is met, 1 when the file has too few bytes left and
  // -1 for arguments it cannot use. A request for 0 bytes succeeds without moving the file
  // position.
  InitCredSource(&src, f);
  unsigned char buf[16];
  EXPECT_EQ(CredFileReader(nullptr, buf, 1), -1);
  EXPECT_EQ(CredFileReader(&src, nullptr, 1), -1);
  EXPECT_EQ(CredFileReader(&src, buf, -1), -1);
  EXPECT_EQ(CredFileReader(&src, buf, 0), 0);
  EXPECT_EQ(ftell(f), 0);                       // nothing read
  EXPECT_EQ(CredFileReader(&src, buf, 10), 1);  // only 4 remain
  fclose(f);
}

// Runs `call` on a thread of its own and answers whether it returned within `bound`. A call
// still waiting then is released: `fifo` (when given) is opened for writing and closed again,
// which wakes a reader blocked opening or reading it with the end of the file; so a reader that
// blocks fails the test instead of hanging the suite.
bool ReturnsWithin(std::chrono::milliseconds bound, const std::function<void()>& call,
                   const std::string& fifo = "") {
  // Set after the call has returned. What the call writes through its captures is not covered by
  // this flag; callers may read it because the thread is joined before this function returns.
  std::atomic<bool> done{false};
  std::thread t([&] {
    call();
    done = true;
  });
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken before the release loop, so a call that returns just because the FIFO was opened for it
  // still counts as late.
  bool prompt = done;
  // Repeated until the call is done, since one opening may come before the reader waits, and a
  // call may block more than once. Without a FIFO there is nothing to release, and the join below
  // waits as long as the call takes.
  while (!done && !fifo.empty()) {
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until a reader waits
    if (w >= 0) close(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  t.join();
  return prompt;
}

// Generous: a call that does not wait answers in microseconds.
constexpr std::chrono::milliseconds kPromptly{5000};

TEST(CredFile, AFifoAtThePathNeverBlocksAReader) {
  TempDir dir;
  const std::string fifo = dir.File("fifo.cred");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    // Each function closes what it managed to open, so an unexpected acceptance leaks no
    // descriptor into the later rows.
    std::function<bool(std::string*)> call;  // true: accepted
  };
  const Case cases[] = {
      {"ListCredentialFile (gwhost cred list)",
       [&](std::string* error) {
         std::vector<CredSummary> list;
         return ListCredentialFile(fifo, &list, error);
       }},
      {"OpenCredentialFile (the host-side reader)",
       [&](std::string* error) {
         FILE* f = OpenCredentialFile(fifo, error);
         if (f != nullptr) fclose(f);
         return f != nullptr;
       }},
      {"OpenCredentialFileFd",
       [&](std::string* error) {
         int fd = OpenCredentialFileFd(fifo, error);
         if (fd >= 0) close(fd);
         return fd >= 0;
       }},
      {"AppendCredentialFile (gwhost cred add)",
       [&](std::string* error) {
         return AppendCredentialFile(fifo, MakeCredRecord(Alice()), error);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so the check below passes only if the call ran and answered false.
    bool accepted = true;
    std::string error;
    EXPECT_TRUE(ReturnsWithin(
        kPromptly, [&] { accepted = c.call(&error); }, fifo))
        << "still waiting on the FIFO after " << kPromptly.count() << " ms";
    EXPECT_FALSE(accepted);
    EXPECT_NE(error.find(fifo + ": not a regular file (a FIFO)"), std::string::npos) << error;
  }
}

// Every reader of a credential file refuses what the writer refuses, with one message that
// names the file and what is wrong; the writer gives the same message.
TEST(CredFile, ReadersRefuseWhatTheWriterRefuses) {
  TempDir dir;
  std::string error;
  const std::string good = dir.File("good.cred");
  ASSERT_TRUE(AppendCredentialFile(good, MakeCredRecord(Alice()), &error)) << error;
  const std::string goodBytes = ReadAll(good);
  const uid_t nobody = 65534;

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // puts the file at the path
    const char* says;                              // null: accepted; else a part of the message
    bool chmodHint = false;                        // the message ends in "; chmod 600 PATH"
    bool needsRoot = false;                        // only root can give a file away
  };
  // The returned function outlives this call, so it copies the mode; goodBytes belongs to the test
  // and can be held by reference.
  auto withMode = [&](mode_t mode) {
    return [&goodBytes, mode](const std::string& p) { WriteAll(p, goodBytes, mode); };
  };
  // The wording depends on the read bits for group and others, 044: 0640 & 044 is 040, so the file
  // is "readable", while 0620 & 044 is 0, so it is merely "open to" them through a write or
  // execute bit.
  const Case cases[] = {
      {"mode 0600", withMode(0600), nullptr},
      {"mode 0640", withMode(0640), "readable by group or others (mode 0640)", true},
      {"mode 0604", withMode(0604), "readable by group or others (mode 0604)", true},
      {"mode 0644", withMode(0644), "readable by group or others (mode 0644)", true},
      {"mode 0620", withMode(0620), "open to group or others (mode 0620)", true},
      {"mode 0601", withMode(0601), "open to group or others (mode 0601)", true},
      {"symbolic link to a good file",
       [&](const std::string& p) { ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0); },
       "cannot open a symbolic link"},
      {"dangling symbolic link",
       [&](const std::string& p) { ASSERT_EQ(symlink("/nonexistent", p.c_str()), 0); },
       "cannot open a symbolic link"},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "not a regular file (a directory)"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file (a FIFO)"},
      {"another owner",
       [&](const std::string& p) {
         WriteAll(p, goodBytes, 0600);
         ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
       },
       "owned by another user (uid 65534)", false, true},
  };
  // Gives each row a path of its own, because symlink, mkdir and mkfifo fail when the name is
  // already taken.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && geteuid() != 0) {
      printf("[ SKIPPED  ] row \"%s\": giving a file away needs root\n", c.name);
      continue;
    }
    const std::string path = dir.File("case" + std::to_string(++n) + ".cred");
    c.make(path);
    // Found by the row's name, so renaming that row would also take away the release that keeps a
    // blocked reader from hanging the test.
    const bool fifo = std::string(c.name) == "FIFO";
    // One verdict for the three readers' entry points and the writer, so the same row demands the
    // same answer and the same message from all of them. For an accepted row the message is not
    // examined.
    auto expect = [&](bool accepted, const std::string& why) {
      if (c.says == nullptr) {
        EXPECT_TRUE(accepted) << why;
        return;
      }
      EXPECT_FALSE(accepted);
      EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;  // names the file first
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
      if (c.chmodHint) {
        EXPECT_NE(why.find("; chmod 600 " + path), std::string::npos) << why;
      }
    };

    // gwhost cred list.
    std::vector<CredSummary> list;
    bool listed = false;
    ASSERT_TRUE(ReturnsWithin(
        kPromptly, [&] { listed = ListCredentialFile(path, &list, &error); }, fifo ? path : ""));
    expect(listed, error);
    // The list is new for each row: the good file holds one record, and a refused file must add
    // none.
    EXPECT_EQ(list.size(), c.says == nullptr ? 1u : 0u);

    // The host-side reader: the stream OpenCredentialFile opens, read by CredFileReader.
    FILE* f = nullptr;
    ASSERT_TRUE(ReturnsWithin(
        kPromptly, [&] { f = OpenCredentialFile(path, &error); }, fifo ? path : ""));
    expect(f != nullptr, error);
    if (f != nullptr) {
      QSecCredSource source;
      InitCredSource(&source, f);
      QSecCredential* cred = nullptr;
      CredError e;
      // Opening the stream is not enough for an accepted file: the record has to unpack through it
      // as well, with the user as its first item.
      EXPECT_EQ(UnpackCredential(&source, kCredUnpackNoRepository, &cred, &e), kCredOk)
          << e.message;
      if (cred != nullptr) {
        EXPECT_STREQ(static_cast<const char*>(cred->items[0].value), "alice");
        QSecFreeCredential(cred);
      }
      fclose(f);
    }

    // The check itself, on a descriptor opened without it (a link is followed here: the
    // descriptor cannot show how it was reached, which is why the openers refuse links).
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // O_NONBLOCK lets the FIFO open at once without a writer. The dangling link is the one row
    // whose open is expected to fail, which the else branch checks.
    if (fd >= 0) {
      std::string why;
      bool safe = CheckCredentialFileSafe(fd, path.c_str(), &why);
      if (strstr(c.name, "symbolic link") != nullptr) {
        EXPECT_TRUE(safe) << why;  // the good file behind it
      } else {
        expect(safe, why);
      }
      // The message pointer may be null; the verdict must not depend on it.
      EXPECT_EQ(CheckCredentialFileSafe(fd, path.c_str(), nullptr), safe);
      close(fd);
    } else {
      EXPECT_STREQ(c.name, "dangling symbolic link");
    }

    // The writer agrees (last: it adds a record when it accepts).
    const std::string before = ReadAll(path);
    bool appended = false;
    ASSERT_TRUE(ReturnsWithin(
        kPromptly, [&] { appended = AppendCredentialFile(path, MakeCredRecord(Alice()), &error); },
        fifo ? path : ""));
    expect(appended, error);
    if (!appended) {
      EXPECT_EQ(ReadAll(path), before);
    }
  }
  EXPECT_EQ(ReadAll(good), goodBytes);  // never written through the links
}

// No file is open at descriptor -1, so nothing can be learned about it, and that has to count as a
// refusal. The check stops after the fixed start of the message, since the system's error text
// follows.
TEST(CredFile, CheckRefusesADescriptorItCannotStat) {
  std::string why;
  EXPECT_FALSE(CheckCredentialFileSafe(-1, "users.cred", &why));
  EXPECT_EQ(why.rfind("users.cred: cannot stat: ", 0), 0u) << why;
}

}  // namespace
}  // namespace sechttp::hostrt
