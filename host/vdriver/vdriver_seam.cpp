/*
 * The virtual driver's side of the OS seam (device/qxd_os.h): every QXOS_*
 * call, traced and open to injected faults, and the threads created through
 * it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "device/acc_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_os.h"
#include "host/vdriver/vdriver_internal.h"

namespace vdriver {

/* The node behind a device path; false for any other path. */
bool NodeOfPath(const char* path, VD_Node* node) {
  // The match is exact. *node is written only on a match, and path must not be null: QXOS_Open
  // turns null away before calling.
  if (strcmp(path, QXD_MAG_NODE) == 0) {
    *node = VD_NODE_MAG;
  } else if (strcmp(path, QXD_ACC_NODE) == 0) {
    *node = VD_NODE_ACC;
  } else {
    return false;
  }
  return true;
}

namespace {

/* ---- Threads created through the seam ---- */

struct VD_Start {
  void* (*m_entry)(void*);
  void* m_arg;
  int m_id;
  // The world's generation when the thread was created. Trampoline compares it at exit to see
  // whether the counts are still the ones it was added to.
  uint64_t m_generation;
};

// Runs on the new thread. The creator has already counted this thread as runnable, so the count is
// only given back here, once, after the entry function returns.
void* Trampoline(void* p) {
  // Once pthread_create succeeds the block belongs to this thread, which copies it and frees it
  // before the entry function can run for long or never return.
  VD_Start start = *(VD_Start*)p;
  delete (VD_Start*)p;
  // The identity must be set before the entry function runs. Otherwise SelfLocked would not
  // recognise the thread, BlockLocked would count it a second time, and the count could not reach
  // zero while it sleeps.
  t_id = start.m_id;
  t_generation = start.m_generation;
  void* result = start.m_entry(start.m_arg);
  VD_State& s = S();
  Lock lock(s.m_mutex);
  // If the world has moved to another generation, its thread table and runnable count no longer
  // include this thread and must be left alone.
  if (s.m_generation == start.m_generation) {
    auto it = s.m_threads.find(start.m_id);
    if (it != s.m_threads.end()) it->second.m_finished = true;
    // WakeLocked erases from m_waiters, so the loop walks a copy.
    std::vector<VD_Waiter*> list = s.m_waiters;
    for (VD_Waiter* w : list)
      if (w->m_kind == VD_WAIT_JOIN && w->m_joinId == start.m_id)
        WakeLocked(w, 0);
    // Joiners are woken first, which raises the count. Lowering it first could bring it to zero
    // and advance sim time before a joiner has run.
    DecrementRunnableLocked(lock);
  }
  // Back to the value every thread starts with, so that a seam call from a later thread-exit
  // destructor does not pass for the id whose count was just given up.
  t_generation = UINT64_MAX;
  return result;
}

}  // namespace
}  // namespace vdriver

using namespace vdriver;

namespace {

/* The C library's descriptor behind a file's descriptor, or -1. */
int RealFdLocked(int fd) {
  // Device nodes live in m_fds, not here, so file calls on a device descriptor also get -1 and end
  // in EBADF.
  const auto it = S().m_files.find(fd);
  return it != S().m_files.end() ? it->second : -1;
}

/* The result of a call forwarded to the C library: its value, and errno
   when it failed. */
int FinishForwarded(VD_TraceEntry& e, int result) {
  // errno is read before FinishLocked runs, since appending to the trace could change it;
  // FinishLocked then sets it again for the caller.
  return FinishLocked(e, result, result < 0 ? errno : 0);
}

}  // namespace

/* ==== The OS seam ==== */

int QXOS_Open(const char* path, int flags) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_OPEN);
  e.m_value = flags;
  if (path) e.m_path = path;
  // Faults are consulted before the arguments are checked, so a call with a bad argument still
  // counts towards a fault's m_n, and an injected error wins over EFAULT.
  int err = FaultLocked(VD_CALL_OPEN, 0);
  if (err == 0 && path == nullptr) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  VD_Node node;
  if (!NodeOfPath(path, &node)) return FinishLocked(e, -1, ENOENT);
  // Nodes and files draw from the same counter, starting at VD_FIRST_FD, so a descriptor is in at
  // most one of m_fds and m_files.
  int fd = s.m_nextFd++;
  s.m_fds[fd] = node;
  e.m_fd = fd;
  return FinishLocked(e, fd, 0);
}

