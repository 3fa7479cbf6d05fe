// gwhost check: describe a repository, authenticate one user (or every user of a credential
// file, on several threads) through the module, and check which document URLs each may see.
//
// The repository record is registered before any credential is read, so that credential
// bindings resolve to it, and is released only after every certificate made from it.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host_abi.h"
#include "tools/gwhost/check_output.h"
#include "tools/gwhost/check_runner.h"
#include "tools/gwhost/cli_common.h"
#include "tools/gwhost/command.h"
#include "tools/gwhost/module_loader.h"
#include "tools/gwhost/repo_config.h"
#include "tools/gwhost/secret_input.h"

namespace gwhost {
namespace {

constexpr char kCmd[] = "check";

struct CheckOptions {
  std::string repo;
  std::string credFile;
  std::string user;
  std::string domain;
  bool passwordStdin = false;
  std::string usersFile;
  int threads = 1;
  std::vector<std::string> urlArgs;
  std::string urlsFile;
  bool strict = false;
  bool json = false;
  bool quiet = false;
  bool noProgress = false;
  ModuleOptions module;
  DiagOptions diag;
};

// Refuses option combinations that name no user, several user sources, or options of one
// source given with another.
bool CheckUserOptions(const CheckOptions& opt, std::string* error) {
  int sources = !opt.credFile.empty() + !opt.user.empty() + !opt.usersFile.empty();
  if (sources == 0) {
    *error = "name the user: --user NAME, --cred-file FILE or --users FILE";
  } else if (sources > 1) {
    *error = "--user, --cred-file and --users exclude each other";
  } else if (!opt.domain.empty() && opt.user.empty()) {
    *error = "--domain needs --user";
  } else if (opt.passwordStdin && opt.user.empty()) {
    *error = "--password-stdin needs --user";
  } else {
    return true;
  }
  return false;
}

// The document URLs: the arguments, then the list of --urls or of standard input ('-' as an
// argument or as the --urls file). Each line of the list that is skipped is named on stderr
// (without --strict, which refuses the list instead).
bool ReadCheckUrls(const CheckOptions& opt, std::vector<std::string>* urls, std::string* error) {
  bool urlsFromStdin = opt.urlsFile == "-";
  std::vector<std::string> urlArgs;
  for (const std::string& a : opt.urlArgs) {
    if (a == "-") {
      urlsFromStdin = true;
    } else {
      urlArgs.push_back(a);
    }
  }
  if (urlsFromStdin && !opt.urlsFile.empty() && opt.urlsFile != "-") {
    *error = "give the URL list either as '-' or as --urls FILE, not both";
    return false;
  }
  if (urlsFromStdin && opt.passwordStdin) {
    *error = "--password-stdin and the URL list '-' cannot both read standard input";
    return false;
  }
  UrlList list;
  const bool ok =
      ReadUrls(urlArgs, urlsFromStdin ? std::string("-") : opt.urlsFile,
               opt.strict ? UrlListMode::kStrict : UrlListMode::kSkipBadLines, &list, error);
  for (const std::string& s : list.skipped) {
    Note(kCmd, s + "; line skipped");
  }
  *urls = std::move(list.urls);
  return ok;
}

// The password of --user, from standard input or asked on the terminal. Nothing to read for the
// other user sources.
bool ReadPassword(const CheckOptions& opt, SecretText* password, std::string* error) {
  if (opt.user.empty()) return true;
  if (opt.passwordStdin) return ReadSecretLine(stdin, password, error);
  if (StdinIsTerminal()) {
    std::string prompt = "Password for " + UserLabel(opt.domain, opt.user) + ": ";
    return PromptSecret(prompt.c_str(), password, error);
  }
  *error = "no password: give --password-stdin, or run on a terminal to be asked";
  return false;
}

// The users to check and the credentials their jobs point to.
struct CheckUsers {
  std::vector<UserJob> jobs;
  std::unique_ptr<HostCredential> hostCred;                    // --user
  std::vector<std::unique_ptr<UnpackedCredential>> fileCreds;  // --users
};

// One job per user: --user as a credential built here, --cred-file as the module's own reading
// of the file (module-information request 3), --users as every matching credential of the
// file.
bool BuildJobs(const CheckOptions& opt, RepoConfig* config, const QSecAuthModule* fn,
               const SecretText* password, CheckUsers* users, std::string* error) {
  const uint16_t moduleId = static_cast<uint16_t>(opt.module.moduleId);
  if (!opt.user.empty()) {
    users->hostCred = std::make_unique<HostCredential>(opt.user, opt.domain, password, moduleId,
                                                       config->id(), config->data());
    users->jobs.push_back({UserLabel(opt.domain, opt.user), users->hostCred->get(), config->id()});
    return true;
  }
  if (!opt.credFile.empty()) {
    // The module reads the file itself, as it does when a gateway passes no credential. The
    // listing only names the user it will find.
    std::string label;
    if (!FirstMatchingLabel(opt.credFile, moduleId, config->id(), &label, error)) return false;
    _ModuleRq rq{};
    rq.op = kModuleRqSetCredPath;
    rq.inText = opt.credFile.c_str();
    fn->getModuleInfo(&rq);
    users->jobs.push_back({label, nullptr, config->id()});
    return true;
  }
  size_t skipped = 0;
  if (!ReadMatchingCredentials(opt.usersFile, moduleId, config->id(), &users->fileCreds, &skipped,
                               error)) {
    return false;
  }
  if (users->fileCreds.empty()) {
    *error = opt.usersFile + " holds no credential for module " + std::to_string(moduleId) +
             " and repository " + std::to_string(config->id()) + " (see gwhost cred list " +
             opt.usersFile + ")";
    return false;
  }
  for (const auto& c : users->fileCreds) {
    users->jobs.push_back({c->Label(), c->get(), config->id()});
  }
  return true;
}

// Several threads only for a module that declares itself multithreaded (value 2), as a
// gateway decides.
int ThreadsFor(const CheckOptions& opt, const ModuleLoader& mod) {
  if (opt.threads <= 1) return opt.threads;
  for (const Attribute& a : mod.attributes()) {
    if (a.name == "Multithreading" && a.value == 2) return opt.threads;
  }
  fprintf(stderr,
          "gwhost check: note: the module does not declare itself multithreaded; "
          "checking one user at a time\n");
  return 1;
}

// Checks every job's URLs, printing a line per user and per URL as the answers come, then the
// summary: a line per user (with several users, and always in JSON) and the total.
std::vector<UserOutcome> RunAndPrint(const CheckOptions& opt, const QSecAuthModule* fn,
                                     const std::vector<UserJob>& jobs,
                                     const std::vector<std::string>& urls, int threads) {
  std::vector<const char*> urlPtrs;
  urlPtrs.reserve(urls.size());
  for (const std::string& u : urls) urlPtrs.push_back(u.c_str());

  OutputOptions out;
  out.json = opt.json;
  out.quiet = opt.quiet;
  out.showUser = jobs.size() > 1;
  out.progress = !opt.noProgress && isatty(fileno(stderr)) == 1;
  CheckWriter writer(stdout, stderr, out, jobs.size(), urls.size());
  auto start = std::chrono::steady_clock::now();
  std::vector<UserOutcome> outcomes;
  {
    // The module tells why a login failed only in its log; the capture keeps that line for
    // the user's authentication line and writes every entry on to the log as before.
    LoginFailureCapture capture(DiagLogStream());
    outcomes = RunUsers(fn, jobs, urlPtrs, threads, &writer);
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.Summary(outcomes, wall);
  return outcomes;
}

int RunCheck(const CheckOptions& opt) {
  std::string error;
  std::vector<std::string> urls;
  if (!CheckUserOptions(opt, &error) || !ReadCheckUrls(opt, &urls, &error) ||
      !ApplyDiagOptions(opt.diag, &error)) {
    return Fail(kCmd, error);
  }
  std::unique_ptr<RepoConfig> config = LoadRepository(opt.repo, &error);
  if (!config) return Fail(kCmd, error);
  // The password is read before the module is loaded, so that a prompt comes first.
  SecretText password;
  if (!ReadPassword(opt, &password, &error)) return Fail(kCmd, error);

  std::unique_ptr<ModuleLoader> mod = StartModule(kCmd, opt.module, &error);
  if (!mod) return Fail(kCmd, error);
  const QSecAuthModule* fn = &mod->table();
  CheckUsers users;
  if (!BuildJobs(opt, config.get(), fn, &password, &users, &error)) {
    fn->finalize();
    return Fail(kCmd, error);
  }
  const int threads = ThreadsFor(opt, *mod);
  std::vector<UserOutcome> outcomes = RunAndPrint(opt, fn, users.jobs, urls, threads);
  fn->finalize();
  password.Clear();
  bool refused = false;
  for (const UserOutcome& o : outcomes) refused = refused || o.authResult != 0;
  return refused ? kExitRefused : kExitOk;
}

Subcommand SetupCheck(CLI::App& parent, const GlobalOptions& /*global*/) {
  auto opt = std::make_shared<CheckOptions>();
  CLI::App* sub = parent.add_subcommand(
      "check", "authenticate through the module and check which document URLs the user may see");
  sub->add_option("--repo", opt->repo, "repository configuration (TOML)")->required();
  sub->add_option("--cred-file", opt->credFile,
                  "packed credential file the module reads the user's credential from");
  sub->add_option("--user", opt->user, "user name (the password is read from stdin or asked)");
  sub->add_option("--domain", opt->domain, "the user's domain (login as DOMAIN\\user)");
  sub->add_flag("--password-stdin", opt->passwordStdin,
                "read the password as the first line of standard input");
  sub->add_option("--users", opt->usersFile,
                  "packed credential file: check every user of it for this repository");
  sub->add_option("--threads", opt->threads, "users checked at once (with --users)")
      ->check(CLI::Range(1, kMaxThreads));
  sub->add_option("--urls", opt->urlsFile,
                  "file of document URLs, one a line ('-': stdin); a line that is not a URL is "
                  "named on stderr and skipped");
  sub->add_flag("--strict", opt->strict,
                "refuse the whole URL list (exit 2) when a line of it is not a URL");
  sub->add_option("URL", opt->urlArgs, "document URLs ('-': read the list from stdin)");
  sub->add_flag("--json", opt->json, "one JSON object per line");
  sub->add_flag("--quiet", opt->quiet, "no line per URL: authentication and summary only");
  sub->add_flag("--no-progress", opt->noProgress, "never draw the progress bar");
  AddModuleOptions(sub, &opt->module);
  AddDiagOptions(sub, &opt->diag);
  return {sub, [opt] { return RunCheck(*opt); }};
}

}  // namespace

GWHOST_COMMAND("check", SetupCheck);

}  // namespace gwhost
