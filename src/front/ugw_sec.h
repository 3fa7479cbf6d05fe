// The front end's security operations: authentication and login, document access checks, the
// HTTP client's authentication callback and object release (function table slots 4-6).
//
// Owns (through each certificate's HttpCertData): the login block, the user's CCookieTree and
// CMemoryCache. Borrows: credentials the host passes, and each repository's
// QgwHttpReposAppData with its trees (must outlive every certificate made from it).
// Thread-safe for different certificates; one certificate is *Externally synchronized*: it must
// not be authenticated, checked or released by two threads at once.
#ifndef SECHTTP_FRONT_UGW_SEC_H_
#define SECHTTP_FRONT_UGW_SEC_H_

#include <stdint.h>

#include "host/host_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

// Turns a credential (or, when null, the first matching one of the credential file) into a
// certificate in *certOut: 0 success (also when no login was needed or possible), -14 certOut
// null or a module-made certificate without data, -22 out of memory, -80 the login was
// refused (a module-made certificate is then destroyed and *certOut null; a host-owned one
// keeps flags 0x1 | 0x20 and null data).
int httpAuthenticate(QSecCredential* credential, QSecCertificate** certOut) noexcept;

// One login step: an existence test of url answered with the certificate's login through
// secVhcAuthFunc, the responses' cookies going to the certificate's store. 0 when the URL
// could be fetched or nothing was done (null repos, null or empty url), -2 otherwise.
int16_t loginURL(QgwHttpReposAppData* repos, QSecCertificate* cert,
                 const unsigned char* url) noexcept;

// Sets the bit of every document of a type-1 object (an array of `count` URL texts) that the
// user may fetch; set bits are not tested again and never cleared. 0; -1 for types 4 and 64;
// -14 for a null object, or a non-empty list without URLs or bits.
int httpCheckAccess(QSecCertificate* cert, QSecAcObject* object, unsigned char* bits) noexcept;

// One existence test with default client settings: 0 visible, -2 not.
int16_t DocAccessCheck(const unsigned char* url, QSecCertificate* cert) noexcept;

// One existence test with the caller's client configuration, cookie store and parser: 0
// visible, -81 refused after authentication (client code 10), -2 any other failure; -14 for a
// null rec or a rec without configuration.
int httpAccessCheck2(HttpAccessRec* rec, QSecCertificate* cert, const unsigned char* url) noexcept;

// The HTTP client's authentication callback: context is an HttpAuthContext. Writes the
// certificate's login name and password (empty when absent), each cut to its buffer's size - 1
// and terminated; a 0-size buffer is left untouched. 0, or -14 for a null context.
int16_t secVhcAuthFunc(void* context, const unsigned char* realm, uint16_t scheme,
                       const unsigned char* url, unsigned char* userBuf, uint16_t userSize,
                       unsigned char* passBuf, uint16_t passSize) noexcept;

// Releases what the module attached to an object: type 16, the certificate's data (wiping the
// login block) and, for a module-made certificate, the certificate (*data becomes null); types
// 4 and 64, the system-allocator block *data. 0 released (also a certificate holding nothing of
// the module's: nothing is touched then), -1 null data or a type that is not released, -14 null
// object.
int httpReleaseObject(QSecAcObject* object) noexcept;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_FRONT_UGW_SEC_H_
