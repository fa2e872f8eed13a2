// The measurement loop run against the virtual driver in simulated time,
// judged from the driver's request trace: the schedule for the driver's
// intervals, clock steps, delay changes, failures of every device step, the
// hooks and the logging of the magnetic step's results.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "daemon/qxmd_form.h"
#include "daemon/qxmd_pipeline.h"
#include "tests/daemon/test_loop_trace.h"

namespace looptest {
namespace {

// ---- Schedule for the driver's intervals ----

struct ScheduleCase {
  const char* name;
  int64_t d0, d1, d2;       // driver delays [ns]
  int64_t measureInterval;  // table interval [ns], -1: no measurements
  int64_t magReport;        // period of reports with 0x0002 [ns], -1: none
  int64_t orientation;      // period of reports with 0x0004 and of
                            // accelerometer reads [ns], -1: none
};

class ScheduleTest : public LoopFixture,
                     public ::testing::WithParamInterface<ScheduleCase> {};

constexpr int64_t RUN_END = 2200 * MS;

TEST_P(ScheduleTest, FollowsTheIntervals) {
  const ScheduleCase& c = GetParam();
  VD_SetDelays(c.d0, c.d1, c.d2);
  StopAt(RUN_END);
  const std::vector<VD_TraceEntry> trace = Run();
  const std::vector<VD_YprEntry> ypr = VD_Ypr();

  // Measurements: the first at once, then on the table's interval (a timer
  // may be taken up to 3 ms early when the loop is awake anyway).
  const std::vector<int64_t> starts =
      Times(ModeRequests(trace, MODE_SINGLE_16));
  const std::vector<int64_t> reads = Times(Requests(trace, MAG_IOC_GET_DATA));
  if (c.measureInterval < 0) {
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(reads.empty());
  } else {
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts[0], 0);
    ExpectSpacing("measurement", starts, c.measureInterval - DUE_MARGIN,
                  c.measureInterval);
    EXPECT_GE((int64_t)starts.size(), RUN_END / c.measureInterval);
    // Start, read, start, read ...: a block is read no earlier than 10 ms
    // after its command, the next measurement starts no earlier than that
    // read.
    ASSERT_TRUE(reads.size() == starts.size() ||
                reads.size() + 1 == starts.size());
    for (size_t i = 0; i < reads.size(); ++i) {
      EXPECT_GE(reads[i] - starts[i], 10 * MS) << "read " << i;
      if (i + 1 < starts.size()) {
        EXPECT_GE(starts[i + 1], reads[i]) << i;
      }
    }
  }

  // Reports: one full interval after the change, then on the interval.
  for (const VD_YprEntry& e : ypr) {
    const int32_t flags = e.m_values[0];
    EXPECT_TRUE(flags == 2 || flags == 4 || flags == 6) << flags;
  }
  const std::vector<int64_t> mag = ReportTimes(ypr, QXMD_EVENT_MAG_REPORT);
  const std::vector<int64_t> ori = ReportTimes(ypr, QXMD_EVENT_ORIENTATION);
  const std::vector<int64_t> acc = Times(Requests(trace, ACC_IOC_READ));
  if (c.magReport < 0) {
    EXPECT_TRUE(mag.empty());
  } else {
    ASSERT_FALSE(mag.empty());
    EXPECT_GE(mag[0], c.magReport - DUE_MARGIN);
    EXPECT_LE(mag[0], c.magReport);
    ExpectSpacing("magnetic report", mag, c.magReport - DUE_MARGIN,
                  c.magReport);
  }
  if (c.orientation < 0) {
    EXPECT_TRUE(ori.empty());
    EXPECT_TRUE(acc.empty());
  } else {
    ASSERT_FALSE(ori.empty());
    ASSERT_FALSE(acc.empty());
    EXPECT_GE(ori[0], c.orientation - DUE_MARGIN);
    EXPECT_LE(ori[0], c.orientation);
    ExpectSpacing("orientation report", ori, c.orientation - DUE_MARGIN,
                  c.orientation);
    EXPECT_EQ(acc[0], 0) << "first accelerometer read in the first pass";
    ExpectSpacing("accelerometer read", acc, c.orientation - DUE_MARGIN,
                  c.orientation);
    // Where both are due in one pass, the read comes before the report.
    for (int64_t t : ori) {
      bool readFirst = false;
      for (const VD_TraceEntry& e : trace) {
        if (e.m_timeNs != t || e.m_call != VD_CALL_IOCTL) continue;
        if (e.m_request == ACC_IOC_READ) readFirst = true;
        if (e.m_request == MAG_IOC_SET_YPR) break;
      }
      EXPECT_TRUE(readFirst) << "orientation report at " << t;
    }
  }

