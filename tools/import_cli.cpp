/*
 * qxmd-import's command line (tools/import_cli.h).
 */
#include "tools/import_cli.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include "tools/common/tool_file.h"
#include "tools/common/tool_text.h"
#include "tools/import_convert.h"
#include "tools/import_read.h"

namespace {

const char kTool[] = "qxmd-import";
const char kUsage[] =
    "usage: qxmd-import [-o FILE] [--bias FILE] android DIR\n"
    "       qxmd-import [-o FILE] csv FILE\n";
// Printed on out for --help, whereas a bad command line gets only kUsage on err. The range, the
// column names and the exit statuses are spelled out by hand here, so a change to the readers or
// to the IMPORT_ constants has to be repeated in this text.
const char kHelp[] =
    "usage: qxmd-import [-o FILE] [--bias FILE] android DIR\n"
    "       qxmd-import [-o FILE] csv FILE\n"
    "Turns a magnetometer's and an accelerometer's log in physical units into\n"
    "a recording that qxmd-replay reads (docs/replay-format.md, \"Imported\n"
    "logs\"): 16-bit counts of 0.15 uT, the accelerometer in micro-g of the\n"
    "gravity direction, one row per magnetometer sample with the "
    "accelerometer\n"
    "sample nearest in time, the driver interval nearest to the measured\n"
    "period and the daemon's decimation at that interval.\n"
    "  android DIR   DIR/magnetometer.txt: time [s], x y z [uT] and "
    "optionally\n"
    "                the platform's bias bx by bz [uT] (left out);\n"
    "                DIR/accelerometer.txt: time [s], x y z [m/s^2]\n"
    "  csv FILE      a CSV whose first line names the columns: t [s],\n"
    "                mx my mz [uT], ax ay az [m/s^2] or ax_g ay_g az_g [g]\n"
    "                (specific force); other columns are ignored; FILE \"-\"\n"
    "                is standard input\n"
    "  -o FILE       write the recording to FILE (default standard output)\n"
    "  --bias FILE   android: also write the platform's bias per row to FILE\n"
    "                (row,offset_x_uT,offset_y_uT,offset_z_uT, the sensor's\n"
    "                axes; what qxmd-eval --offsets reads as NAME.offset.csv)\n"
    "  --help        this text\n"
    "  --version     the program's version\n"
    "Samples beyond +-4912 uT are written clipped, with the chip's overflow\n"
    "bit, and counted on standard error.\n"
    "Exit status: 0 success, 1 a file cannot be read or written, 2 a bad\n"
    "option or a bad log (a missing column, a bad number, a time not after\n"
    "the one before; the message names the file and line).\n";

// The pointers refer to the strings in argv and own nothing, so they are valid only as long as
// argv is.
struct Options {
  const char* kind = nullptr; /* "android" or "csv" */
  const char* path = nullptr;
  const char* output = nullptr; /* null: out */
  const char* bias = nullptr;   /* --bias FILE */
  bool help = false;
  bool version = false;
};

// Returns the status for bad input, so that a caller can report and leave in one statement. The
// attribute lets the compiler check the arguments against the format, which is the second
// parameter, with its values from the third on.
__attribute__((format(printf, 2, 3))) int UsageError(FILE* err,
                                                     const char* format, ...) {
  fprintf(err, "%s: ", kTool);
  va_list args;
  va_start(args, format);
  vfprintf(err, format, args);
  va_end(args);
  fputc('\n', err);
  fputs(kUsage, err);
  return IMPORT_BAD_INPUT;
}

// Reads the whole line before checking how its parts fit together, so options may stand before,
// between or after the kind and the path. If -o or --bias is repeated, the last one counts.
int ParseOptions(int argc, char** argv, Options* o, FILE* err) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0) {
      o->help = true;
    } else if (strcmp(arg, "--version") == 0) {
      o->version = true;
    } else if (strcmp(arg, "-o") == 0) {
      // The next argument is taken as the name whatever it looks like, even if it starts with a
      // dash; only a missing or empty one is refused.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return UsageError(err, "-o needs a file name");
      }
      o->output = argv[++i];
    } else if (strcmp(arg, "--bias") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return UsageError(err, "--bias needs a file name");
      }
      o->bias = argv[++i];
    } else if (arg[0] == '-' && arg[1] != '\0') {
      // A lone "-" is not an option and falls through to the positional arguments, which is how
      // csv gets standard input as its path.
      return UsageError(err, "unknown option '%s'", arg);
    } else if (o->kind == nullptr) {
      o->kind = arg;
    } else if (o->path == nullptr) {
      o->path = arg;
    } else {
      return UsageError(err, "unexpected argument '%s'", arg);
    }
  }
  // Help and version need no kind or path, so they pass before those checks. An unknown option
  // anywhere on the line has already been refused by then.
  if (o->help || o->version) return IMPORT_OK;
  if (o->kind == nullptr) return UsageError(err, "no kind of log given");
  if (strcmp(o->kind, "android") != 0 && strcmp(o->kind, "csv") != 0) {
    return UsageError(err, "unknown kind of log '%s' (android or csv)",
                      o->kind);
  }
  if (o->path == nullptr) {
    return UsageError(err, "%s needs a %s", o->kind,
                      strcmp(o->kind, "android") == 0 ? "folder" : "file");
  }
  // Can only be checked after the loop, since --bias may come before the kind.
  if (o->bias != nullptr && strcmp(o->kind, "android") != 0) {
    return UsageError(err, "--bias goes with android (a CSV has no bias)");
  }
  return IMPORT_OK;
}

