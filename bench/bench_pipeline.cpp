/*
 * The daemon's per-sample steps in steady state: GetMagneticVector on the
 * loop's rhythm (one block every 10 ms, decimation 10) and CalcDirection,
 * on each of the three streams of pipeline_stream.h (still: 30 s at 1 rad/s
 * then 30 s still; moving: 50 s at 1 rad/s then 10 s still; tumble: 60 s
 * of a free tumble at 2.5 rad/s; the last two with a noisy accelerometer).
 * The record is warmed up by one pass over the stream, so the estimator has
 * reached accuracy 3 and keeps working as it does in a long run (the
 * warm-up itself is not measured). The benchmarks are named by the stream:
 * BM_GetMagneticVector/moving and so on.
 *
 * Instructions per call (x86-64, Release build):
 *   valgrind --tool=callgrind --callgrind-out-file=/tmp/pipeline.cg
 *     build/release/bench/qxmd-bench
 *     --benchmark_filter='BM_GetMagneticVector|BM_CalcDirection'
 *     --benchmark_min_time=0.05
 *   callgrind_annotate --inclusive=yes --tree=caller /tmp/pipeline.cg
 *     | grep -E '\* .*(GetMagneticVector|CalcDirection)\('
 * (one command line each). Each benchmark iteration is one call on the next
 * sample of the stream, wrapping around, so the quotient of a function's
 * inclusive instructions and its calls from the benchmark loop is its cost
 * averaged over the stream, library included. The inclusive count covers
 * every stream the filter selects; filter on one stream
 * ('BM_GetMagneticVector/tumble') for its own figure. `make bench-arm`
 * gives all of them per stream and per target.
 */
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/pipeline_stream.h"
#include "daemon/qxmd_pipeline.h"

namespace {

using qxmd_bench::kDecimation;
using qxmd_bench::Prepare;
using qxmd_bench::Stream;
using qxmd_bench::StreamKind;
using qxmd_bench::TheStream;

void BM_GetMagneticVector(benchmark::State& state, StreamKind kind) {
  const Stream& s = TheStream(kind);
  QX7406PRMS prms = s.warm;
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        GetMagneticVector(s.samples[k].bdata, &prms, 0, kDecimation));
    if (++k == s.samples.size()) k = 0;
  }
  state.counters["accuracy"] = (double)prms.m_hdst;
}
BENCHMARK_CAPTURE(BM_GetMagneticVector, still, StreamKind::kStill);
BENCHMARK_CAPTURE(BM_GetMagneticVector, moving, StreamKind::kMoving);
BENCHMARK_CAPTURE(BM_GetMagneticVector, tumble, StreamKind::kTumble);

void BM_CalcDirection(benchmark::State& state, StreamKind kind) {
  const Stream& s = TheStream(kind);
  QX7406PRMS prms;
  Prepare(&prms);
  size_t k = 0;
  for (auto _ : state) {
    std::memcpy(prms.m_hvec, &s.hvec[3 * k], sizeof(prms.m_hvec));
    std::memcpy(prms.m_avec, s.samples[k].avec, sizeof(prms.m_avec));
    benchmark::DoNotOptimize(CalcDirection(&prms));
    if (++k == s.samples.size()) k = 0;
  }
}
BENCHMARK_CAPTURE(BM_CalcDirection, still, StreamKind::kStill);
BENCHMARK_CAPTURE(BM_CalcDirection, moving, StreamKind::kMoving);
BENCHMARK_CAPTURE(BM_CalcDirection, tumble, StreamKind::kTumble);

}  // namespace
