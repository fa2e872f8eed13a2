/*
 * qxmd-sim: the scenario format and its errors, the simulated phone's
 * conventions against the daemon's own conversions and solver, the runs of
 * the committed scenarios in simulated time with the bounds their summaries
 * stay in, determinism, the pictures, and the virtual driver's last thread
 * argument that the run reads the daemon's record through.
 *
 * Bounds measured with the committed scenarios (seeded, deterministic):
 *   calibrate: accuracy 3 after 9.9 s, final offset error 0.13 uT, heading
 *              error p95 0.33 deg (held), reports 3900/1950 as requested;
 *   magnet:    accuracy 0 from 16.0 s, base changes at 20 s and 24 s,
 *              overflow at 23 s, accuracy 3 again at 31.0 s, error 0.6 uT;
 *   restart:   second period (other intervals) starts at accuracy 3
 *              (saved), error 0.6 uT, heading p95 3.3 deg;
 *   faults:    reports end at 15 s, exit code -6 at 22 s, the file keeps
 *              accuracy 3 and the offset;
 *   layout:    14-bit, layout 6 with matrices: accuracy 3 after 8.5 s,
 *              heading p95 0.8 deg.
 * The checks leave room around these figures, not around a broken daemon.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "compass/qxsc_direction.h"
#include "daemon/qxmd_main.h"
#include "daemon/qxmd_pipeline.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/sim/sim_summary.h"
#include "host/sim/sim_svg.h"
#include "host/sim/sim_world.h"
#include "host/vdriver/vdriver.h"
#include "tests/host/sim/sim_test_support.h"

namespace {

SimScenario Parse(const std::string& text) {
  SimScenario sc;
  std::string error;
  EXPECT_TRUE(SimParseScenario(text, "test.txt", &sc, &error)) << error;
  return sc;
}

/* ---- Scenario errors: the message names the file, the line and what ---- */

struct BadScenario {
  const char* m_name;
  const char* m_text;
  const char* m_message; /* the whole message */
};

const BadScenario kBadScenarios[] = {
    {"UnknownEvent", "end 10\n0 open\n2 wobble\n",
     "bad.txt:3: unknown event 'wobble' (open, close, suspend, delays, motion, "
     "magnet, offset, fault)"},
    {"UnknownSetting", "# a comment\n\nfeild 48 60\n",
     "bad.txt:3: unknown setting 'feild' (a line starts with a setting or "
     "with a time in seconds)"},
    {"BadTime", "end 10\n1x open\n",
     "bad.txt:2: bad number '1x' for the time [s]"},
    {"BadNumberArgument", "0 delays 10 fast\n",
     "bad.txt:1: bad number 'fast' for orientation interval [ms]"},
    {"BadNumberNotDecimal", "0 magnet 0x10 0 0\n",
     "bad.txt:1: bad number '0x10' for magnet [uT] x"},
    {"NotANumberAtAll", "field nan 60\n",
     "bad.txt:1: bad number 'nan' for field strength [uT]"},
    {"TimesOutOfOrder", "end 60\n0 open\n30 motion still\n20 close\n",
     "bad.txt:4: time 20 s is before the previous event's 30 s (line 3): "
     "times out of order"},
    {"MissingArgument", "0 motion turn z 90\n",
     "bad.txt:1: missing duration [s]"},
    {"ExtraArgument", "0 open now\n", "bad.txt:1: unexpected 'now' at the end"},
    {"LayoutOutOfRange", "layout 9\n",
     "bad.txt:1: layout 9 is out of range (1 to 8)"},
    {"WholeNumberNeeded", "asa 128 1.5 128\n",
     "bad.txt:1: bad number '1.5' for sensitivity adjustment (a whole number "
     "is needed)"},
    {"MatrixNotAxes", "hlayout 1 1 0 0 1 0 0 0 1\n",
     "bad.txt:1: hlayout must map axes to axes (one 1 or -1 in every row and "
     "column)"},
    {"EventAfterEnd", "end 10\n0 open\n12 close\n",
     "bad.txt:3: event at 12 s is after the end (10 s, line 1)"},
    {"UnknownMotion", "0 motion wiggle\n",
     "bad.txt:1: unknown motion 'wiggle' (still, turn, orient, figure8, "
     "tumble)"},
    {"UnknownErrno", "3 fault GET_DATA EOOPS\n",
     "bad.txt:1: unknown error 'EOOPS' (EIO, ENODEV, ENXIO, EINVAL, EBUSY, "
     "EAGAIN, EFAULT, ENOMEM, EINTR, EPERM, ETIMEDOUT)"},
};

