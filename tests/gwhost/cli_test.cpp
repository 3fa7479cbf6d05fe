// gwhost's command line end to end: the executable run as a user runs it, against the embedded
// repository server on a loopback port. Exit statuses (0 ran, 1 refused, 2 bad arguments or
// configuration, each with one clear line), the URL lines with the module's verdicts and reasons
// and the summary with its counters per user and in total, a failed login's reason from the
// module's log on the user's line, JSON lines, several users on threads, the module reading its
// credential file, the configuration's origins and deny rules reaching the module, credential
// files
// written and listed, and no password or cookie value in any output or log at any level. URL
// lists read within a bound per line (a 200 MB line through a FIFO) and refused when they are no
// list; the log file only a private regular file; the module named as a file, and the same
// status for one that cannot be loaded in every subcommand; credential cookie texts that name
// their domain and path.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/host_fixtures.h"
#include "tools/gwhost/check_runner.h"
#include "tools/reposerver/repo_server.h"

namespace {

namespace rs = sechttp::reposerver;

// Filled by Workspace::Run once the child has ended, so out and err hold the complete text of that
// run. The three statuses gwhost itself uses are 0, 1 and 2; 126 and 127 come from the child's own
// steps before gwhost starts, and -1 stands for an end by a signal.
struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
  long maxRssKiB = 0;  // the process's peak resident memory
};

// How a run differs from the plain one.
struct RunOptions {
  // These entries come first in the child's environment and push out inherited entries of the same
  // name; the rest of the test's environment is passed on. Each entry needs its '=', since Run
  // takes the name to compare from the text up to and including it.
  std::vector<std::string> env;  // NAME=VALUE set for gwhost
  // Address-space bound for gwhost (0: none), so that a regression that reads without bound
  // fails the test instead of the machine. Not applied under a sanitizer, which maps terabytes.
  rlim_t addressSpaceBytes = 0;
  unsigned timeoutSeconds = 0;  // 0: kRunTimeoutSeconds
};

