/*
 * The idle stop on the timer's thread against reads on a measurement
 * thread, with reads about 5 s apart in simulated time so that the stop and
 * a read fall due at the same instant and run at the same time. The driver
 * refuses a read while the chip is stopped, so a stop landing between a
 * read's started-flag test and its read shows as a failed read. Runs under
 * ThreadSanitizer as well, which sees any unguarded use of the flag.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "device/acc_device.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_os.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"

namespace {

constexpr int64_t kIdleNs = ACC_IDLE_STOP_SECONDS * VD_NS_PER_S;
constexpr int kReads = 400;

/* Gaps between reads: exactly the idle time (the stop and the read meet),
   just under it (the read wins) and just over it (the stop wins). */
constexpr int64_t kGapsNs[] = {kIdleNs, kIdleNs, kIdleNs - 1000, kIdleNs,
                               kIdleNs + 1000};
constexpr int kGaps = sizeof(kGapsNs) / sizeof(kGapsNs[0]);

struct Reader {
  std::atomic<int> m_failures{0};
  int16_t m_avec[3] = {0, 0, 0};
};

void* ReadAboutEveryFiveSeconds(void* arg) {
  Reader* reader = static_cast<Reader*>(arg);
  for (int i = 0; i < kReads; ++i) {
    if (QXD_GetAccelerationData(reader->m_avec) != 1) {
      reader->m_failures.fetch_add(1);
    }
    const int64_t gap = kGapsNs[i % kGaps];
    struct timespec ts;
    ts.tv_sec = (time_t)(gap / VD_NS_PER_S);
    ts.tv_nsec = (long)(gap % VD_NS_PER_S);
    QXOS_NanoSleep(&ts, nullptr);
  }
  return nullptr;
}

TEST(AccIdleStopRace, NoReadIsEverIssuedWhileTheChipIsStopped) {
  VD_World world;
  LogCapture log;
  ASSERT_EQ(QXD_InitDevice(), 1);
  VD_SetAcc(0, 0, 1000000);
  VD_ClearTrace();

  Reader reader;
  pthread_t thread;
  ASSERT_EQ(
      QXOS_ThreadCreate(&thread, nullptr, ReadAboutEveryFiveSeconds, &reader),
      0);
  ASSERT_EQ(QXOS_ThreadJoin(thread, nullptr), 0);
  QXD_DeinitDevice();

  EXPECT_EQ(reader.m_failures.load(), 0);
  const std::vector<VD_TraceEntry> reads = VD_TraceOf(ACC_IOC_READ);
  ASSERT_EQ(reads.size(), (size_t)kReads);
  for (const VD_TraceEntry& read : reads) {
    ASSERT_EQ(read.m_result, 0)
        << "read at " << read.m_timeNs << " ns while stopped";
  }
  /* The stops really happened between the reads, and each was followed by
     a new start before the next read. */
  const size_t stops = VD_TraceOf(ACC_IOC_STOP).size();
  const size_t starts = VD_TraceOf(ACC_IOC_START).size();
  EXPECT_GE(stops, (size_t)(kReads / kGaps));
  EXPECT_GE(starts, stops);
  EXPECT_EQ(reader.m_avec[2], 720);
}

/* The same meeting made certain: the driver lets the stop that falls due
   with the second read run right before it serves that read. The stop
   must wait for the read (and the next read starts the chip again); one
   that lands between the read's flag test and its read fails the read. */
void* ReadThreeTimes(void* arg) {
  Reader* reader = static_cast<Reader*>(arg);
  const int64_t gapsNs[3] = {kIdleNs, VD_NS_PER_MS, 0};
  for (int64_t gap : gapsNs) {
    if (QXD_GetAccelerationData(reader->m_avec) != 1) {
      reader->m_failures.fetch_add(1);
    }
    struct timespec ts;
    ts.tv_sec = (time_t)(gap / VD_NS_PER_S);
    ts.tv_nsec = (long)(gap % VD_NS_PER_S);
    QXOS_NanoSleep(&ts, nullptr);
  }
  return nullptr;
}

TEST(AccIdleStopRace, AStopDueWithAReadWaitsForIt) {
  VD_World world;
  LogCapture log;
  ASSERT_EQ(QXD_InitDevice(), 1);
  VD_SetAcc(0, 0, 1000000);
  VD_SetExpiryBeforeRead(true);
  VD_ClearTrace();

  Reader reader;
  pthread_t thread;
  ASSERT_EQ(QXOS_ThreadCreate(&thread, nullptr, ReadThreeTimes, &reader), 0);
  ASSERT_EQ(QXOS_ThreadJoin(thread, nullptr), 0);
  QXD_DeinitDevice();

  EXPECT_EQ(reader.m_failures.load(), 0);
  std::vector<uint32_t> requests;
  for (const VD_TraceEntry& e : VD_TraceCalls(VD_CALL_IOCTL)) {
    EXPECT_EQ(e.m_result, 0) << "request " << std::hex << e.m_request;
    requests.push_back(e.m_request);
  }
  EXPECT_EQ(requests, (std::vector<uint32_t>{
                          ACC_IOC_START, ACC_IOC_SET_CONFIG, ACC_IOC_READ,
                          ACC_IOC_READ, ACC_IOC_STOP, ACC_IOC_START,
                          ACC_IOC_SET_CONFIG, ACC_IOC_READ, ACC_IOC_STOP}));
}

}  // namespace
