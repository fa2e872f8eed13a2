/*
 * The virtual driver (see vdriver.h for the behaviour it promises).
 *
 * One mutex guards the whole world. The scheduler counts the runnable known
 * threads in m_runnable; a thread that blocks registers a Waiter and lowers
 * the count, and the thread that brings it to zero advances sim time
 * (Advance). Wake-ups are always done by the waker (Wake raises the count),
 * so the count never drops to zero while a woken thread has not yet run.
 */
#include "host/vdriver/vdriver.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "device/acc_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_os.h"

namespace {

// Plays the operating system and two sensor nodes for the code under test, in simulated time. A
// QXOS_ call takes the mutex, opens a trace entry, asks FaultLocked for an injected error, does
// its work and leaves through FinishLocked. A call that has to wait goes through BlockLocked, and
// when no thread is left runnable, AdvanceLocked moves time to the next sleep end, expiry,
// measurement end or timeline event and wakes whoever is due. The VD_ functions prepare this
// state, add timeline events and read back what was recorded. Functions whose names end in Locked
// expect the mutex to be held.
constexpr int64_t VD_NEVER = INT64_MAX;
constexpr int VD_FIRST_FD = 10;
constexpr unsigned VD_REG_COUNT = 0x13;            /* registers 0x00..0x12 */
constexpr int64_t VD_DEFAULT_MEASURE_NS = 7000000; /* 7 ms */
constexpr int32_t VD_LIMIT_16BIT = 32760;          /* [16-bit counts] */
// 8190 is 32760 / 4, so both output widths clip at the same field strength.
constexpr int32_t VD_LIMIT_14BIT = 8190;           /* [14-bit counts] */

enum VD_Node { VD_NODE_MAG, VD_NODE_ACC };
enum VD_WaitKind {
  VD_WAIT_SLEEP,
  VD_WAIT_JOIN,
  VD_WAIT_DATA,
  VD_WAIT_OPEN,
  VD_WAIT_CLOSE
};
enum VD_EventKind {
  VD_EV_OPEN,
  VD_EV_CLOSE,
  VD_EV_DELAYS,
  VD_EV_CLOCK,
  VD_EV_CALL
};

// Lives on the stack of the blocked call while m_waiters holds a bare pointer to it, so it must
// leave that list before the call returns. WakeLocked removes it.
struct VD_Waiter {
  VD_WaitKind m_kind;
  int64_t m_deadline; /* sleep end [ns] */
  int m_joinId;       /* thread waited for */
  bool m_woken;
  int m_err;        /* 0, or the errno the call ends with */
  int32_t m_status; /* open / close status delivered */
};

struct VD_Event {
  int64_t m_timeNs;
  uint64_t m_seq;
  VD_EventKind m_kind;
  int32_t m_status;
  // Three delays for VD_EV_DELAYS; for VD_EV_CLOCK only the first is used, as the step.
  int64_t m_values[3];
  VD_Callback m_fn;
  void* m_ctx;
};

struct VD_Timer {
  bool m_armed;
  int64_t m_expiry;   /* [ns] */
  int64_t m_interval; /* [ns], 0 one-shot */
  void (*m_fn)(union sigval);
  union sigval m_value;
};

// Carries its own copy of function and value, so the timer thread needs no look-up in m_timers.
// The timer's number lets QXOS_TimerDelete remove expiries that have not run yet.
struct VD_Expiry {
  int m_timer;
  void (*m_fn)(union sigval);
  union sigval m_value;
};

// m_seen counts matching calls since the fault was added. With m_n = 3 the third call fails, and
// with m_from set the later ones fail too.
struct VD_Fault {
  VD_Call m_call;
  uint32_t m_request;
  int m_n;
  int m_err;
  bool m_from;
  int m_seen;
};

struct VD_ThreadRec {
  pthread_t m_handle;
  bool m_finished;
};

struct VD_Chip {
  uint8_t m_regs[VD_REG_COUNT];
  // Kept apart from the registers, so a chip reset does not clear the fuse values.
  uint8_t m_asa[3];
  uint8_t m_info;
  bool m_measuring;
  int64_t m_measureEnd;  /* [ns] */
  uint8_t m_measureCntl; /* CNTL1 value that started it */
};

struct VD_State {
  std::mutex m_mutex;
  // One condition variable serves every kind of wait, so signals go to all waiters: waking just
  // one could pick a thread whose condition is still false.
  std::condition_variable m_cv;
  // Raised by a reset. A thread whose own number differs belongs to a former world and no longer
  // counts as known.
  uint64_t m_generation = 0;
  bool m_mainRegistered = false;
  int m_runnable = 0;
  std::vector<VD_Waiter*> m_waiters;

  int64_t m_now = 0;
  int64_t m_clockOffset = 0;
  double m_pacing = 0.0;
  std::chrono::steady_clock::time_point m_paceReal;
  int64_t m_paceSim = 0;
  // A negative value means no limit.
  int64_t m_limit = -1;
  bool m_ended = false;
  /* A timeline callback runs with the lock released: threads woken at the
     same instant wait for it to return, so that it sees every known thread
     blocked, as VD_AtCall promises. */
  int m_inCallback = 0; /* callbacks running now */
  int64_t m_stallLimit = 0;  /* calls at one sim time that end it, 0 off */
  int64_t m_callsAtNow = 0;  /* calls returned since sim time last moved */
  bool m_stalled = false;

  std::vector<VD_Event> m_events; /* sorted by time, then order of adding */
  uint64_t m_eventSeq = 0;
  std::deque<int32_t> m_openQueue, m_closeQueue;

  std::map<int, VD_Node> m_fds;
  int m_nextFd = VD_FIRST_FD;

  VD_Chip m_chip;
  int32_t m_field[3];
  int32_t m_selfTest[3];
  VD_FieldSource m_fieldSource = nullptr;
  void* m_fieldCtx = nullptr;
  uint8_t m_st1Extra = 0, m_st2Extra = 0;
  int64_t m_measureNs = VD_DEFAULT_MEASURE_NS;
  uint8_t m_layout = 1, m_outbit = 1;
  int16_t m_matrices[36];
  int64_t m_delays[3];

  bool m_accStarted = false;
  int m_accConfig = -1;
  int32_t m_acc[3];
  VD_AccSource m_accSource = nullptr;
  void* m_accCtx = nullptr;

  std::map<int, VD_Timer> m_timers;
  int m_nextTimer = 1;
  std::deque<VD_Expiry> m_expiries;
  std::deque<VD_Expiry> m_heldExpiries; /* VD_SetExpiryBeforeRead */
  bool m_timerRunning = false; /* a callback runs right now */
  bool m_timerBusy = false;    /* the timer thread is counted runnable */
  bool m_timerStop = false;
  bool m_expiryBeforeRead = false; /* VD_SetExpiryBeforeRead */
  std::thread m_timerThread;

