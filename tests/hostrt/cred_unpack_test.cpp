// QSecUnpackCredential / QSecFreeCredential: round trips, every refusal of a damaged or hostile
// record, the limits at n and n+1, the source state and the unpacker flags.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/host_http.h"
#include "hostrt/cred_file.h"
#include "hostrt/cred_format.h"
#include "hostrt/diag_control.h"
#include "hostrt/repos_registry.h"

namespace sechttp::hostrt {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed pack is
// reported, and the test goes on with whatever was written to out.
std::string Pack(const CredRecord& record) {
  std::string out, error;
  EXPECT_TRUE(PackCredential(record, &out, &error)) << error;
  return out;
}

// Overwrites two bytes in place, low byte first, so 0x1234 becomes 34 12. The string must already
// reach past at + 1, since indexing does not grow it.
void PutLe16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v & 0xFF);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

void PutLe32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The appending twin of PutLe16, for building a record from its start, where PutLe16 changes a
// field that is already there.
void AppendLe16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}

void AppendLe32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Recomputes the CRC of the record at `at` after a test changed its bytes, so that the check
// under test is the one that fires.
void Reseal(std::string* s, size_t at = 0) {
  const auto* b = reinterpret_cast<const unsigned char*>(s->data()) + at;
  // The body length sits in header bytes 8 to 11, low byte first. The top byte is widened to
  // uint32_t before its shift, because a value of 0x80 or more moved up by 24 would not fit a
  // signed int.
  uint32_t bodyLen = static_cast<uint32_t>(b[8] | (b[9] << 8) | (b[10] << 16)) |
                     (static_cast<uint32_t>(b[11]) << 24);
  // A whole header must be present at `at`, or this unsigned subtraction wraps around.
  size_t avail = s->size() - at - kCredHeaderBytes;
  // A changed length field may claim more body than the string holds; the smaller of the two keeps
  // the CRC from reading past the end.
  size_t n = bodyLen < avail ? bodyLen : avail;
  // The checksum runs over the header without its last four bytes, where the checksum itself is
  // stored, and then goes on over the body. The header is 16 bytes, so bytes 0 to 11 count and the
  // result goes to byte 12.
  uint32_t crc = CredCrc32(0, b, kCredHeaderBytes - 4);
  crc = CredCrc32(crc, b + kCredHeaderBytes, n);
  PutLe32(s, at + 12, crc);
}

// One raw item, laid out by hand, for records the writer refuses to make.
std::string RawItem(int32_t type, uint8_t kind, uint8_t flags, const std::string& name,
                    const std::string& value, int64_t nameLen = -1, int64_t valueLen = -1) {
  // The item header takes 12 bytes: type at 0, kind at 4, flags at 5, name length at 6 and value
  // length at 8, followed by the name and the value without terminators. A length argument of -1
  // stands for the real size of the string; zero or more is written as given, even if it disagrees
  // with the bytes.
  std::string s;
  AppendLe32(&s, static_cast<uint32_t>(type));
  s.push_back(static_cast<char>(kind));
  s.push_back(static_cast<char>(flags));
  AppendLe16(&s, static_cast<uint16_t>(nameLen >= 0 ? nameLen : name.size()));
  AppendLe32(&s, static_cast<uint32_t>(valueLen >= 0 ? valueLen : value.size()));
  s += name;
  s += value;
  return s;
}

// The count is written as passed and is not compared with the items in the body, so a caller can
// make the two disagree. The header is the magic (4 bytes), version (2), count (2), body length
// (4) and checksum (4).
std::string RawRecord(uint16_t count, const std::string& body) {
  std::string s(reinterpret_cast<const char*>(kCredMagic), 4);
  AppendLe16(&s, kCredFormatVersion);
  AppendLe16(&s, count);
  AppendLe32(&s, static_cast<uint32_t>(body.size()));
  // Holds the place of the checksum until Reseal fills it in, which has to come last because it
  // covers the fields and the body.
  AppendLe32(&s, 0);
  s += body;
  Reseal(&s);
  return s;
}

