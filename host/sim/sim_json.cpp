/*
 * Figures of runs as JSON and as medians and ranges over seeds.
 */
#include "sim_json.h"

#include <math.h>

#include <algorithm>

#include "device/qxd_log.h"
#include "sim_report.h"

namespace {

// Turns the results of runs into a short list of headline figures, into JSON text and, over
// several runs, into medians and ranges. The list from SimFigures is the common source: SimJson
// prints it, and SimSpreads compares it position by position between runs, so it has to hold the
// same figures in the same order for every run. SimSpreads in turn feeds both the text and the
// JSON over seeds. A missing value travels as a flag in a figure, as infinity while sorting, and
// as null in JSON.
double Seconds(int64_t ns) { return (double)ns / 1e9; }

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20) {
      out += SimFormat("\\u%04x", c);
    } else {
      out += (char)c;
    }
  }
  return out + "\"";
}

/* A number as JSON: up to 6 significant digits beyond the point, null for
   none. */
std::string Num(double v) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(v)) return "null";
  // Ten significant digits in total, trailing zeros dropped: 1234.56789012 comes out as
  // 1234.56789.
  return SimFormat("%.10g", v);
}

// A negative time means the event did not happen. Zero is a real time and is printed.
std::string Time(int64_t ns) { return ns < 0 ? "null" : Num(Seconds(ns)); }

// With per given, each axis is divided by its own scale; without it the values go out as they are.
std::string Vec(const double v[3], const double* per = nullptr) {
  double d[3];
  for (int i = 0; i < 3; i++) d[i] = per != nullptr ? v[i] / per[i] : v[i];
  return "[" + Num(d[0]) + ", " + Num(d[1]) + ", " + Num(d[2]) + "]";
}

// A period of no length gives 0 instead of a division by zero: 150 reports in 3000000000 ns are 50
// per second, 150 in 0 ns are 0.
double PerSecond(double count, int64_t ns) {
  return ns > 0 ? count / Seconds(ns) : 0.0;
}

}  // namespace

// Figures that do not apply stay in the list with m_has false, so that positions agree between
// runs. Names and units are string literals and stay valid after the result is gone.
std::vector<SimFigure> SimFigures(const SimResult& r) {
  std::vector<SimFigure> f;
  // The times and rates come from the first open period alone. If the compass was never opened
  // this is null, and those figures have no value.
  const SimPeriod* p = r.m_periods.empty() ? nullptr : &r.m_periods[0];
  const char* names[4] = {nullptr, "to_accuracy_1_s", "to_accuracy_2_s",
                          "to_accuracy_3_s"};
  // The index is the accuracy level itself; entry 0 of the names only fills the place of level 0.
  for (int k = 1; k <= 3; k++) {
    bool has = p != nullptr && p->m_toLevelNs[k] >= 0;
    f.push_back({names[k], "s", has, has ? Seconds(p->m_toLevelNs[k]) : 0});
  }
  // A negative error marks a run without a final offset; an error of 0 counts as a value.
  f.push_back(
      {"final_offset_error_ut", "uT", r.m_finalErrUt >= 0, r.m_finalErrUt});
  f.push_back(
      {"heading_median_deg", "deg", r.m_headingCount > 0, r.m_headingMedian});
  f.push_back({"heading_p95_deg", "deg", r.m_headingCount > 0, r.m_headingP95});
  int64_t len = p != nullptr ? p->m_closeNs - p->m_openNs : 0;
  f.push_back({"magnetic_reports_per_s", "1/s", p != nullptr,
               p != nullptr ? PerSecond(p->m_magReports, len) : 0});
  f.push_back({"orientation_reports_per_s", "1/s", p != nullptr,
               p != nullptr ? PerSecond(p->m_oriReports, len) : 0});
  f.push_back({"wakeups_per_s", "1/s", p != nullptr,
               p != nullptr ? PerSecond(p->m_wakeups, len) : 0});
  // A count exists in every run, so this figure is never missing, even at 0.
  f.push_back({"stale_orientation_reports", "", true, (double)r.m_staleOri});
  return f;
}