// The kind of descriptor decides the traced call, so a fault set on VD_CALL_CLOSE does not count
// file closes, nor the reverse.
int QXOS_Close(int fd) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  const auto file = s.m_files.find(fd);
  if (file != s.m_files.end()) {
    VD_TraceEntry e = NewEntry(VD_CALL_FILE_CLOSE);
    e.m_fd = fd;
    const int err = FaultLocked(VD_CALL_FILE_CLOSE, 0);
    // An injected failure leaves the mapping and the real file open, so the caller can close the
    // descriptor again.
    if (err != 0) return FinishLocked(e, -1, err);
    // Copied out first, because erasing the entry invalidates the iterator.
    const int real = file->second;
    s.m_files.erase(file);
    return FinishForwarded(e, close(real));
  }
  VD_TraceEntry e = NewEntry(VD_CALL_CLOSE);
  e.m_fd = fd;
  int err = FaultLocked(VD_CALL_CLOSE, 0);
  // With a fault the erase is skipped and the node stays open. Erasing nothing means the
  // descriptor was unknown or already closed.
  if (err == 0 && s.m_fds.erase(fd) == 0) err = EBADF;
  return FinishLocked(e, err ? -1 : 0, err);
}

/* ---- Files ---- */

int QXOS_OpenMode(const char* path, int flags, mode_t mode) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_FILE_OPEN);
  e.m_value = flags;
  if (path) e.m_path = path;
  int err = FaultLocked(VD_CALL_FILE_OPEN, 0);
  if (err == 0 && path == nullptr) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  const int real = open(path, flags, mode);
  if (real < 0) return FinishForwarded(e, -1);
  const int fd = s.m_nextFd++;
  // The caller gets the virtual number, never the C library's: a first open returns 10 even if the
  // real descriptor is 5.
  s.m_files[fd] = real;
  e.m_fd = fd;
  return FinishLocked(e, fd, 0);
}

int QXOS_Fstat(int fd, struct stat* st) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_FSTAT);
  e.m_fd = fd;
  const int err = FaultLocked(VD_CALL_FSTAT, 0);
  if (err != 0) return FinishLocked(e, -1, err);
  const int real = RealFdLocked(fd);
  if (real < 0) return FinishLocked(e, -1, EBADF);
  return FinishForwarded(e, fstat(real, st));
}

int QXOS_Stat(const char* path, struct stat* st) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_STAT);
  if (path) e.m_path = path;
  int err = FaultLocked(VD_CALL_STAT, 0);
  if (err == 0 && path == nullptr) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  return FinishForwarded(e, stat(path, st));
}

ssize_t QXOS_Write(int fd, const void* data, size_t len) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_WRITE);
  e.m_fd = fd;
  e.m_value = (int64_t)len;
  const int err = FaultLocked(VD_CALL_WRITE, 0);
  if (err != 0) return FinishLocked(e, -1, err);
  const int real = RealFdLocked(fd);
  if (real < 0) return FinishLocked(e, -1, EBADF);
  const ssize_t n = write(real, data, len);
  // The trace stores the count as an int, while the caller gets the ssize_t from write itself,
  // short writes included.
  FinishLocked(e, n < 0 ? -1 : (int)n, n < 0 ? errno : 0);
  return n;
}

int QXOS_Rename(const char* from, const char* to) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_RENAME);
  if (from) e.m_path = from;
  // An injected fault returns before the C library is called, so the files on disk stay as they
  // were.
  int err = FaultLocked(VD_CALL_RENAME, 0);
  if (err == 0 && (from == nullptr || to == nullptr)) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  return FinishForwarded(e, rename(from, to));
}

int QXOS_Ioctl(int fd, uint32_t request, void* arg) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_IOCTL);
  e.m_fd = fd;
  e.m_request = request;
  int err = FaultLocked(VD_CALL_IOCTL, request);
  // Ioctl faults match on the request too. A hit bypasses the driver, so no state changes: a
  // queued open status, for example, stays queued for the next call.
  if (err == 0) {
    auto it = s.m_fds.find(fd);
    if (it == s.m_fds.end()) {
      err = EBADF;
    } else if (it->second == VD_NODE_MAG) {
      // This may release the lock while it waits for data or a status, and another thread may
      // close fd meanwhile, so the iterator must not be used afterwards.
      err = MagIoctlLocked(lock, e, request, arg);
    } else {
      // Timer callbacks that are already due get to run before the sample is taken. The lock is
      // released during that wait.
      if (request == ACC_IOC_READ && s.m_expiryBeforeRead)
        RunDueExpiriesLocked(lock);
      err = AccIoctlLocked(e, request, arg);
    }
  }
  // A failed call records no output bytes. m_in is kept, so the trace still shows what was
  // refused.
  if (err != 0) e.m_out.clear();
  return FinishLocked(e, err ? -1 : 0, err);
}

