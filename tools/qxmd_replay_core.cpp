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
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_monitor.h"
#include "daemon/qxmd_pipeline.h"
#include "daemon/qxmd_record.h"
#include "device/acc_device.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"
#include "tools/common/tool_library_log.h"
#include "tools/common/tool_out.h"
#include "tools/common/tool_text.h"
#include "tools/replay_insight.h"

namespace {

const char kTool[] = "qxmd-replay";
const char kUsage[] =
    "usage: qxmd-replay [--asa X,Y,Z] [--layout N] [--decimation D]\n"
    "         [--settings FILE] [--save FILE] [--explain FILE] [--truth "
    "FILE]\n"
    "         [--svg DIR] [--monitor] [-v] [-h|--help] [--version] "
    "[INPUT]\n";
const char kHelp[] =
    "usage: qxmd-replay [OPTION]... [INPUT]\n"
    "Runs recorded raw magnetometer blocks and accelerometer readings through\n"
    "the daemon's pipeline and prints one line of results per row (INPUT or\n"
    "standard input, also for '-'; format: docs/replay-format.md).\n"
    "  --asa X,Y,Z        fuse-ROM adjustment values, each 0..255 (default\n"
    "                     the recording's, else 128,128,128)\n"
    "  --layout N         layout number 1..8 (default the recording's, else "
    "1)\n"
    "  --decimation D     measurements per offset estimation, 1..32767\n"
    "                     (default the recording's, else 1)\n"
    "  --settings FILE    start from this calibration file instead of the\n"
    "                     recording's (uncalibrated if it cannot be loaded)\n"
    "  --save FILE        write the learned calibration at the end\n"
    "  --explain FILE     why the calibration does or does not progress: a\n"
    "                     CSV line per offset-estimator run and per change,\n"
    "                     and a summary on standard error\n"
    "  --truth FILE       true orientations (CSV: "
    "row,qw,qx,qy,qz[,t,moving]):\n"
    "                     adds heading and inclination error columns herr,\n"
    "                     ierr [degree] and a summary on standard error\n"
    "  --svg DIR          pictures of the recording into DIR\n"
    "  --html FILE        the run as one interactive page (zoom, pan, the\n"
    "                     values under the pointer)\n"
    "  --monitor          the field-consistency monitor on (rows as measured\n"
    "                     on the recording's delays, else their t steps, else\n"
    "                     10 ms apart); adds the columns est_hdst, mon,\n"
    "                     mag_dev and dip_dev, and hdst is then the reported\n"
    "                     level; reads FILE.monitor beside --settings FILE\n"
    "                     and writes it beside --save FILE\n"
    "  -v, --verbose      the library's own log lines too (hidden "
    "otherwise)\n"
    "  -h, --help         this text\n"
    "  --version          the program's version\n"
    "Exit status: 0 success, 1 the input cannot be read or --save fails,\n"
    "2 a bad option or a bad line (one longer than 4096 bytes included).\n";
const char kHeader[] =
    "row,code,hx,hy,hz,hdst,hox,hoy,hoz,hbx,hby,hbz,ax,ay,az,dir,yaw,pitch,"
    "roll,dip,hnorm,hhoriz,anorm,qw,qx,qy,qz";
/* Columns added by --monitor: the estimator's own level, the monitor's
   state (0 idle, 1 watching, 2 lowered), hnorm minus the monitor's radius
   [decomposition units; 0 without a radius] and the dip chord [Q11, 2048 =
   1, about the dip's change in radians x 2048; -1 not judged]. */
const char kMonitorHeader[] = ",est_hdst,mon,mag_dev,dip_dev";
/* The monitor's sample step without a recording's intervals: rows taken
   as measured 10 ms apart (100 Hz) [ms]. */
constexpr int16_t kRowStepMs = 10;

/* A whole option value as one integer in [lo, hi]. */
bool ParseIntegerOption(const char* text, int64_t lo, int64_t hi,
                        int64_t* value) {
  const size_t len = strlen(text);
  size_t pos = 0;
  return QXMD_RecordScanInteger(text, len, &pos, value) && pos == len &&
         *value >= lo && *value <= hi;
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
    if (!QXMD_RecordScanInteger(text, len, &pos, &v) || v < 0 || v > 255)
      return false;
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
  /* Given on the command line: a recording's header does not override. */
  bool asaGiven = false;
  bool layoutGiven = false;
  bool decimationGiven = false;
  bool help = false;
  bool version = false;
  bool monitor = false; /* --monitor: the field monitor on */
  bool verbose = false; /* -v: the library's log lines shown */
  ReplayInsightOptions insight;
  ReplayRowSink* sink = nullptr; /* rows to it instead of the output */
};

/* "qxmd-replay: MESSAGE" and a line feed on err. */
void Report(FILE* err, const char* format, va_list args) {
  fprintf(err, "%s: ", kTool);
  vfprintf(err, format, args);
  fputc('\n', err);
}

__attribute__((format(printf, 2, 3))) int UsageError(FILE* err,
                                                     const char* format, ...) {
  va_list args;
  va_start(args, format);
  Report(err, format, args);
  va_end(args);
  fputs(kUsage, err);
  return QXMD_REPLAY_BAD_INPUT;
}

/* The options without a value. */
struct FlagOption {
  const char* arg;
  bool Options::*flag;
};
const FlagOption kFlagOptions[] = {
    {"--help", &Options::help},       {"-h", &Options::help},
    {"--version", &Options::version}, {"--monitor", &Options::monitor},
    {"--verbose", &Options::verbose}, {"-v", &Options::verbose}};

/* A file or folder name (kind) into *slot; an empty one is refused. */
int TakeName(const char* arg, const char* value, const char* kind,
             const char** slot, FILE* err) {
  if (value[0] == '\0') {
    return UsageError(err, "option '%s' needs a %s name", arg, kind);
  }
  *slot = value;
  return QXMD_REPLAY_OK;
}

int TakeAsa(const char*, const char* value, Options* o, FILE* err) {
  if (!ParseAsa(value, o->asa)) {
    return UsageError(err, "--asa wants X,Y,Z, each 0..255, not '%s'", value);
  }
  o->asaGiven = true;
  return QXMD_REPLAY_OK;
}

/* option's value as a whole number in [lo, hi], given to set. */
template <typename Set>
int TakeInteger(const char* option, const char* value, int64_t lo, int64_t hi,
                FILE* err, Set set) {
  int64_t v = 0;
  if (!ParseIntegerOption(value, lo, hi, &v)) {
    return UsageError(err, "%s wants %lld..%lld, not '%s'", option,
                      (long long)lo, (long long)hi, value);
  }
  set(v);
  return QXMD_REPLAY_OK;
}

int TakeLayout(const char*, const char* value, Options* o, FILE* err) {
  return TakeInteger("--layout", value, 1, 8, err, [o](int64_t v) {
    o->layout = (int32_t)v;
    o->layoutGiven = true;
  });
}

int TakeDecimation(const char*, const char* value, Options* o, FILE* err) {
  return TakeInteger("--decimation", value, 1, 32767, err, [o](int64_t v) {
    o->decimation = (int16_t)v;
    o->decimationGiven = true;
  });
}

/* The options with a value (--name VALUE or --name=VALUE): each checks its
   value as it is read, so that the first wrong word is the one reported,
   and returns QXMD_REPLAY_OK or the status of a bad command line. */
struct ValueOption {
  const char* name;
  int (*take)(const char* arg, const char* value, Options* o, FILE* err);
};
const ValueOption kValueOptions[] = {
    {"asa", TakeAsa},
    {"layout", TakeLayout},
    {"decimation", TakeDecimation},
    {"settings",
     [](const char* arg, const char* value, Options* o, FILE* err) {
       return TakeName(arg, value, "file", &o->settings, err);
     }},
    {"save",
     [](const char* arg, const char* value, Options* o, FILE* err) {
       return TakeName(arg, value, "file", &o->save, err);
     }},
    {"explain",
     [](const char* arg, const char* value, Options* o, FILE* err) {
       return TakeName(arg, value, "file", &o->insight.explain, err);
     }},
    {"truth",
     [](const char* arg, const char* value, Options* o, FILE* err) {
       return TakeName(arg, value, "file", &o->insight.truth, err);
     }},
    {"svg",
     [](const char* arg, const char* value, Options* o, FILE* err) {
       return TakeName(arg, value, "folder", &o->insight.svg, err);
     }},
    {"html",
     [](const char* arg, const char* value, Options* o, FILE* err) {
       return TakeName(arg, value, "file", &o->insight.html, err);
     }},
};

/* The option argv[*i] (starting with '-'), with its value from the next
   word when it has no "=VALUE"; *i then moves on to that word. */
int TakeOption(int argc, char** argv, int* i, Options* o, FILE* err) {
  const char* arg = argv[*i];
  for (const FlagOption& f : kFlagOptions) {
    if (strcmp(arg, f.arg) == 0) {
      o->*f.flag = true;
      return QXMD_REPLAY_OK;
    }
  }
  if (strncmp(arg, "--", 2) != 0) {
    return UsageError(err, "unknown option '%s'", arg);
  }
  const char* name = arg + 2;
  const char* eq = strchr(name, '=');
  const size_t nameLen = eq ? (size_t)(eq - name) : strlen(name);
  const ValueOption* option = nullptr;
  for (const ValueOption& v : kValueOptions) {
    if (strlen(v.name) == nameLen && strncmp(name, v.name, nameLen) == 0) {
      option = &v;
    }
  }
  if (option == nullptr) return UsageError(err, "unknown option '%s'", arg);
  if (eq != nullptr) return option->take(arg, eq + 1, o, err);
  if (*i + 1 >= argc) {
    return UsageError(err, "option '%s' needs a value", arg);
  }
  ++*i;
  return option->take(arg, argv[*i], o, err);
}

/* The command line into *o. Returns QXMD_REPLAY_OK or the exit status of a
   bad command line (reported to err with the usage). */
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
    const int status = TakeOption(argc, argv, &i, o, err);
    if (status != QXMD_REPLAY_OK) return status;
  }
  return QXMD_REPLAY_OK;
}

