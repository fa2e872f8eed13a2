// The virtual driver's scheduler with several threads: simulated time moves
// only when every known thread is blocked, wake-ups come in time order, timer
// callbacks run on the driver's own thread, and a scenario that has run out
// of events lets a daemon-like main thread stop its worker and end.
// Runs under ThreadSanitizer too.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "device/qxd_ioctl.h"
#include "device/qxd_os.h"
#include "gtest/gtest.h"
#include "host/vdriver/vdriver.h"

namespace {

struct Wake {
  const char* who;
  int64_t timeNs;
  int thread;
};

// Wake-ups seen by the threads of one test, in the order they happened.
struct WakeLog {
  std::mutex mutex;
  std::vector<Wake> wakes;
  void Add(const char* who) {
    std::lock_guard<std::mutex> lock(mutex);
    wakes.push_back(Wake{who, VD_NowNs(), VD_CurrentThread()});
  }
};

int SleepNs(int64_t ns) {
  struct timespec ts = {(time_t)(ns / VD_NS_PER_S), (long)(ns % VD_NS_PER_S)};
  return QXOS_NanoSleep(&ts, nullptr);
}

struct Sleeper {
  WakeLog* log;
  const char* who;
  int64_t ns;
};

void* SleeperMain(void* p) {
  Sleeper* s = (Sleeper*)p;
  EXPECT_EQ(SleepNs(s->ns), 0);
  s->log->Add(s->who);
  return p;
}

struct VDriverThreads : ::testing::Test {
  VD_World m_world;
};

TEST_F(VDriverThreads, TimeWaitsForEveryThreadToBlock) {
  WakeLog log;
  Sleeper s{&log, "worker", 5 * VD_NS_PER_MS};
  pthread_t t;
  ASSERT_EQ(QXOS_ThreadCreate(&t, nullptr, SleeperMain, &s), 0);
  // The main thread runs (never blocks in a virtual call) while the worker
  // sleeps: however long this takes in real time, sim time stays put.
  for (int i = 0; i < 2000; i++) {
    struct timespec ts;
    ASSERT_EQ(QXOS_ClockGetTime(CLOCK_MONOTONIC, &ts), 0);
    ASSERT_EQ(ts.tv_sec, 0);
    ASSERT_EQ(ts.tv_nsec, 0);
    std::this_thread::yield();
  }
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    EXPECT_TRUE(log.wakes.empty());
  }
  void* result = nullptr;
  ASSERT_EQ(QXOS_ThreadJoin(t, &result), 0);
  EXPECT_EQ(result, &s);
  ASSERT_EQ(log.wakes.size(), 1u);
  EXPECT_EQ(log.wakes[0].timeNs, 5 * VD_NS_PER_MS);
  EXPECT_EQ(log.wakes[0].thread, VD_THREAD_FIRST_CREATED);
  EXPECT_EQ(VD_NowNs(), 5 * VD_NS_PER_MS);
}

TEST_F(VDriverThreads, SleepersAndBlockedRequestWakeInTimeOrder) {
  WakeLog log;
  int mag = QXOS_Open(QXD_MAG_NODE, 2);
  ASSERT_GE(mag, 0);
  VD_AtClose(20 * VD_NS_PER_MS);
  Sleeper late{&log, "sleeper 30 ms", 30 * VD_NS_PER_MS};
  Sleeper early{&log, "sleeper 10 ms", 10 * VD_NS_PER_MS};
  pthread_t t1, t2;
  ASSERT_EQ(QXOS_ThreadCreate(&t1, nullptr, SleeperMain, &late), 0);
  ASSERT_EQ(QXOS_ThreadCreate(&t2, nullptr, SleeperMain, &early), 0);
  int32_t status = -1;
  ASSERT_EQ(QXOS_Ioctl(mag, MAG_IOC_GET_CLOSE_STATUS, &status), 0);
  log.Add("close status");
  ASSERT_EQ(QXOS_ThreadJoin(t1, nullptr), 0);
  ASSERT_EQ(QXOS_ThreadJoin(t2, nullptr), 0);

  const Wake expected[] = {
      {"sleeper 10 ms", 10 * VD_NS_PER_MS, VD_THREAD_FIRST_CREATED + 1},
      {"close status", 20 * VD_NS_PER_MS, VD_THREAD_MAIN},
      {"sleeper 30 ms", 30 * VD_NS_PER_MS, VD_THREAD_FIRST_CREATED},
  };
  ASSERT_EQ(log.wakes.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_STREQ(log.wakes[i].who, expected[i].who) << i;
    EXPECT_EQ(log.wakes[i].timeNs, expected[i].timeNs) << i;
    EXPECT_EQ(log.wakes[i].thread, expected[i].thread) << i;
  }
  // The join of the thread still sleeping blocked until 30 ms.
  std::vector<VD_TraceEntry> joins = VD_TraceCalls(VD_CALL_THREAD_JOIN);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].m_timeNs, 20 * VD_NS_PER_MS);
  EXPECT_EQ(joins[0].m_endNs, 30 * VD_NS_PER_MS);
}

