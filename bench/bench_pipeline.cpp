/*
 * The daemon's per-sample steps in steady state: GetMagneticVector on the
 * loop's rhythm (one block every 10 ms, decimation 10) and CalcDirection,
 * on a stream of a device turned at 1 rad/s about a wandering axis in a
 * 50 uT field (833 decomposition units, 60 degrees dip) for 30 s and then
 * held still for 30 s. The record is warmed up by one pass over the stream,
 * so the estimator has reached accuracy 3 and keeps working as it does in a
 * long run (the warm-up itself is not measured).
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
 * averaged over the stream, library included.
 */
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/pipeline_stream.h"
#include "daemon/qxmd_pipeline.h"

namespace {

using qxmd_bench::kDecimation;
using qxmd_bench::Prepare;
using qxmd_bench::Stream;
using qxmd_bench::TheStream;

void BM_GetMagneticVector(benchmark::State& state) {
  const Stream& s = TheStream();
  QX7406PRMS prms = s.warm;
  size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        GetMagneticVector(s.samples[k].bdata, &prms, 0, kDecimation));
    if (++k == s.samples.size()) k = 0;
  }
  state.counters["accuracy"] = (double)prms.m_hdst;
}
BENCHMARK(BM_GetMagneticVector);

void BM_CalcDirection(benchmark::State& state) {
  const Stream& s = TheStream();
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
BENCHMARK(BM_CalcDirection);

}  // namespace
