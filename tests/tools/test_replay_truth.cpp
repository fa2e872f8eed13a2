// qxmd-replay --truth: the heading and inclination error of known
// rotations, the truth file's columns (any order, extra ones ignored, empty
// fields missing) and its bad lines, the two added output columns, and a
// few figures of a real recording pinned with tolerances.
#include <gtest/gtest.h>
#include <math.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "tests/fixtures/replay_run.h"
#include "tools/replay_truth.h"

namespace {

using qxmd_test::ParseCsv;
using qxmd_test::RunReplay;
using qxmd_test::TempDir;

constexpr double kPi = 3.14159265358979323846;

// The rotation by deg degrees about a unit axis, as w, x, y, z.
std::vector<double> Turn(double deg, double ax, double ay, double az) {
  const double h = deg * kPi / 360.0;
  return {cos(h), sin(h) * ax, sin(h) * ay, sin(h) * az};
}

std::vector<double> Mul(const std::vector<double>& a,
                        const std::vector<double>& b) {
  return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
          a[0] * b[1] + a[1] * b[0] + a[2] * b[3] - a[3] * b[2],
          a[0] * b[2] - a[1] * b[3] + a[2] * b[0] + a[3] * b[1],
          a[0] * b[3] + a[1] * b[2] - a[2] * b[1] + a[3] * b[0]};
}

struct ErrorCase {
  const char* name;
  std::vector<double> error;  // conj(q_true) x q_est, in the world frame
  double herr, ierr;          // [degree]
};

// An estimate off the truth by a turn about the vertical is a pure heading
// error, by a tilt a pure inclination error; a turn of 30 degrees after a
// tilt of 20 gives both; q and -q are the same orientation.
const ErrorCase kErrorCases[] = {
    {"none", {1, 0, 0, 0}, 0, 0},
    {"heading_10", Turn(10, 0, 0, 1), 10, 0},
    {"heading_minus_170", Turn(-170, 0, 0, 1), 170, 0},
    {"tilt_about_x_10", Turn(10, 1, 0, 0), 0, 10},
    {"tilt_about_y_25", Turn(25, 0, 1, 0), 0, 25},
    {"heading_30_after_tilt_20", Mul(Turn(30, 0, 0, 1), Turn(20, 1, 0, 0)), 30,
     20},
    {"negated", {-1, 0, 0, 0}, 0, 0},
};

class OrientationErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OrientationErrorTest, SplitsIntoHeadingAndInclination) {
  const ErrorCase& c = GetParam();
  // Any true orientation: q_est = q_true x error.
  const std::vector<double> truth = Mul(Turn(47, 0, 0, 1), Turn(-12, 0, 1, 0));
  const std::vector<double> est = Mul(truth, c.error);
  double herr = -1, ierr = -1;
  ReplayOrientationError(est.data(), truth.data(), &herr, &ierr);
  EXPECT_NEAR(herr, c.herr, 1e-6);
  EXPECT_NEAR(ierr, c.ierr, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, OrientationErrorTest,
                         ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST(TruthStats, OrderStatisticsAsTheSimulatorGivesThem) {
  const ReplayErrorStats s = ReplayStats({4, 1, 3, 2});
  EXPECT_EQ(s.m_count, 4u);
  EXPECT_DOUBLE_EQ(s.m_median, 3);  // sorted[4 / 2]
  EXPECT_DOUBLE_EQ(s.m_p95, 4);     // sorted[min(3, 4 x 95 / 100)]
  EXPECT_DOUBLE_EQ(s.m_max, 4);
  EXPECT_DOUBLE_EQ(s.m_rmse, sqrt(30.0 / 4));
}

// A level device with its x axis towards magnetic north (the main output's
// quaternion is 16384, 0, 0, 0), three rows.
const char kRows[] =
    "1 30 0 0 0 216 255 0 0 0 -1000000\n"
    "1 30 0 0 0 216 255 0 0 0 -1000000\n"
    "1 30 0 0 0 216 255 0 0 0 -1000000\n";

class TruthFileTest : public ::testing::Test {
 protected:
  qxmd_test::ReplayRun Run(const std::string& truth) {
    const std::string input = m_tmp.Path("rows.txt");
    const std::string truthPath = m_tmp.Path("truth.csv");
    std::ofstream(input) << kRows;
    std::ofstream(truthPath) << truth;
    return RunReplay({"--truth", truthPath, input});
  }
  LogCapture m_log;
  TempDir m_tmp;
};

TEST_F(TruthFileTest, ColumnsByNameExtraOnesIgnoredEmptyFieldsMissing) {
  // Row 1 is the truth itself, row 2 has no quaternion, row 3 is 10 degrees
  // off in heading (the truth turned by -10 about the vertical); the
  // columns in another order with two unknown ones.
  const std::vector<double> off = Turn(-10, 0, 0, 1);
  const std::string truth =
      "t,extra,row,qw,qx,qy,qz,moving,note\n"
      "0.00,a,1,1,0,0,0,0,x\n"
      "0.01,b,2,,,,,1,\n"
      "0.02,c,3," +
      std::to_string(off[0]) + ",0,0," + std::to_string(off[3]) + ",1,y\n";
  const qxmd_test::ReplayRun run = Run(truth);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto out = ParseCsv(run.out);
  ASSERT_EQ(out.size(), 4u);
  const size_t n = out[0].size();
  ASSERT_EQ(out[0][n - 2], "herr");
  ASSERT_EQ(out[0][n - 1], "ierr");
  EXPECT_EQ(out[1][n - 2], "0.00");
  EXPECT_EQ(out[1][n - 1], "0.00");
  EXPECT_EQ(out[2][n - 2], "");
  EXPECT_EQ(out[2][n - 1], "");
  EXPECT_EQ(out[3][n - 2], "10.00");
  EXPECT_EQ(out[3][n - 1], "0.00");

  // The other columns are the default output's.
  const std::string input = m_tmp.Path("plain.txt");
  std::ofstream(input) << kRows;
  const auto plain = ParseCsv(RunReplay({input}).out);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(std::vector<std::string>(out[i].begin(), out[i].end() - 2),
              plain[i]);
  }
}

struct BadTruth {
  const char* name;
  std::string text;
  const char* message;  // after "truth.csv: "
};

// A literal's bytes, NUL bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

const BadTruth kBadTruths[] = {
    {"no_quaternion_columns", "row,t,qw\n1,0,1\n",
     "line 1: the header must name the columns row, qw, qx, qy and qz"},
    {"row_not_whole", "row,qw,qx,qy,qz\n1.5,1,0,0,0\n",
     "line 2: row must be a whole number"},
    {"row_twice", "row,qw,qx,qy,qz\n1,1,0,0,0\n1,1,0,0,0\n",
     "line 3: row 1 given twice"},
    {"part_of_a_quaternion", "row,qw,qx,qy,qz\n1,1,0,,0\n",
     "line 2: a quaternion needs all of qw, qx, qy and qz, or none"},
    {"not_a_number", "row,qw,qx,qy,qz\n1,1,zero,0,0\n",
     "line 2: not a number in column 3"},
    {"zero_quaternion", "row,qw,qx,qy,qz\n1,0,0,0,0\n",
     "line 2: a quaternion of length 0"},
    {"moving_not_a_flag", "row,qw,qx,qy,qz,moving\n1,1,0,0,0,yes\n",
     "line 2: moving must be 0 or 1"},
    {"empty_file", "", "no header line"},
    // Any byte is a character of its field: a NUL byte is no end of the
    // line (it was read before the start of a buffer).
    {"nul_first_in_a_row", Bytes("row,qw,qx,qy,qz\n\0,1,0,0,0\n"),
     "line 2: row must be a whole number 1..100000000"},
    {"nul_alone", Bytes("row,qw,qx,qy,qz\n\0\n1,1,0,0,0\n"),
     "line 2: row must be a whole number 1..100000000"},
    {"nul_first_in_the_header", Bytes("\0row,qw,qx,qy,qz\n1,1,0,0,0\n"),
     "line 1: the header must name the columns row, qw, qx, qy and qz"},
    {"nul_after_a_value", Bytes("row,qw,qx,qy,qz\n1,1\0,0,0,0\n"),
     "line 2: not a number in column 2"},
    // Values that are not finite, and a quaternion whose length is not (its
    // row's error and the summary's were NaN).
    {"component_1e200", "row,qw,qx,qy,qz\n1,1e200,0,0,0\n",
     "line 2: a quaternion too long for a double's range"},
    {"component_beyond_a_double", "row,qw,qx,qy,qz\n1,1,1e400,0,0\n",
     "line 2: not a number in column 3"},
    {"component_infinite", "row,qw,qx,qy,qz\n1,1,0,-inf,0\n",
     "line 2: not a number in column 4"},
    {"component_nan", "row,qw,qx,qy,qz\n1,1,0,0,nan\n",
     "line 2: not a number in column 5"},
    {"time_nan", "row,qw,qx,qy,qz,t\n1,1,0,0,0,nan\n",
     "line 2: t must be a time in seconds, 0 or more"},
    {"row_beyond", "row,qw,qx,qy,qz\n100000001,1,0,0,0\n",
     "line 2: row must be a whole number 1..100000000"},
    {"line_too_long",
     "row,qw,qx,qy,qz\n1,1,0,0,0" + std::string(65536 - 9, ' ') + "x\n",
     "line 2: longer than 65536 bytes"},
};

class BadTruthTest : public TruthFileTest,
                     public ::testing::WithParamInterface<BadTruth> {};

TEST_P(BadTruthTest, IsRefusedWithTheLineBeforeAnyRow) {
  const qxmd_test::ReplayRun run = Run(GetParam().text);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(std::string("truth.csv: ") + GetParam().message),
            std::string::npos)
      << run.err;
}

