/*
 * The virtual driver's test-facing API (the VD_* functions of vdriver.h):
 * reset, the timeline, the world's settings, faults, the trace.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "device/qxd_ioctl.h"
#include "host/vdriver/vdriver_internal.h"

namespace vdriver {
namespace {

/* Stops the timer thread; the lock is released for the join. */
void StopTimerThreadLocked(Lock& lock) {
  VD_State& s = S();
  // No timer thread is running, so the lock is never let go on this path.
  if (!s.m_timerThread.joinable()) return;
  s.m_timerStop = true;
  s.m_cv.notify_all();
  // Taking the handle out while the lock is still held leaves m_timerThread not joinable, so a
  // second caller that gets in during the join returns early instead of joining the same thread
  // twice.
  std::thread t = std::move(s.m_timerThread);
  lock.unlock();
  t.join();
  lock.lock();
  // Cleared only after the join: earlier, the old thread could miss the request; left set, it
  // would still stand when the next timer thread starts.
  s.m_timerStop = false;
}

// Needs the lock held and returns with it held, but the lock is dropped while the timer thread is
// joined. That is why the join comes first: no field has been reset yet when other threads can get
// in.
void ResetLocked(Lock& lock) {
  VD_State& s = S();
  StopTimerThreadLocked(lock);
  // This only reports the broken precondition; the reset goes on regardless.
  for (auto& kv : s.m_threads)
    if (!kv.second.m_finished)
      fprintf(stderr, "vdriver: reset while thread %d still runs\n", kv.first);
  // The loop walks a copy, so it stays valid even if waking a waiter changes m_waiters.
  std::vector<VD_Waiter*> list = s.m_waiters;
  for (VD_Waiter* w : list) WakeLocked(w, ECANCELED);

  // Counted up rather than set back, so a generation noted before a reset does not match the one
  // after it.
  s.m_generation++;
  s.m_mainRegistered = false;
  s.m_runnable = 0;
  s.m_waiters.clear();
  s.m_now = 0;
  s.m_clockOffset = 0;
  s.m_pacing = 0.0;
  // Only the simulated anchor is reset here; VD_SetPacing sets it again together with the
  // real-time one.
  s.m_paceSim = 0;
  s.m_limit = -1;
  s.m_ended = false;
  s.m_stallLimit = 0;
  s.m_callsAtNow = 0;
  s.m_stalled = false;
  s.m_events.clear();
  s.m_eventSeq = 0;
  s.m_openQueue.clear();
  s.m_closeQueue.clear();
  s.m_fds.clear();
  // m_files maps the driver's numbers to the C library's descriptors, so the mapped value is what
  // gets closed, and it must happen before the map is cleared or the descriptors would leak.
  for (const auto& kv : s.m_files) close(kv.second);
  s.m_files.clear();
  s.m_nextFd = VD_FIRST_FD;

  // Set before ChipResetLocked, because a chip reset puts this value into the INFO register.
  s.m_chip.m_info = 0;
  memset(s.m_chip.m_asa, 128, sizeof s.m_chip.m_asa);
  s.m_chip.m_measuring = false;
  ChipResetLocked();
  memset(s.m_field, 0, sizeof s.m_field);
  memset(s.m_selfTest, 0, sizeof s.m_selfTest);
  s.m_fieldSource = nullptr;
  s.m_fieldCtx = nullptr;
  s.m_st1Extra = s.m_st2Extra = 0;
  s.m_measureNs = VD_DEFAULT_MEASURE_NS;
  s.m_layout = 1;
  s.m_outbit = 1;
  memset(s.m_matrices, 0, sizeof s.m_matrices);
  // Each matrix takes 9 values and its diagonal lies 4 apart: matrix 1 gets its ones at 9, 13 and
  // 17.
  for (int m = 0; m < 4; m++)
    for (int i = 0; i < 3; i++) s.m_matrices[m * 9 + i * 4] = 1;
  for (int64_t& d : s.m_delays) d = -1;

  s.m_accStarted = false;
  s.m_accConfig = -1;
  memset(s.m_acc, 0, sizeof s.m_acc);
  s.m_accSource = nullptr;
  s.m_accCtx = nullptr;

  s.m_timers.clear();
  s.m_nextTimer = 1;
  s.m_expiries.clear();
  s.m_heldExpiries.clear();
  s.m_timerRunning = false;
  s.m_timerBusy = false;
  s.m_expiryBeforeRead = false;

  s.m_threads.clear();
  s.m_nextThread = VD_THREAD_FIRST_CREATED;
  s.m_lastThreadArg = nullptr;
  s.m_faults.clear();
  s.m_tracing = true;
  s.m_trace.clear();
  s.m_ypr.clear();
  // Has to come after m_threads and m_mainRegistered are cleared, or the caller's new registration
  // would be wiped again.
  SelfLocked(); /* the caller becomes main */
}

