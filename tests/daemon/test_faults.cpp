/*
 * The fault sweep: one representative open-to-close daemon run on simulated
 * time, then the same run once for every call of the OS seam that it makes
 * (an even sample of kMaxCalls of them should the run make more), with that
 * one call failing: with EIO and EINTR, and for the driver nodes' open and
 * requests also with ENODEV. A call is named by its kind (the seam
 * function, and for the ioctl its request) and its number among the calls
 * of that kind, which does not depend on how the threads interleave.
 *
 * Each run happens in a child process of its own (a failed join ends the
 * process, and a crash or a sanitizer report must not take the sweep with
 * it). Each must end on its path: the exit code and the first numbered
 * report that the table below gives for the failing call, the end message
 * last, no sanitizer report, no crash, and a settings file that is either
 * the one from before the run or a complete new one, with no temporary file
 * left beside it.
 *
 * The sweep runs twice: as the daemon starts by default, and with a
 * recording (QXMD_RECORD, an earlier recording at its name) and the field
 * monitor (QXMD_FIELD_MONITOR) on. A failing file call of the recorder
 * never changes the daemon's path; the earlier recording is still there
 * (at its name or moved aside) and the new one reads line by line.
 */
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/qxmd_main.h"
#include "daemon/qxmd_record_format.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "host/vdriver/vdriver.h"
#include "settings/qxmd_settings.h"
#include "state/qx7406prms.h"

namespace {

constexpr int64_t kMs = VD_NS_PER_MS;
constexpr int64_t kSecond = VD_NS_PER_S;

/* Calls that the sweep fails at most, evenly spread over the run's calls
   (the representative run makes about 300, so today every one fails in
   turn). */
constexpr size_t kMaxCalls = 3000;

/* ---- the representative run ---- */

/* Two open periods with the magnetic and orientation reports on; between
   them the accelerometer's idle stop falls due. The layout and the output
   bit come from the driver; a settings file is there at the start. */
void PrepareWorld() {
  VD_Reset();
  VD_SetDelays(-1, 20 * kMs, 40 * kMs);
  VD_SetField(1200, -300, -1600);
  VD_SetAcc(0, 0, -1000000);
  /* The closes fall between two passes of the loop, never at the same
     instant as one: which of the two threads ran first would then decide
     whether the pass still ran, and the calls would not be the same in
     every run. */
  VD_AtOpen(1 * kSecond);
  VD_AtClose(1 * kSecond + 305 * kMs + 500000);
  VD_AtOpen(8 * kSecond);
  VD_AtClose(8 * kSecond + 205 * kMs + 500000);
}

const char kSettingsText[] =
    "HSUC_HDST_FORM0 = 2\nHSUC_HO_FORM0.x = 10\nHSUC_HO_FORM0.y = -20\n"
    "HSUC_HO_FORM0.z = 30\nHFLUCV_HREF_FORM0.x = 300\n"
    "HFLUCV_HREF_FORM0.y = -75\nHFLUCV_HREF_FORM0.z = -400\n"
    "HSUC_HBASE_FORM0.x = 0\nHSUC_HBASE_FORM0.y = 0\nHSUC_HBASE_FORM0.z = 0\n"
    "HSUC_HDST_FORM1 = 0\nHSUC_HO_FORM1.x = 0\nHSUC_HO_FORM1.y = 0\n"
    "HSUC_HO_FORM1.z = 0\nHFLUCV_HREF_FORM1.x = 0\nHFLUCV_HREF_FORM1.y = 0\n"
    "HFLUCV_HREF_FORM1.z = 0\nHSUC_HBASE_FORM1.x = 0\nHSUC_HBASE_FORM1.y = 0\n"
    "HSUC_HBASE_FORM1.z = 0\n";

/* The failing call of a run: the n-th call (from 1) of one kind. */
struct Fault {
  VD_Call m_call;
  uint32_t m_request; /* ioctl only */
  int m_n;
  int m_errno;
};

/* What a run left. */
struct Outcome {
  bool m_exited = false;
  int m_status = -1;                /* exit status (0..255) or the signal */
  std::vector<std::string> m_texts; /* the log's texts, in order */
  std::string m_stderr;             /* everything else on standard error */
  std::string m_trace;              /* the baseline's calls (see Run) */
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/* The recording of an earlier run, at the recording's name before each
   run of the second sweep. */
const char kEarlierRecording[] = "#! qxmd-record 1\n#! layout 1\n";

/* Runs the daemon in a child process with the settings folder `dir` (the
   settings file written first) and the fault, if any; with `record`, also
   with a recording to dir/record.txt (the earlier recording there first,
   no older one) and the field monitor. Without a fault the child also
   writes its calls to dir/trace, one "call request thread" line each. */
Outcome RunDaemon(const std::string& dir, const Fault* fault, bool record) {
  const std::string settings = dir + "/qxmd_set.txt";
  const std::string recording = dir + "/record.txt";
  const std::string err = dir + "/stderr";
  const std::string trace = dir + "/trace";
  {
    std::ofstream out(settings, std::ios::binary | std::ios::trunc);
    out << kSettingsText;
  }
  unlink(recording.c_str());
  unlink((recording + ".1").c_str());
  if (record) {
    std::ofstream out(recording, std::ios::binary | std::ios::trunc);
    out << kEarlierRecording;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen(err.c_str(), "w", stderr) == nullptr ||
        setenv("QXMD_SETTINGS_DIR", dir.c_str(), 1) != 0 ||
        (record && (setenv("QXMD_RECORD", recording.c_str(), 1) != 0 ||
                    setenv("QXMD_FIELD_MONITOR", "1", 1) != 0))) {
      _exit(200);
    }
    PrepareWorld();
    if (fault != nullptr) {
      VD_FailNth(fault->m_call, fault->m_request, fault->m_n, fault->m_errno);
    } else {
      VD_ClearTrace();
    }
    char name[] = "qxmd";
    char* argv[] = {name, nullptr};
    const int code = QXMD_Main(1, argv);
    if (fault == nullptr) {
      FILE* fp = fopen(trace.c_str(), "w");
      if (fp == nullptr) _exit(201);
      for (const VD_TraceEntry& e : VD_Trace()) {
        fprintf(fp, "%d %u %d\n", (int)e.m_call, (unsigned)e.m_request,
                e.m_thread);
      }
      fclose(fp);
    }
    VD_Reset();
    exit(code & 0xFF); /* exit: the leak check of a sanitizer build runs */
  }
  Outcome o;
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return o;
  o.m_exited = WIFEXITED(status);
  o.m_status = o.m_exited ? WEXITSTATUS(status) : WTERMSIG(status);
  std::istringstream lines(ReadText(err));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t start = line.find("): ");
    if (line.size() > 2 && line[1] == '/' && start != std::string::npos) {
      o.m_texts.push_back(line.substr(start + 3));
    } else {
      o.m_stderr += line + "\n";
    }
  }
  if (fault == nullptr) o.m_trace = ReadText(trace);
  unlink(err.c_str());
  unlink(trace.c_str());
  return o;
}

