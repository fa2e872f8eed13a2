/*
 * The benchmark's stream for the daemon's per-sample steps: a device turned
 * at 1 rad/s about a wandering axis in a 50 uT field (833 decomposition
 * units, 60 degrees dip) for 30 s and then held still for 30 s, sampled at
 * 100 Hz, with the record after one warm-up pass of GetMagneticVector at
 * decimation 10 (the estimator has reached accuracy 3 by then and keeps
 * working as it does in a long run). Shared by qxmd-bench and qxmd-count so
 * that both measure the same calls.
 */
#ifndef QXMD_BENCH_PIPELINE_STREAM_H
#define QXMD_BENCH_PIPELINE_STREAM_H

#include <cstdint>
#include <vector>

#include "state/qx7406prms.h"

namespace qxmd_bench {

constexpr int16_t kDecimation = 10;

struct Sample {
  int16_t bdata[8]; /* raw block, one byte per element */
  int16_t avec[3];  /* gravity [1/720 g] */
};

struct Stream {
  std::vector<Sample> samples;
  std::vector<int16_t> hvec; /* m_hvec after each sample, 3 per sample */
  QX7406PRMS warm;           /* the record after one pass */
};

/* A record as the daemon prepares it for measuring (layout 1, no
 * persisted parameters). */
void Prepare(QX7406PRMS* prms);

/* The stream, built on first use. */
const Stream& TheStream();

}  // namespace qxmd_bench

#endif
