// The credential unpacker: reads one packed record through the source's reader, checks it
// completely, and only then builds the credential, so that no half-built credential, no
// out-of-range read and no allocation larger than the limits can come from a bad file.
//
// Order of checks for one record: the first byte (none left is the clean end of the source),
// the rest of the header, magic, version, the limits on item count and body length, the file
// bound, then the body and its CRC, then every item (kind against type, lengths, no NUL byte in
// a text) in a first pass that also sizes the result. A second pass fills one allocation:
//
//   [BlockHeader][QSecCredential][QSecCredItem x count][QSecModuleBinding x bindings][texts]
//
// so that QSecFreeCredential can wipe every secret with one pass over the block.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "host/host_http.h"
#include "host/host_services.h"
#include "hostrt/cred_format.h"
#include "hostrt/repos_registry.h"
#include "qos/qos_heap.h"

namespace sechttp::hostrt {
namespace {

// Marks a block made by this unpacker; wiped with the block, so a second release is refused.
constexpr uint64_t kBlockMagic = 0x51435244424C4B31ull;  // "QCRDBLK1"

struct BlockHeader {
  uint64_t magic;
  uint64_t size;  // bytes of the whole block, header included
};
static_assert(sizeof(BlockHeader) % alignof(void*) == 0, "credential must stay pointer aligned");

constexpr size_t AlignUp(size_t n) { return (n + alignof(void*) - 1) & ~(alignof(void*) - 1); }

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void Wipe(void* p, size_t n) {
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

CredSourceState LoadState(const QSecCredSource* source) {
  CredSourceState s;
  s.offset = Le32(source->reserved);
  s.records = Le32(source->reserved + 4);
  s.failed = Le32(source->reserved + 8);
  return s;
}

void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

void StoreState(QSecCredSource* source, const CredSourceState& s) {
  Put32(source->reserved, s.offset);
  Put32(source->reserved + 4, s.records);
  Put32(source->reserved + 8, s.failed);
}

}  // namespace

// The module reads these types' values as the kind says, so any other kind there would make it
// misread memory.
bool CredKindFitsType(int32_t type, uint8_t kind) {
  if (kind == kCredValueNone) return true;
  switch (type) {
    case kCredItemUser:
    case kCredItemPassword:
    case kCredItemDomain:
    case kCredItemNamed:
      return kind == kCredValueText;
    case kCredItemBinding:
      return kind == kCredValueBinding;
    case kCredItemCookieFlag:
      return kind == kCredValueNumber;
    default:
      // Only a type-4 item may carry a binding record; other types may carry texts or numbers.
      return kind != kCredValueBinding;
  }
}

namespace {

// Under kCredUnpackOmitSecrets only these texts are kept: a listing shows who and where, never
// a password, a cookie text or a host item whose meaning it does not know.
bool KeepsText(int32_t type, uint32_t flags) {
  if ((flags & kCredUnpackOmitSecrets) == 0) return true;
  return type == kCredItemUser || type == kCredItemDomain;
}

class Unpacker {
 public:
  Unpacker(QSecCredSource* source, uint32_t flags, CredError* error)
      : source_(source), flags_(flags), error_(error) {}
  ~Unpacker() { ReleaseBody(); }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  CredResult Run(QSecCredential** out);

