/*
 * The sweep over field strength, inclination, motion and output width.
 */
#include "host/sim/sim_sweep.h"

#include <math.h>

#include <algorithm>

#include "host/sim/sim_files.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/sim/sim_svg.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_svg.h"
#include "tools/common/tool_text.h"

namespace {

// Runs one short simulation per combination of output width, motion, field strength and
// inclination, and turns the results into a text table, JSON and three SVG pictures. SimSweep
// writes each scenario as text, parses it, runs it and appends a cell, strength outermost and
// inclination innermost. The text and SVG renderers turn a cell's index back into row and column
// through the same grid functions, so maps and grid must agree. A negative measurement in a cell
// means there is none, and the renderers show a grey, a dash, the level reached or null in its
// place.
constexpr double kEarthMinUt = 25.0, kEarthMaxUt = 65.0; /* at the surface */
// Ends of the colour scale for the time to accuracy 3: 5 s or less is full green, 30 s or more
// full red.
constexpr double kGoodTimeS = 5.0, kBadTimeS = 30.0;
// The index is the figure number 0 to 2, which also selects the title, the branch in CellLook and
// the rows in ColourKey. Reordering the figures means changing all of them together.
const char* const kFigureFiles[3] = {"sweep-accuracy3.svg", "sweep-offset.svg",
                                     "sweep-heading.svg"};
const char* const kFigureTitles[3] = {
    "time to accuracy 3 from the opening [s]; grey: the accuracy reached "
    "instead",
    "final offset error [uT]",
    "heading error, 95th percentile while held at "
    "accuracy 3 [deg]; grey: never held at 3"};

/* Green - yellow - red over 0..1. */
std::string Colour(double f) {
  // Callers pass unbounded ratios, and the clamp keeps each channel within 0 to 255, so that it
  // prints as two hex digits.
  f = std::max(0.0, std::min(1.0, f));
  const double g[3] = {46, 158, 79}, y[3] = {242, 209, 60},
               r[3] = {217, 69, 58};
  double c[3];
  // Two straight blends that meet at yellow for f = 0.5. For f = 0.25 the colour is halfway from
  // green to yellow: 144, 183.5, 69.5, cut to #90b745.
  for (int i = 0; i < 3; i++)
    c[i] = f < 0.5 ? g[i] + (y[i] - g[i]) * f * 2
                   : y[i] + (r[i] - y[i]) * (f - 0.5) * 2;
  return ToolFormat("#%02x%02x%02x", (int)c[0], (int)c[1], (int)c[2]);
}

const char* const kLevelGreys[3] = {"#8a8a8a", "#b0b0b0", "#d4d4d4"};

/* Fill and text of a cell for a figure. */
void CellLook(const SimSweepCell& c, int figure, std::string* fill,
              std::string* text) {
  if (figure == 0) {
    // A time of 0 counts as reached. 12 s gives (12 - 5) / 25 = 0.28 on the colour scale. Without
    // accuracy 3 the final level picks the grey, clamped because the table has just three entries.
    if (c.m_toLevel3S >= 0) {
      *fill = Colour((c.m_toLevel3S - kGoodTimeS) / (kBadTimeS - kGoodTimeS));
      *text = ToolFormat("%.0f", c.m_toLevel3S);
    } else {
      *fill = kLevelGreys[std::max(0, std::min(2, c.m_finalLevel))];
      *text = ToolFormat("acc %d", c.m_finalLevel);
    }
  } else if (figure == 1) {
    // Full red from 3 uT on, yellow at 1.5. Dropping the decimal from 10 on keeps the text short
    // enough for the narrow cell.
    if (c.m_errUt >= 0) {
      *fill = Colour(c.m_errUt / 3.0);
      *text = ToolFormat(c.m_errUt < 10 ? "%.1f" : "%.0f", c.m_errUt);
    } else {
      *fill = kLevelGreys[0];
      *text = "-";
    }
  } else {
    if (c.m_headingP95Deg >= 0) {
      *fill = Colour(c.m_headingP95Deg / 3.0);
      *text = ToolFormat(c.m_headingP95Deg < 10 ? "%.1f" : "%.0f",
                         c.m_headingP95Deg);
    } else {
      *fill = kLevelGreys[1];
      *text = "-";
    }
  }
}

/* The colour key of a figure from (x, y): the colours from good to bad
   in steps with the values at their ends and middle, and the greys. */
std::string ColourKey(int figure, double x, double y) {
  struct Scale {
    double lo, hi;
    const char* unit;
  };
  // These ranges must match the divisors in CellLook, or the key would label the colours with
  // wrong values.
  const Scale scales[3] = {
      {kGoodTimeS, kBadTimeS, "s"}, {0, 3, "uT"}, {0, 3, "deg"}};
  const Scale& sc = scales[figure];
  const int steps = 20;
  const double w = 12, h = 14;
  std::string s = ToolFormat(
      "<text x='%.1f' y='%.1f' font-size='11'>colour key:</text>\n", x, y + 11);
  x += 70;
  // Each step takes the colour at its own middle, from 0.025 for the first to 0.975 for the last.
  for (int i = 0; i < steps; i++)
    s += ToolFormat(
        "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'/>\n",
        x + i * w, y, w, h, Colour((i + 0.5) / steps).c_str());
  // The middle of the range is where Colour gives yellow, 17.5 s for the first figure.
  const double mid = (sc.lo + sc.hi) / 2;
  s += ToolFormat(
      "<text x='%.1f' y='%.1f' font-size='10' text-anchor='middle'>%g %s or "
      "less</text>\n<text x='%.1f' y='%.1f' font-size='10' "
      "text-anchor='middle'>%g</text>\n<text x='%.1f' y='%.1f' font-size='10' "
      "text-anchor='middle'>%g %s or more</text>\n",
      x, y + h + 12, sc.lo, sc.unit, x + steps * w / 2, y + h + 12, mid,
      x + steps * w, y + h + 12, sc.hi, sc.unit);
  x += steps * w + 60;
  // The columns follow kLevelGreys, so a text must stand in the column of the grey that CellLook
  // uses: 0 for the offset figure, 1 for the heading figure.
  const char* const greys[3][3] = {
      {"accuracy 0 reached instead", "accuracy 1", "accuracy 2"},
      {"-: never measured", "", ""},
      {"", "-: never held at accuracy 3", ""}};
  for (int g = 0; g < 3; g++) {
    if (greys[figure][g][0] == '\0') continue;
    s += ToolFormat(
        "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'/>"
        "<text x='%.1f' y='%.1f' font-size='11'>%s</text>\n",
        x, y, h, h, kLevelGreys[g], x + h + 6, y + 11, greys[figure][g]);
    x += h + 16 + ToolTextWidth(greys[figure][g], 11);
  }
  return s;
}

}  // namespace

