// The loop's clock arithmetic and timers on their own: elapsed time between
// two stamps, the expiry rule of a timer and the magnetometer interval
// table.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <cmath>
#include <string>

#include "daemon/qxmd_loop.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "tests/fixtures/open_devices.h"

namespace {

// Each suite hands literal before-values to one of the loop's timing functions and compares the
// result and every in/out value with the row's after-values, so a value that must stay untouched
// is checked as strictly as one that must change. The loop itself does not run here. ElapsedNs,
// TickTimer and SelectMagInterval work on their arguments alone, while UpdateIntervals also reads
// the delays set in the virtual driver. The last two suites belong together: the interval and
// decimation that SelectMagInterval picks for a delay reappear in the measurement timer that
// UpdateIntervals sets up, for example 60 ms giving 62.5 ms and 2.
constexpr int64_t MS = 1000000;    // [ns]
// 64 bits wide because products such as 3 * S, which is 3000000000, do not fit a 32-bit int.
constexpr int64_t S = 1000000000;  // [ns]

// The stamps stand in the argument order of ElapsedNs. "later" names the position and not the
// value: the three Backwards rows give it the smaller stamp and expect 0, since a negative
// difference would wrap to a huge unsigned number.
struct ElapsedCase {
  // Becomes the suffix of the test's name, so within one table it must be unique and made of
  // letters, digits and underscores only. The same holds for the other case types.
  const char* name;
  struct timespec later;
  struct timespec earlier;
  uint64_t expected;  // [ns]
};

class ElapsedNsTest : public ::testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedNsTest, Difference) {
  const ElapsedCase& c = GetParam();
  EXPECT_EQ(ElapsedNs(&c.later, &c.earlier), c.expected);
}

// BorrowsOneSecond has 1 s between the second fields and -800 ms between the nanosecond fields,
// which add up to 200 ms. SecondsBackwards has the larger nanosecond field in the first stamp, yet
// the whole difference is -1 ns, so the clamp to 0 has to judge the total and not one field.
// ThirtyYears expects 946080000000000001 ns, whose final 1 would be lost if the sum went through a
// double.
INSTANTIATE_TEST_SUITE_P(
    Stamps, ElapsedNsTest,
    ::testing::Values(
        ElapsedCase{"Same", {7, 250}, {7, 250}, 0},
        ElapsedCase{"WithinSecond", {7, 30 * MS}, {7, 20 * MS}, 10 * MS},
        ElapsedCase{"BorrowsOneSecond", {2, 100 * MS}, {1, 900 * MS}, 200 * MS},
        ElapsedCase{"NanosecondsBackwards", {5, 400}, {5, 500}, 0},
        ElapsedCase{"SecondsBackwards", {4, 999999999}, {5, 0}, 0},
        ElapsedCase{"BackwardsAfterBorrow", {5, 0}, {5, 1}, 0},
        // More than 2^32 ns and more than 2^31 ns: no 32-bit overflow.
        ElapsedCase{"SecondsApart", {3, 5}, {0, 0}, 3 * (uint64_t)S + 5},
        ElapsedCase{
            "ThreeSecondsWithBorrow", {13, 0}, {10, 1}, 3 * (uint64_t)S - 1},
        ElapsedCase{"ThirtyYears",
                    {946080000, 1},
                    {0, 0},
                    946080000ull * 1000000000ull + 1}),
    [](const auto& info) { return std::string(info.param.name); });

// One call of TickTimer. The nearest value is a running minimum: a timer still counting may lower
// it but does not raise it, and an expired or disabled timer leaves it alone. DueAtThreeMs shows
// this, as the restarted timer has 100 ms remaining while the nearest value stays at 1 s.
struct TickCase {
  const char* name;
  // Written as {interval, remaining}, both in nanoseconds. A negative interval marks a disabled
  // timer, whose remaining time is then not counted down.
  IntervalTimer before;
  uint64_t elapsed;       // [ns]
  int64_t nearestBefore;  // [ns]
  // 1 when the timer is due in this call, 0 when it is still counting or disabled.
  int16_t expired;
  IntervalTimer after;
  int64_t nearestAfter;  // [ns]
};

class TickTimerTest : public ::testing::TestWithParam<TickCase> {};

