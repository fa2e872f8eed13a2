/*
 * One simulator run: the world, the timeline, the daemon, the collection.
 */
#include "sim_run.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "daemon/qx7406prms.h"
#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_main.h"
#include "daemon/qxmd_monitor.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "log_capture.h"
#include "settings/qxmd_settings.h"
#include "sim_report.h"
#include "sim_world.h"
#include "vdriver.h"

namespace {

constexpr int64_t kMinIntervalNs = 10 * VD_NS_PER_MS; /* the daemon's floor */
/* The applications' close and suspend come this much after the (whole
   millisecond) time of the scenario. The daemon's own wake-ups lie on its
   intervals counted from the opening, so a close never meets one exactly;
   if it did, whether the measurement thread made one more pass before it
   saw the stop flag would depend on thread timing, not on simulated time. */
constexpr int64_t kAppShiftNs = 123457;
constexpr int kYprFlags = 0, kYprMagStatus = 8, kYprYaw = 9, kYprPitch = 10,
              kYprRoll = 11;
constexpr double kAngleUnitsPerDeg = 64.0;         /* 1/64 degree */
constexpr int64_t kRateStepNs = 50 * VD_NS_PER_MS; /* turn-rate sampling */

struct RunContext {
  SimWorld m_world;
  const SimOptions* m_opt;
  SimResult* m_res;
  LogCapture* m_capture;
  size_t m_logSeen = 0;
  int64_t m_lastCallNs = 0; /* messages since then came after this time */
  std::atomic<bool> m_daemonDone{false};
  std::vector<int64_t> m_sleepTimes;
  std::set<std::array<int32_t, 3>> m_seenSamples;
  bool m_liveLinePending = false;
};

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
  SimChipCounts(static_cast<RunContext*>(ctx)->m_world, timeNs, field);
}

void AccSource(int64_t timeNs, int32_t acc[3], void* ctx) {
  SimAccCounts(static_cast<RunContext*>(ctx)->m_world, timeNs, acc);
}

void FaultCallback(int64_t, void* ctx) {
  const SimEvent* ev = static_cast<const SimEvent*>(ctx);
  if (ev->m_always) {
    VD_FailFrom(ev->m_call, ev->m_request, 1, ev->m_errno);
  } else {
    VD_FailNth(ev->m_call, ev->m_request, 1, ev->m_errno);
  }
}

/* Reports and the measurement thread's sleeps since the last call. */
void TallyTrace(RunContext* c, int* reports, int* wakeups) {
  *reports = *wakeups = 0;
  for (const VD_TraceEntry& e : VD_Trace()) {
    if (e.m_call == VD_CALL_IOCTL && e.m_request == MAG_IOC_SET_YPR &&
        e.m_result >= 0)
      (*reports)++;
    if (e.m_call == VD_CALL_NANOSLEEP &&
        e.m_thread >= VD_THREAD_FIRST_CREATED) {
      (*wakeups)++;
      c->m_sleepTimes.push_back(e.m_timeNs);
    }
  }
  VD_ClearTrace();
}

void FoldMessage(SimResult* res, int64_t t, const LogEntry& e) {
  if (e.m_prio < QXMD_PRIO_INFO) {
    res->m_debugMessages++;
    return;
  }
  std::string text = e.m_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  for (SimMessage& m : res->m_messages) {
    if (m.m_prio == e.m_prio && m.m_text == text) {
      m.m_count++;
      return;
    }
  }
  res->m_messages.push_back(SimMessage{t, e.m_prio, text, 1});
}

/* New daemon messages since the last call, stamped with the time of that
   call (they came after it); printed in the live view. */
void TakeMessages(RunContext* c, int64_t now) {
  int64_t t = c->m_lastCallNs;
  c->m_lastCallNs = now;
  std::vector<LogEntry> entries = c->m_capture->Entries();
  for (size_t i = c->m_logSeen; i < entries.size(); i++) {
    const LogEntry& e = entries[i];
    FoldMessage(c->m_res, t, e);
    if (c->m_opt->m_live != nullptr && e.m_prio >= QXMD_PRIO_INFO) {
      std::string text = e.m_text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      for (char& ch : text)
        if (ch == '\n') ch = ' ';
      if (c->m_liveLinePending) fputs("\r\x1b[K", c->m_opt->m_live);
      fprintf(c->m_opt->m_live, "%6.1f s  daemon: %s\n", (double)t / 1e9,
              text.c_str());
      c->m_liveLinePending = false;
    }
  }
  c->m_logSeen = entries.size();
}

