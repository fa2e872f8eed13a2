/*
 * qxmd-eval's table and CSV (tools/eval_table.h).
 */
#include "tools/eval_table.h"

#include <math.h>

#include <algorithm>

#include "tools/common/tool_text.h"

namespace {

using Cells = std::vector<std::string>;

// NaN stands for a level the recording never reached, so it is spelled as a word; any other value
// gets one decimal.
std::string Seconds(double s) {
  return isnan(s) ? "never" : ToolFormat("%.1f", s);
}

// The format is handed on with v as its only argument, so it must hold exactly one conversion for
// a double.
std::string OrDash(double v, const char* format) {
  return isnan(v) ? "-" : ToolFormat(format, v);
}

// Only the first value is tested for NaN: the two are a median and a percentile of the same
// samples, so the first one speaks for both.
std::string Pair(const double v[2]) {
  if (isnan(v[0])) return "-";
  return ToolFormat("%.2f / %.2f", v[0], v[1]);
}

/* Which optional groups of columns the table has. */
struct Shown {
  bool truth = false, monitor = false, wrong = false, finalRef = false;
  bool options = false; /* a result of --wrong-ut or --final-ref */
  double wrongUt = NAN; /* the offset column's threshold, NaN: mixed */
};

// One pass over the results decides the columns. A single result with truth, monitor or a final
// reference switches the group on for the whole table; results that lack those figures then show
// dashes there.
Shown WhatIsShown(const std::vector<EvalResult>& results) {
  Shown s;
  bool first = true;
  for (const EvalResult& r : results) {
    s.truth = s.truth || r.truth;
    s.monitor = s.monitor || r.monitor;
    s.finalRef = s.finalRef || r.finalRef;
    // Compared with the default value, so --wrong-ut given as exactly 6 does not count as an
    // option in use.
    s.options = s.options || r.finalRef || r.wrongUt != EVAL_WRONG_OFFSET_UT;
    // A result without an offset error has no say in the threshold that the header names.
    if (isnan(r.wrongAt3S)) continue;
    s.wrong = true;
    // NaN equals nothing, itself included, so once two thresholds differ the value stays NaN: 6,
    // 6, 8, 8 gives 6, 6, NaN, NaN. The first flag is needed because wrongUt also starts as NaN.
    s.wrongUt = first || r.wrongUt == s.wrongUt ? r.wrongUt : NAN;
    first = false;
  }
  return s;
}

// Sets the column order and count that RowCells and TotalCells must follow under the same flags:
// eight fixed cells, then five for truth, two for the monitor and one each for the wrong offset
// and the final offset. A column added here needs a cell in both of them.
Cells HeaderCells(const Shown& s) {
  Cells c = {
      "recording",      "rows",           "time [s]", "accuracy 1 [s]",
      "accuracy 2 [s]", "accuracy 3 [s]", "at 3 [s]", "offset x, y, z [uT]"};
  if (s.truth) {
    for (const char* h : {"heading at rest [deg]", "heading moving [deg]",
                          "quaternion at rest [deg]", "quaternion moving [deg]",
                          "at 3 heading > 10 deg [s]"})
      c.push_back(h);
  }
  if (s.monitor) {
    c.push_back("drops below 3");
    c.push_back("lowered [s]");
  }
  if (s.wrong) {
    c.push_back(isnan(s.wrongUt)
                    ? "at 3 offset wrong (thresholds differ) [s]"
                    : ToolFormat("at 3 offset > %g uT wrong [s]", s.wrongUt));
  }
  if (s.finalRef) c.push_back("final offset from reference [uT]");
  return c;
}

Cells RowCells(const EvalResult& r, const Shown& s, size_t width) {
  Cells c = {r.name};
  if (!r.error.empty()) {
    c.push_back("not scored: " + r.error);
    // The reason takes the second column and the rest are filled with empty cells, because
    // EvalTable and AddLine index each row up to the header's width.
    c.resize(width);
    return c;
  }
  c.push_back(ToolFormat("%ld", r.rows));
  c.push_back(ToolFormat("%.1f", r.seconds));
  for (int k = 0; k < 3; ++k) c.push_back(Seconds(r.tLevel[k]));
  c.push_back(ToolFormat("%.1f", r.at3S));
  c.push_back(isnan(r.offsetUt[0])
                  ? "-"
                  : ToolFormat("%.1f, %.1f, %.1f", r.offsetUt[0], r.offsetUt[1],
                               r.offsetUt[2]));
  if (s.truth) {
    c.push_back(Pair(r.yawRest));
    c.push_back(Pair(r.yawMoving));
    c.push_back(Pair(r.quatRest));
    c.push_back(Pair(r.quatMoving));
    c.push_back(OrDash(r.badHeadingS, "%.1f"));
  }
  if (s.monitor) {
    // drops is a plain count that starts at 0 and cannot be NaN, so the monitor flag tells "none"
    // from "not measured".
    c.push_back(r.monitor ? ToolFormat("%ld", r.drops) : "-");
    c.push_back(OrDash(r.loweredS, "%.1f"));
  }
  if (s.wrong) c.push_back(OrDash(r.wrongAt3S, "%.1f"));
  if (s.finalRef) c.push_back(OrDash(r.finalFromRefUt, "%.1f"));
  return c;
}

/* Sums; a time to a level as how many recordings reached it. */
Cells TotalCells(const std::vector<EvalResult>& results, const Shown& s,
                 size_t width) {
  long rows = 0, drops = 0, scored = 0, reached[3] = {0, 0, 0};
  double seconds = 0, at3 = 0, bad = 0, lowered = 0, wrong = 0;
  double finalSum = 0;
  long finalCount = 0;
  for (const EvalResult& r : results) {
    // A recording that was not scored adds nothing to the sums, nor to the "of" count in the level
    // columns.
    if (!r.error.empty()) continue;
    ++scored;
    rows += r.rows;
    seconds += r.seconds;
    at3 += r.at3S;
    for (int k = 0; k < 3; ++k) reached[k] += isnan(r.tLevel[k]) ? 0 : 1;
    // Each figure that may be NaN is tested before it is added, since one NaN would turn the whole
    // sum into NaN.
    if (!isnan(r.badHeadingS)) bad += r.badHeadingS;
    if (r.monitor) drops += r.drops;
    if (!isnan(r.loweredS)) lowered += r.loweredS;
    if (!isnan(r.wrongAt3S)) wrong += r.wrongAt3S;
    if (!isnan(r.finalFromRefUt)) {
      finalSum += r.finalFromRefUt;
      ++finalCount;
    }
  }
  // The count in brackets includes the failed recordings, while the level cells count only scored
  // ones. With five recordings, one of them failed and three reaching accuracy 3, the row reads
  // "total (5)" and "3 of 4".
  Cells c = {ToolFormat("total (%zu)", results.size()), ToolFormat("%ld", rows),
             ToolFormat("%.1f", seconds)};
  for (int k = 0; k < 3; ++k)
    c.push_back(ToolFormat("%ld of %ld", reached[k], scored));
  c.push_back(ToolFormat("%.1f", at3));
  // Offsets of different recordings have no meaningful sum, so the cell stays empty.
  c.push_back("");
  if (s.truth) {
    // Four empty cells for the heading and quaternion pairs: medians and percentiles cannot be
    // added up. Only the seconds with a bad heading get a total.
    c.resize(c.size() + 4);
    c.push_back(ToolFormat("%.1f", bad));
  }
  if (s.monitor) {
    c.push_back(ToolFormat("%ld", drops));
    c.push_back(ToolFormat("%.1f", lowered));
  }
  if (s.wrong) c.push_back(ToolFormat("%.1f", wrong));
  if (s.finalRef) {
    // The mean is over the recordings that have this distance, not over all scored ones; with none
    // there is a dash instead of a division by zero.
    c.push_back(finalCount == 0
                    ? "-"
                    : ToolFormat("mean %.1f", finalSum / (double)finalCount));
  }
  c.resize(width);
  return c;
}

void AddLine(const Cells& cells, const std::vector<size_t>& widths,
             std::string* out) {
  *out += "|";
  for (size_t i = 0; i < cells.size(); ++i) {
    *out += " " + cells[i];
    // The subtraction is unsigned, so widths[i] must be at least the cell's length. EvalTable
    // ensures this by measuring the same lines that it prints.
    out->append(widths[i] - cells[i].size(), ' ');
    *out += " |";
  }
  *out += "\n";
}

std::string CsvNumber(double v) {
  return isnan(v) ? "" : ToolFormat("%.2f", v);
}

/* A CSV field: quoted when it holds a comma, a quote or a line break. */
std::string CsvText(const std::string& s) {
  if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    // A quote inside the field is doubled: the text a"b,c becomes "a""b,c" with its outer quotes.
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

}  // namespace

// All cells are built as text first, then measured, then printed, because a column's width depends
// on its longest cell, the totals row included.
std::string EvalTable(const std::vector<EvalResult>& results) {
  const Shown shown = WhatIsShown(results);
  std::vector<Cells> lines = {HeaderCells(shown)};
  const size_t width = lines[0].size();
  for (const EvalResult& r : results)
    lines.push_back(RowCells(r, shown, width));
  lines.push_back(TotalCells(results, shown, width));
  // At least three wide, so that the rule under the header has three or more dashes in each
  // column.
  std::vector<size_t> widths(width, 3);
  for (const Cells& l : lines)
    for (size_t i = 0; i < width; ++i)
      widths[i] = std::max(widths[i], l[i].size());
  std::string out;
  AddLine(lines[0], widths, &out);
  Cells rule;
  for (size_t i = 0; i < width; ++i)
    rule.push_back(std::string(widths[i], '-'));
  AddLine(rule, widths, &out);
  for (size_t i = 1; i < lines.size(); ++i) AddLine(lines[i], widths, &out);
  return out;
}

// Unlike the table, the columns do not depend on truth or monitor: 26 fields per line, or 28 when
// a result uses one of the two options. Recordings that failed keep their full line, with the
// reason in the second field.
std::string EvalCsv(const std::vector<EvalResult>& results) {
  const bool options = WhatIsShown(results).options;
  std::string out =
      "name,error,rows,seconds,decimation,monitor,settings,t1_s,t2_s,t3_s,"
      "offset_x_ut,offset_y_ut,offset_z_ut,yaw_rest_median_deg,"
      "yaw_rest_p95_deg,yaw_moving_median_deg,yaw_moving_p95_deg,"
      "quat_rest_median_deg,quat_rest_p95_deg,quat_moving_median_deg,"
      "quat_moving_p95_deg,at3_s,bad_heading_at_3_s,drops,lowered_s,"
      "wrong_at_3_s";
  out += options ? ",wrong_ut,final_from_ref_ut\n" : "\n";
  for (const EvalResult& r : results) {
    out += CsvText(r.name) + "," + CsvText(r.error);
    out += ToolFormat(",%ld,%s,%d,%d,%d", r.rows, CsvNumber(r.seconds).c_str(),
                      r.decimation, r.monitor ? 1 : 0, r.settings ? 1 : 0);
    // In the header's order from t1_s to bad_heading_at_3_s; the names and these 16 values must be
    // changed together.
    const double numbers[] = {
        r.tLevel[0],     r.tLevel[1],     r.tLevel[2],   r.offsetUt[0],
        r.offsetUt[1],   r.offsetUt[2],   r.yawRest[0],  r.yawRest[1],
        r.yawMoving[0],  r.yawMoving[1],  r.quatRest[0], r.quatRest[1],
        r.quatMoving[0], r.quatMoving[1], r.at3S,        r.badHeadingS};
    for (double v : numbers) out += "," + CsvNumber(v);
    // drops is written as a number even without the monitor; the monitor field of the same line
    // tells whether it was measured.
    out += ToolFormat(",%ld,%s,%s", r.drops, CsvNumber(r.loweredS).c_str(),
                      CsvNumber(r.wrongAt3S).c_str());
    if (options) {
      out += ToolFormat(",%s,%s", CsvNumber(r.wrongUt).c_str(),
                        CsvNumber(r.finalFromRefUt).c_str());
    }
    out += "\n";
  }
  return out;
}
