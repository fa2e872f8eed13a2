// qxmd-import: the conversion's numbers (rounding, sign, clipping with the
// overflow bit, the interval and decimation), the pairing and the rows it
// writes, both readers' column handling and their errors with file and
// line, and a real phone trial against its converted recording.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/text_file.h"
#include "tests/fixtures/tool_run.h"
#include "tools/import_cli.h"
#include "tools/import_convert.h"
#include "tools/import_read.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::SplitLines;
using qxmd_test::TempDir;

using ImportRun = qxmd_test::ToolRun;

// Runs ImportMain inside the test process through the shared RunTool fixture, so status, standard
// output and standard error come back as values. The args leave out the program name, which is
// passed separately; stdinText is what a "-" argument reads.
ImportRun RunImport(std::vector<std::string> args,
                    const std::string& stdinText = std::string()) {
  return qxmd_test::RunTool(ImportMain, "qxmd-import", std::move(args),
                            stdinText);
}

void WriteText(const std::string& path, const std::string& text) {
  FILE* fp = fopen(path.c_str(), "wb");
  // A fatal assertion needs a function that returns void, and it leaves just this helper: the
  // calling test goes on after a failed open, and fails again later on the missing file. The
  // binary mode keeps the "\r\n" of the samples as written.
  ASSERT_NE(fp, nullptr) << path;
  fwrite(text.data(), 1, text.size(), fp);
  fclose(fp);
}

// The data rows of a recording (comment and header lines left out).
std::vector<std::string> DataRows(const std::string& text) {
  std::vector<std::string> rows;
  for (const std::string& line : SplitLines(text)) {
    // Comments and "#!" headers both start with '#', so one test drops both; what remains are the
    // rows in their order in the file, which the tests compare as whole strings.
    if (!line.empty() && line[0] != '#') rows.push_back(line);
  }
  return rows;
}

