/*
 * The live status line of one simulated second, made from that second
 * alone, so that two runs with the same seconds print the same lines.
 */
#ifndef QXMD_SIM_STATUS_H
#define QXMD_SIM_STATUS_H

#include <string>

#include "host/sim/sim_result.h"

/* "   12 s  acc 3  offset err  0.21 uT  heading  30.2 ( +0.2)  150 rec/s
   figure8": at most 79 columns. */
std::string SimStatusLine(const SimSecond& second);

/* What the status line's fields are, for a newcomer (two lines). */
const char* SimStatusLegend(void);

#endif /* QXMD_SIM_STATUS_H */
