/*
 * qxmd-replay: the command line, the input rows and the run.
 *
 * The run prepares the state record exactly as the daemon does without a
 * device (identity layout matrices, persisted values from --settings or
 * cleared, form 0 put into use), then per row: GetMagneticVector, the
 * accelerometer conversion of the device layer, CalcDirection, one output
 * line. It never opens a device node.
 */
#include "tools/qxmd_replay_core.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "daemon/qx7406prms.h"
#include "daemon/qxmd_pipeline.h"
#include "device/acc_device.h"
#include "settings/qxmd_settings.h"

namespace {

const char kTool[] = "qxmd-replay";
const char kUsage[] =
    "usage: qxmd-replay [--asa X,Y,Z] [--layout N] [--decimation D] "
    "[--settings FILE] [--save FILE] [INPUT]\n";
const char kHeader[] =
    "row,code,hx,hy,hz,hdst,hox,hoy,hoz,hbx,hby,hbz,ax,ay,az,dir,yaw,pitch,"
    "roll,dip,hnorm,hhoriz,anorm,qw,qx,qy,qz\n";

constexpr int kMinValues = 11;
constexpr int kMaxValues = 12;
const char* const kFieldNames[kMaxValues] = {
    "st1", "hxl", "hxh", "hyl", "hyh", "hzl", "hzh", "st2",
    "ax",  "ay",  "az",  "form"};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

void Format(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void Format(char* buf, size_t size, const char* format, ...) {
  if (size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(buf, size, format, args);
  va_end(args);
}

/* A byte of a bad line as the messages show it: 'c' when printable,
   else byte 0xNN. */
struct ByteText {
  char m_text[16];
};
ByteText DescribeByte(char byte) {
  ByteText out;
  const unsigned char c = (unsigned char)byte;
  if (c >= 0x21 && c <= 0x7E) {
    Format(out.m_text, sizeof out.m_text, "'%c'", (char)c);
  } else {
    Format(out.m_text, sizeof out.m_text, "byte 0x%02X", (unsigned)c);
  }
  return out;
}

/* A decimal integer with an optional sign at text[*pos]; the magnitude
   saturates above 2^40 so that any digit string stays representable.
   Returns false (and leaves *pos) when there is no digit. */
bool ScanInteger(const char* text, size_t len, size_t* pos, int64_t* value) {
  size_t i = *pos;
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= len || !IsDigit(text[i])) return false;
  constexpr int64_t kCap = (int64_t)1 << 40;
  int64_t magnitude = 0;
  for (; i < len && IsDigit(text[i]); ++i) {
    if (magnitude < kCap) magnitude = magnitude * 10 + (text[i] - '0');
  }
  *value = negative ? -magnitude : magnitude;
  *pos = i;
  return true;
}

/* A whole option value as one integer in [lo, hi]. */
bool ParseIntegerOption(const char* text, int64_t lo, int64_t hi,
                        int64_t* value) {
  const size_t len = strlen(text);
  size_t pos = 0;
  return ScanInteger(text, len, &pos, value) && pos == len && *value >= lo &&
         *value <= hi;
}

/* "X,Y,Z", each 0..255. */
bool ParseAsa(const char* text, int16_t asa[3]) {
  const size_t len = strlen(text);
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (pos >= len || text[pos] != ',') return false;
      ++pos;
    }
    int64_t v = 0;
    if (!ScanInteger(text, len, &pos, &v) || v < 0 || v > 255) return false;
    asa[i] = (int16_t)v;
  }
  return pos == len;
}

struct Options {
  int16_t asa[3] = {128, 128, 128};
  int32_t layout = 1;
  int16_t decimation = 1;
  const char* settings = nullptr;
  const char* save = nullptr;
  const char* input = nullptr; /* null or "-": the standard input */
};

__attribute__((format(printf, 2, 3))) int UsageError(FILE* err,
                                                     const char* format, ...) {
  fprintf(err, "%s: ", kTool);
  va_list args;
  va_start(args, format);
  vfprintf(err, format, args);
  va_end(args);
  fputc('\n', err);
  fputs(kUsage, err);
  return QXMD_REPLAY_BAD_INPUT;
}