class ScenarioErrorTest : public ::testing::TestWithParam<BadScenario> {};

TEST_P(ScenarioErrorTest, MessageNamesFileLineAndFault) {
  SimScenario sc;
  std::string error;
  EXPECT_FALSE(SimParseScenario(GetParam().m_text, "bad.txt", &sc, &error));
  EXPECT_EQ(error, GetParam().m_message);
}

INSTANTIATE_TEST_SUITE_P(Lines, ScenarioErrorTest,
                         ::testing::ValuesIn(kBadScenarios),
                         [](const ::testing::TestParamInfo<BadScenario>& i) {
                           return std::string(i.param.m_name);
                         });

#ifdef QXMD_SIM_EXE
/* The program refuses such a file with the message and status 2, before
   anything runs: no banner of the daemon, no summary, no pictures. */
TEST(SimProgram, ScenarioWithErrorGivesStatusTwoAndNoRun) {
  TempDir dir;
  std::string file = dir.Path() + "/broken.txt";
  std::ofstream(file) << "end 20\n0 open\n5 close\n4 open\n";
  std::string out;
  EXPECT_EQ(RunSimProgram(
                "--fast --svg '" + dir.Path() + "/out' '" + file + "'", &out),
            2);
  EXPECT_EQ(out, "qxmd-sim: " + file +
                     ":4: time 4 s is before the previous event's 5 s (line "
                     "3): times out of order\n");
  EXPECT_NE(access((dir.Path() + "/out").c_str(), F_OK), 0);
}
#endif

/* ---- Scenario values ---- */

TEST(ScenarioFormat, SettingsEventsAndUnits) {
  SimScenario sc = Parse(
      "field 50 -30   # southern hemisphere\n"
      "offset 1.5 -2 3\n"
      "outbit 0\n"
      "asa 0 255 128\n"
      "layout 8\n"
      "0 delays 16.6667 off\n"
      "0.0004 open   # times are kept to the millisecond\n"
      "1.2345 motion orient 90 10 -5 2\n"
      "7 fault GET_CLOSE_STATUS EIO always\n");
  EXPECT_EQ(sc.m_name, "test");
  EXPECT_DOUBLE_EQ(sc.m_fieldUt, 50);
  EXPECT_DOUBLE_EQ(sc.m_inclinationDeg, -30);
  EXPECT_DOUBLE_EQ(sc.m_offsetUt[1], -2);
  EXPECT_EQ(sc.m_outbit, 0);
  EXPECT_EQ(sc.m_asa[1], 255);
  EXPECT_EQ(sc.m_layout, 8);
  ASSERT_EQ(sc.m_events.size(), 4u);
  EXPECT_EQ(sc.m_events[0].m_delayNs[0], 16666700);
  EXPECT_EQ(sc.m_events[0].m_delayNs[1], -1);
  EXPECT_EQ(sc.m_events[1].m_timeNs, 0);
  EXPECT_EQ(sc.m_events[2].m_timeNs, 1235 * VD_NS_PER_MS);
  EXPECT_EQ(sc.m_events[2].m_line, 8);
  EXPECT_EQ(sc.m_events[3].m_call, VD_CALL_IOCTL);
  EXPECT_TRUE(sc.m_events[3].m_always);
  /* without an end line the run ends 5 s after the last event */
  EXPECT_EQ(sc.m_endNs, 12 * VD_NS_PER_S);
}

