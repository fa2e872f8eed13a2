// Field-consistency monitor: when it lowers the accuracy, when it does not,
// how the accuracy comes back, when it asks for a re-open, and the kept
// reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "compass/qxsc_monitor.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int16_t kStepMs = 10;   // 100 Hz
constexpr int16_t kRadius = 800;  // 48 uT in decomposition units
constexpr double kDipDeg = 60.0;

// One sample of a device lying level (gravity along -z, 720 per g) and
// turned to yaw about the vertical, in a field of the given magnitude and
// dip, with an acceleration of gScale g.
struct Sample {
  int16_t h[3];
  int16_t a[3];
};
Sample Level(double yawDeg, double magnitude = kRadius, double dipDeg = kDipDeg,
             double gScale = 1.0) {
  const double yaw = yawDeg * kPi / 180.0, dip = dipDeg * kPi / 180.0;
  Sample s;
  s.h[0] = (int16_t)std::lround(magnitude * std::cos(dip) * std::cos(yaw));
  s.h[1] = (int16_t)std::lround(-magnitude * std::cos(dip) * std::sin(yaw));
  s.h[2] = (int16_t)std::lround(-magnitude * std::sin(dip));
  s.a[0] = 0;
  s.a[1] = 0;
  s.a[2] = (int16_t)std::lround(-720.0 * gScale);
  return s;
}

const int16_t kOffset[3] = {300, -200, 150};
const int16_t kNewOffset[3] = {310, -190, 160};

class FieldMonitor : public ::testing::Test {
 protected:
  void SetUp() override { QXSC_ResetFieldMonitor(&m_mon); }

  int16_t Feed(const Sample& s, int32_t accuracy = 3,
               const int16_t* ho = kOffset, int16_t radius = kRadius,
               int16_t valid = 1) {
    return QXSC_MonitorField(&m_mon, s.h, s.a, ho, radius, accuracy, valid,
                             kStepMs);
  }
  // Calibration reached with kOffset, then n agreeing samples of a slow
  // turn, enough to learn both references.
  void Calibrate(int n = 200) {
    const int16_t before[3] = {0, 0, 0};
    EXPECT_EQ(Feed(Level(0), 2, before), 2);
    for (int i = 0; i < n; ++i) ASSERT_EQ(Feed(Level(i * 0.5)), 3) << i;
    ASSERT_EQ(m_mon.state, QXSC_MON_WATCHING);
    ASSERT_EQ(m_mon.magCount, QXSC_MON_LEARN);
    ASSERT_EQ(m_mon.dipCount, QXSC_MON_LEARN);
  }
  // Samples fed until the accuracy drops below 3; n + 1 when it never did.
  int SamplesToDrop(double magnitude, double dipDeg, double gScale, int n,
                    int16_t radius = kRadius) {
    for (int i = 0; i < n; ++i) {
      if (Feed(Level(100 + i * 0.5, magnitude, dipDeg, gScale), 3, kOffset,
               radius) < 3)
        return i + 1;
    }
    return n + 1;
  }

  QXSC_FieldMonitor m_mon;
};

struct DisagreementCase {
  const char* name;
  double magnitude;  // [decomposition units]
  double dipDeg;
  double gScale;
  int samplesToDrop;  // 10 ms each; 501: not within 5 s
};

class FieldMonitorDisagreement
    : public FieldMonitor,
      public ::testing::WithParamInterface<DisagreementCase> {};

