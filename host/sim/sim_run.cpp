/*
 * One simulator run: the world, the timeline, the daemon, the collection.
 */
#include "host/sim/sim_run.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <set>

#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_main.h"
#include "daemon/qxmd_monitor.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/sim/sim_files.h"
#include "host/sim/sim_status.h"
#include "host/sim/sim_world.h"
#include "host/vdriver/vdriver.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"
#include "tools/common/tool_text.h"

namespace {

// Runs the daemon's main function on the calling thread against the virtual drivers and turns what
// the drivers saw into a SimResult. SimRun lays out the open periods, arms the drivers and
// schedules SecondCallback, which reschedules itself for every simulated second up to the end.
// Each callback first folds the driver trace and the reports into the figures, then reads the
// daemon's state record and its messages. RunContext carries the state shared by these steps, and
// its cursors and queues need times that do not go back. When the daemon returns, the same folding
// runs once more for the tail, and FinishPeriods cuts the periods at the stop.
constexpr int64_t kMinIntervalNs = 10 * VD_NS_PER_MS; /* the daemon's floor */
/* The applications' close and suspend come this much after the (whole
   millisecond) time of the scenario. The daemon's own wake-ups lie on its
   intervals counted from the opening, so a close never meets one exactly;
   if it did, whether the measurement thread made one more pass before it
   saw the stop flag would depend on thread timing, not on simulated time. */
constexpr int64_t kAppShiftNs = 123457;
constexpr int kYprFlags = 0, kYprMagStatus = 8, kYprYaw = 9, kYprPitch = 10,
              kYprRoll = 11;
// A reported 1933 becomes 1933 / 64 = 30.2 degrees.
constexpr double kAngleUnitsPerDeg = 64.0; /* 1/64 degree */

// The drivers hold pointers to this context and to its world, so it must stay in place until the
// last callback has run.
struct RunContext {
  SimWorld m_world;
  const SimOptions* m_opt;
  SimResult* m_res;
  LogCapture* m_capture;
  int64_t m_lastCallNs = 0; /* messages since then came after this time */
  // Set once the daemon's main function has returned; from then on SecondCallback leaves the state
  // record alone, because the record belongs to the daemon.
  std::atomic<bool> m_daemonDone{false};
  /* Where the last report and the last sleep fell (reports and sleeps come
     in time order). */
  size_t m_reportPeriod = 0, m_sleepPeriod = 0;
  /* Successful block reads not yet matched with the reports after them,
     and the latest one before those [ns], -1 none. */
  std::deque<int64_t> m_dataTimes;
  int64_t m_lastDataNs = -1;
  SimQuantiles m_headingErrs;
  SimRateCache m_rates;
  // Keyed by full-scale values, so a sample that stays in the estimator's buffer for many seconds
  // enters the picture once.
  std::set<std::array<int32_t, 3>> m_seenSamples; /* emptied when large */
  // True while a status line without a line feed stands on the terminal; whatever is printed next
  // has to erase or end it.
  bool m_liveLinePending = false;
};

// Bounds the memory of a long run. After the set is emptied, samples still in the buffer count as
// new once more.
constexpr size_t kMaxSeenSamples = 16384;

// Relies on events sorted by time, since the scan stops at the first later one. An event at
// exactly t already counts: with a close at 10 s the answer for 10 s is false.
bool OpenAt(const SimScenario& sc, int64_t t) {
  bool open = false;
  for (const SimEvent& ev : sc.m_events) {
    if (ev.m_timeNs > t) break;
    if (ev.m_kind == SIM_EV_OPEN) open = true;
    if (ev.m_kind == SIM_EV_CLOSE) open = false;
  }
  return open;
}

void FieldSource(int64_t timeNs, int32_t field[3], void* ctx) {
  SimChipCounts(*static_cast<const SimWorld*>(ctx), timeNs, field);
}

void AccSource(int64_t timeNs, int32_t acc[3], void* ctx) {
  SimAccCounts(*static_cast<const SimWorld*>(ctx), timeNs, acc);
}

// The context is the event itself, inside the world's copy of the scenario. The time is ignored,
// so SimSetUpDrivers can also call this directly to arm a fault before the run.
void FaultCallback(int64_t, void* ctx) {
  const SimEvent* ev = static_cast<const SimEvent*>(ctx);
  if (ev->m_always) {
    VD_FailFrom(ev->m_call, ev->m_request, 1, ev->m_errno);
  } else {
    VD_FailNth(ev->m_call, ev->m_request, 1, ev->m_errno);
  }
}

/* The period that holds time t, moving *cursor forward; null if none.
   closeInclusive: a time equal to the close belongs to the period. */
SimPeriod* PeriodAt(SimResult* res, size_t* cursor, int64_t t,
                    bool closeInclusive) {
  std::vector<SimPeriod>& ps = res->m_periods;
  // With a close at 10 s, an inclusive search for 10 s stays on that period, while an exclusive
  // one steps past it. The cursor does not go back, so each kind of entry needs its own cursor and
  // ascending times.
  while (*cursor < ps.size() && (closeInclusive ? ps[*cursor].m_closeNs < t
                                                : ps[*cursor].m_closeNs <= t))
    (*cursor)++;
  // A time in the gap before the next opening gives null but leaves the cursor on that next
  // period.
  if (*cursor >= ps.size() || ps[*cursor].m_openNs > t) return nullptr;
  return &ps[*cursor];
}

/* Reports, block reads and the measurement thread's sleeps since the last
   call. */
void TallyTrace(RunContext* c, int* reports, int* wakeups) {
  *reports = *wakeups = 0;
  for (const VD_TraceEntry& e : VD_Trace()) {
    if (e.m_call == VD_CALL_IOCTL && e.m_request == MAG_IOC_SET_YPR &&
        e.m_result >= 0)
      (*reports)++;
    if (e.m_call == VD_CALL_IOCTL && e.m_request == MAG_IOC_GET_DATA &&
        e.m_result >= 0)
      c->m_dataTimes.push_back(e.m_endNs);
    // Sleeps cut short have a nonzero result and are left out, as are those of threads numbered
    // below the first created one.
    if (e.m_call == VD_CALL_NANOSLEEP && e.m_result == 0 &&
        e.m_thread >= VD_THREAD_FIRST_CREATED) {
      (*wakeups)++;
      SimPeriod* p = PeriodAt(c->m_res, &c->m_sleepPeriod, e.m_timeNs, false);
      if (p != nullptr) p->m_wakeups++;
    }
  }
  // Clearing keeps an entry from being counted twice, and leaves StallCalls with just the calls
  // since the last tally.
  VD_ClearTrace();
}

void FoldMessage(SimResult* res, int64_t t, const LogEntry& e) {
  if (e.m_prio < QXMD_PRIO_INFO) {
    res->m_debugMessages++;
    return;
  }
  // Trailing line feeds go before the comparison, so texts that differ only in them fold into one
  // message.
  std::string text = e.m_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (SimMessage& m : res->m_messages) {
    if (m.m_prio == e.m_prio && m.m_text == text) {
      m.m_count++;
      // From the ninth occurrence on, only the count and the last time change.
      if (m.m_times.size() < SIM_MESSAGE_TIMES) m.m_times.push_back(t);
      m.m_lastNs = t;
      return;
    }
  }
  // The cap also bounds the linear search above; a text already kept still folds after the cap is
  // reached.
  if (res->m_messages.size() >= SIM_MAX_MESSAGES) {
    res->m_otherMessages++;
    return;
  }
  res->m_messages.push_back(SimMessage{t, e.m_prio, text, 1, {t}, t});
}

/* New daemon messages since the last call, stamped with the time of that
   call (they came after it); printed in the live view. */
void TakeMessages(RunContext* c, int64_t now) {
  // Messages taken at 4 s, after a call at 3 s, are stamped 3 s. The first batch gets time 0.
  int64_t t = c->m_lastCallNs;
  c->m_lastCallNs = now;
  for (const LogEntry& e : c->m_capture->Take()) {
    FoldMessage(c->m_res, t, e);
    if (c->m_opt->m_live != nullptr && e.m_prio >= QXMD_PRIO_INFO) {
      std::string text = e.m_text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // Inner line feeds become blanks so that one message takes one line of the live view.
      for (char& ch : text)
        if (ch == '\n') ch = ' ';
      if (c->m_liveLinePending) fputs("\r\x1b[K", c->m_opt->m_live);
      fprintf(c->m_opt->m_live, "%6.1f s  daemon: %s\n", (double)t / 1e9,
              text.c_str());
      c->m_liveLinePending = false;
    }
  }
}

// Must run while the daemon's threads are blocked or from within a timeline callback, because the
// record is read without a lock.
void ReadRecord(RunContext* c, const QX7406PRMS* p, SimSecond* s) {
  s->m_record = true;
  s->m_level = p->m_hdst;
  for (int i = 0; i < 3; i++)
    s->m_estUnits[i] = (double)p->m_ho[i] + (double)p->m_hbase[i];
  s->m_yawDeg = p->m_yaw / kAngleUnitsPerDeg;
  s->m_pitchDeg = p->m_pitch180 / kAngleUnitsPerDeg;
  s->m_rollDeg = p->m_roll90 / kAngleUnitsPerDeg;

  SimResult* res = c->m_res;
  if (c->m_seenSamples.size() >= kMaxSeenSamples) c->m_seenSamples.clear();
  res->m_lastSamples.clear();
  // The loop ends at the first slot whose three axes are all invalid, so it relies on filled slots
  // standing at the front.
  for (int k = 0; k < QXSC_HISTORY_LEN; k++) {
    const int16_t* v = p->m_estimator.samples[k];
    if (v[0] == QXSC_INVALID && v[1] == QXSC_INVALID && v[2] == QXSC_INVALID)
      break;
    // The buffer holds 16-bit values relative to the base; the sum needs the wider type.
    std::array<int32_t, 3> full;
    for (int i = 0; i < 3; i++) full[i] = (int32_t)v[i] + p->m_hbase[i];
    res->m_lastSamples.push_back(full);
    if (c->m_seenSamples.insert(full).second) res->m_allSamples.Add(full);
  }
  // Overwritten at each reading, so the centre and radius that remain match the last samples kept.
  for (int i = 0; i < 3; i++) res->m_centre[i] = s->m_estUnits[i];
  res->m_radius = p->m_estimator.acceptRadius;
}

/* One report: into its period, the level changes, the heading figures and
   the pictures' series. */
void AddReport(RunContext* c, const VD_YprEntry& y) {
  SimResult* res = c->m_res;
  SimReport r{};
  r.m_timeNs = y.m_timeNs;
  r.m_flags = y.m_values[kYprFlags];
  r.m_level = y.m_values[kYprMagStatus];
  r.m_yawDeg = y.m_values[kYprYaw] / kAngleUnitsPerDeg;
  r.m_pitchDeg = y.m_values[kYprPitch] / kAngleUnitsPerDeg;
  r.m_rollDeg = y.m_values[kYprRoll] / kAngleUnitsPerDeg;
  // The truth is taken at the time of the report, not of the measurement behind it, so the
  // daemon's lag is part of the error.
  SimTruth t;
  SimTruthAt(c->m_world, y.m_timeNs, &t);
  r.m_trueYawDeg = t.m_headingDeg;
  r.m_truePitchDeg = t.m_pitchDeg;
  r.m_trueRollDeg = t.m_rollDeg;
  r.m_rateDps = SimRecentTurnDps(c->m_world, y.m_timeNs, &c->m_rates);
  // Rounding can push the matrix element just past 1, where acos would give NaN; the clamp
  // prevents that.
  r.m_trueTiltDeg = acos(std::max(-1.0, std::min(1.0, t.m_r[2][2]))) * 180.0 /
                    3.14159265358979323846;
  // A read that ended at the report's own time counts as before it. Later reads stay queued for
  // the next report.
  while (!c->m_dataTimes.empty() && c->m_dataTimes.front() <= r.m_timeNs) {
    c->m_lastDataNs = c->m_dataTimes.front();
    c->m_dataTimes.pop_front();
  }
  const bool ori = (r.m_flags & QXMD_EVENT_ORIENTATION) != 0;
  // With the last read at 3.0 s, a report at 4.0 s is still fresh and one at 4.01 s is stale.
  r.m_stale = ori && (c->m_lastDataNs < 0 ||
                      r.m_timeNs - c->m_lastDataNs > SIM_STALE_NS);
  if (r.m_stale) {
    res->m_staleOri++;
    if (r.m_level == 3) res->m_staleLevel3++;
  }

  SimPeriod* p = PeriodAt(res, &c->m_reportPeriod, r.m_timeNs, true);
  if (p != nullptr) {
    if (p->m_startLevel < 0) p->m_startLevel = r.m_level;
    // A first report at level 2, 0.3 s after the opening, fills entries 0, 1 and 2 with 0.3 s.
    // Entry 3 stays -1 until a level 3 report comes, and filled entries are not changed by later
    // drops.
    for (int k = 0; k <= 3 && k <= r.m_level; k++)
      if (p->m_toLevelNs[k] < 0) p->m_toLevelNs[k] = r.m_timeNs - p->m_openNs;
    p->m_records++;
    // One record can carry both flags and then counts as a magnetic and as an orientation report.
    if (r.m_flags & QXMD_EVENT_MAG_REPORT) p->m_magReports++;
    if (ori) p->m_oriReports++;
    if (r.m_stale) p->m_staleOri++;
  }

  // The last level starts at -1, so the first report normally enters the list as a change too. The
  // count goes on after the list is full.
  if (r.m_level != res->m_lastLevel) {
    if (res->m_levelChanges.size() < SIM_MAX_LEVEL_CHANGES)
      res->m_levelChanges.push_back({r.m_timeNs, r.m_level});
    res->m_levelChangeCount++;
    res->m_lastLevel = r.m_level;
  }
  if (ori && r.m_level == 3 && r.m_rateDps < SIM_SLOW_DPS &&
      r.m_trueTiltDeg < SIM_MAX_TILT_DEG)
    c->m_headingErrs.Add(fabs(SimAngleDiff(r.m_yawDeg, r.m_trueYawDeg)));
  res->m_reports.Add(r);
}

/* Block reads first: the reports after them are matched with them. */
void TakeReports(RunContext* c, int* reports, int* wakeups) {
  TallyTrace(c, reports, wakeups);
  for (const VD_YprEntry& y : VD_TakeYpr()) AddReport(c, y);
}

void SecondCallback(int64_t timeNs, void* ctx) {
  RunContext* c = static_cast<RunContext*>(ctx);
  const SimScenario& sc = c->m_world.m_sc;
  // In a run of 10.5 s the callbacks come at 1 to 10 s and then at 10.5 s; the strict comparison
  // ends the chain there.
  if (timeNs < sc.m_endNs)
    VD_AtCall(std::min(timeNs + VD_NS_PER_S, sc.m_endNs), SecondCallback, c);
  SimSecond s{};
  s.m_timeNs = timeNs;
  s.m_open = OpenAt(sc, timeNs);
  // This -1, like the one in m_errUt below, stands for a second in which no record was read.
  s.m_level = -1;
  s.m_motion = SimMotionAt(sc, timeNs);
  TakeReports(c, &s.m_reports, &s.m_wakeups);

  double trueUt[3];
  SimTrueOffsetUt(c->m_world, timeNs, trueUt);
  for (int i = 0; i < 3; i++) {
    s.m_trueUnits[i] = SimUtToUnits(trueUt[i], sc.m_asa[i], sc.m_outbit);
    // Converting 1 uT gives the factor of each axis, since the axes differ in their sensitivity
    // adjustment.
    s.m_unitsPerUt[i] = SimUtToUnits(1.0, sc.m_asa[i], sc.m_outbit);
  }
  SimTruth truth;
  SimTruthAt(c->m_world, timeNs, &truth);
  s.m_trueYawDeg = truth.m_headingDeg;
  s.m_truePitchDeg = truth.m_pitchDeg;
  s.m_trueRollDeg = truth.m_rollDeg;

  // The cast holds as long as the newest thread is the daemon's measurement thread. Before any
  // thread exists the pointer is null.
  const QX7406PRMS* p = static_cast<const QX7406PRMS*>(VD_LastThreadArg());
  s.m_errUt = -1;
  SimResult* res = c->m_res;
  if (p != nullptr && !c->m_daemonDone.load()) {
    ReadRecord(c, p, &s);
    double e2 = 0;
    for (int i = 0; i < 3; i++) {
      // Each axis is scaled to uT before squaring. Differences of 30, 40 and 0 units at 10 units
      // per uT are 3, 4 and 0 uT, an error of 5 uT.
      double d = (s.m_estUnits[i] - s.m_trueUnits[i]) / s.m_unitsPerUt[i];
      e2 += d * d;
    }
    s.m_errUt = sqrt(e2);
    // These final figures stay at the last second with a readable record.
    res->m_finalLevel = s.m_level;
    for (int i = 0; i < 3; i++) {
      res->m_finalEstUnits[i] = s.m_estUnits[i];
      res->m_finalTrueUnits[i] = s.m_trueUnits[i];
      res->m_finalUnitsPerUt[i] = s.m_unitsPerUt[i];
    }
    res->m_finalErrUt = s.m_errUt;
  }
  res->m_seconds.Add(s);

  // Messages are printed before the status line, so the line in place stays the last thing on the
  // terminal.
  TakeMessages(c, timeNs);
  FILE* live = c->m_opt->m_live;
  if (live != nullptr) {
    std::string line = SimStatusLine(s);
    // A line wider than the terminal would wrap, and the carriage return would then rewrite only
    // its last row.
    if (c->m_opt->m_liveWidth > 0 && (int)line.size() > c->m_opt->m_liveWidth)
      line.resize((size_t)c->m_opt->m_liveWidth);
    if (c->m_opt->m_liveInPlace) {
      fprintf(live, "\r\x1b[K%s", line.c_str());
      c->m_liveLinePending = true;
    } else {
      fprintf(live, "%s\n", line.c_str());
    }
    // A line in place has no line feed, so without the flush it could sit in the buffer.
    fflush(live);
  }
}

/* Requested intervals at a time: [0] magnetic, [1] orientation [ns]. */
void DelaysAt(const SimScenario& sc, int64_t t, int64_t d[2]) {
  // -1 means that no interval has been asked for yet; the latest request up to t wins.
  d[0] = d[1] = -1;
  for (const SimEvent& ev : sc.m_events) {
    if (ev.m_timeNs > t) break;
    if (ev.m_kind == SIM_EV_DELAYS) {
      d[0] = ev.m_delayNs[0];
      d[1] = ev.m_delayNs[1];
    }
  }
}

/* Reports asked for in [from, to): the integral of 1 / interval. */
void RequestedReports(const SimScenario& sc, int64_t from, int64_t to,
                      double out[2]) {
  out[0] = out[1] = 0;
  // The span is cut at each change of the intervals, so they are constant within a piece. With 100
  // ms for 10 s and then 20 ms for 10 s, the sum is 100 + 500 = 600 reports.
  std::vector<int64_t> cuts{from};
  for (const SimEvent& ev : sc.m_events)
    if (ev.m_kind == SIM_EV_DELAYS && ev.m_timeNs > from && ev.m_timeNs < to)
      cuts.push_back(ev.m_timeNs);
  cuts.push_back(to);
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    int64_t d[2];
    DelaysAt(sc, cuts[i], d);
    // Negative intervals ask for nothing. The floor turns 5 ms into 10 ms and keeps an interval of
    // 0 from dividing by zero.
    for (int k = 0; k < 2; k++)
      if (d[k] >= 0)
        out[k] += (double)(cuts[i + 1] - cuts[i]) /
                  (double)std::max(d[k], kMinIntervalNs);
  }
}

