// Reading credentials from a credential file, with files written by the host runtime's writer.
#include "front/cred_rd.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "front/front_test_util.h"
#include "host/host_http.h"
#include "hostrt/cred_file.h"
#include "hostrt/cred_format.h"
#include "hostrt/diag_control.h"

namespace {

using sechttp::hostrt::CredFields;
using sechttp::hostrt::CredItemSpec;
using sechttp::hostrt::CredRecord;

// Gives the value of the last item of this type, as the loop does not stop at a match. Null means
// either that no such item exists or that its value is null. The callers use the pointer before
// they free the credential.
const char* TextOf(const QSecCredential* c, int32_t type) {
  const char* found = nullptr;
  for (int32_t i = 0; i < c->count; ++i) {
    if (c->items[i].type == type) found = static_cast<const char*>(c->items[i].value);
  }
  return found;
}

// The count includes "." and ".." and the descriptor opendir itself holds: with only 0, 1 and 2
// open it returns 6. The surplus is the same on each call, so only the comparison of two counts
// means something.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The tests rely on the order of the items in the record made here: user, password, then the
// binding at index 2.
CredRecord User(const std::string& user, uint16_t moduleId, uint32_t reposId) {
  CredFields f;
  f.user = user;
  f.password = "pw-" + user;
  f.moduleId = moduleId;
  f.reposId = reposId;
  return sechttp::hostrt::MakeCredRecord(f);
}

class CredFile : public testing::Test {
 protected:
  // Appends in the order of the vector, which is the order a search meets the records; a second
  // call adds to what is there. ASSERT_TRUE returns from the enclosing function, so this one must
  // return void.
  void Write(const std::vector<CredRecord>& records) {
    for (const CredRecord& r : records) {
      std::string error;
      ASSERT_TRUE(sechttp::hostrt::AppendCredentialFile(path_, r, &error)) << error;
    }
  }
  // The user name of what GetCredential finds, or "(none)"; the credential is released.
  std::string Find(uint16_t moduleId, uint32_t reposId, uint32_t flags = 0) {
    QSecCredential* c = GetCredential(&path_[0], moduleId, reposId, flags);
    if (c == nullptr) return "(none)";
    const char* user = TextOf(c, kCredItemUser);
    // Copied into a string before the credential is freed, since TextOf returns a pointer taken
    // from the credential's items.
    std::string name = user != nullptr ? user : "(no user)";
    EXPECT_EQ(0, QSecFreeCredential(c));
    return name;
  }

  // Must stay declared before path_, whose initializer calls it: members are initialized in
  // declaration order.
  fronttest::TempDir dir_;
  std::string path_ = dir_.File("users.cred");
};

// The search goes through the file in order and the first match wins. Records that must be passed
// over stand before "alice", so a wrong match shows as another name.
TEST_F(CredFile, FindsTheFirstCredentialThatMatchesModuleAndRepository) {
  CredRecord noBinding = User("nobinding", 0, 0);
  noBinding.items.erase(noBinding.items.begin() + 2);  // user, password, [binding]
  // Here the binding item is present but empty, where the record before has no such item. Both are
  // passed over as soon as a module or repository is asked for.
  CredRecord nullBinding = User("nullbinding", 0, 0);
  nullBinding.items[2] = CredItemSpec::Empty(kCredItemBinding);
  // Bound to 5/1 first and to 7/3 second. It stands before "alice", so a search that looked at
  // later bindings would answer 7/3 with "secondbinding".
  CredRecord secondBinding = User("secondbinding", 5, 1);
  secondBinding.items.push_back(CredItemSpec::Binding(7, 3));  // only the first one counts
  Write({noBinding, nullBinding, User("other-repos", 7, 2), secondBinding, User("alice", 7, 3),
         User("bob", 7, 3), User("carol", 0x17, 3)});

  struct Case {
    uint16_t moduleId;
    uint32_t reposId;
    uint32_t flags;
    const char* expected;
  } cases[] = {
      {7, 3, 0, "alice"},  // the first of its repository, after releasing 3
      {7, 2, 0, "other-repos"},
      {7, 0, 0, "other-repos"},  // reposId 0: any repository of the module
      {0, 3, 0, "alice"},        // moduleId 0: any module
      {0, 1, 0, "secondbinding"},
      {5, 3, 0, "(none)"},  // the second binding item is never looked at
      {0x17, 0, 0, "carol"},
      {9, 0, 0, "(none)"},     // the end of the file ends the search
      {0, 0, 0, "nobinding"},  // no criterion: the first, whatever it holds
      {0, 0, sechttp::hostrt::kCredUnpackNoRepository, "other-repos"},  // flags are no
                                                                        // criterion, but a
                                                                        // binding is needed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.moduleId) + "/" + std::to_string(c.reposId) + "/" +
                 std::to_string(c.flags));
    EXPECT_EQ(c.expected, Find(c.moduleId, c.reposId, c.flags));
  }
}