  std::map<int, VD_ThreadRec> m_threads;
  int m_nextThread = VD_THREAD_FIRST_CREATED;
  void* m_lastThreadArg = nullptr; /* argument of the last created thread */

  std::vector<VD_Fault> m_faults;
  bool m_tracing = true;
  std::vector<VD_TraceEntry> m_trace;
  std::vector<VD_YprEntry> m_ypr;
};

/* Never destroyed: the timer thread may still wait on it at exit. */
VD_State& S() {
  static VD_State* state = new VD_State;
  return *state;
}

// Valid only while t_generation matches the world's generation.
thread_local int t_id = VD_THREAD_OTHER;
thread_local uint64_t t_generation = UINT64_MAX;

typedef std::unique_lock<std::mutex> Lock;

/* ---- Threads known to the scheduler ---- */

/* The caller's id; the first thread to use a fresh world becomes main. */
int SelfLocked() {
  VD_State& s = S();
  if (t_generation == s.m_generation) return t_id;
  if (!s.m_mainRegistered) {
    s.m_mainRegistered = true;
    // Main is running when it registers, so it is counted from this moment on.
    s.m_runnable++;
    t_id = VD_THREAD_MAIN;
    t_generation = s.m_generation;
    return t_id;
  }
  return VD_THREAD_OTHER;
}

bool KnownLocked() { return SelfLocked() != VD_THREAD_OTHER; }

/* ---- Small helpers ---- */

int64_t SpecToNs(const struct timespec& ts) {
  // Very long times are capped at a quarter of the int64_t range, so that the multiplication below
  // cannot overflow.
  if (ts.tv_sec > (VD_NEVER / 4) / VD_NS_PER_S) return VD_NEVER / 4;
  return (int64_t)ts.tv_sec * VD_NS_PER_S + ts.tv_nsec;
}

void NsToSpec(int64_t ns, struct timespec* ts) {
  int64_t sec = ns / VD_NS_PER_S;
  int64_t rem = ns % VD_NS_PER_S;
  // Division truncates toward zero, so a negative time leaves a negative remainder. Borrowing a
  // second repairs it: -1 ns becomes -1 s and 999999999 ns.
  if (rem < 0) {
    rem += VD_NS_PER_S;
    sec--;
  }
  ts->tv_sec = (time_t)sec;
  ts->tv_nsec = (long)rem;
}

bool SpecValid(const struct timespec& ts) {
  return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < VD_NS_PER_S;
}

// A sum past the int64_t range stays at VD_NEVER, so a far deadline does not wrap round into the
// past.
int64_t AddSaturated(int64_t a, int64_t b) {
  return (b > 0 && a > VD_NEVER - b) ? VD_NEVER : a + b;
}

VD_TraceEntry NewEntry(VD_Call call) {
  VD_TraceEntry e{};
  e.m_timeNs = S().m_now;
  // This may register the caller: the first seam call in a fresh world makes its thread main.
  e.m_thread = SelfLocked();
  e.m_call = call;
  e.m_fd = -1;
  return e;
}

void EndLocked();

/* Appends the entry and sets errno: result as given, err 0 on success. */
int FinishLocked(VD_TraceEntry& e, int result, int err) {
  VD_State& s = S();
  e.m_endNs = s.m_now;
  e.m_result = result;
  e.m_errno = err;
  if (s.m_tracing) s.m_trace.push_back(e);
  // Sim time stands still while a thread keeps calling without blocking. This count catches such a
  // loop and ends the scenario, so that a thread waiting for a status gets its error. Calls are
  // counted even when tracing is off.
  if (s.m_stallLimit > 0 && ++s.m_callsAtNow >= s.m_stallLimit &&
      !s.m_ended) {
    s.m_stalled = true;
    EndLocked();
    s.m_cv.notify_all();
  }
  // Thread creation and join report their error as the return value, as the pthread functions do,
  // so errno is left alone for them.
  if (err != 0 && e.m_call != VD_CALL_THREAD_CREATE &&
      e.m_call != VD_CALL_THREAD_JOIN)
    errno = err;
  return result;
}

/* The errno an injected fault gives this call, or 0. Every fault whose call
   matches counts the call. */
int FaultLocked(VD_Call call, uint32_t request) {
  int err = 0;
  for (VD_Fault& f : S().m_faults) {
    if (f.m_call != call) continue;
    if (call == VD_CALL_IOCTL && f.m_request != request) continue;
    f.m_seen++;
    bool hit = f.m_from ? f.m_seen >= f.m_n : f.m_seen == f.m_n;
    // The first matching fault in the list decides the errno, but the loop goes on so that the
    // later ones still count this call.
    if (hit && err == 0) err = f.m_err;
  }
  return err;
}

/* ---- Scheduler ---- */

void AdvanceLocked(Lock& lock);
void WakeKindLocked(VD_WaitKind kind, int err);

/* The scenario ends: waiting and later status requests fail with ENODEV. */
void EndLocked() {
  VD_State& s = S();
  // The flag makes later status requests fail in WaitStatusLocked; the two wake-ups below deal
  // with the threads already waiting. Sleeps and timers keep working after the end, so threads can
  // still shut down in sim time.
  s.m_ended = true;
  s.m_events.clear();
  WakeKindLocked(VD_WAIT_OPEN, ENODEV);
  WakeKindLocked(VD_WAIT_CLOSE, ENODEV);
}

// Removing the waiter and raising the count in one place makes each block count exactly one
// wake-up. This only sets the flag; the thread goes on once m_cv is notified, as
// DecrementRunnableLocked does.
void WakeLocked(VD_Waiter* w, int err) {
  VD_State& s = S();
  s.m_waiters.erase(std::remove(s.m_waiters.begin(), s.m_waiters.end(), w),
                    s.m_waiters.end());
  w->m_woken = true;
  w->m_err = err;
  s.m_runnable++;
}

/* Wakes every waiter of a kind (all of them for VD_WAIT_DATA). */
void WakeKindLocked(VD_WaitKind kind, int err) {
  // Works on a copy, because WakeLocked erases from m_waiters during the loop.
  std::vector<VD_Waiter*> list = S().m_waiters;
  for (VD_Waiter* w : list)
    if (w->m_kind == kind) WakeLocked(w, err);
}

/* Gives the first waiter of that kind the status; false if none waits. */
bool DeliverStatusLocked(VD_WaitKind kind, int32_t status) {
  for (VD_Waiter* w : S().m_waiters) {
    if (w->m_kind == kind) {
      // The status must be in place before the wake-up. Looping over the live list is fine here,
      // since the function returns right after the erase.
      w->m_status = status;
      WakeLocked(w, 0);
      return true;
    }
  }
  return false;
}

void DecrementRunnableLocked(Lock& lock) {
  VD_State& s = S();
  s.m_runnable--;
  // The last thread to stop running does the work of moving time, on its own stack and before its
  // own wait begins.
  if (s.m_runnable == 0) AdvanceLocked(lock);
  s.m_cv.notify_all();
}

/* Blocks the caller until a waker sets w->m_woken; returns w->m_err. */
int BlockLocked(Lock& lock, VD_Waiter* w) {
  VD_State& s = S();
  bool known = KnownLocked();
  // Without this, a thread outside the scheduler would take away a count that belongs to a known
  // thread. WakeLocked raises the count again for the wake-up, so it is lowered once more after
  // the wait.
  if (!known) s.m_runnable++; /* counted for the duration of the call */
  w->m_woken = false;
  w->m_err = 0;
  // The waiter must be listed before the count drops, because AdvanceLocked may wake this very
  // caller. A lone sleeping thread wakes itself that way and passes the wait below at once.
  s.m_waiters.push_back(w);
  DecrementRunnableLocked(lock);
  s.m_cv.wait(lock, [w, &s] { return w->m_woken && s.m_inCallback == 0; });
  if (!known) DecrementRunnableLocked(lock);
  return w->m_err;
}

/* The timer thread is counted while it has expiries or runs a callback. */
void UpdateTimerBusyLocked(Lock& lock) {
  VD_State& s = S();
  bool busy = s.m_timerRunning || !s.m_expiries.empty();
  // Only a change of state touches the count, so the timer thread counts once however many
  // expiries are queued.
  if (busy == s.m_timerBusy) return;
  s.m_timerBusy = busy;
  if (busy) {
    s.m_runnable++;
  } else {
    DecrementRunnableLocked(lock);
  }
}

void CompleteMeasurementLocked();

/* Hands the expiries held for the next read to the timer thread. */
void ReleaseHeldExpiriesLocked(Lock& lock) {
  VD_State& s = S();
  for (const VD_Expiry& x : s.m_heldExpiries) s.m_expiries.push_back(x);
  s.m_heldExpiries.clear();
  UpdateTimerBusyLocked(lock);
}

/* Applies one timeline event; callbacks run with the lock released. */
void ApplyEventLocked(Lock& lock, const VD_Event& ev) {
  VD_State& s = S();
  switch (ev.m_kind) {
    // A status goes to a thread that already waits for one, otherwise into the queue for the next
    // request. Close statuses work the same way.
    case VD_EV_OPEN:
      if (!DeliverStatusLocked(VD_WAIT_OPEN, ev.m_status))
        s.m_openQueue.push_back(ev.m_status);
      break;
    case VD_EV_CLOSE:
      if (!DeliverStatusLocked(VD_WAIT_CLOSE, ev.m_status))
        s.m_closeQueue.push_back(ev.m_status);
      break;
    case VD_EV_DELAYS:
      memcpy(s.m_delays, ev.m_values, sizeof s.m_delays);
      break;
    case VD_EV_CLOCK:
      // Shifts what QXOS_ClockGetTime reports. Sim time, and with it sleeps and timers, is not
      // affected.
      s.m_clockOffset += ev.m_values[0];
      break;
    case VD_EV_CALL:
      s.m_inCallback++;
      // The callback may use the VD_ functions, which take this mutex themselves, so it cannot
      // stay locked here.
      lock.unlock();
      ev.m_fn(ev.m_timeNs, ev.m_ctx);
      lock.lock();
      s.m_inCallback--;
      // Threads woken at this instant are held back by m_inCallback in BlockLocked and have to
      // test their condition again.
      s.m_cv.notify_all();
      break;
  }
}

/* Runs while no known thread is runnable: moves sim time to the earliest
   wake-up and makes everything due then happen, until a thread can run. */
void AdvanceLocked(Lock& lock) {
  VD_State& s = S();
  while (s.m_runnable == 0) {
    if (!s.m_heldExpiries.empty()) { /* no read came: they run now */
      ReleaseHeldExpiriesLocked(lock);
      continue;
    }
    // Finds the earliest thing that can happen. Threads waiting for a join, data or a status have
    // no deadline of their own; a data wait ends with m_measureEnd, a status wait with an event.
    int64_t t = VD_NEVER;
    bool statusWaiter = false, anyWaiter = !s.m_waiters.empty();
    for (VD_Waiter* w : s.m_waiters) {
      if (w->m_kind == VD_WAIT_SLEEP) t = std::min(t, w->m_deadline);
      if (w->m_kind == VD_WAIT_OPEN || w->m_kind == VD_WAIT_CLOSE)
        statusWaiter = true;
    }
    if (s.m_chip.m_measuring) t = std::min(t, s.m_chip.m_measureEnd);
    for (auto& kv : s.m_timers)
      if (kv.second.m_armed) t = std::min(t, kv.second.m_expiry);
    if (!s.m_events.empty()) t = std::min(t, s.m_events.front().m_timeNs);
    // Armed timers and events alone do not move time: without a blocked thread there is nobody to
    // move it for.
    if (!anyWaiter) return; /* only threads outside the scheduler remain */

    if (!s.m_ended) {
      // With a limit, the scenario ends when the next happening lies beyond it. Without one, it
      // ends when nothing more is due, or when the timeline is used up while a thread still waits
      // for a status. The second case is needed because a periodic timer would otherwise keep time
      // running for ever.
      bool end = s.m_limit >= 0
                     ? (t == VD_NEVER || t > s.m_limit)
                     : (t == VD_NEVER || (s.m_events.empty() && statusWaiter));
      if (end) {
        EndLocked();
        // Ending may have made threads runnable and has cleared the events, so the next time has
        // to be worked out afresh.
        continue;
      }
    }
    // Nothing can happen any more. Threads waiting for a join get EDEADLK; if there are none, the
    // process aborts instead of hanging.
    if (t == VD_NEVER) {
      WakeKindLocked(VD_WAIT_JOIN, EDEADLK);
      if (s.m_runnable == 0) {
        fprintf(stderr, "vdriver: every thread is blocked for ever\n");
        abort();
      }
      break;
    }

    // An event added for a time already past is applied now, so sim time does not run backwards.
    t = std::max(t, s.m_now);
    if (s.m_pacing > 0.0) {
      // The factor is real time per sim time: at 0.5, two simulated seconds take one real second.
      // The target counts from the point where pacing was set, so small delays do not add up.
      auto target =
          s.m_paceReal + std::chrono::nanoseconds(
                             (int64_t)((double)(t - s.m_paceSim) * s.m_pacing));
      if (std::chrono::steady_clock::now() < target) {
        // The wait releases the mutex, so other threads may add events or change the pacing. That
        // is why the loop starts again instead of going on with t.
        s.m_cv.wait_until(lock, target);
        continue; /* something may have changed meanwhile */
      }
    }
    if (t != s.m_now) s.m_callsAtNow = 0;
    s.m_now = t;

    // At one instant events come first, then the measurement, then timers, then sleepers. A
    // callback can thus still set the field that a measurement ending at the same time will read.
    while (!s.m_events.empty() && s.m_events.front().m_timeNs <= s.m_now) {
      // The event is copied and removed before it is applied, because a callback may add events
      // and so move the vector's elements.
      VD_Event ev = s.m_events.front();
      s.m_events.erase(s.m_events.begin());
      ApplyEventLocked(lock, ev);
    }
    if (s.m_chip.m_measuring && s.m_chip.m_measureEnd <= s.m_now)
      CompleteMeasurementLocked();
    for (auto& kv : s.m_timers) {
      VD_Timer& tm = kv.second;
      if (!tm.m_armed || tm.m_expiry > s.m_now) continue;
      (s.m_expiryBeforeRead ? s.m_heldExpiries : s.m_expiries)
          .push_back(VD_Expiry{kv.first, tm.m_fn, tm.m_value});
      if (tm.m_interval > 0) {
        // Counted from the planned expiry, not from the present time, so a period does not drift.
        tm.m_expiry = AddSaturated(tm.m_expiry, tm.m_interval);
      } else {
        tm.m_armed = false;
      }
    }
    // Queued expiries make the timer thread count as runnable, which ends the loop and keeps time
    // still until the callbacks are done. Held expiries do not count yet.
    UpdateTimerBusyLocked(lock);
    std::vector<VD_Waiter*> list = s.m_waiters;
    for (VD_Waiter* w : list)
      if (w->m_kind == VD_WAIT_SLEEP && w->m_deadline <= s.m_now)
        WakeLocked(w, 0);
  }
  s.m_cv.notify_all();
}

// Runs the callbacks one after another, in the order in which they fell due. The thread takes the
// timer id, so its calls can be told apart in the trace.
void TimerThreadMain(uint64_t generation) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  t_id = VD_THREAD_TIMER;
  t_generation = generation;
  for (;;) {
    s.m_cv.wait(lock, [&s] { return s.m_timerStop || !s.m_expiries.empty(); });
    if (s.m_timerStop) return;
    VD_Expiry x = s.m_expiries.front();
    s.m_expiries.pop_front();
    // Set before the mutex is released. The queue may be empty by now, and without this flag the
    // timer thread would stop counting as runnable in the middle of a callback.
    s.m_timerRunning = true;
    // Callbacks make seam calls, which lock the same mutex.
    lock.unlock();
    x.m_fn(x.m_value);
    lock.lock();
    s.m_timerRunning = false;
    UpdateTimerBusyLocked(lock);
    s.m_cv.notify_all(); /* a read may wait for the expiries (below) */
  }
}

