/*
 * SVG pictures of a run, written as text.
 */
#include "host/sim/sim_svg.h"

#include <math.h>

#include <algorithm>

#include "host/sim/sim_world.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_svg.h"
#include "tools/common/tool_text.h"

namespace {

constexpr size_t kMaxPoints = 1000; /* per series; reports are thinned */
constexpr int64_t kGapNs = 500 * VD_NS_PER_MS; /* no reports in between */
const char* const kLevelColours[4] = {"#f6d5d8", "#fde3c4", "#fbf3b8",
                                      "#d5efd5"};
const char* const kOpenColour = "#e4e4e4"; /* open, no reports */
const char* const kReportedColour = "#1f5fbf";
const char* const kTruthColour = "#202020";
const char* const kErrorColour = "#b0306a";
constexpr double kHeadingErrFullDeg = 3.0; /* heading error panel */
constexpr double kOffsetErrLoUt = 0.01, kOffsetErrHiUt = 1000; /* log */

/* A polyline that breaks where time jumps (a gap in the series). With a
   wrap (heading: 360), a step across the wrap is drawn to the panel's edge
   and goes on from the opposite edge, so that it shows no jump. */
std::string Path(const ToolPanel& p, const std::vector<double>& t,
                 const std::vector<double>& v, double wrap, double gapS) {
  std::string d;
  for (size_t i = 0; i < t.size(); i++) {
    if (i == 0 || t[i] - t[i - 1] > gapS) {
      d += ToolFormat("M%.1f %.1f ", p.X(t[i]), p.Y(v[i]));
      continue;
    }
    double step = v[i] - v[i - 1];
    if (wrap > 0 && fabs(step) > wrap / 2) {
      /* crosses p.ymax (going up) or p.ymin (going down) */
      double unwrapped = v[i] - (step > 0 ? wrap : -wrap);
      double edge = unwrapped > v[i - 1] ? p.ymax : p.ymin;
      double f = (edge - v[i - 1]) / (unwrapped - v[i - 1]);
      double tc = t[i - 1] + f * (t[i] - t[i - 1]);
      double other = edge == p.ymax ? p.ymin : p.ymax;
      d += ToolFormat("L%.1f %.1f M%.1f %.1f ", p.X(tc), p.Y(edge), p.X(tc),
                      p.Y(other));
    }
    d += ToolFormat("L%.1f %.1f ", p.X(t[i]), p.Y(v[i]));
  }
  return d;
}

/* The largest spacing of the kept reports that is no gap: a long run keeps
   every stride-th report. */
double GapSeconds(const SimResult& r) {
  return std::max((double)kGapNs / 1e9,
                  4.0 * (double)r.m_reports.Stride() * 0.01);
}

std::string Rect(double x0, double y, double x1, double h, const char* fill) {
  return ToolFormat(
      "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'/>\n", x0, y,
      std::max(0.5, x1 - x0), h, fill);
}

/* Open periods in grey, then the accuracy of the reports over them. */
std::string Shading(const SimResult& r, const ToolPanel& p) {
  std::string s;
  for (const SimPeriod& per : r.m_periods)
    s += Rect(p.X((double)per.m_openNs / 1e9), p.y,
              p.X((double)per.m_closeNs / 1e9), p.h, kOpenColour);
  const auto& rep = r.m_reports;
  const int64_t gapNs = (int64_t)(GapSeconds(r) * 1e9);
  size_t i = 0;
  while (i < rep.size()) {
    size_t j = i;
    while (j + 1 < rep.size() && rep[j + 1].m_level == rep[i].m_level &&
           rep[j + 1].m_timeNs - rep[j].m_timeNs <= gapNs)
      j++;
    int64_t end =
        j + 1 < rep.size() && rep[j + 1].m_timeNs - rep[j].m_timeNs <= gapNs
            ? rep[j + 1].m_timeNs
            : rep[j].m_timeNs;
    int level = std::min(3, std::max(0, rep[i].m_level));
    s += Rect(p.X((double)rep[i].m_timeNs / 1e9), p.y, p.X((double)end / 1e9),
              p.h, kLevelColours[level]);
    i = j + 1;
  }
  return s;
}

/* Frame, title and horizontal grid lines at the given values. */
std::string Frame(const ToolPanel& p, const char* title,
                  const std::vector<double>& grid, const char* fmt) {
  std::string s;
  for (double v : grid) {
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#c8c8c8' "
        "stroke-width='0.5'/>\n",
        p.x, p.Y(v), p.x + p.w, p.Y(v));
    s += ToolFormat("<text x='%.1f' y='%.1f' text-anchor='end' font-size='11'>",
                    p.x - 5, p.Y(v) + 4);
    s += ToolFormat(fmt, v) + "</text>\n";
  }
  s += ToolFormat(
      "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
      "stroke='#808080'/>\n",
      p.x, p.y, p.w, p.h);
  s += ToolFormat(
      "<text x='%.1f' y='%.1f' font-size='13' font-weight='bold'>%s"
      "</text>\n",
      p.x + 6, p.y + 15, title);
  return s;
}

