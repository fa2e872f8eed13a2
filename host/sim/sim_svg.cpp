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

constexpr int64_t kGapNs = 500 * VD_NS_PER_MS; /* no reports in between */
const char* const kLevelColours[4] = {"#f6d5d8", "#fde3c4", "#fbf3b8",
                                      "#d5efd5"};
const char* const kOpenColour = "#e4e4e4"; /* open, no reports */
const char* const kReportedColour = "#1f5fbf";
const char* const kTruthColour = "#202020";
const char* const kErrorColour = "#b0306a";
const char* const kClipColour = "#d04010";
// The panel's title and its grid format are written for this value, so they change with it.
constexpr double kHeadingErrFullDeg = 3.0; /* heading error panel */
constexpr double kOffsetErrLoUt = 0.01, kOffsetErrHiUt = 1000; /* log */

/* The largest spacing of the kept reports that is no gap: a long run keeps
   every stride-th report. */
double GapSeconds(const SimResult& r) {
  // Half a second, or more where the kept reports lie further apart: a stride of 12 gives 0.48 and
  // stays at 0.5 s, a stride of 50 gives 2 s. Without this a thinned series would break at every
  // point.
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

/* The scenario's events at one time, or (numbered) close together. */
struct EventGroup {
  double t0, t1; /* [s] */
  std::string label;
};

std::vector<EventGroup> EventsByTime(const SimResult& r) {
  std::vector<EventGroup> g;
  for (const SimMark& m : r.m_marks) {
    const double t = (double)m.m_timeNs / 1e9;
    if (g.empty() || g.back().t0 != t)
      g.push_back({t, t, m.m_label});
    else
      g.back().label += ", " + m.m_label;
  }
  return g;
}

/* Groups closer than px pixels to the first of a cluster, joined. */
std::vector<EventGroup> Clusters(const std::vector<EventGroup>& groups,
                                 const ToolPanel& p, double px) {
  std::vector<EventGroup> c;
  for (const EventGroup& g : groups) {
    if (!c.empty() && p.X(g.t0) - p.X(c.back().t0) < px) {
      c.back().t1 = g.t1;
      c.back().label += ", " + g.label;
    } else {
      c.push_back(g);
    }
  }
  return c;
}

constexpr int kEventLanes = 3;
constexpr double kEventTop = 80, kLaneHeight = 12, kEventFont = 9;

/* The labels (or numbers) of the events in lanes above the panels, each
   starting at its event's line (moved left only at the picture's right
   edge); false where one found no room. *lanes gets the lanes used. */
bool EventLabels(const std::vector<EventGroup>& groups, const ToolPanel& p,
                 double width, bool numbered, std::string* out, int* lanes) {
  std::vector<double> x, w;
  std::vector<std::string> text;
  for (size_t i = 0; i < groups.size(); ++i) {
    text.push_back(numbered ? ToolFormat("%zu", i + 1) : groups[i].label);
    w.push_back(ToolTextWidth(text.back(), kEventFont));
    x.push_back(std::min(p.X(groups[i].t0) + 1, width - 2 - w.back()));
  }
  const std::vector<int> lane = ToolPlaceLabels(x, w, kEventLanes, 4);
  bool all = true;
  *lanes = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    all = all && lane[i] >= 0;
    if (lane[i] < 0) continue;
    *lanes = std::max(*lanes, lane[i] + 1);
    *out += ToolFormat(
        "<text x='%.1f' y='%.1f' font-size='%g' fill='#404040'>%s</text>\n",
        x[i], kEventTop + (lane[i] + 1) * kLaneHeight - 3, kEventFont,
        ToolXmlEscape(text[i]).c_str());
  }
  return all;
}

/* The events drawn: their times (one line each) and labels. */
struct EventLayout {
  std::vector<EventGroup> lines;
  std::vector<EventGroup> list; /* numbered, listed below; empty: labelled */
  std::string labels;
  int lanes = 0;
};

/* The events' labels where they fit in the lanes, else numbers for the
   events close together with a list below the picture. */