/* With VD_SetExpiryBeforeRead: lets the expiries that are due (held back
   since they fell due) run on the timer thread before the caller's read is
   served. The wait is bounded in real time, because a callback may wait for
   a lock that the reader holds; one that can run ends far sooner. */
void RunDueExpiriesLocked(Lock& lock) {
  VD_State& s = S();
  ReleaseHeldExpiriesLocked(lock);
  s.m_cv.notify_all();
  s.m_cv.wait_for(lock, std::chrono::milliseconds(100), [&s] {
    return s.m_expiries.empty() && !s.m_timerRunning;
  });
}

/* ---- The chip ---- */

/* ASAX..ASAZ: the fuse ROM, not the register file. */
bool IsAsaAddress(unsigned address) {
  return address >= QX7406_REG_ASAX && address < QX7406_REG_ASAX + 3u;
}

void ChipResetLocked() {
  VD_Chip& c = S().m_chip;
  memset(c.m_regs, 0, sizeof c.m_regs);
  c.m_regs[QX7406_REG_WIA] = QX7406_WIA_VALUE;
  c.m_regs[QX7406_REG_INFO] = c.m_info;
  // Tested before the flag is cleared: threads waiting for the cancelled measurement get EIO.
  if (c.m_measuring) WakeKindLocked(VD_WAIT_DATA, EIO);
  c.m_measuring = false;
}

