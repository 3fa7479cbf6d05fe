// The nginx configuration written here has these fixed locations besides the caller's:
//   /nginx_status          stub_status (request and connection counters)
//   /public/...            static documents, no authentication
//   /protected/...         static documents behind Basic authentication (htpasswd)
//   /protected/login.html  as above, and sets the cookie session=abc123 (Path=/)
//   /set-cookie.html       sets session=abc123 (Path=/) without authentication
//   /cookie/...            403 unless the request carries session=abc123
//   /no-head/...           405 for HEAD, static documents for GET
//   /redirect/to-public    302 to /public/index.html
//   /redirect/to-protected 302 to /protected/index.html
//   /redirect/loop-a, -b   302 to each other
#include "support/nginx_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(SECHTTP_HAVE_CRYPT)
#include <crypt.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/net_util.h"

extern char** environ;

namespace sechttp::testsupport {
namespace {

// How long nginx may take to answer after it was started.
constexpr auto kStartWait = std::chrono::seconds(10);
// How long nginx may take to exit after SIGTERM before it is killed.
constexpr auto kStopWait = std::chrono::seconds(5);
// Start attempts: the free port is found by binding port 0, and another process may take it
// before nginx binds it.
constexpr int kStartAttempts = 5;

// Creates missing parent folders first, so a document may name a nested path. Truncation lets a
// repeated start replace the files of the previous attempt.
bool WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

// Builds one htpasswd line, such as "alice:{PLAIN}wonderland". For a hashed user the "$6$" prefix
// selects SHA-512 and is followed by 16 salt characters.
std::string HtpasswdLine(const NginxUser& u) {
#if defined(SECHTTP_HAVE_CRYPT)
  if (!u.plain) {
    static const char kSaltChars[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::mt19937 rng(std::random_device{}());
    std::string salt = "$6$";
    for (int i = 0; i < 16; ++i) salt.push_back(kSaltChars[rng() % 64]);
    // crypt_r needs its work area zeroed before the first call.
    struct crypt_data data;
    memset(&data, 0, sizeof data);
    const char* hash = crypt_r(u.password.c_str(), salt.c_str(), &data);
    // A usable hash repeats the "$6$" prefix. With a null result or another first character, the
    // user gets the plain form below and can still log in.
    if (hash != nullptr && hash[0] == '$') return u.name + ":" + hash + "\n";
  }
#endif
  return u.name + ":{PLAIN}" + u.password + "\n";
}

}  // namespace

bool NginxFixture::Available() { return access(kNginxPath, X_OK) == 0; }

NginxFixture::NginxFixture(NginxOptions options) : options_(std::move(options)) {}

// nginx must be gone before the folder is removed, because it keeps its logs there. The error_code
// overload keeps a failed removal from throwing out of the destructor.
NginxFixture::~NginxFixture() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The path is appended as it stands, so it needs its leading slash. The port is the one chosen by
// the latest start attempt.
std::string NginxFixture::Url(const std::string& path) const {
  return std::string(options_.certFile.empty() ? "http" : "https") +
         "://127.0.0.1:" + std::to_string(port_) + path;
}

// Needs dir_ and port_ set. Start calls it again for each attempt because the port is part of
// nginx.conf.
bool NginxFixture::WriteFiles(std::string* error) {
  std::string htpasswd;
  for (const NginxUser& u : options_.users) htpasswd += HtpasswdLine(u);
  if (!WriteFile(dir_ + "/htpasswd", htpasswd)) {
    *error = "cannot write htpasswd";
    return false;
  }
  std::vector<std::pair<std::string, std::string>> docs = {
      {"/public/index.html", "public\n"},       {"/public/empty.html", ""},
      {"/protected/index.html", "protected\n"}, {"/protected/login.html", "logged in\n"},
      {"/set-cookie.html", "cookie set\n"},     {"/cookie/index.html", "cookie document\n"},
      {"/no-head/index.html", "no head\n"},
  };
  // The caller's documents come last, so one with the path of a built-in document overwrites it.
  docs.insert(docs.end(), options_.documents.begin(), options_.documents.end());
  for (const auto& d : docs) {
    if (!WriteFile(dir_ + "/docs" + d.first, d.second)) {
      *error = "cannot write document " + d.first;
      return false;
    }
  }
  // nginx creates the temp folders named in the configuration itself, but not their common parent.
  std::filesystem::create_directories(dir_ + "/tmp");

  // Kept as text because two locations need it: neighbouring locations inherit nothing from each
  // other, so the login page must repeat the authentication of /protected/.
  const std::string auth =
      "auth_basic \"" + options_.realm + "\"; auth_basic_user_file " + dir_ + "/htpasswd;";
  // Without the "always" parameter nginx leaves this header off error replies, so a 401 from the
  // login page sets no cookie.
  const std::string cookie = "add_header Set-Cookie \"session=abc123; Path=/\";";
  std::ostringstream c;
  // With the daemon and the master process off, the spawned process is the server itself. Start
  // and Stop rely on this when they wait for its pid and signal it. The high keepalive limits keep
  // nginx from closing connections in the middle of a long test or benchmark.
  c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
    << "error_log " << dir_ << "/error.log warn;\npid " << dir_ << "/nginx.pid;\n"
    << "events { worker_connections 1024; }\n"
    << "http {\n"
    << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
    << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
    << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
    << "  log_format ids '$connection $connection_requests $request_method $uri $status "
       "$remote_user';\n"
    << (options_.accessLog ? "  access_log " + dir_ + "/access.log ids;\n"
                           : std::string("  access_log off;\n"))
    << "  keepalive_requests 1000000;\n  keepalive_timeout 120s;\n"
    << "  default_type text/plain;\n"
    << options_.extraHttpConfig << "\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port_ << (options_.certFile.empty() ? "" : " ssl") << ";\n";
  if (!options_.certFile.empty()) {
    c << "    ssl_certificate " << options_.certFile << ";\n"
      << "    ssl_certificate_key " << options_.keyFile << ";\n";
  }
  // A location with "=" wins over a prefix location, so /protected/login.html is served by its own
  // block. The status page has its access log off, which keeps the queries of Counters out of the
  // lines AccessLog returns.
  c << "    root " << dir_ << "/docs;\n"
    << "    location = /nginx_status { stub_status; access_log off; }\n"
    << "    location /public/ { }\n"
    << "    location /protected/ { " << auth << " }\n"
    << "    location = /protected/login.html { " << auth << " " << cookie << " }\n"
    << "    location = /set-cookie.html { " << cookie << " }\n"
    << "    location /cookie/ { if ($cookie_session != \"abc123\") { return 403; } }\n"
    << "    location /no-head/ { if ($request_method = HEAD) { return 405; } }\n"
    << "    location = /redirect/to-public { return 302 /public/index.html; }\n"
    << "    location = /redirect/to-protected { return 302 /protected/index.html; }\n"
    << "    location = /redirect/loop-a { return 302 /redirect/loop-b; }\n"
    << "    location = /redirect/loop-b { return 302 /redirect/loop-a; }\n"
    << options_.extraServerConfig << "\n"
    << "  }\n}\n";
  if (!WriteFile(dir_ + "/nginx.conf", c.str())) {
    *error = "cannot write nginx.conf";
    return false;
  }
  return true;
}

// Tries a fresh port up to kStartAttempts times, and goes on to the next one just when nginx
// exited by itself. Every other failure ends the start at once. On success nginx keeps running
// under pid_ until Stop.
bool NginxFixture::Start(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (!Available()) {
    *error = std::string(kNginxPath) + " not found";
    return false;
  }
  if (dir_.empty()) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal pointer.
    char tmpl[] = "/tmp/sechttp-nginx-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      *error = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    if (port_ == 0) {
      *error = "no free port";
      return false;
    }
    if (!WriteFiles(error)) return false;
    std::string conf = dir_ + "/nginx.conf";
    std::string errLog = dir_ + "/error.log";
    // The array points into dir_, conf and errLog, which must stay unchanged until posix_spawn
    // returns. The -e option sends messages from before the configuration is read to the same log
    // that is quoted when all attempts fail.
    const char* argv[] = {kNginxPath,   "-p", dir_.c_str(),   "-c",
                          conf.c_str(), "-e", errLog.c_str(), nullptr};
    // nginx gets its own output file: inheriting the caller's stdout would keep a pipe reader
    // waiting on it, and its messages belong in the fixture's folder.
    std::string out = dir_ + "/nginx.out";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added: descriptor 1 must already be the output file
    // when it is copied to 2.
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kNginxPath, &files, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) {
      *error = "cannot start nginx";
      return false;
    }
    pid_ = pid;
    auto until = std::chrono::steady_clock::now() + kStartWait;
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      // The exit check comes before the connect, so an nginx that has already exited is not taken
      // for running because another process answers on the port. waitpid also reaps the child, and
      // clearing pid_ keeps Stop from signalling a number the system may reuse.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        pid_ = -1;
        break;
      }
      if (CanConnect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A live nginx that stays silent for the whole wait is stopped and reported. Another port
    // would not help it.
    if (!exited) {
      Stop();
      *error = "nginx did not answer in time";
      return false;
    }
    // Most likely the port was taken in between: try another one.
  }
  // All attempts share this log, so the text can hold the messages of several of them.
  std::ifstream log(dir_ + "/error.log");
  std::stringstream text;
  text << log.rdbuf();
  *error = "nginx exited: " + text.str();
  return false;
}