const std::vector<SimSweepMotion>& SimSweepMotions(void) {
  // Each text fills the 30 s before the phone is levelled and ends in a newline, since
  // SimSweepScenario appends further lines directly. The number of motions also sets how many maps
  // stand side by side in the pictures.
  static const std::vector<SimSweepMotion> motions = {
      {"figure8", "figure of eight (period 4 s)", "0 motion figure8 4\n"},
      {"tumble", "free tumble (90 deg/s)", "0 motion tumble 90\n"},
      {"table", "turned round on a table (36 deg/s)",
       "0 motion turn z 360 10\n10 motion turn z 360 10\n"
       "20 motion turn z 360 10\n"},
  };
  return motions;
}

const std::vector<double>& SimSweepFields(void) {
  // The spacing must stay even and there must be at least two values, because SimSweepSvg places
  // the Earth's range from the first value and the first step.
  static const std::vector<double> f = {20, 30, 40, 50, 60, 70};
  return f;
}

const std::vector<double>& SimSweepInclinations(void) {
  // With 9 inclinations, 6 fields, 3 motions and 2 widths the sweep makes 324 runs of 40 simulated
  // seconds each.
  static const std::vector<double> i = {-80, -60, -40, -20, 0, 20, 40, 60, 80};
  return i;
}

