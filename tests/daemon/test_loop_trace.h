// Shared by the loop suites: a virtual world with an opened device and a
// prepared state record, a stop request on the timeline, and readers of the
// virtual driver's request trace.
#ifndef QXMD_TEST_LOOP_TRACE_H
#define QXMD_TEST_LOOP_TRACE_H

#include <gtest/gtest.h>
#include <stdint.h>

#include <vector>

#include "daemon/qxmd_form.h"
#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_prepare.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "state/qx7406prms.h"

namespace looptest {

constexpr int64_t MS = VD_NS_PER_MS;      // [ns]
constexpr int64_t S = VD_NS_PER_S;        // [ns]
constexpr int64_t DUE_MARGIN = 3 * MS;    // a timer is due this early [ns]
constexpr uint8_t MODE_SINGLE_16 = 0x11;  // single measurement, 16-bit output

// Raises the stop request from a timeline callback at sim time t.
inline void StopAt(int64_t t) {
  VD_AtCall(
      t, [](int64_t, void*) { g_stopMeasure.store(1); }, nullptr);
}

inline std::vector<int64_t> Times(const std::vector<VD_TraceEntry>& entries) {
  std::vector<int64_t> times;
  for (const VD_TraceEntry& e : entries) times.push_back(e.m_timeNs);
  return times;
}

// SET_MODE requests with one CNTL1 value, in order.
inline std::vector<VD_TraceEntry> ModeRequests(
    const std::vector<VD_TraceEntry>& trace, uint8_t mode) {
  std::vector<VD_TraceEntry> out;
  for (const VD_TraceEntry& e : trace) {
    if (e.m_call == VD_CALL_IOCTL && e.m_request == MAG_IOC_SET_MODE &&
        !e.m_in.empty() && e.m_in[0] == mode) {
      out.push_back(e);
    }
  }
  return out;
}

inline std::vector<VD_TraceEntry> Requests(
    const std::vector<VD_TraceEntry>& trace, uint32_t request) {
  std::vector<VD_TraceEntry> out;
  for (const VD_TraceEntry& e : trace) {
    if (e.m_call == VD_CALL_IOCTL && e.m_request == request) out.push_back(e);
  }
  return out;
}

inline std::vector<VD_TraceEntry> Calls(const std::vector<VD_TraceEntry>& trace,
                                        VD_Call call) {
  std::vector<VD_TraceEntry> out;
  for (const VD_TraceEntry& e : trace) {
    if (e.m_call == call) out.push_back(e);
  }
  return out;
}

// Times of the reports that carry an event bit.
inline std::vector<int64_t> ReportTimes(const std::vector<VD_YprEntry>& ypr,
                                        int32_t bit) {
  std::vector<int64_t> times;
  for (const VD_YprEntry& e : ypr) {
    if (e.m_values[0] & bit) times.push_back(e.m_timeNs);
  }
  return times;
}

// Every gap between consecutive times lies in [lo, hi].
inline void ExpectSpacing(const char* what, const std::vector<int64_t>& times,
                          int64_t lo, int64_t hi) {
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t gap = times[i] - times[i - 1];
    EXPECT_TRUE(gap >= lo && gap <= hi)
        << what << " " << i << " at " << times[i] << " ns: gap " << gap
        << " ns outside [" << lo << ", " << hi << "]";
  }
}

// The last request of a run on the magnetometer or the accelerometer node.
inline const VD_TraceEntry* LastRequest(
    const std::vector<VD_TraceEntry>& trace) {
  for (size_t i = trace.size(); i > 0; --i) {
    if (trace[i - 1].m_call == VD_CALL_IOCTL) return &trace[i - 1];
  }
  return nullptr;
}

inline void ExpectEndsWithPowerDown(const std::vector<VD_TraceEntry>& trace) {
  const VD_TraceEntry* last = LastRequest(trace);
  ASSERT_NE(last, nullptr) << "no request at all";
  EXPECT_EQ(last->m_request, MAG_IOC_SET_MODE);
  ASSERT_FALSE(last->m_in.empty());
  EXPECT_EQ(last->m_in[0], 0) << "the last request powers the chip down";
}

// In a fresh virtual world: a steady small field, a level device, both
// nodes opened in daemon mode without hooks or a stop request, and the
// record prepared as start-up prepares it (16-bit output, layout 1, fuse ROM
// read).
inline void OpenAndPrepare(QX7406PRMS* prms) {
  g_consoleMode = 0;
  g_hooks = nullptr;
  g_stopMeasure.store(0);
  VD_SetField(300, -200, 400);  // [16-bit counts]
  VD_SetAcc(0, 0, -1000000);    // [micro-g]: 1 g along -z
  ASSERT_EQ(QXD_InitDevice(), 1);
  InitQX7406PRMS(prms);
  prms->m_outbit = 1;
  prms->m_layout = 1;
  ASSERT_EQ(ReadQX7406FUSEROM(prms), 0);
}

// A virtual world prepared by OpenAndPrepare, with a log capture. The trace
// starts empty.
class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAndPrepare(&m_prms);
    if (HasFatalFailure()) return;
    VD_ClearTrace();
  }
  void TearDown() override {
    g_hooks = nullptr;
    g_stopMeasure.store(0);
    QXD_DeinitDevice();
  }

  // Runs the loop on this thread until it ends; returns its requests.
  std::vector<VD_TraceEntry> Run() {
    MeasureSNGLoop(&m_prms);
    return VD_Trace();
  }

  VD_World m_world;
  LogCapture m_log;
  QX7406PRMS m_prms;
};

}  // namespace looptest

#endif  // QXMD_TEST_LOOP_TRACE_H