/* The open periods of the scenario up to stopNs (the end of the run). */
std::vector<SimPeriod> ScenarioPeriods(const SimScenario& sc, int64_t stopNs) {
  std::vector<SimPeriod> periods;
  bool open = false;
  for (const SimEvent& ev : sc.m_events) {
    if (ev.m_timeNs > stopNs) break;
    // A second open while open, or a close while closed, changes nothing, so periods do not
    // overlap.
    if (ev.m_kind == SIM_EV_OPEN && !open) {
      SimPeriod p{};
      p.m_openNs = ev.m_timeNs;
      // Provisional end, replaced if a close is found.
      p.m_closeNs = stopNs;
      p.m_startLevel = -1;
      for (int64_t& t : p.m_toLevelNs) t = -1;
      periods.push_back(p);
      open = true;
    } else if (ev.m_kind == SIM_EV_CLOSE && open) {
      periods.back().m_closeNs = ev.m_timeNs;
      periods.back().m_closed = true;
      open = false;
    }
  }
  return periods;
}

/* The periods as the run ended (a stalled run ends early): counts kept,
   bounds cut at the stop, requested reports for what remains. */
void FinishPeriods(RunContext* c, int64_t stopNs) {
  const SimScenario& sc = c->m_world.m_sc;
  SimResult* res = c->m_res;
  std::vector<SimPeriod> cut = ScenarioPeriods(sc, stopNs);
  // An earlier stop yields the first periods of the same list, so index i means the same period in
  // both and the counts gathered so far stay with it.
  res->m_periods.resize(cut.size());
  for (size_t i = 0; i < cut.size(); i++) {
    SimPeriod& p = res->m_periods[i];
    p.m_closeNs = cut[i].m_closeNs;
    p.m_closed = cut[i].m_closed;
    double req[2];
    RequestedReports(sc, p.m_openNs, p.m_closeNs, req);
    p.m_requestedMag = req[0];
    p.m_requestedOri = req[1];
  }
  res->m_headingCount = (int)c->m_headingErrs.Count();
  if (res->m_headingCount > 0) {
    res->m_headingMedian = c->m_headingErrs.Rank(1, 2);
    res->m_headingP95 = c->m_headingErrs.Rank(95, 100);
    res->m_headingMax = c->m_headingErrs.Max();
  }
}

