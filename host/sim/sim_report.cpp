/*
 * The live status line and the summary of a run.
 */
#include "sim_report.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include "daemon/qxmd_main.h"
#include "device/qxd_log.h"
#include "sim_world.h"
#include "vdriver.h"

namespace {

// Writes the readable side of a run, a status line for each simulated second and a summary at the
// end, and holds the text helpers the JSON output uses too. The summary goes through the finished
// result from top to bottom: how the run ended, the open periods, accuracy changes, final offset,
// heading error, daemon messages and settings file. Messages with a known harmless cause get a
// number in the list, and their explanations are gathered meanwhile and added below it. Files are
// written under a temporary name and then renamed.
double Seconds(int64_t ns) { return (double)ns / 1e9; }

// A negative time stands for a level that was not reached.
std::string LevelTime(int64_t ns) {
  return ns < 0 ? std::string("never") : SimFormat("%.1f s", Seconds(ns));
}

// A period without length gives 0, so the summary can print rates for it without a check of its
// own.
double PerSecond(double count, int64_t ns) {
  return ns > 0 ? count / Seconds(ns) : 0.0;
}

}  // namespace

// Formats twice: the first pass only measures the length, the second writes into a string of that
// size. An empty result or a format error gives an empty string.
std::string SimFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first pass uses up its argument list, so the second needs a copy taken beforehand.
  va_copy(again, ap);
  const int len = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text(len > 0 ? (size_t)len : 0, '\0');
  // The extra byte is for the terminating zero, which falls on the string's own terminator.
  if (len > 0) vsnprintf(&text[0], text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

// Writes path.tmp first and renames it at the end, so a failed write leaves an existing file at
// path as it was. Two writers of the same path at once would share the temporary file.
bool SimWriteFile(const std::string& path, const std::string& text,
                  std::string* error) {
  const std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) {
    *error = path + ": cannot be written (" + strerror(errno) + ")";
    return false;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // The close stands first in the condition so that it happens even after a short write. It also
  // reports errors of data that was still buffered.
  ok = (fclose(f) == 0) && ok;
  // The rename comes only after a complete write and close; on POSIX systems it replaces an
  // existing file in one step.
  if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    *error = path + ": write failed (" + strerror(errno) + ")";
    unlink(tmp.c_str());
  }
  return ok;
}

// Returns string literals, so the caller has nothing to free. Codes outside the list give
// "unknown".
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

// The line has three forms: without a driver record only the time and a waiting note, with the
// compass closed the last accuracy and the motion, and otherwise all figures.
std::string SimStatusLine(const SimSecond& s) {
  std::string line = SimFormat("%5.0f s", Seconds(s.m_timeNs));
  if (!s.m_record) return line + "  daemon waiting for the compass to open";
  if (!s.m_open)
    return line + SimFormat("  acc %d  compass closed  %s", s.m_level,
                            s.m_motion != nullptr ? s.m_motion : "");
  // Both formats are five characters wide, which keeps the columns in line: 3.25 keeps its
  // decimals, while 250.4 is shown as 250.
  line += SimFormat(s.m_errUt < 100 ? "  acc %d  offset err %5.2f uT"
                                    : "  acc %d  offset err %5.0f uT",
                    s.m_level, s.m_errUt);
  double err = SimAngleDiff(s.m_yawDeg, s.m_trueYawDeg);
  line += SimFormat("  heading %5.1f (%+5.1f)  %3d rec/s", s.m_yawDeg, err,
                    s.m_reports);
  if (s.m_motion != nullptr) line += std::string("  ") + s.m_motion;
  return line;
}

const char* SimStatusLegend(void) {
  return "each second: simulated time, accuracy 0..3, offset error against "
         "the truth,\nreported heading (its error), driver records per "
         "second, the scenario's motion";
}

