/*
 * The daemon's field-consistency monitor in the simulator: the committed
 * scenarios "attached" (a small magnet attached and removed while the phone
 * is moved), "magnetcase" (a permanent magnet after a start from the saved
 * calibration) and "magnet" run with and without it.
 *
 * The measure: time at reported accuracy 3 while the learned offset is more
 * than 6 uT from the truth, at the resolution of the simulator's state
 * readings (once per simulated second): each second that opens and closes
 * with the offset wrong counts with the share of its magnetic reports at
 * accuracy 3 (a second in which the offset or the truth changed is left
 * out, so the figure can be short by up to a second per change).
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/vdriver/vdriver.h"

namespace {

constexpr double kWrongUt = 6.0;

struct MonitorFigures {
  double wrongAt3S = 0;     // [s]
  double firstDropS = -1;   // first report below 3 after the first 3 [s]
  int drops = 0;            // falls from 3 after the first 3
  double rightAgainS = -1;  // end of the first second after fromS at 3 with
                            // the offset within 3 uT [s]; -1: never
};

MonitorFigures RunScenario(const char* name, bool monitor, double fromS = 1e9) {
  char pattern[] = "/tmp/qxmd-sim-monitor-XXXXXX";
  const char* dir = mkdtemp(pattern);
  EXPECT_NE(dir, nullptr);
  SimScenario sc;
  std::string error;
  EXPECT_TRUE(SimLoadScenario(SimScenarioPath(name), &sc, &error)) << error;
  SimOptions opt;
  opt.m_fast = true;
  opt.m_settingsDir = std::string(dir != nullptr ? dir : "/tmp") + "/s";
  opt.m_monitor = monitor;
  SimResult r;
  EXPECT_TRUE(SimRun(sc, opt, &r, &error)) << error;
  if (dir != nullptr) {
    const std::string cmd = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  MonitorFigures f;
  bool seen3 = false;
  int previous = -1;
  for (const SimReport& rep : r.m_reports) {
    if ((rep.m_flags & 0x0002) == 0) continue;
    if (rep.m_level == 3) seen3 = true;
    if (seen3 && previous == 3 && rep.m_level < 3) {
      ++f.drops;
      if (f.firstDropS < 0) f.firstDropS = rep.m_timeNs / 1e9;
    }
    previous = rep.m_level;
  }
  size_t k = 0;
  for (size_t s = 1; s < r.m_seconds.size(); ++s) {
    const SimSecond& end = r.m_seconds[s];
    int at3 = 0, all = 0;
    for (; k < r.m_reports.size() && r.m_reports[k].m_timeNs <= end.m_timeNs;
         ++k) {
      const SimReport& rep = r.m_reports[k];
      if ((rep.m_flags & 0x0002) == 0) continue;
      ++all;
      if (rep.m_level == 3) ++at3;
    }
    const SimSecond& start = r.m_seconds[s - 1];
    if (start.m_record && end.m_record && start.m_errUt > kWrongUt &&
        end.m_errUt > kWrongUt && all > 0)
      f.wrongAt3S += (double)at3 / all;
    if (f.rightAgainS < 0 && end.m_timeNs / 1e9 > fromS && end.m_record &&
        end.m_errUt <= 3.0 && all > 0 && at3 == all)
      f.rightAgainS = end.m_timeNs / 1e9;
  }
  printf(
      "%-10s monitor %-3s: %5.2f s at accuracy 3 with the offset > 6 uT "
      "wrong, %d drops, first at %.2f s\n",
      name, monitor ? "on" : "off", f.wrongAt3S, f.drops, f.firstDropS);
  return f;
}

TEST(SimMonitor, AttachedMagnetLowersTheAccuracyWithinAFifthOfASecond) {
  const MonitorFigures off = RunScenario("attached", false);
  const MonitorFigures on = RunScenario("attached", true);
  // Without the monitor the accuracy stays 3 while the offset is wrong for
  // seconds after the attachment (at 20 s) and the removal (at 36 s).
  EXPECT_NEAR(off.wrongAt3S, 17.0, 0.5);
  EXPECT_EQ(off.drops, 0);
  // With it, two drops (attachment and removal), each 0.1 s after the
  // change (a gross disagreement counts four times): 0.2 s in all.
  EXPECT_NEAR(on.wrongAt3S, 0.2, 0.05);
  EXPECT_EQ(on.drops, 2);
  EXPECT_GE(on.firstDropS, 20.0);
  EXPECT_LE(on.firstDropS, 20.5);
}

TEST(SimMonitor, PermanentMagnetAfterASavedStartIsLearnedWithinThirtySeconds) {
  // The magnet case at 20 s, waved from 22 s: without the monitor the
  // saved offset stays in use at accuracy 3 until the waving has taught the
  // estimator the new one (7 s wrong); with it the accuracy drops at once
  // and the correct offset (within 3 uT) is back at accuracy 3 within 30 s
  // of the waving start.
  const MonitorFigures off = RunScenario("magnetcase", false, 22.0);
  const MonitorFigures on = RunScenario("magnetcase", true, 22.0);
  printf(
      "magnetcase: right again at accuracy 3 at %.0f s (off) and %.0f s "
      "(on)\n",
      off.rightAgainS, on.rightAgainS);
  EXPECT_GT(off.wrongAt3S, 5.0);
  EXPECT_GT(on.rightAgainS, 22.0);
  EXPECT_LE(on.rightAgainS, 52.0);
  EXPECT_LE(on.wrongAt3S, 1.0);
}

TEST(SimMonitor, MagnetScenarioKeepsItsFieldChangeBehaviour) {
  // The large magnet trips the field-change check (accuracy 0 at 16 s) with
  // or without the monitor; the monitor adds no drop of its own.
  const MonitorFigures off = RunScenario("magnet", false);
  const MonitorFigures on = RunScenario("magnet", true);
  EXPECT_EQ(off.drops, on.drops);
  EXPECT_EQ(off.firstDropS, on.firstDropS);
  EXPECT_LE(on.wrongAt3S, off.wrongAt3S);
}

}  // namespace