/* ---- the calls of the baseline ---- */

/* Who made a call. */
enum Role { kMain, kMeasure, kTimer };

/* One call of the baseline. */
struct Call {
  VD_Call m_call;
  uint32_t m_request; /* ioctl only */
  int m_n;            /* its number among the calls of its kind, from 1 */
  Role m_role;
  bool m_firstInThread; /* the first call of its kind on its thread */
};

std::vector<Call> CallsOf(const std::string& trace) {
  std::vector<Call> calls;
  std::map<std::pair<int, unsigned>, int> perKind;
  std::map<std::pair<int, std::pair<int, unsigned>>, int> perThread;
  std::istringstream lines(trace);
  int call = 0, thread = 0;
  unsigned request = 0;
  while (lines >> call >> request >> thread) {
    const Role role = thread == VD_THREAD_MAIN    ? kMain
                      : thread == VD_THREAD_TIMER ? kTimer
                                                  : kMeasure;
    const int n = ++perKind[{call, request}];
    const bool first = ++perThread[{thread, {call, request}}] == 1;
    calls.push_back({(VD_Call)call, request, n, role, first});
  }
  return calls;
}

/* ---- the path of every failing call ---- */

constexpr int kAny = -1;

/* The scenario's end: after the last close the driver answers the waiting
   open-status request with "No such device" (exit code -4). */
const char kScenarioEnd[] =
    "QXD_GetOpenStatus:253 ioctl Error (No such device).";

