// The host's side of the module in end-to-end tests: the credentials a host hands to
// authentication, the repository record it keeps (with its trees, binding and policy), the
// document lists it checks, the decisions its sink receives and the log entries the host runtime
// writes. The module itself is loaded by the test (tests/http/front_test_util.h).
//
// Externally synchronized: one test thread, except DecisionLog and LogCapture, whose callbacks
// may come from the checking thread while the test reads them afterwards (they lock).
// No GoogleTest inside.
#ifndef SECHTTP_TESTS_SUPPORT_MODULE_HOST_H_
#define SECHTTP_TESTS_SUPPORT_MODULE_HOST_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "containers/acl_tree.h"
#include "containers/strings_tree.h"
#include "cookies/cookie.h"
#include "cookies/cookie_tree.h"
#include "host/host_abi.h"
#include "hostrt/diag_control.h"
#include "hostrt/repos_registry.h"
#include "support/host_fixtures.h"

namespace sechttp::testsupport {

// A repository as a host configures it: the record, the trees it points to, a binding naming it
// and, when set, its policy. Removes the policy from the host runtime when destroyed.
class HostRepository {
 public:
  HostRepository(uint16_t moduleId, uint32_t reposId) {
    strings_.Init(nullptr);
    acl_.Init(nullptr);
    record.aclTree = &acl_;
    record.stringsTree = &strings_;
    record.keepCookies = 1;
    // Every call asks the repository afresh (a time-out of 0 empties the access cache at each
    // call): these tests are about what the server answers. A test of the cache sets its own.
    record.cacheTimeout = 0;
    record.settingTimeout = 10;
    binding.moduleId = moduleId;
    binding.reposId = reposId;
    binding.reposData = &record;
  }
  ~HostRepository() { QHostReposSetPolicy(&record, nullptr); }
  HostRepository(const HostRepository&) = delete;
  HostRepository& operator=(const HostRepository&) = delete;

  void SetLoginUrl(std::string url) {
    loginUrl_ = std::move(url);
    record.loginUrl = loginUrl_.c_str();
  }
  // Texts are kept here; the record points to them.
  void SetProxy(std::string proxy) {
    proxy_ = std::move(proxy);
    record.settingProxy = proxy_.empty() ? 0 : reinterpret_cast<QWord>(proxy_.c_str());
  }
  void SetCaFile(std::string path) {
    caFile_ = std::move(path);
    record.settingCaFile = reinterpret_cast<QWord>(caFile_.c_str());
  }
  // More origins and the deny rules, kept as the record's policy in the host runtime (read by
  // the module when a certificate is made). The rules' texts must outlive this object.
  int SetPolicy(std::vector<std::string> origins, std::vector<QgwHttpDenyRule> rules) {
    originTexts_ = std::move(origins);
    originPtrs_.clear();
    for (const std::string& o : originTexts_) originPtrs_.push_back(o.c_str());
    rules_ = std::move(rules);
    policy_.origins = originPtrs_.empty() ? nullptr : originPtrs_.data();
    policy_.numOrigins = static_cast<int32_t>(originPtrs_.size());
    policy_.rules = rules_.empty() ? nullptr : rules_.data();
    policy_.numRules = static_cast<int32_t>(rules_.size());
    return QHostReposSetPolicy(&record, &policy_);
  }
  // How many tests a check keeps in flight (1: one after another), and its time budget (0:
  // the module's default); kept in the policy, read when a certificate is made.
  int SetCheckLimits(uint32_t maxInFlight, uint32_t checkBudgetMs, uint32_t maxPerOrigin = 0) {
    policy_.maxInFlight = maxInFlight;
    policy_.maxPerOrigin = maxPerOrigin;
    policy_.checkBudgetMs = checkBudgetMs;
    return QHostReposSetPolicy(&record, &policy_);
  }
  // Logs users in through `form` (null: HTTP authentication); the form's texts must outlive
  // this object.
  int SetFormLogin(const QgwHttpFormLogin* form) {
    policy_.formLogin = form;
    return QHostReposSetPolicy(&record, &policy_);
  }