/* ",V1,V2,..." */
void PrintColumns(ToolOut* out, std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    out->Char(',');
    out->Int(v);
  }
}

/* The row's columns (kHeader), and those of --monitor (kMonitorHeader). */
void PrintRow(ToolOut* out, long row, int16_t code, const QX7406PRMS* p) {
  out->Int(row);
  PrintColumns(out, {code, p->m_hvec[0], p->m_hvec[1], p->m_hvec[2],
                     ReportedAccuracy(p)});
  PrintColumns(out, {p->m_ho[0], p->m_ho[1], p->m_ho[2]});
  PrintColumns(out, {p->m_hbase[0], p->m_hbase[1], p->m_hbase[2]});
  PrintColumns(out, {p->m_avec[0], p->m_avec[1], p->m_avec[2]});
  PrintColumns(out, {p->m_dirResult, p->m_yaw, p->m_pitch180, p->m_roll90,
                     p->m_dip, p->m_hnorm, p->m_hhoriz, p->m_anorm});
  PrintColumns(out, {p->m_quaternion[0], p->m_quaternion[1], p->m_quaternion[2],
                     p->m_quaternion[3]});
  if (p->m_monitorOn != 0) {
    const QXSC_FieldMonitor& m = p->m_monitor;
    const int magDev = m.radius > 0 ? (int)p->m_hnorm - (int)m.radius : 0;
    const long dipDev =
        m.dipChord2 < 0 ? -1 : lround(sqrt((double)m.dipChord2));
    PrintColumns(out, {p->m_hdst, m.state, magDev, dipDev});
  }
}

