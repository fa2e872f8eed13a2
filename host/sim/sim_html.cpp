/*
 * qxmd-sim --html: the interactive page of a run.
 */
#include "host/sim/sim_html.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "host/sim/sim_world.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_html.h"
#include "tools/common/tool_text.h"

namespace {

// Turns the kept series of one run into a self-contained report object and has the shared page
// writer render it. Panels are set up first, then the report and second tracks refer to them by
// number, and the scenario events, the admitted samples and the summary text are added from the
// same result. Building the page gives a string and touches no file; saving it is a separate step
// that hands this string to the atomic file writer.
constexpr double kCentiDeg = 0.01, kMicroUt = 1e-6;
const char kReported[] = "#1f5fbf", kTruth[] = "#202020";

// These numbers are positions in the report's panel list, so AddPanels must push its panels in
// exactly this order. A panel added or moved in only one of the two places would put series on the
// wrong axes.
enum { kAccuracy, kHeading, kTilt, kHeadingError, kOffsetError, kEvents };

void AddPanels(ToolHtmlReport* r) {
  r->panels.push_back(
      ToolHtmlFixedPanel("accuracy of the reports", -0.2, 3.2, 1, 0.55));
  r->panels.push_back(ToolHtmlFixedPanel("heading [°]", 0, 360, 90, 1));
  r->panels.push_back(
      ToolHtmlFixedPanel("pitch and roll [°]", -180, 180, 90, 1));
  r->panels.push_back(
      ToolHtmlLogPanel("heading error [°], log scale", 0.01, 180));
  r->panels.push_back(ToolHtmlLogPanel(
      "offset error against the truth [µT], log scale", 0.01, 1000));
  r->panels.push_back(ToolHtmlEventPanel("scenario events"));
}

/* The reports: level and angles, the true ones beside them. */
ToolHtmlTrack ReportTrack(const SimResult& r) {
  ToolHtmlTrack t;
  t.item = "report";
  // Thinned reports lie further apart, so the gap grows with the stride: stride 10 gives max(0.5,
  // 0.4) = 0.5, stride 100 gives 4.
  t.gap = std::max(0.5, 4.0 * (double)r.m_reports.Stride() * 0.01);
  t.series = {
      ToolHtmlSeriesOf("accuracy", "", kReported, kAccuracy, 1, 0),
      ToolHtmlSeriesOf("reported", "°", kReported, kHeading, kCentiDeg, 360),
      ToolHtmlSeriesOf("true", "°", kTruth, kHeading, kCentiDeg, 360),
      ToolHtmlSeriesOf("pitch", "°", "#e67e22", kTilt, kCentiDeg, 360),
      ToolHtmlSeriesOf("true pitch", "°", "#7a3e00", kTilt, kCentiDeg, 360),
      ToolHtmlSeriesOf("roll", "°", "#27ae60", kTilt, kCentiDeg, 360),
      ToolHtmlSeriesOf("true roll", "°", "#0b5a2a", kTilt, kCentiDeg, 360),
      ToolHtmlSeriesOf("heading error", "°", "#b0306a", kHeadingError,
                       kCentiDeg, 0)};
  for (size_t i = 0; i < r.m_reports.size(); ++i) {
    const SimReport& rep = r.m_reports[i];
    t.x.push_back(SimSeconds(rep.m_timeNs));
    // The id is the report's number before thinning: kept entry 5 at stride 4 is report 20. It is
    // capped because the page's ids are 32 bits wide.
    t.id.push_back(
        (int32_t)std::min<uint64_t>(i * r.m_reports.Stride(), INT32_MAX));
    // A report without this flag bit still shows its level, while its seven angle series get the
    // missing marker, which keeps all series as long as t.x.
    const bool ori = (rep.m_flags & 0x0004) != 0;
    const double err = fabs(SimAngleDiff(rep.m_yawDeg, rep.m_trueYawDeg));
    // The values are matched to t.series by index alone, so both lists must keep the same order
    // and length.
    const double values[8] = {
        (double)rep.m_level, rep.m_yawDeg,  rep.m_trueYawDeg,  rep.m_pitchDeg,
        rep.m_truePitchDeg,  rep.m_rollDeg, rep.m_trueRollDeg, err};
    for (int k = 0; k < 8; ++k)
      t.series[k].values.push_back(
          k == 0 || ori ? ToolHtmlValue(values[k], t.series[k].scale)
                        : TOOL_HTML_MISSING);
  }
  return t;
}

/* The seconds: the offset error while the record was readable. */
ToolHtmlTrack SecondTrack(const SimResult& r) {
  ToolHtmlTrack t;
  t.item = "second";
  t.gap = 1.5 * (double)r.m_seconds.Stride();
  t.series = {ToolHtmlSeriesOf("offset error", "µT", "#b0306a", kOffsetError,
                               kMicroUt, 0)};
  for (const SimSecond& s : r.m_seconds) {
    t.x.push_back(SimSeconds(s.m_timeNs));
    t.id.push_back((int32_t)(s.m_timeNs / 1000000000));
    // A negative error stands for none, and NAN keeps the entry's place so that the values stay in
    // step with t.x.
    t.series[0].floats.push_back(s.m_record && s.m_errUt >= 0 ? (float)s.m_errUt
                                                              : NAN);
  }
  return t;
}

/* Kinds of the scenario's events by the label's first word. */
struct EventKind {
  const char* prefix;
  const char* name;
  const char* colour;
};
// The first matching prefix wins. The empty prefix matches every label, so its row must stay last;
// a row after it would never be reached. "open" and "close" carry the same name and therefore
// share one lane.
const EventKind kKinds[] = {
    {"open", "open, close", "#1f5fbf"}, {"close", "open, close", "#1f5fbf"},
    {"suspend", "suspend", "#7f8c8d"},  {"delays", "delays", "#16a085"},
    {"magnet", "magnet", "#c0392b"},    {"offset", "offset", "#8e44ad"},
    {"fault", "fault", "#e67e22"},      {"", "motion", "#2c3e50"},
};

void AddEvents(ToolHtmlReport* out, const SimResult& r) {
  for (const SimMark& m : r.m_marks) {
    const EventKind* kind = &kKinds[0];
    for (const EventKind& k : kKinds) {
      kind = &k;
      if (m.m_label.compare(0, strlen(k.prefix), k.prefix) == 0) break;
    }
    int index = -1;
    // Lanes are created when a kind first occurs and found again by name, so a kind that has no
    // event in the run takes no room on the page.
    for (size_t i = 0; i < out->eventKinds.size(); ++i)
      if (out->eventKinds[i].name == kind->name) index = (int)i;
    if (index < 0) {
      index = (int)out->eventKinds.size();
      out->eventKinds.push_back({kind->name, kind->colour});
    }
    const double t = SimSeconds(m.m_timeNs);
    out->events.push_back({t, index});
    out->notes.push_back({t, ToolFormat("%s at %.2f s", m.m_label.c_str(), t)});
  }
  out->notesTitle = "last scenario event";
  out->notesMissing = "The scenario has no events.";
}

double PerUt(const SimResult& r, int axis) {
  // Raw units per µT on one axis. Callers divide by it, so a run without a positive figure falls
  // back to 1 / 0.06, about 16.7; a raw 500 then becomes 30 µT.
  const double u = r.m_finalUnitsPerUt[axis];
  return u > 0 ? u : 1 / 0.06;
}

void AddSamples(ToolHtmlReport* out, const SimResult& r) {
  out->samplesTitle =
      ToolFormat("Admitted samples (%zu kept of %llu)", r.m_allSamples.size(),
                 (unsigned long long)r.m_allSamples.Added());
  out->samplesUnit = "µT";
  for (const auto& v : r.m_allSamples) {
    ToolHtmlPoint p;
    p.x = NAN;
    for (int a = 0; a < 3; ++a) p.p[a] = (float)(v[a] / PerUt(r, a));
    out->samples.push_back(p);
  }
  std::array<float, 3> estimate, truth;
  for (int a = 0; a < 3; ++a) {
    estimate[a] = (float)(r.m_centre[a] / PerUt(r, a));
    truth[a] = (float)(r.m_finalTrueUnits[a] / PerUt(r, a));
    out->circle[a] = estimate[a];
  }
  out->sampleMarks.push_back({"offset estimate", "#c0392b", {estimate}});
  out->sampleMarks.push_back({"true offset", "#209020", {truth}});
  // The fit has one radius for three axes, so it is divided by the mean of their factors: radius
  // 1000 with factors 10, 20 and 30 gives 3000 / 60 = 50 µT.
  out->radius =
      (float)(r.m_radius * 3 / (PerUt(r, 0) + PerUt(r, 1) + PerUt(r, 2)));
}

std::vector<std::string> Summary(const SimResult& r) {
  std::vector<std::string> s;
  // Added() counts the reports before thinning, whereas size() would give only those kept.
  s.push_back(ToolFormat(
      "%.0f s simulated, %llu reports; final accuracy %d, offset error "
      "%.2f µT.",
      SimSeconds(r.m_endNs), (unsigned long long)r.m_reports.Added(),
      r.m_finalLevel, r.m_finalErrUt));
  // With no counted report there is no median or percentile to show, so the sentence is left out.
  if (r.m_headingCount > 0)
    s.push_back(ToolFormat(
        "Heading error at accuracy 3, held or turned slowly (%d reports): "
        "median %.2f°, 95th percentile %.2f°, max %.2f°.",
        r.m_headingCount, r.m_headingMedian, r.m_headingP95, r.m_headingMax));
  if (r.m_reports.Stride() > 1 || r.m_seconds.Stride() > 1)
    s.push_back(ToolFormat(
        "Drawn from every %llu-th report and every %llu-th second the run "
        "kept.",
        (unsigned long long)r.m_reports.Stride(),
        (unsigned long long)r.m_seconds.Stride()));
  return s;
}

}  // namespace

std::string SimHtml(const SimResult& r) {
  ToolHtmlReport out;
  out.title = "qxmd-sim: " + r.m_scenario;
  out.summary = Summary(r);
  AddPanels(&out);
  out.tracks.push_back(ReportTrack(r));
  out.tracks.push_back(SecondTrack(r));
  AddEvents(&out, r);
  AddSamples(&out, r);
  out.credit.push_back(ToolVersionLine("Made by qxmd-sim") + ".");
  return ToolHtmlPage(out);
}

bool SimWriteHtml(const SimResult& r, const std::string& path,
                  std::string* error) {
  return ToolWriteFileAtomic(path, SimHtml(r), error);
}