std::string SimSweepScenario(const SimSweepMotion& motion, int outbit,
                             double fieldUt, double inclinationDeg) {
  // The motion's lines go between the opening at 0 s and the levelling at 30 s, so the events come
  // out in time order. The phone is level from 32 s and at 90 degrees from 36 s.
  return ToolFormat(
             "field %g %g\noffset 300 -200 150\nnoise 0.3\noutbit %d\n"
             "end 40\n0 delays 10 20\n0 open\n",
             fieldUt, inclinationDeg, outbit) +
         motion.m_events +
         "30 motion orient 0 0 0 2\n34 motion orient 90 0 0 2\n";
}

bool SimSweep(const std::string& settingsDir, FILE* progress,
              std::vector<SimSweepMap>* maps, std::string* error) {
  maps->clear();
  // Width is the outer loop, so the three 16-bit maps come first and fill the upper row of a
  // picture, with the 14-bit maps below them. On a failed run *maps keeps the maps finished so
  // far.
  for (int outbit : {1, 0}) {
    for (const SimSweepMotion& motion : SimSweepMotions()) {
      SimSweepMap map;
      map.m_motion = motion.m_name;
      map.m_title = motion.m_title;
      map.m_outbit = outbit;
      for (double f : SimSweepFields()) {
        for (double incl : SimSweepInclinations()) {
          std::string name =
              ToolFormat("sweep-%s-%d-%g-%g", motion.m_name, outbit, f, incl);
          SimScenario sc;
          if (!SimParseScenario(SimSweepScenario(motion, outbit, f, incl), name,
                                &sc, error))
            return false;
          SimOptions opt;
          opt.m_settingsDir = settingsDir;
          SimResult r;
          if (!SimRun(sc, opt, &r, error)) return false;
          // Both -1 values stand until the run proves otherwise. The offset error is taken over as
          // it is, negative when never measured.
          SimSweepCell cell{f, incl, r.m_finalLevel, -1, r.m_finalErrUt, -1};
          // Only the first period counts, as the scenario opens the compass once. The time is in
          // nanoseconds, so 12340000000 becomes 12.34 s.
          if (!r.m_periods.empty() && r.m_periods[0].m_toLevelNs[3] >= 0)
            cell.m_toLevel3S = (double)r.m_periods[0].m_toLevelNs[3] / 1e9;
          if (r.m_headingCount > 0) cell.m_headingP95Deg = r.m_headingP95;
          map.m_cells.push_back(cell);
          if (progress != nullptr) {
            fputc('.', progress);
            // Without the flush a buffered stream would hold the dots back instead of showing
            // progress run by run.
            fflush(progress);
          }
        }
      }
      maps->push_back(map);
    }
  }
  if (progress != nullptr) fputc('\n', progress);
  return true;
}

std::string SimSweepText(const std::vector<SimSweepMap>& maps) {
  std::string out =
      "qxmd-sim sweep: time to accuracy 3 from the opening [s] (acc N: only "
      "N reached in 30 s of the motion) / final offset error [uT]\n";
  for (const SimSweepMap& m : maps) {
    out += ToolFormat("  %s, %s output\n", m.m_title.c_str(),
                      m.m_outbit ? "16-bit" : "14-bit");
    out += "    field \\ incl.";
    for (double i : SimSweepInclinations()) out += ToolFormat(" %10.0f", i);
    out += "\n";
    // k runs on across the rows and is not reset, so row 2, column 3 reads cell 2 * 9 + 3 = 21.
    // Each map must therefore hold the full grid.
    size_t k = 0;
    for (double f : SimSweepFields()) {
      out += ToolFormat("    %5.0f uT     ", f);
      for (size_t j = 0; j < SimSweepInclinations().size(); j++, k++) {
        const SimSweepCell& c = m.m_cells[k];
        std::string t = c.m_toLevel3S >= 0
                            ? ToolFormat("%.1f", c.m_toLevel3S)
                            : ToolFormat("acc %d", c.m_finalLevel);
        // Both values are joined before padding, so that the width of 10 applies to the pair, such
        // as "12.3/0.4" or "acc 2/-".
        out +=
            ToolFormat(" %10s", (t + "/" +
                                 (c.m_errUt >= 0 ? ToolFormat("%.1f", c.m_errUt)
                                                 : std::string("-")))
                                    .c_str());
      }
      out += "\n";
    }
  }
  return out;
}