// Timer callbacks, recorded with the thread and time they ran at.
WakeLog* g_timerLog = nullptr;
std::atomic<int> g_timerValue{0};

void OnTimer(union sigval value) {
  g_timerValue.store(value.sival_int);
  g_timerLog->Add("timer");
}

timer_t MakeTimer(int value) {
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = OnTimer;
  ev.sigev_value.sival_int = value;
  timer_t timer;
  EXPECT_EQ(QXOS_TimerCreate(CLOCK_REALTIME, &ev, &timer), 0);
  return timer;
}

int Arm(timer_t timer, int64_t ns, int64_t intervalNs) {
  struct itimerspec arming;
  memset(&arming, 0, sizeof arming);
  arming.it_value.tv_sec = (time_t)(ns / VD_NS_PER_S);
  arming.it_value.tv_nsec = (long)(ns % VD_NS_PER_S);
  arming.it_interval.tv_sec = (time_t)(intervalNs / VD_NS_PER_S);
  arming.it_interval.tv_nsec = (long)(intervalNs % VD_NS_PER_S);
  return QXOS_TimerSetTime(timer, 0, &arming, nullptr);
}

std::vector<int64_t> TimerTimes(WakeLog& log) {
  std::lock_guard<std::mutex> lock(log.mutex);
  std::vector<int64_t> times;
  for (const Wake& w : log.wakes) {
    EXPECT_EQ(w.thread, VD_THREAD_TIMER);
    times.push_back(w.timeNs);
  }
  return times;
}

