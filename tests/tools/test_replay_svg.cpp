// qxmd-replay --svg: both pictures of a recording are written whole into
// the folder (created if missing), with units on their axes, a legend and
// the events of the main output marked, the truth's errors when --truth is
// given; a folder that cannot be made is an error; the main output stays
// the default one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/android/log_capture.h"
#include "tests/fixtures/replay_run.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::RunReplay;
using qxmd_test::TempDir;

// A level device, north then (row 3) a sensor overflow, then turned; 16-bit
// blocks of a 50 uT field.
const char kRows[] =
    "1 77 1 0 0 245 254 16 0 0 -1000000\n"
    "1 77 1 0 0 245 254 16 0 0 -1000000\n"
    "1 77 1 0 0 245 254 24 0 0 -1000000\n"
    "1 0 0 77 1 245 254 16 0 0 -1000000\n"
    "1 0 0 77 1 245 254 16 0 0 -1000000\n";
const char kTruth[] =
    "row,t,qw,qx,qy,qz,moving\n"
    "1,0.00,1,0,0,0,0\n2,0.01,1,0,0,0,0\n3,0.02,1,0,0,0,0\n"
    "4,0.03,0.7071,0,0,0.7071,1\n5,0.04,0.7071,0,0,0.7071,0\n";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ReplaySvg, WritesBothPicturesWithUnitsLegendAndEvents) {
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("walk.txt");
  const std::string truth = tmp.Path("walk.truth.csv");
  std::ofstream(input) << kRows;
  std::ofstream(truth) << kTruth;
  const std::string dir = tmp.Path("pictures");  // made by the tool
  const std::string samples = tmp.Path("pictures/walk-samples.svg");
  const std::string time = tmp.Path("pictures/walk-time.svg");
  const qxmd_test::ReplayRun plain = RunReplay({input});
  const qxmd_test::ReplayRun run = RunReplay({"--svg", dir, input});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, plain.out);
  EXPECT_TRUE(Contains(run.err, "wrote " + samples)) << run.err;

  for (const std::string& path : {samples, time}) {
    const std::string svg = ReadFile(path);
    ASSERT_EQ(svg.rfind("<svg xmlns='http://www.w3.org/2000/svg'", 0), 0u)
        << path;
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n") << path;
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1) << path;
  }
  const std::string s = ReadFile(samples);
  EXPECT_TRUE(Contains(s, "x [µT]"));
  EXPECT_TRUE(Contains(s, "z [µT]"));
  EXPECT_TRUE(Contains(s, "admitted samples"));
  const std::string t = ReadFile(time);
  EXPECT_TRUE(Contains(t, "field [µT]"));
  EXPECT_TRUE(Contains(t, "angle [°]"));
  EXPECT_TRUE(Contains(t, ">yaw<"));
  EXPECT_TRUE(Contains(t, "sensor overflow (1)"));  // row 3's code 4
  EXPECT_TRUE(Contains(t, "field change (0)"));
  EXPECT_TRUE(Contains(t, ">row<"));  // no times in the input
  EXPECT_FALSE(Contains(t, "error [°]"));

  // With the truth: its errors, and its times on the axis.
  const qxmd_test::ReplayRun withTruth =
      RunReplay({"--svg", dir, "--truth", truth, input});
  ASSERT_EQ(withTruth.status, 0) << withTruth.err;
  const std::string t2 = ReadFile(time);
  EXPECT_TRUE(Contains(t2, "error [°]"));
  EXPECT_TRUE(Contains(t2, ">heading<"));
  EXPECT_TRUE(Contains(t2, "time [s]"));
}

TEST(ReplaySvg, AFolderThatCannotBeMadeIsAnError) {
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("rows.txt");
  std::ofstream(input) << kRows;
  const qxmd_test::ReplayRun run =
      RunReplay({"--svg", "/nonexistent/pictures", input});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      Contains(run.err, "cannot create the folder /nonexistent/pictures"))
      << run.err;
}

}  // namespace
