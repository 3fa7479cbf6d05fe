// CACLTree: gives every distinct URL key a small permanent index (0 for the first key added,
// then 1, 2, ...). Access caches use the index as the position of the key's cell in their bit
// vectors, so one tree serves the caches of all users of a repository. Entries are never
// removed and indexes never reused.
//
// Owns: every record, entry and URL copy (all in its arena), valid until the tree is destroyed.
// Thread-safe after Init: a host semaphore of 1000 units used as a reader-writer lock
// (GetEntry shared, AddEntry exclusive). Callers holding their own lock take this one after it.
// REQUIRES: Init before any other call; destroy through CACLTree itself.
#ifndef SECHTTP_CONTAINERS_ACL_TREE_H_
#define SECHTTP_CONTAINERS_ACL_TREE_H_

#include <stdint.h>

#include "containers/redblack.h"
#include "host/host_abi.h"
#include "host/host_services.h"

// One URL key and its index.
struct _aclEntry {
  unsigned char* url;  // the tree's copy of the key (null when the arena had no room for it)
  uint32_t index;      // position of the key's cell in every access cache
};

// Tree record, zeroed from the arena.
struct _aclHashEntry {
  _aclEntry** entries;  // entries whose URL has this hash, in the order added; a slot may be null
  uint32_t numEntries;  // slots in use
  uint32_t hashKey;     // CRCHash32 of the URL without terminator; the ordering key (third word)
};

class CACLTree final : public CHashRedBlack {
 public:
  CACLTree();
  ~CACLTree();
  CACLTree(const CACLTree&) = delete;
  CACLTree& operator=(const CACLTree&) = delete;

  // Sets up the lock; always kSecOk.
  int16_t Init(AppDataStruct* app);
  // A new entry for url with the next index; null for null url or no memory. Does not look for
  // an equal URL: call GetEntry first. A second URL with a stored hash reports "Hash collision".
  // Exclusive.
  _aclEntry* AddEntry(AppDataStruct* app, const unsigned char* url);
  // The first entry whose url equals url, or null. Shared.
  _aclEntry* GetEntry(AppDataStruct* app, const unsigned char* url);

  // Order and equality of _aclHashEntry::hashKey (unsigned).
  int16_t compLT(void* a, void* b) override;
  int16_t compEQ(void* a, void* b) override;

  uint32_t nextIndex;  // index the next new entry receives; guarded by aclLock
  QHostSema aclLock;   // guards the whole tree, its arena and nextIndex
};

#endif  // SECHTTP_CONTAINERS_ACL_TREE_H_