TEST_F(VDriverThreads, TimersFireOnTheTimerThreadAtTheirTime) {
  WakeLog log;
  g_timerLog = &log;
  struct Case {
    const char* name;
    int64_t armNs, intervalNs;
    int64_t rearmAtNs;  // re-armed with armNs at this time, -1 never
    int64_t runNs;
    std::vector<int64_t> fires;
  };
  const int64_t S = VD_NS_PER_S;
  const Case cases[] = {
      {"one-shot", 5 * S, 0, -1, 10 * S, {5 * S}},
      {"periodic",
       2 * S,
       1 * S,
       -1,
       4500 * VD_NS_PER_MS,
       {2 * S, 3 * S, 4 * S}},
      {"re-armed before expiry", 5 * S, 0, 3 * S, 10 * S, {8 * S}},
  };
  for (const Case& c : cases) {
    VD_Reset();
    log.wakes.clear();
    timer_t timer = MakeTimer(1);
    ASSERT_EQ(Arm(timer, c.armNs, c.intervalNs), 0) << c.name;
    if (c.rearmAtNs >= 0) {
      ASSERT_EQ(SleepNs(c.rearmAtNs), 0);
      ASSERT_EQ(Arm(timer, c.armNs, c.intervalNs), 0) << c.name;
    }
    ASSERT_EQ(SleepNs(c.runNs - VD_NowNs()), 0);
    EXPECT_EQ(TimerTimes(log), c.fires) << c.name;
    EXPECT_EQ(g_timerValue.load(), 1) << c.name;
    ASSERT_EQ(QXOS_TimerDelete(timer), 0);
  }
  errno = 0;
  EXPECT_EQ(Arm((timer_t)(intptr_t)99, S, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  g_timerLog = nullptr;
}

// An accelerometer-like worker: reads every period, pauses, and a timer
// callback stops the chip 5 s after the last read, concurrently with it.
int g_accFdForTimer = -1;

void StopOnIdle(union sigval) {
  EXPECT_EQ(QXOS_Ioctl(g_accFdForTimer, ACC_IOC_STOP, nullptr), 0);
}

struct Reader {
  int fd;
  timer_t timer;
};

void* ReaderMain(void* p) {
  Reader* r = (Reader*)p;
  for (int i = 0; i < 30; i++) {
    if (i == 10) {
      EXPECT_EQ(SleepNs(7 * VD_NS_PER_S), 0);  // a pause
    }
    if (!VD_AccStarted()) {
      EXPECT_EQ(QXOS_Ioctl(r->fd, ACC_IOC_START, nullptr), 0);
    }
    uint8_t rec[13];
    EXPECT_EQ(QXOS_Ioctl(r->fd, ACC_IOC_READ, rec), 0);
    struct itimerspec arming;
    memset(&arming, 0, sizeof arming);
    arming.it_value.tv_sec = 5;
    EXPECT_EQ(QXOS_TimerSetTime(r->timer, 0, &arming, nullptr), 0);
    EXPECT_EQ(SleepNs(200 * VD_NS_PER_MS), 0);
  }
  return nullptr;
}

TEST_F(VDriverThreads, IdleStopRunsBesideTheReader) {
  Reader r;
  r.fd = QXOS_Open(QXD_ACC_NODE, 0);
  ASSERT_GE(r.fd, 0);
  g_accFdForTimer = r.fd;
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = StopOnIdle;
  ASSERT_EQ(QXOS_TimerCreate(CLOCK_REALTIME, &ev, &r.timer), 0);
  pthread_t t;
  ASSERT_EQ(QXOS_ThreadCreate(&t, nullptr, ReaderMain, &r), 0);
  ASSERT_EQ(QXOS_ThreadJoin(t, nullptr), 0);
  ASSERT_EQ(SleepNs(10 * VD_NS_PER_S), 0);

  // Reads at 0, 0.2 .. 1.8 s; a pause; reads from 9.0 s on. Stops at 6.8 s
  // (5 s after the read at 1.8 s) and 5 s after the last read.
  std::vector<VD_TraceEntry> stops = VD_TraceOf(ACC_IOC_STOP);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].m_timeNs, 6800 * VD_NS_PER_MS);
  EXPECT_EQ(stops[0].m_thread, VD_THREAD_TIMER);
  int64_t lastRead = VD_TraceOf(ACC_IOC_READ).back().m_timeNs;
  EXPECT_EQ(stops[1].m_timeNs, lastRead + 5 * VD_NS_PER_S);
  EXPECT_EQ(VD_TraceOf(ACC_IOC_START).size(), 2u);
  EXPECT_FALSE(VD_AccStarted());
  ASSERT_EQ(QXOS_TimerDelete(r.timer), 0);
}

// The daemon's shape: the main thread waits for the close while a worker
// measures until told to stop. Without a close event the scenario ends, the
// close-status request fails and the worker is stopped and joined.
struct Worker {
  std::atomic<int> stop{0};
  int mag = -1;
  int passes = 0;
};

void* MeasureMain(void* p) {
  Worker* w = (Worker*)p;
  while (w->stop.load() != 1) {
    uint8_t mode = 0x11;
    EXPECT_EQ(QXOS_Ioctl(w->mag, MAG_IOC_SET_MODE, &mode), 0);
    EXPECT_EQ(SleepNs(10 * VD_NS_PER_MS), 0);
    uint8_t block[8];
    EXPECT_EQ(QXOS_Ioctl(w->mag, MAG_IOC_GET_DATA, block), 0);
    w->passes++;
  }
  return nullptr;
}

