// From raw blocks to the report: a simulated device with a hard-iron offset
// is turned about in a 50 microtesla field with a 60 degree dip, as the
// measurement loop would feed it (one block every 10 ms, decimation 10,
// about 1 rad/s). The pipeline must learn the offset up to accuracy 3 and
// then report the heading of a level device within a measured bound.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "daemon/qxmd_pipeline.h"
#include "daemon/qxmd_prepare.h"
#include "device/acc_device.h"
#include "device/qxd_device.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "state/qx7406prms.h"
#include "tests/fixtures/mag_stream.h"
#include "tests/fixtures/open_devices.h"

namespace {

using qxmd_test::SplitMix64;

constexpr double kPi = 3.14159265358979323846;
constexpr double kField = 833.0;  // 50 uT [decomposition units]
constexpr double kDipDeg = 60.0;
constexpr int kNoise = 2;                    // peak noise per axis [units]
constexpr int16_t kDecimation = 10;          // the loop's value at 10 ms
constexpr double kStepRad = 0.01;            // 1 rad/s at one block per 10 ms
constexpr int kMaxCalibrationBlocks = 6000;  // one minute of measuring
const int32_t kOffset[3] = {150, -90, 60};   // hard iron [units]

// Measured over twelve seeds of this motion: accuracy 3 after 12 to 22 s of
// measuring, the learned offset within 4 units of the true one on every
// axis, the largest heading error 31 (0.5 degree). The bounds leave room for
// noise, not for a wrong offset: an offset error of 20 units on the
// horizontal field of 416 units alone turns the heading by up to 2.7 degrees.
constexpr int kOffsetBound = 6;    // [decomposition units]
constexpr int kHeadingBound = 64;  // 1 degree [1/64 degree]
constexpr int kLevelBound = 32;    // pitch and roll of a level device

typedef double Mat3[3][3];  // device -> world (north, west, up), by rows

void Rotate(Mat3 r, const double axis[3], double angle) {
  // r = r x rot(axis, angle) (a turn about a device axis).
  const double c = cos(angle), s = sin(angle), t = 1 - c;
  const double x = axis[0], y = axis[1], z = axis[2];
  const double m[3][3] = {
      {t * x * x + c, t * x * y - s * z, t * x * z + s * y},
      {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
      {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
  double out[3][3];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      out[i][j] = r[i][0] * m[0][j] + r[i][1] * m[1][j] + r[i][2] * m[2][j];
    }
  }
  memcpy(r, out, sizeof(out));
}

void Normalise(double v[3]) {
  const double n = sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int i = 0; i < 3; ++i) v[i] /= n;
}

// world vector -> device frame: r^T w.
void ToDevice(const Mat3 r, const double w[3], double d[3]) {
  for (int j = 0; j < 3; ++j) {
    d[j] = r[0][j] * w[0] + r[1][j] * w[1] + r[2][j] * w[2];
  }
}

// A level device whose x axis points `headingDeg` clockwise from north.
void Level(Mat3 r, double headingDeg) {
  const double a = -headingDeg * kPi / 180.0;  // about up, counter-clockwise
  const double m[3][3] = {{cos(a), -sin(a), 0}, {sin(a), cos(a), 0}, {0, 0, 1}};
  memcpy(r, m, sizeof(m));
}

class StreamTest : public qxmd_test::OpenDevicesTest,
                   public ::testing::WithParamInterface<uint64_t> {
 protected:
  void SetUp() override {
    OpenDevicesTest::SetUp();
    if (HasFatalFailure()) return;
    InitQX7406PRMS(&m_prms);  // identity matrices from the driver
    m_prms.m_layout = 1;
    for (int i = 0; i < 3; ++i) m_prms.m_asa[i] = 128;
    ClearPersistedParameters(&m_prms);
    ASSERT_EQ(InitQX7406_Measure(&m_prms), 0);
  }

  // One measurement of the device in orientation r; with `orientation` set
  // also an accelerometer reading, the orientation and a report (the caller
  // chooses how often: every tenth block while calibrating, every second
  // one while held level).
  int16_t Measure(const Mat3 r, bool orientation) {
    const double dip = kDipDeg * kPi / 180.0;
    const double field[3] = {kField * cos(dip), 0, -kField * sin(dip)};
    const double gravity[3] = {0, 0, -1.0};
    double f[3], g[3];
    ToDevice(r, field, f);
    ToDevice(r, gravity, g);
    int32_t v[3];
    for (int i = 0; i < 3; ++i) {
      v[i] = (int32_t)lround(f[i]) + kOffset[i] + m_rng.Range(-kNoise, kNoise);
    }
    uint8_t block[8];
    qxmd_test::MagRawBlockFromField(v, m_prms.m_asa, true, 0, block);
    int16_t bdata[8];
    qxmd_test::MagRawBlockWiden(block, bdata);
    const int16_t code = GetMagneticVector(bdata, &m_prms, 0, kDecimation);
    if (orientation) {
      for (int i = 0; i < 3; ++i) {
        m_prms.m_avec[i] =
            ACC_Ms2ToUnits(ACC_CountToMs2((int32_t)lround(g[i] * 1e6)));
      }
      CalcDirection(&m_prms);
      ReportOrientation(&m_prms, 6);
    }
    return code;
  }

  QX7406PRMS m_prms;
  SplitMix64 m_rng{GetParam()};
};

TEST_P(StreamTest, LearnsTheOffsetAndReportsTheHeading) {
  // Calibration: the device tumbles about an axis that wanders (a hand
  // waving it about in figures of eight).
  Mat3 r;
  Level(r, 0);
  double axis[3] = {0.3, 0.5, 0.8};
  Normalise(axis);
  int blocks = 0;
  int32_t lastHdst = 0;
  for (; blocks < kMaxCalibrationBlocks && m_prms.m_hdst < 3; ++blocks) {
    for (int i = 0; i < 3; ++i) axis[i] += 0.1 * (m_rng.Uniform() - 0.5);
    Normalise(axis);
    Rotate(r, axis, kStepRad);
    const int16_t code = Measure(r, blocks % 10 == 0);
    ASSERT_EQ(code, QXMD_MAG_OK) << "block " << blocks;
    // A clean field never restarts the estimator: the level only rises.
    ASSERT_GE(m_prms.m_hdst, lastHdst) << "block " << blocks;
    lastHdst = m_prms.m_hdst;
  }
  ASSERT_EQ(m_prms.m_hdst, 3) << "after " << blocks << " blocks";
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(m_prms.m_ho[i], kOffset[i], kOffsetBound) << "axis " << i;
    EXPECT_EQ(m_prms.m_hsuc_ho[0][i], m_prms.m_ho[i])
        << "persisted on acceptance";
  }
  EXPECT_EQ(m_prms.m_hsuc_hdst[0], 3);
  RecordProperty("calibration_blocks", blocks);

