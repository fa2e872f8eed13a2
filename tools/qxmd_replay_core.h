/*
 * qxmd-replay: recorded raw data through the daemon's own pipeline steps,
 * offline. The command line, the input rows and the run, on caller-chosen
 * streams so that tests and fuzzers drive it in-process.
 *
 * Input rows: "st1 hxl hxh hyl hyh hzl hzh st2 ax ay az [form [t]]",
 * decimal integers with an optional sign, separated by white space and/or
 * one comma (an empty field between two commas, or a leading or trailing
 * comma, is an error). Register bytes 0..255, acceleration int32 [micro-g],
 * form 0 or 1 (default 0), t the time since the recording started
 * [microseconds] (0..2^53; absent: -1). Blank lines and lines whose first
 * non-blank character is '#' are skipped; a '#' after the values starts a
 * trailing comment. Lines starting with "#!" are a recording's header lines
 * (docs/replay-format.md), which ReplayParseHeader reads. A line is at
 * most QXMD_REPLAY_MAX_LINE bytes.
 */
#ifndef QXMD_REPLAY_CORE_H
#define QXMD_REPLAY_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

/* The longest input line [bytes], its line feed not counted; a longer line
   is a bad line. */
constexpr size_t QXMD_REPLAY_MAX_LINE = 4096;

/* Exit statuses of the tool. */
constexpr int QXMD_REPLAY_OK = 0;
constexpr int QXMD_REPLAY_IO_ERROR = 1;  /* input not opened or not read,
                                            --save failed */
constexpr int QXMD_REPLAY_BAD_INPUT = 2; /* bad option or bad input line */

/* One data row. */
typedef struct {
  int16_t m_block[8]; /* ST1, HXL, HXH, HYL, HYH, HZL, HZH, ST2; 0..255 */
  int32_t m_acc[3];   /* accelerometer counts x, y, z [micro-g] */
  int16_t m_form;     /* 0 or 1 */
  int64_t m_timeUs;   /* since the recording started [us]; -1: none */
} ReplayRow;

/* The header lines a recording carries ("#! KEY VALUE..."). */
enum ReplayHeaderKey {
  REPLAY_HEADER_NONE,        /* not a header line, or an unknown key */
  REPLAY_HEADER_RECORD,      /* format version: 1 */
  REPLAY_HEADER_ASA,         /* X Y Z, 0..255 */
  REPLAY_HEADER_LAYOUT,      /* 1..8 */
  REPLAY_HEADER_OUTBIT,      /* 0 or 1 */
  REPLAY_HEADER_MATRICES,    /* 36 values: the layout matrices of the
                                magnetometer for forms 0 and 1, then of the
                                accelerometer, nine each, row by row */
  REPLAY_HEADER_CALIBRATION, /* 20 values: per form the level, offset x y z,
                                field-change reference x y z, base x y z */
  REPLAY_HEADER_RUN,         /* form 0 or 1: a measurement run starts */
  REPLAY_HEADER_DELAYS,      /* magnetic, orientation interval [ns] */
  REPLAY_HEADER_DECIMATION,  /* 1..32767 */
  REPLAY_HEADER_CONTINUED,   /* no values */
  REPLAY_HEADER_ORIGIN,      /* the monotonic clock at t = 0 [ns] */
  REPLAY_HEADER_ERROR,       /* a known key with bad values */
};

constexpr int REPLAY_HEADER_MAX_VALUES = 36;

typedef struct {
  ReplayHeaderKey m_key;
  int m_count; /* values read */
  int64_t m_values[REPLAY_HEADER_MAX_VALUES];
} ReplayHeader;

/* Reads a header line of len bytes. Lines that do not start with "#!"
   (after blanks), the version line and unknown keys give
   REPLAY_HEADER_NONE; on REPLAY_HEADER_ERROR error holds a one-line
   description. */
ReplayHeaderKey ReplayParseHeader(const char* line, size_t len,
                                  ReplayHeader* header, char* error,
                                  size_t errorSize);

enum ReplayLineKind { REPLAY_LINE_SKIP, REPLAY_LINE_ROW, REPLAY_LINE_ERROR };

/* Parses one input line of len bytes (no line feed; any bytes, NUL
   included). On REPLAY_LINE_ROW fills row; on REPLAY_LINE_ERROR writes a
   one-line description (no line feed) into error, cut to errorSize. */
ReplayLineKind ReplayParseLine(const char* line, size_t len, ReplayRow* row,
                               char* error, size_t errorSize);

/* The whole tool: argv[0] is the program name, argv[1..] the options and
   INPUT. stdinStream is read when INPUT is absent or "-". Output rows go to
   out, diagnostics to err. Returns the exit status. */
int ReplayMain(int argc, char** argv, FILE* stdinStream, FILE* out, FILE* err);

#endif /* QXMD_REPLAY_CORE_H */
