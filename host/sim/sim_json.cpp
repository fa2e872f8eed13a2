/*
 * Figures of runs as JSON and as medians and ranges over seeds.
 */
#include "host/sim/sim_json.h"

#include <math.h>

#include <algorithm>

#include "device/qxd_log.h"
#include "host/sim/sim_meaning.h"
#include "tools/common/tool_text.h"

namespace {

// Renders run results as JSON and as text, for one run or for a set of runs with different seeds.
// One list of named figures per run feeds both the single-run JSON and the spreads, which compare
// runs position by position, and both multi-seed outputs are built on those spreads. The JSON is
// put together from string pieces that bring their own commas, so the order of the pieces matters.
// A value that does not exist is written as null in JSON and as "none" in text.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: where char is signed, the bytes of a UTF-8 character such as the
  // degree sign would be negative and fall into the control character branch below.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += ToolFormat("\\u%04x", c);
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

/* A number as JSON: up to 6 significant digits beyond the point, null for
   none. */
std::string Num(double v) {
  // JSON has no spelling for infinity or NaN, and printing one would make the whole document
  // unreadable to a parser.
  if (!std::isfinite(v)) return "null";
  return ToolFormat("%.10g", v);
}

// A negative time means the moment never came.
std::string Time(int64_t ns) { return ns < 0 ? "null" : Num(SimSeconds(ns)); }

std::string Vec(const double v[3], const double* per = nullptr) {
  double d[3];
  // With per given, each axis is divided by its own factor: 100, 200, 300 over 10, 20, 30 gives
  // [10, 10, 10].
  for (int i = 0; i < 3; i++) d[i] = per != nullptr ? v[i] / per[i] : v[i];
  return "[" + Num(d[0]) + ", " + Num(d[1]) + ", " + Num(d[2]) + "]";
}

}  // namespace

// Every run must yield the same figures in the same order, whatever it lacks, because SimSpreads
// pairs them by index. A figure without a value is therefore pushed with its flag false and never
// skipped.
std::vector<SimFigure> SimFigures(const SimResult& r) {
  std::vector<SimFigure> f;
  // The times and rates describe the first open period only; a run that opened none has a null
  // pointer here, which each use below checks.
  const SimPeriod* p = r.m_periods.empty() ? nullptr : &r.m_periods[0];
  // Entry 0 is a filler so that k is both the accuracy level and the index.
  const char* names[4] = {nullptr, "to_accuracy_1_s", "to_accuracy_2_s",
                          "to_accuracy_3_s"};
  for (int k = 1; k <= 3; k++) {
    bool has = p != nullptr && p->m_toLevelNs[k] >= 0;
    f.push_back({names[k], "s", has, has ? SimSeconds(p->m_toLevelNs[k]) : 0});
  }
  f.push_back(
      {"final_offset_error_ut", "uT", r.m_finalErrUt >= 0, r.m_finalErrUt});
  f.push_back(
      {"heading_median_deg", "deg", r.m_headingCount > 0, r.m_headingMedian});
  f.push_back({"heading_p95_deg", "deg", r.m_headingCount > 0, r.m_headingP95});
  int64_t len = p != nullptr ? p->m_closeNs - p->m_openNs : 0;
  f.push_back({"magnetic_reports_per_s", "1/s", p != nullptr,
               p != nullptr ? SimPerSecond(p->m_magReports, len) : 0});
  f.push_back({"orientation_reports_per_s", "1/s", p != nullptr,
               p != nullptr ? SimPerSecond(p->m_oriReports, len) : 0});
  f.push_back({"wakeups_per_s", "1/s", p != nullptr,
               p != nullptr ? SimPerSecond(p->m_wakeups, len) : 0});
  // Counted over the whole run and not just the first period, so it has a value even when nothing
  // was opened.
  f.push_back({"stale_orientation_reports", "", true, (double)r.m_staleOri});
  return f;
}

namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