/* Thinned orientation reports (at most kMaxPoints). */
std::vector<const SimReport*> Orientation(const SimResult& r) {
  std::vector<const SimReport*> ori;
  for (const SimReport& x : r.m_reports)
    if (x.m_flags & 0x0004) ori.push_back(&x);
  size_t thin = std::max<size_t>(1, ori.size() / kMaxPoints + 1);
  std::vector<const SimReport*> out;
  for (size_t k = 0; k < ori.size(); k += thin) out.push_back(ori[k]);
  return out;
}

std::string Series(const ToolPanel& p, const std::vector<double>& t,
                   const std::vector<double>& v, double wrap, double gapS,
                   const char* colour) {
  return std::string("<path fill='none' stroke='") + colour +
         "' stroke-width='1.2' d='" + Path(p, t, v, wrap, gapS) + "'/>\n";
}

/* One angle: truth and reported. which: 0 heading, 1 pitch, 2 roll. */
std::string AnglePanel(const SimResult& r, const ToolPanel& p,
                       const char* title, int which, double step) {
  std::string s =
      Shading(r, p) + Frame(p, title, ToolTicks(p.ymin, p.ymax, step), "%.0f");
  std::vector<double> t, truth, got;
  for (const SimReport* x : Orientation(r)) {
    t.push_back((double)x->m_timeNs / 1e9);
    truth.push_back(which == 0   ? x->m_trueYawDeg
                    : which == 1 ? x->m_truePitchDeg
                                 : x->m_trueRollDeg);
    got.push_back(which == 0   ? x->m_yawDeg
                  : which == 1 ? x->m_pitchDeg
                               : x->m_rollDeg);
  }
  double wrap = which == 2 ? 0.0 : 360.0;
  return s + Series(p, t, truth, wrap, GapSeconds(r), kTruthColour) +
         Series(p, t, got, wrap, GapSeconds(r), kReportedColour);
}

std::string HeadingErrorPanel(const SimResult& r, const ToolPanel& p) {
  std::string s =
      Shading(r, p) + Frame(p, "heading error [deg], clipped at +-3",
                            ToolTicks(p.ymin, p.ymax, 1.0), "%+.0f");
  std::vector<double> t, err;
  for (const SimReport* x : Orientation(r)) {
    t.push_back((double)x->m_timeNs / 1e9);
    err.push_back(SimAngleDiff(x->m_yawDeg, x->m_trueYawDeg));
  }
  return s + Series(p, t, err, 0, GapSeconds(r), kErrorColour);
}

std::string OffsetErrorPanel(const SimResult& r, const ToolPanel& p) {
  std::string s =
      Shading(r, p) + Frame(p, "offset error against the truth [uT]",
                            {0.01, 0.1, 1, 10, 100, 1000}, "%g");
  std::vector<double> t, err;
  for (const SimSecond& x : r.m_seconds) {
    if (!x.m_record || x.m_errUt < 0) continue;
    t.push_back((double)x.m_timeNs / 1e9);
    err.push_back(std::max(kOffsetErrLoUt, x.m_errUt));
  }
  double gapS = 1.5 * (double)r.m_seconds.Stride();
  return s + Series(p, t, err, 0, gapS, kErrorColour);
}

