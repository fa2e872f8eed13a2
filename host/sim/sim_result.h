/*
 * What a simulator run collected: the reports the driver received with the
 * truth beside them, the state at each simulated second, the open periods,
 * the daemon's messages and the final state. The summary, the JSON figures
 * and the pictures are made from it alone; a long run keeps thinned series
 * in fixed memory.
 */
#ifndef QXMD_SIM_RESULT_H
#define QXMD_SIM_RESULT_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

/* A series that keeps at most Cap items however long the run: every
   stride-th item added, where the stride starts at 1 and doubles (dropping
   every other kept item) whenever the series is full. Short runs keep every
   item; a day-long run keeps evenly spaced ones in fixed memory. */
template <typename T, size_t Cap>
class SimThinned {
 public:
  void Add(const T& item) {
    const uint64_t index = m_added++;
    if (index % m_stride != 0) return;
    if (m_items.size() == Cap) {
      size_t kept = 0;
      for (size_t i = 0; i < m_items.size(); i += 2)
        m_items[kept++] = m_items[i];
      m_items.resize(kept);
      m_stride *= 2;
      if (index % m_stride != 0) return;
    }
    m_items.push_back(item);
  }
  typename std::vector<T>::const_iterator begin() const {
    return m_items.begin();
  }
  typename std::vector<T>::const_iterator end() const { return m_items.end(); }
  size_t size() const { return m_items.size(); }
  bool empty() const { return m_items.empty(); }
  const T& operator[](size_t i) const { return m_items[i]; }
  const T& back() const { return m_items.back(); }
  uint64_t Added() const { return m_added; }   /* all items ever added */
  uint64_t Stride() const { return m_stride; } /* 1: every item kept */

 private:
  std::vector<T> m_items;
  uint64_t m_added = 0;
  uint64_t m_stride = 1;
};

/* Quantiles of many values in fixed memory: exact up to kExact values,
   beyond that from a histogram of kBinWidth bins (values clipped to
   0..kTop), which is where a day-long run ends up. */
class SimQuantiles {
 public:
  static constexpr size_t kExact = 65536;
  static constexpr double kBinWidth = 0.001;
  static constexpr double kTop = 360.0;
  void Add(double v);
  uint64_t Count() const { return m_count; }
  double Max() const { return m_max; }
  /* The value at rank min(n - 1, n * num / den) of the sorted values. */
  double Rank(uint64_t num, uint64_t den) const;

 private:
  size_t Bin(double v) const;
  std::vector<double> m_exact;
  std::vector<uint32_t> m_bins; /* empty while exact */
  uint64_t m_count = 0;
  double m_max = 0;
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
  bool m_stale;         /* orientation from a magnetic vector older than
                           SIM_STALE_NS (or none measured) */
};

/* The state at one simulated second. */
struct SimSecond {
  int64_t m_timeNs;
  bool m_open;            /* compass open (the applications' view) */
  bool m_record;          /* the daemon's record was readable */
  int m_level;            /* m_hdst */
  double m_estUnits[3];   /* m_ho + m_hbase [decomposition units] */
  double m_trueUnits[3];  /* offset + magnet in the same units */
  double m_unitsPerUt[3]; /* decomposition units per uT on each axis */
  double m_errUt;         /* |estimate - truth| [uT] */
  int m_reports;          /* SET_YPR in the second before */
  int m_wakeups;          /* completed sleeps of the measurement thread in
                             that second */
  double m_yawDeg, m_pitchDeg, m_rollDeg; /* the daemon's latest */
  double m_trueYawDeg, m_truePitchDeg, m_trueRollDeg;
  const char* m_motion; /* the scenario's motion then ("figure8", ...) */
};

/* One period in which the applications had the compass open. */
struct SimPeriod {
  int64_t m_openNs, m_closeNs;    /* close: the end of the run if never */
  bool m_closed;                  /* the applications closed it */
  int m_startLevel;               /* level of the first report, -1 none */
  int64_t m_toLevelNs[4];         /* from the opening to the first report at
                                     or above the level, -1 never */
  int m_records;                  /* SET_YPR records the driver received */
  int m_magReports, m_oriReports; /* records with 0x0002 / 0x0004 */
  int m_staleOri;                 /* orientation reports from a magnetic
                                     vector older than SIM_STALE_NS */
  double m_requestedMag, m_requestedOri; /* reports asked for in the period
                                            (intervals raised to 10 ms) */
  int m_wakeups; /* completed sleeps of measurement threads */
};

