/*
 * Texts of a simulator run: the live status line of one simulated second
 * and the summary at the end. Both are made from the result alone, so two
 * runs with the same result print the same text.
 */
#ifndef QXMD_SIM_REPORT_H
#define QXMD_SIM_REPORT_H

#include <stdio.h>

#include <string>

#include "sim_run.h"

/* "  12 s  acc 2 | offset x y z uT (true x y z) | heading h (true) ..." */
std::string SimStatusLine(const SimSecond& second);

/* The whole summary, lines ending in a line feed. */
std::string SimSummary(const SimResult& result);

/* printf into a string, of any length (the summary and the pictures). */
std::string SimFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

/* What a daemon exit code means. */
const char* SimExitMeaning(int code);

#endif /* QXMD_SIM_REPORT_H */