uint8_t ChipReadLocked(unsigned address) {
  const VD_Chip& c = S().m_chip;
  if (IsAsaAddress(address)) {
    // The adjustment values can be read only in fuse ROM mode; in other modes they read as 0.
    bool fuse = (c.m_regs[QX7406_REG_CNTL1] & 0x0F) == QX7406_MODE_FUSE_ROM;
    return fuse ? c.m_asa[address - QX7406_REG_ASAX] : 0;
  }
  // The caller must have checked that the address is below VD_REG_COUNT.
  return c.m_regs[address];
}

// Storing a value is enough for most writable registers, but CNTL1 also acts. Single and self-test
// mode start a measurement, or start the running one again; power-down cancels it, and its waiters
// get EIO.
void ChipWriteLocked(unsigned address, uint8_t value) {
  VD_State& s = S();
  VD_Chip& c = s.m_chip;
  switch (address) {
    case QX7406_REG_CNTL1: {
      c.m_regs[address] = value;
      uint8_t mode = value & 0x0F;
      if (mode == QX7406_MODE_SINGLE || mode == QX7406_MODE_SELF_TEST) {
        c.m_measuring = true;
        c.m_measureEnd = AddSaturated(s.m_now, s.m_measureNs);
        // The completion uses this copy, so a later write to CNTL1 does not change the width or
        // kind of the running measurement.
        c.m_measureCntl = value;
      } else if (mode == QX7406_MODE_POWER_DOWN && c.m_measuring) {
        c.m_measuring = false;
        WakeKindLocked(VD_WAIT_DATA, EIO);
      }
      break;
    }
    case QX7406_REG_CNTL2:
    case QX7406_REG_ASTC:
    case 0x0D:
    case 0x0E:
    case QX7406_REG_I2CDIS:
      c.m_regs[address] = value;
      break;
    default: /* read-only registers */
      break;
  }
}

