/*
 * The simulator's exports: the daemon's own recording of a run (QXMD_RECORD,
 * docs/replay-format.md) and the simulated truth for each of its rows.
 *
 * Truth file: a header line and one line per data row of the recording,
 *   row,t,qw,qx,qy,qz,moving,heading_deg,pitch_deg,roll_deg,
 *   offset_x_uT,offset_y_uT,offset_z_uT
 * row: the recording's data row (the replay's row number); t [s] since the
 * first measurement; the true orientation as a unit quaternion from the
 * world (north, west, up) to the device, in the convention of the replay's
 * qw..qz; moving 0 while the device is held as the summary's heading figures
 * count it (turned slower than SIM_SLOW_DPS for SIM_HELD_NS, sim_run.h), 1
 * otherwise; the
 * true heading, pitch and roll as the daemon reports them [degree]; the true
 * hard-iron offset plus any magnet on the chip's axes [uT]. Each at the time
 * the block was read.
 */
#ifndef QXMD_SIM_EXPORT_H
#define QXMD_SIM_EXPORT_H

#include <string>

#include "host/sim/sim_scenario.h"

/* Sets QXMD_RECORD to a file for its lifetime (none: leaves it as it is)
   and restores the old value afterwards. */
class SimRecordScope {
 public:
  explicit SimRecordScope(const std::string& path);
  ~SimRecordScope();
  SimRecordScope(const SimRecordScope&) = delete;
  SimRecordScope& operator=(const SimRecordScope&) = delete;

 private:
  bool m_set = false;
  bool m_hadOld = false;
  std::string m_old;
};

/* Writes the truth for every data row of the recording made by a run of
   the scenario. False with *error when the recording cannot be read (or has
   no origin line while it has rows) or the truth file cannot be written. */
bool SimWriteTruth(const SimScenario& scenario, const std::string& recording,
                   const std::string& truthPath, std::string* error);

#endif /* QXMD_SIM_EXPORT_H */
