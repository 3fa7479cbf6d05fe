// Host runtime services the module calls: diagnostics log, locks, locale-aware strings,
// bounded formatting, tokenizer and URL parser. Implemented by the host runtime library
// (libqhostrt.so); the module leaves these symbols undefined and they resolve at load time.
//
// Thread-safety: every function here is thread-safe; a lock record is used by any thread once
// initialised. Lock records live inside their owners and are zero-filled before MutexInit /
// SemaInit and after MutexDestroy / SemaDestroy (by the owner).
#ifndef SECHTTP_HOST_HOST_SERVICES_H_
#define SECHTTP_HOST_HOST_SERVICES_H_

#include <stdarg.h>
#include <stdint.h>

#include "host/host_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SECHTTP_HOST_API __attribute__((visibility("default")))
#define SECHTTP_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define SECHTTP_HOST_API
#define SECHTTP_PRINTF(fmt, args)
#endif

// ---- Diagnostics ------------------------------------------------------------------------------

// Global diagnostics record; the module reads only `logLevel` (0 off, 1 failures, 2 detail).
typedef struct QDiagInfo {
  int32_t logLevel;
  int32_t reserved;
} QDiagInfo;

SECHTTP_HOST_API extern QDiagInfo gDiagInfo;

// Bracket every log entry. Not recursive.
SECHTTP_HOST_API void QDiagLock(void);
SECHTTP_HOST_API void QDiagUnlock(void);
// printf-style; the text is owned by the library and valid only until QDiagUnlock.
// REQUIRES: QDiagLock held.
SECHTTP_HOST_API const char* diagLogPrintf(const char* format, ...) SECHTTP_PRINTF(1, 2);
// Writes one entry: time, level, unit, line, text. `kind` is always 4.
// REQUIRES: QDiagLock held.
SECHTTP_HOST_API void QDiagLogEx(int kind, int level, const char* unit, int line, const char* text);
// Writes one line to the dump log, without the lock (crash handling).
SECHTTP_HOST_API void QDiagDumpLog(const char* text);

// ---- Locks --------------------------------------------------------------------------------------

// Storage of a host mutex and a host counting semaphore, embedded in their owners.
typedef struct QHostMutex {
  uint64_t opaque[8];
} QHostMutex;

typedef struct QHostSema {
  uint64_t opaque[20];
} QHostSema;

// The first argument is always 0 and results are informational (0 on success).
SECHTTP_HOST_API int MutexInit(int reserved, QHostMutex* m, int kind);
SECHTTP_HOST_API int MutexLock(int reserved, QHostMutex* m);
SECHTTP_HOST_API int MutexUnlock(int reserved, QHostMutex* m);
SECHTTP_HOST_API int MutexDestroy(int reserved, QHostMutex* m);

// Counting semaphore of `units` units used as a reader-writer lock: a reader takes one unit
// (SemaTake/SemaGive); a writer takes all of them with SemaBumpCount(-units), which waits until
// every unit is free, and returns them with SemaBumpCount(+units). A waiting writer keeps new
// readers out, so a thread holding a unit must never take a second one (it would wait behind
// the writer, which waits for the first unit).
SECHTTP_HOST_API int SemaInit(int reserved, QHostSema* s, int kind, int units);
SECHTTP_HOST_API int SemaTake(int reserved, QHostSema* s);
SECHTTP_HOST_API int SemaGive(int reserved, QHostSema* s);
SECHTTP_HOST_API int SemaBumpCount(int reserved, QHostSema* s, int delta);
SECHTTP_HOST_API int SemaDestroy(int reserved, QHostSema* s);

// ---- Strings ------------------------------------------------------------------------------------

// `loc` is the locale handle of the caller's GsvRec (GsvRec.locale->handle), or null.
// Non-zero when the first n characters are equal, letter case included (stops at a NUL).
SECHTTP_HOST_API int16_t locStrneq(void* loc, const unsigned char* a, const unsigned char* b,
                                   int n);
// `locRec` is the locale record itself, or null. Zero when equal over n characters, ignoring
// letter case.
SECHTTP_HOST_API int16_t locStrnicmp(QLocaleRec* locRec, const unsigned char* a,
                                     const unsigned char* b, int n);
// Appends src to dst; returns dst.
SECHTTP_HOST_API unsigned char* locStrcat(void* loc, unsigned char* dst, const unsigned char* src);
// Last c in s, or null.
SECHTTP_HOST_API unsigned char* locStrrchr(void* loc, const unsigned char* s, int c);
// Formats into buf, writing at most size bytes including the terminator (always terminated
// when size > 0). Returns the number of characters stored.
SECHTTP_HOST_API int STR_sprintf(GsvRec* gsv, char* buf, int size, const char* format, ...)
    SECHTTP_PRINTF(4, 5);
// Next token of *cursor delimited by any character of `delimiters`, or null when none is left.
// Adjacent delimiters yield empty tokens. Writes a NUL over the delimiter and advances *cursor
// past it (to null after the last token).
SECHTTP_HOST_API char* STR_strtok(void* reserved, char** cursor, const char* delimiters);
// Lower-cases s in place (ASCII letters); returns s.
SECHTTP_HOST_API char* Tolower(char* s);
// First case-insensitive (ASCII) occurrence of pattern in text, or null. An empty pattern
// matches at the start.
SECHTTP_HOST_API char* QosStrStrICase(const char* text, const char* pattern);

// ---- URL parser ---------------------------------------------------------------------------------

// Components of a parsed URL. Every text field is null or a NUL-terminated text from the system
// allocator that the caller releases with QosHeapFree(0, ...). `port` is the decimal port text
// as written (null when absent); `portNumber` is its value, or the scheme's default port
// (80 http, 443 https, 0 unknown).
typedef struct UrlComponents {
  char* scheme;  // lower-cased, without ':'
  char* user;
  char* password;
  char* host;  // lower-cased; IPv6 literals without brackets
  char* port;
  char* path;      // starts with '/'; "/" when the URL has none
  char* query;     // without '?', or null
  char* fragment;  // without '#', or null
  int portNumber;
} UrlComponents;

// Fills a zeroed components record from an absolute URL. Returns 0 on success; -14 for a null
// argument, -18 for a text that is not an absolute URL, -22 out of memory. On failure every
// field is left null.
SECHTTP_HOST_API int url_parse(const char* url, UrlComponents* parts);
// Releases every text of a components record and zeroes it.
SECHTTP_HOST_API void url_free(UrlComponents* parts);

// ---- Clock (optional) ---------------------------------------------------------------------------

// The current time as seconds since 1970-01-01 00:00:00 UTC, or -1 when it cannot be had. A host
// may lack it: the module imports it weakly and reads the system clock then. Through it, every
// part of a process that reads cookie dates (the module and the host's own HTTP client) reads one
// clock, the one the host keeps.
SECHTTP_HOST_API int64_t QHostTimeNow(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_HOST_HOST_SERVICES_H_
