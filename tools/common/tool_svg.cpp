/*
 * SVG building blocks (tools/common/tool_svg.h).
 */
#include "tools/common/tool_svg.h"

#include <math.h>

#include <algorithm>
#include <cmath>

#include "tools/common/tool_text.h"

// Turns data into SVG markup and layout numbers for the host tools' pictures. A panel maps values
// to pixels, clamping on the y axis in the scale it draws (log10 with logY), the tick helpers
// choose round steps, and the drawing functions return markup strings for the caller to join.
// ToolEnvelope and ToolClipMarks belong together on one panel: the first puts out-of-range values
// on the edge through the clamp, the second marks where that happened. Both read x and y by index
// up to the shorter vector, and no state is kept between calls.
double ToolPanel::Y(double v) const {
  double a = logY ? log10(v) : v;
  const double lo = logY ? log10(ymin) : ymin;
  const double hi = logY ? log10(ymax) : ymax;
  a = std::max(lo, std::min(hi, a));
  return y + (hi - a) / (hi - lo) * h;
}

double ToolTickStep(double span, int n) {
  if (!(span > 0) || n <= 0) return 1;
  // Span 100 with n 6 gives raw 16.7, p 10 and m 1.67, so the step is 20. The step is rounded to
  // the nearest round value, so the count of ticks may come out a little above or below n.
  const double raw = span / n;
  const double p = pow(10.0, floor(log10(raw)));
  const double m = raw / p;
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}

std::vector<double> ToolTicks(double lo, double hi, double step) {
  std::vector<double> ticks;
  if (!(step > 0) || !(hi >= lo)) return ticks;
  // The slack on hi keeps the last tick when the repeated additions end a hair above it. A value
  // that should be zero but carries a rounding rest, or is -0 from ceil (lo -1, step 2), is stored
  // as 0.0.
  for (double v = ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
    ticks.push_back(fabs(v) < step * 1e-6 ? 0.0 : v);
  return ticks;
}

std::string ToolSvgOpen(int w, int h, const std::string& attributes) {
  // The svg element is left open for the caller to fill and close. The attributes go in unescaped,
  // so they must already be well-formed markup.
  return ToolFormat(
      "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' %s>\n"
      "<rect width='100%%' height='100%%' fill='white'/>\n",
      w, h, attributes.c_str());
}

std::string ToolTickLabel(double v, double step) {
  int decimals = 0;
  // Step 0.05 has -log10 = 1.30 and gets 2 decimals. The 1e-9 keeps a step of 0.1 at 1 decimal
  // when its logarithm comes out slightly above 1.
  if (step > 0 && step < 1)
    decimals = std::min(6, (int)ceil(-log10(step) - 1e-9));
  std::string s = ToolFormat("%.*f", decimals, v);
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos)
    s.erase(0, 1); /* "-0", "-0.0" */
  return s;
}

double ToolAngleStep(double span, double px, double minPx) {
  // With a span of 360 on 100 px, ticks 90 apart are 25 px from each other, so a minPx of 30 gives
  // 180.
  return span > 0 && 90.0 / span * px < minPx ? 180.0 : 90.0;
}

std::string ToolTimeAxis::Label(double t) const {
  return ToolTickLabel(t / unit, step / unit);
}

ToolTimeAxis ToolTimeAxisOf(double t0, double t1, int n) {
  ToolTimeAxis a;
  const double span = t1 - t0;
  std::vector<double> steps; /* in the unit */
  if (span > 3 * 3600.0) {
    a.unit = 3600;
    a.name = "h";
    steps = {1, 2, 3, 6, 12, 24, 48, 72, 168};
  } else if (span > 600) {
    a.unit = 60;
    a.name = "min";
    steps = {1, 2, 5, 10, 15, 20, 30, 60};
  }
  // n ticks enclose n - 1 intervals. This step stays in use for seconds, and for the longer units
  // when no entry of the list is coarse enough. Example: 7200 s with n 6 is 120 min over 5
  // intervals, so at least 24 min is needed and the list gives 30.
  a.step = ToolTickStep(span, std::max(1, n - 1));
  for (double st : steps) {
    if (span / (st * a.unit) <= std::max(1, n - 1)) {
      a.step = st * a.unit;
      break;
    }
  }
  // The rounded step can be too fine for n: 100 s with n 8 gives 10 s, which makes 10 intervals
  // where 7 are allowed, so it becomes 20 s.
  if (a.unit == 1 && span / a.step > n - 1) a.step *= 2;
  a.ticks = ToolTicks(t0, t1, a.step);
  return a;
}

