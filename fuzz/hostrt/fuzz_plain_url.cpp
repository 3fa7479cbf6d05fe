// Fuzz target for the host runtime's hand split of plain URLs. Whatever text it accepts as
// plain, libcurl must read the same origin, path and query from it: the client decides where
// credentials and cookies may go from the hand split, and libcurl connects by its own parse.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "support/plain_url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Longer inputs only repeat what shorter ones reach.
  if (size > 4096) return 0;
  std::string url(reinterpret_cast<const char*>(data), size);
  std::string why = sechttp::testsupport::PlainUrlDisagreement(url.c_str());
  if (!why.empty()) {
    fprintf(stderr, "plain URL read apart from libcurl: %s\n", why.c_str());
    abort();
  }
  return 0;
}
