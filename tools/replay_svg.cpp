/*
 * qxmd-replay --svg: the pictures of a recording.
 */
#include "tools/replay_svg.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/qxmd_pipeline.h"
#include "tools/replay_explain.h"

namespace {

// Keeps one small record per replayed row and renders the records as two SVG texts. AddRow finds
// new samples and accepted offsets by comparing prms with copies kept from the previous call, so
// it has to see the rows in order. Write then builds both pictures from the stored data, without
// changing it, and puts each on disk through WriteFile. Panel holds the mapping from data to
// pixels that grid, curves and event lines share, which is what keeps them aligned.
constexpr double kDegPer64 = 1.0 / 64.0; /* angles are in 1/64 degree */
constexpr size_t kMaxColumns = 1200;     /* time buckets drawn per series */

std::string Fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts the result at 511 bytes, so text that grows with the data, such as a list of
// points, is joined with + outside this function.
std::string Fmt(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

/* Tick step of 1, 2 or 5 x 10^k giving about n ticks over span. */
double TickStep(double span, int n) {
  // The negated test catches NaN as well as 0 and negative spans, for which the logarithm below
  // gives no usable step.
  if (!(span > 0)) return 1;
  const double raw = span / n;
  const double p = pow(10.0, floor(log10(raw)));
  const double m = raw / p;
  // The accuracy panel spans 3.4: 3.4 / 4 = 0.85, p = 0.1 and m = 8.5, so the step is 10 x 0.1 = 1
  // and the ticks fall on whole levels.
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}

// Meant for text between tags: quotes pass unchanged, so the result must not go into an attribute
// value, which the pictures put in single quotes. Going character by character, it never escapes
// its own output again.
std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

/* A panel: a data range mapped onto a pixel box. */
struct Panel {
  double x0, y0, w, h; /* box [px] */
  double xmin, xmax, ymin, ymax;
  // Needs xmax to differ from xmin, and Y needs the same of ymax and ymin, or the division is by
  // zero. A value outside the range maps outside the box; nothing is clamped here.
  double X(double v) const { return x0 + (v - xmin) / (xmax - xmin) * w; }
  // SVG's y grows downwards, so the value is subtracted from the bottom edge: ymin lands at y0 +
  // h, ymax at y0.
  double Y(double v) const { return y0 + h - (v - ymin) / (ymax - ymin) * h; }
};

/* Frame, vertical grid, and (xLabels) the x tick labels and title of a
   panel. */
std::string XAxis(const Panel& p, const std::string& xTitle, bool xLabels) {
  std::string s =
      Fmt("<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
          "stroke='#444'/>\n",
          p.x0, p.y0, p.w, p.h);
  const double xs = TickStep(p.xmax - p.xmin, 8);
  // Starts at the first multiple of the step at or above xmin. The small slack keeps a tick at
  // xmax that repeated addition has pushed slightly beyond it.
  for (double v = ceil(p.xmin / xs) * xs; v <= p.xmax + xs * 1e-9; v += xs) {
    const double x = p.X(v);
    s += Fmt("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n",
             x, p.y0, x, p.y0 + p.h);
    // A tick meant to be 0 can come out as a tiny remainder of the additions, which %g would print
    // as it is; values below a millionth of a step are therefore labelled 0.
    if (xLabels)
      s += Fmt("<text x='%.1f' y='%.1f' text-anchor='middle'>%g</text>\n", x,
               p.y0 + p.h + 14, fabs(v) < xs * 1e-6 ? 0.0 : v);
  }
  if (!xTitle.empty())
    s += Fmt("<text x='%.1f' y='%.1f' text-anchor='middle'>%s</text>\n",
             p.x0 + p.w / 2, p.y0 + p.h + 30, Escape(xTitle).c_str());
  return s;
}

/* The title of a panel's y axis, turned. */
std::string YTitle(const Panel& p, const std::string& yTitle) {
  return Fmt(
      "<text x='%.1f' y='%.1f' text-anchor='middle' "
      "transform='rotate(-90 %.1f %.1f)'>%s</text>\n",
      p.x0 - 42, p.y0 + p.h / 2, p.x0 - 42, p.y0 + p.h / 2,
      Escape(yTitle).c_str());
}

/* Frame, grid, tick labels and axis titles of a panel. */
std::string Axes(const Panel& p, const std::string& xTitle,
                 const std::string& yTitle, bool xLabels) {
  std::string s = XAxis(p, xTitle, xLabels);
  const double ys = TickStep(p.ymax - p.ymin, 4);
  for (double v = ceil(p.ymin / ys) * ys; v <= p.ymax + ys * 1e-9; v += ys) {
    const double y = p.Y(v);
    s += Fmt("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#ddd'/>\n",
             p.x0, y, p.x0 + p.w, y);
    // The 4 px lower the text's baseline so that the digits are roughly centred on the grid line.
    s += Fmt("<text x='%.1f' y='%.1f' text-anchor='end'>%g</text>\n", p.x0 - 4,
             y + 4, fabs(v) < ys * 1e-6 ? 0.0 : v);
  }
  return s + YTitle(p, yTitle);
}

/* A series drawn as its per-column minimum and maximum, so that short
   spikes stay visible however many rows there are. Points with a negative
   value of skipNegative are gaps. With a period (an angle that wraps, 360
   for the yaw), a step of more than half of it between neighbouring
   columns, or a column that spans more than half of it, is the wrap: the
   line breaks there instead of crossing the panel. */
std::string Envelope(const Panel& p, const std::vector<double>& x,
                     const std::vector<double>& y, const char* colour,
                     bool skipNegative, double period = 0) {
  std::string s;
  const size_t n = x.size();
  if (n == 0) return s;
  // Rounded up, so that there are never more than kMaxColumns columns: 1200 rows give one row per
  // column, 1201 give two and thus 601 columns.
  const size_t per = std::max<size_t>(1, (n + kMaxColumns - 1) / kMaxColumns);
  std::string pts;
  // Ends the current piece of the line. An empty piece adds nothing, so several gaps in a row
  // leave no empty polyline behind.
  auto flush = [&]() {
    if (!pts.empty())
      s += Fmt("<polyline fill='none' stroke='%s' stroke-width='1' "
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
    // lo stays above hi when every point of the column was skipped. A column that holds the wrap
    // itself, such as yaw 359 and 1 with a range of 358, is left out entirely, as its stroke would
    // cross the panel.
    if (lo > hi || (period > 0 && hi - lo > period / 2)) {
      flush();
      continue;
    }
    // Compared only while a piece is open, because last is out of date after a gap. With a period
    // of 360, last = 350 and a new column at 5 differ by 345, more than 180, so a new piece
    // starts.
    if (period > 0 && !pts.empty() &&
        (fabs(lo - last) > period / 2 || fabs(hi - last) > period / 2))
      flush();
    last = (lo + hi) / 2;
    const double xv = p.X(x[i]);
    // Clamping lets a value beyond the panel's range run along its edge instead of being drawn
    // over the neighbouring panel.
    pts += Fmt("%.1f,%.1f ", xv, p.Y(std::max(p.ymin, std::min(p.ymax, lo))));
    // Both ends share the x of the column's first row, so a column with a range becomes a vertical
    // stroke from lo to hi; equal ends need just one point.
    if (hi != lo)
      pts += Fmt("%.1f,%.1f ", xv, p.Y(std::max(p.ymin, std::min(p.ymax, hi))));
  }
  flush();
  return s;
}

struct EventStyle {
  int16_t code;
  const char* name;
  const char* colour;
};
// The order is also the order of the lanes in the time picture, the first entry at the top, and
// the number of lanes follows the table's size. Entries that share a colour are told apart by
// their lane.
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
// Null for a code that is not in the table; the callers then draw no line for that row.
const EventStyle* StyleOf(int16_t code) {
  for (const EventStyle& e : kEvents)
    if (e.code == code) return &e;
  return nullptr;
}

/* Writes text to dir/file through a temporary file and a rename. */
bool WriteFile(const std::string& dir, const std::string& file,
               const std::string& text, std::string* error) {
  const std::string path = dir + "/" + file;
  // In the same folder as the final file, because rename cannot move a file to another file
  // system.
  const std::string tmp = path + ".tmp";
  FILE* fp = fopen(tmp.c_str(), "w");
  if (fp == nullptr) {
    *error = "cannot create " + tmp + ": " + strerror(errno);
    return false;
  }
  const bool wrote = fwrite(text.data(), 1, text.size(), fp) == text.size();
  // fflush has to come first: fsync sees only what has left the stdio buffer. Syncing before the
  // rename keeps the final name from pointing at data that has not reached the disk.
  const bool flushed = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
  // Closed even after a failed write, so that the stream is released; a failure here counts as
  // well, since closing can report a late write error.
  const bool closed = fclose(fp) == 0;
  if (!wrote || !flushed || !closed) {
    *error = "cannot write " + tmp + ": " + strerror(errno);
    // Removed only after the message is built, because unlink may change errno.
    unlink(tmp.c_str());
    return false;
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + tmp + " to " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// A format for Fmt that takes width and height, hence the doubled percent signs. The white
// rectangle comes first and so lies beneath all that follows.
const char kSvgHead[] =
    "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' "
    "font-family='sans-serif' font-size='11'>\n"
    "<rect width='100%%' height='100%%' fill='white'/>\n";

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
  constexpr int kSize = 300, kGap = 80, kLeft = 70, kTop = 60;
  // 70 + 900 + 160 + 20 = 1150 px wide; the height below is 60 + 300 + 70 = 430 px.
  const int width = kLeft + 3 * kSize + 2 * kGap + 20;
  const int height = kTop + kSize + 70;
  std::string s = Fmt(kSvgHead, width, height);
  s +=
      Fmt("<text x='%d' y='20' font-size='14'>%s: offset estimator samples "
          "(%zu admitted, %zu accepted offsets)</text>\n",
          kLeft, Escape(title).c_str(), m_samples.size(), m_centres.size());
  /* One scale for all three panels, around the last accepted centre (or
     the samples' middle). */
  Point c = m_circleCentre;
  // With no accepted fit, the middle of the samples' bounding box is used; of all centres it needs
  // the smallest range to hold every sample.
  if (m_circleRadius <= 0 && !m_samples.empty()) {
    Point lo = m_samples[0], hi = m_samples[0];
    for (const Point& p : m_samples) {
      lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
      hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    c = {(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
  }
  // Half the side of each panel in uT: at least 10, with 10 % to spare around the circle and 5 %
  // beyond the farthest sample. A radius of 45 gives 49.5; a sample 60 away along one axis raises
  // it to 63. Both axes share it, so the circle stays round.
  double half = std::max(10.0, 1.1 * m_circleRadius);
  for (const Point& p : m_samples) {
    half = std::max(half, 1.05 * std::max({fabs(p.x - c.x), fabs(p.y - c.y),
                                           fabs(p.z - c.z)}));
  }
  // The member pointers let one loop draw all three projections; h and v are only the axis labels.
  struct Projection {
    const char* h;
    const char* v;
    float Point::*a;
    float Point::*b;
  };
  const Projection kProj[3] = {{"x", "y", &Point::x, &Point::y},
                               {"x", "z", &Point::x, &Point::z},
                               {"y", "z", &Point::y, &Point::z}};
  for (int k = 0; k < 3; ++k) {
    const Projection& pr = kProj[k];
    Panel p{(double)(kLeft + k * (kSize + kGap)),
            (double)kTop,
            (double)kSize,
            (double)kSize,
            c.*pr.a - half,
            c.*pr.a + half,
            c.*pr.b - half,
            c.*pr.b + half};
    s +=
        Axes(p, std::string(pr.h) + " [µT]", std::string(pr.v) + " [µT]", true);
    for (const Point& q : m_samples)
      s +=
          Fmt("<circle cx='%.1f' cy='%.1f' r='1.5' fill='#2e86c1' "
              "fill-opacity='0.5'/>\n",
              p.X(q.*pr.a), p.Y(q.*pr.b));
    for (const Point& q : m_centres) {
      const double x = p.X(q.*pr.a), y = p.Y(q.*pr.b);
      // The strokes run from the point to 6 px right and below it, so the shift by -3, -3 centres
      // the cross on the point.
      s +=
          Fmt("<path d='M%.1f %.1fl6 6m0 -6l-6 6' transform='translate(-3 "
              "-3)' stroke='#c0392b' stroke-width='1.2'/>\n",
              x, y);
    }
    // The panel's side of kSize px stands for 2 * half uT: radius 45 with half 49.5 is drawn as 45
    // / 99 x 300 = 136.4 px.
    if (m_circleRadius > 0) {
      s +=
          Fmt("<circle cx='%.1f' cy='%.1f' r='%.1f' fill='none' "
              "stroke='#27ae60' stroke-width='1.5'/>\n",
              p.X(m_circleCentre.*pr.a), p.Y(m_circleCentre.*pr.b),
              m_circleRadius / (2 * half) * kSize);
    }
  }
  /* Legend. */
  const int ly = kTop + kSize + 50;
  s +=
      Fmt("<circle cx='%d' cy='%d' r='3' fill='#2e86c1'/><text x='%d' "
          "y='%d'>admitted samples</text>\n",
          kLeft, ly, kLeft + 8, ly + 4);
  s +=
      Fmt("<path d='M%d %dl6 6m0 -6l-6 6' stroke='#c0392b'/><text x='%d' "
          "y='%d'>accepted offsets</text>\n",
          kLeft + 150, ly - 3, kLeft + 162, ly + 4);
  if (m_circleRadius > 0) {
    s += Fmt(
        "<line x1='%d' y1='%d' x2='%d' y2='%d' stroke='#27ae60' "
        "stroke-width='1.5'/><text x='%d' y='%d'>last accepted fit: "
        "centre %.1f, %.1f, %.1f µT, radius %.1f µT</text>\n",
        kLeft + 300, ly, kLeft + 320, ly, kLeft + 326, ly + 4, m_circleCentre.x,
        m_circleCentre.y, m_circleCentre.z, m_circleRadius);
  } else {
    s += Fmt("<text x='%d' y='%d'>no offset accepted</text>\n", kLeft + 300,
             ly + 4);
  }
  return s + "</svg>\n";
}

std::string ReplaySvg::TimeSvg(
    const std::string& title, bool withTruth,
    const std::function<double(long)>& timeOfRow) const {
  constexpr int kLeft = 70, kWidth = 900, kTop = 50, kPanel = 120, kGap = 22;
  // Has to match the number of blocks below that take a slot with k++, or the picture's height is
  // wrong: four panels need 50 + 4 x 142 + 60 = 678 px, five need 820.
  const int panels = withTruth ? 5 : 4;
  const int height = kTop + panels * (kPanel + kGap) + 60;
  std::string s = Fmt(kSvgHead, kLeft + kWidth + 30, height);

  /* Time axis: seconds when every row has a time, else rows. */
  std::vector<double> x;
  x.reserve(m_rows.size());
  // The first row without a time ends the lookups, and the times collected so far are then
  // overwritten with row numbers, so the axis never mixes the two.
  bool seconds = timeOfRow != nullptr && !m_rows.empty();
  for (const Row& r : m_rows) {
    const double t = seconds ? timeOfRow(r.row) : -1;
    if (t < 0) seconds = false;
    x.push_back(t);
  }
  if (!seconds)
    for (size_t i = 0; i < m_rows.size(); ++i) x[i] = (double)m_rows[i].row;
  const double x0 = x.empty() ? 0 : x.front();
  // Keeps x1 above x0, as Panel::X divides by their difference. No rows give 0 to 1, and a single
  // row 5 gives 5 to 6.
  const double x1 = x.empty() || x.back() <= x0 ? x0 + 1 : x.back();
  const std::string xTitle = seconds ? "time [s]" : "row";
  s += Fmt("<text x='%d' y='20' font-size='14'>%s: %zu rows</text>\n", kLeft,
           Escape(title).c_str(), m_rows.size());

  auto series = [&](float Row::*m) {
    std::vector<double> v;
    v.reserve(m_rows.size());
    for (const Row& r : m_rows) v.push_back(r.*m);
    return v;
  };
  std::vector<double> accuracy, codes;
  for (const Row& r : m_rows) {
    accuracy.push_back(r.accuracy);
    codes.push_back(r.code);
  }
  // Each panel gets the same x0 and x1, so a row lies at the same horizontal position in all of
  // them. Slot 2 starts at 50 + 2 x 142 = 334 px.
  auto panelAt = [&](int k, double ymin, double ymax) {
    return Panel{(double)kLeft,
                 (double)(kTop + k * (kPanel + kGap)),
                 (double)kWidth,
                 (double)kPanel,
                 x0,
                 x1,
                 ymin,
                 ymax};
  };
  auto legend = [&](const Panel& p, int i, const char* colour,
                    const char* name) {
    const double lx = p.x0 + 8 + i * 110, ly = p.y0 + 12;
    return Fmt(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
        "stroke-width='2'/><text x='%.1f' y='%.1f'>%s</text>\n",
        lx, ly - 4, lx + 16, ly - 4, colour, lx + 20, ly, name);
  };
  /* Events: a thin vertical line per row with a non-zero code. */
  auto events = [&](const Panel& p) {
    std::string e;
    for (size_t i = 0; i < m_rows.size(); ++i) {
      const EventStyle* st = StyleOf(m_rows[i].code);
      if (st == nullptr) continue;
      e +=
          Fmt("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
              "stroke-opacity='0.6'/>\n",
              p.X(x[i]), p.y0, p.X(x[i]), p.y0 + p.h, st->colour);
    }
    return e;
  };

  int k = 0;
  {
    const Panel p = panelAt(k++, -0.2, 3.2);
    // SVG paints in text order: the grid first, then the event lines, and the curve on top.
    s += Axes(p, "", "accuracy", false) + events(p);
    s += Envelope(p, x, accuracy, "#2e86c1", false);
  }
  {
    double hi = 10;
    for (const Row& r : m_rows) hi = std::max(hi, (double)r.fieldUt);
    // The range is at least 11 uT and at most 200; Envelope draws stronger fields along the top
    // edge.
    const Panel p = panelAt(k++, 0, std::min(hi * 1.1, 200.0));
    s += Axes(p, "", "field [µT]", false) + events(p);
    s += Envelope(p, x, series(&Row::fieldUt), "#2e86c1", false);
  }
  {
    const Panel p = panelAt(k++, -180, 360);
    s += Axes(p, "", "angle [°]", false) + events(p);
    s += Envelope(p, x, series(&Row::yaw), "#2e86c1", false, 360);
    s += Envelope(p, x, series(&Row::pitch), "#e67e22", false, 360);
    // No period is given here, so the roll curve is not broken at large steps as yaw and pitch
    // are.
    s += Envelope(p, x, series(&Row::roll), "#27ae60", false);
    s += legend(p, 0, "#2e86c1", "yaw") + legend(p, 1, "#e67e22", "pitch") +
         legend(p, 2, "#27ae60", "roll");
  }
  if (withTruth) {
    // Starting from 5 gives a usable range even if every error is -1. The cap of 180 loses
    // nothing, as neither error can be larger.
    double hi = 5;
    for (const Row& r : m_rows)
      hi = std::max({hi, (double)r.herr, (double)r.ierr});
    const Panel p = panelAt(k++, 0, std::min(hi * 1.05, 180.0));
    s += Axes(p, "", "error [°]", false) + events(p);
    // Rows without a known error hold -1 and become gaps in the curve instead of points at zero.
    s += Envelope(p, x, series(&Row::herr), "#c0392b", true);
    s += Envelope(p, x, series(&Row::ierr), "#8e44ad", true);
    s += legend(p, 0, "#c0392b", "heading") +
         legend(p, 1, "#8e44ad", "inclination");
  }
  {
    /* One lane per kind of event, a tick at each row with that result, and
       the count beside the name: a few events in hours of rows stay
       visible, and a clean run says so. */
    constexpr int kKinds = (int)(sizeof kEvents / sizeof kEvents[0]);
    const Panel p = panelAt(k++, 0, kKinds);
    // Built without Axes, whose numbers would mean nothing on the lanes. As the bottom panel it
    // alone carries the labels and title of the shared x axis.
    s += XAxis(p, xTitle, true) + YTitle(p, "result code");
    size_t total = 0;
    for (int kind = 0; kind < kKinds; ++kind) {
      const EventStyle& st = kEvents[kind];
      // Counts down from kKinds because larger values lie higher in the panel. With 8 kinds in 120
      // px, each lane is 15 px high.
      const double top = p.Y(kKinds - kind), bottom = p.Y(kKinds - kind - 1);
      size_t count = 0;
      for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].code != st.code) continue;
        ++count;
        s +=
            Fmt("<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='%s' "
                "stroke-width='1.5'/>\n",
                p.X(x[i]), top + 2, p.X(x[i]), bottom - 2, st.colour);
      }
      total += count;
      s += Fmt("<text x='%.1f' y='%.1f' fill='%s'>%s (%zu)</text>\n", p.x0 + 6,
               (top + bottom) / 2 + 4, count ? st.colour : "#aaa", st.name,
               count);
    }
    if (total == 0)
      s +=
          Fmt("<text x='%.1f' y='%.1f' text-anchor='middle' fill='#444'>"
              "no events: every row's result was 0</text>\n",
              p.x0 + p.w / 2, p.y0 + p.h / 2 + 4);
  }
  return s + "</svg>\n";
}

bool ReplaySvg::Write(const std::string& dir, const std::string& name,
                      bool withTruth,
                      const std::function<double(long)>& timeOfRow,
                      std::vector<std::string>* written,
                      std::string* error) const {
  // An existing folder is fine, so a run can be repeated into it. mkdir makes only the last part
  // of the path, so the parent has to exist; if dir is a plain file, creating the picture in it
  // fails next.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = "cannot create the folder " + dir + ": " + strerror(errno);
    return false;
  }
  const std::string samples = name + "-samples.svg";
  const std::string time = name + "-time.svg";
  if (!WriteFile(dir, samples, SamplesSvg(name), error)) return false;
  // Listed as soon as it is in place, so the caller can report this picture even if the next one
  // fails.
  written->push_back(dir + "/" + samples);
  if (!WriteFile(dir, time, TimeSvg(name, withTruth, timeOfRow), error))
    return false;
  written->push_back(dir + "/" + time);
  return true;
}