/* The monitor's view of a recording's header, as the daemon's loop has it:
   a run resets the monitor; the intervals give its sample step (the
   measurement interval the loop picks for the magnetic delay) and whether
   the accelerometer is read at all. */
struct MonitorPace {
  int16_t stepMs = kRowStepMs;
  int16_t withAcc = 1;
  bool fromDelays = false; /* a delays line has given the step */
  int64_t lastTimeUs = -1; /* the previous row's t [us]; -1: none */
};
void ApplyHeaderToMonitor(const QXMD_RecordHeader& h, QX7406PRMS* prms,
                          MonitorPace* pace) {
  if (h.m_key == QXMD_HEADER_RUN) {
    SetFieldMonitor(prms, prms->m_monitorOn);
  } else if (h.m_key == QXMD_HEADER_DELAYS && h.m_values[0] >= 0) {
    IntervalTimer measure = {h.m_values[0], 0};
    int16_t decimation = 1;
    SelectMagInterval(&measure, &decimation);
    pace->stepMs = MonitorStepMs(measure.interval);
    pace->withAcc = (int16_t)(h.m_values[1] >= 0 ? 1 : 0);
    pace->fromDelays = true;
  }
}

/* Without a delays line the step is the time from the previous row's t
   (rounded to ms, 1..1000); rows without t keep the step they have. */