void CompleteMeasurementLocked() {
  VD_State& s = S();
  VD_Chip& c = s.m_chip;
  bool bit16 = (c.m_measureCntl & QX7406_CNTL1_BIT16) != 0;
  // The self-test field is used only when both the mode and the bit in the ASTC register are set.
  // With one of them missing, the ordinary field is measured.
  bool selfTest = (c.m_measureCntl & 0x0F) == QX7406_MODE_SELF_TEST &&
                  (c.m_regs[QX7406_REG_ASTC] & 0x40) != 0;
  int32_t field[3];
  if (selfTest) {
    memcpy(field, s.m_selfTest, sizeof field);
  } else if (s.m_fieldSource) {
    // Runs with the mutex held, unlike a timeline callback, so a source must not call QXOS_ or VD_
    // functions: the mutex is not recursive and the thread would block on itself.
    s.m_fieldSource(s.m_now, field, s.m_fieldCtx);
  } else {
    memcpy(field, s.m_field, sizeof field);
  }
  int32_t limit = bit16 ? VD_LIMIT_16BIT : VD_LIMIT_14BIT;
  bool overflow = false;
  for (int i = 0; i < 3; i++) {
    // Fields are given in 16-bit counts, and 14-bit output divides them by 4, toward zero. A field
    // of 40000 is clipped to 32760 in 16-bit and, as 10000, to 8190 in 14-bit; both set the
    // overflow flag.
    int32_t v = bit16 ? field[i] : field[i] / 4;
    if (v > limit || v < -limit) {
      v = v > 0 ? limit : -limit;
      overflow = true;
    }
    uint16_t u = (uint16_t)(int16_t)v;
    // Low byte first: -2 is 0xFFFE and is stored as 0xFE, 0xFF.
    c.m_regs[QX7406_REG_HXL + 2 * i] = (uint8_t)(u & 0xFF);
    c.m_regs[QX7406_REG_HXL + 2 * i + 1] = (uint8_t)(u >> 8);
  }
  uint8_t st1 = QX7406_ST1_DRDY | s.m_st1Extra;
  // Uses the old ST1 before it is overwritten. If the former result was not read, the overrun flag
  // is added to the new one.
  if (c.m_regs[QX7406_REG_ST1] & QX7406_ST1_DRDY) st1 |= QX7406_ST1_DOR;
  c.m_regs[QX7406_REG_ST1] = st1;
  c.m_regs[QX7406_REG_ST2] =
      (uint8_t)((bit16 ? QX7406_ST2_BITM : 0) | s.m_st2Extra |
                (overflow ? QX7406_ST2_HOFL : 0));
  // The chip falls back to power-down after one measurement. The register is set directly, because
  // ChipWriteLocked would take this for a cancellation and wake the waiters with EIO.
  c.m_regs[QX7406_REG_CNTL1] = QX7406_MODE_POWER_DOWN;
  c.m_measuring = false;
  WakeKindLocked(VD_WAIT_DATA, 0);
}

/* ---- Drivers ---- */

/* Bytes the driver reads from / writes to the caller's buffer. */
void CopyIn(VD_TraceEntry& e, const void* arg, size_t n) {
  // Copies n bytes for the trace whatever the length byte in the buffer says, so the caller's
  // buffer must hold at least that many.
  const uint8_t* p = (const uint8_t*)arg;
  e.m_in.assign(p, p + n);
}
void CopyOut(VD_TraceEntry& e, void* arg, const void* data, size_t n) {
  memcpy(arg, data, n);
  const uint8_t* p = (const uint8_t*)data;
  e.m_out.assign(p, p + n);
}

/* Returns 0 or the errno. */
int WaitStatusLocked(Lock& lock, VD_WaitKind kind, std::deque<int32_t>& queue,
                     int32_t* status) {
  // Tested before the queue, so a status still queued when the scenario ends is no longer handed
  // out.
  if (S().m_ended) return ENODEV;
  if (!queue.empty()) {
    *status = queue.front();
    queue.pop_front();
    return 0;
  }
  VD_Waiter w{};
  w.m_kind = kind;
  int err = BlockLocked(lock, &w);
  if (err == 0) *status = w.m_status;
  return err;
}

int MagIoctlLocked(Lock& lock, VD_TraceEntry& e, uint32_t request, void* arg) {
  VD_State& s = S();
  VD_Chip& c = s.m_chip;
  // Handled before the pointer check because a reset takes no argument.
  if (request == MAG_IOC_RESET) {
    ChipResetLocked();
    return 0;
  }
  // The request is checked before the pointer: an unknown one gives EINVAL even when arg is null,
  // a known one with a null arg gives EFAULT.
  bool known = request == MAG_IOC_WRITE_REGS || request == MAG_IOC_READ_REGS ||
               request == MAG_IOC_SET_MODE || request == MAG_IOC_GET_DATA ||
               request == MAG_IOC_SET_YPR ||
               request == MAG_IOC_GET_OPEN_STATUS ||
               request == MAG_IOC_GET_CLOSE_STATUS ||
               request == MAG_IOC_GET_LAYOUT || request == MAG_IOC_GET_OUTBIT ||
               request == MAG_IOC_GET_MATRICES || request == MAG_IOC_GET_DELAY;
  if (!known) return EINVAL;
  if (arg == nullptr) return EFAULT;
  uint8_t* buf = (uint8_t*)arg;
  switch (request) {
    case MAG_IOC_WRITE_REGS: {
      CopyIn(e, arg, QXD_REG_BUF_LEN);
      // The first byte counts the register address plus the data, so a value of 3 writes two
      // registers.
      if (buf[0] < 2 || buf[0] > QXD_TX_MAX + 1) return EINVAL;
      unsigned n = buf[0] - 1u, address = buf[1];
      // Checked before the first write, so a refused request changes no register.
      if (address + n > VD_REG_COUNT) return EIO;
      for (unsigned i = 0; i < n; i++) ChipWriteLocked(address + i, buf[2 + i]);
      return 0;
    }
    case MAG_IOC_READ_REGS: {
      CopyIn(e, arg, 2);
      if (buf[0] < 1 || buf[0] > QXD_RX_MAX) return EINVAL;
      unsigned n = buf[0], address = buf[1];
      if (address + n > VD_REG_COUNT) return EIO;
      uint8_t data[QXD_RX_MAX];
      for (unsigned i = 0; i < n; i++) data[i] = ChipReadLocked(address + i);
      // A read that covers ST2 marks the result as taken. The data was collected beforehand, so a
      // read that also covers ST1 still returns the flags as they were.
      if (address <= QX7406_REG_ST2 && address + n > QX7406_REG_ST2)
        c.m_regs[QX7406_REG_ST1] &=
            (uint8_t) ~(QX7406_ST1_DRDY | QX7406_ST1_DOR);
      CopyOut(e, buf + 1, data, n);
      return 0;
    }
    case MAG_IOC_SET_MODE:
      CopyIn(e, arg, 1);
      ChipWriteLocked(QX7406_REG_CNTL1, buf[0]);
      return 0;
    case MAG_IOC_GET_DATA: {
      // Waits only while a measurement is running. Otherwise a finished, unread result is returned
      // at once.
      if (c.m_measuring) {
        VD_Waiter w{};
        w.m_kind = VD_WAIT_DATA;
        int err = BlockLocked(lock, &w);
        if (err != 0) return err;
      }
      // Also needed after a wait: one measurement wakes all waiting threads, the first takes the
      // result and clears the flag, and the others get EIO.
      if (!(c.m_regs[QX7406_REG_ST1] & QX7406_ST1_DRDY)) return EIO;
      uint8_t block[8];
      memcpy(block, c.m_regs + QX7406_REG_ST1, sizeof block);
      c.m_regs[QX7406_REG_ST1] &= (uint8_t) ~(QX7406_ST1_DRDY | QX7406_ST1_DOR);
      CopyOut(e, arg, block, sizeof block);
      return 0;
    }
    case MAG_IOC_SET_YPR: {
      CopyIn(e, arg, 48);
      VD_YprEntry y{};
      y.m_timeNs = s.m_now;
      y.m_thread = e.m_thread;
      memcpy(y.m_values, arg, sizeof y.m_values);
      s.m_ypr.push_back(y);
      return 0;
    }
    case MAG_IOC_GET_OPEN_STATUS:
    case MAG_IOC_GET_CLOSE_STATUS: {
      bool open = request == MAG_IOC_GET_OPEN_STATUS;
      int32_t status = 0;
      int err =
          WaitStatusLocked(lock, open ? VD_WAIT_OPEN : VD_WAIT_CLOSE,
                           open ? s.m_openQueue : s.m_closeQueue, &status);
      if (err != 0) return err;
      CopyOut(e, arg, &status, sizeof status);
      return 0;
    }
    case MAG_IOC_GET_LAYOUT:
      CopyOut(e, arg, &s.m_layout, 1);
      return 0;
    case MAG_IOC_GET_OUTBIT:
      CopyOut(e, arg, &s.m_outbit, 1);
      return 0;
    case MAG_IOC_GET_MATRICES: {
      // The 36 values fill 72 bytes; whatever the buffer has beyond that is sent as zeros.
      uint8_t out[QXD_MATRICES_BUF_LEN] = {};
      memcpy(out, s.m_matrices, sizeof s.m_matrices);
      CopyOut(e, arg, out, sizeof out);
      return 0;
    }
    case MAG_IOC_GET_DELAY:
      CopyOut(e, arg, s.m_delays, sizeof s.m_delays);
      return 0;
  }
  return EINVAL;
}

