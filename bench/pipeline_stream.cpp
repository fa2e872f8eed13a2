/*
 * Simulates a turning device in a fixed field and gravity, and keeps each of the three resulting
 * streams for the life of the program. Build turns a rotation matrix step by step, encodes the
 * field seen by the device as raw blocks, then runs GetMagneticVector over them on a freshly
 * prepared record. That pass leaves both the warmed-up record and one output vector per sample, so
 * the samples must be complete before it starts.
 */
#include "bench/pipeline_stream.h"

#include <cmath>
#include <cstring>

#include "daemon/qxmd_pipeline.h"
#include "tests/fixtures/mag_stream.h"

namespace qxmd_bench {

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Motion {
  uint64_t seed;
  int turningSamples; /* at 100 Hz */
  int stillSamples;
  // At 100 samples a second, 0.01 here is 1 rad/s and 0.025 is 2.5 rad/s.
  double turnPerSample; /* [rad] */
  double wander;        /* axis drift per sample, per component */
  int32_t accNoise;     /* peak accelerometer noise per axis [1/720 g] */
};

// clang-format off
constexpr Motion kMotions[3] = {
    /* still  */ {3, 3000, 3000, 0.01, 0.1, 0},
    /* moving */ {28001, 5000, 1000, 0.01, 0.1, 12},
    /* tumble */ {28002, 6000, 0, 0.025, 0.3, 12},
};
// clang-format on

void Rotate(double r[3][3], const double u[3], double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  // clang-format off
  const double m[3][3] = {
      {t * u[0] * u[0] + c, t * u[0] * u[1] - s * u[2], t * u[0] * u[2] + s * u[1]},
      {t * u[0] * u[1] + s * u[2], t * u[1] * u[1] + c, t * u[1] * u[2] - s * u[0]},
      {t * u[0] * u[2] - s * u[1], t * u[1] * u[2] + s * u[0], t * u[2] * u[2] + c}};
  // clang-format on
  double o[3][3];
  // The product goes to a temporary because each row of r is read for all three columns.
  // Multiplying on the right makes the turn about an axis given in device coordinates.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      o[i][j] = r[i][0] * m[0][j] + r[i][1] * m[1][j] + r[i][2] * m[2][j];
  std::memcpy(r, o, sizeof(o));
}

void Normalise(double v[3]) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int i = 0; i < 3; ++i) v[i] /= n;
}

}  // namespace

// The 128s match the asa values with which Build encodes its blocks.
void Prepare(QX7406PRMS* prms) {
  InitQX7406PRMSDefaults(prms);
  for (int i = 0; i < 3; ++i) prms->m_asa[i] = 128;
  prms->m_layout = 1;
  ClearPersistedParameters(prms);
  PrepareMeasure(prms, 0);
}

namespace {

Stream Build(const Motion& m) {
  Stream s;
  qxmd_test::SplitMix64 rng(m.seed);
  const double dip = 60 * kPi / 180;
  const double field[3] = {833 * std::cos(dip), 0, -833 * std::sin(dip)};
  const int32_t offset[3] = {150, -90, 60};
  const int16_t asa[3] = {128, 128, 128};
  double r[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double axis[3] = {0.3, 0.5, 0.8};
  Normalise(axis);
  for (int k = 0; k < m.turningSamples + m.stillSamples; ++k) {
    if (k < m.turningSamples) {
      for (double& c : axis) c += m.wander * (rng.Uniform() - 0.5);
      // Rotate's matrix is a pure rotation only for a unit axis, and the drift changes the length.
      Normalise(axis);
      Rotate(r, axis, m.turnPerSample);
    }
    Sample smp;
    int32_t v[3];
    for (int j = 0; j < 3; ++j) {
      // Multiplies by the transpose of r, taking the fixed field into device axes.
      const double f =
          r[0][j] * field[0] + r[1][j] * field[1] + r[2][j] * field[2];
      v[j] = (int32_t)std::lround(f) + offset[j] + rng.Range(-2, 2);
      int32_t a = (int32_t)std::lround(-720 * r[2][j]);
      // Without accelerometer noise no number is drawn, so the field noise follows a different
      // sequence from the same seed.
      if (m.accNoise > 0) a += rng.Range(-m.accNoise, m.accNoise);
      smp.avec[j] = (int16_t)a;
    }
    uint8_t block[8];
    qxmd_test::MagRawBlockFromField(v, asa, true, 0, block);
    qxmd_test::MagRawBlockWiden(block, smp.bdata);
    s.samples.push_back(smp);
  }
  // The warm-up pass, which also gives the vectors CalcDirection sees.
  Prepare(&s.warm);
  for (const Sample& smp : s.samples) {
    GetMagneticVector(smp.bdata, &s.warm, 0, kDecimation);
    // Three values per sample, so sample k starts at index 3 * k.
    s.hvec.insert(s.hvec.end(), s.warm.m_hvec, s.warm.m_hvec + 3);
  }
  return s;
}

}  // namespace

const Stream& TheStream(StreamKind kind) {
  // Built on first use, in this order: asking for tumble first builds all three.
  static const Stream still = Build(kMotions[0]);
  if (kind == StreamKind::kStill) return still;
  static const Stream moving = Build(kMotions[1]);
  if (kind == StreamKind::kMoving) return moving;
  static const Stream tumble = Build(kMotions[2]);
  return tumble;
}

const char* StreamName(StreamKind kind) {
  switch (kind) {
    case StreamKind::kStill:
      return "still";
    case StreamKind::kMoving:
      return "moving";
    case StreamKind::kTumble:
      return "tumble";
  }
  return "still";
}

bool StreamByName(const char* name, StreamKind* kind) {
  for (StreamKind k :
       {StreamKind::kStill, StreamKind::kMoving, StreamKind::kTumble}) {
    if (std::strcmp(name, StreamName(k)) == 0) {
      *kind = k;
      return true;
    }
  }
  // The caller's kind is left unchanged when no name matches.
  return false;
}

}  // namespace qxmd_bench
