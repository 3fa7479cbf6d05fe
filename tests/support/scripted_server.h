// A raw-socket HTTP server for the responses real servers will not send: a handler sees each
// request and returns the exact bytes to answer with, and how to send them (all at once, one
// byte at a time, then hang, then an endless body, then close). It records every request and
// the connection it arrived on, so tests can count round trips and connection reuse.
//
// Listens on 127.0.0.1 only, on a free port. Thread-safe: one thread per connection calls the
// handler (which must be thread-safe itself); Requests() and the counters may be read at any
// time. Owns its threads and sockets; the destructor stops it.
#ifndef SECHTTP_TESTS_SUPPORT_SCRIPTED_SERVER_H_
#define SECHTTP_TESTS_SUPPORT_SCRIPTED_SERVER_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sechttp::testsupport {

// Bytes of one request head the server reads before it drops the connection.
inline constexpr size_t kMaxScriptedRequestHead = 1 << 20;

struct ScriptedRequest {
  int connection = 0;  // 1 for the first connection accepted, 2 for the next...
  int index = 0;       // position of the request on its connection, from 0
  std::string method;
  std::string target;  // as in the request line (a path, or an absolute URL via a proxy)
  std::string head;    // the request line and header lines as received

  // Value of the first header named `name` (any letter case), blanks trimmed; "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct ScriptedReply {
  std::string bytes;       // sent exactly as given
  int dripMs = 0;          // > 0: send `bytes` one byte at a time, this many ms apart
  bool close = false;      // close the connection after sending
  bool hang = false;       // after sending, keep the connection open and silent
  size_t endlessBody = 0;  // > 0: after sending, send chunks of this many bytes until the
                           // client goes away
  std::string later{};     // sent `laterMs` after `bytes` (stray data on a kept connection)
  int laterMs = 0;
};

using ScriptedHandler = std::function<ScriptedReply(const ScriptedRequest&)>;

// A complete response: status line, the given header lines ("Name: value"), Content-Length
// of `body`, and the body unless the request was HEAD.
std::string HttpReply(const ScriptedRequest& request, int status,
                      const std::vector<std::string>& headers = {}, const std::string& body = "");

class ScriptedServer {
 public:
  explicit ScriptedServer(ScriptedHandler handler);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts answering. False with *error set otherwise.
  bool Start(std::string* error);
  // Closes every connection, wakes hanging replies and joins the threads. Idempotent.
  void Stop();

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::string Origin() const;  // "http://127.0.0.1:PORT"

  std::vector<ScriptedRequest> Requests() const;
  size_t RequestCount() const;
  int ConnectionCount() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  bool SendAll(int fd, const char* p, size_t n);
  bool Wait(int ms);  // sleeps up to ms; false when the server stops meanwhile

  ScriptedHandler handler_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a pipe: written on Stop to wake every poll
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;

  mutable std::mutex lock_;  // guards the members below
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<ScriptedRequest> requests_;
};

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_SCRIPTED_SERVER_H_
