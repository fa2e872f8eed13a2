/*
 * qxmd-replay's optional views: the hooks the run calls, in one place.
 */
#include "tools/replay_insight.h"

#include <errno.h>
#include <string.h>

#include "tools/qxmd_replay_core.h"
#include "tools/replay_explain.h"
#include "tools/replay_truth.h"

struct ReplayInsight::Impl {
  ReplayInsightOptions options;
  ReplayExplain explain;
  ReplayTruth truth;
};

ReplayInsight::ReplayInsight(const ReplayInsightOptions& options)
    : m_impl(new Impl) {
  m_impl->options = options;
}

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
}

void ReplayInsight::HeaderColumns(FILE* out) const {
  if (m_impl->options.truth != nullptr) fputs(",herr,ierr", out);
}

void ReplayInsight::BeginRow(long row, const QX7406PRMS* prms) {
  if (m_impl->options.explain != nullptr) m_impl->explain.BeginRow(row, prms);
}

void ReplayInsight::EndRow(long row, int16_t code, const QX7406PRMS* prms,
                           FILE* out) {
  if (m_impl->options.explain != nullptr) m_impl->explain.EndRow(code, prms);
  if (m_impl->options.truth != nullptr) {
    m_impl->truth.AddRow(row, prms->m_hdst, prms->m_quaternion,
                         prms->m_dirResult == 3, out);
  }
}

int ReplayInsight::Finish(FILE* err) {
  const ReplayInsightOptions& o = m_impl->options;
  int status = QXMD_REPLAY_OK;
  if (o.explain != nullptr) {
    if (!m_impl->explain.Close()) {
      fprintf(err, "qxmd-replay: error writing %s\n", o.explain);
      status = QXMD_REPLAY_IO_ERROR;
    }
    const ReplayTruth& truth = m_impl->truth;
    m_impl->explain.Summary(err, [&truth](long row) {
      return truth.TimeOf(row);
    });
  }
  if (o.truth != nullptr) m_impl->truth.Summary(err);
  return status;
}