// Compares the whole text exactly, including the number after the function name, so any change to
// the wording of a daemon message has to be repeated here or the message loses its explanation.
// The result is null for any other text. firstOnly is set on every call and tells the caller that
// the reason holds for the first occurrence only.
const char* SimExpectedMessage(const SimMessage& m, bool* firstOnly) {
  *firstOnly = false;
  if (m.m_text == "LoadParameters:43 fopen Error (No such file or directory).")
    return "no settings file yet: the daemon starts uncalibrated";
  if (m.m_text == "GetMagneticVector has failed (0x0020).") {
    *firstOnly = true;
    return "at a first opening: the field-change check has no reference "
           "yet, and a first vector far from zero (the chip's hard-iron "
           "offset) counts as a field change";
  }
  if (m.m_text == "QXD_GetOpenStatus:253 ioctl Error (No such device)." ||
      m.m_text == "QXD_GetCloseStatus:264 ioctl Error (No such device).")
    return "the scenario ended: the driver answers the waiting request with "
           "No such device";
  return nullptr;
}

namespace {

/* "0.0, 22.0 s" or "0.0, 1.0, ... s, last 99.0 s" */
std::string MessageTimes(const SimMessage& m) {
  std::string t;
  for (int64_t ns : m.m_times)
    t += SimFormat("%s%.1f", t.empty() ? "" : ", ", Seconds(ns));
  t += " s";
  // Fewer times are kept than there were occurrences, so the last one is added separately.
  if ((size_t)m.m_count > m.m_times.size())
    t += SimFormat(", ..., last %.1f s", Seconds(m.m_lastNs));
  return t;
}

/* A point in decomposition units and in uT. */
std::string Units(const double units[3], const double perUt[3]) {
  // Each axis has its own scale, and none of the three may be zero.
  return SimFormat("%.0f %.0f %.0f units = %.1f %.1f %.1f uT", units[0],
                   units[1], units[2], units[0] / perUt[0], units[1] / perUt[1],
                   units[2] / perUt[2]);
}

// Tells whether a time lies within a second after the start of some open period, both ends
// included: with an opening at 5.0 s, both 5.0 s and 6.0 s count.
bool OpensAt(const SimResult& r, int64_t ns) {
  for (const SimPeriod& p : r.m_periods)
    if (ns >= p.m_openNs && ns <= p.m_openNs + VD_NS_PER_S) return true;
  return false;
}

}  // namespace