// The text is put together by hand, so commas and brackets have to be kept in step with the
// fields. It has to end in a single line feed after the closing brace, because SimSeedsJson cuts
// off exactly one character.
std::string SimJson(const SimResult& r, uint64_t seed) {
  std::string j = "{\n";
  j += "  \"scenario\": " + Quote(r.m_scenario) + ",\n";
  j += SimFormat("  \"seed\": %llu,\n", (unsigned long long)seed);
  j += "  \"simulated_s\": " + Num(Seconds(r.m_endNs)) + ",\n";
  j += SimFormat("  \"exit_code\": %d,\n", r.m_exitCode);
  j += "  \"exit_meaning\": " + Quote(SimExitMeaning(r.m_exitCode)) + ",\n";
  j +=
      std::string("  \"stalled\": ") + (r.m_stalled ? "true" : "false") + ",\n";
  j += "  \"stall_s\": " + (r.m_stalled ? Num(Seconds(r.m_stallNs)) : "null") +
       ",\n";
  j += "  \"stall_calls\": " +
       (r.m_stalled ? Quote(r.m_stallCalls) : std::string("null")) + ",\n";
  j += std::string("  \"no_delays\": ") + (r.m_noDelays ? "true" : "false") +
       ",\n";
  j += "  \"figures\": {";
  bool first = true;
  for (const SimFigure& f : SimFigures(r)) {
    // The comma goes in front of every entry but the first, as JSON allows none after the last.
    // The lists below do the same.
    j += std::string(first ? "\n" : ",\n") + "    " + Quote(f.m_name) + ": " +
         (f.m_has ? Num(f.m_value) : "null");
    first = false;
  }
  j += "\n  },\n  \"periods\": [";
  first = true;
  for (const SimPeriod& p : r.m_periods) {
    j += first ? "\n" : ",\n";
    first = false;
    j += "    {\"open_s\": " + Num(Seconds(p.m_openNs)) +
         ", \"close_s\": " + Num(Seconds(p.m_closeNs)) +
         ", \"closed\": " + (p.m_closed ? "true" : "false") +
         SimFormat(", \"start_level\": %d", p.m_startLevel) +
         ", \"to_accuracy_s\": [" + Time(p.m_toLevelNs[0]) + ", " +
         Time(p.m_toLevelNs[1]) + ", " + Time(p.m_toLevelNs[2]) + ", " +
         Time(p.m_toLevelNs[3]) + "]" +
         SimFormat(", \"records\": %d, \"magnetic_reports\": %d", p.m_records,
                   p.m_magReports) +
         ", \"magnetic_requested\": " + Num(p.m_requestedMag) +
         SimFormat(", \"orientation_reports\": %d", p.m_oriReports) +
         ", \"orientation_requested\": " + Num(p.m_requestedOri) +
         SimFormat(", \"stale_orientation_reports\": %d, \"wakeups\": %d}",
                   p.m_staleOri, p.m_wakeups);
  }
  j += "\n  ],\n  \"level_changes\": [";
  first = true;
  for (const auto& ch : r.m_levelChanges) {
    // Each change is a pair of time in seconds and new level, for example [12.5, 3].
    j += std::string(first ? "" : ", ") + "[" + Num(Seconds(ch.first)) +
         SimFormat(", %d]", ch.second);
    first = false;
  }
  // The count is given apart from the list because it can be larger than the number of changes
  // kept there.
  j += SimFormat("],\n  \"level_change_count\": %d,\n", r.m_levelChangeCount);
  if (r.m_finalErrUt >= 0) {
    j += SimFormat("  \"final\": {\"level\": %d, ", r.m_finalLevel) +
         "\"offset_units\": " + Vec(r.m_finalEstUnits) +
         ", \"offset_ut\": " + Vec(r.m_finalEstUnits, r.m_finalUnitsPerUt) +
         ", \"true_units\": " + Vec(r.m_finalTrueUnits) +
         ", \"true_ut\": " + Vec(r.m_finalTrueUnits, r.m_finalUnitsPerUt) +
         ", \"units_per_ut\": " + Vec(r.m_finalUnitsPerUt) +
         ", \"error_ut\": " + Num(r.m_finalErrUt) + "},\n";
  } else {
    j += "  \"final\": null,\n";
  }
  j += SimFormat("  \"heading\": {\"reports\": %d, ", r.m_headingCount) +
       "\"median_deg\": " +
       (r.m_headingCount > 0 ? Num(r.m_headingMedian) : "null") +
       ", \"p95_deg\": " +
       (r.m_headingCount > 0 ? Num(r.m_headingP95) : "null") +
       ", \"max_deg\": " +
       (r.m_headingCount > 0 ? Num(r.m_headingMax) : "null") +
       ", \"slow_dps\": " + Num(SIM_SLOW_DPS) +
       ", \"held_s\": " + Num(Seconds(SIM_HELD_NS)) +
       ", \"max_tilt_deg\": " + Num(SIM_MAX_TILT_DEG) + "},\n";
  j += SimFormat(
           "  \"stale_orientation\": {\"reports\": %d, \"at_level_3\": %d, ",
           r.m_staleOri, r.m_staleLevel3) +
       "\"older_than_s\": " + Num(Seconds(SIM_STALE_NS)) + "},\n";
  j += "  \"messages\": [";
  first = true;
  for (const SimMessage& m : r.m_messages) {
    j += first ? "\n" : ",\n";
    first = false;
    std::string times;
    for (int64_t t : m.m_times)
      times += (times.empty() ? "" : ", ") + Num(Seconds(t));
    bool firstOnly = false;
    // The reason is looked up by the text. The firstOnly result is not written out, so for such a
    // message the reason stands beside the whole entry, repeats included.
    const char* why = SimExpectedMessage(m, &firstOnly);
    j += std::string("    {\"priority\": ") +
         (m.m_prio >= QXMD_PRIO_ERROR ? "\"E\"" : "\"I\"") +
         ", \"text\": " + Quote(m.m_text) +
         SimFormat(", \"count\": %d", m.m_count) + ", \"times_s\": [" + times +
         "], \"last_s\": " + Num(Seconds(m.m_lastNs)) +
         ", \"expected\": " + (why != nullptr ? Quote(why) : "null") + "}";
  }
  j += SimFormat(
      "\n  ],\n  \"other_messages\": %d,\n  \"debug_messages\": %d,\n",
      r.m_otherMessages, r.m_debugMessages);
  j +=
      "  \"settings\": {\"path\": " + Quote(r.m_settingsPath) +
      ", \"written\": " + (r.m_settingsExists ? "true" : "false") +
      ", \"text\": " + (r.m_settingsExists ? Quote(r.m_settingsText) : "null") +
      "}\n}\n";
  return j;
}

