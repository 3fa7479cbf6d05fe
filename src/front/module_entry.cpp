#include "front/module_entry.h"

#include <string.h>

#include <mutex>

#include "front/ugw_sec.h"
#include "qos/qos_heap.h"

extern "C" {

QSecModuleIden httpdata = {
    kHttpModuleIdDefault,  // moduleId
    0,                     // never written
    "HTTP Security",       // moduleName
    nullptr,               // credFilePath: set by request 3
};

const QSecDriverAttrs unixattrs = {
    "QSecDriver",                                     // driver kind
    "Multithreading",                                 // name
    2,                                                //   value: calls may come on any thread
    "GetSecurityModule",                              // name
    reinterpret_cast<void*>(&httpGetSecurityModule),  //   value
    0,                                                // end of the pairs
};

}  // extern "C"

namespace {

const QSecAuthModule kFunctionTable = {
    httpInitializeSec,  // 0
    httpGetModuleInfo,  // 1
    httpIdentify,       // 2
    httpFinalizeSec,    // 3
    httpAuthenticate,   // 4
    httpCheckAccess,    // 5
    httpReleaseObject,  // 6
    nullptr,            // 7: end of table
};

// Item types authentication reads: those it needs, then those it uses when present.
const QSecCredItem kRequiredItems[] = {
    {kCredItemUser, nullptr, nullptr, 0},
    {kCredItemPassword, nullptr, nullptr, 0},
    {kCredItemBinding, nullptr, nullptr, 0},
};
const QSecCredItem kOptionalItems[] = {
    {kCredItemDomain, nullptr, nullptr, 0},
    {kCredItemCookieFlag, nullptr, nullptr, 0},
};

// The host's decision sink (request 5), copied out whole by each check.
std::mutex g_sinkLock;
QSecDecisionSink g_sink = {nullptr, nullptr};  // guarded by g_sinkLock

// Guards httpdata.credFilePath: request 3 replaces and releases the text while authentication
// may read it on another thread.
std::mutex g_pathLock;

// Finalisation keeps the path (the host may initialise the module again and expects it), but
// once the library itself is unloaded nothing can reach the text any more: it goes with it.
// Declared after the lock, so destroyed before it.
struct PathReleaseAtUnload {
  PathReleaseAtUnload() = default;
  PathReleaseAtUnload(const PathReleaseAtUnload&) = delete;
  PathReleaseAtUnload& operator=(const PathReleaseAtUnload&) = delete;
  ~PathReleaseAtUnload() {
    std::lock_guard<std::mutex> hold(g_pathLock);
    QosHeapFree(nullptr, httpdata.credFilePath);
    httpdata.credFilePath = nullptr;
  }
} g_pathReleaseAtUnload;

}  // namespace

extern "C" {

const QSecCredTemplates credItemTemplates = {
    sizeof kRequiredItems / sizeof kRequiredItems[0],
    kRequiredItems,
    sizeof kOptionalItems / sizeof kOptionalItems[0],
    kOptionalItems,
};

int sechttpEntry(void** out) noexcept {
  if (out == nullptr) return kSecBadArgument;
  *out = const_cast<QSecDriverAttrs*>(&unixattrs);
  return kSecOk;
}

QSecAuthModule* httpGetSecurityModule(QSecAuthModule** out, uint16_t moduleId) noexcept {
  if (moduleId != 0) __atomic_store_n(&httpdata.moduleId, moduleId, __ATOMIC_RELAXED);
  if (out != nullptr) *out = const_cast<QSecAuthModule*>(&kFunctionTable);
  return nullptr;
}

int httpInitializeSec(void) noexcept { return kSecOk; }

int httpFinalizeSec(void) noexcept { return kSecOk; }

QSecModuleIden* httpIdentify(void) noexcept { return &httpdata; }

int httpGetModuleInfo(_ModuleRq* rq) noexcept {
  if (rq == nullptr) return kSecOk;
  switch (rq->op) {
    case kModuleRqZero:
      rq->outValue = 0;
      return kSecOk;
    case kModuleRqAllBits:
      rq->outValue = ~static_cast<QWord>(0);
      return kSecOk;
    case kModuleRqTemplates:
      rq->outValue = reinterpret_cast<QWord>(&credItemTemplates);
      return kSecOk;
    case kModuleRqSetCredPath: {
      const char* text = rq->inText;
      if (text == nullptr || text[0] == '\0') return kSecOk;
      size_t len = strlen(text);
      // QosHeapAlloc takes an int size; a longer text cannot be a path and leaves the old one.
      if (len >= static_cast<size_t>(__INT_MAX__)) return kSecOk;
      char* copy = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(len) + 1));
      if (copy == nullptr) return kSecOk;  // the previous path stays in place
      memcpy(copy, text, len + 1);
      char* previous;
      {
        std::lock_guard<std::mutex> hold(g_pathLock);
        previous = httpdata.credFilePath;
        // Atomic so that a host reading the record directly never sees half a pointer.
        __atomic_store_n(&httpdata.credFilePath, copy, __ATOMIC_RELEASE);
        // Released under the lock: a reader inside WithCredFilePath may still hold it.
        QosHeapFree(nullptr, previous);
      }
      return kSecOk;
    }
    case kModuleRqSetDecisionSink: {
      QSecDecisionSink sink = {nullptr, nullptr};
      if (rq->inText != nullptr) memcpy(&sink, rq->inText, sizeof sink);
      std::lock_guard<std::mutex> hold(g_sinkLock);
      g_sink = sink;
      return kSecOk;
    }
    case kModuleRqGetCredPath: {
      std::lock_guard<std::mutex> hold(g_pathLock);
      rq->outValue = reinterpret_cast<QWord>(httpdata.credFilePath);
      return kSecOk;
    }
    default:
      return kSecBadArgument;
  }
}

}  // extern "C"

namespace sechttp {

uint16_t ModuleId() noexcept { return __atomic_load_n(&httpdata.moduleId, __ATOMIC_RELAXED); }

QSecDecisionSink DecisionSink() noexcept {
  std::lock_guard<std::mutex> hold(g_sinkLock);
  return g_sink;
}

void* WithCredFilePath(void* (*fn)(const char* path, void* ctx), void* ctx) noexcept {
  std::lock_guard<std::mutex> hold(g_pathLock);
  return fn(httpdata.credFilePath, ctx);
}

int CopyCredFilePath(char** out) noexcept {
  *out = nullptr;
  std::lock_guard<std::mutex> hold(g_pathLock);
  const char* path = httpdata.credFilePath;
  if (path == nullptr) return kSecOk;
  // Request 3 keeps only texts shorter than INT_MAX, so the size fits QosHeapAlloc's int.
  size_t size = strlen(path) + 1;
  char* copy = static_cast<char*>(QosHeapAlloc(nullptr, static_cast<int>(size)));
  if (copy == nullptr) return kSecNoMemory;
  memcpy(copy, path, size);
  *out = copy;
  return kSecOk;
}

}  // namespace sechttp
