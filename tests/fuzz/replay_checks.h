/*
 * qxmd-replay run on a fuzzer's input, and the rules every run keeps, whatever
 * its input, for the fuzz targets that run the tool: status 0 (every line a
 * row, a header line, a comment or blank; a cut-off last line skipped with one
 * note) or 2 (a bad line, reported with its number), the output the header line
 * and complete rows of the expected column count, numbered from 1. A broken
 * rule aborts, which the fuzzer and the corpus runner report.
 */
#ifndef QXMD_TESTS_FUZZ_REPLAY_CHECKS_H
#define QXMD_TESTS_FUZZ_REPLAY_CHECKS_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "tests/fixtures/text_file.h"
#include "tools/qxmd_replay_core.h"

namespace qxmd_fuzz {

constexpr char kReplayHeader[] =
    "row,code,hx,hy,hz,hdst,hox,hoy,hoz,hbx,hby,hbz,ax,ay,az,dir,yaw,pitch,"
    "roll,dip,hnorm,hhoriz,anorm,qw,qx,qy,qz";
constexpr char kMonitorColumns[] = ",est_hdst,mon,mag_dev,dip_dev";

inline void Check(const char* target, bool ok, const char* rule) {
  if (!ok) {
    fprintf(stderr, "%s: broken rule: %s\n", target, rule);
    abort();
  }
}

struct ReplayResult {
  int status;
  std::string out, err;
};

/* qxmd-replay with the options args on the bytes data as its standard
   input. */
inline ReplayResult RunReplayOn(const char* target, const uint8_t* data,
                                size_t size, std::vector<std::string> args) {
  LogCapture quiet;  // the pipeline's debug lines stay off standard error
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  Check(target, in != nullptr && out != nullptr && err != nullptr, "tmpfile");
  if (size > 0) fwrite(data, 1, size, in);
  rewind(in);
  args.insert(args.begin(), "qxmd-replay");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  ReplayResult r;
  r.status = ReplayMain((int)args.size(), argv.data(), in, out, err);
  r.out = qxmd_test::ReadStream(out);
  r.err = qxmd_test::ReadStream(err);
  fclose(in);
  fclose(out);
  fclose(err);
  return r;
}

/* out and err of a run that ended with status; columns per row, header the
   header line (without its line feed). */
inline void CheckReplayRun(const char* target, int status,
                           const std::string& out, const std::string& err,
                           const std::string& header, size_t columns) {
  Check(target, status == 0 || status == 2, "status 0 or 2");
  Check(target, out.compare(0, header.size() + 1, header + "\n") == 0,
        "header first");
  Check(target, out.back() == '\n', "complete lines");
  size_t pos = header.size() + 1;
  long row = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    Check(target, end != std::string::npos, "line feed");
    size_t commas = 0;
    for (size_t i = pos; i < end; ++i) commas += out[i] == ',';
    Check(target, commas + 1 == columns, "every row of the header's columns");
    Check(target, strtol(out.c_str() + pos, nullptr, 10) == ++row,
          "rows numbered");
    pos = end + 1;
  }
  const bool oneLine = err.empty() || err.find('\n') == err.size() - 1;
  const bool numbered = err.compare(0, 18, "qxmd-replay: line ") == 0;
  if (status == 0) {
    /* Nothing, or the note on a cut-off last line. */
    const char kCutOff[] = ": cut off, skipped\n";
    const size_t n = strlen(kCutOff);
    Check(target,
          err.empty() || (numbered && oneLine && err.size() > n &&
                          err.compare(err.size() - n, n, kCutOff) == 0),
          "no diagnostics on success but a cut-off note");
  } else {
    Check(target, numbered, "line number given");
    Check(target, !err.empty() && oneLine, "one diagnostic line");
  }
}

}  // namespace qxmd_fuzz

#endif /* QXMD_TESTS_FUZZ_REPLAY_CHECKS_H */
