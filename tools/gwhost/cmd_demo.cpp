// gwhost demo: the whole path in one command. It starts the embedded repository server on a
// free loopback port, writes a repository configuration and a credential file for four users
// into a temporary folder, loads both as `check` does, authenticates and checks every user
// through the module (all at once, each on a thread of its own: the module declares itself
// multithreaded), prints who sees which documents and why the others are not visible, and
// compares every answer, and every verdict the module gives with it, with the permissions the
// server was given.
//
// The users' passwords are drawn at random for each run: the demo has no built-in secret.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hostrt/cred_file.h"
#include "hostrt/diag_control.h"
#include "tools/gwhost/check_runner.h"
#include "tools/gwhost/cli_common.h"
#include "tools/gwhost/command.h"
#include "tools/gwhost/module_loader.h"
#include "tools/gwhost/repo_config.h"
#include "tools/reposerver/repo_server.h"

namespace gwhost {
namespace {

namespace rs = sechttp::reposerver;

constexpr char kCmd[] = "demo";
// Repository identifier of the demo's configuration.
constexpr uint32_t kDemoReposId = 4711;

struct DemoOptions {
  ModuleOptions module;
  DiagOptions diag;
  std::string keepDir;
  int threads = 0;  // 0: every user on a thread of its own
};

// One user of the demo and how the demo sets it up.
struct DemoUser {
  const char* name;
  const char* domain;    // "" for none
  bool known;            // the server knows the user (else the login is refused)
  bool cookiesFromCred;  // the credential carries the session cookies and the supply flag
  const char* story;     // what the user shows
};

const DemoUser kUsers[] = {
    {"alice", "", true, false, "logs in with her password"},
    {"bob", "CORP", true, false, "domain user: CORP\\bob is refused, the retry as bob succeeds"},
    {"carol", "", true, true, "no login: her cookies come from the credential's \"Cookie\" item"},
    {"mallory", "", false, false, "unknown to the repository: the login is refused"},
};

// A document of the demo repository and who may read it ("*": every user; empty: the document
// does not exist).
struct DemoDoc {
  const char* path;
  bool isPublic;
  std::vector<std::string> readers;
};

const std::vector<DemoDoc>& Docs() {
  static const std::vector<DemoDoc> docs = {
      {"/docs/welcome.html", true, {}},
      {"/docs/handbook.html", false, {"*"}},
      {"/docs/engineering/design.html", false, {"alice", "bob"}},
      {"/docs/finance/budget.xlsx", false, {"alice"}},
      {"/docs/hr/reviews.html", false, {"carol"}},
      {"/docs/archive/2019.html", false, {}},  // no such document: 404 for everyone
  };
  return docs;
}

bool MayRead(const DemoDoc& doc, const DemoUser& user) {
  if (doc.isPublic) return true;
  for (const std::string& r : doc.readers) {
    if (r == "*" || r == user.name) return true;
  }
  return false;
}

// The verdict the server's answer calls for: it answers 404 for a document it does not have and
// 403 to a user who may not read one.
int ExpectedVerdict(const DemoDoc& doc, const DemoUser& user) {
  if (MayRead(doc, user)) return kDecisionVisible;
  return !doc.isPublic && doc.readers.empty() ? kDecisionNotFound : kDecisionDenied;
}

// A random password for one run: 18 characters from /dev/urandom.
std::string RandomPassword() {
  static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789-_";
  unsigned char raw[18] = {};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (read(fd, raw, sizeof raw) != static_cast<ssize_t>(sizeof raw)) raw[0] ^= 1;
    close(fd);
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(kAlphabet[c % (sizeof kAlphabet - 1)]);
  return out;
}

class TempFolder {
 public:
  explicit TempFolder(const std::string& keep) : keep_(!keep.empty()) {
    if (keep_) {
      path_ = keep;
      mkdir(path_.c_str(), 0700);
      return;
    }
    const char* base = getenv("TMPDIR");
    path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gwhost-demo-XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr) path_.clear();
  }
  ~TempFolder() {
    if (keep_ || path_.empty()) return;
    for (const std::string& f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
  }
  bool ok() const { return !path_.empty(); }
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  bool keep_;
  std::string path_;
  std::vector<std::string> files_;
};

std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

// Prints a table row without the blanks after its last cell.
void PrintRow(const std::string& row) {
  size_t end = row.find_last_not_of(' ');
  printf("%s\n", end == std::string::npos ? "" : row.substr(0, end + 1).c_str());
}

int RunDemo(const DemoOptions& opt, const GlobalOptions& global) {
  auto start = std::chrono::steady_clock::now();
  std::string error;
  // The demo refuses one user on purpose and retries another without the domain; its table
  // shows every answer with its reason, so the log's failure lines would only repeat it. A
  // level asked for on the command line still holds.
  if (!global.logLevelGiven && opt.diag.level < 0) QDiagSetLevel(0);
  if (!ApplyDiagOptions(opt.diag, &error)) return Fail(kCmd, error);

  // The repository: a login URL that starts a session, a cookie URL, and documents with
  // per-user permissions.
  rs::Config serverConfig;
  serverConfig.realm = "sechttp demo";
  serverConfig.auth = rs::AuthScheme::kDigest;
  serverConfig.sessionCookie = "DEMOSESSION";
  std::vector<std::string> passwords;
  for (const DemoUser& u : kUsers) {
    passwords.push_back(RandomPassword());
    if (!u.known) continue;
    rs::User user;
    user.name = u.name;
    user.password = passwords.back();
    user.domain = u.domain;
    serverConfig.users.push_back(user);
  }
  serverConfig.routes.push_back(rs::LoginUrl("/login"));
  serverConfig.routes.push_back(rs::CookieUrl("/prefs", {"lang=en; Path=/"}, false));
  for (const DemoDoc& d : Docs()) {
    if (d.isPublic) {
      serverConfig.routes.push_back(rs::PublicDocument(d.path));
    } else if (!d.readers.empty()) {
      serverConfig.routes.push_back(rs::Document(d.path, d.readers));
    }
  }
  rs::RepoServer server(serverConfig);
  if (!server.Start(&error)) return Fail(kCmd, "cannot start the demo repository: " + error);

  // The host's side: a repository configuration and a credential file, as an operator writes
  // them with an editor and `gwhost cred add`.
  TempFolder dir(opt.keepDir);
  if (!dir.ok()) return Fail(kCmd, "cannot make a temporary folder");
  std::string repoFile = dir.File("repository.toml");
  {
    std::ofstream out(repoFile);
    out << "# Written by gwhost demo\n"
        << "id = " << kDemoReposId << "\n"
        << "name = \"Demo intranet\"\n"
        << "login_url = \"" << server.Url("/login") << "\"\n"
        << "cookie_urls = [\"" << server.Url("/prefs") << "\"]\n"
        << "keep_cookies = true\n"
        << "cred_cookies = true\n"
        << "cache_timeout = 600\n"
        << "[http]\ntimeout = 10\nconnect_timeout_ms = 2000\n";
    if (!out) return Fail(kCmd, "cannot write " + repoFile);
  }
  const uint16_t moduleId = static_cast<uint16_t>(opt.module.moduleId);
  std::string credFile = dir.File("users.cred");
  unlink(credFile.c_str());
  for (size_t i = 0; i < sizeof kUsers / sizeof kUsers[0]; ++i) {
    const DemoUser& u = kUsers[i];
    sechttp::hostrt::CredFields f;
    f.user = u.name;
    f.domain = u.domain;
    f.password = passwords[i];
    f.moduleId = moduleId;
    f.reposId = kDemoReposId;
    if (u.cookiesFromCred) {
      f.cookieSupply = 1u;
      // Cookies taken from a credential have no response to default their domain from.
      f.cookieText = "Set-Cookie: DEMOSESSION=" + RandomPassword() +
                     "; Path=/; Domain=127.0.0.1; HttpOnly\r\n"
                     "Set-Cookie: theme=dark; Path=/docs; Domain=127.0.0.1\r\n";
    }
    sechttp::hostrt::CredRecord record = sechttp::hostrt::MakeCredRecord(f);
    bool ok = sechttp::hostrt::AppendCredentialFile(credFile, record, &error);
    for (sechttp::hostrt::CredItemSpec& item : record.items) {
      sechttp::hostrt::WipeString(&item.text);
    }
    sechttp::hostrt::WipeString(&*f.password);
    if (f.cookieText) sechttp::hostrt::WipeString(&*f.cookieText);
    if (!ok) return Fail(kCmd, error);
  }
  for (std::string& p : passwords) sechttp::hostrt::WipeString(&p);

  ConfigError configError;
  std::unique_ptr<RepoConfig> config = RepoConfig::Load(repoFile, &configError);
  if (!config || !config->Register(&configError)) return Fail(kCmd, configError.ToString());

  std::unique_ptr<ModuleLoader> mod = ModuleLoader::Load(
      opt.module.path.empty() ? DefaultModulePath() : opt.module.path, moduleId, &error);
  if (!mod) return Fail(kCmd, error);
  const QSecAuthModule* fn = &mod->table();
  fn->initialize();
  ListenForDecisions(kCmd, fn);

  std::vector<std::unique_ptr<UnpackedCredential>> creds;
  size_t skipped = 0;
  if (!ReadMatchingCredentials(credFile, moduleId, config->id(), &creds, &skipped, &error)) {
    fn->finalize();
    return Fail(kCmd, error);
  }
  std::vector<UserJob> jobs;
  for (const auto& c : creds) jobs.push_back({c->Label(), c->get(), config->id()});
  std::vector<std::string> urls;
  for (const DemoDoc& d : Docs()) urls.push_back(server.Url(d.path));
  std::vector<const char*> urlPtrs;
  for (const std::string& u : urls) urlPtrs.push_back(u.c_str());

  server.ResetRecords();
  int threads = opt.threads > 0 ? opt.threads : static_cast<int>(jobs.size());
  std::vector<UserOutcome> outcomes = RunUsers(fn, jobs, urlPtrs, threads, nullptr);
  fn->finalize();
  std::vector<rs::RequestRecord> seen = server.Requests();
  size_t serverRequests = server.TotalRequests();
  server.Stop();

  // Who logged in how, from the module's answers and what the server saw.
  printf("sechttp demo: repository \"%s\" at %s (Digest authentication), %zu users\n\n",
         config->name().c_str(), server.BaseUrl().c_str(), outcomes.size());
  size_t labelWidth = 8;
  for (const UserOutcome& o : outcomes) labelWidth = std::max(labelWidth, o.label.size() + 2);
  printf("%s%-15s%s\n", Pad("user", labelWidth).c_str(), "answer", "what happened");
  size_t mismatches = 0;
  for (size_t i = 0; i < outcomes.size() && i < sizeof kUsers / sizeof kUsers[0]; ++i) {
    const UserOutcome& o = outcomes[i];
    const DemoUser& u = kUsers[i];
    size_t logins = 0;
    bool sessionSent = false;  // the cookie URL received the credential's session cookie
    for (const rs::RequestRecord& r : seen) {
      if (r.path == "/login" && r.status == 200 && r.user == u.name) ++logins;
      if (r.path == "/prefs" && r.user == u.name) {
        for (const std::string& c : r.cookieNames) sessionSent = sessionSent || c == "DEMOSESSION";
      }
    }
    std::string what;
    if (o.authResult != 0) {
      what = "login refused; nothing to check";
    } else if (u.cookiesFromCred) {
      what = logins != 0   ? "logged in although the credential supplies cookies"
             : sessionSent ? "no login request; its session cookie went to the cookie URL"
                           : "no login request, but the credential's cookie was not used";
    } else if (o.loginName != o.label) {
      what = "\"" + o.label + "\" refused, retried and logged in as \"" + o.loginName + "\"";
    } else {
      what = "logged in as \"" + o.loginName + "\"";
    }
    bool expectAccepted = u.known;
    // The server refuses the domain form of a login name, so a domain user ends up logged in
    // under the bare name.
    bool behaved = (o.authResult == 0) == expectAccepted &&
                   (!u.cookiesFromCred || (logins == 0 && sessionSent)) &&
                   (o.authResult != 0 || u.cookiesFromCred || logins >= 1) &&
                   (o.authResult != 0 || o.loginName == u.name);
    if (!behaved) ++mismatches;
    char answer[32];
    snprintf(answer, sizeof answer, "%s (%d)", AnswerWords(o.authResult), o.authResult);
    printf("%s%-15s%s%s\n", Pad(o.label, labelWidth).c_str(), answer, what.c_str(),
           behaved ? "" : "   <- UNEXPECTED");
  }

  // Who sees what: "yes", "no", or "-" for a user without a certificate.
  size_t pathWidth = 10;
  for (const DemoDoc& d : Docs()) pathWidth = std::max(pathWidth, strlen(d.path) + 2);
  printf("\n");
  std::string head = Pad("document", pathWidth);
  for (const UserOutcome& o : outcomes) head += Pad(o.label, o.label.size() + 2);
  PrintRow(head);
  size_t answers = 0;
  for (size_t d = 0; d < Docs().size(); ++d) {
    const DemoDoc& doc = Docs()[d];
    std::string row = Pad(doc.path, pathWidth);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const UserOutcome& o = outcomes[i];
      std::string cell;
      if (o.visible.empty()) {
        cell = "-";
      } else {
        bool visible = o.visible[d] != 0;
        bool expected = MayRead(doc, kUsers[i]);
        cell = visible ? "yes" : "no";
        ++answers;
        if (visible != expected) {
          cell += "!";
          ++mismatches;
        }
      }
      row += Pad(cell, o.label.size() + 2);
    }
    PrintRow(row);
  }