/* A message of the daemon, with the seconds in which it came. */
struct SimMessage {
  int64_t m_timeNs; /* the first time */
  int m_prio;
  std::string m_text;
  int m_count; /* identical texts at the same priority, folded */
  std::vector<int64_t> m_times; /* the first SIM_MESSAGE_TIMES times */
  int64_t m_lastNs;             /* the last time */
};

/* An event of the scenario, for the pictures. */
struct SimMark {
  int64_t m_timeNs;
  std::string m_label; /* "open", "figure8", "fault GET_DATA", ... */
};

constexpr size_t SIM_MESSAGE_TIMES = 8;
constexpr size_t SIM_MAX_MESSAGES = 200;      /* distinct texts kept */
constexpr size_t SIM_MAX_LEVEL_CHANGES = 100; /* kept for the summary */

struct SimResult {
  std::string m_scenario;
  int m_exitCode = 0;
  int64_t m_endNs = 0;
  /* Every report counts in the figures below; these keep evenly spaced
     ones (all of them in a short run) for the pictures. */
  SimThinned<SimReport, 16384> m_reports;
  SimThinned<SimSecond, 4096> m_seconds;
  std::vector<SimPeriod> m_periods;
  std::vector<SimMark> m_marks;       /* the scenario's events */
  std::vector<SimMessage> m_messages; /* info and error, in order */
  int m_otherMessages = 0; /* further distinct texts beyond SIM_MAX_MESSAGES */
  int m_debugMessages = 0;
  /* Level changes seen in the reports: time and new level (the first
     SIM_MAX_LEVEL_CHANGES), and how many there were. */
  std::vector<std::pair<int64_t, int>> m_levelChanges;
  int m_levelChangeCount = 0;
  int m_lastLevel = -1;
  /* Heading error over orientation reports at level 3 while the device is
     held or turned slowly (see SIM_SLOW_DPS, SIM_MAX_TILT_DEG) [degree]. */
  int m_headingCount = 0;
  double m_headingMedian = 0, m_headingP95 = 0, m_headingMax = 0;
  int m_staleOri = 0;    /* orientation reports from a stale magnetic vector */
  int m_staleLevel3 = 0; /* of those, at accuracy 3 */
  /* Final state. */
  int m_finalLevel = -1;
  double m_finalEstUnits[3] = {0, 0, 0}, m_finalTrueUnits[3] = {0, 0, 0};
  double m_finalUnitsPerUt[3] = {0, 0, 0};
  double m_finalErrUt = -1; /* -1: the record was never readable */
  /* Offset estimator picture: admitted samples seen over the run (thinned
     in a long run) and the last buffer, full scale (sample + base)
     [decomposition units]. */
  SimThinned<std::array<int32_t, 3>, 8192> m_allSamples;
  std::vector<std::array<int32_t, 3>> m_lastSamples;
  double m_centre[3] = {0, 0, 0}; /* m_ho + m_hbase */
  int m_radius = 0;               /* estimator's last accept radius */
  /* No progress: simulated time stood still while the daemon kept calling
     (see VD_SetStallLimit); the run was ended there. */
  bool m_stalled = false;
  int64_t m_stallNs = 0;
  std::string m_stallCalls; /* what the calls were, in words */
  /* The scenario opens the compass but never asks for data (no delays). */
  bool m_noDelays = false;
  /* Settings file after the run. */
  std::string m_settingsPath;
  bool m_settingsExists = false;
  std::string m_settingsText;
  /* The folder was the run's temporary one, gone after the run. */
  bool m_settingsTemporary = false;
};

/* An orientation report computed from a magnetic vector older than this is
   counted as stale (the driver asked for orientation without magnetic
   data, so nothing renews the vector). */
constexpr int64_t SIM_STALE_NS = 1000000000;

/* Heading statistics use the reports of a device that is held or turned
   slowly: one that has turned slower than SIM_SLOW_DPS [degree/s] during
   the last SIM_HELD_NS and is tilted less than SIM_MAX_TILT_DEG. (The
   reported heading follows a turn with a lag: the decomposition averages
   the last 8 measurements and the yaw filter moves by 1/16 of the
   difference per orientation step.) */
constexpr double SIM_SLOW_DPS = 5.0;
constexpr int64_t SIM_HELD_NS = 1000000000;
constexpr double SIM_MAX_TILT_DEG = 60.0;

/* Forgets the series kept for the pictures (the figures stay). */
void SimDropSeries(SimResult* result);

/* Seconds of a time in nanoseconds. */
inline double SimSeconds(int64_t ns) { return (double)ns / 1e9; }

/* A count per second over a duration, 0 for none. */
inline double SimPerSecond(double count, int64_t ns) {
  return ns > 0 ? count / SimSeconds(ns) : 0.0;
}

#endif /* QXMD_SIM_RESULT_H */
