/*
 * Accelerometer source against the virtual driver, on simulated time: the
 * start on the first read, the idle stop 5 s after the last read, the stop
 * on deinit, the single-precision conversion, and what a failed step leaves.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "device/acc_device.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_os.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "tests/fixtures/open_devices.h"

namespace {

// Idle limit in nanoseconds of simulated time, 5,000,000,000 for 5 s. The sleeps and expected stop
// times below are derived from it, so they follow a change of ACC_IDLE_STOP_SECONDS.
constexpr int64_t kIdleNs = ACC_IDLE_STOP_SECONDS * VD_NS_PER_S;

/* Lets simulated time pass on the test's thread. */
void SleepNs(int64_t ns) {
  // Split into whole seconds and a rest because tv_nsec must stay below one second: 4.9 s gives
  // tv_sec 4 and tv_nsec 900,000,000.
  struct timespec ts;
  ts.tv_sec = (time_t)(ns / VD_NS_PER_S);
  ts.tv_nsec = (long)(ns % VD_NS_PER_S);
  // A failed ASSERT returns from this helper alone; the calling test is marked failed but runs on.
  ASSERT_EQ(QXOS_NanoSleep(&ts, nullptr), 0);
}

/* The accelerometer node's requests in the trace, in order. */
std::vector<uint32_t> AccRequests() {
  std::vector<uint32_t> requests;
  for (const VD_TraceEntry& e : VD_TraceCalls(VD_CALL_IOCTL)) {
    // The mask keeps just the type byte, so a request's number, size and direction play no part
    // and ioctls of another type drop out.
    if ((e.m_request & 0xFF00u) == 0x6100u) { /* type 'a' */
      requests.push_back(e.m_request);
    }
  }
  return requests;
}

std::vector<VD_TraceEntry> Stops() { return VD_TraceOf(ACC_IOC_STOP); }

class AccTest : public qxmd_test::OpenDevicesTest {
 protected:
  void SetUp() override {
    OpenDevicesTest::SetUp();
    // A fatal failure in the base SetUp returns from that function only, so it has to be tested
    // here before the driver is used.
    if (HasFatalFailure()) return;
    VD_SetAcc(1000000, -500000, 13611);
    // Drops what opening the devices recorded, so the counts in the tests start with their own
    // first read.
    VD_ClearTrace();
  }

  // Gives 1 on success and 0 on failure. The output is a member so that a test can preset it and
  // see whether a read changed it.
  int16_t Read() { return QXD_GetAccelerationData(m_avec); }

  int16_t m_avec[3] = {0, 0, 0};
};

TEST_F(AccTest, FirstReadStartsConfiguresReadsAndArmsTheIdleTimer) {
  ASSERT_EQ(Read(), 1);
  EXPECT_EQ(
      AccRequests(),
      (std::vector<uint32_t>{ACC_IOC_START, ACC_IOC_SET_CONFIG, ACC_IOC_READ}));
  EXPECT_EQ(VD_AccConfig(), ACC_CONFIG_VALUE);
  EXPECT_TRUE(VD_AccStarted());
  EXPECT_TRUE(g_accStarted.load());
  const std::vector<VD_TraceEntry> arms = VD_TraceCalls(VD_CALL_TIMER_SETTIME);
  // Must be fatal: arms[0] below does not exist if the timer was never armed.
  ASSERT_EQ(arms.size(), 1u);
  EXPECT_EQ(arms[0].m_value, kIdleNs);
  EXPECT_EQ(m_avec[0], 720);
  EXPECT_EQ(m_avec[1], -360);
  // 13611 micro-g is about 9.8 units; the result is 9 because the fraction is cut, not rounded.
  EXPECT_EQ(m_avec[2], 9);
  EXPECT_TRUE(m_log.Entries().empty()); /* this source logs nothing */
}

