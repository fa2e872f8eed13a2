/*
 * Host stand-in for the platform's log interface: the part the daemon uses.
 * On a device the platform's own header and log library take its place.
 * On the host every message is written to standard error in the brief
 * format "P/TAG     (  PID): text", one prefixed line per line of text.
 */
#ifndef QXMD_HOST_ANDROID_LOG_H
#define QXMD_HOST_ANDROID_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message priorities, lowest to highest. */
typedef enum android_LogPriority {
  ANDROID_LOG_UNKNOWN = 0,
  ANDROID_LOG_DEFAULT = 1,
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
  ANDROID_LOG_FATAL = 7,
  ANDROID_LOG_SILENT = 8,
} android_LogPriority;

/* Writes one message; returns a positive count on success. */
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));

#ifdef __cplusplus
}
#endif

#endif /* QXMD_HOST_ANDROID_LOG_H */
