/*
 * Fuzz target of qxmd-replay on a recording: the input bytes are the tool's
 * standard input, run without --layout, --asa or --decimation, so that the
 * header lines' values (layout, adjustment, matrices, calibration, runs,
 * delays, decimation) reach the pipeline; an input of odd length runs
 * with the field monitor on (--monitor), which paces itself by the delays. Any
 * run keeps the rules of replay_checks.h, with 27 columns or the monitor's
 * 31, and the pipeline must not misbehave (the sanitizers watch it).
 */
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/fuzz/replay_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool monitor = size % 2 == 1;
  std::vector<std::string> args;
  if (monitor) args.push_back("--monitor");
  const qxmd_fuzz::ReplayResult r =
      qxmd_fuzz::RunReplayOn("fuzz_recording", data, size, args);
  std::string header = qxmd_fuzz::kReplayHeader;
  if (monitor) header += qxmd_fuzz::kMonitorColumns;
  qxmd_fuzz::CheckReplayRun("fuzz_recording", r.status, r.out, r.err, header,
                            monitor ? 31 : 27);
  return 0;
}
