/*
 * qxmd-sim's exports: the daemon's recording of a simulated run and the
 * truth for each of its rows. Replayed, the recording gives the calibration
 * the daemon saved; the truth lines up row by row with the replay, and the
 * replay's quaternion agrees with the true orientation in the convention of
 * the real recordings (world north-west-up to device).
 *
 * Figures of the committed scenarios (deterministic): the replay's
 * quaternion lies within a median of 1.5 degrees (restart) and 1.1 degrees
 * (layout) of the truth at accuracy 3 while the phone is held (the
 * unfiltered solution of each noisy row; the opposite convention would be
 * off by tens of degrees).
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "host/sim/sim_export.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/text_file.h"
#include "tools/qxmd_replay_core.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::SplitLines;

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string field;
  while (std::getline(s, field, ',')) out.push_back(field);
  return out;
}

/* qxmd-replay in-process on files, quiet; the run must succeed. */
qxmd_test::ReplayRun Replay(const std::vector<std::string>& args) {
  LogCapture quiet;
  qxmd_test::ReplayRun r = qxmd_test::RunReplay(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return r;
}

/* A run of a committed scenario with its recording and truth in a
   temporary folder. */
struct ExportedRun {
  std::string dir, record, truth;
  SimScenario scenario;
  SimResult result;
  explicit ExportedRun(const char* name) {
    char pattern[] = "/tmp/qxmd-sim-export-XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    record = dir + "/record.txt";
    truth = dir + "/truth.csv";
    std::string error;
    EXPECT_TRUE(SimLoadScenario(SimScenarioPath(name), &scenario, &error))
        << error;
    SimOptions opt;
    opt.m_settingsDir = dir;
    {
      SimRecordScope recording(record);
      EXPECT_TRUE(SimRun(scenario, opt, &result, &error)) << error;
    }
    EXPECT_TRUE(SimWriteTruth(scenario, record, truth, &error)) << error;
  }
  ~ExportedRun() {
    for (const std::string& f :
         {record, truth, dir + "/replayed_set.txt", result.m_settingsPath})
      unlink(f.c_str());
    rmdir(dir.c_str());
  }
};

class SimExportTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SimExportTest, RecordingReplaysToTheSavedCalibrationAndTheTruth) {
  const ExportedRun run(GetParam());
  const SimScenario& sc = run.scenario;
  const SimResult& result = run.result;
  const std::string& truth = run.truth;
  const std::string saved = run.dir + "/replayed_set.txt";
  EXPECT_EQ(getenv("QXMD_RECORD"), nullptr) << "restored after the run";

  const std::vector<std::string> replayed =
      SplitLines(Replay({"--save", saved, run.record}).out);
  const std::vector<std::string> truthLines = SplitLines(ReadFile(truth));
  ASSERT_TRUE(result.m_settingsExists);
  EXPECT_EQ(ReadFile(saved), result.m_settingsText);
  ASSERT_EQ(truthLines[0],
            "row,t,qw,qx,qy,qz,moving,heading_deg,pitch_deg,roll_deg,"
            "offset_x_uT,offset_y_uT,offset_z_uT");
  ASSERT_EQ(truthLines.size(), replayed.size());
  ASSERT_GT(truthLines.size(), 1000u);

  std::vector<double> angles; /* [degree], accuracy 3, held */
  int moving = 0;
  for (size_t i = 1; i < truthLines.size(); ++i) {
    const std::vector<std::string> t = Fields(truthLines[i]);
    const std::vector<std::string> r = Fields(replayed[i]);
    ASSERT_EQ(t.size(), 13u);
    ASSERT_EQ(t[0], r[0]) << "the same row";
    moving += t[6] == "1";
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(atof(t[10 + k].c_str()), sc.m_offsetUt[k], 1e-9);
    }
    if (atoi(r[5].c_str()) < 3 || t[6] == "1") continue;
    double dot = 0;
    for (int k = 0; k < 4; ++k) {
      dot += atof(t[2 + k].c_str()) * atoi(r[23 + k].c_str()) / 16384.0;
    }
    angles.push_back(2.0 * acos(std::min(1.0, fabs(dot))) * 180.0 / M_PI);
  }
  EXPECT_GT(moving, 100);
  ASSERT_GT(angles.size(), 150u);
  std::nth_element(angles.begin(), angles.begin() + angles.size() / 2,
                   angles.end());
  EXPECT_LT(angles[angles.size() / 2], 3.0) << "median [degree]";
}

/* Two periods with an interval change; layout 6 with the driver's
   matrices and 14-bit output. */
INSTANTIATE_TEST_SUITE_P(Scenarios, SimExportTest,
                         ::testing::Values("restart", "layout"));

/* The replay against the simulator's truth counts the same held rows as the
   simulator's summary (twice as many: the daemon reports orientation every
   20 ms, the rows are 10 ms apart) and finds the same reported heading
   error. The replay filters the yaw on every row, the daemon on each
   orientation step; that leaves a few hundredths of a degree (here the
   medians agree to 0.01, the 95th percentiles to 0.06 degrees). */
TEST(SimExportTruth, ReplayGivesTheSimulatorsHeadingFigures) {
  const ExportedRun run("calibrate");
  const SimResult& r = run.result;
  ASSERT_GT(r.m_headingCount, 200);
  const qxmd_test::ReplayRun replay =
      Replay({"--truth", run.truth, run.record});
  const size_t at =
      replay.err.find("at rest", replay.err.find("the reported heading"));
  ASSERT_NE(at, std::string::npos) << replay.err;
  int rows = 0;
  double rms = 0, median = 0, p95 = 0, max = 0;
  ASSERT_EQ(sscanf(replay.err.c_str() + at,
                   "at rest %d rows reported heading %lf %lf %lf %lf", &rows,
                   &rms, &median, &p95, &max),
            5)
      << replay.err;
  EXPECT_NEAR(rows, 2 * r.m_headingCount, 4);
  EXPECT_NEAR(median, r.m_headingMedian, 0.05);
  EXPECT_NEAR(p95, r.m_headingP95, 0.1);
  EXPECT_NEAR(max, r.m_headingMax, 0.15);
}

}  // namespace
