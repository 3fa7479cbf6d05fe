#include "front/cert_records.h"

#include <map>
#include <mutex>
#include <new>

#include "qos/qos_heap.h"

namespace {

struct Records {
  std::mutex lock;
  std::map<const HttpCertData*, const QSecCertificate*> owners;  // guarded by lock
};

// Made on first use, gone with the library (a record the host never released is its leak).
Records& TheRecords() {
  static Records records;
  return records;
}

}  // namespace

namespace sechttp {

HttpCertData* NewCertRecord(const QSecCertificate* owner) noexcept {
  auto* data = static_cast<HttpCertData*>(QosHeapAlloc(nullptr, sizeof(HttpCertData)));
  if (data == nullptr) return nullptr;
  if (owner == nullptr) owner = &data->ownCert;
  Records& r = TheRecords();
  try {
    std::lock_guard<std::mutex> hold(r.lock);
    r.owners[data] = owner;
  } catch (const std::bad_alloc&) {
    QosHeapFree(nullptr, data);
    return nullptr;
  }
  return data;
}

bool IsCertRecordOf(const HttpCertData* data, const QSecCertificate* cert) noexcept {
  if (data == nullptr || cert == nullptr) return false;
  Records& r = TheRecords();
  std::lock_guard<std::mutex> hold(r.lock);
  auto it = r.owners.find(data);
  return it != r.owners.end() && it->second == cert;
}

void FreeCertRecord(HttpCertData* data) noexcept {
  if (data == nullptr) return;
  Records& r = TheRecords();
  {
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.owners.erase(data) == 0) return;
  }
  QosHeapFree(nullptr, data);
}

size_t LiveCertRecords() noexcept {
  Records& r = TheRecords();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.owners.size();
}

}  // namespace sechttp
