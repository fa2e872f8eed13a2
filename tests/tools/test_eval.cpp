// qxmd-eval: the figures of one recording through the replay's run (their
// counting on a small fixture and the real trials at the daemon's
// decimation 10), the JSON line both ways, the command line's errors, and
// the built program's processes: the same bytes whatever --jobs, and
// --merge of its lines gives its table.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/text_file.h"
#include "tests/fixtures/tool_run.h"
#include "tools/eval_cli.h"
#include "tools/eval_field.h"
#include "tools/eval_score.h"
#include "tools/eval_table.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::SplitLines;
using qxmd_test::TempDir;

const std::string kRealData = QXMD_REALDATA_DIR;

void WriteText(const std::string& path, const std::string& text) {
  FILE* fp = fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << path;
  fwrite(text.data(), 1, text.size(), fp);
  fclose(fp);
}

// A line of a reference offset file.
std::string OffsetLine(int row, double x, double y, double z) {
  char line[128];
  snprintf(line, sizeof line, "%d,%.6f,%.6f,%.6f\n", row, x, y, z);
  return line;
}

// In-process runs of the command line that start no process (--one,
// --merge, errors, --help).
qxmd_test::ToolRun RunEval(std::vector<std::string> args,
                           const std::string& stdinText = std::string()) {
  return qxmd_test::RunTool(
      [](int argc, char** argv, FILE* in, FILE* out, FILE* err) {
        return EvalMain(argc, argv, in, out, err, "/nonexistent/qxmd-eval");
      },
      "qxmd-eval", std::move(args), stdinText);
}

// The first rows lines of a trial and of its truth (header and the rows
// that go with them).
void CutTrial(const std::string& name, size_t rows, const std::string& to) {
  std::string text, truth;
  size_t n = 0;
  for (const std::string& l :
       SplitLines(ReadFile(kRealData + "/" + name + ".txt"))) {
    if (!l.empty() && l[0] != '#' && ++n > rows) break;
    text += l + "\n";
  }
  const std::vector<std::string> t =
      SplitLines(ReadFile(kRealData + "/" + name + ".truth.csv"));
  for (size_t i = 0; i < t.size() && i <= rows; ++i) truth += t[i] + "\n";
  WriteText(to + ".txt", text);
  WriteText(to + ".truth.csv", truth);
}

// Trial's first rows as "cut" in tmp (its .txt and .truth.csv) and a
// folder "ref" for its reference offsets; the offset file's path there.
std::string CutWithOffsetsFolder(TempDir* tmp, const char* trial, size_t rows) {
  const std::string base = tmp->Path("cut");
  tmp->files.push_back(base + ".txt");
  tmp->files.push_back(base + ".truth.csv");
  CutTrial(trial, rows, base);
  const std::string dir = tmp->Path("ref");
  EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
  tmp->files.push_back(dir + "/cut.offset.csv");  // removed before the folder
  return dir + "/cut.offset.csv";
}

// ---- The counting on a fixture ------------------------------------------

// Rows of a still device 10 ms apart whose field never calibrates: times,
// seconds and the figures without truth are what they must be.
TEST(EvalScore, CountsRowsAndSecondsFromTheRowTimesAndTheInterval) {
  TempDir tmp;
  const std::string row = "1 100 0 200 0 44 253 16 0 0 -1000000";
  std::string plain, timed = "#! delays 20000000 20000000\n";
  for (int i = 0; i < 50; ++i) {
    plain += row + "\n";
    timed += row + " 0 " + std::to_string(i * 20000) + "\n";
  }
  const std::string a = tmp.Path("plain.txt"), b = tmp.Path("timed.txt");
  WriteText(a, plain);
  WriteText(b, timed);
  EvalSetup setup;
  const EvalResult p = EvalScore(a, setup);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.name, "plain");
  EXPECT_EQ(p.rows, 50);
  EXPECT_NEAR(p.seconds, 0.50, 1e-9);  // 10 ms a row without times
  EXPECT_EQ(p.decimation, 10);
  EXPECT_FALSE(p.truth);
  EXPECT_TRUE(std::isnan(p.tLevel[2]));
  EXPECT_TRUE(std::isnan(p.yawRest[0]));
  EXPECT_TRUE(std::isnan(p.loweredS));  // no monitor
  EXPECT_TRUE(std::isnan(p.wrongAt3S));
  const EvalResult t = EvalScore(b, setup);
  EXPECT_NEAR(t.seconds, 1.00, 1e-9);  // the t column, 20 ms apart
  const std::string json = EvalToJson(p);
  EXPECT_NE(json.find("\"t3_s\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"lowered_s\":null"), std::string::npos) << json;
  EXPECT_NE(json.find("\"wrong_at_3_s\":null"), std::string::npos) << json;
}