/* Vertical lines at the scenario's events across all panels, labelled
   above the first where there is room. */
std::string EventMarks(const SimResult& r, const ToolPanel& p, double bottom) {
  std::string s;
  double lastLabel = -1e9;
  for (size_t i = 0; i < r.m_marks.size();) {
    const int64_t t = r.m_marks[i].m_timeNs;
    std::string label; /* the events at one time together */
    for (; i < r.m_marks.size() && r.m_marks[i].m_timeNs == t; i++)
      label += (label.empty() ? "" : ", ") + r.m_marks[i].m_label;
    double x = p.X((double)t / 1e9);
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#606060' "
        "stroke-width='0.6' stroke-dasharray='2 2'/>\n",
        x, p.y, x, bottom);
    if (x - lastLabel < 14) continue;
    lastLabel = x;
    s += ToolFormat(
        "<text x='%.1f' y='%.1f' font-size='9' fill='#404040' "
        "transform='rotate(-40 %.1f %.1f)'>%s</text>\n",
        x + 2, p.y - 3, x + 2, p.y - 3, ToolXmlEscape(label).c_str());
  }
  return s;
}

}  // namespace

namespace {

std::string LegendLine(double x, const char* colour, const char* label) {
  return ToolFormat(
      "<line x1='%.0f' y1='42' x2='%.0f' y2='42' stroke='%s' "
      "stroke-width='2'/><text x='%.0f' y='46' font-size='12'>%s</text>\n",
      x, x + 24, colour, x + 30, label);
}

}  // namespace

std::string SimSvgOpen(double w, double h) {
  const int wide = (int)lround(w), high = (int)lround(h);
  return ToolSvgOpen(
      wide, high,
      ToolFormat("viewBox='0 0 %d %d' font-family='sans-serif'", wide, high));
}

std::string SimAnglesSvg(const SimResult& r) {
  const double W = 1000, left = 60, right = 20, top = 110, gap = 30;
  const double heights[5] = {170, 100, 130, 110, 110};
  double H = top + 50;
  for (double h : heights) H += h + gap;
  double t1 = std::max(1.0, (double)r.m_endNs / 1e9);
  std::string s = SimSvgOpen(W, H);
  s += ToolFormat(
      "<text x='%.0f' y='22' font-size='16' font-weight='bold'>qxmd-sim "
      "%s: heading, pitch and roll as reported against the truth"
      "</text>\n",
      left, ToolXmlEscape(r.m_scenario).c_str());
  /* legend */
  double lx = left;
  s += LegendLine(lx, kReportedColour, "reported");
  lx += 100;
  s += LegendLine(lx, kTruthColour, "truth");
  lx += 80;
  s += LegendLine(lx, kErrorColour, "error");
  lx = left;
  for (int level = 0; level < 4; level++) {
    s += ToolFormat(
        "<rect x='%.0f' y='54' width='18' height='14' fill='%s' "
        "stroke='#a0a0a0'/><text x='%.0f' y='66' font-size='12'>"
        "accuracy %d</text>\n",
        lx, kLevelColours[level], lx + 24, level);
    lx += 100;
  }
  s += ToolFormat(
      "<rect x='%.0f' y='54' width='18' height='14' fill='%s' "
      "stroke='#a0a0a0'/><text x='%.0f' y='66' font-size='12'>open, no "
      "reports</text>\n",
      lx, kOpenColour, lx + 24);
  lx += 140;
  s += ToolFormat(
      "<text x='%.0f' y='66' font-size='12' fill='#606060'>white: compass "
      "closed; dashed: the scenario's events</text>\n",
      lx);
  double y = top;
  ToolPanel first{left, y, W - left - right, heights[0], 0, t1, 0, 360};
  s += AnglePanel(r, first, "heading [deg]", 0, 90);
  y += heights[0] + gap;
  s += HeadingErrorPanel(r,
                         ToolPanel{left, y, W - left - right, heights[1], 0, t1,
                                   -kHeadingErrFullDeg, kHeadingErrFullDeg});
  y += heights[1] + gap;
  s += AnglePanel(
      r, ToolPanel{left, y, W - left - right, heights[2], 0, t1, -180, 180},
      "pitch [deg]", 1, 90);
  y += heights[2] + gap;
  s += AnglePanel(
      r, ToolPanel{left, y, W - left - right, heights[3], 0, t1, -90, 90},
      "roll [deg]", 2, 45);
  y += heights[3] + gap;
  ToolPanel offset{left, y,  W - left - right, heights[4],
                   0,    t1, kOffsetErrLoUt,   kOffsetErrHiUt};
  offset.logY = true;
  s += OffsetErrorPanel(r, offset);
  y += heights[4];
  s += EventMarks(r, first, y);
  /* time axis */
  double tick = t1 > 7200  ? 3600
                : t1 > 600 ? 300
                : t1 > 120 ? 30
                : t1 > 40  ? 10
                           : 5;
  ToolPanel p{left, 0, W - left - right, 0, 0, t1, 0, 1};
  for (double t = 0; t <= t1 + 1e-9; t += tick)
    s += ToolFormat(
        "<text x='%.1f' y='%.0f' text-anchor='middle' font-size='11'>"
        "%.0f</text>\n",
        p.X(t), y + 16, t);
  s += ToolFormat(
      "<text x='%.0f' y='%.0f' text-anchor='middle' font-size='12'>"
      "simulated time [s]</text>\n",
      left + (W - left - right) / 2, y + 36);
  s += "</svg>\n";
  return s;
}

