// The daemon's log function (routes in daemon and console mode, the exact
// texts of the two numbered failure families) and the host log's brief
// format on standard error.
#include <android/log.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "device/qxd_log.h"
#include "gtest/gtest.h"
#include "host/android/log_capture.h"
#include "tests/fixtures/text_file.h"

namespace {

// Redirects standard error into a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    // Text still buffered from before belongs to the old target and must go out before descriptor
    // 2 is switched.
    fflush(stderr);
    m_file = tmpfile();
    m_saved = dup(2);
    dup2(fileno(m_file), 2);
  }
  ~StderrCapture() {
    Restore();
    fclose(m_file);
  }
  // Ends the capture: standard error is restored first, so anything written after this call is not
  // caught.
  std::string Text() {
    Restore();
    return qxmd_test::ReadStream(m_file);
  }

 private:
  // Runs from Text and again from the destructor; m_saved at -1 marks the work as done and makes
  // the second call do nothing. The flush must come before dup2, or buffered text would land on
  // the real standard error.
  void Restore() {
    if (m_saved < 0) return;
    fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    m_saved = -1;
  }
  FILE* m_file;
  int m_saved;
};

// Sets the global mode for one scope. The destructor writes 0 and not the earlier value, so two of
// these must not be nested.
struct ConsoleMode {
  explicit ConsoleMode(int on) { g_consoleMode = on; }
  ~ConsoleMode() { g_consoleMode = 0; }
};

struct RouteCase {
  const char* name;
  int route;
  int console;
  bool toLog;
  bool toStderr;
};

class LogRoute : public ::testing::TestWithParam<RouteCase> {};

TEST_P(LogRoute, MessageGoesWhereItsRouteSays) {
  const RouteCase& c = GetParam();
  ConsoleMode mode(c.console);
  // By default the capture keeps the host log off standard error, so what err catches below was
  // written there by QXMD_Message itself.
  LogCapture log;
  StderrCapture err;
  QXMD_Message(c.route, QXMD_PRIO_INFO, "value %d of %s", 5, "x");
  // The line feed is added on the standard error route only; the log entry holds the bare text.
  EXPECT_EQ(err.Text(), c.toStderr ? "value 5 of x\n" : "");
  EXPECT_EQ(log.Contains(QXMD_PRIO_INFO, "value 5 of x"), c.toLog);
  for (const LogEntry& e : log.Entries()) EXPECT_EQ(e.m_tag, "QXMD2");
}

// Of the four combinations only a report in console mode leaves the log and goes to standard
// error; QXMD_LOG ignores the mode.
INSTANTIATE_TEST_SUITE_P(
    Routes, LogRoute,
    ::testing::Values(RouteCase{"log_daemon", QXMD_LOG, 0, true, false},
                      RouteCase{"log_console", QXMD_LOG, 1, true, false},
                      RouteCase{"report_daemon", QXMD_REPORT, 0, true, false},
                      RouteCase{"report_console", QXMD_REPORT, 1, false, true}),
    [](const ::testing::TestParamInfo<RouteCase>& info) {
      return std::string(info.param.name);
    });

TEST(LogReports, ExactTextsInBothModes) {
  for (int console = 0; console <= 1; console++) {
    ConsoleMode mode(console);
    LogCapture log;
    StderrCapture err;
    // Set right before the call, because the report takes its reason text from errno: ENOENT
    // becomes "No such file or directory".
    errno = ENOENT;
    QXMD_ReportSysError("QXD_InitDevice", 58, "open");
    EXPECT_EQ(errno, ENOENT) << "errno is kept";
    // This family has no step name and no errno text, just function and number.
    QXMD_ReportError("MeasureSNGLoop", 832);
    errno = EBADF;
    QXMD_ReportSysError("QXD_SetYPR", 244, "ioctl");
    EXPECT_EQ(errno, EBADF);
    const std::vector<std::string> texts = {
        "QXD_InitDevice:58 open Error (No such file or directory).",
        "MeasureSNGLoop:832 Error.",
        "QXD_SetYPR:244 ioctl Error (Bad file descriptor).",
    };
    if (console) {
      EXPECT_EQ(err.Text(),
                texts[0] + "\n" + texts[1] + "\n" + texts[2] + "\n");
      // Console mode must move the reports, not copy them, so the log stays empty.
      EXPECT_TRUE(log.Entries().empty());
    } else {
      EXPECT_EQ(err.Text(), "");
      // Compares the whole list, so an extra, missing or reordered message fails too.
      EXPECT_EQ(log.Texts(QXMD_PRIO_ERROR), texts);
    }
  }
}

struct BriefCase {
  const char* name;
  int prio;
  const char* tag;
  const char* text;
  std::vector<std::string> lines;  // after the prefix "P/TAG     (  PID): "
  // Priority letter, slash and the tag padded to eight characters: "QXMD2" gets three spaces,
  // while the ten characters of "LONGTAG123" stay whole.
  const char* prefix;              // prefix without the pid
};

