// Reading credentials from the credential file: the file is opened, handed to the host's
// credential unpacker through a QSecCredSource whose reader is cred_reader, and the packed
// credentials are taken one by one until one matches the module and the repository.
//
// Thread-safe (reentrant): each call opens its own file and takes no lock of the module, so a
// file that is slow to answer delays only the call reading it. The file never stays open.
#ifndef SECHTTP_FRONT_CRED_RD_H_
#define SECHTTP_FRONT_CRED_RD_H_

#include <stdint.h>

#include "host/host_abi.h"

// The first credential of the file at filePath that matches, or null (no path, a file that
// cannot be opened or may not hold credentials, no match before the unpacker reports the end or
// a bad record, a failed release). The file is opened without blocking and read only when it is
// a regular file; otherwise one level-1 line names the file and what is wrong. With moduleId,
// reposId and flags all 0 the first credential matches whatever it holds; otherwise only one whose
// first type-4 item has a binding that agrees with each non-zero criterion (moduleId over 16 bits,
// reposId). flags only reaches the unpacker. The caller owns the result and releases it with
// QSecFreeCredential.
QSecCredential* GetCredential(const char* filePath, uint16_t moduleId, uint32_t reposId,
                              uint32_t flags) noexcept;

// Reader callback of the credential source: source is the QSecCredSource, whose readerContext
// is the open file. Reads the next n bytes into buf: 0 when all n were read (or n is 0), 1 when
// fewer were (end of file or read error), -1 for a null source, file or buf, or a negative n.
int cred_reader(void* source, unsigned char* buf, int n) noexcept;

#endif  // SECHTTP_FRONT_CRED_RD_H_
