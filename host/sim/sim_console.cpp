/*
 * Console mode on the simulated chip: stdin from a pipe of key lines,
 * standard error onto standard output, a timeline poll that ends each
 * measurement, the daemon's log at the end.
 */
#include "host/sim/sim_console.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_main.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/sim/sim_files.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_world.h"
#include "host/vdriver/vdriver.h"
#include "settings/qxmd_settings.h"
#include "tools/common/tool_text.h"

namespace {

constexpr int64_t kPollNs = 100 * VD_NS_PER_MS;
constexpr useconds_t kWatchUs = 10000; /* real time between looks */
constexpr size_t kBlockBytes = 8;      /* ST1, HXL..HZH, ST2 */
/* The field of a sound chip's self-test coil [16-bit counts]: small on X
   and Y, about -1600 on Z, inside the test's limits for any fuse-ROM
   value near 128. */
constexpr int32_t kSelfTestField[3] = {24, -40, -1600};

struct ConsoleContext {
  SimWorld m_world;
  int64_t m_measureFromNs = -1; /* start of the running measurement */
  int m_blocks = 0;             /* blocks read in it */
  int16_t m_last[3] = {0, 0, 0};
};

int16_t Axis(const std::vector<uint8_t>& block, int axis) {
  return (int16_t)(uint16_t)(block[1 + 2 * axis] |
                             (uint16_t)(block[2 + 2 * axis] << 8));
}

/* Watches the trace for the measurement loop (its first call asks for the
   delays) and ends a measurement that has run SIM_CONSOLE_MEASURE_NS. */
void Poll(int64_t timeNs, void* ctx) {
  ConsoleContext* c = static_cast<ConsoleContext*>(ctx);
  VD_AtCall(timeNs + kPollNs, Poll, c);
  for (const VD_TraceEntry& e : VD_Trace()) {
    if (e.m_call != VD_CALL_IOCTL) continue;
    if (e.m_request == MAG_IOC_GET_DELAY && c->m_measureFromNs < 0) {
      c->m_measureFromNs = e.m_timeNs;
      c->m_blocks = 0;
    }
    if (e.m_request == MAG_IOC_GET_DATA && c->m_measureFromNs >= 0 &&
        e.m_result >= 0 && e.m_out.size() >= kBlockBytes) {
      c->m_blocks++;
      for (int i = 0; i < 3; i++) c->m_last[i] = Axis(e.m_out, i);
    }
  }
  VD_ClearTrace();
  if (c->m_measureFromNs < 0 ||
      timeNs - c->m_measureFromNs < SIM_CONSOLE_MEASURE_NS)
    return;
  fflush(stderr);
  printf(
      "qxmd-sim: %.3f s: measured for %.1f s, %d blocks read (last: X %d, "
      "Y %d, Z %d counts); ending the measurement\n",
      (double)timeNs / 1e9, (double)(timeNs - c->m_measureFromNs) / 1e9,
      c->m_blocks, c->m_last[0], c->m_last[1], c->m_last[2]);
  fflush(stdout);
  c->m_measureFromNs = -1;
  g_stopMeasure.store(1);
}

/* No progress: when simulated time stands still while the console keeps
   calling (every sleep failing, say), no timeline poll comes, so a thread
   outside the simulation ends the measurement. Once stalled, the simulated
   world stays ended, and a later measurement is ended as soon as it starts. */
void Watch(const std::atomic<bool>* done) {
  bool told = false;
  while (!done->load()) {
    if (VD_Stalled() && g_stopMeasure.load() == 0) {
      g_stopMeasure.store(1);
      if (!told) {
        fflush(stderr);
        printf(
            "qxmd-sim: no progress: simulated time stood still at %.3f s "
            "while the console kept calling; ending the measurement\n",
            (double)VD_NowNs() / 1e9);
        fflush(stdout);
      }
      told = true;
    }
    usleep(kWatchUs);
  }
}

/* A descriptor moved onto another for the lifetime of the object. */
class FdScope {
 public:
  FdScope(int from, int onto) : m_onto(onto), m_saved(dup(onto)) {
    if (m_saved >= 0) dup2(from, onto);
  }
  ~FdScope() {
    if (m_saved < 0) return;
    dup2(m_saved, m_onto);
    close(m_saved);
  }
  bool Ok() const { return m_saved >= 0; }
  FdScope(const FdScope&) = delete;
  FdScope& operator=(const FdScope&) = delete;

 private:
  int m_onto, m_saved;
};

/* Standard output, and with it the console's standard error, through a
   pipe for the lifetime of the object: a thread copies every byte on to the
   real standard output as it comes and counts the result of each line
   "Shipment test: R ..." the console prints (R: 1 PASS, -1 FAIL, 0
   STOPPED). Without the pipe, output goes straight on and nothing is
   counted. */
class ShipmentWatch {
 public:
  ShipmentWatch() {
    int fds[2];
    fflush(stdout);
    if (pipe(fds) != 0) return;
    m_saved = dup(STDOUT_FILENO);
    if (m_saved < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
      if (m_saved >= 0) close(m_saved);
      m_saved = -1;
      close(fds[0]);
      close(fds[1]);
      return;
    }
    close(fds[1]);
    m_read = fds[0];
    m_thread = std::thread(&ShipmentWatch::Copy, this);
  }
  /* Standard output back (the console's standard error must be back on
     its own first), the copy to its end; the counts. */
  SimShipmentResults Finish() {
    if (m_saved >= 0) {
      fflush(stdout);
      dup2(m_saved, STDOUT_FILENO); /* the pipe's last writer goes */
      m_thread.join();              /* the copy has met the end */
      close(m_read);
      close(m_saved);
      m_saved = -1;
    }
    return m_results;
  }
  ~ShipmentWatch() { Finish(); }
  ShipmentWatch(const ShipmentWatch&) = delete;
  ShipmentWatch& operator=(const ShipmentWatch&) = delete;

