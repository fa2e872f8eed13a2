/*
 * qxmd-count [still|moving|tumble]: the daemon's per-sample steps on one of
 * the benchmarks' streams (see pipeline_stream.h; still when none is named),
 * for counting instructions per call on any target:
 * under qemu-user with the project's plugin (bench/qemu_icount.c) on ARM,
 * under callgrind on x86-64. `make bench-arm` runs it both ways, and
 * qxmd-count-library (count_library.cpp) for the library's functions.
 *
 * Each case is one pass over the stream, 6,000 calls, between two calls of
 * qxmd_count_mark() (count_driver.h). The program prints one line per
 * case, in the order the cases run: the name of the step and the number of
 * calls, the step's name followed by "/" and the stream's ("GetMagneticVector/
 * tumble 6000"). The plugin prints one count per case in the same order.
 */
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bench/count_driver.h"
#include "bench/pipeline_stream.h"
#include "daemon/qxmd_pipeline.h"

using qxmd_bench::Sample;
using qxmd_bench::Stream;

namespace {

decltype(&GetMagneticVector) volatile g_getMagneticVector = GetMagneticVector;
decltype(&CalcDirection) volatile g_calcDirection = CalcDirection;

}  // namespace

QXMD_COUNT_FN void qxmd_count_magnetic(const Stream* s, QX7406PRMS* prms) {
  int32_t sum = 0;
  qxmd_count_mark();
  for (const Sample& smp : s->samples) {
    sum += g_getMagneticVector(smp.bdata, prms, 0, qxmd_bench::kDecimation);
  }
  qxmd_count_mark();
  g_countSink = sum;
}

QXMD_COUNT_FN void qxmd_count_direction(const Stream* s, QX7406PRMS* prms) {
  int32_t sum = 0;
  const size_t n = s->samples.size();
  qxmd_count_mark();
  for (size_t k = 0; k < n; ++k) {
    std::memcpy(prms->m_hvec, &s->hvec[3 * k], sizeof(prms->m_hvec));
    std::memcpy(prms->m_avec, s->samples[k].avec, sizeof(prms->m_avec));
    sum += g_calcDirection(prms);
  }
  qxmd_count_mark();
  g_countSink = sum;
}

int main(int argc, char** argv) {
  qxmd_bench::StreamKind kind = qxmd_bench::StreamKind::kStill;
  if (argc > 2 || (argc == 2 && !qxmd_bench::StreamByName(argv[1], &kind))) {
    std::fprintf(stderr, "usage: qxmd-count [still|moving|tumble]\n");
    return 2;
  }
  const char* name = qxmd_bench::StreamName(kind);
  const Stream& s = qxmd_bench::TheStream(kind);
  const unsigned calls = static_cast<unsigned>(s.samples.size());
  QX7406PRMS prms = s.warm;
  qxmd_count_magnetic(&s, &prms);
  std::printf("GetMagneticVector/%s %u\n", name, calls);
  qxmd_bench::Prepare(&prms);
  qxmd_count_direction(&s, &prms);
  std::printf("CalcDirection/%s %u\n", name, calls);
  return 0;
}