TEST(EvalScore, ABadRecordingOrTruthIsAResultThatSaysWhy) {
  TempDir tmp;
  const std::string bad = tmp.Path("bad.txt");
  WriteText(bad, "1 100 0 200 0 44 253 16 0 0 -1000000\n1 2 3\n");
  const EvalResult r = EvalScore(bad, EvalSetup());
  EXPECT_NE(r.error.find("line 2"), std::string::npos) << r.error;
  const std::string rec = tmp.Path("t.txt");
  const std::string truth = tmp.Path("t.truth.csv");
  WriteText(rec, "1 100 0 200 0 44 253 16 0 0 -1000000\n");
  WriteText(truth, "row,qw,qx,qy,qz,offset_x_uT\n1,1,0,0,0,3\n");
  const EvalResult t = EvalScore(rec, EvalSetup());
  EXPECT_NE(t.error.find("offset_y_uT"), std::string::npos) << t.error;
  EXPECT_NE(t.error.find("line 2"), std::string::npos) << t.error;
  const EvalResult missing = EvalScore(tmp.Path("none.txt"), EvalSetup());
  EXPECT_NE(missing.error.find("cannot open"), std::string::npos);
}

// ---- The real trials at the daemon's decimation ---------------------------

// Trials of tests/data/realdata (BROAD dataset, Laidig et al., Data 6(7):72,
// 2021, CC BY 4.0) at decimation 10, fresh and with the monitor. The run
// is integer and exact from run to run; the tolerances say what a real
// change is: the first accuracy 3 moved by more than 1 s (ten estimator
// runs), the median heading at rest by more than 0.1 degree and its 95th
// percentile by more than 0.3, a drop more or less, the lowered seconds by
// more than 0.5 s.
struct RealCase {
  const char* trial;
  bool monitor;
  double t3, yawMedian, yawP95, at3;
  long drops;
  double lowered;
};
const RealCase kRealCases[] = {
    {"02_undisturbed_slow_rotation_B", false, 107.2, 1.30, 2.22, 79.1, 0, NAN},
    {"07_undisturbed_fast_rotation_B", false, 43.9, 1.72, 2.58, 139.9, 0, NAN},
    {"07_undisturbed_fast_rotation_B", true, 43.9, 1.72, 2.58, 139.9, 0, 0.0},
    {"24_disturbed_tapping_A", true, 55.4, 0.34, 1.06, 146.7, 0, 0.0},
    {"33_disturbed_attached_magnet_2cm", false, 50.3, 1.47, 2.37, 118.7, 0,
     NAN},
    // The monitor lowers once while the magnet is on, for the 3 s after
    // which it re-opens the calibration (lowered counts only while the
    // estimator itself is at 3).
    {"33_disturbed_attached_magnet_2cm", true, 50.3, 1.47, 2.37, 107.9, 1, 3.0},
};

class EvalRealData : public ::testing::TestWithParam<RealCase> {};