// The timer and the nearest value are copied first because TickTimer writes to both through
// pointers and the parameter is const.
TEST_P(TickTimerTest, Expiry) {
  const TickCase& c = GetParam();
  IntervalTimer t = c.before;
  int64_t nearest = c.nearestBefore;
  EXPECT_EQ(TickTimer(&t, c.elapsed, &nearest), c.expired);
  EXPECT_EQ(t.interval, c.after.interval);
  EXPECT_EQ(t.remaining, c.after.remaining);
  EXPECT_EQ(nearest, c.nearestAfter);
}

// A timer is due once remaining minus elapsed is at most 3 ms: 13 ms less 10 ms expires and
// restarts at the full 100 ms, while one nanosecond more keeps counting with 3 ms + 1 left. The
// UINT64_MAX rows guard the comparison of unsigned elapsed time with signed remaining time.
// Converted to int64_t that value is -1, so a plain signed subtraction would lengthen the 100 ms
// instead of expiring the timer, and would overflow for INT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Timers, TickTimerTest,
    ::testing::Values(
        TickCase{
            "DisabledUnchanged", {-1, 5 * MS}, 100 * MS, S, 0, {-1, 5 * MS}, S},
        TickCase{"CountsDown",
                 {100 * MS, 100 * MS},
                 10 * MS,
                 S,
                 0,
                 {100 * MS, 90 * MS},
                 90 * MS},
        TickCase{"NearestOnlyLowered",
                 {100 * MS, 100 * MS},
                 10 * MS,
                 50 * MS,
                 0,
                 {100 * MS, 90 * MS},
                 50 * MS},
        TickCase{"DueAtThreeMs",
                 {100 * MS, 13 * MS},
                 10 * MS,
                 S,
                 1,
                 {100 * MS, 100 * MS},
                 S},
        TickCase{"NotDueJustAboveThreeMs",
                 {100 * MS, 13 * MS + 1},
                 10 * MS,
                 S,
                 0,
                 {100 * MS, 3 * MS + 1},
                 3 * MS + 1},
        TickCase{
            "ImmediateAtZero", {200 * MS, 0}, 0, S, 1, {200 * MS, 200 * MS}, S},
        // Lateness is not carried over: the next expiry is a full period on.
        TickCase{"LateByOneSecond",
                 {100 * MS, 50 * MS},
                 S + 50 * MS,
                 S,
                 1,
                 {100 * MS, 100 * MS},
                 S},
        TickCase{"ElapsedBeyondSignedRange",
                 {100 * MS, 100 * MS},
                 UINT64_MAX,
                 S,
                 1,
                 {100 * MS, 100 * MS},
                 S},
        TickCase{"LongestInterval",
                 {INT64_MAX, INT64_MAX},
                 UINT64_MAX,
                 S,
                 1,
                 {INT64_MAX, INT64_MAX},
                 S}),
    [](const auto& info) { return std::string(info.param.name); });

// A requested interval with the table interval and decimation it must select. The choice is the
// next interval that is not shorter than the request, except that requests beyond the longest one,
// 125 ms, get 125 ms.
struct IntervalCase {
  const char* name;
  int64_t requested;  // [ns]
  int64_t interval;   // [ns]
  int16_t decimation;
};

class SelectMagIntervalTest : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(SelectMagIntervalTest, RoundsUpToTable) {
  const IntervalCase& c = GetParam();
  // 777 is an arbitrary mark that shows whether the remaining time was written; restarting the
  // timer is left to the caller.
  IntervalTimer t = {c.requested, 777};
  // No row expects -5, so a decimation that was not written fails the test.
  int16_t decimation = -5;
  // The result is 1 for every row, including a request of 0 and one far above the table.
  EXPECT_EQ(SelectMagInterval(&t, &decimation), 1);
  EXPECT_EQ(t.interval, c.interval);
  EXPECT_EQ(decimation, c.decimation);
  EXPECT_EQ(t.remaining, 777) << "the remaining time is not touched";
  // The table's rule: the estimator runs at most about ten times a second.
  EXPECT_EQ(decimation, (int16_t)std::ceil(100.0 * MS / (double)t.interval));
}

