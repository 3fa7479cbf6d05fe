#include "front/cred_rd.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "front/front_messages.h"
#include "host/host_http.h"

namespace {

// The first type-4 item's binding, or null. Only the first binding item counts for matching.
const QSecModuleBinding* FirstBinding(const QSecCredential* cred) {
  if (cred == nullptr || cred->items == nullptr) return nullptr;
  for (int32_t i = 0; i < cred->count; ++i) {
    if (cred->items[i].type == kCredItemBinding) {
      return static_cast<const QSecModuleBinding*>(cred->items[i].value);
    }
  }
  return nullptr;
}

bool Matches(const QSecCredential* cred, uint16_t moduleId, uint32_t reposId, uint32_t flags) {
  if (moduleId == 0 && reposId == 0 && flags == 0) return true;
  const QSecModuleBinding* binding = FirstBinding(cred);
  if (binding == nullptr) return false;
  if (moduleId != 0 && binding->moduleId != moduleId) return false;
  if (reposId != 0 && binding->reposId != reposId) return false;
  return true;
}

// strerror_r comes in two forms (GNU: answers the text; XSI: fills the buffer, answers 0).
[[maybe_unused]] const char* ErrorText(const char* gnu, const char* /*buf*/) { return gnu; }
[[maybe_unused]] const char* ErrorText(int xsi, const char* buf) {
  return xsi == 0 ? buf : "unknown error";
}

void ReportErrno(const char* path, const char* what, int err) {
  char buf[128] = "";
  const char* text = ErrorText(strerror_r(err, buf, sizeof buf), buf);
  sechttp::ReportFrontF(sechttp::FrontMessage::kCredentialFileRefused, __LINE__, "%s: %s: %s", path,
                        what, text);
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

// Opens the credential file for reading, or reports at level 1 why it is not read (the path
// first, then what is wrong, in the words the host runtime's writer and readers use) and answers
// null. A file may hold credentials when it is reached without a symbolic link, is a regular
// file, belongs to the process's effective user and grants nothing to group or others; all but
// the first are checked on the open descriptor, so what is checked is what is read.
// O_NONBLOCK: a FIFO or a device at the path answers at once instead of waiting for a writer,
// and is then refused.
FILE* OpenCredentialFile(const char* path) {
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A final symbolic link answers ELOOP (Linux) or EMLINK (the BSDs); lstat tells it from a
    // loop inside the path. Secrets are never read through a link someone may have planted.
    int err = errno;
    struct stat link;
    if ((err == ELOOP || err == EMLINK) && lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      sechttp::ReportFrontF(
          sechttp::FrontMessage::kCredentialFileRefused, __LINE__,
          "%s: cannot open a symbolic link: credentials are never read or written "
          "through a link",
          path);
    } else {
      ReportErrno(path, "cannot open", err);
    }
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    ReportErrno(path, "cannot stat", errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    sechttp::ReportFrontF(
        sechttp::FrontMessage::kCredentialFileRefused, __LINE__,
        "%s: not a regular file (%s); credentials are only read from or written to a "
        "regular file",
        path, KindOf(st.st_mode));
    close(fd);
    return nullptr;
  }
  // The rule every writer and reader of credential files keeps: the process's own user's file,
  // closed to everyone else (it holds passwords in the clear).
  uid_t me = geteuid();
  if (st.st_uid != me) {
    sechttp::ReportFrontF(
        sechttp::FrontMessage::kCredentialFileRefused, __LINE__,
        "%s: owned by another user (uid %lu); credentials are only kept in one's own "
        "file (uid %lu)",
        path, static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(me));
    close(fd);
    return nullptr;
  }
  if ((st.st_mode & 077) != 0) {
    sechttp::ReportFrontF(sechttp::FrontMessage::kCredentialFileRefused, __LINE__,
                          "%s: %s group or others (mode %04o); chmod 600 %s", path,
                          (st.st_mode & 044) != 0 ? "readable by" : "open to",
                          static_cast<unsigned>(st.st_mode & 07777), path);
    close(fd);
    return nullptr;
  }
  // A regular file never blocks a read anyway; cleared so that the stream behaves as any other.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ReportErrno(path, "cannot set up", errno);
    close(fd);
    return nullptr;
  }
  FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    ReportErrno(path, "cannot open", errno);
    close(fd);
  }
  return file;
}

}  // namespace

int cred_reader(void* source, unsigned char* buf, int n) noexcept {
  if (source == nullptr || buf == nullptr || n < 0) return -1;
  FILE* file = static_cast<FILE*>(static_cast<QSecCredSource*>(source)->readerContext);
  if (file == nullptr) return -1;
  if (n == 0) return 0;
  size_t got = fread(buf, 1, static_cast<size_t>(n), file);
  return got == static_cast<size_t>(n) ? 0 : 1;
}

QSecCredential* GetCredential(const char* filePath, uint16_t moduleId, uint32_t reposId,
                              uint32_t flags) noexcept {
  if (filePath == nullptr) return nullptr;
  FILE* file = OpenCredentialFile(filePath);
  if (file == nullptr) return nullptr;

  QSecCredSource source;
  memset(&source, 0, sizeof source);
  source.size = sizeof source;
  source.version = kCredSourceVersion;
  source.readerContext = file;
  source.reader = cred_reader;

  QSecCredential* found = nullptr;
  for (;;) {
    QSecCredential* cred = nullptr;
    if (QSecUnpackCredential(&source, &cred, flags) != 0 || cred == nullptr) break;
    if (Matches(cred, moduleId, reposId, flags)) {
      found = cred;
      break;
    }
    if (QSecFreeCredential(cred) != 0) break;
  }
  fclose(file);
  return found;
}
