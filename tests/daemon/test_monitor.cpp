// The daemon's switch of the field-consistency monitor, that nothing of it
// runs while it is off, and a daemon run with it on: a hard-iron change
// below the field-change check lowers the reported accuracy, and the replay
// of the run's recording with --monitor gives every reported accuracy back.
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "compass/qxsc_monitor.h"
#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_pipeline.h"
#include "daemon/qxmd_record.h"
#include "state/qx7406prms.h"
#include "tests/daemon/test_loop_trace.h"
#include "tests/daemon/test_main_fixture.h"
#include "tests/daemon/turning_world.h"
#include "tests/fixtures/text_file.h"
#include "tools/qxmd_replay_core.h"

namespace {

struct SwitchCase {
  const char* name;
  const char* value;  // null: not set
  int16_t on;
};

class MonitorSwitch : public ::testing::TestWithParam<SwitchCase> {
 protected:
  void TearDown() override { unsetenv("QXMD_FIELD_MONITOR"); }
};

TEST_P(MonitorSwitch, OnlyTheValueOneSwitchesItOn) {
  const SwitchCase& c = GetParam();
  if (c.value == nullptr) {
    unsetenv("QXMD_FIELD_MONITOR");
  } else {
    setenv("QXMD_FIELD_MONITOR", c.value, 1);
  }
  EXPECT_EQ(FieldMonitorRequested(), c.on);
}

INSTANTIATE_TEST_SUITE_P(Values, MonitorSwitch,
                         ::testing::Values(SwitchCase{"unset", nullptr, 0},
                                           SwitchCase{"one", "1", 1},
                                           SwitchCase{"zero", "0", 0},
                                           SwitchCase{"empty", "", 0},
                                           SwitchCase{"eleven", "11", 0},
                                           SwitchCase{"one_space", "1 ", 0},
                                           SwitchCase{"yes", "yes", 0}),
                         [](const ::testing::TestParamInfo<SwitchCase>& info) {
                           return std::string(info.param.name);
                         });

// A record at accuracy 3 from a saved calibration, with a kept reference
// of 800 units and a horizontal field (dip 0).
void Calibrated(QX7406PRMS* p) {
  InitQX7406PRMSDefaults(p);
  PrepareMeasure(p, 0);
  p->m_hdst = 3;
  p->m_ho[0] = 100;
  p->m_monitorKept.magnitude = 800;
  p->m_monitorKept.dipSin = 0;
  // 640 of 800: the magnitude disagrees (beyond 16 %), not grossly (32 %)
  p->m_hvec[0] = 640;
  p->m_avec[2] = -720;
}

TEST(DaemonMonitor, OffLeavesTheRecordAndTheReportedAccuracyAlone) {
  QX7406PRMS p, before;
  Calibrated(&p);
  SetFieldMonitor(&p, 0);
  p.m_monitor.state = QXSC_MON_LOWERED_STATE;  // as if lowered earlier
  memcpy(&before, &p, sizeof p);
  for (int i = 0; i < 100; ++i) MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  EXPECT_EQ(memcmp(&before, &p, sizeof p), 0);
  EXPECT_EQ(ReportedAccuracy(&p), 3);
}

TEST(DaemonMonitor, OnLowersTheReportedAccuracyNotTheEstimatorsLevel) {
  QX7406PRMS p;
  Calibrated(&p);
  SetFieldMonitor(&p, 1);
  // 20 disagreeing samples of 10 ms: lowered at the 20th.
  for (int i = 0; i < 19; ++i) MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  EXPECT_EQ(ReportedAccuracy(&p), 3);
  MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  EXPECT_EQ(ReportedAccuracy(&p), QXSC_MON_LOWERED);
  EXPECT_EQ(p.m_hdst, 3);
  // A failed step judges nothing but follows the estimator's level.
  p.m_hdst = 0;
  MonitorMagneticVector(&p, QXMD_MAG_FIELD_CHANGED, 1, 10);
  EXPECT_EQ(ReportedAccuracy(&p), 0);
  EXPECT_EQ(p.m_monitor.state, QXSC_MON_IDLE);
}

TEST(DaemonMonitor, LongDisagreementRestartsTheEstimatorAsAFieldChangeDoes) {
  QX7406PRMS p;
  Calibrated(&p);
  // The estimator at level 2 with two offsets accepted.
  p.m_estimator.level = 2;
  p.m_estimator.count = 2;
  SetFieldMonitor(&p, 1);
  // Lowered after 200 ms, re-opened 3 s later: level 0, the offset in use
  // and the saved calibration untouched.
  const int32_t saved = p.m_hsuc_hdst[0];
  for (int i = 0; i < 319; ++i) MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  EXPECT_EQ(p.m_hdst, 3);
  MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  EXPECT_EQ(p.m_hdst, 0);
  EXPECT_EQ(p.m_estimator.level, 0);
  EXPECT_EQ(p.m_estimator.count, 0);
  EXPECT_EQ(p.m_ho[0], 100);
  EXPECT_EQ(p.m_hsuc_hdst[0], saved);
  EXPECT_EQ(ReportedAccuracy(&p), 0);
}

TEST(DaemonMonitor, FallbackPutsTheConfirmedOffsetBackAndKeepsTheLevel) {
  QX7406PRMS p;
  Calibrated(&p);
  p.m_estimator.level = 2;
  SetFieldMonitor(&p, 1);
  // An offset confirmed earlier (50, 0, 0); the one in use (100, 0, 0) was
  // learned since, and the field contradicts it for 200 ms.
  p.m_monitor.state = QXSC_MON_WATCHING;
  p.m_monitor.offset[0] = 100;
  p.m_monitor.hasConfirmed = 1;
  p.m_monitor.confirmed[0] = 50;
  for (int i = 0; i < 20; ++i) MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  EXPECT_EQ(p.m_ho[0], 50);
  EXPECT_EQ(p.m_hsuc_ho[0][0], 50);  // persisted: the save keeps it
  EXPECT_EQ(p.m_hdst, 3);            // the estimator learns on as it was
  EXPECT_EQ(p.m_estimator.level, 2);
  // A new base: the confirmed offset (relative to the old one) is gone.
  p.m_hbase[0] += 64;
  MonitorMagneticVector(&p, QXMD_MAG_OK, 1, 10);
  EXPECT_EQ(p.m_monitor.hasConfirmed, 0);
}

/* ---- The kept reference: "<settings file>.monitor" ---- */

class MonitorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/qxmd_monitor_file_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    m_settings = m_dir + "/qxmd_set.txt";
    InitQX7406PRMSDefaults(&m_p);
  }
  void TearDown() override {
    remove((m_settings + ".monitor").c_str());
    rmdir(m_dir.c_str());
  }
  void Write(const char* text) {
    FILE* f = fopen((m_settings + ".monitor").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
  }
  std::string m_dir, m_settings;
  QX7406PRMS m_p;
};