// The JustAbove rows go one nanosecond past an entry, so rounding to the nearest would fail them,
// and 30 ms has to go up to 50 ms although 25 ms is closer. The 60 Hz entry is rounded up to
// 16666667 ns: 100 ms divided by it is just under 6, so the ceiling in the test gives 6, whereas
// 16666666 ns would give 7.
INSTANTIATE_TEST_SUITE_P(
    Table, SelectMagIntervalTest,
    ::testing::Values(IntervalCase{"Zero", 0, 10 * MS, 10},
                      IntervalCase{"TenMs", 10 * MS, 10 * MS, 10},
                      IntervalCase{"JustAboveTenMs", 10 * MS + 1, 16666667, 6},
                      IntervalCase{"SixtyHz", 16666667, 16666667, 6},
                      IntervalCase{"JustAboveSixtyHz", 16666668, 20 * MS, 5},
                      IntervalCase{"TwentyMs", 20 * MS, 20 * MS, 5},
                      IntervalCase{"TwentyFiveMs", 25 * MS, 25 * MS, 4},
                      IntervalCase{"ThirtyMs", 30 * MS, 50 * MS, 2},
                      IntervalCase{"SixtyMs", 60 * MS, 62500000, 2},
                      IntervalCase{"JustAbove62_5Ms", 62500001, 100 * MS, 1},
                      IntervalCase{"HundredMs", 100 * MS, 100 * MS, 1},
                      IntervalCase{"Longest", 125 * MS, 125 * MS, 1},
                      IntervalCase{"TwoHundredMs", 200 * MS, 125 * MS, 1},
                      IntervalCase{"Huge", INT64_MAX, 125 * MS, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// UpdateIntervals against the driver's delays: the raising of short delays,
// the restart of every timer on a change, and no change at all when the
// delays are the ones in use.
struct UpdateCase {
  const char* name;
  // The first delay has no effect on the expected values, whatever a row puts there. The second
  // drives the magnetic report and measurement timers and the decimation, the third the
  // orientation and accelerometer timers.
  int64_t delays[3];  // [ns] as the driver reports them
  bool driverFails;
  IntervalTimer magReport, orientation, measure, acc;  // before
  int16_t decimation;                                  // before
  // 0 on success, whether or not anything changed, and 128 when the delays can't be read.
  int16_t result;
  IntervalTimer magReportAfter, orientationAfter, measureAfter, accAfter;
  // Equals the value before the call when the second delay is negative, since no measurement
  // interval is selected then.
  int16_t decimationAfter;
};

// Uses WithParamInterface because the fixture already brings in the gtest base class, which
// TestWithParam would add a second time.
class UpdateIntervalsTest : public qxmd_test::OpenDevicesTest,
                            public ::testing::WithParamInterface<UpdateCase> {};

// The label tells the four timers apart in a failure message, which would otherwise point to the
// same lines of this helper for each of them. The checks are not fatal, so one run reports every
// timer that differs.
void ExpectTimer(const char* what, const IntervalTimer& actual,
                 const IntervalTimer& expected) {
  EXPECT_EQ(actual.interval, expected.interval) << what;
  EXPECT_EQ(actual.remaining, expected.remaining) << what;
}

TEST_P(UpdateIntervalsTest, Timers) {
  const UpdateCase& c = GetParam();
  VD_SetDelays(c.delays[0], c.delays[1], c.delays[2]);
  // Makes the first request for the delays fail with EIO. It has to be set before UpdateIntervals
  // is called.
  if (c.driverFails) VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_DELAY, 1, EIO);
  // Working copies, since UpdateIntervals changes all four timers and the decimation in place.
  IntervalTimer magReport = c.magReport, orientation = c.orientation;
  IntervalTimer measure = c.measure, acc = c.acc;
  int16_t decimation = c.decimation;
  EXPECT_EQ(
      UpdateIntervals(&magReport, &orientation, &measure, &acc, &decimation),
      c.result);
  ExpectTimer("magnetic report", magReport, c.magReportAfter);
  ExpectTimer("orientation", orientation, c.orientationAfter);
  ExpectTimer("measurement", measure, c.measureAfter);
  ExpectTimer("accelerometer", acc, c.accAfter);
  EXPECT_EQ(decimation, c.decimationAfter);
}

// Its interval equals a delay of -1, so a start without requests counts as no change and the
// remaining time stays 0. When the other delay does change, a report timer with delay -1 restarts
// as {-1, -1} instead.
constexpr IntervalTimer OFF = {-1, 0};  // the start state of a timer

// A change is judged on the report intervals after short delays are raised to 10 ms: in
// UnchangedAfterRaising a request of 3 ms matches the 10 ms in use and the timers run on. The
// measurement interval can't serve for that comparison, as it holds the table value, 62.5 ms for a
// 60 ms delay. DriverFails sets delays that differ from the timers in use, so an update made
// despite the failure would show.
INSTANTIATE_TEST_SUITE_P(
    Delays, UpdateIntervalsTest,
    ::testing::Values(
        // From the start state: reports one full interval on, measurement
        // and accelerometer due at once.
        UpdateCase{"FiveMsBecomesTen",
                   {7, 5 * MS, -1},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1,
                   0,
                   {10 * MS, 10 * MS},
                   {-1, -1},
                   {10 * MS, 0},
                   OFF,
                   10},
        UpdateCase{"ZeroBecomesTen",
                   {0, 0, 0},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1,
                   0,
                   {10 * MS, 10 * MS},
                   {10 * MS, 10 * MS},
                   {10 * MS, 0},
                   {10 * MS, 0},
                   10},
        UpdateCase{"TenMsStays",
                   {0, 10 * MS, 10 * MS},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1,
                   0,
                   {10 * MS, 10 * MS},
                   {10 * MS, 10 * MS},
                   {10 * MS, 0},
                   {10 * MS, 0},
                   10},
        UpdateCase{"JustAboveTen",
                   {0, 10 * MS + 1, 200 * MS},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1,
                   0,
                   {10 * MS + 1, 10 * MS + 1},
                   {200 * MS, 200 * MS},
                   {16666667, 0},
                   {200 * MS, 0},
                   6},
        UpdateCase{"SixtyMs",
                   {0, 60 * MS, -1},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1,
                   0,
                   {60 * MS, 60 * MS},
                   {-1, -1},
                   {62500000, 0},
                   OFF,
                   2},
        UpdateCase{"TwoHundredMs",
                   {0, 200 * MS, -1},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1,
                   0,
                   {200 * MS, 200 * MS},
                   {-1, -1},
                   {125 * MS, 0},
                   OFF,
                   1},
        // A negative delay 1 disables reports and measurements and leaves
        // the decimation alone.
        UpdateCase{"OrientationOnly",
                   {0, -1, 200 * MS},
                   false,
                   {60 * MS, 5 * MS},
                   OFF,
                   {62500000, 9 * MS},
                   OFF,
                   2,
                   0,
                   {-1, -1},
                   {200 * MS, 200 * MS},
                   {-1, 0},
                   {200 * MS, 0},
                   2},
        UpdateCase{"OtherNegativeValues",
                   {0, -5, -7},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   3,
                   0,
                   {-5, -5},
                   {-7, -7},
                   {-5, 0},
                   {-1, 0},
                   3},
        // The delays in use: nothing restarts, remaining times run on.
        UpdateCase{"Unchanged",
                   {0, 60 * MS, 200 * MS},
                   false,
                   {60 * MS, 17 * MS},
                   {200 * MS, 33 * MS},
                   {62500000, 44 * MS},
                   {200 * MS, 55 * MS},
                   2,
                   0,
                   {60 * MS, 17 * MS},
                   {200 * MS, 33 * MS},
                   {62500000, 44 * MS},
                   {200 * MS, 55 * MS},
                   2},
        UpdateCase{"UnchangedAfterRaising",
                   {0, 3 * MS, -1},
                   false,
                   {10 * MS, 4 * MS},
                   OFF,
                   {10 * MS, 6 * MS},
                   OFF,
                   10,
                   0,
                   {10 * MS, 4 * MS},
                   OFF,
                   {10 * MS, 6 * MS},
                   OFF,
                   10},
        UpdateCase{"NothingRequestedFromStart",
                   {5, -1, -1},
                   false,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1,
                   0,
                   OFF,
                   OFF,
                   OFF,
                   OFF,
                   1},
        // Only delay 2 changed: every timer restarts all the same.
        UpdateCase{"OneDelayChanged",
                   {0, 60 * MS, 100 * MS},
                   false,
                   {60 * MS, 17 * MS},
                   {200 * MS, 33 * MS},
                   {62500000, 44 * MS},
                   {200 * MS, 55 * MS},
                   2,
                   0,
                   {60 * MS, 60 * MS},
                   {100 * MS, 100 * MS},
                   {62500000, 0},
                   {100 * MS, 0},
                   2},
        // Unreadable delays: failure, and nothing changes.
        UpdateCase{"DriverFails",
                   {0, 60 * MS, 100 * MS},
                   true,
                   {200 * MS, 17 * MS},
                   OFF,
                   {125 * MS, 44 * MS},
                   OFF,
                   1,
                   128,
                   {200 * MS, 17 * MS},
                   OFF,
                   {125 * MS, 44 * MS},
                   OFF,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