class BriefFormat : public ::testing::TestWithParam<BriefCase> {};

TEST_P(BriefFormat, OnePrefixedLinePerLine) {
  const BriefCase& c = GetParam();
  LogCapture log(false);  // capture without silencing standard error
  StderrCapture err;
  // Passed through "%s" so that the text is never read as a format.
  __android_log_print(c.prio, c.tag, "%s", c.text);
  char pid[16];
  // The pid is padded on the left to five places: 1234 gives "( 1234): ".
  snprintf(pid, sizeof pid, "(%5d): ", (int)getpid());
  std::string expected;
  // Each line of the text gets the full prefix again, so "a\nb" becomes two complete log lines.
  for (const std::string& line : c.lines)
    expected += std::string(c.prefix) + pid + line + "\n";
  EXPECT_EQ(err.Text(), expected);
  // Only the printed form is split; the capture keeps the text as passed, final line feed
  // included.
  EXPECT_TRUE(log.Contains(c.prio, c.text));
}

// One final line feed adds no line, but an empty line inside the text is kept and an empty text
// still prints its prefix. A priority outside the known range shows as "?".
INSTANTIATE_TEST_SUITE_P(
    Lines, BriefFormat,
    ::testing::Values(
        BriefCase{"error",
                  ANDROID_LOG_ERROR,
                  "QXMD2",
                  "QXD_InitDevice:58 open Error (No such file or directory).",
                  {"QXD_InitDevice:58 open Error (No such file or directory)."},
                  "E/QXMD2   "},
        BriefCase{"trailing_line_feed",
                  ANDROID_LOG_DEBUG,
                  "QXMD2",
                  "GetMagneticVector has failed (0x0002).\n",
                  {"GetMagneticVector has failed (0x0002)."},
                  "D/QXMD2   "},
        BriefCase{"two_lines",
                  ANDROID_LOG_INFO,
                  "QXMD2",
                  "a\nb",
                  {"a", "b"},
                  "I/QXMD2   "},
        BriefCase{"empty_line_inside",
                  ANDROID_LOG_WARN,
                  "QXMD2",
                  "a\n\nb\n",
                  {"a", "", "b"},
                  "W/QXMD2   "},
        BriefCase{
            "empty_text", ANDROID_LOG_VERBOSE, "QXMD2", "", {""}, "V/QXMD2   "},
        BriefCase{"long_tag_not_cut",
                  ANDROID_LOG_FATAL,
                  "LONGTAG123",
                  "x",
                  {"x"},
                  "F/LONGTAG123"},
        BriefCase{"unknown_priority", 42, "T", "x", {"x"}, "?/T       "}),
    [](const ::testing::TestParamInfo<BriefCase>& info) {
      return std::string(info.param.name);
    });

// Messages of several threads all reach the capture, each thread's in order.
TEST(LogCaptureThreads, EveryMessageOfEveryThread) {
  LogCapture log;
  const int kThreads = 4, kMessages = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < kMessages; i++)
        QXMD_Message(QXMD_LOG, QXMD_PRIO_DEBUG, "%d %d", t, i);
    });
  // All writers must be done before the entries are counted, and a std::thread still joinable when
  // destroyed ends the program.
  for (std::thread& t : threads) t.join();
  // The next number expected from each thread. Threads may interleave freely: "2 0", "0 0", "2 1"
  // passes, while "2 1" ahead of "2 0" fails.
  std::vector<int> next(kThreads, 0);
  for (const LogEntry& e : log.Entries()) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(e.m_text.c_str(), "%d %d", &t, &i), 2);
    // Guards the index into next on the following line.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
  }
  // Catches messages lost at a thread's end, which leave no gap for the loop above to notice.
  for (int t = 0; t < kThreads; t++) EXPECT_EQ(next[t], kMessages);
}

// The priorities are the Android log's values, fixed outside this code:
// each message arrives with the literal number and shows with its letter.
TEST(LogPriorities, AreTheAndroidLogValues) {
  const struct {
    int m_prio;
    int m_android;
    const char* m_prefix;
  } kPriorities[] = {
      {QXMD_PRIO_DEBUG, 3, "D/QXMD2   "},
      {QXMD_PRIO_INFO, 4, "I/QXMD2   "},
      {QXMD_PRIO_ERROR, 6, "E/QXMD2   "},
  };
  for (const auto& p : kPriorities) {
    SCOPED_TRACE(p.m_prefix);
    // The host log must still print here, since the letter is checked on standard error.
    LogCapture log(false);
    StderrCapture err;
    QXMD_Message(QXMD_LOG, p.m_prio, "%s", "text");
    const std::vector<LogEntry> entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].m_prio, p.m_android);
    // Compares the first ten characters only, because the pid that follows differs from run to
    // run.
    EXPECT_EQ(err.Text().compare(0, strlen(p.m_prefix), p.m_prefix), 0);
  }
}

}  // namespace
