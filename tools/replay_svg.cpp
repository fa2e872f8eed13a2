/*
 * qxmd-replay --svg: the pictures of a recording.
 */
#include "tools/replay_svg.h"

#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "daemon/qxmd_pipeline.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_svg.h"
#include "tools/common/tool_text.h"
#include "tools/replay_codes.h"
#include "tools/replay_explain.h"

namespace {

using Row = ReplaySvg::Row;
using Point = ReplaySvg::Point;

constexpr double kDegPer64 = 1.0 / 64.0; /* angles are in 1/64 degree */
const char kSvgFont[] = "font-family='sans-serif' font-size='11'";

/* The x axis of the time picture: seconds, minutes or hours by the span
   when the rows have times, else row numbers. */
struct XScale {
  std::vector<double> ticks;
  std::function<std::string(double)> label;
  std::string title;
};
XScale XScaleOf(const ToolPanel& p, bool seconds) {
  XScale a;
  if (seconds) {
    const ToolTimeAxis t = ToolTimeAxisOf(p.xmin, p.xmax, 10);
    a.ticks = t.ticks;
    a.label = [t](double v) { return t.Label(v); };
    a.title = std::string("time [") + t.name + "]";
    return a;
  }
  const double step = ToolTickStep(p.xmax - p.xmin, 8);
  a.ticks = ToolTicks(p.xmin, p.xmax, step);
  a.label = [step](double v) { return ToolTickLabel(v, step); };
  a.title = "row";
  return a;
}

/* Frame, vertical grid, and (xTitle not empty) the x tick labels and
   title of a panel. */
std::string XAxis(const ToolPanel& p, const XScale& xs, bool xLabels) {
  std::string s = ToolFormat(
      "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
      "stroke='#444'/>\n",
      p.x, p.y, p.w, p.h);
  for (double v : xs.ticks) {
    const double x = p.X(v);
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n", x,
        p.y, x, p.y + p.h);
    if (xLabels)
      s +=
          ToolFormat("<text x='%.1f' y='%.1f' text-anchor='middle'>%s</text>\n",
                     x, p.y + p.h + 14, xs.label(v).c_str());
  }
  if (xLabels)
    s += ToolFormat("<text x='%.1f' y='%.1f' text-anchor='middle'>%s</text>\n",
                    p.x + p.w / 2, p.y + p.h + 30,
                    ToolXmlEscape(xs.title).c_str());
  return s;
}

/* The title of a panel's y axis, turned. */
std::string YTitle(const ToolPanel& p, const std::string& yTitle) {
  return ToolFormat(
      "<text x='%.1f' y='%.1f' text-anchor='middle' "
      "transform='rotate(-90 %.1f %.1f)'>%s</text>\n",
      p.x - 48, p.y + p.h / 2, p.x - 48, p.y + p.h / 2,
      ToolXmlEscape(yTitle).c_str());
}

/* Horizontal grid lines and their labels at the given values. */
std::string YTicks(const ToolPanel& p, const std::vector<double>& ticks,
                   double step) {
  std::string s;
  for (double v : ticks) {
    const double y = p.Y(v);
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n", p.x,
        y, p.x + p.w, y);
    s += ToolFormat(
        "<text x='%.1f' y='%.1f' text-anchor='end'>%s</text>\n", p.x - 4, y + 4,
        (step > 0 ? ToolTickLabel(v, step) : ToolFormat("%g", v)).c_str());
  }
  return s;
}

/* Frame, grid, tick labels and axis titles of a panel; ticks about 4
   round steps apart unless given (step 0: log ticks, labelled with %g). */
std::string Axes(const ToolPanel& p, const XScale& xs,
                 const std::string& yTitle, bool xLabels,
                 std::vector<double> ticks = {}, double step = -1) {
  if (step < 0) {
    step = ToolTickStep(p.ymax - p.ymin, 4);
    ticks = ToolTicks(p.ymin, p.ymax, step);
  }
  return XAxis(p, xs, xLabels) + YTicks(p, ticks, step) + YTitle(p, yTitle);
}

/* Values with negative ones (unknown) as NaN: gaps of ToolEnvelope. */
std::vector<double> KnownOnly(const std::vector<double>& v) {
  std::vector<double> out(v);
  for (double& x : out)
    if (x < 0) x = NAN;
  return out;
}

constexpr double kNoGap = 1e300; /* rows follow each other without gaps */

