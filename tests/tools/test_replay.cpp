// qxmd-replay: the output of known rows, skipped lines and separators, bad
// lines and bad options, --settings and --save with their failures, a round
// trip through the settings file, and arbitrary input that must never crash
// the tool.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "tests/fixtures/mag_stream.h"
#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/settings_text.h"
#include "tools/qxmd_replay_core.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::ReadStream;
using qxmd_test::ReplayRun;
using qxmd_test::RunReplay;
using qxmd_test::SplitLines;

const char kHeader[] =
    "row,code,hx,hy,hz,hdst,hox,hoy,hoz,hbx,hby,hbz,ax,ay,az,dir,yaw,pitch,"
    "roll,dip,hnorm,hhoriz,anorm,qw,qx,qy,qz\n";

// A level device with the field (300, 0, -400) [decomposition units], x
// axis towards magnetic north: 14-bit raw counts (30, 0, -40), gravity
// -1 g on z.
const char kLevelRow[] = "1 30 0 0 0 216 255 0 0 0 -1000000";
const char kLevelOut[] =
    "1,0,300,0,-400,0,0,0,0,0,0,0,0,0,-720,3,0,0,0,3399,500,300,720,"
    "16384,0,0,0\n";

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<long> Fields(const std::string& line) {
  std::vector<long> v;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, ',')) v.push_back(std::stol(f));
  return v;
}

// Output columns.
enum {
  kRow,
  kCode,
  kHx,
  kHy,
  kHz,
  kHdst,
  kHox,
  kHoy,
  kHoz,
  kHbx,
  kHby,
  kHbz,
  kAx,
  kAy,
  kAz,
  kDir,
  kYaw,
  kPitch,
  kRoll,
  kDip,
  kHnorm,
  kHhoriz,
  kAnorm,
  kQw,
  kQx,
  kQy,
  kQz,
  kColumns
};

// A private temporary directory, removed with its files.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxmd-replay-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override {
    for (const auto& f : m_files) unlink(f.c_str());
    rmdir(m_dir.c_str());
  }
  std::string Path(const std::string& name) {
    m_files.push_back(m_dir + "/" + name);
    return m_files.back();
  }
  void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  LogCapture m_log;  // keeps the daemon's log lines off the test output
  std::string m_dir;
  std::vector<std::string> m_files;
};

TEST_F(ReplayTest, LevelRowGivesTheKnownOrientation) {
  const ReplayRun r = RunReplay({}, std::string(kLevelRow) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut);
  EXPECT_EQ(r.err, "");
}

