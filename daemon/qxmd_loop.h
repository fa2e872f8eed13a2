/*
 * The measurement loop: software interval timers on the monotonic clock,
 * single measurements on the driver's intervals, accelerometer readings,
 * orientation and reports, a sleep until the nearest deadline.
 */
#ifndef QXMD_LOOP_H
#define QXMD_LOOP_H

#include <stdint.h>
#include <time.h>

#include <atomic>

#include "state/qx7406prms.h"

typedef struct {
  int64_t interval;  /* [ns]; negative: disabled */
  int64_t remaining; /* [ns] until due */
} IntervalTimer;

/* Event bits of one pass. */
constexpr uint16_t QXMD_EVENT_MAG_REPORT = 0x0002;
constexpr uint16_t QXMD_EVENT_ORIENTATION = 0x0004;
constexpr uint16_t QXMD_EVENT_ACC = 0x0100;
constexpr uint16_t QXMD_EVENT_MEASURE = 0x0400;
constexpr uint16_t QXMD_EVENT_DATA_READY = 0x0800;
constexpr uint16_t QXMD_EVENT_REFRESH = 0x1000;
constexpr uint16_t QXMD_REPORT_MASK = 0x000F;

/* Raised by the main thread to end a measurement run; read once per pass. */
extern std::atomic<int> g_stopMeasure;

void* MeasurementThread(void* prms);
void MeasureSNGLoop(QX7406PRMS* prms);
int16_t UpdateIntervals(IntervalTimer* magReport, IntervalTimer* orientation,
                        IntervalTimer* measure, IntervalTimer* acc,
                        int16_t* decimation);
/* Rounds the timer's interval [ns] up to the magnetometer interval table
   (10 ms .. 125 ms; longer requests get 125 ms) and sets the decimation
   that goes with it. The remaining time is not touched. Returns 1. */
int16_t SelectMagInterval(IntervalTimer* measure, int16_t* decimation);
/* Counts elapsedNs off a timer; 1 when 3 ms or less remain (the timer is
   then reloaded with its full interval), else 0 with *nearest [ns] lowered
   to the remaining time. A disabled timer is left alone.
   Scaling and overflow: the subtraction saturates at INT64_MIN, and elapsed
   times beyond INT64_MAX ns count as INT64_MAX. */
int16_t TickTimer(IntervalTimer* timer, uint64_t elapsedNs, int64_t* nearest);
/* later - earlier [ns]; 0 when later is the earlier stamp (a clock step
   backwards). Scaling and overflow: seconds x 1e9 + nanoseconds in unsigned
   64 bits, exact for 584 years. */
uint64_t ElapsedNs(const struct timespec* later,
                   const struct timespec* earlier);

#endif /* QXMD_LOOP_H */