/* The samples picture: three square panels side by side. */
constexpr int kSquare = 300, kSquareGap = 80, kSquareLeft = 70, kSquareTop = 60;

/* One scale for all three projections: the centre (the last accepted one,
   or the samples' median per axis) and the half width [uT] that holds the
   circle and the bulk of the samples (99 in 100 of them, but no more than
   twice the circle's radius, so that a few far samples next to a magnet
   do not shrink the sphere to a dot); samples beyond are drawn on the edge
   and counted. */
struct SamplesScale {
  Point c;
  double half;
};
constexpr double kBulk = 0.99;
SamplesScale ScaleOf(const std::vector<Point>& samples, const Point& centre,
                     float radius) {
  Point c = centre;
  if (radius <= 0 && !samples.empty()) {
    std::vector<double> v[3];
    for (const Point& p : samples) {
      v[0].push_back(p.x);
      v[1].push_back(p.y);
      v[2].push_back(p.z);
    }
    c = {(float)ToolQuantile(v[0], 0.5), (float)ToolQuantile(v[1], 0.5),
         (float)ToolQuantile(v[2], 0.5)};
  }
  std::vector<double> reach;
  reach.reserve(samples.size());
  for (const Point& p : samples)
    reach.push_back(
        std::max({fabs(p.x - c.x), fabs(p.y - c.y), fabs(p.z - c.z)}));
  double bulk = 1.05 * ToolQuantile(reach, kBulk);
  if (radius > 0) bulk = std::min(bulk, 2.0 * radius);
  const double half = std::max({10.0, 1.1 * radius, bulk});
  return {c, half};
}

/* How many of the points lie beyond the scale. */
size_t Beyond(const std::vector<Point>& points, const SamplesScale& sc) {
  size_t n = 0;
  for (const Point& p : points)
    n += std::max({fabs(p.x - sc.c.x), fabs(p.y - sc.c.y),
                   fabs(p.z - sc.c.z)}) > sc.half;
  return n;
}

/* A projection of the samples onto two axes. */
struct Projection {
  const char* h;
  const char* v;
  float Point::*a;
  float Point::*b;
};
const Projection kProjections[3] = {{"x", "y", &Point::x, &Point::y},
                                    {"x", "z", &Point::x, &Point::z},
                                    {"y", "z", &Point::y, &Point::z}};

/* A sample or centre at pixel (x, y) of the panel: drawn there when inside,
   else marked on the edge. */
bool Inside(const ToolPanel& p, double x, double y) {
  return x >= p.x && x <= p.x + p.w && y >= p.y && y <= p.y + p.h;
}

/* The samples of a panel as dots, those beyond the scale marked on the
   edge. */
std::string SampleDots(const ToolPanel& p, const Projection& pr,
                       const std::vector<Point>& samples) {
  std::string s;
  for (const Point& q : samples) {
    const double x = p.X(q.*pr.a);
    const double y = p.y + (p.ymax - q.*pr.b) / (p.ymax - p.ymin) * p.h;
    s += Inside(p, x, y) ? ToolFormat(
                               "<circle cx='%.1f' cy='%.1f' r='1.5' "
                               "fill='#2e86c1' fill-opacity='0.5'/>\n",
                               x, y)
                         : ToolOutlierMark(p, x, y, "#2e86c1");
  }
  return s;
}

/* Panel k of the samples picture: the samples, the accepted centres and
   the last accepted circle (radius > 0). */
