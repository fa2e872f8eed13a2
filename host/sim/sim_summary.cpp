/*
 * The summary of a run (host/sim/sim_summary.h), one block per subject.
 */
#include "host/sim/sim_summary.h"

#include "device/qxd_log.h"
#include "host/sim/sim_meaning.h"
#include "host/vdriver/vdriver.h"
#include "tools/common/tool_text.h"

namespace {

// Turns a finished run's result into the text printed at its end. SimSummary calls one helper per
// subject and joins their strings in a fixed order; the helpers only read the result and share no
// other state. Each block brings its own line feeds, or is empty where there is nothing to tell,
// so blocks can be joined without separators. Negative times, levels and errors in the result mean
// that the thing never happened and are put into words instead of numbers.
std::string LevelTime(int64_t ns) {
  return ns < 0 ? std::string("never") : ToolFormat("%.1f s", SimSeconds(ns));
}

/* "0.0, 22.0 s" or "0.0, 1.0, ... s, last 99.0 s" */
std::string MessageTimes(const SimMessage& m) {
  std::string t;
  for (int64_t ns : m.m_times)
    t += ToolFormat("%s%.1f", t.empty() ? "" : ", ", SimSeconds(ns));
  t += " s";
  // Fewer times may be kept than were counted; the last one is then added from its own field. With
  // 0 and 1 s kept of 100 repeats ending at 99 s, this gives "0.0, 1.0 s, ..., last 99.0 s".
  if ((size_t)m.m_count > m.m_times.size())
    t += ToolFormat(", ..., last %.1f s", SimSeconds(m.m_lastNs));
  return t;
}

/* A point in decomposition units and in uT. */
std::string Units(const double units[3], const double perUt[3]) {
  // Divides axis by axis, so all three scales must be non-zero: 300 units at 150 per uT print as
  // 2.0 uT.
  return ToolFormat("%.0f %.0f %.0f units = %.1f %.1f %.1f uT", units[0],
                    units[1], units[2], units[0] / perUt[0],
                    units[1] / perUt[1], units[2] / perUt[2]);
}

bool OpensAt(const SimResult& r, int64_t ns) {
  for (const SimPeriod& p : r.m_periods)
    if (ns >= p.m_openNs && ns <= p.m_openNs + VD_NS_PER_S) return true;
  return false;
}

/* The title, a stall or a scenario without delays, the exit code. */
std::string Head(const SimResult& r) {
  std::string out = ToolFormat("qxmd-sim summary: %s (%.1f s simulated)\n",
                               r.m_scenario.c_str(), SimSeconds(r.m_endNs));
  if (r.m_stalled)
    out += ToolFormat(
        "  NO PROGRESS: simulated time stood still at %.3f s (%s); the run "
        "was stopped there\n",
        SimSeconds(r.m_stallNs), r.m_stallCalls.c_str());
  if (r.m_noDelays)
    out +=
        "  note: the scenario sets no delays: nothing was asked for, so "
        "nothing was measured\n";
  out += ToolFormat("  daemon exit code: %d (%s)\n", r.m_exitCode,
                    SimExitMeaning(r.m_exitCode));
  return out;
}

std::string Period(int n, const SimPeriod& p) {
  // All rates below divide by this length. m_closeNs is read even when m_closed is false, so it
  // must be set for a period that was still open at the end.
  const int64_t len = p.m_closeNs - p.m_openNs;
  std::string out =
      ToolFormat("  open period %d: %.1f s to %.1f s%s, ", n,
                 SimSeconds(p.m_openNs), SimSeconds(p.m_closeNs),
                 p.m_closed ? "" : " (still open when the run ended)");
  out += p.m_startLevel < 0
             ? std::string("no reports\n")
             : ToolFormat("first report at accuracy %d\n", p.m_startLevel);
  // The index is the accuracy level itself; entry 0 is not printed. A level that was not reached
  // is negative and reads "never".
  out += "    time to accuracy 1: " + LevelTime(p.m_toLevelNs[1]) +
         ", 2: " + LevelTime(p.m_toLevelNs[2]) +
         ", 3: " + LevelTime(p.m_toLevelNs[3]) + " (from the opening)\n";
  out += ToolFormat(
      "    driver records %d, %.1f/s, carrying magnetic reports %d (%.0f "
      "requested), %.1f/s, and orientation reports %d (%.0f requested), "
      "%.1f/s\n",
      p.m_records, SimPerSecond(p.m_records, len), p.m_magReports,
      p.m_requestedMag, SimPerSecond(p.m_magReports, len), p.m_oriReports,
      p.m_requestedOri, SimPerSecond(p.m_oriReports, len));
  out += ToolFormat(
      "    wake-ups (completed sleeps of the measurement thread) %d, "
      "%.1f/s\n",
      p.m_wakeups, SimPerSecond(p.m_wakeups, len));
  if (p.m_staleOri > 0)
    out += ToolFormat(
        "    STALE: %d orientation reports from a magnetic vector older "
        "than %.0f s\n",
        p.m_staleOri, (double)SIM_STALE_NS / 1e9);
  return out;
}

std::string LevelChanges(const SimResult& r) {
  // Must come before the loop's clean-up below: with no entries, the last character replaced there
  // would be the heading's colon.
  if (r.m_levelChanges.empty()) return "";
  std::string out = "  accuracy in the reports:";
  for (const auto& ch : r.m_levelChanges)
    out += ToolFormat(" %d at %.2f s,", ch.second, SimSeconds(ch.first));
  // Each entry ends in a comma; the last one becomes the line feed.
  out.back() = '\n';
  // The list can hold fewer changes than were counted: 40 kept of 55 gives "and 15 more changes".
  if (r.m_levelChangeCount > (int)r.m_levelChanges.size())
    out += ToolFormat("    and %d more changes\n",
                      r.m_levelChangeCount - (int)r.m_levelChanges.size());
  return out;
}

/* The final offset against the truth, the heading error, stale reports. */
std::string Findings(const SimResult& r) {
  std::string out;
  // A negative error marks a run without a measurement. The test also keeps Units from dividing by
  // scales that were never set.
  if (r.m_finalErrUt >= 0) {
    out += "  final offset (m_ho + m_hbase): " +
           Units(r.m_finalEstUnits, r.m_finalUnitsPerUt) + "\n";
    out += "    true: " + Units(r.m_finalTrueUnits, r.m_finalUnitsPerUt) +
           ToolFormat("\n    error %.2f uT; accuracy %d\n", r.m_finalErrUt,
                      r.m_finalLevel);
  } else {
    out += "  final offset: the daemon never measured\n";
  }
  // The median, percentile and maximum are printed only when at least one report went into them.
  if (r.m_headingCount > 0) {
    out += ToolFormat(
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
    out += ToolFormat(
        "  WARNING: %d orientation reports (%d at accuracy 3) came from a "
        "magnetic vector older than %.0f s: the driver asked for orientation "
        "without magnetic data, so no measurement renews the vector and the "
        "heading does not follow the device\n",
        r.m_staleOri, r.m_staleLevel3, (double)SIM_STALE_NS / 1e9);
  return out;
}

/* The daemon's messages, the expected ones marked and explained below. */
std::string Messages(const SimResult& r) {
  std::string out =
      "  daemon messages (each at the start of the simulated second it "
      "came in; repeats with their times):\n";
  // Explanations gather here while the messages are listed and are appended after the whole list,
  // in the order of their marks.
  std::string notes;
  int mark = 0;
  for (const SimMessage& m : r.m_messages) {
    out +=
        ToolFormat("    %6.1f s  %s %s", SimSeconds(m.m_timeNs),
                   m.m_prio >= QXMD_PRIO_ERROR ? "E" : "I", m.m_text.c_str());
    if (m.m_count > 1)
      out += ToolFormat("  (x%d: %s)", m.m_count, MessageTimes(m).c_str());
    bool firstOnly = false;
    const char* why = SimExpectedMessage(m, &firstOnly);
    // A text expected only at first gets its mark only if its m_timeNs falls within a second of an
    // opening; the same text at another time stays unmarked. Other expected texts are marked
    // wherever they occur.
    if (why != nullptr && (!firstOnly || OpensAt(r, m.m_timeNs))) {
      // Raised before use, so marks start at 1 and the note below carries the same number.
      out += ToolFormat("  [%d]", ++mark);
      notes +=
          ToolFormat("    [%d] expected%s: %s\n", mark,
                     firstOnly && m.m_count > 1 ? " (the first)" : "", why);
    }
    out += "\n";
  }
  if (r.m_otherMessages > 0)
    out += ToolFormat("    and %d messages of other texts (not kept)\n",
                      r.m_otherMessages);
  out += ToolFormat("    and %d debug messages\n", r.m_debugMessages);
  return out + notes;
}

std::string Settings(const SimResult& r) {
  // A temporary folder's path would be of no use after the run, so the option that keeps the file
  // is named instead.
  const std::string file =
      r.m_settingsTemporary
          ? "(in a temporary folder, removed at the end; --settings-dir DIR "
            "keeps it)"
          : r.m_settingsPath;
  // A missing file is told apart from an empty one, which prints the heading line alone.
  if (!r.m_settingsExists) return "  settings file " + file + ": not written\n";
  return "  settings file " + file + ":\n" + SimIndented(r.m_settingsText);
}

}  // namespace

std::string SimIndented(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed runs to the end of the text and still gets one in the
    // output. A closing line feed adds no extra line: "a\nb" and "a\nb\n" give the same result,
    // and empty text gives an empty string.
    if (end == std::string::npos) end = text.size();
    out += "    " + text.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  return out;
}

std::string SimSummary(const SimResult& r) {
  std::string out = Head(r);
  int n = 0;
  // Periods are numbered from 1 in the order the result holds them.
  for (const SimPeriod& p : r.m_periods) out += Period(++n, p);
  return out + LevelChanges(r) + Findings(r) + Messages(r) + Settings(r);
}