TEST(ScenarioFormat, CommittedScenariosParse) {
  for (const char* name : {"calibrate", "magnet", "restart", "faults", "layout",
                           "attached", "day"}) {
    SimScenario sc;
    std::string error;
    EXPECT_TRUE(SimLoadScenario(SimScenarioPath(name), &sc, &error)) << error;
    EXPECT_EQ(sc.m_name, name);
  }
}

/* ---- The simulated phone against the daemon's conventions ---- */

/* For every layout number and a few driver matrices, the field at the chip
   turned back by the daemon's conversion (ConvertLayout, then the matrix as
   the solver applies it) is the field in device axes. */
TEST(SimWorldMounting, DaemonConversionGivesDeviceAxesBack) {
  const int16_t kMatrices[3][9] = {{1, 0, 0, 0, 1, 0, 0, 0, 1},
                                   {0, -1, 0, 1, 0, 0, 0, 0, 1},
                                   {0, 0, 1, -1, 0, 0, 0, -1, 0}};
  for (int layout = 1; layout <= 8; layout++) {
    for (const int16_t* m : kMatrices) {
      SimScenario sc = Parse("field 48 60\nnoise 0\nend 1\n");
      sc.m_layout = layout;
      for (int i = 0; i < 9; i++) sc.m_hlayout[i] = sc.m_alayout[i] = m[i];
      SimWorld w;
      SimWorldInit(&w, sc);
      const double dev[3] = {300, -200, 1000}; /* [uT], device axes */
      int16_t v[3], a[3];
      double chip[3], achip[3];
      for (int i = 0; i < 3; i++) {
        chip[i] = w.m_magMount[i][0] * dev[0] + w.m_magMount[i][1] * dev[1] +
                  w.m_magMount[i][2] * dev[2];
        achip[i] = w.m_accMount[i][0] * dev[0] + w.m_accMount[i][1] * dev[1] +
                   w.m_accMount[i][2] * dev[2];
        v[i] = (int16_t)llround(chip[i]);
        a[i] = (int16_t)llround(achip[i]);
      }
      ConvertLayout(layout, v);
      QXSC_ApplyLayout(v, sc.m_hlayout);
      QXSC_ApplyLayout(a, sc.m_alayout);
      for (int i = 0; i < 3; i++) {
        EXPECT_EQ(v[i], dev[i]) << "layout " << layout << " axis " << i;
        EXPECT_EQ(a[i], dev[i]) << "layout " << layout << " axis " << i;
      }
    }
  }
}

struct Pose {
  const char* m_name;
  double m_heading, m_pitch, m_roll;             /* as written in a scenario */
  double m_trueHeading, m_truePitch, m_trueRoll; /* expected truth; heading
                                                    -1: not checked */
};

const Pose kPoses[] = {
    {"LevelNorth", 0, 0, 0, 0, 0, 0},
    {"LevelEast", 90, 0, 0, 90, 0, 0},
    {"LevelSouthWest", 225, 0, 0, 225, 0, 0},
    {"NoseDown", 30, 40, 0, 30, 40, 0},
    {"RightSideDown", 300, 0, 25, 300, 0, 25},
    /* tilted about both axes, the daemon's yaw (-(phi + psi) of the z-y-z
       angles) is 122.66 where the scenario's z-y-x heading is 120 */
    {"TiltedBothWays", 120, -20, 15, 122.66, -20, 14.08},
    {"FaceDownMirrorsPitch", 60, 20, 180, -1, 160, 0},
};

class SimTruthTest : public ::testing::TestWithParam<Pose> {};

/* The truth matches what the scenario asked for, and the daemon's solver
   (fed the noiseless field and gravity of the simulated phone) reports the
   same heading, pitch and roll as the truth. */
