// String functions of the portability layer: thin wrappers over the C library with 16-bit
// results, plus an overlap-safe move, a checked integer conversion, a blank stripper for counted
// texts and a 16-bit Pearson hash.
//
// Thread-safe (reentrant), except QosStrGetEnv / QosStrPutEnv, which share the process
// environment as getenv and putenv do.
#ifndef SECHTTP_QOS_QOS_STR_H_
#define SECHTTP_QOS_QOS_STR_H_

#include <stdint.h>

// Wrappers: a 16-bit result is the C library's int result narrowed; a count n is narrowed to
// signed 16 bits before it is passed on.
int16_t QosStrCmp(const char* a, const char* b);
int16_t QosStrCmpN(const char* a, const char* b, int n);
int16_t QosStrCaseCmp(const char* a, const char* b);
int16_t QosStrCaseCmpN(const char* a, const char* b, int n);
// 0 for null.
int QosStrLen(const char* s);
inline int QosStrLen(const unsigned char* s) { return QosStrLen(reinterpret_cast<const char*>(s)); }
char* QosStrCpy(char* dst, const char* src);
// n is the size of dst: at most n - 1 characters and always a NUL at dst[n - 1]; nothing for n<=0.
char* QosStrNCpy(char* dst, const char* src, int n);
char* QosStrCat(char* dst, const char* src);
// In place, by the C library's classification of upper case; returns s.
char* QosStrToLower(char* s);
long QosStrToInt(const char* s);
char* QosStrGetEnv(const char* name);
int16_t QosStrPutEnv(char* s);
char* QosStrStr(const char* text, const char* pattern);

// Overlap-safe move of n bytes; nothing when dst == src or n <= 0.
void QosMemMove(void* dst, const void* src, int n);
// Decimal integer with optional leading white space and sign, as "%d" scans it. 0 and
// *out = value; -2 for a null s, a null out, a text that starts with something else, or a value
// outside the range of int. Empty or blank text: 0 and *out = 0.
int QosStrToIntEx(const char* s, int* out);
// Strips leading and trailing blanks, tabs and CRs of a counted text (LF is kept). Nothing when
// *len <= 0; no character is changed.
void QosStrStripWhite(char** text, short* len);
// Two-byte Pearson hash of the upper-cased text (an empty or null text gives 1).
int16_t QosStrHash(const char* s);

#endif  // SECHTTP_QOS_QOS_STR_H_
