/*
 * The summary of a simulator run, printed at its end: the open periods
 * with their times to each accuracy and their report rates, the accuracy
 * changes, the final offset against the truth, the heading error, the
 * daemon's messages (the expected ones explained) and the settings file.
 * It is made from the result alone, so two runs with the same result print
 * the same text.
 */
#ifndef QXMD_SIM_SUMMARY_H
#define QXMD_SIM_SUMMARY_H

#include <string>

#include "host/sim/sim_result.h"

/* The whole summary, lines ending in a line feed. */
std::string SimSummary(const SimResult& result);

/* Each line of text indented by four spaces, each ending in a line feed. */
std::string SimIndented(const std::string& text);

#endif /* QXMD_SIM_SUMMARY_H */
