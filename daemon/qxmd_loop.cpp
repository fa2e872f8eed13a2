/*
 * The measurement loop.
 *
 * Software interval timers, all in nanoseconds on the monotonic clock:
 *
 *   timer           period                        expiry
 *   magnetic report delay 1                       event 0x0002 (report)
 *   orientation     delay 2                       event 0x0004 (solve, report)
 *   accelerometer   delay 2                       event 0x0100 (read)
 *   refresh         500 ms, fixed                 event 0x1000 (re-read delays)
 *   measurement     delay 1 rounded up to the     event 0x0400 (start one
 *                   magnetometer interval table   measurement)
 *
 * A started measurement is read 10 ms later (event 0x0800). A timer counts
 * as due when 3 ms or less remain, and is then reloaded with its full period
 * (lateness is not carried over). A pass with nothing due sleeps once until
 * the nearest deadline; a pass with events does not sleep. The refresh timer
 * is always enabled, so no sleep is longer than 500 ms and a stop request is
 * seen within about half a second.
 *
 * With a recording on (daemon/qxmd_record.h), each block read is handed to
 * the recorder before the magnetic step, with the form and decimation that
 * step gets; the recorder's buffer is written out at the end of the run.
 *
 * A run is MeasureSNGLoop's steps in order: hook slot 0; StartRun (first
 * delays, chip reset with the current form, first clock reading);
 * RunPasses, where each pass reads the clock, finds the due events
 * (DueEvents) and either does their work (HandleEvents) or sleeps once; and
 * EndRun (recording written out, power-down, hook slot 1).
 *
 * Everything here is local to a run: the loop allocates nothing.
 */
#include "daemon/qxmd_loop.h"

#include <stdint.h>
#include <time.h>

#include "daemon/qxmd_form.h"
#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_pipeline.h"
#include "daemon/qxmd_prepare.h"
#include "daemon/qxmd_record.h"
#include "device/acc_device.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"
#include "device/qxd_time.h"

std::atomic<int> g_stopMeasure{0};

namespace {

constexpr int64_t REFRESH_INTERVAL_NS = 500000000; /* re-read of the delays */
constexpr int64_t MAX_SLEEP_NS = 1000000000;       /* longest sleep of a pass */
constexpr int64_t DUE_MARGIN_NS = 3000000;  /* due when this or less remains */
constexpr int64_t DATA_READY_NS = 10000000; /* command to block read */
constexpr int64_t MIN_DELAY_NS = 10000000;  /* delays 0..10 ms become 10 ms */
constexpr int64_t DISABLED = -1;            /* interval of a disabled timer */

/* Error numbers of MeasureSNGLoop. */
constexpr int ERR_HOOK_START = 824;   /* hook slot 0 refused the run */
constexpr int ERR_FIRST_DELAYS = 832; /* first UpdateIntervals failed */
constexpr int ERR_FIRST_CLOCK = 843;  /* first clock reading failed */
constexpr int ERR_CLOCK = 856;        /* clock reading in a pass failed */
constexpr int ERR_START_MEASURE = 921;
constexpr int ERR_READ_BLOCK = 933;
constexpr int ERR_READ_ACC = 976;
constexpr int ERR_POWER_DOWN = 1009;

/* Magnetometer intervals of single-measurement mode and the decimation
   (measurements per offset estimation) that goes with each.
   Formula: rate f [Hz] from the row; interval = 1e9 / f ns, rounded to the
   nearest nanosecond; decimation = ceil(f / 10 Hz), so that the estimator
   runs at most about ten times a second.
   Scaling: the interval fits a signed 32-bit count (at most 125,000,000). */
struct MagIntervalRow {
  int32_t m_intervalNs; /* [ns] */
  int16_t m_decimation; /* measurements per estimation */
};
constexpr MagIntervalRow MAG_INTERVALS[] = {
    {10000000, 10}, /* 100 Hz: 10 ms, decimation 10 */
    {16666667, 6},  /*  60 Hz: 16.666667 ms (16,666,666.7 rounded), 6 */
    {20000000, 5},  /*  50 Hz: 20 ms, 5 */
    {25000000, 4},  /*  40 Hz: 25 ms, 4 */
    {50000000, 2},  /*  20 Hz: 50 ms, 2 */
    {62500000, 2},  /*  16 Hz: 62.5 ms, ceil(1.6) = 2 */
    {100000000, 1}, /*  10 Hz: 100 ms, 1 */
    {125000000, 1}, /*   8 Hz: 125 ms, ceil(0.8) = 1; the longest interval */
};
constexpr int MAG_INTERVAL_ROWS =
    (int)(sizeof(MAG_INTERVALS) / sizeof(MAG_INTERVALS[0]));
static_assert(MAG_INTERVAL_ROWS == 8, "eight magnetometer intervals");

/* value - elapsed, saturating at INT64_MIN instead of overflowing. Elapsed
   times beyond INT64_MAX ns (292 years) count as INT64_MAX. */
int64_t SubtractElapsed(int64_t value, uint64_t elapsedNs) {
  const int64_t elapsed =
      elapsedNs > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)elapsedNs;
  if (value < INT64_MIN + elapsed) return INT64_MIN;
  return value - elapsed;
}