std::string ProjectionPanel(int k, const SamplesScale& scale,
                            const std::vector<Point>& samples,
                            const std::vector<Point>& centres,
                            const Point& circleCentre, float radius) {
  const Projection& pr = kProjections[k];
  const ToolPanel p{(double)(kSquareLeft + k * (kSquare + kSquareGap)),
                    (double)kSquareTop,
                    (double)kSquare,
                    (double)kSquare,
                    scale.c.*pr.a - scale.half,
                    scale.c.*pr.a + scale.half,
                    scale.c.*pr.b - scale.half,
                    scale.c.*pr.b + scale.half};
  XScale xs;
  const double step = ToolTickStep(2 * scale.half, 8);
  xs.ticks = ToolTicks(p.xmin, p.xmax, step);
  xs.label = [step](double v) { return ToolTickLabel(v, step); };
  xs.title = std::string(pr.h) + " [µT]";
  std::string s = "<g class='panel'>\n" +
                  Axes(p, xs, std::string(pr.v) + " [µT]", true,
                       ToolTicks(p.ymin, p.ymax, step), step) +
                  SampleDots(p, pr, samples);
  for (const Point& q : centres) {
    const double x = p.X(q.*pr.a);
    const double y = p.y + (p.ymax - q.*pr.b) / (p.ymax - p.ymin) * p.h;
    s += Inside(p, x, y)
             ? ToolFormat(
                   "<path d='M%.1f %.1fl6 6m0 -6l-6 6' transform='translate(-3 "
                   "-3)' stroke='#c0392b' stroke-width='1.2'/>\n",
                   x, y)
             : ToolOutlierMark(p, x, y, "#c0392b");
  }
  if (radius > 0)
    s += ToolFormat(
        "<circle cx='%.1f' cy='%.1f' r='%.1f' fill='none' "
        "stroke='#27ae60' stroke-width='1.5'/>\n",
        p.X(circleCentre.*pr.a), p.Y(circleCentre.*pr.b),
        radius / (2 * scale.half) * kSquare);
  return s + "</g>\n";
}

/* The samples picture's legend, with the last accepted fit's figures. */
std::string SamplesLegend(const Point& circleCentre, float radius) {
  const int ly = kSquareTop + kSquare + 50;
  std::string s = ToolFormat(
      "<circle cx='%d' cy='%d' r='3' fill='#2e86c1'/><text x='%d' "
      "y='%d'>admitted samples</text>\n",
      kSquareLeft, ly, kSquareLeft + 8, ly + 4);
  s += ToolFormat(
      "<path d='M%d %dl6 6m0 -6l-6 6' stroke='#c0392b'/><text x='%d' "
      "y='%d'>accepted offsets</text>\n",
      kSquareLeft + 130, ly - 3, kSquareLeft + 142, ly + 4);
  s += ToolFormat(
      "<path d='M%d %dl8 0l-4 -7z' fill='white' stroke='#2e86c1'/>"
      "<text x='%d' y='%d'>beyond the scale, on the edge</text>\n",
      kSquareLeft + 260, ly + 3, kSquareLeft + 274, ly + 4);
  if (radius <= 0)
    return s + ToolFormat("<text x='%d' y='%d'>no offset accepted</text>\n",
                          kSquareLeft + 470, ly + 4);
  return s + ToolFormat(
                 "<line x1='%d' y1='%d' x2='%d' y2='%d' stroke='#27ae60' "
                 "stroke-width='1.5'/><text x='%d' y='%d'>last accepted fit: "
                 "centre %.1f, %.1f, %.1f µT, radius %.1f µT</text>\n",
                 kSquareLeft + 470, ly, kSquareLeft + 490, ly,
                 kSquareLeft + 496, ly + 4, circleCentre.x, circleCentre.y,
                 circleCentre.z, radius);
}

/* The time picture: panels stacked over one time axis. */
constexpr int kTimeLeft = 70, kTimeWidth = 900, kTimeTop = 50, kTimePanel = 120,
              kTimeGap = 22;

/* The rows as the time picture's columns: x in seconds when every row has a
   time, else row numbers, over [x0, x1]. */
struct TimeColumns {
  std::vector<double> x;
  bool seconds = false;
  double x0 = 0, x1 = 1;
  std::vector<int16_t> code;
  std::vector<double> accuracy, field, yaw, pitch, roll, herr, ierr;
};

TimeColumns ColumnsOf(const std::vector<Row>& rows,
                      const std::function<double(long)>& timeOfRow) {
  TimeColumns c;
  c.x.reserve(rows.size());
  c.seconds = timeOfRow != nullptr && !rows.empty();
  for (const Row& r : rows) {
    const double t = c.seconds ? timeOfRow(r.row) : -1;
    if (t < 0) c.seconds = false;
    c.x.push_back(t);
  }
  if (!c.seconds)
    for (size_t i = 0; i < rows.size(); ++i) c.x[i] = (double)rows[i].row;
  c.x0 = c.x.empty() ? 0 : c.x.front();
  c.x1 = c.x.empty() || c.x.back() <= c.x0 ? c.x0 + 1 : c.x.back();
  for (const Row& r : rows) {
    c.code.push_back(r.code);
    c.accuracy.push_back(r.accuracy);
    c.field.push_back(r.fieldUt);
    c.yaw.push_back(r.yaw);
    c.pitch.push_back(r.pitch);
    c.roll.push_back(r.roll);
    c.herr.push_back(r.herr);
    c.ierr.push_back(r.ierr);
  }
  return c;
}

