/*
 * qxmd-count-library: the compass library's functions on the inputs of
 * their benchmarks (math_inputs.h, direction_samples.h), for counting
 * instructions per call as qxmd-count does for the daemon's steps (see
 * count_main.cpp and count_driver.h). A program of its own, so that taking
 * the functions' addresses here changes nothing in how the steps are
 * optimised there.
 *
 * Each case is one pass over its 1,024 inputs between two calls of
 * qxmd_count_mark(); the program prints one line per case, the function's
 * name and the number of calls.
 */
#include <cstdint>
#include <cstdio>
#include <vector>

#include "bench/count_driver.h"
#include "bench/direction_samples.h"
#include "bench/math_inputs.h"
#include "compass/qxsc.h"

namespace {

decltype(&QXSC_Direction6D) volatile g_direction6D = QXSC_Direction6D;
decltype(&QXSC_Decomp7406) volatile g_decomp7406 = QXSC_Decomp7406;
decltype(&QXSC_VNorm) volatile g_vnorm = QXSC_VNorm;
decltype(&QXSC_Atan2) volatile g_atan2 = QXSC_Atan2;
decltype(&QXSC_Sqrt) volatile g_sqrt = QXSC_Sqrt;
decltype(&QXSC_InvSqrt) volatile g_invSqrt = QXSC_InvSqrt;
decltype(&QXSC_DivQ15) volatile g_divQ15 = QXSC_DivQ15;
decltype(&QXSC_Sin) volatile g_sin = QXSC_Sin;

constexpr int16_t kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr unsigned kInputs = qxmd_bench::kInputs;

/* The decomposition's state between calls, as in its benchmark: a history
   of 32 averaged over 8, on a moving field. */
struct DecompState {
  int16_t hdata[QXSC_HISTORY_LEN][3];
  int32_t hbase[3] = {0, 0, 0};
  int16_t hn, have[3], ovr, derr, sovf, bchg;
  DecompState() { QXSC_ClearVectors(hdata); }
};

int32_t Decompose(const int16_t raw[8], DecompState* d) {
  static const int16_t kAsa[3] = {128, 128, 128};
  return g_decomp7406(raw, 8, kAsa, d->hdata, d->hbase, &d->hn, d->have,
                      &d->ovr, &d->derr, &d->sovf, &d->bchg) +
         d->have[0];
}

}  // namespace

QXMD_COUNT_FN void qxmd_count_direction6d(
    const std::vector<qxmd_bench::Orientation>* s) {
  const int16_t dvec[3] = {0, 0, 0};
  int16_t out[9] = {}, rotation[9], quaternion[4];
  int32_t sum = 0;
  qxmd_count_mark();
  for (const qxmd_bench::Orientation& o : *s) {
    sum += g_direction6D(o.h, o.a, dvec, kIdentity, kIdentity, &out[0], &out[1],
                         &out[2], &out[3], &out[4], &out[5], &out[6], &out[7],
                         &out[8], rotation, quaternion);
  }
  qxmd_count_mark();
  g_countSink = sum + out[0];
}

QXMD_COUNT_FN void qxmd_count_decomp(const qxmd_bench::Inputs* in,
                                     DecompState* d) {
  int32_t sum = 0;
  qxmd_count_mark();
  for (unsigned k = 0; k < kInputs; ++k) sum += Decompose(in->raw[k], d);
  qxmd_count_mark();
  g_countSink = sum;
}

QXMD_COUNT_FN void qxmd_count_vnorm(const qxmd_bench::Inputs* in) {
  static const int16_t kHo[3] = {1200, -800, 300};
  static const int16_t kHs[3] = {833, 833, 833}; /* the default scale */
  int16_t hvec[3];
  int32_t sum = 0;
  qxmd_count_mark();
  for (unsigned k = 0; k < kInputs; ++k) {
    const int16_t have[3] = {static_cast<int16_t>(in->a16[k] >> 1),
                             static_cast<int16_t>(in->b16[k] >> 1),
                             static_cast<int16_t>(in->angle[k] >> 2)};
    sum += g_vnorm(have, kHo, kHs, 833, hvec) + hvec[0];
  }
  qxmd_count_mark();
  g_countSink = sum;
}

