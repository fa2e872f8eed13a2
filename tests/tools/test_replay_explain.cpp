// qxmd-replay --explain: the explain file agrees with the main output (an
// accepted run at row N shows row N's offset and accuracy, every accuracy
// change and every result code has its line, the refusals add up by reason
// in the summary) over the real recordings, one of them with a known
// hard-iron offset added, and over a simulated stream with an overflow, a
// field change and a form change; and the summary's hint.
#include <gtest/gtest.h>
#include <stdint.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "tests/fixtures/mag_stream.h"
#include "tests/fixtures/replay_run.h"

namespace {

using qxmd_test::Column;
using qxmd_test::CsvRow;
using qxmd_test::ParseCsv;
using qxmd_test::ReadFile;
using qxmd_test::RunReplay;
using qxmd_test::TempDir;

const std::string kRealData = QXMD_REALDATA_DIR;

// Explain events for the main output's result codes.
const std::map<long, std::string> kCodeEvents = {
    {1, "form"},         {2, "data_error"},     {4, "overflow"},
    {16, "base"},        {24, "base"},          {32, "field"},
    {64, "norm_failed"}, {128, "decomp_failed"}};

// A real trial's rows with a hard-iron offset added: the 16-bit counts of
// every row moved by offset [counts of 0.15 uT].
std::string WithOffset(const std::string& text, const int offset[3]) {
  std::string result;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty() || line[0] == '#') {
      result += line + "\n";
      continue;
    }
    std::stringstream ls(line);
    long v[11];
    for (long& x : v) ls >> x;
    for (int a = 0; a < 3; ++a) {
      const int raw = (int16_t)(uint16_t)(v[1 + 2 * a] | (v[2 + 2 * a] << 8));
      const uint16_t moved = (uint16_t)(int16_t)(raw + offset[a]);
      v[1 + 2 * a] = moved & 0xFF;
      v[2 + 2 * a] = moved >> 8;
    }
    for (int i = 0; i < 11; ++i)
      result += std::to_string(v[i]) + (i < 10 ? " " : "\n");
  }
  return result;
}

// Replay rows of 16-bit raw blocks of a synthetic stream, the device level.
// With disturbances: a sensor overflow at row 2500, the offset jumping by
// 3000 units (a field change) at row 3000, form 1 from row 4000.
std::string StreamRows(const qxmd_test::MagStreamParams& sp, int rows,
                       bool disturbances) {
  qxmd_test::MagStream stream;
  qxmd_test::MagStreamInit(&stream, sp);
  const int16_t asa[3] = {128, 128, 128};
  std::string text;
  const int32_t jump[3] = {3000, 0, 0};
  for (int row = 1; row <= rows; ++row) {
    uint8_t block[8];
    qxmd_test::MagStreamNextRawBlock(
        &stream, disturbances && row >= 3000 ? jump : nullptr, asa,
        disturbances && row == 2500 ? 0x08 : 0, block);
    for (int i = 0; i < 8; ++i) text += std::to_string(block[i]) + " ";
    text += "0 0 -1000000";
    text += disturbances && row >= 4000 ? " 1\n" : "\n";
  }
  return text;
}

// A device turned at random in a field of 800 units around an offset.
std::string SimulatedRows() {
  qxmd_test::MagStreamParams sp;
  qxmd_test::MagStreamSetOffset(&sp, 700, -400, 250);
  sp.strength = 800;
  sp.noise = 40;
  sp.seed = 14;
  return StreamRows(sp, 5000, true);
}