  // Why the others are not visible, from the module's decisions.
  bool anyDecision = false;
  for (const UserOutcome& o : outcomes) {
    for (const UrlDecision& d : o.decisions) anyDecision = anyDecision || d.known;
  }
  printf("\n");
  if (!anyDecision) {
    printf("The module gives no reasons for its answers.\n");
  } else {
    printf("Not visible, and why:\n");
    for (size_t i = 0; i < outcomes.size(); ++i) {
      const UserOutcome& o = outcomes[i];
      for (size_t d = 0; d < o.visible.size() && d < Docs().size(); ++d) {
        if (o.visible[d] != 0) continue;
        const UrlDecision& decision = o.decisions[d];
        std::string why = "no reason given";
        bool expected = false;
        if (decision.known) {
          why = VerdictWords(decision.verdict);
          if (!decision.reasonText.empty() && decision.reasonText != why) {
            why += " (" + decision.reasonText + ")";
          }
          expected = decision.verdict == ExpectedVerdict(Docs()[d], kUsers[i]);
        }
        if (!expected) ++mismatches;
        PrintRow(Pad(o.label, labelWidth) + Pad(Docs()[d].path, pathWidth) + why +
                 (expected ? "" : "   <- UNEXPECTED"));
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("\n");
  if (mismatches == 0) {
    printf(
        "All %zu answers agree with the repository's permissions; %zu requests to the server, "
        "%.2f s.\n",
        answers, serverRequests, seconds);
  } else {
    printf("%zu answer%s differ from the repository's permissions (marked '!' or UNEXPECTED).\n",
           mismatches, mismatches == 1 ? "" : "s");
  }
  printf(
      "Check a repository of your own: gwhost check --repo REPO.toml --user NAME "
      "--password-stdin URL... (see README.md).\n");
  return mismatches == 0 ? kExitOk : kExitRefused;
}

Subcommand SetupDemo(CLI::App& parent, const GlobalOptions& global) {
  auto opt = std::make_shared<DemoOptions>();
  CLI::App* sub = parent.add_subcommand(
      "demo",
      "start a demo repository on a loopback port, check four users through the module and "
      "show who sees what");
  AddModuleOptions(sub, &opt->module);
  AddDiagOptions(sub, &opt->diag);
  sub->add_option("--keep", opt->keepDir,
                  "write the demo's repository.toml and users.cred into this folder and keep "
                  "them");
  sub->add_option("--threads", opt->threads, "users checked at once (default: all of them)")
      ->check(CLI::Range(1, kMaxThreads));
  const GlobalOptions* g = &global;
  return {sub, [opt, g] { return RunDemo(*opt, *g); }};
}

}  // namespace

GWHOST_COMMAND("demo", SetupDemo);

}  // namespace gwhost
