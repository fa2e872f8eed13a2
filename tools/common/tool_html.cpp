/*
 * The host tools' HTML reports: the data as JSON with base64 typed arrays,
 * the page around them.
 */
#include "tools/common/tool_html.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "tools/common/tool_html_script.h"
#include "tools/common/tool_text.h"

namespace {

/* Little-endian bytes of the values, whatever the host's order. */
template <typename T, typename Bits>
std::string LittleEndian(const std::vector<T>& values) {
  // One buffer sized for the whole result: each value adds sizeof(Bits) bytes, so 1000 int16
  // values take 2000.
  std::string bytes;
  bytes.reserve(values.size() * sizeof(Bits));
  for (const T& v : values) {
    // Bits must be an unsigned type as wide as T, since memcpy fills all of it from v. Copying the
    // bits keeps a float's NaN payload and a negative integer's two's complement pattern, where a
    // cast of a float would convert its value.
    Bits bits;
    memcpy(&bits, &v, sizeof bits);
    // The lowest byte goes out first because the shift works on the value, not on its layout in
    // memory. An int16 of -2 is 0xFFFE and gives FE, then FF.
    for (size_t i = 0; i < sizeof bits; ++i)
      bytes.push_back((char)(uint8_t)(bits >> (8 * i)));
  }
  return bytes;
}

// Returns the base64 text already wrapped as a JSON string, so callers append it straight after a
// key's colon. An empty array becomes an empty string, which the script's f64 turns into an empty
// array again.
std::string Base64Of(const std::string& bytes) {
  return ToolJsonString(ToolBase64(bytes.data(), bytes.size()));
}
// The script reads these back with Int16Array: series values, where INT16_MIN marks a missing one,
// and event kinds.
std::string Int16s(const std::vector<int16_t>& v) {
  return Base64Of(LittleEndian<int16_t, uint16_t>(v));
}
// Used for a track's x steps and ids; the script's Int32Array must see the same width, so both
// sides have to change together.
std::string Int32s(const std::vector<int32_t>& v) {
  return Base64Of(LittleEndian<int32_t, uint32_t>(v));
}
// Floats travel as bits, so the NaN that marks a missing entry survives; written through Num it
// would turn into 0.
std::string Float32s(const std::vector<float>& v) {
  return Base64Of(LittleEndian<float, uint32_t>(v));
}
// Used for the x of events, notes and samples. These keep full double precision and their NaNs,
// unlike a track's x, which TrackJson rounds to a step.
std::string Float64s(const std::vector<double>& v) {
  return Base64Of(LittleEndian<double, uint64_t>(v));
}

/* A number for JSON (which has no infinities or NaN). */
std::string Num(double v) {
  // JSON.parse would fail on "nan" or "inf" and the page would then draw nothing, so such a value
  // is written as 0.
  if (!std::isfinite(v)) return "0";
  return ToolFormat("%.10g", v);
}
// Gives the bare JSON words. The result is a plain C string, so a caller joining it to a literal
// with + needs a std::string on one side.
const char* Bool(bool b) { return b ? "true" : "false"; }

// The keys are the property names the script reads from D.panels, such as p.ymin and p.minSpan, so
// a renamed key has to be renamed there too. The arguments must stay in the order of the format,
// as both texts and numbers pass through the same %s.
std::string PanelJson(const ToolHtmlPanel& p) {
  return ToolFormat(
      "{\"title\":%s,\"weight\":%s,\"fixed\":%s,\"ymin\":%s,\"ymax\":%s,"
      "\"minSpan\":%s,\"zero\":%s,\"log\":%s,\"tick\":%s,\"events\":%s}",
      ToolJsonString(p.title).c_str(), Num(p.weight).c_str(), Bool(p.fixed),
      Num(p.ymin).c_str(), Num(p.ymax).c_str(), Num(p.minSpan).c_str(),
      Bool(p.zero), Bool(p.log), Num(p.tick).c_str(), Bool(p.events));
}

// The format stops right after the "v" key and the array is joined on behind it. With floats
// present, v is written as an empty string and the data goes under "f"; the script picks the float
// path when s.f is there and otherwise multiplies v by scale. Floats win if both vectors are
// filled, and they are not scaled.
std::string SeriesJson(const ToolHtmlSeries& s) {
  return ToolFormat(
             "{\"name\":%s,\"unit\":%s,\"colour\":%s,\"panel\":%d,"
             "\"scale\":%s,\"wrap\":%s,\"v\":",
             ToolJsonString(s.name).c_str(), ToolJsonString(s.unit).c_str(),
             ToolJsonString(s.colour).c_str(), s.panel, Num(s.scale).c_str(),
             Num(s.wrap).c_str()) +
         (s.floats.empty() ? Int16s(s.values) + "}"
                           : "\"\",\"f\":" + Float32s(s.floats) + "}");
}

/* x as whole multiples of a step from the first value: milliseconds for
   seconds, whole numbers otherwise, coarser only where int32 would not
   hold the span. */
std::string TrackJson(const ToolHtmlTrack& t, bool seconds) {
  // An empty track gets x0 = 0 and span = 0, so front() and back() are not called on an empty
  // vector. The span is last minus first, which is the full range only because x does not
  // decrease.
  const double x0 = t.x.empty() ? 0 : t.x.front();
  const double span = t.x.empty() ? 0 : t.x.back() - x0;
  // The limit of 2e9 lies just below the int32 maximum of 2147483647. A span of 3,000,000 seconds
  // would need 3e9 steps of 0.001, so the step grows once to 0.01 and the largest stored number is
  // 3e8.
  double step = seconds ? 0.001 : 1;
  while (span / step > 2e9) step *= 10;
  std::vector<int32_t> xi;
  xi.reserve(t.x.size());
  // Rounds to the nearest step, so entries less than a step apart may land on the same x but never
  // swap order. The script rebuilds each x as x0 + xi * xScale, which is why x0 and the step are
  // written beside the array.
  for (double x : t.x) xi.push_back((int32_t)llround((x - x0) / step));
  std::string s = ToolFormat(
      "{\"item\":%s,\"x0\":%s,\"xScale\":%s,\"gap\":%s,\"block\":%ld,\"x\":",
      ToolJsonString(t.item).c_str(), Num(x0).c_str(), Num(step).c_str(),
      Num(t.gap).c_str(), t.block);
  // The arrays for x, id and each series are matched by index in the script, so all of them need
  // one value per entry.
  s += Int32s(xi) + ",\"id\":" + Int32s(t.id) + ",\"series\":[";
  // The comma goes before every item but the first, which also leaves an empty list valid.
  for (size_t i = 0; i < t.series.size(); ++i)
    s += (i ? "," : "") + SeriesJson(t.series[i]);
  return s + "]}";
}

// Joins the items into a JSON array, with each turning one item into complete JSON text as a
// std::string. No items give "[]", which the script can map over without a special case.
template <typename T, typename F>
std::string JsonList(const std::vector<T>& items, F each) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i)
    s += (i ? "," : "") + each(items[i]);
  return s + "]";
}

