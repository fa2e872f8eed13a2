/*
 * SVG building blocks (tools/common/tool_svg.h).
 */
#include "tools/common/tool_svg.h"

#include <math.h>

#include <algorithm>

#include "tools/common/tool_text.h"

double ToolPanel::Y(double v) const {
  double a = logY ? log10(v) : v;
  const double lo = logY ? log10(ymin) : ymin;
  const double hi = logY ? log10(ymax) : ymax;
  a = std::max(lo, std::min(hi, a));
  return y + (hi - a) / (hi - lo) * h;
}

double ToolTickStep(double span, int n) {
  if (!(span > 0) || n <= 0) return 1;
  const double raw = span / n;
  const double p = pow(10.0, floor(log10(raw)));
  const double m = raw / p;
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}

std::vector<double> ToolTicks(double lo, double hi, double step) {
  std::vector<double> ticks;
  if (!(step > 0) || !(hi >= lo)) return ticks;
  for (double v = ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
    ticks.push_back(fabs(v) < step * 1e-6 ? 0.0 : v);
  return ticks;
}

std::string ToolSvgOpen(int w, int h, const std::string& attributes) {
  return ToolFormat(
      "<svg xmlns='http://www.w3.org/2000/svg' width='%d' height='%d' %s>\n"
      "<rect width='100%%' height='100%%' fill='white'/>\n",
      w, h, attributes.c_str());
}