// Takes the lock itself, so callers must not hold it. Keeps m_events sorted by time.
void AddEvent(VD_Event ev) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  ev.m_seq = s.m_eventSeq++;
  // upper_bound puts the new event behind those of the same time, so they keep the order of the
  // calls: with events at 5, 10 and 10, another 10 goes in at index 3, not 1.
  auto pos = std::upper_bound(s.m_events.begin(), s.m_events.end(), ev,
                              [](const VD_Event& a, const VD_Event& b) {
                                return a.m_timeNs < b.m_timeNs;
                              });
  s.m_events.insert(pos, ev);
  s.m_cv.notify_all();
}

// The braces value-initialise the event, so fields that its kind does not use hold defined values.
VD_Event MakeEvent(int64_t timeNs, VD_EventKind kind) {
  VD_Event ev{};
  ev.m_timeNs = timeNs;
  ev.m_kind = kind;
  return ev;
}

}  // namespace
}  // namespace vdriver

using namespace vdriver;

/* ==== Test-facing API ==== */

void VD_Reset(void) {
  Lock lock(S().m_mutex);
  ResetLocked(lock);
}

int64_t VD_NowNs(void) {
  Lock lock(S().m_mutex);
  return S().m_now;
}

void VD_SetClockStart(int64_t clockNs) {
  Lock lock(S().m_mutex);
  // The clock reads sim time plus offset. At sim time 2 s, a start of 100 s gives an offset of 98
  // s, and one simulated second later the clock reads 101 s.
  S().m_clockOffset = clockNs - S().m_now;
}

void VD_StepClock(int64_t deltaNs) {
  Lock lock(S().m_mutex);
  // Steps add up, whereas VD_SetClockStart replaces the whole offset.
  S().m_clockOffset += deltaNs;
}

void VD_SetPacing(double factor) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  // Negative factors and NaN fail the comparison and also turn pacing off.
  s.m_pacing = factor > 0.0 ? factor : 0.0;
  // Real and simulated anchors are taken at the same moment, so the new factor applies from here
  // on and not to time already simulated.
  s.m_paceReal = std::chrono::steady_clock::now();
  s.m_paceSim = s.m_now;
  s.m_cv.notify_all();
}

void VD_SetTimeLimit(int64_t limitNs) {
  Lock lock(S().m_mutex);
  S().m_limit = limitNs;
}

bool VD_Ended(void) {
  Lock lock(S().m_mutex);
  return S().m_ended;
}

void VD_SetStallLimit(int64_t calls) {
  Lock lock(S().m_mutex);
  S().m_stallLimit = calls > 0 ? calls : 0;
  // Calls made before the limit was set do not count towards it.
  S().m_callsAtNow = 0;
}

bool VD_Stalled(void) {
  Lock lock(S().m_mutex);
  return S().m_stalled;
}

int VD_CurrentThread(void) {
  Lock lock(S().m_mutex);
  return SelfLocked();
}

void* VD_LastThreadArg(void) {
  Lock lock(S().m_mutex);
  return S().m_lastThreadArg;
}

void VD_AtOpen(int64_t timeNs, int32_t status) {
  VD_Event ev = MakeEvent(timeNs, VD_EV_OPEN);
  ev.m_status = status;
  AddEvent(ev);
}

// A suspend is an open event with status 0, so it keeps its order among the opens.
void VD_AtSuspend(int64_t timeNs) { VD_AtOpen(timeNs, 0); }

