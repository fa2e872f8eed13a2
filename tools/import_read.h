/*
 * qxmd-import's readers: logs in physical units into the conversion's
 * series (tools/import_convert.h), with every fault named by file and line.
 *
 * Text of both kinds: lines end with a line feed (a carriage return before
 * it is dropped); blank lines and lines whose first non-blank character is
 * '#' are skipped; numbers are decimal, with an optional sign, fraction and
 * exponent ("-1.5", "2e-3"; no "nan", "inf" or hexadecimal). Times are in
 * seconds and increase strictly from one sample to the next.
 *
 * Android sensor logs (a folder):
 *   magnetometer.txt   time x y z [bx by bz]: the uncalibrated field [uT],
 *                      optionally the platform's bias estimate [uT], which
 *                      stays out of the recording (the daemon learns its
 *                      own) and is kept in the series for --bias;
 *   accelerometer.txt  time x y z: the specific force [m/s^2].
 *   Values are separated by blanks, or by commas when the line has one. A
 *   first line that starts with a letter names the columns and is skipped.
 *
 * CSV (one file): the first line names the columns, comma-separated, in any
 * order and case: t [s], mx my mz [uT], and either ax ay az (specific force
 * [m/s^2]) or ax_g ay_g az_g (specific force [g]); other columns are
 * ignored. Every row has the header's number of fields; the used ones hold
 * a number.
 */
#ifndef QXMD_IMPORT_READ_H
#define QXMD_IMPORT_READ_H

#include <stdio.h>

#include <string>

#include "tools/import_convert.h"

/* The readers' results, which are also the tool's exit statuses. */
enum ImportStatus {
  IMPORT_OK = 0,
  IMPORT_CANNOT_READ = 1, /* a file cannot be opened or read */
  IMPORT_BAD_INPUT = 2,   /* a bad line or a missing column */
};

/* The text of a log named name (for messages): fill the series' part. On
   failure *error is one line without a line feed, "NAME:LINE: what". */
ImportStatus ImportParseAndroidMag(const std::string& name,
                                   const std::string& text,
                                   ImportSeries* series, std::string* error);
ImportStatus ImportParseAndroidAcc(const std::string& name,
                                   const std::string& text,
                                   ImportSeries* series, std::string* error);
ImportStatus ImportParseCsv(const std::string& name, const std::string& text,
                            ImportSeries* series, std::string* error);

/* The folder's two logs, read and parsed. */
ImportStatus ImportReadAndroid(const std::string& dir, ImportSeries* series,
                               std::string* error);
/* A CSV file; "-" reads stdinStream. */
ImportStatus ImportReadCsv(const std::string& path, FILE* stdinStream,
                           ImportSeries* series, std::string* error);

#endif /* QXMD_IMPORT_READ_H */
