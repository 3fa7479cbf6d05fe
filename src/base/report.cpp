/*
 * Sends a message to up to two places, the caller's callback and the diagnostics log, each decided
 * on its own: the callback only has to be set, the log also needs a high enough level. Formatted
 * text is laid out separately for each of them. Log writes end in LogOnly, which takes the
 * diagnostics lock; the callback has returned by then.
 */
#include "base/report.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "host/host_services.h"

namespace sechttp {

bool TraceEnabled(const AppDataStruct* app) {
  return app != nullptr &&
         ((app->flags & kAppFlagTrace) != 0 || app->verbosity >= kAppTraceVerbosity);
}

GsvRec* GsvOf(const AppDataStruct* app) { return app != nullptr ? app->gsv : nullptr; }

QLocaleRec* LocaleRecOf(const AppDataStruct* app) {
  GsvRec* gsv = GsvOf(app);
  return gsv != nullptr ? gsv->locale : nullptr;
}

void* LocaleOf(const AppDataStruct* app) {
  QLocaleRec* rec = LocaleRecOf(app);
  return rec != nullptr ? rec->handle : nullptr;
}

void LogOnly(int logLevel, const char* unit, int line, const char* text) {
  // Tested before locking, so a message the level shuts out costs no lock.
  if (gDiagInfo.logLevel < logLevel) return;
  QDiagLock();
  const char* entry = diagLogPrintf("%s", text != nullptr ? text : "");
  QDiagLogEx(4, logLevel, unit, line, entry);
  QDiagUnlock();
}

void Report(const AppDataStruct* app, int cls, int logLevel, const char* unit, int line,
            const char* text) {
  if (app != nullptr && app->callback != nullptr) {
    app->callback(app->callbackContext, cls, text);
  }
  LogOnly(logLevel, unit, line, text);
}

void ReportV(const AppDataStruct* app, int cls, int logLevel, const char* unit, int line,
             const char* format, va_list args) {
  if (app != nullptr && app->callback != nullptr) {
    // The C library's formatter: the host interface offers only a variadic one (STR_sprintf),
    // which cannot forward these arguments. A longer text is cut, and always terminated.
    char buf[kReportBufferSize];
    // vsnprintf uses up the list it reads, so each formatting pass gets its own va_copy and args
    // stays fresh for the next.
    va_list copy;
    va_copy(copy, args);
    if (vsnprintf(buf, sizeof buf, format, copy) < 0) buf[0] = '\0';
    va_end(copy);
    app->callback(app->callbackContext, cls, buf);
  }
  if (gDiagInfo.logLevel < logLevel) return;
  va_list copy;
  va_copy(copy, args);
  int need = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  char small[512];
  char* text = small;
  // need leaves out the terminator: 511 characters still fit small, 512 go to the heap. If malloc
  // fails, text is null and the log entry is dropped.
  if (need >= static_cast<int>(sizeof small)) {
    text = static_cast<char*>(malloc(static_cast<size_t>(need) + 1));
  }
  if (text != nullptr && need >= 0) {
    va_copy(copy, args);
    vsnprintf(text, static_cast<size_t>(need) + 1, format, copy);
    va_end(copy);
    LogOnly(logLevel, unit, line, text);
  }
  if (text != small) free(text);
}

void ReportF(const AppDataStruct* app, int cls, int logLevel, const char* unit, int line,
             const char* format, ...) {
  va_list args;
  va_start(args, format);
  ReportV(app, cls, logLevel, unit, line, format, args);
  va_end(args);
}

}  // namespace sechttp