void VD_AtClose(int64_t timeNs, int32_t status) {
  VD_Event ev = MakeEvent(timeNs, VD_EV_CLOSE);
  ev.m_status = status;
  AddEvent(ev);
}

void VD_AtDelays(int64_t timeNs, int64_t d0, int64_t d1, int64_t d2) {
  VD_Event ev = MakeEvent(timeNs, VD_EV_DELAYS);
  ev.m_values[0] = d0;
  ev.m_values[1] = d1;
  ev.m_values[2] = d2;
  AddEvent(ev);
}

void VD_AtClockStep(int64_t timeNs, int64_t deltaNs) {
  VD_Event ev = MakeEvent(timeNs, VD_EV_CLOCK);
  ev.m_values[0] = deltaNs;
  AddEvent(ev);
}

void VD_AtCall(int64_t timeNs, VD_Callback fn, void* ctx) {
  // Without a function no event is added at all, so the timeline does not stop at this time.
  if (fn == nullptr) return;
  VD_Event ev = MakeEvent(timeNs, VD_EV_CALL);
  ev.m_fn = fn;
  ev.m_ctx = ctx;
  AddEvent(ev);
}

void VD_SetDelays(int64_t d0, int64_t d1, int64_t d2) {
  Lock lock(S().m_mutex);
  S().m_delays[0] = d0;
  S().m_delays[1] = d1;
  S().m_delays[2] = d2;
}

void VD_SetLayout(uint8_t layout) {
  Lock lock(S().m_mutex);
  S().m_layout = layout;
}

void VD_SetOutbit(uint8_t outbit) {
  Lock lock(S().m_mutex);
  S().m_outbit = outbit;
}

void VD_SetMatrices(const int16_t values[36]) {
  Lock lock(S().m_mutex);
  // The size comes from the member, since the parameter is really a pointer; the caller must
  // supply all 36 values.
  memcpy(S().m_matrices, values, sizeof S().m_matrices);
}

void VD_SetInfo(uint8_t info) {
  Lock lock(S().m_mutex);
  // Kept twice: m_info is for later chip resets, the register makes the value readable now.
  S().m_chip.m_info = info;
  S().m_chip.m_regs[QX7406_REG_INFO] = info;
}

void VD_SetFuseRom(uint8_t asax, uint8_t asay, uint8_t asaz) {
  Lock lock(S().m_mutex);
  S().m_chip.m_asa[0] = asax;
  S().m_chip.m_asa[1] = asay;
  S().m_chip.m_asa[2] = asaz;
}

void VD_SetRegister(uint8_t address, uint8_t value) {
  Lock lock(S().m_mutex);
  VD_Chip& c = S().m_chip;
  // Fuse addresses go to m_asa instead of the register file: 0x11 - 0x10 = 1 is the y axis.
  // Addresses past the register file are ignored.
  if (IsAsaAddress(address)) {
    c.m_asa[address - QX7406_REG_ASAX] = value;
  } else if (address < VD_REG_COUNT) {
    c.m_regs[address] = value;
  }
}

uint8_t VD_GetRegister(uint8_t address) {
  Lock lock(S().m_mutex);
  const VD_Chip& c = S().m_chip;
  // Gives the fuse value whatever the chip's mode, unlike a read through the driver.
  if (IsAsaAddress(address)) return c.m_asa[address - QX7406_REG_ASAX];
  return address < VD_REG_COUNT ? c.m_regs[address] : 0;
}

void VD_SetField(int32_t x, int32_t y, int32_t z) {
  Lock lock(S().m_mutex);
  S().m_field[0] = x;
  S().m_field[1] = y;
  S().m_field[2] = z;
}

void VD_SetSelfTestField(int32_t x, int32_t y, int32_t z) {
  Lock lock(S().m_mutex);
  S().m_selfTest[0] = x;
  S().m_selfTest[1] = y;
  S().m_selfTest[2] = z;
}

void VD_SetFieldSource(VD_FieldSource fn, void* ctx) {
  Lock lock(S().m_mutex);
  // The values from VD_SetField stay stored and apply again once the source is null. ctx is kept
  // as a bare pointer, so it must outlive its use as a source.
  S().m_fieldSource = fn;
  S().m_fieldCtx = ctx;
}

