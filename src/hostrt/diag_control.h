// Host-side control of the diagnostics log of libqhostrt: the level the module reads from
// gDiagInfo, where entries go (stderr by default, a file, or a stream the host owns), and a
// capture hook that hands every entry to a callback instead, so tests can see what is logged.
//
// Thread-safe: every function may be called from any thread at any time; an entry is written
// whole to the sink that is current when it is written. Entry format, one line each:
//   2025-06-01T10:00:00.123Z L1 ugw_sec:412 text
// (UTC time with milliseconds, "L" and the level, unit ":" source line, text). Dump-log lines
// carry "DUMP" in place of level, unit and line. Bytes below 0x20 and 0x7F in the unit and the
// text are written as \r, \n, \t or \xHH, so an entry is always exactly one line.
#ifndef SECHTTP_HOSTRT_DIAG_CONTROL_H_
#define SECHTTP_HOSTRT_DIAG_CONTROL_H_

#include <stdio.h>

#include "host/host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

// Longest text of one entry, in bytes before escaping; a longer text keeps its first
// kQDiagMaxText bytes followed by " [cut]". 16 KiB holds twice the longest request line common
// servers accept (8 KiB), so every URL the module logs arrives whole.
enum { kQDiagMaxText = 16384 };
// Longest unit name written; a longer one is cut. Unit names are short identifiers.
enum { kQDiagMaxUnit = 64 };
// Level in force when the host sets none: failures only.
enum { kQDiagDefaultLevel = 1 };

// Sets gDiagInfo.logLevel: 0 off, 1 failures, 2 detail (trace and rejected input).
SECHTTP_HOST_API void QDiagSetLevel(int level);

// Appends entries to the file at `path` (created with mode 0600: entries name users and URLs),
// closing a file opened by an earlier call. Null path: back to stderr. 0, or -1 with errno set and
// the current sink kept.
SECHTTP_HOST_API int QDiagSetLogFile(const char* path);

// Writes entries to `stream` (borrowed: must stay open until another sink is chosen), closing a
// file opened by QDiagSetLogFile. Null: back to stderr.
SECHTTP_HOST_API void QDiagSetLogStream(FILE* stream);

// One entry as the capture hook sees it. Every pointer is valid only during the call.
typedef struct QDiagEntry {
  int level;              // 1 or 2; 0 for a dump-log line
  const char* unit;       // as passed (not escaped), "" for a dump-log line
  int line;               // source line, 0 for a dump-log line
  const char* text;       // the text as passed, after the length cut (not escaped)
  const char* formatted;  // the whole line as it would be written, without the line feed
} QDiagEntry;

typedef void (*QDiagCaptureFn)(void* context, const QDiagEntry* entry);

// While `fn` is set, every entry goes to fn(context, entry) instead of the sink; null turns it
// off. Calls are serialized. REQUIRES: fn neither logs nor calls the functions of this header.
SECHTTP_HOST_API void QDiagSetCapture(QDiagCaptureFn fn, void* context);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_HOSTRT_DIAG_CONTROL_H_