TEST_F(MonitorFile, SavedReferenceLoadsBackOwnerOnly) {
  m_p.m_monitorKept.magnitude = 690;
  m_p.m_monitorKept.dipSin = -1500;
  ASSERT_EQ(SaveMonitorFile(&m_p, m_settings.c_str()), 1);
  // The file's format, pinned as it stands on the disk.
  EXPECT_EQ(qxmd_test::ReadFile(m_settings + ".monitor"),
            "MON_MAGNITUDE = 690\nMON_DIP_SIN = -1500\n");
  struct stat st;
  ASSERT_EQ(stat((m_settings + ".monitor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  InitQX7406PRMSDefaults(&m_p);
  ASSERT_EQ(LoadMonitorFile(&m_p, m_settings.c_str()), 1);
  EXPECT_EQ(m_p.m_monitorKept.magnitude, 690);
  EXPECT_EQ(m_p.m_monitorKept.dipSin, -1500);
  // Nothing learned and nothing kept: nothing written, not a failure.
  remove((m_settings + ".monitor").c_str());
  InitQX7406PRMSDefaults(&m_p);
  EXPECT_EQ(SaveMonitorFile(&m_p, m_settings.c_str()), 1);
  EXPECT_NE(access((m_settings + ".monitor").c_str(), F_OK), 0);
}

TEST_F(MonitorFile, MissingOrBadFileMeansNoState) {
  const char* const bad[] = {
      "",
      "MON_MAGNITUDE = 690\n",
      "MON_MAGNITUDE = 0\nMON_DIP_SIN = 0\n",
      "MON_MAGNITUDE = 690\nMON_DIP_SIN = 2049\n",
      "MON_DIP_SIN = 0\nMON_MAGNITUDE = 690\n",
      "HSUC_HDST_FORM0 = 3\n",
  };
  EXPECT_EQ(LoadMonitorFile(&m_p, m_settings.c_str()), 0);  // missing
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Write(text);
    m_p.m_monitorKept.magnitude = 5;
    EXPECT_EQ(LoadMonitorFile(&m_p, m_settings.c_str()), 0);
    EXPECT_EQ(m_p.m_monitorKept.magnitude, 0);
  }
  // A folder in its place is no file either.
  remove((m_settings + ".monitor").c_str());
  ASSERT_EQ(mkdir((m_settings + ".monitor").c_str(), 0700), 0);
  EXPECT_EQ(LoadMonitorFile(&m_p, m_settings.c_str()), 0);
  rmdir((m_settings + ".monitor").c_str());
}

TEST_F(MonitorFile, FailedSaveLeavesTheOldFile) {
  Write("MON_MAGNITUDE = 690\nMON_DIP_SIN = 10\n");
  m_p.m_monitorKept.magnitude = 700;
  // A folder that does not exist: the save fails, nothing else changes.
  const std::string missing = m_dir + "/none/qxmd_set.txt";
  EXPECT_EQ(SaveMonitorFile(&m_p, missing.c_str()), 0);
  EXPECT_EQ(qxmd_test::ReadFile(m_settings + ".monitor"),
            "MON_MAGNITUDE = 690\nMON_DIP_SIN = 10\n");
}

/* ---- A daemon run with the monitor on ---- */

using looptest::MS;
using looptest::S;

constexpr int64_t kChangeNs = 14 * S;  // the hard-iron offset moves
// Closed while lowered, before the lowered time adds up to a re-open (about
// 17.5 s), which would drop the references the run learned.
constexpr int64_t kCloseNs = 17 * S + 1300 * 1000;
constexpr int64_t kEndNs = 18 * S;

std::vector<long> Csv(const std::string& line) {
  std::vector<long> v;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, ',')) v.push_back(std::stol(item));
  return v;
}

