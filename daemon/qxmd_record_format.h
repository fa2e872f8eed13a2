/*
 * The recording format: what the recorder (daemon/qxmd_record.h) writes,
 * the simulator exports, and qxmd-replay reads (docs/replay-format.md).
 *
 * Data rows: "st1 hxl hxh hyl hyh hzl hzh st2 ax ay az [form [t]]",
 * decimal integers with an optional sign, separated by white space and/or
 * one comma (an empty field between two commas, or a leading or trailing
 * comma, is an error). Register bytes 0..255, acceleration int32 [micro-g],
 * form 0 or 1 (default 0), t the time since the recording started
 * [microseconds] (0..2^53; absent: -1). Blank lines and lines whose first
 * non-blank character is '#' are skipped; a '#' after the values starts a
 * trailing comment. Lines starting with "#!" are header lines, which
 * QXMD_RecordParseHeader reads. A line is at most QXMD_RECORD_MAX_LINE
 * bytes.
 */
#ifndef QXMD_RECORD_FORMAT_H
#define QXMD_RECORD_FORMAT_H

#include <stddef.h>
#include <stdint.h>

/* The longest input line [bytes], its line feed not counted; a longer line
   is a bad line. */
constexpr size_t QXMD_RECORD_MAX_LINE = 4096;

/* One data row. */
typedef struct {
  int16_t m_block[8]; /* ST1, HXL, HXH, HYL, HYH, HZL, HZH, ST2; 0..255 */
  int32_t m_acc[3];   /* accelerometer counts x, y, z [micro-g] */
  int16_t m_form;     /* 0 or 1 */
  int64_t m_timeUs;   /* since the recording started [us]; -1: none */
} QXMD_RecordRow;

/* The header lines a recording carries ("#! KEY VALUE..."). */
enum QXMD_RecordHeaderKey {
  QXMD_HEADER_NONE,        /* not a header line, or an unknown key */
  QXMD_HEADER_RECORD,      /* format version: 1 */
  QXMD_HEADER_ASA,         /* X Y Z, 0..255 */
  QXMD_HEADER_LAYOUT,      /* 1..8 */
  QXMD_HEADER_OUTBIT,      /* 0 or 1 */
  QXMD_HEADER_MATRICES,    /* 36 values: the layout matrices of the
                                magnetometer for forms 0 and 1, then of the
                                accelerometer, nine each, row by row */
  QXMD_HEADER_CALIBRATION, /* 20 values: per form the level (0..3), offset
                                x y z, field-change reference x y z (each
                                16-bit), base x y z (32-bit) */
  QXMD_HEADER_RUN,         /* form 0 or 1: a measurement run starts */
  QXMD_HEADER_DELAYS,      /* magnetic, orientation interval [ns]: -1 (not
                                requested) or 0..QXMD_RECORD_MAX_DELAY_NS */
  QXMD_HEADER_DECIMATION,  /* 1..32767 */
  QXMD_HEADER_CONTINUED,   /* no values */
  QXMD_HEADER_ORIGIN,      /* the monotonic clock at t = 0 [ns] */
  QXMD_HEADER_ERROR,       /* a known key with bad values */
};

constexpr int QXMD_HEADER_MAX_VALUES = 36;

/* The longest interval a "#! delays" line holds [ns]: one day. */
constexpr int64_t QXMD_RECORD_MAX_DELAY_NS = (int64_t)86400 * 1000000000;

/* A driver's interval [ns] as a "#! delays" line holds it: a negative one
   (nothing requested) is -1, one longer than QXMD_RECORD_MAX_DELAY_NS is
   that. The replay takes from the line whether the accelerometer is read
   and the measurement interval the loop picks (125 ms for any magnetic
   interval from 125 ms on), which neither changes. */
int64_t QXMD_RecordDelay(int64_t delayNs);

