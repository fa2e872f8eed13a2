/*
 * The insides of the virtual driver, shared by its source files (the
 * behaviour it promises is in vdriver.h, the only header its users see):
 *   vdriver_sched.cpp    the world's state, the threads the scheduler knows,
 *                        the trace and fault helpers, the scheduler and the
 *                        timer thread
 *   vdriver_chip.cpp     the QX7406 chip
 *   vdriver_drivers.cpp  the magnetometer and MMA8452 drivers
 *   vdriver_seam.cpp     the OS seam (the QXOS_* functions) and the threads
 *                        created through it
 *   vdriver_api.cpp      the test-facing API (the VD_* functions)
 *
 * One mutex guards the whole world. The scheduler counts the runnable known
 * threads in m_runnable; a thread that blocks registers a Waiter and lowers
 * the count, and the thread that brings it to zero advances sim time
 * (Advance). Wake-ups are always done by the waker (Wake raises the count),
 * so the count never drops to zero while a woken thread has not yet run.
 *
 * A function named ...Locked expects the caller to hold the mutex; one that
 * takes the Lock may release it for a while (to block, or to run a
 * callback).
 */
#ifndef VDRIVER_INTERNAL_H
#define VDRIVER_INTERNAL_H

#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "host/vdriver/vdriver.h"

namespace vdriver {

constexpr int64_t VD_NEVER = INT64_MAX;
constexpr int VD_FIRST_FD = 10;
constexpr unsigned VD_REG_COUNT = 0x13;            /* registers 0x00..0x12 */
constexpr int64_t VD_DEFAULT_MEASURE_NS = 7000000; /* 7 ms */
constexpr int32_t VD_LIMIT_16BIT = 32760;          /* [16-bit counts] */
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

struct VD_Expiry {
  int m_timer;
  void (*m_fn)(union sigval);
  union sigval m_value;
};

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
  uint8_t m_asa[3];
  uint8_t m_info;
  bool m_measuring;
  int64_t m_measureEnd;  /* [ns] */
  uint8_t m_measureCntl; /* CNTL1 value that started it */
};

struct VD_State {
  std::mutex m_mutex;
  std::condition_variable m_cv;
  uint64_t m_generation = 0;
  bool m_mainRegistered = false;
  int m_runnable = 0;
  std::vector<VD_Waiter*> m_waiters;

  int64_t m_now = 0;
  int64_t m_clockOffset = 0;
  double m_pacing = 0.0;
  std::chrono::steady_clock::time_point m_paceReal;
  int64_t m_paceSim = 0;
  int64_t m_limit = -1;
  bool m_ended = false;
  /* A timeline callback runs with the lock released: threads woken at the
     same instant wait for it to return, so that it sees every known thread
     blocked, as VD_AtCall promises. */
  int m_inCallback = 0;     /* callbacks running now */
  int64_t m_stallLimit = 0; /* calls at one sim time that end it, 0 off */
  int64_t m_callsAtNow = 0; /* calls returned since sim time last moved */
  bool m_stalled = false;

  std::vector<VD_Event> m_events; /* sorted by time, then order of adding */
  uint64_t m_eventSeq = 0;
  std::deque<int32_t> m_openQueue, m_closeQueue;

  std::map<int, VD_Node> m_fds;
  /* Files opened with QXOS_OpenMode: our descriptor -> the C library's. */
  std::map<int, int> m_files;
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
  bool m_timerRunning = false;          /* a callback runs right now */
  bool m_timerBusy = false; /* the timer thread is counted runnable */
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

typedef std::unique_lock<std::mutex> Lock;

/* ---- vdriver_sched.cpp ---- */

/* The one world. */
VD_State& S();

/* The calling thread's scheduler id, valid while t_generation is the
   world's m_generation. */
extern thread_local int t_id;
extern thread_local uint64_t t_generation;

int SelfLocked();

int64_t SpecToNs(const struct timespec& ts);
void NsToSpec(int64_t ns, struct timespec* ts);
bool SpecValid(const struct timespec& ts);
int64_t AddSaturated(int64_t a, int64_t b);

VD_TraceEntry NewEntry(VD_Call call);
int FinishLocked(VD_TraceEntry& e, int result, int err);
int FaultLocked(VD_Call call, uint32_t request);

void EndLocked();
void WakeLocked(VD_Waiter* w, int err);
void WakeKindLocked(VD_WaitKind kind, int err);
void DecrementRunnableLocked(Lock& lock);
int BlockLocked(Lock& lock, VD_Waiter* w);
void UpdateTimerBusyLocked(Lock& lock);
void TimerThreadMain(uint64_t generation);
void RunDueExpiriesLocked(Lock& lock);

/* ---- vdriver_chip.cpp ---- */

bool IsAsaAddress(unsigned address);
void ChipResetLocked();
uint8_t ChipReadLocked(unsigned address);
void ChipWriteLocked(unsigned address, uint8_t value);
void CompleteMeasurementLocked();

/* ---- vdriver_drivers.cpp ---- */

int MagIoctlLocked(Lock& lock, VD_TraceEntry& e, uint32_t request, void* arg);
int AccIoctlLocked(VD_TraceEntry& e, uint32_t request, void* arg);

/* ---- vdriver_seam.cpp ---- */

bool NodeOfPath(const char* path, VD_Node* node);

}  // namespace vdriver

#endif /* VDRIVER_INTERNAL_H */
