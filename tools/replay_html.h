/*
 * qxmd-replay --html FILE: the run as one interactive page (tool_html.h).
 * Time panels over the input's seconds (or its rows): the accuracy level,
 * the field magnitude [uT] (newest decomposed vector minus the offset in
 * use), the offset in use per axis [uT] (base included), yaw, pitch and
 * roll [degree], with --truth the heading and inclination errors [degree],
 * and the result codes in lanes. Beside them the offset estimator's
 * admitted samples with the accepted offsets and the last accepted fit.
 * With --explain the hover also shows the estimator's last run at or before
 * the row (its figures, the check that refused it and the limit) and the
 * accuracy changes. A recording's leading comment lines (its source and
 * licence) are quoted at the foot as plain text.
 */
#ifndef QXMD_REPLAY_HTML_H
#define QXMD_REPLAY_HTML_H

#include <stdint.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "compass/qxsc_estimator.h"
#include "state/qx7406prms.h"

class ReplayHtml {
 public:
  /* Rows kept in full in the page; a longer run is drawn from blocks'
     minima and maxima (about 2.9 hours of 100 Hz rows in full). */
  static constexpr size_t kMaxEntries = 1u << 20;

  /* With decisions, the estimator's runs are kept for the hover: the
     report's own observer goes in front of the one in place (the explain
     file's), which still gets every report. */
  void Attach(QX7406PRMS* prms, bool decisions);
  void BeginRow(long row) { m_row = row; }
  /* One row after its pipeline steps; herr and ierr negative when
     unknown. */
  void AddRow(long row, int16_t code, const QX7406PRMS* prms, double herr,
              double ierr);
  /* The page. input names the recording (null or "-": the standard
     input); timeOfRow gives a row's time [s] or a negative value. */
  std::string Page(const char* input, bool withTruth,
                   const std::function<double(long)>& timeOfRow) const;
  /* Writes the page to path; false with *error. */
  bool Write(const std::string& path, const char* input, bool withTruth,
             const std::function<double(long)>& timeOfRow,
             std::string* error) const;

  /* A row as the page stores it. */
  struct Row {
    int32_t row;
    int16_t code, accuracy;
    int16_t field;            /* [0.1 uT] */
    int16_t offset[3];        /* [0.1 uT] */
    int16_t yaw, pitch, roll; /* [1/64 degree] */
    int16_t herr, ierr;       /* [0.01 degree], missing when unknown */
  };
  struct Sample {
    long row;
    float p[3]; /* [uT] */
  };
  struct Note {
    long row;
    std::string text;
  };

 private:
  static void OnReport(void* context, const QXSC_FitReport* report);

  std::vector<Row> m_rows;
  std::vector<Sample> m_samples;
  std::vector<std::array<float, 3>> m_centres;
  float m_circle[3] = {0, 0, 0};
  float m_radius = 0;
  std::vector<Note> m_notes; /* with decisions */
  bool m_decisions = false;
  QXSC_EstimatorObserver m_observer = {nullptr, nullptr};
  const QXSC_EstimatorObserver* m_next = nullptr;
  const QX7406PRMS* m_prms = nullptr;
  long m_row = 0;
  int16_t m_lastSample[3] = {32767, 32767, 32767};
  int16_t m_lastOffset[3] = {0, 0, 0};
  int32_t m_lastAccuracy = -1;
  bool m_started = false;
};

#endif /* QXMD_REPLAY_HTML_H */