typedef struct {
  QXMD_RecordHeaderKey m_key;
  int m_count; /* values read */
  int64_t m_values[QXMD_HEADER_MAX_VALUES];
} QXMD_RecordHeader;

/* Reads a header line of len bytes. Lines that do not start with "#!"
   (after blanks), the version line and unknown keys give
   QXMD_HEADER_NONE. A known key takes exactly its number of values, each
   in its range, separated as in a data row (white space and/or one comma;
   no empty value); otherwise the result is QXMD_HEADER_ERROR and error
   holds a one-line description that names the value ("'#! layout': 9 out
   of range 1..8", "'#! calibration': form 1 level 7 out of range 0..3"). */
QXMD_RecordHeaderKey QXMD_RecordParseHeader(const char* line, size_t len,
                                            QXMD_RecordHeader* header,
                                            char* error, size_t errorSize);

enum QXMD_RecordLineKind { QXMD_LINE_SKIP, QXMD_LINE_ROW, QXMD_LINE_ERROR };

/* Parses one input line of len bytes (no line feed; any bytes, NUL
   included). On QXMD_LINE_ROW fills row; on QXMD_LINE_ERROR writes a
   one-line description (no line feed) into error, cut to errorSize. */
QXMD_RecordLineKind QXMD_RecordParseLine(const char* line, size_t len,
                                         QXMD_RecordRow* row, char* error,
                                         size_t errorSize);

/* The order of the rows' times: within a run t does not decrease (the
   recorder's t runs on the monotonic clock from one origin). A "#! run" or
   a "#! origin" line starts afresh; a row without t is not compared. */
typedef struct {
  int64_t m_lastTimeUs; /* the previous row's t; -1: none yet (the start) */
} QXMD_RecordTimeOrder;

/* A header line of the given key (as QXMD_RecordParseHeader gives it). */
void QXMD_RecordTimeOrderHeader(QXMD_RecordTimeOrder* order,
                                QXMD_RecordHeaderKey key);

/* A row: false, with a one-line description in error, when its t is less
   than the previous row's of the run. */
bool QXMD_RecordTimeOrderRow(QXMD_RecordTimeOrder* order,
                             const QXMD_RecordRow* row, char* error,
                             size_t errorSize);

/* A decimal integer with an optional sign at text[*pos] (text of len
   bytes); the magnitude saturates above 2^59 so that any digit string stays
   representable. Returns false (and leaves *pos) when there is no digit. */
bool QXMD_RecordScanInteger(const char* text, size_t len, size_t* pos,
                            int64_t* value);

/* Writer side: the recorder and the importer write rows and header lines
   through these, so that the text is defined once beside its parsers.
   They format by hand (no printf, no allocation), as the recorder does on
   the measurement loop's path, and write nothing when the text does not
   fit. The text is not NUL-terminated. */

/* The longest line QXMD_RecordFormatRow writes [bytes], line feed included
   (eight bytes, three int32 values, form and a 16-digit time). */
constexpr size_t QXMD_RECORD_ROW_BYTES = 96;

/* "st1 hxl hxh hyl hyh hzl hzh st2 ax ay az form t\n" into out (size
   bytes), t left out when row->m_timeUs is negative. Returns the bytes
   written, 0 when size is too small. */
size_t QXMD_RecordFormatRow(const QXMD_RecordRow* row, char* out, size_t size);

/* "#! KEY V1 V2 ...\n" for a key the parser knows (not QXMD_HEADER_NONE or
   QXMD_HEADER_ERROR), with count values. Returns the bytes written, 0 when
   size is too small or the key has no name. */
size_t QXMD_RecordFormatHeader(QXMD_RecordHeaderKey key, const int64_t* values,
                               int count, char* out, size_t size);

/* "#! version TEXT\n", TEXT the daemon's version (daemon/qxmd_version.h).
   Returns the bytes written, 0 when size is too small. */
size_t QXMD_RecordFormatVersion(char* out, size_t size);

#endif /* QXMD_RECORD_FORMAT_H */
