// A real nginx for HTTP tests and benchmarks: writes a configuration into a fresh temporary
// directory (Basic authentication from an htpasswd file with plain and hashed entries, static
// documents, locations that set and require cookies, redirects), starts nginx on a free
// 127.0.0.1 port in the foreground, waits until it answers, and stops it when destroyed.
//
// Owns the nginx process and the temporary directory. Externally synchronized (one test).
#ifndef SECHTTP_TESTS_SUPPORT_NGINX_FIXTURE_H_
#define SECHTTP_TESTS_SUPPORT_NGINX_FIXTURE_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace sechttp::testsupport {

// The nginx binary the fixture runs.
inline constexpr char kNginxPath[] = "/usr/sbin/nginx";

struct NginxUser {
  std::string name;
  std::string password;
  // Stored as "{PLAIN}password" (no hashing cost on the server, for benchmarks) or as a
  // crypt(3) SHA-512 hash (falls back to plain where libcrypt is missing).
  bool plain = true;
};

// What the configuration holds besides the fixed locations listed in nginx_fixture.cpp.
struct NginxOptions {
  std::vector<NginxUser> users = {{"alice", "wonderland", true}, {"bob", "builder", false}};
  std::string realm = "sechttp test";
  // Documents below the document root: path ("/public/a.html") and content.
  std::vector<std::pair<std::string, std::string>> documents;
  // Text inserted verbatim into the server block (extra locations).
  std::string extraServerConfig;
  // Text inserted verbatim into the http block before the server (directives allowed only
  // there, such as map). A relative auth_basic_user_file "htpasswd" names the fixture's users.
  std::string extraHttpConfig;
  // Access log lines "connection connection_requests method uri status remote_user" (no
  // header values, so no secret); off for benchmarks.
  bool accessLog = true;
  // TLS with this certificate and key (PEM files); empty: plain HTTP.
  std::string certFile;
  std::string keyFile;
};

class NginxFixture {
 public:
  // True when the nginx binary exists (tests skip otherwise).
  static bool Available();

  explicit NginxFixture(NginxOptions options = NginxOptions());
  // Stops nginx and removes the temporary directory.
  ~NginxFixture();
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  // Writes the configuration and starts nginx; false with *error set when it does not answer.
  bool Start(std::string* error);
  void Stop();

  uint16_t port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // "http://127.0.0.1:PORT" + path (https when TLS is on).
  std::string Url(const std::string& path) const;

  // Requests nginx answered and connections it accepted so far, without the fixture's own
  // status queries. False when the status page cannot be read.
  bool Counters(uint64_t* requests, uint64_t* connections);
  // Access log lines so far (empty when the log is off).
  std::vector<std::string> AccessLog() const;

 private:
  bool WriteFiles(std::string* error);

  NginxOptions options_;
  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  uint64_t statusQueries_ = 0;  // status page requests (and connections) the fixture made
};

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_NGINX_FIXTURE_H_