/* The stall: the simulated time with the most calls in the trace (it is
   cleared every second), and the most frequent kind of call then, in
   words. */
std::string StallCalls(int64_t* stallNs) {
  const std::vector<VD_TraceEntry> trace = VD_Trace();
  std::map<int64_t, int> perTime;
  for (const VD_TraceEntry& e : trace) perTime[e.m_timeNs]++;
  if (perTime.empty()) {
    *stallNs = VD_NowNs();
    return "no calls recorded";
  }
  auto byCount = [](const auto& a, const auto& b) {
    return a.second < b.second;
  };
  *stallNs = std::max_element(perTime.begin(), perTime.end(), byCount)->first;
  std::map<std::string, int> kinds;
  int total = 0;
  for (const VD_TraceEntry& e : trace) {
    if (e.m_timeNs != *stallNs) continue;
    total++;
    std::string what = SimCallName(e.m_call, e.m_request);
    what += e.m_errno != 0
                ? std::string(" failing at once with ") + strerror(e.m_errno)
                : std::string(" succeeding");
    kinds[what]++;
  }
  /* a failing call is the likelier cause of the spin than a working one */
  auto most = kinds.end();
  for (auto it = kinds.begin(); it != kinds.end(); ++it)
    if (it->first.find(" failing") != std::string::npos &&
        (most == kinds.end() || it->second > most->second))
      most = it;
  if (most == kinds.end())
    most = std::max_element(kinds.begin(), kinds.end(), byCount);
  return ToolFormat("%d calls at that time, %d of them %s", total, most->second,
                    most->first.c_str());
}

}  // namespace

