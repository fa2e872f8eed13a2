/*
 * Fuzz target of qxmd-replay: the input bytes are the tool's standard
 * input, run with the first byte choosing the layout (1..8) and the
 * decimation (1..4). Any input must end with status 0 (every line a row,
 * a comment or blank) or 2 (a bad line, reported with its number), the
 * output must be the header and complete 27-column rows, and the pipeline
 * behind it must not misbehave (the sanitizers watch it). A broken rule
 * aborts, which the fuzzer and the corpus runner report.
 */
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

namespace {

const char kHeader[] =
    "row,code,hx,hy,hz,hdst,hox,hoy,hoz,hbx,hby,hbz,ax,ay,az,dir,yaw,pitch,"
    "roll,dip,hnorm,hhoriz,anorm,qw,qx,qy,qz\n";

void Check(bool ok, const char* rule) {
  if (!ok) {
    fprintf(stderr, "fuzz_replay: broken rule: %s\n", rule);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture quiet;  // the pipeline's debug lines stay off standard error
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  Check(in != nullptr && out != nullptr && err != nullptr, "tmpfile");
  if (size > 0) fwrite(data, 1, size, in);
  rewind(in);

  const unsigned mode = size > 0 ? data[0] : 0;
  std::string layout = std::to_string(1 + (mode & 7));
  std::string decimation = std::to_string(1 + ((mode >> 3) & 3));
  std::string name = "qxmd-replay", o1 = "--layout", o2 = "--decimation";
  char* argv[] = {&name[0], &o1[0],         &layout[0],
                  &o2[0],   &decimation[0], nullptr};
  const int status = ReplayMain(5, argv, in, out, err);

  const std::string o = qxmd_test::ReadStream(out);
  const std::string e = qxmd_test::ReadStream(err);
  fclose(in);
  fclose(out);
  fclose(err);

  Check(status == 0 || status == 2, "status 0 or 2");
  Check(o.compare(0, strlen(kHeader), kHeader) == 0, "header first");
  Check(o.back() == '\n', "complete lines");
  size_t pos = strlen(kHeader);
  long row = 0;
  while (pos < o.size()) {
    const size_t end = o.find('\n', pos);
    Check(end != std::string::npos, "line feed");
    const std::string line = o.substr(pos, end - pos);
    size_t commas = 0;
    for (char c : line) commas += c == ',';
    Check(commas == 26, "27 columns");
    Check(strtol(line.c_str(), nullptr, 10) == ++row, "rows numbered");
    pos = end + 1;
  }
  if (status == 0) {
    Check(e.empty(), "no diagnostics on success");
  } else {
    Check(e.compare(0, 18, "qxmd-replay: line ") == 0, "line number given");
    Check(e.find('\n') == e.size() - 1, "one diagnostic line");
  }
  return 0;
}
