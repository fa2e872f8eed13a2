// Field-consistency monitor: when it lowers the accuracy, when it does not,
// and how the accuracy comes back.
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
  // Calibration reached with kOffset (the estimator's offset changes at the
  // acceptance that raises the accuracy to 3), then n agreeing samples of a
  // slow turn, enough to learn the dip.
  void Calibrate(int n = 200) {
    const int16_t before[3] = {0, 0, 0};
    EXPECT_EQ(Feed(Level(0), 2, before), 2);
    for (int i = 0; i < n; ++i) ASSERT_EQ(Feed(Level(i * 0.5)), 3) << i;
    ASSERT_EQ(m_mon.state, QXSC_MON_WATCHING);
    ASSERT_EQ(m_mon.dipCount, QXSC_MON_DIP_LEARN);
  }
  // Samples fed until the accuracy drops below 3; n + 1 when it never did.
  int SamplesToDrop(double magnitude, double dipDeg, double gScale, int n) {
    for (int i = 0; i < n; ++i) {
      if (Feed(Level(100 + i * 0.5, magnitude, dipDeg, gScale)) < 3)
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
        // Magnitude tolerance floor(800 x 20 / 256) = 62 units: 738..862.
        DisagreementCase{"magnitude_10_percent_high", 880, kDipDeg, 1.0, 20},
        DisagreementCase{"magnitude_10_percent_low", 720, kDipDeg, 1.0, 20},
        DisagreementCase{"magnitude_860_within", 860, kDipDeg, 1.0, 501},
        DisagreementCase{"magnitude_864_outside", 864, kDipDeg, 1.0, 20},
        DisagreementCase{"magnitude_740_within", 740, kDipDeg, 1.0, 501},
        DisagreementCase{"magnitude_736_outside", 736, kDipDeg, 1.0, 20},
        // Dip tolerance: chord 180 / 2048, 5.04 degrees.
        DisagreementCase{"dip_10_degrees_steeper", kRadius, 70, 1.0, 20},
        DisagreementCase{"dip_10_degrees_flatter", kRadius, 50, 1.0, 20},
        DisagreementCase{"dip_4_degrees_within", kRadius, 64, 1.0, 501},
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
    for (int i = 0; i < 19; ++i) ASSERT_EQ(Feed(Level(0, 900)), 3);
    for (int i = 0; i < 19; ++i) ASSERT_EQ(Feed(Level(0)), 3);
  }
  EXPECT_EQ(m_mon.evidenceMs, 0);
  // 190 ms off, 90 ms agreeing: 100 ms remain, and 10 more off lower it.
  for (int i = 0; i < 19; ++i) ASSERT_EQ(Feed(Level(0, 900)), 3);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Feed(Level(0)), 3);
  for (int i = 0; i < 9; ++i) ASSERT_EQ(Feed(Level(0, 900)), 3);
  EXPECT_EQ(Feed(Level(0, 900)), QXSC_MON_LOWERED);
}

TEST_F(FieldMonitor, RecoversAfterTwoSecondsOfAgreement) {
  Calibrate();
  ASSERT_EQ(SamplesToDrop(900, kDipDeg, 1.0, 100), 20);
  EXPECT_EQ(m_mon.state, QXSC_MON_LOWERED_STATE);
  EXPECT_EQ(QXSC_MonitorAccuracy(&m_mon, 3), QXSC_MON_LOWERED);
  // A single disagreeing sample restarts the agreement time.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(Feed(Level(0)), 1);
  ASSERT_EQ(Feed(Level(0, 900)), 1);
  for (int i = 0; i < 199; ++i) ASSERT_EQ(Feed(Level(0)), 1) << i;
  EXPECT_EQ(Feed(Level(0)), 3);
  EXPECT_EQ(m_mon.state, QXSC_MON_WATCHING);
  EXPECT_EQ(m_mon.evidenceMs, 0);
}

TEST_F(FieldMonitor, NewOffsetBringsItsRadiusAndStaysLoweredUntilAgreement) {
  Calibrate();
  ASSERT_EQ(SamplesToDrop(900, kDipDeg, 1.0, 100), 20);
  // The estimator accepts a new offset whose fit found 900: the field agrees
  // with it, and after 2 s the accuracy comes back.
  for (int i = 0; i < 199; ++i) {
    ASSERT_EQ(Feed(Level(0, 900), 3, kNewOffset, 900), 1) << i;
  }
  EXPECT_EQ(m_mon.radius, 900);
  EXPECT_EQ(Feed(Level(0, 900), 3, kNewOffset, 900), 3);
}

TEST_F(FieldMonitor, IdleBelowAccuracyThreeAndWithoutAnAcceptance) {
  // An accuracy below 3 is reported as it is and judged never.
  for (int32_t accuracy = 0; accuracy < 3; ++accuracy) {
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(Feed(Level(0, 2000), accuracy), accuracy);
    }
  }
  EXPECT_EQ(m_mon.state, QXSC_MON_IDLE);
  // Accuracy 3 from a loaded calibration, with no acceptance in this run:
  // the offset in use never changes, so no radius is known.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Feed(Level(0, 2000), 3), 3);
  EXPECT_EQ(m_mon.state, QXSC_MON_IDLE);
  EXPECT_EQ(m_mon.radius, 0);
}

TEST_F(FieldMonitor, RestartOfTheEstimatorEndsTheLowering) {
  Calibrate();
  ASSERT_EQ(SamplesToDrop(900, kDipDeg, 1.0, 100), 20);
  // The estimator restarts (accuracy 0): reported as it is, state dropped.
  EXPECT_EQ(Feed(Level(0, 900), 0), 0);
  EXPECT_EQ(m_mon.state, QXSC_MON_IDLE);
  EXPECT_EQ(m_mon.dipCount, 0);
  // A failed step (no new vector) still follows the accuracy; lowered
  // again, an invalid sample judges nothing.
  Calibrate();
  ASSERT_EQ(SamplesToDrop(900, kDipDeg, 1.0, 100), 20);
  const int16_t agree = m_mon.agreeMs;
  EXPECT_EQ(Feed(Level(0), 3, kOffset, kRadius, 0), 1);
  EXPECT_EQ(m_mon.agreeMs, agree);
  EXPECT_EQ(Feed(Level(0), 2, kOffset, kRadius, 0), 2);
}

TEST_F(FieldMonitor, LearnsTheDipOnlyFromAgreeingSamples) {
  const int16_t before[3] = {0, 0, 0};
  Feed(Level(0), 2, before);
  // Samples off in magnitude teach no dip.
  for (int i = 0; i < 10; ++i) Feed(Level(0, 900, 30));
  EXPECT_EQ(m_mon.dipCount, 0);
  for (int i = 0; i < 100; ++i) Feed(Level(0));
  ASSERT_EQ(m_mon.dipCount, QXSC_MON_DIP_LEARN);
  // sin 60 degrees x 2048 = 1773.6, in Q19.
  EXPECT_NEAR(m_mon.dipSum / 256.0, 1773.6, 2.0);
}

}  // namespace
