// The recording of the raw stream (QXMD_RECORD) and its replay: the daemon
// records two open periods of a tumbling device with an interval change and
// a form change, and qxmd-replay reproduces every magnetic result and the
// saved calibration; a recording leaves the request trace as it is, and a
// failing file stops the recording once while measuring goes on; the size
// cap moves the older part aside. The name is treated as hostile: links,
// FIFOs, devices, other users' files and the settings file with its own
// files are left alone, a restart keeps the earlier recording, and a file
// cut from outside never gets a gap of NUL bytes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/qxmd_form.h"
#include "daemon/qxmd_record.h"
#include "daemon/qxmd_record_format.h"
#include "daemon/qxmd_version.h"
#include "tests/daemon/test_loop_trace.h"
#include "tests/daemon/test_main_fixture.h"
#include "tests/fixtures/text_file.h"
#include "tools/qxmd_replay_core.h"

namespace {

using looptest::MS;
using looptest::S;

// The two open periods. The closes fall between the loop's passes, so that
// the last pass of each run does not race the stop request.
constexpr int64_t kClose1 = 6 * S + 1300 * 1000;  // [ns]
constexpr int64_t kOpen2 = 7 * S;
constexpr int64_t kClose2 = 12 * S + 1700 * 1000;
constexpr int64_t kEnd = 13 * S;

// A device tumbling in a 50 µT field with a hard-iron offset on the chip,
// in 16-bit counts of 0.15 µT.
void TumblingField(int64_t t, int32_t field[3], void*) {
  const double s = (double)t / 1e9;
  const double a = 2.0 * M_PI * s / 2.7;
  const double b = 1.3 * sin(2.0 * M_PI * s / 4.1);
  const double strength = 333.0;
  field[0] = (int32_t)lround(60.0 + strength * cos(a) * cos(b));
  field[1] = (int32_t)lround(-40.0 + strength * sin(a) * cos(b));
  field[2] = (int32_t)lround(25.0 + strength * sin(b));
}

// Gravity, swaying a little [micro-g].
void SwayingAcc(int64_t t, int32_t acc[3], void*) {
  const double s = (double)t / 1e9;
  acc[0] = (int32_t)lround(1e5 * sin(s));
  acc[1] = (int32_t)lround(1e5 * cos(1.3 * s));
  acc[2] = -990000;
}

// Form 1 (the device opened) from 4 s to 5 s.
int16_t FormAt(void) {
  const int64_t t = VD_NowNs();
  return (t >= 4 * S && t < 5 * S) ? 1 : 0;
}
const QXMD_Hooks kFormHooks = {nullptr, nullptr, FormAt};

void UnlinkCallback(int64_t, void* path) {
  unlink(static_cast<const std::string*>(path)->c_str());
}

using qxmd_main_test::kSettingsName;
using qxmd_test::ReadFile;
using qxmd_test::SplitLines;

std::vector<long> Numbers(const std::string& line) {
  std::vector<long> v;
  const char* p = line.c_str();
  while (*p != '\0') {
    char* end = nullptr;
    const long x = strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    v.push_back(x);
    p = end;
  }
  return v;
}

struct Replayed {
  int status;
  std::string out, err;
};

Replayed Replay(const std::string& input, std::vector<std::string> options) {
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  fwrite(input.data(), 1, input.size(), in);
  rewind(in);
  options.insert(options.begin(), "qxmd-replay");
  std::vector<char*> argv;
  for (std::string& s : options) argv.push_back(&s[0]);
  argv.push_back(nullptr);
  Replayed r;
  {
    LogCapture quiet;
    r.status = ReplayMain((int)options.size(), argv.data(), in, out, err);
  }
  auto all = [](FILE* fp) {
    std::string s;
    rewind(fp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) s.append(buf, n);
    fclose(fp);
    return s;
  };
  fclose(in);
  r.out = all(out);
  r.err = all(err);
  return r;
}

bool IsFileCall(VD_Call call) {
  return call == VD_CALL_FILE_OPEN || call == VD_CALL_FILE_CLOSE ||
         call == VD_CALL_FSTAT || call == VD_CALL_STAT ||
         call == VD_CALL_WRITE || call == VD_CALL_RENAME;
}

// What a folder holds, name by name: the type and mode, the owner, and the
// content of a regular file or the target of a link; names equal to `skip`
// are left out.
std::map<std::string, std::string> Snapshot(const std::string& dir,
                                            const std::string& skip) {
  std::map<std::string, std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == skip) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string what =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
    if (S_ISLNK(st.st_mode)) {
      char target[256];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      what += std::string(target, n > 0 ? (size_t)n : 0u);
    } else if (S_ISREG(st.st_mode)) {
      what += qxmd_test::ReadFile(path);
    }
    out[name] = what;
  }
  closedir(d);
  return out;
}

