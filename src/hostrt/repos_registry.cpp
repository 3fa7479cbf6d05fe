// The repository registry: two maps, each under its own std::mutex. Look-ups by identifier
// happen once per unpacked binding and policy look-ups once per login, far from any hot path,
// so plain locks are enough. Policies are keyed by the record, not by its identifier: the
// module asks with the record a certificate is bound to, and never knows the identifier.
#include "hostrt/repos_registry.h"

#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "host/host_http.h"

namespace {

struct Registry {
  std::mutex mu;
  std::map<uint32_t, QgwHttpReposAppData*> byId;  // guarded by mu

  // A leaf lock of its own: a policy look-up never waits for a registration.
  std::mutex policyMu;
  std::unordered_map<const QgwHttpReposAppData*, const QgwHttpReposPolicy*>
      policies;  // guarded by policyMu; borrowed both ways
};

// Never destroyed, so that a host thread still unpacking during exit finds it intact.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

extern "C" {

int QHostReposRegister(uint32_t reposId, QgwHttpReposAppData* data) {
  if (reposId == 0 || data == nullptr) return kReposRegBadArgument;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  try {
    auto [it, inserted] = r.byId.emplace(reposId, data);
    if (!inserted && it->second != data) return kReposRegExists;
  } catch (const std::bad_alloc&) {
    return kReposRegNoMemory;
  }
  return kReposRegOk;
}

int QHostReposUnregister(uint32_t reposId) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.byId.erase(reposId) != 0 ? kReposRegOk : kReposRegNotFound;
}

QgwHttpReposAppData* QHostReposLookup(uint32_t reposId) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.byId.find(reposId);
  return it == r.byId.end() ? nullptr : it->second;
}

int QHostReposCount(void) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  return static_cast<int>(r.byId.size());
}

void QHostReposClear(void) {
  Registry& r = TheRegistry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.byId.clear();
  }
  std::lock_guard<std::mutex> lock(r.policyMu);
  r.policies.clear();
}

int QHostReposSetPolicy(const QgwHttpReposAppData* data, const QgwHttpReposPolicy* policy) {
  if (data == nullptr) return kReposRegBadArgument;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.policyMu);
  if (policy == nullptr) {
    r.policies.erase(data);
    return kReposRegOk;
  }
  try {
    r.policies[data] = policy;
  } catch (const std::bad_alloc&) {
    return kReposRegNoMemory;
  }
  return kReposRegOk;
}

const QgwHttpReposPolicy* QgwHttpReposGetPolicy(const QgwHttpReposAppData* repos) {
  if (repos == nullptr) return nullptr;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.policyMu);
  auto it = r.policies.find(repos);
  return it == r.policies.end() ? nullptr : it->second;
}

}  // extern "C"