TEST_P(SimTruthTest, AgreesWithScenarioAndDaemonSolver) {
  const Pose& p = GetParam();
  char text[200];
  snprintf(
      text, sizeof text,
      "noise 0\naccnoise 0\nfield 48 60\nend 1\n0 motion orient %g %g %g\n",
      p.m_heading, p.m_pitch, p.m_roll);
  SimWorld w;
  SimWorldInit(&w, Parse(text));
  SimTruth t;
  SimTruthAt(w, 500 * VD_NS_PER_MS, &t);
  if (p.m_trueHeading >= 0) {
    EXPECT_NEAR(SimAngleDiff(t.m_headingDeg, p.m_trueHeading), 0, 0.01)
        << t.m_headingDeg;
  }
  EXPECT_NEAR(t.m_pitchDeg, p.m_truePitch, 0.01);
  EXPECT_NEAR(t.m_rollDeg, p.m_trueRoll, 0.01);
  EXPECT_NEAR(t.m_rateDps, 0, 1e-6);

  double field[3];
  int32_t acc[3];
  SimChipField(w, 500 * VD_NS_PER_MS, false, field);
  SimAccCounts(w, 500 * VD_NS_PER_MS, acc);
  int16_t h[3], a[3], dvec[3] = {0, 0, 0}, rot[9], quat[4];
  for (int i = 0; i < 3; i++) {
    h[i] = (int16_t)llround(field[i] * 16);
    a[i] = (int16_t)llround(acc[i] * 720e-6);
  }
  const int16_t id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int16_t yaw = 0, dip, hnorm, hhoriz, anorm, p180, p90, r180, r90;
  ASSERT_EQ(QXSC_Direction6D(h, a, dvec, id, id, &yaw, &dip, &hnorm, &hhoriz,
                             &anorm, &p180, &p90, &r180, &r90, rot, quat),
            3);
  /* the report's roll is the solver's negated (the orientation step) */
  EXPECT_NEAR(SimAngleDiff(yaw / 64.0, t.m_headingDeg), 0, 0.5);
  EXPECT_NEAR(p180 / 64.0, t.m_pitchDeg, 0.5);
  EXPECT_NEAR(-r90 / 64.0, t.m_rollDeg, 0.5);
  EXPECT_NEAR(dip / 64.0, 60, 0.5);
}

INSTANTIATE_TEST_SUITE_P(Poses, SimTruthTest, ::testing::ValuesIn(kPoses),
                         [](const ::testing::TestParamInfo<Pose>& i) {
                           return std::string(i.param.m_name);
                         });

/* A turn goes through the angle it is given, with its sign, however large:
   the heading of a level phone, followed in 10 ms steps, has changed by
   minus the angle at the end and by half of it at the middle (the ease is
   symmetric), and a turn about x leaves the heading alone. */
struct Turn {
  const char* m_name;
  const char* m_motion;
  double m_headingChangeDeg; /* at the end */
};

const Turn kTurns[] = {
    {"QuarterLeft", "turn z 90", -90},
    {"QuarterRight", "turn z -90", 90},
    {"ThreeQuarters", "turn z 270", -270},
    {"WholeTurn", "turn z 360", -360},
    {"TwiceRoundBackwards", "turn z -720", 720},
    {"AboutXKeepsHeading", "turn x 60", 0},
};

class SimTurnTest : public ::testing::TestWithParam<Turn> {};

TEST_P(SimTurnTest, HeadingFollowsTheWholeSignedAngle) {
  SimWorld w;
  SimWorldInit(&w, Parse(std::string("noise 0\naccnoise 0\nend 12\n1 motion ") +
                         GetParam().m_motion + " 10\n"));
  double swept = 0, atMiddle = 0, last = 0;
  for (int64_t t = 0; t <= 12 * VD_NS_PER_S; t += 10 * VD_NS_PER_MS) {
    SimTruth truth;
    SimTruthAt(w, t, &truth);
    if (t > 0) swept += SimAngleDiff(truth.m_headingDeg, last);
    last = truth.m_headingDeg;
    if (t == 6 * VD_NS_PER_S) atMiddle = swept;
  }
  EXPECT_NEAR(swept, GetParam().m_headingChangeDeg, 0.01);
  EXPECT_NEAR(atMiddle, GetParam().m_headingChangeDeg / 2, 0.01);
}