/* Returns QXMD_REPLAY_OK or the exit status of a bad command line. */
int ParseOptions(int argc, char** argv, Options* o, FILE* err) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (!optionsEnded && strcmp(arg, "--") == 0) {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || arg[0] != '-' || strcmp(arg, "-") == 0) {
      if (o->input != nullptr) {
        return UsageError(err, "more than one INPUT: '%s'", arg);
      }
      o->input = arg;
      continue;
    }
    if (strncmp(arg, "--", 2) != 0) {
      return UsageError(err, "unknown option '%s'", arg);
    }
    /* --name VALUE or --name=VALUE */
    const char* name = arg + 2;
    const char* eq = strchr(name, '=');
    const size_t nameLen = eq ? (size_t)(eq - name) : strlen(name);
    enum { kAsa, kLayout, kDecimation, kSettings, kSave, kOptionCount };
    static const char* const kNames[kOptionCount] = {
        "asa", "layout", "decimation", "settings", "save"};
    int which = -1;
    for (int k = 0; k < kOptionCount; ++k) {
      if (strlen(kNames[k]) == nameLen && strncmp(name, kNames[k], nameLen) == 0) {
        which = k;
      }
    }
    if (which < 0) return UsageError(err, "unknown option '%s'", arg);
    const char* value = nullptr;
    if (eq != nullptr) {
      value = eq + 1;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return UsageError(err, "option '%s' needs a value", arg);
    }
    int64_t v = 0;
    switch (which) {
      case kAsa:
        if (!ParseAsa(value, o->asa)) {
          return UsageError(err, "--asa wants X,Y,Z, each 0..255, not '%s'",
                            value);
        }
        break;
      case kLayout:
        if (!ParseIntegerOption(value, 1, 8, &v)) {
          return UsageError(err, "--layout wants 1..8, not '%s'", value);
        }
        o->layout = (int32_t)v;
        break;
      case kDecimation:
        if (!ParseIntegerOption(value, 1, 32767, &v)) {
          return UsageError(err, "--decimation wants 1..32767, not '%s'",
                            value);
        }
        o->decimation = (int16_t)v;
        break;
      case kSettings:
      case kSave:
        if (value[0] == '\0') {
          return UsageError(err, "option '%s' needs a file name", arg);
        }
        (which == kSettings ? o->settings : o->save) = value;
        break;
    }
  }
  return QXMD_REPLAY_OK;
}

void PrintRow(FILE* out, long row, int16_t code, const QX7406PRMS* p) {
  fprintf(out,
          "%ld,%d,%d,%d,%d,%ld,%d,%d,%d,%ld,%ld,%ld,%d,%d,%d,%d,%d,%d,%d,%d,"
          "%d,%d,%d,%d,%d,%d,%d\n",
          row, (int)code, (int)p->m_hvec[0], (int)p->m_hvec[1],
          (int)p->m_hvec[2], (long)p->m_hdst, (int)p->m_ho[0],
          (int)p->m_ho[1], (int)p->m_ho[2], (long)p->m_hbase[0],
          (long)p->m_hbase[1], (long)p->m_hbase[2], (int)p->m_avec[0],
          (int)p->m_avec[1], (int)p->m_avec[2], (int)p->m_dirResult,
          (int)p->m_yaw, (int)p->m_pitch180, (int)p->m_roll90,
          (int)p->m_dip, (int)p->m_hnorm, (int)p->m_hhoriz, (int)p->m_anorm,
          (int)p->m_quaternion[0], (int)p->m_quaternion[1],
          (int)p->m_quaternion[2], (int)p->m_quaternion[3]);
}

/* Reads one line of any length into *buf (grown as needed, NUL bytes kept);
   false at the end of the input. */
bool ReadLine(FILE* in, char** buf, size_t* cap, size_t* len) {
  const ssize_t n = getline(buf, cap, in);
  if (n < 0) return false;
  *len = (size_t)n;
  if (*len > 0 && (*buf)[*len - 1] == '\n') --*len;
  return true;
}

struct LineBuffer {
  char* data = nullptr;
  size_t cap = 0;
  ~LineBuffer() { free(data); }
};

struct InputFile {
  FILE* fp = nullptr;
  bool owned = false;
  ~InputFile() {
    if (owned && fp != nullptr) fclose(fp);
  }
};

}  // namespace

