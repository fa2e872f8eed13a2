// The loop on its own thread, as daemon mode runs it: a stop request from
// the main thread or from the timeline ends the run within half a second of
// simulated time with the power-down as the last request, and a run that
// ends on a failure leaves the main thread waiting for the close.
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "device/qxd_os.h"
#include "tests/daemon/test_loop_trace.h"

namespace looptest {
namespace {

// The requests the measurement thread issued.
std::vector<VD_TraceEntry> OfThread(const std::vector<VD_TraceEntry>& trace,
                                    int thread) {
  std::vector<VD_TraceEntry> out;
  for (const VD_TraceEntry& e : trace) {
    if (e.m_thread == thread) out.push_back(e);
  }
  return out;
}

enum StopSource { FROM_MAIN_THREAD, FROM_TIMELINE };

struct StopCase {
  const char* name;
  int64_t d1, d2;  // delays [ns]
  StopSource source;
};

class StopTest : public LoopFixture,
                 public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, EndsWithinHalfASecond) {
  const StopCase& c = GetParam();
  VD_SetDelays(0, c.d1, c.d2);
  const int64_t stop = 1234 * MS;  // inside a sleep for every case
  if (c.source == FROM_MAIN_THREAD) {
    VD_AtClose(stop);
  } else {
    StopAt(stop);
  }
  pthread_t thread;
  ASSERT_EQ(QXOS_ThreadCreate(&thread, nullptr, MeasurementThread, &m_prms), 0);
  if (c.source == FROM_MAIN_THREAD) {
    int32_t status = 0;
    EXPECT_EQ(QXD_GetCloseStatus(&status), 1);
    EXPECT_EQ(VD_NowNs(), stop);
    g_stopMeasure.store(1);
  }
  void* result = &thread;
  ASSERT_EQ(QXOS_ThreadJoin(thread, &result), 0);
  EXPECT_EQ(result, nullptr);

  const std::vector<VD_TraceEntry> mine =
      OfThread(VD_Trace(), VD_THREAD_FIRST_CREATED);
  ExpectEndsWithPowerDown(mine);
  const VD_TraceEntry* last = LastRequest(mine);
  ASSERT_NE(last, nullptr);
  EXPECT_GE(last->m_timeNs, stop);
  EXPECT_LE(last->m_timeNs - stop, 500 * MS);
  // The stop came during a sleep and was seen when it ended.
  const std::vector<VD_TraceEntry> sleeps = Calls(mine, VD_CALL_NANOSLEEP);
  ASSERT_FALSE(sleeps.empty());
  EXPECT_LE(sleeps.back().m_timeNs, stop);
  EXPECT_GE(sleeps.back().m_endNs, stop);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StopTest,
    ::testing::Values(StopCase{"IdleFromMain", -1, -1, FROM_MAIN_THREAD},
                      StopCase{"IdleFromTimeline", -1, -1, FROM_TIMELINE},
                      StopCase{"Mag60FromMain", 60 * MS, -1, FROM_MAIN_THREAD},
                      StopCase{"Mag200Orientation200FromTimeline", 200 * MS,
                               200 * MS, FROM_TIMELINE},
                      StopCase{"Mag10Orientation20FromMain", 10 * MS, 20 * MS,
                               FROM_MAIN_THREAD},
                      StopCase{"Mag10Orientation20FromTimeline", 10 * MS,
                               20 * MS, FROM_TIMELINE}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed read ends the thread's run early with the power-down; the main
// thread goes on waiting for the close and then joins as usual.
TEST_F(LoopFixture, FailureEndsThreadWhileMainWaitsForClose) {
  VD_SetDelays(0, 10 * MS, 20 * MS);
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_DATA, 3, EIO);
  const int64_t close = 800 * MS;
  VD_AtClose(close);
  pthread_t thread;
  ASSERT_EQ(QXOS_ThreadCreate(&thread, nullptr, MeasurementThread, &m_prms), 0);
  int32_t status = 0;
  EXPECT_EQ(QXD_GetCloseStatus(&status), 1);
  EXPECT_EQ(VD_NowNs(), close);
  g_stopMeasure.store(1);
  ASSERT_EQ(QXOS_ThreadJoin(thread, nullptr), 0);

  EXPECT_TRUE(m_log.Contains(QXMD_PRIO_ERROR, "MeasureSNGLoop:933 Error."));
  const std::vector<VD_TraceEntry> mine =
      OfThread(VD_Trace(), VD_THREAD_FIRST_CREATED);
  ExpectEndsWithPowerDown(mine);
  EXPECT_EQ(LastRequest(mine)->m_timeNs, 30 * MS)
      << "right after the failed read";
}

}  // namespace
}  // namespace looptest