void SimSetUpDrivers(SimWorld* world, int64_t armUpToNs) {
  const SimScenario& sc = world->m_sc;
  // The reset comes first because it would wipe everything set below.
  VD_Reset();
  VD_SetTracing(true);
  VD_SetLayout((uint8_t)sc.m_layout);
  VD_SetOutbit((uint8_t)sc.m_outbit);
  VD_SetFuseRom(sc.m_asa[0], sc.m_asa[1], sc.m_asa[2]);
  int16_t matrices[36];
  for (int i = 0; i < 9; i++) {
    // The 36 slots are four 3x3 matrices: the field layout twice, then the accelerometer layout
    // twice. Element 4 of the field layout lands in slots 4 and 13, element 4 of the other in 22
    // and 31.
    matrices[i] = matrices[9 + i] = sc.m_hlayout[i];
    matrices[18 + i] = matrices[27 + i] = sc.m_alayout[i];
  }
  VD_SetMatrices(matrices);
  VD_SetFieldSource(FieldSource, world);
  VD_SetAccSource(AccSource, world);
  // Iterated by reference because the addresses of fault events go to the driver; they point into
  // the world's scenario and not to a loop copy.
  for (const SimEvent& ev : sc.m_events) {
    switch (ev.m_kind) {
      case SIM_EV_OPEN:
        VD_AtOpen(ev.m_timeNs);
        break;
      case SIM_EV_CLOSE:
        VD_AtClose(ev.m_timeNs + kAppShiftNs);
        break;
      case SIM_EV_SUSPEND:
        VD_AtSuspend(ev.m_timeNs + kAppShiftNs);
        break;
      case SIM_EV_DELAYS:
        // SimRun passes -1, which leaves events from time 0 on to the timeline.
        if (ev.m_timeNs <= armUpToNs) {
          VD_SetDelays(ev.m_delayNs[0], ev.m_delayNs[0], ev.m_delayNs[1]);
        } else {
          VD_AtDelays(ev.m_timeNs, ev.m_delayNs[0], ev.m_delayNs[0],
                      ev.m_delayNs[1]);
        }
        break;
      case SIM_EV_FAULT:
        if (ev.m_timeNs <= armUpToNs) {
          FaultCallback(0, const_cast<SimEvent*>(&ev));
        } else {
          VD_AtCall(ev.m_timeNs, FaultCallback, const_cast<SimEvent*>(&ev));
        }
        break;
      case SIM_EV_MOTION:
      case SIM_EV_MAGNET:
      case SIM_EV_OFFSET:
        break; /* the world's sources follow them */
    }
  }
}