std::string SimSweepSvg(const std::vector<SimSweepMap>& maps, int figure) {
  const size_t nx = SimSweepInclinations().size(), ny = SimSweepFields().size();
  const double cw = 40, ch = 26, left = 70, top = 78, gapX = 40, gapY = 66;
  const double pw = cw * nx, ph = ch * ny;
  const size_t cols = SimSweepMotions().size();
  // Rounds up, so that an unfinished row still gets its space: 6 maps in 3 columns take 2 rows,
  // and so would 4.
  const size_t rows = (maps.size() + cols - 1) / std::max<size_t>(1, cols);
  const double W = left + cols * (pw + gapX), H = top + rows * (ph + gapY) + 50;
  std::string s = SimSvgOpen(W, H);
  s += ToolFormat(
      "<text x='%.0f' y='22' font-size='16' font-weight='bold'>qxmd-sim "
      "sweep: %s</text>\n",
      left, kFigureTitles[figure]);
  // Offset, durations and seed are written out here by hand. A change in SimSweepScenario has to
  // be repeated in this text.
  s += ToolFormat(
      "<text x='%.0f' y='42' font-size='12'>each cell one simulated run "
      "(seed 1, hard-iron offset 300 -200 150 uT, 30 s of the motion, then "
      "held level); dashed: the range of the Earth's field at the surface "
      "(%.0f to %.0f uT)</text>\n",
      left, kEarthMinUt, kEarthMaxUt);
  for (size_t m = 0; m < maps.size(); m++) {
    const SimSweepMap& map = maps[m];
    const double ox = left + (m % cols) * (pw + gapX);
    const double oy = top + (m / cols) * (ph + gapY);
    s += ToolFormat(
        "<text x='%.0f' y='%.0f' font-size='13' font-weight='bold'>%s, "
        "%s</text>\n",
        ox, oy - 8, map.m_title.c_str(), map.m_outbit ? "16-bit" : "14-bit");
    /* strength upwards: the strongest field on top */
    for (size_t k = 0; k < map.m_cells.size() && k < nx * ny; k++) {
      // Cell 21 is row 2 (40 uT) and column 3 (-20 degrees). SVG's y grows downwards, so the row
      // is counted from the bottom, which puts this cell 3 * 26 = 78 pixels below the top of the
      // map.
      const size_t fy = k / nx, ix = k % nx;
      const double x = ox + ix * cw, y = oy + (ny - 1 - fy) * ch;
      std::string fill, text;
      CellLook(map.m_cells[k], figure, &fill, &text);
      s += ToolFormat(
          "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s' "
          "stroke='white'/>\n<text x='%.1f' y='%.1f' text-anchor='middle' "
          "font-size='10'>%s</text>\n",
          x, y, cw, ch, fill.c_str(), x + cw / 2, y + ch / 2 + 4, text.c_str());
    }
    /* Earth's range: field f at the centre of row (f - 20) / 10 */
    for (double f : {kEarthMinUt, kEarthMaxUt}) {
      // A fractional row: 25 uT gives 0.5, and the line falls on the border between the 20 and 30
      // uT rows. 65 uT gives 4.5, the border between 60 and 70.
      const double row = (f - SimSweepFields().front()) /
                         (SimSweepFields()[1] - SimSweepFields()[0]);
      const double y = oy + (ny - 1 - row) * ch + ch / 2;
      s += ToolFormat(
          "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#202020' "
          "stroke-width='1.5' stroke-dasharray='5 3'/>\n",
          ox, y, ox + pw, y);
    }
    for (size_t fy = 0; fy < ny; fy++)
      s += ToolFormat(
          "<text x='%.1f' y='%.1f' text-anchor='end' font-size='10'>%.0f"
          "</text>\n",
          ox - 4, oy + (ny - 1 - fy) * ch + ch / 2 + 4, SimSweepFields()[fy]);
    for (size_t ix = 0; ix < nx; ix++)
      s += ToolFormat(
          "<text x='%.1f' y='%.1f' text-anchor='middle' font-size='10'>%.0f"
          "</text>\n",
          ox + ix * cw + cw / 2, oy + ph + 13, SimSweepInclinations()[ix]);
    s += ToolFormat(
        "<text x='%.1f' y='%.1f' text-anchor='middle' font-size='11'>"
        "inclination [deg]</text>\n",
        ox + pw / 2, oy + ph + 28);
    if (m % cols == 0)
      s += ToolFormat(
          "<text x='%.1f' y='%.1f' font-size='11' text-anchor='middle' "
          "transform='rotate(-90 %.1f %.1f)'>field [uT]</text>\n",
          ox - 40, oy + ph / 2, ox - 40, oy + ph / 2);
  }
  s += ColourKey(figure, left, top + rows * (ph + gapY) - 16);
  s += "</svg>\n";
  return s;
}

