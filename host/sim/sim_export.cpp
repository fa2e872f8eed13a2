/*
 * The simulator's exports (sim_export.h). The truth is evaluated after the
 * run from the scenario's world, which is a pure function of the time: the
 * recording's origin line gives the monotonic clock at t = 0, and the
 * virtual driver's clock is the simulated time.
 */
#include "host/sim/sim_export.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "daemon/qxmd_record.h"
#include "daemon/qxmd_record_format.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_world.h"

// Points the daemon's recording at a file through an environment variable while a scope object
// lives, and later turns such a recording into a CSV of true values. The constructor notes the old
// value before overwriting it and the destructor puts it back, so nested scopes must end in
// reverse order. The truth writer goes through the finished recording line by line, takes the
// clock origin from its header and evaluates the scenario's world anew at each row's time.
SimRecordScope::SimRecordScope(const std::string& path) {
  if (path.empty()) return;
  const char* old = getenv(QXMD_RECORD_VARIABLE);
  m_hadOld = old != nullptr;
  if (m_hadOld) m_old = old;
  setenv(QXMD_RECORD_VARIABLE, path.c_str(), 1);
  m_set = true;
}

SimRecordScope::~SimRecordScope() {
  // With an empty path the constructor changed nothing, so nothing may be restored or unset here.
  if (!m_set) return;
  if (m_hadOld) {
    setenv(QXMD_RECORD_VARIABLE, m_old.c_str(), 1);
  } else {
    unsetenv(QXMD_RECORD_VARIABLE);
  }
}

bool SimWriteTruth(const SimScenario& scenario, const std::string& recording,
                   const std::string& truthPath, std::string* error) {
  std::ifstream in(recording);
  if (!in) {
    *error = "cannot read the recording " + recording + ": " + strerror(errno);
    return false;
  }
  FILE* out = fopen(truthPath.c_str(), "w");
  if (out == nullptr) {
    *error = "cannot write " + truthPath + ": " + strerror(errno);
    return false;
  }
  SimWorld world;
  SimWorldInit(&world, scenario);
  fputs(
      "row,t,qw,qx,qy,qz,moving,heading_deg,pitch_deg,roll_deg,"
      "offset_x_uT,offset_y_uT,offset_z_uT\n",
      out);

  std::string line;
  long row = 0;
  bool haveOrigin = false;
  int64_t originNs = 0;
  char message[128];
  SimRateCache rates;
  while (std::getline(in, line)) {
    QXMD_RecordHeader header;
    if (QXMD_RecordParseHeader(line.data(), line.size(), &header, message,
                               sizeof message) == QXMD_HEADER_ORIGIN) {
      // The row times are relative to this origin, so its line has to come before the first data
      // row; a row met earlier ends the export with an error.
      originNs = header.m_values[0];
      haveOrigin = true;
      continue;
    }
    QXMD_RecordRow r;
    if (QXMD_RecordParseLine(line.data(), line.size(), &r, message,
                             sizeof message) != QXMD_LINE_ROW) {
      continue;
    }
    ++row;
    if (!haveOrigin || r.m_timeUs < 0) {
      fclose(out);
      *error = recording + ": row " + std::to_string(row) +
               " has no time (not a recording of the daemon)";
      return false;
    }
    // Microseconds since the origin become nanoseconds on the simulated clock: origin 5000000000
    // and row time 250000 give 5250000000.
    const int64_t timeNs = originNs + r.m_timeUs * 1000;
    SimTruth truth;
    SimTruthAt(world, timeNs, &truth);
    /* The orientation device -> world, inverted: world -> device. */
    const SimQuat q = SimOrientation(world, timeNs);
    double offset[3];
    SimTrueOffsetUt(world, timeNs, offset);
    fprintf(out,
            "%ld,%.6f,%.6f,%.6f,%.6f,%.6f,%d,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f\n",
            row, (double)r.m_timeUs / 1e6, q.w, -q.x, -q.y, -q.z,
            SimRecentTurnDps(world, timeNs, &rates) < SIM_SLOW_DPS ? 0 : 1,
            truth.m_headingDeg, truth.m_pitchDeg, truth.m_rollDeg, offset[0],
            offset[1], offset[2]);
  }
  // Buffered output may reach the disk only on closing, so a full disk can first show up here.
  if (fclose(out) != 0) {
    *error = "cannot write " + truthPath + ": " + strerror(errno);
    return false;
  }
  return true;
}
