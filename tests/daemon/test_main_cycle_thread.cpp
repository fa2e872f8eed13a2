/*
 * Daemon mode: the open/close cycle on simulated time with a real
 * measurement thread (also run under ThreadSanitizer). Each open loads the
 * calibration before the thread starts, each close stops and joins the
 * thread and saves; the failures of the three driver steps end the cycle
 * with their codes.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/test_main_fixture.h"

namespace {

using namespace qxmd_main_test;

constexpr int64_t kSecond = VD_NS_PER_S;
const std::vector<std::string> kDaemon = {"-m", "1", "-o", "1"};

using CycleTest = MainTest;

bool AnyLoadMessage(const LogCapture& log) {
  return log.ContainsPart(QXMD_PRIO_ERROR, "LoadParameters");
}

TEST_F(CycleTest, SuspendLogsAndWaitsAgainWithoutLoadingOrMeasuring) {
  VD_AtSuspend(kSecond);
  VD_AtSuspend(2 * kSecond);
  EXPECT_EQ(Run(kDaemon), QXMD_EXIT_OPEN_STATUS);
  EXPECT_EQ(StatusLines(),
            (std::vector<std::string>{"Suspended.", "Suspended."}));
  EXPECT_EQ(VD_TraceOf(MAG_IOC_GET_OPEN_STATUS).size(), 3u);
  EXPECT_TRUE(VD_TraceCalls(VD_CALL_THREAD_CREATE).empty());
  EXPECT_FALSE(AnyLoadMessage(m_log)); /* a load of the missing file logs */
  EXPECT_FALSE(SettingsExist());
  /* The scenario's end shows as a failing open-status request. */
  EXPECT_TRUE(m_log.Contains(
      QXMD_PRIO_ERROR, "QXD_GetOpenStatus:253 ioctl Error (No such device)."));
  ExpectEnd(QXMD_EXIT_OPEN_STATUS);
}

/* Any status but 0 means opened, negative ones included. */
TEST_F(CycleTest, ANegativeOpenStatusOpensTheCompass) {
  VD_AtOpen(kSecond, -1);
  VD_AtClose(2 * kSecond);
  VD_AtOpen(3 * kSecond, INT32_MIN);
  VD_AtClose(4 * kSecond);
  EXPECT_EQ(Run(kDaemon), QXMD_EXIT_OPEN_STATUS);
  EXPECT_EQ(StatusLines(),
            (std::vector<std::string>{"Compass Opened.", "Compass Closed.",
                                      "Compass Opened.", "Compass Closed."}));
  EXPECT_EQ(VD_TraceCalls(VD_CALL_THREAD_CREATE).size(), 2u);
  ExpectEnd(QXMD_EXIT_OPEN_STATUS);
}

/* The open is announced before the load reports on the settings file. */
TEST_F(CycleTest, CompassOpenedComesBeforeTheLoadsMessages) {
  VD_AtOpen(kSecond);
  VD_AtClose(2 * kSecond);
  EXPECT_EQ(Run(kDaemon), QXMD_EXIT_OPEN_STATUS);
  std::vector<std::string> texts;
  for (const LogEntry& e : m_log.Entries()) {
    if (e.m_text == "Compass Opened." || e.m_text.find("LoadParameters") == 0)
      texts.push_back(e.m_text);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "Compass Opened.",
                "LoadParameters:43 fopen Error (No such file or directory)."}));
  ExpectEnd(QXMD_EXIT_OPEN_STATUS);
}

/* Between the two periods the settings file is rewritten; the second period
   must load it (and not keep the first period's values), then save it. The
   timeline callback runs while the main thread waits for the next open. */
class CycleRewriteTest : public MainTest {
 public:
  std::map<std::string, long> ReadSettingsForTest() const {
    return ReadSettings();
  }
  void WriteSettingsForTest(const std::string& text) const {
    WriteSettings(text);
  }
};

struct RewriteContext {
  const CycleRewriteTest* m_test;
  bool m_firstSaved = false;
  long m_firstHdst1 = -1;
  long m_firstHo1 = 0;
};

void RewriteSettings(int64_t, void* ctx) {
  RewriteContext* r = static_cast<RewriteContext*>(ctx);
  const std::map<std::string, long> saved = r->m_test->ReadSettingsForTest();
  r->m_firstSaved = saved.size() == 20u;
  if (r->m_firstSaved) {
    r->m_firstHdst1 = saved.at("HSUC_HDST_FORM1");
    r->m_firstHo1 = saved.at("HSUC_HO_FORM1.x");
  }
  r->m_test->WriteSettingsForTest(SettingsText(0, 3, -20, -600));
}

