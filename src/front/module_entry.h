// Module entry: the one exported symbol `sechttp`, the driver attribute table, the function
// table, the identification record `httpdata` and the module-information requests.
//
// Owns: the credential file path held in httpdata.credFilePath (replaced by request 3; kept
// through finalisation, released only when the library is unloaded). The tables are constants.
// Thread-safe: the path is replaced and read only under the module-wide path lock (see
// WithCredFilePath), which is never held across file I/O (readers of the file take a copy,
// CopyCredFilePath); every other operation reads constants or stores one word.
#ifndef SECHTTP_FRONT_MODULE_ENTRY_H_
#define SECHTTP_FRONT_MODULE_ENTRY_H_

#include <stdint.h>

#include "host/host_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Identifier the module answers to until the host assigns its own.
enum { kHttpModuleIdDefault = 0xDFF4 };

// Driver attribute table: "QSecDriver", then "Multithreading" = 2 and "GetSecurityModule" =
// httpGetSecurityModule, closed by a null name.
extern const QSecDriverAttrs unixattrs;
// The identification record: moduleId, "HTTP Security", credential file path (null at load).
extern QSecModuleIden httpdata;
// Output of module-information request 2: templates of item types 1, 2, 4 and of 3, 14.
extern const QSecCredTemplates credItemTemplates;

// The exported entry point, symbol "sechttp": stores &unixattrs into *out and answers kSecOk
// (kSecBadArgument for a null out). Its C++ name differs because the module's code lives in
// namespace sechttp.
__attribute__((visibility("default"))) int sechttpEntry(void** out) noexcept __asm__("sechttp");

// Stores a non-zero moduleId into httpdata and the function table into *out (when out is not
// null). Answers null, as the host expects.
QSecAuthModule* httpGetSecurityModule(QSecAuthModule** out, uint16_t moduleId) noexcept;
// Both answer kSecOk and do nothing: the module keeps no process-wide state to set up or release.
int httpInitializeSec(void) noexcept;
int httpFinalizeSec(void) noexcept;
// Answers &httpdata.
QSecModuleIden* httpIdentify(void) noexcept;
// Answers module-information request rq (codes 0-5): kSecOk, also for a null
// rq; kSecBadArgument for other codes.
// Request 5 registers the host's decision sink (a copy of *(QSecDecisionSink*)inText).
int httpGetModuleInfo(_ModuleRq* rq) noexcept;

#ifdef __cplusplus
}  // extern "C"

namespace sechttp {

// The module's identifier as last assigned (read atomically: the host may assign it while
// another thread authenticates).
uint16_t ModuleId() noexcept;

// The decision sink the host registered with request 5 ({null, null} when none), as a copy.
QSecDecisionSink DecisionSink() noexcept;

// Calls fn(path, ctx) while holding the path lock, with the credential file path (null when
// none was set), and answers what fn answers. This is the only way module code reads the path:
// fn may use the text but must not keep it past its return. REQUIRES: fn does not call
// httpGetModuleInfo (the lock is not recursive), and does nothing that may wait (no file I/O):
// every request 3 and 4 and every other reader of the path waits while fn runs.
void* WithCredFilePath(void* (*fn)(const char* path, void* ctx), void* ctx) noexcept;

// A copy of the credential file path, taken under the path lock, for a reader that must not hold
// the lock while it uses the file: kSecOk with *out the copy (null when no path is set), which
// the caller owns and releases with QosHeapFree(nullptr, *out); kSecNoMemory with *out null.
// REQUIRES: out is not null.
int CopyCredFilePath(char** out) noexcept;

}  // namespace sechttp
#endif

#endif  // SECHTTP_FRONT_MODULE_ENTRY_H_