/* The run's name, seed, length, exit and stall. */
std::string JsonHead(const SimResult& r, uint64_t seed) {
  std::string j = "  \"scenario\": " + Quote(r.m_scenario) + ",\n";
  j += ToolFormat("  \"seed\": %llu,\n", (unsigned long long)seed);
  j += "  \"simulated_s\": " + Num(SimSeconds(r.m_endNs)) + ",\n";
  j += ToolFormat("  \"exit_code\": %d,\n", r.m_exitCode);
  j += "  \"exit_meaning\": " + Quote(SimExitMeaning(r.m_exitCode)) + ",\n";
  // Two string literals cannot be joined with +, and Bool returns a plain pointer, so one side has
  // to be a std::string.
  j += std::string("  \"stalled\": ") + Bool(r.m_stalled) + ",\n";
  j += "  \"stall_s\": " +
       (r.m_stalled ? Num(SimSeconds(r.m_stallNs)) : "null") + ",\n";
  j += "  \"stall_calls\": " +
       (r.m_stalled ? Quote(r.m_stallCalls) : std::string("null")) + ",\n";
  j += std::string("  \"no_delays\": ") + Bool(r.m_noDelays) + ",\n";
  return j;
}

std::string JsonFigures(const SimResult& r) {
  std::string j = "  \"figures\": {";
  bool first = true;
  for (const SimFigure& f : SimFigures(r)) {
    // The separator goes before each entry but the first, since JSON allows no comma after the
    // last one.
    j += std::string(first ? "\n" : ",\n") + "    " + Quote(f.m_name) + ": " +
         (f.m_has ? Num(f.m_value) : "null");
    first = false;
  }
  return j + "\n  },\n";
}

std::string JsonPeriod(const SimPeriod& p) {
  // The array to_accuracy_s is indexed by level, 0 to 3, with null for a level the period did not
  // reach.
  return "    {\"open_s\": " + Num(SimSeconds(p.m_openNs)) +
         ", \"close_s\": " + Num(SimSeconds(p.m_closeNs)) +
         ", \"closed\": " + Bool(p.m_closed) +
         ToolFormat(", \"start_level\": %d", p.m_startLevel) +
         ", \"to_accuracy_s\": [" + Time(p.m_toLevelNs[0]) + ", " +
         Time(p.m_toLevelNs[1]) + ", " + Time(p.m_toLevelNs[2]) + ", " +
         Time(p.m_toLevelNs[3]) + "]" +
         ToolFormat(", \"records\": %d, \"magnetic_reports\": %d", p.m_records,
                    p.m_magReports) +
         ", \"magnetic_requested\": " + Num(p.m_requestedMag) +
         ToolFormat(", \"orientation_reports\": %d", p.m_oriReports) +
         ", \"orientation_requested\": " + Num(p.m_requestedOri) +
         ToolFormat(", \"stale_orientation_reports\": %d, \"wakeups\": %d}",
                    p.m_staleOri, p.m_wakeups);
}

/* The periods and the level changes. */
std::string JsonPeriods(const SimResult& r) {
  std::string j = "  \"periods\": [";
  bool first = true;
  for (const SimPeriod& p : r.m_periods) {
    j += (first ? "\n" : ",\n") + JsonPeriod(p);
    first = false;
  }
  j += "\n  ],\n  \"level_changes\": [";
  first = true;
  for (const auto& ch : r.m_levelChanges) {
    // Each change is a pair of time in seconds and level, such as [12.5, 3].
    j += std::string(first ? "" : ", ") + "[" + Num(SimSeconds(ch.first)) +
         ToolFormat(", %d]", ch.second);
    first = false;
  }
  return j + ToolFormat("],\n  \"level_change_count\": %d,\n",
                        r.m_levelChangeCount);
}