EventLayout LayEvents(const SimResult& r, const ToolPanel& p, double width) {
  EventLayout e;
  e.lines = EventsByTime(r);
  if (EventLabels(e.lines, p, width, false, &e.labels, &e.lanes)) return e;
  e.lines = e.list = Clusters(e.lines, p, 12);
  e.labels.clear();
  EventLabels(e.list, p, width, true, &e.labels, &e.lanes);
  return e;
}

/* Dashed lines at the events across a panel. */
std::string EventLines(const ToolPanel& p, const EventLayout& e) {
  std::string s;
  for (const EventGroup& g : e.lines)
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#606060' "
        "stroke-width='0.6' stroke-dasharray='2 2'/>\n",
        p.X(g.t0), p.y, p.X(g.t0), p.y + p.h);
  return s;
}

/* A time in the list of events: seconds, or h:mm:ss in a long run. */
std::string EventTime(double t, bool longRun) {
  if (!longRun) return ToolFormat("%.1f s", t);
  const long s = lround(t);
  return ToolFormat("%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
}

/* The numbered events listed from y on, one a line, each cut to the width
   with an ellipsis; *height gets the list's height. */
std::string EventList(const std::vector<EventGroup>& c, double left, double y,
                      double width, bool longRun, double* height) {
  std::string s = ToolFormat(
      "<text x='%.1f' y='%.1f' font-size='12' font-weight='bold'>the "
      "scenario's events (numbered above the panels)</text>\n",
      left, y + 12);
  const double lineH = 13;
  for (size_t i = 0; i < c.size(); ++i) {
    std::string line = ToolFormat("%zu  ", i + 1) +
                       EventTime(c[i].t0, longRun) +
                       (c[i].t1 > c[i].t0 ? " to " + EventTime(c[i].t1, longRun)
                                          : std::string()) +
                       ": " + c[i].label;
    if (ToolTextWidth(line, 10) > width) {
      while (!line.empty() && ToolTextWidth(line + "…", 10) > width)
        line.pop_back();
      while (!line.empty() && ((unsigned char)line.back() & 0xc0) == 0x80)
        line.pop_back(); /* no half of a UTF-8 sequence */
      if (!line.empty()) line.pop_back();
      line += "…";
    }
    s += ToolFormat("<text x='%.1f' y='%.1f' font-size='10'>%s</text>\n", left,
                    y + 12 + (double)(i + 1) * lineH,
                    ToolXmlEscape(line).c_str());
  }
  *height = 20 + (double)c.size() * lineH;
  return s;
}

/* Frame, vertical grid at the time ticks, the events' lines, horizontal
   grid lines at the given values with their labels, and the title above
   the panel. */
std::string Frame(const ToolPanel& p, const std::string& title,
                  const std::vector<double>& grid, double step,
                  const ToolTimeAxis& time, const EventLayout& events) {
  std::string s = EventLines(p, events);
  for (double t : time.ticks)
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#c8c8c8' "
        "stroke-width='0.5'/>\n",
        p.X(t), p.y, p.X(t), p.y + p.h);
  for (double v : grid) {
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#c8c8c8' "
        "stroke-width='0.5'/>\n",
        p.x, p.Y(v), p.x + p.w, p.Y(v));
    s += ToolFormat(
        "<text x='%.1f' y='%.1f' text-anchor='end' font-size='11'>%s</text>\n",
        p.x - 5, p.Y(v) + 4,
        (step > 0 ? ToolTickLabel(v, step) : ToolFormat("%g", v)).c_str());
  }
  s += ToolFormat(
      "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
      "stroke='#808080'/>\n",
      p.x, p.y, p.w, p.h);
  s += ToolFormat(
      "<text x='%.1f' y='%.1f' font-size='13' font-weight='bold'>%s"
      "</text>\n",
      p.x, p.y - 7, ToolXmlEscape(title).c_str());
  return s;
}

/* An angle over time [s], reported and true, and the largest spacing of
   its points that is no gap [s]. */
struct ReportSeries {
  std::vector<double> t, truth, got;
  double gapS = 0;
};

/* Angle which (0 heading, 1 pitch, 2 roll) from the kept orientation
   reports, or, where the run is so long that those kept are too few (a
   day keeps every few hundredth record, and the strides can miss the
   orientation records altogether), from the daemon's latest of each kept
   second with reports. */