INSTANTIATE_TEST_SUITE_P(Angles, SimTurnTest, ::testing::ValuesIn(kTurns),
                         [](const ::testing::TestParamInfo<Turn>& i) {
                           return std::string(i.param.m_name);
                         });

/* One decomposition unit per 0.06 uT for both widths and any adjustment:
   the chip's sensitivity and the decomposition's scale cancel. */
TEST(SimWorldUnits, MicroteslaToDecompositionUnits) {
  for (int outbit = 0; outbit <= 1; outbit++)
    for (uint8_t asa : {0, 128, 200, 255})
      EXPECT_NEAR(SimUtToUnits(300, asa, outbit), 5000, 1e-9)
          << "asa " << (int)asa << " outbit " << outbit;
}

/* ---- Runs of the committed scenarios, in simulated time ---- */

struct RunOutcome {
  SimResult m_result;
  std::string m_summary;
};

/* Each scenario runs once for the whole suite. */
const RunOutcome& RunScenario(const std::string& name) {
  static std::map<std::string, RunOutcome> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  static TempDir dir;
  SimScenario sc;
  std::string error;
  EXPECT_TRUE(SimLoadScenario(SimScenarioPath(name), &sc, &error)) << error;
  SimOptions opt;
  opt.m_fast = true;
  opt.m_settingsDir = dir.Path() + "/" + name;
  RunOutcome out;
  EXPECT_TRUE(SimRun(sc, opt, &out.m_result, &error)) << error;
  out.m_summary = SimSummary(out.m_result);
  return cache[name] = out;
}

struct ScenarioBounds {
  const char* m_name;
  int m_exitCode;
  double m_maxSecondsToLevel3; /* in the first period */
  double m_maxFinalErrUt;
  double m_maxHeadingP95Deg; /* < 0: no held reports at level 3 */
  /* The only failure reports ("...Error (...)."): the load without a file
     at the first opening, the open-status request at the end of the
     scenario, and those the scenario's faults cause. */
  std::vector<std::string> m_errors;
};

const char kNoFile[] =
    "LoadParameters:43 fopen Error (No such file or directory).";
const char kEnded[] = "QXD_GetOpenStatus:253 ioctl Error (No such device).";

const ScenarioBounds kBounds[] = {
    {"calibrate", QXMD_EXIT_OPEN_STATUS, 15, 1.0, 2.0, {kNoFile, kEnded}},
    {"magnet", QXMD_EXIT_OPEN_STATUS, 10, 1.5, 3.0, {kNoFile, kEnded}},
    {"restart", QXMD_EXIT_OPEN_STATUS, 10, 1.5, 4.0, {kNoFile, kEnded}},
    {"faults",
     QXMD_EXIT_CLOSE_STATUS,
     10,
     1.5,
     -1,
     {kNoFile, "QXD_GetMagneticData:226 ioctl Error (Input/output error).",
      "QXD_GetCloseStatus:264 ioctl Error (Input/output error)."}},
    {"layout", QXMD_EXIT_OPEN_STATUS, 15, 1.5, 3.0, {kNoFile, kEnded}},
};

class ScenarioRunTest : public ::testing::TestWithParam<ScenarioBounds> {};