bool WriteText(const std::string& path, const std::string& text) {
  FILE* fp = fopen(path.c_str(), "w");
  if (fp == nullptr) return false;
  fputs(text.c_str(), fp);
  return fclose(fp) == 0 && chmod(path.c_str(), 0644) == 0;
}

// The requests of a run in a comparable form.
struct Request {
  int call;
  uint32_t request;
  int64_t time;
  std::vector<uint8_t> in, out;
  bool operator==(const Request& o) const {
    return call == o.call && request == o.request && time == o.time &&
           in == o.in && out == o.out;
  }
};

class RecordTest : public qxmd_main_test::MainTest {
 protected:
  void SetUp() override {
    MainTest::SetUp();
    m_record = m_dir + "/record.txt";
  }
  void TearDown() override {
    unsetenv(QXMD_RECORD_VARIABLE);
    g_hooks = nullptr;
    for (const auto& entry : Snapshot(m_dir, "")) {
      const std::string name = m_dir + "/" + entry.first;
      if (unlink(name.c_str()) != 0) rmdir(name.c_str());
    }
    MainTest::TearDown();
  }

  // A fresh world with two open periods, an interval change (decimation
  // 10 to 2) at 3 s and form 1 from 4 s to 5 s; the daemon runs with
  // QXMD_RECORD = path (none when empty) and a fresh settings folder.
  int RunDaemon(const std::string& path, int64_t removeAtNs = -1) {
    VD_Reset();
    if (m_settings.empty()) {
      remove(SettingsFile().c_str());
    } else {
      WriteSettings(m_settings);  // in place: a hard link to it stays one
    }
    if (m_writeErrno != 0) VD_FailFrom(VD_CALL_WRITE, 0, 1, m_writeErrno);
    if (m_callback != nullptr) VD_AtCall(m_callbackAtNs, m_callback, this);
    VD_SetLayout(1);
    VD_SetOutbit(1);
    VD_SetFuseRom(128, 140, 120);
    VD_SetFieldSource(TumblingField, nullptr);
    VD_SetAccSource(SwayingAcc, nullptr);
    VD_SetDelays(0, 10 * MS, 20 * MS);
    VD_AtOpen(0);
    VD_AtDelays(3 * S, 0, 60 * MS, 200 * MS);
    VD_AtClose(kClose1);
    VD_AtOpen(kOpen2);
    VD_AtClose(kClose2);
    VD_SetTimeLimit(kEnd);
    if (removeAtNs >= 0) VD_AtCall(removeAtNs, UnlinkCallback, &m_record);
    g_hooks = &kFormHooks;
    if (path.empty()) {
      unsetenv(QXMD_RECORD_VARIABLE);
    } else {
      setenv(QXMD_RECORD_VARIABLE, path.c_str(), 1);
    }
    return Run({});
  }

  // The requests of each thread, in order (the order across threads is up
  // to the machine's scheduler), without the recorder's file calls.
  static std::map<int, std::vector<Request>> Requests() {
    std::map<int, std::vector<Request>> out;
    for (const VD_TraceEntry& e : VD_Trace()) {
      if (IsFileCall(e.m_call)) continue;
      out[e.m_thread].push_back(
          {(int)e.m_call, e.m_request, e.m_timeNs, e.m_in, e.m_out});
    }
    return out;
  }

  // Where two runs' requests part, for the failure message.
  static std::string Difference(const std::map<int, std::vector<Request>>& a,
                                const std::map<int, std::vector<Request>>& b) {
    std::ostringstream out;
    for (const auto& [thread, list] : a) {
      const auto it = b.find(thread);
      if (it == b.end()) {
        out << "thread " << thread << " missing; ";
        continue;
      }
      const std::vector<Request>& other = it->second;
      for (size_t i = 0; i < std::max(list.size(), other.size()); ++i) {
        if (i >= list.size() || i >= other.size() || !(list[i] == other[i])) {
          out << "thread " << thread << " request " << i << " of "
              << list.size() << "/" << other.size();
          if (i < list.size())
            out << " (" << list[i].call << " " << list[i].request << " at "
                << list[i].time << ")";
          if (i < other.size())
            out << " vs (" << other[i].call << " " << other[i].request << " at "
                << other[i].time << ")";
          out << "; ";
          break;
        }
      }
    }
    return out.str();
  }

  std::vector<std::string> ErrorTexts() const {
    return m_log.Texts(QXMD_PRIO_ERROR);
  }

  std::string m_record;
  std::string m_settings;            // written before each run when not empty
  int m_writeErrno = 0;              // every file write fails with it
  VD_Callback m_callback = nullptr;  // called with the fixture, at
  int64_t m_callbackAtNs = 0;        // this sim time [ns]
};