/* The final state, the heading error and the stale reports. */
std::string JsonFindings(const SimResult& r) {
  std::string j;
  // A negative error marks a run without a final estimate; the whole object is then null, so no
  // stale offsets are printed.
  if (r.m_finalErrUt >= 0) {
    j += ToolFormat("  \"final\": {\"level\": %d, ", r.m_finalLevel) +
         "\"offset_units\": " + Vec(r.m_finalEstUnits) +
         ", \"offset_ut\": " + Vec(r.m_finalEstUnits, r.m_finalUnitsPerUt) +
         ", \"true_units\": " + Vec(r.m_finalTrueUnits) +
         ", \"true_ut\": " + Vec(r.m_finalTrueUnits, r.m_finalUnitsPerUt) +
         ", \"units_per_ut\": " + Vec(r.m_finalUnitsPerUt) +
         ", \"error_ut\": " + Num(r.m_finalErrUt) + "},\n";
  } else {
    j += "  \"final\": null,\n";
  }
  // The statistics mean something only if at least one report was counted. The limits that decide
  // what counts are printed in either case.
  const bool held = r.m_headingCount > 0;
  j += ToolFormat("  \"heading\": {\"reports\": %d, ", r.m_headingCount) +
       "\"median_deg\": " + (held ? Num(r.m_headingMedian) : "null") +
       ", \"p95_deg\": " + (held ? Num(r.m_headingP95) : "null") +
       ", \"max_deg\": " + (held ? Num(r.m_headingMax) : "null") +
       ", \"slow_dps\": " + Num(SIM_SLOW_DPS) +
       ", \"held_s\": " + Num(SimSeconds(SIM_HELD_NS)) +
       ", \"max_tilt_deg\": " + Num(SIM_MAX_TILT_DEG) + "},\n";
  j += ToolFormat(
           "  \"stale_orientation\": {\"reports\": %d, \"at_level_3\": %d, ",
           r.m_staleOri, r.m_staleLevel3) +
       "\"older_than_s\": " + Num(SimSeconds(SIM_STALE_NS)) + "},\n";
  return j;
}

std::string JsonMessage(const SimMessage& m) {
  std::string times;
  for (int64_t t : m.m_times)
    times += (times.empty() ? "" : ", ") + Num(SimSeconds(t));
  bool firstOnly = false;
  // A null result means that the message has no known explanation, and it is written as null.
  const char* why = SimExpectedMessage(m, &firstOnly);
  return std::string("    {\"priority\": ") +
         (m.m_prio >= QXMD_PRIO_ERROR ? "\"E\"" : "\"I\"") +
         ", \"text\": " + Quote(m.m_text) +
         ToolFormat(", \"count\": %d", m.m_count) + ", \"times_s\": [" + times +
         "], \"last_s\": " + Num(SimSeconds(m.m_lastNs)) +
         ", \"expected\": " + (why != nullptr ? Quote(why) : "null") + "}";
}

/* The messages and the settings file. */
std::string JsonMessages(const SimResult& r) {
  std::string j = "  \"messages\": [";
  bool first = true;
  for (const SimMessage& m : r.m_messages) {
    j += (first ? "\n" : ",\n") + JsonMessage(m);
    first = false;
  }
  j += ToolFormat(
      "\n  ],\n  \"other_messages\": %d,\n  \"debug_messages\": %d,\n",
      r.m_otherMessages, r.m_debugMessages);
  // A temporary folder is gone after the run, so its path is withheld. The text is null when no
  // file was written, which differs from "" for an empty file.
  j += "  \"settings\": {\"path\": " +
       (r.m_settingsTemporary ? "null" : Quote(r.m_settingsPath)) +
       ", \"written\": " + Bool(r.m_settingsExists) + ", \"text\": " +
       (r.m_settingsExists ? Quote(r.m_settingsText) : "null") + "}\n";
  return j;
}

}  // namespace

std::string SimJson(const SimResult& r, uint64_t seed) {
  // Each piece but the messages ends with a comma, so JsonMessages has to stay last. SimSeedsJson
  // relies on the single line feed at the end.
  return "{\n" + JsonHead(r, seed) + JsonFigures(r) + JsonPeriods(r) +
         JsonFindings(r) + JsonMessages(r) + "}\n";
}

