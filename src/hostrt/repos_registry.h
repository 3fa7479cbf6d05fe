// The host runtime's repository registry: the process-wide map from a repository identifier
// (`reposId` of a credential's binding) to the host's configuration record of that repository.
// The host fills it when it loads its repository configurations; the credential unpacker
// resolves each unpacked binding's `reposData` through it. Beside it, per record, the policy
// the host keeps for that repository, which the module reads through QgwHttpReposGetPolicy.
//
// Thread-safe: the registry has two leaf locks (one for the identifiers, one for the
// policies), never held together, and nothing is called under them. Borrows each record and policy:
// the host keeps a registered record, its trees and its texts alive while any credential or
// certificate may refer to it, and unregistering never frees it.
#ifndef SECHTTP_HOSTRT_REPOS_REGISTRY_H_
#define SECHTTP_HOSTRT_REPOS_REGISTRY_H_

#include <stdint.h>

#include "host/host_abi.h"
#include "host/host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  kReposRegOk = 0,
  kReposRegBadArgument = -14,  // null record, or identifier 0 (which means "any repository")
  kReposRegNoMemory = -22,
  kReposRegExists = -17,  // the identifier is already registered with another record
  kReposRegNotFound = -2,
};

// Registers `data` under `reposId`. Registering the same record again under the same
// identifier answers 0; another record under a taken identifier is refused with -17 (two
// configurations claiming one identifier is a configuration mistake the host must report).
SECHTTP_HOST_API int QHostReposRegister(uint32_t reposId, QgwHttpReposAppData* data);
// Removes the entry of `reposId`: 0, or -2 when there is none. The record is not touched.
SECHTTP_HOST_API int QHostReposUnregister(uint32_t reposId);
// The record registered under `reposId`, or null.
SECHTTP_HOST_API QgwHttpReposAppData* QHostReposLookup(uint32_t reposId);
// Number of registered repositories.
SECHTTP_HOST_API int QHostReposCount(void);
// Removes every entry and every policy (host shutdown, tests). The records are not touched.
SECHTTP_HOST_API void QHostReposClear(void);

// Keeps `policy` as the policy of the record `data` (registered or not), replacing an earlier
// one; a null policy removes it. QgwHttpReposGetPolicy answers it from then on. Borrowed: the
// host keeps the policy and everything it points to alive while the record may be used, and
// removes it before freeing them. 0, -14 for a null record, -22 out of memory.
SECHTTP_HOST_API int QHostReposSetPolicy(const QgwHttpReposAppData* data,
                                         const QgwHttpReposPolicy* policy);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_HOSTRT_REPOS_REGISTRY_H_