/* Driver delay to timer interval: 0..10 ms becomes 10 ms; negative values
   (nothing requested) and longer delays stay as they are. */
int64_t RaiseShortDelay(int64_t delayNs) {
  if (delayNs >= 0 && delayNs <= MIN_DELAY_NS) return MIN_DELAY_NS;
  return delayNs;
}

void LoopError(int number) { QXMD_ReportError("MeasureSNGLoop", number); }

}  // namespace

uint64_t ElapsedNs(const struct timespec* later,
                   const struct timespec* earlier) {
  /* A later stamp that is earlier (a clock step backwards) gives 0. The
     seconds are subtracted unsigned once they are known to be in order, and
     the product is formed in 64 unsigned bits: no signed overflow for any
     pair of stamps. */
  if (later->tv_sec < earlier->tv_sec) return 0;
  uint64_t seconds = (uint64_t)later->tv_sec - (uint64_t)earlier->tv_sec;
  int64_t nanoseconds = (int64_t)later->tv_nsec - (int64_t)earlier->tv_nsec;
  if (nanoseconds < 0) {
    if (seconds == 0) return 0;
    seconds -= 1;
    nanoseconds += NS_PER_S;
  }
  return seconds * (uint64_t)NS_PER_S + (uint64_t)nanoseconds;
}

int16_t TickTimer(IntervalTimer* timer, uint64_t elapsedNs, int64_t* nearest) {
  if (timer->interval < 0) return 0;
  timer->remaining = SubtractElapsed(timer->remaining, elapsedNs);
  if (timer->remaining <= DUE_MARGIN_NS) {
    timer->remaining = timer->interval;
    return 1;
  }
  if (timer->remaining < *nearest) *nearest = timer->remaining;
  return 0;
}

int16_t SelectMagInterval(IntervalTimer* measure, int16_t* decimation) {
  const int64_t requested = measure->interval;
  for (int row = 0; row < MAG_INTERVAL_ROWS; ++row) {
    measure->interval = MAG_INTERVALS[row].m_intervalNs;
    *decimation = MAG_INTERVALS[row].m_decimation;
    if (MAG_INTERVALS[row].m_intervalNs >= requested) break;
  }
  return 1;
}

int16_t UpdateIntervals(IntervalTimer* magReport, IntervalTimer* orientation,
                        IntervalTimer* measure, IntervalTimer* acc,
                        int16_t* decimation) {
  int64_t delay[3] = {0, 0, 0}; /* [ns]; element 0 is not used */
  if (!QXD_GetDelay(delay)) return 128;
  const int64_t magDelay = RaiseShortDelay(delay[1]);
  const int64_t orientationDelay = RaiseShortDelay(delay[2]);
  if (magReport->interval == magDelay &&
      orientation->interval == orientationDelay) {
    return 0;
  }
  /* A change: the first reports come one full interval later, the next
     measurement and accelerometer reading are due at once. */
  magReport->interval = magDelay;
  magReport->remaining = magDelay;
  orientation->interval = orientationDelay;
  orientation->remaining = orientationDelay;
  measure->remaining = 0;
  measure->interval = magDelay;
  if (magDelay >= 0) SelectMagInterval(measure, decimation);
  acc->interval = orientationDelay < 0 ? DISABLED : orientationDelay;
  acc->remaining = 0;
  return 0;
}

