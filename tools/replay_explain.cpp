/*
 * qxmd-replay --explain: the explain file and its summary.
 */
#include "tools/replay_explain.h"

#include <string.h>

#include "daemon/qxmd_pipeline.h"

namespace {

// Turns the estimator's reports and the record's state after each row into a CSV of 38 columns and
// a closing summary. Attach() installs the log as the estimator's observer. Each row then needs
// BeginRow(), the pipeline step, during which OnReport() hands runs to Fit(), and EndRow(), which
// compares the record with the values remembered from before. Fit() and EndRow() keep their counts
// even when no file is open, and Summary() prints from those alone. A column added between mode
// and result must change this header, Fit() and kFitOnlyColumns together.
const char kExplainHeader[] =
    "row,form,event,mode,level,samples,samples_min,cx,cy,cz,cx_ut,cy_ut,"
    "cz_ut,radius,radius_ut,radius_min,radius_max,spread,spread_max,span_x,"
    "span_y,span_z,span_min,span_sum,span_sum_min,cand_x,cand_y,cand_z,"
    "cand_max,thickness,thickness_min,result,accuracy,hox,hoy,hoz,reason,"
    "detail\n";

/* Columns from "mode" to "result", which a change line leaves empty. */
constexpr int kFitOnlyColumns = 29;

// Indexed by QXSC_FitCheck, so the order must follow the enum. A check added there without a name
// here would leave a null pointer at the end of the table.
const char* const kCheckNames[QXSC_CHECK_COUNT] = {
    "",     "samples",  "fit",   "radius",   "spread", "candidate_range",
    "span", "span_sum", "plane", "thickness"};

/* What the last refused run shows, for the hints. */
struct LastRefusal {
  int16_t radius;
  int32_t spread;
  const int16_t* span;
  const QXSC_FitParams* params;
};

/* What the data show when a check keeps refusing (buf: room for the
   words made from the figures). */
const char* Hint(QXSC_FitCheck check, const LastRefusal& last, char* buf,
                 size_t size) {
  const int16_t radius = last.radius;
  const QXSC_FitParams* p = last.params;
  switch (check) {
    case QXSC_CHECK_SAMPLES:
      return "too few distinct samples: turn the device further (a device "
             "held still adds none)";
    case QXSC_CHECK_RADIUS:
      // One check guards both limits, so the last radius tells which side failed: at or above
      // maxRadius the field is too strong, anything else counts as too weak.
      if (p != nullptr && radius >= p->maxRadius)
        return "the field is stronger than the accept limits allow (a magnet "
               "or metal near the sensor?)";
      return "the field is weaker than the accept limits allow";
    case QXSC_CHECK_SPREAD: {
      /* the spans against the sphere's diameter: how much of it the
         motion covered on each axis */
      const double diameter = 2.0 * (radius > 0 ? radius : 1);
      // Only this case writes to buf and returns it, so the caller's buffer must live as long as
      // the hint is used. spreadRatio counts in 1/2048 of the radius: a ratio of 205 with a radius
      // of 800 units allows 80.1 units, or 4.8 uT. A span of 400 units against that sphere's
      // diameter of 1600 shows as 25 %.
      snprintf(
          buf, size,
          "the sample radii differ by %.1f uT where %.1f uT is allowed "
          "(a %.1f uT sphere); the motion covered %.0f %%, %.0f %% and "
          "%.0f %% of its diameter on x, y and z",
          last.spread * REPLAY_UT_PER_UNIT,
          p != nullptr
              ? p->spreadRatio * (double)radius / 2048.0 * REPLAY_UT_PER_UNIT
              : 0.0,
          radius * REPLAY_UT_PER_UNIT, 100.0 * last.span[0] / diameter,
          100.0 * last.span[1] / diameter, 100.0 * last.span[2] / diameter);
      return buf;
    }
    case QXSC_CHECK_CANDIDATE_RANGE:
      return "successive fits disagree about the centre: keep turning the "
             "device steadily, away from metal";
    case QXSC_CHECK_SPAN:
    case QXSC_CHECK_SPAN_SUM:
      return "the samples cover too little of the sphere: turn the device "
             "through more orientations";
    case QXSC_CHECK_FIT:
    case QXSC_CHECK_PLANE:
    case QXSC_CHECK_THICKNESS:
      return "the samples lie in a thin slab: turn the device about another "
             "axis";
    // QXSC_CHECK_NONE lands here, and the null makes Summary() leave out the hint line.
    default:
      return nullptr;
  }
}

// Maps a row's result code to the event column. Both base codes share one name, and EndRow() tells
// them apart by the detail text. Null means that the code gets no line of its own.
const char* CodeEvent(int16_t code) {
  switch (code) {
    case QXMD_MAG_FORM_CHANGED:
      return "form";
    case QXMD_MAG_DATA_ERROR:
      return "data_error";
    case QXMD_MAG_OVERFLOW:
      return "overflow";
    case QXMD_MAG_BASE_CHANGED:
      return "base";
    case QXMD_MAG_BASE_CLIPPED:
      return "base";
    case QXMD_MAG_FIELD_CHANGED:
      return "field";
    case QXMD_MAG_NORM_FAILED:
      return "norm_failed";
    case QXMD_MAG_DECOMP_FAILED:
      return "decomp_failed";
    default:
      return nullptr;
  }
}

}  // namespace