// A gwhost run that has not ended by then has hung (a FIFO opened without a reader, a list read
// for ever): SIGALRM ends it, and the test sees it as not exited normally.
constexpr unsigned kRunTimeoutSeconds = 120;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A file that cannot be opened gives the empty string, just as an empty file does. A test that
// expects "" therefore does not prove that the file exists; where that matters, it has to ask with
// stat or access.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at each newline and drops it. A final newline adds no empty line: "a\nb\n" and "a\nb"
// both give two lines, and "" gives none. Empty lines in the middle are kept and a CR stays at the
// end of its line, so the line counts in the tests are exact.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A temporary folder and the runs of gwhost inside it. Each run uses the same three files for its
// standard streams, so runs of one workspace must follow one another; the texts are copied into
// the RunResult before the next run overwrites them. The child changes into the folder, so
// relative names in its arguments mean files written here.
class Workspace {
 public:
  // Reads folder_ while initialising dir_, which works only because folder_ is declared first:
  // members are initialised in the order of their declarations, not in the order of this list.
  Workspace() : dir_(folder_.path()) {}
  std::string Path(const std::string& name) const { return folder_.File(name); }
  // Replaces the content of a file that is already there, which the case tables use to rewrite one
  // name per case. The stream is a temporary that is closed at the end of its statement, so the
  // text is in the file before the path is returned.
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary) << text;
    return Path(name);
  }

  // Runs gwhost with `args`, `input` on its standard input (not a terminal), in this folder.
  RunResult Run(const std::vector<std::string>& args, const std::string& input = "",
                const RunOptions& options = {}) const {
    // Input goes through a file and not a pipe, so its size does not matter: a text larger than a
    // pipe holds, such as the 1 MiB of NUL bytes in one test, cannot block the parent, and a
    // reader meets the end of the file after the last byte.
    std::string in = Write(".stdin", input);
    std::string out = Path(".stdout"), err = Path(".stderr");
    // Made before the fork: the child of a process with threads only calls what is safe there.
    std::vector<char*> argv;
    // The pointers in argv and envp refer to the strings in args and options, so both have to stay
    // unchanged until execve has copied them. The const_cast only meets execve's signature. Each
    // array must end in a null pointer.
    argv.push_back(const_cast<char*>(GWHOST_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) {
      bool replaced = false;
      for (const std::string& o : options.env) {
        // The compared length includes the '=', so only the whole name matches. For
        // "LD_LIBRARY_PATH=/x", n is 16 and an inherited "LD_LIBRARY_PATH=..." is left out, while
        // a longer name that merely begins with the same letters stays.
        const size_t n = o.find('=') + 1;
        replaced = replaced || strncmp(*e, o.c_str(), n) == 0;
      }
      if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      // The opens with O_TRUNC clear what an earlier run left behind, so a run that prints nothing
      // gives an empty text and not the previous one.
      int i = open(in.c_str(), O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(i, 0);
      dup2(o, 1);
      dup2(e, 2);
      // No terminal: setsid drops the controlling one, so no prompt can reach /dev/tty.
      setsid();
      // Uses _exit, not exit, so that the copy of the test process does not flush inherited stdio
      // buffers or run the parent's exit handlers. The value 126 lies outside gwhost's own
      // statuses, as does the 127 after a failed execve, so no test can take a failed start for a
      // refusal.
      if (chdir(dir_.c_str()) != 0) _exit(126);
      if (options.addressSpaceBytes != 0 && !kSanitized) {
        // Soft and hard limit are the same, so an unprivileged gwhost cannot raise the bound
        // again. It is set in the child only, which leaves the test process itself unbounded, and
        // it carries over execve.
        struct rlimit limit = {options.addressSpaceBytes, options.addressSpaceBytes};
        setrlimit(RLIMIT_AS, &limit);
      }
      // Kept across execve.
      alarm(options.timeoutSeconds != 0 ? options.timeoutSeconds : kRunTimeoutSeconds);
      // Runs after the chdir, so a relative GWHOST_PATH would be looked up in the temporary
      // folder. execve returns only when it fails, and then the next line ends the child.
      execve(GWHOST_PATH, argv.data(), envp.data());
      _exit(127);
    }
    RunResult r;
    int st = 0;
    struct rusage ru = {};
    // Waits for this one child and takes its resource usage in the same call, so the peak memory
    // belongs to this run and is not mixed with that of earlier children. Reading the output files
    // has to come after it, when the child can write no more.
    wait4(pid, &st, 0, &ru);
    // A run ended by SIGALRM did not exit normally and becomes -1, which equals none of the
    // statuses the tests expect. A hang therefore shows up as a failed status check.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.maxRssKiB = ru.ru_maxrss;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }

 private:
  // Must stay declared before dir_, whose initial value is taken from it. Its lifetime is that of
  // the workspace, so paths handed out by Path and Write are meant for use within the test that
  // owns it.
  sechttp::testsupport::TempDir folder_{"gwhost-cli"};
  std::string dir_;  // folder_'s path
};

// A repository with a login URL, a cookie URL and documents for two readers.
class CliTest : public ::testing::Test {
 protected:
  // The tests look for these exact texts in outputs and logs, so each has to be a text that cannot
  // turn up there for another reason. A short or common word here would make those searches fail
  // without any leak.
  static constexpr char kAlicePassword[] = "Al1ce-pw-7c21";
  static constexpr char kBobPassword[] = "B0b-pw-90ab";
  static constexpr char kPrefValue[] = "pref-cookie-value-3141";
  static constexpr char kCredCookieValue[] = "cred-cookie-value-2718";

  // Sets up a fresh server and workspace for each test. The routes are complete before Start, and
  // the configuration file is written after it, because its login and cookie URLs are those of the
  // running server.
  void SetUp() override {
    rs::Config c;
    c.auth = rs::AuthScheme::kBasic;
    c.users.push_back({"alice", kAlicePassword, "", false});
    c.users.push_back({"bob", kBobPassword, "CORP", false});
    c.routes.push_back(rs::LoginUrl("/login"));
    c.routes.push_back(
        rs::CookieUrl("/prefs", {std::string("pref=") + kPrefValue + "; Path=/"}, false));
    c.routes.push_back(rs::PublicDocument("/docs/public.html"));
    c.routes.push_back(rs::Document("/docs/both.html", {"alice", "bob"}));
    c.routes.push_back(rs::Document("/docs/alice.html", {"alice"}));
    server_ = std::make_unique<rs::RepoServer>(c);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    // The id 9 is the one AddCred gives its credentials. The tests also store credentials for
    // repository 10, which must not be picked for this configuration; changing one number means
    // changing the other.
    repo_ = ws_.Write("repo.toml", "id = 9\nname = \"test\"\nlogin_url = \"" +
                                       server_->Url("/login") + "\"\ncookie_urls = [\"" +
                                       server_->Url("/prefs") + "\"]\ncred_cookies = true\n");
  }

  // The order is part of the contract: tests pick documents by index, and ExpectedLines pairs its
  // verdicts with the same positions. The last URL has no route in SetUp, which is what makes it a
  // missing document.
  std::vector<std::string> Urls() const {
    return {server_->Url("/docs/public.html"), server_->Url("/docs/both.html"),
            server_->Url("/docs/alice.html"), server_->Url("/docs/missing.html")};
  }

  // The extra arguments go last, so callers can append bare URLs after their options. Progress is
  // switched off so that stderr can be compared as a whole text.
  std::vector<std::string> CheckArgs(std::vector<std::string> extra) const {
    std::vector<std::string> a = {"check", "--repo", repo_, "--no-progress"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Expected URL lines for a reader of the given documents: the server refuses others with 403
  // and answers 404 for the missing document.
  std::vector<std::string> ExpectedLines(bool both, bool alice) const {
    // Each verdict is padded to 11 characters before the URL, and only the denied line carries a
    // reason. For bob, called with (true, false), the result is visible, visible, denied with
    // "(forbidden)", not found, in the order of Urls.
    std::vector<std::string> u = Urls();
    auto line = [](bool visible, const std::string& url) {
      return visible ? "visible    " + url : "denied     " + url + "  (forbidden)";
    };
    return {"visible    " + u[0], line(both, u[1]), line(alice, u[2]), "not found  " + u[3]};
  }

  // Adds one credential for repository 9 and can be called again with the same file to collect
  // several users in it. The password goes through standard input, not the argument list. A failed
  // ASSERT here leaves only this helper: the test is marked failed but its body continues.
  void AddCred(const std::string& file, const std::string& user, const std::string& password,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"cred", "add",       file, "--user",
                                  user,   "--repo-id", "9",  "--password-stdin"};
    a.insert(a.end(), extra.begin(), extra.end());
    RunResult r = ws_.Run(a, password + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Workspace ws_;
  std::unique_ptr<rs::RepoServer> server_;
  std::string repo_;
};

// Six lines are the login line, one for each of the four URLs in the order given, and the summary.
// Exit status 0 goes with a missing document too: the status speaks of the login and the
// arguments, not of what the reader may see.
TEST_F(CliTest, AcceptedLoginPrintsOneLinePerUrlAndASummary) {
  std::vector<std::string> args = CheckArgs({"--user", "alice", "--password-stdin"});
  for (const std::string& u : Urls()) args.push_back(u);
  RunResult r = ws_.Run(args, std::string(kAlicePassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "alice: authentication accepted (0), login name \"alice\", cookie store");
  std::vector<std::string> expected = ExpectedLines(true, true);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[1 + i], expected[i]);
  // rfind with position 0 can match only at the very start, so a result of 0 means that the line
  // begins with the text. Only the beginning is compared because the request and time figures
  // after it vary between runs. The same test for a prefix is used throughout this file.
  EXPECT_EQ(lines[5].rfind("summary: 1 user (0 refused), 4 URLs checked: 3 visible, 0 denied, "
                           "1 not found, 0 unknown; ",
                           0),
            0u)
      << lines[5];
  // Every document was asked of the repository; none came from the cache or ran out of time.
  EXPECT_NE(lines[5].find(" requests, 0 cached answers, 0 budget run-outs; "), std::string::npos)
      << lines[5];
  EXPECT_NE(lines[5].find(" checks/s"), std::string::npos);
  // No --log-level is given, and RefusedLoginExitsOne shows that level-1 lines then reach stderr.
  // An empty stderr therefore also says that the module logged no failure on the way.
  EXPECT_EQ(r.err, "");
}

// The printed user keeps its domain, while the login name shows the form the server accepted,
// "bob" alone. The list also covers the reading of URL files: the comment and the empty line are
// dropped and the blanks around the second URL are trimmed, which leaves two URLs and four output
// lines.
TEST_F(CliTest, DomainUserIsRetriedWithoutTheDomain) {
  std::string urls =
      ws_.Write("urls.txt", "# documents\n\n" + Urls()[1] + "\n  " + Urls()[2] + "  \n");
  RunResult r =
      ws_.Run(CheckArgs({"--user", "bob", "--domain", "CORP", "--password-stdin", "--urls", urls}),
              std::string(kBobPassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[0], "CORP\\bob: authentication accepted (0), login name \"bob\", cookie store");
  EXPECT_EQ(lines[1], "visible    " + Urls()[1]);
  EXPECT_EQ(lines[2], "denied     " + Urls()[2] + "  (forbidden)");
}

// After a refusal the given URL is not checked, so the output is only the refusal, its reason and
// a summary with 0 URLs. The mistyped password is searched for as well, since a failed login is
// where its text could most easily slip into a message.
TEST_F(CliTest, RefusedLoginExitsOne) {
  std::vector<std::string> args = CheckArgs({"--user", "alice", "--password-stdin"});
  args.push_back(Urls()[0]);
  RunResult r = ws_.Run(args, "wrong-password\n");
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "alice: authentication refused (-80)");
  // The module's reason, from its level-1 line, which still goes to the log.
  const std::string failed = "Login at " + server_->Url("/login") + " failed: ";
  EXPECT_EQ(lines[1].rfind("alice: " + failed, 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("summary: 1 user (1 refused), 0 URLs checked", 0), 0u) << lines[2];
  EXPECT_NE(r.err.find(" L1 ugw_sec:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(failed), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("wrong-password"), std::string::npos);
  EXPECT_EQ(r.err.find("wrong-password"), std::string::npos);
}

// Four runs, two log levels by two output forms, show that the reason on the user's line does not
// depend on the log level. At level 0 the same reason must appear in the output while stderr stays
// empty.
TEST_F(CliTest, AFailedFormLoginShowsTheModulesReasonAtEveryLogLevel) {
  // The form page does not exist: whatever the host can do with forms, the login fails.
  const std::string formUrl = server_->Url("/signin.html");
  const std::string repo =
      ws_.Write("form.toml", "id = 9\nlogin_url = \"" + server_->Url("/login") +
                                 "\"\n[form_login]\nform_url = \"" + formUrl +
                                 "\"\nuser_field = \"user\"\npassword_field = \"pass\"\n");
  const std::string failed = "Login at " + formUrl + " failed: ";
  for (int level = 0; level <= 1; ++level) {
    SCOPED_TRACE("log level " + std::to_string(level));
    for (bool json : {false, true}) {
      SCOPED_TRACE(json ? "json" : "text");
      std::vector<std::string> args = {
          "check", "--repo",           repo,          "--no-progress",       "--user",
          "alice", "--password-stdin", "--log-level", std::to_string(level), Urls()[0]};
      if (json) args.push_back("--json");
      RunResult r = ws_.Run(args, std::string(kAlicePassword) + "\n");
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      std::vector<std::string> lines = Lines(r.out);
      // An ASSERT and not an EXPECT, since lines[0] and lines[1] are read below and a shorter
      // output would be read out of bounds. In text form the second line is the reason; in JSON
      // the reason is a field of the first.
      ASSERT_GE(lines.size(), 2u) << r.out;
      if (json) {
        EXPECT_EQ(lines[0].rfind("{\"type\":\"auth\",\"user\":\"alice\",\"result\":-80,", 0), 0u)
            << lines[0];
        EXPECT_NE(lines[0].find(",\"login_failure\":\"" + failed), std::string::npos) << lines[0];
      } else {
        EXPECT_EQ(lines[0], "alice: authentication refused (-80)");
        EXPECT_EQ(lines[1].rfind("alice: " + failed, 0), 0u) << lines[1];
      }
      // The log shows only what its level lets through.
      EXPECT_EQ(r.err.find(failed) != std::string::npos, level >= 1) << r.err;
      if (level == 0) {
        EXPECT_EQ(r.err, "");
      }
      EXPECT_EQ(r.out.find(kAlicePassword), std::string::npos);
      EXPECT_EQ(r.err.find(kAlicePassword), std::string::npos);
    }
  }
}

TEST_F(CliTest, CacheAnswersAreCountedInTheSummary) {
  // A second batch asks for a document the first one had answered: the user's access cache
  // answers it, without a request.
  std::vector<std::string> urls(gwhost::kCheckBatch, Urls()[0]);
  urls.push_back(Urls()[0]);
  urls.push_back(Urls()[2]);
  std::vector<std::string> args = CheckArgs({"--user", "alice", "--password-stdin", "--json"});
  args.insert(args.end(), urls.begin(), urls.end());
  RunResult r = ws_.Run(args, std::string(kAlicePassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  // One login line, 66 access lines, then the user's line and the summary. The access lines begin
  // at index 1, so the first URL of the second batch is at 1 + kCheckBatch.
  ASSERT_EQ(lines.size(), 1 + urls.size() + 2) << r.out;
  EXPECT_NE(lines[1 + gwhost::kCheckBatch].find("\"reason\":\"visible (cached)\""),
            std::string::npos)
      << lines[1 + gwhost::kCheckBatch];
  // With a single user, the user's line and the total must show the same counters. Only the copy
  // in the second batch counts as cached: its 64 twins in the first batch do not, and neither does
  // the last URL, which is asked for the first time.
  for (const std::string& line : {lines[lines.size() - 2], lines.back()}) {
    EXPECT_NE(line.find("\"checked\":66,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"cached\":1,\"budget_run_outs\":0"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"requests\":0,"), std::string::npos) << line;
  }
  EXPECT_EQ(lines[lines.size() - 2].rfind("{\"type\":\"user\",\"user\":\"alice\",", 0), 0u);
  EXPECT_EQ(lines.back().rfind("{\"type\":\"summary\",", 0), 0u);
}

TEST_F(CliTest, JsonGivesOneObjectPerLine) {
  std::vector<std::string> args = CheckArgs({"--user", "alice", "--password-stdin", "--json"});
  args.push_back(Urls()[2]);
  args.push_back(Urls()[3]);
  RunResult r = ws_.Run(args, std::string(kAlicePassword) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0].rfind("{\"type\":\"auth\",\"user\":\"alice\",\"result\":0,"
                           "\"answer\":\"accepted\",\"login\":\"alice\",",
                           0),
            0u)
      << lines[0];
  // The time a check took varies; everything around it is fixed.
  auto access = [](const std::string& url, const char* verdict, int status, bool visible) {
    // Returns the text before and after the milliseconds as a pair, so that the caller can compare
    // both ends exactly and look at the number between them on its own.
    return std::make_pair("{\"type\":\"access\",\"user\":\"alice\",\"url\":\"" + url +
                              "\",\"verdict\":\"" + verdict + "\",\"reason\":\"" + verdict +
                              "\",\"status\":" + std::to_string(status) + ",\"final_url\":\"" +
                              url + "\",\"ms\":",
                          std::string(",\"visible\":") + (visible ? "true" : "false") + "}");
  };
  for (const auto& [line, expected] :
       {std::make_pair(lines[1], access(Urls()[2], "visible", 200, true)),
        std::make_pair(lines[2], access(Urls()[3], "not found", 404, false))}) {
    EXPECT_EQ(line.rfind(expected.first, 0), 0u) << line;
    // Guards the two substr calls below: the lengths are unsigned, so a line shorter than prefix
    // and suffix together would wrap round to a huge position. Strictly greater also makes sure
    // that at least one character is left for the time.
    ASSERT_GT(line.size(), expected.first.size() + expected.second.size()) << line;
    EXPECT_EQ(line.substr(line.size() - expected.second.size()), expected.second) << line;
    std::string ms = line.substr(expected.first.size(),
                                 line.size() - expected.first.size() - expected.second.size());
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << line;
  }
  // The missing document counts both as not_visible and as not_found, so those fields overlap and
  // must not be added up. The two URLs appear as visible 1 plus not_visible 1.
  EXPECT_EQ(lines[3].rfind("{\"type\":\"user\",\"user\":\"alice\",\"result\":0,\"checked\":2,"
                           "\"visible\":1,\"not_visible\":1,\"denied\":0,\"not_found\":1,"
                           "\"unknown\":0,\"no_decision\":0,\"requests\":",
                           0),
            0u)
      << lines[3];
  EXPECT_EQ(lines[4].rfind("{\"type\":\"summary\",\"users\":1,\"refused\":0,\"checked\":2,"
                           "\"visible\":1,\"not_visible\":1,\"denied\":0,\"not_found\":1,"
                           "\"unknown\":0,\"no_decision\":0,\"requests\":",
                           0),
            0u)
      << lines[4];
  for (const std::string& l : lines) EXPECT_EQ(l.back(), '}');
}

// Covers a whole users file on three threads. Lines of different users may mix in the output, so
// URL lines are sorted by user before they are compared, while the lines per user at the end have
// a fixed order. One refused user is enough for exit status 1.
TEST_F(CliTest, UsersFileChecksEveryUserOnThreads) {
  std::string creds = ws_.Path("users.cred");
  AddCred(creds, "alice", kAlicePassword);
  AddCred(creds, "bob", kBobPassword, {"--domain", "CORP"});
  AddCred(creds, "mallory", "not-known");
  // A credential for another repository is not checked.
  RunResult other = ws_.Run(
      {"cred", "add", creds, "--user", "eve", "--repo-id", "10", "--password-stdin"}, "x\n");
  ASSERT_EQ(other.status, 0) << other.err;

  // The list can come from standard input because the passwords are in the credential file. With
  // --password-stdin the same "-" is refused, as the table of bad arguments shows.
  std::vector<std::string> args = CheckArgs({"--users", creds, "--threads", "3", "--urls", "-"});
  std::string list;
  for (const std::string& u : Urls()) list += u + "\n";
  RunResult r = ws_.Run(args, list);
  EXPECT_EQ(r.status, 1) << r.err;  // mallory was refused
  std::vector<std::string> lines = Lines(r.out);
  // Three login lines, one reason for the refused user, four URL lines for each of the two
  // accepted users, a closing line per user and the summary: 16 in all.
  ASSERT_EQ(lines.size(), 3u + 1u + 8u + 3u + 1u) << r.out;
  std::vector<std::string> aliceLines, bobLines;
  for (const std::string& l : lines) {
    // URL lines start with the user and two blanks, whereas the login and closing lines have a
    // colon after the name and so do not match. The cut lengths are the prefix lengths: 7 for
    // "alice" and 10 for "CORP\bob", each with its two blanks.
    if (l.rfind("alice  ", 0) == 0) aliceLines.push_back(l.substr(7));
    if (l.rfind("CORP\\bob  ", 0) == 0) bobLines.push_back(l.substr(10));
  }
  EXPECT_EQ(aliceLines, ExpectedLines(true, true));
  EXPECT_EQ(bobLines, ExpectedLines(true, false));
  EXPECT_NE(r.out.find("mallory: authentication refused (-80)\nmallory: Login at "),
            std::string::npos);
  // A line per user before the total, in the users' order.
  const size_t aliceAt = r.out.find("\nalice: 4 URLs checked: 3 visible, 0 denied, 1 not found");
  const size_t bobAt = r.out.find("\nCORP\\bob: 4 URLs checked: 2 visible, 1 denied, 1 not found");
  const size_t malloryAt = r.out.find("\nmallory: nothing checked, authentication refused (-80)");
  // Only the first position is compared with npos directly. Since npos is the largest size_t, a
  // missing line for bob or mallory fails the comparison in which it stands on the left, and a
  // missing summary fails the search for its full text below.
  EXPECT_NE(aliceAt, std::string::npos) << r.out;
  EXPECT_LT(aliceAt, bobAt) << r.out;
  EXPECT_LT(bobAt, malloryAt) << r.out;
  EXPECT_LT(malloryAt, r.out.find("\nsummary: ")) << r.out;
  EXPECT_NE(r.out.find("summary: 3 users (1 refused), 8 URLs checked: 5 visible, 1 denied, "
                       "2 not found, 0 unknown; "),
            std::string::npos)
      << r.out;
  // A plain search for three letters, so it would also hit a word such as "level" or "never". New
  // wording in the text output can fail here although the foreign credential was left alone.
  EXPECT_EQ(r.out.find("eve"), std::string::npos);
}

// The credential for repository 10 is stored first, so taking simply the first entry of the file
// would log in the wrong user. The expected login line proves that the entry for repository 9 was
// chosen, with its domain.
TEST_F(CliTest, TheModuleReadsTheCredentialFileItself) {
  std::string creds = ws_.Path("one.cred");
  RunResult other = ws_.Run(
      {"cred", "add", creds, "--user", "eve", "--repo-id", "10", "--password-stdin"}, "x\n");
  ASSERT_EQ(other.status, 0) << other.err;
  AddCred(creds, "bob", kBobPassword, {"--domain", "CORP"});
  std::vector<std::string> args = CheckArgs({"--cred-file", creds});
  args.push_back(Urls()[1]);
  RunResult r = ws_.Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "CORP\\bob: authentication accepted (0), login name \"bob\", cookie store");
  EXPECT_EQ(lines[1], "visible    " + Urls()[1]);
}

TEST_F(CliTest, TheConfigurationsOriginsAndDenyRulesReachTheModule) {
  // A refusal served as 200 with a header, as many intranet sites refuse; and a redirect to a
  // public document of the same server under another origin (localhost for 127.0.0.1): listed
  // or not, that origin decides whether the redirect leaves the repository.
  rs::Route soft = rs::Document("/docs/soft.html", {"bob"});
  // alice is not among the document's readers, so she gets this answer. Going by the status alone
  // it looks like a readable page, and only a rule on the header can turn it into a refusal.
  soft.denied.status = 200;
  soft.denied.headers = {"X-Access: denied for you"};
  soft.denied.body = "no access\n";
  server_->AddRoute(soft);
  const std::string otherOrigin = "http://localhost:" + std::to_string(server_->port());
  server_->AddRoute(rs::Redirect("/docs/elsewhere.html", otherOrigin + "/docs/public.html"));
  const std::vector<std::string> urls = {server_->Url("/docs/soft.html"),
                                         server_->Url("/docs/hidden.html"),
                                         server_->Url("/docs/elsewhere.html")};
  const std::string base = "id = 9\nlogin_url = \"" + server_->Url("/login") + "\"\n";
  // The same three URLs run under two configurations and each verdict must change. The header rule
  // writes the name in another letter case and only part of the value; the prefix rule turns a 404
  // into a denial; the listed origin makes the redirect's target count. The numbers in the reasons
  // count the deny tables from 0.
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> lines;
  } cases[] = {
      {"built-in rules only",
       base,
       {"visible    " + urls[0], "not found  " + urls[1],
        "denied     " + urls[2] + "  (off-origin redirect)"}},
      {"origins and deny rules",
       base + "origins = [\"" + otherOrigin + "/\"]\n" +
           "[[deny]]\nheader = \"x-access\"\nheader_value = \"denied\"\n"
           "[[deny]]\nprefix = \"" +
           server_->Url("/docs/hidden") + "\"\nstatuses = [404]\n",
       {"denied     " + urls[0] + "  (deny rule 0)", "denied     " + urls[1] + "  (deny rule 1)",
        "visible    " + urls[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string repo = ws_.Write("policy.toml", c.config);
    std::vector<std::string> args = {"check", "--repo",          repo, "--no-progress", "--user",
                                     "alice", "--password-stdin"};
    args.insert(args.end(), urls.begin(), urls.end());
    RunResult r = ws_.Run(args, std::string(kAlicePassword) + "\n");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    // Drops the login line and the summary, so that only the three URL lines are compared, in
    // order. The size check above keeps the two iterators valid.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.lines) << r.out;
  }
}

TEST_F(CliTest, CredentialFileIsTheOwnersAndItsListingHasNoSecrets) {
  std::string cookies =
      ws_.Write("cookies.txt", std::string("Set-Cookie: sid=") + kCredCookieValue +
                                   "; Path=/; Domain=127.0.0.1\r\n");
  std::string creds = ws_.Path("list.cred");
  AddCred(creds, "alice", kAlicePassword,
          {"--domain", "CORP", "--cookie-file", cookies, "--cookie-supply"});
  struct stat st;
  ASSERT_EQ(stat(creds.c_str(), &st), 0);
  // Compares the permission bits exactly, so a wider mode fails, and so does a narrower one. The
  // file holds a password and a cookie, which is why nobody but the owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RunResult r = ws_.Run({"cred", "list", creds});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("user=alice"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("domain=CORP"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("repos=9"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kAlicePassword), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kCredCookieValue), std::string::npos) << r.out;
}

TEST_F(CliTest, BadArgumentsAndConfigurationGiveOneLineAndExitTwo) {
  // The files made here are what some cases need to reach their own error. The credential in
  // bad.cred is valid, so the cases with two user sources or 65 threads cannot fail because of the
  // file, and other.cred is readable but has an entry for repository 10 only.
  std::string unknownKey = ws_.Write("unknown.toml", "id = 9\nretries = 3\n");
  std::string creds = ws_.Path("bad.cred");
  AddCred(creds, "alice", kAlicePassword);
  std::string corrupt = ws_.Write("corrupt.cred", "QCRD this is not a credential");
  std::string otherRepo = ws_.Path("other.cred");
  RunResult r0 = ws_.Run(
      {"cred", "add", otherRepo, "--user", "eve", "--repo-id", "10", "--password-stdin"}, "x\n");
  ASSERT_EQ(r0.status, 0);
  const std::string url = Urls()[0];
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* message;  // a part of the one line on stderr
  } cases[] = {
      {"no subcommand", {}, "", "subcommand"},
      {"unknown option", {"check", "--repo", repo_, "--frobnicate"}, "", "frobnicate"},
      {"no repository", {"check", "--user", "alice", url}, "", "--repo is required"},
      {"missing repository file",
       {"check", "--repo", "none.toml", "--user", "a", url},
       "",
       "none.toml: cannot open"},
      {"unknown key",
       {"check", "--repo", unknownKey, "--user", "a", url},
       "",
       "unknown.toml:2:1: retries: unknown key (accepted: id, name, login_url, "},
      {"no user", {"check", "--repo", repo_, url}, "", "name the user"},
      {"two user sources",
       {"check", "--repo", repo_, "--user", "a", "--cred-file", creds, url},
       "",
       "exclude each other"},
      {"no password and no terminal",
       {"check", "--repo", repo_, "--user", "alice", url},
       "",
       "no password"},
      {"empty password input",
       {"check", "--repo", repo_, "--user", "alice", "--password-stdin"},
       "",
       "no password on standard input"},
      {"not a URL",
       {"check", "--repo", repo_, "--user", "a", "--password-stdin", "intranet/a"},
       "pw\n",
       "URL argument 1: expected an absolute URL"},
      {"URL list with a bad line, strict",
       {"check", "--repo", repo_, "--user", "a", "--password-stdin", "--strict", "--urls",
        ws_.Write("bad-urls.txt", url + "\nftp://h/x\n")},
       "pw\n",
       "bad-urls.txt:2: expected an absolute URL"},
      {"stdin twice",
       {"check", "--repo", repo_, "--user", "a", "--password-stdin", "-"},
       "pw\n",
       "cannot both read standard input"},
      {"threads out of range",
       {"check", "--repo", repo_, "--users", creds, "--threads", "65"},
       "",
       "--threads"},
      {"no matching credential",
       {"check", "--repo", repo_, "--cred-file", otherRepo, url},
       "",
       "holds no credential for module"},
      {"corrupt users file", {"check", "--repo", repo_, "--users", corrupt, url}, "", "corrupt"},
      {"log file cannot be opened",
       {"check", "--repo", repo_, "--user", "a", "--password-stdin", "--log", "/nonexistent/x.log",
        url},
       "pw\n",
       "cannot open the log file"},
      {"module missing",
       {"check", "--repo", repo_, "--user", "a", "--password-stdin", "--module",
        "/nonexistent/libsechttp.so", url},
       "pw\n",
       "libsechttp.so"},
      {"cred add without repository",
       {"cred", "add", "x.cred", "--user", "a"},
       "",
       "--repo-id is required"},
      {"cred add repository 0",
       {"cred", "add", "x.cred", "--user", "a", "--repo-id", "0"},
       "",
       "--repo-id"},
      {"cred add cookie supply without cookies",
       {"cred", "add", "x.cred", "--user", "a", "--repo-id", "9", "--cookie-supply",
        "--password-stdin"},
       "pw\n",
       "--cookie-supply needs --cookie-file"},
      {"cred list of a missing file", {"cred", "list", "none.cred"}, "", "none.cred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ws_.Run(c.args, c.input);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // Standard output must be empty for every case, so each mistake has to be found before the
    // first result line is printed. This also holds for cases whose error lies in a file, a log or
    // the module and not in the arguments.
    EXPECT_EQ(r.out, "");
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind("gwhost", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
  }
  // Nothing was written by the refused cred add commands.
  EXPECT_NE(access(ws_.Path("x.cred").c_str(), F_OK), 0);
}

// Writes what `produce` gives into the FIFO at `path` on a thread of its own, once a reader has
// opened it; gives up when none has within kRunTimeoutSeconds. The destructor waits for the
// writing to end. A reader that stops early ends it with EPIPE (SIGPIPE is ignored).
class FifoWriter {
 public:
  // The thread owns its copies of path and produce. Whatever produce captures by reference must
  // outlive this object, which the join in the destructor makes sufficient.
  FifoWriter(const std::string& path, std::function<void(int fd)> produce)
      : thread_([path, produce = std::move(produce)] {
          // The disposition belongs to the whole process and is not put back, so it holds for the
          // rest of the test program and not just for this thread. Without it, a reader that
          // closes early would kill the test program instead of failing the write.
          signal(SIGPIPE, SIG_IGN);
          const auto deadline =
              std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeoutSeconds);
          int fd = -1;
          // A non-blocking open for writing fails with ENXIO as long as no process has the FIFO
          // open for reading, so the loop tries again every 5 ms. A blocking open would wait for
          // ever if gwhost refused its arguments and never opened the list. Any other error ends
          // the loop at once.
          while ((fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
                 errno == ENXIO && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (fd < 0) return;
          // O_NONBLOCK was wanted only for the open. Left set, a write to a full pipe would fail
          // with EAGAIN, which WriteAll takes for an error, and the list would be cut off after
          // the first pipeful.
          fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
          produce(fd);
          close(fd);
        }) {}
  // If no reader has come, this waits until the thread's deadline has passed. Destroying a
  // std::thread that is still joinable would end the program, so the join cannot be left out.
  ~FifoWriter() { thread_.join(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  std::thread thread_;
};

// Continues after short writes and after an interrupting signal, and returns false on any other
// error or a write of 0 bytes. Callers use false as the sign that the reader is gone and stop
// producing. An empty text returns true without a write.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Far more than gwhost needs to read a list, far less than the runaway reading of a list without
// bounds takes before it stops.
constexpr rlim_t kListAddressSpace = rlim_t{2} << 30;

// The longest line of a URL list gwhost reads (tools/gwhost/url_list.h: the URL bound, 8192,
// and 256 bytes for blanks and a CR).
constexpr size_t kUrlLineBytes = 8192 + 256;

// Puts the long line between two good ones, so the test sees both that it is skipped and that
// reading finds its place again at the next newline. The login line, the two good URLs and the
// summary make four output lines, and the skipped line alone does not change exit status 0.
TEST_F(CliTest, UrlListLineOf200MBIsSkippedWithoutHoldingIt) {
  constexpr size_t kLineBytes = size_t{200} << 20;
  const std::string fifo = ws_.Path("urls.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> u = Urls();
  RunResult r;
  {
    // The writer must be running before gwhost starts, because Run returns only when gwhost has
    // ended and nobody else would feed the FIFO. The inner block makes sure that the writing has
    // finished before the results are looked at.
    FifoWriter writer(fifo, [&u](int fd) {
      if (!WriteAll(fd, u[0] + "\n")) return;
      // One piece of 1 MiB is sent 200 times, so the test does not hold the long line in memory
      // either. The line ends only with the newline sent after the loop.
      const std::string piece(size_t{1} << 20, 'a');
      for (size_t sent = 0; sent < kLineBytes; sent += piece.size()) {
        if (!WriteAll(fd, piece)) return;
      }
      WriteAll(fd, "\n" + u[1] + "\n");
    });
    r = ws_.Run(CheckArgs({"--user", "alice", "--password-stdin", "--urls", fifo}),
                std::string(kAlicePassword) + "\n", {{}, kListAddressSpace});
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "gwhost check: " + fifo + ":2: the line is longer than " +
                       std::to_string(kUrlLineBytes) + " bytes; line skipped\n");
  std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_EQ(lines[1], "visible    " + u[0]);
  EXPECT_EQ(lines[2], "visible    " + u[1]);
  // Holding the line would take its 200 MB at least.
  EXPECT_LT(r.maxRssKiB, 100 * 1024) << "gwhost's peak memory: " << r.maxRssKiB << " KiB";
}

TEST_F(CliTest, UrlListThatIsNoListExitsTwo) {
  // Each case is refused at another point: /dev/zero and the folder by their file type, before any
  // reading; /proc/self/mem passes as a regular file, but its first read fails, since address 0 is
  // not mapped; the NUL bytes are found in the text, after one good line.
  struct Case {
    const char* name;
    std::string list;
    std::string input;  // standard input, for the list "-"
    std::string message;
  } cases[] = {
      {"a device that never ends", "/dev/zero", "",
       "gwhost check: the URL list /dev/zero is not a regular file, a pipe or a terminal"},
      {"a folder", ".", "",
       "gwhost check: the URL list . is not a regular file, a pipe or a terminal"},
      {"a read that fails", "/proc/self/mem", "",
       "gwhost check: cannot read the URL list /proc/self/mem:1: Input/output error"},
      {"NUL bytes on standard input", "-", Urls()[0] + "\n" + std::string(size_t{1} << 20, '\0'),
       "gwhost check: stdin:2: a NUL byte: a URL list is text, one URL a line"},
  };
  // The users come from a file, so that standard input is free for the list and the run would
  // go on to check whatever was read.
  const std::string creds = ws_.Path("list.cred");
  AddCred(creds, "alice", kAlicePassword);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r =
        ws_.Run(CheckArgs({"--users", creds, "--urls", c.list}), c.input, {{}, kListAddressSpace});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    // In the case with NUL bytes the first line is a valid URL, and still nothing is printed. The
    // list has to be read to its end, or to its first fatal error, before any user logs in.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
  }
}

TEST_F(CliTest, UrlListBadLinesAreNamedAndSkipped) {
  const std::vector<std::string> u = Urls();
  const std::string list =
      ws_.Write("mixed-urls.txt", u[0] + "\nftp://h/x\n# a comment\n" +
                                      std::string(kUrlLineBytes + 1, 'a') + "\n" + u[2] + "\n");
  const std::string notAUrl = "expected an absolute URL starting with http://, https://";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int status;
    std::vector<std::string> urlLines;
    std::string err;
  } cases[] = {
      {"reported and skipped",
       {},
       0,
       {"visible    " + u[0], "visible    " + u[2]},
       "gwhost check: " + list + ":2: " + notAUrl + "; line skipped\n" + "gwhost check: " + list +
           ":4: the line is longer than " + std::to_string(kUrlLineBytes) +
           " bytes; line skipped\n"},
      {"--strict refuses the list",
       {"--strict"},
       2,
       {},
       "gwhost check: " + list + ":2: " + notAUrl + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args =
        CheckArgs({"--user", "alice", "--password-stdin", "--urls", list});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = ws_.Run(args, std::string(kAlicePassword) + "\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    std::vector<std::string> lines = Lines(r.out);
    // An empty urlLines stands for a refused run, which prints nothing at all. Otherwise the login
    // line and the summary surround the URL lines and are cut off before the comparison.
    if (c.urlLines.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      ASSERT_EQ(lines.size(), c.urlLines.size() + 2) << r.out;
      EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - 1), c.urlLines);
    }
  }
}

TEST_F(CliTest, LogFileIsARegularFileOfTheUsersOwnThatNobodyElseMayRead) {
  const std::string url = Urls()[0];
  const std::string target = ws_.Write("target.log", "");
  // Sets the mode explicitly because a new file's mode depends on the umask. The target must be
  // private, so that the link to it can be refused only for being a link.
  chmod(target.c_str(), 0600);
  ASSERT_EQ(symlink(target.c_str(), ws_.Path("link.log").c_str()), 0);
  ASSERT_EQ(symlink(ws_.Path("absent.log").c_str(), ws_.Path("dangling.log").c_str()), 0);
  // Two different ways to be open to others: 0640 lets the group read, 0602 lets others write
  // without reading. Together they make the check cover both kinds of access and both classes of
  // users.
  chmod(ws_.Write("group.log", "").c_str(), 0640);
  chmod(ws_.Write("others.log", "").c_str(), 0602);
  ASSERT_EQ(mkfifo(ws_.Path("log.fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(ws_.Path("logdir").c_str(), 0700), 0);
  // Only root can give a file to another user, so the file theirs.log exists only then. The case
  // that needs it stays in the table and is skipped in the loop for other users.
  const bool root = geteuid() == 0;
  if (root) {
    const std::string theirs = ws_.Write("theirs.log", "");
    chmod(theirs.c_str(), 0600);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* name;
    std::string log;
    std::string message;  // the one line on stderr
    bool onlyAsRoot;
  } cases[] = {
      {"a symbolic link to a private file", ws_.Path("link.log"),
       "gwhost check: the log file " + ws_.Path("link.log") +
           " is a symbolic link: a log is never written through a link (name the file itself)",
       false},
      {"a symbolic link to no file yet", ws_.Path("dangling.log"),
       "gwhost check: the log file " + ws_.Path("dangling.log") +
           " is a symbolic link: a log is never written through a link (name the file itself)",
       false},
      {"a file the group may read", ws_.Path("group.log"),
       "gwhost check: the log file " + ws_.Path("group.log") +
           " may be read or written by group or others (mode 0640): the log names users and "
           "URLs; chmod 600 " +
           ws_.Path("group.log"),
       false},
      {"a file others may write", ws_.Path("others.log"),
       "gwhost check: the log file " + ws_.Path("others.log") +
           " may be read or written by group or others (mode 0602): the log names users and "
           "URLs; chmod 600 " +
           ws_.Path("others.log"),
       false},
      {"a FIFO, refused without waiting for a reader", ws_.Path("log.fifo"),
       "gwhost check: the log file " + ws_.Path("log.fifo") + " is not a regular file", false},
      {"a device", "/dev/null", "gwhost check: the log file /dev/null is not a regular file",
       false},
      {"a folder", ws_.Path("logdir"),
       "gwhost check: cannot open the log file " + ws_.Path("logdir") + ": Is a directory", false},
      {"another user's file", ws_.Path("theirs.log"),
       "gwhost check: the log file " + ws_.Path("theirs.log") +
           " belongs to another user (uid 65534); the log goes only to a file of your own",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.onlyAsRoot && !root) continue;
    // The options give no extra environment, no memory bound and a limit of 20 seconds. Opening
    // the FIFO for writing in blocking mode would wait for a reader that does not come; the short
    // limit turns that into status -1 soon, instead of after two minutes.
    RunResult r = ws_.Run(
        CheckArgs({"--user", "alice", "--password-stdin", "--log-level", "2", "--log", c.log, url}),
        std::string(kAlicePassword) + "\n", {{}, 0, 20});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n");
  }
  // Nothing was written through the links or into the refused files.
  for (const char* name : {"target.log", "group.log", "others.log"}) {
    EXPECT_EQ(ReadFile(ws_.Path(name)), "") << name;
  }
  EXPECT_NE(access(ws_.Path("absent.log").c_str(), F_OK), 0);

  // A new file is made 0600; a private one is appended to.
  const std::string kept = ws_.Write("kept.log", "an earlier line\n");
  chmod(kept.c_str(), 0600);
  for (const std::string& log : {ws_.Path("new.log"), kept}) {
    SCOPED_TRACE(log);
    RunResult r = ws_.Run(
        CheckArgs({"--user", "alice", "--password-stdin", "--log-level", "2", "--log", log, url}),
        std::string(kAlicePassword) + "\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    // The wider mask also covers the set-user-ID, set-group-ID and sticky bits, so nothing beyond
    // read and write for the owner gets through.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find(" L2 "), std::string::npos) << text;
    if (log == kept) {
      EXPECT_EQ(text.rfind("an earlier line\n", 0), 0u) << text;
    }
  }
}

TEST_F(CliTest, ModuleNamedWithoutASlashIsAFileOfTheWorkingFolder) {
  const std::string module = SECHTTP_MODULE_PATH;
  // Everything before the last slash, which is the folder the dynamic loader would search.
  // SECHTTP_MODULE_PATH has to contain a slash for this to name a folder.
  const std::string moduleDir = module.substr(0, module.rfind('/'));
  // The library path holds the module: a name looked up there would load.
  const RunOptions searchable = {{"LD_LIBRARY_PATH=" + moduleDir}, 0, 0};
  // The whole message is compared, including the loader's own wording for a missing file. The "./"
  // in front shows that the name was turned into a path: the loader searches LD_LIBRARY_PATH only
  // for names without a slash.
  const std::string notLoaded =
      "cannot load ./libsechttp.so: ./libsechttp.so: cannot open "
      "shared object file: No such file or directory";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"info MODULE", {"info", "libsechttp.so"}, "gwhost info: " + notLoaded + "\n"},
      {"info --module", {"info", "--module", "libsechttp.so"}, "gwhost info: " + notLoaded + "\n"},
      {"check --module",
       CheckArgs({"--user", "alice", "--password-stdin", "--module", "libsechttp.so", Urls()[0]}),
       "gwhost check: " + notLoaded + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ws_.Run(c.args, std::string(kAlicePassword) + "\n", searchable);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The same name finds the module in the working folder.
  ASSERT_EQ(symlink(module.c_str(), ws_.Path("libsechttp.so").c_str()), 0);
  // Same name, same environment as the refused cases; the only difference is the link now in the
  // working folder. The printed path shows which file was taken.
  RunResult r = ws_.Run({"info", "--module", "libsechttp.so"}, "", searchable);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("module: ./libsechttp.so\n", 0), 0u) << r.out;
}

TEST_F(CliTest, ModuleThatCannotBeLoadedExitsTwoInEverySubcommand) {
  const std::string missing = "/nonexistent/libsechttp.so";
  // Can be opened but is no shared object, so loading fails at a later point than for the missing
  // path. Only the start of each message is compared, because the reason that follows differs
  // between the two.
  const std::string notElf = ws_.Write("not-a-module.so", "not a shared object\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // a part of the one line on stderr
  } cases[] = {
      {"info MODULE, missing", {"info", missing}, "gwhost info: cannot load " + missing},
      {"info --module, missing",
       {"info", "--module", missing},
       "gwhost info: cannot load " + missing},
      {"info, not a module", {"info", notElf}, "gwhost info: cannot load " + notElf},
      {"check, missing",
       CheckArgs({"--user", "alice", "--password-stdin", "--module", missing, Urls()[0]}),
       "gwhost check: cannot load " + missing},
      {"check, not a module",
       CheckArgs({"--user", "alice", "--password-stdin", "--module", notElf, Urls()[0]}),
       "gwhost check: cannot load " + notElf},
      {"demo, missing", {"demo", "--module", missing}, "gwhost demo: cannot load " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ws_.Run(c.args, std::string(kAlicePassword) + "\n");
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind(c.message, 0), 0u) << lines[0];
  }
}

// Runs cred add on one cookie text per case. An empty refusal means that the credential must be
// written without any message; otherwise the whole message is compared and no file may appear. The
// cases settle where a line ends, what counts as an attribute and which of several Domain
// attributes decides.
TEST_F(CliTest, CredentialCookiesNeedDomainAndPathOnEveryLine) {
  const std::string good =
      "Set-Cookie: sid=" + std::string(kCredCookieValue) + "; Path=/; Domain=127.0.0.1\r\n";
  auto lines = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) {
      text += "Set-Cookie: c" + std::to_string(i) + "=1; Path=/; Domain=intranet.example.com\r\n";
    }
    return text;
  };
  const std::string noDomain =
      "a Set-Cookie line without Domain=: the module drops a credential's cookie that does not "
      "name its own domain and path";
  const std::string noPath =
      "a Set-Cookie line without Path=: the module drops a credential's cookie that does not "
      "name its own domain and path";
  const std::string advice =
      "; give every cookie Domain= (the repository's host or a parent of it) and Path=, or "
      "--force to write the text as it is";
  // Two neighbouring cases need care: a second Domain that is empty leaves the earlier one in
  // force, while a second Domain of a lone dot replaces it and the line then counts as having
  // none. Several lines with the same fault give one message, with the first line's number and the
  // count of the others.
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // after "gwhost cred: cookies.txt"; empty: written
  } cases[] = {
      {"Domain and Path on every line", good + "Set-Cookie: b=2; Domain=example.com; Path=/docs\n",
       ""},
      {"letter case and blanks as the module reads them",
       "set-cookie:a=1;  path=/ ;DOMAIN=  intranet.example.com\n", ""},
      {"other header lines are passed over",
       "HTTP/1.1 200 OK\r\n" + good + "Content-Type: text/html\r\n\r\n", ""},
      {"50 Set-Cookie lines", lines(50), ""},
      {"51 Set-Cookie lines", lines(51),
       ":51: the module reads the first 50 Set-Cookie lines of a credential; this one and those "
       "after it would be dropped"},
      {"the second line without Domain", good + "Set-Cookie: b=2; Path=/\r\n", ":2: " + noDomain},
      {"an empty Domain", "Set-Cookie: b=2; Path=/; Domain=\r\n", ":1: " + noDomain},
      {"a lone dot as Domain", "Set-Cookie: b=2; Path=/; Domain=.\r\n", ":1: " + noDomain},
      {"a later empty Domain is passed over",
       "Set-Cookie: b=2; Domain=h.example.com; Path=/; Domain=\r\n", ""},
      {"a later lone dot wins", "Set-Cookie: b=2; Domain=h.example.com; Path=/; Domain=.\r\n",
       ":1: " + noDomain},
      {"Domain= inside the value is no attribute", "Set-Cookie: q=Domain=h.example.com; Path=/\n",
       ":1: " + noDomain},
      {"Domain= after a CR is no part of the line",
       "Set-Cookie: b=2; Path=/\r; Domain=h.example.com\n", ":1: " + noDomain},
      {"without Path", "Set-Cookie: b=2; Domain=h.example.com\n", ":1: " + noPath},
      {"without either", "Set-Cookie: b=2\n",
       ":1: a Set-Cookie line without Domain= and Path=: the module drops a credential's cookie "
       "that does not name its own domain and path"},
      {"several lines without Domain",
       "Set-Cookie: a=1; Path=/\nSet-Cookie: b=2; Path=/\nSet-Cookie: c=3; Path=/\n",
       ":1: " + noDomain + " (and 2 more lines like it)"},
      {"no Set-Cookie line", "sid=1; Path=/; Domain=h.example.com\n",
       ": holds no Set-Cookie line: the module takes only Set-Cookie header lines (Set-Cookie: "
       "NAME=VALUE; Path=/; Domain=HOST)"},
      {"Set-Cookie not at the start of its line", " Set-Cookie: a=1; Path=/; Domain=h\n",
       ": holds no Set-Cookie line: the module takes only Set-Cookie header lines (Set-Cookie: "
       "NAME=VALUE; Path=/; Domain=HOST)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cookies = ws_.Write("cookies.txt", c.text);
    // A new credential file for each case, since the checks ask whether the file exists. With one
    // shared name, the file of an accepted case would still be there when a later refusal is
    // checked.
    const std::string creds = ws_.Path("cookies-" + std::to_string(n++) + ".cred");
    RunResult r = ws_.Run({"cred", "add", creds, "--user", "carol", "--repo-id", "9",
                           "--no-password", "--cookie-file", "cookies.txt", "--cookie-supply"});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(access(creds.c_str(), F_OK), 0);
    } else {
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      // The file is named as it was given on the command line, without its folder, which works
      // because gwhost runs inside the workspace.
      EXPECT_EQ(r.err, "gwhost cred: cookies.txt" + c.refusal + advice + "\n");
      EXPECT_NE(access(creds.c_str(), F_OK), 0) << "written although refused";
    }
    EXPECT_EQ(r.err.find(kCredCookieValue), std::string::npos);
  }
}

// The first cookie is complete, the second lacks Domain and the third lacks Path. With --force
// each faulty line gets its own warning, the status is 0 and the credential can be listed
// afterwards. The warnings are compared in full, so they cannot quote a cookie's value.
TEST_F(CliTest, CredentialCookiesWithoutDomainAreWrittenWithForceAndAWarning) {
  ws_.Write("cookies.txt", std::string("Set-Cookie: sid=") + kCredCookieValue +
                               "; Path=/; Domain=127.0.0.1\r\nSet-Cookie: b=2; Path=/\r\n"
                               "Set-Cookie: c=3; Domain=127.0.0.1\r\n");
  const std::string creds = ws_.Path("forced.cred");
  RunResult r = ws_.Run({"cred", "add", creds, "--user", "carol", "--repo-id", "9", "--no-password",
                         "--cookie-file", "cookies.txt", "--force"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "gwhost cred: warning: cookies.txt:2: a Set-Cookie line without Domain=: the module "
            "drops a credential's cookie that does not name its own domain and path; written as "
            "it is (--force)\n"
            "gwhost cred: warning: cookies.txt:3: a Set-Cookie line without Path=: the module "
            "drops a credential's cookie that does not name its own domain and path; written as "
            "it is (--force)\n");
  RunResult list = ws_.Run({"cred", "list", creds});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("user=carol"), std::string::npos) << list.out;
  // --force concerns the cookie text only.
  RunResult alone = ws_.Run({"cred", "add", ws_.Path("alone.cred"), "--user", "carol", "--repo-id",
                             "9", "--no-password", "--force"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.err,
            "gwhost cred: --force needs --cookie-file (it lets a cookie text through)\n");
}

TEST_F(CliTest, NoPasswordOrCookieValueInAnyOutputOrLog) {
  std::string cookies =
      ws_.Write("cookies.txt", std::string("Set-Cookie: sid=") + kCredCookieValue +
                                   "; Path=/; Domain=127.0.0.1\r\n");
  std::string creds = ws_.Path("secret.cred");
  AddCred(creds, "alice", kAlicePassword, {"--cookie-file", cookies, "--cookie-supply"});
  AddCred(creds, "bob", kBobPassword, {"--domain", "CORP"});
  // A second entry for alice in the same file, with a password the server refuses. It makes every
  // run below pass through the failed login as well as the accepted ones, and is the reason why
  // exit status 1 is expected.
  AddCred(creds, "alice", "a-wrong-password-5150");
  // The last two groups reach the module in different ways: the preference cookie arrives from the
  // server through the cookie URL, the other cookie and the passwords come from the credential
  // file.
  const std::vector<std::string> secrets = {kAlicePassword, kBobPassword, kPrefValue,
                                            kCredCookieValue, "a-wrong-password-5150"};
  for (int level = 0; level <= 2; ++level) {
    SCOPED_TRACE("log level " + std::to_string(level));
    // One log file per level, used by the text run and then by the JSON run. The log is appended
    // to, so the second search covers the lines of both runs. At level 0 no --log is given and
    // only the two output streams are searched.
    std::string log = ws_.Path("diag-" + std::to_string(level) + ".log");
    for (bool json : {false, true}) {
      std::vector<std::string> args =
          CheckArgs({"--users", creds, "--threads", "2", "--log-level", std::to_string(level)});
      if (json) args.push_back("--json");
      if (level > 0) {
        args.push_back("--log");
        args.push_back(log);
      }
      for (const std::string& u : Urls()) args.push_back(u);
      RunResult r = ws_.Run(args);
      EXPECT_EQ(r.status, 1) << r.err;  // the wrong password is refused
      std::string logText = level > 0 ? ReadFile(log) : std::string();
      if (level == 2) {
        // Detail was logged, so the test below looks at real log lines.
        EXPECT_NE(logText.find("ugw_sec"), std::string::npos) << logText;
      }
      for (const std::string& s : secrets) {
        EXPECT_EQ(r.out.find(s), std::string::npos) << s;
        EXPECT_EQ(r.err.find(s), std::string::npos) << s;
        EXPECT_EQ(logText.find(s), std::string::npos) << s;
      }
    }
  }
  // Level 2 to stderr (no --log) keeps the secrets out too.
  std::vector<std::string> args = {"--log-level", "2"};
  std::vector<std::string> check = CheckArgs({"--users", creds});
  args.insert(args.end(), check.begin(), check.end());
  args.push_back(Urls()[1]);
  RunResult r = ws_.Run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" L2 "), std::string::npos) << r.err;
  for (const std::string& s : secrets) {
    EXPECT_EQ(r.out.find(s), std::string::npos) << s;
    EXPECT_EQ(r.err.find(s), std::string::npos) << s;
  }
}

// The demo gets no repository, user or URL, so nothing from SetUp reaches it and its documents and
// users are its own. The texts are compared with their column blanks, so a change of a column's
// width has to be made here too.
TEST_F(CliTest, DemoShowsTheTableAndAgreesWithThePermissions) {
  RunResult r = ws_.Run({"demo"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("All 18 answers agree with the repository's permissions"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("/docs/finance/budget.xlsx      yes    no        no     -"),
            std::string::npos)
      << r.out;
  // The reasons, as the server refuses: 403 to a user who may not read, 404 for no document.
  EXPECT_NE(r.out.find("\nCORP\\bob  /docs/finance/budget.xlsx      denied (forbidden)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nalice     /docs/archive/2019.html        not found\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