double ToolTextWidth(const std::string& text, double size) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = (unsigned char)text[i];
    if ((c & 0xc0) == 0x80) continue; /* inside a UTF-8 sequence */
    if (c == '&') {
      const size_t end = text.find(';', i);
      // The whole entity counts as one character when its ';' is at most 8 bytes on; otherwise the
      // '&' stands for itself.
      if (end != std::string::npos && end - i <= 8) i = end;
    }
    ++chars;
  }
  return 0.6 * size * (double)chars;
}

std::vector<int> ToolPlaceLabels(const std::vector<double>& x,
                                 const std::vector<double>& w, int lanes,
                                 double gap) {
  std::vector<double> end((size_t)std::max(0, lanes), -1e300);
  std::vector<int> lane(x.size(), -1);
  for (size_t i = 0; i < x.size(); ++i) {
    for (size_t k = 0; k < end.size(); ++k) {
      // A lane remembers just the end of its last label, so x must ascend. With gap 4 and lane 0
      // ending at 50, a label at 52 tries the next lane and one at 54 fits lane 0.
      if (x[i] < end[k] + gap) continue;
      lane[i] = (int)k;
      end[k] = x[i] + w[i];
      break;
    }
  }
  return lane;
}

double ToolQuantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  // Ten values with q 0.5 give index 4, the fifth smallest. The vector is taken by value because
  // nth_element reorders it.
  const size_t k =
      std::min(values.size() - 1,
               (size_t)std::max(0.0, ceil(q * (double)values.size()) - 1));
  std::nth_element(values.begin(), values.begin() + (long)k, values.end());
  return values[k];
}

namespace {

/* The points of one polyline of an envelope. */
class EnvelopeLine {
 public:
  EnvelopeLine(std::string* out, const char* colour)
      : m_out(out), m_colour(colour) {}
  void Add(double x, double y) {
    m_pts += ToolFormat("%.1f,%.1f ", x, y);
    m_lastX = x;
    m_lastY = y;
    ++m_n;
  }
  // Writes nothing when no points are gathered, so ToolEnvelope can call it at any break without
  // checking.
  void Flush() {
    if (m_n == 1) Add(m_lastX + 0.8, m_lastY); /* a lone point: a dash */
    if (m_n > 0)
      *m_out += ToolFormat(
                    "<polyline fill='none' stroke='%s' stroke-width='1' "
                    "points='",
                    m_colour) +
                m_pts + "'/>\n";
    m_pts.clear();
    m_n = 0;
  }

 private:
  std::string* m_out;
  const char* m_colour;
  std::string m_pts;
  double m_lastX = 0, m_lastY = 0;
  int m_n = 0;
};

}  // namespace

namespace {

/* v moved by whole periods to within half a period of near. */
double Unwrap(double v, double near, double period) {
  if (!(period > 0)) return v;
  // With period 360, 350 near 10 becomes -10.
  return v - period * floor((v - near) / period + 0.5);
}

}  // namespace