void ReadRecord(RunContext* c, const QX7406PRMS* p, SimSecond* s) {
  s->m_record = true;
  s->m_level = p->m_hdst;
  for (int i = 0; i < 3; i++)
    s->m_estUnits[i] = (double)p->m_ho[i] + (double)p->m_hbase[i];
  s->m_yawDeg = p->m_yaw / kAngleUnitsPerDeg;
  s->m_pitchDeg = p->m_pitch180 / kAngleUnitsPerDeg;
  s->m_rollDeg = p->m_roll90 / kAngleUnitsPerDeg;

  SimResult* res = c->m_res;
  res->m_lastSamples.clear();
  for (int k = 0; k < QXSC_HISTORY_LEN; k++) {
    const int16_t* v = p->m_estimator.samples[k];
    if (v[0] == QXSC_INVALID && v[1] == QXSC_INVALID && v[2] == QXSC_INVALID)
      break;
    std::array<int32_t, 3> full;
    for (int i = 0; i < 3; i++) full[i] = (int32_t)v[i] + p->m_hbase[i];
    res->m_lastSamples.push_back({full[0], full[1], full[2]});
    if (c->m_seenSamples.insert(full).second)
      res->m_allSamples.push_back({full[0], full[1], full[2]});
  }
  for (int i = 0; i < 3; i++) res->m_centre[i] = s->m_estUnits[i];
  res->m_radius = p->m_estimator.acceptRadius;
}

void SecondCallback(int64_t timeNs, void* ctx) {
  RunContext* c = static_cast<RunContext*>(ctx);
  const SimScenario& sc = c->m_world.m_sc;
  SimSecond s{};
  s.m_timeNs = timeNs;
  s.m_open = OpenAt(sc, timeNs);
  s.m_level = -1;
  TallyTrace(c, &s.m_reports, &s.m_wakeups);

  double trueUt[3];
  SimTrueOffsetUt(c->m_world, timeNs, trueUt);
  for (int i = 0; i < 3; i++)
    s.m_trueUnits[i] = SimUtToUnits(trueUt[i], sc.m_asa[i], sc.m_outbit);
  SimTruth truth;
  SimTruthAt(c->m_world, timeNs, &truth);
  s.m_trueYawDeg = truth.m_headingDeg;
  s.m_truePitchDeg = truth.m_pitchDeg;
  s.m_trueRollDeg = truth.m_rollDeg;

  const QX7406PRMS* p = static_cast<const QX7406PRMS*>(VD_LastThreadArg());
  s.m_errUt = -1;
  if (p != nullptr && !c->m_daemonDone.load()) {
    ReadRecord(c, p, &s);
    double e2 = 0;
    for (int i = 0; i < 3; i++) {
      double unitsPerUt = SimUtToUnits(1.0, sc.m_asa[i], sc.m_outbit);
      double d = (s.m_estUnits[i] - s.m_trueUnits[i]) / unitsPerUt;
      e2 += d * d;
    }
    s.m_errUt = sqrt(e2);
  }
  c->m_res->m_seconds.push_back(s);

  TakeMessages(c, timeNs);
  FILE* live = c->m_opt->m_live;
  if (live != nullptr) {
    std::string line = SimStatusLine(s);
    if (c->m_opt->m_liveWidth > 0 && (int)line.size() > c->m_opt->m_liveWidth)
      line.resize((size_t)c->m_opt->m_liveWidth);
    if (c->m_opt->m_liveInPlace) {
      fprintf(live, "\r\x1b[K%s", line.c_str());
      c->m_liveLinePending = true;
    } else {
      fprintf(live, "%s\n", line.c_str());
    }
    fflush(live);
  }
}