const char* ReplayCheckName(QXSC_FitCheck check) {
  return check >= 0 && check < QXSC_CHECK_COUNT ? kCheckNames[check] : "?";
}

ReplayExplain::~ReplayExplain() {
  if (m_fp != nullptr) fclose(m_fp);
}

bool ReplayExplain::Open(const char* path) {
  m_fp = fopen(path, "w");
  if (m_fp == nullptr) return false;
  // The result is not tested here because a failed write leaves the stream's error flag set, and
  // Close() reads that flag.
  fputs(kExplainHeader, m_fp);
  return true;
}

// The estimator keeps the address of m_observer, a member, so this object must outlive the
// estimator's runs. An observer already in place is replaced and gets no more reports. The
// accuracy at this moment is the baseline: only later changes give an accuracy line or a first
// row.
void ReplayExplain::Attach(QX7406PRMS* prms) {
  m_observer.report = &ReplayExplain::OnReport;
  m_observer.context = this;
  prms->m_estimator.observer = &m_observer;
  m_lastAccuracy = prms->m_hdst;
  m_finalAccuracy = prms->m_hdst;
  for (int a = 0; a < 3; ++a) m_finalOffset[a] = prms->m_ho[a];
}

void ReplayExplain::BeginRow(long row, const QX7406PRMS* prms) {
  m_row = row;
  m_prms = prms;
  // Taken before the step, because EndRow() can only see the countdown end by comparing the values
  // on both sides of it.
  m_suspendBefore = prms->m_cntSuspend;
}

void ReplayExplain::OnReport(void* context, const QXSC_FitReport* report) {
  static_cast<ReplayExplain*>(context)->Fit(*report);
}