int QXOS_TimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer) {
  VD_State& s = S();
  Lock lock(s.m_mutex);
  VD_TraceEntry e = NewEntry(VD_CALL_TIMER_CREATE);
  e.m_value = clock;
  int err = FaultLocked(VD_CALL_TIMER_CREATE, 0);
  // Expiries are delivered by calling a function on the timer thread, so only SIGEV_THREAD with a
  // function can be served.
  if (err == 0 && (event == nullptr || event->sigev_notify != SIGEV_THREAD ||
                   event->sigev_notify_function == nullptr))
    err = EINVAL;
  if (err == 0 && timer == nullptr) err = EFAULT;
  if (err != 0) return FinishLocked(e, -1, err);
  // Ids start at 1, so a handle made from one is never null.
  int id = s.m_nextTimer++;
  VD_Timer tm{};
  tm.m_fn = event->sigev_notify_function;
  tm.m_value = event->sigev_value;
  s.m_timers[id] = tm;
  *timer = (timer_t)(intptr_t)id;
  // One thread, started with the first timer, serves them all. It cannot proceed until this call
  // releases the mutex.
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
  // Only relative times are accepted: any flag, TIMER_ABSTIME included, gives EINVAL.
  if (err == 0 && (flags != 0 || !SpecValid(value->it_value) ||
                   !SpecValid(value->it_interval)))
    err = EINVAL;
  if (err != 0) return FinishLocked(e, -1, err);
  VD_Timer& tm = it->second;
  // The old setting has to be read before it is overwritten below. A timer due at 20 ms and reset
  // at 5 ms reports 15 ms left; a disarmed one reports zero.
  if (old) {
    memset(old, 0, sizeof *old);
    if (tm.m_armed) NsToSpec(tm.m_expiry - s.m_now, &old->it_value);
    NsToSpec(tm.m_interval, &old->it_interval);
  }
  int64_t ns = SpecToNs(value->it_value);
  e.m_value = ns;
  // Zero disarms the timer, and m_expiry is then ignored. At sim time 5 ms, a value of 20 ms with
  // a 10 ms interval expires at 25 ms, 35 ms and so on.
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
  // Expiries that fell due but have not started are dropped, so their callbacks do not run after
  // the deletion. A callback already running is not waited for.
  s.m_expiries.erase(
      std::remove_if(s.m_expiries.begin(), s.m_expiries.end(),
                     [id](const VD_Expiry& x) { return x.m_timer == id; }),
      s.m_expiries.end());
  s.m_heldExpiries.erase(
      std::remove_if(s.m_heldExpiries.begin(), s.m_heldExpiries.end(),
                     [id](const VD_Expiry& x) { return x.m_timer == id; }),
      s.m_heldExpiries.end());
  // The entry is finished first, because uncounting the timer thread can advance sim time when the
  // caller is not a known thread, and the end time would then be too late.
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
  // Both clocks show the same time. The offset shifts only what is read here: sleeps and timers
  // run on m_now. With m_now at 2.5 s and an offset of 1 s, the caller sees 3 s and 500000000 ns.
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
  // A zero sleep still blocks: its deadline is now, but AdvanceLocked wakes it only once no known
  // thread is runnable.
  w.m_deadline = AddSaturated(s.m_now, ns);
  // The waiter can live on the stack because WakeLocked takes it off m_waiters before BlockLocked
  // returns.
  err = BlockLocked(lock, &w);
  if (err != 0) {
    // A sleep due at 20 ms and broken off at 12 ms leaves 8 ms.
    if (remain) NsToSpec(std::max<int64_t>(0, w.m_deadline - s.m_now), remain);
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
  // As with pthread_create, the error number is the return value; FinishLocked leaves errno alone
  // for thread calls.
  if (err != 0) return FinishLocked(e, err, err);
  int id = s.m_nextThread++;
  VD_Start* start = new VD_Start{entry, arg, id, s.m_generation};
  // Counted before it exists. If the creator blocked before the new thread had run, the count
  // could otherwise reach zero and sim time would move on without it.
  s.m_runnable++;
  pthread_t handle;
  err = pthread_create(&handle, attr, Trampoline, start);
  if (err != 0) {
    // Trampoline never ran, so the start block is still owned here and the count raised above must
    // be given back.
    delete start;
    DecrementRunnableLocked(lock);
    return FinishLocked(e, err, err);
  }
  // The lock has been held since before pthread_create, so Trampoline finds this record however
  // quickly the entry function returns.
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
  // Stays -1 for a thread not in m_threads, which goes straight to pthread_join.
  int id = -1;
  for (auto& kv : s.m_threads)
    if (pthread_equal(kv.second.m_handle, thread)) id = kv.first;
  e.m_value = id;
  if (id >= 0) {
    if (id == e.m_thread) return FinishLocked(e, EDEADLK, EDEADLK);
    // The wait goes through the scheduler first. Blocking in pthread_join would leave the caller
    // counted as runnable, and sim time could not advance to end a sleep in the thread being
    // joined.
    if (!s.m_threads[id].m_finished) {
      VD_Waiter w{};
      w.m_kind = VD_WAIT_JOIN;
      w.m_joinId = id;
      err = BlockLocked(lock, &w);
      // AdvanceLocked ends the wait with EDEADLK when nothing is left to happen. The record is
      // kept, so the thread can still be joined later.
      if (err != 0) return FinishLocked(e, err, err);
    }
    s.m_threads.erase(id);
  }
  // The thread being joined may still need the mutex to leave Trampoline, so joining with it held
  // could hang.
  lock.unlock();
  err = pthread_join(thread, result); /* the thread has ended or is ending */
  lock.lock();
  return FinishLocked(e, err, err);
}