TEST_F(CycleRewriteTest, EachPeriodLoadsBeforeMeasuringAndSavesAfterTheJoin) {
  WriteSettings(SettingsText(1, 2, 12, 345));
  VD_SetDelays(-1, 50 * VD_NS_PER_MS, -1);
  VD_AtOpen(kSecond);
  VD_AtClose(2 * kSecond);
  RewriteContext rewrite{this};
  VD_AtCall(3 * kSecond, RewriteSettings, &rewrite);
  VD_AtOpen(4 * kSecond, 5);
  VD_AtClose(5 * kSecond);

  EXPECT_EQ(Run(kDaemon), QXMD_EXIT_OPEN_STATUS);

  EXPECT_EQ(StatusLines(),
            (std::vector<std::string>{"Compass Opened.", "Compass Closed.",
                                      "Compass Opened.", "Compass Closed."}));
  /* First period: the preset file was loaded and saved back. */
  EXPECT_TRUE(rewrite.m_firstSaved);
  EXPECT_EQ(rewrite.m_firstHdst1, 2);
  EXPECT_EQ(rewrite.m_firstHo1, 345);
  /* Second period: the rewritten file was loaded and saved back. */
  const std::map<std::string, long> saved = ReadSettings();
  ASSERT_EQ(saved.size(), 20u);
  EXPECT_EQ(saved.at("HSUC_HDST_FORM1"), 3);
  EXPECT_EQ(saved.at("HSUC_HO_FORM1.x"), -600);

  /* One thread per period, each joined after its close and measuring only
     inside its period. */
  const std::vector<VD_TraceEntry> creates =
      VD_TraceCalls(VD_CALL_THREAD_CREATE);
  const std::vector<VD_TraceEntry> joins = VD_TraceCalls(VD_CALL_THREAD_JOIN);
  ASSERT_EQ(creates.size(), 2u);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(creates[0].m_timeNs, kSecond);
  EXPECT_EQ(creates[1].m_timeNs, 4 * kSecond);
  EXPECT_EQ(joins[0].m_timeNs, 2 * kSecond);
  EXPECT_EQ(joins[1].m_timeNs, 5 * kSecond);
  for (const VD_TraceEntry& e : joins) EXPECT_EQ(e.m_result, 0);
  const std::vector<VD_TraceEntry> reads = VD_TraceOf(MAG_IOC_GET_DATA);
  EXPECT_GT(reads.size(), 20u);
  for (const VD_TraceEntry& e : reads) {
    EXPECT_NE(e.m_thread, VD_THREAD_MAIN);
    const bool first = e.m_timeNs >= kSecond && e.m_endNs <= joins[0].m_endNs;
    const bool second =
        e.m_timeNs >= 4 * kSecond && e.m_endNs <= joins[1].m_endNs;
    EXPECT_TRUE(first || second) << "read at " << e.m_timeNs;
  }
  ExpectEnd(QXMD_EXIT_OPEN_STATUS);
}

TEST_F(CycleTest, AMeasurementThatEndsEarlyDoesNotEndTheCycle) {
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_RESET, 1, EIO); /* first period's start */
  VD_AtOpen(kSecond);
  VD_AtClose(2 * kSecond);
  VD_AtOpen(3 * kSecond);
  VD_AtClose(4 * kSecond);
  EXPECT_EQ(Run(kDaemon), QXMD_EXIT_OPEN_STATUS);
  EXPECT_TRUE(m_log.Contains(QXMD_PRIO_ERROR, "InitQX7406_Measure:453 Error."));
  EXPECT_EQ(StatusLines(),
            (std::vector<std::string>{"Compass Opened.", "Compass Closed.",
                                      "Compass Opened.", "Compass Closed."}));
  const std::vector<VD_TraceEntry> joins = VD_TraceCalls(VD_CALL_THREAD_JOIN);
  ASSERT_EQ(joins.size(), 2u);
  EXPECT_EQ(joins[0].m_timeNs, 2 * kSecond); /* joined only after the close */
  EXPECT_TRUE(SettingsExist());
  ExpectEnd(QXMD_EXIT_OPEN_STATUS);
}

/* ---- Failures of the cycle's driver steps ---- */

struct CycleFailureCase {
  const char* m_name;
  VD_Call m_call;
  uint32_t m_request;
  int m_errno;
  int m_code;
  const char* m_error;               /* the failing step's report */
  std::vector<std::string> m_status; /* status lines */
  bool m_joined;
  bool m_saved;
};