/* Panel k of the time picture over [ymin, ymax]. */
ToolPanel TimePanel(int k, const TimeColumns& c, double ymin, double ymax) {
  return ToolPanel{(double)kTimeLeft,
                   (double)(kTimeTop + k * (kTimePanel + kTimeGap)),
                   (double)kTimeWidth,
                   (double)kTimePanel,
                   c.x0,
                   c.x1,
                   ymin,
                   ymax};
}

/* Entry i of a panel's legend, above the panel: a short line in the
   colour and the name. */
std::string Legend(const ToolPanel& p, int i, const char* colour,
                   const char* name) {
  const double lx = p.x + 8 + i * 110, ly = p.y - 6;
  return ToolFormat(
      "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
      "stroke-width='2'/><text x='%.1f' y='%.1f'>%s</text>\n",
      lx, ly - 4, lx + 16, ly - 4, colour, lx + 20, ly, name);
}

/* Events: a thin vertical line per row with a non-zero code. */
std::string EventLines(const ToolPanel& p, const TimeColumns& c) {
  std::string e;
  for (size_t i = 0; i < c.code.size(); ++i) {
    const ReplayCodeKind* st = ReplayCodeKindOf(c.code[i]);
    if (st == nullptr) continue;
    e += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
        "stroke-opacity='0.6'/>\n",
        p.X(c.x[i]), p.y, p.X(c.x[i]), p.y + p.h, st->colour);
  }
  return e;
}

std::string Group(const std::string& body) {
  return "<g class='panel'>\n" + body + "</g>\n";
}

std::string AccuracyPanel(int k, const TimeColumns& c) {
  const ToolPanel p = TimePanel(k, c, -0.2, 3.2);
  return Group(
      Axes(p, XScaleOf(p, c.seconds), "accuracy", false, {0, 1, 2, 3}, 1) +
      EventLines(p, c) + ToolEnvelope(p, c.x, c.accuracy, "#2e86c1", kNoGap));
}

/* The field up to 200 uT; larger values on the top edge, marked. */
constexpr double kFieldMaxUt = 200;
std::string FieldPanel(int k, const TimeColumns& c) {
  double hi = 10;
  for (double f : c.field) hi = std::max(hi, f);
  const ToolPanel p = TimePanel(k, c, 0, std::min(hi * 1.1, kFieldMaxUt));
  size_t clipped = 0;
  std::string s = Axes(p, XScaleOf(p, c.seconds), "field [µT]", false) +
                  EventLines(p, c) +
                  ToolEnvelope(p, c.x, c.field, "#2e86c1", kNoGap) +
                  ToolClipMarks(p, c.x, c.field, "#c0392b", &clipped);
  if (clipped > 0)
    s += ToolClipLegend(
        p.x + 8, p.y - 6, "#c0392b",
        ToolFormat("beyond %.0f µT, drawn on the edge (%zu rows)", kFieldMaxUt,
                   clipped),
        11);
  return Group(s);
}

std::string AnglePanel(int k, const TimeColumns& c) {
  const ToolPanel p = TimePanel(k, c, -180, 360);
  const double step = ToolAngleStep(p.ymax - p.ymin, p.h, 16);
  std::string s = Axes(p, XScaleOf(p, c.seconds), "angle [°]", false,
                       ToolTicks(p.ymin, p.ymax, step), step) +
                  EventLines(p, c);
  s += ToolEnvelope(p, c.x, c.yaw, "#2e86c1", kNoGap, 360);
  s += ToolEnvelope(p, c.x, c.pitch, "#e67e22", kNoGap, 360);
  s += ToolEnvelope(p, c.x, c.roll, "#27ae60", kNoGap);
  return Group(s + Legend(p, 0, "#2e86c1", "yaw") +
               Legend(p, 1, "#e67e22", "pitch") +
               Legend(p, 2, "#27ae60", "roll"));
}

/* The truth's heading and inclination errors on a log scale from 0.1 to
   180 degrees, so that both the errors of a degree or two at rest and those
   of tens of degrees in a disturbance can be read. */