  QgwHttpReposAppData record{};
  QSecModuleBinding binding{};

 private:
  CStringsTree strings_;
  CACLTree acl_;
  std::string loginUrl_;
  std::string proxy_;
  std::string caFile_;
  std::vector<std::string> originTexts_;
  std::vector<const char*> originPtrs_;
  std::vector<QgwHttpDenyRule> rules_;
  QgwHttpReposPolicy policy_{};
};

// A credential for `user` bound to `repos`.
inline void UserCredential(HostCredential* c, HostRepository* repos, const std::string& user,
                           const std::string& password) {
  c->Text(kCredItemUser, user).Text(kCredItemPassword, password).Bind(&repos->binding);
}

// A certificate made by the module through slot 4, released through slot 6 when destroyed.
// Borrows the function table (must outlive this object).
class Certificate {
 public:
  explicit Certificate(const QSecAuthModule& fns) : fns_(fns) {}
  ~Certificate() { Release(); }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The module's answer: 0, or -80 when the login was refused (nothing is left then).
  int Authenticate(HostCredential* cred) { return fns_.authenticate(cred->get(), &cert_); }
  void Release() {
    if (cert_ == nullptr) return;
    QSecAcObject release = {kAcObjectCertificate, 1, &cert_};
    fns_.releaseObject(&release);
    cert_ = nullptr;
  }
  QSecCertificate* get() const { return cert_; }

 private:
  const QSecAuthModule& fns_;
  QSecCertificate* cert_ = nullptr;
};

// One decision as the host's sink received it, its texts copied.
struct DecisionRecord {
  int32_t index = -1;
  int32_t verdict = -1;
  int32_t reason = -1;
  int32_t status = 0;
  int32_t rule = -1;
  uint32_t elapsedMs = 0;
  uint32_t requests = 0;
  std::string reasonText;
  std::string finalUrl;
};

// The host's decision sink. Install() hands it to the module (request 5); Remove() takes it
// back. Thread-safe.
class DecisionLog {
 public:
  int Install(const QSecAuthModule& fns) {
    QSecDecisionSink sink{&DecisionLog::Fn, this};
    _ModuleRq rq{};
    rq.op = kModuleRqSetDecisionSink;
    rq.inText = reinterpret_cast<const char*>(&sink);
    return fns.getModuleInfo(&rq);
  }
  static int Remove(const QSecAuthModule& fns) {
    _ModuleRq rq{};
    rq.op = kModuleRqSetDecisionSink;
    rq.inText = nullptr;
    return fns.getModuleInfo(&rq);
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    records_.clear();
  }
  std::vector<DecisionRecord> All() const {
    std::lock_guard<std::mutex> hold(lock_);
    return records_;
  }
  // The last decision for document `index`; verdict -1 when there was none.
  DecisionRecord For(int32_t index) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if (it->index == index) return *it;
    }
    return DecisionRecord();
  }
  // Expects the last decision for document `index` to be `verdict` for `reasonText`.
  void Expect(size_t index, int verdict, const std::string& reasonText) const {
    DecisionRecord d = For(static_cast<int32_t>(index));
    EXPECT_EQ(verdict, d.verdict) << "document " << index << ": " << d.reasonText;
    EXPECT_EQ(reasonText, d.reasonText) << "document " << index;
  }

 private:
  static void Fn(void* context, const QSecCertificate*, const QSecAcObject*, int32_t index,
                 const QSecDecision* d) {
    auto* self = static_cast<DecisionLog*>(context);
    DecisionRecord r;
    r.index = index;
    r.verdict = d->verdict;
    r.reason = d->reason;
    r.status = d->status;
    r.rule = d->rule;
    r.elapsedMs = d->elapsedMs;
    r.requests = d->requests;
    r.reasonText = d->reasonText != nullptr ? d->reasonText : "(null)";
    r.finalUrl = d->finalUrl != nullptr ? d->finalUrl : "(null)";
    std::lock_guard<std::mutex> hold(self->lock_);
    self->records_.push_back(std::move(r));
  }

  mutable std::mutex lock_;  // guards records_
  std::vector<DecisionRecord> records_;
};