TEST_F(AccTest, ReadsWithinTheIdleTimeOnlyReadAndPushTheStopOut) {
  // With a 5 s limit the gap is 4.9 s. Three gaps add up to 14.7 s, so the chip stays on only if
  // each read arms the timer afresh; a timer armed once at the start would stop it during the
  // second gap.
  const int64_t gap = kIdleNs - 100 * VD_NS_PER_MS;
  ASSERT_EQ(Read(), 1);
  for (int i = 0; i < 3; ++i) {
    SleepNs(gap);
    ASSERT_EQ(Read(), 1);
  }
  EXPECT_TRUE(Stops().empty());
  EXPECT_EQ(VD_TraceOf(ACC_IOC_START).size(), 1u);
  EXPECT_EQ(VD_TraceOf(ACC_IOC_READ).size(), 4u);

  // Taken right after the read and compared for equality below, which relies on simulated time
  // standing still between the arming and this line.
  const int64_t lastRead = VD_NowNs();
  SleepNs(kIdleNs - VD_NS_PER_MS);
  EXPECT_TRUE(Stops().empty());
  EXPECT_TRUE(VD_AccStarted());

  SleepNs(3 * kIdleNs); /* long quiet: exactly one stop, 5 s after the read */
  const std::vector<VD_TraceEntry> stops = Stops();
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].m_timeNs, lastRead + kIdleNs);
  // The stop has to come from the timer's callback, not from the thread that reads.
  EXPECT_EQ(stops[0].m_thread, VD_THREAD_TIMER);
  EXPECT_FALSE(VD_AccStarted());
  EXPECT_FALSE(g_accStarted.load());

  VD_ClearTrace();
  ASSERT_EQ(Read(), 1); /* the next read starts the chip again */
  EXPECT_EQ(
      AccRequests(),
      (std::vector<uint32_t>{ACC_IOC_START, ACC_IOC_SET_CONFIG, ACC_IOC_READ}));
}

TEST_F(AccTest, DeinitStopsARunningChipBeforeClosing) {
  ASSERT_EQ(Read(), 1);
  VD_ClearTrace();
  QXD_DeinitDevice();
  EXPECT_EQ(AccRequests(), std::vector<uint32_t>{ACC_IOC_STOP});
  const std::vector<VD_TraceEntry> trace = VD_Trace();
  // The start values make a missing entry fail the comparison below: without a stop, stop stays
  // past the end, and without a close, lastClose stays 0.
  size_t stop = trace.size(), lastClose = 0;
  for (size_t i = 0; i < trace.size(); ++i) {
    if (trace[i].m_call == VD_CALL_IOCTL && trace[i].m_request == ACC_IOC_STOP)
      stop = i;
    if (trace[i].m_call == VD_CALL_CLOSE) lastClose = i;
  }
  EXPECT_LT(stop, lastClose);
  EXPECT_FALSE(VD_AccStarted());
  EXPECT_FALSE(g_accStarted.load());
  EXPECT_EQ(g_accFd, -1);
  EXPECT_EQ(g_accTimer, ACC_NO_TIMER);
  EXPECT_EQ(VD_TraceCalls(VD_CALL_TIMER_DELETE).size(), 1u);
}

// Deinit sends the stop only to a started chip. The idle stop has already cleared the flag, so the
// node is closed with no further request.
TEST_F(AccTest, DeinitOfAnIdleChipIssuesNoRequest) {
  ASSERT_EQ(Read(), 1);
  SleepNs(kIdleNs + VD_NS_PER_MS); /* idle stop */
  VD_ClearTrace();
  QXD_DeinitDevice();
  EXPECT_TRUE(AccRequests().empty());
  EXPECT_EQ(VD_OpenCount(QXD_ACC_NODE), 0);
}

TEST_F(AccTest, IdleCallbackWithAnotherValueDoesNothing) {
  ASSERT_EQ(Read(), 1);
  // The callback acts only on the value its own timer carries. Called here directly with 2, it
  // must leave a running chip alone.
  union sigval other;
  other.sival_int = 2;
  ACC_OnIdleTimer(other);
  EXPECT_TRUE(Stops().empty());
  EXPECT_TRUE(g_accStarted.load());
}

/* ---- Conversion: micro-g counts -> m/s^2 -> 720 units per g ---- */

