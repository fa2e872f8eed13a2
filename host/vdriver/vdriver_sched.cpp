/*
 * The virtual driver's world and scheduler: the state, the threads the
 * scheduler knows, the helpers every seam call uses (trace entry, faults),
 * sim time's advance and the timer thread (see vdriver_internal.h).
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "host/vdriver/vdriver_internal.h"

namespace vdriver {

/* Never destroyed: the timer thread may still wait on it at exit. */
VD_State& S() {
  static VD_State* state = new VD_State;
  return *state;
}

thread_local int t_id = VD_THREAD_OTHER;
thread_local uint64_t t_generation = UINT64_MAX;

/* ---- Threads known to the scheduler ---- */

/* The caller's id; the first thread to use a fresh world becomes main. */
int SelfLocked() {
  VD_State& s = S();
  if (t_generation == s.m_generation) return t_id;
  if (!s.m_mainRegistered) {
    s.m_mainRegistered = true;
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
  if (ts.tv_sec > (VD_NEVER / 4) / VD_NS_PER_S) return VD_NEVER / 4;
  return (int64_t)ts.tv_sec * VD_NS_PER_S + ts.tv_nsec;
}

void NsToSpec(int64_t ns, struct timespec* ts) {
  int64_t sec = ns / VD_NS_PER_S;
  int64_t rem = ns % VD_NS_PER_S;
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

int64_t AddSaturated(int64_t a, int64_t b) {
  return (b > 0 && a > VD_NEVER - b) ? VD_NEVER : a + b;
}

VD_TraceEntry NewEntry(VD_Call call) {
  VD_TraceEntry e{};
  e.m_timeNs = S().m_now;
  e.m_thread = SelfLocked();
  e.m_call = call;
  e.m_fd = -1;
  return e;
}

/* Appends the entry and sets errno: result as given, err 0 on success. */
int FinishLocked(VD_TraceEntry& e, int result, int err) {
  VD_State& s = S();
  e.m_endNs = s.m_now;
  e.m_result = result;
  e.m_errno = err;
  if (s.m_tracing) s.m_trace.push_back(e);
  if (s.m_stallLimit > 0 && ++s.m_callsAtNow >= s.m_stallLimit && !s.m_ended) {
    s.m_stalled = true;
    EndLocked();
    s.m_cv.notify_all();
  }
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
    if (hit && err == 0) err = f.m_err;
  }
  return err;
}

/* ---- Scheduler ---- */

void AdvanceLocked(Lock& lock);

/* The scenario ends: waiting and later status requests fail with ENODEV. */
void EndLocked() {
  VD_State& s = S();
  s.m_ended = true;
  s.m_events.clear();
  WakeKindLocked(VD_WAIT_OPEN, ENODEV);
  WakeKindLocked(VD_WAIT_CLOSE, ENODEV);
}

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
  std::vector<VD_Waiter*> list = S().m_waiters;
  for (VD_Waiter* w : list)
    if (w->m_kind == kind) WakeLocked(w, err);
}

/* Gives the first waiter of that kind the status; false if none waits. */
bool DeliverStatusLocked(VD_WaitKind kind, int32_t status) {
  for (VD_Waiter* w : S().m_waiters) {
    if (w->m_kind == kind) {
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
  if (s.m_runnable == 0) AdvanceLocked(lock);
  s.m_cv.notify_all();
}

/* Blocks the caller until a waker sets w->m_woken; returns w->m_err. */
int BlockLocked(Lock& lock, VD_Waiter* w) {
  VD_State& s = S();
  bool known = KnownLocked();
  if (!known) s.m_runnable++; /* counted for the duration of the call */
  w->m_woken = false;
  w->m_err = 0;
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
  if (busy == s.m_timerBusy) return;
  s.m_timerBusy = busy;
  if (busy) {
    s.m_runnable++;
  } else {
    DecrementRunnableLocked(lock);
  }
}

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
      s.m_clockOffset += ev.m_values[0];
      break;
    case VD_EV_CALL:
      s.m_inCallback++;
      lock.unlock();
      ev.m_fn(ev.m_timeNs, ev.m_ctx);
      lock.lock();
      s.m_inCallback--;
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
    if (!anyWaiter) return; /* only threads outside the scheduler remain */

    if (!s.m_ended) {
      bool end = s.m_limit >= 0
                     ? (t == VD_NEVER || t > s.m_limit)
                     : (t == VD_NEVER || (s.m_events.empty() && statusWaiter));
      if (end) {
        EndLocked();
        continue;
      }
    }
    if (t == VD_NEVER) {
      WakeKindLocked(VD_WAIT_JOIN, EDEADLK);
      if (s.m_runnable == 0) {
        fprintf(stderr, "vdriver: every thread is blocked for ever\n");
        abort();
      }
      break;
    }

    t = std::max(t, s.m_now);
    if (s.m_pacing > 0.0) {
      auto target =
          s.m_paceReal + std::chrono::nanoseconds(
                             (int64_t)((double)(t - s.m_paceSim) * s.m_pacing));
      if (std::chrono::steady_clock::now() < target) {
        s.m_cv.wait_until(lock, target);
        continue; /* something may have changed meanwhile */
      }
    }
    if (t != s.m_now) s.m_callsAtNow = 0;
    s.m_now = t;

    while (!s.m_events.empty() && s.m_events.front().m_timeNs <= s.m_now) {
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
        tm.m_expiry = AddSaturated(tm.m_expiry, tm.m_interval);
      } else {
        tm.m_armed = false;
      }
    }
    UpdateTimerBusyLocked(lock);
    std::vector<VD_Waiter*> list = s.m_waiters;
    for (VD_Waiter* w : list)
      if (w->m_kind == VD_WAIT_SLEEP && w->m_deadline <= s.m_now)
        WakeLocked(w, 0);
  }
  s.m_cv.notify_all();
}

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
    s.m_timerRunning = true;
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
  s.m_cv.wait_for(lock, std::chrono::milliseconds(100),
                  [&s] { return s.m_expiries.empty() && !s.m_timerRunning; });
}

}  // namespace vdriver