// Tilted rows: half a g along x is a pitch of 30 degrees, along y a roll of
// 30 degrees (1/64 degree: 1920, plus the rounding of the acceleration
// units); each lands in its own column.
TEST_F(ReplayTest, PitchAndRollOfTiltedRowsComeInTheirColumns) {
  const ReplayRun r = RunReplay({},
                                "1 30 0 0 0 216 255 0 500000 0 -866025\n"
                                "1 30 0 0 0 216 255 0 0 500000 -866025\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  const std::vector<long> aboutY = Fields(lines[1]);
  const std::vector<long> aboutX = Fields(lines[2]);
  ASSERT_EQ(aboutY.size(), (size_t)kColumns);
  ASSERT_EQ(aboutX.size(), (size_t)kColumns);
  EXPECT_EQ(aboutY[kPitch], 1922);
  EXPECT_EQ(aboutY[kRoll], 0);
  EXPECT_EQ(aboutX[kPitch], 0);
  EXPECT_EQ(aboutX[kRoll], 1922);
}

// --monitor appends the estimator's own level, the monitor's state and its
// two deviations; an uncalibrated row leaves the monitor idle.
TEST_F(ReplayTest, MonitorAddsItsColumns) {
  const ReplayRun r = RunReplay({"--monitor"}, std::string(kLevelRow) + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string header(kHeader);
  header.insert(header.size() - 1, ",est_hdst,mon,mag_dev,dip_dev");
  std::string row(kLevelOut);
  row.insert(row.size() - 1, ",0,0,0,-1");
  EXPECT_EQ(r.out, header + row);
}

TEST_F(ReplayTest, LayoutAdjustmentAndFormComeFromTheOptions) {
  // Raw (-30, 0, -40) with layout 3 (-x, -y, z) is the level row again;
  // with adjustment 0 on x one 14-bit count is 5 units, so raw -60 gives
  // -300.
  const ReplayRun r = RunReplay({"--layout", "3", "--asa=0,128,128", "-"},
                                "1 196 255 0 0 216 255 0 0 0 -1000000 0\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(SplitLines(r.out).size(), 2u);
  EXPECT_EQ(SplitLines(r.out)[1] + "\n", kLevelOut);
}

TEST_F(ReplayTest, SkipsBlankAndCommentLinesAndAcceptsEverySeparator) {
  const std::string input =
      "\n"
      "# recorded on the bench\n"
      "   \t\r\n"
      "  # indented comment\n"
      "1,30,0,0,0,216,255,0,0,0,-1000000\n"
      "\t1 , 30,0 0,0\t216,255 ,0, 0,0,-1000000,0\r\n"
      "#! a-later-key 1 2 3\n"
      "1 30 0 0 0 216 255 0 0 0 -1000000 0 250000 # trailing, comment\n"
      "1 30 0 0 0 216 255 0 0 0 -1000000#\n"
      "+1 +30 +0 -0 0 216 255 0 +0 -0 -1000000\n";
  const ReplayRun r = RunReplay({}, input);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto lines = SplitLines(r.out);
  ASSERT_EQ(lines.size(), 6u);
  for (int row = 1; row <= 5; ++row) {
    const auto f = Fields(lines[row]);
    ASSERT_EQ(f.size(), (size_t)kColumns);
    EXPECT_EQ(f[kRow], row);
    EXPECT_EQ(f[kCode], 0);
    EXPECT_EQ(f[kHx], 300);
    EXPECT_EQ(f[kAz], -720);
  }
}

// A recording's header sets what the options would; an option given wins.
// The row is docs/replay.md's level row in 14-bit output, x raw 30 counts.
TEST_F(ReplayTest, HeaderLinesSetAdjustmentAndLayoutUnlessAnOptionGivesThem) {
  const std::string input =
      "#! qxmd-record 1\n"
      "#! asa 0 128 128\n"  // x at half sensitivity: 150 units, not 300
      "#! layout 3\n"       // x and y negated
      "#! decimation 10\n" +
      std::string(kLevelRow) + "\n";
  struct Case {
    std::vector<std::string> options;
    long hx;
  };
  for (const Case& c : {Case{{}, -150}, Case{{"--layout", "1"}, 150},
                        Case{{"--asa", "128,128,128"}, -300}}) {
    const ReplayRun r = RunReplay(c.options, input);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Fields(SplitLines(r.out)[1])[kHx], c.hx)
        << (c.options.empty() ? "header only" : c.options[0]);
  }
}

TEST_F(ReplayTest, HelpAndVersionGoToStandardOutput) {
  const ReplayRun help = RunReplay({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  for (const char* option :
       {"--asa X,Y,Z", "--layout N", "--decimation D", "--settings FILE",
        "--save FILE", "--explain FILE", "--truth FILE", "--svg DIR",
        "--monitor", "-v, --verbose", "-h, --help", "--version"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + option), std::string::npos)
        << option;
  }
  const ReplayRun version = RunReplay({"--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "qxmd-replay (qxmd 20111216 library 1.0.0.809)\n");
}

TEST_F(ReplayTest, AccelerationIsConvertedAsTheDeviceLayerDoes) {
  const ReplayRun r = RunReplay({}, "1 30 0 0 0 216 255 0 500000 13611 1\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = Fields(SplitLines(r.out).at(1));
  EXPECT_EQ(f[kAx], 360);
  EXPECT_EQ(f[kAy], 9);
  EXPECT_EQ(f[kAz], 0);
}

struct BadLine {
  const char* name;
  const char* line;
  const char* message;  // after "qxmd-replay: line 4: "
};

class ReplayBadLineTest : public ReplayTest,
                          public ::testing::WithParamInterface<BadLine> {};

TEST_P(ReplayBadLineTest, StopsWithTheLineNumberAndKeepsEarlierRows) {
  const BadLine& c = GetParam();
  const std::string save = Path("saved.txt");
  const std::string input = std::string(kLevelRow) + "\n# note\n\n" + c.line +
                            "\n" + kLevelRow + "\n";
  const ReplayRun r = RunReplay({"--save", save}, input);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut);
  EXPECT_EQ(r.err, std::string("qxmd-replay: line 4: ") + c.message + "\n");
  EXPECT_FALSE(Exists(save)) << "--save must not be written";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, ReplayBadLineTest,
    ::testing::Values(
        BadLine{"TooFew", "1 2 3 4 5 6 7 8 9 10", "10 values, expected 11 to 13"},
        BadLine{"TooMany", "1 2 3 4 5 6 7 8 9 10 11 0 1 2", "more than 13 values"},
        BadLine{"TimeNegative", "1 2 3 4 5 6 7 8 9 10 11 0 -1",
                "t out of range 0..9007199254740992"},
        BadLine{"ByteTooLarge", "1 2 3 4 5 6 7 256 9 10 11",
                "st2 out of range 0..255"},
        BadLine{"ByteNegative", "-1 2 3 4 5 6 7 8 9 10 11",
                "st1 out of range 0..255"},
        BadLine{"FormTwo", "1 2 3 4 5 6 7 8 9 10 11 2",
                "form out of range 0..1"},
        BadLine{"AccelerationTooLarge", "1 2 3 4 5 6 7 8 2147483648 10 11",
                "ax out of range -2147483648..2147483647"},
        BadLine{"HugeNumber", "1 2 3 4 5 6 7 8 9 10 99999999999999999999999",
                "az out of range -2147483648..2147483647"},
        BadLine{"Word", "1 2 3 x 5 6 7 8 9 10 11",
                "not an integer at column 7 ('x')"},
        BadLine{"Hex", "1 2 3 0x4 5 6 7 8 9 10 11",
                "unexpected 'x' at column 8"},
        BadLine{"EmptyField", "1,2,,4,5,6,7,8,9,10,11",
                "empty value at column 5"},
        BadLine{"LeadingComma", ",1,2,3,4,5,6,7,8,9,10,11",
                "empty value at column 1"},
        BadLine{"TrailingComma", "1,2,3,4,5,6,7,8,9,10,11,",
                "empty value at column 25"},
        BadLine{"SignAlone", "1 2 3 + 5 6 7 8 9 10 11",
                "not an integer at column 7 ('+')"},
        BadLine{"Decimal", "1 2 3 4.5 6 7 8 9 10 11 12",
                "unexpected '.' at column 8"},
        BadLine{"CommaBeforeComment", "1 2 3 4 5 6 7 8 9 10 11, # x",
                "empty value at column 26"},
        BadLine{"HeaderValueOutOfRange", "#! layout 9",
                "'#! layout': 9 out of range 1..8"},
        BadLine{"HeaderTooFewValues", "#! asa 128 128",
                "'#! asa' wants 3 values, not 2"},
        BadLine{"HeaderWord", "#! decimation ten",
                "'#! decimation': not an integer at column 15 ('t')"},
        BadLine{"HeaderWordNamed", "#! asa 128 x 128",
                "'#! asa': y: not an integer at column 12 ('x')"},
        BadLine{"HeaderValueGlued", "#! asa 128 128x 128",
                "'#! asa': y: unexpected 'x' at column 15"},
        // One value too many was taken before.
        BadLine{"HeaderHugeNumber", "#! delays 99999999999999999999999 -1",
                "'#! delays': magnetic delay: a number out of range "
                "-1..86400000000000"},
        BadLine{"HeaderSurplusLayout", "#! layout 3 9",
                "'#! layout' wants 1 value, not 2"},
        BadLine{"HeaderSurplusDecimation", "#! decimation 5 0",
                "'#! decimation' wants 1 value, not 2"},
        BadLine{"HeaderSurplusRun", "#! run 0 -7", "'#! run' wants 1 value, not 2"},
        BadLine{"HeaderSurplusContinued", "#! continued 5",
                "'#! continued' wants 0 values, not 1"},
        BadLine{"HeaderSurplusBeforeComment", "#! layout 3 9 # note",
                "'#! layout' wants 1 value, not 2"},
        // Empty values, as a data row refuses them.
        BadLine{"HeaderEmptyValues", "#! asa ,,128,,,128,,128,,",
                "'#! asa': x: empty value at column 8"},
        BadLine{"HeaderEmptyBetween", "#! asa 128,,128,128",
                "'#! asa': y: empty value at column 12"},
        BadLine{"HeaderTrailingComma", "#! asa 128,128,128,",
                "'#! asa': empty value at column 20"},
        BadLine{"HeaderCommaAlone", "#! layout ,",
                "'#! layout': empty value at column 11"},
        // The calibration's levels are 0..3, its offset 16-bit.
        BadLine{"CalibrationLevelSeven",
                "#! calibration 7 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
                "'#! calibration': form 0 level 7 out of range 0..3"},
        BadLine{"CalibrationLevelNegative",
                "#! calibration 0 0 0 0 0 0 0 0 0 0 -3 0 0 0 0 0 0 0 0 0",
                "'#! calibration': form 1 level -3 out of range 0..3"},
        BadLine{"CalibrationOffset",
                "#! calibration 3 0 40000 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
                "'#! calibration': form 0 offset y 40000 out of range "
                "-32768..32767"},
        BadLine{"MatrixValue",
                "#! matrices 1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1 "
                "1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 40000",
                "'#! matrices': accelerometer form 1 row 3 column 3 40000 out "
                "of range -32768..32767"},
        // Delays: -1 (not requested) or 0 to one day [ns].
        BadLine{"DelaysNegative", "#! delays -99 -99",
                "'#! delays': magnetic delay -99 out of range "
                "-1..86400000000000"},
        BadLine{"DelaysTooLong", "#! delays 10000000 86400000000001",
                "'#! delays': orientation delay 86400000000001 out of range "
                "-1..86400000000000"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Header lines at the limits of their values are taken, with the row after
// them.
TEST_F(ReplayTest, HeaderValuesAtTheirLimitsAreTaken) {
  const char* const kLines[] = {
      "#! delays -1 -1",
      "#! delays 0 86400000000000",
      "#! delays 10000000, 20000000",
      "#! asa 0 , 255,128  # a comment",
      ("#! calibration 3 0 0 0 0 0 0 0 0 0 0 -32768 32767 0 0 0 0 "
       "-2147483648 2147483647 0"),
      "#! continued",
      "#! continued # after the values",
  };
  for (const char* line : kLines) {
    SCOPED_TRACE(line);
    const ReplayRun r = RunReplay({"--asa", "128,128,128"},
                                  std::string(line) + "\n" + kLevelRow + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(SplitLines(r.out).size(), 2u);
  }
}

// A last line without its line feed is one whose writing stopped (a kill,
// a full disk): whatever it holds, it is skipped with a note and the rows
// before it stand, --save included. The same line with its line feed is
// read as any other (the torn row below is a bad line then).
TEST_F(ReplayTest, ALastLineWithoutItsLineFeedIsCutOffAndSkipped) {
  const char* const kLastLines[] = {
      "1 30 0 0 0 216 255 0 0 0 -1000000 0 2",  // t cut from 250000
      "1 30 0 0 0 216 255 0 0 0 -100",          // az cut short
      "1 30 0",                                 // a bad row, torn
      kLevelRow,                                // complete but for the LF
      "#! calibration 3 1",                     // a header line, torn
      "#! run",
      "# a comment",
      "\r",
  };
  const std::string save = Path("saved.txt");
  for (const char* last : kLastLines) {
    SCOPED_TRACE(last);
    unlink(save.c_str());
    const ReplayRun r = RunReplay(
        {"--save", save}, std::string(kLevelRow) + " 0 100\n# note\n" + last);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut);
    EXPECT_EQ(r.err, "qxmd-replay: line 3: cut off, skipped\n");
    EXPECT_TRUE(Exists(save));
  }
  const ReplayRun bad =
      RunReplay({}, std::string(kLevelRow) + "\n# note\n1 30 0\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "qxmd-replay: line 3: 3 values, expected 11 to 13\n");
}

// t does not decrease within a run: a decrease is a bad line; a run or an
// origin line starts afresh, and a row without t is not compared.
struct TimeOrder {
  const char* name;
  const char* input;
  int status;
  size_t rows;          // output rows
  const char* message;  // standard error, "" none
};

class ReplayTimeOrderTest : public ReplayTest,
                            public ::testing::WithParamInterface<TimeOrder> {};

TEST_P(ReplayTimeOrderTest, DecreasingTimeWithinARunIsABadLine) {
  const TimeOrder& c = GetParam();
  const ReplayRun r = RunReplay({}, c.input);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(SplitLines(r.out).size(), 1 + c.rows);
  EXPECT_EQ(r.err, c.message);
}

#define ROW "1 30 0 0 0 216 255 0 0 0 -1000000 0"
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Rows, ReplayTimeOrderTest,
    ::testing::Values(
        TimeOrder{"Decrease", ROW " 20000\n" ROW " 10000\n" ROW " 30000\n", 2, 1,
                  "qxmd-replay: line 2: t 10000 is less than the previous "
                  "row's 20000 (t does not decrease within a run)\n"},
        TimeOrder{"DecreasePastARowWithoutTime",
                  ROW " 20000\n" ROW "\n" ROW " 19999\n", 2, 2,
                  "qxmd-replay: line 3: t 19999 is less than the previous "
                  "row's 20000 (t does not decrease within a run)\n"},
        TimeOrder{"DecreaseAfterAnotherHeaderLine",
                  ROW " 20000\n#! decimation 2\n" ROW " 0\n", 2, 1,
                  "qxmd-replay: line 3: t 0 is less than the previous "
                  "row's 20000 (t does not decrease within a run)\n"},
        TimeOrder{"Equal", ROW " 20000\n" ROW " 20000\n", 0, 2, ""},
        TimeOrder{"NewRun", ROW " 20000\n#! run 0\n" ROW " 10000\n", 0, 2, ""},
        TimeOrder{"NewOrigin", ROW " 20000\n#! origin 5\n" ROW " 0\n", 0, 2, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on
#undef ROW

// Lines are read into a buffer of fixed size: a line of 4096 bytes is read,
// a longer one is a bad line (and memory stays bounded).
TEST_F(ReplayTest, LinesLongerThan4096BytesAreBadLines) {
  const std::string save = Path("saved.txt");
  struct {
    size_t length;  // of the second line, its line feed not counted
    int status;
  } cases[] = {{4096, 0}, {4097, 2}, {100000, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string padded = kLevelRow;
    padded.resize(c.length, ' ');
    const ReplayRun r = RunReplay(
        {"--save", save}, std::string(kLevelRow) + "\n" + padded + "\n");
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut +
                           std::string(kLevelOut).replace(0, 1, "2"));
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut);
      EXPECT_EQ(r.err, "qxmd-replay: line 2: longer than 4096 bytes\n");
      EXPECT_FALSE(Exists(save)) << "--save must not be written";
    }
    unlink(save.c_str());
  }
}

// A stream that gives `text` and then fails every read with `error`.
struct FailingInput {
  std::string text;
  size_t pos;
  int error;
};

FILE* OpenFailingInput(FailingInput* input) {
  cookie_io_functions_t io = {};
  io.read = [](void* cookie, char* buf, size_t size) -> ssize_t {
    FailingInput* in = static_cast<FailingInput*>(cookie);
    if (in->pos == in->text.size()) {
      errno = in->error;
      return -1;
    }
    const size_t n = std::min(size, in->text.size() - in->pos);
    memcpy(buf, in->text.data() + in->pos, n);
    in->pos += n;
    return (ssize_t)n;
  };
  return fopencookie(input, "r", io);
}

// A read that fails is an error of its own (status 1, nothing saved), also
// part-way through a line, never the end of the input.
TEST_F(ReplayTest, AFailedReadIsAnErrorAndNothingIsSaved) {
  const std::string save = Path("saved.txt");
  struct {
    const char* name;
    std::string text;  // what the stream gives before it fails
    int error;
    const char* message;
  } cases[] = {
      {"OutOfMemory", std::string(kLevelRow) + "\n", ENOMEM,
       "qxmd-replay: error reading the input: Cannot allocate memory\n"},
      {"IoErrorInALine", std::string(kLevelRow) + "\n" + kLevelRow, EIO,
       "qxmd-replay: error reading the input: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingInput input = {c.text, 0, c.error};
    FILE* in = OpenFailingInput(&input);
    ASSERT_NE(in, nullptr);
    FILE* out = tmpfile();
    FILE* err = tmpfile();
    std::string name = "qxmd-replay", option = "--save", file = save;
    char* argv[] = {&name[0], &option[0], &file[0], nullptr};
    EXPECT_EQ(ReplayMain(3, argv, in, out, err), 1);
    EXPECT_EQ(ReadStream(out), std::string(kHeader) + kLevelOut);
    EXPECT_EQ(ReadStream(err), c.message);
    EXPECT_FALSE(Exists(save)) << "--save must not be written";
    fclose(in);
    fclose(out);
    fclose(err);
  }
}

// A stream that takes `room` bytes and then fails every write with ENOSPC.
struct FailingOutput {
  std::string text;
  size_t room;
};

FILE* OpenFailingOutput(FailingOutput* output) {
  cookie_io_functions_t io = {};
  io.write = [](void* cookie, const char* buf, size_t size) -> ssize_t {
    FailingOutput* out = static_cast<FailingOutput*>(cookie);
    const size_t n = std::min(size, out->room - out->text.size());
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    out->text.append(buf, n);
    return (ssize_t)n;
  };
  return fopencookie(output, "w", io);
}

// A write that fails is status 1 with its message, wherever it fails: at
// the header, after some rows, or after many rows, while the run still has
// rows to go.
TEST_F(ReplayTest, AFailedWriteIsAnError) {
  std::string rows;
  for (int i = 0; i < 2000; ++i) rows += std::string(kLevelRow) + "\n";
  const size_t rowsRoom[] = {0, 300, 100000};
  for (size_t room : rowsRoom) {
    SCOPED_TRACE(room);
    FailingOutput output = {"", room};
    FILE* out = OpenFailingOutput(&output);
    ASSERT_NE(out, nullptr);
    FILE* in = tmpfile();
    FILE* err = tmpfile();
    fwrite(rows.data(), 1, rows.size(), in);
    rewind(in);
    std::string name = "qxmd-replay";
    char* argv[] = {&name[0], nullptr};
    EXPECT_EQ(ReplayMain(1, argv, in, out, err), 1);
    EXPECT_EQ(ReadStream(err), "qxmd-replay: error writing the output\n");
    EXPECT_EQ(output.text.size(), room);
    EXPECT_EQ(output.text.substr(0, strlen(kHeader)),
              std::string(kHeader).substr(0, room));
    fclose(in);
    fclose(out);
    fclose(err);
  }
}

TEST_F(ReplayTest, ControlBytesInALineAreReported) {
  std::string bytes = std::string(kLevelRow) + "\n1 2";
  bytes.push_back('\0');
  bytes += " 3\n";
  const ReplayRun r = RunReplay({}, bytes);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "qxmd-replay: line 2: unexpected byte 0x00 at column 4\n");
}

struct BadOption {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // the first line of standard error
};

class ReplayBadOptionTest : public ReplayTest,
                            public ::testing::WithParamInterface<BadOption> {};

TEST_P(ReplayBadOptionTest, GivesUsageAndStatusTwo) {
  const BadOption& c = GetParam();
  const ReplayRun r = RunReplay(c.args, std::string(kLevelRow) + "\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "") << "nothing is processed";
  const auto lines = SplitLines(r.err);
  ASSERT_EQ(lines.size(), 4u) << r.err;
  EXPECT_EQ(lines[0], std::string("qxmd-replay: ") + c.message);
  // the short usage names every option
  EXPECT_EQ(r.err.substr(r.err.find('\n') + 1),
            "usage: qxmd-replay [--asa X,Y,Z] [--layout N] [--decimation D]\n"
            "         [--settings FILE] [--save FILE] [--explain FILE] "
            "[--truth FILE]\n"
            "         [--svg DIR] [--monitor] [-v] [-h|--help] [--version] "
            "[INPUT]\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Options, ReplayBadOptionTest,
    ::testing::Values(
        BadOption{"LayoutZero", {"--layout", "0"}, "--layout wants 1..8, not '0'"},
        BadOption{"LayoutNine", {"--layout=9"}, "--layout wants 1..8, not '9'"},
        BadOption{"LayoutWord", {"--layout", "two"},
                  "--layout wants 1..8, not 'two'"},
        BadOption{"DecimationZero", {"--decimation", "0"},
                  "--decimation wants 1..32767, not '0'"},
        BadOption{"DecimationTooLarge", {"--decimation", "32768"},
                  "--decimation wants 1..32767, not '32768'"},
        BadOption{"AsaTwoValues", {"--asa", "1,2"},
                  "--asa wants X,Y,Z, each 0..255, not '1,2'"},
        BadOption{"AsaFourValues", {"--asa", "1,2,3,4"},
                  "--asa wants X,Y,Z, each 0..255, not '1,2,3,4'"},
        BadOption{"AsaTooLarge", {"--asa", "1,2,256"},
                  "--asa wants X,Y,Z, each 0..255, not '1,2,256'"},
        BadOption{"MissingValue", {"--layout"}, "option '--layout' needs a value"},
        BadOption{"UnknownShort", {"-x"}, "unknown option '-x'"},
        BadOption{"EmptySettings", {"--settings="},
                  "option '--settings=' needs a file name"},
        BadOption{"Unknown", {"--verbos"}, "unknown option '--verbos'"},
        BadOption{"ShortOption", {"-l", "2"}, "unknown option '-l'"},
        BadOption{"TwoInputs", {"a.txt", "b.txt"}, "more than one INPUT: 'b.txt'"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(ReplayTest, ReadsTheNamedInputFile) {
  const std::string input = Path("input.txt");
  Write(input, std::string(kLevelRow) + "\n");
  const ReplayRun r = RunReplay({input}, "this standard input is not read\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut);
}

TEST_F(ReplayTest, MissingInputFileIsAnError) {
  const ReplayRun r = RunReplay({m_dir + "/absent.txt"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
}

TEST_F(ReplayTest, FailedSaveIsReportedWithStatusOne) {
  const ReplayRun r = RunReplay({"--save", m_dir + "/no/such/dir/set.txt"},
                                std::string(kLevelRow) + "\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut) << "rows are kept";
  EXPECT_NE(r.err.find("cannot save"), std::string::npos) << r.err;
}

// A settings file with form 0 calibrated.
std::string SettingsText(int hdst, int hox, int hoy, int hoz, int32_t bx) {
  return qxmd_test::SettingsFileText(
      {hdst, hox, hoy, hoz, 300, 0, -400, bx, 0, 0,    // form 0
       0,    0,   0,   0,   0,   0, 0,    0,  0, 0});  // form 1
}

TEST_F(ReplayTest, SettingsArePutIntoUseAndSavedBackUnchanged) {
  const std::string settings = Path("in.txt");
  const std::string saved = Path("out.txt");
  const std::string text = SettingsText(3, 12, -40, 87, 1000);
  Write(settings, text);

  const ReplayRun r = RunReplay({"--settings", settings, "--save", saved},
                                std::string(kLevelRow) + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto f = Fields(SplitLines(r.out).at(1));
  EXPECT_EQ(f[kHdst], 3);
  EXPECT_EQ(f[kHox], 12);
  EXPECT_EQ(f[kHoy], -40);
  EXPECT_EQ(f[kHoz], 87);
  EXPECT_EQ(f[kHbx], 1000);
  // Full scale 300 against the base 1000 is -700; minus the offset.
  EXPECT_EQ(f[kHx], -700 - 12);
  EXPECT_EQ(f[kHy], 0 + 40);
  EXPECT_EQ(f[kHz], -400 - 87);
  // Nothing was accepted, so the persisted values go back as they came.
  EXPECT_EQ(ReadFile(saved), text);
}

// Rows of a device turned about in a 600-unit field with a hard-iron offset
// of (40, -60, 80), 16-bit blocks; the accelerometer reads 1 g along -z in
// every row.
std::string CalibrationRows(int rows) {
  qxmd_test::MagStreamParams params;
  qxmd_test::MagStreamSetOffset(&params, 40, -60, 80);
  params.noise = 1;
  params.seed = 3;
  qxmd_test::MagStream stream;
  qxmd_test::MagStreamInit(&stream, params);
  const int16_t asa[3] = {128, 128, 128};
  std::ostringstream s;
  for (int k = 0; k < rows; ++k) {
    uint8_t block[8];
    qxmd_test::MagStreamNextRawBlock(&stream, nullptr, asa, 0, block);
    for (int i = 0; i < 8; ++i) s << (int)block[i] << ',';
    s << "0,0,-1000000\n";
  }
  return s.str();
}

// The calibration learned in one run is saved with --save and put into use
// by --settings in the next; --decimation sets how often the estimator runs
// (once in the whole run at the largest value, so nothing is learned).
TEST_F(ReplayTest, LearnedCalibrationIsSavedAndLoadedBack) {
  const std::string saved = Path("learned.txt");
  const std::string rows = CalibrationRows(600);

  const ReplayRun rare = RunReplay({"--decimation", "32767"}, rows);
  ASSERT_EQ(rare.status, 0) << rare.err;
  for (const std::string& line : SplitLines(rare.out)) {
    if (line == SplitLines(kHeader)[0]) continue;
    const auto f = Fields(line);
    ASSERT_EQ(f[kHdst], 0) << line;
    ASSERT_EQ(f[kHox], 0) << line;
  }

  const ReplayRun learn = RunReplay({"--save", saved}, rows);
  ASSERT_EQ(learn.status, 0) << learn.err;
  const auto last = Fields(SplitLines(learn.out).back());
  ASSERT_GE(last[kHdst], 1) << "nothing learned";
  EXPECT_NEAR(last[kHox], 40, 10);
  EXPECT_NEAR(last[kHoy], -60, 10);
  EXPECT_NEAR(last[kHoz], 80, 10);

  const ReplayRun next =
      RunReplay({"--settings", saved}, std::string(kLevelRow) + "\n");
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.err, "");
  const auto first = Fields(SplitLines(next.out).at(1));
  EXPECT_EQ(first[kHdst], last[kHdst]);
  EXPECT_EQ(first[kHox], last[kHox]);
  EXPECT_EQ(first[kHoy], last[kHoy]);
  EXPECT_EQ(first[kHoz], last[kHoz]);
  EXPECT_EQ(first[kHx], 300 - last[kHox]);
}

struct BadSettings {
  const char* name;
  const char* text;    // null: no file at all
  const char* reason;  // after "settings not loaded: <file>"
};

class ReplayBadSettingsTest
    : public ReplayTest,
      public ::testing::WithParamInterface<BadSettings> {};

TEST_P(ReplayBadSettingsTest, ClearsAndGoesOn) {
  const std::string settings = Path("set.txt");
  if (GetParam().text != nullptr) Write(settings, GetParam().text);
  const ReplayRun r =
      RunReplay({"--settings", settings}, std::string(kLevelRow) + "\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kHeader) + kLevelOut) << "uncalibrated";
  // the file and the line in the tool's words, no line of the library's
  EXPECT_EQ(r.err, "qxmd-replay: settings not loaded: " + settings +
                       GetParam().reason + "; starting uncalibrated\n");
  EXPECT_TRUE(m_log.Entries().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, ReplayBadSettingsTest,
    ::testing::Values(
        BadSettings{"Missing", nullptr,
                    ": cannot be opened (No such file or directory)"},
        BadSettings{"Empty", "", ": ends after line 0, before HSUC_HDST_FORM0"},
        BadSettings{"NotANumber", "\n\nHSUC_HDST_FORM0 = three\n",
                    ":3: 'HSUC_HDST_FORM0 = three' is not "
                    "'HSUC_HDST_FORM0 = <whole number>'"},
        BadSettings{"WrongKey", "HSUC_HDST_FORM0 = 3\nHSUC_HO_FORM0.y = 1\n",
                    ":2: 'HSUC_HO_FORM0.y = 1' is not "
                    "'HSUC_HO_FORM0.x = <whole number>'"},
        // Form 0 complete and wrong from form 1 on: the loaded form-0 values
        // must not survive the failed load.
        BadSettings{"Truncated",
                    "HSUC_HDST_FORM0 = 3\nHSUC_HO_FORM0.x = 12\n"
                    "HSUC_HO_FORM0.y = -40\nHSUC_HO_FORM0.z = 87\n"
                    "HFLUCV_HREF_FORM0.x = 0\nHFLUCV_HREF_FORM0.y = 0\n"
                    "HFLUCV_HREF_FORM0.z = 0\nHSUC_HBASE_FORM0.x = 0\n"
                    "HSUC_HBASE_FORM0.y = 0\nHSUC_HBASE_FORM0.z = 0\n"
                    "HSUC_HDST_FORM1 = x\n",
                    ":11: 'HSUC_HDST_FORM1 = x' is not "
                    "'HSUC_HDST_FORM1 = <whole number>'"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The library's own log lines (the orientation solver's debug lines on an
// uncalibrated first row) stay off the tool's output unless -v asks.
TEST_F(ReplayTest, LibraryLogLinesOnlyWithVerbose) {
  const std::string row = "1 0 0 0 0 0 0 0 0 0 -1000000\n";
  const ReplayRun quiet = RunReplay({}, row);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(m_log.Entries().empty()) << m_log.Entries()[0].m_text;
  const ReplayRun verbose = RunReplay({"-v"}, row);
  EXPECT_EQ(verbose.out, quiet.out);
  EXPECT_TRUE(m_log.ContainsPart(3, "QXSC_Direction6D failed")) << "debug";
}

// -h is --help; a folder, a picture folder that is a file and an unsavable
// file are named in the message.
TEST_F(ReplayTest, ShortHelpAndNamedInputProblems) {
  const ReplayRun help = RunReplay({"-h"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, RunReplay({"--help"}, "").out);
  EXPECT_NE(help.out.find("\n  -v, --verbose "), std::string::npos);
  const ReplayRun folder = RunReplay({m_dir}, "");
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err,
            "qxmd-replay: " + m_dir + " is a folder, not a recording\n");
  const std::string input = Path("rows.txt"), file = Path("file");
  Write(input, std::string(kLevelRow) + "\n");
  Write(file, "");
  const ReplayRun svg = RunReplay({"--svg", file, input}, "");
  EXPECT_EQ(svg.status, 1);
  EXPECT_EQ(svg.err.rfind("qxmd-replay: cannot write " + file +
                              "/rows-samples.svg: Not a directory\n",
                          0),
            0u)
      << svg.err;
  const ReplayRun save = RunReplay({"--save", m_dir + "/no/x.txt", input}, "");
  EXPECT_EQ(save.status, 1);
  EXPECT_EQ(save.err, "qxmd-replay: cannot save the settings to " + m_dir +
                          "/no/x.txt (No such file or directory)\n");
}

// With no INPUT and a terminal on standard input the tool says that it
// reads from there instead of waiting silently; a pipe or '-' stays quiet.
TEST_F(ReplayTest, TerminalInputIsAnnounced) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  FILE* terminal = fopen(ptsname(master), "r");
  ASSERT_NE(terminal, nullptr);
  ASSERT_EQ(write(master, "\x04", 1), 1);  // Ctrl-D: the end of the input
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  char name[] = "qxmd-replay";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(ReplayMain(1, argv, terminal, out, err), 0);
  EXPECT_EQ(ReadStream(err),
            "qxmd-replay: reading a recording from the standard input (a "
            "terminal; end it with Ctrl-D), or give INPUT; --help for more\n");
  fclose(out);
  fclose(err);
  fclose(terminal);
  close(master);
  EXPECT_EQ(RunReplay({}, "").err, "");
}

// The built program itself: main(), standard streams and exit statuses.
TEST_F(ReplayTest, ProgramExitStatuses) {
#ifdef QXMD_REPLAY_EXE
  const std::string input = Path("rows.txt");
  const std::string out = Path("stdout.txt");
  const std::string err = Path("stderr.txt");
  Write(input, std::string(kLevelRow) + "\n");
  const std::string exe =
      std::string(QXMD_REPLAY_RUNNER) + " '" + QXMD_REPLAY_EXE + "'";
  struct {
    std::string args;
    int status;
  } cases[] = {{"< " + input, 0},
               {input, 0},
               {"--layout 9 " + input, 2},
               {"--save " + m_dir + "/no/dir/x.txt " + input, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string cmd = exe + " " + c.args + " > " + out + " 2> " + err;
    const int w = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(w));
    EXPECT_EQ(WEXITSTATUS(w), c.status) << ReadFile(err);
    if (c.status != 2) {
      EXPECT_EQ(ReadFile(out), std::string(kHeader) + kLevelOut);
    }
  }
#else
  GTEST_SKIP() << "built without the program's path";
#endif
}

// ---- Arbitrary input ----

TEST_F(ReplayTest, ArbitraryBytesNeverCrash) {
  qxmd_test::SplitMix64 rng(20240611);
  const char alphabet[] = "0123456789 ,\t-+#\n\r x\x01\xff";
  for (int trial = 0; trial < 300; ++trial) {
    std::string input;
    const int len = rng.Range(0, 400);
    const bool anyByte = trial % 2 == 0;
    for (int i = 0; i < len; ++i) {
      input.push_back(anyByte ? (char)rng.Range(0, 255)
                              : alphabet[rng.Range(0, sizeof(alphabet) - 2)]);
    }
    const ReplayRun r = RunReplay({}, input);
    ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status;
    ASSERT_EQ(r.out.rfind(kHeader, 0), 0u);
    if (r.status == 2) {
      ASSERT_EQ(r.err.rfind("qxmd-replay: line ", 0), 0u) << r.err;
    }
  }
}

TEST_F(ReplayTest, ArbitraryRowsRunThroughThePipeline) {
  qxmd_test::SplitMix64 rng(77);
  for (int trial = 0; trial < 20; ++trial) {
    std::ostringstream input;
    const int rows = 200;
    for (int k = 0; k < rows; ++k) {
      for (int i = 0; i < 8; ++i) input << rng.Range(0, 255) << ' ';
      for (int i = 0; i < 3; ++i) {
        input << (int32_t)(uint32_t)rng.Next() << ' ';
      }
      input << rng.Range(0, 1) << '\n';
    }
    const std::string asa = std::to_string(rng.Range(0, 255)) + "," +
                            std::to_string(rng.Range(0, 255)) + ",0";
    const ReplayRun r =
        RunReplay({"--asa", asa, "--layout", std::to_string(rng.Range(1, 8)),
                   "--decimation", std::to_string(rng.Range(1, 3))},
                  input.str());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(SplitLines(r.out).size(), (size_t)rows + 1);
  }
}

}  // namespace
