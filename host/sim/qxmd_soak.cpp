/*
 * qxmd-soak: a day of simulated use in 24 daemon lifetimes of an hour each
 * (make soak, in the AddressSanitizer build). Every hour the daemon starts
 * again with the settings file the last hour saved, and in four quarters
 * the applications open the compass at another pair of intervals, move the
 * phone, bring a magnet near once, close it and suspend. It checks:
 *   - every open period reports at the requested magnetic and orientation
 *     rates (within 1 % and 2 reports), in the last hour as in the first;
 *   - every hour starts at the accuracy the previous one saved, from the
 *     offset it saved: the calibration survives every restart;
 *   - the magnet's field change drops the accuracy to 0 every hour;
 *   - no run stalls and every daemon ends as a scenario's end makes it;
 *   - memory stays flat: the heap in use after the last hour is at most
 *     kFlatMb above the one after the second (the peak resident size is
 *     printed too; under AddressSanitizer it includes the quarantine).
 * Usage: qxmd-soak [DIR] (the settings folder, default build/soak), or
 * --help, --version. Exit status 0 when every check passes, 1 otherwise
 * (each failure is printed), 2 when a run could not be made or the command
 * line is bad.
 */
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#if defined(__SANITIZE_ADDRESS__)
#define QXMD_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QXMD_SOAK_ASAN 1
#endif
#endif
#ifndef QXMD_SOAK_ASAN
#define QXMD_SOAK_ASAN 0
#endif
#if QXMD_SOAK_ASAN
#include <sanitizer/allocator_interface.h>
#endif

#include <algorithm>
#include <cmath>
#include <string>

#include "daemon/qxmd_main.h"
#include "host/sim/sim_files.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/vdriver/vdriver.h"
#include "tools/common/tool_text.h"

namespace {

constexpr int kHours = 24;
constexpr double kFlatMb = 1.0;
constexpr double kRateTolerance = 0.01; /* and 2 reports */

/* Intervals of the four quarters [ms]: magnetic, orientation. */
const int kDelays[4][2] = {{10, 20}, {20, 60}, {60, 200}, {200, 200}};

/* Each quarter of an hour the compass is open for 90 s: held and turned,
   in the third quarter a magnet comes near and goes, and waving calibrates
   again; then it closes and the driver suspends. The first hour starts
   uncalibrated and waves first. */
std::string HourScenario(int hour) {
  std::string s = ToolFormat(
      "field 48 60\noffset 300 -200 150\nseed %d\nend 3600\n", hour + 1);
  for (int q = 0; q < 4; q++) {
    const int t0 = q * 900;
    s += ToolFormat("%d delays %d %d\n%d open\n", t0, kDelays[q][0],
                    kDelays[q][1], t0);
    if (hour == 0 && q == 0) s += ToolFormat("%d motion figure8 4\n", t0);
    s += ToolFormat("%d motion orient %d 0 0 2\n", t0 + 20, q * 90);
    s += ToolFormat("%d motion turn z 90 10\n", t0 + 25);
    if (q == 2) {
      s += ToolFormat("%d magnet 300 0 0\n%d magnet 0 0 0\n", t0 + 40, t0 + 45);
      s += ToolFormat("%d motion figure8 4\n", t0 + 46);
      s += ToolFormat("%d motion orient 0 0 0 2\n", t0 + 80);
    }
    s += ToolFormat("%d close\n%d suspend\n", t0 + 90, t0 + 300);
  }
  return s;
}

/* Bytes the program holds on the heap right now. Under AddressSanitizer
   the resident size also holds the allocator's quarantine of freed blocks
   (up to 256 MB), so flat memory is judged by the live heap. */
double LiveHeapMb() {
#if QXMD_SOAK_ASAN
  return (double)__sanitizer_get_current_allocated_bytes() / (1024.0 * 1024.0);
#else
  struct mallinfo2 mi = mallinfo2();
  return (double)mi.uordblks / (1024.0 * 1024.0);
#endif
}

double PeakMb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_maxrss / 1024.0; /* kilobytes on Linux */
}

/* The accuracy level saved for the first form, -1 if none. */
int SavedLevel(const SimResult& r) {
  const std::string key = "HSUC_HDST_FORM0 = ";
  size_t pos = r.m_settingsText.find(key);
  return pos == std::string::npos
             ? -1
             : atoi(r.m_settingsText.c_str() + pos + key.size());
}

bool Near(double got, double want) {
  return fabs(got - want) <= kRateTolerance * want + 2;
}

/* The checks' failures, each printed as it is found. */
struct Failures {
  int m_count = 0;
  void Add(int hour, const std::string& what) {
    printf("  FAIL hour %d: %s\n", hour + 1, what.c_str());
    m_count++;
  }
};

/* One hour's run, the settings file of the last hour kept; false with
 *error when it could not be made. */
bool RunHour(int hour, const char* dir, SimResult* r, std::string* error) {
  SimScenario sc;
  if (!SimParseScenario(HourScenario(hour),
                        ToolFormat("soak-hour-%d", hour + 1), &sc, error))
    return false;
  SimOptions opt;
  opt.m_settingsDir = dir;
  opt.m_freshSettings = hour == 0;
  return SimRun(sc, opt, r, error);
}

/* The rates of every period against the requested ones; the shares of the
   requested reports, summed over the periods, in *magShare, *oriShare. */