namespace {

/* Sets an environment variable for the run (a null value: removes it) and
   restores it afterwards. */
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : m_name(name) {
    // The old value is copied because setenv may invalidate the pointer from getenv. m_had tells
    // an unset variable from an empty one.
    const char* old = getenv(name);
    m_had = old != nullptr;
    if (m_had) m_old = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    if (m_had) {
      setenv(m_name, m_old.c_str(), 1);
    } else {
      unsetenv(m_name);
    }
  }
  // A copy would restore the variable a second time, at the wrong moment.
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* m_name;
  bool m_had;
  std::string m_old;
};

}  // namespace

double SimRecentTurnDps(const SimWorld& world, int64_t timeNs,
                        SimRateCache* cache) {
  /* Sampled every 50 ms; the next calls ask for most of the same times. */
  constexpr int64_t kStepNs = 50 * VD_NS_PER_MS;
  double fastest = 0;
  // Both ends are included: 1000 ms in steps of 50 ms gives 21 samples. Near the start, times
  // before 0 collapse to 0.
  for (int64_t back = 0; back <= SIM_HELD_NS; back += kStepNs) {
    const int64_t at = std::max<int64_t>(0, timeNs - back);
    auto it = cache->find(at);
    if (it == cache->end()) {
      SimTruth t;
      SimTruthAt(world, at, &t);
      it = cache->emplace(at, t.m_rateDps).first;
    }
    fastest = std::max(fastest, it->second);
  }
  // A call at 10 s keeps the rates from 8 s on, so the cache stays small as long as calls come in
  // time order.
  cache->erase(cache->begin(), cache->lower_bound(timeNs - 2 * SIM_HELD_NS));
  return fastest;
}

