// The repository registry: a map under one std::mutex. Look-ups happen once per unpacked
// binding, far from any hot path, so a plain lock is enough.
#include "hostrt/repos_registry.h"

#include <map>
#include <mutex>
#include <new>

namespace {

struct Registry {
  std::mutex mu;
  std::map<uint32_t, QgwHttpReposAppData*> byId;  // guarded by mu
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
  std::lock_guard<std::mutex> lock(r.mu);
  r.byId.clear();
}

}  // extern "C"
