// gwhost cred add|list: write credentials to a packed credential file and list them. The
// password comes from a prompt (asked twice) or from standard input, never from the command
// line; the "Cookie" text from a file, whose every Set-Cookie line must name its domain and path
// (unless --force). No message quotes the text, only its line numbers. The listing never shows a
// password or a cookie value: the file is listed without reading the secrets at all.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cookies/http_parser.h"
#include "hostrt/cred_file.h"
#include "hostrt/cred_format.h"
#include "tools/gwhost/cli_common.h"
#include "tools/gwhost/command.h"
#include "tools/gwhost/module_loader.h"
#include "tools/gwhost/secret_input.h"

namespace gwhost {
namespace {

constexpr char kCmd[] = "cred";

struct CredAddOptions {
  std::string file;
  std::string user;
  std::string domain;
  bool passwordStdin = false;
  bool noPassword = false;
  int64_t reposId = 0;
  int moduleId = kDefaultModuleId;
  std::string cookieFile;
  bool cookieSupply = false;
  bool force = false;  // write a cookie text even when the module would drop cookies of it
};

struct CredListOptions {
  std::string file;
};

// Reads the "Cookie" text: Set-Cookie header lines as a server sends them. Its values are
// secrets: the buffer is wiped by the caller.
bool ReadCookieText(const std::string& path, std::string* out, std::string* error) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open the cookie file " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > sechttp::hostrt::kCredMaxTextBytes) {
    close(fd);
    *error = path + " is larger than " + std::to_string(sechttp::hostrt::kCredMaxTextBytes) +
             " bytes, the longest text a credential item holds";
    return false;
  }
  // Sized once, so that no reallocation leaves a copy of the cookies behind.
  out->assign(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = read(fd, &(*out)[got], out->size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out->resize(got);
  if (out->empty()) {
    *error = path + " is empty";
    return false;
  }
  return true;
}

// A line of a credential's cookie text that the module would not take as a cookie.
struct CookieLineFault {
  size_t line;  // 1-based; 0 for the text as a whole
  std::string what;
};

bool StartsNoCase(const char* p, const char* end, const char* word) {
  for (; *word != '\0'; ++p, ++word) {
    if (p == end || tolower(static_cast<unsigned char>(*p)) != *word) return false;
  }
  return true;
}

// The module reads the credential's cookies with no response around them, so no host or request
// path can stand in for a missing attribute: a cookie without its own domain and path is dropped
// (src/cookies/cookie.cpp). The text is read here as the module reads it: a line starting with
// "Set-Cookie:" in any letter case is a cookie, other lines are passed over; its value runs to
// the line end and splits at ';', tokens and attribute values lose their leading blanks,
// "Domain=" and "Path=" count in any letter case and the last of each wins, except that an
// empty Domain= is passed over (RFC 6265 5.2.3), and a lone "." names no domain. Only the first
// kMaxSetCookiePerBlock Set-Cookie lines are read.
std::vector<CookieLineFault> CookieTextFaults(const std::string& text) {
  std::vector<CookieLineFault> faults;
  int cookies = 0;
  size_t lineNo = 0;
  for (size_t at = 0; at < text.size();) {
    ++lineNo;
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const char* p = text.data() + at;
    const char* end = text.data() + nl;
    at = nl + 1;
    if (!StartsNoCase(p, end, "set-cookie:")) continue;
    if (++cookies > sechttp::kMaxSetCookiePerBlock) {
      faults.push_back({lineNo, "the module reads the first " +
                                    std::to_string(sechttp::kMaxSetCookiePerBlock) +
                                    " Set-Cookie lines of a credential; this one and those after "
                                    "it would be dropped"});
      break;
    }
    end = std::find(p, end, '\r');
    p += sizeof "set-cookie:" - 1;
    bool hasPath = false;
    std::string domain;  // the last non-empty Domain= value
    while (p <= end) {
      const char* semi = std::find(p, end, ';');
      while (p < semi && *p == ' ') ++p;
      if (StartsNoCase(p, semi, "path=")) {
        hasPath = true;
      } else if (StartsNoCase(p, semi, "domain=")) {
        const char* v = p + sizeof "domain=" - 1;
        while (v < semi && *v == ' ') ++v;
        if (v < semi) domain.assign(v, semi);  // an empty value is passed over
      }
      p = semi + 1;
    }
    const bool hasDomain = !domain.empty() && domain != ".";
    const char* missing = !hasDomain && !hasPath ? "Domain= and Path="
                          : !hasDomain           ? "Domain="
                          : !hasPath             ? "Path="
                                                 : nullptr;
    if (missing != nullptr) {
      faults.push_back({lineNo, std::string("a Set-Cookie line without ") + missing +
                                    ": the module drops a credential's cookie that does not name "
                                    "its own domain and path"});
    }
  }
  if (cookies == 0) {
    faults.push_back({0,
                      "holds no Set-Cookie line: the module takes only Set-Cookie header lines "
                      "(Set-Cookie: NAME=VALUE; Path=/; Domain=HOST)"});
  }
  return faults;
}

// Refuses a cookie text with faults unless --force, which writes it with a warning per fault.
bool CheckCookieText(const CredAddOptions& opt, const std::string& text, std::string* error) {
  const std::vector<CookieLineFault> faults = CookieTextFaults(text);
  auto where = [&opt](const CookieLineFault& f) {
    return opt.cookieFile + (f.line != 0 ? ":" + std::to_string(f.line) : std::string()) + ": ";
  };
  if (faults.empty()) return true;
  if (opt.force) {
    for (const CookieLineFault& f : faults) {
      Note(kCmd, "warning: " + where(f) + f.what + "; written as it is (--force)");
    }
    return true;
  }
  *error = where(faults[0]) + faults[0].what;
  if (faults.size() > 1) {
    *error += " (and " + std::to_string(faults.size() - 1) + " more line" +
              (faults.size() > 2 ? "s" : "") + " like it)";
  }
  *error +=
      "; give every cookie Domain= (the repository's host or a parent of it) and Path=, or "
      "--force to write the text as it is";
  return false;
}

int RunAdd(const CredAddOptions& opt) {
  if (opt.user.empty()) return Fail(kCmd, "--user is required");
  if (opt.noPassword && opt.passwordStdin) {
    return Fail(kCmd, "--no-password and --password-stdin exclude each other");
  }
  if (opt.cookieSupply && opt.cookieFile.empty()) {
    return Fail(kCmd, "--cookie-supply needs --cookie-file (the cookies to supply)");
  }
  if (opt.force && opt.cookieFile.empty()) {
    return Fail(kCmd, "--force needs --cookie-file (it lets a cookie text through)");
  }
  std::string error;
  SecretText password;
  if (!opt.noPassword) {
    if (opt.passwordStdin) {
      if (!ReadSecretLine(stdin, &password, &error)) return Fail(kCmd, error);
    } else if (StdinIsTerminal()) {
      std::string label = UserLabel(opt.domain, opt.user);
      SecretText again;
      if (!PromptSecret(("Password for " + label + ": ").c_str(), &password, &error) ||
          !PromptSecret("Password again: ", &again, &error)) {
        return Fail(kCmd, error);
      }
      if (password.str() != again.str()) return Fail(kCmd, "the two passwords differ");
    } else {
      return Fail(kCmd,
                  "no password: give --password-stdin, run on a terminal to be asked, or "
                  "--no-password");
    }
  }

  sechttp::hostrt::CredFields fields;
  fields.user = opt.user;
  fields.domain = opt.domain;
  fields.moduleId = static_cast<uint16_t>(opt.moduleId);
  fields.reposId = static_cast<uint32_t>(opt.reposId);
  if (!opt.noPassword) fields.password = password.str();
  if (opt.cookieSupply) fields.cookieSupply = 1u;
  std::string cookies;
  if (!opt.cookieFile.empty()) {
    if (!ReadCookieText(opt.cookieFile, &cookies, &error) ||
        !CheckCookieText(opt, cookies, &error)) {
      sechttp::hostrt::WipeString(&cookies);
      return Fail(kCmd, error);
    }
    fields.cookieText = cookies;
  }
  sechttp::hostrt::CredRecord record = sechttp::hostrt::MakeCredRecord(fields);
  if (fields.password) sechttp::hostrt::WipeString(&*fields.password);
  if (fields.cookieText) sechttp::hostrt::WipeString(&*fields.cookieText);
  sechttp::hostrt::WipeString(&cookies);
  bool ok = sechttp::hostrt::AppendCredentialFile(opt.file, record, &error);
  for (sechttp::hostrt::CredItemSpec& item : record.items) sechttp::hostrt::WipeString(&item.text);
  if (!ok) return Fail(kCmd, error);
  printf("%s: added %s for module %d, repository %lld%s%s\n", opt.file.c_str(),
         UserLabel(opt.domain, opt.user).c_str(), opt.moduleId, static_cast<long long>(opt.reposId),
         opt.cookieFile.empty() ? "" : ", with cookies",
         opt.cookieSupply ? " (cookie supply set)" : "");
  return kExitOk;
}

int RunList(const CredListOptions& opt) {
  std::vector<sechttp::hostrt::CredSummary> list;
  std::string error;
  bool ok = sechttp::hostrt::ListCredentialFile(opt.file, &list, &error);
  for (const sechttp::hostrt::CredSummary& s : list) {
    printf("%s\n", sechttp::hostrt::DescribeCredential(s).c_str());
  }
  if (!ok) return Fail(kCmd, error);
  printf("%s: %zu credential%s\n", opt.file.c_str(), list.size(), list.size() == 1 ? "" : "s");
  return kExitOk;
}

Subcommand SetupCred(CLI::App& parent, const GlobalOptions& /*global*/) {
  auto add = std::make_shared<CredAddOptions>();
  auto list = std::make_shared<CredListOptions>();
  CLI::App* sub = parent.add_subcommand("cred", "write and list packed credential files");
  sub->require_subcommand(1);

  CLI::App* a = sub->add_subcommand(
      "add", "append one user's credential (file created readable by its owner only)");
  a->add_option("FILE", add->file, "credential file")->required();
  a->add_option("--user", add->user, "user name")->required();
  a->add_option("--domain", add->domain, "the user's domain (login as DOMAIN\\user first)");
  a->add_flag("--password-stdin", add->passwordStdin,
              "read the password as the first line of standard input (else it is asked)");
  a->add_flag("--no-password", add->noPassword, "write no password item");
  a->add_option("--repo-id", add->reposId, "repository the credential is for")
      ->required()
      ->check(CLI::Range(static_cast<int64_t>(1), static_cast<int64_t>(UINT32_MAX)));
  a->add_option("--module-id", add->moduleId, "module the credential is for")
      ->check(CLI::Range(1, 65535));
  a->add_option("--cookie-file", add->cookieFile,
                "Set-Cookie header lines, each with Domain= and Path=, stored as the credential's "
                "\"Cookie\" item");
  a->add_flag("--cookie-supply", add->cookieSupply,
              "set the cookie-supply flag: the repository may take the cookies instead of a "
              "login");
  a->add_flag("--force", add->force,
              "write the cookie text even when a Set-Cookie line of it lacks Domain= or Path= "
              "(the module drops such a cookie); each is named on stderr");

  CLI::App* l = sub->add_subcommand("list", "list a file's credentials, without secrets");
  l->add_option("FILE", list->file, "credential file")->required();

  return {sub, [a, l, add, list] {
            if (a->parsed()) return RunAdd(*add);
            if (l->parsed()) return RunList(*list);
            return Fail(kCmd, "choose add or list");
          }};
}

}  // namespace

GWHOST_COMMAND("cred", SetupCred);

}  // namespace gwhost
