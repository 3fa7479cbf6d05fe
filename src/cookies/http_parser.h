// CHTTPParser: joins HTTP header text and the cookie store. GetCookiesFromResp reads the
// Set-Cookie headers of a response header block into a CCookieTree; GetCookieReqHeader builds the
// Cookie request header line for a request URL from it.
//
// Owns: its scratch buffer. Borrows: stringsTree (interns cookie paths and domains; must outlive
// the parser and every cookie made through it).
// Externally synchronized: one thread at a time (the scratch buffer is shared by all calls); the
// cookie tree and the strings tree lock themselves.
#ifndef SECHTTP_COOKIES_HTTP_PARSER_H_
#define SECHTTP_COOKIES_HTTP_PARSER_H_

#include <stdint.h>

#include "host/host_abi.h"

class CCookieTree;
class CStringsTree;

namespace sechttp {

// Set-Cookie headers read from one header block: RFC 6265's 50 cookies per domain is as many as
// one response can usefully set; later ones are skipped.
inline constexpr int kMaxSetCookiePerBlock = 50;

}  // namespace sechttp

class CHTTPParser {
 public:
  // No strings tree, no buffer.
  CHTTPParser();
  // Clears and releases the scratch buffer.
  ~CHTTPParser();
  CHTTPParser(const CHTTPParser&) = delete;
  CHTTPParser& operator=(const CHTTPParser&) = delete;

  // Keeps a non-null stringsTree (a null one leaves the field as it was). Always kSecOk.
  int16_t Init(AppDataStruct* app, CStringsTree* stringsTree);

  // Adds the cookies of every "Set-Cookie:" header (name matched at the start of the text or of
  // a line, any letter case) of headerText to cookieTree. host and reqPath are the response's
  // request URL (may be null when skipUrlCheck is set: every cookie then names its own domain and
  // path). Status: kSecOk once no header is left (a refused value or a full store costs only
  // that cookie), kSecBadArgument missing input, kSecNoMemory when the scratch buffer, a cookie
  // record or the store ran out of memory: the block ends there, the cookies stored before stay.
  // Each value is copied into the scratch buffer, and cleared there once its cookie is decided.
  int16_t GetCookiesFromResp(AppDataStruct* app, const unsigned char* headerText,
                             const unsigned char* host, const unsigned char* reqPath,
                             CCookieTree* cookieTree, uint8_t skipUrlCheck);
  // *outHeader receives the Cookie header line for host and reqPath ("Cookie: a=1; b=2\r\n"), a
  // text the caller releases with QosHeapFree(0, ...), or null when no cookie applies or on
  // failure. requestFlag set: the request goes over TLS (secure cookies are sent too).
  // Status: kSecOk, kSecBadArgument missing input (a null outHeader too), kSecNoMemory, or the
  // store's failure status.
  int16_t GetCookieReqHeader(AppDataStruct* app, const unsigned char* host,
                             const unsigned char* reqPath, CCookieTree* cookieTree,
                             unsigned char** outHeader, uint8_t requestFlag);
  // The scratch buffer with room for at least size bytes (it never shrinks; growing keeps the
  // old contents and clears the old block before releasing it), or null (size 0 without a
  // buffer, or no memory: then no buffer is kept, the old one cleared and released).
  unsigned char* GetTempStr(int32_t size);

  // Fields, in layout order.
  CStringsTree* stringsTree;  // borrowed; null until Init gives one
  unsigned char* tempStr;     // scratch buffer (host heap); owned; holds no Set-Cookie text
                              // once GetCookiesFromResp returns
  int32_t tempStrSize;        // capacity of tempStr
};

#endif  // SECHTTP_COOKIES_HTTP_PARSER_H_
