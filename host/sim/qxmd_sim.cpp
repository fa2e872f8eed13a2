/*
 * qxmd-sim [OPTIONS] [SCENARIO]
 *
 * The daemon, unchanged, in daemon mode against the virtual drivers, while
 * a simulated phone is moved about in a magnetic field as the scenario says
 * (host/sim/scenarios/README.md). SCENARIO is a file or the name of one of
 * the files host/sim/scenarios/NAME.txt; the default is "calibrate". The
 * options are listed by Usage() below (qxmd-sim --help).
 *
 * Exit status: 0 the run was made and the summary printed, 1 a folder or
 * file could not be written, 2 bad options or a scenario that cannot be
 * read or has an error (no run), 3 the run made no progress in simulated
 * time (the daemon kept calling while no time passed) and was stopped.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/sim/sim_console.h"
#include "host/sim/sim_export.h"
#include "host/sim/sim_files.h"
#include "host/sim/sim_json.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/sim/sim_status.h"
#include "host/sim/sim_summary.h"
#include "host/sim/sim_svg.h"
#include "host/sim/sim_sweep.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStalled = 3;
constexpr long kMaxSeeds = 1000;

void Usage(FILE* f) {
  fprintf(f,
          "usage: qxmd-sim [OPTIONS] [SCENARIO]\n"
          "Runs the daemon against a simulated phone and prints a summary.\n"
          "  SCENARIO            a scenario file, or the name of one in\n"
          "                      %s (default calibrate)\n"
          "  --fast              simulated time as fast as the machine "
          "allows (same results)\n"
          "  --svg DIR           folder of the pictures, created if missing "
          "(default .)\n"
          "  --settings-dir DIR  existing folder of the settings file, used "
          "as it is\n"
          "                      (default DIR/settings under --svg, created "
          "and emptied)\n"
          "  --seeds N           N runs, seeds from the scenario's seed on, in "
          "simulated time;\n"
          "                      each figure as median and range\n"
          "  --json FILE         every figure of the summary as JSON\n"
          "  --record FILE       the daemon records its raw stream to FILE, "
          "as with\n"
          "                      QXMD_RECORD (docs/replay-format.md)\n"
          "  --truth FILE        the simulated truth for each row of that "
          "recording;\n"
          "                      needs --record\n"
          "  --monitor           the daemon's field-consistency monitor on "
          "(as with\n"
          "                      QXMD_FIELD_MONITOR=1; off otherwise, "
          "whatever the\n"
          "                      environment says)\n"
          "  --sweep             calibration over field strength, inclination, "
          "motion and\n"
          "                      output width: maps in the --svg folder (a "
          "few minutes)\n"
          "  --console KEYS      qxmd -s on the scenario's chip (its settings "
          "and faults)\n"
          "                      with the key presses KEYS (1 measure, t "
          "shipment test,\n"
          "                      q quit): the console's output, standard "
          "error included,\n"
          "                      on standard output, then the daemon's log\n"
          "  --help              this text\n"
          "  --version           the program's and the library's version\n"
          "Exit status: 0 done, 1 a file could not be written, 2 bad options "
          "or scenario,\n"
          "3 no progress in simulated time.\n",
          SimScenarioDir());
}

/* Each line of text indented by four spaces. */
std::string Indented(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out += "    " + text.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  return out;
}