void PaceFromTime(const QXMD_RecordRow& r, MonitorPace* pace) {
  if (r.m_timeUs < 0) return;
  if (!pace->fromDelays && pace->lastTimeUs >= 0 &&
      r.m_timeUs > pace->lastTimeUs) {
    pace->stepMs = MonitorStepMs((r.m_timeUs - pace->lastTimeUs) * 1000);
  }
  pace->lastTimeUs = r.m_timeUs;
}

/* A recording's header line takes effect where it stands; what the
   command line gave stays. */
void ApplyHeader(const QXMD_RecordHeader& h, const Options& o, QX7406PRMS* prms,
                 int16_t* decimation) {
  const int64_t* v = h.m_values;
  switch (h.m_key) {
    case QXMD_HEADER_ASA:
      if (!o.asaGiven) {
        for (int i = 0; i < 3; ++i) prms->m_asa[i] = (int16_t)v[i];
      }
      break;
    case QXMD_HEADER_LAYOUT:
      if (!o.layoutGiven) prms->m_layout = (int32_t)v[0];
      break;
    case QXMD_HEADER_MATRICES:
      for (int f = 0; f < QXMD_FORMS; ++f) {
        for (int i = 0; i < 9; ++i) {
          prms->m_hlayout[f][i] = (int16_t)v[9 * f + i];
          prms->m_alayout[f][i] = (int16_t)v[18 + 9 * f + i];
        }
      }
      break;
    case QXMD_HEADER_DECIMATION:
      if (!o.decimationGiven) *decimation = (int16_t)v[0];
      break;
    case QXMD_HEADER_CALIBRATION:
      /* With --settings the replay carries its own calibration on. */
      if (o.settings != nullptr) break;
      for (int f = 0; f < QXMD_FORMS; ++f, v += 10) {
        prms->m_hsuc_hdst[f] = (int32_t)v[0];
        for (int i = 0; i < 3; ++i) {
          prms->m_hsuc_ho[f][i] = (int16_t)v[1 + i];
          prms->m_hflucv_href[f][i] = (int16_t)v[4 + i];
          prms->m_hsuc_hbase[f][i] = (int32_t)v[7 + i];
        }
      }
      break;
    case QXMD_HEADER_RUN:
      PrepareMeasure(prms, (int16_t)v[0]);
      break;
    default:
      break;
  }
}

/* Reading the input: one line at a time into a buffer of fixed size, so
   that memory stays bounded whatever the input holds. */
enum LineRead {
  LINE_READ_LINE,     /* a line, ended by its line feed */
  LINE_READ_CUT_OFF,  /* the last line, without its line feed */
  LINE_READ_END,      /* the end of the input */
  LINE_READ_TOO_LONG, /* a line longer than QXMD_RECORD_MAX_LINE bytes */
  LINE_READ_ERROR,    /* the stream failed; *err holds its errno */
};