  // The delays are re-read every half second, sleeps never exceed that.
  const std::vector<int64_t> refresh =
      Times(Requests(trace, MAG_IOC_GET_DELAY));
  ASSERT_GE(refresh.size(), 2u);
  EXPECT_EQ(refresh[0], 0);
  EXPECT_EQ(refresh[1], 0) << "the refresh timer is due in the first pass";
  std::vector<int64_t> periodic(refresh.begin() + 1, refresh.end());
  ExpectSpacing("refresh", periodic, 500 * MS - DUE_MARGIN, 500 * MS);
  for (const VD_TraceEntry& e : Calls(trace, VD_CALL_NANOSLEEP)) {
    EXPECT_GT(e.m_value, 0);
    EXPECT_LE(e.m_value, 500 * MS);
  }
  ExpectEndsWithPowerDown(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, ScheduleTest,
    ::testing::Values(
        ScheduleCase{"NothingRequested", 123 * MS, -1, -1, -1, -1, -1},
        ScheduleCase{"Mag5ms", 0, 5 * MS, -1, 10 * MS, 10 * MS, -1},
        ScheduleCase{"Mag0", 0, 0, -1, 10 * MS, 10 * MS, -1},
        ScheduleCase{"Mag60ms", 0, 60 * MS, -1, 62500000, 60 * MS, -1},
        ScheduleCase{"Mag200ms", 0, 200 * MS, -1, 125 * MS, 200 * MS, -1},
        ScheduleCase{"Orientation200ms", 0, -1, 200 * MS, -1, -1, 200 * MS},
        ScheduleCase{"Mag10Orientation20", 0, 10 * MS, 20 * MS, 10 * MS,
                     10 * MS, 20 * MS},
        ScheduleCase{"Mag60Orientation200", 0, 60 * MS, 200 * MS, 62500000,
                     60 * MS, 200 * MS},
        // Orientation wake-ups fall 8 ms after some measurement starts: the
        // block must still wait for its full 10 ms.
        ScheduleCase{"Mag16Orientation20", 0, 16 * MS, 20 * MS, 16666667,
                     16 * MS, 20 * MS}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing requested the loop only wakes every half second to re-read
// the delays.
TEST_F(LoopFixture, NothingRequestedSleepsHalfSeconds) {
  VD_SetDelays(5, -1, -1);
  StopAt(2100 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  const std::vector<VD_TraceEntry> sleeps = Calls(trace, VD_CALL_NANOSLEEP);
  ASSERT_EQ(sleeps.size(), 5u);  // 0-500-1000-1500-2000-2500
  for (const VD_TraceEntry& e : sleeps) EXPECT_EQ(e.m_value, 500 * MS);
  EXPECT_TRUE(VD_Ypr().empty());
  EXPECT_TRUE(Requests(trace, ACC_IOC_READ).empty());
  EXPECT_TRUE(Requests(trace, MAG_IOC_GET_DATA).empty());
}

// A measurement whose timer has 3 ms or less left when the loop wakes for a
// report is started in that pass: at 60 ms reports and the 62.5 ms table
// interval, every measurement is started together with a report.
TEST_F(LoopFixture, MeasurementJoinsAReportDueWithinTheMargin) {
  VD_SetDelays(0, 60 * MS, -1);
  StopAt(2200 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  const std::vector<int64_t> starts =
      Times(ModeRequests(trace, MODE_SINGLE_16));
  const std::vector<int64_t> mag = ReportTimes(VD_Ypr(), QXMD_EVENT_MAG_REPORT);
  ASSERT_GE(starts.size(), 30u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_EQ(starts[i], mag[i - 1]) << "measurement " << i;
  }
}

// In a pass in which everything is due, the actions come in one order: the
// block is read (and run through the magnetic step), the accelerometer is
// read, the orientation is computed and reported, and the delays are re-read
// last. At 10 ms magnetic and 20 ms orientation intervals such passes come
// every half second, when the refresh joins a block read and both reports.
TEST_F(LoopFixture, ActionsOfOnePassInOrder) {
  VD_SetDelays(0, 10 * MS, 20 * MS);
  StopAt(1100 * MS);
  const std::vector<VD_TraceEntry> trace = Run();

  const uint32_t order[] = {MAG_IOC_GET_DATA, ACC_IOC_READ, MAG_IOC_SET_YPR,
                            MAG_IOC_GET_DELAY};
  int fullPasses = 0;
  for (const VD_TraceEntry& refresh : Requests(trace, MAG_IOC_GET_DELAY)) {
    std::vector<uint32_t> seen;
    for (const VD_TraceEntry& e : trace) {
      if (e.m_timeNs != refresh.m_timeNs || e.m_call != VD_CALL_IOCTL) continue;
      for (uint32_t r : order) {
        if (e.m_request == r) seen.push_back(r);
      }
    }
    if (seen.size() < 4) continue;  // not every action was due then
    ++fullPasses;
    EXPECT_EQ(seen, std::vector<uint32_t>(order, order + 4))
        << "pass at " << refresh.m_timeNs << " ns";
  }
  EXPECT_GE(fullPasses, 2);
}

// When the accelerometer and the orientation are due in the same pass, the
// orientation is computed from the reading of that pass: the device rolls
// onto its side between two passes, and the next orientation report shows
// the roll already.
TEST_F(LoopFixture, OrientationUsesTheReadingOfItsOwnPass) {
  VD_SetDelays(0, -1, 200 * MS);
  VD_AtCall(
      100 * MS,
      [](int64_t, void*) { VD_SetAcc(0, 1000000, 0); },  // y axis down
      nullptr);
  StopAt(250 * MS);
  Run();
  const std::vector<VD_YprEntry> ypr = VD_Ypr();
  ASSERT_EQ(ypr.size(), 1u);
  EXPECT_EQ(ypr[0].m_timeNs, 200 * MS);
  EXPECT_EQ(ypr[0].m_values[0], QXMD_EVENT_ORIENTATION);
  EXPECT_EQ(ypr[0].m_values[2], 720) << "ay";
  EXPECT_EQ(ypr[0].m_values[11], 5760) << "roll of that same reading";
}

// ---- Decimation: handed to the magnetic step with every block ----

struct DecimationCase {
  const char* name;
  int64_t d1;  // [ns]
  int16_t decimation;
};

class DecimationTest : public LoopFixture,
                       public ::testing::WithParamInterface<DecimationCase> {};

// After the first block of a run the estimator has run once and its
// countdown holds the decimation the loop handed over.
TEST_P(DecimationTest, FirstBlockReloadsCountdown) {
  const DecimationCase& c = GetParam();
  VD_SetDelays(0, c.d1, -1);
  StopAt(15 * MS);  // after the first read at 10 ms, before any second one
  const std::vector<VD_TraceEntry> trace = Run();
  ASSERT_EQ(Requests(trace, MAG_IOC_GET_DATA).size(), 1u);
  EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_ERROR, "GetMagneticVector"));
  EXPECT_EQ(m_prms.m_cntEstimate, c.decimation);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, DecimationTest,
    ::testing::Values(DecimationCase{"Mag0", 0, 10},
                      DecimationCase{"Mag5ms", 5 * MS, 10},
                      DecimationCase{"Mag16ms", 16 * MS, 6},
                      DecimationCase{"Mag20ms", 20 * MS, 5},
                      DecimationCase{"Mag25ms", 25 * MS, 4},
                      DecimationCase{"Mag60ms", 60 * MS, 2},
                      DecimationCase{"Mag200ms", 200 * MS, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Delay changes and refresh failures ----

// A change seen at a refresh restarts everything: a measurement and an
// accelerometer read at once, the first reports one interval later.
TEST_F(LoopFixture, DelayChangeRestartsTimersAtTheRefresh) {
  VD_SetDelays(0, -1, 200 * MS);
  VD_AtDelays(1200 * MS, 0, 60 * MS, 150 * MS);
  StopAt(2200 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  const int64_t change = 1500 * MS;  // the first refresh after 1.2 s

  const std::vector<int64_t> starts =
      Times(ModeRequests(trace, MODE_SINGLE_16));
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0], change);
  ExpectSpacing("measurement after the change", starts, 62500000 - DUE_MARGIN,
                62500000);

  const std::vector<VD_YprEntry> ypr = VD_Ypr();
  const std::vector<int64_t> mag = ReportTimes(ypr, QXMD_EVENT_MAG_REPORT);
  ASSERT_FALSE(mag.empty());
  EXPECT_GE(mag[0], change + 60 * MS - DUE_MARGIN);
  EXPECT_LE(mag[0], change + 60 * MS);
  ExpectSpacing("magnetic report after the change", mag, 60 * MS - DUE_MARGIN,
                60 * MS);

  // The orientation timer restarts too: the old one would be due at 1.6 s.
  std::vector<int64_t> ori;
  for (int64_t t : ReportTimes(ypr, QXMD_EVENT_ORIENTATION)) {
    if (t > change) ori.push_back(t);
  }
  ASSERT_FALSE(ori.empty());
  EXPECT_GE(ori[0], change + 150 * MS - DUE_MARGIN);
  EXPECT_LE(ori[0], change + 150 * MS);
  std::vector<int64_t> acc;
  for (int64_t t : Times(Requests(trace, ACC_IOC_READ))) {
    if (t > 1400 * MS) acc.push_back(t);
  }
  ASSERT_FALSE(acc.empty());
  EXPECT_EQ(acc[0], change);
}

// Unreadable delays at a refresh keep every timer as it was: the schedule
// runs on, and a change the driver would report is not taken up.
TEST_F(LoopFixture, RefreshFailureKeepsTimers) {
  VD_SetDelays(0, 60 * MS, -1);
  VD_FailFrom(VD_CALL_IOCTL, MAG_IOC_GET_DELAY, 3,
              EIO);  // refreshes from 0.5 s
  VD_AtDelays(700 * MS, 0, 200 * MS, 20 * MS);
  StopAt(2200 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  const std::vector<int64_t> mag = ReportTimes(VD_Ypr(), QXMD_EVENT_MAG_REPORT);
  ASSERT_GE(mag.size(), 30u);
  ExpectSpacing("magnetic report", mag, 57 * MS, 60 * MS);
  EXPECT_TRUE(ReportTimes(VD_Ypr(), QXMD_EVENT_ORIENTATION).empty());
  EXPECT_TRUE(Requests(trace, ACC_IOC_READ).empty());
  EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_ERROR, "MeasureSNGLoop"));
  ExpectEndsWithPowerDown(trace);
}

// ---- Clock steps ----

// A clock step backwards counts as no time at all: nothing fires early, the
// schedule is delayed by at most the one sleep in which the step came.
TEST_F(LoopFixture, ClockStepBackwardsCountsAsZero) {
  VD_SetDelays(0, 60 * MS, 200 * MS);
  VD_AtClockStep(1045 * MS, -5 * S);  // inside a sleep
  StopAt(2200 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  const std::vector<VD_YprEntry> ypr = VD_Ypr();
  const std::vector<int64_t> mag = ReportTimes(ypr, QXMD_EVENT_MAG_REPORT);
  const std::vector<int64_t> ori = ReportTimes(ypr, QXMD_EVENT_ORIENTATION);
  ExpectSpacing("magnetic report", mag, 60 * MS - DUE_MARGIN, 120 * MS);
  ExpectSpacing("orientation report", ori, 200 * MS - DUE_MARGIN, 400 * MS);
  ExpectSpacing("measurement", Times(ModeRequests(trace, MODE_SINGLE_16)),
                60 * MS - DUE_MARGIN, 125 * MS);
  int64_t lastMag = mag.empty() ? 0 : mag.back();
  EXPECT_GE(lastMag, 2100 * MS) << "reports go on after the step";
}

// Two clock readings seconds apart: every timer whose time passed expires
// in the one pass that sees the gap (no overflow of the elapsed time).
TEST_F(LoopFixture, ClockJumpForwardExpiresEveryTimerInOnePass) {
  VD_SetDelays(0, 60 * MS, 200 * MS);
  const int64_t jump = 1045 * MS;  // inside the sleep from 1030 to 1080 ms
  VD_AtClockStep(jump, 3 * S);
  StopAt(2200 * MS);
  const std::vector<VD_TraceEntry> trace = Run();

  // The first report after the jump carries both bits, and in that same
  // pass the accelerometer is read and the delays are re-read.
  const std::vector<VD_YprEntry> ypr = VD_Ypr();
  const VD_YprEntry* first = nullptr;
  for (const VD_YprEntry& e : ypr) {
    if (e.m_timeNs > jump) {
      first = &e;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->m_values[0], 6);
  EXPECT_LT(first->m_timeNs, jump + 60 * MS);
  bool accRead = false, refreshed = false;
  for (const VD_TraceEntry& e : trace) {
    if (e.m_timeNs != first->m_timeNs || e.m_call != VD_CALL_IOCTL) continue;
    accRead |= e.m_request == ACC_IOC_READ;
    refreshed |= e.m_request == MAG_IOC_GET_DELAY;
  }
  EXPECT_TRUE(accRead);
  EXPECT_TRUE(refreshed);
  // Afterwards the schedule is regular again.
  std::vector<int64_t> later;
  for (int64_t t : ReportTimes(ypr, QXMD_EVENT_MAG_REPORT)) {
    if (t >= first->m_timeNs) later.push_back(t);
  }
  ExpectSpacing("magnetic report after the jump", later, 60 * MS - DUE_MARGIN,
                60 * MS);
}

// ---- Failures of the device steps ----

int g_slot1Calls = 0;
int RefuseStart() { return -1; }
int AcceptStart() { return 0; }
void CountEnd() { ++g_slot1Calls; }

struct FailureCase {
  const char* name;
  int64_t d1, d2;       // delays [ns]
  VD_Call call;         // the failing call
  uint32_t request;     // ioctl request, else 0
  int nth;              // the n-th such call of the run fails; 0: hook
                        // slot 0 refuses the run instead
  const char* message;  // the report, exactly
  bool loopMessage;     // the report is the loop's own
  bool powerDown;       // the run ends with the power-down request
};

class FailureTest : public LoopFixture,
                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, ReportsAndShutsDown) {
  const FailureCase& c = GetParam();
  static const QXMD_Hooks refusing = {RefuseStart, CountEnd, nullptr};
  static const QXMD_Hooks counting = {AcceptStart, CountEnd, nullptr};
  g_slot1Calls = 0;
  g_hooks = c.nth == 0 ? &refusing : &counting;
  VD_SetDelays(0, c.d1, c.d2);
  if (c.nth > 0) VD_FailNth(c.call, c.request, c.nth, EIO);
  const int64_t stop = 1000 * MS;
  StopAt(stop);
  const std::vector<VD_TraceEntry> trace = Run();

  EXPECT_TRUE(m_log.Contains(QXMD_PRIO_ERROR, c.message))
      << "expected \"" << c.message << "\"";
  if (!c.loopMessage) {
    EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_ERROR, "MeasureSNGLoop"));
  }
  if (!c.powerDown) {
    EXPECT_TRUE(trace.empty()) << "refused before any request";
    EXPECT_EQ(g_slot1Calls, 0);
    return;
  }
  EXPECT_EQ(g_slot1Calls, 1);
  const VD_TraceEntry* last = LastRequest(trace);
  ASSERT_NE(last, nullptr);
  if (std::string(c.message) == "MeasureSNGLoop:1009 Error.") {
    // The refused power-down is the last request, and the run's only mode
    // request; it came after the stop.
    EXPECT_EQ(last->m_request, MAG_IOC_SET_MODE);
    EXPECT_NE(last->m_errno, 0);
    EXPECT_EQ(Requests(trace, MAG_IOC_SET_MODE).size(), 1u);
    EXPECT_GE(last->m_timeNs, stop) << "ended by the stop request";
  } else {
    ExpectEndsWithPowerDown(trace);
    EXPECT_LT(last->m_timeNs, stop) << "ended by the failure";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailureTest,
    ::testing::Values(
        FailureCase{"HookRefuses824", 10 * MS, 20 * MS, VD_CALL_IOCTL, 0, 0,
                    "MeasureSNGLoop:824 Error.", true, false},
        FailureCase{"FirstDelays832", 10 * MS, 20 * MS, VD_CALL_IOCTL,
                    MAG_IOC_GET_DELAY, 1, "MeasureSNGLoop:832 Error.", true,
                    true},
        FailureCase{"ChipReset453", 10 * MS, 20 * MS, VD_CALL_IOCTL,
                    MAG_IOC_RESET, 1, "InitQX7406_Measure:453 Error.", false,
                    true},
        FailureCase{"FirstClock843", 10 * MS, 20 * MS, VD_CALL_CLOCK_GETTIME, 0,
                    1, "MeasureSNGLoop:843 Error.", true, true},
        FailureCase{"PassClock856", 10 * MS, 20 * MS, VD_CALL_CLOCK_GETTIME, 0,
                    2, "MeasureSNGLoop:856 Error.", true, true},
        FailureCase{"LaterPassClock856", 10 * MS, 20 * MS,
                    VD_CALL_CLOCK_GETTIME, 0, 40, "MeasureSNGLoop:856 Error.",
                    true, true},
        FailureCase{"StartMeasurement921", 10 * MS, 20 * MS, VD_CALL_IOCTL,
                    MAG_IOC_SET_MODE, 1, "MeasureSNGLoop:921 Error.", true,
                    true},
        FailureCase{"LaterStartMeasurement921", 10 * MS, 20 * MS, VD_CALL_IOCTL,
                    MAG_IOC_SET_MODE, 5, "MeasureSNGLoop:921 Error.", true,
                    true},
        FailureCase{"ReadBlock933", 10 * MS, 20 * MS, VD_CALL_IOCTL,
                    MAG_IOC_GET_DATA, 1, "MeasureSNGLoop:933 Error.", true,
                    true},
        FailureCase{"ReadAcc976", 10 * MS, 20 * MS, VD_CALL_IOCTL, ACC_IOC_READ,
                    1, "MeasureSNGLoop:976 Error.", true, true},
        FailureCase{"StartAcc976", -1, 20 * MS, VD_CALL_IOCTL, ACC_IOC_START, 1,
                    "MeasureSNGLoop:976 Error.", true, true},
        // No measurements: the first SET_MODE is the power-down itself.
        FailureCase{"PowerDown1009", -1, 20 * MS, VD_CALL_IOCTL,
                    MAG_IOC_SET_MODE, 1, "MeasureSNGLoop:1009 Error.", true,
                    true}),
    [](const auto& info) { return std::string(info.param.name); });

// In console mode the loop's reports go to standard error instead.
TEST_F(LoopFixture, ConsoleModeReportsOnStandardError) {
  g_consoleMode = 1;
  VD_SetDelays(0, 10 * MS, -1);
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_DATA, 3, EIO);
  StopAt(1000 * MS);
  ::testing::internal::CaptureStderr();
  const std::vector<VD_TraceEntry> trace = Run();
  const std::string err = ::testing::internal::GetCapturedStderr();
  g_consoleMode = 0;
  EXPECT_NE(err.find("MeasureSNGLoop:933 Error.\n"), std::string::npos) << err;
  EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_ERROR, "MeasureSNGLoop"));
  EXPECT_TRUE(VD_Ypr().empty()) << "no reports to the driver in console mode";
  ExpectEndsWithPowerDown(trace);
}

// ---- Hooks ----

// Slot 1 runs once, after the power-down request.
size_t g_requestsAtEnd = 0;
bool g_powerDownBeforeEnd = false;
void RecordEnd() {
  const std::vector<VD_TraceEntry> trace = VD_Trace();
  g_requestsAtEnd = trace.size();
  const VD_TraceEntry* last = LastRequest(trace);
  g_powerDownBeforeEnd = last != nullptr &&
                         last->m_request == MAG_IOC_SET_MODE &&
                         !last->m_in.empty() && last->m_in[0] == 0;
}

TEST_F(LoopFixture, EndHookRunsAfterPowerDown) {
  static const QXMD_Hooks hooks = {nullptr, RecordEnd, nullptr};
  g_hooks = &hooks;
  g_powerDownBeforeEnd = false;
  VD_SetDelays(0, 10 * MS, 20 * MS);
  StopAt(100 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  EXPECT_TRUE(g_powerDownBeforeEnd);
  EXPECT_EQ(g_requestsAtEnd, trace.size()) << "nothing after the end hook";
}

// Slot 2 is the form source of the magnetic step: a form change it reports
// reaches the record with the next block, and its result 1 is not logged.
int16_t g_form = 0;
int16_t HookForm() { return g_form; }

TEST_F(LoopFixture, FormHookFeedsTheMagneticStep) {
  static const QXMD_Hooks hooks = {nullptr, nullptr, HookForm};
  g_hooks = &hooks;
  g_form = 0;
  VD_SetDelays(0, 10 * MS, -1);
  VD_AtCall(
      5 * MS, [](int64_t, void*) { g_form = 1; }, nullptr);
  StopAt(15 * MS);  // one block, read at 10 ms
  const std::vector<VD_TraceEntry> trace = Run();
  ASSERT_EQ(Requests(trace, MAG_IOC_GET_DATA).size(), 1u);
  EXPECT_EQ(m_prms.m_form, 1);
  EXPECT_EQ(m_prms.m_cntSuspend, QXMD_FORM_SUSPEND);
  EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_ERROR, "GetMagneticVector"));
}

// ---- Results of the magnetic step ----

struct MagResultCase {
  const char* name;
  uint8_t st2Extra;  // status bits the chip adds to ST2
  int consoleMode;
  const char* message;
};

class MagResultTest : public LoopFixture,
                      public ::testing::WithParamInterface<MagResultCase> {};

// Results other than 0 and 1 are logged to the Android log in both modes,
// every time, and the loop carries on.
TEST_P(MagResultTest, LoggedAndIgnored) {
  const MagResultCase& c = GetParam();
  g_consoleMode = c.consoleMode;
  VD_SetMeasureStatus(0, c.st2Extra);
  VD_SetDelays(0, 10 * MS, -1);
  StopAt(55 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  g_consoleMode = 0;
  const size_t reads = Requests(trace, MAG_IOC_GET_DATA).size();
  EXPECT_EQ(reads, 5u) << "the loop goes on after every result";
  EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, c.message), (int)reads);
  ExpectEndsWithPowerDown(trace);
}

