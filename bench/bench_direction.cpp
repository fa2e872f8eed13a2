/*
 * Orientation solver and angle filter: time per call on varied orientations.
 *
 * Instructions per call (x86-64, Release build):
 *   valgrind --tool=callgrind --callgrind-out-file=/tmp/direction.cg
 *     build/release/bench/qxmd-bench
 *     --benchmark_filter='BM_Direction6D|BM_FilterAngle'
 *     --benchmark_min_time=0.05
 *   callgrind_annotate --inclusive=yes --tree=caller /tmp/direction.cg
 *     | grep -E '\* .*QXSC_(Direction6D|FilterAngle)'
 * (one command line each). The caller tree lists, for each function, the
 * inclusive instructions and the number of calls from the benchmark loop;
 * their quotient is the cost of one call, primitives included.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/direction_samples.h"
#include "compass/qxsc_direction.h"

namespace {

constexpr int16_t kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

void BM_Direction6D(benchmark::State& state) {
  const std::vector<qxmd_bench::Orientation>& samples =
      qxmd_bench::Orientations();
  const int16_t dvec[3] = {0, 0, 0};
  int16_t out[9] = {}, rotation[9], quaternion[4];
  size_t i = 0;
  for (auto _ : state) {
    const qxmd_bench::Orientation& s = samples[i++ & 1023];
    int16_t r =
        QXSC_Direction6D(s.h, s.a, dvec, kIdentity, kIdentity, &out[0], &out[1],
                         &out[2], &out[3], &out[4], &out[5], &out[6], &out[7],
                         &out[8], rotation, quaternion);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.counters["calls"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_Direction6D);

void BM_FilterAngle(benchmark::State& state) {
  // Previous and new yaw pairs: small steps inside the window, large ones
  // outside it, and steps across north.
  std::vector<int16_t> angles(1024);
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> any(0, 23039), small(-600, 600);
  for (size_t k = 0; k < angles.size(); ++k) {
    angles[k] =
        static_cast<int16_t>(k % 4 == 0 ? any(rng) : small(rng) + 11520);
  }
  int16_t yaw = 0;
  size_t i = 0;
  for (auto _ : state) {
    yaw = QXSC_FilterAngle(angles[i++ & 1023], yaw, 4128);
    benchmark::DoNotOptimize(yaw);
  }
  state.counters["calls"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_FilterAngle);

}  // namespace