/* Reads one line into buf (QXMD_RECORD_MAX_LINE bytes; NUL bytes kept, the
   line feed dropped) and its length into *len; a last line that the input
   ends in without a line feed is LINE_READ_CUT_OFF. A line that does not fit is
   LINE_READ_TOO_LONG, and the rest of it is left unread. A read that fails
   is LINE_READ_ERROR even part-way through a line. */
LineRead ReadLine(FILE* in, char* buf, size_t* len, int* err) {
  size_t n = 0;
  for (;;) {
    errno = 0;
    const int c = getc_unlocked(in);
    if (c == EOF) {
      if (ferror(in)) {
        *err = errno != 0 ? errno : EIO;
        return LINE_READ_ERROR;
      }
      if (n == 0) return LINE_READ_END;
      *len = n;
      return LINE_READ_CUT_OFF;
    }
    if (c == '\n') break;
    if (n == QXMD_RECORD_MAX_LINE) return LINE_READ_TOO_LONG;
    buf[n++] = (char)c;
  }
  *len = n;
  return LINE_READ_LINE;
}

struct InputFile {
  FILE* fp = nullptr;
  bool owned = false;
  ~InputFile() {
    if (owned && fp != nullptr) fclose(fp);
  }
};

/* Reports why the run stops, after the rows printed so far, and returns
   status. */
__attribute__((format(printf, 4, 5))) int Stop(ToolOut* out, FILE* err,
                                               int status, const char* format,
                                               ...) {
  out->Flush();
  fflush(out->Stream());
  va_list args;
  va_start(args, format);
  Report(err, format, args);
  va_end(args);
  return status;
}

/* --help or --version on out. */
int PrintHelpOrVersion(const Options& o, FILE* out) {
  if (o.help) {
    fputs(kHelp, out);
  } else {
    fprintf(out, "%s\n", ToolVersionLine(kTool).c_str());
  }
  return fflush(out) == 0 ? QXMD_REPLAY_OK : QXMD_REPLAY_IO_ERROR;
}

/* INPUT, or the standard input for none or "-" (said first when it is a
   terminal and no INPUT was given: the tool would seem to hang). */
int OpenInput(const char* path, FILE* stdinStream, InputFile* input,
              FILE* err) {
  if (path == nullptr || strcmp(path, "-") == 0) {
    input->fp = stdinStream;
    if (path == nullptr && isatty(fileno(stdinStream))) {
      fprintf(err,
              "%s: reading a recording from the standard input (a terminal; "
              "end it with Ctrl-D), or give INPUT; --help for more\n",
              kTool);
    }
    return QXMD_REPLAY_OK;
  }
  input->fp = fopen(path, "r");
  if (input->fp == nullptr) {
    fprintf(err, "%s: cannot open %s: %s\n", kTool, path, strerror(errno));
    return QXMD_REPLAY_IO_ERROR;
  }
  input->owned = true;
  struct stat st;
  if (fstat(fileno(input->fp), &st) == 0 && S_ISDIR(st.st_mode)) {
    fprintf(err, "%s: %s is a folder, not a recording\n", kTool, path);
    return QXMD_REPLAY_IO_ERROR;
  }
  return QXMD_REPLAY_OK;
}

/* The record as the daemon prepares it without a device. */
void PrepareRecord(const Options& o, QX7406PRMS* prms, ToolLibraryLog* log,
                   FILE* err) {
  /* 1. The record as start-up leaves it when the driver gives no layout
     matrices, with the chosen adjustment and layout. */
  InitQX7406PRMSDefaults(prms);
  for (int i = 0; i < 3; ++i) prms->m_asa[i] = o.asa[i];
  prms->m_layout = o.layout;

  /* 2. The persisted calibration, or none. */
  if (o.settings == nullptr) {
    ClearPersistedParameters(prms);
  } else if (!LoadParametersFile(prms, o.settings)) {
    ClearPersistedParameters(prms);
    fprintf(err, "%s: settings not loaded: %s; starting uncalibrated\n", kTool,
            log->SettingsProblem(o.settings).c_str());
  }
  /* The monitor's kept reference beside it, as the daemon loads it. */
  if (o.monitor && o.settings != nullptr) {
    (void)LoadMonitorFile(prms, o.settings);
  }

  /* 3. Measuring prepared on form 0. */
  PrepareMeasure(prms, 0);
  SetFieldMonitor(prms, o.monitor ? 1 : 0);
}