namespace {

/* Decomposition units per uT on an axis (1 before any measurement). */
double PerUt(const SimResult& r, int axis) {
  return r.m_finalUnitsPerUt[axis] > 0 ? r.m_finalUnitsPerUt[axis] : 1.0;
}

/* Ticks at round uT values along the bottom (horizontal) or left edge of
   a projection that shows centre +- reach [units]. */
template <typename ToPixel>
std::string UtTicks(double centre, double reach, double perUt, ToPixel pixel,
                    bool horizontal, double ox, double oy, double size) {
  const double steps[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};
  double step = 10000;
  for (double st : steps) {
    if (2 * reach / perUt / st <= 6) {
      step = st;
      break;
    }
  }
  std::string s;
  for (double ut = ceil((centre - reach) / perUt / step) * step;
       ut * perUt <= centre + reach; ut += step) {
    double px = pixel(ut * perUt);
    if (horizontal) {
      s += ToolFormat(
          "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#606060'/>\n"
          "<text x='%.1f' y='%.1f' text-anchor='middle' font-size='9'>%g"
          "</text>\n",
          px, oy + size - 5, px, oy + size, px, oy + size + 12, ut);
    } else {
      s += ToolFormat(
          "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#606060'/>\n"
          "<text x='%.1f' y='%.1f' font-size='9'>%g</text>\n",
          ox, px, ox + 5, px, ox + 7, px + 3, ut);
    }
  }
  return s;
}

}  // namespace