void ReplayExplain::Fit(const QXSC_FitReport& r) {
  const QXSC_FitParams& p = *r.params;
  // The mode line is written ahead of the fit line of the same run, so a reader of the file meets
  // the change before its first result.
  if (r.mode != r.previousMode) {
    char detail[48];
    snprintf(detail, sizeof detail, "from %d at screening radius %d",
             (int)r.previousMode, (int)r.screenRadius);
    Event("mode", detail);
  }
  if (r.accepted) {
    ++m_accepted;
    // Only the counts behind the hint restart at an acceptance; m_refused keeps the totals of the
    // whole run.
    memset(m_refusedSinceAccept, 0, sizeof m_refusedSinceAccept);
  } else {
    ++m_refused[r.refusedBy];
    ++m_refusedSinceAccept[r.refusedBy];
    m_lastRadius = r.radius;
    m_lastSpread = r.spread;
    for (int i = 0; i < 3; ++i) m_lastSpan[i] = r.span[i];
    // The pointer is kept, not the figures, so the parameter set must stay valid until Summary()
    // has made its hint.
    m_lastParams = r.params;
  }
  if (m_fp == nullptr) return;
  // A run refused for too few samples has no fit to show, so its columns from cx to thickness_min
  // stay empty. Both branches must give exactly 24 fields, or result and the columns after it
  // would shift.
  const bool fitted = r.refusedBy != QXSC_CHECK_SAMPLES;
  fprintf(m_fp, "%ld,%d,fit,%d,%d,%d,%d,", m_row, (int)m_prms->m_form,
          (int)r.mode, (int)r.level, (int)r.nValid, (int)p.nSamples);
  if (fitted) {
    const int32_t spanSum = r.span[0] + r.span[1] + r.span[2];
    fprintf(m_fp,
            "%d,%d,%d,%.2f,%.2f,%.2f,%d,%.2f,%d,%d,%ld,%.1f,%d,%d,%d,%d,%ld,%d,"
            "%d,%d,%d,%d,%d,%d,",
            (int)r.centre[0], (int)r.centre[1], (int)r.centre[2],
            r.centre[0] * REPLAY_UT_PER_UNIT, r.centre[1] * REPLAY_UT_PER_UNIT,
            r.centre[2] * REPLAY_UT_PER_UNIT, (int)r.radius,
            r.radius * REPLAY_UT_PER_UNIT, (int)p.minRadius, (int)p.maxRadius,
            (long)r.spread, p.spreadRatio * (double)r.radius / 2048.0,
            (int)r.span[0], (int)r.span[1], (int)r.span[2], (int)p.minRange,
            (long)spanSum, (int)p.minRangeSum, (int)r.candidateSpan[0],
            (int)r.candidateSpan[1], (int)r.candidateSpan[2],
            (int)p.maxCandidateRange, (int)r.thickness, (int)p.minThickness);
  } else {
    for (int i = 0; i < 24; ++i) fputc(',', m_fp);
  }
  fprintf(m_fp, "%s,%d,%d,%d,%d,%s,\n", r.accepted ? "accepted" : "refused",
          (int)r.accuracy, (int)r.offset[0], (int)r.offset[1], (int)r.offset[2],
          ReplayCheckName(r.refusedBy));
}

// Writes 3 leading columns, 29 empty ones, the accuracy, the offset, an empty reason and the
// detail, which makes 38 as in a fit line. The detail goes in unquoted, so it must hold no comma
// or line break.
void ReplayExplain::Event(const char* event, const char* detail) {
  if (m_fp == nullptr) return;
  fprintf(m_fp, "%ld,%d,%s,", m_row, (int)m_prms->m_form, event);
  for (int i = 0; i < kFitOnlyColumns; ++i) fputc(',', m_fp);
  fprintf(m_fp, "%ld,%d,%d,%d,,%s\n", (long)m_prms->m_hdst,
          (int)m_prms->m_ho[0], (int)m_prms->m_ho[1], (int)m_prms->m_ho[2],
          detail);
}

void ReplayExplain::EndRow(int16_t code, const QX7406PRMS* prms) {
  m_prms = prms;
  // The last row number doubles as the row count in the summary, which holds for rows numbered
  // from 1 without gaps.
  m_rows = m_row;
  const char* event = CodeEvent(code);
  if (event != nullptr) {
    char detail[48] = "";
    if (code == QXMD_MAG_FORM_CHANGED) {
      snprintf(detail, sizeof detail, "form %d in use after %d rows",
               (int)prms->m_form, (int)prms->m_cntSuspend);
    } else if (code == QXMD_MAG_BASE_CLIPPED) {
      snprintf(detail, sizeof detail, "offset clipped");
    }
    Event(event, detail);
  }
  // True only on the row where the countdown reaches 0, for example from 1 to 0; a step from 2 to
  // 1 writes nothing.
  if (m_suspendBefore > 0 && prms->m_cntSuspend == 0) {
    char detail[48];
    snprintf(detail, sizeof detail, "form %d in use", (int)prms->m_form);
    Event("form", detail);
  }
  if (prms->m_hdst != m_lastAccuracy) {
    char detail[24];
    snprintf(detail, sizeof detail, "from %ld", (long)m_lastAccuracy);
    Event("accuracy", detail);
    // A rise can pass several levels: from 0 to 2 at row 500, levels 1 and 2 both get row 500. A
    // fall runs no pass, and a level reached again keeps its first row. As 0 means never, rows
    // must count from 1.
    for (int32_t level = m_lastAccuracy + 1; level <= prms->m_hdst; ++level) {
      if (level >= 1 && level <= 3 && m_firstRowAtAccuracy[level] == 0)
        m_firstRowAtAccuracy[level] = m_row;
    }
    m_lastAccuracy = prms->m_hdst;
  }
  m_finalAccuracy = prms->m_hdst;
  for (int a = 0; a < 3; ++a) m_finalOffset[a] = prms->m_ho[a];
}

