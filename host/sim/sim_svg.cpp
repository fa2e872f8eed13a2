/*
 * SVG pictures of a run, written as text.
 */
#include "sim_svg.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "sim_report.h"
#include "sim_world.h"

namespace {

constexpr size_t kMaxPoints = 1000; /* per series; reports are thinned */
constexpr int64_t kGapNs = 500 * VD_NS_PER_MS; /* no reports: compass closed */
const char* const kLevelColours[4] = {"#f6d5d8", "#fde3c4", "#fbf3b8",
                                      "#d5efd5"};
const char* const kReportedColour = "#1f5fbf";
const char* const kTruthColour = "#202020";

struct Panel {
  double m_x, m_y, m_w, m_h; /* pixels */
  double m_t0, m_t1;         /* seconds */
  double m_lo, m_hi;         /* value range */
  double X(double t) const { return m_x + (t - m_t0) / (m_t1 - m_t0) * m_w; }
  double Y(double v) const { return m_y + (m_hi - v) / (m_hi - m_lo) * m_h; }
};

/* A polyline that breaks where the value wraps (heading) or time jumps. */
std::string Path(const Panel& p, const std::vector<double>& t,
                 const std::vector<double>& v, double wrap) {
  std::string d;
  for (size_t i = 0; i < t.size(); i++) {
    bool move = i == 0 || t[i] - t[i - 1] > (double)kGapNs / 1e9 ||
                (wrap > 0 && fabs(v[i] - v[i - 1]) > wrap / 2);
    d += SimFormat("%s%.1f %.1f ", move ? "M" : "L", p.X(t[i]), p.Y(v[i]));
  }
  return d;
}

std::string AnglePanel(const SimResult& r, const Panel& p, const char* title,
                       int which, double step) {
  std::string s;
  /* accuracy shading */
  const auto& rep = r.m_reports;
  size_t i = 0;
  while (i < rep.size()) {
    size_t j = i;
    while (j + 1 < rep.size() && rep[j + 1].m_level == rep[i].m_level &&
           rep[j + 1].m_timeNs - rep[j].m_timeNs <= kGapNs)
      j++;
    int64_t end =
        j + 1 < rep.size() && rep[j + 1].m_timeNs - rep[j].m_timeNs <= kGapNs
            ? rep[j + 1].m_timeNs
            : rep[j].m_timeNs;
    int level = std::min(3, std::max(0, rep[i].m_level));
    double x0 = p.X((double)rep[i].m_timeNs / 1e9), x1 = p.X((double)end / 1e9);
    s += SimFormat(
        "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='%s'/>\n", x0,
        p.m_y, std::max(0.5, x1 - x0), p.m_h, kLevelColours[level]);
    i = j + 1;
  }
  /* grid and labels */
  for (double v = p.m_lo; v <= p.m_hi + 1e-9; v += step) {
    s += SimFormat(
        "<line x1='%.1f' y1='%.1f' x2='%.1f' y2='%.1f' stroke='#c8c8c8' "
        "stroke-width='0.5'/>\n",
        p.m_x, p.Y(v), p.m_x + p.m_w, p.Y(v));
    s += SimFormat(
        "<text x='%.1f' y='%.1f' text-anchor='end' font-size='11'>%.0f"
        "</text>\n",
        p.m_x - 5, p.Y(v) + 4, v);
  }
  s += SimFormat(
      "<rect x='%.1f' y='%.1f' width='%.1f' height='%.1f' fill='none' "
      "stroke='#808080'/>\n",
      p.m_x, p.m_y, p.m_w, p.m_h);
  s += SimFormat(
      "<text x='%.1f' y='%.1f' font-size='13' font-weight='bold'>%s"
      "</text>\n",
      p.m_x + 6, p.m_y + 15, title);
  /* series: orientation reports only */
  std::vector<const SimReport*> ori;
  for (const SimReport& x : rep)
    if (x.m_flags & 0x0004) ori.push_back(&x);
  size_t thin = std::max<size_t>(1, ori.size() / kMaxPoints + 1);
  std::vector<double> t, truth, got;
  for (size_t k = 0; k < ori.size(); k += thin) {
    const SimReport& x = *ori[k];
    t.push_back((double)x.m_timeNs / 1e9);
    double tv = which == 0   ? x.m_trueYawDeg
                : which == 1 ? x.m_truePitchDeg
                             : x.m_trueRollDeg;
    double gv = which == 0   ? x.m_yawDeg
                : which == 1 ? x.m_pitchDeg
                             : x.m_rollDeg;
    truth.push_back(tv);
    got.push_back(gv);
  }
  double wrap = which == 0 ? 360.0 : which == 1 ? 360.0 : 0.0;
  s += "<path fill='none' stroke='" + std::string(kTruthColour) +
       "' stroke-width='1.2' d='" + Path(p, t, truth, wrap) + "'/>\n";
  s += "<path fill='none' stroke='" + std::string(kReportedColour) +
       "' stroke-width='1.2' stroke-opacity='0.85' d='" +
       Path(p, t, got, wrap) + "'/>\n";
  return s;
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string SimAnglesSvg(const SimResult& r) {
  const double W = 1000, left = 60, right = 20, top = 64, ph = 190, gap = 34;
  const double H = top + 3 * ph + 2 * gap + 50;
  double t1 = std::max(1.0, (double)r.m_endNs / 1e9);
  std::string s = SimFormat(
      "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' "
      "viewBox='0 0 %.0f %.0f' font-family='sans-serif'>\n"
      "<rect width='100%%' height='100%%' fill='white'/>\n",
      W, H, W, H);
  s += SimFormat(
      "<text x='%.0f' y='22' font-size='16' font-weight='bold'>qxmd-sim "
      "%s: heading, pitch and roll as reported against the truth"
      "</text>\n",
      left, Escape(r.m_scenario).c_str());
  /* legend */
  double lx = left;
  s += SimFormat(
      "<line x1='%.0f' y1='42' x2='%.0f' y2='42' stroke='%s' "
      "stroke-width='2'/><text x='%.0f' y='46' font-size='12'>reported"
      "</text>\n",
      lx, lx + 24, kReportedColour, lx + 30);
  lx += 100;
  s += SimFormat(
      "<line x1='%.0f' y1='42' x2='%.0f' y2='42' stroke='%s' "
      "stroke-width='2'/><text x='%.0f' y='46' font-size='12'>truth"
      "</text>\n",
      lx, lx + 24, kTruthColour, lx + 30);
  lx += 90;
  for (int level = 0; level < 4; level++) {
    s += SimFormat(
        "<rect x='%.0f' y='34' width='18' height='14' fill='%s' "
        "stroke='#a0a0a0'/><text x='%.0f' y='46' font-size='12'>"
        "accuracy %d</text>\n",
        lx, kLevelColours[level], lx + 24, level);
    lx += 100;
  }
  s += SimFormat(
      "<text x='%.0f' y='46' font-size='12' fill='#606060'>(white: "
      "compass closed)</text>\n",
      lx);
  const char* titles[3] = {"heading [deg]", "pitch [deg]", "roll [deg]"};
  const double lo[3] = {0, -180, -90}, hi[3] = {360, 180, 90},
               step[3] = {90, 90, 45};
  for (int k = 0; k < 3; k++) {
    Panel p{left, top + k * (ph + gap), W - left - right, ph, 0, t1, lo[k],
            hi[k]};
    s += AnglePanel(r, p, titles[k], k, step[k]);
  }
  /* time axis */
  double axisY = top + 3 * ph + 2 * gap;
  double tick = t1 > 120 ? 30 : t1 > 40 ? 10 : 5;
  Panel p{left, 0, W - left - right, 0, 0, t1, 0, 1};
  for (double t = 0; t <= t1 + 1e-9; t += tick)
    s += SimFormat(
        "<text x='%.1f' y='%.0f' text-anchor='middle' font-size='11'>"
        "%.0f</text>\n",
        p.X(t), axisY + 16, t);
  s += SimFormat(
      "<text x='%.0f' y='%.0f' text-anchor='middle' font-size='12'>"
      "simulated time [s]</text>\n",
      left + (W - left - right) / 2, axisY + 36);
  s += "</svg>\n";
  return s;
}

std::string SimSamplesSvg(const SimResult& r) {
  const double size = 300, gap = 40, left = 30, top = 70;
  const double W = left * 2 + 3 * size + 2 * gap, H = top + size + 60;
  std::string s = SimFormat(
      "<svg xmlns='http://www.w3.org/2000/svg' width='%.0f' height='%.0f' "
      "viewBox='0 0 %.0f %.0f' font-family='sans-serif'>\n"
      "<rect width='100%%' height='100%%' fill='white'/>\n",
      W, H, W, H);
  s += SimFormat(
      "<text x='%.0f' y='22' font-size='16' font-weight='bold'>qxmd-sim "
      "%s: offset estimator samples and the fitted sphere</text>\n",
      left, Escape(r.m_scenario).c_str());
  s += SimFormat(
      "<text x='%.0f' y='42' font-size='12'>decomposition units, full "
      "scale; grey: samples admitted during the run, blue: the last "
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
    s += SimFormat(
        "<rect x='%.0f' y='%.0f' width='%.0f' height='%.0f' "
        "fill='#fafafa' stroke='#808080'/>\n",
        ox, oy, size, size);
    s += SimFormat(
        "<text x='%.0f' y='%.0f' font-size='13' font-weight='bold'>"
        "%s%s</text>\n",
        ox + 6, oy + 16, names[a], names[b]);
    s += SimFormat(
        "<text x='%.0f' y='%.0f' text-anchor='middle' font-size='11'>"
        "%s: %.0f .. %.0f</text>\n",
        ox + size / 2, oy + size + 16, names[a], ca - reach, ca + reach);
    s += SimFormat(
        "<text x='%.0f' y='%.0f' text-anchor='middle' font-size='11'>"
        "%s: %.0f .. %.0f</text>\n",
        ox + size / 2, oy + size + 32, names[b], cb - reach, cb + reach);
    for (const auto& v : r.m_allSamples)
      s += SimFormat("<circle cx='%.1f' cy='%.1f' r='1.6' fill='#b0b0b0'/>\n",
                  X(v[a]), Y(v[b]));
    for (const auto& v : r.m_lastSamples)
      s += SimFormat("<circle cx='%.1f' cy='%.1f' r='2.6' fill='%s'/>\n", X(v[a]),
                  Y(v[b]), kReportedColour);
    if (r.m_radius > 0)
      s += SimFormat(
          "<circle cx='%.1f' cy='%.1f' r='%.1f' fill='none' "
          "stroke='#d02020' stroke-width='1.5'/>\n",
          X(ca), Y(cb), r.m_radius * scale);
    s += SimFormat(
        "<path d='M%.1f %.1f h10 m-5 -5 v10' stroke='#d02020' "
        "stroke-width='1.5' transform='translate(-5 0)'/>\n",
        X(ca), Y(cb));
    double tx = X(r.m_finalTrueUnits[a]), ty = Y(r.m_finalTrueUnits[b]);
    s += SimFormat(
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
  if (!SimWriteFile(angles, SimAnglesSvg(r), error)) return false;
  if (!SimWriteFile(samples, SimSamplesSvg(r), error)) return false;
  *written = angles + "\n" + samples + "\n";
  return true;
}