TEST_P(EvalRealData, FiguresAtDecimationTen) {
  const RealCase& c = GetParam();
  EvalSetup setup;
  setup.monitor = c.monitor;
  const EvalResult r = EvalScore(kRealData + "/" + c.trial + ".txt", setup);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.decimation, 10);
  EXPECT_TRUE(r.truth);
  EXPECT_NEAR(r.tLevel[2], c.t3, 1.0);
  EXPECT_NEAR(r.yawRest[0], c.yawMedian, 0.1);
  EXPECT_NEAR(r.yawRest[1], c.yawP95, 0.3);
  EXPECT_NEAR(r.at3S, c.at3, 1.0);
  EXPECT_EQ(r.drops, c.drops);
  if (std::isnan(c.lowered)) {
    EXPECT_TRUE(std::isnan(r.loweredS));
  } else {
    EXPECT_NEAR(r.loweredS, c.lowered, 0.5);
  }
  // Offsets within 1.5 uT of the sensor's own calibration on every axis.
  for (double o : r.offsetUt) EXPECT_LT(fabs(o), 1.5);
}

INSTANTIATE_TEST_SUITE_P(Trials, EvalRealData, ::testing::ValuesIn(kRealCases));

// A calibration saved on trial 02 starts trial 07 at accuracy 3 (the
// saved level) with the heading as good as after its own calibration.
TEST(EvalRealDataSaved, ASavedCalibrationStartsAtThree) {
  TempDir tmp;
  const std::string saved = tmp.Path("02.settings");
  const std::string t02 = kRealData + "/02_undisturbed_slow_rotation_B.txt";
  const qxmd_test::ToolRun save =
      qxmd_test::RunReplay({"--decimation", "10", "--save", saved, t02});
  ASSERT_EQ(save.status, 0) << save.err;
  EvalSetup setup;
  setup.settings = saved.c_str();
  const EvalResult r =
      EvalScore(kRealData + "/07_undisturbed_fast_rotation_B.txt", setup);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.settings);
  EXPECT_NEAR(r.tLevel[2], 0.0, 1e-9);
  EXPECT_NEAR(r.yawRest[0], 1.72, 0.3);
}