namespace {

/* The timers and the measurement in progress of one run. */
struct LoopState {
  IntervalTimer magReport = {DISABLED, 0};
  IntervalTimer orientation = {DISABLED, 0};
  IntervalTimer acc = {DISABLED, 0};
  IntervalTimer refresh = {REFRESH_INTERVAL_NS, 0};
  IntervalTimer measure = {DISABLED, 0};
  bool pending = false;         /* a started measurement waits to be read */
  int64_t dataReadyNs = 0;      /* [ns] left until the pending block is read */
  int16_t decimation = 1;       /* measurements per offset estimation */
  struct timespec now = {0, 0}; /* the latest clock reading (monotonic) */
};

/* The first delays, the chip reset with the current form, the start of the
   run in the recording and the first clock reading. false when one of them
   failed (reported). */
bool StartRun(QX7406PRMS* prms, LoopState* loop) {
  if (UpdateIntervals(&loop->magReport, &loop->orientation, &loop->measure,
                      &loop->acc, &loop->decimation) != 0) {
    LoopError(ERR_FIRST_DELAYS);
    return false;
  }
  if (InitQX7406_Measure(prms) != 0) return false; /* reported there */
  QXMD_RecordRun(prms);
  if (QXOS_ClockGetTime(CLOCK_MONOTONIC, &loop->now) != 0) {
    LoopError(ERR_FIRST_CLOCK);
    return false;
  }
  return true;
}

/* The measurement timer while no block is pending, else the 10 ms until
   the pending block is read: the event due, or 0 with *nearest [ns]
   lowered to the time left. */
uint16_t TickMeasurement(LoopState* loop, uint64_t elapsedNs,
                         int64_t* nearest) {
  IntervalTimer* const measure = &loop->measure;
  measure->remaining = SubtractElapsed(measure->remaining, elapsedNs);
  if (!loop->pending) {
    if (measure->remaining <= DUE_MARGIN_NS) return QXMD_EVENT_MEASURE;
    if (measure->remaining < *nearest) *nearest = measure->remaining;
    return 0;
  }
  /* No margin here: a block is never read before its 10 ms. */
  loop->dataReadyNs = SubtractElapsed(loop->dataReadyNs, elapsedNs);
  if (loop->dataReadyNs <= 0) return QXMD_EVENT_DATA_READY;
  if (loop->dataReadyNs < *nearest) *nearest = loop->dataReadyNs;
  return 0;
}

/* Counts elapsedNs off every timer: the events due in this pass, and
 *nearest [ns] lowered to the nearest deadline of the others. */
uint16_t DueEvents(LoopState* loop, uint64_t elapsedNs, int64_t* nearest) {
  uint16_t events = 0;
  if (TickTimer(&loop->refresh, elapsedNs, nearest)) {
    events |= QXMD_EVENT_REFRESH;
  }
  if (TickTimer(&loop->magReport, elapsedNs, nearest)) {
    events |= QXMD_EVENT_MAG_REPORT;
  }
  if (TickTimer(&loop->orientation, elapsedNs, nearest)) {
    events |= QXMD_EVENT_ORIENTATION;
  }
  if (TickTimer(&loop->acc, elapsedNs, nearest)) events |= QXMD_EVENT_ACC;
  if (loop->measure.interval >= 0) {
    events |= TickMeasurement(loop, elapsedNs, nearest);
  }
  return events;
}

/* One sleep until the nearest deadline [ns], none when it has come. */
void SleepUntilNearest(int64_t nearest) {
  if (nearest <= 0) return;
  struct timespec sleep = {(time_t)(nearest / NS_PER_S),
                           (long)(nearest % NS_PER_S)};
  QXOS_NanoSleep(&sleep, nullptr); /* not resumed when interrupted */
}

/* Commands one single measurement with the record's output bit; its block
   is read 10 ms later. false when the command failed (reported). */
bool StartMeasurement(const QX7406PRMS* prms, LoopState* loop) {
  const uint8_t mode =
      (uint8_t)(((uint32_t)(uint16_t)prms->m_outbit << 4) | QX7406_MODE_SINGLE);
  if (!QXD_SetMode(mode)) {
    LoopError(ERR_START_MEASURE);
    return false;
  }
  loop->pending = true;
  loop->measure.remaining = loop->measure.interval;
  loop->dataReadyNs = DATA_READY_NS;
  return true;
}

/* Reads the pending block and hands it to the recorder, the magnetic step
   and (when on) the monitor. false when the read failed (reported). */
bool ReadMeasurement(QX7406PRMS* prms, LoopState* loop) {
  MagRawBlock block;
  if (!QXD_GetMagneticData(&block)) {
    LoopError(ERR_READ_BLOCK);
    return false;
  }
  // clang-format off
  const int16_t bdata[8] = {block.m_st1, block.m_hxl, block.m_hxh,
                            block.m_hyl, block.m_hyh, block.m_hzl,
                            block.m_hzh, block.m_st2};
  // clang-format on
  const int16_t form = CurrentForm();
  QXMD_RecordMeasurement(&loop->now, bdata, form, loop->decimation,
                         loop->magReport.interval, loop->orientation.interval);
  const int16_t result = GetMagneticVector(bdata, prms, form, loop->decimation);
  if (result != QXMD_MAG_OK && result != QXMD_MAG_FORM_CHANGED) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR,
                 "GetMagneticVector has failed (0x%04X).\n",
                 (unsigned)(uint16_t)result);
  }
  /* The monitor (when on) uses the latest accelerometer reading, if the
     accelerometer is read at all in this period; off, the loop does not
     even form its sample step. */
  if (prms->m_monitorOn != 0) {
    MonitorMagneticVector(prms, result, (int16_t)(loop->acc.interval >= 0),
                          MonitorStepMs(loop->measure.interval));
  }
  loop->pending = false;
  return true;
}

