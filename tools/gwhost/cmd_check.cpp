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
  bool json = false;
  bool quiet = false;
  bool noProgress = false;
  ModuleOptions module;
  DiagOptions diag;
};

int RunCheck(const CheckOptions& opt) {
  int sources = !opt.credFile.empty() + !opt.user.empty() + !opt.usersFile.empty();
  if (sources == 0) {
    return Fail(kCmd, "name the user: --user NAME, --cred-file FILE or --users FILE");
  }
  if (sources > 1) return Fail(kCmd, "--user, --cred-file and --users exclude each other");
  if (!opt.domain.empty() && opt.user.empty()) return Fail(kCmd, "--domain needs --user");
  if (opt.passwordStdin && opt.user.empty()) {
    return Fail(kCmd, "--password-stdin needs --user");
  }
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
    return Fail(kCmd, "give the URL list either as '-' or as --urls FILE, not both");
  }
  if (urlsFromStdin && opt.passwordStdin) {
    return Fail(kCmd, "--password-stdin and the URL list '-' cannot both read standard input");
  }
  std::string error;
  std::vector<std::string> urls;
  if (!ReadUrls(urlArgs, urlsFromStdin ? std::string("-") : opt.urlsFile, &urls, &error)) {
    return Fail(kCmd, error);
  }

  if (!ApplyDiagOptions(opt.diag, &error)) return Fail(kCmd, error);

  ConfigError configError;
  std::unique_ptr<RepoConfig> config = RepoConfig::Load(opt.repo, &configError);
  if (!config || !config->Register(&configError)) return Fail(kCmd, configError.ToString());

  // The password is read before the module is loaded, so that a prompt comes first.
  SecretText password;
  if (!opt.user.empty()) {
    if (opt.passwordStdin) {
      if (!ReadSecretLine(stdin, &password, &error)) return Fail(kCmd, error);
    } else if (StdinIsTerminal()) {
      std::string prompt = "Password for " + UserLabel(opt.domain, opt.user) + ": ";
      if (!PromptSecret(prompt.c_str(), &password, &error)) return Fail(kCmd, error);
    } else {
      return Fail(kCmd, "no password: give --password-stdin, or run on a terminal to be asked");
    }
  }

  const uint16_t moduleId = static_cast<uint16_t>(opt.module.moduleId);
  std::unique_ptr<ModuleLoader> mod = ModuleLoader::Load(
      opt.module.path.empty() ? DefaultModulePath() : opt.module.path, moduleId, &error);
  if (!mod) return Fail(kCmd, error);
  const QSecAuthModule* fn = &mod->table();
  fn->initialize();
  ListenForDecisions(kCmd, fn);

  std::vector<UserJob> jobs;
  std::unique_ptr<HostCredential> hostCred;
  std::vector<std::unique_ptr<UnpackedCredential>> fileCreds;
  if (!opt.user.empty()) {
    hostCred = std::make_unique<HostCredential>(opt.user, opt.domain, &password, moduleId,
                                                config->id(), config->data());
    jobs.push_back({UserLabel(opt.domain, opt.user), hostCred->get(), config->id()});
  } else if (!opt.credFile.empty()) {
    // The module reads the file itself (module-information request 3), as it does when a
    // gateway passes no credential. The listing only names the user it will find.
    std::string label;
    if (!FirstMatchingLabel(opt.credFile, moduleId, config->id(), &label, &error)) {
      fn->finalize();
      return Fail(kCmd, error);
    }
    _ModuleRq rq{};
    rq.op = kModuleRqSetCredPath;
    rq.inText = opt.credFile.c_str();
    fn->getModuleInfo(&rq);
    jobs.push_back({label, nullptr, config->id()});
  } else {
    size_t skipped = 0;
    if (!ReadMatchingCredentials(opt.usersFile, moduleId, config->id(), &fileCreds, &skipped,
                                 &error)) {
      fn->finalize();
      return Fail(kCmd, error);
    }
    if (fileCreds.empty()) {
      fn->finalize();
      return Fail(kCmd, opt.usersFile + " holds no credential for module " +
                            std::to_string(moduleId) + " and repository " +
                            std::to_string(config->id()) + " (see gwhost cred list " +
                            opt.usersFile + ")");
    }
    for (const auto& c : fileCreds) jobs.push_back({c->Label(), c->get(), config->id()});
  }

  std::vector<const char*> urlPtrs;
  urlPtrs.reserve(urls.size());
  for (const std::string& u : urls) urlPtrs.push_back(u.c_str());

  OutputOptions out;
  out.json = opt.json;
  out.quiet = opt.quiet;
  out.showUser = jobs.size() > 1;
  out.progress = !opt.noProgress && isatty(fileno(stderr)) == 1;
  CheckWriter writer(stdout, stderr, out, jobs.size(), urls.size());

  // Several threads only for a module that declares itself multithreaded (value 2), as a
  // gateway decides.
  int threads = opt.threads;
  if (threads > 1) {
    bool multithreaded = false;
    for (const Attribute& a : mod->attributes()) {
      if (a.name == "Multithreading" && a.value == 2) multithreaded = true;
    }
    if (!multithreaded) {
      fprintf(stderr,
              "gwhost check: note: the module does not declare itself multithreaded; "
              "checking one user at a time\n");
      threads = 1;
    }
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<UserOutcome> outcomes = RunUsers(fn, jobs, urlPtrs, threads, &writer);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.Summary(outcomes, wall);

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
  sub->add_option("--urls", opt->urlsFile, "file of document URLs, one a line ('-': stdin)");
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