// The truth's offset columns: seconds at 3 with the learned offset more
// than 6 uT from them (a constant offset of 10 uT: all of them).
TEST(EvalScore, WrongOffsetSecondsFromTheTruthsOffsetColumns) {
  TempDir tmp;
  const std::string name = "33_disturbed_attached_magnet_2cm";
  const std::string text = ReadFile(kRealData + "/" + name + ".txt");
  const std::vector<std::string> truth =
      SplitLines(ReadFile(kRealData + "/" + name + ".truth.csv"));
  struct {
    const char* offset;
    bool allWrong;
  } cases[] = {{"0,0,0", false}, {"10,0,0", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    std::string with = truth[0] + ",offset_x_uT,offset_y_uT,offset_z_uT\n";
    for (size_t i = 1; i < truth.size(); ++i)
      with += truth[i] + "," + c.offset + "\n";
    const std::string rec = tmp.Path(std::string("o") + c.offset + ".txt");
    WriteText(rec, text);
    WriteText(EvalTruthPath(rec), with);
    tmp.files.push_back(EvalTruthPath(rec));
    const EvalResult r = EvalScore(rec, EvalSetup());
    ASSERT_EQ(r.error, "");
    if (c.allWrong) {
      EXPECT_NEAR(r.wrongAt3S, r.at3S, 1e-9);
    } else {
      // Only while the offset in use holds the magnet learned (the final
      // offset is within 1.5 uT of zero).
      EXPECT_GT(r.wrongAt3S, 1.0);
      EXPECT_LT(r.wrongAt3S, r.at3S - 1.0);
    }
  }
}

// ---- The reference offset -------------------------------------------------

// A turning device in a known field with a known offset, rows 10 ms apart,
// the first 60 rows without truth and noise of +-1 uT on x that alternates
// from row to row: the averaged true offset is the offset, and a row's
// window takes the rows exactly 0.5 s away.
TEST(EvalField, TrueOffsetIsTheWindowsMeanOfFieldMinusTurnedField) {
  const double field[3] = {15.0, 0.5, -41.0}, offset[3] = {10, -20, 5};
  const auto rowsWith = [&](double scale) {
    std::vector<EvalFieldRow> rows(400);
    for (size_t i = 0; i < rows.size(); ++i) {
      EvalFieldRow& r = rows[i];
      r.m_timeS = (double)i * 0.01;
      const double a = 0.02 * (double)i, b = 0.013 * (double)i;
      const double n = sqrt(1 + sin(a) * sin(a) + cos(b) * cos(b));
      const double q[4] = {1 / n, sin(a) / n, cos(b) / n, 0};
      for (int k = 0; k < 4; ++k) r.m_q[k] = q[k];
      EvalWorldToDevice(q, field, r.m_fieldUt);
      for (int k = 0; k < 3; ++k) r.m_fieldUt[k] += scale * offset[k];
      r.m_fieldUt[0] += scale * (i % 2 == 0 ? 1.0 : -1.0);
      r.m_valid = i >= 60;
    }
    return rows;
  };
  const std::vector<EvalOffsetRow> o =
      EvalTrueOffsets(rowsWith(1.0), field, 0.5);
  ASSERT_EQ(o.size(), 400u);
  EXPECT_FALSE(o[9].m_valid);  // rows 0..59
  ASSERT_TRUE(o[10].m_valid);  // row 60 is 0.5 s away
  EXPECT_NEAR(o[10].m_offsetUt[0], offset[0] + 1.0, 1e-9);  // row 60 alone
  // Whole windows of 101 rows: the noise leaves at most 1/101 uT.
  for (size_t i = 120; i < 350; ++i)
    for (int k = 0; k < 3; ++k)
      ASSERT_NEAR(o[i].m_offsetUt[k], offset[k], 0.01) << i << " " << k;

  // The field back from the same rows without offset and noise.
  double back[3] = {0, 0, 0};
  ASSERT_TRUE(EvalMeanWorldField(rowsWith(0.0), back));
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(back[k], field[k], 1e-9);
  EXPECT_FALSE(EvalMeanWorldField({EvalFieldRow()}, back));
}

// Trial 07's first minute (accuracy 3 from 43.9 s) in trial 02's field:
// the offset in use is right; in a field 30 uT off it is wrong most of
// the time. With the recording's axes turned by layout 3 and the truth
// turned with them, the same seconds: the offset stays on the chip's axes.
TEST(EvalField, WrongSecondsInTheLabFieldOnTheChipsAxes) {
  TempDir tmp;
  double lab[3];
  std::string error;
  ASSERT_TRUE(EvalFieldFrom(kRealData + "/02_undisturbed_slow_rotation_B.txt",
                            lab, &error))
      << error;
  EXPECT_NEAR(lab[0], 15.41, 0.05);  // the monitor suite's lab field
  EXPECT_NEAR(lab[1], 0.14, 0.05);
  EXPECT_NEAR(lab[2], -41.56, 0.05);
  const std::string base = tmp.Path("cut");
  tmp.files.push_back(base + ".txt");
  tmp.files.push_back(base + ".truth.csv");
  CutTrial("07_undisturbed_fast_rotation_B", 6000, base);
  // Layout 3 reads (-x, -y, z): the device turned by 180 degrees about z,
  // q' = (0, 0, 0, 1) x q = (-qz, -qy, qx, qw).
  const std::string turned = tmp.Path("turned.txt");
  tmp.files.push_back(tmp.dir + "/turned.truth.csv");
  WriteText(turned, "#! layout 3\n" + ReadFile(base + ".txt"));
  std::string truth;
  for (const std::string& l : SplitLines(ReadFile(base + ".truth.csv"))) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t c; (c = l.find(',', start)) != std::string::npos; start = c + 1)
      f.push_back(l.substr(start, c - start));
    f.push_back(l.substr(start));
    if (f.size() >= 6 && !f[2].empty() && f[0] != "row") {
      const std::string w = f[2], x = f[3], y = f[4], z = f[5];
      const auto neg = [](const std::string& v) {
        return v[0] == '-' ? v.substr(1) : "-" + v;
      };
      f[2] = neg(z), f[3] = neg(y), f[4] = x, f[5] = w;
    }
    std::string line;
    for (size_t k = 0; k < f.size(); ++k) line += (k ? "," : "") + f[k];
    truth += line + "\n";
  }
  WriteText(tmp.dir + "/turned.truth.csv", truth);

  EvalSetup setup;
  setup.field = true;
  for (int k = 0; k < 3; ++k) setup.fieldUt[k] = lab[k];
  const EvalResult right = EvalScore(base + ".txt", setup);
  ASSERT_EQ(right.error, "");
  EXPECT_NEAR(right.at3S, 16.1, 0.5);
  EXPECT_EQ(right.wrongAt3S, 0.0);
  const EvalResult rightTurned = EvalScore(turned, setup);
  ASSERT_EQ(rightTurned.error, "");
  EXPECT_EQ(rightTurned.at3S, right.at3S);
  EXPECT_EQ(rightTurned.wrongAt3S, 0.0);
  setup.fieldUt[2] += 30;
  const EvalResult off = EvalScore(base + ".txt", setup);
  EXPECT_GT(off.wrongAt3S, 0.8 * off.at3S);
  EXPECT_NEAR(EvalScore(turned, setup).wrongAt3S, off.wrongAt3S, 0.011);
  setup.field = false;  // no reference: the truth has no offset columns
  EXPECT_TRUE(std::isnan(EvalScore(base + ".txt", setup).wrongAt3S));
}

