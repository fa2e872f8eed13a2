/*
 * qxmd-replay --truth: the true orientation per row, and the heading and
 * inclination error of the daemon's quaternion against it.
 *
 * The truth file is CSV with a header line naming its columns: "row" (the
 * main output's row number), "qw", "qx", "qy", "qz" (the true quaternion
 * from the world frame, magnetic north, west, up, to the device: the
 * convention of the main output's qw..qz, there in Q14; any scale here),
 * and optionally "t" (time [s]), "moving" (1 while the device is moved,
 * 0 at rest) and "offset_x_uT", "offset_y_uT", "offset_z_uT" (the true
 * hard-iron offset on the chip's axes [uT], as the simulator's truth export
 * gives it; all three or none per row). Other columns are ignored; an empty
 * field means the value is missing for that row (for instance where an optical
 * system lost sight of the device).
 *
 * Errors, from the error q_est x conj(q_true) expressed in the world frame:
 * with world-to-device quaternions that is q_err = conj(q_true) x q_est =
 * (w, x, y, z) normalised, and
 *   heading error      herr = 2 atan(|z / w|)            [degree]
 *   inclination error  ierr = 2 acos(sqrt(w^2 + z^2))    [degree]
 * the rotation about the world's vertical and the tilt left once it is
 * removed.
 *
 * The summary also compares the reported heading, the yaw column (filtered,
 * what the driver passes on to applications), with the true heading in the
 * same convention: the yaw of the device's x axis clockwise from magnetic
 * north, for a tilted device the z-y-z yaw -(phi + psi) of the device-to-
 * world rotation. These are the figures the simulator's summary gives for
 * the daemon's reports.
 */
#ifndef QXMD_REPLAY_TRUTH_H
#define QXMD_REPLAY_TRUTH_H

#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/common/tool_out.h"

struct ReplayTruthRow {
  bool m_hasQ = false;          /* the quaternion is given */
  double m_q[4] = {1, 0, 0, 0}; /* w, x, y, z, unit length */
  double m_t = -1;              /* [s], negative when missing */
  int m_moving = -1;            /* 0, 1, or -1 when missing */
  bool m_hasOffset = false;     /* the true offset is given */
  double m_offsetUt[3] = {0, 0, 0};
};

/* Heading and inclination error [degree] of q_est against q_true (both w,
   x, y, z, any non-zero length). */
void ReplayOrientationError(const double qEst[4], const double qTrue[4],
                            double* herr, double* ierr);

/* The true heading [degree, 0..360) of a world-to-device quaternion (w, x,
   y, z, any non-zero length), in the convention of the yaw column. */
double ReplayTrueHeading(const double qTrue[4]);

/* Order statistics of a set of errors [degree], as the simulator's summary
   gives them: median = sorted[n / 2], p95 = sorted[min(n - 1, n x 95 /
   100)]. */
struct ReplayErrorStats {
  size_t m_count = 0;
  double m_rmse = 0, m_median = 0, m_p95 = 0, m_max = 0;
};
ReplayErrorStats ReplayStats(std::vector<double> errors);

class ReplayTruth {
 public:
  /* Reads path. Returns QXMD_REPLAY_OK, or QXMD_REPLAY_IO_ERROR (not
     opened, not read, or too large for the memory) or
     QXMD_REPLAY_BAD_INPUT (a bad line) with a message naming the file and
     the line. Any bytes are read as they stand (a NUL byte is a character
     of its field); a line is at most 65536 bytes; memory goes with the
     file's size, not with the row numbers it names. */
  int Load(const char* path, std::string* error);
  /* Reads a file of reference offsets in the same format: a header naming
     "row", "offset_x_uT", "offset_y_uT" and "offset_z_uT" (the quaternion
     columns optional), the same statuses. */
  int LoadOffsets(const char* path, std::string* error);
  /* The truth for a row, null when the file has none. */
  const ReplayTruthRow* Find(long row) const;
  /* A row's time [s], negative when unknown. */
  double TimeOf(long row) const;

  /* One replay row: its accuracy, quaternion (Q14, valid when the
     solver's result was 3) and reported yaw [1/64 degree] (yawValid when
     the solver gave one). Prints ",herr,ierr" (empty where unknown) and
     gives both [degree], or -1 where unknown. */
  void AddRow(long row, int32_t accuracy, const int16_t q[4], bool valid,
              int16_t yaw, bool yawValid, ToolOut* out, double* herr,
              double* ierr);
  /* The summary from the first row at accuracy 3 on; timeOfRow gives a
     row's time [s] or a negative value. */
  void Summary(FILE* err, const std::function<double(long)>& timeOfRow) const;

  /* Errors from the first row at accuracy 3 on, by moving (0 rest,
     1 moving, 2 unknown). */
  std::vector<double> m_herr[3], m_ierr[3];
  /* The reported heading's error, likewise. */
  std::vector<double> m_yawErr[3];
  long m_firstRowAt3 = 0;

 private:
  int LoadFile(const char* path, bool offsetsOnly, std::string* error);

  std::map<long, ReplayTruthRow> m_rows; /* by row, the rows given */
  long m_replayRows = 0;
  long m_rowsWithError = 0;
};

#endif /* QXMD_REPLAY_TRUTH_H */
