// The process-wide libcurl state of the host runtime's HTTP client.
//
// The session is made once and never destroyed: a host may still run tests on its own threads
// while the process exits, and a share cannot be cleaned up while handles use it. Everything it
// holds stays reachable from the one static pointer until the process ends.
#include "hostrt/curl_session.h"

#include <atomic>
#include <mutex>
#include <new>

namespace sechttp::hostrt {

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
  for (CURL* h : pool_) curl_easy_cleanup(h);
  if (share_ != nullptr) curl_share_cleanup(share_);
}

bool CurlSession::Init() {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  share_ = curl_share_init();
  if (share_ == nullptr) return false;
  if (curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlSession::LockShare) != CURLSHE_OK ||
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlSession::UnlockShare) != CURLSHE_OK ||
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this) != CURLSHE_OK) {
    return false;
  }
  // Connections are what a long result list gains most from; DNS answers and TLS sessions
  // save the resolver and the full handshake when a connection had to be closed.
  for (curl_lock_data d :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(share_, CURLSHOPT_SHARE, d) != CURLSHE_OK) return false;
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
  auto* self = static_cast<CurlSession*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->shareLocks_[data].lock();
}

void CurlSession::UnlockShare(CURL*, curl_lock_data data, void* user) {
  auto* self = static_cast<CurlSession*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->shareLocks_[data].unlock();
}

CURL* CurlSession::CheckOut() {
  {
    std::lock_guard<std::mutex> guard(poolLock_);
    if (!pool_.empty()) {
      CURL* h = pool_.back();
      pool_.pop_back();
      return h;
    }
  }
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  if (curl_easy_setopt(h, CURLOPT_SHARE, share_) != CURLE_OK) {
    curl_easy_cleanup(h);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(poolLock_);
  ++handlesCreated_;
  return h;
}

void CurlSession::DropSecretOptions(CURL* handle) {
  if (handle == nullptr) return;
  for (CURLoption o : {CURLOPT_USERNAME, CURLOPT_PASSWORD, CURLOPT_PROXYUSERNAME,
                       CURLOPT_PROXYPASSWORD, CURLOPT_COOKIE}) {
    curl_easy_setopt(handle, o, static_cast<char*>(nullptr));
  }
}

void CurlSession::ResetHandle(CURL* handle) {
  if (handle == nullptr) return;
  DropSecretOptions(handle);
  // Reset drops every other option of the finished test and its authentication state (a
  // Digest nonce, an NTLM handshake in progress), so the next user of the handle starts clean;
  // the share stays attached.
  curl_easy_reset(handle);
}

void CurlSession::CheckIn(CURL* handle) {
  if (handle == nullptr) return;
  ResetHandle(handle);
  {
    std::lock_guard<std::mutex> guard(poolLock_);
    if (pool_.size() < kMaxPooledHandles) {
      try {
        pool_.push_back(handle);
        return;
      } catch (const std::bad_alloc&) {
        // Fall through: the handle is cleaned up instead of pooled.
      }
    }
  }
  curl_easy_cleanup(handle);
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

uint64_t CurlSession::handlesCreated() {
  std::lock_guard<std::mutex> guard(poolLock_);
  return handlesCreated_;
}

size_t CurlSession::handlesPooled() {
  std::lock_guard<std::mutex> guard(poolLock_);
  return pool_.size();
}

}  // namespace sechttp::hostrt