// A source over bytes in memory, read through the same FILE* reader as a credential file.
class Source {
 public:
  // The stream reads straight from the buffer of bytes_, so the member copy must exist before
  // fmemopen and must not change afterwards. fmemopen may refuse a size of zero, so an empty
  // source opens /dev/null, which is at its end at once.
  explicit Source(const std::string& bytes) : bytes_(bytes) {
    file_ = bytes_.empty() ? fopen("/dev/null", "rb") : fmemopen(&bytes_[0], bytes_.size(), "rb");
    InitCredSource(&source_, file_);
  }
  // The file is closed here, before the members are destroyed, so the stream never outlives the
  // buffer it reads.
  ~Source() {
    if (file_ != nullptr) fclose(file_);
  }
  // A copy would close the same FILE* twice, and its stream would still read the other object's
  // buffer.
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  QSecCredSource* get() { return &source_; }

  // Unpacks the next record; the credential is freed at once unless the caller takes it.
  int16_t Next(uint32_t flags = 0, QSecCredential** keep = nullptr) {
    QSecCredential* cred = nullptr;
    int16_t r = QSecUnpackCredential(&source_, &cred, flags);
    // Checked on every call that does not return 0, so each test that goes through Next also
    // proves that neither a refusal nor the end of the source hands out a credential.
    if (r != 0) {
      EXPECT_EQ(cred, nullptr);
    }
    if (keep != nullptr) {
      *keep = cred;
    } else if (cred != nullptr) {
      EXPECT_EQ(QSecFreeCredential(cred), 0);
    }
    return r;
  }

 private:
  std::string bytes_;
  FILE* file_ = nullptr;
  QSecCredSource source_;
};

// Only for text items. A number is stored in the value pointer itself and a binding points to a
// struct, so neither may be read as a string.
const char* TextOf(const QSecCredItem& item) { return static_cast<const char*>(item.value); }

TEST(CredUnpack, RoundTripKeepsEveryItemInOrder) {
  CredFields f;
  f.user = "alice";
  f.domain = "CORP";
  f.password = "s3cret pass";
  f.moduleId = 0x1234;
  f.reposId = 7;
  f.cookieSupply = 1;
  f.cookieText = "Set-Cookie: a=1; Path=/\r\nSet-Cookie: b=2\r\n";
  CredRecord rec = MakeCredRecord(f);
  // These two extra items cover the edge forms: a second password that has no value at all, and an
  // item whose name is present but empty.
  rec.items.push_back(CredItemSpec::Empty(kCredItemPassword));
  rec.items.push_back(CredItemSpec::NamedText(99, "", "host item"));
  Source src(Pack(rec));
  QSecCredential* cred = nullptr;
  ASSERT_EQ(src.Next(kCredUnpackNoRepository, &cred), 0);
  ASSERT_NE(cred, nullptr);
  // The fields give six items, namely user, password, domain, binding, cookie flag and cookie
  // text, and the two pushed above make eight.
  ASSERT_EQ(cred->count, 8);
  const QSecCredItem* it = cred->items;
  EXPECT_EQ(it[0].type, kCredItemUser);
  EXPECT_STREQ(TextOf(it[0]), "alice");
  // An item without a name has a null name, while the last item, whose name is empty, must come
  // back as "". The two must not be merged.
  EXPECT_EQ(it[0].name, nullptr);
  EXPECT_EQ(it[1].type, kCredItemPassword);
  EXPECT_STREQ(TextOf(it[1]), "s3cret pass");
  EXPECT_EQ(it[2].type, kCredItemDomain);
  EXPECT_STREQ(TextOf(it[2]), "CORP");
  EXPECT_EQ(it[3].type, kCredItemBinding);
  const auto* b = static_cast<const QSecModuleBinding*>(it[3].value);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->moduleId, 0x1234);
  EXPECT_EQ(b->reposId, 7u);
  // Null because the flag kCredUnpackNoRepository switches off the registry lookup; reposId still
  // carries the number.
  EXPECT_EQ(b->reposData, nullptr);
  // The binding contains a pointer, so its address must be aligned for one, whatever the lengths
  // of the texts in the same credential.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(void*), 0u);
  EXPECT_EQ(it[4].type, kCredItemCookieFlag);
  // The number is the pointer value itself, so it is converted and never dereferenced.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(it[4].value), 1u);
  EXPECT_EQ(it[5].type, kCredItemNamed);
  EXPECT_STREQ(it[5].name, "Cookie");
  EXPECT_STREQ(TextOf(it[5]), f.cookieText->c_str());
  EXPECT_EQ(it[6].type, kCredItemPassword);
  EXPECT_EQ(it[6].value, nullptr);
  EXPECT_STREQ(it[7].name, "");
  EXPECT_STREQ(TextOf(it[7]), "host item");
  for (int i = 0; i < cred->count; ++i) EXPECT_EQ(it[i].reserved, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cred) % alignof(void*), 0u);
  EXPECT_EQ(QSecFreeCredential(cred), 0);
  EXPECT_EQ(src.Next(), kCredEnd);
}