bool SimWriteSweepSvgs(const std::vector<SimSweepMap>& maps,
                       const std::string& dir, std::string* written,
                       std::string* error) {
  written->clear();
  for (int figure = 0; figure < 3; figure++) {
    // An empty dir means the current directory; without this the path would start at the root.
    std::string path =
        (dir.empty() ? std::string(".") : dir) + "/" + kFigureFiles[figure];
    // Stops at the first failure, when *written already lists the pictures finished before it.
    if (!ToolWriteFileAtomic(path, SimSweepSvg(maps, figure), error))
      return false;
    *written += path + "\n";
  }
  return true;
}

std::string SimSweepJson(const std::vector<SimSweepMap>& maps) {
  std::string j = "{\n  \"maps\": [";
  for (size_t m = 0; m < maps.size(); m++) {
    const SimSweepMap& map = maps[m];
    // The comma goes before each element but the first, as JSON allows none at the end. The motion
    // name is inserted without escaping, so it must hold no quotes or backslashes.
    j += ToolFormat("%s\n    {\"motion\": \"%s\", \"outbit\": %d, \"cells\": [",
                    m ? "," : "", map.m_motion.c_str(), map.m_outbit);
    for (size_t k = 0; k < map.m_cells.size(); k++) {
      const SimSweepCell& c = map.m_cells[k];
      j += ToolFormat(
          "%s\n      {\"field_ut\": %g, \"inclination_deg\": %g, "
          "\"final_level\": %d, \"to_accuracy_3_s\": ",
          k ? "," : "", c.m_fieldUt, c.m_inclinationDeg, c.m_finalLevel);
      // JSON readers get null for a missing measurement and never see the negative marker; 0 stays
      // a number.
      j += c.m_toLevel3S >= 0 ? ToolFormat("%.3f", c.m_toLevel3S) : "null";
      j += ", \"final_offset_error_ut\": ";
      j += c.m_errUt >= 0 ? ToolFormat("%.4f", c.m_errUt) : "null";
      j += ", \"heading_p95_deg\": ";
      j += c.m_headingP95Deg >= 0 ? ToolFormat("%.4f", c.m_headingP95Deg)
                                  : "null";
      j += "}";
    }
    j += "\n    ]}";
  }
  return j + "\n  ]\n}\n";
}
