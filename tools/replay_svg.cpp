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
#include "tools/replay_explain.h"

namespace {

using Row = ReplaySvg::Row;
using Point = ReplaySvg::Point;

constexpr double kDegPer64 = 1.0 / 64.0; /* angles are in 1/64 degree */
constexpr size_t kMaxColumns = 1200;     /* time buckets drawn per series */
const char kSvgFont[] = "font-family='sans-serif' font-size='11'";

/* Frame, vertical grid, and (xLabels) the x tick labels and title of a
   panel. */
std::string XAxis(const ToolPanel& p, const std::string& xTitle, bool xLabels) {
  std::string s = ToolFormat(
      "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
      "stroke='#444'/>\n",
      p.x, p.y, p.w, p.h);
  for (double v : ToolTicks(p.xmin, p.xmax, ToolTickStep(p.xmax - p.xmin, 8))) {
    const double x = p.X(v);
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n", x,
        p.y, x, p.y + p.h);
    if (xLabels)
      s +=
          ToolFormat("<text x='%.1f' y='%.1f' text-anchor='middle'>%g</text>\n",
                     x, p.y + p.h + 14, v);
  }
  if (!xTitle.empty())
    s += ToolFormat("<text x='%.1f' y='%.1f' text-anchor='middle'>%s</text>\n",
                    p.x + p.w / 2, p.y + p.h + 30,
                    ToolXmlEscape(xTitle).c_str());
  return s;
}

/* The title of a panel's y axis, turned. */
std::string YTitle(const ToolPanel& p, const std::string& yTitle) {
  return ToolFormat(
      "<text x='%.1f' y='%.1f' text-anchor='middle' "
      "transform='rotate(-90 %.1f %.1f)'>%s</text>\n",
      p.x - 42, p.y + p.h / 2, p.x - 42, p.y + p.h / 2,
      ToolXmlEscape(yTitle).c_str());
}

/* Frame, grid, tick labels and axis titles of a panel. */
std::string Axes(const ToolPanel& p, const std::string& xTitle,
                 const std::string& yTitle, bool xLabels) {
  std::string s = XAxis(p, xTitle, xLabels);
  for (double v : ToolTicks(p.ymin, p.ymax, ToolTickStep(p.ymax - p.ymin, 4))) {
    const double y = p.Y(v);
    s += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n", p.x,
        y, p.x + p.w, y);
    s += ToolFormat("<text x='%.1f' y='%.1f' text-anchor='end'>%g</text>\n",
                    p.x - 4, y + 4, v);
  }
  return s + YTitle(p, yTitle);
}

/* A series drawn as its per-column minimum and maximum, so that short
   spikes stay visible however many rows there are. Points with a negative
   value of skipNegative are gaps. With a period (an angle that wraps, 360
   for the yaw), a step of more than half of it between neighbouring
   columns, or a column that spans more than half of it, is the wrap: the
   line breaks there instead of crossing the panel. */
std::string Envelope(const ToolPanel& p, const std::vector<double>& x,
                     const std::vector<double>& y, const char* colour,
                     bool skipNegative, double period = 0) {
  std::string s;
  const size_t n = x.size();
  if (n == 0) return s;
  const size_t per = std::max<size_t>(1, (n + kMaxColumns - 1) / kMaxColumns);
  std::string pts;
  auto flush = [&]() {
    if (!pts.empty())
      s += ToolFormat(
               "<polyline fill='none' stroke='%s' stroke-width='1' "
               "points='",
               colour) +
           pts + "'/>\n";
    pts.clear();
  };
  double last = 0;
  for (size_t i = 0; i < n; i += per) {
    double lo = 1e300, hi = -1e300;
    for (size_t j = i; j < std::min(n, i + per); ++j) {
      if (skipNegative && y[j] < 0) continue;
      lo = std::min(lo, y[j]);
      hi = std::max(hi, y[j]);
    }
    if (lo > hi || (period > 0 && hi - lo > period / 2)) {
      flush();
      continue;
    }
    if (period > 0 && !pts.empty() &&
        (fabs(lo - last) > period / 2 || fabs(hi - last) > period / 2))
      flush();
    last = (lo + hi) / 2;
    const double xv = p.X(x[i]);
    pts += ToolFormat("%.1f,%.1f ", xv, p.Y(lo));
    if (hi != lo) pts += ToolFormat("%.1f,%.1f ", xv, p.Y(hi));
  }
  flush();
  return s;
}

