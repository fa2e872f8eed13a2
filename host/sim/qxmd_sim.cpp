/*
 * qxmd-sim [OPTIONS] [SCENARIO]
 *
 * The daemon, unchanged, in daemon mode against the virtual drivers, while
 * a simulated phone is moved about in a magnetic field as the scenario says
 * (host/sim/scenarios/README.md). SCENARIO is a file or the name of one of
 * the files host/sim/scenarios/NAME.txt; the default is "calibrate". The
 * options are listed by Usage() below (qxmd-sim --help).
 *
 * It writes only what the options ask for: pictures with --svg DIR, the
 * files of --json, --record and --truth; the daemon's settings file goes to
 * a temporary folder, removed at the end, unless --settings-dir names one.
 *
 * Exit status: 0 the run was made and the summary printed, 1 a folder or
 * file could not be written (a recording the daemon refused included), 2
 * bad options or a scenario that cannot be read or has an error (no run),
 * 3 the run made no progress in simulated time (the daemon kept calling
 * while no time passed) and was stopped; with --console, 4 a shipment test
 * ended in FAIL, 5 one ended in STOPPED.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/qxmd_record.h"
#include "device/qxd_log.h"
#include "host/sim/sim_console.h"
#include "host/sim/sim_export.h"
#include "host/sim/sim_files.h"
#include "host/sim/sim_html.h"
#include "host/sim/sim_json.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/sim/sim_status.h"
#include "host/sim/sim_summary.h"
#include "host/sim/sim_svg.h"
#include "host/sim/sim_sweep.h"
#include "tools/common/tool_file.h"
#include "tools/common/tool_library_log.h"
#include "tools/common/tool_text.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitIo = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStalled = 3;
constexpr int kExitShipmentFail = 4;
constexpr int kExitShipmentStopped = 5;
constexpr long kMaxSeeds = 1000;
constexpr int kGoOn = -1; /* from the option steps: no exit yet */

void Usage(FILE* f) {
  fprintf(f,
          "usage: qxmd-sim [OPTIONS] [SCENARIO]\n"
          "Runs the daemon against a simulated phone and prints a summary.\n"
          "  SCENARIO            a scenario file, or the name of one in\n"
          "                      %s (default calibrate)\n"
          "  --fast              simulated time as fast as the machine "
          "allows (same results)\n"
          "  --svg DIR           pictures into DIR, created if missing (none "
          "without it)\n"
          "  --settings-dir DIR  existing folder of the settings file, used "
          "as it is\n"
          "                      (default a temporary folder under $TMPDIR or "
          "/tmp,\n"
          "                      removed at the end)\n"
          "  --seeds N           N runs, seeds from the scenario's seed on, in "
          "simulated time;\n"
          "                      each figure as median and range\n"
          "  --json FILE         every figure of the summary as JSON\n"
          "  --html FILE         the run as one interactive page (zoom, pan, "
          "values)\n"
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
          "                      output width, as tables (and maps with "
          "--svg; about\n"
          "                      15 s)\n"
          "  --console KEYS      qxmd -s on the scenario's chip (its settings "
          "and faults)\n"
          "                      with the key presses KEYS (1 measure, t "
          "shipment test,\n"
          "                      q quit): the console's output, standard "
          "error included,\n"
          "                      on standard output, then the daemon's log\n"
          "                      (exit status 4 when a shipment test ended in "
          "FAIL,\n"
          "                      5 in STOPPED)\n"
          "  --help              this text\n"
          "  --version           the program's and the library's version\n"
          "Exit status: 0 done, 1 a file could not be written, 2 bad options "
          "or scenario,\n"
          "3 no progress in simulated time, 4 and 5 a shipment test's FAIL "
          "and STOPPED.\n",
          SimScenarioDir());
}

/* What the command line asks for. */
struct CommandLine {
  SimOptions m_run; /* m_fast, m_monitor from the options */
  std::string m_svgDir, m_settingsDir, m_scenario = "calibrate";
  std::string m_jsonFile, m_htmlFile, m_recordFile, m_truthFile, m_consoleKeys;
  bool m_settingsGiven = false, m_scenarioGiven = false, m_sweep = false;
  bool m_console = false;
  long m_seedCount = 0;
};

bool TakesValue(const std::string& a) {
  return a == "--svg" || a == "--settings-dir" || a == "--json" ||
         a == "--html" || a == "--seeds" || a == "--record" || a == "--truth" ||
         a == "--console";
}

