// MD5 (RFC 1321), only for answering HTTP Digest challenges of the test repository server:
// the server precomputes H(user:realm:password) itself for names the header escapes.
//
// Thread-safe: pure function.
#ifndef SECHTTP_TOOLS_REPOSERVER_MD5_H_
#define SECHTTP_TOOLS_REPOSERVER_MD5_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace sechttp::reposerver {

inline constexpr size_t kMd5Bytes = 16;

// The digest of `data`.
void Md5(const std::string& data, uint8_t out[kMd5Bytes]);

}  // namespace sechttp::reposerver

#endif  // SECHTTP_TOOLS_REPOSERVER_MD5_H_
