/*
 * qxmd-eval: every recording given scored through the daemon's own steps,
 * one process per recording, and the results as one table.
 *
 *   qxmd-eval [--jobs N] [--json FILE] [--csv FILE] [--monitor]
 *             [--settings FILE] [--decimation D] [REFERENCE]... PATH...
 *   qxmd-eval --one [--monitor] [--settings FILE] [--decimation D]
 *             [REFERENCE]... FILE
 *   qxmd-eval --merge [--json FILE] [--csv FILE] JSONL...
 *
 * A PATH is a recording or a folder whose *.txt recordings are taken (not
 * its subfolders). Each recording is scored by a child process running
 * this program with --one, up to N at once; each prints one JSON line, and
 * the lines are put together in the order of the input, so that the output
 * is the same whatever N. --one and --merge are the two halves for an
 * engine that spreads the recordings over machines. REFERENCE options say
 * what the offset in use is measured against (--field N,W,U or FILE,
 * --offsets DIR, --wrong-ut X, --final-ref X,Y,Z); --field FILE is measured
 * once and given to the processes as numbers. Page: docs/eval.md.
 */
#ifndef QXMD_EVAL_CLI_H
#define QXMD_EVAL_CLI_H

#include <stdio.h>

/* Exit statuses. */
constexpr int QXMD_EVAL_OK = 0;
constexpr int QXMD_EVAL_FAILED = 1; /* a file not read or written, a
                                       recording not scored */
constexpr int QXMD_EVAL_USAGE = 2;  /* a bad command line or JSON line */

/* The whole tool. self: the program to run for each recording (this
   program's path); in: what "--merge -" reads. */
int EvalMain(int argc, char** argv, FILE* in, FILE* out, FILE* err,
             const char* self);

#endif /* QXMD_EVAL_CLI_H */