TEST(CredUnpack, EmptyRecordAndEmptySource) {
  Source empty("");
  EXPECT_EQ(empty.Next(), kCredEnd);
  EXPECT_EQ(empty.Next(), kCredEnd);  // the end stays the end

  // A record without items is a success with count 0 and is distinct from kCredEnd. Its items
  // pointer is null, so code that walks a credential must go by count.
  Source src(Pack(CredRecord{}));
  QSecCredential* cred = nullptr;
  ASSERT_EQ(src.Next(0, &cred), 0);
  EXPECT_EQ(cred->count, 0);
  EXPECT_EQ(cred->items, nullptr);
  EXPECT_EQ(QSecFreeCredential(cred), 0);
  EXPECT_EQ(src.Next(), kCredEnd);
}

TEST(CredUnpack, RecordsFollowOneAnotherAndTheStateCountsThem) {
  std::string bytes;
  for (uint32_t repos : {1u, 2u, 3u}) {
    CredFields f;
    f.user = "u" + std::to_string(repos);
    f.reposId = repos;
    bytes += Pack(MakeCredRecord(f));
  }
  Source src(bytes);
  for (uint32_t repos : {1u, 2u, 3u}) {
    SCOPED_TRACE(repos);
    QSecCredential* cred = nullptr;
    ASSERT_EQ(src.Next(kCredUnpackNoRepository, &cred), 0);
    // With no password or domain set, the binding comes right after the user item, at index 1.
    EXPECT_EQ(static_cast<QSecModuleBinding*>(cred->items[1].value)->reposId, repos);
    EXPECT_EQ(CredSourceStateOf(src.get()).records, repos);
    QSecFreeCredential(cred);
  }
  // The offset adds up over all calls, so after the last record it equals the size of the whole
  // source.
  EXPECT_EQ(CredSourceStateOf(src.get()).offset, bytes.size());
  EXPECT_EQ(src.Next(), kCredEnd);
}

