#include "tools/gwhost/cli_common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/host_http.h"
#include "host/host_services.h"
#include "hostrt/cred_file.h"
#include "hostrt/cred_format.h"
#include "hostrt/diag_control.h"
#include "tools/gwhost/check_runner.h"
#include "tools/gwhost/repo_config.h"

namespace gwhost {

void Note(const char* command, const std::string& message) {
  std::string line = message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  fprintf(stderr, "gwhost %s: %s\n", command, line.c_str());
}

int Fail(const char* command, const std::string& message, int status) {
  Note(command, message);
  return status;
}

void ListenForDecisions(const char* command, const QSecAuthModule* fn) {
  int answer = InstallDecisionSink(fn);
  if (answer != kAnswerOk && answer != kAnswerBadArgument) {
    fprintf(stderr,
            "gwhost %s: note: the module answered %d to the decision-sink request; its answers "
            "come without reasons\n",
            command, answer);
  }
}

std::unique_ptr<ModuleLoader> StartModule(const char* command, const ModuleOptions& options,
                                          std::string* error) {
  std::unique_ptr<ModuleLoader> mod =
      ModuleLoader::Load(options.path.empty() ? DefaultModulePath() : options.path,
                         static_cast<uint16_t>(options.moduleId), error);
  if (!mod) return nullptr;
  mod->table().initialize();
  ListenForDecisions(command, &mod->table());
  return mod;
}

std::unique_ptr<RepoConfig> LoadRepository(const std::string& path, std::string* error) {
  ConfigError configError;
  std::unique_ptr<RepoConfig> config = RepoConfig::Load(path, &configError);
  if (!config || !config->Register(&configError)) {
    *error = configError.ToString();
    return nullptr;
  }
  return config;
}

void AddModuleOptions(CLI::App* app, ModuleOptions* options) {
  app->add_option("--module", options->path,
                  "path of libsechttp.so, a path even without a slash (default: the one built "
                  "beside gwhost)");
  app->add_option("--module-id", options->moduleId,
                  "module identifier the host assigns; credentials are matched against it")
      ->check(CLI::Range(1, 65535));
}

void AddDiagOptions(CLI::App* app, DiagOptions* options) {
  app->add_option("--log-level", options->level,
                  "host diagnostics level: 0 off, 1 failures, 2 detail (cookie values masked)")
      ->check(CLI::Range(0, 2));
  app->add_option("--log", options->file,
                  "append the diagnostics log to FILE instead of stderr: a regular file of yours "
                  "(created 0600), never a symbolic link or a file others may read");
}

namespace {

// The stream of --log, lent to the host runtime (QDiagSetLogStream): open until the process ends,
// when exit flushes it.
FILE* gLogStream = nullptr;

// Opens `path` to append the diagnostics log, which names users, URLs and reasons: only a regular
// file of the user's own that nobody else may read or write, reached without a symbolic link (a
// link planted at the path could send the log wherever it points). O_NONBLOCK keeps a FIFO at
// the path from holding the call until a reader comes; it is cleared once the file passed.
// The descriptor, or -1 with *error set to one line.
int OpenPrivateLog(const std::string& path, std::string* error) {
  const std::string name = "the log file " + path;
  const int fd =
      open(path.c_str(),
           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) {
      *error = name +
               " is a symbolic link: a log is never written through a link (name the file "
               "itself)";
    } else if (errno == ENXIO) {
      *error = name + " is not a regular file";  // a FIFO without a reader
    } else {
      *error = "cannot open " + name + ": " + strerror(errno);
    }
    return -1;
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = "cannot open " + name + ": " + strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = name + " is not a regular file";
  } else if (st.st_uid != geteuid()) {
    why = name + " belongs to another user (uid " + std::to_string(st.st_uid) +
          "); the log goes only to a file of your own";
  } else if ((st.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = name + " may be read or written by group or others (mode " + mode +
          "): the log names users and URLs; chmod 600 " + path;
  } else {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      why = "cannot open " + name + ": " + strerror(errno);
    }
  }
  if (!why.empty()) {
    close(fd);
    *error = why;
    return -1;
  }
  return fd;
}

}  // namespace

bool ApplyDiagOptions(const DiagOptions& options, std::string* error) {
  if (options.level >= 0) QDiagSetLevel(options.level);
  if (options.file.empty()) return true;
  const int fd = OpenPrivateLog(options.file, error);
  if (fd < 0) return false;
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) {
    *error = "cannot open the log file " + options.file + ": " + strerror(errno);
    close(fd);
    return false;
  }
  QDiagSetLogStream(f);
  if (gLogStream != nullptr) fclose(gLogStream);
  gLogStream = f;
  return true;
}

