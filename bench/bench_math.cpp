// Time per call of the compass library's primitives and of the library part
// of the per-sample magnetic step, over varied inputs.
//
// Instructions per call are counted with callgrind on this program (see
// docs/performance.md); each benchmark walks a fixed table of 1024 inputs so
// that branch patterns are not trivially predictable.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/math_inputs.h"
#include "compass/qxsc.h"

namespace {

using qxmd_bench::In;
using qxmd_bench::Inputs;
using qxmd_bench::kInputs;

void BM_Sqrt(benchmark::State& state) {
  const Inputs& in = In();
  unsigned i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QXSC_Sqrt(in.x32[i++ & (kInputs - 1)]));
  }
}
BENCHMARK(BM_Sqrt);

void BM_InvSqrt(benchmark::State& state) {
  const Inputs& in = In();
  unsigned i = 0;
  int16_t e;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QXSC_InvSqrt(in.x32[i++ & (kInputs - 1)] + 1, &e));
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_InvSqrt);

void BM_DivQ15(benchmark::State& state) {
  const Inputs& in = In();
  unsigned i = 0;
  for (auto _ : state) {
    const unsigned k = i++ & (kInputs - 1);
    // 0 <= a < b, the callers' domain.
    const int16_t b = static_cast<int16_t>((in.b16[k] & 0x7FFF) | 1);
    const int16_t a = static_cast<int16_t>((in.a16[k] & 0x7FFF) % b);
    benchmark::DoNotOptimize(QXSC_DivQ15(a, b));
  }
}
BENCHMARK(BM_DivQ15);

void BM_Atan2(benchmark::State& state) {
  const Inputs& in = In();
  unsigned i = 0;
  for (auto _ : state) {
    const unsigned k = i++ & (kInputs - 1);
    benchmark::DoNotOptimize(QXSC_Atan2(in.a16[k], in.b16[k]));
  }
}
BENCHMARK(BM_Atan2);

void BM_Sin(benchmark::State& state) {
  const Inputs& in = In();
  unsigned i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QXSC_Sin(in.angle[i++ & (kInputs - 1)]));
  }
}
BENCHMARK(BM_Sin);

// One decomposition into a history of 32 with the state record's average
// of 8, on a moving field.
void BM_Decomp7406(benchmark::State& state) {
  const Inputs& in = In();
  int16_t hdata[QXSC_HISTORY_LEN][3];
  QXSC_ClearVectors(hdata);
  int32_t hbase[3] = {0, 0, 0};
  const int16_t asa[3] = {128, 128, 128};
  int16_t hn, have[3], ovr, derr, sovf, bchg;
  unsigned i = 0;
  for (auto _ : state) {
    QXSC_Decomp7406(in.raw[i++ & (kInputs - 1)], 8, asa, hdata, hbase, &hn,
                    have, &ovr, &derr, &sovf, &bchg);
    benchmark::DoNotOptimize(have);
  }
}
BENCHMARK(BM_Decomp7406);

void BM_VNorm(benchmark::State& state) {
  const Inputs& in = In();
  const int16_t ho[3] = {1200, -800, 300};
  const int16_t hs[3] = {833, 700, 1000};
  int16_t hvec[3];
  unsigned i = 0;
  for (auto _ : state) {
    const unsigned k = i++ & (kInputs - 1);
    const int16_t have[3] = {static_cast<int16_t>(in.a16[k] >> 1),
                             static_cast<int16_t>(in.b16[k] >> 1),
                             static_cast<int16_t>(in.angle[k] >> 2)};
    benchmark::DoNotOptimize(QXSC_VNorm(have, ho, hs, 833, hvec));
    benchmark::DoNotOptimize(hvec);
  }
}
BENCHMARK(BM_VNorm);

// The library part of one magnetic-vector step without the estimator:
// decomposition, field-change check on the newest vector, normalisation
// with the default scale.
void BM_MagneticStepLibrary(benchmark::State& state) {
  const Inputs& in = In();
  int16_t hdata[QXSC_HISTORY_LEN][3];
  QXSC_ClearVectors(hdata);
  int32_t hbase[3] = {0, 0, 0};
  const int16_t asa[3] = {128, 128, 128};
  const int16_t zero[3] = {0, 0, 0};
  const int16_t ho[3] = {1200, -800, 300};
  const int16_t hs[3] = {833, 833, 833};
  QXSC_FieldCheck check;
  QXSC_InitFieldCheck(&check, zero, 2500);
  int16_t hn, have[3], ovr, derr, sovf, bchg, hvec[3];
  unsigned i = 0;
  for (auto _ : state) {
    QXSC_Decomp7406(in.raw[i++ & (kInputs - 1)], 8, asa, hdata, hbase, &hn,
                    have, &ovr, &derr, &sovf, &bchg);
    benchmark::DoNotOptimize(QXSC_CheckFieldChange(&check, hdata[0]));
    benchmark::DoNotOptimize(QXSC_VNorm(have, ho, hs, 833, hvec));
    benchmark::DoNotOptimize(hvec);
  }
}
BENCHMARK(BM_MagneticStepLibrary);

}  // namespace
