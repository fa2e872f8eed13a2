/*
 * Accelerometer source on "/dev/mma8452_daemon".
 *
 * States: closed (no node, no timer), idle (node and timer, chip stopped),
 * running (chip started, idle timer armed 5 s after the last read). A read
 * in idle starts the chip; the timer's expiry stops it again.
 *
 * Threads: reads come from the measurement thread, the idle stop from the
 * thread the timer service creates for each expiry. g_accLock makes the two
 * mutually exclusive: the started-flag test, start, setting, read and
 * re-arming on one side, the stop and the clearing of the flag on the other.
 * A stop therefore never lands between a read's flag test and its read.
 * An expiry that was already under way when a read re-armed the timer still
 * stops the chip after that read (re-arming cannot recall it); the next
 * read then starts the chip again, so no read ever finds it stopped.
 * Init and deinit run on the main thread while no measurement thread exists;
 * deinit still takes the lock for the stop, because an expiry that was
 * already under way when the timer was deleted may run its callback late.
 */
#include "device/acc_device.h"

#include <fcntl.h>
#include <string.h>

#include <mutex>

#include "device/qxd_ioctl.h"
#include "device/qxd_os.h"

int g_accFd = -1;
timer_t g_accTimer = ACC_NO_TIMER;
std::atomic<bool> g_accStarted{false};

namespace {

std::mutex g_accLock;

/* The last reading's counts [micro-g]: written and read by the reading
   thread only. */
int32_t g_accCounts[3] = {0, 0, 0};

/* Value of the timer's notification: the callback acts only on this one. */
constexpr int ACC_TIMER_VALUE = 1;

/* Micro-g count to m/s^2: one count is 9.80665e-6 m/s^2. */
constexpr float ACC_MS2_PER_COUNT = 9.80665e-6f;
/* m/s^2 to library units: 720 units per g, with g taken as 9.8 m/s^2. */
constexpr float ACC_MS2_PER_G = 9.8f;
constexpr float ACC_UNITS_PER_G = 720.0f;

/* Arms the idle timer as a one-shot, relative expiry ACC_IDLE_STOP_SECONDS
   from now; a new arming replaces the pending expiry. 0 on success. */
int ArmIdleTimer(void) {
  struct itimerspec arming;
  memset(&arming, 0, sizeof(arming));
  arming.it_value.tv_sec = ACC_IDLE_STOP_SECONDS;
  return QXOS_TimerSetTime(g_accTimer, 0, &arming, nullptr);
}

/* The idle stop: stops the chip if the daemon started it. Takes g_accLock,
   so that it never lands between a read's flag test and its read. */
void StopIfStarted(void) {
  std::lock_guard<std::mutex> hold(g_accLock);
  if (g_accStarted.load()) {
    QXOS_Ioctl(g_accFd, ACC_IOC_STOP, nullptr);
    g_accStarted.store(false);
  }
}

}  // namespace

/* Scaling: every step is a single-precision operation whose result is
   stored in a float, so no wider intermediate survives a step (no excess
   precision, nothing to contract: there is no addition to fuse). The
   constant is a float literal; a double constant changes results such as
   -1049288 counts -> -756 units (-755 with a double). */
float ACC_CountToMs2(int32_t count) {
  const float counts = (float)count;
  const float ms2 = counts * ACC_MS2_PER_COUNT;
  return ms2;
}

/* Scaling: ms2 / 9.8f, then * 720.0f, each rounded to float; the float is
   truncated toward zero to int32 and cut to 16 bits (two's-complement
   wrap). From an int32 count the value is at most about 21060 m/s^2 ->
   1.55e6 units, well within int32; larger inputs (only from other callers)
   are clamped and NaN gives 0, because converting them is undefined. */
int16_t ACC_Ms2ToUnits(float ms2) {
  const float g = ms2 / ACC_MS2_PER_G;
  const float units = g * ACC_UNITS_PER_G;
  int32_t whole;
  if (!(units == units)) {
    whole = 0;
  } else if (units >= 2147483648.0f) {
    whole = INT32_MAX;
  } else if (units < -2147483648.0f) {
    whole = INT32_MIN;
  } else {
    whole = (int32_t)units;
  }
  return (int16_t)whole;
}

int16_t ACC_InitDevice(void) {
  memset(g_accCounts, 0, sizeof(g_accCounts));
  g_accFd = QXOS_Open(QXD_ACC_NODE, O_RDONLY);
  if (g_accFd >= 0) {
    struct sigevent event;
    memset(&event, 0, sizeof(event));
    event.sigev_notify = SIGEV_THREAD;
    event.sigev_value.sival_int = ACC_TIMER_VALUE;
    event.sigev_notify_function = ACC_OnIdleTimer;
    event.sigev_notify_attributes = nullptr;
    timer_t timer = ACC_NO_TIMER;
    if (QXOS_TimerCreate(CLOCK_REALTIME, &event, &timer) == 0) {
      g_accTimer = timer;
      g_accStarted.store(false);
      return 1;
    }
  }
  if (g_accTimer != ACC_NO_TIMER) {
    QXOS_TimerDelete(g_accTimer);
    g_accTimer = ACC_NO_TIMER;
  }
  if (g_accFd >= 0) {
    QXOS_Close(g_accFd);
  }
  g_accFd = -1;
  return 0;
}

void ACC_DeinitDevice(void) {
  if (g_accTimer != ACC_NO_TIMER) {
    QXOS_TimerDelete(g_accTimer);
  }
  g_accTimer = ACC_NO_TIMER;
  StopIfStarted();
  if (g_accFd >= 0) {
    QXOS_Close(g_accFd);
  }
  g_accFd = -1;
}

int16_t ACC_GetAccelerationData(float output[3]) {
  AccRawRecord record;
  memset(&record, 0, sizeof(record));
  {
    std::lock_guard<std::mutex> hold(g_accLock);
    if (!g_accStarted.load()) {
      if (QXOS_Ioctl(g_accFd, ACC_IOC_START, nullptr) < 0) {
        return 0;
      }
      int32_t setting = ACC_CONFIG_VALUE;
      if (QXOS_Ioctl(g_accFd, ACC_IOC_SET_CONFIG, &setting) < 0) {
        return 0;
      }
      g_accStarted.store(true);
    }
    if (QXOS_Ioctl(g_accFd, ACC_IOC_READ, &record) < 0) {
      return 0;
    }
    if (ArmIdleTimer() != 0) {
      return 0;
    }
  }
  g_accCounts[0] = record.m_x;
  g_accCounts[1] = record.m_y;
  g_accCounts[2] = record.m_z;
  output[0] = ACC_CountToMs2(record.m_x);
  output[1] = ACC_CountToMs2(record.m_y);
  output[2] = ACC_CountToMs2(record.m_z);
  return 1;
}

void ACC_OnIdleTimer(union sigval value) {
  if (value.sival_int != ACC_TIMER_VALUE) {
    return;
  }
  StopIfStarted();
}

int16_t QXD_GetAccelerationData(int16_t output[3]) {
  float ms2[3];
  if (ACC_GetAccelerationData(ms2) != 1) {
    return 0;
  }
  for (int axis = 0; axis < 3; ++axis) {
    output[axis] = ACC_Ms2ToUnits(ms2[axis]);
  }
  return 1;
}

void ACC_LastCounts(int32_t counts[3]) {
  memcpy(counts, g_accCounts, sizeof(g_accCounts));
}
