// CRedirectList: detects circular redirects. It remembers every URL it is asked about and answers
// whether a URL was asked about before; one list follows one redirect chain and only grows.
//
// Owns: urlTree (a CStringsTree holding copies of the URLs).
// Externally synchronized: one chain, one thread at a time.
#ifndef SECHTTP_COOKIES_REDIRECT_LIST_H_
#define SECHTTP_COOKIES_REDIRECT_LIST_H_

#include <stdint.h>

#include "host/host_abi.h"

class CStringsTree;

class CRedirectList {
 public:
  // urlTree null.
  CRedirectList();
  // Destroys urlTree when present.
  ~CRedirectList();
  CRedirectList(const CRedirectList&) = delete;
  CRedirectList& operator=(const CRedirectList&) = delete;

  // Creates the URL tree: kSecOk, kSecNoMemory, or the strings tree's failing status. Call once.
  int16_t Init(AppDataStruct* app);
  // 1 when url was given to this list before (exact text equality), else 0 and url is
  // remembered. 0 for a null url or a list without URL tree.
  uint8_t IsCircular(AppDataStruct* app, const unsigned char* url);

  CStringsTree* urlTree;  // URLs seen so far; owned; null until Init
};

#endif  // SECHTTP_COOKIES_REDIRECT_LIST_H_
