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

/* Exit statuses of the tool. */
constexpr int QXMD_REPLAY_OK = 0;
constexpr int QXMD_REPLAY_IO_ERROR = 1;  /* input not opened or not read,
                                            --save failed */
constexpr int QXMD_REPLAY_BAD_INPUT = 2; /* bad option or bad input line */

/* The whole tool: argv[0] is the program name, argv[1..] the options and
   INPUT. stdinStream is read when INPUT is absent or "-". Output rows go to
   out, diagnostics to err. Returns the exit status. */
int ReplayMain(int argc, char** argv, FILE* stdinStream, FILE* out, FILE* err);

#endif /* QXMD_REPLAY_CORE_H */
