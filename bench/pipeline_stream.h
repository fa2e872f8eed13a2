/*
 * The benchmarks' streams for the daemon's per-sample steps, 100 Hz, in a
 * 50 uT field (833 decomposition units, 60 degrees dip) with a hard-iron
 * offset of (150, -90, 60) and +-2 units of noise per axis:
 *  - still:  turned at 1 rad/s about a wandering axis for 30 s, then held
 *            still for 30 s; the accelerometer is noiseless. The stream the
 *            figures were first taken on.
 *  - moving: turned at 1 rad/s about a wandering axis for 50 s, then held
 *            still for 10 s; the accelerometer has +-12 units (1/60 g) of
 *            noise per axis.
 *  - tumble: a free tumble at 2.5 rad/s about a wandering axis for 60 s,
 *            never still; the same noisy accelerometer.
 * Each comes with the record after one warm-up pass of GetMagneticVector at
 * decimation 10 (the estimator has reached accuracy 3 by then and keeps
 * working as it does in a long run). Shared by qxmd-bench and qxmd-count so
 * that both measure the same calls. The moving and tumble streams have
 * their own seeds and were not used to choose any of the code's forms.
 */
#ifndef QXMD_BENCH_PIPELINE_STREAM_H
#define QXMD_BENCH_PIPELINE_STREAM_H

#include <cstdint>
#include <vector>

#include "state/qx7406prms.h"

namespace qxmd_bench {

constexpr int16_t kDecimation = 10;

enum class StreamKind { kStill, kMoving, kTumble };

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
   persisted parameters). */
void Prepare(QX7406PRMS* prms);

/* The stream of the kind, built on first use. */
const Stream& TheStream(StreamKind kind = StreamKind::kStill);

/* "still", "moving", "tumble". */
const char* StreamName(StreamKind kind);

/* The kind of a name above; false for any other name. */
bool StreamByName(const char* name, StreamKind* kind);

}  // namespace qxmd_bench

#endif
