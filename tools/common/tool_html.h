/*
 * The host tools' interactive reports: one self-contained HTML file with
 * the data embedded (a JSON block whose series are little-endian typed
 * arrays in base64) and a small script of the page's own that draws them on
 * canvases. Nothing is loaded from elsewhere: no scripts, fonts, pictures
 * or style sheets beyond the file.
 *
 * The page shows time panels stacked over one x axis (time or rows) that
 * zoom (mouse wheel, the buttons) and pan (drag) together; each series is
 * drawn as its minimum and maximum per pixel column, from a pyramid of
 * block minima and maxima built at load, so that a view of a million
 * entries draws about as fast as one of a thousand. Hovering shows every
 * series' value at that x, the events there and the last note at or before
 * it. Beside the panels, the samples in three projections with one scale;
 * samples whose x lies in the zoomed span are highlighted.
 *
 * URL fragments: "#x=A,B" opens the view on [A, B]; "hover=X" shows the
 * values at X; "selftest" zooms and pans through the page's own handlers
 * and writes what it saw into the element "selftest" (for the browser
 * test), joined by '&' ("#x=40,120&hover=90").
 */
#ifndef QXMD_TOOL_HTML_H
#define QXMD_TOOL_HTML_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <vector>

/* A stored series value that means "no value here". */
constexpr int16_t TOOL_HTML_MISSING = INT16_MIN;

/* The stored value of v at scale (v / scale rounded, clipped to the
   int16 range above TOOL_HTML_MISSING). */
int16_t ToolHtmlValue(double v, double scale);

struct ToolHtmlSeries {
  std::string name, unit, colour;
  int panel = 0;               /* index into ToolHtmlReport::panels */
  double scale = 1;            /* value = stored value x scale */
  double wrap = 0;             /* period of an angle that wraps (360), 0 none */
  std::vector<int16_t> values; /* one per entry of the track */
  /* Instead of values, for a range int16 does not hold (an error from
     0.01 to 1000): one float per entry, NaN for none. */
  std::vector<float> floats;
};

/* A series without its values: shown in panel, value = stored x scale,
   wrapping with period wrap (0: none). */
ToolHtmlSeries ToolHtmlSeriesOf(const char* name, const char* unit,
                                const char* colour, int panel, double scale,
                                double wrap);

/* Entries along x with their series. */
struct ToolHtmlTrack {
  std::string item;        /* what an entry is, for the hover ("row") */
  std::vector<double> x;   /* not decreasing */
  std::vector<int32_t> id; /* the entry's number shown on hover */
  double gap = 0; /* a step in x wider than this breaks the lines; 0 never */
  long block = 1; /* ToolHtmlThinTrack: rows per pair of entries */
  std::vector<ToolHtmlSeries> series;
};

struct ToolHtmlPanel {
  std::string title;
  double weight = 1;  /* share of the panels' height */
  bool fixed = false; /* [ymin, ymax]; else the visible values' range, */
  double ymin = -1e9, ymax = 1e9; /* kept within these bounds */
  double minSpan = 0;             /* auto range: at least this wide */
  bool zero = false;              /* auto range: takes in 0 */
  bool log = false;               /* log10 axis (values > 0) */
  double tick = 0;                /* tick step, 0: round steps */
  bool events = false;            /* the lanes of the events, no series */
};

/* A panel on a fixed range [lo, hi] with ticks every tick (0: round
   steps) and a share weight of the height. */
ToolHtmlPanel ToolHtmlFixedPanel(const char* title, double lo, double hi,
                                 double tick, double weight);
/* A panel on a log10 range [lo, hi] (both > 0). */
ToolHtmlPanel ToolHtmlLogPanel(const char* title, double lo, double hi);
/* The lanes of the events. */
ToolHtmlPanel ToolHtmlEventPanel(const char* title);

struct ToolHtmlEventKind {
  std::string name, colour;
};
struct ToolHtmlEvent {
  double x;
  int kind;
};

/* A text shown on hover from its x until the next note's. */
struct ToolHtmlNote {
  double x;
  std::string text;
};

struct ToolHtmlPoint {
  double x; /* where along the x axis it was taken; NaN unknown */
  float p[3];
};
struct ToolHtmlMarkSet {
  std::string name, colour;
  std::vector<std::array<float, 3>> points;
};

struct ToolHtmlReport {
  std::string title;
  std::vector<std::string> summary; /* lines under the title */
  std::vector<std::string> credit;  /* plain text at the foot */
  bool seconds = true;        /* x in seconds (ticks in s, min or h by span) */
  std::string xLabel = "row"; /* the x axis without seconds */
  std::vector<ToolHtmlPanel> panels;
  std::vector<ToolHtmlTrack> tracks;
  std::vector<ToolHtmlEventKind> eventKinds;
  std::vector<ToolHtmlEvent> events;
  std::string notesTitle;   /* heading of the hovered note */
  std::string notesMissing; /* shown when there are no notes */
  std::vector<ToolHtmlNote> notes;
  std::string samplesTitle, samplesUnit;
  std::vector<ToolHtmlPoint> samples;
  std::vector<ToolHtmlMarkSet> sampleMarks;
  float circle[3] = {0, 0, 0};
  float radius = 0; /* 0: no circle */
};

/* At most maxEntries entries: beyond that, blocks of consecutive entries
   become two, each series' minimum at the block's first x and its maximum
   at its middle (the id the block's first), so that the drawing keeps
   every peak. t->block says how many entries a pair stands for. */
void ToolHtmlThinTrack(ToolHtmlTrack* t, size_t maxEntries);

/* Standard base64 of n bytes. */
std::string ToolBase64(const void* data, size_t n);

/* The whole page. */
std::string ToolHtmlPage(const ToolHtmlReport& report);

#endif /* QXMD_TOOL_HTML_H */