int AccIoctlLocked(VD_TraceEntry& e, uint32_t request, void* arg) {
  VD_State& s = S();
  switch (request) {
    case ACC_IOC_START:
      s.m_accStarted = true;
      return 0;
    case ACC_IOC_STOP:
      s.m_accStarted = false;
      return 0;
    case ACC_IOC_SET_CONFIG: {
      if (arg == nullptr) return EFAULT;
      CopyIn(e, arg, 4);
      int32_t v;
      // Copied with memcpy because arg need not be aligned for an int32_t. The trace gets the
      // whole value, while m_accConfig keeps only the first byte.
      memcpy(&v, arg, sizeof v);
      e.m_value = v;
      s.m_accConfig = ((const uint8_t*)arg)[0];
      return 0;
    }
    case ACC_IOC_READ: {
      if (arg == nullptr) return EFAULT;
      // The accelerometer must have been started, or a read fails.
      if (!s.m_accStarted) return EIO;
      int32_t acc[3];
      if (s.m_accSource) {
        // Like the field source, this runs with the mutex held and must not call back into the
        // seam.
        s.m_accSource(s.m_now, acc, s.m_accCtx);
      } else {
        memcpy(acc, s.m_acc, sizeof acc);
      }
      uint8_t out[ACC_RAW_RECORD_LEN] = {};
      memcpy(out, acc, sizeof acc);
      CopyOut(e, arg, out, sizeof out);
      return 0;
    }
  }
  return EINVAL;
}

/* ---- Threads created through the seam ---- */

struct VD_Start {
  void* (*m_entry)(void*);
  void* m_arg;
  int m_id;
  uint64_t m_generation;
};

void* Trampoline(void* p) {
  // Copied and freed first, as the new thread owns this block. QXOS_ThreadCreate frees it only
  // when no thread was started.
  VD_Start start = *(VD_Start*)p;
  delete (VD_Start*)p;
  t_id = start.m_id;
  t_generation = start.m_generation;
  void* result = start.m_entry(start.m_arg);
  VD_State& s = S();
  Lock lock(s.m_mutex);
  // After a reset the records and counts belong to a new world, which a leftover thread must not
  // change.
  if (s.m_generation == start.m_generation) {
    auto it = s.m_threads.find(start.m_id);
    if (it != s.m_threads.end()) it->second.m_finished = true;
    std::vector<VD_Waiter*> list = s.m_waiters;
    // Joiners are woken before this thread gives up its own count, so the count cannot reach zero
    // between the two and let time move on.
    for (VD_Waiter* w : list)
      if (w->m_kind == VD_WAIT_JOIN && w->m_joinId == start.m_id)
        WakeLocked(w, 0);
    DecrementRunnableLocked(lock);
  }
  t_generation = UINT64_MAX;
  return result;
}

/* Stops the timer thread; the lock is released for the join. */
void StopTimerThreadLocked(Lock& lock) {
  VD_State& s = S();
  if (!s.m_timerThread.joinable()) return;
  s.m_timerStop = true;
  s.m_cv.notify_all();
  // Moving the handle out leaves m_timerThread free for a new thread. The mutex must be released
  // for the join, since the timer thread needs it to see the stop flag. This must not run on the
  // timer thread, which would then join itself.
  std::thread t = std::move(s.m_timerThread);
  lock.unlock();
  t.join();
  lock.lock();
  s.m_timerStop = false;
}

void ResetLocked(Lock& lock) {
  VD_State& s = S();
  // Comes first, so that no timer callback works on the state while it is being cleared.
  StopTimerThreadLocked(lock);
  for (auto& kv : s.m_threads)
    if (!kv.second.m_finished)
      fprintf(stderr, "vdriver: reset while thread %d still runs\n", kv.first);
  std::vector<VD_Waiter*> list = s.m_waiters;
  for (VD_Waiter* w : list) WakeLocked(w, ECANCELED);

  // From here on threads of the former world are unknown to the scheduler, and their end leaves
  // the new counts alone.
  s.m_generation++;
  s.m_mainRegistered = false;
  s.m_runnable = 0;
  s.m_waiters.clear();
  s.m_now = 0;
  s.m_clockOffset = 0;
  s.m_pacing = 0.0;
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
  s.m_nextFd = VD_FIRST_FD;

  // Set before ChipResetLocked, which copies it into the register. Clearing m_measuring beforehand
  // keeps that call from waking anyone.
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
  // Four identity matrices: in each block of nine, places 0, 4 and 8 are the diagonal.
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
  SelfLocked(); /* the caller becomes main */
}

void AddEvent(VD_Event ev) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  ev.m_seq = s.m_eventSeq++;
  // upper_bound puts an event behind those with the same time, so events at one instant happen in
  // the order in which they were added.
  auto pos = std::upper_bound(s.m_events.begin(), s.m_events.end(), ev,
                              [](const VD_Event& a, const VD_Event& b) {
                                return a.m_timeNs < b.m_timeNs;
                              });
  s.m_events.insert(pos, ev);
  // A paced wait in AdvanceLocked may be sleeping toward a later time and has to look at the new
  // event.
  s.m_cv.notify_all();
}

