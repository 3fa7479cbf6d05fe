// The message pattern shared by the module's units: a message goes first to the callback of the
// call's AppDataStruct (when present), then to the host diagnostics log when the host's level
// reaches the message's level.
//
// Thread-safe; takes the diagnostics lock inside (last in every lock order).
#ifndef SECHTTP_BASE_REPORT_H_
#define SECHTTP_BASE_REPORT_H_

#include <stdarg.h>

#include "host/host_abi.h"

namespace sechttp {

inline constexpr char kUnitEngine[] = "chttpparser";  // cookie engine, containers, cache
inline constexpr char kUnitFront[] = "ugw_sec";       // front end

// Size of the buffer a formatted message is built in for the callback.
inline constexpr int kReportBufferSize = 256;

// The trace condition: app present, and flag 0x40 set or verbosity at least 2.
bool TraceEnabled(const AppDataStruct* app);

// Reports a fixed text: callback(context, cls, text), then log "%s" at logLevel.
void Report(const AppDataStruct* app, int cls, int logLevel, const char* unit, int line,
            const char* text);

// Reports a formatted text: the callback receives it formatted by the C library's vsnprintf into
// a kReportBufferSize-byte buffer (a longer text keeps its first kReportBufferSize - 1 bytes);
// the log receives the same format and arguments, not bound by that buffer.
void ReportF(const AppDataStruct* app, int cls, int logLevel, const char* unit, int line,
             const char* format, ...) __attribute__((format(printf, 6, 7)));

// ReportF with the arguments of a caller's own variadic function; args is left for the caller
// to va_end.
void ReportV(const AppDataStruct* app, int cls, int logLevel, const char* unit, int line,
             const char* format, va_list args) __attribute__((format(printf, 6, 0)));

// Log only (no callback): for messages that go to the log whatever app holds.
void LogOnly(int logLevel, const char* unit, int line, const char* text);

// The GsvRec of app, or null; its locale record and handle, or null.
GsvRec* GsvOf(const AppDataStruct* app);
QLocaleRec* LocaleRecOf(const AppDataStruct* app);
void* LocaleOf(const AppDataStruct* app);

}  // namespace sechttp

#endif  // SECHTTP_BASE_REPORT_H_
