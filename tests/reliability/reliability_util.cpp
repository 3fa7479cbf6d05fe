/*
 * Splits a Cookie request line into its set of pairs and counts the process's open descriptors
 * through /proc.
 */
#include "reliability/reliability_util.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace reltest {

// Only ever raises *malformed, so the caller must set it to false first; a null header leaves it
// untouched.
std::set<std::string> CookiePairs(const unsigned char* header, bool* malformed) {
  std::set<std::string> pairs;
  if (header == nullptr) return pairs;
  std::string line(reinterpret_cast<const char*>(header));
  // Ten characters are the prefix plus CR LF; exactly ten leave an empty body, which the loop
  // flags as an empty pair.
  if (line.compare(0, 8, "Cookie: ") != 0 || line.size() < 10 ||
      line.compare(line.size() - 2, 2, "\r\n") != 0) {
    *malformed = true;
    return pairs;
  }
  std::string body = line.substr(8, line.size() - 10);
  if (body.find_first_of("\r\n") != std::string::npos) *malformed = true;
  size_t pos = 0;
  for (;;) {
    size_t end = body.find("; ", pos);
    std::string pair = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (pair.empty()) *malformed = true;
    pairs.insert(pair);
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return pairs;
}

int OpenFileCount() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;
}

}  // namespace reltest
