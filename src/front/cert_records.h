// The HttpCertData records this module handed out, each with the certificate it was made for.
// A certificate's data word is only the module's when the module made the record behind it for
// that very certificate: a host-owned certificate may come back holding what the host left in it
// (a copy of another certificate, a stale pointer, its own data), so authentication and release
// ask here instead of guessing from the word and the flags.
//
// Owns: every record from NewCertRecord until FreeCertRecord (not what the record points to).
// The module's bookkeeping lies in the record's own allocation, behind the HttpCertData the
// host sees: making a record is one allocation, and tracking it cannot fail.
// Thread-safe: one process-wide mutex, a leaf taken with no other lock of the module held.
#ifndef SECHTTP_FRONT_CERT_RECORDS_H_
#define SECHTTP_FRONT_CERT_RECORDS_H_

#include <stddef.h>

#include "host/host_abi.h"

namespace sechttp {

// A zero-filled record made for `owner`, or, with a null owner, for the certificate that lies
// inside it (record->ownCert, a module-made certificate). Null when out of memory.
HttpCertData* NewCertRecord(const QSecCertificate* owner) noexcept;

// True when `data` is a record this module made for `cert` and has not yet freed. Never reads
// *data, so any word may be asked about.
bool IsCertRecordOf(const HttpCertData* data, const QSecCertificate* cert) noexcept;

// Forgets the record and frees it (and with it a certificate inside it); nothing for a record
// this module does not hold. REQUIRES: what the record owns has been released.
void FreeCertRecord(HttpCertData* data) noexcept;

// Records made and not yet freed: for tests, which check that what authentication makes is
// released.
size_t LiveCertRecords() noexcept;

}  // namespace sechttp

#endif  // SECHTTP_FRONT_CERT_RECORDS_H_