struct ConversionCase {
  const char* m_name;
  int32_t m_count;
  int16_t m_units;
};

/* The first two rows tell single from double precision: with a double
   constant anywhere they give -755 and 1433. */
const ConversionCase kConversionCases[] = {
    {"SinglePrecisionNegative", -1049288, -756},
    {"SinglePrecisionPositive", 1990316, 1434},
    {"OneG", 1000000, 720},
    {"MinusOneG", -1000000, -720},
    {"HalfG", 500000, 360},
    {"SmallCount", 13611, 9},
    {"OneCount", 1, 0},
    {"MinusOneCount", -1, 0},
    {"Zero", 0, 0},
};

class AccConversionTest : public ::testing::TestWithParam<ConversionCase> {};

// Checks the two conversion steps by themselves, so a failure here points at the arithmetic and
// not at the driver or the read path.
TEST_P(AccConversionTest, ConvertsInSinglePrecision) {
  const ConversionCase& c = GetParam();
  EXPECT_EQ(ACC_Ms2ToUnits(ACC_CountToMs2(c.m_count)), c.m_units);
}

TEST_P(AccConversionTest, ReadsThroughTheDriver) {
  const ConversionCase& c = GetParam();
  // This fixture opens nothing itself, so the test needs its own world, alive before the init and
  // until after the deinit.
  VD_World world;
  ASSERT_EQ(QXD_InitDevice(), 1);
  // The negated y axis shows that the cut goes toward zero: 13611 gives 9 and -13611 gives -9,
  // where rounding down would give -10.
  VD_SetAcc(c.m_count, -c.m_count, c.m_count);
  int16_t avec[3] = {111, 222, 333};
  EXPECT_EQ(QXD_GetAccelerationData(avec), 1);
  QXD_DeinitDevice();
  EXPECT_EQ(avec[0], c.m_units);
  EXPECT_EQ(avec[1], (int16_t)-c.m_units);
  EXPECT_EQ(avec[2], c.m_units);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, AccConversionTest, ::testing::ValuesIn(kConversionCases),
    [](const ::testing::TestParamInfo<ConversionCase>& info) {
      // The name becomes part of the test's name, so the table may hold only letters, digits and
      // underscores, each name once.
      return std::string(info.param.m_name);
    });

TEST(AccConversion, FullScaleCountsWrapToSixteenBits) {
  /* INT32_MAX micro-g is about 1.55e6 units; the store cuts to 16 bits. */
  const int16_t top = ACC_Ms2ToUnits(ACC_CountToMs2(INT32_MAX));
  // In single precision INT32_MAX rounds up to 2^31, the exact opposite of INT32_MIN, so the two
  // wrapped results must be opposite as well. A store that clamped would give 32767 and -32768 and
  // fail.
  const int16_t bottom = ACC_Ms2ToUnits(ACC_CountToMs2(INT32_MIN));
  EXPECT_EQ(top, (int16_t)-bottom);
  EXPECT_NE(top, 0);
}

/* ---- A failed step leaves the output alone ---- */

struct FailedStepCase {
  const char* m_name;
  VD_Call m_call;
  // Picks the ioctl to fail; 0 for a call that is not an ioctl.
  uint32_t m_request;
  bool m_startedAfter;           /* g_accStarted after the failure */
  std::vector<uint32_t> m_retry; /* requests of the next read */
};

const std::vector<uint32_t> kFullStart = {ACC_IOC_START, ACC_IOC_SET_CONFIG,
                                          ACC_IOC_READ};

// A failed start or setting leaves the chip counted as stopped, so the next read repeats the full
// sequence. After a failed read or arming it counts as running, and the next read sends
// ACC_IOC_READ alone.
const FailedStepCase kFailedStepCases[] = {
    {"Start", VD_CALL_IOCTL, ACC_IOC_START, false, kFullStart},
    {"Setting", VD_CALL_IOCTL, ACC_IOC_SET_CONFIG, false, kFullStart},
    {"Read", VD_CALL_IOCTL, ACC_IOC_READ, true, {ACC_IOC_READ}},
    {"Arm", VD_CALL_TIMER_SETTIME, 0, true, {ACC_IOC_READ}},
};

