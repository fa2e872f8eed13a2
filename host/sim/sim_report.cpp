/*
 * The live status line and the summary of a run.
 */
#include "sim_report.h"

#include <stdarg.h>

#include "daemon/qxmd_main.h"
#include "device/qxd_log.h"

namespace {

double Seconds(int64_t ns) { return (double)ns / 1e9; }

std::string LevelTime(int64_t ns) {
  return ns < 0 ? std::string("never") : SimFormat("%.1f s", Seconds(ns));
}

double PerSecond(double count, int64_t ns) {
  return ns > 0 ? count / Seconds(ns) : 0.0;
}

}  // namespace

std::string SimFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int len = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(len > 0 ? (size_t)len : 0, '\0');
  if (len > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

const char* SimExitMeaning(int code) {
  switch (code) {
    case QXMD_EXIT_QUIT:
      return "console quit";
    case QXMD_EXIT_OPTIONS:
      return "command line";
    case QXMD_EXIT_DEVICE:
      return "device open failed";
    case QXMD_EXIT_FUSEROM:
      return "fuse-ROM read failed";
    case QXMD_EXIT_OPEN_STATUS:
      return "open-status request failed (the driver answers it with ENODEV "
             "once the scenario has ended)";
    case QXMD_EXIT_THREAD:
      return "measurement thread not created";
    case QXMD_EXIT_CLOSE_STATUS:
      return "close-status request failed (calibration saved before the end)";
    default:
      return "unknown";
  }
}

std::string SimStatusLine(const SimSecond& s) {
  std::string line = SimFormat("%5.0f s", Seconds(s.m_timeNs));
  if (!s.m_record) return line + "  daemon waiting for the compass to open";
  if (!s.m_open) {
    line += SimFormat("  acc %d  compass closed", s.m_level);
    return line;
  }
  /* Offset in uT: the units per uT are the truth's units per uT. */
  line += SimFormat(
      "  acc %d | offset err %5.1f uT | heading %5.1f (true %5.1f)"
      "  pitch %6.1f (%6.1f)  roll %5.1f (%5.1f) | %3d reports/s",
      s.m_level, s.m_errUt, s.m_yawDeg, s.m_trueYawDeg, s.m_pitchDeg,
      s.m_truePitchDeg, s.m_rollDeg, s.m_trueRollDeg, s.m_reports);
  return line;
}

std::string SimSummary(const SimResult& r) {
  std::string out;
  out += SimFormat("qxmd-sim summary: %s (%.1f s simulated)\n",
                r.m_scenario.c_str(), Seconds(r.m_endNs));
  out += SimFormat("  daemon exit code: %d (%s)\n", r.m_exitCode,
                SimExitMeaning(r.m_exitCode));
  int n = 0;
  for (const SimPeriod& p : r.m_periods) {
    int64_t len = p.m_closeNs - p.m_openNs;
    out += SimFormat("  open period %d: %.1f s to %.1f s%s, ", ++n,
                  Seconds(p.m_openNs), Seconds(p.m_closeNs),
                  p.m_closed ? "" : " (still open when the run ended)");
    out += p.m_startLevel < 0
               ? std::string("no reports\n")
               : SimFormat("first report at accuracy %d\n", p.m_startLevel);
    out += "    time to accuracy 1: " + LevelTime(p.m_toLevelNs[1]) +
           ", 2: " + LevelTime(p.m_toLevelNs[2]) +
           ", 3: " + LevelTime(p.m_toLevelNs[3]) + "\n";
    out += SimFormat(
        "    magnetic reports %d (%.0f requested), %.1f/s; "
        "orientation reports %d (%.0f requested), %.1f/s\n",
        p.m_magReports, p.m_requestedMag, PerSecond(p.m_magReports, len),
        p.m_oriReports, p.m_requestedOri, PerSecond(p.m_oriReports, len));
    out +=
        SimFormat("    wake-ups (sleeps of the measurement thread) %d, %.1f/s\n",
               p.m_wakeups, PerSecond(p.m_wakeups, len));
  }
  if (!r.m_levelChanges.empty()) {
    out += "  accuracy in the reports:";
    for (const auto& ch : r.m_levelChanges)
      out += SimFormat(" %d at %.2f s,", ch.second, Seconds(ch.first));
    out.back() = '\n';
  }
  if (r.m_finalErrUt >= 0) {
    out += SimFormat(
        "  final offset (m_ho + m_hbase): %.0f %.0f %.0f, true %.1f "
        "%.1f %.1f [decomposition units]; error %.2f uT; accuracy "
        "%d\n",
        r.m_finalEstUnits[0], r.m_finalEstUnits[1], r.m_finalEstUnits[2],
        r.m_finalTrueUnits[0], r.m_finalTrueUnits[1], r.m_finalTrueUnits[2],
        r.m_finalErrUt, r.m_finalLevel);
  } else {
    out += "  final offset: the daemon never measured\n";
  }
  if (r.m_headingCount > 0) {
    out += SimFormat(
        "  heading error at accuracy 3 (%d orientation reports, held "
        "or turned slower than %.0f deg/s for %.0f s, tilt below "
        "%.0f deg): median %.2f deg, 95th percentile %.2f deg, "
        "largest %.2f deg\n",
        r.m_headingCount, SIM_SLOW_DPS, (double)SIM_HELD_NS / 1e9,
        SIM_MAX_TILT_DEG, r.m_headingMedian, r.m_headingP95, r.m_headingMax);
  } else {
    out +=
        "  heading error: no orientation report at accuracy 3 while held "
        "or turned slowly\n";
  }
  out += "  daemon messages (by the simulated second; repeats folded):\n";
  for (const SimMessage& m : r.m_messages) {
    out += SimFormat("    %6.1f s  %s %s", Seconds(m.m_timeNs),
                  m.m_prio >= QXMD_PRIO_ERROR ? "E" : "I", m.m_text.c_str());
    out += m.m_count > 1 ? SimFormat("  (x%d)\n", m.m_count) : std::string("\n");
  }
  out += SimFormat("    and %d debug messages\n", r.m_debugMessages);
  out += "  settings file " + r.m_settingsPath +
         (r.m_settingsExists ? ":\n" : ": not written\n");
  if (r.m_settingsExists) {
    size_t pos = 0;
    while (pos < r.m_settingsText.size()) {
      size_t end = r.m_settingsText.find('\n', pos);
      if (end == std::string::npos) end = r.m_settingsText.size();
      out += "    " + r.m_settingsText.substr(pos, end - pos) + "\n";
      pos = end + 1;
    }
  }
  return out;
}
