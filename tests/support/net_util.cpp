#include "support/net_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace sechttp::testsupport {
namespace {

// Bounds of RawExchange: a status page or a short scripted reply.
constexpr size_t kMaxRawReply = 1 << 20;
constexpr int kRawTimeoutMs = 5000;

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Port 0 lets the kernel choose, and getsockname reads the choice back into the same address.
uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool CanConnect(uint16_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool RawExchange(uint16_t port, const std::string& request, std::string* reply) {
  reply->clear();
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  // One deadline covers the whole reply: after 3000 ms of reading, the next poll gets at most 2000
  // ms.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRawTimeoutMs);
  char buf[4096];
  bool ok = false;
  while (reply->size() < kMaxRawReply) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The peer's close is what makes an exchange succeed. After a timeout, an error or the size
    // limit the result is false, though *reply keeps what arrived.
    if (n == 0) {
      ok = true;
      break;
    }
    if (n < 0) break;
    reply->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace sechttp::testsupport