/* Requested intervals at a time: [0] magnetic, [1] orientation [ns]. */
void DelaysAt(const SimScenario& sc, int64_t t, int64_t d[2]) {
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
  std::vector<int64_t> cuts{from};
  for (const SimEvent& ev : sc.m_events)
    if (ev.m_kind == SIM_EV_DELAYS && ev.m_timeNs > from && ev.m_timeNs < to)
      cuts.push_back(ev.m_timeNs);
  cuts.push_back(to);
  for (size_t i = 0; i + 1 < cuts.size(); i++) {
    int64_t d[2];
    DelaysAt(sc, cuts[i], d);
    for (int k = 0; k < 2; k++)
      if (d[k] >= 0)
        out[k] += (double)(cuts[i + 1] - cuts[i]) /
                  (double)std::max(d[k], kMinIntervalNs);
  }
}

void CollectReports(RunContext* c) {
  SimResult* res = c->m_res;
  for (const VD_YprEntry& y : VD_Ypr()) {
    SimReport r{};
    r.m_timeNs = y.m_timeNs;
    r.m_flags = y.m_values[kYprFlags];
    r.m_level = y.m_values[kYprMagStatus];
    r.m_yawDeg = y.m_values[kYprYaw] / kAngleUnitsPerDeg;
    r.m_pitchDeg = y.m_values[kYprPitch] / kAngleUnitsPerDeg;
    r.m_rollDeg = y.m_values[kYprRoll] / kAngleUnitsPerDeg;
    SimTruth t;
    SimTruthAt(c->m_world, y.m_timeNs, &t);
    r.m_trueYawDeg = t.m_headingDeg;
    r.m_truePitchDeg = t.m_pitchDeg;
    r.m_trueRollDeg = t.m_rollDeg;
    /* the fastest turn over the last SIM_HELD_NS */
    r.m_rateDps = t.m_rateDps;
    for (int64_t back = kRateStepNs; back <= SIM_HELD_NS; back += kRateStepNs) {
      SimTruth earlier;
      SimTruthAt(c->m_world, std::max<int64_t>(0, y.m_timeNs - back), &earlier);
      r.m_rateDps = std::max(r.m_rateDps, earlier.m_rateDps);
    }
    r.m_trueTiltDeg = acos(std::max(-1.0, std::min(1.0, t.m_r[2][2]))) * 180.0 /
                      3.14159265358979323846;
    res->m_reports.push_back(r);
  }
  int last = -1;
  for (const SimReport& r : res->m_reports) {
    if (r.m_level != last)
      res->m_levelChanges.push_back({r.m_timeNs, r.m_level});
    last = r.m_level;
  }

  std::vector<double> errs;
  for (const SimReport& r : res->m_reports) {
    if (!(r.m_flags & QXMD_EVENT_ORIENTATION) || r.m_level != 3) continue;
    if (r.m_rateDps >= SIM_SLOW_DPS || r.m_trueTiltDeg >= SIM_MAX_TILT_DEG)
      continue;
    errs.push_back(fabs(SimAngleDiff(r.m_yawDeg, r.m_trueYawDeg)));
  }
  std::sort(errs.begin(), errs.end());
  res->m_headingCount = (int)errs.size();
  if (!errs.empty()) {
    res->m_headingMedian = errs[errs.size() / 2];
    res->m_headingP95 = errs[std::min(errs.size() - 1, errs.size() * 95 / 100)];
    res->m_headingMax = errs.back();
  }
}

void CollectPeriods(RunContext* c, int64_t stopNs) {
  const SimScenario& sc = c->m_world.m_sc;
  SimResult* res = c->m_res;
  bool open = false;
  for (const SimEvent& ev : sc.m_events) {
    if (ev.m_timeNs > stopNs) break;
    if (ev.m_kind == SIM_EV_OPEN && !open) {
      SimPeriod p{};
      p.m_openNs = ev.m_timeNs;
      p.m_closeNs = stopNs;
      res->m_periods.push_back(p);
      open = true;
    } else if (ev.m_kind == SIM_EV_CLOSE && open) {
      res->m_periods.back().m_closeNs = ev.m_timeNs;
      res->m_periods.back().m_closed = true;
      open = false;
    }
  }
  for (SimPeriod& p : res->m_periods) {
    p.m_startLevel = -1;
    for (int64_t& t : p.m_toLevelNs) t = -1;
    for (const SimReport& r : res->m_reports) {
      if (r.m_timeNs < p.m_openNs || r.m_timeNs > p.m_closeNs) continue;
      if (p.m_startLevel < 0) p.m_startLevel = r.m_level;
      for (int k = 0; k <= 3 && k <= r.m_level; k++)
        if (p.m_toLevelNs[k] < 0) p.m_toLevelNs[k] = r.m_timeNs - p.m_openNs;
      if (r.m_flags & QXMD_EVENT_MAG_REPORT) p.m_magReports++;
      if (r.m_flags & QXMD_EVENT_ORIENTATION) p.m_oriReports++;
    }
    double req[2];
    RequestedReports(sc, p.m_openNs, p.m_closeNs, req);
    p.m_requestedMag = req[0];
    p.m_requestedOri = req[1];
    for (int64_t t : c->m_sleepTimes)
      if (t >= p.m_openNs && t < p.m_closeNs) p.m_wakeups++;
  }
}

}  // namespace