TEST_P(ScenarioRunTest, SummaryWithinBounds) {
  const ScenarioBounds& b = GetParam();
  const SimResult& r = RunScenario(b.m_name).m_result;
  EXPECT_EQ(r.m_exitCode, b.m_exitCode);
  ASSERT_FALSE(r.m_periods.empty());
  const SimPeriod& first = r.m_periods[0];
  EXPECT_EQ(first.m_startLevel, 0);
  ASSERT_GE(first.m_toLevelNs[3], 0);
  EXPECT_LE(first.m_toLevelNs[3], b.m_maxSecondsToLevel3 * VD_NS_PER_S);
  EXPECT_LE(first.m_toLevelNs[1], first.m_toLevelNs[2]);
  EXPECT_LE(first.m_toLevelNs[2], first.m_toLevelNs[3]);
  EXPECT_EQ(r.m_finalLevel, 3);
  EXPECT_GE(r.m_finalErrUt, 0);
  EXPECT_LE(r.m_finalErrUt, b.m_maxFinalErrUt);
  if (b.m_maxHeadingP95Deg > 0) {
    EXPECT_GT(r.m_headingCount, 50);
    EXPECT_LE(r.m_headingP95, b.m_maxHeadingP95Deg);
  }
  /* the calibration reached the settings file */
  EXPECT_TRUE(r.m_settingsExists);
  EXPECT_NE(r.m_settingsText.find("HSUC_HDST_FORM0 = 3\n"), std::string::npos)
      << r.m_settingsText;
  std::vector<std::string> errors;
  for (const SimMessage& m : r.m_messages)
    if (m.m_text.find(" Error (") != std::string::npos)
      errors.push_back(m.m_text);
  EXPECT_EQ(errors, b.m_errors);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ScenarioRunTest,
                         ::testing::ValuesIn(kBounds),
                         [](const ::testing::TestParamInfo<ScenarioBounds>& i) {
                           return std::string(i.param.m_name);
                         });

/* The daemon reports and wakes as often as the application asked. */
TEST(ScenarioRun, CalibrateReportsAndWakeUpsAtTheRequestedRates) {
  const SimResult& r = RunScenario("calibrate").m_result;
  ASSERT_EQ(r.m_periods.size(), 1u);
  const SimPeriod& p = r.m_periods[0];
  EXPECT_NEAR(p.m_magReports, p.m_requestedMag, 0.01 * p.m_requestedMag);
  EXPECT_NEAR(p.m_oriReports, p.m_requestedOri, 0.01 * p.m_requestedOri);
  double seconds = (double)(p.m_closeNs - p.m_openNs) / 1e9;
  /* one measurement per 10 ms, a sleep before each */
  EXPECT_NEAR(p.m_wakeups / seconds, 100, 5);
}

TEST(ScenarioRun, MagnetDropsToZeroAndRecovers) {
  const SimResult& r = RunScenario("magnet").m_result;
  auto levelAt = [&r](int second) {
    for (const SimSecond& s : r.m_seconds)
      if (s.m_timeNs == second * VD_NS_PER_S) return s.m_level;
    return -1;
  };
  EXPECT_EQ(levelAt(15), 3); /* calibrated before the magnet */
  EXPECT_EQ(levelAt(17), 0); /* the field change at 16 s */
  EXPECT_EQ(levelAt(25), 0); /* held still: nothing to learn */
  EXPECT_EQ(levelAt(40), 3); /* waved again from 26 s */
  auto logged = [&r](const char* text) {
    for (const SimMessage& m : r.m_messages)
      if (m.m_text == text) return true;
    return false;
  };
  EXPECT_TRUE(logged("GetMagneticVector has failed (0x0020).")); /* field */
  EXPECT_TRUE(logged("GetMagneticVector has failed (0x0010).")); /* base */
  EXPECT_TRUE(logged("GetMagneticVector has failed (0x0004).")); /* overflow */
  /* the offset learned again is the one without the magnet */
  for (const SimSecond& s : r.m_seconds)
    if (s.m_timeNs == 45 * VD_NS_PER_S) {
      EXPECT_LT(s.m_errUt, 1.5);
    }
}

TEST(ScenarioRun, RestartStartsSecondPeriodAtTheSavedLevel) {
  const SimResult& r = RunScenario("restart").m_result;
  ASSERT_EQ(r.m_periods.size(), 2u);
  EXPECT_EQ(r.m_periods[1].m_startLevel, 3);
  EXPECT_EQ(r.m_periods[1].m_toLevelNs[3], r.m_periods[1].m_toLevelNs[0]);
  /* the loaded offset is in use from the first second of the period */
  for (const SimSecond& s : r.m_seconds)
    if (s.m_timeNs == 21 * VD_NS_PER_S) {
      EXPECT_EQ(s.m_level, 3);
      EXPECT_LT(s.m_errUt, 1.5);
    }
}