TEST_F(RecordTest, ReplayReproducesEveryMagneticResultAndTheSavedCalibration) {
  RunDaemon(m_record);
  const std::vector<VD_TraceEntry> data =
      looptest::Requests(VD_Trace(), MAG_IOC_GET_DATA);
  const std::vector<VD_YprEntry> reports = VD_Ypr();
  const std::string recording = ReadFile(m_record);
  const std::string daemonSaved = ReadFile(SettingsFile());
  ASSERT_FALSE(daemonSaved.empty());

  // The header, both runs, the interval change and the form change.
  EXPECT_EQ(recording.rfind("#! qxmd-record 1\n#! version qxmd ", 0), 0u);
  EXPECT_NE(recording.find("\n#! asa 128 140 120\n#! layout 1\n#! outbit 1\n"
                           "#! matrices 1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1 "
                           "1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1\n"),
            std::string::npos);
  EXPECT_NE(recording.find("\n#! delays 10000000 20000000\n#! decimation 10\n"),
            std::string::npos);
  EXPECT_NE(recording.find("\n#! delays 60000000 200000000\n#! decimation 2\n"),
            std::string::npos);
  std::vector<std::string> lines = SplitLines(recording);
  std::vector<size_t> calibrationLines;
  size_t rows = 0, form1Rows = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("#! calibration ", 0) == 0)
      calibrationLines.push_back(i);
    if (lines[i][0] == '#') continue;
    const std::vector<long> v = Numbers(lines[i]);
    ASSERT_EQ(v.size(), 13u) << lines[i];
    ++rows;
    if (v[11] == 1) ++form1Rows;
  }
  ASSERT_EQ(calibrationLines.size(), 2u);
  EXPECT_EQ(rows, data.size()) << "one row per block read";
  EXPECT_GT(form1Rows, 10u);

  // Replay with no options: the daemon's saved calibration, to the byte.
  const std::string saved = m_dir + "/replayed.txt";
  const Replayed all = Replay(recording, {"--save", saved});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(ReadFile(saved), daemonSaved);

  // Every report the daemon made carries the vector and the accuracy of
  // the block read last: the replay's row of that block equals it.
  const std::vector<std::string> out = SplitLines(all.out);
  ASSERT_EQ(out.size(), rows + 1);
  int compared = 0, maxLevel = 0;
  for (const VD_YprEntry& report : reports) {
    size_t k = 0;  // blocks read up to the report
    while (k < data.size() && data[k].m_timeNs <= report.m_timeNs) ++k;
    if (k == 0) continue;
    const int64_t runStart = report.m_timeNs >= kOpen2 ? kOpen2 : 0;
    if (data[k - 1].m_timeNs < runStart) continue;  // none yet in this run
    const std::vector<long> row = Numbers(out[k]);
    ASSERT_EQ(row[0], (long)k);
    EXPECT_EQ(row[2], report.m_values[5]) << "hx, row " << k;
    EXPECT_EQ(row[3], report.m_values[6]) << "hy, row " << k;
    EXPECT_EQ(row[4], report.m_values[7]) << "hz, row " << k;
    EXPECT_EQ(row[5], report.m_values[8]) << "accuracy, row " << k;
    maxLevel = std::max(maxLevel, (int)row[5]);
    ++compared;
  }
  EXPECT_GT(compared, 300);
  EXPECT_GE(maxLevel, 2) << "the stream must calibrate to be a test";

  // The first period alone: what the daemon saved at its close is what it
  // loaded at the second open, the second calibration line.
  std::string first;
  for (size_t i = 0; i < calibrationLines[1]; ++i) first += lines[i] + "\n";
  const Replayed one = Replay(first, {"--save", saved});
  ASSERT_EQ(one.status, 0) << one.err;
  std::vector<long> savedValues;
  for (const std::string& line : SplitLines(ReadFile(saved))) {
    savedValues.push_back(Numbers(line.substr(line.find('='))).back());
  }
  std::vector<long> loaded = Numbers(lines[calibrationLines[1]]);
  EXPECT_EQ(savedValues, loaded);
  EXPECT_NE(loaded, std::vector<long>(20, 0)) << "the first period learned";

  // The time field: microseconds from the first block.
  EXPECT_EQ(lines[calibrationLines[0] + 2],
            "#! origin " + std::to_string(data.front().m_timeNs));
  EXPECT_EQ(Numbers(lines[calibrationLines[0] + 5]).back(), 0)
      << lines[calibrationLines[0] + 5];
  const std::vector<long> last = Numbers(lines.back());
  EXPECT_EQ(last[12], (data.back().m_timeNs - data.front().m_timeNs) / 1000);
}