TEST_F(CredFile, FlagsReachTheUnpacker) {
  Write({User("alice", 7, 3)});
  QSecCredential* c = GetCredential(&path_[0], 7, 3, sechttp::hostrt::kCredUnpackOmitSecrets);
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("alice", TextOf(c, kCredItemUser));
  // TextOf gives null for a missing item and for one with a null value, so either way of omitting
  // the password passes.
  EXPECT_EQ(nullptr, TextOf(c, kCredItemPassword)) << "the unpacker was told to omit secrets";
  EXPECT_EQ(0, QSecFreeCredential(c));
}

TEST_F(CredFile, NothingFoundAndTheFileNeverStaysOpen) {
  // Taken before the first call and compared once at the end, so a descriptor left open by one of
  // the failures or by the successful search below would show.
  int before = OpenDescriptors();
  EXPECT_EQ(nullptr, GetCredential(nullptr, 0, 0, 0));
  std::string missing = dir_.File("missing.cred");
  EXPECT_EQ(nullptr, GetCredential(&missing[0], 0, 0, 0));

  std::string empty = dir_.File("empty.cred");
  FILE* f = fopen(empty.c_str(), "wb");  // the unpacker reports the end at once
  ASSERT_NE(nullptr, f);
  fclose(f);
  // fopen creates the file with 0666 less the umask, commonly 0644. Group or others could then
  // read it, and it would be refused for its mode before its content was looked at.
  ASSERT_EQ(0, chmod(empty.c_str(), 0600));  // a file that may hold credentials
  EXPECT_EQ(nullptr, GetCredential(&empty[0], 0, 0, 0));

  std::string corrupt = dir_.File("corrupt.cred");
  f = fopen(corrupt.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fputs("QCRD but not a credential record at all", f);
  fclose(f);
  ASSERT_EQ(0, chmod(corrupt.c_str(), 0600));
  EXPECT_EQ(nullptr, GetCredential(&corrupt[0], 0, 0, 0));

  // The main file is written only now. Asking for 7/4 reads past the one record to the end, while
  // 7/3 stops at a match; the descriptor must be closed on both paths.
  Write({User("alice", 7, 3)});
  EXPECT_EQ("(none)", Find(7, 4));
  EXPECT_EQ("alice", Find(7, 3));
  EXPECT_EQ(before, OpenDescriptors());
}

// The front end's log entries while it lives.
class FrontLog {
 public:
  struct Entry {
    int level;
    std::string text;
  };
  // Hands its own address to the capture as context, so the object must not be copied or moved
  // while it lives; the destructor clears the capture before entries_ is destroyed.
  FrontLog() { QDiagSetCapture(&FrontLog::Fn, this); }
  ~FrontLog() { QDiagSetCapture(nullptr, nullptr); }
  FrontLog(const FrontLog&) = delete;
  FrontLog& operator=(const FrontLog&) = delete;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Entries of other units are dropped, so the size of entries() counts the front end's lines
  // alone. The text is copied into a string and so outlives the callback.
  static void Fn(void* ctx, const QDiagEntry* e) {
    if (strcmp(e->unit, "ugw_sec") == 0) {
      static_cast<FrontLog*>(ctx)->entries_.push_back({e->level, e->text});
    }
  }
  std::vector<Entry> entries_;
};

// The rule the host runtime's writer and readers keep (CheckCredentialFileSafe) holds for the
// module's own reader too, in the same words: a regular file of the process's own user, with no
// permission for group or others, never reached through a symbolic link.
TEST_F(CredFile, ReadsOnlyItsOwnUsersFileClosedToOthersNeverThroughALink) {
  Write({User("alice", 7, 3)});
  const std::string link = dir_.File("link.cred");
  // The link points to a file that would itself be accepted, so the link is the only ground for
  // refusing it.
  ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
  const std::string folder = dir_.File("folder.cred");
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  const std::string fifo = dir_.File("fifo.cred");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string missing = dir_.File("missing.cred");
  const std::string me = std::to_string(geteuid());
  const std::string regular = ": not a regular file (";
  const std::string regularEnd = "); credentials are only read from or written to a regular file";

  struct Case {
    const char* label;
    std::string path;
    // Set on path_ in each case, even where `path` names something else; the link, directory and
    // FIFO cases thus keep an acceptable 0600 file beside them.
    mode_t mode;      // of the credential file
    bool otherOwner;  // the credential file belongs to uid 65534 (only when run as root)
    // The wording follows the bits: a read bit for group or others, as in 0640 or 0604, gives
    // "readable by", while write or execute alone, as in 0620 or 0601, gives "open to". Mode 0400
    // passes, as reading needs no write permission.
    std::string why;  // the level-1 line; empty: the credential is read
  } cases[] = {
      {"0600", path_, 0600, false, ""},
      {"0400", path_, 0400, false, ""},
      {"0640", path_, 0640, false,
       path_ + ": readable by group or others (mode 0640); chmod 600 " + path_},
      {"0604", path_, 0604, false,
       path_ + ": readable by group or others (mode 0604); chmod 600 " + path_},
      {"0644", path_, 0644, false,
       path_ + ": readable by group or others (mode 0644); chmod 600 " + path_},
      {"0620", path_, 0620, false,
       path_ + ": open to group or others (mode 0620); chmod 600 " + path_},
      {"0601", path_, 0601, false,
       path_ + ": open to group or others (mode 0601); chmod 600 " + path_},
      {"symbolic link to a 0600 file", link, 0600, false,
       link +
           ": cannot open a symbolic link: credentials are never read or written through a link"},
      {"directory", folder, 0600, false, folder + regular + "a directory" + regularEnd},
      {"FIFO", fifo, 0600, false, fifo + regular + "a FIFO" + regularEnd},
      {"missing", missing, 0600, false, missing + ": cannot open: No such file or directory"},
      {"another owner", path_, 0600, true,
       path_ + ": owned by another user (uid 65534); credentials are only kept in one's own file " +
           "(uid " + me + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.otherOwner && geteuid() != 0) continue;  // only root can give a file away
    ASSERT_EQ(0, chmod(path_.c_str(), c.mode));
    // A gid of -1 leaves the group as it is. The other-owner case runs only as root, whom file
    // permissions do not normally stop, so the refusal has to come from a check of the owner.
    ASSERT_EQ(0, chown(path_.c_str(), c.otherOwner ? 65534 : geteuid(), static_cast<gid_t>(-1)));
    std::vector<FrontLog::Entry> entries;
    QSecCredential* cred;
    {
      // Lives only for this call. The host runtime's reader runs after the block, so nothing it
      // logs can be counted here; the entries are copied out before the log is destroyed.
      FrontLog log;
      cred = GetCredential(c.path.c_str(), 7, 3, 0);
      entries = log.entries();
    }
    std::string hostError;
    // Must run before owner and mode are put back below, so that both readers judge the file in
    // the same state.
    int fd = sechttp::hostrt::OpenCredentialFileFd(c.path, &hostError);
    if (fd >= 0) close(fd);
    // Put back before the checks, because the branches below use `continue` and the next case
    // starts from the same file.
    ASSERT_EQ(0, chown(path_.c_str(), geteuid(), static_cast<gid_t>(-1)));
    ASSERT_EQ(0, chmod(path_.c_str(), 0600));

    if (c.why.empty()) {
      ASSERT_NE(nullptr, cred);
      EXPECT_STREQ("alice", TextOf(cred, kCredItemUser));
      EXPECT_EQ(0, QSecFreeCredential(cred));
      // The streamed text is evaluated only when the expectation fails, so front() is not called
      // on an empty vector.
      EXPECT_TRUE(entries.empty()) << entries.front().text;
      EXPECT_GE(fd, 0) << "the host runtime's reader refuses: " << hostError;
      continue;
    }
    EXPECT_EQ(nullptr, cred) << "the credential was read";
    if (cred != nullptr) QSecFreeCredential(cred);
    EXPECT_EQ(1u, entries.size());
    // Guards the indexing below; EXPECT alone would carry on with no entry, and ASSERT would end
    // the remaining cases.
    if (entries.size() != 1) continue;
    EXPECT_EQ(kLogLevelFailure, entries[0].level);
    EXPECT_EQ(c.why, entries[0].text);
    EXPECT_LT(fd, 0);
    EXPECT_EQ(hostError, entries[0].text) << "the host runtime's reader words it alike";
  }
}

// The results expected are 0 for a full read, 1 for a short one and -1 for unusable arguments. The
// position lives in the FILE behind readerContext, so each read goes on where the last one
// stopped.
TEST(CredReader, ReadsWhatIsAskedAndTellsAShortRead) {
  fronttest::TempDir dir;
  std::string path = dir.File("bytes");
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f);
  fputs("0123456789abcd", f);  // 14 bytes
  fclose(f);
  f = fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  QSecCredSource src{};
  src.readerContext = f;

  unsigned char buf[16];
  // A known filler, so that a read of zero bytes can be seen to leave the buffer alone.
  memset(buf, '#', sizeof buf);
  EXPECT_EQ(0, cred_reader(&src, buf, 0));
  EXPECT_EQ('#', buf[0]) << "asked for nothing, reads nothing";
  EXPECT_EQ(0L, ftell(f));
  EXPECT_EQ(0, cred_reader(&src, buf, 10));
  EXPECT_EQ(0, memcmp(buf, "0123456789", 10));
  // Ten of the 14 bytes are gone. A short read still delivers what is left, as the next line
  // checks, and asking again at the end gives 1, not -1.
  EXPECT_EQ(1, cred_reader(&src, buf, 10)) << "only 4 bytes remain";
  EXPECT_EQ(0, memcmp(buf, "abcd", 4));
  EXPECT_EQ(1, cred_reader(&src, buf, 1));

  // A null source, a null buffer, a negative count and a source without a file must each give -1,
  // so a caller can tell misuse from the end of the file.
  EXPECT_EQ(-1, cred_reader(nullptr, buf, 1));
  EXPECT_EQ(-1, cred_reader(&src, nullptr, 1));
  EXPECT_EQ(-1, cred_reader(&src, buf, -1));
  QSecCredSource noFile{};
  EXPECT_EQ(-1, cred_reader(&noFile, buf, 1));
  fclose(f);
}

}  // namespace
