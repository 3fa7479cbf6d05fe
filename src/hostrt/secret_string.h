// Texts that may hold a secret (a password, a proxy's user:password, an Authorization header, a
// response header block with session cookies, a document's first bytes): a string whose memory
// is wiped whenever it is given back, outgrown or released, and whose own inline bytes are wiped
// when it is destroyed.
//
// Externally synchronized, as std::string. Owns its bytes.
#ifndef SECHTTP_HOSTRT_SECRET_STRING_H_
#define SECHTTP_HOSTRT_SECRET_STRING_H_

#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>

namespace sechttp::hostrt {

// explicit_bzero: a wipe the compiler may not drop because the bytes are about to be freed.
// Nothing for a null pointer or n == 0.
inline void WipeBytes(void* p, size_t n) noexcept {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// An allocator that wipes every block before it goes back. A std::string that grows (a header
// block line by line, body bytes chunk by chunk) frees the smaller blocks it outgrew: with the
// standard allocator each of those would keep a copy of what the string held.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    WipeBytes(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
  friend bool operator!=(const WipingAllocator&, const WipingAllocator&) { return false; }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A std::basic_string on WipingAllocator that also wipes itself when destroyed: its heap block
// through the allocator, and the bytes the string keeps inside the object for a short text
// (which no allocator sees). It is used as the string it derives from; Wipe() empties it early.
class SecretString : public WipingString {
 public:
  using WipingString::WipingString;
  using WipingString::operator=;
  SecretString() noexcept = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) = default;
  ~SecretString() {
    // A text that outgrew the inline buffer leaves part of itself there, beside the field the
    // heap block's capacity is then kept in. An empty string's shrink_to_fit goes back to the
    // inline buffer and gives the heap block back (wiped whole by the allocator); Wipe then
    // overwrites the whole inline buffer.
    clear();
    shrink_to_fit();
    Wipe();
  }

  // Zeroes every byte of the current block, also those past size() that a longer text left
  // there, and leaves the string empty with its block kept. Never allocates: resizing within
  // the capacity does not.
  void Wipe() noexcept {
    resize(capacity());
    WipeBytes(&(*this)[0], size());
    clear();
  }
};

// Wipes and empties a text that may hold a secret: a SecretString entirely, any other string the
// bytes it holds now.
inline void WipeString(SecretString* s) noexcept { s->Wipe(); }
template <class String>
void WipeString(String* s) noexcept {
  if (!s->empty()) WipeBytes(&(*s)[0], s->size());
  s->clear();
}

}  // namespace sechttp::hostrt

#endif  // SECHTTP_HOSTRT_SECRET_STRING_H_
