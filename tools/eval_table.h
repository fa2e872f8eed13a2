/*
 * qxmd-eval's table: one row per recording and a totals row, as Markdown
 * (columns padded so that it reads as well on a terminal), and the same
 * figures as CSV.
 */
#ifndef QXMD_EVAL_TABLE_H
#define QXMD_EVAL_TABLE_H

#include <string>
#include <vector>

#include "tools/eval_score.h"

/* The table of results in their order. Columns with the truth's figures
   appear when a recording has truth, the monitor's when one was run with
   it, the offset error's when a reference offset was known (its header
   names the threshold), the final offset's distance with --final-ref (the
   totals row: their mean). */
std::string EvalTable(const std::vector<EvalResult>& results);

/* One CSV line per recording under a header line of the JSON keys (an
   empty field where a figure is unknown); wrong_ut and final_from_ref_ut
   at the end only when a result has --wrong-ut or --final-ref. */
std::string EvalCsv(const std::vector<EvalResult>& results);

#endif /* QXMD_EVAL_TABLE_H */
