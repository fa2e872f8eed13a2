/*
 * qxmd-sim --html FILE: a run as one interactive page (tools/common/
 * tool_html.h): the accuracy of the reports, the reported heading, pitch
 * and roll against the truth, the heading error and the offset error
 * against the truth (log scales) over time, the scenario's events in lanes
 * (the hover names the last one), and the estimator's admitted samples in
 * uT with the estimate, the true offset and the last fit's circle. Drawn
 * from the run's kept series (evenly thinned in a long run).
 */
#ifndef QXMD_SIM_HTML_H
#define QXMD_SIM_HTML_H

#include <string>

#include "host/sim/sim_result.h"

std::string SimHtml(const SimResult& result);

/* Writes the page to path; false with *error. */
bool SimWriteHtml(const SimResult& result, const std::string& path,
                  std::string* error);

#endif /* QXMD_SIM_HTML_H */