struct PathRow {
  VD_Call m_call;
  uint32_t m_request;
  Role m_role;
  int m_first; /* 1: the first call of its kind on its thread, 0: a later
                  one, kAny */
  int m_code;  /* the exit code */
  /* The first numbered report of the run, "%s" the failure's system text;
     null: the call reports nothing, and the run's first report is the
     scenario's end (code -4) or there is none. */
  const char* m_report;
};

// clang-format off
const PathRow kPaths[] = {
    /* Start-up: the devices, the command line's fallbacks, the record, the
       fuse ROM. */
    {VD_CALL_OPEN, 0, kMain, 1, QXMD_EXIT_DEVICE,
     "QXD_InitDevice:58 open Error (%s)."},
    {VD_CALL_OPEN, 0, kMain, 0, QXMD_EXIT_DEVICE, nullptr}, /* accelerometer */
    {VD_CALL_TIMER_CREATE, 0, kMain, kAny, QXMD_EXIT_DEVICE, nullptr},
    {VD_CALL_IOCTL, MAG_IOC_GET_LAYOUT, kMain, kAny, QXMD_EXIT_OPTIONS,
     "QXD_GetLayout:324 ioctl Error (%s)."},
    {VD_CALL_IOCTL, MAG_IOC_GET_OUTBIT, kMain, kAny, QXMD_EXIT_OPTIONS,
     "QXD_GetOutbit:345 ioctl Error (%s)."},
    /* Without the driver's matrices the default ones stay. */
    {VD_CALL_IOCTL, MAG_IOC_GET_MATRICES, kMain, kAny, QXMD_EXIT_OPEN_STATUS,
     nullptr},
    {VD_CALL_IOCTL, MAG_IOC_SET_MODE, kMain, kAny, QXMD_EXIT_FUSEROM,
     "QXD_SetMode:285 ioctl Error (%s)."},
    {VD_CALL_IOCTL, MAG_IOC_READ_REGS, kMain, kAny, QXMD_EXIT_FUSEROM,
     "QXD_RxData:174 ioctl Error (%s)."},
    {VD_CALL_IOCTL, MAG_IOC_WRITE_REGS, kMain, kAny, QXMD_EXIT_FUSEROM,
     "QXD_TxData:124 ioctl Error (%s)."},
    /* The cycle. */
    {VD_CALL_IOCTL, MAG_IOC_GET_OPEN_STATUS, kMain, kAny,
     QXMD_EXIT_OPEN_STATUS, "QXD_GetOpenStatus:253 ioctl Error (%s)."},
    {VD_CALL_THREAD_CREATE, 0, kMain, kAny, QXMD_EXIT_THREAD, nullptr},
    {VD_CALL_IOCTL, MAG_IOC_GET_CLOSE_STATUS, kMain, kAny,
     QXMD_EXIT_CLOSE_STATUS, "QXD_GetCloseStatus:264 ioctl Error (%s)."},
    {VD_CALL_THREAD_JOIN, 0, kMain, kAny, QXMD_EXIT_THREAD,
     "main:86 pthread_join Error (%s)."},
    /* The end: closing goes on past a failure, which changes nothing. */
    {VD_CALL_TIMER_DELETE, 0, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_IOCTL, ACC_IOC_STOP, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_CLOSE, 0, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    /* The measurement thread: a failing step ends the period's measuring
       with its report, the cycle goes on. */
    {VD_CALL_IOCTL, MAG_IOC_RESET, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "QXD_ResetQX7406:203 ioctl Error (%s)."},
    {VD_CALL_IOCTL, MAG_IOC_SET_MODE, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "QXD_SetMode:285 ioctl Error (%s)."},
    {VD_CALL_IOCTL, MAG_IOC_GET_DATA, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "QXD_GetMagneticData:226 ioctl Error (%s)."},
    {VD_CALL_IOCTL, MAG_IOC_SET_YPR, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "QXD_SetYPR:244 ioctl Error (%s)."},
    {VD_CALL_IOCTL, MAG_IOC_GET_DELAY, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "QXD_GetDelay:305 ioctl Error (%s)."},
    {VD_CALL_IOCTL, ACC_IOC_START, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "MeasureSNGLoop:976 Error."},
    {VD_CALL_IOCTL, ACC_IOC_SET_CONFIG, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "MeasureSNGLoop:976 Error."},
    {VD_CALL_IOCTL, ACC_IOC_READ, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "MeasureSNGLoop:976 Error."},
    {VD_CALL_TIMER_SETTIME, 0, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS,
     "MeasureSNGLoop:976 Error."},
    {VD_CALL_CLOCK_GETTIME, 0, kMeasure, 1, QXMD_EXIT_OPEN_STATUS,
     "MeasureSNGLoop:843 Error."},
    {VD_CALL_CLOCK_GETTIME, 0, kMeasure, 0, QXMD_EXIT_OPEN_STATUS,
     "MeasureSNGLoop:856 Error."},
    /* An interrupted or failed sleep is not resumed: the pass comes early. */
    {VD_CALL_NANOSLEEP, 0, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    /* The idle stop on the timer's thread: a failed stop is not reported. */
    {VD_CALL_IOCTL, ACC_IOC_STOP, kTimer, kAny, QXMD_EXIT_OPEN_STATUS,
     nullptr},
    /* The recorder: at the start (looking at the name, moving the earlier
       recording aside, creating the file) a failure means no recording;
       on the measurement thread it stops the recording. Either is one
       line of its own, and measuring goes on. */
    {VD_CALL_FILE_OPEN, 0, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_FSTAT, 0, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_FILE_CLOSE, 0, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_STAT, 0, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_RENAME, 0, kMain, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_FSTAT, 0, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
    {VD_CALL_WRITE, 0, kMeasure, kAny, QXMD_EXIT_OPEN_STATUS, nullptr},
};
// clang-format on

const PathRow* PathOf(const Call& c) {
  for (const PathRow& p : kPaths) {
    if (p.m_call == c.m_call && p.m_request == c.m_request &&
        p.m_role == c.m_role &&
        (p.m_first == kAny || p.m_first == (c.m_firstInThread ? 1 : 0)))
      return &p;
  }
  return nullptr;
}

/* The first numbered report of a run ("Function:number ..."), or "". */
std::string FirstReport(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    const size_t colon = t.find(':');
    if (colon != std::string::npos && colon > 0 && colon + 1 < t.size() &&
        t[colon + 1] >= '0' && t[colon + 1] <= '9' && t.find(' ') > colon)
      return t;
  }
  return "";
}

std::string Expected(const PathRow& p, int err) {
  if (p.m_report == nullptr) {
    return p.m_code == QXMD_EXIT_OPEN_STATUS ? kScenarioEnd : "";
  }
  std::string text = p.m_report;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, strerror(err));
  return text;
}

std::string Describe(const Call& c, int err) {
  static const char* const kNames[] = {
      "open",          "close",        "ioctl",         "timer_create",
      "timer_settime", "timer_delete", "clock_gettime", "nanosleep",
      "thread_create", "thread_join",  "file open",     "file close",
      "fstat",         "stat",         "write",         "rename"};
  char text[128];
  snprintf(text, sizeof text, "%s 0x%08X call %d (%s thread) failing with %s",
           kNames[c.m_call], (unsigned)c.m_request, c.m_n,
           c.m_role == kMain    ? "main"
           : c.m_role == kTimer ? "timer"
                                : "measurement",
           strerror(err));
  return text;
}

/* A folder in memory where there is one: every run saves, and a save's two
   syncs cost milliseconds on a disk. */
std::string MakeFolder() {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string path = std::string(base) + "/qxmd_faults_XXXXXX";
  return mkdtemp(&path[0]) != nullptr ? path : "";
}

/* Names in the folder, sorted. */
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

/* The sweep's folder, removed with its files however the sweep ends. */
struct Folder {
  std::string m_path = MakeFolder();
  ~Folder() {
    for (const std::string& name : FilesIn(m_path))
      unlink((m_path + "/" + name).c_str());
    rmdir(m_path.c_str());
  }
};

/* The recording a run left: the earlier one at its name or moved aside,
   and a new one whose every line reads. */
void ExpectRecordings(const std::string& dir) {
  const std::string recording = dir + "/record.txt";
  const std::string now = ReadText(recording);
  const std::string older = ReadText(recording + ".1");
  if (now == kEarlierRecording) {
    EXPECT_EQ(access((recording + ".1").c_str(), F_OK), -1);
    return;
  }
  EXPECT_EQ(older, kEarlierRecording) << "the earlier recording is kept";
  if (now.empty()) return;
  EXPECT_EQ(now.rfind("#! qxmd-record 1\n", 0), 0u);
  EXPECT_EQ(now.back(), '\n') << "whole lines only";
  std::istringstream lines(now);
  std::string line;
  char error[256];
  while (std::getline(lines, line)) {
    QXMD_RecordHeader header;
    QXMD_RecordRow row;
    if (line.rfind("#!", 0) == 0) {
      EXPECT_NE(QXMD_RecordParseHeader(line.data(), line.size(), &header, error,
                                       sizeof error),
                QXMD_HEADER_ERROR)
          << line;
    } else {
      EXPECT_EQ(QXMD_RecordParseLine(line.data(), line.size(), &row, error,
                                     sizeof error),
                QXMD_LINE_ROW)
          << line;
    }
  }
}

void Sweep(bool record) {
  const Folder folder;
  const std::string& dir = folder.m_path;
  ASSERT_FALSE(dir.empty());
  const std::string settings = dir + "/qxmd_set.txt";
  std::vector<std::string> files = {"qxmd_set.txt"};
  if (record) files = {"qxmd_set.txt", "record.txt", "record.txt.1"};

  const Outcome baseline = RunDaemon(dir, nullptr, record);
  ASSERT_TRUE(baseline.m_exited);
  ASSERT_EQ(baseline.m_status, QXMD_EXIT_OPEN_STATUS & 0xFF)
      << baseline.m_stderr;
  ASSERT_EQ(FirstReport(baseline.m_texts), kScenarioEnd);
  if (record) ExpectRecordings(dir);
  /* Each call must be the same call in every run. */
  ASSERT_EQ(RunDaemon(dir, nullptr, record).m_trace, baseline.m_trace);
  const std::vector<Call> calls = CallsOf(baseline.m_trace);
  ASSERT_GT(calls.size(), 200u);

  size_t runs = 0;
  std::map<std::string, size_t> paths; /* expected report -> runs */
  const size_t step = (calls.size() + kMaxCalls - 1) / kMaxCalls;
  for (size_t i = 0; i < calls.size(); i += step) {
    const Call& c = calls[i];
    const PathRow* path = PathOf(c);
    std::vector<int> errnos = {EIO, EINTR};
    if (c.m_call == VD_CALL_OPEN || c.m_call == VD_CALL_IOCTL)
      errnos.push_back(ENODEV);
    for (int err : errnos) {
      SCOPED_TRACE(Describe(c, err));
      ASSERT_NE(path, nullptr) << "no path for this call";
      const Fault fault = {c.m_call, c.m_request, c.m_n, err};
      const Outcome o = RunDaemon(dir, &fault, record);
      ++runs;
      ++paths[std::to_string(path->m_code) + " " +
              (path->m_report ? path->m_report : "-")];
      ASSERT_TRUE(o.m_exited) << "signal " << o.m_status << "\n" << o.m_stderr;
      EXPECT_EQ(o.m_status, path->m_code & 0xFF);
      EXPECT_EQ(FirstReport(o.m_texts), Expected(*path, err));
      EXPECT_EQ(o.m_stderr, "") << "not from the log";
      ASSERT_FALSE(o.m_texts.empty());
      EXPECT_EQ(o.m_texts.back(), "QX7406/B for Android end (" +
                                      std::to_string(path->m_code) + ").");
      /* The settings file: as it was, or a complete new one. */
      std::vector<std::string> left = FilesIn(dir);
      EXPECT_TRUE(
          std::includes(files.begin(), files.end(), left.begin(), left.end()) &&
          left.front() == "qxmd_set.txt")
          << "no other file";
      const std::string text = ReadText(settings);
      if (text != kSettingsText) {
        QX7406PRMS prms;
        EXPECT_EQ(LoadParametersFile(&prms, settings.c_str()), 1) << text;
      }
      if (record) ExpectRecordings(dir);
      if (::testing::Test::HasFailure()) return;
    }
  }
  ::testing::Test::RecordProperty("calls", std::to_string(calls.size()));
  ::testing::Test::RecordProperty("runs", std::to_string(runs));
  ::testing::Test::RecordProperty("paths", std::to_string(paths.size()));
  printf("%zu calls, %zu runs, %zu paths\n", calls.size(), runs, paths.size());
  for (const auto& kv : paths)
    printf("  %5zu  %s\n", kv.second, kv.first.c_str());
}

TEST(FaultSweep, EveryFailingCallEndsOnItsPath) { Sweep(false); }

TEST(FaultSweep, WithARecordingAndTheFieldMonitor) { Sweep(true); }

}  // namespace