bool ReplayExplain::Close() {
  if (m_fp == nullptr) return true;
  // The error flag also holds failures of earlier writes. The file is closed even when the flush
  // failed, and both results count.
  const bool ok = fflush(m_fp) == 0 && ferror(m_fp) == 0;
  const bool closed = fclose(m_fp) == 0;
  m_fp = nullptr;
  return ok && closed;
}

void ReplayExplain::Summary(
    FILE* err, const std::function<double(long)>& timeOfRow) const {
  fprintf(err, "qxmd-replay: explain: %ld rows\n", m_rows);
  for (int level = 1; level <= 3; ++level) {
    const long row = m_firstRowAtAccuracy[level];
    if (row == 0) {
      fprintf(err, "  accuracy %d: not reached\n", level);
      continue;
    }
    const double t = timeOfRow ? timeOfRow(row) : -1.0;
    if (t >= 0) {
      fprintf(err, "  accuracy %d: row %ld (%.2f s)\n", level, row, t);
    } else {
      fprintf(err, "  accuracy %d: row %ld\n", level, row);
    }
  }
  long refused = 0;
  for (int c = 1; c < QXSC_CHECK_COUNT; ++c) refused += m_refused[c];
  fprintf(err, "  estimator runs: %ld accepted, %ld refused", m_accepted,
          refused);
  // The first reason printed opens the bracket and later ones follow a comma. With no refusals
  // nothing was opened, so only the line end is written.
  const char* sep = " (";
  for (int c = 1; c < QXSC_CHECK_COUNT; ++c) {
    if (m_refused[c] == 0) continue;
    fprintf(err, "%s%s %ld", sep, kCheckNames[c], m_refused[c]);
    sep = ", ";
  }
  fputs(refused > 0 ? ")\n" : "\n", err);
  fprintf(err, "  final offset: %.2f %.2f %.2f uT (accuracy %ld)\n",
          m_finalOffset[0] * REPLAY_UT_PER_UNIT,
          m_finalOffset[1] * REPLAY_UT_PER_UNIT,
          m_finalOffset[2] * REPLAY_UT_PER_UNIT, (long)m_finalAccuracy);

  /* A hint when the runs since the last acceptance were all refused and
     the accuracy is not at its top: from the check that refused most of
     them, preferring a real fit's refusal to a buffer still filling. */
  if (m_finalAccuracy >= 3) return;
  int worst = 0;
  // Relies on the samples check coming before QXSC_CHECK_FIT in the enum. The strict comparison
  // gives a tie to the earlier check: with 40 samples, 3 radius and 3 spread refusals, radius is
  // chosen.
  for (int c = QXSC_CHECK_FIT; c < QXSC_CHECK_COUNT; ++c) {
    if (m_refusedSinceAccept[c] > m_refusedSinceAccept[worst]) worst = c;
  }
  if (worst == 0 && m_refusedSinceAccept[QXSC_CHECK_SAMPLES] > 0)
    worst = QXSC_CHECK_SAMPLES;
  char words[256];
  const LastRefusal last = {m_lastRadius, m_lastSpread, m_lastSpan,
                            m_lastParams};
  const char* hint =
      Hint(static_cast<QXSC_FitCheck>(worst), last, words, sizeof words);
  if (hint != nullptr) {
    const long runs = m_refusedSinceAccept[worst];
    fprintf(err,
            "  hint: %ld run%s refused since the last acceptance, most "
            "by %s: %s\n",
            runs, runs == 1 ? "" : "s", kCheckNames[worst], hint);
  }
}
