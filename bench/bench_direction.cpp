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

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "compass/qxsc_direction.h"

namespace {

constexpr int16_t kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

struct Sample {
  int16_t h[3], a[3];
};

// Field (60 degrees dip, length 833) and gravity (720) seen from 1024
// random device orientations, as the daemon passes them.
const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = [] {
    std::vector<Sample> s;
    std::mt19937 rng(1);
    std::normal_distribution<double> n01(0.0, 1.0);
    const double kPi = 3.14159265358979323846, dip = 60 * kPi / 180;
    const double hw[3] = {833 * std::cos(dip), 0, -833 * std::sin(dip)};
    const double aw[3] = {0, 0, -720};
    for (int i = 0; i < 1024; ++i) {
      double q[4], len = 0;
      for (double& c : q) c = n01(rng), len += c * c;
      len = std::sqrt(len);
      const double w = q[0] / len, x = q[1] / len, y = q[2] / len, z = q[3] / len;
      const double g[3][3] = {
          {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
      Sample smp;
      for (int j = 0; j < 3; ++j) {
        smp.h[j] = static_cast<int16_t>(
            std::lround(g[0][j] * hw[0] + g[1][j] * hw[1] + g[2][j] * hw[2]));
        smp.a[j] = static_cast<int16_t>(
            std::lround(g[0][j] * aw[0] + g[1][j] * aw[1] + g[2][j] * aw[2]));
      }
      s.push_back(smp);
    }
    return s;
  }();
  return samples;
}

void BM_Direction6D(benchmark::State& state) {
  const std::vector<Sample>& samples = Samples();
  const int16_t dvec[3] = {0, 0, 0};
  int16_t out[9] = {}, rotation[9], quaternion[4];
  size_t i = 0;
  for (auto _ : state) {
    const Sample& s = samples[i++ & 1023];
    int16_t r = QXSC_Direction6D(s.h, s.a, dvec, kIdentity, kIdentity, &out[0],
                                 &out[1], &out[2], &out[3], &out[4], &out[5],
                                 &out[6], &out[7], &out[8], rotation,
                                 quaternion);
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
    angles[k] = static_cast<int16_t>(k % 4 == 0 ? any(rng) : small(rng) + 11520);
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
