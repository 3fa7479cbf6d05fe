/*
 * Runs a loopback HTTP server whose replies come from a caller's function. One thread accepts, and
 * each connection gets a worker that reads a request head, discards the body, records the request,
 * calls the handler and plays back the reply with its delays. Stop writes one byte to a pipe that
 * nobody reads, so it stays readable and wakes every thread polling it. One mutex guards the
 * recorded requests, the open descriptors and the worker list.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace sechttp::testsupport {
namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 407:
      return "Proxy Authentication Required";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    default:
      return "Status";
  }
}

}  // namespace

// Starts after the first line break, so the request line is not searched. The first match wins,
// and case is ignored. An absent header and an empty one both give an empty string; HasHeader
// tells them apart.
std::string ScriptedRequest::Header(const std::string& name) const {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    size_t colon = line.find(':');
    // The colon must sit right after the name, so "Content" does not match "Content-Length: 5".
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      return Trim(line.substr(colon + 1));
    }
    pos = end;
  }
  return std::string();
}

bool ScriptedRequest::HasHeader(const std::string& name) const {
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    // The length is checked first, so the colon lookup stays inside head.
    if (head.size() - start > name.size() && head[start + name.size()] == ':' &&
        strncasecmp(head.c_str() + start, name.c_str(), name.size()) == 0) {
      return true;
    }
    pos = head.find("\r\n", start);
  }
  return false;
}

// Each entry of headers is a full line without its line break. Content-Length is added here, so
// callers leave it out. A HEAD request with body "abc" gets "Content-Length: 3" and no body bytes.
std::string HttpReply(const ScriptedRequest& request, int status,
                      const std::vector<std::string>& headers, const std::string& body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (request.method != "HEAD") r += body;
  return r;
}

ScriptedServer::ScriptedServer(ScriptedHandler handler) : handler_(std::move(handler)) {}

// The pipe is closed after Stop has joined the threads that poll it.
ScriptedServer::~ScriptedServer() {
  Stop();
  if (wakeFds_[0] >= 0) close(wakeFds_[0]);
  if (wakeFds_[1] >= 0) close(wakeFds_[1]);
}

std::string ScriptedServer::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ScriptedServer::Url(const std::string& path) const { return Origin() + path; }

// The socket already listens when the thread starts, so clients may connect as soon as this
// returns true. Unlike FreeLoopbackPort, it keeps the chosen port bound, so no other process can
// take it in between.
bool ScriptedServer::Start(std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = "socket failed";
    return false;
  }
  int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 128) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = std::string("bind/listen failed: ") + strerror(errno);
    close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread(&ScriptedServer::AcceptLoop, this);
  return true;
}

void ScriptedServer::Stop() {
  // The exchange lets one caller do the shutdown; later calls return at once.
  if (listenFd_ < 0 || stopping_.exchange(true)) return;
  char b = 1;
  ssize_t ignored = write(wakeFds_[1], &b, 1);
  (void)ignored;
  // The acceptor goes first, so no connection or worker can be added after the lists are handled
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // shutdown wakes workers blocked in recv or send, where the pipe is not polled. Closing stays
    // with the worker that owns the descriptor.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined without the lock, because each worker takes it once
    // more before it ends. Joining under it would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  close(listenFd_);
}

void ScriptedServer::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0 || stopping_) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int id = ++connections_;
    // Descriptor and thread are registered under one lock, so Stop finds both. Finished threads
    // stay in the list until Stop joins them.
    std::lock_guard<std::mutex> guard(lock_);
    openFds_.push_back(fd);
    workers_.emplace_back(&ScriptedServer::Serve, this, fd, id);
  }
}

// True when the full time passed without a stop. A readable pipe or a failed poll gives false, and
// the caller then drops the connection.
bool ScriptedServer::Wait(int ms) {
  pollfd p{wakeFds_[0], POLLIN, 0};
  return poll(&p, 1, ms) == 0 && !stopping_;
}

// Repeats until all n bytes are handed over, since send may take fewer. False means the connection
// is no longer usable.
bool ScriptedServer::SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void ScriptedServer::Serve(int fd, int connection) {
  std::string in;
  char buf[16384];
  int index = 0;
  bool open = true;
  while (open && !stopping_) {
    size_t end;
    // Searches before it reads: bytes left over from the previous round may already hold the next
    // pipelined request.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxScriptedRequestHead) {
        open = false;
        break;
      }
      pollfd p[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) {
        open = false;
        break;
      }
      if (p[1].revents != 0) {
        open = false;
        break;
      }
      // After an interrupted poll both revents are still 0, so the loop just polls again.
      if (p[0].revents == 0) continue;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;

    ScriptedRequest rq;
    rq.connection = connection;
    rq.index = index++;
    // The head keeps its closing blank line. For "GET /a HTTP/1.1", "Host: x" and the blank line,
    // end is 24 and 28 bytes are taken; whatever follows stays in the buffer.
    rq.head = in.substr(0, end + 4);
    in.erase(0, end + 4);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    // With fewer than two spaces in the head, method and target stay empty.
    size_t sp1 = rq.head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : rq.head.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
      rq.method = rq.head.substr(0, sp1);
      rq.target = rq.head.substr(sp1 + 1, sp2 - sp1 - 1);
    }
    // Discard a request body (the clients under test send none, but stay in step if they do).
    std::string cl = rq.Header("Content-Length");
    size_t bodyLeft = cl.empty() ? 0 : static_cast<size_t>(strtoull(cl.c_str(), nullptr, 10));
    while (bodyLeft > 0) {
      if (!in.empty()) {
        size_t take = std::min(bodyLeft, in.size());
        in.erase(0, take);
        bodyLeft -= take;
        continue;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    {
      // Recorded before the reply is sent, so a client that has its answer finds its request in
      // Requests(). The lock is released before the handler runs, so a handler may call Requests()
      // too. Handlers can run on several workers at once.
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(rq);
    }

    ScriptedReply reply = handler_(rq);
    // Sends one byte per interval: 40 bytes at 50 ms take about 2 seconds. A stop ends the wait
    // early.
    if (reply.dripMs > 0) {
      for (char c : reply.bytes) {
        if (!SendAll(fd, &c, 1) || !Wait(reply.dripMs)) {
          open = false;
          break;
        }
      }
    } else if (!SendAll(fd, reply.bytes.data(), reply.bytes.size())) {
      open = false;
    }
    if (open && !reply.later.empty()) {
      if (!Wait(reply.laterMs) || !SendAll(fd, reply.later.data(), reply.later.size())) {
        open = false;
      }
    }
    // Ends when the client leaves or the server stops, so the connection cannot be reused
    // afterwards.
    if (open && reply.endlessBody > 0) {
      std::string chunk(reply.endlessBody, 'x');
      while (!stopping_ && SendAll(fd, chunk.data(), chunk.size())) {
      }
      open = false;
    }
    if (open && reply.hang) {
      // Silent until the client leaves or the server stops.
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents != 0) break;
        // Data from the client is read and dropped here; a close or an error ends the silence.
        if (p[0].revents != 0 && recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      open = false;
    }
    if (reply.close) open = false;
  }
  {
    // The descriptor leaves the list before it is closed. Otherwise Stop could shut down an
    // unrelated descriptor that got the same number.
    std::lock_guard<std::mutex> guard(lock_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
  }
  close(fd);
}

std::vector<ScriptedRequest> ScriptedServer::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

size_t ScriptedServer::RequestCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_.size();
}

}  // namespace sechttp::testsupport
