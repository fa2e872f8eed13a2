/*
 * The summary's figures in machine-readable form (qxmd-sim --json FILE),
 * and the figures of several runs of one scenario with different noise
 * seeds (qxmd-sim --seeds N) as medians and ranges.
 *
 * One figure of a run: a name ("to_accuracy_3_s", ...), a unit and a value;
 * a figure that does not exist in a run (accuracy 3 never reached, no held
 * reports) has no value (null in JSON) and counts as larger than any value
 * in the medians and ranges over seeds.
 */
#ifndef QXMD_SIM_JSON_H
#define QXMD_SIM_JSON_H

#include <stdint.h>

#include <string>
#include <vector>

#include "host/sim/sim_result.h"

struct SimFigure {
  const char* m_name;
  const char* m_unit;
  bool m_has;
  double m_value;
};

/* The headline figures of a run: first period's times to accuracy 1..3,
   final offset error, heading median and 95th percentile, report and
   wake-up rates of the first period, stale orientation reports. */
std::vector<SimFigure> SimFigures(const SimResult& result);

/* One run as a JSON object (every figure of the summary). */
std::string SimJson(const SimResult& result, uint64_t seed);

/* Median, smallest and largest of one figure over several runs; a missing
   value counts as larger than any. */
struct SimSpread {
  const char* m_name;
  const char* m_unit;
  int m_runs, m_missing;
  bool m_hasMedian, m_hasMax;
  double m_median, m_min, m_max;
};
std::vector<SimSpread> SimSpreads(const std::vector<SimResult>& runs);

/* The text of the figures over seeds, lines ending in a line feed. */
std::string SimSeedsSummary(const std::vector<SimResult>& runs,
                            const std::vector<uint64_t>& seeds);

/* The runs over seeds as one JSON object: the spreads and every run. */
std::string SimSeedsJson(const std::vector<SimResult>& runs,
                         const std::vector<uint64_t>& seeds);

#endif /* QXMD_SIM_JSON_H */
