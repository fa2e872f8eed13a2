/*
 * The live status line (host/sim/sim_status.h).
 */
#include "host/sim/sim_status.h"

#include "host/sim/sim_world.h"
#include "tools/common/tool_text.h"

// Builds the line in stages and stops early where later fields would have no meaning. Without a
// record only the time and a waiting note appear; with the compass closed, accuracy and motion
// follow but no errors. m_motion may be null, which both remaining paths check.
std::string SimStatusLine(const SimSecond& s) {
  std::string line = ToolFormat("%5.0f s", SimSeconds(s.m_timeNs));
  if (!s.m_record) return line + "  daemon waiting for the compass to open";
  if (!s.m_open)
    return line + ToolFormat("  acc %d  compass closed  %s", s.m_level,
                             s.m_motion != nullptr ? s.m_motion : "");
  // Two decimals below 100, none from there on: 12.34 and 250 both take five columns.
  line += ToolFormat(s.m_errUt < 100 ? "  acc %d  offset err %5.2f uT"
                                     : "  acc %d  offset err %5.0f uT",
                     s.m_level, s.m_errUt);
  double err = SimAngleDiff(s.m_yawDeg, s.m_trueYawDeg);
  line += ToolFormat("  heading %5.1f (%+5.1f)  %3d rec/s", s.m_yawDeg, err,
                     s.m_reports);
  if (s.m_motion != nullptr) line += std::string("  ") + s.m_motion;
  return line;
}

const char* SimStatusLegend(void) {
  return "each second: simulated time, accuracy 0..3, offset error against "
         "the truth,\nreported heading (its error), driver records per "
         "second, the scenario's motion";
}
