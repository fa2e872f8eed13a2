/*
 * The daemon's log function. Route QXMD_LOG always goes to the Android log
 * with the tag "QXMD2"; route QXMD_REPORT goes there too, except in console
 * mode, where it is written to standard error with a line feed added.
 * Nothing here allocates; errno is left as the caller had it.
 */
#include "device/qxd_log.h"

#include <android/log.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

int g_consoleMode = 0;

namespace {

QXMD_MessageHook g_hook = nullptr;
void* g_hookContext = nullptr;

/* strerror_r comes in two flavours (XSI: int, GNU: char*); both are
   handled so that the system's text is taken thread-safely. */
[[maybe_unused]] const char* ErrorText(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* ErrorText(const char* result, const char*) {
  return result;
}

const char* OrUnknown(const char* text) { return text ? text : "?"; }

void VMessage(int route, int priority, const char* format, va_list ap) {
  int saved = errno;
  if (g_hook != nullptr) {
    char text[QXMD_MESSAGE_MAX];
    (void)!vsnprintf(text, sizeof text, format, ap);
    g_hook(g_hookContext, priority, text);
  } else if (route == QXMD_REPORT && g_consoleMode) {
    flockfile(stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    fflush(stderr);
    funlockfile(stderr);
  } else {
    __android_log_vprint(priority, QXMD_LOG_TAG, format, ap);
  }
  errno = saved;
}

}  // namespace

void QXMD_SetMessageHook(QXMD_MessageHook hook, void* context) {
  g_hook = hook;
  g_hookContext = context;
}

void QXMD_Message(int route, int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VMessage(route, priority, format, ap);
  va_end(ap);
}

void QXMD_ReportSysError(const char* function, int number, const char* call) {
  int saved = errno;
  char buffer[128];
  const char* text =
      ErrorText(strerror_r(saved, buffer, sizeof buffer), buffer);
  QXMD_Message(QXMD_REPORT, QXMD_PRIO_ERROR, "%s:%d %s Error (%s).",
               OrUnknown(function), number, OrUnknown(call), text);
  errno = saved;
}

void QXMD_ReportError(const char* function, int number) {
  QXMD_Message(QXMD_REPORT, QXMD_PRIO_ERROR, "%s:%d Error.",
               OrUnknown(function), number);
}
