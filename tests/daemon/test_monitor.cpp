// The daemon's switch of the field-consistency monitor, and that nothing of
// it runs while it is off.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "compass/qxsc_monitor.h"
#include "daemon/qx7406prms.h"
#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_pipeline.h"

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

INSTANTIATE_TEST_SUITE_P(
    Values, MonitorSwitch,
    ::testing::Values(SwitchCase{"unset", nullptr, 0},
                      SwitchCase{"one", "1", 1}, SwitchCase{"zero", "0", 0},
                      SwitchCase{"empty", "", 0},
                      SwitchCase{"eleven", "11", 0},
                      SwitchCase{"one_space", "1 ", 0},
                      SwitchCase{"yes", "yes", 0}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) {
      return std::string(info.param.name);
    });

// A record at accuracy 3 with an offset accepted in this run.
void Calibrated(QX7406PRMS* p) {
  InitQX7406PRMSDefaults(p);
  PrepareMeasure(p, 0);
  p->m_hdst = 3;
  p->m_ho[0] = 100;
  p->m_estimator.acceptRadius = 800;
  p->m_hvec[0] = 400;  // 400 of 800: the magnitude disagrees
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

}  // namespace
