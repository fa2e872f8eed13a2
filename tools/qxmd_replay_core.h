/*
 * qxmd-replay: recorded raw data through the daemon's own pipeline steps,
 * offline. The command line, the input rows and the run, on caller-chosen
 * streams so that tests and fuzzers drive it in-process.
 *
 * Input: the recording format (daemon/qxmd_record_format.h).
 */
#ifndef QXMD_REPLAY_CORE_H
#define QXMD_REPLAY_CORE_H

#include <stdio.h>

#include "daemon/qxmd_record_format.h"
#include "tools/replay_status.h" /* the exit statuses */

/* The whole tool: argv[0] is the program name, argv[1..] the options and
   INPUT. stdinStream is read when INPUT is absent or "-". Output rows go to
   out, diagnostics to err. Returns the exit status. */
int ReplayMain(int argc, char** argv, FILE* stdinStream, FILE* out, FILE* err);

#endif /* QXMD_REPLAY_CORE_H */