FILE* DiagLogStream() { return gLogStream != nullptr ? gLogStream : stderr; }

bool ReadUrls(const std::vector<std::string>& args, const std::string& file, UrlListMode mode,
              UrlList* list, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string where = "URL argument " + std::to_string(i + 1);
    std::string reason;
    if (!CheckHttpUrl(args[i], &reason)) {
      *error = where + ": " + reason;
      return false;
    }
    if (list->urls.size() >= kMaxUrls) {
      *error = where + ": more than " + std::to_string(kMaxUrls) + " URLs";
      return false;
    }
    list->urls.push_back(args[i]);
  }
  if (file.empty()) return true;
  if (file == "-") return ReadUrlList(STDIN_FILENO, "stdin", mode, list, error);
  // A FIFO waits here for its writer, as any reader of one does; what the descriptor turns out
  // to be is ReadUrlList's to judge.
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "cannot open the URL list " + file + ": " + strerror(errno);
    return false;
  }
  const bool ok = ReadUrlList(fd, file, mode, list, error);
  close(fd);
  return ok;
}

std::string UserLabel(const std::string& domain, const std::string& user) {
  return domain.empty() ? user : domain + "\\" + user;
}

UnpackedCredential::~UnpackedCredential() {
  if (cred_ != nullptr) QSecFreeCredential(cred_);
}

std::string UnpackedCredential::Label() const {
  std::string user, domain;
  for (int32_t i = 0; cred_ != nullptr && i < cred_->count; ++i) {
    const QSecCredItem& item = cred_->items[i];
    if (item.value == nullptr) continue;
    if (item.type == kCredItemUser) user = static_cast<const char*>(item.value);
    if (item.type == kCredItemDomain) domain = static_cast<const char*>(item.value);
  }
  return UserLabel(domain, user);
}

namespace {

// The module's matching rule: the first type-4 item, with a binding, of this module and
// repository.
bool Matches(const QSecCredential* cred, uint16_t moduleId, uint32_t reposId) {
  for (int32_t i = 0; i < cred->count; ++i) {
    const QSecCredItem& item = cred->items[i];
    if (item.type != kCredItemBinding) continue;
    const QSecModuleBinding* b = static_cast<const QSecModuleBinding*>(item.value);
    return b != nullptr && b->moduleId == moduleId && b->reposId == reposId;
  }
  return false;
}

}  // namespace

bool ReadMatchingCredentials(const std::string& path, uint16_t moduleId, uint32_t reposId,
                             std::vector<std::unique_ptr<UnpackedCredential>>* out, size_t* skipped,
                             std::string* error) {
  *skipped = 0;
  // The file is opened as every reader of credentials opens it: never blocking on a FIFO, never
  // through a link, only a regular file of the user's own that nobody else may read.
  std::string why;
  FILE* f = sechttp::hostrt::OpenCredentialFile(path, &why);
  if (f == nullptr) {
    *error = "cannot use the credential file " + why;
    return false;
  }
  QSecCredSource source;
  sechttp::hostrt::InitCredSource(&source, f);
  bool ok = true;
  for (;;) {
    QSecCredential* cred = nullptr;
    sechttp::hostrt::CredError err;
    sechttp::hostrt::CredResult rc = sechttp::hostrt::UnpackCredential(&source, 0, &cred, &err);
    if (rc == sechttp::hostrt::kCredEnd) break;
    if (rc != sechttp::hostrt::kCredOk) {
      *error = path + ": " + err.message;
      ok = false;
      break;
    }
    auto owned = std::make_unique<UnpackedCredential>(cred);
    if (Matches(cred, moduleId, reposId)) {
      out->push_back(std::move(owned));
    } else {
      ++*skipped;
    }
  }
  fclose(f);
  return ok;
}

bool FirstMatchingLabel(const std::string& path, uint16_t moduleId, uint32_t reposId,
                        std::string* label, std::string* error) {
  std::vector<sechttp::hostrt::CredSummary> list;
  if (!sechttp::hostrt::ListCredentialFile(path, &list, error)) return false;
  for (const sechttp::hostrt::CredSummary& s : list) {
    if (!s.hasBinding) continue;
    if (s.moduleId == moduleId && s.reposId == reposId) {
      *label = UserLabel(s.domain.value_or(""), s.user.value_or(""));
      return true;
    }
  }
  *error = path + " holds no credential for module " + std::to_string(moduleId) +
           " and repository " + std::to_string(reposId) + " (see gwhost cred list " + path + ")";
  return false;
}

}  // namespace gwhost