/* --sweep: the maps, as text and pictures (and JSON). */
int Sweep(const std::string& svgDir, const std::string& jsonFile) {
  std::string error, written;
  std::vector<SimSweepMap> maps;
  fprintf(stderr, "qxmd-sim: sweep, one dot per run:\n");
  if (!SimMakeFolder(svgDir, &error) ||
      !SimSweep(svgDir + "/settings", stderr, &maps, &error) ||
      !SimWriteSweepSvgs(maps, svgDir, &written, &error) ||
      (!jsonFile.empty() &&
       !ToolWriteFileAtomic(jsonFile, SimSweepJson(maps), &error))) {
    fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
    return kExitIo;
  }
  fputs(SimSweepText(maps).c_str(), stdout);
  if (!jsonFile.empty()) written += jsonFile + "\n";
  printf("  pictures%s:\n%s", jsonFile.empty() ? "" : " and the JSON file",
         Indented(written).c_str());
  return kExitOk;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions opt;
  opt.m_fast = false;
  std::string svgDir = ".", settingsDir, scenarioArg = "calibrate", jsonFile;
  std::string recordFile, truthFile;
  std::string consoleKeys;
  bool settingsGiven = false, scenarioGiven = false, sweep = false;
  bool console = false;
  long seedCount = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--fast") {
      opt.m_fast = true;
    } else if (a == "--sweep") {
      sweep = true;
    } else if ((a == "--svg" || a == "--settings-dir") && hasValue) {
      (a == "--svg" ? svgDir : settingsDir) = argv[++i];
      if (a == "--settings-dir") settingsGiven = true;
    } else if (a == "--json" && hasValue) {
      jsonFile = argv[++i];
    } else if ((a == "--record" || a == "--truth") && hasValue) {
      (a == "--record" ? recordFile : truthFile) = argv[++i];
    } else if (a == "--console" && hasValue) {
      console = true;
      consoleKeys = argv[++i];
      if (consoleKeys.size() > SIM_CONSOLE_MAX_KEYS) {
        fprintf(stderr, "qxmd-sim: --console takes at most %zu keys\n",
                SIM_CONSOLE_MAX_KEYS);
        return kExitUsage;
      }
    } else if (a == "--monitor") {
      opt.m_monitor = true;
    } else if (a == "--seeds" && hasValue) {
      char* end = nullptr;
      seedCount = strtol(argv[++i], &end, 10);
      if (*end != '\0' || seedCount < 1 || seedCount > kMaxSeeds) {
        fprintf(stderr,
                "qxmd-sim: --seeds takes a count from 1 to %ld, not '%s'\n",
                kMaxSeeds, argv[i]);
        return kExitUsage;
      }
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return kExitOk;
    } else if (a == "--version") {
      printf("%s\n", ToolVersionLine("qxmd-sim").c_str());
      return kExitOk;
    } else if (!a.empty() && a[0] != '-' && !scenarioGiven) {
      scenarioArg = a;
      scenarioGiven = true;
    } else {
      const bool takesValue = a == "--svg" || a == "--settings-dir" ||
                              a == "--json" || a == "--seeds" ||
                              a == "--record" || a == "--truth" ||
                              a == "--console";
      fprintf(stderr, "qxmd-sim: bad argument '%s'%s\n", a.c_str(),
              takesValue ? " (its value is missing)" : "");
      Usage(stderr);
      return kExitUsage;
    }
  }

  if (!truthFile.empty() && recordFile.empty()) {
    fprintf(stderr, "qxmd-sim: --truth needs --record FILE\n");
    Usage(stderr);
    return kExitUsage;
  }
  if (!recordFile.empty() && (sweep || seedCount > 0)) {
    fprintf(stderr,
            "qxmd-sim: --record records one run; it does not take --seeds or "
            "--sweep\n");
    return kExitUsage;
  }
  if (console &&
      (sweep || seedCount > 0 || !recordFile.empty() || !jsonFile.empty())) {
    fprintf(stderr,
            "qxmd-sim: --console runs the menu once; it does not take "
            "--sweep, --seeds, --record or --json\n");
    return kExitUsage;
  }
  std::string error, path;
  if (sweep) return Sweep(svgDir, jsonFile);

  SimScenario sc;
  if (!SimFindScenario(scenarioArg, &path, &error) ||
      !SimLoadScenario(path, &sc, &error)) {
    fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
    return kExitUsage;
  }
  if (settingsGiven && !IsFolder(settingsDir)) {
    fprintf(stderr,
            "qxmd-sim: %s: no such folder (--settings-dir takes an existing "
            "folder)\n",
            settingsDir.c_str());
    return kExitUsage;
  }
  if (settingsGiven && seedCount > 0) {
    fprintf(stderr,
            "qxmd-sim: --seeds starts every run from an empty settings file; "
            "it does not take --settings-dir\n");
    return kExitUsage;
  }
  opt.m_settingsDir = settingsGiven ? settingsDir : svgDir + "/settings";
  opt.m_freshSettings = !settingsGiven;
  if (console) {
    int code = 0;
    if (!SimConsole(sc, consoleKeys, opt, &code, &error)) {
      fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
      return kExitIo;
    }
    return kExitOk;
  }
  if (SimOpensWithoutDelays(sc))
    fprintf(stderr,
            "qxmd-sim: note: %s opens the compass but sets no 'delays': no "
            "application asks for data, so nothing will be measured\n",
            sc.m_file.c_str());

  if (seedCount > 0) opt.m_fast = true;
  if (!opt.m_fast) {
    opt.m_live = stdout;
    opt.m_liveInPlace = isatty(STDOUT_FILENO) != 0;
    struct winsize ws;
    if (opt.m_liveInPlace && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
        ws.ws_col > 1)
      opt.m_liveWidth = ws.ws_col - 1;
    printf(
        "qxmd-sim: scenario %s (%s), %.0f s in real time; the daemon's "
        "messages and one status line per second follow\n%s\n",
        sc.m_name.c_str(), sc.m_file.c_str(), (double)sc.m_endNs / 1e9,
        SimStatusLegend());
    fflush(stdout);
  }

  if (!SimMakeFolder(svgDir, &error)) {
    fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
    return kExitIo;
  }
  /* One run, or one per seed from the scenario's own seed on. */
  std::vector<uint64_t> seeds;
  for (long k = 0; k < std::max(1L, seedCount); k++)
    seeds.push_back(sc.m_seed + (uint64_t)k);
  std::vector<SimResult> results(seeds.size());
  for (size_t k = 0; k < seeds.size(); k++) {
    SimScenario run = sc;
    run.m_seed = seeds[k];
    bool ran;
    {
      SimRecordScope recording(recordFile);
      ran = SimRun(run, opt, &results[k], &error);
    }
    if (!ran || (!truthFile.empty() &&
                 !SimWriteTruth(run, recordFile, truthFile, &error))) {
      fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
      return kExitIo;
    }
    if (k > 0) SimDropSeries(&results[k]); /* pictures: the first seed's */
  }
  const SimResult& result = results[0];
  if (seedCount > 0) {
    fputs(SimSeedsSummary(results, seeds).c_str(), stdout);
  } else {
    fputs(SimSummary(result).c_str(), stdout);
  }

  std::string written;
  if (!SimWriteSvgs(result, svgDir, &written, &error) ||
      (!jsonFile.empty() &&
       !ToolWriteFileAtomic(jsonFile,
                            seedCount > 0 ? SimSeedsJson(results, seeds)
                                          : SimJson(result, seeds[0]),
                            &error))) {
    fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
    return kExitIo;
  }
  if (!jsonFile.empty()) written += jsonFile + "\n";
  const char* files = jsonFile.empty() ? "" : " and the JSON file";
  if (seedCount > 0) {
    printf("  pictures of seed %llu%s:\n", (unsigned long long)seeds[0], files);
  } else {
    printf("  pictures%s:\n", files);
  }
  fputs(Indented(written).c_str(), stdout);
  int status = kExitOk;
  for (size_t k = 0; k < results.size(); k++) {
    if (!results[k].m_stalled) continue;
    fprintf(stderr,
            "qxmd-sim: no progress%s: simulated time stood still at %.3f s "
            "while the daemon kept calling (%s); the run was stopped there\n",
            seedCount > 0
                ? ToolFormat(" with seed %llu", (unsigned long long)seeds[k])
                      .c_str()
                : "",
            (double)results[k].m_stallNs / 1e9,
            results[k].m_stallCalls.c_str());
    status = kExitStalled;
  }
  return status;
}
