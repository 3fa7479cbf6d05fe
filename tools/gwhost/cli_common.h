// Pieces the `cred`, `check` and `demo` subcommands share: the module and diagnostics options,
// the one-line error convention (exit status 2 for bad arguments or configuration), URL lists,
// reading the credentials of a packed file that match a module and a repository.
//
// Not thread-safe: for the main thread, before and after a run.
#ifndef SECHTTP_TOOLS_GWHOST_CLI_COMMON_H_
#define SECHTTP_TOOLS_GWHOST_CLI_COMMON_H_

#include <stdint.h>
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

#include "host/host_abi.h"
#include "tools/gwhost/module_loader.h"
#include "tools/gwhost/repo_config.h"
#include "tools/gwhost/url_list.h"

namespace gwhost {

// Exit statuses of every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;   // a login was refused (or the demo saw a mismatch)
inline constexpr int kExitBadInput = 2;  // bad arguments or configuration

// Prints "gwhost CMD: MESSAGE" on stderr as one line and answers `status`.
int Fail(const char* command, const std::string& message, int status = kExitBadInput);
// Prints "gwhost CMD: MESSAGE" on stderr as one line, for what does not stop the command.
void Note(const char* command, const std::string& message);

struct ModuleOptions {
  std::string path;  // empty: DefaultModulePath()
  int moduleId = kDefaultModuleId;
};
void AddModuleOptions(CLI::App* app, ModuleOptions* options);

// --log-level and --log of a subcommand (they override gwhost's global --log-level).
struct DiagOptions {
  int level = -1;  // -1: leave as the global option set it
  std::string file;
};
void AddDiagOptions(CLI::App* app, DiagOptions* options);
// Applies the options to the host runtime's diagnostics log. The --log file is opened here
// (O_NOFOLLOW, created 0600) and lent to the host runtime as a stream; it must be a regular file
// of the effective user with no permission bit for group or others. False with *error, one line
// saying why, when it cannot be opened or is not such a file.
bool ApplyDiagOptions(const DiagOptions& options, std::string* error);
// Where the diagnostics log goes now: the --log stream ApplyDiagOptions opened, else stderr. For
// a capture of the log (QDiagSetCapture) that must still write every entry where it belongs.
FILE* DiagLogStream();

// Registers gwhost's decision sink with the loaded module (InstallDecisionSink), so that checks
// carry the module's verdicts and reasons. A module without decisions is no fault: its checks
// simply come without reasons; any other refusal is noted on stderr.
void ListenForDecisions(const char* command, const QSecAuthModule* fn);

// Loads the module the options name (the one beside gwhost without a path) under their module
// identifier, initializes it and listens for its decisions (ListenForDecisions). Null with
// *error when it cannot be loaded. REQUIRES: the caller finalizes the module before it goes.
std::unique_ptr<ModuleLoader> StartModule(const char* command, const ModuleOptions& options,
                                          std::string* error);

// Loads the repository configuration at `path` and registers it (RepoConfig::Load, Register),
// so that credential bindings naming its id resolve. Null with *error, the configuration's one
// error line, on refusal.
std::unique_ptr<RepoConfig> LoadRepository(const std::string& path, std::string* error);

// Reads document URLs: `args` as given (a bad one refuses them all: it is an argument), then the
// list of `file` ("-": standard input) with ReadUrlList, whose rules apply: lines not a URL are
// skipped into list->skipped, or with kStrict refuse the list. False with *error naming the
// URL's place (argument n, FILE:LINE) or what is wrong with the list.
bool ReadUrls(const std::vector<std::string>& args, const std::string& file, UrlListMode mode,
              UrlList* list, std::string* error);

// "DOMAIN\user", or "user" without a domain.
std::string UserLabel(const std::string& domain, const std::string& user);

// A credential unpacked from a file, released (and wiped) with the object.
class UnpackedCredential {
 public:
  explicit UnpackedCredential(QSecCredential* cred) : cred_(cred) {}
  ~UnpackedCredential();
  UnpackedCredential(const UnpackedCredential&) = delete;
  UnpackedCredential& operator=(const UnpackedCredential&) = delete;

  QSecCredential* get() const { return cred_; }
  // "DOMAIN\user" from its last user and domain items.
  std::string Label() const;

 private:
  QSecCredential* cred_;
};

// Every credential of `path` whose first binding item names `moduleId` and `reposId` (the rule
// the module applies to its credential file). Bindings resolve through the repository registry,
// so register the repository first. False with *error when the file cannot be read or a record
// is corrupt.
bool ReadMatchingCredentials(const std::string& path, uint16_t moduleId, uint32_t reposId,
                             std::vector<std::unique_ptr<UnpackedCredential>>* out, size_t* skipped,
                             std::string* error);

// The label of the first credential of `path` the module would take for moduleId and reposId
// (listing without secrets). False with *error when the file cannot be listed or holds none.
bool FirstMatchingLabel(const std::string& path, uint16_t moduleId, uint32_t reposId,
                        std::string* label, std::string* error);

}  // namespace gwhost

#endif  // SECHTTP_TOOLS_GWHOST_CLI_COMMON_H_