/* The node behind a device path; false for any other path. */
bool NodeOfPath(const char* path, VD_Node* node) {
  if (strcmp(path, QXD_MAG_NODE) == 0) {
    *node = VD_NODE_MAG;
  } else if (strcmp(path, QXD_ACC_NODE) == 0) {
    *node = VD_NODE_ACC;
  } else {
    return false;
  }
  return true;
}

VD_Event MakeEvent(int64_t timeNs, VD_EventKind kind) {
  VD_Event ev{};
  ev.m_timeNs = timeNs;
  ev.m_kind = kind;
  return ev;
}

}  // namespace

/* ==== The OS seam ==== */

int QXOS_Open(const char* path, int flags) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_OPEN);
  e.m_value = flags;
  if (path) e.m_path = path;
  // Asked before the arguments are checked, so a faulty call counts too, and an injected error
  // wins over a real one.
  int err = FaultLocked(VD_CALL_OPEN, 0);
  if (err == 0 && path == nullptr) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  VD_Node node;
  if (!NodeOfPath(path, &node)) return FinishLocked(e, -1, ENOENT);
  // Numbers are not reused within one world, so using a closed descriptor gives EBADF instead of
  // reaching another node.
  int fd = s.m_nextFd++;
  s.m_fds[fd] = node;
  e.m_fd = fd;
  return FinishLocked(e, fd, 0);
}

int QXOS_Close(int fd) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_CLOSE);
  e.m_fd = fd;
  int err = FaultLocked(VD_CALL_CLOSE, 0);
  // An injected error skips the erase, so the descriptor stays open and VD_OpenCount still counts
  // it.
  if (err == 0 && s.m_fds.erase(fd) == 0) err = EBADF;
  return FinishLocked(e, err ? -1 : 0, err);
}

int QXOS_Ioctl(int fd, uint32_t request, void* arg) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_IOCTL);
  e.m_fd = fd;
  e.m_request = request;
  int err = FaultLocked(VD_CALL_IOCTL, request);
  if (err == 0) {
    auto it = s.m_fds.find(fd);
    if (it == s.m_fds.end()) {
      err = EBADF;
    } else if (it->second == VD_NODE_MAG) {
      err = MagIoctlLocked(lock, e, request, arg);
    } else {
      if (request == ACC_IOC_READ && s.m_expiryBeforeRead)
        RunDueExpiriesLocked(lock);
      err = AccIoctlLocked(e, request, arg);
    }
  }
  // A failed call shows no output bytes in the trace.
  if (err != 0) e.m_out.clear();
  return FinishLocked(e, err ? -1 : 0, err);
}

int QXOS_TimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_TIMER_CREATE);
  e.m_value = clock;
  int err = FaultLocked(VD_CALL_TIMER_CREATE, 0);
  // Only notification through a thread function is supported. The clock is recorded but not
  // checked.
  if (err == 0 && (event == nullptr || event->sigev_notify != SIGEV_THREAD ||
                   event->sigev_notify_function == nullptr))
    err = EINVAL;
  if (err == 0 && timer == nullptr) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  int id = s.m_nextTimer++;
  VD_Timer tm{};
  tm.m_fn = event->sigev_notify_function;
  tm.m_value = event->sigev_value;
  s.m_timers[id] = tm;
  *timer = (timer_t)(intptr_t)id;
  // The timer thread is started with the first timer and then serves all timers of this world.
  if (!s.m_timerThread.joinable())
    s.m_timerThread = std::thread(TimerThreadMain, s.m_generation);
  return FinishLocked(e, 0, 0);
}

int QXOS_TimerSetTime(timer_t timer, int flags, const struct itimerspec* value,
                      struct itimerspec* old) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_TIMER_SETTIME);
  int id = (int)(intptr_t)timer;
  int err = FaultLocked(VD_CALL_TIMER_SETTIME, 0);
  auto it = s.m_timers.find(id);
  if (err == 0 && it == s.m_timers.end()) err = EINVAL;
  if (err == 0 && value == nullptr) err = EFAULT;
  // Only relative times are accepted, so any flag gives EINVAL.
  if (err == 0 && (flags != 0 || !SpecValid(value->it_value) ||
                   !SpecValid(value->it_interval)))
    err = EINVAL;
  if (err != 0) return FinishLocked(e, -1, err);
  VD_Timer& tm = it->second;
  // Filled before the timer is changed. A disarmed timer reports zero time left.
  if (old) {
    memset(old, 0, sizeof *old);
    if (tm.m_armed) NsToSpec(tm.m_expiry - s.m_now, &old->it_value);
    NsToSpec(tm.m_interval, &old->it_interval);
  }
  int64_t ns = SpecToNs(value->it_value);
  e.m_value = ns;
  // A zero time disarms the timer. Expiries already queued are kept and still run.
  tm.m_armed = ns > 0;
  tm.m_expiry = AddSaturated(s.m_now, ns);
  tm.m_interval = SpecToNs(value->it_interval);
  return FinishLocked(e, 0, 0);
}

int QXOS_TimerDelete(timer_t timer) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_TIMER_DELETE);
  int id = (int)(intptr_t)timer;
  int err = FaultLocked(VD_CALL_TIMER_DELETE, 0);
  if (err == 0 && s.m_timers.erase(id) == 0) err = EINVAL;
  if (err != 0) return FinishLocked(e, -1, err);
  // Expiries that have not started are dropped with the timer. A callback already running is not
  // waited for.
  s.m_expiries.erase(
      std::remove_if(s.m_expiries.begin(), s.m_expiries.end(),
                     [id](const VD_Expiry& x) { return x.m_timer == id; }),
      s.m_expiries.end());
  s.m_heldExpiries.erase(
      std::remove_if(s.m_heldExpiries.begin(), s.m_heldExpiries.end(),
                     [id](const VD_Expiry& x) { return x.m_timer == id; }),
      s.m_heldExpiries.end());
  // Recorded first, because the next call may lower the runnable count and so move sim time before
  // the entry gets its end time.
  FinishLocked(e, 0, 0);
  UpdateTimerBusyLocked(lock);
  return 0;
}

int QXOS_ClockGetTime(clockid_t clock, struct timespec* ts) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_CLOCK_GETTIME);
  e.m_value = clock;
  int err = FaultLocked(VD_CALL_CLOCK_GETTIME, 0);
  if (err == 0 && clock != CLOCK_MONOTONIC && clock != CLOCK_REALTIME)
    err = EINVAL;
  if (err == 0 && ts == nullptr) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  // Both clocks read the same: sim time plus the offset that VD_SetClockStart and the clock steps
  // change.
  NsToSpec(s.m_now + s.m_clockOffset, ts);
  return FinishLocked(e, 0, 0);
}

