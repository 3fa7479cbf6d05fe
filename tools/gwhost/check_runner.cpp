// Check runner. Each user gets its own certificate: a module-made one when the host passes a
// credential, a host-owned one (flag 0x100, carrying the repository id) when the module is to
// read the credential file itself, since the module selects the file's credential by the
// certificate's repository. The certificate is released through the function table on every
// way out, as a gateway must.
//
// Decisions: the module has one sink for the whole process but calls it on the thread that is
// inside httpCheckAccess, before the call returns. So a thread-local pointer, set only around
// that call, tells the sink which user's outcome and which batch a decision belongs to, with
// no lock and no lookup; a decision for any other object, or outside a call, is dropped. The
// module tests a batch's documents together and reports each as its test ends, so decisions
// come in any order: each is filed by the index the module names, never by its place in the
// sequence, and a second decision for one document is dropped.
//
// Login failures: the module gives a failed login's reason only as a level-1 line of the
// host's log, on the authenticating thread. The capture hook sees every entry on the thread
// that logs it, so a second thread-local pointer, set around authenticate, names the outcome
// the line belongs to, as for decisions.
#include "tools/gwhost/check_runner.h"

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "host/host_services.h"
#include "hostrt/diag_control.h"

namespace gwhost {

const char* AnswerWords(int result) {
  switch (result) {
    case 0:
      return "accepted";
    case -80:
      return "refused";
    case -81:
      return "refused after authentication";
    case -14:
      return "bad argument";
    case -22:
      return "out of memory";
    case -1:
      return "object type not handled";
    case -2:
      return "not accessible";
    default:
      return "unexpected answer";
  }
}

HostCredential::HostCredential(std::string user, std::string domain, const SecretText* password,
                               uint16_t moduleId, uint32_t reposId, QgwHttpReposAppData* reposData)
    : user_(std::move(user)), domain_(std::move(domain)), password_(password) {
  memset(&binding_, 0, sizeof binding_);
  binding_.moduleId = moduleId;
  binding_.reposId = reposId;
  binding_.reposData = reposData;
  memset(items_, 0, sizeof items_);
  int n = 0;
  items_[n].type = kCredItemUser;
  items_[n++].value = const_cast<char*>(user_.c_str());
  if (password_ != nullptr) {
    items_[n].type = kCredItemPassword;
    items_[n++].value = const_cast<char*>(password_->c_str());
  }
  if (!domain_.empty()) {
    items_[n].type = kCredItemDomain;
    items_[n++].value = const_cast<char*>(domain_.c_str());
  }
  items_[n].type = kCredItemBinding;
  items_[n++].value = &binding_;
  cred_.count = n;
  cred_.items = items_;
}

const char* VerdictWords(int verdict) {
  switch (verdict) {
    case kDecisionVisible:
      return "visible";
    case kDecisionDenied:
      return "denied";
    case kDecisionNotFound:
      return "not found";
    case kDecisionUnknown:
      return "unknown";
    default:
      return "unexpected verdict";
  }
}

namespace {

// The batch the calling thread is checking, while it is inside httpCheckAccess.
struct BatchInProgress {
  UserOutcome* outcome;
  const QSecAcObject* docs;
  size_t first;  // URL index of the batch's first document
  ResultSink* sink;
};
thread_local BatchInProgress* tBatch = nullptr;
// The outcome whose authentication the calling thread is running, while it is inside
// authenticate.
thread_local UserOutcome* tAuthenticating = nullptr;

void CollectDecision(void* /*context*/, const QSecCertificate* /*cert*/, const QSecAcObject* object,
                     int32_t index, const QSecDecision* d) {
  BatchInProgress* batch = tBatch;
  if (batch == nullptr || d == nullptr || object != batch->docs || index < 0 ||
      index >= batch->docs->count) {
    return;
  }
  const size_t at = batch->first + static_cast<size_t>(index);
  UrlDecision& out = batch->outcome->decisions[at];
  if (out.known) return;
  // The texts are valid only during this call.
  out.known = true;
  out.verdict = d->verdict;
  out.reason = d->reason;
  out.status = d->status;
  out.rule = d->rule;
  out.elapsedMs = d->elapsedMs;
  out.requests = d->requests;
  out.reasonText = d->reasonText != nullptr ? d->reasonText : "";
  out.finalUrl = d->finalUrl != nullptr ? d->finalUrl : "";
  ++batch->outcome->decided;
  if (batch->sink != nullptr) batch->sink->OnDecision(*batch->outcome, at);
}

// Sets tBatch for the life of one httpCheckAccess call.
class BatchScope {
 public:
  explicit BatchScope(BatchInProgress* batch) { tBatch = batch; }
  ~BatchScope() { tBatch = nullptr; }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
};

// Sets tAuthenticating for the life of one authenticate call.
class AuthScope {
 public:
  explicit AuthScope(UserOutcome* outcome) { tAuthenticating = outcome; }
  ~AuthScope() { tAuthenticating = nullptr; }
  AuthScope(const AuthScope&) = delete;
  AuthScope& operator=(const AuthScope&) = delete;
};

// The words the module's level-1 line of a failed login starts with ("Login at URL failed:
// REASON (status N)"), under the front end's unit.
constexpr char kLoginFailedUnit[] = "ugw_sec";
constexpr char kLoginFailedStart[] = "Login at ";
constexpr char kLoginFailedWord[] = " failed: ";

bool IsLoginFailure(const QDiagEntry& e) {
  return e.level == kLogLevelFailure && e.unit != nullptr && e.text != nullptr &&
         strcmp(e.unit, kLoginFailedUnit) == 0 &&
         strncmp(e.text, kLoginFailedStart, sizeof kLoginFailedStart - 1) == 0 &&
         strstr(e.text, kLoginFailedWord) != nullptr;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

LoginFailureCapture::LoginFailureCapture(FILE* forward)
    : forward_(forward), level_(gDiagInfo.logLevel) {
  if (level_ < kLogLevelFailure) QDiagSetLevel(kLogLevelFailure);
  QDiagSetCapture(&LoginFailureCapture::OnEntry, this);
}

LoginFailureCapture::~LoginFailureCapture() {
  QDiagSetCapture(nullptr, nullptr);
  QDiagSetLevel(level_);
}

// Called with the log's lock held, on the thread that logs: it neither logs nor touches the
// log's settings.
void LoginFailureCapture::OnEntry(void* context, const QDiagEntry* e) {
  const LoginFailureCapture* self = static_cast<const LoginFailureCapture*>(context);
  UserOutcome* o = tAuthenticating;
  // The first line is the login's own; the module logs one.
  if (o != nullptr && o->loginFailure.empty() && IsLoginFailure(*e)) o->loginFailure = e->text;
  // Dump-log lines (level 0) are written whatever the level, as the log writes them.
  if (self->forward_ != nullptr && e->level <= self->level_) {
    fputs(e->formatted, self->forward_);
    fputc('\n', self->forward_);
    fflush(self->forward_);
  }
}

int InstallDecisionSink(const QSecAuthModule* fn) {
  // The module copies the record, so it may live on this stack.
  QSecDecisionSink sink{CollectDecision, nullptr};
  _ModuleRq rq{};
  rq.op = kModuleRqSetDecisionSink;
  rq.inText = reinterpret_cast<const char*>(&sink);
  return fn->getModuleInfo(&rq);
}

UserOutcome RunUser(const QSecAuthModule* fn, const UserJob& job,
                    const std::vector<const char*>& urls, ResultSink* sink) {
  UserOutcome out;
  out.label = job.label;

  QSecCertificate hostCert;
  memset(&hostCert, 0, sizeof hostCert);
  QSecCertificate* cert = nullptr;
  if (job.credential == nullptr) {
    hostCert.flags = kCertFlagHostOwned;
    hostCert.reposId = job.reposId;
    cert = &hostCert;
  }

  auto start = std::chrono::steady_clock::now();
  {
    AuthScope scope(&out);
    out.authResult = fn->authenticate(job.credential, &cert);
  }
  // A line logged by a login that then succeeded (a step the module recovered from) is no
  // failure of the user's.
  if (out.authResult == 0) out.loginFailure.clear();
  out.authSeconds = SecondsSince(start);
  // A look at the module's record of the certificate, for the operator: which login name was
  // kept (the domain is dropped by the retry without it) and what the user was given. The
  // password beside it is never read.
  if (out.authResult == 0 && cert != nullptr && cert->data != nullptr) {
    const HttpCertData* data = cert->data;
    if (data->loginName != nullptr) out.loginName = data->loginName;
    out.hasCookieStore = data->cookieTree != nullptr;
    out.hasAccessCache = data->memCache != nullptr;
  }
  if (sink) sink->OnAuthenticated(out);

  if (out.authResult == 0 && cert != nullptr) {
    out.visible.assign(urls.size(), 0);
    out.decisions.assign(urls.size(), UrlDecision());
    start = std::chrono::steady_clock::now();
    std::vector<unsigned char> bits((kCheckBatch + 7) / 8);
    for (size_t first = 0; first < urls.size(); first += kCheckBatch) {
      size_t count = std::min(kCheckBatch, urls.size() - first);
      std::fill(bits.begin(), bits.end(), 0);
      QSecAcObject docs;
      docs.type = kAcObjectDocList;
      docs.count = static_cast<int32_t>(count);
      docs.data = const_cast<const char**>(urls.data() + first);
      BatchInProgress batch{&out, &docs, first, sink};
      int rc;
      {
        BatchScope scope(&batch);
        rc = fn->checkAccess(cert, &docs, bits.data());
      }
      if (rc != 0 && out.checkResult == 0) out.checkResult = rc;
      for (size_t i = 0; i < count; ++i) {
        if (bits[i / 8] & (1u << (i % 8))) {
          out.visible[first + i] = 1;
          ++out.visibleCount;
        }
      }
      out.checked = first + count;
      out.checkSeconds = SecondsSince(start);
      if (sink) sink->OnBatch(out, urls, first, count);
    }
    out.checkSeconds = SecondsSince(start);
  }

  // Release whatever the module still holds: after a refused login a module-made certificate
  // is already gone (cert is null) and a host-owned one holds no data; the module answers such
  // a release without touching anything.
  if (cert != nullptr) {
    QSecAcObject obj;
    obj.type = kAcObjectCertificate;
    obj.count = 1;
    obj.data = &cert;
    fn->releaseObject(&obj);
  }
  if (sink) sink->OnDone(out);
  return out;
}

std::vector<UserOutcome> RunUsers(const QSecAuthModule* fn, const std::vector<UserJob>& jobs,
                                  const std::vector<const char*>& urls, int threads,
                                  ResultSink* sink) {
  std::vector<UserOutcome> outcomes(jobs.size());
  if (threads < 1) threads = 1;
  if (static_cast<size_t>(threads) > jobs.size()) threads = static_cast<int>(jobs.size());
  if (threads <= 1) {
    for (size_t i = 0; i < jobs.size(); ++i) outcomes[i] = RunUser(fn, jobs[i], urls, sink);
    return outcomes;
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++) {
        outcomes[i] = RunUser(fn, jobs[i], urls, sink);
      }
    });
  }
  for (std::thread& th : pool) th.join();
  return outcomes;
}

}  // namespace gwhost