// Begins with a comma because DataJson appends it behind the tracks inside the same object; it
// could not stand first there.
std::string EventsAndNotesJson(const ToolHtmlReport& r) {
  // Sorts indices, not the events themselves, as the report is const. The order matters to the
  // script: it finds the events of a view by binary search on x and would miss some in an unsorted
  // array.
  std::vector<size_t> order(r.events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The stable sort keeps events with the same x in the order the report lists them.
  std::stable_sort(order.begin(), order.end(), [&r](size_t a, size_t b) {
    return r.events[a].x < r.events[b].x;
  });
  // Two parallel arrays filled in the same sorted order, so entry i of both describes one event.
  std::vector<double> ex;
  std::vector<int16_t> ek;
  for (size_t i : order) {
    ex.push_back(r.events[i].x);
    // The kind is an index into r.eventKinds. The script uses it unchecked to count events and
    // look up colours, so it must be in range, and it has to fit int16.
    ek.push_back((int16_t)r.events[i].kind);
  }
  std::string s = ",\"eventKinds\":" +
                  JsonList(r.eventKinds, [](const ToolHtmlEventKind& k) {
                    return "{\"name\":" + ToolJsonString(k.name) +
                           ",\"colour\":" + ToolJsonString(k.colour) + "}";
                  });
  s += ",\"events\":{\"x\":" + Float64s(ex) + ",\"k\":" + Int16s(ek) + "}";
  // Notes keep the caller's order, unlike the events. The script looks for the last note at or
  // before the pointer by binary search, so the report must list them by rising x.
  std::vector<double> nx;
  for (const ToolHtmlNote& n : r.notes) nx.push_back(n.x);
  s += ",\"notes\":{\"x\":" + Float64s(nx) + ",\"t\":" +
       JsonList(r.notes,
                [](const ToolHtmlNote& n) { return ToolJsonString(n.text); }) +
       "}";
  // Both texts go out even when there are no notes: the script shows notesMissing in that case and
  // notesTitle otherwise.
  return s + ",\"notesTitle\":" + ToolJsonString(r.notesTitle) +
         ",\"notesMissing\":" + ToolJsonString(r.notesMissing);
}

// Reads exactly three floats from p, so the pointer must lead to at least that many.
std::string Triple(const float p[3]) {
  return "[" + Num(p[0]) + "," + Num(p[1]) + "," + Num(p[2]) + "]";
}

// Like EventsAndNotesJson it starts with a comma and continues the object DataJson opened.
std::string SamplesJson(const ToolHtmlReport& r) {
  std::vector<double> x;
  std::vector<float> p;
  // Splits the points into one x per sample and a flat list of coordinates, three per sample. The
  // script finds coordinate a of sample i at 3 * i + a, so sample 2 has its y at index 7.
  for (const ToolHtmlPoint& q : r.samples) {
    x.push_back(q.x);
    p.insert(p.end(), q.p, q.p + 3);
  }
  // An unknown x stays NaN here because it goes out as binary. The script tests the first sample's
  // x: if it is NaN, all samples count as untimed and are highlighted; if not, it searches x as a
  // rising list.
  std::string s = ",\"samplesUnit\":" + ToolJsonString(r.samplesUnit) +
                  ",\"samples\":{\"x\":" + Float64s(x) +
                  ",\"p\":" + Float32s(p) + "}";
  // Marks are few and written as readable number triples instead of base64, so the script can loop
  // over m.points directly.
  s += ",\"sampleMarks\":" +
       JsonList(r.sampleMarks, [](const ToolHtmlMarkSet& m) {
         return "{\"name\":" + ToolJsonString(m.name) +
                ",\"colour\":" + ToolJsonString(m.colour) + ",\"points\":" +
                JsonList(m.points,
                         [](const std::array<float, 3>& q) {
                           return Triple(q.data());
                         }) +
                "}";
       });
  // A radius of 0 tells the script to draw no circle and to centre the views on the samples'
  // medians instead of on the circle.
  return s + ",\"circle\":" + Triple(r.circle) + ",\"radius\":" + Num(r.radius);
}

// Builds the single object the script parses into D. The order of the parts matters only for the
// commas: this function opens the object and closes the tracks list, then the two helpers add
// their keys, each with a leading comma, before the final brace.
std::string DataJson(const ToolHtmlReport& r) {
  std::string s = "{\"seconds\":" + std::string(Bool(r.seconds)) +
                  ",\"xLabel\":" + ToolJsonString(r.xLabel) +
                  ",\"panels\":" + JsonList(r.panels, PanelJson) +
                  ",\"tracks\":[";
  // Written as a loop instead of through JsonList because TrackJson also needs r.seconds to choose
  // its step.
  for (size_t i = 0; i < r.tracks.size(); ++i)
    s += (i ? "," : "") + TrackJson(r.tracks[i], r.seconds);
  return s + "]" + EventsAndNotesJson(r) + SamplesJson(r) + "}";
}

/* The page's text parts; every text from the report XML-escaped. */
std::string Paragraphs(const std::vector<std::string>& lines) {
  // One paragraph per line of text. The tags are added after the escaping, so markup inside a line
  // shows up as text; an empty list gives no output.
  std::string s;
  for (const std::string& l : lines) s += "<p>" + ToolXmlEscape(l) + "</p>\n";
  return s;
}

// The script attaches its click handlers to b-reset, b-in and b-out and writes the shown span into
// range, so these ids must stay as they are. A missing button would stop the script at the handler
// assignment.
const char kControls[] =
    "<div id=\"controls\"><button id=\"b-reset\">Whole run</button>"
    "<button id=\"b-in\">Zoom in</button><button id=\"b-out\">Zoom "
    "out</button><span id=\"range\"></span><span class=\"hint\">wheel: zoom "
    "&#183; drag: pan &#183; double-click: whole run</span></div>\n";

/* The minimum and maximum of in[b, e) onto *out (NaN: none). */
void ThinFloats(const std::vector<float>& in, size_t b, size_t e,
                std::vector<float>* out) {
  // NaN stands for "nothing seen yet", so the first number in the block sets both ends. The
  // entries {3, NaN, 1} give 1 and 3.
  float lo = NAN, hi = NAN;
  for (size_t j = b; j < e; ++j) {
    // Skipped up front because every comparison with NaN is false, which would make the result of
    // min and max depend on the order of the entries.
    if (std::isnan(in[j])) continue;
    lo = std::isnan(lo) ? in[j] : std::min(lo, in[j]);
    hi = std::isnan(hi) ? in[j] : std::max(hi, in[j]);
  }
  // Pushes two values whatever the block holds, so the series stays in step with the two x entries
  // per block. A block of only NaN gives NaN twice, which the script draws as a break in the line.
  out->push_back(lo);
  out->push_back(hi);
}

}  // namespace