TEST_P(FieldMonitorDisagreement, LowersAfterTheTriggerTimeOrNever) {
  const DisagreementCase& c = GetParam();
  Calibrate();
  EXPECT_EQ(SamplesToDrop(c.magnitude, c.dipDeg, c.gScale, 500),
            c.samplesToDrop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldMonitorDisagreement,
    ::testing::Values(
        // Magnitude tolerance floor(R x 41 / 256), R learned as about 800:
        // 128 units, 672..928.
        DisagreementCase{"magnitude_20_percent_high", 960, kDipDeg, 1.0, 20},
        DisagreementCase{"magnitude_20_percent_low", 640, kDipDeg, 1.0, 20},
        DisagreementCase{"magnitude_915_within", 915, kDipDeg, 1.0, 501},
        DisagreementCase{"magnitude_940_outside", 940, kDipDeg, 1.0, 20},
        DisagreementCase{"magnitude_685_within", 685, kDipDeg, 1.0, 501},
        DisagreementCase{"magnitude_660_outside", 660, kDipDeg, 1.0, 20},
        // Dip tolerance: chord 320 / 2048, 8.96 degrees.
        DisagreementCase{"dip_10_degrees_steeper", kRadius, 70, 1.0, 20},
        DisagreementCase{"dip_10_degrees_flatter", kRadius, 50, 1.0, 20},
        DisagreementCase{"dip_8_degrees_within", kRadius, 52, 1.0, 501},
        // The dip is not judged while the accelerometer is off 1 g by more
        // than 22 / 720.
        DisagreementCase{"dip_off_while_accelerated", kRadius, 70, 1.05, 501},
        DisagreementCase{"dip_off_in_free_fall", kRadius, 70, 0.0, 501},
        // A magnetic vector too long to scale counts as disagreement.
        DisagreementCase{"magnitude_beyond_scaling", 40000, kDipDeg, 1.0, 20}),
    [](const ::testing::TestParamInfo<DisagreementCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(FieldMonitor, ShortDisagreementsLeakAway) {
  Calibrate();
  // 190 ms off, 190 ms agreeing, repeated: the evidence rises to 190 ms and
  // falls back to 0 each time, never reaching 200 ms.
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 19; ++i) ASSERT_EQ(Feed(Level(0, 1000)), 3);
    for (int i = 0; i < 19; ++i) ASSERT_EQ(Feed(Level(0)), 3);
  }
  EXPECT_EQ(m_mon.evidenceMs, 0);
  // 190 ms off, 90 ms agreeing: 100 ms remain, and 10 more off lower it.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(Feed(Level(0, 1000)), 3);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Feed(Level(0)), 3);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Feed(Level(0, 1000)), 3);
  EXPECT_EQ(Feed(Level(0, 1000)), QXSC_MON_LOWERED);
}

// Recovery needs the evidence run down to 0 and the device turned through
// QXSC_MON_TURNS directions, each a chord of more than 512 / 2048 (14.4
// degrees) from the last, while the field agrees; a run of agreement in a
// row is not needed, and agreement without a turn is not enough.
TEST_F(FieldMonitor, RecoversOnlyAfterTurningWhileTheFieldAgrees) {
  Calibrate();
  ASSERT_EQ(SamplesToDrop(1000, kDipDeg, 1.0, 100), 20);
  // 2 s of agreement without turning: still lowered.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(Feed(Level(0)), 1) << i;
  // Turned 5 degrees per sample with every third sample off: each sample
  // leaves the evidence at 0 or 10 ms, and a credit comes every third
  // agreeing sample (15 degrees).
  int recovered = -1;
  for (int i = 0; i < 100 && recovered < 0; ++i) {
    const bool off = i % 3 == 2;
    if (Feed(Level(5.0 * (i + 1), off ? 1000 : kRadius)) == 3) recovered = i;
  }
  EXPECT_GT(recovered, 0);
  EXPECT_LT(recovered, 30);
  EXPECT_EQ(m_mon.state, QXSC_MON_WATCHING);
}

TEST_F(FieldMonitor, AsksForAReopenAfterThreeSecondsLowered) {
  Calibrate();
  ASSERT_EQ(SamplesToDrop(1000, kDipDeg, 1.0, 100), 20);
  int asked = 0, at = -1;
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Feed(Level(0, 1000)), 1);
    if (m_mon.reopen != 0) {
      ++asked;
      if (at < 0) at = i;
    }
  }
  // 3000 ms after the lowering, then every 3000 ms while it lasts; the
  // caller's restart (accuracy 0) ends it.
  EXPECT_EQ(at, QXSC_MON_REOPEN_MS / kStepMs - 1);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(Feed(Level(0, 1000), 0), 0);
  EXPECT_EQ(m_mon.reopen, 0);
  EXPECT_EQ(m_mon.state, QXSC_MON_IDLE);
}