struct EventStyle {
  int16_t code;
  const char* name;
  const char* colour;
};
const EventStyle kEvents[] = {
    {QXMD_MAG_FORM_CHANGED, "form change", "#8e44ad"},
    {QXMD_MAG_DATA_ERROR, "data error", "#7f8c8d"},
    {QXMD_MAG_OVERFLOW, "sensor overflow", "#e67e22"},
    {QXMD_MAG_BASE_CHANGED, "base change", "#16a085"},
    {QXMD_MAG_BASE_CLIPPED, "base change, clipped", "#16a085"},
    {QXMD_MAG_FIELD_CHANGED, "field change", "#c0392b"},
    {QXMD_MAG_NORM_FAILED, "normalisation failed", "#2c3e50"},
    {QXMD_MAG_DECOMP_FAILED, "decomposition failed", "#2c3e50"},
};
constexpr int kEventKinds = (int)(sizeof kEvents / sizeof kEvents[0]);
const EventStyle* StyleOf(int16_t code) {
  for (const EventStyle& e : kEvents)
    if (e.code == code) return &e;
  return nullptr;
}

/* The samples picture: three square panels side by side. */
constexpr int kSquare = 300, kSquareGap = 80, kSquareLeft = 70, kSquareTop = 60;

/* One scale for all three projections: the centre (the last accepted one,
   or the samples' middle) and the half width [uT] that holds every sample
   and the circle. */