/* --console KEYS and --seeds N: kGoOn, or the exit status of a bad value. */
int ParseValue(const std::string& a, const char* value, CommandLine* o) {
  if (a == "--console") {
    o->m_console = true;
    o->m_consoleKeys = value;
    if (o->m_consoleKeys.size() <= SIM_CONSOLE_MAX_KEYS) return kGoOn;
    fprintf(stderr, "qxmd-sim: --console takes at most %zu keys\n",
            SIM_CONSOLE_MAX_KEYS);
    return kExitUsage;
  }
  char* end = nullptr;
  o->m_seedCount = strtol(value, &end, 10);
  if (*end == '\0' && o->m_seedCount >= 1 && o->m_seedCount <= kMaxSeeds)
    return kGoOn;
  fprintf(stderr, "qxmd-sim: --seeds takes a count from 1 to %ld, not '%s'\n",
          kMaxSeeds, value);
  return kExitUsage;
}

/* Fills *o from the arguments; kGoOn, or the exit status when the program
   is done (--help, --version) or an argument is bad. */
int ParseOptions(int argc, char** argv, CommandLine* o) {
  o->m_run.m_fast = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--fast") {
      o->m_run.m_fast = true;
    } else if (a == "--sweep") {
      o->m_sweep = true;
    } else if (a == "--monitor") {
      o->m_run.m_monitor = true;
    } else if (TakesValue(a) && a != "--console" && hasValue &&
               argv[i + 1][0] == '\0') {
      fprintf(stderr, "qxmd-sim: %s needs a value, not an empty word\n",
              a.c_str());
      return kExitUsage;
    } else if ((a == "--svg" || a == "--settings-dir") && hasValue) {
      (a == "--svg" ? o->m_svgDir : o->m_settingsDir) = argv[++i];
      if (a == "--settings-dir") o->m_settingsGiven = true;
    } else if ((a == "--json" || a == "--html") && hasValue) {
      (a == "--json" ? o->m_jsonFile : o->m_htmlFile) = argv[++i];
    } else if ((a == "--record" || a == "--truth") && hasValue) {
      (a == "--record" ? o->m_recordFile : o->m_truthFile) = argv[++i];
    } else if ((a == "--console" || a == "--seeds") && hasValue) {
      const int code = ParseValue(a, argv[++i], o);
      if (code != kGoOn) return code;
    } else if (a == "--help" || a == "-h") {
      Usage(stdout);
      return kExitOk;
    } else if (a == "--version") {
      printf("%s\n", ToolVersionLine("qxmd-sim").c_str());
      return kExitOk;
    } else if (!a.empty() && a[0] != '-' && !o->m_scenarioGiven) {
      o->m_scenario = a;
      o->m_scenarioGiven = true;
    } else {
      fprintf(stderr, "qxmd-sim: bad argument '%s'%s\n", a.c_str(),
              TakesValue(a) ? " (its value is missing)" : "");
      Usage(stderr);
      return kExitUsage;
    }
  }
  return kGoOn;
}

/* Options that do not go together; kGoOn or kExitUsage. */
int ValidateOptions(const CommandLine& o) {
  if (!o.m_truthFile.empty() && o.m_recordFile.empty()) {
    fprintf(stderr, "qxmd-sim: --truth needs --record FILE\n");
    Usage(stderr);
    return kExitUsage;
  }
  if (!o.m_recordFile.empty() && (o.m_sweep || o.m_seedCount > 0)) {
    fprintf(stderr,
            "qxmd-sim: --record records one run; it does not take --seeds or "
            "--sweep\n");
    return kExitUsage;
  }
  if (o.m_console && (o.m_sweep || o.m_seedCount > 0 ||
                      !o.m_recordFile.empty() || !o.m_jsonFile.empty())) {
    fprintf(stderr,
            "qxmd-sim: --console runs the menu once; it does not take "
            "--sweep, --seeds, --record or --json\n");
    return kExitUsage;
  }
  return kGoOn;
}

/* The settings folder once the scenario is read: an existing one given,
   or the temporary one; kGoOn or kExitUsage. */
int ValidateSettings(const SimTempFolder& temporary, CommandLine* o) {
  if (o->m_settingsGiven && !SimIsFolder(o->m_settingsDir)) {
    fprintf(stderr,
            "qxmd-sim: %s: no such folder (--settings-dir takes an existing "
            "folder)\n",
            o->m_settingsDir.c_str());
    return kExitUsage;
  }
  if (o->m_settingsGiven && o->m_seedCount > 0) {
    fprintf(stderr,
            "qxmd-sim: --seeds starts every run from an empty settings file; "
            "it does not take --settings-dir\n");
    return kExitUsage;
  }
  if (!o->m_settingsGiven && temporary.Path().empty()) {
    fprintf(stderr, "qxmd-sim: %s\n", temporary.Error().c_str());
    return kExitIo;
  }
  const std::string file = o->m_settingsDir + "/qxmd_set.txt";
  if (o->m_settingsGiven && access(file.c_str(), F_OK) == 0) {
    /* the daemon's loader says only "LoadInt: scanf error." */
    const std::string problem =
        ToolLibraryLog(true).SettingsProblem(file.c_str());
    if (!problem.empty())
      fprintf(stderr,
              "qxmd-sim: note: %s; the daemon will start uncalibrated\n",
              problem.c_str());
  }
  o->m_run.m_settingsDir =
      o->m_settingsGiven ? o->m_settingsDir : temporary.Path();
  o->m_run.m_freshSettings = !o->m_settingsGiven;
  return kGoOn;
}

