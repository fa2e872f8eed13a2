/*
 * qxmd-eval: the true hard-iron offset of a recording whose truth gives the
 * orientation but not the offset, from the place's field.
 *
 * A device at orientation q (world-to-device quaternion, the world frame
 * magnetic north, west, up) in a place whose field is F [uT, world] reads
 *   m = R(q) F + o
 * with o the hard-iron offset on the device's axes, so each row with truth
 * gives o = m - R(q) F. A moving device's noise, soft iron and timing error
 * make that single-row value scatter by a few uT; the true offset of row i
 * is the mean of o over the rows with truth whose time is within a half
 * window either side of row i's (0.5 s in qxmd-eval).
 *
 * The place's field itself, where it is not known, is the mean of R(q)^T m
 * over an undisturbed recording's rows with truth: the offset turns with
 * the device and averages out over many orientations.
 *
 * Units: fields and offsets in uT, times in s; the rotations in double
 * precision. The same code makes the true offset of qxmd-eval --field and
 * of the monitor's real-data suite.
 */
#ifndef QXMD_EVAL_FIELD_H
#define QXMD_EVAL_FIELD_H

#include <vector>

/* One row of a recording as the true offset needs it. */
struct EvalFieldRow {
  double m_timeS = 0;           /* [s], not decreasing from row to row */
  bool m_valid = false;         /* a recorded field and a true orientation */
  double m_fieldUt[3] = {0};    /* recorded field on the device's axes [uT] */
  double m_q[4] = {1, 0, 0, 0}; /* world-to-device quaternion w x y z, unit */
};

/* A row's true offset; m_valid false where no row with truth is within the
   window. */
struct EvalOffsetRow {
  bool m_valid = false;
  double m_offsetUt[3] = {0, 0, 0}; /* on the device's axes [uT] */
};

/* v on the device's axes of the world vector w: R(q) w (q unit, w x y z). */
void EvalWorldToDevice(const double q[4], const double world[3],
                       double device[3]);
/* The inverse: R(q)^T d. */
void EvalDeviceToWorld(const double q[4], const double device[3],
                       double world[3]);

/* The place's field [uT, north, west, up]: the mean of the valid rows'
   fields turned into the world. false (and field untouched) without a
   valid row. */
bool EvalMeanWorldField(const std::vector<EvalFieldRow>& rows, double field[3]);

/* Each row's true offset in the field (north, west, up) [uT]: the mean of
   m - R(q) field over the valid rows within halfWindowS either side (a
   row exactly halfWindowS away counts, to within 1e-9 s). */
std::vector<EvalOffsetRow> EvalTrueOffsets(
    const std::vector<EvalFieldRow>& rows, const double field[3],
    double halfWindowS);

#endif /* QXMD_EVAL_FIELD_H */