TEST_F(VDriverThreads, EndedScenarioLetsTheDaemonStop) {
  struct Case {
    const char* name;
    int64_t limitNs;    // -1 none
    int64_t closeAtNs;  // -1 none
    int closeErr;
    int64_t closeReturnNs;
  };
  const Case cases[] = {
      {"closed by the applications", -1, 60 * VD_NS_PER_S, 0, 60 * VD_NS_PER_S},
      {"no events left", -1, -1, ENODEV, 0},
      {"time limit", 2 * VD_NS_PER_S, 30 * VD_NS_PER_S, ENODEV,
       2 * VD_NS_PER_S},
  };
  for (const Case& c : cases) {
    VD_Reset();
    VD_SetTracing(false);  // a minute of passes
    Worker w;
    w.mag = QXOS_Open(QXD_MAG_NODE, 2);
    VD_AtOpen(0);
    if (c.closeAtNs >= 0) VD_AtClose(c.closeAtNs);
    if (c.limitNs >= 0) VD_SetTimeLimit(c.limitNs);
    int32_t status = 0;
    ASSERT_EQ(QXOS_Ioctl(w.mag, MAG_IOC_GET_OPEN_STATUS, &status), 0);
    EXPECT_EQ(status, 1);
    pthread_t t;
    ASSERT_EQ(QXOS_ThreadCreate(&t, nullptr, MeasureMain, &w), 0);
    errno = 0;
    int r = QXOS_Ioctl(w.mag, MAG_IOC_GET_CLOSE_STATUS, &status);
    EXPECT_EQ(r, c.closeErr ? -1 : 0) << c.name;
    EXPECT_EQ(c.closeErr ? errno : 0, c.closeErr) << c.name;
    int64_t returned = VD_NowNs();
    EXPECT_GE(returned, c.closeReturnNs) << c.name;
    EXPECT_LT(returned, c.closeReturnNs + 20 * VD_NS_PER_MS) << c.name;
    w.stop.store(1);
    ASSERT_EQ(QXOS_ThreadJoin(t, nullptr), 0);
    EXPECT_NEAR(w.passes, (double)returned / (10 * VD_NS_PER_MS), 2) << c.name;
    errno = 0;
    EXPECT_EQ(QXOS_Ioctl(w.mag, MAG_IOC_GET_OPEN_STATUS, &status), -1);
    EXPECT_EQ(errno, ENODEV) << c.name;
  }
}

/* A timeline callback sees every known thread blocked, even when an event of
   the same instant (here an open) has woken one: the woken thread goes on
   only after the callback has returned. The callback schedules its next
   run (which wakes the driver's waiters) and gives the woken thread 100 ms
   of real time to show itself. */
struct OpenWaiter {
  int mag;
  std::atomic<bool> returned{false};
};

void* OpenWaiterMain(void* p) {
  OpenWaiter* w = (OpenWaiter*)p;
  int32_t status = 0;
  EXPECT_EQ(QXOS_Ioctl(w->mag, MAG_IOC_GET_OPEN_STATUS, &status), 0);
  EXPECT_EQ(status, 1);
  w->returned.store(true);
  return nullptr;
}

struct CallbackView {
  OpenWaiter* waiter;
  bool sawWaiterRun = true;
};

void Nothing(int64_t, void*) {}

void LookForTheWaiter(int64_t timeNs, void* ctx) {
  CallbackView* v = (CallbackView*)ctx;
  VD_AtCall(timeNs + VD_NS_PER_S, Nothing, nullptr); /* as a periodic one */
  for (int i = 0; i < 100 && !v->waiter->returned.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  v->sawWaiterRun = v->waiter->returned.load();
}

TEST_F(VDriverThreads, TimelineCallbackRunsWhileEveryThreadIsBlocked) {
  OpenWaiter waiter;
  waiter.mag = QXOS_Open(QXD_MAG_NODE, 2);
  ASSERT_GE(waiter.mag, 0);
  CallbackView view{&waiter};
  VD_AtOpen(10 * VD_NS_PER_MS);
  VD_AtCall(10 * VD_NS_PER_MS, LookForTheWaiter, &view);
  pthread_t t;
  ASSERT_EQ(QXOS_ThreadCreate(&t, nullptr, OpenWaiterMain, &waiter), 0);
  /* The waiter is blocked once time has moved; the main thread then blocks
     last, so the callback runs on it and the open wakes the other. */
  ASSERT_EQ(SleepNs(1 * VD_NS_PER_MS), 0);
  ASSERT_EQ(SleepNs(20 * VD_NS_PER_MS), 0);
  ASSERT_EQ(QXOS_ThreadJoin(t, nullptr), 0);
  EXPECT_TRUE(waiter.returned.load());
  EXPECT_FALSE(view.sawWaiterRun);
}

}  // namespace