class ExplainAgreementTest : public ::testing::Test {
 protected:
  // Runs the tool on input with --explain and checks every agreement.
  void Check(const std::string& input, long* acceptedOut = nullptr) {
    const std::string explainPath = m_tmp.Path("explain.csv");
    const qxmd_test::ReplayRun run =
        RunReplay({"--explain", explainPath, input});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<CsvRow> out = ParseCsv(run.out);
    const std::vector<CsvRow> ex = ParseCsv(ReadFile(explainPath));
    ASSERT_GT(out.size(), 1u);
    ASSERT_GT(ex.size(), 1u);
    const CsvRow& h = ex[0];
    const int cRow = Column(h, "row"), cEvent = Column(h, "event"),
              cResult = Column(h, "result"), cReason = Column(h, "reason"),
              cAcc = Column(h, "accuracy"), cHox = Column(h, "hox");
    ASSERT_GE(cRow, 0);
    ASSERT_GE(cHox, 0);
    ASSERT_EQ(h.back(), "detail");

    // Main output by row: code, hdst, hox..hoz.
    std::map<long, std::vector<long>> main;
    for (size_t i = 1; i < out.size(); ++i) {
      const CsvRow& r = out[i];
      main[std::stol(r[0])] = {std::stol(r[1]), std::stol(r[5]),
                               std::stol(r[6]), std::stol(r[7]),
                               std::stol(r[8])};
    }
    std::map<long, std::vector<const CsvRow*>> byRow;
    std::map<std::string, long> refused;
    long accepted = 0;
    for (size_t i = 1; i < ex.size(); ++i) {
      const CsvRow& e = ex[i];
      ASSERT_EQ(e.size(), h.size()) << "explain line " << i;
      const long row = std::stol(e[cRow]);
      ASSERT_TRUE(main.count(row)) << "explain line " << i;
      byRow[row].push_back(&e);
      if (e[cEvent] != "fit") continue;
      ASSERT_EQ(e[cResult] == "accepted", e[cReason].empty()) << "line " << i;
      if (e[cResult] == "accepted") {
        ++accepted;
      } else {
        ASSERT_EQ(e[cResult], "refused");
        ++refused[e[cReason]];
      }
    }

    long prevHdst = 0;
    std::vector<long> prevHo = {0, 0, 0};
    for (const auto& m : main) {
      const long row = m.first;
      const std::vector<long>& v = m.second;
      const std::vector<const CsvRow*>& lines = byRow[row];
      const CsvRow* lastAccepted = nullptr;
      bool accuracyLine = false, codeLine = false, formInUse = false;
      for (const CsvRow* e : lines) {
        if ((*e)[cEvent] == "fit" && (*e)[cResult] == "accepted")
          lastAccepted = e;
        if ((*e)[cEvent] == "accuracy") {
          accuracyLine = true;
          EXPECT_EQ(std::stol((*e)[cAcc]), v[1]) << "row " << row;
        }
        if (kCodeEvents.count(v[0]) && (*e)[cEvent] == kCodeEvents.at(v[0]))
          codeLine = true;
        if ((*e)[cEvent] == "form") formInUse = true;
      }
      EXPECT_EQ(accuracyLine, v[1] != prevHdst) << "row " << row;
      EXPECT_EQ(codeLine, kCodeEvents.count(v[0]) == 1) << "row " << row;
      if (lastAccepted != nullptr) {
        EXPECT_EQ(std::stol((*lastAccepted)[cAcc]), v[1]) << "row " << row;
        for (int a = 0; a < 3; ++a)
          EXPECT_EQ(std::stol((*lastAccepted)[cHox + a]), v[2 + a])
              << "row " << row;
      }
      // The offset moves only by an acceptance, a new base or a form
      // coming into use.
      const std::vector<long> ho(v.begin() + 2, v.end());
      if (ho != prevHo) {
        EXPECT_TRUE(lastAccepted != nullptr || v[0] == 16 || v[0] == 24 ||
                    formInUse)
            << "row " << row;
      }
      prevHdst = v[1];
      prevHo = ho;
    }

    // The summary's counts are the file's.
    long totalRefused = 0;
    std::string reasons;
    for (const auto& r : refused) totalRefused += r.second;
    const std::string runs = "estimator runs: " + std::to_string(accepted) +
                             " accepted, " + std::to_string(totalRefused) +
                             " refused";
    EXPECT_NE(run.err.find(runs), std::string::npos) << run.err;
    for (const auto& r : refused) {
      EXPECT_NE(run.err.find(r.first + " " + std::to_string(r.second)),
                std::string::npos)
          << r.first << "\n"
          << run.err;
    }
    if (acceptedOut != nullptr) *acceptedOut = accepted;
  }

  LogCapture m_log;
  TempDir m_tmp;
};

