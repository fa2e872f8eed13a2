// qxmd-import against the simulator: a simulated run's recording written
// out as a user's CSV in microtesla and g (as another sensor's log would
// be), imported and replayed, calibrates exactly as the daemon did in the
// run: the replay saves the very settings file the simulated daemon saved,
// and its rows are those of the recording's own replay.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "host/sim/sim_export.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/text_file.h"
#include "tests/fixtures/tool_run.h"
#include "tools/import_cli.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::SplitLines;
using qxmd_test::TempDir;

// A phone with a neutral fuse ROM (so that a count is 0.15 uT on every
// axis) waved in a figure of eight until the daemon has calibrated, then
// held; 10 ms magnetic data.
const char kScenario[] =
    "field 48 60\n"
    "offset 300 -200 150\n"
    "asa 128 128 128\n"
    "outbit 1\n"
    "end 16\n"
    "0  delays 10 20\n"
    "0  open\n"
    "0  motion figure8 4\n"
    "12 motion orient 90 0 0 1\n"
    "15 close\n";

// The data rows of a recording ("st1 x_lo x_hi y_lo y_hi z_lo z_hi st2 ax
// ay az t": 16-bit field counts of 0.15 uT, the gravity direction in
// micro-g, t in us) as a CSV in physical units: the field in uT, the
// accelerometer as specific force in g (the gravity direction negated).
std::string RecordingToCsv(const std::string& recording, size_t* rows) {
  std::string csv = "t,mx,my,mz,ax_g,ay_g,az_g\n";
  *rows = 0;
  for (const std::string& line : SplitLines(recording)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    long v[13];
    int n = 0;
    while (n < 13 && in >> v[n]) ++n;
    EXPECT_EQ(n, 13) << line;
    if (n != 13) continue;
    double field[3];
    for (int k = 0; k < 3; ++k) {
      const uint16_t raw = (uint16_t)(v[1 + 2 * k] | v[2 + 2 * k] << 8);
      field[k] = (int16_t)raw * 0.15;
    }
    char buf[160];
    snprintf(buf, sizeof buf, "%.6f,%.2f,%.2f,%.2f,%.6f,%.6f,%.6f\n",
             v[12] / 1e6, field[0], field[1], field[2], -v[8] / 1e6,
             -v[9] / 1e6, -v[10] / 1e6);
    csv += buf;
    ++*rows;
  }
  return csv;
}

// The replay's output rows (header line left out) and its status.
std::vector<std::string> ReplayRows(const std::vector<std::string>& args) {
  LogCapture quiet;
  const qxmd_test::ReplayRun r = qxmd_test::RunReplay(args);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = SplitLines(r.out);
  if (!lines.empty()) lines.erase(lines.begin());
  return lines;
}

// The first row at accuracy 3 (the replay's hdst column), "" when none.
std::string FirstAtAccuracy3(const std::vector<std::string>& rows) {
  for (const std::string& row : rows) {
    const qxmd_test::CsvRow f = qxmd_test::ParseCsv(row).at(0);
    if (f.size() > 5 && f[5] == "3") return row;
  }
  return std::string();
}

TEST(ImportSimTest, MicroTeslaCsvOfASimulatedRunReplaysToItsCalibration) {
  TempDir tmp;
  const std::string record = tmp.Path("record.txt");
  const std::string settings = tmp.Path("qxmd_set.txt");
  const std::string csv = tmp.Path("run.csv");
  const std::string imported = tmp.Path("imported.txt");
  const std::string saved = tmp.Path("replayed_set.txt");

  SimScenario scenario;
  std::string error;
  ASSERT_TRUE(SimParseScenario(kScenario, "figure8.txt", &scenario, &error))
      << error;
  SimOptions opt;
  opt.m_settingsDir = tmp.dir;
  SimResult result;
  {
    SimRecordScope recording(record);
    LogCapture quiet;
    ASSERT_TRUE(SimRun(scenario, opt, &result, &error)) << error;
  }
  ASSERT_TRUE(result.m_settingsExists);
  ASSERT_NE(result.m_settingsText.find("HSUC_HDST_FORM0 = 3\n"),
            std::string::npos)
      << "the run calibrates:\n"
      << result.m_settingsText;

  size_t rows = 0;
  const std::string csvText = RecordingToCsv(ReadFile(record), &rows);
  ASSERT_GT(rows, 1000u);
  FILE* fp = fopen(csv.c_str(), "wb");
  ASSERT_NE(fp, nullptr) << csv;
  fwrite(csvText.data(), 1, csvText.size(), fp);
  fclose(fp);

  const qxmd_test::ToolRun imp = qxmd_test::RunTool(
      ImportMain, "qxmd-import", {"-o", imported, "csv", csv}, "");
  ASSERT_EQ(imp.status, 0) << imp.err;
  EXPECT_EQ(imp.err, "") << "no sample beyond the range";

  const std::vector<std::string> fromCsv =
      ReplayRows({"--save", saved, imported});
  EXPECT_EQ(ReadFile(saved), result.m_settingsText);
  EXPECT_EQ(ReadFile(settings), result.m_settingsText);

  const std::vector<std::string> direct = ReplayRows({record});
  EXPECT_EQ(fromCsv.size(), rows);
  EXPECT_EQ(fromCsv.size(), direct.size());
  const std::string first = FirstAtAccuracy3(direct);
  ASSERT_NE(first, "");
  EXPECT_EQ(FirstAtAccuracy3(fromCsv), first);
}

}  // namespace
