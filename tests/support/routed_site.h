// A scripted loopback server whose paths are answered by functions of the test's; a path no
// function answers gets 404. The HTTP client tests build their sites on it.
//
// Thread-safe: routes may be added while the server's threads answer. Owns its server, which
// stops before the routes go.
#ifndef SECHTTP_TESTS_SUPPORT_ROUTED_SITE_H_
#define SECHTTP_TESTS_SUPPORT_ROUTED_SITE_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "support/scripted_server.h"

namespace sechttp::testsupport {

class RoutedSite {
 public:
  using Route = std::function<ScriptedReply(const ScriptedRequest&)>;
  // What a route is found by.
  enum class Key {
    kTarget,  // the whole request-target, query included
    kPath,    // the target's path, its query dropped
  };

  // Starts the server; started() says whether it did.
  explicit RoutedSite(Key key = Key::kTarget)
      : key_(key), server_([this](const ScriptedRequest& rq) { return Answer(rq); }) {
    started_ = server_.Start(nullptr);
  }
  RoutedSite(const RoutedSite&) = delete;
  RoutedSite& operator=(const RoutedSite&) = delete;

  bool started() const { return started_; }
  void On(const std::string& path, Route r) {
    std::lock_guard<std::mutex> g(lock_);
    routes_[path] = std::move(r);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  uint16_t port() const { return server_.port(); }
  ScriptedServer& server() { return server_; }
  const ScriptedServer& server() const { return server_; }

 private:
  ScriptedReply Answer(const ScriptedRequest& rq) {
    std::string key = key_ == Key::kPath ? rq.target.substr(0, rq.target.find('?')) : rq.target;
    Route r;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = routes_.find(key);
      if (it == routes_.end()) return {HttpReply(rq, 404)};
      r = it->second;
    }
    return r(rq);
  }

  const Key key_;
  bool started_ = false;
  std::mutex lock_;  // guards routes_ (read by the server's threads)
  std::map<std::string, Route> routes_;
  ScriptedServer server_;  // last: stops before the routes go
};

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_ROUTED_SITE_H_
