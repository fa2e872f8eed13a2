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

/* "   12 s  acc 3  offset err  0.21 uT  heading  30.2 ( +0.2)  150 rec/s
   figure8": at most 79 columns. */
std::string SimStatusLine(const SimSecond& second);

/* What the status line's fields are, for a newcomer (two lines). */
const char* SimStatusLegend(void);

/* Why a daemon message is expected in a simulated run, or null. With
 *firstOnly, only its time at an opening is (later ones are findings). */
const char* SimExpectedMessage(const SimMessage& message, bool* firstOnly);

/* The whole summary, lines ending in a line feed. */
std::string SimSummary(const SimResult& result);

/* printf into a string, of any length (the summary and the pictures). */
std::string SimFormat(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

/* Writes a whole file through a temporary one beside it and a rename, so
   that the file is either the old one or complete; false with *error
   naming the path. */
bool SimWriteFile(const std::string& path, const std::string& text,
                  std::string* error);

/* What a daemon exit code means. */
const char* SimExitMeaning(int code);

#endif /* QXMD_SIM_REPORT_H */