// Stores a value as a count of scale units: 12.34 at scale 0.01 becomes 1234, which the script
// multiplies back. The scale given here must be the one stored in the series, and not zero.
int16_t ToolHtmlValue(double v, double scale) {
  if (!std::isfinite(v)) return TOOL_HTML_MISSING;
  // Rounds in the current rounding mode, by default to the nearest whole number with ties to even.
  const double q = nearbyint(v / scale);
  // The lower limit is -32767, not -32768, so a very low value is clipped and cannot turn into
  // TOOL_HTML_MISSING. At scale 0.01 a value of 400 would need 40000 and is stored as 32767, shown
  // as 327.67.
  return (int16_t)std::max(-32767.0, std::min(32767.0, q));
}

// Cuts the track into blocks of k entries and writes each as a pair, minimum first. Every x, id
// and series gets two entries per block, so the arrays stay equally long; each series must come in
// with one value per x.
void ToolHtmlThinTrack(ToolHtmlTrack* t, size_t maxEntries) {
  const size_t n = t->x.size();
  // A limit below 2 leaves the track as it is, since maxEntries / 2 would be zero and is divided
  // by in the next line.
  if (n <= maxEntries || maxEntries < 2) return;
  // The block length is n divided by the number of pairs, rounded up so that the limit holds. With
  // n = 11 and maxEntries = 4 there are 2 pairs and k = (11 + 2 - 1) / 2 = 6, giving blocks of 6
  // and 5 and 4 entries. Rounding down to 5 would give a third block and 6 entries.
  const size_t k = (n + maxEntries / 2 - 1) / (maxEntries / 2);
  // The result is collected in a separate track because the loops below still read the old entries
  // through t; it replaces *t only at the end.
  ToolHtmlTrack out;
  out.item = t->item;
  out.gap = t->gap;
  // Copies each series' description without its data. A field added to ToolHtmlSeries has to be
  // copied here as well, or thinned tracks would fall back to its default.
  for (const ToolHtmlSeries& s : t->series) {
    out.series.emplace_back();
    ToolHtmlSeries& head = out.series.back();
    head.name = s.name;
    head.unit = s.unit;
    head.colour = s.colour;
    head.panel = s.panel;
    head.scale = s.scale;
    head.wrap = s.wrap;
  }
  for (size_t b = 0; b < n; b += k) {
    // The last block may be shorter than k, so its end is cut off at n.
    const size_t e = std::min(n, b + k);
    // The second x is the one in the middle of the block, which keeps x from decreasing. For b = 0
    // and e = 5 the pair sits at entries 0 and 2; a last block of one entry puts both at the same
    // x.
    out.x.push_back(t->x[b]);
    out.x.push_back(t->x[b + (e - b) / 2]);
    // Both halves carry the id of the block's first entry. The script tells them apart by
    // position: an even index is labelled minima and an odd one maxima, so the order of the pair
    // must not change.
    out.id.push_back(t->id[b]);
    out.id.push_back(t->id[b]);
    for (size_t i = 0; i < t->series.size(); ++i) {
      // The same choice as in SeriesJson: a series with floats is thinned from them, and its
      // values are left alone.
      if (!t->series[i].floats.empty()) {
        ThinFloats(t->series[i].floats, b, e, &out.series[i].floats);
        continue;
      }
      // The integer version of ThinFloats, with the missing marker in the role of NaN. A block
      // without any value stores the marker twice.
      int16_t lo = TOOL_HTML_MISSING, hi = TOOL_HTML_MISSING;
      for (size_t j = b; j < e; ++j) {
        const int16_t v = t->series[i].values[j];
        // The marker is the smallest int16, so without this skip one missing entry would become
        // the minimum of its whole block.
        if (v == TOOL_HTML_MISSING) continue;
        lo = lo == TOOL_HTML_MISSING ? v : std::min(lo, v);
        hi = hi == TOOL_HTML_MISSING ? v : std::max(hi, v);
      }
      out.series[i].values.push_back(lo);
      out.series[i].values.push_back(hi);
    }
  }
  // For a track not thinned before, block is 1 and this is simply k. The hover text shows it as
  // the number of rows in the block once it is above 1.
  out.block = (long)k * t->block;
  *t = out;
}

