/*
 * qxmd-replay: recorded raw data through the daemon's own pipeline steps,
 * offline. The command line, the input rows and the run, on caller-chosen
 * streams so that tests and fuzzers drive it in-process.
 *
 * Input rows: "st1 hxl hxh hyl hyh hzl hzh st2 ax ay az [form]", decimal
 * integers with an optional sign, separated by white space and/or one comma
 * (an empty field between two commas, or a leading or trailing comma, is an
 * error). Register bytes 0..255, acceleration int32 [micro-g], form 0 or 1
 * (default 0). Blank lines and lines whose first non-blank character is '#'
 * are skipped.
 */
#ifndef QXMD_REPLAY_CORE_H
#define QXMD_REPLAY_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* Exit statuses of the tool. */
constexpr int QXMD_REPLAY_OK = 0;
constexpr int QXMD_REPLAY_IO_ERROR = 1; /* input not opened, --save failed */
constexpr int QXMD_REPLAY_BAD_INPUT = 2; /* bad option or bad input line */

/* One data row. */
typedef struct {
  int16_t m_block[8];  /* ST1, HXL, HXH, HYL, HYH, HZL, HZH, ST2; 0..255 */
  int32_t m_acc[3];    /* accelerometer counts x, y, z [micro-g] */
  int16_t m_form;      /* 0 or 1 */
} ReplayRow;

enum ReplayLineKind { REPLAY_LINE_SKIP, REPLAY_LINE_ROW, REPLAY_LINE_ERROR };

/* Parses one input line of len bytes (no line feed; any bytes, NUL
   included). On REPLAY_LINE_ROW fills row; on REPLAY_LINE_ERROR writes a
   one-line description (no line feed) into error, cut to errorSize. */
ReplayLineKind ReplayParseLine(const char* line, size_t len, ReplayRow* row,
                               char* error, size_t errorSize);

/* The whole tool: argv[0] is the program name, argv[1..] the options and
   INPUT. stdinStream is read when INPUT is absent or "-". Output rows go to
   out, diagnostics to err. Returns the exit status. */
int ReplayMain(int argc, char** argv, FILE* stdinStream, FILE* out,
               FILE* err);

#endif /* QXMD_REPLAY_CORE_H */