TEST(CredUnpack, BindingResolvesTheRegisteredRepository) {
  QgwHttpReposAppData repo{};
  ASSERT_EQ(QHostReposRegister(4242, &repo), 0);
  CredFields f;
  f.reposId = 4242;
  std::string bytes = Pack(MakeCredRecord(f));
  f.reposId = 4243;  // not registered
  bytes += Pack(MakeCredRecord(f));
  // The two records differ only in the identifier and the checksum, so they are equally long and
  // the first half of the bytes is exactly the first record.
  bytes += bytes.substr(0, bytes.size() / 2);  // the first record again, for the flag

  Source src(bytes);
  QSecCredential* cred = nullptr;
  ASSERT_EQ(src.Next(0, &cred), 0);
  EXPECT_EQ(static_cast<QSecModuleBinding*>(cred->items[1].value)->reposData, &repo);
  QSecFreeCredential(cred);
  ASSERT_EQ(src.Next(0, &cred), 0);
  // An identifier nobody registered is no error: the record unpacks, and reposData stays null.
  EXPECT_EQ(static_cast<QSecModuleBinding*>(cred->items[1].value)->reposData, nullptr);
  QSecFreeCredential(cred);
  ASSERT_EQ(src.Next(kCredUnpackNoRepository, &cred), 0);
  // 4242 is still registered here, so the null pointer can only come from the flag.
  EXPECT_EQ(static_cast<QSecModuleBinding*>(cred->items[1].value)->reposData, nullptr);
  QSecFreeCredential(cred);
  // Removes the entry while repo still exists, so no later test can look up the address of a dead
  // local.
  EXPECT_EQ(QHostReposUnregister(4242), 0);
}

TEST(CredUnpack, OmitSecretsKeepsOnlyNamesAndNumbers) {
  CredFields f;
  f.user = "bob";
  f.domain = "EU";
  f.password = "hunter2";
  f.cookieSupply = 3;
  f.cookieText = "Set-Cookie: s=secret";
  CredRecord rec = MakeCredRecord(f);
  rec.items.push_back(CredItemSpec::Text(77, "host secret"));
  Source src(Pack(rec));
  QSecCredential* cred = nullptr;
  ASSERT_EQ(src.Next(kCredUnpackOmitSecrets | kCredUnpackNoRepository, &cred), 0);
  // Omitting secrets drops values, not items: all seven stay at their usual index, and a reader
  // can still see that a password was there.
  ASSERT_EQ(cred->count, 7);
  EXPECT_STREQ(TextOf(cred->items[0]), "bob");
  EXPECT_EQ(cred->items[1].type, kCredItemPassword);
  EXPECT_EQ(cred->items[1].value, nullptr);
  EXPECT_STREQ(TextOf(cred->items[2]), "EU");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(cred->items[4].value), 3u);
  EXPECT_STREQ(cred->items[5].name, "Cookie");
  // The cookie item keeps its name and loses its text, which may carry a session value.
  EXPECT_EQ(cred->items[5].value, nullptr);
  // The text of a type the unpacker doesn't know, here 77, is treated as a secret too.
  EXPECT_EQ(cred->items[6].value, nullptr);
  QSecFreeCredential(cred);
}

// The module passes the certificate's 0x00E bits to the unpacker when it reads the credential
// file itself; none of them may turn the credential into one without its password.
TEST(CredUnpack, CertificateFlagBitsKeepTheSecrets) {
  CredFields f;
  f.user = "bob";
  f.password = "hunter2";
  Source src(Pack(MakeCredRecord(f)));
  QSecCredential* cred = nullptr;
  // Sets all the mask bits at once. The next check states the rule behind it: the flag that omits
  // secrets must stay outside this mask, or a certificate's bits could switch it on.
  ASSERT_EQ(src.Next(kCertFlagUnpackMask, &cred), 0);
  EXPECT_EQ(kCredUnpackOmitSecrets & kCertFlagUnpackMask, 0u);
  EXPECT_EQ(cred->items[1].type, kCredItemPassword);
  EXPECT_STREQ(TextOf(cred->items[1]), "hunter2");
  QSecFreeCredential(cred);
}