 private:
  // 0 all read, 1 short, anything else a reader failure.
  int Read(unsigned char* buf, uint32_t n) {
    return source_->reader(source_, buf, static_cast<int>(n));
  }
  CredResult Fail(CredResult code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  CredResult CheckItems(uint32_t* textBytes, uint32_t* bindings);
  CredResult Build(uint32_t textBytes, uint32_t bindings, QSecCredential** out);
  void ReleaseBody() {
    if (body_ != nullptr) {
      Wipe(body_, bodyLen_);
      QosHeapFree(nullptr, body_);
      body_ = nullptr;
    }
  }

  QSecCredSource* source_;
  uint32_t flags_;
  CredError* error_;
  CredSourceState state_{};
  unsigned char header_[kCredHeaderBytes] = {};
  uint16_t count_ = 0;
  uint32_t bodyLen_ = 0;
  unsigned char* body_ = nullptr;  // owned; holds secrets until released
};

CredResult Unpacker::Fail(CredResult code, const char* format, ...) {
  error_->code = code;
  error_->record = state_.records + 1;
  error_->offset = state_.offset;
  va_list args;
  va_start(args, format);
  vsnprintf(error_->message, sizeof error_->message, format, args);
  va_end(args);
  return code;
}

CredResult Unpacker::Run(QSecCredential** out) {
  state_ = LoadState(source_);
  if (state_.failed != 0) {
    // The reader is somewhere inside a bad record; nothing after it can be trusted.
    return Fail(static_cast<CredResult>(-static_cast<int32_t>(state_.failed)),
                "an earlier record of this source was refused");
  }
  int rc = Read(header_, 1);
  if (rc == 1) return kCredEnd;
  if (rc != 0) return Fail(kCredReaderFailed, "the reader failed (answer %d)", rc);
  rc = Read(header_ + 1, kCredHeaderBytes - 1);
  if (rc == 1) return Fail(kCredTruncated, "the source ends inside the record header");
  if (rc != 0) return Fail(kCredReaderFailed, "the reader failed (answer %d)", rc);

  if (memcmp(header_, kCredMagic, sizeof kCredMagic) != 0) {
    return Fail(kCredCorrupt, "not a credential record (bad magic)");
  }
  uint16_t version = Le16(header_ + 4);
  if (version != kCredFormatVersion) {
    return Fail(kCredUnsupported, "record version %u is not supported (this reader reads %u)",
                version, kCredFormatVersion);
  }
  count_ = Le16(header_ + 6);
  bodyLen_ = Le32(header_ + 8);
  if (count_ > kCredMaxItems) {
    return Fail(kCredTooLarge, "%u items, more than the limit of %u", count_, kCredMaxItems);
  }
  if (bodyLen_ > kCredMaxBodyBytes) {
    return Fail(kCredTooLarge, "body of %u bytes, more than the limit of %u", bodyLen_,
                kCredMaxBodyBytes);
  }
  uint64_t end = uint64_t{state_.offset} + kCredHeaderBytes + bodyLen_;
  if (end > kCredMaxFileBytes) {
    return Fail(kCredTooLarge, "the source goes past the limit of %u bytes", kCredMaxFileBytes);
  }
  if (bodyLen_ < uint64_t{count_} * kCredItemHeaderBytes) {
    return Fail(kCredCorrupt, "body of %u bytes cannot hold %u items", bodyLen_, count_);
  }
  if (bodyLen_ > 0) {
    body_ = static_cast<unsigned char*>(QosHeapAlloc(nullptr, static_cast<int>(bodyLen_)));
    if (body_ == nullptr) return Fail(kCredNoMemory, "no memory for a body of %u bytes", bodyLen_);
    rc = Read(body_, bodyLen_);
    if (rc == 1) {
      return Fail(kCredTruncated, "the source ends inside the record body (%u bytes announced)",
                  bodyLen_);
    }
    if (rc != 0) return Fail(kCredReaderFailed, "the reader failed (answer %d)", rc);
  }
  uint32_t crc = CredCrc32(0, header_, kCredHeaderBytes - 4);
  crc = CredCrc32(crc, body_, bodyLen_);
  if (crc != Le32(header_ + 12)) return Fail(kCredCorrupt, "checksum mismatch");

  uint32_t textBytes = 0;
  uint32_t bindings = 0;
  CredResult r = CheckItems(&textBytes, &bindings);
  if (r != kCredOk) return r;
  r = Build(textBytes, bindings, out);
  if (r != kCredOk) return r;
  state_.offset = static_cast<uint32_t>(end);
  state_.records++;
  StoreState(source_, state_);
  return kCredOk;
}

CredResult Unpacker::CheckItems(uint32_t* textBytes, uint32_t* bindings) {
  uint32_t pos = 0;
  uint64_t texts = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    if (bodyLen_ - pos < kCredItemHeaderBytes) {
      return Fail(kCredCorrupt, "item %u: header past the end of the body", i + 1);
    }
    const unsigned char* h = body_ + pos;
    int32_t type = static_cast<int32_t>(Le32(h));
    uint8_t kind = h[4];
    uint8_t itemFlags = h[5];
    uint32_t nameLen = Le16(h + 6);
    uint32_t valueLen = Le32(h + 8);
    pos += kCredItemHeaderBytes;
    if ((itemFlags & ~kCredItemHasName) != 0) {
      return Fail(kCredCorrupt, "item %u: unknown flags 0x%02x", i + 1, itemFlags);
    }
    if (kind > kCredValueBinding)
      return Fail(kCredCorrupt, "item %u: unknown kind %u", i + 1, kind);
    if (!CredKindFitsType(type, kind)) {
      return Fail(kCredCorrupt, "item %u: type %d cannot have value kind %u", i + 1, type, kind);
    }
    bool hasName = (itemFlags & kCredItemHasName) != 0;
    if (!hasName && nameLen != 0) {
      return Fail(kCredCorrupt, "item %u: name length without a name", i + 1);
    }
    if (nameLen > kCredMaxNameBytes) {
      return Fail(kCredTooLarge, "item %u: name of %u bytes, more than the limit of %u", i + 1,
                  nameLen, kCredMaxNameBytes);
    }
    uint32_t expected = 0;
    switch (kind) {
      case kCredValueNone:
        expected = 0;
        break;
      case kCredValueNumber:
        expected = kCredNumberBytes;
        break;
      case kCredValueBinding:
        expected = kCredBindingBytes;
        break;
      case kCredValueText:
        if (valueLen > kCredMaxTextBytes) {
          return Fail(kCredTooLarge, "item %u: text of %u bytes, more than the limit of %u", i + 1,
                      valueLen, kCredMaxTextBytes);
        }
        expected = valueLen;
        break;
    }
    if (valueLen != expected) {
      return Fail(kCredCorrupt, "item %u: value of %u bytes where %u are due", i + 1, valueLen,
                  expected);
    }
    if (uint64_t{bodyLen_} - pos < uint64_t{nameLen} + valueLen) {
      return Fail(kCredCorrupt, "item %u: name and value past the end of the body", i + 1);
    }
    // Texts reach the module as NUL-terminated strings: a NUL inside would silently cut a
    // password or a cookie text short.
    if (memchr(body_ + pos, 0, nameLen) != nullptr) {
      return Fail(kCredCorrupt, "item %u: NUL byte in the name", i + 1);
    }
    if (hasName) texts += nameLen + 1;
    pos += nameLen;
    if (kind == kCredValueText) {
      if (memchr(body_ + pos, 0, valueLen) != nullptr) {
        return Fail(kCredCorrupt, "item %u: NUL byte in the text", i + 1);
      }
      if (KeepsText(type, flags_)) texts += valueLen + 1;
    }
    if (kind == kCredValueBinding) {
      if (Le16(body_ + pos + 2) != 0) {
        return Fail(kCredCorrupt, "item %u: reserved binding bytes not zero", i + 1);
      }
      ++*bindings;
    }
    pos += valueLen;
  }
  if (pos != bodyLen_) {
    return Fail(kCredCorrupt, "%u bytes after the last item", bodyLen_ - pos);
  }
  *textBytes = static_cast<uint32_t>(texts);  // at most bodyLen_ plus two per item
  return kCredOk;
}

CredResult Unpacker::Build(uint32_t textBytes, uint32_t bindings, QSecCredential** out) {
  const size_t credAt = sizeof(BlockHeader);
  const size_t itemsAt = credAt + AlignUp(sizeof(QSecCredential));
  const size_t bindingsAt = itemsAt + AlignUp(size_t{count_} * sizeof(QSecCredItem));
  const size_t textsAt = bindingsAt + AlignUp(size_t{bindings} * sizeof(QSecModuleBinding));
  const size_t total = textsAt + textBytes;
  // Bounded by the limits: at most about kCredMaxBodyBytes plus a few KiB of records.
  auto* block = static_cast<unsigned char*>(QosHeapAlloc(nullptr, static_cast<int>(total)));
  if (block == nullptr)
    return Fail(kCredNoMemory, "no memory for a credential of %zu bytes", total);

  auto* header = reinterpret_cast<BlockHeader*>(block);
  header->magic = kBlockMagic;
  header->size = total;
  auto* cred = reinterpret_cast<QSecCredential*>(block + credAt);
  auto* items = reinterpret_cast<QSecCredItem*>(block + itemsAt);
  auto* binding = reinterpret_cast<QSecModuleBinding*>(block + bindingsAt);
  auto* text = reinterpret_cast<char*>(block + textsAt);
  cred->count = count_;
  cred->items = count_ > 0 ? items : nullptr;

  uint32_t pos = 0;
  for (uint32_t i = 0; i < count_; ++i) {
    const unsigned char* h = body_ + pos;
    QSecCredItem& item = items[i];
    item.type = static_cast<int32_t>(Le32(h));
    uint8_t kind = h[4];
    uint32_t nameLen = Le16(h + 6);
    uint32_t valueLen = Le32(h + 8);
    pos += kCredItemHeaderBytes;
    if ((h[5] & kCredItemHasName) != 0) {
      memcpy(text, body_ + pos, nameLen);
      text[nameLen] = '\0';
      item.name = text;
      text += nameLen + 1;
    }
    pos += nameLen;
    const unsigned char* v = body_ + pos;
    switch (kind) {
      case kCredValueText:
        if (KeepsText(item.type, flags_)) {
          memcpy(text, v, valueLen);
          text[valueLen] = '\0';
          item.value = text;
          text += valueLen + 1;
        }
        break;
      case kCredValueNumber:
        item.value = reinterpret_cast<void*>(static_cast<uintptr_t>(Le32(v)));
        break;
      case kCredValueBinding:
        binding->moduleId = Le16(v);
        binding->reposId = Le32(v + 4);
        if ((flags_ & kCredUnpackNoRepository) == 0) {
          binding->reposData = QHostReposLookup(binding->reposId);
        }
        item.value = binding++;
        break;
      default:
        break;
    }
    pos += valueLen;
  }
  *out = cred;
  return kCredOk;
}

void LogFailure(const CredError& e) {
  if (gDiagInfo.logLevel < 1) return;
  QDiagLock();
  const char* text = e.record == 0
                         ? diagLogPrintf("credential source refused: %s", e.message)
                         : diagLogPrintf("credential source: record %u at byte %u refused: %s",
                                         e.record, e.offset, e.message);
  QDiagLogEx(4, 1, kUnitCred, __LINE__, text);
  QDiagUnlock();
}

}  // namespace

CredSourceState CredSourceStateOf(const QSecCredSource* source) { return LoadState(source); }

uint32_t CredCrc32(uint32_t crc, const unsigned char* data, size_t n) {
  static const auto table = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t.v[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

CredResult UnpackCredential(QSecCredSource* source, uint32_t flags, QSecCredential** credential,
                            CredError* error) {
  CredError scratch;
  if (error == nullptr) error = &scratch;
  *error = CredError{};
  if (credential != nullptr) *credential = nullptr;
  if (source == nullptr || credential == nullptr || source->reader == nullptr) {
    error->code = kCredBadArgument;
    snprintf(error->message, sizeof error->message, "null source, reader or result");
    return kCredBadArgument;
  }
  if (source->version != kCredSourceVersion ||
      (source->size != kCredSourceSize32 && source->size != sizeof(QSecCredSource))) {
    error->code = kCredBadArgument;
    snprintf(error->message, sizeof error->message,
             "source record of size %u and version 0x%04x is not one this unpacker reads",
             source->size, source->version);
    return kCredBadArgument;
  }
  Unpacker unpacker(source, flags, error);
  CredResult r = unpacker.Run(credential);
  if (r != kCredOk && r != kCredEnd) {
    // The reader stopped somewhere inside the bad record: later calls must not resume there.
    CredSourceState s = LoadState(source);
    if (s.failed == 0) {
      s.failed = static_cast<uint32_t>(-static_cast<int32_t>(r));
      StoreState(source, s);
    }
  }
  return r;
}

}  // namespace sechttp::hostrt

using sechttp::hostrt::CredError;
using sechttp::hostrt::CredResult;

extern "C" int16_t QSecUnpackCredential(QSecCredSource* source, QSecCredential** credential,
                                        uint32_t flags) {
  CredError error;
  bool failedBefore = source != nullptr && sechttp::hostrt::LoadState(source).failed != 0;
  CredResult r = sechttp::hostrt::UnpackCredential(source, flags, credential, &error);
  // One line per bad source: the first refusal names the record and the reason; calls after it
  // answer the same code quietly.
  if (r != sechttp::hostrt::kCredOk && r != sechttp::hostrt::kCredEnd && !failedBefore) {
    sechttp::hostrt::LogFailure(error);
  }
  return r;
}

extern "C" int16_t QSecFreeCredential(QSecCredential* credential) {
  using sechttp::hostrt::BlockHeader;
  if (credential == nullptr) return sechttp::hostrt::kCredBadArgument;
  auto* block = reinterpret_cast<unsigned char*>(credential) - sizeof(BlockHeader);
  auto* header = reinterpret_cast<BlockHeader*>(block);
  if (header->magic != sechttp::hostrt::kBlockMagic) return sechttp::hostrt::kCredBadArgument;
  sechttp::hostrt::Wipe(block, header->size);
  QosHeapFree(nullptr, block);
  return 0;
}