constexpr double kErrLoDeg = 0.1, kErrHiDeg = 180;
std::string ErrorPanel(int k, const TimeColumns& c) {
  ToolPanel p = TimePanel(k, c, kErrLoDeg, kErrHiDeg);
  p.logY = true;
  std::string s = Axes(p, XScaleOf(p, c.seconds), "error [°]", false,
                       {0.1, 1, 10, 100}, 0) +
                  EventLines(p, c);
  s += ToolEnvelope(p, c.x, KnownOnly(c.herr), "#c0392b", kNoGap);
  s += ToolEnvelope(p, c.x, KnownOnly(c.ierr), "#8e44ad", kNoGap);
  return Group(s + Legend(p, 0, "#c0392b", "heading") +
               Legend(p, 1, "#8e44ad", "inclination") +
               ToolFormat("<text x='%.1f' y='%.1f' fill='#444'>log scale; "
                          "below 0.1° on the bottom edge</text>\n",
                          p.x + 240, p.y - 6));
}

/* One lane per kind of event, a tick at each row with that result, and the
   count beside the name: a few events in hours of rows stay visible, and a
   clean run says so. */
std::string ResultPanel(int k, const TimeColumns& c) {
  const ToolPanel p = TimePanel(k, c, 0, REPLAY_CODE_KINDS);
  std::string s =
      XAxis(p, XScaleOf(p, c.seconds), true) + YTitle(p, "result code");
  size_t total = 0;
  for (int kind = 0; kind < REPLAY_CODE_KINDS; ++kind) {
    const ReplayCodeKind& st = REPLAY_CODES[kind];
    const double top = p.Y(REPLAY_CODE_KINDS - kind);
    const double bottom = p.Y(REPLAY_CODE_KINDS - kind - 1);
    size_t count = 0;
    for (size_t i = 0; i < c.code.size(); ++i) {
      if (c.code[i] != st.code) continue;
      ++count;
      s += ToolFormat(
          "<line class='data' x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' "
          "stroke='%s' stroke-width='1.5'/>\n",
          p.X(c.x[i]), top + 2, p.X(c.x[i]), bottom - 2, st.colour);
    }
    total += count;
    s += ToolFormat("<text x='%.1f' y='%.1f' fill='%s'>%s (%zu)</text>\n",
                    p.x + 6, (top + bottom) / 2 + 4, count ? st.colour : "#aaa",
                    st.name, count);
  }
  if (total == 0)
    s += ToolFormat(
        "<text class='note' x='%.1f' y='%.1f' text-anchor='middle' "
        "fill='#444'>no events: every row's result was 0</text>\n",
        p.x + p.w / 2, p.y + p.h / 2 + 4);
  return Group(s);
}

}  // namespace

void ReplaySvg::AddRow(long row, int16_t code, const QX7406PRMS* prms,
                       double herr, double ierr) {
  const QXSC_EstimatorState& e = prms->m_estimator;
  // Samples and offsets are stored relative to the base values. Adding the base puts points from
  // before and after a base change into one frame: a value of 100 on a base of 50 is 150 units, or
  // 9 uT at 0.06 uT per unit.
  const double base[3] = {(double)prms->m_hbase[0], (double)prms->m_hbase[1],
                          (double)prms->m_hbase[2]};
  auto ut = [&](const int16_t v[3]) {
    return Point{(float)((v[0] + base[0]) * REPLAY_UT_PER_UNIT),
                 (float)((v[1] + base[1]) * REPLAY_UT_PER_UNIT),
                 (float)((v[2] + base[2]) * REPLAY_UT_PER_UNIT)};
  };
  /* A new admitted sample is a new front entry of the sample buffer. */
  const int16_t* s0 = e.samples[0];
  // The slot counts as empty only if all three axes hold QXSC_INVALID; a single axis at that value
  // is still a sample.
  const bool valid = !(s0[0] == QXSC_INVALID && s0[1] == QXSC_INVALID &&
                       s0[2] == QXSC_INVALID);
  if (valid && memcmp(s0, m_lastSample, sizeof m_lastSample) != 0)
    m_samples.push_back(ut(s0));
  // Copied for an empty slot too, so a sample that appears after the buffer was emptied counts as
  // new even if it equals the one before.
  memcpy(m_lastSample, s0, sizeof m_lastSample);
  /* An accepted offset changes the offset in use on a plain row. */
  if (m_started && code == QXMD_MAG_OK &&
      memcmp(prms->m_ho, m_lastOffset, sizeof m_lastOffset) != 0) {
    m_centres.push_back(ut(prms->m_ho));
    // m_centres keeps every acceptance, but the circle belongs to the latest one, so its centre
    // and radius are replaced together.
    m_circleCentre = m_centres.back();
    m_circleRadius = (float)(e.acceptRadius * REPLAY_UT_PER_UNIT);
  }
  // Stored whatever the code is, so that an offset moved on a row with another result is not taken
  // for an acceptance on the next plain row.
  memcpy(m_lastOffset, prms->m_ho, sizeof m_lastOffset);
  m_started = true;

  Row r;
  r.row = row;
  r.code = code;
  r.accuracy = (int16_t)prms->m_hdst;
  // The length of the newest vector after the offset is taken off: differences of 300, 400 and 0
  // give 500 units, or 30 uT.
  double f2 = 0;
  for (int a = 0; a < 3; ++a) {
    const double d = (double)prms->m_hdata[0][a] - prms->m_ho[a];
    f2 += d * d;
  }
  r.fieldUt = (float)(sqrt(f2) * REPLAY_UT_PER_UNIT);
  // 5760 / 64 = 90 degrees.
  r.yaw = (float)(prms->m_yaw * kDegPer64);
  r.pitch = (float)(prms->m_pitch180 * kDegPer64);
  r.roll = (float)(prms->m_roll90 * kDegPer64);
  r.herr = (float)herr;
  r.ierr = (float)ierr;
  m_rows.push_back(r);
}