std::string ToolBase64(const void* data, size_t n) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string s;
  // Every started group of three bytes takes four characters: n = 4 gives (4 + 2) / 3 * 4 = 8.
  s.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    // Packs up to three bytes into 24 bits, first byte on top, with zeros for bytes past the end.
    // The casts to uint32_t keep the shifts in unsigned arithmetic.
    const uint32_t v = (uint32_t)p[i] << 16 |
                       (i + 1 < n ? (uint32_t)p[i + 1] << 8 : 0) |
                       (i + 2 < n ? (uint32_t)p[i + 2] : 0);
    // Cuts the 24 bits into four groups of six. The single byte 0x4D gives 19 and 16, that is
    // "TQ", and then "==" because no second or third byte exists.
    s += kDigits[(v >> 18) & 63];
    s += kDigits[(v >> 12) & 63];
    s += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
    s += i + 2 < n ? kDigits[v & 63] : '=';
  }
  return s;
}

// Joins the page from fixed markup, the escaped texts, the style and script constants and the JSON
// of DataJson. The element ids written here, such as time, samples, info and selftest, are looked
// up by the script, and most of its lookups have no check for a missing element.
std::string ToolHtmlPage(const ToolHtmlReport& r) {
  // Escaped once and used twice, in the title element and in the heading.
  const std::string title = ToolXmlEscape(r.title);
  std::string s =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<title>" +
      title + "</title>\n<style>" + kToolHtmlStyle + "</style>\n</head>\n";
  // The canvases are left without a size, as the script's layout sets it from the window. The
  // hidden selftest element also receives the message of a script error, which makes it visible.
  s += "<body>\n<header>\n<h1>" + title + "</h1>\n" + Paragraphs(r.summary) +
       "</header>\n<div id=\"main\">\n<div id=\"left\">\n" + kControls +
       "<canvas id=\"time\"></canvas>\n</div>\n<div id=\"side\">\n<h2>" +
       ToolXmlEscape(r.samplesTitle) +
       "</h2>\n<canvas id=\"samples\"></canvas>\n<div "
       "id=\"samples-note\"></div>\n<h2>At the pointer</h2>\n<div "
       "id=\"info\"></div>\n</div>\n</div>\n<footer>\n" +
       Paragraphs(r.credit) +
       "<p>This page is self-contained: it loads nothing from elsewhere, and "
       "its drawing is its own small script.</p>\n</footer>\n<pre "
       "id=\"selftest\" hidden></pre>\n";
  // The data block has to come before the script, and both after the body's elements: the script
  // runs as soon as it is read and fetches qxmd-data and the canvases at once. The browser does
  // not execute the JSON block because of its type.
  s += "<script type=\"application/json\" id=\"qxmd-data\">" + DataJson(r) +
       "</script>\n<script>" + kToolHtmlScript +
       "</script>\n</body>\n</html>\n";
  return s;
}

