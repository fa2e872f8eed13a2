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
#include "state/qx7406prms.h"
#include "tools/replay_status.h" /* the exit statuses */

/* The whole tool: argv[0] is the program name, argv[1..] the options and
   INPUT. stdinStream is read when INPUT is absent or "-". Output rows go to
   out, diagnostics to err. Returns the exit status. */
int ReplayMain(int argc, char** argv, FILE* stdinStream, FILE* out, FILE* err);

/* What a caller of the run without its output rows sees of each row. */
class ReplayRowSink {
 public:
  virtual ~ReplayRowSink() = default;
  /* After the row's steps: its number (from 1), its time [us] (-1: the
     recording has none), the magnetic step's code and the record. */
  virtual void Row(long row, int64_t timeUs, int16_t code,
                   const QX7406PRMS& prms) = 0;
  /* A header line, where it stands (before the rows after it). */
  virtual void Header(const QXMD_RecordHeader& header) { (void)header; }
};

/* The run of qxmd-replay INPUT with --settings, --monitor and, unless the
   recording's header gives one, --decimation, each row to sink instead of
   the output rows. Diagnostics go to err; returns the exit status. */
struct ReplayRunSetup {
  const char* input = nullptr;    /* the recording */
  const char* settings = nullptr; /* null: uncalibrated start */
  int16_t decimation = 1;         /* unless the recording gives one */
  bool monitor = false;
};
int ReplayRunToSink(const ReplayRunSetup& setup, ReplayRowSink* sink,
                    FILE* err);

#endif /* QXMD_REPLAY_CORE_H */