ReplayLineKind ReplayParseLine(const char* line, size_t len, ReplayRow* row,
                               char* error, size_t errorSize) {
  size_t pos = 0;
  while (pos < len && IsBlank(line[pos])) ++pos;
  if (pos == len || line[pos] == '#') return REPLAY_LINE_SKIP;

  int64_t values[kMaxValues] = {0};
  int count = 0;
  for (;;) {
    int64_t v = 0;
    if (!ScanInteger(line, len, &pos, &v)) {
      if (pos < len && line[pos] == ',') {
        Format(error, errorSize, "empty value at column %zu", pos + 1);
      } else {
        Format(error, errorSize, "not an integer at column %zu (%s)", pos + 1,
               DescribeByte(line[pos]).m_text);
      }
      return REPLAY_LINE_ERROR;
    }
    if (count == kMaxValues) {
      Format(error, errorSize, "more than %d values", kMaxValues);
      return REPLAY_LINE_ERROR;
    }
    values[count++] = v;

    /* Separator: white space and/or one comma; or the end of the line. */
    const size_t end = pos;
    while (pos < len && IsBlank(line[pos])) ++pos;
    bool comma = false;
    if (pos < len && line[pos] == ',') {
      comma = true;
      ++pos;
      while (pos < len && IsBlank(line[pos])) ++pos;
    }
    if (pos == len) {
      if (comma) {
        Format(error, errorSize, "empty value at column %zu", pos + 1);
        return REPLAY_LINE_ERROR;
      }
      break;
    }
    if (pos == end) { /* an integer directly followed by something else */
      Format(error, errorSize, "unexpected %s at column %zu",
             DescribeByte(line[pos]).m_text, pos + 1);
      return REPLAY_LINE_ERROR;
    }
  }
  if (count < kMinValues) {
    Format(error, errorSize, "%d values, expected 11 or 12", count);
    return REPLAY_LINE_ERROR;
  }

  for (int i = 0; i < count; ++i) {
    int64_t lo = 0, hi = 255;
    if (i >= 8 && i < 11) {
      lo = INT32_MIN;
      hi = INT32_MAX;
    } else if (i == 11) {
      hi = 1;
    }
    if (values[i] < lo || values[i] > hi) {
      Format(error, errorSize, "%s out of range %lld..%lld", kFieldNames[i],
             (long long)lo, (long long)hi);
      return REPLAY_LINE_ERROR;
    }
  }
  for (int i = 0; i < 8; ++i) row->m_block[i] = (int16_t)values[i];
  for (int i = 0; i < 3; ++i) row->m_acc[i] = (int32_t)values[8 + i];
  row->m_form = count == kMaxValues ? (int16_t)values[11] : 0;
  return REPLAY_LINE_ROW;
}

int ReplayMain(int argc, char** argv, FILE* stdinStream, FILE* out,
               FILE* err) {
  Options o;
  const int status = ParseOptions(argc, argv, &o, err);
  if (status != QXMD_REPLAY_OK) return status;

  InputFile input;
  if (o.input == nullptr || strcmp(o.input, "-") == 0) {
    input.fp = stdinStream;
  } else {
    input.fp = fopen(o.input, "r");
    if (input.fp == nullptr) {
      fprintf(err, "%s: cannot open %s: %s\n", kTool, o.input,
              strerror(errno));
      return QXMD_REPLAY_IO_ERROR;
    }
    input.owned = true;
  }

  /* 1. The record as start-up leaves it when the driver gives no layout
     matrices, with the chosen adjustment and layout. */
  QX7406PRMS prms;
  InitQX7406PRMSDefaults(&prms);
  for (int i = 0; i < 3; ++i) prms.m_asa[i] = o.asa[i];
  prms.m_layout = o.layout;

  /* 2. The persisted calibration, or none. */
  if (o.settings == nullptr) {
    ClearPersistedParameters(&prms);
  } else if (!LoadParametersFile(&prms, o.settings)) {
    ClearPersistedParameters(&prms);
    fprintf(err, "%s: settings not loaded from %s; starting uncalibrated\n",
            kTool, o.settings);
  }

  /* 3. Measuring prepared on form 0. */
  PrepareMeasure(&prms, 0);

  /* 4. The rows. */
  fputs(kHeader, out);
  LineBuffer buf;
  size_t len = 0;
  unsigned long lineNo = 0;
  long row = 0;
  char error[128];
  ReplayRow r;
  while (ReadLine(input.fp, &buf.data, &buf.cap, &len)) {
    ++lineNo;
    const ReplayLineKind kind =
        ReplayParseLine(buf.data, len, &r, error, sizeof(error));
    if (kind == REPLAY_LINE_SKIP) continue;
    if (kind == REPLAY_LINE_ERROR) {
      fflush(out);
      fprintf(err, "%s: line %lu: %s\n", kTool, lineNo, error);
      return QXMD_REPLAY_BAD_INPUT;
    }
    ++row;
    const int16_t code =
        GetMagneticVector(r.m_block, &prms, r.m_form, o.decimation);
    for (int i = 0; i < 3; ++i) {
      prms.m_avec[i] = ACC_Ms2ToUnits(ACC_CountToMs2(r.m_acc[i]));
    }
    CalcDirection(&prms);
    PrintRow(out, row, code, &prms);
  }
  if (ferror(input.fp)) {
    fflush(out);
    fprintf(err, "%s: error reading the input: %s\n", kTool, strerror(errno));
    return QXMD_REPLAY_IO_ERROR;
  }

  /* 5. The calibration learned. */
  if (o.save != nullptr && !SaveParametersFile(&prms, o.save)) {
    fflush(out);
    fprintf(err, "%s: cannot save the settings to %s\n", kTool, o.save);
    return QXMD_REPLAY_IO_ERROR;
  }
  if (fflush(out) != 0 || ferror(out)) {
    fprintf(err, "%s: error writing the output\n", kTool);
    return QXMD_REPLAY_IO_ERROR;
  }
  return QXMD_REPLAY_OK;
}