// The header lines ("#!") of a recording.
std::vector<std::string> HeaderLines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(text)) {
    // With start position 0, rfind can match at the very beginning or not at all, so this is a
    // prefix test. A "#!" further along a line does not count.
    if (line.rfind("#!", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// ---- The numbers of one sample ------------------------------------------

struct FieldCase {
  const char* name;
  double fieldUt;
  // The signed count in steps of 0.15 uT: 63.96942 / 0.15 = 426.46, so 426.
  int count;
  // Expected true once the field lies outside +-4912 uT; the count is then clipped to +-32760, a
  // value that no field within the range reaches.
  bool overflow;
};
class FieldCountTest : public ::testing::TestWithParam<FieldCase> {};
// Count and overflow flag are checked together, because a clipped count without its flag would
// pass for a real reading.
TEST_P(FieldCountTest, CountsOf015MicroTesla) {
  const ImportFieldCount c = ImportFieldToCount(GetParam().fieldUt);
  EXPECT_EQ(c.m_count, GetParam().count);
  EXPECT_EQ(c.m_overflow, GetParam().overflow);
}
// The range is judged on the field and not on the rounded count: 4912.0 and 4912.01 uT both come
// to 32747 steps (32746.67 and 32746.73), yet the second must give 32760 with the flag. For the
// halves, 0.075 / 0.15 = 0.5 goes to 0, 0.225 / 0.15 = 1.5 to 2, and -562.5 to -562. The names
// become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FieldCountTest,
    ::testing::Values(FieldCase{"Typical", 63.96942, 426, false},
                      FieldCase{"NegativeRoundsToNearest", -0.08, -1, false},
                      // Halves go to the even count: a sensor with a binary
                      // step logs them often (-84.375 uT is in a phone trial).
                      FieldCase{"HalfDownToEven", 0.075, 0, false},
                      FieldCase{"HalfUpToEven", 0.225, 2, false},
                      FieldCase{"NegativeHalfToEven", -84.375, -562, false},
                      FieldCase{"RangeEdge", 4912.0, 32747, false},
                      FieldCase{"NegativeRangeEdge", -4912.0, -32747, false},
                      FieldCase{"BeyondRange", 4912.01, 32760, true},
                      FieldCase{"FarBeyondNegative", -1e9, -32760, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct AccCase {
  const char* name;
  double forceMps2;
  // In micro-g with the sign opposite to the force: -4.903325 m/s^2 is -0.5 g, so +500000. Where
  // the value does not fit, this holds the number that the output variable had before the call.
  int32_t count;
  bool fits;
};
class AccCountTest : public ::testing::TestWithParam<AccCase> {};
TEST_P(AccCountTest, MicroGOfGravity) {
  // A start value that no conversion in the table gives. The BeyondInt32 row expects it back,
  // which shows that a refused value leaves the output untouched.
  int32_t count = 12345;
  EXPECT_EQ(ImportAccToCount(GetParam().forceMps2, &count), GetParam().fits);
  EXPECT_EQ(count, GetParam().count);
}
// 30000 m/s^2 is about 3059 g, or 3.06e9 micro-g, above the int32 limit of 2147483647. Such a
// value is refused and not clipped, unlike a field beyond its range.
INSTANTIATE_TEST_SUITE_P(
    Table, AccCountTest,
    ::testing::Values(
        // A phone lying face up measures +1 g of specific force on z; the
        // daemon's rows hold gravity's direction: -1000000 micro-g.
        AccCase{"LyingFaceUp", 9.80665, -1000000, true},
        AccCase{"HalfGDown", -4.903325, 500000, true},
        AccCase{"Rounded", 0.001, -102, true},  // -101.97 micro-g
        AccCase{"Zero", 0.0, 0, true},
        AccCase{"BeyondInt32", 30000.0, 12345, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct IntervalCase {
  const char* name;
  double periodMs;
  int64_t intervalNs;
  // The table's values are 100 ms divided by the interval, rounded to the nearest whole number:
  // 100 / 16.67 = 6, 100 / 62.5 = 1.6 gives 2, and 100 / 125 = 0.8 gives 1.
  int decimation;
};
class IntervalTest : public ::testing::TestWithParam<IntervalCase> {};
TEST_P(IntervalTest, NearestDriverIntervalAndDaemonDecimation) {
  std::vector<ImportMagSample> mag;
  // Five samples give four equal steps, so the measured period is the case's own. The field values
  // play no part in the choice.
  for (int k = 0; k < 5; ++k) {
    mag.push_back({100.0 + k * GetParam().periodMs / 1e3, {0, 0, 0}});
  }
  const ImportInterval iv = ImportChooseInterval(mag);
  // The period comes from differences of times near 100 s, which are not exact in binary, hence a
  // tolerance here and exact comparisons for the chosen interval and decimation.
  EXPECT_NEAR(iv.m_periodS * 1e3, GetParam().periodMs, 1e-9);
  EXPECT_EQ(iv.m_intervalNs, GetParam().intervalNs);
  EXPECT_EQ(iv.m_decimation, GetParam().decimation);
}
// The pairs around a half-way point show that nearest means the plain difference and not the
// ratio. Between 25 and 50 ms the middle is 37.5 ms, so 37.4 goes to 25 and 37.6 to 50; by ratio
// the border would lie at 35.4 ms. Likewise 18.3 and 18.4 ms stand on both sides of 18.33 ms.
// Periods outside the list take its end: 2.5 ms gives 10 ms, 1000 ms gives 125 ms.
INSTANTIATE_TEST_SUITE_P(
    Table, IntervalTest,
    ::testing::Values(IntervalCase{"Phone49_6Hz", 20.16, 20000000, 5},
                      IntervalCase{"Exact10ms", 10.0, 10000000, 10},
                      IntervalCase{"FasterThanShortest", 2.5, 10000000, 10},
                      IntervalCase{"Near60Hz", 16.0, 16666667, 6},
                      IntervalCase{"CloserToShorter", 18.3, 16666667, 6},
                      IntervalCase{"CloserToLonger", 18.4, 20000000, 5},
                      IntervalCase{"BelowHalfWay", 37.4, 25000000, 4},
                      IntervalCase{"AboveHalfWay", 37.6, 50000000, 2},
                      IntervalCase{"Near16Hz", 60.0, 62500000, 2},
                      IntervalCase{"SlowerThanLongest", 1000.0, 125000000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImportIntervalTest, MedianStepIgnoresAGap) {
  // Nine 20 ms steps and one lost second: still 20 ms, decimation 5.
  std::vector<ImportMagSample> mag;
  double t = 5.0;
  for (int k = 0; k < 11; ++k) {
    mag.push_back({t, {0, 0, 0}});
    // The step is added after the sample is stored, so the gap lies between the fifth and sixth
    // samples and the last addition is unused. The mean of the ten steps would be (9 x 20 + 1000)
    // / 10 = 118 ms, nearest to 125 ms with decimation 1; the median stays at 20 ms.
    t += k == 4 ? 1.0 : 0.020;
  }
  const ImportInterval iv = ImportChooseInterval(mag);
  EXPECT_EQ(iv.m_intervalNs, 20000000);
  EXPECT_EQ(iv.m_decimation, 5);
}

// ---- The recording ------------------------------------------------------

TEST(ImportRecordingTest, RowsPairNearestAccAndClipWithOverflowBit) {
  // Times in binary fractions, so that the tie below is exact: a step of
  // 19.53125 ms (nearest interval 20 ms).
  ImportSeries s;
  // Besides clipping, the values cover a plain count, a negative one and an exact half: 0.15 /
  // 0.15 = 1, -0.15 gives -1, 410.1 / 0.15 = 2734 and -84.375 gives -562.
  s.m_mag = {{10.0, {0.15, -0.15, 410.1}},
             {10.01953125, {-84.375, 0.0, 4912.5}},  // z overflows
             {10.0390625, {-5000.0, 0.0, 0.0}}};     // x overflows
  // The first and last samples must not be used: the first is 10 ms from the first field sample
  // while the next is 5 ms away, and the last loses the tie at 7.8125 ms. Their 1 m/s^2 would show
  // up in a row as -101972, so a wrong pairing is easy to recognise.
  s.m_acc = {{9.990, {0.0, 0.0, 1.0}},
             {10.005, {0.0, 0.0, 9.80665}},     // nearest to the first
             {10.015625, {9.80665, 0.0, 0.0}},  // nearest to the second
             {10.03125, {0.0, -9.80665, 0.0}},  // a tie for the third:
             {10.046875, {1.0, 1.0, 1.0}}};     // the earlier one
  ImportSummary summary;
  const std::string text = ImportBuildRecording(s, "a test", &summary);

  const std::vector<std::string> header = HeaderLines(text);
  // A fatal check, because the lines below index the vector and take a range from its third
  // element on.
  ASSERT_EQ(header.size(), 7u);
  EXPECT_EQ(header[0], "#! qxmd-record 1");
  // Compared by its beginning, so that a new version number does not break the test; the other six
  // lines are compared whole.
  EXPECT_EQ(header[1].rfind("#! version qxmd ", 0), 0u);
  const std::vector<std::string> rest(header.begin() + 2, header.end());
  EXPECT_EQ(rest, (std::vector<std::string>{
                      "#! asa 128 128 128", "#! layout 1", "#! outbit 1",
                      "#! delays 20000000 20000000", "#! decimation 5"}));
  // x 1 = 01 00, y -1 = FF FF, z 2734 = AE 0A; -562 = CE FD; 32760 =
  // F8 7F, -32760 = 08 80; st2 0x10, with the overflow bit 0x18; t
  // 39062.5 us to the even 39062.
  EXPECT_EQ(DataRows(text), (std::vector<std::string>{
                                "1 1 0 255 255 174 10 16 0 0 -1000000 0 0",
                                "1 206 253 0 0 248 127 24 -1000000 0 0 0 19531",
                                "1 8 128 0 0 0 0 24 0 1000000 0 0 39062"}));
  EXPECT_EQ(summary.m_rows, 3u);
  // Counts rows and not axes. A row with one clipped axis is still written, and its other axes
  // keep their values, as -562 does beside the clipped z of row 2.
  EXPECT_EQ(summary.m_overflowRows, 2u);
  // Row numbers start at 1.
  EXPECT_EQ(summary.m_firstOverflowRow, 2u);
  // This is the log's own clock, so that the place can be found in the log, whereas the last
  // column of the same row counts from the first field sample (19531 us).
  EXPECT_DOUBLE_EQ(summary.m_firstOverflowTimeS, 10.01953125);
}

TEST(ImportRecordingTest, ReadsBackThroughTheRecordParser) {
  ImportSeries s;
  s.m_mag = {{0.0, {-20.1, 33.3, -4000.0}}, {0.01, {1, 2, 3}}};
  // One accelerometer sample serves both field samples: the pairing takes the nearest one, however
  // far away, and needs no equal number of samples.
  s.m_acc = {{0.0, {-1.5, 2.25, 9.0}}};
  ImportSummary summary;
  const std::string text = ImportBuildRecording(s, "x", &summary);
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind("#!", 0) == 0) {
      QXMD_RecordHeader h;
      char error[128] = "";
      // Any outcome but an error passes, since the point is that the parser accepts each header
      // line the converter writes.
      EXPECT_NE(QXMD_RecordParseHeader(line.data(), line.size(), &h, error,
                                       sizeof error),
                QXMD_HEADER_ERROR)
          << line << ": " << error;
    }
  }
  const std::vector<std::string> rows = DataRows(text);
  ASSERT_EQ(rows.size(), 2u);
  QXMD_RecordRow row;
  char error[128] = "";
  ASSERT_EQ(QXMD_RecordParseLine(rows[0].data(), rows[0].size(), &row, error,
                                 sizeof error),
            QXMD_LINE_ROW)
      << error;
  // The block holds each axis with its low byte first, and the cast to int16_t brings the sign
  // back: -20.1 / 0.15 = -134 is stored as 122 and 255, which read as 65402 and then as -134.
  EXPECT_EQ((int16_t)(row.m_block[1] | row.m_block[2] << 8), -134);
  EXPECT_EQ((int16_t)(row.m_block[3] | row.m_block[4] << 8), 222);
  EXPECT_EQ((int16_t)(row.m_block[5] | row.m_block[6] << 8), -26667);
  // -1.5 / 9.80665 = -0.152957 g, and with the sign turned +152957 micro-g.
  EXPECT_EQ(row.m_acc[0], 152957);
  EXPECT_EQ(row.m_acc[1], -229436);
  EXPECT_EQ(row.m_acc[2], -917745);
  // Times count from the first field sample, so the first row is at 0 whatever the log's clock
  // says.
  EXPECT_EQ(row.m_timeUs, 0);
}

// ---- The readers through the command line -------------------------------

const char kAndroidMag[] =
    "# a comment line\n"
    "timestamp x y z bx by bz\n"
    "0.5 0.15 -0.15 410.1 60.7 -74.5 410.0\n"
    "\n"
    "0.52 -84.375 0 4912.5 60.7 -74.5 410.0\r\n"
    "0.54 1 2 3 61.25 -74.5 409.0\n";
// By distance in time, the field sample at 0.5 takes the line at 0.505 (5 ms, against 10 ms to
// 0.49), the one at 0.52 takes 0.519 and the one at 0.54 takes 0.55. The line at 0.49 stays
// unused.
const char kAndroidAcc[] =
    "0.49 0 0 1\n"
    "0.505 0 0 9.80665\n"
    "0.519 9.80665 0 0\n"
    "0.55 0 -9.80665 0\n";
// The bias columns do not enter the rows: x of 0.15 uT gives count 1 although its bias is 60.7.
// The last row's 1, 2 and 3 uT round to 7, 13 and 20 (6.67, 13.33 and 20).
const std::vector<std::string> kAndroidRows = {
    "1 1 0 255 255 174 10 16 0 0 -1000000 0 0",
    "1 206 253 0 0 248 127 24 -1000000 0 0 0 20000",
    "1 7 0 13 0 20 0 16 0 1000000 0 0 40000"};

TEST(ImportCommandTest, AndroidFolderWithTitlesCommentsAndBias) {
  TempDir tmp;
  const std::string dir = tmp.Path("log");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  WriteText(tmp.Path("log/magnetometer.txt"), kAndroidMag);
  WriteText(tmp.Path("log/accelerometer.txt"), kAndroidAcc);
  const ImportRun r = RunImport({"android", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DataRows(r.out), kAndroidRows);
  // Samples beyond the range are a note on standard error and no failure: the status above is
  // still 0 and the rows are written.
  EXPECT_NE(r.err.find("1 of 3 samples beyond +-4912 uT"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("first at row 2 (time 0.520000 s"), std::string::npos)
      << r.err;

  const std::string file = tmp.Path("out.txt");
  const ImportRun o = RunImport({"-o", file, "android", dir});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  // The file must hold what the run without -o printed, headers included, and not just the same
  // data rows.
  EXPECT_EQ(ReadFile(file), r.out);
}

// --bias: the platform's bias per row in the format qxmd-eval --offsets
// reads, the row numbers the recording's, only rows whose line has one.
TEST(ImportCommandTest, AndroidBiasPerRow) {
  TempDir tmp;
  const std::string dir = tmp.Path("log");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  WriteText(tmp.Path("log/accelerometer.txt"), kAndroidAcc);
  const std::string bias = tmp.Path("b.offset.csv");
  const std::string out = tmp.Path("r.txt");
  WriteText(tmp.Path("log/magnetometer.txt"), kAndroidMag);
  const ImportRun r = RunImport({"--bias", bias, "-o", out, "android", dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(bias),
            "row,offset_x_uT,offset_y_uT,offset_z_uT\n"
            "1,60.700000,-74.500000,410.000000\n"
            "2,60.700000,-74.500000,410.000000\n"
            "3,61.250000,-74.500000,409.000000\n");
  EXPECT_EQ(DataRows(ReadFile(out)), kAndroidRows);  // the same recording

  // The first line with a bias is the second sample, so its row must be numbered 2. Numbering the
  // bias rows by themselves would give 1 and shift the reference against the recording.
  WriteText(tmp.Path("log/magnetometer.txt"),
            "0.5 1 2 3\n0.52 1 2 3 4 5 6\n0.54 1 2 3\n");
  ASSERT_EQ(RunImport({"--bias", bias, "-o", out, "android", dir}).status, 0);
  // The file of the run before has the same name; none of its rows may remain.
  EXPECT_EQ(ReadFile(bias),
            "row,offset_x_uT,offset_y_uT,offset_z_uT\n"
            "2,4.000000,5.000000,6.000000\n");

  // A log whose lines all have four values leaves nothing to write for --bias, which is an error
  // and not a file with just a header.
  WriteText(tmp.Path("log/magnetometer.txt"), "0.5 1 2 3\n0.52 1 2 3\n");
  const ImportRun none = RunImport({"--bias", bias, "-o", out, "android", dir});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("gives no bias"), std::string::npos) << none.err;
}

// The same samples with the columns in another order, names in capitals,
// extra columns and the accelerometer in g or m/s^2.
TEST(ImportCommandTest, CsvColumnsByName) {
  // The second row ends in an empty note. That is accepted because no figure is taken from the
  // column; an empty field in a used column is an error (EmptyUsedField below).
  const std::string si =
      "row,AZ,t,mx,my,mz,ax,ay,note\n"
      "1,1,0.5,0.15,-0.15,410.1,0,0,a\n"
      "2,9.80665,0.52,-84.375,0,4912.5,0,0,\n"
      "3,0,0.54,1,2,3,9.80665,0,b\n";
  // The spaces after the commas belong neither to the names nor to the numbers. 0.1019716213 g is
  // the 1 m/s^2 of the other text, so both must come to -101972.
  const std::string g =
      "t, mx, my, mz, ax_g, ay_g, az_g\n"
      "0.5, 0.15, -0.15, 410.1, 0, 0, 0.1019716213\n"
      "0.52, -84.375, 0, 4912.5, 0, 0, 1\n"
      "0.54, 1, 2, 3, 1, 0, 0\n";
  const std::vector<std::string> rows = {
      "1 1 0 255 255 174 10 16 0 0 -101972 0 0",
      "1 206 253 0 0 248 127 24 0 0 -1000000 0 20000",
      "1 7 0 13 0 20 0 16 -1000000 0 0 0 40000"};
  const ImportRun a = RunImport({"csv", "-"}, si);
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(DataRows(a.out), rows);
  const ImportRun b = RunImport({"csv", "-"}, g);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(DataRows(b.out), rows);
}

struct ErrorCase {
  const char* name;
  // Also chooses the command to run. For "mag" and "acc" the folder's other file holds good
  // samples, so the fault can come from the file under test alone.
  const char* kind;  // "csv", "mag" or "acc" (the android folder's files)
  const char* text;
  // The table's faults all give 2: the file could be read but its content is wrong. Status 1 is
  // for files that cannot be opened or read.
  int status;
  // Starts with the colon that follows the file name, so the expected line number is checked along
  // with the words.
  const char* message;  // part of standard error
};
class ImportErrorTest : public ::testing::TestWithParam<ErrorCase> {};
TEST_P(ImportErrorTest, NamesFileAndLine) {
  const ErrorCase& c = GetParam();
  TempDir tmp;
  ImportRun r;
  const std::string kind = c.kind;
  if (kind == "csv") {
    const std::string file = tmp.Path("in.csv");
    WriteText(file, c.text);
    r = RunImport({"csv", file});
    EXPECT_NE(r.err.find(file + ":"), std::string::npos) << r.err;
  } else {
    const std::string dir = tmp.Path("log");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    WriteText(tmp.Path("log/magnetometer.txt"),
              kind == "mag" ? c.text : kAndroidMag);
    WriteText(tmp.Path("log/accelerometer.txt"),
              kind == "acc" ? c.text : kAndroidAcc);
    r = RunImport({"android", dir});
    const std::string file =
        dir + (kind == "mag" ? "/magnetometer.txt:" : "/accelerometer.txt:");
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.status, c.status);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // A failed conversion must print nothing, not even the rows before the bad line, or a pipe would
  // take a cut recording for a whole one.
  EXPECT_EQ(r.out, "");
}
INSTANTIATE_TEST_SUITE_P(
    Table, ImportErrorTest,
    ::testing::Values(
        ErrorCase{"MissingColumn", "csv", "t,mx,mz,ax,ay,az\n0,1,2,3,4,5\n", 2,
                  ":1: no column 'my' [uT]"},
        ErrorCase{"MissingAccColumn", "csv",
                  "# made by hand\nt,mx,my,mz,ax_g,ay_g\n", 2,
                  ":2: no column 'az_g' [g]"},
        ErrorCase{"BothAccUnits", "csv", "t,mx,my,mz,ax,ay,az,ax_g\n", 2,
                  ":1: both ax,ay,az [m/s^2] and ax_g,ay_g,az_g [g]"},
        ErrorCase{"ColumnTwice", "csv", "t,mx,my,mz,ax,ay,az,MX\n", 2,
                  ":1: column 'mx' named twice"},
        ErrorCase{"BadNumber", "csv",
                  "t,mx,my,mz,ax,ay,az\n0,1,2,3,4,5,6\n0.1,1,2,x3,4,5,6\n", 2,
                  ":3: 'x3' is not a number (mz [uT])"},
        ErrorCase{"NotANumber", "csv", "t,mx,my,mz,ax,ay,az\n0,nan,2,3,4,5,6\n",
                  2, ":2: 'nan' is not a number (mx [uT])"},
        ErrorCase{"EmptyUsedField", "csv",
                  "t,mx,my,mz,ax,ay,az\n0,1,2,3,,5,6\n", 2,
                  ":2: no value for ax [m/s^2]"},
        ErrorCase{"FieldCount", "csv", "t,mx,my,mz,ax,ay,az\n0,1,2,3,4,5\n", 2,
                  ":2: 6 fields, the header names 7 columns"},
        ErrorCase{"TimeNotIncreasing", "csv",
                  "t,mx,my,mz,ax,ay,az\n0,1,2,3,4,5,6\n0.5,1,2,3,4,5,6\n"
                  "0.5,1,2,3,4,5,6\n",
                  2, ":4: time 0.5 s is not after the previous sample's 0.5 s"},
        ErrorCase{"OneSample", "csv", "t,mx,my,mz,ax,ay,az\n0,1,2,3,4,5,6\n", 2,
                  ": 1 sample after the header line; the period needs two"},
        ErrorCase{"Empty", "csv", "# nothing\n", 2, ": empty: no header line"},
        ErrorCase{"AccBeyondCounts", "csv",
                  "t,mx,my,mz,ax_g,ay_g,az_g\n0,1,2,3,0,0,3000\n", 2,
                  ":2: acceleration 29419.9 m/s^2 is beyond"},
        ErrorCase{"MagValues", "mag", "0.5 1 2 3\n0.52 1 2 3 4 5\n", 2,
                  ":2: 6 values, expected 4 or 7"},
        ErrorCase{"MagTimeBackwards", "mag",
                  "0.5 1 2 3\n0.6 1 2 3\n# late\n0.55 1 2 3\n", 2,
                  ":4: time 0.55 s is not after the previous sample's 0.6 s"},
        ErrorCase{"MagBadBias", "mag", "0.5 1 2 3 4 5 6e\n", 2,
                  ":1: '6e' is not a number (bias z [uT])"},
        ErrorCase{"AccBadNumber", "acc", "0.5 0 0 9.8\n0.6 0 0x1 9.8\n", 2,
                  ":2: '0x1' is not a number (y [m/s^2])"},
        ErrorCase{"AccEmpty", "acc", "", 2, ": no samples"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImportCommandTest, CommandLineAndFileFaults) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  // Faults of the command line give 2, and files that cannot be opened, read or written give 1.
  // "/" stands for a path that opens but cannot be read: on Linux a folder can be opened for
  // reading and the first read fails, hence "cannot read" and not "cannot open".
  const Case cases[] = {
      {{}, 2, "no kind of log given"},
      {{"hdf5", "x"}, 2, "unknown kind of log 'hdf5' (android or csv)"},
      {{"android"}, 2, "android needs a folder"},
      {{"csv", "a", "b"}, 2, "unexpected argument 'b'"},
      {{"--jobs", "csv", "a"}, 2, "unknown option '--jobs'"},
      {{"csv", "-", "-o"}, 2, "-o needs a file name"},
      {{"csv", "/nonexistent/in.csv"}, 1, "cannot open /nonexistent/in.csv"},
      {{"android", "/nonexistent"},
       1,
       "cannot open /nonexistent/magnetometer.txt"},
      {{"csv", "/"}, 1, "cannot read /"},
      {{"-o", "/nonexistent/out.txt", "csv", "-"}, 1, "/nonexistent/out.txt"},
      {{"--bias", "b.csv", "csv", "-"}, 2, "--bias goes with android"},
      {{"android", "d", "--bias"}, 2, "--bias needs a file name"},
  };
  for (const Case& c : cases) {
    // Each case gets a good CSV on standard input, so that those naming "-" fail for the reason
    // under test and not for lack of data.
    const ImportRun r = RunImport(
        c.args, "t,mx,my,mz,ax,ay,az\n0,1,2,3,4,5,6\n1,1,2,3,4,5,6\n");
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST(ImportCommandTest, HelpAndVersion) {
  const ImportRun h = RunImport({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind(
                "usage: qxmd-import [-o FILE] [--bias FILE] android DIR\n", 0),
            0u);
  EXPECT_NE(h.out.find("Exit status: 0 success, 1 a file cannot be read"),
            std::string::npos);
  const ImportRun v = RunImport({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("qxmd-import (qxmd ", 0), 0u);
}

// ---- A real phone trial -------------------------------------------------

// The Android logs of one trial give the very rows of the trial's converted
// recording beside them, and so the same replay. The trials' licence keeps
// them out of the project: the test runs where the shared data is.
TEST(ImportPhoneTest, TrialGivesItsConvertedRecording) {
  const std::string base = QXMD_PHONE_DATA;
  const std::string trial = base + "/Thibaud_Nexus5_NoDist_Phoning";
  struct stat st;
  // Looks for the trial's own folder and not just the base, so a data folder without this trial
  // skips the test too.
  if (stat(trial.c_str(), &st) != 0) {
    GTEST_SKIP() << "no phone trials at " << base
                 << " (configure with -DQXMD_PHONE_DATA=FOLDER)";
  }
  const std::string converted = ReadFile(trial + ".txt");
  TempDir tmp;
  const std::string imported = tmp.Path("imported.txt");
  const ImportRun r = RunImport({"-o", imported, "android", trial});
  ASSERT_EQ(r.status, 0) << r.err;
  // Empty standard error also means that no sample of this trial lies beyond the sensor's range,
  // since that would be noted there.
  EXPECT_EQ(r.err, "");
  const std::string text = ReadFile(imported);
  // Compares the data rows alone, so comments and headers may differ between the two files; the
  // headers that carry the timing are checked next, as two lines that follow each other.
  EXPECT_EQ(DataRows(text), DataRows(converted));
  EXPECT_NE(text.find("#! delays 20000000 20000000\n#! decimation 5\n"),
            std::string::npos);

  const qxmd_test::ReplayRun a = qxmd_test::RunReplay({imported});
  const qxmd_test::ReplayRun b = qxmd_test::RunReplay({trial + ".txt"});
  ASSERT_EQ(a.status, 0);
  // Compared as a plain bool because EXPECT_EQ would print both replays in full on a difference.
  EXPECT_TRUE(a.out == b.out) << "the replays differ";
}

}  // namespace
