/*
 * qxmd-replay's optional views of a run: --explain FILE (replay_explain.h),
 * --truth FILE (replay_truth.h), --svg DIR (replay_svg.h) and --html FILE
 * (replay_html.h). The run calls
 * these hooks around the daemon's own steps; with none of the options given
 * they do nothing and the output is the plain one.
 */
#ifndef QXMD_REPLAY_INSIGHT_H
#define QXMD_REPLAY_INSIGHT_H

#include <stdint.h>
#include <stdio.h>

#include <memory>

#include "state/qx7406prms.h"
#include "tools/common/tool_out.h"

struct ReplayInsightOptions {
  const char* explain = nullptr; /* --explain FILE */
  const char* truth = nullptr;   /* --truth FILE */
  const char* svg = nullptr;     /* --svg DIR */
  const char* html = nullptr;    /* --html FILE */
  const char* input = nullptr;   /* INPUT, which names the pictures */
};

class ReplayInsight {
 public:
  explicit ReplayInsight(const ReplayInsightOptions& options);
  ~ReplayInsight();

  /* Opens what the options name; on failure reports to err and returns the
     tool's exit status (QXMD_REPLAY_IO_ERROR or QXMD_REPLAY_BAD_INPUT),
     else QXMD_REPLAY_OK. */
  int Open(FILE* err);
  /* Once the record is prepared, before the first row. */
  void Attach(QX7406PRMS* prms);
  /* Extra columns of the main output's header (",herr,ierr" with --truth). */
  void HeaderColumns(ToolOut* out) const;
  /* Around one row's pipeline steps; EndRow, given the row's time [us]
     (-1: none), prints the row's extra columns. */
  void BeginRow(long row, const QX7406PRMS* prms);
  void EndRow(long row, int64_t timeUs, int16_t code, const QX7406PRMS* prms,
              ToolOut* out);
  /* After the last row: files closed and written, summaries to err.
     Returns the exit status. */
  int Finish(FILE* err);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

#endif /* QXMD_REPLAY_INSIGHT_H */