// --offsets: the reference file's rows by row number, the threshold, a
// missing file (no reference) and a bad one (an error).
TEST(EvalOffsets, ReferenceFileRowsAndThreshold) {
  TempDir tmp;
  const std::string file =
      CutWithOffsetsFolder(&tmp, "07_undisturbed_fast_rotation_B", 6000);
  const std::string base = tmp.dir + "/cut", dir = tmp.dir + "/ref";
  EvalSetup setup;
  setup.offsets = dir.c_str();
  const EvalResult none = EvalScore(base + ".txt", setup);
  ASSERT_EQ(none.error, "");
  EXPECT_TRUE(std::isnan(none.wrongAt3S));
  // 20 uT from the final offset on x, from row 5001 (50 s) on.
  std::string text = "row,offset_x_uT,offset_y_uT,offset_z_uT\n";
  for (int row = 5001; row <= 6000; ++row)
    text += OffsetLine(row, none.offsetUt[0] + 20, none.offsetUt[1],
                       none.offsetUt[2]);
  WriteText(file, text);
  const EvalResult six = EvalScore(base + ".txt", setup);
  ASSERT_EQ(six.error, "");
  EXPECT_NEAR(six.wrongAt3S, 10.0, 1e-6);
  setup.wrongUt = 25;
  const EvalResult wide = EvalScore(base + ".txt", setup);
  EXPECT_EQ(wide.wrongAt3S, 0.0);
  EXPECT_EQ(wide.wrongUt, 25.0);
  setup.finalRef = true;
  setup.finalRefUt[0] = none.offsetUt[0] + 3;
  setup.finalRefUt[1] = none.offsetUt[1] - 4;
  setup.finalRefUt[2] = none.offsetUt[2];
  EXPECT_NEAR(EvalScore(base + ".txt", setup).finalFromRefUt, 5.0, 1e-9);
  WriteText(file, "row,qw,qx,qy,qz\n1,1,0,0,0\n");
  const EvalResult bad = EvalScore(base + ".txt", setup);
  EXPECT_NE(bad.error.find("cut.offset.csv: line 1: the header must name the "
                           "columns row, offset_x_uT"),
            std::string::npos)
      << bad.error;
}