std::string ToolEnvelope(const ToolPanel& p, const std::vector<double>& x,
                         const std::vector<double>& y, const char* colour,
                         double gap, double period) {
  std::string s;
  EnvelopeLine line(&s, colour);
  const size_t n = std::min(x.size(), y.size());
  const auto column = [&](size_t i) { return (long)floor(p.X(x[i]) - p.x); };
  // NAN means there is no earlier column to compare the next one with.
  double lastMid = NAN;
  size_t i = 0;
  while (i < n) {
    if (std::isnan(y[i])) {
      line.Flush();
      lastMid = NAN;
      ++i;
      continue;
    }
    if (i > 0 && !std::isnan(lastMid) && x[i] - x[i - 1] > gap) line.Flush();
    /* the column's values unwrapped along the way */
    double v = y[i], lo = v, hi = v;
    size_t j = i + 1;
    // Each value is unwrapped against the one before it, so lo and hi describe the path travelled
    // and may lie outside the period.
    for (; j < n && !std::isnan(y[j]) && column(j) == column(i) &&
           x[j] - x[j - 1] <= gap;
         ++j) {
      v = Unwrap(y[j], v, period);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    const double px =
        p.x + std::max(0.0, std::min(p.w, (double)column(i) + 0.5));
    const bool bar = period > 0 && hi - lo > period / 2;
    if (bar) { /* turning round within the column */
      line.Flush();
      lo = p.ymin;
      hi = p.ymax;
    } else if (period > 0 && (lo < p.ymin || hi > p.ymax)) {
      line.Flush(); /* across the wrap: a break */
      lastMid = NAN;
      i = j;
      // After a middle of 350, a lo of 10 unwraps to 370. The difference shows that the shortest
      // way leads across the wrap, and joining the points would draw a stroke across the panel.
      continue;
    } else if (period > 0 && !std::isnan(lastMid) &&
               fabs(Unwrap(lo, lastMid, period) - lo) > 1e-9) {
      line.Flush(); /* the wrap between two columns */
    }
    line.Add(px, p.Y(lo));
    if (hi != lo) line.Add(px, p.Y(hi));
    if (bar) line.Flush();
    lastMid = bar ? NAN : (lo + hi) / 2;
    i = j;
  }
  line.Flush();
  return s;
}

std::string ToolClipMarks(const ToolPanel& p, const std::vector<double>& x,
                          const std::vector<double>& y, const char* colour,
                          size_t* count) {
  std::string s;
  size_t beyond = 0;
  long lastCol[2] = {-1, -1}; /* top, bottom */
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    const bool high = y[i] > p.ymax, low = y[i] < p.ymin;
    if (!high && !low) continue;
    ++beyond;
    const long col = (long)floor((p.X(x[i]) - p.x) / 6);
    // The index is 0 for the top edge and 1 for the bottom. Each point beyond is counted above,
    // but neighbours in the same 6 px column share one triangle.
    if (lastCol[low] == col) continue;
    lastCol[low] = col;
    const double cx = p.x + std::max(3.0, std::min(p.w - 3, col * 6.0 + 3));
    const double edge = high ? p.y + 1 : p.y + p.h - 1;
    const double base = high ? edge + 5 : edge - 5;
    s += ToolFormat("<path d='M%.1f %.1fL%.1f %.1fL%.1f %.1fZ' fill='%s'/>\n",
                    cx - 3, base, cx, edge, cx + 3, base, colour);
  }
  if (count != nullptr) *count = beyond;
  return s;
}

std::string ToolOutlierMark(const ToolPanel& p, double px, double py,
                            const char* colour) {
  const double cx = p.x + p.w / 2, cy = p.y + p.h / 2;
  const double dx = px - cx, dy = py - cy;
  const double len = sqrt(dx * dx + dy * dy);
  if (!(len > 0)) return "";
  const double ux = dx / len, uy = dy / len;
  /* the tip 2 px inside the frame */
  const double f = std::min(fabs(ux) > 1e-9 ? (p.w / 2 - 2) / fabs(ux) : 1e9,
                            fabs(uy) > 1e-9 ? (p.h / 2 - 2) / fabs(uy) : 1e9);
  const double tx = cx + f * ux, ty = cy + f * uy;
  const double bx = tx - 8 * ux, by = ty - 8 * uy;
  return ToolFormat(
      "<path d='M%.1f %.1fL%.1f %.1fL%.1f %.1fZ' fill='white' stroke='%s' "
      "stroke-width='1.2'/>\n",
      tx, ty, bx - 4 * uy, by + 4 * ux, bx + 4 * uy, by - 4 * ux, colour);
}

std::string ToolClipLegend(double x, double y, const char* colour,
                           const std::string& text, double size) {
  // The text is escaped here, so a caller passes it raw; escaping it twice would show the entities
  // themselves.
  return ToolFormat(
      "<path d='M%.1f %.1fL%.1f %.1fL%.1f %.1fZ' fill='%s'/><text x='%.1f' "
      "y='%.1f' font-size='%g'>%s</text>\n",
      x, y, x + 3.5, y - 7, x + 7, y, colour, x + 11, y, size,
      ToolXmlEscape(text).c_str());
}
