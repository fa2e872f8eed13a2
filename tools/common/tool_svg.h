/*
 * SVG building blocks of the host tools' pictures: a panel that maps a data
 * range onto a pixel box (linear or log10, values clipped to the box), round
 * tick steps and their labels (time in s, min or h by span, angles at
 * multiples of 90 degrees), series drawn per pixel column, marks where a
 * series leaves its panel, points beyond the scale drawn on the edge, and
 * labels placed in lanes so that none overlaps another. Coordinates are in
 * pixels with y growing downwards; every text given is XML-escaped here.
 */
#ifndef QXMD_TOOL_SVG_H
#define QXMD_TOOL_SVG_H

#include <string>
#include <vector>

/* A data range [xmin, xmax] x [ymin, ymax] drawn in the box at (x, y) of
   w x h pixels. With logY the y axis is log10 (ymin, ymax > 0). */
struct ToolPanel {
  double x = 0, y = 0, w = 0, h = 0; /* box [px] */
  double xmin = 0, xmax = 1, ymin = 0, ymax = 1;
  bool logY = false;
  /* Pixel column of a value (not clipped). */
  double X(double v) const { return x + (v - xmin) / (xmax - xmin) * w; }
  /* Pixel row of a value, clipped to the box. */
  double Y(double v) const;
};

/* A step of 1, 2 or 5 x 10^k that gives about n ticks over span (> 0;
   otherwise 1). */
double ToolTickStep(double span, int n);

/* The multiples of step within [lo, hi] (both ends included within a
   millionth of a step), with -0 turned into 0. */
std::vector<double> ToolTicks(double lo, double hi, double step);

/* "<svg ...>" for a picture of w x h pixels with a white background;
   attributes (for example "font-family='sans-serif'") go into the svg
   element after width and height. */
std::string ToolSvgOpen(int w, int h, const std::string& attributes);

/* A tick label of v on a scale of the given step: as many decimals as the
   step needs, never "-0". */
std::string ToolTickLabel(double v, double step);

/* The step [degree] of an angle axis: 90, or 180 where ticks 90 degrees
   apart would be closer than minPx on an axis of px pixels over span. */
double ToolAngleStep(double span, double px, double minPx);

/* A time axis over [t0, t1] seconds: the unit by the span (seconds up to
   10 minutes, minutes up to 3 hours, hours beyond), a round step in that
   unit that gives at most n ticks, and the ticks. */
struct ToolTimeAxis {
  double unit = 1;           /* seconds per unit */
  const char* name = "s";    /* "s", "min" or "h" */
  double step = 1;           /* between ticks [s] */
  std::vector<double> ticks; /* [s] */
  /* The label of a tick at t [s], in the unit. */
  std::string Label(double t) const;
};
ToolTimeAxis ToolTimeAxisOf(double t0, double t1, int n);

/* Estimated width [px] of a text in a sans-serif font of size px (0.6 of
   the size per character, an XML entity or a UTF-8 sequence one
   character): wide enough for digits and lower-case letters. */
double ToolTextWidth(const std::string& text, double size);

/* Places labels left to right into at most lanes rows: label i spans
   [x[i], x[i] + w[i]] and goes into the first lane where it keeps gap
   pixels from the label before it. The lane of each label, -1 where no
   lane had room. */
std::vector<int> ToolPlaceLabels(const std::vector<double>& x,
                                 const std::vector<double>& w, int lanes,
                                 double gap);

/* The value below which a fraction q of the values lie (nearest rank),
   0 for no values. */
double ToolQuantile(std::vector<double> values, double q);

/* A series as its minimum and maximum per pixel column, so that short
   spikes stay visible however many points there are; x ascending. The
   line breaks where neighbouring points are more than gap apart in x and
   at a NaN y (no value). With a period (an angle that wraps, 360 for the
   heading) the values are followed across the wrap: the line breaks
   there, and a column in which they go more than half the period round
   is a bar over the panel's height. Values beyond the panel are drawn on
   its edge (see ToolClipMarks). */
std::string ToolEnvelope(const ToolPanel& p, const std::vector<double>& x,
                         const std::vector<double>& y, const char* colour,
                         double gap, double period = 0);

/* Small triangles on the panel's top or bottom edge, pointing out, at each
   column of 6 pixels where the series goes beyond the panel's
   range: the values there are drawn on the edge and are larger (or
   smaller). *count gets the number of points beyond when not null. */
std::string ToolClipMarks(const ToolPanel& p, const std::vector<double>& x,
                          const std::vector<double>& y, const char* colour,
                          size_t* count);

/* A point beyond a panel's range, drawn where the line from the panel's
   centre towards it meets the frame, as an open triangle pointing
   outwards (px, py: the point in pixels, not clipped). */
std::string ToolOutlierMark(const ToolPanel& p, double px, double py,
                            const char* colour);

/* The legend entry of ToolClipMarks and ToolOutlierMark: the mark at
   (x, y) and the text after it. */
std::string ToolClipLegend(double x, double y, const char* colour,
                           const std::string& text, double size);

#endif /* QXMD_TOOL_SVG_H */
