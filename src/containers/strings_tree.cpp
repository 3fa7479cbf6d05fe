#include "containers/strings_tree.h"

#include <string.h>

#include "base/host_locks.h"
#include "base/report.h"
#include "qos/qos_str.h"

namespace {

uint32_t HashOf(const unsigned char* text) {
  return CHashRedBlack::CRCHash32(text, static_cast<unsigned int>(QosStrLen(text)));
}

}  // namespace

CStringsTree::CStringsTree() { memset(&stringsLock, 0, sizeof stringsLock); }

CStringsTree::~CStringsTree() {
  SemaDestroy(0, &stringsLock);
  memset(&stringsLock, 0, sizeof stringsLock);
  // The arena base then releases every record, array and text.
}

int16_t CStringsTree::Init(AppDataStruct* /*app*/) {
  memset(&stringsLock, 0, sizeof stringsLock);
  SemaInit(0, &stringsLock, 2, sechttp::kSemaUnits);
  return kSecOk;
}

int16_t CStringsTree::compLT(void* a, void* b) {
  return static_cast<_stringHashEntry*>(a)->hashKey < static_cast<_stringHashEntry*>(b)->hashKey;
}

int16_t CStringsTree::compEQ(void* a, void* b) {
  return static_cast<_stringHashEntry*>(a)->hashKey == static_cast<_stringHashEntry*>(b)->hashKey;
}

const unsigned char* CStringsTree::AddString(AppDataStruct* app, const unsigned char* text) {
  if (text == nullptr) return nullptr;
  sechttp::SemaExclusiveGuard hold(&stringsLock);

  _stringHashEntry scratch{};
  scratch.hashKey = HashOf(text);
  auto* rec = static_cast<_stringHashEntry*>(FindNode(&scratch));
  if (rec == nullptr) {
    // The record is carved last so that the node InsertNode carves next lies beside it: a
    // look-up then reads both from one or two neighbouring cache lines.
    char* slots = HeapAllocZeroedMemory(sizeof(unsigned char*));
    rec = reinterpret_cast<_stringHashEntry*>(HeapAllocZeroedMemory(sizeof(_stringHashEntry)));
    if (rec == nullptr || slots == nullptr) {
      HeapFreeMemory(slots);
      HeapFreeMemory(reinterpret_cast<char*>(rec));
      return nullptr;
    }
    rec->hashKey = scratch.hashKey;
    rec->strings = reinterpret_cast<unsigned char**>(slots);
    if (InsertNode(rec) == nullptr) {
      HeapFreeMemory(slots);
      HeapFreeMemory(reinterpret_cast<char*>(rec));
      return nullptr;
    }
  } else if (rec->strings != nullptr && rec->numStrings > 0) {
    // The array holds exactly numStrings slots; grow it by one for the new text.
    const size_t bytes = (static_cast<size_t>(rec->numStrings) + 1) * sizeof(unsigned char*);
    auto* grown = reinterpret_cast<unsigned char**>(HeapAllocMemory(static_cast<long>(bytes)));
    if (grown != nullptr) {
      memcpy(grown, rec->strings, rec->numStrings * sizeof(unsigned char*));
      HeapFreeMemory(reinterpret_cast<char*>(rec->strings));
      rec->strings = grown;
    }
    sechttp::Report(app, kMsgClassCollision, kLogLevelDetail, sechttp::kUnitEngine, __LINE__,
                    "Hash collision");
    if (grown == nullptr) return nullptr;
  } else {
    // A record without slots is never left behind by this class; accept one all the same.
    rec->strings = reinterpret_cast<unsigned char**>(HeapAllocZeroedMemory(sizeof(unsigned char*)));
    rec->numStrings = 0;
    if (rec->strings == nullptr) return nullptr;
  }

  unsigned char* copy = HeapStringCopy(text);
  rec->strings[rec->numStrings++] = copy;
  return copy;
}

const unsigned char* CStringsTree::GetString(AppDataStruct* /*app*/, const unsigned char* text) {
  if (text == nullptr) return nullptr;
  sechttp::SemaSharedGuard hold(&stringsLock);

  _stringHashEntry scratch{};
  scratch.hashKey = HashOf(text);
  auto* rec = static_cast<_stringHashEntry*>(FindNode(&scratch));
  if (rec == nullptr) return nullptr;
  for (uint32_t i = 0; i < rec->numStrings; ++i) {
    const unsigned char* s = rec->strings[i];
    if (s != nullptr &&
        QosStrCmp(reinterpret_cast<const char*>(s), reinterpret_cast<const char*>(text)) == 0) {
      return s;
    }
  }
  return nullptr;
}