TEST(ScenarioRun, FaultsEndTheThreadThenTheDaemonAndKeepTheFile) {
  const SimResult& r = RunScenario("faults").m_result;
  std::vector<std::string> texts;
  for (const SimMessage& m : r.m_messages) texts.push_back(m.m_text);
  auto at = [&texts](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) - texts.begin();
  };
  /* the block read fails: the thread ends with its error, the main thread
     waits for the close; the close-status failure ends the daemon */
  EXPECT_LT(at("QXD_GetMagneticData:226 ioctl Error (Input/output error)."),
            at("MeasureSNGLoop:933 Error."));
  EXPECT_LT(at("MeasureSNGLoop:933 Error."),
            at("QXD_GetCloseStatus:264 ioctl Error (Input/output error)."));
  EXPECT_LT(at("QXD_GetCloseStatus:264 ioctl Error (Input/output error)."),
            at("QX7406/B for Android end (-6)."));
  EXPECT_LT(at("QX7406/B for Android end (-6)."), (long)texts.size());
  for (const SimReport& rep : r.m_reports)
    EXPECT_LE(rep.m_timeNs, 15 * VD_NS_PER_S + 20 * VD_NS_PER_MS);
  /* nothing lost: twenty lines with the learned offset and level */
  std::istringstream lines(r.m_settingsText);
  std::map<std::string, long> values;
  std::string key, eq;
  long value;
  int count = 0;
  while (lines >> key >> eq >> value) {
    values[key] = value;
    count++;
  }
  EXPECT_EQ(count, 20);
  EXPECT_EQ(values["HSUC_HDST_FORM0"], 3);
  EXPECT_NEAR(values["HSUC_HO_FORM0.x"], r.m_finalEstUnits[0], 0.5);
  EXPECT_NEAR(values["HSUC_HO_FORM0.y"], r.m_finalEstUnits[1], 0.5);
  EXPECT_NEAR(values["HSUC_HO_FORM0.z"], r.m_finalEstUnits[2], 0.5);
}

/* Same scenario, same summary and pictures. */
TEST(ScenarioRun, TwoFastRunsGiveTheSameSummary) {
  const RunOutcome& first = RunScenario("calibrate");
  TempDir dir;
  SimScenario sc;
  std::string error;
  ASSERT_TRUE(SimLoadScenario(SimScenarioPath("calibrate"), &sc, &error));
  SimOptions opt;
  opt.m_settingsDir = dir.Path();
  SimResult again;
  ASSERT_TRUE(SimRun(sc, opt, &again, &error));
  /* only the folder of the settings file differs */
  std::string a = first.m_summary, b = SimSummary(again);
  a.replace(a.find(first.m_result.m_settingsPath),
            first.m_result.m_settingsPath.size(), "F");
  b.replace(b.find(again.m_settingsPath), again.m_settingsPath.size(), "F");
  EXPECT_EQ(a, b);
  EXPECT_EQ(SimAnglesSvg(first.m_result), SimAnglesSvg(again));
  EXPECT_EQ(SimSamplesSvg(first.m_result), SimSamplesSvg(again));
}

/* ---- Live view ---- */

TEST(LiveView, OneLinePerSimulatedSecondPlainOrInPlace) {
  SimScenario sc = Parse("end 3\n0 delays 10 20\n0 open\n2.5 close\n");
  for (bool inPlace : {false, true}) {
    TempDir dir;
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    SimOptions opt;
    opt.m_settingsDir = dir.Path();
    opt.m_live = f;
    opt.m_liveInPlace = inPlace;
    SimResult r;
    std::string error;
    ASSERT_TRUE(SimRun(sc, opt, &r, &error));
    rewind(f);
    std::string text;
    char buf[512];
    while (fgets(buf, sizeof buf, f) != nullptr) text += buf;
    fclose(f);
    int status = 0;
    size_t pos = 0;
    while ((pos = text.find(" s  acc ", pos)) != std::string::npos) {
      status++;
      pos++;
    }
    EXPECT_EQ(status, 3) << text; /* 1 s, 2 s, 3 s */
    EXPECT_NE(text.find("daemon: Compass Opened."), std::string::npos);
    EXPECT_EQ(text.find('\r') != std::string::npos, inPlace) << text;
    EXPECT_NE(text.find("compass closed"), std::string::npos) << text;
  }
}