void CheckRates(int hour, const SimResult& r, Failures* fail, double* magShare,
                double* oriShare) {
  *magShare = *oriShare = 0;
  for (size_t k = 0; k < r.m_periods.size(); k++) {
    const SimPeriod& p = r.m_periods[k];
    if (!Near(p.m_magReports, p.m_requestedMag) ||
        !Near(p.m_oriReports, p.m_requestedOri))
      fail->Add(hour,
                ToolFormat("period %zu reports %d/%d, requested %.0f/%.0f",
                           k + 1, p.m_magReports, p.m_oriReports,
                           p.m_requestedMag, p.m_requestedOri));
    *magShare += p.m_magReports / std::max(1.0, p.m_requestedMag);
    *oriShare += p.m_oriReports / std::max(1.0, p.m_requestedOri);
  }
}

/* The lowest accuracy after the magnet came near in the third period (4
   if none). */
int LowestAfterMagnet(const SimResult& r) {
  int lowest = 4;
  if (r.m_periods.size() > 2)
    for (const auto& ch : r.m_levelChanges)
      if (ch.first > r.m_periods[2].m_openNs + 40 * VD_NS_PER_S &&
          ch.first < r.m_periods[2].m_closeNs)
        lowest = std::min(lowest, ch.second);
  return lowest;
}

/* Checks one hour against the level the last one saved (*savedLevel, which
   becomes this hour's) and prints its line. */
void CheckHour(int hour, const SimResult& r, int* savedLevel,
               double* liveAfterSecond, Failures* fail) {
  if (r.m_stalled) fail->Add(hour, "no progress: " + r.m_stallCalls);
  if (r.m_exitCode != QXMD_EXIT_OPEN_STATUS)
    fail->Add(hour, ToolFormat("daemon exit code %d", r.m_exitCode));
  if (r.m_periods.size() != 4)
    fail->Add(hour, ToolFormat("%zu open periods, not 4", r.m_periods.size()));
  double magShare, oriShare;
  CheckRates(hour, r, fail, &magShare, &oriShare);
  /* the magnet: a field change drops the accuracy to 0 */
  const int lowest = LowestAfterMagnet(r);
  if (lowest != 0)
    fail->Add(hour,
              ToolFormat("the magnet left the accuracy at %d, not 0", lowest));
  const int startLevel = r.m_periods.empty() ? -1 : r.m_periods[0].m_startLevel;
  if (hour > 0 && startLevel != *savedLevel)
    fail->Add(hour, ToolFormat("started at accuracy %d, the last hour saved %d",
                               startLevel, *savedLevel));
  if (!r.m_settingsExists) fail->Add(hour, "no settings file saved");
  const int saved = SavedLevel(r);
  if (saved != r.m_finalLevel)
    fail->Add(hour, ToolFormat("saved accuracy %d, the daemon had %d", saved,
                               r.m_finalLevel));
  if (hour > 0 && saved < 1)
    fail->Add(hour, ToolFormat("the calibration was lost (saved accuracy %d)",
                               saved));
  *savedLevel = saved;
  const double peak = PeakMb(), live = LiveHeapMb();
  if (hour == 1) *liveAfterSecond = live;
  const size_t n = std::max<size_t>(1, r.m_periods.size());
  printf(
      "  hour %2d: reports %.1f %% / %.1f %% of the requested, accuracy "
      "%d at the start, %d after the magnet, %d saved; offset error "
      "%.2f uT; heap %.2f MB, peak resident %.1f MB\n",
      hour + 1, 100 * magShare / n, 100 * oriShare / n, startLevel, lowest,
      saved, r.m_finalErrUt, live, peak);
  fflush(stdout);
}

const char kUsage[] =
    "usage: qxmd-soak [DIR]\n"
    "A day of simulated use: 24 daemon starts of an hour each, the settings\n"
    "file carried from hour to hour in DIR (created if missing; default\n"
    "build/soak), with checks of the report rates, the calibration across\n"
    "restarts, a magnet's field change and flat memory; a line per hour.\n"
    "  --help     this text\n"
    "  --version  the program's and the library's version\n"
    "Exit status: 0 every check passed, 1 a check failed (each is printed),\n"
    "2 a run could not be made or a bad argument.\n";

/* The settings folder from the command line into *dir; -1 to go on, or
   the exit status when the program is done (--help, --version) or an
   argument is bad. */
int ParseArguments(int argc, char** argv, const char** dir) {
  *dir = "build/soak";
  bool dirGiven = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      printf("%s\n", ToolVersionLine("qxmd-soak").c_str());
      return 0;
    }
    if (a.empty() || a[0] == '-' || dirGiven) {
      fprintf(stderr, "qxmd-soak: bad argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
    *dir = argv[i];
    dirGiven = true;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = nullptr;
  const int done = ParseArguments(argc, argv, &dir);
  if (done >= 0) return done;
  std::string error;
  if (!SimMakeFolder(dir, &error)) {
    fprintf(stderr, "qxmd-soak: %s\n", error.c_str());
    return 2;
  }
  Failures fail;
  double liveAfterSecond = 0;
  int savedLevel = -1;
  printf("qxmd-soak: %d hours, a daemon start each hour, settings in %s\n",
         kHours, dir);
  for (int hour = 0; hour < kHours; hour++) {
    SimResult r;
    if (!RunHour(hour, dir, &r, &error)) {
      fprintf(stderr, "qxmd-soak: %s\n", error.c_str());
      return 2;
    }
    CheckHour(hour, r, &savedLevel, &liveAfterSecond, &fail);
  }
  const double live = LiveHeapMb();
  if (live > liveAfterSecond + kFlatMb)
    fail.Add(kHours - 1, ToolFormat("memory grew: %.2f MB on the heap after "
                                    "the last hour, %.2f MB after the second",
                                    live, liveAfterSecond));
  if (fail.m_count == 0) {
    printf("qxmd-soak: passed\n");
  } else {
    printf("qxmd-soak: %d checks failed\n", fail.m_count);
  }
  return fail.m_count == 0 ? 0 : 1;
}