/* Adds x (a report or a second: both name the angles alike) to out. */
template <typename Item>
void AddAngle(const Item& x, int which, ReportSeries* out) {
  out->t.push_back((double)x.m_timeNs / 1e9);
  out->truth.push_back(which == 0   ? x.m_trueYawDeg
                       : which == 1 ? x.m_truePitchDeg
                                    : x.m_trueRollDeg);
  out->got.push_back(which == 0   ? x.m_yawDeg
                     : which == 1 ? x.m_pitchDeg
                                  : x.m_rollDeg);
}

ReportSeries Orientation(const SimResult& r, int which) {
  ReportSeries out;
  size_t seconds = 0;
  for (const SimSecond& x : r.m_seconds) seconds += x.m_open && x.m_reports;
  for (const SimReport& x : r.m_reports)
    if (x.m_flags & 0x0004) AddAngle(x, which, &out);
  out.gapS = GapSeconds(r);
  if (out.t.size() >= seconds) return out;
  out = ReportSeries();
  for (const SimSecond& x : r.m_seconds)
    if (x.m_open && x.m_reports != 0) AddAngle(x, which, &out);
  out.gapS = 1.5 * (double)r.m_seconds.Stride();
  return out;
}

/* The width of a title of the panels (13 px, bold). */
double TitleWidth(const std::string& title) {
  return ToolTextWidth(title, 13) * 1.1;
}

/* One angle: truth and reported, drawn per pixel column. which: 0
   heading, 1 pitch, 2 roll. */
std::string AnglePanel(const SimResult& r, const ToolPanel& p,
                       const std::string& title, int which,
                       const ToolTimeAxis& time, const EventLayout& events) {
  const double step = ToolAngleStep(p.ymax - p.ymin, p.h, 16);
  std::string s =
      Shading(r, p) +
      Frame(p, title, ToolTicks(p.ymin, p.ymax, step), step, time, events);
  const ReportSeries o = Orientation(r, which);
  const double wrap = which == 2 ? 0.0 : 360.0;
  return s + ToolEnvelope(p, o.t, o.truth, kTruthColour, o.gapS, wrap) +
         ToolEnvelope(p, o.t, o.got, kReportedColour, o.gapS, wrap);
}

/* A series with its clip marks, and the marks' legend after the title when
   any value lies beyond the panel. */
std::string Clipped(const ToolPanel& p, const std::string& title,
                    const std::vector<double>& t, const std::vector<double>& v,
                    double gapS, const std::string& beyond) {
  size_t count = 0;
  std::string s = ToolEnvelope(p, t, v, kErrorColour, gapS) +
                  ToolClipMarks(p, t, v, kClipColour, &count);
  if (count > 0)
    s += ToolClipLegend(p.x + TitleWidth(title) + 16, p.y - 7, kClipColour,
                        beyond, 11);
  return s;
}

std::string HeadingErrorPanel(const SimResult& r, const ToolPanel& p,
                              const ToolTimeAxis& time,
                              const EventLayout& events) {
  const std::string title = "heading error [°]";
  std::string s =
      Shading(r, p) +
      Frame(p, title, ToolTicks(p.ymin, p.ymax, 1.0), 1.0, time, events);
  const ReportSeries o = Orientation(r, 0);
  std::vector<double> err;
  for (size_t i = 0; i < o.t.size(); ++i)
    err.push_back(SimAngleDiff(o.got[i], o.truth[i]));
  return s + Clipped(p, title, o.t, err, o.gapS,
                     ToolFormat("beyond ±%.0f°, drawn on the edge",
                                kHeadingErrFullDeg));
}

std::string OffsetErrorPanel(const SimResult& r, const ToolPanel& p,
                             const ToolTimeAxis& time,
                             const EventLayout& events) {
  const std::string title = "offset error against the truth [µT]";
  std::string s = Shading(r, p) + Frame(p, title, {0.01, 0.1, 1, 10, 100, 1000},
                                        0, time, events);
  std::vector<double> t, err;
  for (const SimSecond& x : r.m_seconds) {
    if (!x.m_record || x.m_errUt < 0) continue;
    t.push_back((double)x.m_timeNs / 1e9);
    err.push_back(std::max(kOffsetErrLoUt, x.m_errUt));
  }
  const double gapS = 1.5 * (double)r.m_seconds.Stride();
  return s + Clipped(p, title, t, err, gapS,
                     ToolFormat("beyond %.0f µT, drawn on the edge",
                                kOffsetErrHiUt));
}