int Fail(const std::string& error, int code) {
  fprintf(stderr, "qxmd-sim: %s\n", error.c_str());
  return code;
}

/* "  pictures:" (pictures: what they show, " and the JSON file" added)
   and the files written, one a line; nothing when none was. */
void PrintWritten(const CommandLine& o, const std::string& pictures,
                  std::string written) {
  std::string files; /* " and the JSON file", " and the page" */
  if (!o.m_jsonFile.empty()) {
    written += o.m_jsonFile + "\n";
    files += " and the JSON file";
  }
  if (!o.m_htmlFile.empty()) {
    written += o.m_htmlFile + "\n";
    files += " and the page";
  }
  if (written.empty()) return;
  const std::string what =
      o.m_svgDir.empty() ? files.substr(5) : pictures + files;
  printf("  %s:\n%s", what.c_str(), SimIndented(written).c_str());
}

/* --sweep: the maps, as text (and pictures and JSON when asked for). */
int RunSweep(const CommandLine& o, const SimTempFolder& temporary) {
  std::string error, written;
  std::vector<SimSweepMap> maps;
  if (temporary.Path().empty()) return Fail(temporary.Error(), kExitIo);
  if (!o.m_svgDir.empty() && !SimMakeFolder(o.m_svgDir, &error))
    return Fail(error, kExitIo);
  fprintf(stderr, "qxmd-sim: sweep, one dot per run:\n");
  if (!SimSweep(temporary.Path(), stderr, &maps, &error) ||
      (!o.m_svgDir.empty() &&
       !SimWriteSweepSvgs(maps, o.m_svgDir, &written, &error)) ||
      (!o.m_jsonFile.empty() &&
       !ToolWriteFileAtomic(o.m_jsonFile, SimSweepJson(maps), &error)))
    return Fail(error, kExitIo);
  fputs(SimSweepText(maps).c_str(), stdout);
  PrintWritten(o, "pictures", written);
  return kExitOk;
}

/* --console KEYS: the menu on the scenario's chip; a shipment test that
   did not pass gives its exit status. */
int RunConsoleKeys(const CommandLine& o, const SimScenario& sc) {
  int code = 0;
  SimShipmentResults shipments;
  std::string error;
  if (!SimConsole(sc, o.m_consoleKeys, o.m_run, &code, &shipments, &error))
    return Fail(error, kExitIo);
  if (shipments.m_stopped > 0) return kExitShipmentStopped;
  return shipments.m_failed > 0 ? kExitShipmentFail : kExitOk;
}

/* In real time: status lines on standard output, in place on a terminal
   (cut to its width), after a heading. */
void StartLiveView(const SimScenario& sc, SimOptions* run) {
  run->m_live = stdout;
  run->m_liveInPlace = isatty(STDOUT_FILENO) != 0;
  struct winsize ws;
  if (run->m_liveInPlace && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 &&
      ws.ws_col > 1)
    run->m_liveWidth = ws.ws_col - 1;
  printf(
      "qxmd-sim: scenario %s (%s), %.0f s in real time; the daemon's "
      "messages and one status line per second follow\n%s\n",
      sc.m_name.c_str(), sc.m_file.c_str(), (double)sc.m_endNs / 1e9,
      SimStatusLegend());
  fflush(stdout);
}

/* Whether the daemon made the recording --record asked for: false with
   the daemon's own reason in *error when it refused the file or stopped
   recording into it. */
bool Recorded(const CommandLine& o, const SimResult& r, std::string* error) {
  if (o.m_recordFile.empty()) return true;
  const std::string refused = std::string(QXMD_RECORD_VARIABLE) + ": ";
  const std::string stopped = "Recording to " + o.m_recordFile + " stopped";
  for (const SimMessage& m : r.m_messages) {
    if (m.m_prio < QXMD_PRIO_ERROR) continue;
    if (m.m_text.compare(0, refused.size(), refused) == 0 ||
        m.m_text.compare(0, stopped.size(), stopped) == 0) {
      *error = "--record " + o.m_recordFile + ": the daemon says \"" +
               m.m_text + "\"";
      return false;
    }
  }
  return true;
}

/* One run per seed (with the recording and truth of a single run); the
   series of the first kept for the pictures. */
