/*
 * One simulator run: the unchanged daemon (QXMD_Main in daemon mode, as a
 * device starts it: no options, layout and output bit from the driver) on
 * the calling thread against the virtual drivers, whose field and
 * accelerometer sources are the simulated phone (sim_world.h) and whose
 * timeline is the scenario's applications and faults.
 *
 * Once per simulated second, while every thread of the daemon is blocked in
 * the virtual driver (a timeline callback), the run reads the daemon's state
 * record (the measurement thread's argument, VD_LastThreadArg) without a
 * race: the offset estimate, accuracy level, estimator samples and latest
 * outputs; and the driver's trace since the last second (reports, sleeps).
 * It can print a live status line then. At the end it collects the
 * reports, the daemon's messages and the settings file into a result
 * (sim_result.h) that the summary (sim_summary.h) and the pictures
 * (sim_svg.h) are made from.
 *
 * The run is deterministic: pacing changes only how long it takes.
 */
#ifndef QXMD_SIM_RUN_H
#define QXMD_SIM_RUN_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>

#include "host/sim/sim_result.h"
#include "host/sim/sim_scenario.h"
#include "host/sim/sim_world.h"

struct SimOptions {
  bool m_fast = true;          /* false: real time (VD_SetPacing(1.0)) */
  FILE* m_live = nullptr;      /* status lines, null for none */
  bool m_liveInPlace = false;  /* carriage return instead of new lines */
  int m_liveWidth = 0;         /* cut status lines to this, 0 no cut */
  std::string m_settingsDir;   /* folder of the settings file (required) */
  bool m_freshSettings = true; /* remove an old settings file first */
  bool m_monitor = false;      /* the daemon's field monitor on
                                  (QXMD_FIELD_MONITOR=1 for the run) */
};

/* Seam calls in a row without simulated time moving that end a run. */
constexpr int64_t SIM_STALL_CALLS = 100000;

/* The fastest true turn during the SIM_HELD_NS up to a time [degree/s]:
   the device is held when this is below SIM_SLOW_DPS. The cache keeps the
   rates of the last 2 s for calls in time order. */
using SimRateCache = std::map<int64_t, double>;
double SimRecentTurnDps(const SimWorld& world, int64_t timeNs,
                        SimRateCache* cache);

/* Runs the scenario; returns false (with *error) only when the run could
   not be set up (settings folder). A run that stalls (m_stalled) returns
   true with what it saw up to there. */
bool SimRun(const SimScenario& scenario, const SimOptions& options,
            SimResult* result, std::string* error);

/* A fresh virtual world (VD_Reset, tracing on) set up as the world's
   scenario says: the chip's layout, output bit, fuse ROM and matrices, the
   simulated phone as the field and acceleration sources (world must
   outlive the run), the applications' events and the faults. Requested
   delays and faults at or before armUpToNs are in place at once, before the
   first call; the rest come at their times. */
void SimSetUpDrivers(SimWorld* world, int64_t armUpToNs);

#endif /* QXMD_SIM_RUN_H */