TEST_F(RecordTest, RecordingLeavesEveryRequestAsItIs) {
  const int plainCode = RunDaemon("");
  const auto plain = Requests();
  ASSERT_EQ(plain.size(), 3u) << "the main thread and two measurement runs";
  EXPECT_EQ(RunDaemon(m_record), plainCode);
  const auto recorded = Requests();
  EXPECT_TRUE(recorded == plain) << Difference(plain, recorded);
  struct stat st;
  ASSERT_EQ(stat(m_record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the recording is owner-only";
}

// A recording that cannot go on is reported once; the requests - measuring
// and reporting - stay those of a run without one.
struct Failure {
  const char* name;
  const char* path;     // "" : the fixture's file
  bool removeAt2s;      // the file is removed during the run
  int writeErrno;       // every write fails with it (0: none)
  const char* message;  // "<path>" stands for the file's name
};

class RecordFailureTest : public RecordTest,
                          public ::testing::WithParamInterface<Failure> {};

TEST_P(RecordFailureTest, IsReportedOnceAndMeasuringGoesOn) {
  const Failure& c = GetParam();
  RunDaemon("");
  const auto plain = Requests();
  const std::vector<std::string> plainErrors = ErrorTexts();

  const std::string path = c.path[0] != '\0' ? std::string(c.path) : m_record;
  m_log.Clear();
  m_writeErrno = c.writeErrno;
  RunDaemon(path, c.removeAt2s ? 2 * S : -1);

  const auto recorded = Requests();
  EXPECT_TRUE(recorded == plain) << Difference(plain, recorded);
  std::string expected = c.message;
  const size_t at = expected.find("<path>");
  if (at != std::string::npos) expected.replace(at, 6, path);
  std::vector<std::string> others = ErrorTexts();
  const auto it = std::find(others.begin(), others.end(), expected);
  ASSERT_NE(it, others.end()) << expected;
  others.erase(it);
  EXPECT_EQ(others, plainErrors) << "one message, nothing else";
}

INSTANTIATE_TEST_SUITE_P(
    Files, RecordFailureTest,
    ::testing::Values(
        Failure{"CannotBeCreated", "/nonexistent-folder/record.txt", false, 0,
                "QXMD_RECORD: cannot create <path> (No such file or "
                "directory); no recording."},
        Failure{"DiskFull", "", false, ENOSPC,
                "Recording to <path> stopped: cannot write it (No space left "
                "on device)."},
        Failure{"RemovedWhileRecording", "", true, 0,
                "Recording to <path> stopped: the file was removed (No such "
                "file or directory)."}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows' times [us] of a recording.
std::vector<long> RowTimes(const std::string& text) {
  std::vector<long> times;
  for (const std::string& line : SplitLines(text)) {
    if (!line.empty() && line[0] != '#') times.push_back(Numbers(line).back());
  }
  return times;
}

// A name the recorder must leave alone: one line says why, the daemon
// measures, loads and saves its calibration as without a recording, and
// nothing in the folder is touched or made (no "<file>.1" either).
struct Refusal {
  const char* name;
  // Makes the thing at the name in the settings folder dir; returns the
  // name to record to ("" : the case cannot be made here).
  std::string (*prepare)(const std::string& dir);
  const char* message;  // "<path>" stands for the name
};

std::string LinkToAFile(const std::string& dir) {
  if (!WriteText(dir + "/target.txt", "kept\n")) return "";
  return symlink("target.txt", (dir + "/record.txt").c_str()) == 0
             ? dir + "/record.txt"
             : "";
}
std::string LinkToNothing(const std::string& dir) {
  return symlink("made.txt", (dir + "/record.txt").c_str()) == 0
             ? dir + "/record.txt"
             : "";
}
// Tests run as root here: uid 1 is another user.
std::string AnotherUsersFile(const std::string& dir) {
  const std::string path = dir + "/record.txt";
  if (!WriteText(path, "theirs\n") || chown(path.c_str(), 1, 1) != 0 ||
      geteuid() == 1)
    return "";
  return path;
}
std::string Device(const std::string&) { return "/dev/null"; }
std::string TheSettingsFile(const std::string& dir) {
  return dir + "/" + kSettingsName;
}
std::string TheSettingsFileSpelledOtherwise(const std::string& dir) {
  return dir + "//./" + kSettingsName;
}
std::string AHardLinkToTheSettingsFile(const std::string& dir) {
  const std::string path = dir + "/record.txt";
  return link((dir + "/" + kSettingsName).c_str(), path.c_str()) == 0 ? path
                                                                      : "";
}
std::string TheMonitorCompanion(const std::string& dir) {
  return dir + "/" + kSettingsName + ".monitor";
}
std::string ASavesTemporaryFile(const std::string& dir) {
  return dir + "/" + kSettingsName + ".tmp-a1B2c3";
}

class RecordRefusalTest : public RecordTest,
                          public ::testing::WithParamInterface<Refusal> {};

TEST_P(RecordRefusalTest, LeavesTheNameAloneAndTheCalibrationLoads) {
  const Refusal& c = GetParam();
  m_settings = qxmd_main_test::SettingsText(3, 1, 40, -25);
  RunDaemon("");
  const auto plain = Requests();
  const std::vector<std::string> plainErrors = ErrorTexts();
  const std::string plainSaved = ReadFile(SettingsFile());

  const std::string path = c.prepare(m_dir);
  if (path.empty()) GTEST_SKIP() << "cannot make the case here";
  const auto before = Snapshot(m_dir, kSettingsName);
  m_log.Clear();
  RunDaemon(path);

  EXPECT_TRUE(Requests() == plain);
  std::string expected = c.message;
  expected.replace(expected.find("<path>"), 6, path);
  std::vector<std::string> others = ErrorTexts();
  const auto it = std::find(others.begin(), others.end(), expected);
  ASSERT_NE(it, others.end()) << expected;
  others.erase(it);
  EXPECT_EQ(others, plainErrors) << "one line; the calibration loads";
  EXPECT_EQ(ReadFile(SettingsFile()), plainSaved);
  EXPECT_EQ(Snapshot(m_dir, kSettingsName), before) << "nothing touched";
}

constexpr char kLeft[] = "; left as it is, no recording.";
constexpr char kNearSettings[] =
    "QXMD_RECORD: <path> is the settings file or one of its files; no "
    "recording.";

INSTANTIATE_TEST_SUITE_P(
    Names, RecordRefusalTest,
    ::testing::Values(
        Refusal{"SymbolicLink", LinkToAFile,
                "QXMD_RECORD: <path> is a symbolic link; left as it is, no "
                "recording."},
        Refusal{"DanglingSymbolicLink", LinkToNothing,
                "QXMD_RECORD: <path> is a symbolic link; left as it is, no "
                "recording."},
        Refusal{"AnotherUsersFile", AnotherUsersFile,
                "QXMD_RECORD: <path> belongs to another user; left as it is, "
                "no recording."},
        Refusal{"Device", Device,
                "QXMD_RECORD: <path> is a device; left as it is, no "
                "recording."},
        Refusal{"SettingsFile", TheSettingsFile, kNearSettings},
        Refusal{"SettingsFileSpelledOtherwise", TheSettingsFileSpelledOtherwise,
                kNearSettings},
        Refusal{"HardLinkToTheSettingsFile", AHardLinkToTheSettingsFile,
                "QXMD_RECORD: <path> is the settings file or one of its "
                "files; left as it is, no recording."},
        Refusal{"MonitorCompanion", TheMonitorCompanion, kNearSettings},
        Refusal{"SavesTemporaryFile", ASavesTemporaryFile, kNearSettings}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO at the name, with no reader (an open for writing would wait for
// one) or with a reader that goes away at 2 s (a write would then raise
// SIGPIPE): the daemon neither blocks nor ends; it runs without a
// recording. Each run is a child process, watched for a minute of real
// time only so that a daemon that blocks fails the test instead of hanging
// it.
class RecordFifoTest : public RecordTest,
                       public ::testing::WithParamInterface<bool> {
 protected:
  static void CloseReader(int64_t, void* self) {
    close(static_cast<RecordFifoTest*>(self)->m_reader);
  }
  int m_reader = -1;
};

TEST_P(RecordFifoTest, TheDaemonNeitherBlocksNorEnds) {
  const bool reader = GetParam();
  ASSERT_EQ(mkfifo(m_record.c_str(), 0600), 0);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (reader) {
      m_reader = open(m_record.c_str(), O_RDONLY | O_NONBLOCK);
      m_callback = CloseReader;
      m_callbackAtNs = 2 * S;
    }
    const int code = RunDaemon(m_record);
    const bool refused = m_log.Contains(
        QXMD_PRIO_ERROR, "QXMD_RECORD: " + m_record + " is a FIFO" + kLeft);
    _exit(code == QXMD_EXIT_OPEN_STATUS && refused ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) {
      const struct timespec tick = {0, 100000000};
      nanosleep(&tick, nullptr);
    }
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the daemon blocked";
  }
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run or its one line differ";
  struct stat st;
  ASSERT_EQ(lstat(m_record.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Fifo, RecordFifoTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "ReaderGoesAway"
                                                         : "NoReader");
                         });

// A restart (the daemon started again with the same QXMD_RECORD) keeps
// the run before it as "<file>.1", byte for byte.
TEST_F(RecordTest, ARestartKeepsTheEarlierRecording) {
  RunDaemon(m_record);
  const std::string first = ReadFile(m_record);
  ASSERT_GT(first.size(), 10000u);
  m_log.Clear();
  RunDaemon(m_record);
  EXPECT_EQ(ReadFile(m_record + ".1"), first);
  EXPECT_TRUE(m_log.Contains(QXMD_PRIO_INFO,
                             "The earlier recording moved "
                             "aside to " +
                                 m_record + ".1."));
  const std::string second = ReadFile(m_record);
  EXPECT_EQ(second.rfind("#! qxmd-record 1\n", 0), 0u);
  EXPECT_EQ(RowTimes(second), RowTimes(first)) << "the same scenario again";
  struct stat st;
  ASSERT_EQ(stat(m_record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A recording that ends mid-row (a kill, a full disk) replays up to its
// last complete row: at any byte, the cut-off last line is never taken as a
// row (11 to 13 values can remain, t cut to a few digits), it is skipped
// with a note, and the replay stands. The first 20 kB of a recording (the
// header, a run, the interval change at 3 s), cut at 300 random bytes.
TEST_F(RecordTest, ACutOffLastRowIsSkippedWhereverTheCutFalls) {
  RunDaemon(m_record);
  std::string text = ReadFile(m_record);
  ASSERT_GT(text.size(), 20000u);
  text.resize(text.find('\n', 20000) + 1);
  ASSERT_NE(text.find("\n#! delays 60000000 200000000\n"), std::string::npos);
  const Replayed whole = Replay(text, {});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::vector<std::string> rows = SplitLines(whole.out);

  std::mt19937 random(24);
  std::uniform_int_distribution<size_t> at(1, text.size() - 1);
  for (int i = 0; i < 300; ++i) {
    const size_t cut = at(random);
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    const std::string part = text.substr(0, cut);
    const std::string complete = part.substr(0, part.rfind('\n') + 1);
    size_t lines = 0, completeRows = 0;
    for (const std::string& line : SplitLines(complete)) {
      ++lines;
      completeRows += line[0] != '#';
    }
    const Replayed r = Replay(part, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected = rows[0] + "\n";
    for (size_t k = 1; k <= completeRows; ++k) expected += rows[k] + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, part.back() == '\n'
                         ? std::string()
                         : "qxmd-replay: line " + std::to_string(lines + 1) +
                               ": cut off, skipped\n");
    if (HasFailure()) break;
  }
}

// The file cut from outside while recording (": > FILE", or to some
// length) at 3.5 s: never a file with a gap of NUL bytes. Emptied, it
// starts again with the header and replays; cut to another length, the
// recording stops with one line.
struct Cut {
  const char* name;
  off_t length;         // [bytes] the file is cut to
  const char* message;  // the error line, "<path>" the file; "" none
};

class RecordCutTest : public RecordTest,
                      public ::testing::WithParamInterface<Cut> {
 protected:
  static void CutFile(int64_t, void* self) {
    RecordCutTest* t = static_cast<RecordCutTest*>(self);
    EXPECT_EQ(truncate(t->m_record.c_str(), t->GetParam().length), 0);
  }
};

TEST_P(RecordCutTest, LeavesNoGapOfNulBytes) {
  const Cut& c = GetParam();
  RunDaemon("");
  std::vector<std::string> expected = ErrorTexts();
  std::string line = c.message;
  if (!line.empty()) {
    line.replace(line.find("<path>"), 6, m_record);
    expected.insert(expected.end() - 1, line);  // before the scenario's end
  }
  m_log.Clear();
  m_callback = CutFile;
  m_callbackAtNs = 3 * S + 500 * MS;
  RunDaemon(m_record);
  const std::string text = ReadFile(m_record);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\0'), std::string::npos);
  EXPECT_EQ(ErrorTexts(), expected);
  if (c.length == 0) {
    EXPECT_EQ(text.rfind("#! qxmd-record 1\n", 0), 0u);
    EXPECT_NE(text.find("\n#! continued\n"), std::string::npos);
    EXPECT_TRUE(m_log.Contains(QXMD_PRIO_INFO,
                               "Recording to " + m_record +
                                   ": the file was emptied; it starts again "
                                   "with the header."));
    const Replayed r = Replay(text, {});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<long> times = RowTimes(text);
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.front(), 3000000) << "rows from after the cut";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outside, RecordCutTest,
    ::testing::Values(Cut{"Emptied", 0, ""},
                      Cut{"CutShort", 100,
                          "Recording to <path> stopped: the file was cut "
                          "short from outside."}),
    [](const auto& info) { return std::string(info.param.name); });

// Ten seconds at 100 measurements a second (about 45 kB) with a cap of
// 20,000 bytes: the file moves aside twice; both parts stay under the cap
// and the rows go on without a gap from one to the other.
TEST(RecordCapTest, TheOlderPartMovesAsideAndTheNewFileStartsWithTheHeader) {
  VD_World world;
  LogCapture log;
  QX7406PRMS prms;
  looptest::OpenAndPrepare(&prms);
  char dir[] = "/tmp/qxmd_record_cap_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/record.txt";
  constexpr uint64_t kCap = 20000;
  ASSERT_EQ(QXMD_RecordOpen(path.c_str(), kCap, &prms), 1);
  VD_SetDelays(0, 10 * MS, 20 * MS);
  looptest::StopAt(10 * S);
  MeasureSNGLoop(&prms);
  QXMD_RecordClose();
  QXD_DeinitDevice();

  const std::string older = ReadFile(path + ".1");
  const std::string newer = ReadFile(path);
  unlink((path + ".1").c_str());
  unlink(path.c_str());
  rmdir(dir);
  EXPECT_LE(older.size(), kCap);
  EXPECT_LE(newer.size(), kCap);
  EXPECT_GT(older.size(), kCap / 2);
  const std::string continued =
      "#! qxmd-record 1\n#! version " + std::string(QXMD_VersionText()) +
      "\n#! asa 128 128 128\n#! layout 1\n#! outbit 1\n#! matrices"
      " 1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1 1 0 0 0 1 0 0 0 1"
      "\n#! origin 10000000\n"  // the first block, read at 10 ms
      "#! continued\n"
      "#! delays 10000000 20000000\n#! decimation 10\n";
  EXPECT_EQ(older.substr(0, continued.size()), continued);
  EXPECT_EQ(newer.substr(0, continued.size()), continued);
  const std::vector<long> a = RowTimes(older), b = RowTimes(newer);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front() - a.back(), 10000) << "the next measurement, 10 ms on";
  EXPECT_GE(b.back(), 9900000);
  EXPECT_TRUE(log.Texts(QXMD_PRIO_ERROR).empty());
  const Replayed r = Replay(newer, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SplitLines(r.out).size(), b.size() + 1);
}

// ---- A kill while recording ----

// The recorder's file calls as the daemon's libraries see them (wrapped at
// link time, see tests/daemon/CMakeLists.txt): while a kill is armed, the
// bytes that reach the disk are counted, and the write that reaches the
// budget writes only up to it; from then on, as in a killed process,
// nothing more happens to the files (every write, rename and open fails).
// Each file created while armed keeps what was written to it.
struct KillSwitch {
  bool armed = false;
  int64_t budget = -1;  // [bytes] still to write, -1 no limit
  bool killed = false;
  std::vector<std::string> files;  // what each created file received
};
KillSwitch g_kill;

}  // namespace

extern "C" {
ssize_t __real_QXOS_Write(int fd, const void* data, size_t len);
int __real_QXOS_Rename(const char* from, const char* to);
int __real_QXOS_OpenMode(const char* path, int flags, mode_t mode);

ssize_t __wrap_QXOS_Write(int fd, const void* data, size_t len) {
  if (!g_kill.armed) return __real_QXOS_Write(fd, data, len);
  if (g_kill.killed) {
    errno = EIO;
    return -1;
  }
  if (g_kill.budget >= 0 && (uint64_t)g_kill.budget < len)
    len = (size_t)g_kill.budget;
  const ssize_t n = __real_QXOS_Write(fd, data, len);
  if (n > 0) {
    g_kill.files.back().append(static_cast<const char*>(data), (size_t)n);
    if (g_kill.budget >= 0) g_kill.budget -= n;
  }
  if (g_kill.budget == 0) g_kill.killed = true;
  return n;
}
int __wrap_QXOS_Rename(const char* from, const char* to) {
  if (g_kill.armed && g_kill.killed) {
    errno = EIO;
    return -1;
  }
  return __real_QXOS_Rename(from, to);
}
int __wrap_QXOS_OpenMode(const char* path, int flags, mode_t mode) {
  if (g_kill.armed && g_kill.killed) {
    errno = EIO;
    return -1;
  }
  const int fd = __real_QXOS_OpenMode(path, flags, mode);
  if (g_kill.armed && fd >= 0 && (flags & O_CREAT) != 0)
    g_kill.files.emplace_back();
  return fd;
}
}  // extern "C"

namespace {

// Ten seconds at 100 measurements a second with a cap of 4,000 bytes
// (about a dozen files), killed after `budget` bytes (-1: not killed).
// Returns what each file created received; the files "<path>" and
// "<path>.1" stay on the disk.
std::vector<std::string> RecordUntilKilled(const std::string& path,
                                           int64_t budget) {
  VD_Reset();
  QX7406PRMS prms;
  looptest::OpenAndPrepare(&prms);
  unlink(path.c_str());
  unlink((path + ".1").c_str());
  g_kill = KillSwitch();
  g_kill.armed = true;
  g_kill.budget = budget;
  EXPECT_EQ(QXMD_RecordOpen(path.c_str(), 4000, &prms), 1);
  VD_SetDelays(0, 10 * MS, 20 * MS);
  looptest::StopAt(10 * S);
  MeasureSNGLoop(&prms);
  QXMD_RecordClose();
  QXD_DeinitDevice();
  g_kill.armed = false;
  return g_kill.files;
}

// A file's complete lines (up to its last line feed) as qxmd-replay reads
// them: every header line and every row reads, and the replay gives one
// output row per row. Returns the rows.
size_t ExpectReadable(const std::string& text) {
  const std::string complete = text.substr(0, text.rfind('\n') + 1);
  size_t rows = 0;
  for (const std::string& line : SplitLines(complete)) {
    char error[256];
    if (line.rfind("#!", 0) == 0) {
      QXMD_RecordHeader header;
      EXPECT_NE(QXMD_RecordParseHeader(line.data(), line.size(), &header, error,
                                       sizeof error),
                QXMD_HEADER_ERROR)
          << line << ": " << error;
    } else {
      QXMD_RecordRow row;
      EXPECT_EQ(QXMD_RecordParseLine(line.data(), line.size(), &row, error,
                                     sizeof error),
                QXMD_LINE_ROW)
          << line << ": " << error;
      ++rows;
    }
  }
  if (!complete.empty()) {
    EXPECT_EQ(complete.rfind("#! qxmd-record 1\n", 0), 0u);
  }
  if (rows > 0) {
    const Replayed r = Replay(complete, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out).size(), rows + 1);
  }
  return rows;
}

// Killed at any byte, what is on the disk is the stream up to that byte:
// "<path>" the part of the file the byte fell in, "<path>.1" the whole file
// before it; both read up to their last complete row.
TEST(RecordKillTest, EveryCutReplaysUpToItsLastCompleteRow) {
  VD_World world;
  LogCapture log;
  char dir[] = "/tmp/qxmd_record_kill_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/record.txt";
  const std::vector<std::string> whole = RecordUntilKilled(path, -1);
  ASSERT_GT(whole.size(), 8u) << "the cap must make many files";
  std::vector<int64_t> ends;  // [bytes] where each file ends in the stream
  int64_t total = 0;
  for (const std::string& f : whole) ends.push_back(total += (int64_t)f.size());

  std::mt19937 random(23);
  std::vector<int64_t> cuts = {1, ends[0], ends[0] + 1, total};
  for (int i = 0; i < 40; ++i)
    cuts.push_back(std::uniform_int_distribution<int64_t>(1, total)(random));
  for (const int64_t cut : cuts) {
    SCOPED_TRACE("killed after byte " + std::to_string(cut));
    RecordUntilKilled(path, cut);
    size_t j = 0;  // the file the byte falls in
    while (ends[j] < cut) ++j;
    const int64_t start = j > 0 ? ends[j - 1] : 0;
    const std::string last = ReadFile(path);
    EXPECT_EQ(last, whole[j].substr(0, (size_t)(cut - start)));
    ExpectReadable(last);
    if (j > 0) {
      const std::string older = ReadFile(path + ".1");
      EXPECT_EQ(older, whole[j - 1]);
      EXPECT_GT(ExpectReadable(older), 0u);
    } else {
      EXPECT_NE(access((path + ".1").c_str(), F_OK), 0);
    }
    if (HasFailure()) break;
  }
  unlink(path.c_str());
  unlink((path + ".1").c_str());
  rmdir(dir);
}

// The driver's intervals as the "#! delays" line holds them, which the
// replay takes: a negative one (nothing requested) is -1, one beyond a day
// a day. A second of measuring at each.
struct DelayCase {
  const char* name;
  int64_t mag, orientation;  // [ns] as the driver gives them
  const char* line;
};

class RecordDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RecordDelayTest, IsWrittenAsTheReaderTakesIt) {
  const DelayCase& c = GetParam();
  VD_World world;
  LogCapture log;
  char dir[] = "/tmp/qxmd_record_delay_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/record.txt";
  VD_Reset();
  QX7406PRMS prms;
  looptest::OpenAndPrepare(&prms);
  ASSERT_EQ(QXMD_RecordOpen(path.c_str(), QXMD_RECORD_CAP_BYTES, &prms), 1);
  VD_SetDelays(0, c.mag, c.orientation);
  looptest::StopAt(1 * S);
  MeasureSNGLoop(&prms);
  QXMD_RecordClose();
  QXD_DeinitDevice();
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos)
      << text.substr(0, 600);
  EXPECT_GT(ExpectReadable(text), 0u);
  unlink(path.c_str());
  rmdir(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, RecordDelayTest,
    ::testing::Values(
        DelayCase{"AsGiven", 20 * MS, 40 * MS, "#! delays 20000000 40000000"},
        DelayCase{"NoOrientation", 10 * MS, -5, "#! delays 10000000 -1"},
        DelayCase{"LongerThanADay", 3 * 86400 * S, INT64_MIN,
                  "#! delays 86400000000000 -1"},
        DelayCase{"Longest", INT64_MAX, INT64_MAX,
                  "#! delays 86400000000000 86400000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
