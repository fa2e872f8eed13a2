/*
 * qxmd-import's command line: which log to read, where the recording goes,
 * the reports, on caller-chosen streams so that tests drive it in-process.
 * The reading is in tools/import_read.h, the conversion in
 * tools/import_convert.h.
 */
#ifndef QXMD_IMPORT_CLI_H
#define QXMD_IMPORT_CLI_H

#include <stdio.h>

/* The whole tool: argv[0] is the program name, argv[1..] the options, the
   kind of log and its path ("-" for a CSV: stdinStream). The recording
   goes to out (or -o FILE), reports to err. Returns the exit status:
   0 written, 1 a file that cannot be read or written, 2 a bad command line
   or a bad log (tools/import_read.h's ImportStatus). */
int ImportMain(int argc, char** argv, FILE* stdinStream, FILE* out, FILE* err);

#endif /* QXMD_IMPORT_CLI_H */