struct SamplesScale {
  Point c;
  double half;
};
SamplesScale ScaleOf(const std::vector<Point>& samples, const Point& centre,
                     float radius) {
  Point c = centre;
  if (radius <= 0 && !samples.empty()) {
    Point lo = samples[0], hi = samples[0];
    for (const Point& p : samples) {
      lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
      hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    c = {(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
  }
  double half = std::max(10.0, 1.1 * radius);
  for (const Point& p : samples) {
    half = std::max(half, 1.05 * std::max({fabs(p.x - c.x), fabs(p.y - c.y),
                                           fabs(p.z - c.z)}));
  }
  return {c, half};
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
  std::string s =
      Axes(p, std::string(pr.h) + " [µT]", std::string(pr.v) + " [µT]", true);
  for (const Point& q : samples)
    s += ToolFormat(
        "<circle cx='%.1f' cy='%.1f' r='1.5' fill='#2e86c1' "
        "fill-opacity='0.5'/>\n",
        p.X(q.*pr.a), p.Y(q.*pr.b));
  for (const Point& q : centres)
    s += ToolFormat(
        "<path d='M%.1f %.1fl6 6m0 -6l-6 6' transform='translate(-3 "
        "-3)' stroke='#c0392b' stroke-width='1.2'/>\n",
        p.X(q.*pr.a), p.Y(q.*pr.b));
  if (radius > 0)
    s += ToolFormat(
        "<circle cx='%.1f' cy='%.1f' r='%.1f' fill='none' "
        "stroke='#27ae60' stroke-width='1.5'/>\n",
        p.X(circleCentre.*pr.a), p.Y(circleCentre.*pr.b),
        radius / (2 * scale.half) * kSquare);
  return s;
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
      kSquareLeft + 150, ly - 3, kSquareLeft + 162, ly + 4);
  if (radius <= 0)
    return s + ToolFormat("<text x='%d' y='%d'>no offset accepted</text>\n",
                          kSquareLeft + 300, ly + 4);
  return s + ToolFormat(
                 "<line x1='%d' y1='%d' x2='%d' y2='%d' stroke='#27ae60' "
                 "stroke-width='1.5'/><text x='%d' y='%d'>last accepted fit: "
                 "centre %.1f, %.1f, %.1f µT, radius %.1f µT</text>\n",
                 kSquareLeft + 300, ly, kSquareLeft + 320, ly,
                 kSquareLeft + 326, ly + 4, circleCentre.x, circleCentre.y,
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

/* Entry i of a panel's legend: a short line in the colour and the name. */
std::string Legend(const ToolPanel& p, int i, const char* colour,
                   const char* name) {
  const double lx = p.x + 8 + i * 110, ly = p.y + 12;
  return ToolFormat(
      "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
      "stroke-width='2'/><text x='%.1f' y='%.1f'>%s</text>\n",
      lx, ly - 4, lx + 16, ly - 4, colour, lx + 20, ly, name);
}

/* Events: a thin vertical line per row with a non-zero code. */
std::string EventLines(const ToolPanel& p, const TimeColumns& c) {
  std::string e;
  for (size_t i = 0; i < c.code.size(); ++i) {
    const EventStyle* st = StyleOf(c.code[i]);
    if (st == nullptr) continue;
    e += ToolFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
        "stroke-opacity='0.6'/>\n",
        p.X(c.x[i]), p.y, p.X(c.x[i]), p.y + p.h, st->colour);
  }
  return e;
}

std::string AccuracyPanel(int k, const TimeColumns& c) {
  const ToolPanel p = TimePanel(k, c, -0.2, 3.2);
  return Axes(p, "", "accuracy", false) + EventLines(p, c) +
         Envelope(p, c.x, c.accuracy, "#2e86c1", false);
}

std::string FieldPanel(int k, const TimeColumns& c) {
  double hi = 10;
  for (double f : c.field) hi = std::max(hi, f);
  const ToolPanel p = TimePanel(k, c, 0, std::min(hi * 1.1, 200.0));
  return Axes(p, "", "field [µT]", false) + EventLines(p, c) +
         Envelope(p, c.x, c.field, "#2e86c1", false);
}

std::string AnglePanel(int k, const TimeColumns& c) {
  const ToolPanel p = TimePanel(k, c, -180, 360);
  std::string s = Axes(p, "", "angle [°]", false) + EventLines(p, c);
  s += Envelope(p, c.x, c.yaw, "#2e86c1", false, 360);
  s += Envelope(p, c.x, c.pitch, "#e67e22", false, 360);
  s += Envelope(p, c.x, c.roll, "#27ae60", false);
  return s + Legend(p, 0, "#2e86c1", "yaw") + Legend(p, 1, "#e67e22", "pitch") +
         Legend(p, 2, "#27ae60", "roll");
}

/* The truth's heading and inclination errors. */
std::string ErrorPanel(int k, const TimeColumns& c) {
  double hi = 5;
  for (size_t i = 0; i < c.herr.size(); ++i)
    hi = std::max({hi, c.herr[i], c.ierr[i]});
  const ToolPanel p = TimePanel(k, c, 0, std::min(hi * 1.05, 180.0));
  std::string s = Axes(p, "", "error [°]", false) + EventLines(p, c);
  s += Envelope(p, c.x, c.herr, "#c0392b", true);
  s += Envelope(p, c.x, c.ierr, "#8e44ad", true);
  return s + Legend(p, 0, "#c0392b", "heading") +
         Legend(p, 1, "#8e44ad", "inclination");
}

/* One lane per kind of event, a tick at each row with that result, and the
   count beside the name: a few events in hours of rows stay visible, and a
   clean run says so. */
std::string ResultPanel(int k, const TimeColumns& c) {
  const ToolPanel p = TimePanel(k, c, 0, kEventKinds);
  std::string s =
      XAxis(p, c.seconds ? "time [s]" : "row", true) + YTitle(p, "result code");
  size_t total = 0;
  for (int kind = 0; kind < kEventKinds; ++kind) {
    const EventStyle& st = kEvents[kind];
    const double top = p.Y(kEventKinds - kind);
    const double bottom = p.Y(kEventKinds - kind - 1);
    size_t count = 0;
    for (size_t i = 0; i < c.code.size(); ++i) {
      if (c.code[i] != st.code) continue;
      ++count;
      s += ToolFormat(
          "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
          "stroke-width='1.5'/>\n",
          p.X(c.x[i]), top + 2, p.X(c.x[i]), bottom - 2, st.colour);
    }
    total += count;
    s += ToolFormat("<text x='%.1f' y='%.1f' fill='%s'>%s (%zu)</text>\n",
                    p.x + 6, (top + bottom) / 2 + 4, count ? st.colour : "#aaa",
                    st.name, count);
  }
  if (total == 0)
    s += ToolFormat(
        "<text x='%.1f' y='%.1f' text-anchor='middle' fill='#444'>"
        "no events: every row's result was 0</text>\n",
        p.x + p.w / 2, p.y + p.h / 2 + 4);
  return s;
}

}  // namespace

void ReplaySvg::AddRow(long row, int16_t code, const QX7406PRMS* prms,
                       double herr, double ierr) {
  const QXSC_EstimatorState& e = prms->m_estimator;
  const double base[3] = {(double)prms->m_hbase[0], (double)prms->m_hbase[1],
                          (double)prms->m_hbase[2]};
  auto ut = [&](const int16_t v[3]) {
    return Point{(float)((v[0] + base[0]) * REPLAY_UT_PER_UNIT),
                 (float)((v[1] + base[1]) * REPLAY_UT_PER_UNIT),
                 (float)((v[2] + base[2]) * REPLAY_UT_PER_UNIT)};
  };
  /* A new admitted sample is a new front entry of the sample buffer. */
  const int16_t* s0 = e.samples[0];
  const bool valid = !(s0[0] == QXSC_INVALID && s0[1] == QXSC_INVALID &&
                       s0[2] == QXSC_INVALID);
  if (valid && memcmp(s0, m_lastSample, sizeof m_lastSample) != 0)
    m_samples.push_back(ut(s0));
  memcpy(m_lastSample, s0, sizeof m_lastSample);
  /* An accepted offset changes the offset in use on a plain row. */
  if (m_started && code == QXMD_MAG_OK &&
      memcmp(prms->m_ho, m_lastOffset, sizeof m_lastOffset) != 0) {
    m_centres.push_back(ut(prms->m_ho));
    m_circleCentre = m_centres.back();
    m_circleRadius = (float)(e.acceptRadius * REPLAY_UT_PER_UNIT);
  }
  memcpy(m_lastOffset, prms->m_ho, sizeof m_lastOffset);
  m_started = true;

  Row r;
  r.row = row;
  r.code = code;
  r.accuracy = (int16_t)prms->m_hdst;
  double f2 = 0;
  for (int a = 0; a < 3; ++a) {
    const double d = (double)prms->m_hdata[0][a] - prms->m_ho[a];
    f2 += d * d;
  }
  r.fieldUt = (float)(sqrt(f2) * REPLAY_UT_PER_UNIT);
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
  s += ToolFormat(
      "<text x='%d' y='20' font-size='14'>%s: offset estimator samples "
      "(%zu admitted, %zu accepted offsets)</text>\n",
      kSquareLeft, ToolXmlEscape(title).c_str(), m_samples.size(),
      m_centres.size());
  const SamplesScale scale = ScaleOf(m_samples, m_circleCentre, m_circleRadius);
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
  s += ToolFormat("<text x='%d' y='20' font-size='14'>%s: %zu rows</text>\n",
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
