/*
 * qxmd-sim [--fast] [--svg DIR] [--settings-dir DIR] [--record FILE]
 *          [--truth FILE] [--monitor] [SCENARIO]
 *
 * The daemon, unchanged, in daemon mode against the virtual drivers, while
 * a simulated phone is moved about in a magnetic field as the scenario says
 * (host/sim/scenarios/README.md). SCENARIO is a file or the name of one of
 * the files host/sim/scenarios/NAME.txt; the default is "calibrate".
 *
 *   --fast          simulated time as fast as the machine allows (same
 *                   results); otherwise real time with a live status line
 *   --svg DIR       folder of the pictures (default: the current folder)
 *   --settings-dir  folder of the settings file (default: DIR/settings
 *                   under the pictures' folder, emptied of an old settings
 *                   file first; a folder given here is used as it is, so
 *                   the daemon loads the calibration found there)
 *   --record FILE   the daemon records its raw stream to FILE, as with
 *                   QXMD_RECORD (docs/replay-format.md)
 *   --truth FILE    the simulated truth for each row of that recording
 *                   (host/sim/sim_export.h); needs --record
 *   --monitor       the daemon's field-consistency monitor on (as with
 *                   QXMD_FIELD_MONITOR=1; without it the run has the
 *                   monitor off whatever the environment says)
 *
 * Exit status: 0 the run was made and the summary printed, 1 a folder or
 * file could not be written, 2 bad options or a scenario with an error (no
 * run).
 */
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

#include "sim_export.h"
#include "sim_report.h"
#include "sim_run.h"
#include "sim_scenario.h"
#include "sim_svg.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;

void Usage(FILE* f) {
  fprintf(f,
          "usage: qxmd-sim [--fast] [--svg DIR] [--settings-dir DIR] "
          "[--record FILE] [--truth FILE] [--monitor] [SCENARIO]\n"
          "  SCENARIO: a scenario file, or a name from %s (default "
          "calibrate)\n",
          SimScenarioDir());
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions opt;
  opt.m_fast = false;
  std::string svgDir = ".", settingsDir, scenarioArg = "calibrate";
  std::string recordFile, truthFile;
  bool settingsGiven = false, scenarioGiven = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--fast") {
      opt.m_fast = true;
    } else if ((a == "--record" || a == "--truth") && i + 1 < argc) {
      (a == "--record" ? recordFile : truthFile) = argv[++i];
    } else if (a == "--monitor") {
      opt.m_monitor = true;
    } else if ((a == "--svg" || a == "--settings-dir") && i + 1 < argc) {
      (a == "--svg" ? svgDir : settingsDir) = argv[++i];
      if (a == "--settings-dir") settingsGiven = true;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return kExitOk;
    } else if (!a.empty() && a[0] != '-' && !scenarioGiven) {
      scenarioArg = a;
      scenarioGiven = true;
    } else {
      fprintf(stderr, "qxmd-sim: bad argument '%s'\n", a.c_str());
      Usage(stderr);
      return kExitUsage;
    }
  }

  if (!truthFile.empty() && recordFile.empty()) {
    fprintf(stderr, "qxmd-sim: --truth needs --record FILE\n");
    Usage(stderr);
    return kExitUsage;
  }

  SimScenario sc;
  std::string error;
  if (!SimLoadScenario(SimScenarioPath(scenarioArg), &sc, &error)) {
    fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
    return kExitUsage;
  }

  opt.m_settingsDir = settingsGiven ? settingsDir : svgDir + "/settings";
  opt.m_freshSettings = !settingsGiven;
  if (!opt.m_fast) {
    opt.m_live = stdout;
    opt.m_liveInPlace = isatty(STDOUT_FILENO) != 0;
    struct winsize ws;
    if (opt.m_liveInPlace && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
        ws.ws_col > 1)
      opt.m_liveWidth = ws.ws_col - 1;
    printf(
        "qxmd-sim: scenario %s (%s), %.0f s in real time; the daemon's "
        "messages and one status line per second follow\n",
        sc.m_name.c_str(), sc.m_file.c_str(), (double)sc.m_endNs / 1e9);
    fflush(stdout);
  }

  SimResult result;
  bool ran;
  {
    SimRecordScope recording(recordFile);
    ran = SimMakeFolder(svgDir, &error) && SimRun(sc, opt, &result, &error);
  }
  if (!ran || (!truthFile.empty() &&
               !SimWriteTruth(sc, recordFile, truthFile, &error))) {
    fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
    return kExitIo;
  }
  fputs(SimSummary(result).c_str(), stdout);

  std::string written;
  if (!SimWriteSvgs(result, svgDir, &written, &error)) {
    fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
    return kExitIo;
  }
  printf("  pictures:\n");
  size_t pos = 0;
  while (pos < written.size()) {
    size_t end = written.find('\n', pos);
    printf("    %s\n", written.substr(pos, end - pos).c_str());
    pos = end + 1;
  }
  return kExitOk;
}
