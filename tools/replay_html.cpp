/*
 * qxmd-replay --html: the interactive page of a run.
 */
#include "tools/replay_html.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_pipeline.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_html.h"
#include "tools/common/tool_text.h"
#include "tools/replay_codes.h"
#include "tools/replay_explain.h"

namespace {

// Collects a run row by row and turns it into one page at the end. Attach() comes first; then each
// row takes BeginRow(), the pipeline steps, in which OnReport() may add notes, and AddRow(), which
// finds new samples and accepted offsets by comparing the record with the previous row. Page()
// only reads what was stored: it gives every row an x, builds the panels, series, events and notes
// on that axis, and thins what is too long to draw. Write() passes the finished text to the file
// helper.
constexpr size_t kMaxNotes = 200000;   /* estimator runs and changes */
constexpr size_t kMaxEvents = 200000;  /* rows with a non-zero result */
constexpr size_t kMaxSamples = 100000; /* admitted samples drawn */
constexpr size_t kMaxCentres = 4000;   /* accepted offsets drawn */
// Lines left out as settings or column names do not count towards this limit.
constexpr size_t kMaxCommentLines = 6;
// Steps of the 16-bit values in a stored row. The same constants pack a value and scale it for
// display, so 48.3 µT is kept as 483, and a raw angle of 5760 stands for 90 degrees.
constexpr double kTenthUt = 0.1, kDeg64 = 1.0 / 64.0, kCentiDeg = 0.01;

// Turns decomposition units into µT: 800 units are 48 µT.
double Ut(double units) { return units * REPLAY_UT_PER_UNIT; }

/* What the first failing check of a run measured against its limit. */
std::string CheckDetail(const QXSC_FitReport& r) {
  const QXSC_FitParams& p = *r.params;
  switch (r.refusedBy) {
    case QXSC_CHECK_SAMPLES:
      return ToolFormat("%d of %d samples", (int)r.nValid, (int)p.nSamples);
    case QXSC_CHECK_FIT:
      return "the sphere fit failed";
    case QXSC_CHECK_RADIUS:
      return ToolFormat("radius %.1f µT outside %.1f..%.1f µT", Ut(r.radius),
                        Ut(p.minRadius), Ut(p.maxRadius));
    case QXSC_CHECK_SPREAD:
      // The limit grows with the fitted radius, in steps of 1/2048 of it. With spreadRatio 205 and
      // a radius of 800 units it is 80.1 units, shown as 4.8 µT.
      return ToolFormat("spread %.1f µT, limit %.1f µT", Ut(r.spread),
                        Ut(p.spreadRatio * (double)r.radius / 2048.0));
    case QXSC_CHECK_CANDIDATE_RANGE:
      // The three axes share one limit, so the widest of them is the figure to show.
      return ToolFormat("the last centres span %.1f µT, limit %.1f µT",
                        Ut(std::max({r.candidateSpan[0], r.candidateSpan[1],
                                     r.candidateSpan[2]})),
                        Ut(p.maxCandidateRange));
    case QXSC_CHECK_SPAN:
      return ToolFormat("sample spans %.1f, %.1f, %.1f µT, each above %.1f µT",
                        Ut(r.span[0]), Ut(r.span[1]), Ut(r.span[2]),
                        Ut(p.minRange));
    case QXSC_CHECK_SPAN_SUM:
      return ToolFormat("span sum %.1f µT, needs %.1f µT",
                        Ut((double)r.span[0] + r.span[1] + r.span[2]),
                        Ut(p.minRangeSum));
    case QXSC_CHECK_PLANE:
      return "no best-fit plane";
    case QXSC_CHECK_THICKNESS:
      return ToolFormat("thickness %.1f µT, needs above %.1f µT",
                        Ut(r.thickness), Ut(p.minThickness));
    default:
      return "";
  }
}

// Builds the hover text of one run. With a radius of 800 units, a spread of 100 and a ratio of 205
// it ends in "refused by spread (spread 6.0 µT, limit 4.8 µT)". A run refused for too few samples
// leaves out the centre and radius, as it has no fit.
std::string FitText(long row, const QXSC_FitReport& r) {
  std::string s =
      ToolFormat("row %ld, mode %d level %d", row, (int)r.mode, (int)r.level);
  if (r.refusedBy != QXSC_CHECK_SAMPLES)
    s += ToolFormat(": centre %.1f, %.1f, %.1f µT, radius %.1f µT",
                    Ut(r.centre[0]), Ut(r.centre[1]), Ut(r.centre[2]),
                    Ut(r.radius));
  if (r.accepted)
    return s + ToolFormat("; accepted, accuracy %d, offset %.1f, %.1f, %.1f µT",
                          (int)r.accuracy, Ut(r.offset[0]), Ut(r.offset[1]),
                          Ut(r.offset[2]));
  return s + "; refused by " + ReplayCheckName(r.refusedBy) + " (" +
         CheckDetail(r) + ")";
}

/* A comment that only names columns ("# st1 hxl hxh ..."): short words of
   small letters and digits. */
bool ColumnNames(const std::string& line) {
  size_t word = 0;
  // Starts behind the '#'. A space restarts the letter count, and the fifth character of a word, a
  // capital or a punctuation mark ends the test with false. So "# st1 hxl" is a column list, while
  // "# magnet" fails at its 'e'. A bare '#' counts as a list and is dropped too.
  for (size_t i = 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ') {
      word = 0;
    } else if (((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) &&
               ++word <= 4) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

/* The recording's leading comment lines (not its "#!" settings nor a list
   of column names), its source and licence. */
std::vector<std::string> CommentLines(const char* input) {
  std::vector<std::string> lines;
  if (input == nullptr || strcmp(input, "-") == 0) return lines;
  FILE* fp = fopen(input, "r");
  // An input that cannot be opened again only costs the page its quoted lines; the page is still
  // made.
  if (fp == nullptr) return lines;
  char buf[512];
  while (lines.size() < kMaxCommentLines && fgets(buf, sizeof buf, fp)) {
    // Only the block at the top counts: the first data line or blank line ends the reading.
    if (buf[0] != '#') break;
    std::string l = buf;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    if (l.compare(0, 2, "#!") != 0 && !ColumnNames(l)) lines.push_back(l);
  }
  fclose(fp);
  return lines;
}

/* The x of every row: seconds when every row has a time, else the row
   numbers. */
std::vector<double> RowXs(const std::vector<ReplayHtml::Row>& rows,
                          const std::function<double(long)>& timeOfRow,
                          bool* seconds) {
  std::vector<double> x;
  *seconds = timeOfRow != nullptr && !rows.empty();
  for (const ReplayHtml::Row& r : rows) {
    // Once one row has no time, the function is not asked again and the remaining entries are
    // placeholders.
    const double t = *seconds ? timeOfRow(r.row) : -1;
    if (t < 0) *seconds = false;
    x.push_back(t);
  }
  // Overwrites every x, so that seconds and row numbers never mix on one axis. If only the third
  // of rows 1 to 3 has no time, the result is 1, 2, 3.
  if (!*seconds)
    for (size_t i = 0; i < rows.size(); ++i) x[i] = rows[i].row;
  return x;
}

/* x of a row number: the x of the first stored row at or after it. */
double XOfRow(const std::vector<ReplayHtml::Row>& rows,
              const std::vector<double>& x, long row) {
  // The binary search needs rows in ascending order of their number, which is the order AddRow()
  // must be called in. With rows 1, 2 and 5 stored, row 3 gets the x of row 5. A row past the end
  // gets the last x, and an empty run gives 0.
  const auto it = std::lower_bound(
      rows.begin(), rows.end(), row,
      [](const ReplayHtml::Row& r, long v) { return (long)r.row < v; });
  if (it == rows.end()) return x.empty() ? 0 : x.back();
  return x[(size_t)(it - rows.begin())];
}

void AddPanels(ToolHtmlReport* r, bool withTruth) {
  const ToolHtmlPanel acc = ToolHtmlFixedPanel("accuracy", -0.2, 3.2, 1, 0.55);
  ToolHtmlPanel field;
  field.title = "field [µT]";
  field.zero = true;
  field.minSpan = 10;
  ToolHtmlPanel offset;
  offset.title = "offset in use [µT]";
  offset.minSpan = 2;
  const ToolHtmlPanel angles =
      ToolHtmlFixedPanel("angles [°]", -180, 360, 90, 1.4);
  // The positions in this list are the panel numbers in kSeries: 0 accuracy, 1 field, 2 offset, 3
  // angles. The error panel must come next to be number 4, so the result codes are added after it.
  r->panels = {acc, field, offset, angles};
  if (withTruth) {
    r->panels.push_back(
        ToolHtmlLogPanel("error against the truth [°], log scale", 0.1, 180));
  }
  r->panels.push_back(ToolHtmlEventPanel("result codes"));
}

/* The series of the rows, column by column. */
struct SeriesKind {
  const char* name;
  const char* unit;
  const char* colour;
  int panel;
  double scale, wrap;
  // Reads one column from a stored row. A plain function pointer is enough because the lambdas in
  // the table capture nothing.
  int16_t (*value)(const ReplayHtml::Row&);
};
const SeriesKind kSeries[] = {
    {"accuracy", "", "#1f5fbf", 0, 1, 0,
     [](const ReplayHtml::Row& r) { return r.accuracy; }},
    {"field", "µT", "#1f5fbf", 1, kTenthUt, 0,
     [](const ReplayHtml::Row& r) { return r.field; }},
    {"x", "µT", "#c0392b", 2, kTenthUt, 0,
     [](const ReplayHtml::Row& r) { return r.offset[0]; }},
    {"y", "µT", "#27ae60", 2, kTenthUt, 0,
     [](const ReplayHtml::Row& r) { return r.offset[1]; }},
    {"z", "µT", "#1f5fbf", 2, kTenthUt, 0,
     [](const ReplayHtml::Row& r) { return r.offset[2]; }},
    {"yaw", "°", "#1f5fbf", 3, kDeg64, 360,
     [](const ReplayHtml::Row& r) { return r.yaw; }},
    {"pitch", "°", "#e67e22", 3, kDeg64, 360,
     [](const ReplayHtml::Row& r) { return r.pitch; }},
    {"roll", "°", "#27ae60", 3, kDeg64, 0,
     [](const ReplayHtml::Row& r) { return r.roll; }},
    {"heading error", "°", "#b0306a", 4, kCentiDeg, 0,
     [](const ReplayHtml::Row& r) { return r.herr; }},
    {"inclination error", "°", "#8e44ad", 4, kCentiDeg, 0,
     [](const ReplayHtml::Row& r) { return r.ierr; }},
};

// Turns the rows into parallel columns: entry i of x, of id and of every series belongs to the
// same row.
ToolHtmlTrack RowTrack(const std::vector<ReplayHtml::Row>& rows,
                       const std::vector<double>& x, bool withTruth) {
  ToolHtmlTrack t;
  t.item = "row";
  t.x = x;
  for (const ReplayHtml::Row& r : rows) t.id.push_back(r.row);
  for (const SeriesKind& kind : kSeries) {
    // Without the truth there is no error panel and number 4 is the result codes, so these series
    // must be left out.
    if (kind.panel == 4 && !withTruth) continue;
    ToolHtmlSeries s = ToolHtmlSeriesOf(kind.name, kind.unit, kind.colour,
                                        kind.panel, kind.scale, kind.wrap);
    s.values.reserve(rows.size());
    for (const ReplayHtml::Row& r : rows) s.values.push_back(kind.value(r));
    t.series.push_back(std::move(s));
  }
  // Thinning comes last, when all the series are in place, so that x, ids and values are shortened
  // together. Page() reads the block size from the track afterwards.
  ToolHtmlThinTrack(&t, ReplayHtml::kMaxEntries);
  return t;
}

void AddEvents(ToolHtmlReport* r, const std::vector<ReplayHtml::Row>& rows,
               const std::vector<double>& x) {
  // An event stores the index of its kind, so the kinds must be added in the order of
  // REPLAY_CODES. A row whose code is not in that table gives no event.
  for (const ReplayCodeKind& k : REPLAY_CODES)
    r->eventKinds.push_back({k.name, k.colour});
  for (size_t i = 0; i < rows.size() && r->events.size() < kMaxEvents; ++i) {
    for (int k = 0; k < REPLAY_CODE_KINDS; ++k)
      if (rows[i].code == REPLAY_CODES[k].code) r->events.push_back({x[i], k});
  }
}

std::string Seconds(double t) { return ToolFormat("%.2f s", t); }

std::vector<std::string> Summary(const std::vector<ReplayHtml::Row>& rows,
                                 const std::vector<double>& x, bool seconds) {
  std::vector<std::string> s;
  // The code below reads the first and last elements, which an empty run does not have.
  if (rows.empty()) return {"no rows"};
  std::string line = ToolFormat("%zu rows", rows.size());
  if (seconds) line += ", " + Seconds(x.back() - x.front());
  // Looks for the first row at or above each level. If the accuracy jumps from 0 to 2, levels 1
  // and 2 name the same row.
  for (int level = 1; level <= 3; ++level) {
    size_t i = 0;
    while (i < rows.size() && rows[i].accuracy < level) ++i;
    line += ToolFormat("; accuracy %d ", level);
    if (i == rows.size()) {
      line += "not reached";
    } else {
      line += ToolFormat("at row %ld", (long)rows[i].row);
      if (seconds) line += " (" + Seconds(x[i]) + ")";
    }
  }
  s.push_back(line);
  const ReplayHtml::Row& last = rows.back();
  s.push_back(ToolFormat("Final offset %.1f, %.1f, %.1f µT at accuracy %d.",
                         last.offset[0] * kTenthUt, last.offset[1] * kTenthUt,
                         last.offset[2] * kTenthUt, (int)last.accuracy));
  return s;
}

void AddSamples(ToolHtmlReport* r, const std::vector<ReplayHtml::Sample>& in,
                const std::vector<ReplayHtml::Row>& rows,
                const std::vector<double>& x) {
  // Rounds up so that the limit holds: 250000 samples give a step of 3 and 83334 points. The lower
  // bound of 1 keeps the step from being 0 when there are no samples.
  const size_t step =
      std::max<size_t>(1, (in.size() + kMaxSamples - 1) / kMaxSamples);
  for (size_t i = 0; i < in.size(); i += step) {
    ToolHtmlPoint p;
    p.x = XOfRow(rows, x, in[i].row);
    memcpy(p.p, in[i].p, sizeof p.p);
    r->samples.push_back(p);
  }
  r->samplesTitle = ToolFormat(
      "Admitted samples (%zu%s)", in.size(),
      step > 1 ? ToolFormat(", every %zu-th drawn", step).c_str() : "");
  r->samplesUnit = "µT";
}

}  // namespace

// Only with decisions is the observer changed. The explain log must be attached before this,
// because its own Attach() overwrites the observer and would cut this one off. Call it once per
// object, since a second call would make m_next point back to m_observer. The object must stay at
// its address while the estimator runs.
void ReplayHtml::Attach(QX7406PRMS* prms, bool decisions) {
  m_prms = prms;
  m_decisions = decisions;
  m_lastAccuracy = prms->m_hdst;
  if (!decisions) return;
  m_next = prms->m_estimator.observer;
  m_observer.report = &ReplayHtml::OnReport;
  m_observer.context = this;
  prms->m_estimator.observer = &m_observer;
}

void ReplayHtml::OnReport(void* context, const QXSC_FitReport* report) {
  ReplayHtml* self = static_cast<ReplayHtml*>(context);
  // The limit stops only the storing of notes; the next observer still gets each report. The row
  // number is the one set by BeginRow(), which must therefore come before the pipeline step.
  if (self->m_notes.size() < kMaxNotes)
    self->m_notes.push_back({self->m_row, FitText(self->m_row, *report)});
  if (self->m_next != nullptr)
    self->m_next->report(self->m_next->context, report);
}

void ReplayHtml::AddRow(long row, int16_t code, const QX7406PRMS* prms,
                        double herr, double ierr) {
  const QXSC_EstimatorState& e = prms->m_estimator;
  // Samples and m_ho are relative to m_hbase, so the base is added to draw both in the same frame.
  // A value of 100 on a base of 2000 gives 2100 units, or 126 µT.
  auto ut = [&](const int16_t v[3], float out[3]) {
    for (int a = 0; a < 3; ++a)
      out[a] = (float)Ut((double)v[a] + (double)prms->m_hbase[a]);
  };
  /* A new admitted sample is a new front entry of the sample buffer. */
  const int16_t* s0 = e.samples[0];
  // An empty slot has the invalid mark on all three axes; a mark on only one or two of them does
  // not make it empty.
  const bool valid = !(s0[0] == QXSC_INVALID && s0[1] == QXSC_INVALID &&
                       s0[2] == QXSC_INVALID);
  if (valid && memcmp(s0, m_lastSample, sizeof m_lastSample) != 0) {
    m_samples.push_back({row, {0, 0, 0}});
    ut(s0, m_samples.back().p);
  }
  // Stored even when the slot is empty, so that after the buffer is cleared the same vector counts
  // as new again.
  memcpy(m_lastSample, s0, sizeof m_lastSample);
  /* An accepted offset changes the offset in use on a plain row. */
  if (m_started && code == QXMD_MAG_OK &&
      memcmp(prms->m_ho, m_lastOffset, sizeof m_lastOffset) != 0) {
    // The centre is kept for the marks and also as the circle's centre, with the radius of the
    // same acceptance. The last acceptance of the run therefore sets the circle on the page.
    std::array<float, 3> c;
    ut(prms->m_ho, c.data());
    m_centres.push_back(c);
    memcpy(m_circle, c.data(), sizeof m_circle);
    m_radius = (float)Ut(e.acceptRadius);
  }
  // Refreshed on every row, whatever its code. Otherwise an offset moved by a base or form change
  // would pass for an acceptance on the next plain row.
  memcpy(m_lastOffset, prms->m_ho, sizeof m_lastOffset);
  m_started = true;

  Row r;
  // The page stores 32-bit row numbers, so a larger one is held at the maximum instead of wrapping
  // to a negative number.
  r.row = (int32_t)std::min<long>(row, INT32_MAX);
  r.code = code;
  // The stored level comes from ReportedAccuracy(), while the change notes further down follow
  // m_hdst itself.
  r.accuracy = (int16_t)ReportedAccuracy(prms);
  double f2 = 0;
  for (int a = 0; a < 3; ++a) {
    // The base is left out because vector and offset are both relative to it, so it cancels.
    // Differences of 300, 400 and 0 units give 500 units, stored as 300 tenths of a µT.
    const double d = (double)prms->m_hdata[0][a] - prms->m_ho[a];
    f2 += d * d;
    r.offset[a] = ToolHtmlValue(
        Ut((double)prms->m_ho[a] + (double)prms->m_hbase[a]), kTenthUt);
  }
  r.field = ToolHtmlValue(Ut(sqrt(f2)), kTenthUt);
  r.yaw = prms->m_yaw;
  r.pitch = prms->m_pitch180;
  r.roll = prms->m_roll90;
  // A negative error means unknown and must become the missing mark, or it would be drawn as a
  // real value.
  r.herr = herr < 0 ? TOOL_HTML_MISSING : ToolHtmlValue(herr, kCentiDeg);
  r.ierr = ierr < 0 ? TOOL_HTML_MISSING : ToolHtmlValue(ierr, kCentiDeg);
  m_rows.push_back(r);
  // The estimator's notes for this row were added during the step, so the accuracy change comes
  // after the run that caused it.
  if (m_decisions && prms->m_hdst != m_lastAccuracy &&
      m_notes.size() < kMaxNotes)
    m_notes.push_back(
        {row, ToolFormat("row %ld, accuracy %d from %d", row, (int)prms->m_hdst,
                         (int)m_lastAccuracy)});
  m_lastAccuracy = prms->m_hdst;
}

std::string ReplayHtml::Page(
    const char* input, bool withTruth,
    const std::function<double(long)>& timeOfRow) const {
  ToolHtmlReport r;
  const std::string name =
      input == nullptr || strcmp(input, "-") == 0 ? "standard input" : input;
  r.title = "qxmd-replay: " + name;
  bool seconds = false;
  // Worked out once and shared by the track, the events, the notes and the samples, so all of them
  // line up on the same axis.
  const std::vector<double> x = RowXs(m_rows, timeOfRow, &seconds);
  r.seconds = seconds;
  r.xLabel = "row";
  r.summary = Summary(m_rows, x, seconds);
  AddPanels(&r, withTruth);
  r.tracks.push_back(RowTrack(m_rows, x, withTruth));
  // A block above 1 means that the track was thinned, and the reader is told that the curves show
  // extremes and not single rows.
  if (r.tracks[0].block > 1)
    r.summary.push_back(
        ToolFormat("Drawn from the minima and maxima of blocks of %ld rows.",
                   r.tracks[0].block));
  AddEvents(&r, m_rows, x);
  r.notesTitle = "estimator";
  for (const Note& n : m_notes)
    r.notes.push_back({XOfRow(m_rows, x, n.row), n.text});
  if (!m_decisions)
    r.notesMissing =
        "Run with --explain FILE to see the estimator's "
        "decision at each row.";
  AddSamples(&r, m_samples, m_rows, x);
  /* Every accepted offset up to a few thousand, else evenly spaced ones
     and the last. */
  const size_t every = (m_centres.size() + kMaxCentres - 1) / kMaxCentres;
  ToolHtmlMarkSet centres{every > 1 ? ToolFormat("accepted offsets (every "
                                                 "%zu-th)",
                                                 every)
                                    : "accepted offsets",
                          "#c0392b",
                          {}};
  // With 9000 centres, every is 3 and 3000 are drawn. With none it is 0, and the bound of 1 keeps
  // the step valid.
  for (size_t i = 0; i < m_centres.size(); i += std::max<size_t>(1, every))
    centres.points.push_back(m_centres[i]);
  // Stepping by 3 through 9000 centres ends at index 8997, so the last one is added by hand. It is
  // the centre of the circle drawn with it.
  if (every > 1) centres.points.push_back(m_centres.back());
  r.sampleMarks.push_back(centres);
  memcpy(r.circle, m_circle, sizeof r.circle);
  r.radius = m_radius;
  r.credit = CommentLines(input);
  r.credit.push_back(ToolVersionLine("Made by qxmd-replay") + ".");
  return ToolHtmlPage(r);
}

// The whole page is built in memory first, so the file helper gets a complete text; its result and
// error message go back to the caller.
bool ReplayHtml::Write(const std::string& path, const char* input,
                       bool withTruth,
                       const std::function<double(long)>& timeOfRow,
                       std::string* error) const {
  return ToolWriteFileAtomic(path, Page(input, withTruth, timeOfRow), error);
}
