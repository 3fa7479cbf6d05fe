#include "gwdiag/qgwdiag.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "host/host_services.h"

namespace {

// What the dump knows of each driver operation: its name and which word of the operation's
// argument record holds the key text (-1: none). The argument records are arrays of machine
// words, so the key's place is a word index (byte offset / 4 in the 32-bit layout).
struct OpInfo {
  const char* name;
  int keyWord;
};

constexpr OpInfo kOps[] = {
    {nullptr, -1},               // 0
    {"DriverNew", -1},           // 1
    {"DriverFree", -1},          // 2
    {"SessionNew", -1},          // 3
    {"SessionFree", -1},         // 4
    {"SessionGetInfo", -1},      // 5
    {"SessionGetInfoFree", -1},  // 6
    {"StreamNew", 7},            // 7: key at byte 28
    {"StreamFree", -1},          // 8
    {"StreamGetToken", -1},      // 9
    {"StreamFreeToken", -1},     // 10
    {"SynchSubscribe", -1},      // 11
    {"DocFieldRead", 1},         // 12: key at byte 4
    {"DocFieldReadFree", -1},    // 13
    {"DocExist", 1},             // 14: key at byte 4
    {"SecurityCheckDocs", -1},   // 15
    {"DocSetNew", 5},            // 16: key at byte 20
    {"DocSetFree", -1},          // 17
    {"DocSetRead", -1},          // 18
    {"DocSetReadFree", -1},      // 19
    {"GetSchema", -1},           // 20
    {"GetSchemaFree", -1},       // 21
};
static_assert(sizeof kOps / sizeof kOps[0] == kQgwOpLast + 1, "one entry per named operation");

// Formats one dump line into a bounded buffer (snprintf cuts it to the buffer) and writes it.
void DumpLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DumpLine(const char* format, ...) {
  char line[sechttp::kQgwDumpLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  QDiagDumpLog(line);
}

}  // namespace

extern "C" int QgwDiagSetStatus(uint32_t op, uint8_t entering, void* opRecord, const char* key,
                                QgwDiagStatus* status) {
  if (status == nullptr) return kSecBadArgument;
  memset(status, 0, sizeof *status);
  const OpInfo* info = op <= kQgwOpLast ? &kOps[op] : nullptr;
  status->lastFunction = info != nullptr ? info->name : nullptr;
  if (key != nullptr) {
    status->lastKey = key;
  } else if (info != nullptr && info->keyWord >= 0 && opRecord != nullptr) {
    // memcpy: the record is the host's, of no type this unit knows.
    const char* recordKey = nullptr;
    memcpy(&recordKey, static_cast<const char*>(opRecord) + info->keyWord * sizeof(QWord),
           sizeof recordKey);
    status->lastKey = recordKey;
  }
  status->entering = entering;
  return kSecOk;
}

extern "C" void QgwDiagSetStatusMsg(const char* message, QgwDiagStatus* status) {
  if (status != nullptr) status->message = message;
}

extern "C" QgwDiagDumpArg* QgwDiagDumpStatus(QgwDiagDumpArg* arg) {
  if (arg == nullptr) {
    fputs("Fatal error: NULL arguments to the callback fn\n", stdout);
    fflush(stdout);
    return nullptr;
  }
  const QgwDiagStatus* status = arg->status;
  if (status == nullptr) {
    DumpLine("Empty Dump data (crash=%d)\n", arg->crash);
    return arg;
  }
  DumpLine("Callback Dump data (crash=%d)\n", arg->crash);
  DumpLine("Last function: %s\n",
           status->lastFunction != nullptr ? status->lastFunction : "Unknown");
  DumpLine("Entering function?: %s\n", status->entering != 0 ? "true" : "false");
  DumpLine("Last Key: %s\n", status->lastKey != nullptr ? status->lastKey : "None");
  // The message is the driver's own text, written as it stands.
  if (status->message != nullptr) QDiagDumpLog(status->message);
  return arg;
}

extern "C" void* QgwDiagDumpToken(void* token, ...) { return token; }
