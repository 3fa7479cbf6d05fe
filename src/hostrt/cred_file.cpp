// Packing, appending and listing credential files. The writer applies the unpacker's own
// checks (limits, kinds, NUL bytes) so that it never writes a record the unpacker would refuse,
// and it checks the file it appends to with the unpacker itself.
#include "hostrt/cred_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "host/host_http.h"

namespace sechttp::hostrt {
namespace {

// Emits the low byte first whatever the machine's own byte order, so a record reads the same
// everywhere: 0x1234 is appended as 34 12.
void PutLe16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}

// Low byte first, like PutLe16: 0x12345678 is appended as 78 56 34 12.
void PutLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads the global errno, so it has to be called before any other call that may change it; the
// error paths below build their message first and only then close or truncate.
std::string Errno(const char* what, const std::string& path) {
  return path + ": " + what + ": " + strerror(errno);
}

// Reader over a memory buffer, for NewCredential.
struct MemorySource {
  // Borrowed: the buffer must outlive every read made through this source. pos starts at 0 and
  // never passes size, which keeps the subtraction in MemoryReader from wrapping.
  const unsigned char* data;
  size_t size;
  size_t pos;
};

// A reader is handed the QSecCredSource itself, and its own state hangs off readerContext. The
// three readers in this file share one result convention: 0 when all n bytes were delivered, 1
// when fewer were, -1 for unusable arguments.
int MemoryReader(void* source, unsigned char* buf, int n) {
  if (source == nullptr || buf == nullptr || n < 0) return -1;
  auto* m = static_cast<MemorySource*>(static_cast<QSecCredSource*>(source)->readerContext);
  if (m == nullptr) return -1;
  size_t want = static_cast<size_t>(n);
  size_t have = m->size - m->pos;
  // A short read still delivers what is left: with size 10, pos 8 and n 4, two bytes are copied,
  // pos becomes 10 and the result is 1.
  size_t take = want < have ? want : have;
  memcpy(buf, m->data + m->pos, take);
  m->pos += take;
  return take == want ? 0 : 1;
}

// Reader over a file descriptor from its current position, for checking a file before an
// append without a FILE* of its own.
int FdReader(void* source, unsigned char* buf, int n) {
  if (source == nullptr || buf == nullptr || n < 0) return -1;
  // The descriptor travels as the pointer's value, not as a pointer to an int, so it must be
  // stored with the matching cast, as AppendCredentialFile does.
  int fd = static_cast<int>(
      reinterpret_cast<intptr_t>(static_cast<QSecCredSource*>(source)->readerContext));
  int done = 0;
  // read may return fewer bytes than asked for without being at the end, so the loop goes on until
  // n bytes have arrived. An interrupted call is retried.
  while (done < n) {
    ssize_t got = read(fd, buf + done, static_cast<size_t>(n - done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 1;
    done += static_cast<int>(got);
  }
  return 0;
}

// What a file that is not a regular file is, for the refusal.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "of an unknown kind";
}

// The message for an open(2) of `path` with O_NOFOLLOW that failed with errno. A final
// symbolic link answers ELOOP (Linux) or EMLINK (the BSDs); lstat tells it from a loop inside
// the path.
std::string OpenError(const std::string& path) {
  // Saved at once because the lstat below may overwrite errno; it is put back before Errno reads
  // it.
  int err = errno;
  struct stat st;
  if ((err == ELOOP || err == EMLINK) && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return path +
           ": cannot open a symbolic link: credentials are never read or written through a link";
  }
  // A directory fails this way when opened for writing, as in an append. A read-only open of a
  // directory succeeds, and CheckCredentialFileSafe refuses it afterwards.
  if (err == EISDIR) {
    return path + ": cannot open: not a regular file (a directory); credentials are only read " +
           "from or written to a regular file";
  }
  errno = err;
  return Errno("cannot open", path);
}

// Clears O_NONBLOCK, set only so that opening a FIFO or a device could not wait.
bool ClearNonBlocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the current ones are fetched first and only
  // O_NONBLOCK is taken out.
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void InitSource(QSecCredSource* source, void* context, QSecCredReaderFn reader) {
  // Every field not assigned below starts at zero, so a source set up here carries nothing over
  // from an earlier use of the same storage.
  memset(source, 0, sizeof *source);
  source->size = kCredSourceSize32;
  source->version = kCredSourceVersion;
  source->readerContext = context;
  source->reader = reader;
}

std::string RecordError(const std::string& path, const CredError& e) {
  return path + ": record " + std::to_string(e.record) + " at byte " + std::to_string(e.offset) +
         ": " + e.message;
}

// Printable ASCII as it is, anything else as \xHH, so a listed name cannot drive a terminal.
std::string Printable(const std::string& s) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up compare and print as 80 to ff; a
  // signed char would be widened to a negative int and print as ffffff80.
  for (unsigned char c : s) {
    // The backslash is escaped too, as \x5c, so a \x09 in the output can only stand for a tab and
    // never for those four characters in the name itself.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

CredItemSpec CredItemSpec::Text(int32_t type, std::string text) {
  CredItemSpec s;
  s.type = type;
  s.kind = kCredValueText;
  s.text = std::move(text);
  return s;
}

CredItemSpec CredItemSpec::NamedText(int32_t type, std::string name, std::string text) {
  CredItemSpec s = Text(type, std::move(text));
  s.name = std::move(name);
  return s;
}

CredItemSpec CredItemSpec::Number(int32_t type, uint32_t number) {
  CredItemSpec s;
  s.type = type;
  s.kind = kCredValueNumber;
  s.number = number;
  return s;
}

CredItemSpec CredItemSpec::Binding(uint16_t moduleId, uint32_t reposId) {
  CredItemSpec s;
  s.type = kCredItemBinding;
  s.kind = kCredValueBinding;
  s.moduleId = moduleId;
  s.reposId = reposId;
  return s;
}

// Leaves kind, name and value at the defaults of CredItemSpec; the item is written with whatever
// value those defaults describe.
CredItemSpec CredItemSpec::Empty(int32_t type) {
  CredItemSpec s;
  s.type = type;
  return s;
}

CredRecord MakeCredRecord(const CredFields& f) {
  CredRecord r;
  r.items.push_back(CredItemSpec::Text(kCredItemUser, f.user));
  // Password, cookie flag and cookie text are added whenever they are set, even if empty or zero,
  // while an empty domain adds no item. An empty password is thus kept apart from no password.
  if (f.password) r.items.push_back(CredItemSpec::Text(kCredItemPassword, *f.password));
  if (!f.domain.empty()) r.items.push_back(CredItemSpec::Text(kCredItemDomain, f.domain));
  if (f.binding) r.items.push_back(CredItemSpec::Binding(f.moduleId, f.reposId));
  if (f.cookieSupply) r.items.push_back(CredItemSpec::Number(kCredItemCookieFlag, *f.cookieSupply));
  if (f.cookieText) {
    r.items.push_back(CredItemSpec::NamedText(kCredItemNamed, "Cookie", *f.cookieText));
  }
  return r;
}

// Appends one record to *out after whatever it already holds. When it returns false, *out has the
// same content as before, because the record is built in a local string and only joined on at the
// very end.
bool PackCredential(const CredRecord& record, std::string* out, std::string* error) {
  if (record.items.size() > kCredMaxItems) {
    *error = std::to_string(record.items.size()) + " items, more than the limit of " +
             std::to_string(kCredMaxItems);
    return false;
  }
  // First pass: check everything and size the body, so the buffer is allocated once and no
  // partial copy of a secret is left behind in a freed smaller buffer.
  uint64_t bodyLen = 0;
  size_t n = 0;
  for (const CredItemSpec& item : record.items) {
    // Items are numbered from 1 in the messages.
    ++n;
    std::string at = "item " + std::to_string(n) + " (type " + std::to_string(item.type) + "): ";
    // Relies on kCredValueBinding being the highest kind. A kind added after it would be refused
    // here until this test and both switches below know it.
    if (item.kind > kCredValueBinding) {
      *error = at + "unknown value kind";
      return false;
    }
    if (!CredKindFitsType(item.type, item.kind)) {
      *error = at + "this type cannot carry that kind of value";
      return false;
    }
    if (item.name) {
      if (item.name->size() > kCredMaxNameBytes) {
        *error = at + "name longer than " + std::to_string(kCredMaxNameBytes) + " bytes";
        return false;
      }
      // Names and texts are handed out after unpacking as NUL-terminated strings, so an embedded
      // NUL would silently cut them short for a reader.
      if (item.name->find('\0') != std::string::npos) {
        *error = at + "NUL byte in the name";
        return false;
      }
    }
    uint64_t valueLen = 0;
    switch (item.kind) {
      case kCredValueText:
        if (item.text.size() > kCredMaxTextBytes) {
          *error = at + "text longer than " + std::to_string(kCredMaxTextBytes) + " bytes";
          return false;
        }
        if (item.text.find('\0') != std::string::npos) {
          *error = at + "NUL byte in the text";
          return false;
        }
        valueLen = item.text.size();
        break;
      case kCredValueNumber:
        valueLen = kCredNumberBytes;
        break;
      case kCredValueBinding:
        valueLen = kCredBindingBytes;
        break;
      default:
        break;
    }
    // Must add up to exactly what the second pass writes, since this sum goes into the header as
    // the body length. Per item that is 4 bytes type, 1 kind, 1 flags, 2 name length and 4 value
    // length, then name and value: an unnamed text "bob" takes 12 + 3 = 15 bytes.
    bodyLen += kCredItemHeaderBytes + (item.name ? item.name->size() : 0) + valueLen;
  }
  // The sum is kept in 64 bits and compared here, before it is narrowed to the 32-bit length
  // field.
  if (bodyLen > kCredMaxBodyBytes) {
    *error = "record body of " + std::to_string(bodyLen) + " bytes, more than the limit of " +
             std::to_string(kCredMaxBodyBytes);
    return false;
  }

  std::string rec;
  try {
    // With the full size reserved up front, none of the appends below reallocates, which is what
    // keeps the secret in a single buffer.
    rec.reserve(kCredHeaderBytes + bodyLen);
    rec.append(reinterpret_cast<const char*>(kCredMagic), sizeof kCredMagic);
    PutLe16(&rec, kCredFormatVersion);
    // The limit on the item count checked above has to fit in 16 bits for this cast to keep the
    // count whole.
    PutLe16(&rec, static_cast<uint16_t>(record.items.size()));
    PutLe32(&rec, static_cast<uint32_t>(bodyLen));
    PutLe32(&rec, 0);  // CRC, below
    for (const CredItemSpec& item : record.items) {
      PutLe32(&rec, static_cast<uint32_t>(item.type));
      rec.push_back(static_cast<char>(item.kind));
      // The flag, not the length, tells a present but empty name from no name: both are written
      // with a name length of 0.
      rec.push_back(static_cast<char>(item.name ? kCredItemHasName : 0));
      PutLe16(&rec, static_cast<uint16_t>(item.name ? item.name->size() : 0));
      switch (item.kind) {
        case kCredValueText:
          PutLe32(&rec, static_cast<uint32_t>(item.text.size()));
          break;
        case kCredValueNumber:
          PutLe32(&rec, kCredNumberBytes);
          break;
        case kCredValueBinding:
          PutLe32(&rec, kCredBindingBytes);
          break;
        default:
          PutLe32(&rec, 0);
          break;
      }
      if (item.name) rec += *item.name;
      switch (item.kind) {
        case kCredValueText:
          rec += item.text;
          break;
        case kCredValueNumber:
          PutLe32(&rec, item.number);
          break;
        case kCredValueBinding:
          PutLe16(&rec, item.moduleId);
          // Two zero bytes fill the gap between the 16-bit module id and the 32-bit repository id,
          // so a binding is 2 + 2 + 4 = 8 bytes, which kCredBindingBytes has to match.
          PutLe16(&rec, 0);
          PutLe32(&rec, item.reposId);
          break;
        default:
          break;
      }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(rec.data());
    // The checksum covers the header up to its own field and then the body, skipping the four CRC
    // bytes. The second call continues from the first result, so the order of the two matters.
    uint32_t crc = CredCrc32(0, bytes, kCredHeaderBytes - 4);
    crc = CredCrc32(crc, bytes + kCredHeaderBytes, rec.size() - kCredHeaderBytes);
    // The CRC is the last header field. Its offset 12 is the magic plus 2 + 2 + 4 bytes, which
    // holds for a four-byte magic; a longer header needs this index changed as well.
    for (int i = 0; i < 4; ++i) rec[12 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    // Growing *out first means that the append cannot throw, so *out gets either the whole record
    // or nothing.
    out->reserve(out->size() + rec.size());
    out->append(rec);
  } catch (const std::bad_alloc&) {
    WipeString(&rec);
    *error = "out of memory";
    return false;
  }
  WipeString(&rec);
  return true;
}

// Builds a credential in memory by packing the record and running it through the same unpacker
// that reads files, so both sources obey the same checks. Returns null with *error set on failure;
// otherwise the caller owns the result and releases it with QSecFreeCredential.
QSecCredential* NewCredential(const CredRecord& record, uint32_t flags, std::string* error) {
  std::string packed;
  if (!PackCredential(record, &packed, error)) return nullptr;
  MemorySource mem{reinterpret_cast<const unsigned char*>(packed.data()), packed.size(), 0};
  QSecCredSource source;
  InitSource(&source, &mem, MemoryReader);
  QSecCredential* cred = nullptr;
  CredError e;
  CredResult r = UnpackCredential(&source, flags, &cred, &e);
  // Done before the result is looked at, so the packed secret is overwritten on success and on
  // failure alike.
  WipeString(&packed);
  if (r != kCredOk) {
    *error = e.message;
    return nullptr;
  }
  return cred;
}

// Packs first, so a record that cannot be written never creates or touches the file. Then it
// opens, checks, locks, checks again, verifies the existing records and only then writes at the
// end.
bool AppendCredentialFile(const std::string& path, const CredRecord& record, std::string* error) {
  std::string packed;
  if (!PackCredential(record, &packed, error)) {
    *error = path + ": " + *error;
    return false;
  }
  // Its destructor runs on every return below, wiping the packed secret and closing the
  // descriptor. It points at packed, which must therefore stay declared before it so as to be
  // destroyed after it.
  struct Cleanup {
    std::string* packed;
    int fd = -1;
    ~Cleanup() {
      WipeString(packed);
      if (fd >= 0) close(fd);  // also drops the flock
    }
  } cleanup{&packed};

  // O_NOFOLLOW: secrets never go through a link someone else may have planted. O_NONBLOCK: a
  // FIFO or a device at the path is refused below instead of being waited on.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    *error = OpenError(path);
    return false;
  }
  cleanup.fd = fd;
  // Checked before the lock too, so that nothing but a regular file is ever waited on.
  if (!CheckCredentialFileSafe(fd, path.c_str(), error)) return false;
  if (!ClearNonBlocking(fd)) {
    *error = Errno("cannot set up", path);
    return false;
  }
  // flock is advisory: it makes appends through this method wait for one another, but does not
  // stop a program that writes without taking the lock.
  if (flock(fd, LOCK_EX) != 0) {
    *error = Errno("cannot lock", path);
    return false;
  }
  // Again under the lock: the file may have changed while the lock was awaited.
  if (!CheckCredentialFileSafe(fd, path.c_str(), error)) return false;
  struct stat st;
  // Taken under the lock. This size serves both the limit check and as the length to cut back to
  // when a write fails.
  if (fstat(fd, &st) != 0) {
    *error = Errno("cannot stat", path);
    return false;
  }
  // The existing records must all be whole: behind a corrupt one the new record could never be
  // found, and an append must not bury the damage.
  QSecCredSource source;
  InitSource(&source, reinterpret_cast<void*>(static_cast<intptr_t>(fd)), FdReader);
  for (;;) {
    QSecCredential* cred = nullptr;
    CredError e;
    CredResult r =
        UnpackCredential(&source, kCredUnpackOmitSecrets | kCredUnpackNoRepository, &cred, &e);
    if (r == kCredEnd) break;
    if (r != kCredOk) {
      *error = RecordError(path, e) + "; not appending behind it";
      return false;
    }
    // The credential was only unpacked to prove that the record is whole, so it is released at
    // once.
    QSecFreeCredential(cred);
  }
  off_t oldSize = st.st_size;
  if (static_cast<uint64_t>(oldSize) + packed.size() > kCredMaxFileBytes) {
    *error = path + ": the file would grow past the limit of " + std::to_string(kCredMaxFileBytes) +
             " bytes";
    return false;
  }
  // The check above read through this same descriptor and moved its position, so the end is sought
  // explicitly instead of relying on where the last read stopped.
  if (lseek(fd, 0, SEEK_END) < 0) {
    *error = Errno("cannot seek", path);
    return false;
  }
  size_t done = 0;
  // write may accept only part of the data, so it is repeated from the first byte not yet taken.
  while (done < packed.size()) {
    ssize_t n = write(fd, packed.data() + done, packed.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = Errno("cannot write", path);
      // Removes the part already written, so no half record stays behind. With 100 bytes before
      // and 40 of 60 written, the file goes back from 140 to 100.
      if (ftruncate(fd, oldSize) != 0) *error += " (and cannot cut it back)";
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) {
    *error = Errno("cannot flush", path);
    return false;
  }
  return true;
}

// Checks the open descriptor, so the answer holds for the very file that will be read or written
// even if the path is renamed meanwhile. The path is used only in messages and may be null, as may
// why.
bool CheckCredentialFileSafe(int fd, const char* path, std::string* why) {
  std::string name = path != nullptr ? path : "credential file";
  std::string local;
  if (why == nullptr) why = &local;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = Errno("cannot stat", name);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = name + ": not a regular file (" + KindOf(st.st_mode) + "); credentials are only read " +
           "from or written to a regular file";
    return false;
  }
  // The effective user id counts, so even a process running as root is refused a file that belongs
  // to someone else.
  uid_t me = geteuid();
  if (st.st_uid != me) {
    *why = name + ": owned by another user (uid " + std::to_string(st.st_uid) +
           "); credentials are only kept in one's own file (uid " + std::to_string(me) + ")";
    return false;
  }
  // Any permission bit for group or others is refused: 0640 & 077 is 040, while 0600 and 0700 give
  // 0. The message says "readable by" when a read bit is among them, as in 0640, and "open to"
  // otherwise, as in 0620.
  if ((st.st_mode & 077) != 0) {
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *why = name + ((st.st_mode & 044) != 0 ? ": readable by" : ": open to") +
           " group or others (mode " + mode + "); chmod 600 " + name;
    return false;
  }
  return true;
}

// Returns a descriptor that the caller must close, or -1 with *error set; error may be null.
int OpenCredentialFileFd(const std::string& path, std::string* error) {
  std::string local;
  if (error == nullptr) error = &local;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = OpenError(path);
    return -1;
  }
  if (!CheckCredentialFileSafe(fd, path.c_str(), error)) {
    close(fd);
    return -1;
  }
  // A regular file never blocks a read anyway; cleared so that the descriptor behaves as any
  // other once handed out.
  if (!ClearNonBlocking(fd)) {
    *error = Errno("cannot set up", path);
    close(fd);
    return -1;
  }
  return fd;
}

FILE* OpenCredentialFile(const std::string& path, std::string* error) {
  std::string local;
  if (error == nullptr) error = &local;
  int fd = OpenCredentialFileFd(path, error);
  if (fd < 0) return nullptr;
  // On success the stream takes over the descriptor, and fclose closes both. On failure the
  // descriptor is still ours and is closed below.
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    *error = Errno("cannot open", path);
    close(fd);
  }
  return f;
}

// Fills *out with one summary per record, in file order. When a record cannot be read it returns
// false, and the summaries of the records before it stay in *out.
bool ListCredentialFile(const std::string& path, std::vector<CredSummary>* out,
                        std::string* error) {
  out->clear();
  FILE* f = OpenCredentialFile(path, error);
  if (f == nullptr) return false;
  QSecCredSource source;
  InitCredSource(&source, f);
  bool ok = true;
  for (;;) {
    QSecCredential* cred = nullptr;
    CredError e;
    // Read before unpacking, which moves the source on, so that it is the position where this
    // record starts.
    uint32_t offset = CredSourceStateOf(&source).offset;
    CredResult r =
        UnpackCredential(&source, kCredUnpackOmitSecrets | kCredUnpackNoRepository, &cred, &e);
    if (r == kCredEnd) break;
    if (r != kCredOk) {
      *error = RecordError(path, e);
      ok = false;
      break;
    }
    CredSummary s;
    s.index = static_cast<uint32_t>(out->size() + 1);
    s.offset = offset;
    s.itemCount = cred->count;
    for (int32_t i = 0; i < cred->count; ++i) {
      const QSecCredItem& item = cred->items[i];
      const char* text = static_cast<const char*>(item.value);
      // For a repeated user, domain or cookie flag the last item wins, while for bindings the
      // first one with a value does.
      switch (item.type) {
        case kCredItemUser:
          // Set even when the item has no text, so a listing shows an empty "user=" for such an
          // item and "user=-" when there is none.
          s.user = text != nullptr ? text : "";
          break;
        case kCredItemDomain:
          s.domain = text != nullptr ? text : "";
          break;
        case kCredItemPassword:
          // Judged by the presence of the item alone, since secrets are left out of this
          // unpacking.
          s.hasPassword = true;
          break;
        case kCredItemBinding:
          if (!s.hasBinding && item.value != nullptr) {
            const auto* b = static_cast<const QSecModuleBinding*>(item.value);
            s.hasBinding = true;
            s.moduleId = b->moduleId;
            s.reposId = b->reposId;
          }
          break;
        case kCredItemCookieFlag:
          // The number is held in the pointer's own bits, not behind it, so the value must not be
          // dereferenced.
          s.cookieSupply = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(item.value));
          break;
        case kCredItemNamed:
          // The comparison is case-sensitive: an item named "cookie" is counted among the others.
          if (item.name != nullptr && strcmp(item.name, "Cookie") == 0) {
            s.hasCookieText = true;
          } else {
            ++s.otherItems;
          }
          break;
        default:
          ++s.otherItems;
          break;
      }
    }
    // The summary holds its own copies of the texts by now, so the credential can go. Failures in
    // this loop break instead of returning, so that the file is closed below.
    QSecFreeCredential(cred);
    try {
      out->push_back(std::move(s));
    } catch (const std::bad_alloc&) {
      *error = path + ": out of memory";
      ok = false;
      break;
    }
  }
  fclose(f);
  return ok;
}

// Gives one line with no secret in it, for example "#1 user=bob domain=- password=set module=3
// repos=7 cookie-supply=- cookie=-". Other items are mentioned only when there are some.
std::string DescribeCredential(const CredSummary& s) {
  std::string line = "#" + std::to_string(s.index);
  line += " user=" + (s.user ? Printable(*s.user) : std::string("-"));
  line += " domain=" + (s.domain ? Printable(*s.domain) : std::string("-"));
  line += s.hasPassword ? " password=set" : " password=-";
  if (s.hasBinding) {
    line += " module=" + std::to_string(s.moduleId) + " repos=" + std::to_string(s.reposId);
  } else {
    line += " binding=-";
  }
  line += " cookie-supply=" + (s.cookieSupply ? std::to_string(*s.cookieSupply) : "-");
  line += s.hasCookieText ? " cookie=set" : " cookie=-";
  if (s.otherItems > 0) line += " other-items=" + std::to_string(s.otherItems);
  return line;
}

int CredFileReader(void* source, unsigned char* buf, int n) {
  if (source == nullptr || buf == nullptr || n < 0) return -1;
  FILE* f = static_cast<FILE*>(static_cast<QSecCredSource*>(source)->readerContext);
  if (f == nullptr) return -1;
  if (n == 0) return 0;
  return fread(buf, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n) ? 0 : 1;
}

void InitCredSource(QSecCredSource* source, FILE* file) {
  InitSource(source, file, CredFileReader);
}

// Overwrites the text before emptying the string, because clear alone leaves the bytes in the
// buffer. The writes go through a volatile pointer since a compiler may otherwise drop stores that
// nothing reads again. Null and empty strings are accepted.
void WipeString(std::string* s) {
  if (s == nullptr) return;
  volatile char* p = s->empty() ? nullptr : &(*s)[0];
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
  s->clear();
}

}  // namespace sechttp::hostrt