TEST_F(FieldMonitor, WatchesASavedCalibrationFromItsFirstSamples) {
  // Accuracy 3 from the first call and no fit in this run (radius 0): the
  // references are learned from the first samples, then judged.
  for (int i = 0; i < QXSC_MON_LEARN; ++i) {
    ASSERT_EQ(Feed(Level(i * 0.5), 3, kOffset, 0), 3);
  }
  EXPECT_EQ(m_mon.state, QXSC_MON_WATCHING);
  EXPECT_NEAR(m_mon.magSum / 16.0, kRadius, 2.0);
  EXPECT_EQ(SamplesToDrop(1000, kDipDeg, 1.0, 100, 0), 20);
}

TEST_F(FieldMonitor, KeptReferenceJudgesAtOnceAndRoundTrips) {
  Calibrate();
  QXSC_MonitorReference kept = {0, 0};
  ASSERT_EQ(QXSC_MonitorKeep(&m_mon, &kept), 1);
  EXPECT_NEAR(kept.magnitude, kRadius, 2);
  // sin 60 degrees x 2048 = 1773.6.
  EXPECT_NEAR(kept.dipSin, 1773.6, 2.0);
  // A new run seeded with it: a field 20 % off lowers after 200 ms from
  // the first sample, before anything was learned.
  QXSC_ResetFieldMonitor(&m_mon);
  ASSERT_EQ(QXSC_MonitorSeed(&m_mon, &kept), 1);
  EXPECT_EQ(SamplesToDrop(960, kDipDeg, 1.0, 100, 0), 20);
  // Seeds out of range change nothing; a monitor that has learned nothing
  // keeps nothing.
  QXSC_ResetFieldMonitor(&m_mon);
  const QXSC_MonitorReference bad[] = {{0, 100}, {800, 2049}, {800, -2049}};
  for (const QXSC_MonitorReference& b : bad) {
    EXPECT_EQ(QXSC_MonitorSeed(&m_mon, &b), 0);
    EXPECT_EQ(m_mon.seeded, 0);
  }
  QXSC_MonitorReference none = {7, 7};
  EXPECT_EQ(QXSC_MonitorKeep(&m_mon, &none), 0);
  EXPECT_EQ(none.magnitude, 7);
}

TEST_F(FieldMonitor, RestartOfTheEstimatorDropsTheReferences) {
  Calibrate();
  ASSERT_EQ(SamplesToDrop(1000, kDipDeg, 1.0, 100), 20);
  // The estimator restarts (accuracy 0): reported as it is, state dropped.
  EXPECT_EQ(Feed(Level(0, 1000), 0), 0);
  EXPECT_EQ(m_mon.state, QXSC_MON_IDLE);
  EXPECT_EQ(m_mon.dipCount, 0);
  EXPECT_EQ(m_mon.magCount, 0);
  // A failed step (no new vector) still follows the accuracy; lowered
  // again, an invalid sample judges nothing.
  Calibrate();
  ASSERT_EQ(SamplesToDrop(1000, kDipDeg, 1.0, 100), 20);
  const int16_t evidence = m_mon.evidenceMs;
  EXPECT_EQ(Feed(Level(0), 3, kOffset, kRadius, 0), 1);
  EXPECT_EQ(m_mon.evidenceMs, evidence);
  EXPECT_EQ(Feed(Level(0), 2, kOffset, kRadius, 0), 2);
}

TEST_F(FieldMonitor,
       ReferencesLearnOnlyFromAgreeingSamplesAndOutliveANewOffset) {
  Calibrate();
  const int32_t mag = m_mon.magSum, dip = m_mon.dipSum;
  // A new offset keeps the references (the place's field); its fit's
  // radius does not replace them.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Feed(Level(0), 3, kNewOffset, 600), 3);
  EXPECT_EQ(m_mon.magSum, mag);
  EXPECT_EQ(m_mon.dipSum, dip);
  EXPECT_NEAR(m_mon.radius, kRadius, 2);
}

}  // namespace
