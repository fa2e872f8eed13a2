/*
 * The daemon's log. Every message of the daemon goes through QXMD_Message,
 * which is printf-checked, so -Wformat checks every message and tests have
 * one seam to capture lines (the Android log).
 *
 * Routes:
 *  QXMD_LOG    always the Android log, tag "QXMD2";
 *  QXMD_REPORT the two numbered failure families ("%s:%d %s Error (%s).",
 *              "%s:%d Error."): the Android log, or in console mode standard
 *              error with a line feed added.
 */
#ifndef QXD_LOG_H
#define QXD_LOG_H

constexpr char QXMD_LOG_TAG[] = "QXMD2";

/* Android log priorities used by the daemon. */
constexpr int QXMD_PRIO_DEBUG = 3;
constexpr int QXMD_PRIO_INFO = 4;
constexpr int QXMD_PRIO_ERROR = 6;

/* Routes of QXMD_Message (above). */
constexpr int QXMD_LOG = 0;
constexpr int QXMD_REPORT = 1;

/* Set to 1 by the option "-s": console mode. */
extern int g_consoleMode;

void QXMD_Message(int route, int priority, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

/* A tool's own view of the messages: while a hook is set, every message
   of either route is formatted (cut to QXMD_MESSAGE_MAX - 1 bytes) and
   handed to it instead of being written; null restores the routes. The
   daemon sets none; a tool sets and clears it while no other thread logs. */
constexpr unsigned QXMD_MESSAGE_MAX = 512;
typedef void (*QXMD_MessageHook)(void* context, int priority, const char* text);
void QXMD_SetMessageHook(QXMD_MessageHook hook, void* context);

/* "%s:%d %s Error (%s)." with the system's text for the current errno. */
void QXMD_ReportSysError(const char* function, int number, const char* call);

/* "%s:%d Error." */
void QXMD_ReportError(const char* function, int number);

#endif /* QXD_LOG_H */