INSTANTIATE_TEST_SUITE_P(Files, BadTruthTest, ::testing::ValuesIn(kBadTruths),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The rows are kept by number, only those given: a short file that names a
// row far away takes no memory for the rows before it (a 35-byte file naming
// row 100000000 made the process 5.5 GB resident, or end on bad_alloc).
TEST_F(TruthFileTest, ARowFarAwayCostsNoMemoryForTheRowsBefore) {
  struct rusage before, after;
  ASSERT_EQ(getrusage(RUSAGE_SELF, &before), 0);
  const qxmd_test::ReplayRun run =
      Run("row,qw,qx,qy,qz\n100000000,1,0,0,0\n3,1,0,0,0\n");
  ASSERT_EQ(getrusage(RUSAGE_SELF, &after), 0);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "[KiB]";
  const auto out = ParseCsv(run.out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].back(), "");
  EXPECT_EQ(out[3].back(), "0.00") << "row 3, given after the far one";
}

TEST(TruthOption, MissingFileIsStatusOne) {
  LogCapture log;
  const qxmd_test::ReplayRun run =
      RunReplay({"--truth", "/nonexistent/truth.csv", "/dev/null"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot open /nonexistent/truth.csv"),
            std::string::npos);
}

// Trial 02 of the real recordings (BROAD dataset, CC BY 4.0, Laidig et
// al., Data 6(7):72, 2021; see tests/data/realdata/README.md), slow hand
// rotations, as recorded. At this commit: accuracy 3 at 106.8 s, at rest
// heading median 1.08, 95th percentile 3.05, inclination median 0.29;
// moving heading median 6.6, inclination median 3.4 degrees. The bounds leave
// room for small changes of the estimator and catch a real loss of accuracy.
TEST(RealRecording, SlowRotationTrialFigures) {
  LogCapture log;
  TempDir tmp;
  const std::string dir = QXMD_REALDATA_DIR;
  const std::string trial = dir + "/02_undisturbed_slow_rotation_B";
  const qxmd_test::ReplayRun run =
      RunReplay({"--truth", trial + ".truth.csv", trial + ".txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  double t3 = 0;
  ASSERT_EQ(sscanf(run.err.c_str() + run.err.find("accuracy 3 at row"),
                   "accuracy 3 at row %*d (%lf s)", &t3),
            1)
      << run.err;
  EXPECT_GT(t3, 80.0);
  EXPECT_LT(t3, 130.0);
  double rest[8], moving[8];
  const size_t r = run.err.find("at rest");
  const size_t m = run.err.find("moving ");
  ASSERT_NE(r, std::string::npos) << run.err;
  ASSERT_NE(m, std::string::npos) << run.err;
  const char* kLine =
      "%*s %*s %*d rows heading %lf %lf %lf %lf inclination %lf %lf %lf %lf";
  ASSERT_EQ(sscanf(run.err.c_str() + r, kLine, &rest[0], &rest[1], &rest[2],
                   &rest[3], &rest[4], &rest[5], &rest[6], &rest[7]),
            8);
  ASSERT_EQ(sscanf(run.err.c_str() + m,
                   "%*s %*d rows heading %lf %lf %lf "
                   "%lf inclination %lf %lf %lf %lf",
                   &moving[0], &moving[1], &moving[2], &moving[3], &moving[4],
                   &moving[5], &moving[6], &moving[7]),
            8);
  EXPECT_LT(rest[1], 1.6);    // heading median at rest
  EXPECT_LT(rest[2], 4.5);    // heading 95th percentile at rest
  EXPECT_LT(rest[5], 0.6);    // inclination median at rest
  EXPECT_LT(moving[1], 9.0);  // heading median while moving
  EXPECT_LT(moving[5], 5.0);  // inclination median while moving
}

}  // namespace
