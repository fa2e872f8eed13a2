/*
 * Offset estimator: time per QXSC_EstimateOffset call in steady state, with
 * the stage fits over 16, 20 and 24 samples (levels 0, 1, 2), and per
 * admitted vector; and a device held still, whose vectors are not admitted.
 *
 * The level is held by supplied parameter sets: copies of the built-in
 * acceptance records with nLevelUp out of reach, so that every admitted
 * vector runs both fits of its level for as long as the benchmark runs.
 * The stream is a device turned through random orientations around an
 * offset of (1000, -500, 300) in a field of 700 units (mode 1), with 2 units
 * of noise; most vectors (80 to 95 %) are admitted.
 *
 * Counters: admitted = share of calls that admitted their vector;
 * per_admitted = time per admitted vector (both fits).
 *
 * Instructions per call (x86-64, Release build), one level at a time:
 *   valgrind --tool=callgrind --callgrind-out-file=/tmp/estimator.cg
 *     build/release/bench/qxmd-bench
 *     --benchmark_filter='BM_EstimateOffset/1$' --benchmark_min_time=0.05
 *   callgrind_annotate --inclusive=yes --tree=caller /tmp/estimator.cg
 *     | grep -B2 -E '\* .*QXSC_EstimateOffset'
 * (one command line each; filter /0$, /1$, /2$ or Still). The caller line
 * gives the inclusive instructions of QXSC_EstimateOffset, fits and
 * primitives included, and the number of calls (warm-up calls included);
 * their quotient is the cost of one call.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "compass/qxsc_decomp.h"
#include "compass/qxsc_estimator.h"
#include "tests/fixtures/mag_stream.h"

namespace {

constexpr int kStreamLen = 4096;  // vectors, cycled
constexpr int kWarmUp = 256;      // calls before timing: buffers filled

struct Vec {
  int16_t v[3];
};

const std::vector<Vec>& Stream(qxmd_test::MagMotion motion) {
  static std::vector<Vec> streams[2];
  const int which = motion == qxmd_test::MagMotion::kStill ? 1 : 0;
  std::vector<Vec>& s = streams[which];
  if (s.empty()) {
    qxmd_test::MagStreamParams p;
    qxmd_test::MagStreamSetOffset(&p, 1000, -500, 300);
    p.strength = 700;
    p.noise = 2;
    p.seed = 42;
    p.motion = motion;
    qxmd_test::MagStream st;
    qxmd_test::MagStreamInit(&st, p);
    s.resize(kStreamLen);
    for (Vec& v : s) qxmd_test::MagStreamNext(&st, v.v);
  }
  return s;
}

bool SameVec(const int16_t a[3], const int16_t b[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Built-in acceptance records with the level rise out of reach.
struct HeldSets {
  QXSC_FitParams rec[2][3];
  const QXSC_FitParams* sets[2];
  HeldSets() {
    for (int m = 0; m < 2; ++m) {
      for (int l = 0; l < 3; ++l) {
        rec[m][l] = QXSC_AcceptTable[m * 3 + l];
        rec[m][l].nLevelUp = 32767;
      }
      sets[m] = rec[m];
    }
  }
};

void RunEstimator(benchmark::State& state, qxmd_test::MagMotion motion) {
  const int16_t level = static_cast<int16_t>(state.range(0));
  const std::vector<Vec>& s = Stream(motion);
  static HeldSets held;
  QXSC_EstimatorState est;
  const int16_t zero[3] = {0, 0, 0};
  // Accuracy 0 starts level 0, 2 starts level 1, 3 starts level 2.
  const int16_t accuracy = level == 0 ? 0 : static_cast<int16_t>(level + 1);
  QXSC_InitEstimator(&est, held.sets, nullptr, 1, zero, accuracy);
  int16_t ho[3] = {0, 0, 0};
  int32_t hdst = 0;
  size_t i = 0;
  for (int k = 0; k < kWarmUp; ++k, i = (i + 1) % s.size())
    QXSC_EstimateOffset(&est, &s[i].v, 1, 0, 1, ho, &hdst);
  int64_t admitted = 0;
  for (auto _ : state) {
    const int16_t(*h)[3] = &s[i].v;
    const bool wasNewest = SameVec(est.samples[0], s[i].v);
    benchmark::DoNotOptimize(QXSC_EstimateOffset(&est, h, 1, 0, 1, ho, &hdst));
    // A vector equal to the newest sample never passes the step test, so a
    // new front entry equal to it means it was admitted.
    admitted += !wasNewest && SameVec(est.samples[0], s[i].v);
    i = (i + 1) == s.size() ? 0 : i + 1;
  }
  if (est.level != level) state.SkipWithError("level not held");
  const double calls = static_cast<double>(state.iterations());
  state.counters["admitted"] =
      calls > 0 ? static_cast<double>(admitted) / calls : 0;
  if (admitted > 0)
    state.counters["per_admitted"] = benchmark::Counter(
        static_cast<double>(admitted),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["accuracy"] = static_cast<double>(hdst);
}

void BM_EstimateOffset(benchmark::State& state) {
  RunEstimator(state, qxmd_test::MagMotion::kRandom);
}
BENCHMARK(BM_EstimateOffset)->Arg(0)->Arg(1)->Arg(2);

// A still device: the step test turns every vector away, no fit runs.
void BM_EstimateOffsetStill(benchmark::State& state) {
  RunEstimator(state, qxmd_test::MagMotion::kStill);
}
BENCHMARK(BM_EstimateOffsetStill)->Arg(0);

}  // namespace