// Does nothing when no process is running, so an explicit call followed by the destructor is fine.
// It polls every 5 ms after SIGTERM, and once kStopWait has passed it sends SIGKILL and blocks
// until the child is reaped.
void NginxFixture::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto until = std::chrono::steady_clock::now() + kStopWait;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

bool NginxFixture::Counters(uint64_t* requests, uint64_t* connections) {
  if (pid_ <= 0) return false;
  std::string reply;
  // Counted before the exchange because the page nginx returns already includes the request that
  // fetched it.
  ++statusQueries_;
  // HTTP/1.0 without keep-alive makes nginx close after the reply, which RawExchange needs to
  // report success. It also means each query costs exactly one connection.
  if (!RawExchange(port_, "GET /nginx_status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", &reply)) {
    return false;
  }
  // "...server accepts handled requests\n A H R \n..."
  size_t at = reply.find("requests");
  if (at == std::string::npos) return false;
  unsigned long long accepts = 0, handled = 0, reqs = 0;
  // The 8 skips the word "requests" itself, and the leading blank in the format skips the line
  // break before the numbers.
  if (sscanf(reply.c_str() + at + 8, " %llu %llu %llu", &accepts, &handled, &reqs) != 3) {
    return false;
  }
  // On the second query, a page with 4 accepts and 10 requests gives 2 connections and 8 requests.
  // Either pointer may be null when the caller does not want that value.
  if (requests != nullptr) *requests = reqs - statusQueries_;
  if (connections != nullptr) *connections = accepts - statusQueries_;
  return true;
}

// A missing file gives an empty list. nginx logs a request when it finishes it, so a client can
// have its reply shortly before the line appears here.
std::vector<std::string> NginxFixture::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ + "/access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace sechttp::testsupport
