#include "front/cred_rd.h"

#include <stdio.h>
#include <string.h>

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

}  // namespace

int cred_reader(void* source, unsigned char* buf, int n) noexcept {
  if (source == nullptr || buf == nullptr || n < 0) return -1;
  FILE* file = static_cast<FILE*>(static_cast<QSecCredSource*>(source)->readerContext);
  if (file == nullptr) return -1;
  if (n == 0) return 0;
  size_t got = fread(buf, 1, static_cast<size_t>(n), file);
  return got == static_cast<size_t>(n) ? 0 : 1;
}

QSecCredential* GetCredential(char* filePath, uint16_t moduleId, uint32_t reposId,
                              uint32_t flags) noexcept {
  if (filePath == nullptr) return nullptr;
  // "e": the descriptor is not inherited by programs the host process starts.
  FILE* file = fopen(filePath, "rbe");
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
