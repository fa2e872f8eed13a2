/*
 * qxmd-replay's optional views: the hooks the run calls, in one place.
 */
#include "tools/replay_insight.h"

#include <errno.h>
#include <string.h>

#include "daemon/qxmd_monitor.h"
#include "tools/replay_explain.h"
#include "tools/replay_html.h"
#include "tools/replay_status.h"
#include "tools/replay_svg.h"
#include "tools/replay_truth.h"

// Fans the replay's hooks out to the optional views and merges their failures into one exit
// status. Open prepares explain and truth before any row is replayed. For each row, EndRow stores
// the time and has truth compute the errors, which it hands on to svg and html. Finish then writes
// the results, looking up row times through TimeOf.
struct ReplayInsight::Impl {
  ReplayInsightOptions options;
  ReplayExplain explain;
  ReplayTruth truth;
  ReplaySvg svg;
  ReplayHtml html;
  std::vector<double> rowTime; /* [s] by row, -1 where the input has none */
  /* A row's time [s]: the input's, else the truth's, else -1. */
  double TimeOf(long row) const {
    if (row >= 0 && row < (long)rowTime.size() && rowTime[row] >= 0)
      return rowTime[row];
    return truth.TimeOf(row);
  }
};

namespace {

/* The pictures' name: INPUT without its folder and last extension. */
std::string PictureName(const char* input) {
  // The null test comes first because neither strcmp nor std::string accepts a null pointer.
  if (input == nullptr || strcmp(input, "-") == 0) return "replay";
  std::string name = input;
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot is kept: "logs/run.1.csv" gives "run.1", ".csv" stays ".csv", and "logs/" ends
  // up empty and so becomes "replay".
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  return name.empty() ? "replay" : name;
}

}  // namespace

ReplayInsight::ReplayInsight(const ReplayInsightOptions& options)
    : m_impl(new Impl) {
  // Copies only the pointers, so the option strings must stay valid until Finish has used them.
  m_impl->options = options;
}

// Defined here because unique_ptr needs the complete Impl to delete it.
ReplayInsight::~ReplayInsight() = default;

int ReplayInsight::Open(FILE* err) {
  const ReplayInsightOptions& o = m_impl->options;
  if (o.explain != nullptr && !m_impl->explain.Open(o.explain)) {
    fprintf(err, "qxmd-replay: cannot create %s: %s\n", o.explain,
            strerror(errno));
    return QXMD_REPLAY_IO_ERROR;
  }
  if (o.truth != nullptr) {
    std::string error;
    const int status = m_impl->truth.Load(o.truth, &error);
    if (status != QXMD_REPLAY_OK) {
      fprintf(err, "qxmd-replay: %s\n", error.c_str());
      return status;
    }
  }
  return QXMD_REPLAY_OK;
}

void ReplayInsight::Attach(QX7406PRMS* prms) {
  if (m_impl->options.explain != nullptr) m_impl->explain.Attach(prms);
  if (m_impl->options.html != nullptr)
    m_impl->html.Attach(prms, m_impl->options.explain != nullptr);
}

void ReplayInsight::HeaderColumns(ToolOut* out) const {
  if (m_impl->options.truth != nullptr) out->Text(",herr,ierr");
}

void ReplayInsight::BeginRow(long row, const QX7406PRMS* prms) {
  if (m_impl->options.explain != nullptr) m_impl->explain.BeginRow(row, prms);
  m_impl->html.BeginRow(row);
}

void ReplayInsight::EndRow(long row, int64_t timeUs, int16_t code,
                           const QX7406PRMS* prms, ToolOut* out) {
  if (timeUs >= 0 && row >= 0) {
    // Skipped rows are filled with -1: if row 5 comes first with 2500000 us, the size becomes 6
    // and only entry 5 is set, to 2.5.
    if ((long)m_impl->rowTime.size() <= row)
      m_impl->rowTime.resize((size_t)row + 1, -1.0);
    m_impl->rowTime[(size_t)row] = (double)timeUs / 1e6;
  }
  if (m_impl->options.explain != nullptr) m_impl->explain.EndRow(code, prms);
  // Without truth both stay -1, which the pictures take as unknown.
  double herr = -1, ierr = -1;
  if (m_impl->options.truth != nullptr) {
    // The two flags differ: m_dirResult 1 passes false after the quaternion but true after the
    // yaw.
    m_impl->truth.AddRow(row, ReportedAccuracy(prms), prms->m_quaternion,
                         prms->m_dirResult == 3, prms->m_yaw,
                         (prms->m_dirResult & 1) != 0, out, &herr, &ierr);
  }
  if (m_impl->options.svg != nullptr)
    m_impl->svg.AddRow(row, code, prms, herr, ierr);
  if (m_impl->options.html != nullptr)
    m_impl->html.AddRow(row, code, prms, herr, ierr);
}

int ReplayInsight::Finish(FILE* err) {
  const ReplayInsightOptions& o = m_impl->options;
  int status = QXMD_REPLAY_OK;
  const Impl& impl = *m_impl;
  // Holds a reference to Impl, so no copy of it may outlive this object.
  const std::function<double(long)> timeOf = [&impl](long row) {
    return impl.TimeOf(row);
  };
  if (o.explain != nullptr) {
    // A failure here only sets the status; the summary and the other views still run.
    if (!m_impl->explain.Close()) {
      fprintf(err, "qxmd-replay: error writing %s\n", o.explain);
      status = QXMD_REPLAY_IO_ERROR;
    }
    m_impl->explain.Summary(err, timeOf);
  }
  if (o.truth != nullptr) m_impl->truth.Summary(err, timeOf);
  if (o.svg != nullptr) {
    std::vector<std::string> written;
    std::string error;
    if (!m_impl->svg.Write(o.svg, PictureName(o.input), o.truth != nullptr,
                           timeOf, &written, &error)) {
      fprintf(err, "qxmd-replay: %s\n", error.c_str());
      status = QXMD_REPLAY_IO_ERROR;
    }
    // Runs after a failure too, since the samples picture may have been written before the time
    // picture failed.
    for (const std::string& path : written)
      fprintf(err, "qxmd-replay: wrote %s\n", path.c_str());
  }
  if (o.html != nullptr) {
    std::string error;
    if (m_impl->html.Write(o.html, o.input, o.truth != nullptr, timeOf,
                           &error)) {
      fprintf(err, "qxmd-replay: wrote %s\n", o.html);
    } else {
      fprintf(err, "qxmd-replay: %s\n", error.c_str());
      status = QXMD_REPLAY_IO_ERROR;
    }
  }
  // Once set to an error, the status is never reset by a later success.
  return status;
}