/* The overflow report: how many, and the first. */
void ReportOverflow(const ImportSummary& s, FILE* err) {
  // Overflow is only reported: it does not change the exit status, and without any the tool says
  // nothing.
  if (s.m_overflowRows == 0) return;
  fprintf(err,
          "%s: %zu of %zu samples beyond +-%.0f uT (the chip's range), the "
          "first at row %zu (time %.6f s in the log): written clipped to "
          "+-%d counts with the overflow bit (st2 0x18)\n",
          kTool, s.m_overflowRows, s.m_rows, IMPORT_RANGE_UT,
          s.m_firstOverflowRow, s.m_firstOverflowTimeS, (int)IMPORT_CLIP_COUNT);
}

int Write(const Options& o, const std::string& text, FILE* out, FILE* err) {
  if (o.output != nullptr) {
    std::string why;
    if (!ToolWriteFileAtomic(o.output, text, &why)) {
      fprintf(err, "%s: %s\n", kTool, why.c_str());
      // The same status serves for failed reads and failed writes, as the help text says of exit
      // status 1.
      return IMPORT_CANNOT_READ;
    }
    return IMPORT_OK;
  }
  // The flush is part of the check because fwrite may only fill the buffer, and a full disk or
  // closed pipe then shows up when it is emptied.
  if (fwrite(text.data(), 1, text.size(), out) != text.size() ||
      fflush(out) != 0) {
    fprintf(err, "%s: cannot write the standard output: %s\n", kTool,
            strerror(errno));
    return IMPORT_CANNOT_READ;
  }
  return IMPORT_OK;
}

/* --bias FILE: the platform's bias per row. */
int WriteBias(const Options& o, const ImportSeries& series, FILE* err) {
  size_t rows = 0;
  const std::string text = ImportBiasFile(series, &rows);
  // Tested before the file is opened for writing, so a log without bias leaves whatever already
  // has that name as it was.
  if (rows == 0) {
    fprintf(err,
            "%s: --bias: %s/magnetometer.txt gives no bias (its lines have "
            "4 values, not 7); %s not written\n",
            kTool, o.path, o.bias);
    return IMPORT_BAD_INPUT;
  }
  std::string why;
  if (!ToolWriteFileAtomic(o.bias, text, &why)) {
    fprintf(err, "%s: %s\n", kTool, why.c_str());
    return IMPORT_CANNOT_READ;
  }
  return IMPORT_OK;
}

}  // namespace

// Parses the line, reads the log into a series, writes the bias if asked for, then builds and
// writes the recording. Each step that fails has its message on err, and its status becomes the
// exit status at once. The streams are parameters, so a caller can supply its own in place of the
// standard ones.
int ImportMain(int argc, char** argv, FILE* stdinStream, FILE* out, FILE* err) {
  Options o;
  const int status = ParseOptions(argc, argv, &o, err);
  if (status != IMPORT_OK) return status;
  // Must come before kind and path are used, since both may still be null here. If both options
  // are given, help wins.
  if (o.help || o.version) {
    if (o.help) {
      fputs(kHelp, out);
    } else {
      fprintf(out, "%s\n", ToolVersionLine(kTool).c_str());
    }
    // Flushed here so that a failed write of the text shows in the exit status.
    return fflush(out) == 0 ? IMPORT_OK : IMPORT_CANNOT_READ;
  }

  ImportSeries series;
  std::string error;
  // ParseOptions has let through only the two known kinds, so anything other than android is csv.
  const bool android = strcmp(o.kind, "android") == 0;
  const ImportStatus read =
      android ? ImportReadAndroid(o.path, &series, &error)
              : ImportReadCsv(o.path, stdinStream, &series, &error);
  if (read != IMPORT_OK) {
    fprintf(err, "%s: %s\n", kTool, error.c_str());
    return read;
  }
  // Tells the recording where it came from; for the folder walk1 it reads "walk1 (Android sensor
  // logs)".
  const std::string source =
      ToolFormat("%s (%s)", o.path, android ? "Android sensor logs" : "CSV");
  // Done before the recording is built, so a bias that is absent or cannot be written ends the run
  // with no recording. In the other direction, a bias file already written stays if the recording
  // then fails.
  if (o.bias != nullptr) {
    const int written = WriteBias(o, series, err);
    if (written != IMPORT_OK) return written;
  }
  ImportSummary summary;
  const std::string text = ImportBuildRecording(series, source, &summary);
  // Goes to err, which keeps it out of a recording sent to standard output, and comes before the
  // write, so it appears even if that fails.
  ReportOverflow(summary, err);
  return Write(o, text, out, err);
}
