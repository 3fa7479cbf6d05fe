// Writing and listing packed credential files (format in docs/credential-file.md): build a
// credential from its fields, pack it, append it to a file created readable by its owner only,
// and list a file's credentials without their secrets. Used by `gwhost cred`, the demo and tests.
//
// Thread-safe: no shared state; appends to one file are serialised by an exclusive flock.
// Every file is opened without following a symbolic link and without blocking, and is read or
// written only when CheckCredentialFileSafe accepts it.
// Secrets (password, "Cookie" text) live in the caller's strings; the packers wipe every
// buffer of their own that held them.
#ifndef SECHTTP_HOSTRT_CRED_FILE_H_
#define SECHTTP_HOSTRT_CRED_FILE_H_

#include <stdint.h>
#include <stdio.h>

#include <optional>
#include <string>
#include <vector>

#include "host/host_abi.h"
#include "host/host_services.h"
#include "hostrt/cred_format.h"

namespace sechttp::hostrt {

// One item of a credential as written: any type, any kind (CredValueKind).
struct SECHTTP_HOST_API CredItemSpec {
  int32_t type = 0;
  CredValueKind kind = kCredValueNone;
  std::optional<std::string> name;  // absent: the unpacked item's name is null
  std::string text;                 // kCredValueText
  uint32_t number = 0;              // kCredValueNumber
  uint16_t moduleId = 0;            // kCredValueBinding
  uint32_t reposId = 0;             // kCredValueBinding

  static CredItemSpec Text(int32_t type, std::string text);
  static CredItemSpec NamedText(int32_t type, std::string name, std::string text);
  static CredItemSpec Number(int32_t type, uint32_t number);
  static CredItemSpec Binding(uint16_t moduleId, uint32_t reposId);  // type 4
  static CredItemSpec Empty(int32_t type);                           // null value
};

// A credential as written: its items in order (the module takes the last of a repeated type).
struct CredRecord {
  std::vector<CredItemSpec> items;
};

// The usual fields of one user's credential.
struct CredFields {
  std::string user;
  std::string domain;                   // empty: no domain item
  std::optional<std::string> password;  // absent: no password item
  uint16_t moduleId = 0;
  uint32_t reposId = 0;
  bool binding = true;                    // write the type-4 item
  std::optional<uint32_t> cookieSupply;   // type-14 item with this value
  std::optional<std::string> cookieText;  // type-13 item named "Cookie"
};

// Items in this order: user (1), password (2), domain (3), binding (4), cookie-supply flag
// (14), "Cookie" text (13); each optional one only when given.
SECHTTP_HOST_API CredRecord MakeCredRecord(const CredFields& fields);

// Packs one record onto the end of *out. False, with *out unchanged and *error set (no secret
// in it), when the record breaks a limit or a text holds a NUL byte.
SECHTTP_HOST_API bool PackCredential(const CredRecord& record, std::string* out,
                                     std::string* error);

// Builds an in-memory credential from `record` through the unpacker (`flags` as for
// QSecUnpackCredential), released with QSecFreeCredential. Null with *error set when the record
// breaks a limit or memory runs out.
SECHTTP_HOST_API QSecCredential* NewCredential(const CredRecord& record, uint32_t flags,
                                               std::string* error);

// The one rule for a file that holds credentials, applied on writing and on every reading:
//   1. it is a regular file (never a directory, FIFO, device or socket: a FIFO would block its
//      reader, a device would feed it anything);
//   2. its owner is the effective user of the process;
//   3. no permission bit is set for group or others (mode & 077 == 0).
// The path itself must not be a symbolic link; that is the opener's part (O_NOFOLLOW, below),
// since a descriptor no longer shows how it was reached. A module-side reader that cannot link
// this library keeps to the same three checks on its own descriptor.
//
// Checks the open descriptor `fd` (fstat) of `path`, which is used in the message only. True
// when the file may hold credentials; otherwise false with *why set to one line naming the file
// and what is wrong, e.g. "users.cred: readable by group or others (mode 0640); chmod 600
// users.cred". *why may be null.
SECHTTP_HOST_API bool CheckCredentialFileSafe(int fd, const char* path, std::string* why);

// Opens `path` for reading credentials: O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, so that
// a FIFO or a device at the path never makes the call wait for a writer and a symbolic link is
// refused; then CheckCredentialFileSafe on the descriptor, and O_NONBLOCK is cleared for the
// reads. The descriptor (owned by the caller), or -1 with *error set to one line naming the
// file: "cannot open: <reason>", "cannot open a symbolic link: ...", or the check's message.
SECHTTP_HOST_API int OpenCredentialFileFd(const std::string& path, std::string* error);

// The same as a stream ("rb") for InitCredSource; the caller fcloses it. Null with *error set.
SECHTTP_HOST_API FILE* OpenCredentialFile(const std::string& path, std::string* error);

// Appends one packed record to `path`. A new file is created with mode 0600. An existing file
// must pass CheckCredentialFileSafe and hold only whole, valid records (the new one would be
// unreachable behind a corrupt one); the result must stay within kCredMaxFileBytes. Not written
// through a symbolic link, and a FIFO at the path is refused without waiting. On a failed write
// the file is cut back to its old length. False with *error set on any refusal.
SECHTTP_HOST_API bool AppendCredentialFile(const std::string& path, const CredRecord& record,
                                           std::string* error);

// A credential as listed: everything but the secrets.
struct CredSummary {
  uint32_t index = 0;   // 1-based record number
  uint32_t offset = 0;  // byte offset of the record
  int32_t itemCount = 0;
  std::optional<std::string> user;    // last type-1 item
  std::optional<std::string> domain;  // last type-3 item
  bool hasPassword = false;           // a type-2 item exists (its value is never read)
  bool hasBinding = false;            // first type-4 item, as GetCredential looks at it
  uint16_t moduleId = 0;
  uint32_t reposId = 0;
  std::optional<uint32_t> cookieSupply;  // last type-14 item
  bool hasCookieText = false;            // a type-13 item named "Cookie" exists
  int32_t otherItems = 0;                // items of any other type or name
};

// Lists every record of `path` (unpacked with kCredUnpackOmitSecrets, so no secret is ever
// read into memory), opened with OpenCredentialFile. False with *error naming the file and what
// is wrong when it cannot be opened or breaks the rule above (nothing is read then), or naming
// the record and the reason when a record is truncated or corrupt; *out then holds the records
// before it.
SECHTTP_HOST_API bool ListCredentialFile(const std::string& path, std::vector<CredSummary>* out,
                                         std::string* error);

// One line for a listing, e.g.
// "#1 user=alice domain=CORP password=set module=1 repos=7 cookie-supply=1 cookie=set".
SECHTTP_HOST_API std::string DescribeCredential(const CredSummary& summary);

// Reader callback for sources whose readerContext is a FILE* (same contract as the module's
// cred_reader): -1 for a null source, buf or reader context or a negative n, 0 when n is 0 or
// all n bytes were read, 1 when fewer were.
SECHTTP_HOST_API int CredFileReader(void* source, unsigned char* buf, int n);

// Fills a source record for `file` read by CredFileReader (size, 0x0550, zeroed state). Open
// the file with OpenCredentialFile, which refuses what no reader of credentials may read.
SECHTTP_HOST_API void InitCredSource(QSecCredSource* source, FILE* file);

// Sets every byte of s to zero in a way the compiler keeps, then clears it.
SECHTTP_HOST_API void WipeString(std::string* s);

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_CRED_FILE_H_
