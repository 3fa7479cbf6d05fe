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
// certificate in *certOut: kSecOk (also when no login was needed or possible); kSecBadArgument
// for a null certOut or a module-made certificate without data (data that is not a record the
// module made for it); kSecNoMemory; kSecLoginRefused when the login was refused (a module-made
// certificate is then destroyed and *certOut null; a host-owned one keeps flags 0x1 | 0x20 and
// null data). A certificate authenticated again keeps its record, whose earlier contents are
// released first; a host-owned certificate whose data word holds anything else gets a new
// record, and what the word held is not touched.
int httpAuthenticate(QSecCredential* credential, QSecCertificate** certOut) noexcept;

// One login step: an existence test of url answered with the certificate's login through
// secVhcAuthFunc, the responses' cookies going to the certificate's store. kSecOk when the URL
// could be fetched or nothing was done (null repos, null or empty url), else kSecNotAccessible.
int16_t loginURL(QgwHttpReposAppData* repos, QSecCertificate* cert,
                 const unsigned char* url) noexcept;

// Sets the bit of every document of a type-1 object (an array of `count` URL texts) that the
// user may fetch; set bits are not tested again and never cleared. kSecOk; kSecNotHandled for
// types 4 and 64; kSecBadArgument for a null object, or a non-empty list without URLs or bits.
int httpCheckAccess(QSecCertificate* cert, QSecAcObject* object, unsigned char* bits) noexcept;

// One existence test with default client settings: kSecOk visible, kSecNotAccessible not.
int16_t DocAccessCheck(const unsigned char* url, QSecCertificate* cert) noexcept;

// One existence test with the caller's client configuration, cookie store and parser: kSecOk
// visible, kSecRefusedAfterAuth refused after authentication (client code 10), kSecNotAccessible
// any other failure; kSecBadArgument for a null rec or a rec without configuration.
int httpAccessCheck2(HttpAccessRec* rec, QSecCertificate* cert, const unsigned char* url) noexcept;

// The HTTP client's authentication callback: context is an HttpAuthContext. Writes the
// certificate's login name and password (empty when absent), each cut to its buffer's size - 1
// and terminated; a 0-size buffer is left untouched. kSecOk when they were offered;
// kSecNotAccessible when the challenge is not one the user's credentials answer (a proxy's,
// another origin's, plain HTTP to a host the repository serves over HTTPS): empty texts are
// written then; kSecBadArgument for a null context.
int16_t secVhcAuthFunc(void* context, const unsigned char* realm, uint16_t scheme,
                       const unsigned char* url, unsigned char* userBuf, uint16_t userSize,
                       unsigned char* passBuf, uint16_t passSize) noexcept;

// Releases what the module attached to an object: type 16, the certificate's data (wiping the
// login block) and, for a module-made certificate, the certificate (*data becomes null); types
// 4 and 64, the system-allocator block *data. kSecOk released (also a certificate holding
// nothing of the module's, that is no record the module made for it: nothing is touched then);
// kSecNotHandled for null data or a type that is not released; kSecBadArgument for a null object.
int httpReleaseObject(QSecAcObject* object) noexcept;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_FRONT_UGW_SEC_H_