bool SimMakeFolder(const std::string& dir, std::string* error) {
  std::string path;
  std::istringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') path = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    path += part + "/";
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = dir + ": cannot create the folder (" + strerror(errno) + ")";
      return false;
    }
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = dir + ": not a folder";
    return false;
  }
  return true;
}

namespace {

/* Sets an environment variable for the run (a null value: removes it) and
   restores it afterwards. */
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : m_name(name) {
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
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* m_name;
  bool m_had;
  std::string m_old;
};

}  // namespace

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

  VD_Reset();
  VD_SetTracing(true);
  VD_SetLayout((uint8_t)scenario.m_layout);
  VD_SetOutbit((uint8_t)scenario.m_outbit);
  VD_SetFuseRom(scenario.m_asa[0], scenario.m_asa[1], scenario.m_asa[2]);
  int16_t matrices[36];
  for (int i = 0; i < 9; i++) {
    matrices[i] = matrices[9 + i] = scenario.m_hlayout[i];
    matrices[18 + i] = matrices[27 + i] = scenario.m_alayout[i];
  }
  VD_SetMatrices(matrices);
  VD_SetFieldSource(FieldSource, &c);
  VD_SetAccSource(AccSource, &c);
  VD_SetTimeLimit(scenario.m_endNs + kAppShiftNs); /* a close at the end */

  const SimScenario& sc = c.m_world.m_sc; /* the copy the callbacks use */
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
        VD_AtDelays(ev.m_timeNs, ev.m_delayNs[0], ev.m_delayNs[0],
                    ev.m_delayNs[1]);
        break;
      case SIM_EV_FAULT:
        VD_AtCall(ev.m_timeNs, FaultCallback, const_cast<SimEvent*>(&ev));
        break;
      case SIM_EV_MOTION:
      case SIM_EV_MAGNET:
      case SIM_EV_OFFSET:
        break; /* the world's sources follow them */
    }
  }
  for (int64_t t = VD_NS_PER_S; t < sc.m_endNs; t += VD_NS_PER_S)
    VD_AtCall(t, SecondCallback, &c);
  VD_AtCall(sc.m_endNs, SecondCallback, &c);

  {
    LogCapture capture(true);
    c.m_capture = &capture;
    if (!options.m_fast) VD_SetPacing(1.0);
    char program[] = "qxmd";
    char* argv[] = {program, nullptr};
    result->m_exitCode = QXMD_Main(1, argv);
    c.m_daemonDone.store(true);
    int64_t stop = std::min(VD_NowNs(), sc.m_endNs);
    int reports, wakeups;
    TallyTrace(&c, &reports, &wakeups);
    TakeMessages(&c, stop);
    if (options.m_live != nullptr && c.m_liveLinePending)
      fputc('\n', options.m_live);
    CollectReports(&c);
    CollectPeriods(&c, stop);
  }

  for (auto it = result->m_seconds.rbegin(); it != result->m_seconds.rend();
       ++it) {
    if (!it->m_record) continue;
    result->m_finalLevel = it->m_level;
    for (int i = 0; i < 3; i++) {
      result->m_finalEstUnits[i] = it->m_estUnits[i];
      result->m_finalTrueUnits[i] = it->m_trueUnits[i];
    }
    result->m_finalErrUt = it->m_errUt;
    break;
  }

  std::ifstream in(result->m_settingsPath, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    result->m_settingsExists = true;
    result->m_settingsText = text.str();
  }
  VD_Reset();
  return true;
}
