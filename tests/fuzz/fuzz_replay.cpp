/*
 * Fuzz target of qxmd-replay: the input bytes are the tool's standard
 * input, run with the first byte choosing the layout (1..8) and the
 * decimation (1..4), which a recording's header lines then do not change
 * (fuzz_recording runs without them). Any run keeps the rules of
 * replay_checks.h with 27-column rows, and the pipeline behind it must not
 * misbehave (the sanitizers watch it).
 */
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tests/fuzz/replay_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned mode = size > 0 ? data[0] : 0;
  const qxmd_fuzz::ReplayResult r = qxmd_fuzz::RunReplayOn(
      "fuzz_replay", data, size,
      {"--layout", std::to_string(1 + (mode & 7)), "--decimation",
       std::to_string(1 + ((mode >> 3) & 3))});
  qxmd_fuzz::CheckReplayRun("fuzz_replay", r.status, r.out, r.err,
                            qxmd_fuzz::kReplayHeader, 27);
  return 0;
}
