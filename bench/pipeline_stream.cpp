/*
 * Simulates a device that turns and then rests, and runs the magnetic step once over the result.
 * The samples, the record left by that pass and the vector held after each sample stay together,
 * so a caller can continue from the warmed record or replay the vectors without the magnetic step.
 */
#include "bench/pipeline_stream.h"

#include <cmath>
#include <cstring>

#include "daemon/qxmd_pipeline.h"
#include "tests/fixtures/mag_stream.h"

namespace qxmd_bench {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRotatingSamples = 3000;  // 30 s at 100 Hz
constexpr int kStillSamples = 3000;     // 30 s

void Rotate(double r[3][3], const double u[3], double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  // clang-format off
  const double m[3][3] = {
      {t * u[0] * u[0] + c, t * u[0] * u[1] - s * u[2], t * u[0] * u[2] + s * u[1]},
      {t * u[0] * u[1] + s * u[2], t * u[1] * u[1] + c, t * u[1] * u[2] - s * u[0]},
      {t * u[0] * u[2] - s * u[1], t * u[1] * u[2] + s * u[0], t * u[2] * u[2] + c}};
  // clang-format on
  double o[3][3];
  // The step multiplies on the right, so its axis is in device coordinates; o is separate because
  // r is still being read.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      o[i][j] = r[i][0] * m[0][j] + r[i][1] * m[1][j] + r[i][2] * m[2][j];
  std::memcpy(r, o, sizeof(o));
}

void Normalise(double v[3]) {
  // The length is a divisor, so v must not be zero.
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int i = 0; i < 3; ++i) v[i] /= n;
}

}  // namespace

void Prepare(QX7406PRMS* prms) {
  InitQX7406PRMSDefaults(prms);
  for (int i = 0; i < 3; ++i) prms->m_asa[i] = 128;
  prms->m_layout = 1;
  ClearPersistedParameters(prms);
  PrepareMeasure(prms, 0);
}

const Stream& TheStream() {
  static const Stream stream = [] {
    Stream s;
    qxmd_test::SplitMix64 rng(3);
    const double dip = 60 * kPi / 180;
    const double field[3] = {833 * std::cos(dip), 0, -833 * std::sin(dip)};
    const int32_t offset[3] = {150, -90, 60};
    const int16_t asa[3] = {128, 128, 128};
    double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    double axis[3] = {0.3, 0.5, 0.8};
    Normalise(axis);
    for (int k = 0; k < kRotatingSamples + kStillSamples; ++k) {
      if (k < kRotatingSamples) {
        for (double& c : axis) c += 0.1 * (rng.Uniform() - 0.5);
        // Rotate's matrix is a rotation only for a unit axis, so the drifted axis is rescaled
        // first.
        Normalise(axis);
        Rotate(r, axis, 0.01);  // 1 rad/s
      }
      Sample smp;
      int32_t v[3];
      for (int j = 0; j < 3; ++j) {
        const double f =
            r[0][j] * field[0] + r[1][j] * field[1] + r[2][j] * field[2];
        // Offset and noise are added after the rotation, in device axes, so the offset does not
        // turn with the field.
        v[j] = (int32_t)std::lround(f) + offset[j] + rng.Range(-2, 2);
        smp.avec[j] = (int16_t)std::lround(-720 * r[2][j]);
      }
      uint8_t block[8];
      qxmd_test::MagRawBlockFromField(v, asa, true, 0, block);
      qxmd_test::MagRawBlockWiden(block, smp.bdata);
      s.samples.push_back(smp);
    }
    // The warm-up pass, which also gives the vectors CalcDirection sees.
    Prepare(&s.warm);
    // Stream order matters because the record carries state between calls. Three values are
    // appended whatever the call returns, so sample k starts at hvec[3 * k].
    for (const Sample& smp : s.samples) {
      GetMagneticVector(smp.bdata, &s.warm, 0, kDecimation);
      s.hvec.insert(s.hvec.end(), s.warm.m_hvec, s.warm.m_hvec + 3);
    }
    return s;
  }();
  return stream;
}

}  // namespace qxmd_bench
