/*
 * qxmd-replay --explain: why calibration does or does not progress.
 *
 * A CSV file with one line per acceptance-stage run of the offset estimator
 * (event "fit": the stage's mode and level, the samples, the fitted centre
 * and radius, every checked quantity beside its limit, the result and the
 * first check that refused it) and one line per change the main output
 * shows (events "accuracy", "mode", "form", "overflow", "base", "field",
 * "data_error", "norm_failed", "decomp_failed"). Magnetic values in
 * decomposition units, with the centre and radius also in microtesla
 * (0.06 uT per unit). At the end a summary for a person: rows to each
 * accuracy level, runs accepted and refused by reason, the final offset,
 * and a hint in plain words when fits keep being refused.
 */
#ifndef QXMD_REPLAY_EXPLAIN_H
#define QXMD_REPLAY_EXPLAIN_H

#include <stdint.h>
#include <stdio.h>

#include <functional>

#include "compass/qxsc_estimator.h"
#include "state/qx7406prms.h"

/* Microtesla per decomposition unit: a 16-bit count of 0.15 uT is 2.5
   units at any adjustment (the decomposition applies it). */
constexpr double REPLAY_UT_PER_UNIT = 0.06;

/* The name of a check in the explain file ("" for QXSC_CHECK_NONE). */
const char* ReplayCheckName(QXSC_FitCheck check);

class ReplayExplain {
 public:
  ReplayExplain() = default;
  ~ReplayExplain();
  ReplayExplain(const ReplayExplain&) = delete;
  ReplayExplain& operator=(const ReplayExplain&) = delete;

  /* Creates path and writes the header; false (errno set) on failure. */
  bool Open(const char* path);
  /* Attaches this log as the estimator's observer of prms. */
  void Attach(QX7406PRMS* prms);
  /* Before the row's pipeline step: the row number and the record. */
  void BeginRow(long row, const QX7406PRMS* prms);
  /* After it: the step's result code and the record. */
  void EndRow(int16_t code, const QX7406PRMS* prms);
  /* Closes the file; false when a write failed. */
  bool Close();
  /* The summary for a person. timeOfRow gives a row's time [s], or a
     negative value when the input has none; null: rows only. */
  void Summary(FILE* err, const std::function<double(long)>& timeOfRow) const;

  /* Counts, for the summary and for tests. */
  long m_accepted = 0;
  long m_refused[QXSC_CHECK_COUNT] = {};
  long m_firstRowAtAccuracy[4] = {0, 0, 0, 0}; /* 0: never */

 private:
  static void OnReport(void* context, const QXSC_FitReport* report);
  void Fit(const QXSC_FitReport& r);
  void Event(const char* event, const char* detail);

  FILE* m_fp = nullptr;
  QXSC_EstimatorObserver m_observer = {nullptr, nullptr};
  const QX7406PRMS* m_prms = nullptr;
  long m_row = 0;
  int16_t m_suspendBefore = 0; /* form countdown before the row */
  int32_t m_lastAccuracy = -1;
  long m_refusedSinceAccept[QXSC_CHECK_COUNT] = {};
  int16_t m_lastRadius = 0;
  int32_t m_lastSpread = 0;          /* of the last refused run */
  int16_t m_lastSpan[3] = {0, 0, 0}; /* of the last refused run */
  const QXSC_FitParams* m_lastParams = nullptr;
  int16_t m_finalOffset[3] = {0, 0, 0};
  int32_t m_finalAccuracy = 0;
  long m_rows = 0;
};

#endif /* QXMD_REPLAY_EXPLAIN_H */