std::string ReplaySvg::SamplesSvg(const std::string& title) const {
  const int width = kSquareLeft + 3 * kSquare + 2 * kSquareGap + 20;
  const int height = kSquareTop + kSquare + 70;
  std::string s = ToolSvgOpen(width, height, kSvgFont);
  const SamplesScale scale = ScaleOf(m_samples, m_circleCentre, m_circleRadius);
  s += ToolFormat(
      "<text x='%d' y='20' font-size='14'>%s: offset estimator samples "
      "(%zu admitted, %zu accepted offsets)</text>\n",
      kSquareLeft, ToolXmlEscape(title).c_str(), m_samples.size(),
      m_centres.size());
  s += ToolFormat(
      "<text x='%d' y='40' fill='#444'>one scale for the three projections, "
      "±%.0f µT about the %s; %zu samples and %zu offsets beyond it are "
      "marked on the edge</text>\n",
      kSquareLeft, scale.half,
      m_circleRadius > 0 ? "last accepted centre" : "samples' median",
      Beyond(m_samples, scale), Beyond(m_centres, scale));
  for (int k = 0; k < 3; ++k)
    s += ProjectionPanel(k, scale, m_samples, m_centres, m_circleCentre,
                         m_circleRadius);
  return s + SamplesLegend(m_circleCentre, m_circleRadius) + "</svg>\n";
}

std::string ReplaySvg::TimeSvg(
    const std::string& title, bool withTruth,
    const std::function<double(long)>& timeOfRow) const {
  const int panels = withTruth ? 5 : 4;
  const int height = kTimeTop + panels * (kTimePanel + kTimeGap) + 60;
  std::string s = ToolSvgOpen(kTimeLeft + kTimeWidth + 30, height, kSvgFont);
  const TimeColumns c = ColumnsOf(m_rows, timeOfRow);
  s += ToolFormat("<text x='%d' y='22' font-size='14'>%s: %zu rows</text>\n",
                  kTimeLeft, ToolXmlEscape(title).c_str(), m_rows.size());
  int k = 0;
  s += AccuracyPanel(k++, c);
  s += FieldPanel(k++, c);
  s += AnglePanel(k++, c);
  if (withTruth) s += ErrorPanel(k++, c);
  s += ResultPanel(k++, c);
  return s + "</svg>\n";
}

bool ReplaySvg::Write(const std::string& dir, const std::string& name,
                      bool withTruth,
                      const std::function<double(long)>& timeOfRow,
                      std::vector<std::string>* written,
                      std::string* error) const {
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = "cannot create the folder " + dir + ": " + strerror(errno);
    return false;
  }
  const std::string samples = dir + "/" + name + "-samples.svg";
  const std::string time = dir + "/" + name + "-time.svg";
  if (!ToolWriteFileAtomic(samples, SamplesSvg(name), error)) return false;
  written->push_back(samples);
  if (!ToolWriteFileAtomic(time, TimeSvg(name, withTruth, timeOfRow), error))
    return false;
  written->push_back(time);
  return true;
}