// Setting fixed makes the script use lo and hi as they are, whatever the data; values outside are
// drawn at the edge with a red mark. It needs lo < hi, as the script divides by the difference.
ToolHtmlPanel ToolHtmlFixedPanel(const char* title, double lo, double hi,
                                 double tick, double weight) {
  ToolHtmlPanel p;
  p.title = title;
  p.fixed = true;
  p.ymin = lo;
  p.ymax = hi;
  p.tick = tick;
  p.weight = weight;
  return p;
}

// Without fixed, lo and hi only bound a range that follows the visible values in whole decades.
// With bounds 0.01 and 1000 and values from 0.3 to 45 in view, the axis runs from 0.1 to 100.
ToolHtmlPanel ToolHtmlLogPanel(const char* title, double lo, double hi) {
  ToolHtmlPanel p;
  p.title = title;
  p.log = true;
  p.ymin = lo;
  p.ymax = hi;
  return p;
}

// The script gives such a panel 14 pixels per kind of event that occurs and ignores its weight and
// y range, so these keep their defaults.
ToolHtmlPanel ToolHtmlEventPanel(const char* title) {
  ToolHtmlPanel p;
  p.title = title;
  p.events = true;
  return p;
}

// The caller then fills either values or floats, one per entry of the track. The panel number must
// be a valid index into the report's panels, because the script uses it to pick the drawing box
// without a check. The three texts must not be null, as each is assigned to a std::string.
ToolHtmlSeries ToolHtmlSeriesOf(const char* name, const char* unit,
                                const char* colour, int panel, double scale,
                                double wrap) {
  ToolHtmlSeries s;
  s.name = name;
  s.unit = unit;
  s.colour = colour;
  s.panel = panel;
  s.scale = scale;
  s.wrap = wrap;
  return s;
}