std::vector<SimSpread> SimSpreads(const std::vector<SimResult>& runs) {
  std::vector<SimSpread> out;
  // Without this return, all[0] below would read from an empty list.
  if (runs.empty()) return out;
  std::vector<std::vector<SimFigure>> all;
  for (const SimResult& r : runs) all.push_back(SimFigures(r));
  for (size_t k = 0; k < all[0].size(); k++) {
    /* a missing value sorts after every value */
    std::vector<double> v;
    int missing = 0;
    for (const auto& f : all) {
      // Counting a missing value as infinity lets it weigh on the median as the worst outcome: 2,
      // 5 and one missing give 5, while 2 and two missing give no median.
      v.push_back(f[k].m_has ? f[k].m_value : INFINITY);
      if (!f[k].m_has) missing++;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size(), mid = n / 2;
    // An even count takes the mean of the two middle values: 1, 2, 4, 9 gives 3. If the upper one
    // is missing the mean is infinite, and the figure has no median.
    const double median = n % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    // One missing run already makes the largest value infinite, so there is no maximum. The
    // smallest is infinite only when every run lacks the figure, which users of m_min test by
    // comparing m_missing with m_runs.
    out.push_back(SimSpread{all[0][k].m_name, all[0][k].m_unit, (int)n, missing,
                            std::isfinite(median) != 0,
                            std::isfinite(v.back()) != 0, median, v.front(),
                            v.back()});
  }
  return out;
}

namespace {

std::string SeedList(const std::vector<uint64_t>& seeds) {
  // Only the ends are shown: seeds 1, 2, 3, 4 read "1..4". The list should thus be consecutive and
  // ascending for the text to be right.
  if (seeds.empty()) return "";
  return ToolFormat("%llu..%llu", (unsigned long long)seeds.front(),
                    (unsigned long long)seeds.back());
}

}  // namespace

std::string SimSeedsSummary(const std::vector<SimResult>& runs,
                            const std::vector<uint64_t>& seeds) {
  std::string out = ToolFormat(
      "qxmd-sim over %zu seeds (%s): %s, first open period; median "
      "[smallest .. largest]\n",
      runs.size(), SeedList(seeds).c_str(),
      runs.empty() ? "" : runs[0].m_scenario.c_str());
  for (const SimSpread& s : SimSpreads(runs)) {
    std::string line = ToolFormat("  %-27s ", s.m_name);
    if (s.m_missing == s.m_runs) {
      line += "none in any run";
    } else {
      // A figure missing in one of five runs may read "3.2 [1.1 .. none] s  (none in 1 of 5
      // runs)".
      line += (s.m_hasMedian ? ToolFormat("%.3g", s.m_median)
                             : std::string("none")) +
              ToolFormat(" [%.3g .. ", s.m_min) +
              (s.m_hasMax ? ToolFormat("%.3g", s.m_max) : std::string("none")) +
              "] " + s.m_unit;
      if (s.m_missing > 0)
        line += ToolFormat("  (none in %d of %d runs)", s.m_missing, s.m_runs);
    }
    out += line + "\n";
  }
  return out;
}

std::string SimSeedsJson(const std::vector<SimResult>& runs,
                         const std::vector<uint64_t>& seeds) {
  std::string j = "{\n  \"seeds\": [";
  for (size_t i = 0; i < seeds.size(); i++)
    j += ToolFormat("%s%llu", i ? ", " : "", (unsigned long long)seeds[i]);
  j += "],\n  \"spreads\": {";
  bool first = true;
  for (const SimSpread& s : SimSpreads(runs)) {
    j += std::string(first ? "\n" : ",\n") + "    " + Quote(s.m_name) +
         ": {\"median\": " + (s.m_hasMedian ? Num(s.m_median) : "null") +
         ", \"min\": " + (s.m_missing < s.m_runs ? Num(s.m_min) : "null") +
         ", \"max\": " + (s.m_hasMax ? Num(s.m_max) : "null") +
         ToolFormat(", \"missing\": %d}", s.m_missing);
    first = false;
  }
  j += "\n  },\n  \"runs\": [\n";
  for (size_t i = 0; i < runs.size(); i++) {
    // Runs and seeds are matched by index, so there must be at least as many seeds as runs, in the
    // same order.
    std::string one = SimJson(runs[i], seeds[i]);
    one.pop_back(); /* the line feed */
    j += one + (i + 1 < runs.size() ? ",\n" : "\n");
  }
  return j + "  ]\n}\n";
}