void VD_SetMeasureStatus(uint8_t st1Extra, uint8_t st2Extra) {
  Lock lock(S().m_mutex);
  S().m_st1Extra = st1Extra;
  S().m_st2Extra = st2Extra;
}

void VD_SetMeasureTimeNs(int64_t ns) {
  Lock lock(S().m_mutex);
  // A negative time becomes 0, so a measurement cannot end before it starts.
  S().m_measureNs = ns > 0 ? ns : 0;
}

void VD_SetAcc(int32_t x, int32_t y, int32_t z) {
  Lock lock(S().m_mutex);
  S().m_acc[0] = x;
  S().m_acc[1] = y;
  S().m_acc[2] = z;
}

void VD_SetAccSource(VD_AccSource fn, void* ctx) {
  Lock lock(S().m_mutex);
  S().m_accSource = fn;
  S().m_accCtx = ctx;
}

void VD_SetExpiryBeforeRead(bool on) {
  Lock lock(S().m_mutex);
  S().m_expiryBeforeRead = on;
}

bool VD_AccStarted(void) {
  Lock lock(S().m_mutex);
  return S().m_accStarted;
}

int VD_AccConfig(void) {
  Lock lock(S().m_mutex);
  return S().m_accConfig;
}

static void AddFault(VD_Call call, uint32_t request, int n, int err,
                     bool from) {
  Lock lock(S().m_mutex);
  // Faults add up until cleared or reset. An n below 1 means the next call, and the final 0 starts
  // this fault's own count of matching calls.
  S().m_faults.push_back(VD_Fault{call, request, n < 1 ? 1 : n, err, from, 0});
}

void VD_FailNth(VD_Call call, uint32_t request, int n, int err) {
  AddFault(call, request, n, err, false);
}

void VD_FailFrom(VD_Call call, uint32_t request, int n, int err) {
  AddFault(call, request, n, err, true);
}

void VD_ClearFaults(void) {
  Lock lock(S().m_mutex);
  S().m_faults.clear();
}

void VD_SetTracing(bool on) {
  Lock lock(S().m_mutex);
  S().m_tracing = on;
}

std::vector<VD_TraceEntry> VD_Trace(void) {
  Lock lock(S().m_mutex);
  // Returns a copy made under the lock, so the caller can go through it while other threads
  // append.
  return S().m_trace;
}

std::vector<VD_TraceEntry> VD_TraceOf(uint32_t request) {
  Lock lock(S().m_mutex);
  std::vector<VD_TraceEntry> out;
  // The call kind is checked too, because other calls carry request 0 and would match a request of
  // 0.
  for (const VD_TraceEntry& e : S().m_trace)
    if (e.m_call == VD_CALL_IOCTL && e.m_request == request) out.push_back(e);
  return out;
}

std::vector<VD_TraceEntry> VD_TraceCalls(VD_Call call) {
  Lock lock(S().m_mutex);
  std::vector<VD_TraceEntry> out;
  for (const VD_TraceEntry& e : S().m_trace)
    if (e.m_call == call) out.push_back(e);
  return out;
}

void VD_ClearTrace(void) {
  Lock lock(S().m_mutex);
  S().m_trace.clear();
}

std::vector<VD_YprEntry> VD_Ypr(void) {
  Lock lock(S().m_mutex);
  return S().m_ypr;
}

std::vector<VD_YprEntry> VD_TakeYpr(void) {
  Lock lock(S().m_mutex);
  std::vector<VD_YprEntry> out;
  // Swapping empties the stored records without copying them, and under one lock, so no record is
  // lost or returned twice.
  out.swap(S().m_ypr);
  return out;
}

int VD_OpenCount(const char* path) {
  Lock lock(S().m_mutex);
  if (path == nullptr) return 0;
  VD_Node node;
  // Paths other than the two device nodes count as 0, even for a file that is open: files are kept
  // in m_files, not m_fds.
  if (!NodeOfPath(path, &node)) return 0;
  int n = 0;
  for (auto& kv : S().m_fds)
    if (kv.second == node) n++;
  return n;
}
