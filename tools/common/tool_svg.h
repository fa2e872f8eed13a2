/*
 * SVG building blocks of the host tools' pictures: a panel that maps a data
 * range onto a pixel box (linear or log10, values clipped to the box), round
 * tick steps, and the elements the pictures are made of. Coordinates are in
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

#endif /* QXMD_TOOL_SVG_H */