QXMD_COUNT_FN void qxmd_count_atan2(const qxmd_bench::Inputs* in) {
  int32_t sum = 0;
  qxmd_count_mark();
  for (unsigned k = 0; k < kInputs; ++k) sum += g_atan2(in->a16[k], in->b16[k]);
  qxmd_count_mark();
  g_countSink = sum;
}

QXMD_COUNT_FN void qxmd_count_sqrt(const qxmd_bench::Inputs* in) {
  int32_t sum = 0;
  qxmd_count_mark();
  for (unsigned k = 0; k < kInputs; ++k) sum += g_sqrt(in->x32[k]);
  qxmd_count_mark();
  g_countSink = sum;
}

QXMD_COUNT_FN void qxmd_count_invsqrt(const qxmd_bench::Inputs* in) {
  int32_t sum = 0;
  int16_t e;
  qxmd_count_mark();
  for (unsigned k = 0; k < kInputs; ++k)
    sum += g_invSqrt(in->x32[k] + 1, &e) + e;
  qxmd_count_mark();
  g_countSink = sum;
}

QXMD_COUNT_FN void qxmd_count_divq15(const int16_t (*ab)[2]) {
  int32_t sum = 0;
  qxmd_count_mark();
  for (unsigned k = 0; k < kInputs; ++k) sum += g_divQ15(ab[k][0], ab[k][1]);
  qxmd_count_mark();
  g_countSink = sum;
}

QXMD_COUNT_FN void qxmd_count_sin(const qxmd_bench::Inputs* in) {
  int32_t sum = 0;
  qxmd_count_mark();
  for (unsigned k = 0; k < kInputs; ++k) sum += g_sin(in->angle[k]);
  qxmd_count_mark();
  g_countSink = sum;
}

int main() {
  const std::vector<qxmd_bench::Orientation>& orientations =
      qxmd_bench::Orientations();
  qxmd_count_direction6d(&orientations);
  std::printf("QXSC_Direction6D %u\n",
              static_cast<unsigned>(orientations.size()));

  const qxmd_bench::Inputs& in = qxmd_bench::In();
  DecompState decomp;
  int32_t warm = 0;
  for (unsigned k = 0; k < kInputs; ++k) warm += Decompose(in.raw[k], &decomp);
  g_countSink = warm; /* the history is full from here on, as in a long run */
  qxmd_count_decomp(&in, &decomp);
  std::printf("QXSC_Decomp7406 %u\n", kInputs);
  qxmd_count_vnorm(&in);
  std::printf("QXSC_VNorm %u\n", kInputs);
  qxmd_count_atan2(&in);
  std::printf("QXSC_Atan2 %u\n", kInputs);
  qxmd_count_sqrt(&in);
  std::printf("QXSC_Sqrt %u\n", kInputs);
  qxmd_count_invsqrt(&in);
  std::printf("QXSC_InvSqrt %u\n", kInputs);
  /* 0 <= a < b, the callers' domain, formed before counting. */
  static int16_t ab[qxmd_bench::kInputs][2];
  for (unsigned k = 0; k < kInputs; ++k) {
    ab[k][1] = static_cast<int16_t>((in.b16[k] & 0x7FFF) | 1);
    ab[k][0] = static_cast<int16_t>((in.a16[k] & 0x7FFF) % ab[k][1]);
  }
  qxmd_count_divq15(ab);
  std::printf("QXSC_DivQ15 %u\n", kInputs);
  qxmd_count_sin(&in);
  std::printf("QXSC_Sin %u\n", kInputs);
  return 0;
}
