// The packed credential format: one self-describing record per credential, concatenated in a
// file, read by QSecUnpackCredential through a source's reader callback. The byte layout is
// documented in docs/credential-file.md; this header holds its constants, its limits and the
// parser shared by the unpacker and the file lister.
//
// Thread-safe: the functions here keep no state of their own; a source is used by one thread.
#ifndef SECHTTP_HOSTRT_CRED_FORMAT_H_
#define SECHTTP_HOSTRT_CRED_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

#include "host/host_abi.h"
#include "host/host_services.h"

namespace sechttp::hostrt {

// ---- Layout ---------------------------------------------------------------------------------

// Every record starts with these four bytes, so that a file of another kind, or a reader that
// lost its place, is recognised at once.
inline constexpr unsigned char kCredMagic[4] = {'Q', 'C', 'R', 'D'};
// The only record version this unpacker reads; a later one is refused with its number named.
inline constexpr uint16_t kCredFormatVersion = 1;
// magic(4) version(2) itemCount(2) bodyLength(4) crc32(4).
inline constexpr size_t kCredHeaderBytes = 16;
// type(4) kind(1) flags(1) nameLength(2) valueLength(4), then the name and the value bytes.
inline constexpr size_t kCredItemHeaderBytes = 12;
// Item flag: the item has a name (possibly empty); without it `name` is null.
inline constexpr uint8_t kCredItemHasName = 0x01;

// What an item's value bytes are.
enum CredValueKind : uint8_t {
  kCredValueNone = 0,     // no bytes; value is null
  kCredValueText = 1,     // text bytes without a NUL; value is a NUL-terminated copy
  kCredValueNumber = 2,   // u32 little-endian; value is the number cast to a pointer
  kCredValueBinding = 3,  // u16 moduleId, u16 zero, u32 reposId; value is a QSecModuleBinding*
};
inline constexpr uint32_t kCredNumberBytes = 4;
inline constexpr uint32_t kCredBindingBytes = 8;

// ---- Limits (each one is checked before anything is allocated or read past it) --------------

// A credential holds a handful of items (the module reads six types); 64 leaves room for a
// host's own items while bounding the item array one record can make the unpacker allocate.
inline constexpr uint32_t kCredMaxItems = 64;
// Item names are short identifiers such as "Cookie".
inline constexpr uint32_t kCredMaxNameBytes = 255;
// The longest text value: a "Cookie" item stands in for the header block of one login
// response, which the HTTP client bounds at 256 KiB.
inline constexpr uint32_t kCredMaxTextBytes = 256 * 1024;
// One record's body: a full-size "Cookie" text plus the small items around it, with room for
// a second large text; bounds the buffer one record makes the unpacker allocate.
inline constexpr uint32_t kCredMaxBodyBytes = 1024 * 1024;
// A file holds one record per user and repository; 16 MiB is tens of thousands of users and
// bounds the time of the linear search that every authentication without a credential makes.
inline constexpr uint32_t kCredMaxFileBytes = 16 * 1024 * 1024;

// ---- Unpacker flags (the certificate's 0x00E bits reach the unpacker unchanged) -------------

// Leave out secrets: every text item but the user name (type 1) and the domain (type 3) keeps
// its type and name but gets a null value in the credential handed out (the record's raw bytes
// are wiped before they are freed). Used by listings. It lies outside the certificate's 0x00E
// bits on purpose: no flag a host sets on a certificate can turn an authentication's
// credential into one without its password.
inline constexpr uint32_t kCredUnpackOmitSecrets = 0x10;
// Do not resolve bindings through the repository registry: reposData stays null.
inline constexpr uint32_t kCredUnpackNoRepository = 0x04;
// Other bits are reserved and ignored.

// ---- Source record --------------------------------------------------------------------------

// QSecCredSource.version must be kCredSourceVersion (0x0550): the reader at offset 24 follows
// the -1 / 0 / 1 contract, readerContext is the reader's own, and the 12 reserved bytes start
// zero-filled and belong to the unpacker (it keeps its position there, see CredSourceState).
// QSecCredSource.size: 28 in the 32-bit layout; a 64-bit caller may give either that figure or
// the record's own size there.
inline constexpr uint16_t kCredSourceSize32 = 28;

// What the unpacker keeps between calls in QSecCredSource.reserved (12 bytes, little-endian).
struct CredSourceState {
  uint32_t offset;   // bytes consumed from the source so far
  uint32_t records;  // records unpacked so far
  uint32_t failed;   // non-zero once a call failed: later calls answer the same code at once
};

// The state kept in `source` (REQUIRES: source not null).
SECHTTP_HOST_API CredSourceState CredSourceStateOf(const QSecCredSource* source);

// ---- Results of QSecUnpackCredential --------------------------------------------------------

enum CredResult : int16_t {
  kCredOk = 0,
  kCredEnd = 1,             // the source ended cleanly before a record (not logged)
  kCredBadArgument = -14,   // null source or out pointer, bad size/version, no reader
  kCredNoMemory = -22,      // allocation failed
  kCredTruncated = -30,     // the source ended inside a record
  kCredCorrupt = -31,       // bad magic, checksum, lengths, kinds or text bytes
  kCredUnsupported = -32,   // a record version this unpacker does not read
  kCredTooLarge = -33,      // a record or the file is past one of the limits above
  kCredReaderFailed = -34,  // the reader answered -1 or something outside its contract
};

// Why a record was refused, for the one log line and for listings.
struct CredError {
  CredResult code = kCredOk;
  uint32_t record = 0;     // 1-based index of the record in the source
  uint32_t offset = 0;     // byte offset of that record
  char message[160] = {};  // never holds a secret: only lengths, offsets, types and limits
};

// Unpacks the next record of `source` (REQUIRES: source valid as for QSecUnpackCredential).
// On kCredOk *credential is the caller's, released with QSecFreeCredential. On failure the
// error is filled (not logged) and *credential is null. Updates the source's state.
SECHTTP_HOST_API CredResult UnpackCredential(QSecCredSource* source, uint32_t flags,
                                             QSecCredential** credential, CredError* error);

// Whether an item of `type` may carry a value of `kind`: the module reads the values of types
// 1, 2, 3 and 13 as texts, 4 as a binding record and 14 as a number, and only type 4 may carry
// a binding; kCredValueNone fits every type.
SECHTTP_HOST_API bool CredKindFitsType(int32_t type, uint8_t kind);

// CRC-32 (IEEE 802.3, reflected, as in zlib and PNG) of `n` bytes, continuing from `crc`
// (0 to start).
SECHTTP_HOST_API uint32_t CredCrc32(uint32_t crc, const unsigned char* data, size_t n);

// Unit name under which the host runtime's credential services log.
inline constexpr char kUnitCred[] = "qsec_cred";

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_CRED_FORMAT_H_