// The options' keys and columns appear only where an option was used, so
// that a call without them prints what it always did.
TEST(EvalJson, OptionKeysAndColumnsOnlyWithTheOption) {
  EvalResult r;
  r.name = "a";
  r.wrongAt3S = 1.5;
  const std::string plain = EvalToJson(r);
  EXPECT_EQ(plain.find("wrong_ut"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("final_from_ref_ut"), std::string::npos) << plain;
  EXPECT_NE(EvalTable({r}).find("| at 3 offset > 6 uT wrong [s] |"),
            std::string::npos);
  EXPECT_EQ(EvalCsv({r}).find("wrong_ut,"), std::string::npos);
  r.wrongUt = 10;
  r.finalRef = true;
  r.finalFromRefUt = 2.25;
  const std::string line = EvalToJson(r);
  EXPECT_NE(line.find(",\"wrong_ut\":10.00,\"final_from_ref_ut\":2.25}"),
            std::string::npos)
      << line;
  EvalResult back;
  std::string error;
  ASSERT_TRUE(EvalFromJson(line, &back, &error)) << error;
  EXPECT_EQ(EvalToJson(back), line);
  EvalResult other = back;
  other.finalFromRefUt = 4.25;
  const std::string table = EvalTable({back, other});
  EXPECT_NE(table.find("at 3 offset > 10 uT wrong [s]"), std::string::npos)
      << table;
  EXPECT_NE(table.find("final offset from reference [uT]"), std::string::npos);
  EXPECT_NE(table.find("mean 3.2"), std::string::npos) << table;
  EXPECT_NE(EvalCsv({back}).find(",wrong_ut,final_from_ref_ut\n"),
            std::string::npos);
  EXPECT_NE(EvalCsv({back}).find(",10.00,2.25\n"), std::string::npos);
  other.wrongUt = 6;
  EXPECT_NE(EvalTable({back, other}).find("thresholds differ"),
            std::string::npos);
}

// ---- The JSON line ------------------------------------------------------

TEST(EvalJson, ALineReadsBackToTheSameLine) {
  EvalResult r;
  r.name = "a \"quoted\" \\ name";
  r.rows = 12;
  r.seconds = 0.12;
  r.decimation = 10;
  r.monitor = true;
  r.tLevel[0] = 1.5;
  r.offsetUt[0] = -1.25;
  r.offsetUt[1] = 0;
  r.offsetUt[2] = 3;
  r.yawRest[0] = 2;
  r.yawRest[1] = 3;
  r.drops = 2;
  r.loweredS = 4.5;
  const std::string line = EvalToJson(r);
  EvalResult back;
  std::string error;
  ASSERT_TRUE(EvalFromJson(line, &back, &error)) << error;
  EXPECT_EQ(EvalToJson(back), line);
  EXPECT_EQ(back.name, r.name);
  EXPECT_TRUE(std::isnan(back.tLevel[1]));
  for (const char* key :
       {"\"name\"", "\"rows\"", "\"seconds\"", "\"t1_s\"", "\"t2_s\"",
        "\"t3_s\"", "\"offset_ut\":[-1.25,0.00,3.00]",
        "\"yaw_rest_median_deg\"", "\"yaw_rest_p95_deg\"",
        "\"yaw_moving_median_deg\"", "\"yaw_moving_p95_deg\"", "\"drops\":2",
        "\"lowered_s\":4.50", "\"wrong_at_3_s\":null"})
    EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
}

TEST(EvalJson, BadLinesAreRefusedWithWhere) {
  const char* const bad[] = {
      "",
      "[1]",
      "{\"name\":\"a\"",
      "{\"name\":3}",
      "{\"name\":\"a\",\"rows\":\"x\"}",
      "{\"name\":\"a\",\"offset_ut\":[1,2]}",
      "{\"name\":\"a\"} trailing",
  };
  for (const char* line : bad) {
    SCOPED_TRACE(line);
    EvalResult r;
    std::string error;
    EXPECT_FALSE(EvalFromJson(line, &r, &error));
    EXPECT_FALSE(error.empty());
  }
}

// ---- The command line ---------------------------------------------------

TEST(EvalCli, BadCommandLinesAndFilesAreReported) {
  TempDir tmp;
  const std::string rec = tmp.Path("r.txt");
  WriteText(rec, "1 100 0 200 0 44 253 16 0 0 -1000000\n");
  const std::string notSettings = tmp.Path("s.txt");
  WriteText(notSettings, "nonsense\n");
  struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{}, 2, "no PATH given"},
      {{"--jobs", "0", rec}, 2, "--jobs wants 1..1024, not '0'"},
      {{"--decimation=x", rec}, 2, "--decimation wants 1..32767, not 'x'"},
      {{"--frobnicate", rec}, 2, "unknown option '--frobnicate'"},
      {{"--json"}, 2, "option '--json' needs a value"},
      {{"--one", rec, rec}, 2, "--one scores exactly one recording"},
      {{"--one", "--merge", rec}, 2, "exclude each other"},
      {{tmp.dir + "/none"}, 1, "cannot open"},
      {{"--settings", notSettings, rec},
       1,
       "cannot load the calibration: " + notSettings + ":1: 'nonsense'"},
      {{"--merge", rec}, 2, "line 1: not a JSON object"},
      {{"--field", "1,2", rec}, 2, "--field wants N,W,U in uT or a recording"},
      {{"--field", tmp.dir + "/none.txt", rec}, 1, "--field: cannot open"},
      {{"--field", rec, rec}, 1, "--field: no truth"},
      {{"--wrong-ut", "0", rec},
       2,
       "--wrong-ut wants a distance in uT above 0"},
      {{"--final-ref", "1,2,x", rec}, 2, "--final-ref wants X,Y,Z in uT"},
      {{"--field", "1,2,3", "--offsets", tmp.dir, rec},
       2,
       "exclude each other"},
      {{"--offsets", rec, rec}, 1, "--offsets: " + rec + " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const qxmd_test::ToolRun r = RunEval(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  const qxmd_test::ToolRun help = RunEval({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  const qxmd_test::ToolRun version = RunEval({"--version"});
  EXPECT_EQ(version.out.rfind("qxmd-eval (qxmd ", 0), 0u) << version.out;
}

// --one prints the line that --merge turns into the table.
TEST(EvalCli, OneLineMergesIntoTheTable) {
  TempDir tmp;
  const std::string base = tmp.Path("cut");
  tmp.files.push_back(base + ".txt");
  tmp.files.push_back(base + ".truth.csv");
  CutTrial("07_undisturbed_fast_rotation_B", 6000, base);
  const qxmd_test::ToolRun one = RunEval({"--one", "--monitor", base + ".txt"});
  ASSERT_EQ(one.status, 0) << one.err;
  const qxmd_test::ToolRun merged = RunEval({"--merge", "-"}, one.out);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EvalResult r;
  std::string error;
  ASSERT_TRUE(EvalFromJson(SplitLines(one.out)[0], &r, &error)) << error;
  EXPECT_EQ(merged.out, EvalTable({r}));
  EXPECT_NE(merged.out.find("| cut "), std::string::npos) << merged.out;
  EXPECT_NE(merged.out.find("drops below 3"), std::string::npos);
  EXPECT_NE(merged.out.find("| total (1)"), std::string::npos);
}

#ifdef QXMD_EVAL_EXE
// The built program over a folder of cut trials, a bad recording and a
// file that is not a recording: the same table, JSON lines and CSV at 1 and
// 8 processes; the bad one is a row that says why, and the status 1.
TEST(EvalProgram, SameBytesWhateverTheJobs) {
  TempDir tmp;
  const char* const trials[] = {
      "02_undisturbed_slow_rotation_B", "07_undisturbed_fast_rotation_B",
      "24_disturbed_tapping_A", "33_disturbed_attached_magnet_2cm"};
  for (const char* t : trials) {
    const std::string base = tmp.Path(t);
    tmp.files.push_back(base + ".txt");
    tmp.files.push_back(base + ".truth.csv");
    CutTrial(t, 6000, base);
  }
  WriteText(tmp.Path("50_bad.txt"), "1 100 0 200 0 44 253 16 0 0 -1\n1 2\n");
  WriteText(tmp.Path("LICENCE.txt"), "Some licence text.\n");
  std::string outputs[2];
  for (int k = 0; k < 2; ++k) {
    const std::string jobs = k == 0 ? "1" : "8";
    const std::string prefix = tmp.Path("run" + jobs);
    tmp.files.push_back(prefix + ".jsonl");
    tmp.files.push_back(prefix + ".csv");
    tmp.files.push_back(prefix + ".err");
    const std::string cmd = std::string("'") + QXMD_EVAL_EXE + "' --jobs " +
                            jobs + " --monitor --json " + prefix +
                            ".jsonl --csv " + prefix + ".csv " + tmp.dir +
                            " > " + prefix + ".md 2> " + prefix + ".err";
    const int w = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(w));
    EXPECT_EQ(WEXITSTATUS(w), 1) << ReadFile(prefix + ".err");
    outputs[k] = ReadFile(prefix + ".md") + ReadFile(prefix + ".jsonl") +
                 ReadFile(prefix + ".csv") + ReadFile(prefix + ".err");
    const std::string table = ReadFile(prefix + ".md");
    EXPECT_NE(table.find("| 50_bad"), std::string::npos) << table;
    EXPECT_NE(table.find("not scored: "), std::string::npos) << table;
    EXPECT_NE(table.find("| total (5)"), std::string::npos) << table;
    EXPECT_NE(ReadFile(prefix + ".err").find("LICENCE.txt: not a recording"),
              std::string::npos);
    const qxmd_test::ToolRun merged = RunEval({"--merge", prefix + ".jsonl"});
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.out, table);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
}