std::string SimSamplesSvg(const SimResult& r) {
  const double size = 300, gap = 40, left = 30, top = 70;
  const double W = left * 2 + 3 * size + 2 * gap, H = top + size + 80;
  std::string s = SimSvgOpen(W, H);
  s += ToolFormat(
      "<text x='%.0f' y='22' font-size='16' font-weight='bold'>qxmd-sim "
      "%s: offset estimator samples and the fitted sphere</text>\n",
      left, ToolXmlEscape(r.m_scenario).c_str());
  s += ToolFormat(
      "<text x='%.0f' y='42' font-size='12'>decomposition units, full "
      "scale, ticks in uT; grey: samples admitted during the run, blue: the "
      "last "
      "buffer, red: circle of radius %d about the estimate (+), "
      "green x: the true offset</text>\n",
      left, r.m_radius);
  const int axes[3][2] = {{0, 1}, {1, 2}, {2, 0}};
  const char* names[3] = {"x", "y", "z"};
  for (int k = 0; k < 3; k++) {
    int a = axes[k][0], b = axes[k][1];
    double ox = left + k * (size + gap), oy = top;
    double ca = r.m_centre[a], cb = r.m_centre[b];
    double reach = std::max(50.0, (double)r.m_radius);
    for (const auto& v : r.m_allSamples)
      reach = std::max(reach, std::max(fabs(v[a] - ca), fabs(v[b] - cb)));
    reach = std::max(reach, std::max(fabs(r.m_finalTrueUnits[a] - ca),
                                     fabs(r.m_finalTrueUnits[b] - cb)));
    reach *= 1.12;
    double scale = size / (2 * reach);
    auto X = [&](double v) { return ox + size / 2 + (v - ca) * scale; };
    auto Y = [&](double v) { return oy + size / 2 - (v - cb) * scale; };
    s += ToolFormat(
        "<rect x='%.0f' y='%.0f' width='%.0f' height='%.0f' "
        "fill='#fafafa' stroke='#808080'/>\n",
        ox, oy, size, size);
    s += ToolFormat(
        "<text x='%.0f' y='%.0f' font-size='13' font-weight='bold'>"
        "%s%s</text>\n",
        ox + 6, oy + 16, names[a], names[b]);
    s += ToolFormat(
        "<text x='%.0f' y='%.0f' text-anchor='middle' font-size='11'>"
        "%s: %.0f .. %.0f units (ticks in uT)</text>\n",
        ox + size / 2, oy + size + 32, names[a], ca - reach, ca + reach);
    s += ToolFormat(
        "<text x='%.0f' y='%.0f' text-anchor='middle' font-size='11'>"
        "%s: %.0f .. %.0f units</text>\n",
        ox + size / 2, oy + size + 48, names[b], cb - reach, cb + reach);
    s += UtTicks(
        ca, reach, PerUt(r, a), [&](double v) { return X(v); }, true, ox, oy,
        size);
    s += UtTicks(
        cb, reach, PerUt(r, b), [&](double v) { return Y(v); }, false, ox, oy,
        size);
    for (const auto& v : r.m_allSamples)
      s += ToolFormat("<circle cx='%.1f' cy='%.1f' r='1.6' fill='#b0b0b0'/>\n",
                      X(v[a]), Y(v[b]));
    for (const auto& v : r.m_lastSamples)
      s += ToolFormat("<circle cx='%.1f' cy='%.1f' r='2.6' fill='%s'/>\n",
                      X(v[a]), Y(v[b]), kReportedColour);
    if (r.m_radius > 0)
      s += ToolFormat(
          "<circle cx='%.1f' cy='%.1f' r='%.1f' fill='none' "
          "stroke='#d02020' stroke-width='1.5'/>\n",
          X(ca), Y(cb), r.m_radius * scale);
    s += ToolFormat(
        "<path d='M%.1f %.1f h10 m-5 -5 v10' stroke='#d02020' "
        "stroke-width='1.5' transform='translate(-5 0)'/>\n",
        X(ca), Y(cb));
    double tx = X(r.m_finalTrueUnits[a]), ty = Y(r.m_finalTrueUnits[b]);
    s += ToolFormat(
        "<path d='M%.1f %.1f l8 8 m0 -8 l-8 8' stroke='#209020' "
        "stroke-width='1.5'/>\n",
        tx - 4, ty - 4);
  }
  s += "</svg>\n";
  return s;
}

bool SimWriteSvgs(const SimResult& r, const std::string& dir,
                  std::string* written, std::string* error) {
  std::string base =
      (dir.empty() ? std::string(".") : dir) + "/" + r.m_scenario;
  std::string angles = base + "-angles.svg", samples = base + "-samples.svg";
  if (!ToolWriteFileAtomic(angles, SimAnglesSvg(r), error)) return false;
  if (!ToolWriteFileAtomic(samples, SimSamplesSvg(r), error)) return false;
  *written = angles + "\n" + samples + "\n";
  return true;
}
