/*
 * Fuzz target of qxmd-replay's truth file (--truth): the input bytes are
 * the file. Loading ends with status 0, 1 or 2, never an exception; a
 * refusal is one line naming the file. A file that loads then meets 64
 * replay rows at accuracy 3 with turning estimates: every error printed or
 * kept is a finite angle in 0..180 degrees, the summary's statistics are
 * finite, and memory goes with the file's size (the fuzzer's memory limit
 * watches it, the sanitizers the reads).
 */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fixtures/text_file.h"
#include "tools/common/tool_out.h"
#include "tools/replay_status.h"
#include "tools/replay_truth.h"

namespace {

void Check(bool ok, const char* rule) {
  if (!ok) {
    fprintf(stderr, "fuzz_truth: broken rule: %s\n", rule);
    abort();
  }
}

bool IsAngle(double deg) { return isfinite(deg) && deg >= 0 && deg <= 180; }

/* The file the input is written to, one per process, removed at its end. */
struct TruthFile {
  std::string path;
  TruthFile() {
    char name[] = "/tmp/qxmd_fuzz_truth_XXXXXX";
    const int fd = mkstemp(name);
    Check(fd >= 0, "mkstemp");
    close(fd);
    path = name;
  }
  ~TruthFile() { unlink(path.c_str()); }
};
const std::string& TruthPath() {
  static const TruthFile file;
  return file.path;
}

void CheckErrors(const std::vector<double>& errors) {
  for (double e : errors) Check(IsAngle(e), "kept errors are angles");
  const ReplayErrorStats s = ReplayStats(errors);
  Check(isfinite(s.m_rmse) && isfinite(s.m_median) && isfinite(s.m_p95) &&
            isfinite(s.m_max),
        "finite statistics");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = TruthPath();
  FILE* fp = fopen(path.c_str(), "wb");
  Check(fp != nullptr, "the truth file opens");
  if (size > 0) fwrite(data, 1, size, fp);
  Check(fclose(fp) == 0, "the truth file is written");

  ReplayTruth truth;
  std::string error;
  const int status = truth.Load(path.c_str(), &error);
  Check(status == QXMD_REPLAY_OK || status == QXMD_REPLAY_IO_ERROR ||
            status == QXMD_REPLAY_BAD_INPUT,
        "status 0, 1 or 2");
  if (status != QXMD_REPLAY_OK) {
    Check(error.find(path) != std::string::npos, "the message names the file");
    Check(error.find('\n') == std::string::npos, "one line");
    return 0;
  }

  FILE* outFile = tmpfile();
  FILE* err = tmpfile();
  Check(outFile != nullptr && err != nullptr, "tmpfile");
  ToolOut columns(outFile);
  ToolOut* out = &columns;
  for (long row = 1; row <= 64; ++row) {
    /* The estimate turns about the vertical and tilts a little. */
    const double h = 0.1 * (double)row, t = 0.02 * (double)(row % 7);
    const int16_t q[4] = {(int16_t)lround(16384 * cos(h) * cos(t)),
                          (int16_t)lround(16384 * cos(h) * sin(t)),
                          (int16_t)lround(16384 * sin(h) * sin(t)),
                          (int16_t)lround(16384 * sin(h) * cos(t))};
    double herr = 0, ierr = 0;
    truth.AddRow(row, 3, q, row % 5 != 0, (int16_t)(row * 300 % 23040),
                 row % 3 != 0, out, &herr, &ierr);
    Check(herr == -1 || IsAngle(herr), "herr an angle or unknown");
    Check(ierr == -1 || IsAngle(ierr), "ierr an angle or unknown");
    const ReplayTruthRow* r = truth.Find(row);
    if (r != nullptr && r->m_hasQ) {
      const double n = sqrt(r->m_q[0] * r->m_q[0] + r->m_q[1] * r->m_q[1] +
                            r->m_q[2] * r->m_q[2] + r->m_q[3] * r->m_q[3]);
      Check(fabs(n - 1) < 1e-9, "the truth's quaternions of unit length");
    }
    const double t0 = truth.TimeOf(row);
    Check(t0 == -1 || (isfinite(t0) && t0 >= 0), "times finite");
  }
  for (int k = 0; k < 3; ++k) {
    CheckErrors(truth.m_herr[k]);
    CheckErrors(truth.m_ierr[k]);
    CheckErrors(truth.m_yawErr[k]);
  }
  truth.Summary(err, [&truth](long row) { return truth.TimeOf(row); });
  Check(columns.Flush(), "the columns written");
  const std::string printed = qxmd_test::ReadStream(outFile);
  Check(printed.find("nan") == std::string::npos &&
            printed.find("inf") == std::string::npos,
        "no NaN or infinity printed");
  const std::string summary = qxmd_test::ReadStream(err);
  Check(summary.find("nan") == std::string::npos, "no NaN in the summary");
  fclose(outFile);
  fclose(err);
  return 0;
}