// Each process gets the reference options: its JSON line is the one the
// same setup gives in-process.
TEST(EvalProgram, ProcessesScoreWithTheReferenceOptions) {
  TempDir tmp;
  const std::string ref =
      CutWithOffsetsFolder(&tmp, "33_disturbed_attached_magnet_2cm", 8000);
  const std::string base = tmp.dir + "/cut", dir = tmp.dir + "/ref";
  std::string text = "row,offset_x_uT,offset_y_uT,offset_z_uT\n";
  for (int row = 1; row <= 8000; ++row) text += OffsetLine(row, 4, 0, 0);
  WriteText(ref, text);
  EvalSetup field, offsets;
  field.field = true;
  field.fieldUt[0] = 15.41;
  field.fieldUt[1] = 0.14;
  field.fieldUt[2] = -41.56;
  field.wrongUt = 5;
  field.finalRef = offsets.finalRef = true;
  field.finalRefUt[2] = offsets.finalRefUt[2] = 1.5;
  offsets.offsets = dir.c_str();
  offsets.wrongUt = 3.5;
  const struct {
    const char* options;
    const EvalSetup& setup;
  } cases[] = {
      {"--field 15.41,0.14,-41.56 --wrong-ut 5 --final-ref 0,0,1.5", field},
      {"--wrong-ut 3.5 --final-ref 0,0,1.5 --offsets", offsets},
  };
  const std::string json = tmp.Path("run.jsonl");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::string cmd = std::string("'") + QXMD_EVAL_EXE + "' " + c.options;
    if (c.setup.offsets != nullptr) cmd += std::string(" ") + dir;
    cmd += " --json " + json + " " + base + ".txt > /dev/null 2>&1";
    const int w = system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(w));
    EXPECT_EQ(WEXITSTATUS(w), 0);
    const EvalResult r = EvalScore(base + ".txt", c.setup);
    EXPECT_FALSE(std::isnan(r.wrongAt3S));
    EXPECT_EQ(ReadFile(json), EvalToJson(r) + "\n");
  }
}
#endif

}  // namespace
