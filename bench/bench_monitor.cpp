/*
 * Field-consistency monitor: time per sample, on the path that does the most
 * work (magnitude and dip both judged: a level device turned about the
 * vertical in a consistent field, accuracy 3, the dip reference learned).
 *
 * Instructions per call (x86-64, Release build):
 *   valgrind --tool=callgrind --callgrind-out-file=/tmp/monitor.cg
 *     build/release/bench/qxmd-bench
 *     --benchmark_filter='BM_MonitorField|BM_MonitorMagneticVector'
 *     --benchmark_min_time=0.05
 *   callgrind_annotate --inclusive=yes --tree=caller /tmp/monitor.cg
 *     | grep -E '\* .*(QXSC_MonitorField|MonitorMagneticVector)'
 * (one command line each): inclusive instructions over the calls from the
 * benchmark loop.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "compass/qxsc_monitor.h"
#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_pipeline.h"
#include "state/qx7406prms.h"

namespace {

struct Sample {
  int16_t h[3], a[3];
};

// 720 samples of a level device turned by half a degree each about the
// vertical, in a field of 800 at 60 degrees dip (decomposition units), with
// gravity 720 along -z.
const std::vector<Sample>& Turn() {
  static const std::vector<Sample> samples = [] {
    std::vector<Sample> s;
    const double kPi = 3.14159265358979323846, dip = 60 * kPi / 180;
    for (int i = 0; i < 720; ++i) {
      const double yaw = i * 0.5 * kPi / 180;
      Sample smp;
      smp.h[0] = (int16_t)std::lround(800 * std::cos(dip) * std::cos(yaw));
      smp.h[1] = (int16_t)std::lround(-800 * std::cos(dip) * std::sin(yaw));
      smp.h[2] = (int16_t)std::lround(-800 * std::sin(dip));
      smp.a[0] = 0;
      smp.a[1] = 0;
      smp.a[2] = -720;
      s.push_back(smp);
    }
    return s;
  }();
  return samples;
}

const int16_t kOffset[3] = {100, -50, 20};

void BM_MonitorField(benchmark::State& state) {
  const std::vector<Sample>& s = Turn();
  QXSC_FieldMonitor mon;
  QXSC_ResetFieldMonitor(&mon);
  const int16_t before[3] = {0, 0, 0};
  QXSC_MonitorField(&mon, s[0].h, s[0].a, before, 800, 2, 1, 10);
  for (const Sample& x : s)
    QXSC_MonitorField(&mon, x.h, x.a, kOffset, 800, 3, 1, 10);
  size_t i = 0;
  for (auto _ : state) {
    const Sample& x = s[i];
    benchmark::DoNotOptimize(
        QXSC_MonitorField(&mon, x.h, x.a, kOffset, 800, 3, 1, 10));
    i = i + 1 == s.size() ? 0 : i + 1;
  }
  if (mon.state != QXSC_MON_WATCHING || mon.dipChord2 < 0)
    state.SkipWithError("the monitor did not judge both checks");
}
BENCHMARK(BM_MonitorField);

// The daemon's hook: layout matrices, then the monitor.
void BM_MonitorMagneticVector(benchmark::State& state) {
  const std::vector<Sample>& s = Turn();
  QX7406PRMS p;
  InitQX7406PRMSDefaults(&p);
  PrepareMeasure(&p, 0);
  SetFieldMonitor(&p, 1);
  p.m_estimator.acceptRadius = 800;
  p.m_hdst = 2;
  MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  p.m_hdst = 3;
  for (int i = 0; i < 3; ++i) p.m_ho[i] = kOffset[i];
  auto feed = [&p](const Sample& x) {
    for (int k = 0; k < 3; ++k) {
      p.m_hvec[k] = x.h[k];
      p.m_avec[k] = x.a[k];
    }
    MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  };
  for (const Sample& x : s) feed(x);
  size_t i = 0;
  for (auto _ : state) {
    feed(s[i]);
    benchmark::DoNotOptimize(p.m_monitor.evidenceMs);
    i = i + 1 == s.size() ? 0 : i + 1;
  }
  if (p.m_monitor.state != QXSC_MON_WATCHING || p.m_monitor.dipChord2 < 0)
    state.SkipWithError("the monitor did not judge both checks");
}
BENCHMARK(BM_MonitorMagneticVector);

}  // namespace