// Only builds the text; the result is not changed and nothing is printed. Parts without data are
// either left out or replaced by a line saying so.
std::string SimSummary(const SimResult& r) {
  std::string out;
  out += SimFormat("qxmd-sim summary: %s (%.1f s simulated)\n",
                   r.m_scenario.c_str(), Seconds(r.m_endNs));
  if (r.m_stalled)
    out += SimFormat(
        "  NO PROGRESS: simulated time stood still at %.3f s (%s); the run "
        "was stopped there\n",
        Seconds(r.m_stallNs), r.m_stallCalls.c_str());
  if (r.m_noDelays)
    out +=
        "  note: the scenario sets no delays: nothing was asked for, so "
        "nothing was measured\n";
  out += SimFormat("  daemon exit code: %d (%s)\n", r.m_exitCode,
                   SimExitMeaning(r.m_exitCode));
  int n = 0;
  for (const SimPeriod& p : r.m_periods) {
    int64_t len = p.m_closeNs - p.m_openNs;
    out += SimFormat("  open period %d: %.1f s to %.1f s%s, ", ++n,
                     Seconds(p.m_openNs), Seconds(p.m_closeNs),
                     p.m_closed ? "" : " (still open when the run ended)");
    // A negative start level means the period brought no report, so there is no first accuracy to
    // name.
    out += p.m_startLevel < 0
               ? std::string("no reports\n")
               : SimFormat("first report at accuracy %d\n", p.m_startLevel);
    out += "    time to accuracy 1: " + LevelTime(p.m_toLevelNs[1]) +
           ", 2: " + LevelTime(p.m_toLevelNs[2]) +
           ", 3: " + LevelTime(p.m_toLevelNs[3]) + " (from the opening)\n";
    out += SimFormat(
        "    driver records %d, %.1f/s, carrying magnetic reports %d (%.0f "
        "requested), %.1f/s, and orientation reports %d (%.0f requested), "
        "%.1f/s\n",
        p.m_records, PerSecond(p.m_records, len), p.m_magReports,
        p.m_requestedMag, PerSecond(p.m_magReports, len), p.m_oriReports,
        p.m_requestedOri, PerSecond(p.m_oriReports, len));
    out += SimFormat(
        "    wake-ups (completed sleeps of the measurement thread) %d, "
        "%.1f/s\n",
        p.m_wakeups, PerSecond(p.m_wakeups, len));
    if (p.m_staleOri > 0)
      out += SimFormat(
          "    STALE: %d orientation reports from a magnetic vector older "
          "than %.0f s\n",
          p.m_staleOri, (double)SIM_STALE_NS / 1e9);
  }
  if (!r.m_levelChanges.empty()) {
    out += "  accuracy in the reports:";
    for (const auto& ch : r.m_levelChanges)
      out += SimFormat(" %d at %.2f s,", ch.second, Seconds(ch.first));
    // Each entry ends in a comma, so the last character is the one too many and becomes the line
    // feed. This holds only because the list is not empty here.
    out.back() = '\n';
    // The list can hold fewer changes than were counted: 25 counted and 20 kept gives "and 5 more
    // changes".
    if (r.m_levelChangeCount > (int)r.m_levelChanges.size())
      out += SimFormat("    and %d more changes\n",
                       r.m_levelChangeCount - (int)r.m_levelChanges.size());
  }
  // The same test for a negative error as in SimJson, so that text and JSON agree on whether there
  // is a final offset.
  if (r.m_finalErrUt >= 0) {
    out += "  final offset (m_ho + m_hbase): " +
           Units(r.m_finalEstUnits, r.m_finalUnitsPerUt) + "\n";
    out += "    true: " + Units(r.m_finalTrueUnits, r.m_finalUnitsPerUt) +
           SimFormat("\n    error %.2f uT; accuracy %d\n", r.m_finalErrUt,
                     r.m_finalLevel);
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
  if (r.m_staleOri > 0)
    out += SimFormat(
        "  WARNING: %d orientation reports (%d at accuracy 3) came from a "
        "magnetic vector older than %.0f s: the driver asked for orientation "
        "without magnetic data, so no measurement renews the vector and the "
        "heading does not follow the device\n",
        r.m_staleOri, r.m_staleLevel3, (double)SIM_STALE_NS / 1e9);
  out +=
      "  daemon messages (each at the start of the simulated second it "
      "came in; repeats with their times):\n";
  // Collected apart and added after the list, so that the explanations do not break up the
  // messages.
  std::string notes;
  int mark = 0;
  for (const SimMessage& m : r.m_messages) {
    out += SimFormat("    %6.1f s  %s %s", Seconds(m.m_timeNs),
                     m.m_prio >= QXMD_PRIO_ERROR ? "E" : "I", m.m_text.c_str());
    if (m.m_count > 1)
      out += SimFormat("  (x%d: %s)", m.m_count, MessageTimes(m).c_str());
    bool firstOnly = false;
    const char* why = SimExpectedMessage(m, &firstOnly);
    // A reason that holds only at an opening is given only if the message first came at one. The
    // same text first seen 30 s into a period stays unmarked and so stands out as unexplained.
    if (why != nullptr && (!firstOnly || OpensAt(r, m.m_timeNs))) {
      out += SimFormat("  [%d]", ++mark);
      // The addition is needed only when the message was repeated, to keep the reason from
      // covering the later ones.
      notes += SimFormat("    [%d] expected%s: %s\n", mark,
                         firstOnly && m.m_count > 1 ? " (the first)" : "", why);
    }
    out += "\n";
  }
  if (r.m_otherMessages > 0)
    out += SimFormat("    and %d messages of other texts (not kept)\n",
                     r.m_otherMessages);
  out += SimFormat("    and %d debug messages\n", r.m_debugMessages);
  out += notes;
  out += "  settings file " + r.m_settingsPath +
         (r.m_settingsExists ? ":\n" : ": not written\n");
  if (r.m_settingsExists) {
    size_t pos = 0;
    while (pos < r.m_settingsText.size()) {
      size_t end = r.m_settingsText.find('\n', pos);
      // The last line may lack a line feed; it then ends with the text.
      if (end == std::string::npos) end = r.m_settingsText.size();
      out += "    " + r.m_settingsText.substr(pos, end - pos) + "\n";
      // Skips the line feed. For a text that ends in one, this reaches the size and ends the loop,
      // so no blank line is added.
      pos = end + 1;
    }
  }
  return out;
}