 private:
  void Copy() {
    static const char kResult[] = "Shipment test: ";
    char buf[512];
    std::string line;
    ssize_t n;
    while ((n = read(m_read, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = write(m_saved, buf + done, (size_t)(n - done));
        if (w <= 0 && errno != EINTR) break;
        if (w > 0) done += w;
      }
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != '\n') {
          if (line.size() < sizeof buf) line += buf[i];
          continue;
        }
        if (line.compare(0, sizeof kResult - 1, kResult) == 0) {
          const long r = strtol(line.c_str() + sizeof kResult - 1, nullptr, 10);
          (r == 1    ? m_results.m_passed
           : r == -1 ? m_results.m_failed
                     : m_results.m_stopped)++;
        }
        line.clear();
      }
    }
  }

  int m_saved = -1, m_read = -1;
  std::thread m_thread;
  SimShipmentResults m_results;
};

const char* PrioName(int prio) {
  return prio >= QXMD_PRIO_ERROR ? "error" : "info";
}

/* A pipe that holds one line per key, its write end closed; false with
 *error. */
bool KeyPipe(const std::string& keys, int* readFd, std::string* error) {
  std::string input;
  for (char key : keys) input += std::string(1, key) + "\n";
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("cannot make the key pipe (") + strerror(errno) + ")";
    return false;
  }
  /* at most 2000 bytes: within the pipe's capacity */
  const bool written =
      write(fds[1], input.data(), input.size()) == (ssize_t)input.size();
  close(fds[1]);
  if (!written) {
    close(fds[0]);
    *error = "cannot write the key presses";
    return false;
  }
  *readFd = fds[0];
  return true;
}

/* QXMD_Main as "qxmd -s" with keysFd as its standard input and standard
   error onto standard output, while a watcher ends measurements of a
   stalled world; the daemon's log in *log. False (with *failure, an errno)
   when the descriptors could not be moved. */
bool RunConsole(int keysFd, int* exitCode, std::vector<LogEntry>* log,
                SimShipmentResults* shipments, int* failure) {
  FdScope in(keysFd, STDIN_FILENO);
  ShipmentWatch results;
  bool redirected;
  {
    fflush(stderr);
    FdScope err(STDOUT_FILENO, STDERR_FILENO);
    redirected = in.Ok() && err.Ok();
    *failure = errno;
    clearerr(stdin);
    LogCapture capture(true);
    if (redirected) {
      std::atomic<bool> done{false};
      std::thread watcher(Watch, &done);
      char program[] = "qxmd", console[] = "-s";
      char* argv[] = {program, console, nullptr};
      *exitCode = QXMD_Main(2, argv);
      done.store(true);
      watcher.join();
    }
    fflush(stdout);
    fflush(stderr);
    *log = capture.Take();
  }
  *shipments = results.Finish();
  return redirected;
}

void PrintLog(const std::vector<LogEntry>& log) {
  for (const LogEntry& e : log) {
    if (e.m_prio < QXMD_PRIO_INFO) continue;
    std::string text = e.m_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    printf("  %-5s %s\n", PrioName(e.m_prio), text.c_str());
  }
}

}  // namespace

bool SimConsole(const SimScenario& scenario, const std::string& keys,
                const SimOptions& options, int* exitCode,
                SimShipmentResults* shipments, std::string* error) {
  if (keys.size() > SIM_CONSOLE_MAX_KEYS) {
    *error = ToolFormat("at most %zu key presses, not %zu",
                        SIM_CONSOLE_MAX_KEYS, keys.size());
    return false;
  }
  if (!SimMakeFolder(options.m_settingsDir, error)) return false;
  setenv("QXMD_SETTINGS_DIR", options.m_settingsDir.c_str(), 1);
  if (options.m_freshSettings) unlink(SettingsPath());
  int keysFd = -1;
  if (!KeyPipe(keys, &keysFd, error)) return false;
  printf(
      "qxmd-sim: qxmd -s on the simulated chip of %s (%s), keys \"%s\"\n"
      "  menu: 1 measure (ended by the simulator after %.0f s), t shipment "
      "test, q quit\n",
      scenario.m_name.c_str(), scenario.m_file.c_str(), keys.c_str(),
      (double)SIM_CONSOLE_MEASURE_NS / 1e9);
  fflush(stdout);

  ConsoleContext c;
  SimWorldInit(&c.m_world, scenario);
  SimSetUpDrivers(&c.m_world, 0); /* delays, faults at 0 s: at once */
  VD_SetSelfTestField(kSelfTestField[0], kSelfTestField[1], kSelfTestField[2]);
  VD_SetStallLimit(SIM_STALL_CALLS);
  VD_AtCall(kPollNs, Poll, &c);
  std::vector<LogEntry> log;
  int redirectErrno = 0;
  const bool redirected =
      RunConsole(keysFd, exitCode, &log, shipments, &redirectErrno);
  close(keysFd);
  clearerr(stdin);
  VD_Reset();
  if (!redirected) {
    *error = std::string("cannot give the console its standard input (") +
             strerror(redirectErrno) + ")";
    return false;
  }
  printf("qxmd-sim: the console ended with %d; the daemon's log:\n", *exitCode);
  PrintLog(log);
  return true;
}