// Gives one spread per figure, in the order of SimFigures, or an empty list without runs.
std::vector<SimSpread> SimSpreads(const std::vector<SimResult>& runs) {
  std::vector<SimSpread> out;
  if (runs.empty()) return out;
  std::vector<std::vector<SimFigure>> all;
  for (const SimResult& r : runs) all.push_back(SimFigures(r));
  // The length of the first run's list is used to index the lists of all runs, which relies on
  // SimFigures giving the same count each time.
  for (size_t k = 0; k < all[0].size(); k++) {
    /* a missing value sorts after every value */
    std::vector<double> v;
    int missing = 0;
    for (const auto& f : all) {
      // Infinity puts missing values at the end of the sorted order, so they push the median up
      // instead of dropping out of it.
      v.push_back(f[k].m_has ? f[k].m_value : INFINITY);
      if (!f[k].m_has) missing++;
    }
    std::sort(v.begin(), v.end());
    const size_t n = v.size(), mid = n / 2;
    // With an even count the two middle values are averaged: 3, 5, 7 and a missing one give 6. If
    // either middle value is missing the average is infinite: 3, 5 and two missing ones have no
    // median.
    const double median = n % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
    // The largest value is absent as soon as one run lacks the figure. The smallest is infinite
    // only if all runs lack it, which readers tell by m_missing being equal to m_runs.
    out.push_back(SimSpread{all[0][k].m_name, all[0][k].m_unit, (int)n, missing,
                            std::isfinite(median) != 0,
                            std::isfinite(v.back()) != 0, median, v.front(),
                            v.back()});
  }
  return out;
}