/* The work of the due events, in this order: measurement command, block
   read and magnetic step, accelerometer reading, orientation, report,
   re-read of the delays. false when a device request failed (reported);
   the run then ends. */
bool HandleEvents(QX7406PRMS* prms, LoopState* loop, uint16_t events) {
  if ((events & QXMD_EVENT_MEASURE) && !StartMeasurement(prms, loop)) {
    return false;
  }
  if ((events & QXMD_EVENT_DATA_READY) && !ReadMeasurement(prms, loop)) {
    return false;
  }
  if (events & QXMD_EVENT_ACC) {
    if (!QXD_GetAccelerationData(prms->m_avec)) {
      LoopError(ERR_READ_ACC);
      return false;
    }
  }
  if (events & QXMD_EVENT_ORIENTATION) CalcDirection(prms);
  if (events & QXMD_REPORT_MASK) {
    ReportOrientation(prms, (int)(events & QXMD_REPORT_MASK));
  }
  if (events & QXMD_EVENT_REFRESH) {
    /* A failure leaves every timer as it was; the loop goes on. */
    (void)UpdateIntervals(&loop->magReport, &loop->orientation, &loop->measure,
                          &loop->acc, &loop->decimation);
  }
  return true;
}

/* The passes until a stop request or a failure: the clock, the due
   events, then either their work or one sleep. */
void RunPasses(QX7406PRMS* prms, LoopState* loop) {
  while (g_stopMeasure.load() != 1) {
    int64_t nearest = MAX_SLEEP_NS; /* [ns] to the nearest deadline */
    const struct timespec previous = loop->now;
    if (QXOS_ClockGetTime(CLOCK_MONOTONIC, &loop->now) != 0) {
      LoopError(ERR_CLOCK);
      return;
    }
    const uint64_t elapsed = ElapsedNs(&loop->now, &previous);
    const uint16_t events = DueEvents(loop, elapsed, &nearest);
    if (events == 0) {
      SleepUntilNearest(nearest);
      continue;
    }
    if (!HandleEvents(prms, loop, events)) return;
  }
}

/* The end of every run that got past hook slot 0: the recording written
   out, the chip powered down, hook slot 1. */
void EndRun(const QXMD_Hooks* hooks) {
  QXMD_RecordFlush();
  if (!QXD_SetMode(QX7406_MODE_POWER_DOWN)) LoopError(ERR_POWER_DOWN);
  if (hooks != nullptr && hooks->m_end != nullptr) hooks->m_end();
}

}  // namespace

void MeasureSNGLoop(QX7406PRMS* prms) {
  SetFieldMonitor(prms, FieldMonitorRequested());

  const QXMD_Hooks* hooks = g_hooks;
  if (hooks != nullptr && hooks->m_start != nullptr && hooks->m_start() < 0) {
    LoopError(ERR_HOOK_START);
    return;
  }

  LoopState loop;
  if (StartRun(prms, &loop)) RunPasses(prms, &loop);
  EndRun(hooks);
}

void* MeasurementThread(void* prms) {
  MeasureSNGLoop(static_cast<QX7406PRMS*>(prms));
  return nullptr;
}
