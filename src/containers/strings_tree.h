// CStringsTree: interns texts. It keeps one arena copy of each text it is given and finds it
// again by content, so that many records (cookie paths and domains, visited URLs) share one
// copy. Texts are keyed by their CRC-32; texts sharing a CRC sit together in one record.
//
// Owns: every record, array and text (all in its arena); a text handed out is valid until the
// tree is destroyed, so the tree must outlive every user of its texts.
// Thread-safe after Init: a host semaphore of 1000 units used as a reader-writer lock
// (GetString shared, AddString exclusive). Interning is GetString, then AddString when that
// found nothing; the pair is not atomic, so two threads may add the same text (both copies
// stay; GetString returns the first).
// REQUIRES: Init before any other call; destroy through CStringsTree itself.
#ifndef SECHTTP_CONTAINERS_STRINGS_TREE_H_
#define SECHTTP_CONTAINERS_STRINGS_TREE_H_

#include <stdint.h>

#include "containers/redblack.h"
#include "host/host_abi.h"
#include "host/host_services.h"

// Tree record, zeroed from the arena.
struct _stringHashEntry {
  uint32_t hashKey;         // CRCHash32 of the text without terminator; the ordering key
  unsigned char** strings;  // texts with this hash, in the order added; a slot may be null
  uint32_t numStrings;      // slots in use
};

class CStringsTree final : public CHashRedBlack {
 public:
  CStringsTree();
  ~CStringsTree();
  CStringsTree(const CStringsTree&) = delete;
  CStringsTree& operator=(const CStringsTree&) = delete;

  // Sets up the lock; always kSecOk.
  int16_t Init(AppDataStruct* app);
  // A new copy of text (no comparison with stored texts: a second add of an equal text makes a
  // second copy and reports "Hash collision"); null for null text or no memory. Exclusive.
  const unsigned char* AddString(AppDataStruct* app, const unsigned char* text);
  // The first stored copy equal to text, or null. Shared.
  const unsigned char* GetString(AppDataStruct* app, const unsigned char* text);

  // Order and equality of _stringHashEntry::hashKey (unsigned).
  int16_t compLT(void* a, void* b) override;
  int16_t compEQ(void* a, void* b) override;

  QHostSema stringsLock;  // guards the whole tree and its arena
};

#endif  // SECHTTP_CONTAINERS_STRINGS_TREE_H_