TEST_F(ExplainAgreementTest, RealTrialsAsRecorded) {
  for (const char* trial :
       {"02_undisturbed_slow_rotation_B", "07_undisturbed_fast_rotation_B",
        "24_disturbed_tapping_A", "33_disturbed_attached_magnet_2cm"}) {
    SCOPED_TRACE(trial);
    long accepted = 0;
    Check(kRealData + "/" + trial + ".txt", &accepted);
    EXPECT_GT(accepted, 10);
  }
}

TEST_F(ExplainAgreementTest, RealTrialWithAHardIronOffset) {
  // +30, -20, +15 uT in counts of 0.15 uT.
  const int offset[3] = {200, -133, 100};
  const std::string path = m_tmp.Path("offset.txt");
  std::ofstream(path) << WithOffset(
      ReadFile(kRealData + "/02_undisturbed_slow_rotation_B.txt"), offset);
  Check(path);
}

TEST_F(ExplainAgreementTest, SimulatedStreamWithDisturbances) {
  const std::string path = m_tmp.Path("sim.txt");
  std::ofstream(path) << SimulatedRows();
  long accepted = 0;
  Check(path, &accepted);
  EXPECT_GT(accepted, 10);
}

TEST(ExplainSummary, HintsWhenFitsKeepBeingRefused) {
  // A device turned about one axis only: its samples lie in a flat ring.
  qxmd_test::MagStreamParams sp;
  sp.strength = 800;
  sp.motion = qxmd_test::MagMotion::kRotate;
  sp.rateDeg = 7;
  sp.axis[0] = 0.2;
  sp.axis[1] = 0.3;
  const std::string text = StreamRows(sp, 2000, false);
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("flat.txt");
  std::ofstream(input) << text;
  const qxmd_test::ReplayRun run =
      RunReplay({"--explain", tmp.Path("e.csv"), input});
  ASSERT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("accuracy 1: not reached"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("the samples lie in a thin slab: turn the device "
                         "about another axis"),
            std::string::npos)
      << run.err;
}

/* Samples scattered well off one sphere (noise of an eighth of its radius)
   while the device turns everywhere: the spread hint gives the figures,
   the radii's difference against the limit and how much of the sphere's
   diameter the motion covered per axis, and guesses no cause. */
TEST(ExplainSummary, SpreadHintSaysWhatTheSamplesShow) {
  qxmd_test::MagStreamParams sp;
  sp.strength = 800;
  sp.noise = 100;
  sp.motion = qxmd_test::MagMotion::kTumble;
  sp.rateDeg = 3;
  const std::string text = StreamRows(sp, 3000, false);
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("scattered.txt");
  std::ofstream(input) << text;
  const qxmd_test::ReplayRun run =
      RunReplay({"--explain", tmp.Path("e.csv"), input});
  ASSERT_EQ(run.status, 0);
  const std::regex hint(
      "\n  hint: [0-9]+ runs? refused since the last acceptance, most by "
      "spread: the sample radii differ by [0-9.]+ uT where [0-9.]+ uT is "
      "allowed \\(a [0-9.]+ uT sphere\\); the motion covered [0-9]+ %, "
      "[0-9]+ % and [0-9]+ % of its diameter on x, y and z\n");
  EXPECT_TRUE(std::regex_search(run.err, hint)) << run.err;
  EXPECT_EQ(run.err.find("metal"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("magnet"), std::string::npos) << run.err;
}

TEST(ExplainOption, UnwritableFileIsAnErrorAndDefaultOutputIsUnchanged) {
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("row.txt");
  std::ofstream(input) << "1 30 0 0 0 216 255 0 0 0 -1000000\n";
  const qxmd_test::ReplayRun bad =
      RunReplay({"--explain", "/nonexistent-dir/e.csv", input});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot create /nonexistent-dir/e.csv"),
            std::string::npos)
      << bad.err;
  const qxmd_test::ReplayRun plain = RunReplay({input});
  const qxmd_test::ReplayRun explained =
      RunReplay({"--explain", tmp.Path("e.csv"), input});
  EXPECT_EQ(explained.out, plain.out);
  EXPECT_EQ(plain.err, "");
}

}  // namespace
