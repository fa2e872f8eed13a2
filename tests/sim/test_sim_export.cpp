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

#include "log_capture.h"
#include "sim_export.h"
#include "sim_run.h"
#include "sim_scenario.h"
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

/* qxmd-replay in-process on a file: its output; the calibration to save. */
std::string Replay(const std::string& input, const std::string& save) {
  std::string in = input, opt = "--save", file = save, prog = "qxmd-replay";
  char* argv[] = {&prog[0], &opt[0], &file[0], &in[0], nullptr};
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  int status;
  {
    LogCapture quiet;
    status = ReplayMain(4, argv, stdin, out, err);
  }
  EXPECT_EQ(status, 0);
  std::string text;
  rewind(out);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  fclose(out);
  fclose(err);
  return text;
}

class SimExportTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SimExportTest, RecordingReplaysToTheSavedCalibrationAndTheTruth) {
  char pattern[] = "/tmp/qxmd-sim-export-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string record = dir + "/record.txt", truth = dir + "/truth.csv",
                    saved = dir + "/replayed_set.txt";
  SimScenario sc;
  std::string error;
  ASSERT_TRUE(SimLoadScenario(SimScenarioPath(GetParam()), &sc, &error))
      << error;
  SimOptions opt;
  opt.m_settingsDir = dir;
  SimResult result;
  {
    SimRecordScope recording(record);
    ASSERT_TRUE(SimRun(sc, opt, &result, &error)) << error;
  }
  EXPECT_EQ(getenv("QXMD_RECORD"), nullptr) << "restored after the run";
  ASSERT_TRUE(SimWriteTruth(sc, record, truth, &error)) << error;

  const std::vector<std::string> replayed =
      SplitLines(Replay(record, saved));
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
  ASSERT_GT(angles.size(), 200u);
  std::nth_element(angles.begin(), angles.begin() + angles.size() / 2,
                   angles.end());
  EXPECT_LT(angles[angles.size() / 2], 3.0) << "median [degree]";

  unlink(record.c_str());
  unlink(truth.c_str());
  unlink(saved.c_str());
  unlink(result.m_settingsPath.c_str());
  rmdir(dir.c_str());
}

/* Two periods with an interval change; layout 6 with the driver's
   matrices and 14-bit output. */
INSTANTIATE_TEST_SUITE_P(Scenarios, SimExportTest,
                         ::testing::Values("restart", "layout"));

}  // namespace
