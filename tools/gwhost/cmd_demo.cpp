// gwhost demo: the whole path in one command. It starts the embedded repository server on a
// free loopback port, writes a repository configuration and a credential file for four users
// into a temporary folder, loads both as `check` does, authenticates and checks every user
// through the module (all at once, each on a thread of its own: the module declares itself
// multithreaded), prints who sees which documents and why the others are not visible, and
// compares every answer, and every verdict the module gives with it, with the permissions the
// server was given. A second site, the portal, logs its users in through an HTML form (a page
// with a one-use token, posted as a browser posts it); one more user signs in there and is
// checked the same way, when the host runtime can fill in forms.
//
// The users' passwords are drawn at random for each run: the demo has no built-in secret.
#include <dlfcn.h>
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
// Repository identifiers of the demo's configurations: the intranet and the portal.
constexpr uint32_t kDemoReposId = 4711;
constexpr uint32_t kPortalReposId = 4712;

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

// The portal's one demo user: no HTTP authentication, the name and password go into its form.
const DemoUser kPortalUsers[] = {
    {"dave", "", true, false, "signs in through the portal's HTML form"},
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

// The portal's documents, all behind the session its form starts. "erin" is a reader the
// demo does not check, so that dave's table shows a document he may not see.
const std::vector<DemoDoc>& PortalDocs() {
  static const std::vector<DemoDoc> docs = {
      {"/portal/news.html", false, {"*"}},
      {"/portal/projects/roadmap.html", false, {"dave", "erin"}},
      {"/portal/board/minutes.html", false, {"erin"}},
      {"/portal/archive/2018.html", false, {}},  // no such page: 404
  };
  return docs;
}

// The portal's sign-in form and the page it sends a signed-in user to.
constexpr char kPortalForm[] = "/portal/sign-in";
constexpr char kPortalHome[] = "/portal/home";
// Names of its inputs, as a site's own code names them: the repository file must say them.
constexpr char kPortalUserField[] = "j_username";
constexpr char kPortalPasswordField[] = "j_password";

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

constexpr size_t kNumUsers = sizeof kUsers / sizeof kUsers[0];
constexpr size_t kNumPortalUsers = sizeof kPortalUsers / sizeof kPortalUsers[0];

// The demo repository's server: a login URL that starts a session, a cookie URL, and documents
// with per-user permissions. `passwords` holds one per entry of kUsers (an unknown user's goes
// nowhere on the server).
rs::Config ServerConfig(const std::vector<std::string>& passwords) {
  rs::Config config;
  config.realm = "sechttp demo";
  config.auth = rs::AuthScheme::kDigest;
  config.sessionCookie = "DEMOSESSION";
  for (size_t i = 0; i < kNumUsers; ++i) {
    const DemoUser& u = kUsers[i];
    if (!u.known) continue;
    rs::User user;
    user.name = u.name;
    user.password = passwords[i];
    user.domain = u.domain;
    config.users.push_back(user);
  }
  config.routes.push_back(rs::LoginUrl("/login"));
  config.routes.push_back(rs::CookieUrl("/prefs", {"lang=en; Path=/"}, false));
  for (const DemoDoc& d : Docs()) {
    if (d.isPublic) {
      config.routes.push_back(rs::PublicDocument(d.path));
    } else if (!d.readers.empty()) {
      config.routes.push_back(rs::Document(d.path, d.readers));
    }
  }
  return config;
}

// The portal's server: a sign-in form under input names of its own, and documents behind the
// session it starts; a request without a session is sent to the form. `passwords` holds one per
// entry of kPortalUsers.
rs::Config PortalConfig(const std::vector<std::string>& passwords) {
  rs::Config config;
  config.realm = "sechttp demo portal";
  config.sessionCookie = "PORTALSESSION";
  for (size_t i = 0; i < kNumPortalUsers; ++i) {
    rs::User user;
    user.name = kPortalUsers[i].name;
    user.password = passwords[i];
    config.users.push_back(user);
  }
  rs::Route form = rs::FormLoginPage(kPortalForm, kPortalHome);
  form.form.userField = kPortalUserField;
  form.form.passwordField = kPortalPasswordField;
  config.routes.push_back(form);
  config.routes.push_back(rs::SessionDocument(kPortalHome, {"*"}, kPortalForm));
  for (const DemoDoc& d : PortalDocs()) {
    if (!d.readers.empty()) {
      config.routes.push_back(rs::SessionDocument(d.path, d.readers, kPortalForm));
    }
  }
  return config;
}

// The host's side of the demo, as an operator writes it with an editor: the repository file
// naming the running server.
bool WriteRepositoryFile(const rs::RepoServer& server, const std::string& path,
                         std::string* error) {
  std::ofstream out(path);
  out << "# Written by gwhost demo\n"
      << "id = " << kDemoReposId << "\n"
      << "name = \"Demo intranet\"\n"
      << "login_url = \"" << server.Url("/login") << "\"\n"
      << "cookie_urls = [\"" << server.Url("/prefs") << "\"]\n"
      << "keep_cookies = true\n"
      << "cred_cookies = true\n"
      << "cache_timeout = 600\n"
      << "[http]\ntimeout = 10\nconnect_timeout_ms = 2000\n";
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// The portal's repository file: no login URL, the form instead; a redirect of a check to the
// form means the session ended, so the module signs in again.
bool WritePortalFile(const rs::RepoServer& server, const std::string& path, std::string* error) {
  const std::string form = server.Url(kPortalForm);
  std::ofstream out(path);
  out << "# Written by gwhost demo: a site that signs its users in through an HTML form\n"
      << "id = " << kPortalReposId << "\n"
      << "name = \"Demo portal\"\n"
      << "keep_cookies = true\n"
      << "cache_timeout = 600\n"
      << "[form_login]\n"
      << "form_url = \"" << form << "\"\n"
      << "user_field = \"" << kPortalUserField << "\"\n"
      << "password_field = \"" << kPortalPasswordField << "\"\n"
      << "[[deny]]\n"
      << "redirect_to = \"" << form << "\"\n"
      << "login = true\n"
      << "[http]\ntimeout = 10\nconnect_timeout_ms = 2000\n";
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

// One credential of the demo's file: a user, its password and the repository it is bound to.
struct DemoCredential {
  const DemoUser* user;
  const std::string* password;
  uint32_t reposId;
};

// The credential file, as `gwhost cred add` writes it: one credential per entry of `creds`. No
// secret stays in memory once written.
bool WriteCredentialFile(const std::string& path, uint16_t moduleId,
                         const std::vector<DemoCredential>& creds, std::string* error) {
  unlink(path.c_str());
  for (const DemoCredential& c : creds) {
    const DemoUser& u = *c.user;
    sechttp::hostrt::CredFields f;
    f.user = u.name;
    f.domain = u.domain;
    f.password = *c.password;
    f.moduleId = moduleId;
    f.reposId = c.reposId;
    if (u.cookiesFromCred) {
      f.cookieSupply = 1u;
      // Cookies taken from a credential have no response to default their domain from.
      f.cookieText = "Set-Cookie: DEMOSESSION=" + RandomPassword() +
                     "; Path=/; Domain=127.0.0.1; HttpOnly\r\n"
                     "Set-Cookie: theme=dark; Path=/docs; Domain=127.0.0.1\r\n";
    }
    sechttp::hostrt::CredRecord record = sechttp::hostrt::MakeCredRecord(f);
    bool ok = sechttp::hostrt::AppendCredentialFile(path, record, error);
    for (sechttp::hostrt::CredItemSpec& item : record.items) {
      sechttp::hostrt::WipeString(&item.text);
    }
    sechttp::hostrt::WipeString(&*f.password);
    if (f.cookieText) sechttp::hostrt::WipeString(&*f.cookieText);
    if (!ok) return false;
  }
  return true;
}

// The demo's users as `check --users` takes them: every credential of the file for the module
// and the repository. *creds owns what the jobs point to.
bool BuildUsers(const std::string& credFile, uint16_t moduleId, const RepoConfig& config,
                std::vector<std::unique_ptr<UnpackedCredential>>* creds, std::vector<UserJob>* jobs,
                std::string* error) {
  size_t skipped = 0;
  if (!ReadMatchingCredentials(credFile, moduleId, config.id(), creds, &skipped, error)) {
    return false;
  }
  for (const auto& c : *creds) jobs->push_back({c->Label(), c->get(), config.id()});
  return true;
}

// What a run gave: the module's answers, and what the server saw of them.
struct DemoRun {
  std::vector<UserOutcome> outcomes;
  std::vector<rs::RequestRecord> seen;
  size_t serverRequests = 0;
  size_t authorizations = 0;  // requests that carried an Authorization header
  std::string baseUrl;
  std::chrono::steady_clock::time_point end;
};

// Checks every user against every document of `docs`, all users at once unless `threads`
// limits them, then stops the server.
DemoRun RunChecks(const QSecAuthModule* fn, const std::vector<UserJob>& jobs,
                  const std::vector<DemoDoc>& docs, int threads, rs::RepoServer* server) {
  std::vector<std::string> urls;
  for (const DemoDoc& d : docs) urls.push_back(server->Url(d.path));
  std::vector<const char*> urlPtrs;
  for (const std::string& u : urls) urlPtrs.push_back(u.c_str());

  DemoRun run;
  server->ResetRecords();
  run.outcomes =
      RunUsers(fn, jobs, urlPtrs, threads > 0 ? threads : static_cast<int>(jobs.size()), nullptr);
  run.end = std::chrono::steady_clock::now();
  run.seen = server->Requests();
  run.serverRequests = server->TotalRequests();
  run.authorizations = server->AuthorizationCount();
  run.baseUrl = server->BaseUrl();
  server->Stop();
  return run;
}

// How one user's login went, as the module answered and as the server saw it.
struct LoginCheck {
  std::string what;  // what happened, in words
  bool behaved = false;
};

LoginCheck CheckLogin(const UserOutcome& o, const DemoUser& u, const DemoRun& run) {
  size_t logins = 0;
  bool sessionSent = false;  // the cookie URL received the credential's session cookie
  for (const rs::RequestRecord& r : run.seen) {
    if (r.path == "/login" && r.status == 200 && r.user == u.name) ++logins;
    if (r.path == "/prefs" && r.user == u.name) {
      for (const std::string& c : r.cookieNames) sessionSent = sessionSent || c == "DEMOSESSION";
    }
  }
  LoginCheck check;
  if (o.authResult != 0) {
    check.what = "login refused; nothing to check";
  } else if (u.cookiesFromCred) {
    check.what = logins != 0   ? "logged in although the credential supplies cookies"
                 : sessionSent ? "no login request; its session cookie went to the cookie URL"
                               : "no login request, but the credential's cookie was not used";
  } else if (o.loginName != o.label) {
    check.what = "\"" + o.label + "\" refused, retried and logged in as \"" + o.loginName + "\"";
  } else {
    check.what = "logged in as \"" + o.loginName + "\"";
  }
  // The server refuses the domain form of a login name, so a domain user ends up logged in
  // under the bare name.
  check.behaved = (o.authResult == 0) == u.known &&
                  (!u.cookiesFromCred || (logins == 0 && sessionSent)) &&
                  (o.authResult != 0 || u.cookiesFromCred || logins >= 1) &&
                  (o.authResult != 0 || o.loginName == u.name);
  return check;
}

// How a portal user signed in: through the form (a POST of it that started a session, the
// server's record says), and never with an Authorization header, which a site that has none
// should not be sent.
LoginCheck CheckFormLogin(const UserOutcome& o, const DemoUser& u, const DemoRun& run) {
  size_t logins = 0;
  for (const rs::RequestRecord& r : run.seen) {
    if (r.method == "POST" && r.path == kPortalForm && r.status == 303 && r.formUser == u.name) {
      ++logins;
    }
  }
  LoginCheck check;
  if (o.authResult != 0) {
    check.what = "login refused; nothing to check";
  } else if (logins == 0) {
    check.what = "accepted, but the portal saw no sign-in through its form";
  } else {
    check.what = std::string("signed in through the form at ") + kPortalForm;
    if (logins > 1) check.what += " (" + std::to_string(logins) + " times)";
  }
  if (run.authorizations != 0) check.what += "; an Authorization header reached the portal";
  check.behaved = (o.authResult == 0) == u.known && (o.authResult != 0 || logins >= 1) &&
                  run.authorizations == 0;
  return check;
}

// Every answer of a run held against the demo repository's permissions.
struct Verification {
  std::vector<LoginCheck> logins;  // per user
  // Per user and document: the visibility agrees with the permissions. Empty for a user
  // without a certificate.
  std::vector<std::vector<bool>> visibilityAgrees;
  // Per user and document not visible: the module's verdict is the one the server's answer
  // calls for (403: denied, no document: not found).
  std::vector<std::vector<bool>> verdictAgrees;
  bool anyDecision = false;  // the module gave reasons
  size_t answers = 0;        // visibility answers compared
  size_t mismatches = 0;
};

// `users` holds one entry per outcome of the run, in job order; `checkLogin` tells how each
// login should have gone.
Verification Verify(const DemoRun& run, const DemoUser* users, size_t numUsers,
                    const std::vector<DemoDoc>& docs,
                    LoginCheck (*checkLogin)(const UserOutcome&, const DemoUser&, const DemoRun&)) {
  Verification v;
  for (size_t i = 0; i < run.outcomes.size() && i < numUsers; ++i) {
    v.logins.push_back(checkLogin(run.outcomes[i], users[i], run));
    if (!v.logins.back().behaved) ++v.mismatches;
  }
  for (const UserOutcome& o : run.outcomes) {
    for (const UrlDecision& d : o.decisions) v.anyDecision = v.anyDecision || d.known;
  }
  for (size_t i = 0; i < run.outcomes.size() && i < numUsers; ++i) {
    const UserOutcome& o = run.outcomes[i];
    std::vector<bool> visibility, verdicts;
    for (size_t d = 0; d < o.visible.size() && d < docs.size(); ++d) {
      bool visible = o.visible[d] != 0;
      visibility.push_back(visible == MayRead(docs[d], users[i]));
      ++v.answers;
      if (!visibility.back()) ++v.mismatches;
      bool verdictAgrees = true;
      if (!visible) {
        const UrlDecision& decision = o.decisions[d];
        verdictAgrees = decision.known && decision.verdict == ExpectedVerdict(docs[d], users[i]);
        // Without any reasons from the module there are no verdicts to compare.
        if (v.anyDecision && !verdictAgrees) ++v.mismatches;
      }
      verdicts.push_back(verdictAgrees);
    }
    v.visibilityAgrees.push_back(std::move(visibility));
    v.verdictAgrees.push_back(std::move(verdicts));
  }
  return v;
}

size_t LabelWidth(const std::vector<UserOutcome>& outcomes) {
  size_t width = 8;
  for (const UserOutcome& o : outcomes) width = std::max(width, o.label.size() + 2);
  return width;
}

size_t PathWidth(const std::vector<DemoDoc>& docs) {
  size_t width = 10;
  for (const DemoDoc& d : docs) width = std::max(width, strlen(d.path) + 2);
  return width;
}

// Who logged in how, from the module's answers and what the server saw.
void PrintLogins(const DemoRun& run, const Verification& v) {
  size_t labelWidth = LabelWidth(run.outcomes);
  printf("%s%-15s%s\n", Pad("user", labelWidth).c_str(), "answer", "what happened");
  for (size_t i = 0; i < v.logins.size(); ++i) {
    const UserOutcome& o = run.outcomes[i];
    char answer[32];
    snprintf(answer, sizeof answer, "%s (%d)", AnswerWords(o.authResult), o.authResult);
    printf("%s%-15s%s%s\n", Pad(o.label, labelWidth).c_str(), answer, v.logins[i].what.c_str(),
           v.logins[i].behaved ? "" : "   <- UNEXPECTED");
  }
}

// Who sees what: "yes", "no", or "-" for a user without a certificate; "!" marks an answer the
// permissions contradict.
void PrintTable(const DemoRun& run, const Verification& v, const std::vector<DemoDoc>& docs) {
  size_t pathWidth = PathWidth(docs);
  printf("\n");
  std::string head = Pad("document", pathWidth);
  for (const UserOutcome& o : run.outcomes) head += Pad(o.label, o.label.size() + 2);
  PrintRow(head);
  for (size_t d = 0; d < docs.size(); ++d) {
    std::string row = Pad(docs[d].path, pathWidth);
    for (size_t i = 0; i < run.outcomes.size(); ++i) {
      const UserOutcome& o = run.outcomes[i];
      std::string cell;
      if (o.visible.empty()) {
        cell = "-";
      } else {
        cell = o.visible[d] != 0 ? "yes" : "no";
        if (!v.visibilityAgrees[i][d]) cell += "!";
      }
      row += Pad(cell, o.label.size() + 2);
    }
    PrintRow(row);
  }
}

// Why the others are not visible, from the module's decisions.
void PrintReasons(const DemoRun& run, const Verification& v, const std::vector<DemoDoc>& docs) {
  // No user got past the login: there is nothing to give reasons for.
  if (v.answers == 0) return;
  printf("\n");
  if (!v.anyDecision) {
    printf("The module gives no reasons for its answers.\n");
    return;
  }
  printf("Not visible, and why:\n");
  size_t labelWidth = LabelWidth(run.outcomes);
  size_t pathWidth = PathWidth(docs);
  for (size_t i = 0; i < run.outcomes.size(); ++i) {
    const UserOutcome& o = run.outcomes[i];
    for (size_t d = 0; d < o.visible.size() && d < docs.size(); ++d) {
      if (o.visible[d] != 0) continue;
      const UrlDecision& decision = o.decisions[d];
      std::string why = "no reason given";
      if (decision.known) {
        why = VerdictWords(decision.verdict);
        if (!decision.reasonText.empty() && decision.reasonText != why) {
          why += " (" + decision.reasonText + ")";
        }
      }
      bool expected = v.verdictAgrees[i][d];
      PrintRow(Pad(o.label, labelWidth) + Pad(docs[d].path, pathWidth) + why +
               (expected ? "" : "   <- UNEXPECTED"));
    }
  }
}

void PrintVerdict(const DemoRun& run, const Verification& v,
                  std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(run.end - start).count();
  printf("\n");
  if (v.mismatches == 0) {
    printf(
        "All %zu answers agree with the repository's permissions; %zu requests to the server, "
        "%.2f s.\n",
        v.answers, run.serverRequests, seconds);
  } else {
    printf("%zu answer%s from the repository's permissions (marked '!' or UNEXPECTED).\n",
           v.mismatches, v.mismatches == 1 ? " differs" : "s differ");
  }
}

// The portal's part: how its user signed in, the table, the reasons and the verdict.
void PrintPortal(const RepoConfig& config, const DemoRun& run, const Verification& v) {
  printf(
      "\nsechttp demo: form-login site \"%s\" at %s (a sign-in form with a one-use token), %zu "
      "%s\n\n",
      config.name().c_str(), run.baseUrl.c_str(), run.outcomes.size(),
      run.outcomes.size() == 1 ? "user" : "users");
  PrintLogins(run, v);
  PrintTable(run, v, PortalDocs());
  PrintReasons(run, v, PortalDocs());
  printf("\n");
  if (v.mismatches == 0) {
    printf("All %zu answers agree with the portal's permissions; %zu requests to its server.\n",
           v.answers, run.serverRequests);
  } else {
    printf("%zu answer%s from the portal's permissions (marked '!' or UNEXPECTED).\n", v.mismatches,
           v.mismatches == 1 ? " differs" : "s differ");
  }
}

// Whether the host runtime gwhost runs on fills in login forms: the module asks it to, through
// a service an older runtime does not have (the module then refuses such a login).
bool HostFillsInForms() { return dlsym(RTLD_DEFAULT, "HttpFormLogin") != nullptr; }

int RunDemo(const DemoOptions& opt, const GlobalOptions& global) {
  auto start = std::chrono::steady_clock::now();
  std::string error;
  // The demo refuses one user on purpose and retries another without the domain; its table
  // shows every answer with its reason, so the log's failure lines would only repeat it. A
  // level asked for on the command line still holds.
  if (!global.logLevelGiven && opt.diag.level < 0) QDiagSetLevel(0);
  if (!ApplyDiagOptions(opt.diag, &error)) return Fail(kCmd, error);

  std::vector<std::string> passwords, portalPasswords;
  for (size_t i = 0; i < kNumUsers; ++i) passwords.push_back(RandomPassword());
  for (size_t i = 0; i < kNumPortalUsers; ++i) portalPasswords.push_back(RandomPassword());
  rs::RepoServer server(ServerConfig(passwords));
  if (!server.Start(&error)) return Fail(kCmd, "cannot start the demo repository: " + error);
  rs::RepoServer portal(PortalConfig(portalPasswords));
  if (!portal.Start(&error)) return Fail(kCmd, "cannot start the demo portal: " + error);

  TempFolder dir(opt.keepDir);
  if (!dir.ok()) return Fail(kCmd, "cannot make a temporary folder");
  const std::string repoFile = dir.File("repository.toml");
  const std::string portalFile = dir.File("portal.toml");
  const std::string credFile = dir.File("users.cred");
  const uint16_t moduleId = static_cast<uint16_t>(opt.module.moduleId);
  std::vector<DemoCredential> credentials;
  for (size_t i = 0; i < kNumUsers; ++i) {
    credentials.push_back({&kUsers[i], &passwords[i], kDemoReposId});
  }
  for (size_t i = 0; i < kNumPortalUsers; ++i) {
    credentials.push_back({&kPortalUsers[i], &portalPasswords[i], kPortalReposId});
  }
  bool written = WriteRepositoryFile(server, repoFile, &error) &&
                 WritePortalFile(portal, portalFile, &error) &&
                 WriteCredentialFile(credFile, moduleId, credentials, &error);
  for (std::string& p : passwords) sechttp::hostrt::WipeString(&p);
  for (std::string& p : portalPasswords) sechttp::hostrt::WipeString(&p);
  if (!written) return Fail(kCmd, error);

  std::unique_ptr<RepoConfig> config = LoadRepository(repoFile, &error);
  if (!config) return Fail(kCmd, error);
  std::unique_ptr<RepoConfig> portalConfig = LoadRepository(portalFile, &error);
  if (!portalConfig) return Fail(kCmd, error);
  std::unique_ptr<ModuleLoader> mod = StartModule(kCmd, opt.module, &error);
  if (!mod) return Fail(kCmd, error);
  const QSecAuthModule* fn = &mod->table();

  std::vector<std::unique_ptr<UnpackedCredential>> creds, portalCreds;
  std::vector<UserJob> jobs, portalJobs;
  if (!BuildUsers(credFile, moduleId, *config, &creds, &jobs, &error) ||
      !BuildUsers(credFile, moduleId, *portalConfig, &portalCreds, &portalJobs, &error)) {
    fn->finalize();
    return Fail(kCmd, error);
  }
  DemoRun run = RunChecks(fn, jobs, Docs(), opt.threads, &server);
  Verification verification = Verify(run, kUsers, kNumUsers, Docs(), CheckLogin);
  const bool forms = HostFillsInForms();
  DemoRun portalRun;
  Verification portalVerification;
  if (forms) {
    portalRun = RunChecks(fn, portalJobs, PortalDocs(), opt.threads, &portal);
    portalVerification =
        Verify(portalRun, kPortalUsers, kNumPortalUsers, PortalDocs(), CheckFormLogin);
  }
  fn->finalize();

  printf("sechttp demo: repository \"%s\" at %s (Digest authentication), %zu users\n\n",
         config->name().c_str(), run.baseUrl.c_str(), run.outcomes.size());
  PrintLogins(run, verification);
  PrintTable(run, verification, Docs());
  PrintReasons(run, verification, Docs());
  PrintVerdict(run, verification, start);
  if (forms) {
    PrintPortal(*portalConfig, portalRun, portalVerification);
  } else {
    printf(
        "\nThe form-login site \"%s\" is not checked: this host runtime cannot fill in login "
        "forms.\n",
        portalConfig->name().c_str());
  }
  printf(
      "Check a repository of your own: gwhost check --repo REPO.toml --user NAME "
      "--password-stdin URL... (see README.md).\n");
  return verification.mismatches + portalVerification.mismatches == 0 ? kExitOk : kExitRefused;
}

Subcommand SetupDemo(CLI::App& parent, const GlobalOptions& global) {
  auto opt = std::make_shared<DemoOptions>();
  CLI::App* sub = parent.add_subcommand(
      "demo",
      "start a demo repository and a form-login site on loopback ports, check four users and "
      "one more through the module and show who sees what");
  AddModuleOptions(sub, &opt->module);
  AddDiagOptions(sub, &opt->diag);
  sub->add_option("--keep", opt->keepDir,
                  "write the demo's repository.toml, portal.toml and users.cred into this folder "
                  "and keep them");
  sub->add_option("--threads", opt->threads, "users checked at once (default: all of them)")
      ->check(CLI::Range(1, kMaxThreads));
  const GlobalOptions* g = &global;
  return {sub, [opt, g] { return RunDemo(*opt, *g); }};
}

}  // namespace

GWHOST_COMMAND("demo", SetupDemo);

}  // namespace gwhost
