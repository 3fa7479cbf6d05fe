// Status recorder of a gateway driver: a driver notes which operation it enters or leaves and
// on which key, may attach a message, and the host's crash handling dumps the last status.
//
// The status record only points to the texts it is given: they are *Borrowed (must outlive the
// record's next dump)*. A status record is *Externally synchronized* (one driver thread writes
// it); the dump callback reads it without a lock, as crash handling must.
#ifndef SECHTTP_GWDIAG_QGWDIAG_H_
#define SECHTTP_GWDIAG_QGWDIAG_H_

#include <stdint.h>

#include "host/host_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Driver operation codes; names come from the table in qgwdiag.cpp.
enum {
  kQgwOpNone = 0,
  kQgwOpStreamNew = 7,
  kQgwOpDocFieldRead = 12,
  kQgwOpDocExist = 14,
  kQgwOpDocSetNew = 16,
  kQgwOpLast = 21,  // highest code with a name
};

// Clears *status, then records the operation's name, the key and `entering`. The key is `key`
// when not null; else, for the operations whose argument record carries one (StreamNew,
// DocFieldRead, DocExist, DocSetNew), the text pointer held in `opRecord`; else null.
// Answers kSecBadArgument when status is null, otherwise kSecOk.
int QgwDiagSetStatus(uint32_t op, uint8_t entering, void* opRecord, const char* key,
                     QgwDiagStatus* status);

// Attaches `message` (borrowed) to *status; nothing when status is null.
void QgwDiagSetStatusMsg(const char* message, QgwDiagStatus* status);

// Dump callback: writes the status of `arg` to the host's dump log (QDiagDumpLog), each
// formatted line cut to kQgwDumpLineSize - 1 characters. Answers `arg`; for a null `arg` it
// prints a fatal line on standard output and answers null.
QgwDiagDumpArg* QgwDiagDumpStatus(QgwDiagDumpArg* arg);

// Token dump callback: does nothing and answers `token`.
void* QgwDiagDumpToken(void* token, ...);

#ifdef __cplusplus
}  // extern "C"

namespace sechttp {
// Buffer size of one formatted dump line (terminator included); the crash dump format fixes it.
inline constexpr int kQgwDumpLineSize = 512;
}  // namespace sechttp
#endif

#endif  // SECHTTP_GWDIAG_QGWDIAG_H_