namespace {

// Shows the first and last seed only, so the text fits seeds that follow one another: 1, 2, 3
// gives 1..3, and a single 7 gives 7..7.
std::string SeedList(const std::vector<uint64_t>& seeds) {
  if (seeds.empty()) return "";
  return SimFormat("%llu..%llu", (unsigned long long)seeds.front(),
                   (unsigned long long)seeds.back());
}

}  // namespace

// Without runs only the heading line comes out, since there are no spreads to list.
std::string SimSeedsSummary(const std::vector<SimResult>& runs,
                            const std::vector<uint64_t>& seeds) {
  std::string out = SimFormat(
      "qxmd-sim over %zu seeds (%s): %s, first open period; median "
      "[smallest .. largest]\n",
      runs.size(), SeedList(seeds).c_str(),
      runs.empty() ? "" : runs[0].m_scenario.c_str());
  for (const SimSpread& s : SimSpreads(runs)) {
    std::string line = SimFormat("  %-27s ", s.m_name);
    if (s.m_missing == s.m_runs) {
      line += "none in any run";
    } else {
      // The smallest value needs no test here, as at least one run has the figure. Median and
      // largest can still be missing.
      line += (s.m_hasMedian ? SimFormat("%.3g", s.m_median)
                             : std::string("none")) +
              SimFormat(" [%.3g .. ", s.m_min) +
              (s.m_hasMax ? SimFormat("%.3g", s.m_max) : std::string("none")) +
              "] " + s.m_unit;
      if (s.m_missing > 0)
        line += SimFormat("  (none in %d of %d runs)", s.m_missing, s.m_runs);
    }
    out += line + "\n";
  }
  return out;
}

// Seeds and runs are matched by index, so seeds needs at least as many entries as runs, in the
// same order.
std::string SimSeedsJson(const std::vector<SimResult>& runs,
                         const std::vector<uint64_t>& seeds) {
  std::string j = "{\n  \"seeds\": [";
  for (size_t i = 0; i < seeds.size(); i++)
    j += SimFormat("%s%llu", i ? ", " : "", (unsigned long long)seeds[i]);
  j += "],\n  \"spreads\": {";
  bool first = true;
  for (const SimSpread& s : SimSpreads(runs)) {
    j += std::string(first ? "\n" : ",\n") + "    " + Quote(s.m_name) +
         ": {\"median\": " + (s.m_hasMedian ? Num(s.m_median) : "null") +
         ", \"min\": " + (s.m_missing < s.m_runs ? Num(s.m_min) : "null") +
         ", \"max\": " + (s.m_hasMax ? Num(s.m_max) : "null") +
         SimFormat(", \"missing\": %d}", s.m_missing);
    first = false;
  }
  j += "\n  },\n  \"runs\": [\n";
  for (size_t i = 0; i < runs.size(); i++) {
    std::string one = SimJson(runs[i], seeds[i]);
    // Removed so that the comma between two runs follows the closing brace directly.
    one.pop_back(); /* the line feed */
    j += one + (i + 1 < runs.size() ? ",\n" : "\n");
  }
  return j + "  ]\n}\n";
}
