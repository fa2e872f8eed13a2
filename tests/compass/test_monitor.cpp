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

// The sample tilted about the x axis by tiltDeg, field and gravity alike.
Sample Tilted(const Sample& s, double tiltDeg) {
  const double c = std::cos(tiltDeg * kPi / 180.0);
  const double n = std::sin(tiltDeg * kPi / 180.0);
  Sample t = s;
  t.h[1] = (int16_t)std::lround(c * s.h[1] - n * s.h[2]);
  t.h[2] = (int16_t)std::lround(n * s.h[1] + c * s.h[2]);
  t.a[1] = (int16_t)std::lround(c * s.a[1] - n * s.a[2]);
  t.a[2] = (int16_t)std::lround(n * s.a[1] + c * s.a[2]);
  return t;
}

const int16_t kOffset[3] = {300, -200, 150};
const int16_t kNewOffset[3] = {310, -190, 160};

class FieldMonitor : public ::testing::Test {
 protected:
  void SetUp() override { QXSC_ResetFieldMonitor(&m_mon); }

  // With m_wobble the device rocks +-1.1 degrees from sample to sample, as
  // in a hand: gravity stays within the steadiness gate, but every sample
  // starts a new steady run, so that the field steps these cases make are
  // judged by magnitude and dip alone.
  int16_t Feed(const Sample& s, int32_t accuracy = 3,
               const int16_t* ho = kOffset, int16_t radius = kRadius,
               int16_t valid = 1) {
    const Sample w = m_wobble ? Tilted(s, (m_calls++ % 2) ? 1.1 : -1.1) : s;
    return QXSC_MonitorField(&m_mon, w.h, w.a, ho, radius, accuracy, valid,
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
  // n agreeing samples at the given accuracy and offset while the device
  // turns 1 degree per sample from yawDeg.
  void Turn(int n, double yawDeg, int32_t accuracy = 3,
            const int16_t* ho = kOffset, double magnitude = kRadius) {
    for (int i = 0; i < n; ++i) {
      Feed(Level(yawDeg + i, magnitude), accuracy, ho);
      if (m_mon.restore != QXSC_MON_KEEP) m_restored = m_mon.restore;
    }
  }
  // Calibrated, then confirmed: 4 s of agreement while turning.
  void Confirm() {
    Calibrate();
    Turn(400, 100);
    ASSERT_EQ(m_mon.hasConfirmed, 1);
    ASSERT_EQ(m_mon.confirmed[0], kOffset[0]);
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
  int16_t m_restored = QXSC_MON_KEEP;  // the last request Turn saw
  bool m_wobble = true;
  int m_calls = 0;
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
        // Beyond twice the tolerance (544..1056) a sample counts four times.
        DisagreementCase{"magnitude_1100_gross", 1100, kDipDeg, 1.0, 5},
        // Dip tolerance: chord 320 / 2048, 8.96 degrees.
        DisagreementCase{"dip_10_degrees_steeper", kRadius, 70, 1.0, 20},
        DisagreementCase{"dip_10_degrees_flatter", kRadius, 50, 1.0, 20},
        DisagreementCase{"dip_8_degrees_within", kRadius, 52, 1.0, 501},
        DisagreementCase{"dip_20_degrees_gross", kRadius, 80, 1.0, 5},
        // The dip is not judged while the accelerometer is off 1 g by more
        // than 22 / 720.
        DisagreementCase{"dip_off_while_accelerated", kRadius, 70, 1.05, 501},
        DisagreementCase{"dip_off_in_free_fall", kRadius, 70, 0.0, 501},
        // A magnetic vector too long to scale counts as disagreement.
        DisagreementCase{"magnitude_beyond_scaling", 40000, kDipDeg, 1.0, 20}),
    [](const ::testing::TestParamInfo<DisagreementCase>& info) {
      return std::string(info.param.name);
    });

// Gravity held still (no wobble): a change of the field's part along
// gravity shows at once, even where magnitude and dip still agree; turning
// about gravity (Calibrate's yaw turn) does not change it, and a change
// that comes with a new tilt starts a new steady run instead.
struct StillFieldCase {
  const char* name;
  double magnitude;   // the field after the step, dip unchanged
  double tiltDeg;     // the device's tilt from the step on
  int samplesToDrop;  // 501: not within 5 s
};

class FieldMonitorStillField
    : public FieldMonitor,
      public ::testing::WithParamInterface<StillFieldCase> {};

TEST_P(FieldMonitorStillField, LowersOnAFieldThatMovesUnderStillGravity) {
  const StillFieldCase& c = GetParam();
  m_wobble = false;
  Calibrate();
  int dropped = 501;
  for (int i = 0; i < 500 && dropped > 500; ++i) {
    const Sample s = Tilted(Level(100, c.magnitude), c.tiltDeg);
    if (Feed(s) < 3) dropped = i + 1;
  }
  EXPECT_EQ(dropped, c.samplesToDrop);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FieldMonitorStillField,
    ::testing::Values(
        // The vertical part is -magnitude x sin 60 degrees: 880 moves it by
        // 69 units, within the magnitude tolerance (672..928); the
        // low-passes part by more than 32 from the third sample on, and 5
        // gross samples lower.
        StillFieldCase{"vertical_69_units", 880, 0.0, 7},
        // 26 units: the low-passes part by at most 21, within 32.
        StillFieldCase{"vertical_26_units", 830, 0.0, 501},
        // The same 69 units coming with a 5 degree tilt: a new steady run
        // begins in the new field, which magnitude and dip accept.
        StillFieldCase{"vertical_69_units_tilted", 880, 5.0, 501}),
    [](const ::testing::TestParamInfo<StillFieldCase>& info) {
      return std::string(info.param.name);
    });

// A moving device's accelerometer passes the 1 g and steadiness gates on
// single samples: the dip is judged only from the 8th sample in a row
// through them. A jolt (1.1 g), then `run` steady samples of a dip 20
// degrees off, over and over, the magnitude agreeing throughout.
TEST_F(FieldMonitor, JudgesTheDipOnlyFromTheEighthSteadySampleInARow) {
  const struct {
    int run;
    int samplesToDrop;  // 1001: not within 10 s
  } cases[] = {
      {7, 1001},  // never judged
      {12, 13},   // the jolt, 7 not judged, 5 gross ones
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run);
    QXSC_ResetFieldMonitor(&m_mon);
    Calibrate();
    int dropped = 1001;
    for (int i = 0; i < 1000 && dropped > 1000; ++i) {
      const bool jolt = i % (c.run + 1) == 0;
      if (Feed(Level(100, kRadius, 80, jolt ? 1.1 : 1.0)) < 3) dropped = i + 1;
    }
    EXPECT_EQ(dropped, c.samplesToDrop);
  }
}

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

// Lowerings shorter than the re-open time add up (a stale offset that agrees
// in part of the orientations comes back to 3 again and again): the time
// lowered since the last re-open, less a quarter of the time watching in
// between, asks for one at 3 s. Each cycle here is about 1.2 s lowered and
// 0.7 s watching.
TEST_F(FieldMonitor, ShortLoweringsAddUpToAReopen) {
  Calibrate();
  int reopenedInCycle = -1;
  for (int cycle = 0; cycle < 10 && reopenedInCycle < 0; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(SamplesToDrop(1000, kDipDeg, 1.0, 100), 20);
    for (int i = 0; i < 100; ++i) {
      Feed(Level(0, 1000));
      if (m_mon.reopen != 0) reopenedInCycle = cycle;
    }
    if (reopenedInCycle >= 0) break;
    // Back to 3 over a turn in agreement, then 0.5 s watching.
    for (int i = 0; i < 100 && m_mon.state != QXSC_MON_WATCHING; ++i)
      Feed(Level(5.0 * (i + 1)));
    ASSERT_EQ(m_mon.state, QXSC_MON_WATCHING);
    Turn(50, 0);
  }
  EXPECT_EQ(reopenedInCycle, 2);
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

// An offset is confirmed by agreement while turning, without a break of
// QXSC_MON_CONFIRM_MS; a stale one that agrees only in shorter bursts (the
// orientations where its error does not show) is not.
TEST_F(FieldMonitor, ConfirmsAnOffsetOnlyOnUnbrokenAgreementOverATurn) {
  Calibrate();
  for (int round = 0; round < 10; ++round) {
    Feed(Level(0, 1000));
    Turn(190, 100 + 200 * round);
  }
  EXPECT_EQ(m_mon.hasConfirmed, 0);
  Turn(200, 0);
  EXPECT_EQ(m_mon.hasConfirmed, 1);
  // Agreement without turning confirms nothing.
  QXSC_ResetFieldMonitor(&m_mon);
  Calibrate();
  for (int i = 0; i < 400; ++i) Feed(Level(100));
  EXPECT_EQ(m_mon.hasConfirmed, 0);
}

// A passing disturbance: the estimator restarts (accuracy 0) and learns an
// offset in the disturbed field; the monitor keeps the confirmed offset and
// its references, falls back to it when the new one disagrees, and returns
// to it at accuracy 3 once the field agrees again over a turn.
TEST_F(FieldMonitor, ConfirmedOffsetOutlivesAPassingDisturbance) {
  Confirm();
  const int32_t mag = m_mon.magSum;
  Turn(300, 0, 0, kOffset, 1000);  // the field changed: no return
  EXPECT_EQ(m_mon.state, QXSC_MON_HOLDING);
  EXPECT_EQ(m_mon.magSum, mag);
  EXPECT_EQ(m_restored, QXSC_MON_KEEP);
  // A new offset at level 1 that the field contradicts: fallback after
  // 200 ms of evidence (the evidence starts again with the new offset).
  int at = -1;
  for (int i = 0; i < 40 && at < 0; ++i) {
    Feed(Level(i, 1000), 1, kNewOffset);
    if (m_mon.restore == QXSC_MON_FALLBACK) at = i;
  }
  EXPECT_EQ(at, 19);
  // The caller put the confirmed offset back; the disturbance ends.
  Turn(400, 0, 1, kOffset);
  EXPECT_EQ(m_restored, QXSC_MON_RETURN);
  EXPECT_EQ(m_mon.state, QXSC_MON_WATCHING);
  EXPECT_EQ(m_mon.hasConfirmed, 1);
}

// The estimator reaching 3 on its own with another offset (a magnet fixed
// in a case): the change is permanent, the confirmed offset goes, and a
// disagreement then lowers as without one. Another base or form: forgotten.
TEST_F(FieldMonitor, PermanentChangeForgetsTheConfirmedOffset) {
  Confirm();
  Turn(10, 0, 0, kOffset, 1000);
  Feed(Level(0), 3, kNewOffset);
  EXPECT_EQ(m_mon.hasConfirmed, 0);
  EXPECT_EQ(m_mon.state, QXSC_MON_WATCHING);
  QXSC_ResetFieldMonitor(&m_mon);
  Confirm();
  QXSC_MonitorForget(&m_mon);
  EXPECT_EQ(m_mon.hasConfirmed, 0);
  EXPECT_EQ(Feed(Level(0, 1000), 0), 0);
  EXPECT_EQ(m_mon.state, QXSC_MON_IDLE);
  // Watching with another offset than the confirmed one, the trigger asks
  // for the fallback instead of lowering.
  QXSC_ResetFieldMonitor(&m_mon);
  Confirm();
  int16_t reported = 3;
  for (int i = 0; i < 20; ++i) reported = Feed(Level(0, 1000), 3, kNewOffset);
  EXPECT_EQ(m_mon.restore, QXSC_MON_FALLBACK);
  EXPECT_EQ(reported, 3);
}

}  // namespace
