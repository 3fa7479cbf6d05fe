// `gwhost info` run as a user runs it: it loads the module built beside it and reports its
// tables and the module-information answers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace {

// Runs the gwhost program through the shell, gathers everything it prints together with its exit
// status, and looks for expected pieces of text in the result. One test follows a full report with
// a chosen identifier and credential path, the other the choice of the module file and the failure
// to load it.
struct RunResult {
  int status = -1;
  std::string out;
};

// The arguments go to the shell as they are, so callers quote paths themselves. Error output is
// merged into the same text, and status stays -1 if the command could not be started or did not
// exit normally.
RunResult Gwhost(const std::string& args) {
  RunResult r;
  std::string cmd = std::string("'") + GWHOST_PATH + "' " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(GwhostInfo, ShowsTablesIdentifierTemplatesAndThePathReadBack) {
  RunResult r = Gwhost("info --module-id 4242 --cred-path /srv/creds/users.cred");
  ASSERT_EQ(0, r.status) << r.out;
  // Each piece is searched for on its own, so their order is not tested. A trailing newline pins
  // the end of a line; the function address is left open after "0x" because it varies.
  for (const char* want : {
           "kind: QSecDriver\n",
           "Multithreading = 2\n",
           "GetSecurityModule = 0x",
           "obtained with module identifier 4242",
           "identify: name \"HTTP Security\", module identifier 4242\n",
           "request 0: answer 0, value 0\n",
           "request 1: answer 0, value -1\n",
           "read (3): 1 user name, 2 password, 4 module binding\n",
           "used when present (2): 3 domain, 14 cookie-supply flag\n",
           "request 3: answer 0, credential file path set to \"/srv/creds/users.cred\"\n",
           "request 4: answer 0, credential file path \"/srv/creds/users.cred\"\n",
           "finalize: 0\n",
       }) {
    EXPECT_NE(std::string::npos, r.out.find(want)) << want << "\nin:\n" << r.out;
  }
}

TEST(GwhostInfo, ModuleGivenByPathOrNotLoadable) {
  // Identifier 0 is not echoed: the module reports 57332 instead, unlike 4242 above.
  RunResult named = Gwhost(std::string("info '") + SECHTTP_MODULE_PATH + "' --module-id 0");
  EXPECT_EQ(0, named.status) << named.out;
  EXPECT_NE(std::string::npos, named.out.find("module identifier 57332\n")) << named.out;

  // As for every subcommand: a module that cannot be loaded is a bad argument (status 2).
  RunResult missing = Gwhost("info --module /nonexistent/libsechttp.so");
  EXPECT_EQ(2, missing.status) << missing.out;
  EXPECT_NE(std::string::npos, missing.out.find("cannot load /nonexistent/libsechttp.so"));
}

}  // namespace