class MonitorRun : public qxmd_main_test::MainTest {
 protected:
  void TearDown() override {
    unsetenv("QXMD_FIELD_MONITOR");
    unsetenv(QXMD_RECORD_VARIABLE);
    remove(Record().c_str());
    MainTest::TearDown();
  }
  std::string Record() const { return m_dir + "/record.txt"; }
  LogCapture m_log;
};

TEST_F(MonitorRun, LowersAfterAHardIronChangeAndTheReplayAgrees) {
  VD_Reset();
  VD_SetLayout(1);
  VD_SetOutbit(1);
  static const turning_world::Change change = {kChangeNs};
  VD_SetFieldSource(turning_world::Field, (void*)&change);
  VD_SetAccSource(turning_world::Gravity, nullptr);
  VD_SetDelays(0, 10 * MS, 20 * MS);
  VD_AtOpen(0);
  VD_AtClose(kCloseNs);
  VD_SetTimeLimit(kEndNs);
  setenv("QXMD_FIELD_MONITOR", "1", 1);
  setenv(QXMD_RECORD_VARIABLE, Record().c_str(), 1);
  Run({});

  // The daemon's magnetic reports: accuracy 3 before the change, lowered to
  // 1 within 0.3 s after it.
  int64_t first3 = -1, lowered = -1;
  for (const VD_YprEntry& report : VD_Ypr()) {
    const int level = report.m_values[8];
    if (level == 3 && first3 < 0) first3 = report.m_timeNs;
    if (first3 >= 0 && level < 3 && lowered < 0) lowered = report.m_timeNs;
  }
  ASSERT_GE(first3, 0) << "the stream must calibrate to be a test";
  EXPECT_LT(first3, kChangeNs - 2 * S);
  // The kept reference beside the settings file, owner-only.
  struct stat st;
  ASSERT_EQ(stat((m_dir + "/qxmd_set.txt.monitor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  remove((m_dir + "/qxmd_set.txt.monitor").c_str());
  EXPECT_GE(lowered, kChangeNs);
  EXPECT_LE(lowered, kChangeNs + 300 * MS);

  // The replay with --monitor: every report's accuracy is that of the row
  // of the block read last before it.
  const std::string recording = qxmd_test::ReadFile(Record());
  FILE* in = fmemopen((void*)recording.data(), recording.size(), "r");
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  char name[] = "qxmd-replay", flag[] = "--monitor";
  char* argv[] = {name, flag, nullptr};
  ASSERT_EQ(ReplayMain(2, argv, in, out, err), QXMD_REPLAY_OK);
  fclose(in);
  fclose(err);
  rewind(out);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  fclose(out);
  const std::vector<std::string> rows = qxmd_test::SplitLines(text);

  const std::vector<VD_TraceEntry> data =
      looptest::Requests(VD_Trace(), MAG_IOC_GET_DATA);
  ASSERT_EQ(rows.size(), data.size() + 1);
  int compared = 0, loweredRows = 0;
  for (const VD_YprEntry& report : VD_Ypr()) {
    size_t k = 0;
    while (k < data.size() && data[k].m_timeNs <= report.m_timeNs) ++k;
    if (k == 0) continue;
    const std::vector<long> row = Csv(rows[k]);
    ASSERT_EQ(row.size(), 31u);
    EXPECT_EQ(row[5], report.m_values[8]) << "accuracy, row " << k;
    if (row[27] == 3 && row[28] == QXSC_MON_LOWERED_STATE) ++loweredRows;
    ++compared;
  }
  EXPECT_GT(compared, 1000);
  EXPECT_GT(loweredRows, 10);
}

}  // namespace
