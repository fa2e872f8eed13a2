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
 * reports, the daemon's messages and the settings file into a result that
 * the summary (sim_report.h) and the pictures (sim_svg.h) are made from.
 *
 * The run is deterministic: pacing changes only how long it takes.
 */
#ifndef QXMD_SIM_RUN_H
#define QXMD_SIM_RUN_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "sim_scenario.h"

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

/* One orientation record as the driver received it, with the truth. */
struct SimReport {
  int64_t m_timeNs;
  int m_flags; /* 0x0002 magnetic data, 0x0004 orientation */
  int m_level; /* magnetic status: accuracy 0..3 */
  double m_yawDeg, m_pitchDeg, m_rollDeg; /* reported */
  double m_trueYawDeg, m_truePitchDeg, m_trueRollDeg;
  double m_rateDps;     /* fastest true turn rate over the last SIM_HELD_NS
                           [degree/s] */
  double m_trueTiltDeg; /* angle of the device's z axis from the vertical */
};

/* The state at one simulated second. */
struct SimSecond {
  int64_t m_timeNs;
  bool m_open;           /* compass open (the applications' view) */
  bool m_record;         /* the daemon's record was readable */
  int m_level;           /* m_hdst */
  double m_estUnits[3];  /* m_ho + m_hbase [decomposition units] */
  double m_trueUnits[3]; /* offset + magnet in the same units */
  double m_errUt;        /* |estimate - truth| [uT] */
  int m_reports;         /* SET_YPR in the second before */
  int m_wakeups;         /* sleeps of the measurement thread in that second */
  double m_yawDeg, m_pitchDeg, m_rollDeg; /* the daemon's latest */
  double m_trueYawDeg, m_truePitchDeg, m_trueRollDeg;
};

/* One period in which the applications had the compass open. */
struct SimPeriod {
  int64_t m_openNs, m_closeNs;    /* close: the end of the run if never */
  bool m_closed;                  /* the applications closed it */
  int m_startLevel;               /* level of the first report, -1 none */
  int64_t m_toLevelNs[4];         /* from the opening to the first report at
                                     or above the level, -1 never */
  int m_magReports, m_oriReports; /* records with 0x0002 / 0x0004 */
  double m_requestedMag, m_requestedOri; /* reports asked for in the period
                                            (intervals raised to 10 ms) */
  int m_wakeups; /* nanosleep calls of measurement threads */
};

/* A message of the daemon, with the second by which it had come. */
struct SimMessage {
  int64_t m_timeNs;
  int m_prio;
  std::string m_text;
  int m_count; /* identical texts at the same priority, folded */
};

struct SimResult {
  std::string m_scenario;
  int m_exitCode = 0;
  int64_t m_endNs = 0;
  std::vector<SimReport> m_reports;
  std::vector<SimSecond> m_seconds;
  std::vector<SimPeriod> m_periods;
  std::vector<SimMessage> m_messages; /* info and error, in order */
  int m_debugMessages = 0;
  /* Level changes seen in the reports: time and new level. */
  std::vector<std::pair<int64_t, int>> m_levelChanges;
  /* Heading error over orientation reports at level 3 while the device is
     held or turned slowly (see SIM_SLOW_DPS, SIM_MAX_TILT_DEG) [degree]. */
  int m_headingCount = 0;
  double m_headingMedian = 0, m_headingP95 = 0, m_headingMax = 0;
  /* Final state. */
  int m_finalLevel = -1;
  double m_finalEstUnits[3] = {0, 0, 0}, m_finalTrueUnits[3] = {0, 0, 0};
  double m_finalErrUt = -1; /* -1: the record was never readable */
  /* Offset estimator picture: admitted samples seen over the run and the
     last buffer, full scale (sample + base) [decomposition units]. */
  std::vector<std::vector<int32_t>> m_allSamples, m_lastSamples;
  double m_centre[3] = {0, 0, 0}; /* m_ho + m_hbase */
  int m_radius = 0;               /* estimator's last accept radius */
  /* Settings file after the run. */
  std::string m_settingsPath;
  bool m_settingsExists = false;
  std::string m_settingsText;
};

/* Heading statistics use the reports of a device that is held or turned
   slowly: one that has turned slower than SIM_SLOW_DPS [degree/s] during
   the last SIM_HELD_NS and is tilted less than SIM_MAX_TILT_DEG. (The
   reported heading follows a turn with a lag: the decomposition averages
   the last 8 measurements and the yaw filter moves by 1/16 of the
   difference per orientation step.) */
constexpr double SIM_SLOW_DPS = 5.0;
constexpr int64_t SIM_HELD_NS = 1000000000;
constexpr double SIM_MAX_TILT_DEG = 60.0;

/* Runs the scenario; returns false (with *error) only when the run could
   not be set up (settings folder). */
bool SimRun(const SimScenario& scenario, const SimOptions& options,
            SimResult* result, std::string* error);

/* Creates a folder and its parents as needed (mode 0755). */
bool SimMakeFolder(const std::string& dir, std::string* error);

#endif /* QXMD_SIM_RUN_H */