INSTANTIATE_TEST_SUITE_P(
    Results, MagResultTest,
    ::testing::Values(MagResultCase{"DataError", 0x04, 0,
                                    "GetMagneticVector has failed (0x0002).\n"},
                      MagResultCase{"SensorOverflow", 0x08, 0,
                                    "GetMagneticVector has failed (0x0004).\n"},
                      MagResultCase{
                          "DataErrorConsole", 0x04, 1,
                          "GetMagneticVector has failed (0x0002).\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Figures: wake-ups and requests per simulated second ----

// At a 10 ms magnetic and 20 ms orientation interval the intervals need at
// least 100 wake-ups a second (one measurement every 10 ms, whose read
// coincides with the next start) and 352 requests a second (100 starts,
// 100 reads, 100 reports, 50 accelerometer reads, 2 delay reads). The loop
// needs no more than that.
TEST_F(LoopFixture, WakeUpsAndRequestsPerSecond) {
  VD_SetDelays(0, 10 * MS, 20 * MS);
  const int64_t seconds = 10;
  StopAt(seconds * S - 5 * MS);
  const std::vector<VD_TraceEntry> trace = Run();
  const double sleeps =
      (double)Calls(trace, VD_CALL_NANOSLEEP).size() / seconds;
  const double requests = (double)Calls(trace, VD_CALL_IOCTL).size() / seconds;
  const double clocks =
      (double)Calls(trace, VD_CALL_CLOCK_GETTIME).size() / seconds;
  const double timers =
      (double)Calls(trace, VD_CALL_TIMER_SETTIME).size() / seconds;
  printf(
      "[ figures  ] 10 ms magnetic, 20 ms orientation, per simulated "
      "second: %.1f wake-ups (minimum 100), %.1f requests (minimum 352), "
      "%.1f clock readings, %.1f idle-timer armings\n",
      sleeps, requests, clocks, timers);
  EXPECT_LE(sleeps, 100.0 + 1.0);
  EXPECT_LE(requests, 352.0 + 1.0);
  EXPECT_GE(Requests(trace, MAG_IOC_GET_DATA).size(), (size_t)(99 * seconds));
}

}  // namespace
}  // namespace looptest