// A document list as httpCheckAccess takes it, with its bit vector (all clear at first).
class DocumentList {
 public:
  explicit DocumentList(std::vector<std::string> urls) : urls_(std::move(urls)) {
    for (const std::string& u : urls_) ptrs_.push_back(u.c_str());
    bits_.assign((urls_.size() + 7) / 8, 0);
    object_ = {kAcObjectDocList, static_cast<int32_t>(urls_.size()), ptrs_.data()};
  }
  DocumentList(const DocumentList&) = delete;
  DocumentList& operator=(const DocumentList&) = delete;

  // Slot 5 of the function table, as a host calls it.
  int Check(const QSecAuthModule& fns, QSecCertificate* cert) {
    return fns.checkAccess(cert, &object_, bits_.data());
  }
  bool Visible(size_t i) const { return (bits_[i / 8] & (1u << (i % 8))) != 0; }
  void SetVisible(size_t i) { bits_[i / 8] |= static_cast<unsigned char>(1u << (i % 8)); }
  void ClearBits() { bits_.assign(bits_.size(), 0); }
  // The visible documents' indexes, ascending.
  std::vector<size_t> VisibleSet() const {
    std::vector<size_t> v;
    for (size_t i = 0; i < urls_.size(); ++i) {
      if (Visible(i)) v.push_back(i);
    }
    return v;
  }
  size_t size() const { return urls_.size(); }
  const std::string& url(size_t i) const { return urls_[i]; }

 private:
  std::vector<std::string> urls_;
  std::vector<const char*> ptrs_;
  std::vector<unsigned char> bits_;
  QSecAcObject object_{};
};

// One entry of the host runtime's log.
struct LogEntry {
  int level = 0;
  std::string unit;
  std::string text;
};

// Captures the host runtime's log while it lives (and sets the level); puts stderr and the
// given level back when destroyed. Thread-safe.
class LogCapture {
 public:
  explicit LogCapture(int level = 1, int levelAfter = kQDiagDefaultLevel) : after_(levelAfter) {
    QDiagSetLevel(level);
    QDiagSetCapture(&LogCapture::Fn, this);
  }
  ~LogCapture() {
    QDiagSetCapture(nullptr, nullptr);
    QDiagSetLevel(after_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.clear();
  }

 private:
  static void Fn(void* context, const QDiagEntry* e) {
    auto* self = static_cast<LogCapture*>(context);
    LogEntry entry{e->level, e->unit != nullptr ? e->unit : "", e->text != nullptr ? e->text : ""};
    std::lock_guard<std::mutex> hold(self->lock_);
    self->entries_.push_back(std::move(entry));
  }

  int after_;
  mutable std::mutex lock_;  // guards entries_
  std::vector<LogEntry> entries_;
};

// The values of the cookies the certificate's store would send to `host` for `path` (over TLS
// when `secure`), as "name=value" texts; empty without a store.
inline std::vector<std::string> StoredCookies(const QSecCertificate* cert, const char* host,
                                              const char* path, bool secure = true) {
  std::vector<std::string> out;
  if (cert == nullptr || cert->data == nullptr || cert->data->cookieTree == nullptr) return out;
  CCookie** cookies = nullptr;
  int32_t n = 0;
  if (cert->data->cookieTree->GetCookies(
          nullptr, &cookies, &n, reinterpret_cast<const unsigned char*>(host),
          reinterpret_cast<const unsigned char*>(path), secure ? 1 : 0) != 0) {
    return out;
  }
  for (int32_t i = 0; i < n; ++i) {
    out.emplace_back(reinterpret_cast<const char*>(cookies[i]->nameValue));
  }
  cert->data->cookieTree->ReleaseCookies(cookies);
  return out;
}

// The value part of a "name=value" text.
inline std::string CookieValue(const std::string& nameValue) {
  size_t eq = nameValue.find('=');
  return eq == std::string::npos ? std::string() : nameValue.substr(eq + 1);
}

}  // namespace sechttp::testsupport

#endif  // SECHTTP_TESTS_SUPPORT_MODULE_HOST_H_