bool SimRun(const SimScenario& scenario, const SimOptions& options,
            SimResult* result, std::string* error) {
  *result = SimResult();
  result->m_scenario = scenario.m_name;
  result->m_endNs = scenario.m_endNs;
  if (options.m_settingsDir.empty()) {
    *error = "no settings folder given";
    return false;
  }
  if (!SimMakeFolder(options.m_settingsDir, error)) return false;
  EnvScope settingsDir("QXMD_SETTINGS_DIR", options.m_settingsDir.c_str());
  EnvScope monitor(QXMD_FIELD_MONITOR_VARIABLE,
                   options.m_monitor ? "1" : nullptr);
  result->m_settingsPath = SettingsPath();
  if (options.m_freshSettings) unlink(result->m_settingsPath.c_str());

  RunContext c;
  c.m_opt = &options;
  c.m_res = result;
  SimWorldInit(&c.m_world, scenario);
  result->m_periods = ScenarioPeriods(scenario, scenario.m_endNs);
  result->m_noDelays = SimOpensWithoutDelays(scenario);
  for (const SimEvent& ev : scenario.m_events)
    result->m_marks.push_back(SimMark{ev.m_timeNs, SimEventLabel(ev)});

  SimSetUpDrivers(&c.m_world, -1);
  VD_SetStallLimit(SIM_STALL_CALLS);         /* after the reset */
  const SimScenario& sc = c.m_world.m_sc;    /* the copy the callbacks use */
  VD_SetTimeLimit(sc.m_endNs + kAppShiftNs); /* a close at the end */
  /* Each second's callback schedules the next, so that the timeline holds
     one of them at a time however long the run. */
  VD_AtCall(std::min(VD_NS_PER_S, sc.m_endNs), SecondCallback, &c);

  {
    LogCapture capture(true);
    c.m_capture = &capture;
    if (!options.m_fast) VD_SetPacing(1.0);
    char program[] = "qxmd";
    char* argv[] = {program, nullptr};
    result->m_exitCode = QXMD_Main(1, argv);
    c.m_daemonDone.store(true);
    int64_t stop = std::min(VD_NowNs(), sc.m_endNs);
    if (VD_Stalled()) {
      result->m_stalled = true;
      result->m_stallCalls = StallCalls(&result->m_stallNs);
      stop = std::min(result->m_stallNs, sc.m_endNs);
    }
    int reports, wakeups;
    TakeReports(&c, &reports, &wakeups);
    TakeMessages(&c, stop);
    if (options.m_live != nullptr && c.m_liveLinePending)
      fputc('\n', options.m_live);
    FinishPeriods(&c, stop);
  }

  result->m_settingsExists =
      SimReadFile(result->m_settingsPath, &result->m_settingsText);
  VD_Reset();
  return true;
}