std::string LegendLine(double x, const char* colour, const char* label) {
  return ToolFormat(
      "<line x1='%.0f' y1='42' x2='%.0f' y2='42' stroke='%s' "
      "stroke-width='2'/><text x='%.0f' y='46' font-size='12'>%s</text>\n",
      x, x + 24, colour, x + 30, label);
}

/* The title and the legend of the time picture. */
std::string AnglesHeader(const SimResult& r, double left) {
  std::string s = ToolFormat(
      "<text x='%.0f' y='22' font-size='16' font-weight='bold'>qxmd-sim "
      "%s: heading, pitch and roll as reported against the truth"
      "</text>\n",
      left, ToolXmlEscape(r.m_scenario).c_str());
  s += LegendLine(left, kReportedColour, "reported") +
       LegendLine(left + 100, kTruthColour, "truth") +
       LegendLine(left + 180, kErrorColour, "error");
  double lx = left;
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
  return s + ToolFormat(
                 "<text x='%.0f' y='66' font-size='12' fill='#606060'>white: "
                 "compass closed; dashed: the scenario's events</text>\n",
                 lx + 140);
}

/* The time axis under the last panel (bottom: its lower edge). */
std::string TimeLabels(const ToolPanel& p, const ToolTimeAxis& time,
                       double bottom) {
  std::string s;
  for (double t : time.ticks)
    s += ToolFormat(
        "<text x='%.1f' y='%.0f' text-anchor='middle' font-size='11'>"
        "%s</text>\n",
        p.X(t), bottom + 16, time.Label(t).c_str());
  return s + ToolFormat(
                 "<text x='%.0f' y='%.0f' text-anchor='middle' "
                 "font-size='12'>simulated time [%s]</text>\n",
                 p.x + p.w / 2, bottom + 36, time.name);
}

std::string Group(const std::string& body) {
  return "<g class='panel'>\n" + body + "</g>\n";
}

}  // namespace

std::string SimSvgOpen(double w, double h) {
  const int wide = (int)lround(w), high = (int)lround(h);
  return ToolSvgOpen(
      wide, high,
      ToolFormat("viewBox='0 0 %d %d' font-family='sans-serif'", wide, high));
}

std::string SimAnglesSvg(const SimResult& r) {
  const double W = 1000, left = 60, right = 20, gap = 30;
  const double heights[5] = {170, 100, 130, 110, 110};
  const double t1 = std::max(1.0, (double)r.m_endNs / 1e9);
  const ToolTimeAxis time = ToolTimeAxisOf(0, t1, 11);
  const ToolPanel axis{left, 0, W - left - right, 0, 0, t1, 0, 1};
  const EventLayout events = LayEvents(r, axis, W);
  ToolPanel p[5];
  double y = kEventTop + events.lanes * kLaneHeight + 26;
  for (int k = 0; k < 5; ++k) {
    p[k] = ToolPanel{left, y, W - left - right, heights[k], 0, t1, 0, 1};
    y += heights[k] + gap;
  }
  const double bottom = y - gap;
  p[0].ymax = 360;
  p[1].ymin = -kHeadingErrFullDeg;
  p[1].ymax = kHeadingErrFullDeg;
  p[2].ymin = -180;
  p[2].ymax = 180;
  p[3].ymin = -90;
  p[3].ymax = 90;
  p[4].ymin = kOffsetErrLoUt;
  p[4].ymax = kOffsetErrHiUt;
  p[4].logY = true;
  std::string body = Group(AnglePanel(r, p[0], "heading [°]", 0, time, events));
  body += Group(HeadingErrorPanel(r, p[1], time, events));
  body += Group(AnglePanel(r, p[2], "pitch [°]", 1, time, events));
  body += Group(AnglePanel(r, p[3], "roll [°]", 2, time, events));
  body += Group(OffsetErrorPanel(r, p[4], time, events));
  body += events.labels + TimeLabels(axis, time, bottom);
  double H = bottom + 50, listHeight = 0;
  if (!events.list.empty())
    body += EventList(events.list, left, H, W - left - right, t1 > 600,
                      &listHeight);
  H += listHeight + (events.list.empty() ? 0 : 10);
  return SimSvgOpen(W, H) + AnglesHeader(r, left) + body + "</svg>\n";
}

