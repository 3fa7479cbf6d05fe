// The process-wide libcurl state of the host runtime's HTTP client.
//
// The session is made once and never destroyed: a host may still run tests on its own threads
// while the process exits, and a share cannot be cleaned up while handles use it. Everything it
// holds stays reachable from the one static pointer until the process ends.
//
// Why shards: with one share, every request of every thread takes the same connection-cache
// and DNS locks several times, so users tested on many threads at once queue on them. A thread
// keeps to its shard, so its handles, its connections and its locks are mostly its own; what is
// lost is only that two threads testing the same repository each open their own connections.
#include "hostrt/curl_session.h"

#include <atomic>
#include <mutex>
#include <new>

namespace sechttp::hostrt {

std::atomic<unsigned> CurlSession::nextShard_{0};

CurlSession* CurlSession::Get() {
  // Published only once it is fully set up. A start-up that failed (out of memory at first use)
  // keeps nothing, so the next test tries again instead of failing for the rest of the process.
  static std::atomic<CurlSession*> session{nullptr};
  static std::mutex startLock;
  CurlSession* s = session.load(std::memory_order_acquire);
  if (s != nullptr) return s;
  std::lock_guard<std::mutex> guard(startLock);
  s = session.load(std::memory_order_relaxed);
  if (s != nullptr) return s;
  s = new (std::nothrow) CurlSession();
  if (s != nullptr && !s->Init()) {
    // Init failed half way. libcurl's global state stays set up; its count only grows on retry.
    delete s;
    return nullptr;
  }
  session.store(s, std::memory_order_release);
  return s;
}

CurlSession::CurlSession() = default;

CurlSession::~CurlSession() {
  for (Shard& sh : shards_) {
    for (EasyHandle* h : sh.pool) Destroy(h);
    if (sh.share != nullptr) curl_share_cleanup(sh.share);
  }
}

bool CurlSession::Init() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  for (Shard& sh : shards_) {
    sh.share = curl_share_init();
    if (sh.share == nullptr) return false;
    if (curl_share_setopt(sh.share, CURLSHOPT_LOCKFUNC, &CurlSession::LockShare) != CURLSHE_OK ||
        curl_share_setopt(sh.share, CURLSHOPT_UNLOCKFUNC, &CurlSession::UnlockShare) !=
            CURLSHE_OK ||
        curl_share_setopt(sh.share, CURLSHOPT_USERDATA, &sh) != CURLSHE_OK) {
      return false;
    }
    // Connections are what a long result list gains most from; DNS answers and TLS sessions
    // save the resolver and the full handshake when a connection had to be closed.
    for (curl_lock_data d :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
      if (curl_share_setopt(sh.share, CURLSHOPT_SHARE, d) != CURLSHE_OK) return false;
    }
  }

  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  supportedAuth_ = CURLAUTH_BASIC | CURLAUTH_DIGEST;
  // NTLM authenticates the connection with the user's own name and password. Negotiate is left
  // out on purpose: libcurl answers it with the process's Kerberos ticket, not with the user's
  // credentials, so every user would be checked as the gateway's own account.
  if (info != nullptr && (info->features & CURL_VERSION_NTLM) != 0) supportedAuth_ |= CURLAUTH_NTLM;
  return true;
}

void CurlSession::LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* shard = static_cast<Shard*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shard->shareLocks[data].lock();
}

void CurlSession::UnlockShare(CURL*, curl_lock_data data, void* user) {
  auto* shard = static_cast<Shard*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) shard->shareLocks[data].unlock();
}

int CurlSession::CallerShard() {
  thread_local int shard = -1;
  if (shard < 0) {
    shard = static_cast<int>(nextShard_.fetch_add(1, std::memory_order_relaxed) % kShareShards);
  }
  return shard;
}

void CurlSession::Destroy(EasyHandle* handle) {
  DropSecretOptions(handle->curl);
  curl_easy_cleanup(handle->curl);
  delete handle;
}

EasyHandle* CurlSession::CheckOut() {
  int index = CallerShard();
  Shard& sh = shards_[index];
  {
    std::lock_guard<std::mutex> guard(sh.poolLock);
    if (!sh.pool.empty()) {
      EasyHandle* h = sh.pool.back();
      sh.pool.pop_back();
      return h;
    }
  }
  auto* h = new (std::nothrow) EasyHandle();
  if (h == nullptr) return nullptr;
  h->shard = index;
  h->curl = curl_easy_init();
  if (h->curl == nullptr || curl_easy_setopt(h->curl, CURLOPT_SHARE, sh.share) != CURLE_OK) {
    if (h->curl != nullptr) curl_easy_cleanup(h->curl);
    delete h;
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(sh.poolLock);
  ++sh.handlesCreated;
  return h;
}

void CurlSession::DropSecretOptions(CURL* handle) {
  if (handle == nullptr) return;
  for (CURLoption o : {CURLOPT_USERNAME, CURLOPT_PASSWORD, CURLOPT_PROXYUSERNAME,
                       CURLOPT_PROXYPASSWORD, CURLOPT_COOKIE}) {
    curl_easy_setopt(handle, o, static_cast<char*>(nullptr));
  }
}

void CurlSession::ResetHandle(EasyHandle* handle) {
  if (handle == nullptr) return;
  DropSecretOptions(handle->curl);
  // Reset drops every other option of the finished test and its authentication state (a
  // Digest nonce, an NTLM handshake in progress), so the next user of the handle starts clean;
  // the share stays attached.
  curl_easy_reset(handle->curl);
  handle->setup.valid = false;
}

void CurlSession::CheckIn(EasyHandle* handle) {
  if (handle == nullptr) return;
  DropSecretOptions(handle->curl);
  Shard& sh = shards_[handle->shard];
  {
    std::lock_guard<std::mutex> guard(sh.poolLock);
    if (sh.pool.size() < kMaxPooledHandles) {
      try {
        sh.pool.push_back(handle);
        return;
      } catch (const std::bad_alloc&) {
        // Fall through: the handle is cleaned up instead of pooled.
      }
    }
  }
  Destroy(handle);
}

OriginMemory CurlSession::Recall(const std::string& origin) {
  std::lock_guard<std::mutex> guard(originLock_);
  auto it = origins_.find(origin);
  return it == origins_.end() ? OriginMemory() : it->second;
}

void CurlSession::Remember(const std::string& origin, const OriginMemory& memory) {
  std::lock_guard<std::mutex> guard(originLock_);
  try {
    auto it = origins_.find(origin);
    if (it != origins_.end()) {
      it->second = memory;
      return;
    }
    if (origins_.size() >= kMaxRememberedOrigins) origins_.clear();
    origins_.emplace(origin, memory);
  } catch (const std::bad_alloc&) {
    // Not remembering only costs a challenge round trip later.
  }
}

void CurlSession::ForgetOrigins() {
  std::lock_guard<std::mutex> guard(originLock_);
  origins_.clear();
}

uint64_t CurlSession::handlesCreated(int shard) {
  uint64_t n = 0;
  for (int i = 0; i < static_cast<int>(kShareShards); ++i) {
    if (shard >= 0 && i != shard) continue;
    std::lock_guard<std::mutex> guard(shards_[i].poolLock);
    n += shards_[i].handlesCreated;
  }
  return n;
}

size_t CurlSession::handlesPooled(int shard) {
  size_t n = 0;
  for (int i = 0; i < static_cast<int>(kShareShards); ++i) {
    if (shard >= 0 && i != shard) continue;
    std::lock_guard<std::mutex> guard(shards_[i].poolLock);
    n += shards_[i].pool.size();
  }
  return n;
}

}  // namespace sechttp::hostrt
