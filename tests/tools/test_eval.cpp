// qxmd-eval: the figures of one recording through the replay's run (their
// counting on a small fixture and the real trials at the daemon's
// decimation 10), the JSON line both ways, the command line's errors, and
// the built program's processes: the same bytes whatever --jobs, and
// --merge of its lines gives its table.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/text_file.h"
#include "tests/fixtures/tool_run.h"
#include "tools/eval_cli.h"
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
    const char* message;
  } cases[] = {
      {{}, 2, "no PATH given"},
      {{"--jobs", "0", rec}, 2, "--jobs wants 1..1024, not '0'"},
      {{"--decimation=x", rec}, 2, "--decimation wants 1..32767, not 'x'"},
      {{"--frobnicate", rec}, 2, "unknown option '--frobnicate'"},
      {{"--json"}, 2, "option '--json' needs a value"},
      {{"--one", rec, rec}, 2, "--one scores exactly one recording"},
      {{"--one", "--merge", rec}, 2, "exclude each other"},
      {{tmp.dir + "/none"}, 1, "cannot open"},
      {{"--settings", notSettings, rec}, 1, "cannot load the calibration"},
      {{"--merge", rec}, 2, "line 1: not a JSON object"},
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
#endif

}  // namespace