namespace {

/* Decomposition units per uT on an axis (1 before any measurement). */
double PerUt(const SimResult& r, int axis) {
  // Falling back to 1 keeps UtTicks from dividing by zero.
  return r.m_finalUnitsPerUt[axis] > 0 ? r.m_finalUnitsPerUt[axis] : 1.0;
}

/* Ticks at round uT values outside the bottom (horizontal) or left edge
   of a projection, with their labels and grid lines; pixel maps a value
   in units to its position along the edge. */
template <typename ToPixel>
std::string UtTicks(const ToolPanel& p, double lo, double hi, double perUt,
                    ToPixel pixel, bool horizontal) {
  const double step = ToolTickStep((hi - lo) / perUt, 6);
  std::string s;
  for (double ut : ToolTicks(lo / perUt, hi / perUt, step)) {
    const double at = pixel(ut * perUt);
    const std::string label = ToolTickLabel(ut, step);
    if (horizontal)
      s += ToolFormat(
          "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#e0e0e0'/>\n"
          "<text x='%.1f' y='%.1f' text-anchor='middle' font-size='10'>%s"
          "</text>\n",
          at, p.y, at, p.y + p.h, at, p.y + p.h + 13, label.c_str());
    else
      s += ToolFormat(
          "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#e0e0e0'/>\n"
          "<text x='%.1f' y='%.1f' text-anchor='end' font-size='10'>%s"
          "</text>\n",
          p.x, at, p.x + p.w, at, p.x - 4, at + 3.5, label.c_str());
  }
  return s;
}

/* One scale [units] for the three projections: the half width about the
   estimate that holds the circle and 99 in 100 of the samples, but no more
   than twice the circle's radius, so that a few samples next to a magnet
   do not shrink the sphere to a dot. */
double SamplesReach(const SimResult& r) {
  std::vector<double> far;
  for (const auto& v : r.m_allSamples)
    far.push_back(
        std::max({fabs(v[0] - r.m_centre[0]), fabs(v[1] - r.m_centre[1]),
                  fabs(v[2] - r.m_centre[2])}));
  double bulk = 1.1 * ToolQuantile(far, 0.99);
  if (r.m_radius > 0) bulk = std::min(bulk, 2.0 * r.m_radius);
  return std::max({50.0, 1.12 * r.m_radius, bulk});
}

/* A point of a projection: a mark drawn there (fmt with its pixel
   position), or on the edge where it lies beyond the scale (counted). */
std::string PointOrEdge(const ToolPanel& p, double a, double b, const char* fmt,
                        const char* colour, size_t* beyond) {
  const double x = p.X(a), y = p.y + (p.ymax - b) / (p.ymax - p.ymin) * p.h;
  if (x >= p.x && x <= p.x + p.w && y >= p.y && y <= p.y + p.h)
    return ToolFormat(fmt, x, y);
  ++*beyond;
  return ToolOutlierMark(p, x, y, colour);
}

const int kProjAxes[3][2] = {{0, 1}, {1, 2}, {2, 0}};
const char* const kAxisNames[3] = {"x", "y", "z"};

/* Projection k (xy, yz, zx) of the samples at the given scale; *beyond
   counts the samples beyond it. */
std::string SamplesPanel(const SimResult& r, const ToolPanel& p, int k,
                         size_t* beyond) {
  const int a = kProjAxes[k][0], b = kProjAxes[k][1];
  std::string s = ToolFormat(
      "<rect x='%.0f' y='%.0f' width='%.0f' height='%.0f' fill='#fafafa' "
      "stroke='#808080'/>\n",
      p.x, p.y, p.w, p.h);
  s += UtTicks(
      p, p.xmin, p.xmax, PerUt(r, a), [&](double v) { return p.X(v); }, true);
  s += UtTicks(
      p, p.ymin, p.ymax, PerUt(r, b), [&](double v) { return p.Y(v); }, false);
  s += ToolFormat(
      "<text x='%.0f' y='%.0f' text-anchor='middle' font-size='11'>%s [µT] "
      "(%.0f .. %.0f units)</text>\n",
      p.x + p.w / 2, p.y + p.h + 30, kAxisNames[a], p.xmin, p.xmax);
  s += ToolFormat(
      "<text x='%.1f' y='%.1f' text-anchor='middle' font-size='11' "
      "transform='rotate(-90 %.1f %.1f)'>%s [µT] (%.0f .. %.0f units)</text>\n",
      p.x - 40, p.y + p.h / 2, p.x - 40, p.y + p.h / 2, kAxisNames[b], p.ymin,
      p.ymax);
  for (const auto& v : r.m_allSamples)
    s += PointOrEdge(p, v[a], v[b],
                     "<circle cx='%.1f' cy='%.1f' r='1.6' fill='#b0b0b0'/>\n",
                     "#808080", beyond);
  size_t ignored = 0;
  for (const auto& v : r.m_lastSamples)
    s += PointOrEdge(p, v[a], v[b],
                     "<circle cx='%.1f' cy='%.1f' r='2.6' fill='#1f5fbf'/>\n",
                     kReportedColour, &ignored);
  if (r.m_radius > 0)
    s += ToolFormat(
        "<circle cx='%.1f' cy='%.1f' r='%.1f' fill='none' "
        "stroke='#d02020' stroke-width='1.5'/>\n",
        p.X(r.m_centre[a]), p.Y(r.m_centre[b]),
        r.m_radius / (p.xmax - p.xmin) * p.w);
  s += ToolFormat(
      "<path d='M%.1f %.1f h10 m-5 -5 v10' stroke='#d02020' "
      "stroke-width='1.5' transform='translate(-5 0)'/>\n",
      p.X(r.m_centre[a]), p.Y(r.m_centre[b]));
  s += PointOrEdge(p, r.m_finalTrueUnits[a], r.m_finalTrueUnits[b],
                   "<path d='M%.1f %.1f m-4 -4 l8 8 m0 -8 l-8 8' "
                   "stroke='#209020' stroke-width='1.5'/>\n",
                   "#209020", &ignored);
  return Group(s + ToolFormat("<text x='%.0f' y='%.0f' font-size='13' "
                              "font-weight='bold'>%s%s</text>\n",
                              p.x, p.y - 6, kAxisNames[a], kAxisNames[b]));
}

}  // namespace