int QXOS_NanoSleep(const struct timespec* request, struct timespec* remain) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_NANOSLEEP);
  int err = FaultLocked(VD_CALL_NANOSLEEP, 0);
  if (err == 0 && request == nullptr) err = EFAULT;
  if (err == 0 && !SpecValid(*request)) err = EINVAL;
  if (err != 0) return FinishLocked(e, -1, err);
  int64_t ns = SpecToNs(*request);
  e.m_value = ns;
  VD_Waiter w{};
  w.m_kind = VD_WAIT_SLEEP;
  // A sleep of zero blocks as well. Its deadline is the present, so it ends, without time moving,
  // once no thread is left runnable.
  w.m_deadline = AddSaturated(s.m_now, ns);
  err = BlockLocked(lock, &w);
  if (err != 0) {
    if (remain) NsToSpec(std::max<int64_t>(0, w.m_deadline - s.m_now), remain);
    // Any early wake-up is reported as EINTR, with the unslept time in remain.
    return FinishLocked(e, -1, EINTR);
  }
  if (remain) NsToSpec(0, remain);
  return FinishLocked(e, 0, 0);
}

int QXOS_ThreadCreate(pthread_t* thread, const pthread_attr_t* attr,
                      void* (*entry)(void*), void* arg) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_THREAD_CREATE);
  int err = FaultLocked(VD_CALL_THREAD_CREATE, 0);
  if (err == 0 && (thread == nullptr || entry == nullptr)) err = EINVAL;
  if (err != 0) return FinishLocked(e, err, err);
  int id = s.m_nextThread++;
  VD_Start* start = new VD_Start{entry, arg, id, s.m_generation};
  // Counted before the thread exists, so time cannot move on between its creation and its first
  // step. If creation fails, the count is taken back.
  s.m_runnable++;
  pthread_t handle;
  err = pthread_create(&handle, attr, Trampoline, start);
  if (err != 0) {
    delete start;
    DecrementRunnableLocked(lock);
    return FinishLocked(e, err, err);
  }
  // The new thread may already be running, but it needs the mutex to mark itself finished, so the
  // record is in place by then.
  s.m_threads[id] = VD_ThreadRec{handle, false};
  s.m_lastThreadArg = arg;
  *thread = handle;
  e.m_value = id;
  return FinishLocked(e, 0, 0);
}

int QXOS_ThreadJoin(pthread_t thread, void** result) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_THREAD_JOIN);
  int err = FaultLocked(VD_CALL_THREAD_JOIN, 0);
  if (err != 0) return FinishLocked(e, err, err);
  // Stays -1 for a thread not created through the seam, which then goes straight to pthread_join.
  int id = -1;
  for (auto& kv : s.m_threads)
    if (pthread_equal(kv.second.m_handle, thread)) id = kv.first;
  e.m_value = id;
  if (id >= 0) {
    if (id == e.m_thread) return FinishLocked(e, EDEADLK, EDEADLK);
    // The wait happens in the scheduler first, so other threads and sim time go on while the
    // target still works.
    if (!s.m_threads[id].m_finished) {
      VD_Waiter w{};
      w.m_kind = VD_WAIT_JOIN;
      w.m_joinId = id;
      err = BlockLocked(lock, &w);
      if (err != 0) return FinishLocked(e, err, err);
    }
    s.m_threads.erase(id);
  }
  // The ending thread may still need the mutex to leave the scheduler, so joining it with the
  // mutex held could block both.
  lock.unlock();
  err = pthread_join(thread, result); /* the thread has ended or is ending */
  lock.lock();
  return FinishLocked(e, err, err);
}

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
  // Chosen so that the clock reads clockNs right now: at sim time 5 s, a start of 100 s gives an
  // offset of 95 s.
  S().m_clockOffset = clockNs - S().m_now;
}

void VD_StepClock(int64_t deltaNs) {
  Lock lock(S().m_mutex);
  S().m_clockOffset += deltaNs;
}

void VD_SetPacing(double factor) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  s.m_pacing = factor > 0.0 ? factor : 0.0;
  // Both reference points are taken now, so a new factor applies from here on and not to time
  // already passed. A factor of zero or less means no waiting.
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
  // The count starts afresh, so earlier calls at this instant do not use up the new limit.
  S().m_callsAtNow = 0;
}

bool VD_Stalled(void) {
  Lock lock(S().m_mutex);
  return S().m_stalled;
}

int VD_CurrentThread(void) {
  Lock lock(S().m_mutex);
  // In a fresh world this registers the caller as main, like any seam call.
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

// A suspend is status 0 on the open queue, so it reaches the thread waiting for an open status.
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
  memcpy(S().m_matrices, values, sizeof S().m_matrices);
}

void VD_SetInfo(uint8_t info) {
  Lock lock(S().m_mutex);
  S().m_chip.m_info = info;
  // Written to both places: m_info is what a chip reset restores, the register is what a read
  // returns now.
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
  // Goes past ChipWriteLocked, so read-only registers can be set and a value in CNTL1 starts no
  // measurement. Addresses past the last register are ignored.
  if (IsAsaAddress(address)) {
    c.m_asa[address - QX7406_REG_ASAX] = value;
  } else if (address < VD_REG_COUNT) {
    c.m_regs[address] = value;
  }
}

uint8_t VD_GetRegister(uint8_t address) {
  Lock lock(S().m_mutex);
  const VD_Chip& c = S().m_chip;
  // Gives the fuse values in every mode, unlike a read by the driver.
  if (IsAsaAddress(address))
    return c.m_asa[address - QX7406_REG_ASAX];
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
  // Function and context change together under the mutex, so a measurement cannot see a mixed
  // pair. A null function brings back the fixed field.
  Lock lock(S().m_mutex);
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
  // Used when a measurement starts, so one already running keeps its end. With zero, it completes
  // at the same sim time, once all threads are blocked.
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
  // Calls are numbered from 1, starting when the fault is added; a smaller n is taken as 1.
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
  return S().m_trace;
}

std::vector<VD_TraceEntry> VD_TraceOf(uint32_t request) {
  Lock lock(S().m_mutex);
  std::vector<VD_TraceEntry> out;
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
  // Swapping empties the list, so each entry is handed out once, while VD_Ypr leaves the list as
  // it is.
  out.swap(S().m_ypr);
  return out;
}

// Counts the descriptors of a node that are still open; a null or unknown path gives 0.
int VD_OpenCount(const char* path) {
  Lock lock(S().m_mutex);
  if (path == nullptr) return 0;
  VD_Node node;
  if (!NodeOfPath(path, &node)) return 0;
  int n = 0;
  for (auto& kv : S().m_fds)
    if (kv.second == node) n++;
  return n;
}
