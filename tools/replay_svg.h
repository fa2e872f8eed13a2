/*
 * qxmd-replay --svg DIR: pictures of a recording, as hand-written SVG.
 *  - "<name>-samples.svg": the offset estimator's admitted samples in the
 *    xy, xz and yz projections with the accepted centres and the circle of
 *    the last accepted fit (its centre and radius), ticks in microtesla
 *    (0.06 uT per decomposition unit), base values added; one scale for
 *    the three, from the circle and the bulk of the samples, with the
 *    points beyond drawn on the edge and counted;
 *  - "<name>-time.svg": over time (s, min or h by the span where the input
 *    or the truth has times, else rows): the accuracy level, the field
 *    magnitude in uT (newest decomposed vector minus the offset in use, up
 *    to 200 uT, larger values marked on the edge), yaw, pitch and roll in
 *    degrees, the result codes, and with --truth the heading and
 *    inclination error (log scale); the main output's events marked on
 *    every panel.
 * <name> is the input file's name without its folder and last extension
 * ("replay" for the standard input). Each file is written to a temporary
 * name in DIR and renamed over the final one, so that a failed write
 * never leaves half a picture.
 */
#ifndef QXMD_REPLAY_SVG_H
#define QXMD_REPLAY_SVG_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "state/qx7406prms.h"

class ReplaySvg {
 public:
  /* One row after its pipeline steps; herr and ierr negative when
     unknown. */
  void AddRow(long row, int16_t code, const QX7406PRMS* prms, double herr,
              double ierr);
  /* Writes both pictures into dir (created if missing). timeOfRow gives a
     row's time [s] or a negative value. Returns false with *error. */
  bool Write(const std::string& dir, const std::string& name, bool withTruth,
             const std::function<double(long)>& timeOfRow,
             std::vector<std::string>* written, std::string* error) const;

  /* The picture texts, for tests. */
  std::string SamplesSvg(const std::string& title) const;
  std::string TimeSvg(const std::string& title, bool withTruth,
                      const std::function<double(long)>& timeOfRow) const;

  /* What the pictures are drawn from: a row's values, a point of the
     estimator. */
  struct Row {
    long row;
    int16_t code;
    int16_t accuracy;
    float fieldUt;
    float yaw, pitch, roll; /* [degree] */
    float herr, ierr;       /* [degree], negative when unknown */
  };
  struct Point {
    float x, y, z; /* [uT] */
  };

 private:
  std::vector<Row> m_rows;
  std::vector<Point> m_samples; /* admitted samples */
  std::vector<Point> m_centres; /* accepted offsets */
  Point m_circleCentre = {0, 0, 0};
  float m_circleRadius = 0; /* [uT], 0: no acceptance */
  int16_t m_lastSample[3] = {32767, 32767, 32767};
  int16_t m_lastOffset[3] = {0, 0, 0};
  bool m_started = false;
};

#endif /* QXMD_REPLAY_SVG_H */
