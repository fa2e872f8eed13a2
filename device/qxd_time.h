/*
 * Time units of the daemon side. Every time value of the daemon is a signed
 * 64-bit nanosecond count on the monotonic clock (names end in _NS); these
 * convert between it and the seconds, nanoseconds and milliseconds of the
 * OS seam's timespec values and of the driver's delays.
 */
#ifndef QXD_TIME_H
#define QXD_TIME_H

#include <stdint.h>

constexpr int64_t NS_PER_S = 1000000000; /* [ns] in one second */
constexpr int64_t NS_PER_MS = 1000000;   /* [ns] in one millisecond */

#endif /* QXD_TIME_H */