std::string SimSamplesSvg(const SimResult& r) {
  const double size = 300, gap = 70, left = 70, top = 96;
  const double W = left + 3 * size + 2 * gap + 20, H = top + size + 50;
  const double reach = SamplesReach(r);
  std::string panels;
  size_t marked = 0, beyond = 0;
  for (const auto& v : r.m_allSamples)
    beyond += std::max({fabs(v[0] - r.m_centre[0]), fabs(v[1] - r.m_centre[1]),
                        fabs(v[2] - r.m_centre[2])}) > reach;
  for (int k = 0; k < 3; k++) {
    const int a = kProjAxes[k][0], b = kProjAxes[k][1];
    const ToolPanel p{left + k * (size + gap),
                      top,
                      size,
                      size,
                      r.m_centre[a] - reach,
                      r.m_centre[a] + reach,
                      r.m_centre[b] - reach,
                      r.m_centre[b] + reach};
    panels += SamplesPanel(r, p, k, &marked);
  }
  std::string s = SimSvgOpen(W, H);
  s += ToolFormat(
      "<text x='%.0f' y='22' font-size='16' font-weight='bold'>qxmd-sim "
      "%s: offset estimator samples and the fitted sphere</text>\n",
      left, ToolXmlEscape(r.m_scenario).c_str());
  s += ToolFormat(
      "<text x='%.0f' y='42' font-size='12'>one scale for the three "
      "projections: ±%.0f decomposition units about the estimate, ticks in "
      "µT; %zu of %zu samples beyond it are drawn on the edge</text>\n",
      left, reach, beyond, r.m_allSamples.size());
  s += ToolFormat(
      "<text x='%.0f' y='60' font-size='12'>grey: samples admitted during "
      "the run, blue: the last buffer, red: circle of radius %d units about "
      "the estimate (+), green ×: the true offset</text>\n",
      left, r.m_radius);
  return s + panels + "</svg>\n";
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