/* Where the rows stand: what the header lines so far set, the count of
   lines and rows. */
struct RowsState {
  int16_t decimation;
  MonitorPace pace;
  QXMD_RecordTimeOrder timeOrder = {-1};
  unsigned long lineNo = 0;
  long row = 0;
};

/* One input line: a header line takes effect, a row is parsed into *r
   (*isRow). Returns QXMD_REPLAY_OK or the status of a bad line. */
int TakeLine(const char* line, size_t len, const Options& o, QX7406PRMS* prms,
             RowsState* st, QXMD_RecordRow* r, bool* isRow, ToolOut* out,
             FILE* err) {
  char error[128];
  QXMD_RecordHeader h;
  const QXMD_RecordHeaderKey key =
      QXMD_RecordParseHeader(line, len, &h, error, sizeof(error));
  if (key == QXMD_HEADER_ERROR) {
    return Stop(out, err, QXMD_REPLAY_BAD_INPUT, "line %lu: %s", st->lineNo,
                error);
  }
  ApplyHeader(h, o, prms, &st->decimation);
  ApplyHeaderToMonitor(h, prms, &st->pace);
  if (o.sink != nullptr && key != QXMD_HEADER_NONE) o.sink->Header(h);
  QXMD_RecordTimeOrderHeader(&st->timeOrder, key);
  const QXMD_RecordLineKind kind =
      QXMD_RecordParseLine(line, len, r, error, sizeof(error));
  if (kind == QXMD_LINE_ERROR ||
      (kind == QXMD_LINE_ROW &&
       !QXMD_RecordTimeOrderRow(&st->timeOrder, r, error, sizeof(error)))) {
    return Stop(out, err, QXMD_REPLAY_BAD_INPUT, "line %lu: %s", st->lineNo,
                error);
  }
  *isRow = kind != QXMD_LINE_SKIP;
  return QXMD_REPLAY_OK;
}

/* One row through the daemon's steps, and its output line (or the
   sink's call). */
void RunRow(const QXMD_RecordRow& r, const RowsState& st, QX7406PRMS* prms,
            ReplayInsight* insight, ReplayRowSink* sink, ToolOut* out) {
  insight->BeginRow(st.row, prms);
  const int16_t code =
      GetMagneticVector(r.m_block, prms, r.m_form, st.decimation);
  for (int i = 0; i < 3; ++i) {
    prms->m_avec[i] = ACC_Ms2ToUnits(ACC_CountToMs2(r.m_acc[i]));
  }
  MonitorMagneticVector(prms, code, st.pace.withAcc, st.pace.stepMs);
  CalcDirection(prms);
  if (sink != nullptr) {
    sink->Row(st.row, r.m_timeUs, code, *prms);
    return;
  }
  PrintRow(out, st.row, code, prms);
  insight->EndRow(st.row, r.m_timeUs, code, prms, out);
  out->Char('\n');
}