const CycleFailureCase kCycleFailureCases[] = {
    {"OpenStatus",
     VD_CALL_IOCTL,
     MAG_IOC_GET_OPEN_STATUS,
     EIO,
     QXMD_EXIT_OPEN_STATUS,
     "QXD_GetOpenStatus:253 ioctl Error (Input/output error).",
     {},
     false,
     false},
    {"ThreadCreation",
     VD_CALL_THREAD_CREATE,
     0,
     EAGAIN,
     QXMD_EXIT_THREAD,
     nullptr,
     {"Compass Opened."},
     false,
     false},
    {"CloseStatus",
     VD_CALL_IOCTL,
     MAG_IOC_GET_CLOSE_STATUS,
     EIO,
     QXMD_EXIT_CLOSE_STATUS,
     "QXD_GetCloseStatus:264 ioctl Error (Input/output error).",
     {"Compass Opened.", "Compass Closed."},
     true,
     true},
};

class CycleFailureTest
    : public MainTest,
      public ::testing::WithParamInterface<CycleFailureCase> {};

TEST_P(CycleFailureTest, EndsTheCycleWithItsCode) {
  const CycleFailureCase& c = GetParam();
  VD_SetDelays(-1, 50 * VD_NS_PER_MS, -1);
  VD_AtOpen(kSecond);
  VD_AtClose(2 * kSecond);
  VD_AtOpen(3 * kSecond);
  VD_AtClose(4 * kSecond);
  VD_FailNth(c.m_call, c.m_request, 1, c.m_errno);

  EXPECT_EQ(Run(kDaemon), c.m_code);

  if (c.m_error != nullptr) {
    EXPECT_TRUE(m_log.Contains(QXMD_PRIO_ERROR, c.m_error));
  }
  EXPECT_EQ(StatusLines(), c.m_status);
  const std::vector<VD_TraceEntry> joins = VD_TraceCalls(VD_CALL_THREAD_JOIN);
  EXPECT_EQ(joins.size(), c.m_joined ? 1u : 0u);
  for (const VD_TraceEntry& e : joins) EXPECT_EQ(e.m_result, 0);
  EXPECT_EQ(SettingsExist(), c.m_saved);
  /* Nothing after the failing period: the second open is never waited for. */
  EXPECT_LE(VD_TraceOf(MAG_IOC_GET_OPEN_STATUS).size(), 1u);
  ExpectEnd(c.m_code);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, CycleFailureTest, ::testing::ValuesIn(kCycleFailureCases),
    [](const ::testing::TestParamInfo<CycleFailureCase>& info) {
      return std::string(info.param.m_name);
    });

/* ---- A join that fails ---- */

/* The texts of the log lines that the host log wrote to `path` in its
   brief format ("P/TAG   ( pid): text"), in order. */
std::vector<std::string> LoggedTexts(const std::string& path) {
  std::vector<std::string> texts;
  FILE* fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return texts;
  char line[512];
  while (fgets(line, sizeof line, fp) != nullptr) {
    std::string text = line;
    const size_t start = text.find("): ");
    if (start == std::string::npos) continue;
    text = text.substr(start + 3);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    texts.push_back(text);
  }
  fclose(fp);
  return texts;
}

/* After a failed join the thread's end is not confirmed: the process ends
   at once with -5 and the report, without saving over the file, closing the
   devices under the thread or logging the close. It runs in a child
   process, whose log goes to a file. */
TEST(CycleJoinFailure, EndsTheProcessWithoutSaving) {
  char dirTemplate[] = "/tmp/qxmd_join_XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string settings = dir + "/" + kSettingsName;
  const std::string log = dir + "/log.txt";
  const std::string before = SettingsText(1, 2, 12, 345);
  FILE* fp = fopen(settings.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs(before.c_str(), fp);
  fclose(fp);

  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (freopen(log.c_str(), "w", stderr) == nullptr ||
        setenv("QXMD_SETTINGS_DIR", dir.c_str(), 1) != 0) {
      _exit(100);
    }
    VD_Reset();
    VD_SetDelays(-1, 50 * VD_NS_PER_MS, -1);
    VD_AtOpen(kSecond);
    VD_AtClose(2 * kSecond);
    VD_AtOpen(3 * kSecond);
    VD_AtClose(4 * kSecond);
    VD_FailNth(VD_CALL_THREAD_JOIN, 0, 1, EIO);
    Args args(kDaemon);
    QXMD_Main(args.Count(), args.Vector());
    _exit(101); /* not reached */
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 251); /* -5 */

  std::vector<std::string> lines;
  for (const std::string& t : LoggedTexts(log)) {
    if (t.find("Compass") == 0 || t.find("main:") == 0 ||
        t.find("QX7406/B") == 0 || t.find("SaveParameters") == 0)
      lines.push_back(t);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Compass Opened.",
                       "main:86 pthread_join Error (Input/output error).",
                       EndMessage(QXMD_EXIT_THREAD)}));
  std::ifstream in(settings);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), before);
  remove(log.c_str());
  remove(settings.c_str());
  EXPECT_EQ(rmdir(dir.c_str()), 0) << "a file of a save was left";
}

}  // namespace