// WithParamInterface adds just the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from AccTest.
class AccFailedStepTest : public AccTest,
                          public ::testing::WithParamInterface<FailedStepCase> {
};

TEST_P(AccFailedStepTest, LeavesTheOutputAndTheStartedFlagAsListed) {
  const FailedStepCase& c = GetParam();
  // Only the first matching call fails, which lets the second read below succeed without resetting
  // the driver.
  VD_FailNth(c.m_call, c.m_request, 1, EIO);
  // Three distinct values that the simulated acceleration does not produce, so a partial write on
  // any axis shows.
  m_avec[0] = 11;
  m_avec[1] = -22;
  m_avec[2] = 33;
  EXPECT_EQ(Read(), 0);
  EXPECT_EQ(m_avec[0], 11);
  EXPECT_EQ(m_avec[1], -22);
  EXPECT_EQ(m_avec[2], 33);
  EXPECT_EQ(g_accStarted.load(), c.m_startedAfter);
  EXPECT_TRUE(m_log.Entries().empty());

  // Limits the request list to the retry; otherwise the failed read's requests would be counted
  // in.
  VD_ClearTrace();
  EXPECT_EQ(Read(), 1);
  EXPECT_EQ(AccRequests(), c.m_retry);
  EXPECT_EQ(m_avec[0], 720);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AccFailedStepTest, ::testing::ValuesIn(kFailedStepCases),
    [](const ::testing::TestParamInfo<FailedStepCase>& info) {
      return std::string(info.param.m_name);
    });

/* ---- Opening: a half-made source is taken down again ---- */

class AccInitTest : public qxmd_test::VirtualWorldTest {
 protected:
  // Runs after the failure tests too, so ACC_DeinitDevice has to accept a source that holds no
  // descriptor and no timer.
  void TearDown() override { ACC_DeinitDevice(); }
};

TEST_F(AccInitTest, CreatesTheIdleTimerThatStopsAStartedChip) {
  ASSERT_EQ(ACC_InitDevice(), 1);
  EXPECT_GE(g_accFd, 0);
  EXPECT_NE(g_accTimer, ACC_NO_TIMER);
  EXPECT_FALSE(g_accStarted.load());
  EXPECT_EQ(VD_TraceCalls(VD_CALL_TIMER_CREATE).size(), 1u);
  /* The driver refuses any notification but SIGEV_THREAD; an expiry then
     runs the callback, which stops a started chip. */
  int16_t avec[3];
  // Only the accelerometer source has been opened here, and the read needs no more than that.
  ASSERT_EQ(QXD_GetAccelerationData(avec), 1);
  SleepNs(kIdleNs + VD_NS_PER_MS);
  EXPECT_EQ(Stops().size(), 1u);
}

TEST_F(AccInitTest, TimerFailureClosesTheNode) {
  VD_FailNth(VD_CALL_TIMER_CREATE, 0, 1, EAGAIN);
  EXPECT_EQ(ACC_InitDevice(), 0);
  EXPECT_EQ(g_accFd, -1);
  EXPECT_EQ(g_accTimer, ACC_NO_TIMER);
  // The descriptor variable alone could be reset without a close; the driver's own count shows
  // that the node was really released.
  EXPECT_EQ(VD_OpenCount(QXD_ACC_NODE), 0);
  EXPECT_TRUE(m_log.Entries().empty());
}

TEST_F(AccInitTest, OpenFailureCreatesNoTimer) {
  VD_FailNth(VD_CALL_OPEN, 0, 1, ENOENT);
  EXPECT_EQ(ACC_InitDevice(), 0);
  EXPECT_EQ(g_accFd, -1);
  EXPECT_EQ(g_accTimer, ACC_NO_TIMER);
  // The node is opened before the timer is created, so a failed open leaves nothing to take down.
  EXPECT_TRUE(VD_TraceCalls(VD_CALL_TIMER_CREATE).empty());
  EXPECT_TRUE(m_log.Entries().empty());
}

}  // namespace