/* 4. The rows, to the end of the input or the first bad line. */
int RunRows(const Options& o, FILE* in, QX7406PRMS* prms,
            ReplayInsight* insight, ToolOut* out, FILE* err) {
  if (o.sink == nullptr) {
    out->Text(kHeader);
    if (o.monitor) out->Text(kMonitorHeader);
    insight->HeaderColumns(out);
    out->Char('\n');
  }
  char line[QXMD_RECORD_MAX_LINE];
  RowsState st;
  st.decimation = o.decimation;
  for (;;) {
    size_t len = 0;
    int readErr = 0;
    const LineRead read = ReadLine(in, line, &len, &readErr);
    if (read == LINE_READ_END) return QXMD_REPLAY_OK;
    if (read == LINE_READ_ERROR) {
      return Stop(out, err, QXMD_REPLAY_IO_ERROR, "error reading the input: %s",
                  strerror(readErr));
    }
    ++st.lineNo;
    if (read == LINE_READ_TOO_LONG) {
      return Stop(out, err, QXMD_REPLAY_BAD_INPUT,
                  "line %lu: longer than %zu bytes", st.lineNo,
                  QXMD_RECORD_MAX_LINE);
    }
    /* A write stopped mid-line (a kill, a full disk): the rows before it
       stand. */
    if (read == LINE_READ_CUT_OFF) {
      return Stop(out, err, QXMD_REPLAY_OK, "line %lu: cut off, skipped",
                  st.lineNo);
    }
    QXMD_RecordRow r;
    bool isRow = false;
    const int status = TakeLine(line, len, o, prms, &st, &r, &isRow, out, err);
    if (status != QXMD_REPLAY_OK) return status;
    if (!isRow) continue;
    ++st.row;
    PaceFromTime(r, &st.pace);
    RunRow(r, st, prms, insight, o.sink, out);
  }
}

/* The run of a valid command line. */
int Run(Options* o, FILE* stdinStream, FILE* out, FILE* err) {
  InputFile input;
  int status = OpenInput(o->input, stdinStream, &input, err);
  if (status != QXMD_REPLAY_OK) return status;
  /* The library's own log lines only with -v: on the host they would
     otherwise come between the tool's messages. */
  ToolLibraryLog log(o->verbose);
  QX7406PRMS prms;
  PrepareRecord(*o, &prms, &log, err);
  o->insight.input = o->input;
  ReplayInsight insight(o->insight);
  status = insight.Open(err);
  if (status != QXMD_REPLAY_OK) return status;
  insight.Attach(&prms);
  ToolOut rows(out);
  status = RunRows(*o, input.fp, &prms, &insight, &rows, err);
  if (status != QXMD_REPLAY_OK) return status;
  rows.Flush(); /* before the summaries on err */
  status = insight.Finish(err);
  if (status != QXMD_REPLAY_OK) return status;

  /* 5. The calibration learned. */
  if (o->save != nullptr && !SaveParametersFile(&prms, o->save)) {
    const std::string reason = log.LastReason();
    return Stop(&rows, err, QXMD_REPLAY_IO_ERROR,
                "cannot save the settings to %s%s%s%s", o->save,
                reason.empty() ? "" : " (", reason.c_str(),
                reason.empty() ? "" : ")");
  }
  if (o->save != nullptr && o->monitor && !SaveMonitorFile(&prms, o->save)) {
    return Stop(&rows, err, QXMD_REPLAY_IO_ERROR,
                "cannot save the monitor's reference to %s%s", o->save,
                QXMD_MONITOR_FILE_SUFFIX);
  }
  if (!rows.Flush() || fflush(out) != 0 || ferror(out)) {
    fprintf(err, "%s: error writing the output\n", kTool);
    return QXMD_REPLAY_IO_ERROR;
  }
  return QXMD_REPLAY_OK;
}

}  // namespace

int ReplayMain(int argc, char** argv, FILE* stdinStream, FILE* out, FILE* err) {
  Options o;
  const int status = ParseOptions(argc, argv, &o, err);
  if (status != QXMD_REPLAY_OK) return status;
  if (o.help || o.version) return PrintHelpOrVersion(o, out);
  return Run(&o, stdinStream, out, err);
}

int ReplayRunToSink(const ReplayRunSetup& setup, ReplayRowSink* sink,
                    FILE* err) {
  Options o;
  o.input = setup.input;
  o.settings = setup.settings;
  o.decimation = setup.decimation;
  o.monitor = setup.monitor;
  o.sink = sink;
  return Run(&o, nullptr, err, err);
}