  // Held level at a series of headings, two seconds each.
  int worst = 0;
  for (double heading : {0.0, 45.0, 90.0, 135.0, 200.0, 270.0, 330.0}) {
    SCOPED_TRACE(heading);
    Level(r, heading);
    for (int k = 0; k < 200; ++k) {
      ASSERT_EQ(Measure(r, k % 2 == 0), QXMD_MAG_OK);
    }
    const auto ypr = VD_Ypr();
    ASSERT_FALSE(ypr.empty());
    const int32_t* slots = ypr.back().m_values;
    EXPECT_EQ(slots[8], 3);  // magnetic status
    const int truth = (int)lround(heading * 64) % 23040;
    int err = (int)slots[9] - truth;
    if (err > 11520) err -= 23040;
    if (err < -11520) err += 23040;
    EXPECT_LE(abs(err), kHeadingBound) << "yaw " << slots[9];
    EXPECT_LE(abs((int)slots[10]), kLevelBound) << "pitch";
    EXPECT_LE(abs((int)slots[11]), kLevelBound) << "roll";
    worst = std::max(worst, abs(err));
  }
  RecordProperty("worst_heading_error", worst);
}

INSTANTIATE_TEST_SUITE_P(Seeds, StreamTest, ::testing::Values(1u, 7u, 11u));

}  // namespace