/* ---- Pictures ---- */

/* Every coordinate lies inside the picture, and the files are complete. */
TEST(Pictures, CoordinatesInsideTheViewBox) {
  const SimResult& r = RunScenario("magnet").m_result;
  for (const std::string& svg : {SimAnglesSvg(r), SimSamplesSvg(r)}) {
    std::smatch box;
    ASSERT_TRUE(std::regex_search(
        svg, box, std::regex("viewBox='0 0 ([0-9.]+) ([0-9.]+)'")));
    double w = std::stod(box[1]), h = std::stod(box[2]);
    EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
    std::regex attr("\\b(x|y|x1|x2|y1|y2|cx|cy)='(-?[0-9.]+)'");
    int n = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), attr);
         it != std::sregex_iterator(); ++it, ++n) {
      double v = std::stod((*it)[2]);
      double limit = (*it)[1].str()[0] == 'x' || (*it)[1] == "cx" ? w : h;
      EXPECT_GE(v, 0) << (*it)[0];
      EXPECT_LE(v, limit) << (*it)[0];
    }
    EXPECT_GT(n, 50);
    std::regex path("[ML](-?[0-9.]+) (-?[0-9.]+)");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), path);
         it != std::sregex_iterator(); ++it) {
      EXPECT_GE(std::stod((*it)[1]), 0);
      EXPECT_LE(std::stod((*it)[1]), w);
      EXPECT_GE(std::stod((*it)[2]), 0);
      EXPECT_LE(std::stod((*it)[2]), h);
    }
  }
}

TEST(Pictures, WritesBothFilesNamedByTheScenario) {
  const SimResult& r = RunScenario("restart").m_result;
  TempDir dir;
  std::string written, error;
  ASSERT_TRUE(SimWriteSvgs(r, dir.Path(), &written, &error)) << error;
  EXPECT_EQ(written, dir.Path() + "/restart-angles.svg\n" + dir.Path() +
                         "/restart-samples.svg\n");
  std::ifstream in(dir.Path() + "/restart-samples.svg");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), SimSamplesSvg(r));
  EXPECT_FALSE(SimWriteSvgs(r, dir.Path() + "/missing", &written, &error));
  EXPECT_EQ(error.find("cannot write " + dir.Path() +
                       "/missing/restart-angles.svg: "),
            0u)
      << error;
}

/* ---- The virtual driver's last thread argument ---- */

void* ReturnArg(void* arg) { return arg; }

TEST(VirtualDriverThreadArg, LastSuccessfulCreationOnly) {
  VD_World world;
  EXPECT_EQ(VD_LastThreadArg(), nullptr);
  int a = 1, b = 2;
  pthread_t t;
  ASSERT_EQ(QXOS_ThreadCreate(&t, nullptr, ReturnArg, &a), 0);
  ASSERT_EQ(QXOS_ThreadJoin(t, nullptr), 0);
  EXPECT_EQ(VD_LastThreadArg(), &a);
  VD_FailNth(VD_CALL_THREAD_CREATE, 0, 1, EAGAIN);
  EXPECT_EQ(QXOS_ThreadCreate(&t, nullptr, ReturnArg, &b), EAGAIN);
  EXPECT_EQ(VD_LastThreadArg(), &a); /* a failed creation passes nothing */
  VD_Reset();
  EXPECT_EQ(VD_LastThreadArg(), nullptr);
}

}  // namespace