// Each row damages a valid record in one way; the unpacker must refuse it with the row's code,
// hand out nothing, and keep refusing that source afterwards.
TEST(CredUnpack, RefusesDamagedRecords) {
  CredFields f;
  f.user = "alice";
  f.password = "pw";
  f.cookieText = "Set-Cookie: a=1";
  const std::string good = Pack(MakeCredRecord(f));
  const size_t firstItem = kCredHeaderBytes;  // the user item: type 1, text "alice"
  struct Case {
    const char* name;
    std::string bytes;
    CredResult want;
  };
  // Each row changes its own copy of the good record. By default the checksum is then made to
  // match, since otherwise most rows would fail on it and never reach the check they are meant
  // for; the "checksum" row passes false to leave it stale.
  auto with = [&](auto change, bool reseal = true) {
    std::string s = good;
    change(&s);
    if (reseal) Reseal(&s);
    return s;
  };
  // The good record has four items, so counts of 3 and 5 are both wrong. Offsets from firstItem
  // follow the item header: 4 is the kind, 5 the flags, 6 the name length, 8 the value length and
  // 12 the text, as this item has no name. 12 + 2 is therefore the "i" of "alice".
  const Case cases[] = {
      {"one byte", good.substr(0, 1), kCredTruncated},
      {"header cut", good.substr(0, kCredHeaderBytes - 1), kCredTruncated},
      {"header only", good.substr(0, kCredHeaderBytes), kCredTruncated},
      {"body cut", good.substr(0, good.size() - 1), kCredTruncated},
      {"bad magic", with([](std::string* s) { (*s)[0] = 'X'; }), kCredCorrupt},
      {"version 2", with([](std::string* s) { PutLe16(s, 4, 2); }), kCredUnsupported},
      {"version 0", with([](std::string* s) { PutLe16(s, 4, 0); }), kCredUnsupported},
      {"checksum", with([](std::string* s) { (*s)[s->size() - 1] ^= 1; }, false), kCredCorrupt},
      {"count too small", with([](std::string* s) { PutLe16(s, 6, 3); }), kCredCorrupt},
      {"count too large", with([](std::string* s) { PutLe16(s, 6, 5); }), kCredCorrupt},
      {"trailing bytes", with([](std::string* s) {
         // The body length grows together with the added byte, so the record is read whole and its
         // checksum matches. Only the byte left over after the last item is wrong.
         s->push_back('x');
         PutLe32(s, 8, static_cast<uint32_t>(s->size() - kCredHeaderBytes));
       }),
       kCredCorrupt},
      {"unknown kind", with([&](std::string* s) { (*s)[firstItem + 4] = 4; }), kCredCorrupt},
      {"unknown item flag", with([&](std::string* s) { (*s)[firstItem + 5] = 2; }), kCredCorrupt},
      {"user as number", with([&](std::string* s) { (*s)[firstItem + 4] = 2; }), kCredCorrupt},
      {"name length without name", with([&](std::string* s) { PutLe16(s, firstItem + 6, 1); }),
       kCredCorrupt},
      {"text longer than the body", with([&](std::string* s) { PutLe32(s, firstItem + 8, 1000); }),
       kCredCorrupt},
      {"NUL inside a text", with([&](std::string* s) { (*s)[firstItem + 12 + 2] = '\0'; }),
       kCredCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(c.bytes);
    EXPECT_EQ(src.Next(), c.want);
    EXPECT_EQ(src.Next(), c.want);  // poisoned: the reader is inside the bad record
    EXPECT_NE(CredSourceStateOf(src.get()).failed, 0u);
  }
}

TEST(CredUnpack, RefusesItemsTheModuleWouldMisread) {
  struct Case {
    const char* name;
    std::string item;
    CredResult want;
  };
  // A binding value is exactly 8 bytes: the module number in two, two reserved bytes that must be
  // zero, and the repository number in four. Strings with zero bytes inside are built with an
  // explicit length, or they would end at the first one. The last two rows are accepted, which
  // shows that a number on a host type and a name on a binding are allowed.
  const Case cases[] = {
      {"binding as text", RawItem(kCredItemBinding, kCredValueText, 0, "", "12345678"),
       kCredCorrupt},
      {"binding too short", RawItem(kCredItemBinding, kCredValueBinding, 0, "", "1234567"),
       kCredCorrupt},
      {"binding reserved bytes",
       RawItem(kCredItemBinding, kCredValueBinding, 0, "", std::string("\1\0\1\0\7\0\0\0", 8)),
       kCredCorrupt},
      {"binding on another type", RawItem(50, kCredValueBinding, 0, "", std::string(8, '\0')),
       kCredCorrupt},
      {"flag as text", RawItem(kCredItemCookieFlag, kCredValueText, 0, "", "1"), kCredCorrupt},
      {"number of 8 bytes", RawItem(kCredItemCookieFlag, kCredValueNumber, 0, "", "12345678"),
       kCredCorrupt},
      {"none with bytes", RawItem(kCredItemUser, kCredValueNone, 0, "", "x"), kCredCorrupt},
      {"NUL in a name",
       RawItem(kCredItemNamed, kCredValueText, kCredItemHasName, std::string("Coo\0kie", 7), "x"),
       kCredCorrupt},
      {"number on a host type", RawItem(50, kCredValueNumber, 0, "", "1234"), kCredOk},
      {"named binding",
       RawItem(kCredItemBinding, kCredValueBinding, kCredItemHasName, "b", std::string(8, '\0')),
       kCredOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Count, length and checksum are all correct here, so only the item itself can cause a
    // refusal.
    Source src(RawRecord(1, c.item));
    EXPECT_EQ(src.Next(kCredUnpackNoRepository), c.want);
  }
}

// Limits, each at n (accepted) and n + 1 (refused).
TEST(CredUnpack, LimitsAtTheirBounds) {
  struct Case {
    const char* name;
    std::string record;
    CredResult want;
  };
  // Items without name or value cost 12 bytes each, which keeps the body small while the count
  // grows. The count is narrowed to 16 bits, so the limit plus one must still fit in them.
  auto items = [](uint32_t n) {
    std::string body;
    for (uint32_t i = 0; i < n; ++i) body += RawItem(60, kCredValueNone, 0, "", "");
    return RawRecord(static_cast<uint16_t>(n), body);
  };
  auto name = [](uint32_t n) {
    return RawRecord(
        1, RawItem(kCredItemNamed, kCredValueText, kCredItemHasName, std::string(n, 'n'), "v"));
  };
  auto text = [](uint32_t n) {
    return RawRecord(1, RawItem(kCredItemNamed, kCredValueText, 0, "", std::string(n, 't')));
  };
  // A body of exactly n bytes: full-size texts, the last one sized to fill it.
  auto body = [](uint32_t n) {
    std::string b;
    uint16_t count = 0;
    while (b.size() < n) {
      // Each pass adds an item header and a text, so the header is taken off first: for n = 100 a
      // single item with 88 bytes of text fills the body. The bytes left for a pass must be at
      // least a header's 12, or this unsigned subtraction wraps.
      size_t left = n - b.size() - kCredItemHeaderBytes;
      size_t len = left < kCredMaxTextBytes ? left : kCredMaxTextBytes;
      b += RawItem(70, kCredValueText, 0, "", std::string(len, 'b'));
      ++count;
    }
    return RawRecord(count, b);
  };
  const Case cases[] = {
      {"items n", items(kCredMaxItems), kCredOk},
      {"items n+1", items(kCredMaxItems + 1), kCredTooLarge},
      {"name n", name(kCredMaxNameBytes), kCredOk},
      {"name n+1", name(kCredMaxNameBytes + 1), kCredTooLarge},
      {"text n", text(kCredMaxTextBytes), kCredOk},
      {"text n+1", text(kCredMaxTextBytes + 1), kCredTooLarge},
      {"body n", body(kCredMaxBodyBytes), kCredOk},
      {"body n+1", body(kCredMaxBodyBytes + 1), kCredTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Source src(c.record);
    EXPECT_EQ(src.Next(), c.want);
  }
}

// The file bound counts bytes over calls; a source that has already consumed nearly all of it
// (set through the state the unpacker keeps) takes a record that ends at the bound, not one
// byte more.
TEST(CredUnpack, FileBoundAtItsBound) {
  const std::string rec = Pack(MakeCredRecord(CredFields{}));
  for (uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    Source src(rec);
    // With extra 0 the record ends exactly at the bound; with extra 1 it would end one byte past
    // it.
    uint32_t offset = kCredMaxFileBytes - static_cast<uint32_t>(rec.size()) + extra;
    // The unpacker keeps its running offset in the first four reserved bytes, low byte first.
    // Writing it before the first call stands in for reading a file of nearly the full size.
    for (int i = 0; i < 4; ++i) src.get()->reserved[i] = static_cast<uint8_t>(offset >> (8 * i));
    EXPECT_EQ(src.Next(), extra == 0 ? kCredOk : kCredTooLarge);
  }
}

// Neither this reader nor the next writes to the buffer. -1 reports a failure, and 7 is an answer
// the unpacker does not accept; both must end as kCredReaderFailed and not as a record made of
// unread bytes.
int FailingReader(void*, unsigned char*, int) { return -1; }
int WrongReader(void*, unsigned char*, int) { return 7; }

TEST(CredUnpack, RefusesBadSourcesAndArguments) {
  const std::string rec = Pack(MakeCredRecord(CredFields{}));
  QSecCredential* cred = nullptr;
  {
    Source src(rec);
    EXPECT_EQ(QSecUnpackCredential(nullptr, &cred, 0), kCredBadArgument);
    EXPECT_EQ(QSecUnpackCredential(src.get(), nullptr, 0), kCredBadArgument);
  }
  struct Case {
    const char* name;
    uint16_t size;
    uint16_t version;
    QSecCredReaderFn reader;
    CredResult want;
  };
  // Two struct sizes are accepted, the 32-bit one and the native one, and each works with the file
  // reader. Any other row spoils a single field.
  const Case cases[] = {
      {"32-bit size", kCredSourceSize32, kCredSourceVersion, CredFileReader, kCredOk},
      {"native size", sizeof(QSecCredSource), kCredSourceVersion, CredFileReader, kCredOk},
      {"other size", 24, kCredSourceVersion, CredFileReader, kCredBadArgument},
      {"other version", kCredSourceSize32, 0x0551, CredFileReader, kCredBadArgument},
      {"no reader", kCredSourceSize32, kCredSourceVersion, nullptr, kCredBadArgument},
      {"reader fails", kCredSourceSize32, kCredSourceVersion, FailingReader, kCredReaderFailed},
      {"reader off contract", kCredSourceSize32, kCredSourceVersion, WrongReader,
       kCredReaderFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The constructor fills in a valid source first, so the fields not overwritten below keep
    // working values.
    Source src(rec);
    src.get()->size = c.size;
    src.get()->version = c.version;
    src.get()->reader = c.reader;
    EXPECT_EQ(src.Next(), c.want);
  }
}

TEST(CredUnpack, FreeRefusesWhatItDidNotMake) {
  EXPECT_EQ(QSecFreeCredential(nullptr), kCredBadArgument);
  // A credential record preceded by zeroes, as a host-built one could be.
  alignas(16) unsigned char buf[64] = {};
  // The pointer lies 32 bytes into the buffer, so a look at the bytes in front of it stays inside
  // the array and finds zeroes. The alignment keeps the cast pointer usable as a credential.
  EXPECT_EQ(QSecFreeCredential(reinterpret_cast<QSecCredential*>(buf + 32)), kCredBadArgument);
}

// Captures the diagnostics log while it lives.
class LogCapture {
 public:
  // The log keeps the address of this object, so it must stay where it is until the destructor
  // runs.
  explicit LogCapture(int level) {
    QDiagSetLevel(level);
    QDiagSetCapture(&LogCapture::Take, this);
  }
  // Unhooks the capture before the object goes away and puts the default level back, so later
  // tests are not affected.
  ~LogCapture() {
    QDiagSetCapture(nullptr, nullptr);
    QDiagSetLevel(kQDiagDefaultLevel);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Entry {
    int level;
    std::string unit;
    std::string text;
  };
  std::vector<Entry> entries;

 private:
  // The callback is a plain function, so the object comes back through the self pointer given in
  // the constructor. Unit and text are copied into strings, which keeps them readable after the
  // entry is gone.
  static void Take(void* self, const QDiagEntry* e) {
    static_cast<LogCapture*>(self)->entries.push_back({e->level, e->unit, e->text});
  }
};

// The module searches a file by unpacking until the first non-zero answer. A damaged second
// record ends that search with exactly one log line naming the record and the reason, without
// any of the record's bytes; a clean end and a quiet log level log nothing.
TEST(CredUnpack, ABadFileEndsTheSearchWithOneLogLine) {
  CredFields f;
  f.user = "alice";
  f.password = "never-logged";
  const std::string rec = Pack(MakeCredRecord(f));
  std::string damaged = rec;
  // One flipped bit leaves the length as it was, so the record is read whole and fails as corrupt,
  // not as truncated.
  damaged[damaged.size() - 2] ^= 0x20;  // inside the password: the checksum catches it
  struct Case {
    const char* name;
    std::string bytes;
    int level;
    int16_t end;
    size_t lines;
  };
  // In the "checksum" row a good record follows the damaged one and must not be reached. The
  // "truncated" row keeps 20 bytes of the second record, a full header and 4 bytes of body; its
  // level of 2 shows that the line is still logged at level 1.
  const Case cases[] = {
      {"clean end", rec + rec, 1, kCredEnd, 0},
      {"checksum", rec + damaged + rec, 1, kCredCorrupt, 1},
      {"truncated", rec + rec.substr(0, 20), 2, kCredTruncated, 1},
      {"log off", rec + damaged, 0, kCredCorrupt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before the first read, so it starts with no entries and
    // misses no line.
    LogCapture log(c.level);
    Source src(c.bytes);
    int16_t r;
    int found = 0;
    while ((r = src.Next()) == 0) ++found;
    EXPECT_EQ(r, c.end);
    // A clean end finds both records; in the other rows only the first one is good.
    EXPECT_EQ(found, 1 + (c.end == kCredEnd ? 1 : 0));
    EXPECT_EQ(src.Next(), c.end);  // asked again: same answer, no second line
    // Stops the test on a wrong number of lines, so entries[0] below is not read from an empty
    // vector.
    ASSERT_EQ(log.entries.size(), c.lines);
    if (c.lines == 1) {
      EXPECT_EQ(log.entries[0].level, 1);
      EXPECT_EQ(log.entries[0].unit, kUnitCred);
      // Records are numbered from 1, and the byte is where the bad record starts, which is the
      // length of the first one.
      EXPECT_NE(log.entries[0].text.find("record 2 at byte " + std::to_string(rec.size())),
                std::string::npos)
          << log.entries[0].text;
      // "never" is how the password begins, so finding it would mean that the line quotes the
      // record.
      EXPECT_EQ(log.entries[0].text.find("never"), std::string::npos);
    }
  }
}

// Known answer: the CRC-32 check value of "123456789" (CRC catalogue, CRC-32/ISO-HDLC).
TEST(CredUnpack, Crc32CheckValue) {
  const unsigned char text[] = "123456789";
  // The length of 9 leaves out the terminating NUL that the array also holds.
  EXPECT_EQ(CredCrc32(0, text, 9), 0xCBF43926u);
  // Passing an earlier result as the first argument continues the checksum, so 4 bytes and then 5
  // give the same value as 9 at once. Reseal relies on this when it joins header and body.
  EXPECT_EQ(CredCrc32(CredCrc32(0, text, 4), text + 4, 5), 0xCBF43926u);
}

}  // namespace
}  // namespace sechttp::hostrt
