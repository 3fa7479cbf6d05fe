// The host runtime's clock (QHostTimeNow in host/host_services.h), and its one control: a clock
// tests install so that every reader of cookie dates in the process (the module's cookie engine
// and the copy the HTTP client links) sees the same time.
//
// Thread-safe: the clock is one atomic hook; the installed function may be called from any
// thread at any time until it is removed.
#ifndef SECHTTP_HOSTRT_HOST_CLOCK_H_
#define SECHTTP_HOSTRT_HOST_CLOCK_H_

#include <stdint.h>

#include "host/host_services.h"

#ifdef __cplusplus
extern "C" {
#endif

// A clock: seconds since 1970-01-01 00:00:00 UTC, or -1 when it cannot be had.
typedef int64_t (*QHostClockFn)(void);

// Installs `clock` as the one QHostTimeNow answers from; null restores the system clock. For
// tests only.
SECHTTP_HOST_API void QHostSetClockForTesting(QHostClockFn clock);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // SECHTTP_HOSTRT_HOST_CLOCK_H_