bool RunSeedList(const CommandLine& o, const SimScenario& sc,
                 const std::vector<uint64_t>& seeds,
                 std::vector<SimResult>* results, std::string* error) {
  results->resize(seeds.size());
  for (size_t k = 0; k < seeds.size(); k++) {
    SimScenario run = sc;
    run.m_seed = seeds[k];
    bool ran;
    {
      SimRecordScope recording(o.m_recordFile);
      ran = SimRun(run, o.m_run, &(*results)[k], error);
    }
    (*results)[k].m_settingsTemporary = !o.m_settingsGiven;
    if (!ran || !Recorded(o, (*results)[k], error) ||
        (!o.m_truthFile.empty() &&
         !SimWriteTruth(run, o.m_recordFile, o.m_truthFile, error)))
      return false;
    if (k > 0) SimDropSeries(&(*results)[k]); /* pictures: the first seed's */
  }
  return true;
}

/* The pictures of the first run and the JSON file, and their list. */
int WriteFiles(const CommandLine& o, const std::vector<SimResult>& results,
               const std::vector<uint64_t>& seeds) {
  const bool overSeeds = o.m_seedCount > 0;
  std::string written, error;
  if ((!o.m_svgDir.empty() &&
       (!SimMakeFolder(o.m_svgDir, &error) ||
        !SimWriteSvgs(results[0], o.m_svgDir, &written, &error))) ||
      (!o.m_jsonFile.empty() &&
       !ToolWriteFileAtomic(o.m_jsonFile,
                            overSeeds ? SimSeedsJson(results, seeds)
                                      : SimJson(results[0], seeds[0]),
                            &error)) ||
      (!o.m_htmlFile.empty() &&
       !SimWriteHtml(results[0], o.m_htmlFile, &error)))
    return Fail(error, kExitIo);
  PrintWritten(o,
               overSeeds ? ToolFormat("pictures of seed %llu",
                                      (unsigned long long)seeds[0])
                         : "pictures",
               written);
  return kExitOk;
}

/* kExitStalled, each stall said, if a run made no progress. */
int StallStatus(const CommandLine& o, const std::vector<SimResult>& results,
                const std::vector<uint64_t>& seeds) {
  int status = kExitOk;
  for (size_t k = 0; k < results.size(); k++) {
    if (!results[k].m_stalled) continue;
    fprintf(stderr,
            "qxmd-sim: no progress%s: simulated time stood still at %.3f s "
            "while the daemon kept calling (%s); the run was stopped there\n",
            o.m_seedCount > 0
                ? ToolFormat(" with seed %llu", (unsigned long long)seeds[k])
                      .c_str()
                : "",
            (double)results[k].m_stallNs / 1e9,
            results[k].m_stallCalls.c_str());
    status = kExitStalled;
  }
  return status;
}

/* The scenario's run, or one per seed from its own seed on (--seeds N, in
   simulated time): the summary, the pictures and the files. */
int RunScenario(CommandLine* o, const SimScenario& sc) {
  if (SimOpensWithoutDelays(sc))
    fprintf(stderr,
            "qxmd-sim: note: %s opens the compass but sets no 'delays': no "
            "application asks for data, so nothing will be measured\n",
            sc.m_file.c_str());
  const bool overSeeds = o->m_seedCount > 0;
  if (overSeeds) o->m_run.m_fast = true;
  if (!o->m_run.m_fast) StartLiveView(sc, &o->m_run);
  std::string error;
  if (!o->m_svgDir.empty() && !SimMakeFolder(o->m_svgDir, &error))
    return Fail(error, kExitIo);
  std::vector<uint64_t> seeds;
  for (long k = 0; k < std::max(1L, o->m_seedCount); k++)
    seeds.push_back(sc.m_seed + (uint64_t)k);
  std::vector<SimResult> results;
  if (!RunSeedList(*o, sc, seeds, &results, &error))
    return Fail(error, kExitIo);
  fputs(overSeeds ? SimSeedsSummary(results, seeds).c_str()
                  : SimSummary(results[0]).c_str(),
        stdout);
  const int written = WriteFiles(*o, results, seeds);
  if (written != kExitOk) return written;
  return StallStatus(*o, results, seeds);
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine o;
  int code = ParseOptions(argc, argv, &o);
  if (code == kGoOn) code = ValidateOptions(o);
  if (code != kGoOn) return code;
  SimTempFolder temporary; /* the settings folder unless one is named */
  if (o.m_sweep) return RunSweep(o, temporary);
  SimScenario sc;
  std::string path, error;
  if (!SimFindScenario(o.m_scenario, &path, &error) ||
      !SimLoadScenario(path, &sc, &error))
    return Fail(error, kExitUsage);
  code = ValidateSettings(temporary, &o);
  if (code != kGoOn) return code;
  return o.m_console ? RunConsoleKeys(o, sc) : RunScenario(&o, sc);
}
