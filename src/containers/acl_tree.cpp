#include "containers/acl_tree.h"

#include <string.h>

#include "base/host_locks.h"
#include "base/report.h"
#include "qos/qos_str.h"

namespace {

uint32_t HashOf(const unsigned char* url) {
  return CHashRedBlack::CRCHash32(url, static_cast<unsigned int>(QosStrLen(url)));
}

}  // namespace

CACLTree::CACLTree() : nextIndex(0) { memset(&aclLock, 0, sizeof aclLock); }

CACLTree::~CACLTree() {
  SemaDestroy(0, &aclLock);
  memset(&aclLock, 0, sizeof aclLock);
  // The arena base then releases every record, entry and URL copy.
}

int16_t CACLTree::Init(AppDataStruct* /*app*/) {
  memset(&aclLock, 0, sizeof aclLock);
  SemaInit(0, &aclLock, 2, sechttp::kSemaUnits);
  return kSecOk;
}

// The hash is the record's third word here, unlike the other trees.
int16_t CACLTree::compLT(void* a, void* b) {
  return static_cast<_aclHashEntry*>(a)->hashKey < static_cast<_aclHashEntry*>(b)->hashKey;
}

int16_t CACLTree::compEQ(void* a, void* b) {
  return static_cast<_aclHashEntry*>(a)->hashKey == static_cast<_aclHashEntry*>(b)->hashKey;
}

_aclEntry* CACLTree::AddEntry(AppDataStruct* app, const unsigned char* url) {
  if (url == nullptr) return nullptr;
  sechttp::SemaExclusiveGuard hold(&aclLock);

  _aclHashEntry scratch{};
  scratch.hashKey = HashOf(url);
  auto* rec = static_cast<_aclHashEntry*>(FindNode(&scratch));
  if (rec == nullptr) {
    // The record is carved last so that the node InsertNode carves next lies beside it: a
    // look-up then reads both from one or two neighbouring cache lines.
    char* slots = HeapAllocZeroedMemory(sizeof(_aclEntry*));
    rec = reinterpret_cast<_aclHashEntry*>(HeapAllocZeroedMemory(sizeof(_aclHashEntry)));
    if (rec == nullptr || slots == nullptr) {
      HeapFreeMemory(slots);
      HeapFreeMemory(reinterpret_cast<char*>(rec));
      return nullptr;
    }
    rec->hashKey = scratch.hashKey;
    rec->entries = reinterpret_cast<_aclEntry**>(slots);
    if (InsertNode(rec) == nullptr) {
      HeapFreeMemory(slots);
      HeapFreeMemory(reinterpret_cast<char*>(rec));
      return nullptr;
    }
  } else if (rec->entries != nullptr && rec->numEntries > 0) {
    // The array holds exactly numEntries slots; grow it by one for the new entry.
    const size_t bytes = (static_cast<size_t>(rec->numEntries) + 1) * sizeof(_aclEntry*);
    auto* grown = reinterpret_cast<_aclEntry**>(HeapAllocMemory(static_cast<long>(bytes)));
    if (grown != nullptr) {
      memcpy(grown, rec->entries, rec->numEntries * sizeof(_aclEntry*));
      HeapFreeMemory(reinterpret_cast<char*>(rec->entries));
      rec->entries = grown;
    }
    sechttp::Report(app, kMsgClassCollision, kLogLevelDetail, sechttp::kUnitEngine, __LINE__,
                    "Hash collision");
    if (grown == nullptr) return nullptr;
  } else {
    // A record without slots is never left behind by this class; accept one all the same.
    rec->entries = reinterpret_cast<_aclEntry**>(HeapAllocZeroedMemory(sizeof(_aclEntry*)));
    rec->numEntries = 0;
    if (rec->entries == nullptr) return nullptr;
  }

  auto* entry = reinterpret_cast<_aclEntry*>(HeapAllocMemory(sizeof(_aclEntry)));
  if (entry == nullptr) return nullptr;
  entry->url = HeapStringCopy(url);
  entry->index = nextIndex++;
  rec->entries[rec->numEntries++] = entry;
  return entry;
}

_aclEntry* CACLTree::GetEntry(AppDataStruct* /*app*/, const unsigned char* url) {
  if (url == nullptr) return nullptr;
  sechttp::SemaSharedGuard hold(&aclLock);

  _aclHashEntry scratch{};
  scratch.hashKey = HashOf(url);
  auto* rec = static_cast<_aclHashEntry*>(FindNode(&scratch));
  if (rec == nullptr) return nullptr;
  for (uint32_t i = 0; i < rec->numEntries; ++i) {
    _aclEntry* e = rec->entries[i];
    if (e != nullptr && e->url != nullptr &&
        QosStrCmp(reinterpret_cast<const char*>(e->url), reinterpret_cast<const char*>(url)) == 0) {
      return e;
    }
  }
  return nullptr;
}
