// Fuzz target for the credential unpacker: the input is a credential file, after a first byte
// whose bit 0 asks for every record's checksum to be made right first (else the fuzzer would
// hardly get past the checksum into the item checks). Every record is unpacked in turn, once as
// authentication reads it and once as a listing does (secrets left out, no repository look-up).
// Besides memory errors and leaks it checks what the module relies on: the reader is never asked
// past the data, an item's text is NUL-terminated inside the credential, a binding value is a whole
// binding record, a listing never sees a password or a "Cookie" text, and after the first refusal
// the source stays refused.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "host/host_abi.h"
#include "host/host_http.h"
#include "hostrt/cred_format.h"
#include "hostrt/diag_control.h"

namespace {

// Larger inputs only exercise the size limits, which the unit tests cover at n and n+1.
constexpr size_t kMaxInput = 256 * 1024;
// A file cannot hold more records than this many bytes allow (16-byte headers).
constexpr int kMaxRecords = static_cast<int>(kMaxInput / sechttp::hostrt::kCredHeaderBytes) + 1;

void Check(bool ok) {
  if (!ok) abort();
}

struct Source {
  QSecCredSource rec;  // first member: the unpacker hands the reader this record's address
  const uint8_t* data;
  size_t size;
  size_t pos;
};

int Reader(void* source, unsigned char* buf, int n) {
  if (source == nullptr || buf == nullptr || n < 0) return -1;
  auto* s = static_cast<Source*>(source);
  if (n == 0) return 0;
  const size_t left = s->size - s->pos;
  const size_t take = static_cast<size_t>(n) < left ? static_cast<size_t>(n) : left;
  if (take > 0) memcpy(buf, s->data + s->pos, take);  // an empty file has no data pointer
  s->pos += take;
  return take == static_cast<size_t>(n) ? 0 : 1;
}

void Walk(const QSecCredential* cred, uint32_t flags) {
  Check(cred->count >= 0 && cred->count <= static_cast<int32_t>(sechttp::hostrt::kCredMaxItems));
  Check(cred->count == 0 || cred->items != nullptr);
  for (int32_t i = 0; i < cred->count; ++i) {
    const QSecCredItem& item = cred->items[i];
    if (item.name != nullptr) Check(strlen(item.name) <= sechttp::hostrt::kCredMaxNameBytes);
    switch (item.type) {
      case kCredItemUser:
      case kCredItemPassword:
      case kCredItemDomain:
      case kCredItemNamed:
        if (item.value != nullptr) {
          Check(strlen(static_cast<const char*>(item.value)) <= sechttp::hostrt::kCredMaxTextBytes);
        }
        if ((flags & sechttp::hostrt::kCredUnpackOmitSecrets) != 0 &&
            (item.type == kCredItemPassword || item.type == kCredItemNamed)) {
          Check(item.value == nullptr);
        }
        break;
      case kCredItemBinding:
        if (item.value != nullptr) {
          const auto* b = static_cast<const QSecModuleBinding*>(item.value);
          volatile uint32_t sink = b->moduleId + b->reposId;
          (void)sink;
          if ((flags & sechttp::hostrt::kCredUnpackNoRepository) != 0) {
            Check(b->reposData == nullptr);
          }
        }
        break;
      default:
        break;
    }
  }
}

void UnpackAll(const uint8_t* data, size_t size, uint32_t flags) {
  Source s{};
  s.rec.size = sizeof(QSecCredSource);
  s.rec.version = kCredSourceVersion;
  s.rec.reader = &Reader;
  s.rec.readerContext = &s;
  s.data = data;
  s.size = size;
  for (int n = 0; n < kMaxRecords; ++n) {
    QSecCredential* cred = nullptr;
    const int16_t rc = QSecUnpackCredential(&s.rec, &cred, flags);
    Check(s.pos <= s.size);
    if (rc != 0) {
      Check(cred == nullptr);
      // A refused source stays refused, whatever follows the bad record.
      if (rc != sechttp::hostrt::kCredEnd) {
        QSecCredential* again = nullptr;
        Check(QSecUnpackCredential(&s.rec, &again, flags) == rc && again == nullptr);
      }
      return;
    }
    Check(cred != nullptr);
    Walk(cred, flags);
    Check(QSecFreeCredential(cred) == 0);
  }
  abort();  // more records than the data can hold
}

// Writes the right CRC into each record header that fits the data, walking the records by their
// announced body lengths (a body that runs past the end is summed as far as it goes).
void FixChecksums(uint8_t* data, size_t size) {
  using sechttp::hostrt::kCredHeaderBytes;
  size_t at = 0;
  while (size - at >= kCredHeaderBytes) {
    uint8_t* h = data + at;
    const uint32_t body = static_cast<uint32_t>(h[8]) | (static_cast<uint32_t>(h[9]) << 8) |
                          (static_cast<uint32_t>(h[10]) << 16) |
                          (static_cast<uint32_t>(h[11]) << 24);
    const size_t left = size - at - kCredHeaderBytes;
    const size_t have = body < left ? body : left;
    uint32_t crc = sechttp::hostrt::CredCrc32(0, h, kCredHeaderBytes - 4);
    crc = sechttp::hostrt::CredCrc32(crc, h + kCredHeaderBytes, have);
    for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<uint8_t>(crc >> (8 * i));
    if (body > left) return;
    at += kCredHeaderBytes + body;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refusals are logged; level 1 keeps that path exercised, the capture keeps it quiet.
  QDiagSetLevel(1);
  QDiagSetCapture([](void*, const QDiagEntry* e) { Check(strlen(e->formatted) > 0); }, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) != 0) FixChecksums(file.data(), file.size());
  UnpackAll(file.data(), file.size(), 0);
  UnpackAll(file.data(), file.size(),
            sechttp::hostrt::kCredUnpackOmitSecrets | sechttp::hostrt::kCredUnpackNoRepository);
  return 0;
}
