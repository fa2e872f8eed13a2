// Time per call of the compass library's primitives and of the library part
// of the per-sample magnetic step, over varied inputs.
//
// Instructions per call are counted with callgrind on this program (see the
// README); each benchmark walks a fixed table of 1024 inputs so that branch
// patterns are not trivially predictable.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "compass/qxsc.h"
#include "tests/fixtures/mag_stream.h"

namespace {

constexpr int kInputs = 1024;  // power of two: index with a mask

struct Inputs {
  int32_t x32[kInputs];       // squares of vector lengths: 0..2^30 - 1
  int16_t a16[kInputs];       // signed 16-bit components
  int16_t b16[kInputs];
  int16_t angle[kInputs];     // any int16 angle
  int16_t raw[kInputs][8];    // raw blocks
  Inputs() {
    qxmd_test::SplitMix64 rng(7406);
    for (int i = 0; i < kInputs; ++i) {
      const int32_t c = rng.Range(-18000, 18000);
      const int32_t d = rng.Range(-18000, 18000);
      x32[i] = (c * c + d * d) >> rng.Range(0, 12);
      a16[i] = static_cast<int16_t>(rng.Range(-32768, 32767) >> rng.Range(0, 14));
      b16[i] = static_cast<int16_t>(rng.Range(-32768, 32767) >> rng.Range(0, 14));
      angle[i] = static_cast<int16_t>(rng.Range(-32768, 32767));
    }
    qxmd_test::MagStreamParams p;
    p.offset[0] = 1200;
    p.offset[1] = -800;
    p.offset[2] = 300;
    p.strength = 4000;
    p.motion = qxmd_test::MagMotion::kTumble;
    p.rateDeg = 5.0;
    qxmd_test::MagStream s;
    qxmd_test::MagStreamInit(&s, p);
    const int16_t asa[3] = {128, 128, 128};
    for (int i = 0; i < kInputs; ++i) {
      int16_t v[3];
      qxmd_test::MagStreamNext(&s, v);
      const int32_t field[3] = {v[0], v[1], v[2]};
      uint8_t block[8];
      qxmd_test::MagRawBlockFromField(field, asa, true, 0, block);
      qxmd_test::MagRawBlockWiden(block, raw[i]);
    }
  }
};

const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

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
    QXSC_Decomp7406(in.raw[i++ & (kInputs - 1)], 8, asa, hdata, hbase, &hn, have, &ovr,
                    &derr, &sovf, &bchg);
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
    QXSC_Decomp7406(in.raw[i++ & (kInputs - 1)], 8, asa, hdata, hbase, &hn, have, &ovr,
                    &derr, &sovf, &bchg);
    benchmark::DoNotOptimize(QXSC_CheckFieldChange(&check, hdata[0]));
    benchmark::DoNotOptimize(QXSC_VNorm(have, ho, hs, 833, hvec));
    benchmark::DoNotOptimize(hvec);
  }
}
BENCHMARK(BM_MagneticStepLibrary);

}  // namespace
