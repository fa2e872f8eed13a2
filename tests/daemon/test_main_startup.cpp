/*
 * Start-up against the virtual driver: the command line with its driver
 * fallbacks, every start-up failure with its exit code and messages, the
 * banner, the closing of both devices and the end message on every path,
 * and the production executable on a host without the device nodes.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/daemon/test_main_fixture.h"
#include "tests/fixtures/open_devices.h"

namespace {

using namespace qxmd_main_test;

/* ---- The command line ---- */

struct OptionCase {
  const char* m_name;
  std::vector<std::string> m_args;
  int m_driverLayout; /* -1: the request fails */
  int m_driverOutbit; /* -1: the request fails */
  // What ParseOptions returns: 1 when both values are settled, 0 when an option is invalid or
  // neither the command line nor the driver gives a usable value.
  int16_t m_result;
  int32_t m_layout; /* checked when m_result is 1 */
  int16_t m_outbit;
  // The two flags are checked in both directions: a driver request that is missing fails the case,
  // and so does one made although the command line already gave a valid value.
  bool m_asksLayout;
  bool m_asksOutbit;
  // Compared for failing cases too: "-sx" expects 1, because 's' takes effect before 'x' is
  // rejected.
  int m_console;
  std::vector<std::string> m_errors; /* priority-6 messages, in order */
};

// Must stay above the case tables: objects in one file are initialised from top to bottom, and the
// tables copy this string.
const std::string kInvalid = std::string(kProgram) + ": Invalid argument";

// The cases pin the ranges from both sides: layouts 1 and 8 are accepted, 0 and 9 are not, whether
// they come from an option or from the driver. With "-m 9 -o 0" and a driver layout of 4, the 9 is
// dropped, the driver is asked and layout 4 results. Layout is settled before the output bit, so a
// missing layout ends the parse without the output bit being asked for. An unknown letter or a
// missing argument ends it before either request.
const OptionCase kOptionCases[] = {
    {"BothGivenDriverNotAsked",
     {"-m", "12", "-o", "1"},
     5,
     0,
     1,
     1,
     1,
     false,
     false,
     0,
     {}},
    {"JoinedArguments", {"-m7", "-o0"}, 5, 1, 1, 7, 0, false, false, 0, {}},
    {"LayoutNineFallsBack",
     {"-m", "9", "-o", "0"},
     4,
     1,
     1,
     4,
     0,
     true,
     false,
     0,
     {}},
    {"LayoutZeroFallsBack",
     {"-m", "0", "-o", "1"},
     6,
     1,
     1,
     6,
     1,
     true,
     false,
     0,
     {}},
    {"LaterInvalidKeepsEarlier",
     {"-m", "3", "-m", "x", "-o", "1"},
     5,
     1,
     1,
     3,
     1,
     false,
     false,
     0,
     {}},
    {"LaterValidReplaces",
     {"-m", "3", "-m", "8", "-o", "0", "-o", "1"},
     5,
     0,
     1,
     8,
     1,
     false,
     false,
     0,
     {}},
    {"EmptyLayoutArgumentIgnored",
     {"-m", "", "-o", "1"},
     2,
     0,
     1,
     2,
     1,
     true,
     false,
     0,
     {}},
    {"OutbitTwoFallsBack",
     {"-m", "1", "-o", "2"},
     5,
     1,
     1,
     1,
     1,
     false,
     true,
     0,
     {}},
    {"OutbitTwoDriverTwo",
     {"-m", "1", "-o", "2"},
     5,
     2,
     0,
     0,
     0,
     false,
     true,
     0,
     {"No outbit is specified."}},
    {"OutbitRequestFails",
     {"-m", "1"},
     5,
     -1,
     0,
     0,
     0,
     false,
     true,
     0,
     {"QXD_GetOutbit:345 ioctl Error (Input/output error).",
      "No outbit is specified."}},
    {"BothFromDriver", {}, 8, 0, 1, 8, 0, true, true, 0, {}},
    {"NoLayoutDriverZero",
     {"-o", "1"},
     0,
     1,
     0,
     0,
     0,
     true,
     false,
     0,
     {"No layout is specified."}},
    {"NoLayoutDriverNine",
     {},
     9,
     1,
     0,
     0,
     0,
     true,
     false,
     0,
     {"No layout is specified."}},
    {"LayoutRequestFails",
     {},
     -1,
     1,
     0,
     0,
     0,
     true,
     false,
     0,
     {"QXD_GetLayout:324 ioctl Error (Input/output error).",
      "No layout is specified."}},
    {"ConsoleAndIgnoredZ",
     {"-s", "-z", "77", "-m", "2", "-o", "0"},
     5,
     1,
     1,
     2,
     0,
     false,
     false,
     1,
     {}},
    {"UnknownLetter",
     {"-m", "4", "-o", "1", "-q"},
     5,
     1,
     0,
     0,
     0,
     false,
     false,
     0,
     {kInvalid}},
    {"UnknownLetterInCluster",
     {"-sx", "-m", "4"},
     5,
     1,
     0,
     0,
     0,
     false,
     false,
     1,
     {kInvalid}},
    {"MissingLayoutArgument",
     {"-o", "1", "-m"},
     5,
     1,
     0,
     0,
     0,
     false,
     false,
     0,
     {kInvalid}},
    {"MissingOutbitArgument",
     {"-m", "1", "-o"},
     5,
     1,
     0,
     0,
     0,
     false,
     false,
     0,
     {kInvalid}},
};

// Calls ParseOptions directly rather than through QXMD_Main, so the results can be read from its
// output arguments.
class OptionTest : public qxmd_test::OpenDevicesTest,
                   public ::testing::WithParamInterface<OptionCase> {};

// Prepares one driver answer. A negative value makes the request fail with EIO, which the expected
// messages show as "Input/output error"; other values go through the given setter as a byte.
void SetDriverByte(int value, uint32_t request, void (*set)(uint8_t)) {
  if (value < 0) {
    VD_FailFrom(VD_CALL_IOCTL, request, 1, EIO);
  } else {
    set((uint8_t)value);
  }
}

TEST_P(OptionTest, SettlesLayoutAndOutputBit) {
  const OptionCase& c = GetParam();
  SetDriverByte(c.m_driverLayout, MAG_IOC_GET_LAYOUT, VD_SetLayout);
  SetDriverByte(c.m_driverOutbit, MAG_IOC_GET_OUTBIT, VD_SetOutbit);
  // Asked searches the trace, so it is emptied here; a request found below then comes from
  // ParseOptions.
  VD_ClearTrace();

  Args args(c.m_args);
  // No case expects -99, so an output left unwritten on success shows up as a mismatch.
  int32_t layout = -99;
  int16_t outbit = -99;
  EXPECT_EQ(ParseOptions(args.Count(), args.Vector(), &layout, &outbit),
            c.m_result);
  if (c.m_result == 1) {
    EXPECT_EQ(layout, c.m_layout);
    EXPECT_EQ(outbit, c.m_outbit);
  }
  EXPECT_EQ(Asked(MAG_IOC_GET_LAYOUT), c.m_asksLayout);
  EXPECT_EQ(Asked(MAG_IOC_GET_OUTBIT), c.m_asksOutbit);
  EXPECT_EQ(g_consoleMode, c.m_console);
  // The whole list is compared: a case with no expected messages also fails if any error is
  // logged.
  EXPECT_EQ(m_log.Texts(QXMD_PRIO_ERROR), c.m_errors);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, OptionTest,
                         ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) {
                           // The name becomes part of the test's name, so within a table it has to
                           // be unique and made of letters, digits or underscores.
                           return std::string(info.param.m_name);
                         });

/* ---- The whole start-up ---- */

using StartupTest = MainTest;

TEST_F(StartupTest, BannerComesFirstWithTheLibraryVersion) {
  // No open event is scheduled, so the run ends by itself at the wait for the open status. Its
  // exit code is left to other tests.
  Run({"-m", "1", "-o", "1"});
  const std::vector<LogEntry> entries = m_log.Entries();
  // Has to stop the test when it fails, because the loop below indexes the first four entries.
  ASSERT_GE(entries.size(), 4u);
  const char* banner[4] = {
      "QX7406 for Android v20111216(Library: v1.0.0.809) started.",
      "Debug: OFF", "Debug level: 0", "Output to: LOGD"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(entries[i].m_prio, QXMD_PRIO_INFO);
    EXPECT_EQ(entries[i].m_tag, QXMD_LOG_TAG);
    EXPECT_EQ(entries[i].m_text, banner[i]);
  }
}

// One injected failure: the m_nth call of kind m_call fails with m_errno. m_request selects the
// ioctl and is 0 for the other calls.
struct StartupFailureCase {
  const char* m_name;
  std::vector<std::string> m_args;
  VD_Call m_call;
  uint32_t m_request;
  // Counts from 1. The magnetometer is opened first, so open number 2 is the accelerometer's.
  int m_nth;
  // With 0 nothing is injected and the run has to fail through its arguments, as in the "Options"
  // case.
  int m_errno;
  int m_code;
  std::vector<std::string> m_errors; /* priority-6 messages, in order */
};

const StartupFailureCase kStartupFailureCases[] = {
    /* Device failures end before the command line is read: its invalid
       option would otherwise give -1 and its missing layout a message. */
    {"MagnetometerOpen",
     {"-q"},
     VD_CALL_OPEN,
     0,
     1,
     ENOENT,
     QXMD_EXIT_DEVICE,
     {"QXD_InitDevice:58 open Error (No such file or directory)."}},
    {"AccelerometerOpen",
     {"-q"},
     VD_CALL_OPEN,
     0,
     2,
     EACCES,
     QXMD_EXIT_DEVICE,
     {}},
    {"AccelerometerTimer",
     {"-q"},
     VD_CALL_TIMER_CREATE,
     0,
     1,
     EAGAIN,
     QXMD_EXIT_DEVICE,
     {}},
    {"Options",
     {"-m", "1", "-o", "1", "-y"},
     VD_CALL_OPEN,
     0,
     99,
     0,
     QXMD_EXIT_OPTIONS,
     {kInvalid}},
    {"FuseRomPowerDown",
     {"-m", "1", "-o", "1"},
     VD_CALL_IOCTL,
     MAG_IOC_SET_MODE,
     1,
     EIO,
     QXMD_EXIT_FUSEROM,
     {"QXD_SetMode:285 ioctl Error (Input/output error).",
      "ReadQX7406FUSEROM:391 Error."}},
    {"FuseRomRead",
     {"-m", "1", "-o", "1"},
     VD_CALL_IOCTL,
     MAG_IOC_READ_REGS,
     1,
     EIO,
     QXMD_EXIT_FUSEROM,
     {"QXD_RxData:174 ioctl Error (Input/output error).",
      "ReadQX7406FUSEROM:403 Error."}},
};

class StartupFailureTest
    : public StartupTest,
      public ::testing::WithParamInterface<StartupFailureCase> {};

// Start-up fails before the daemon's work begins in each case, so no thread may have been created
// and the open status may not have been asked for. ExpectEnd then checks that the nodes are
// closed, also when only one of them could be opened.
TEST_P(StartupFailureTest, EndsWithItsCodeAndClosesBothDevices) {
  const StartupFailureCase& c = GetParam();
  if (c.m_errno != 0) VD_FailNth(c.m_call, c.m_request, c.m_nth, c.m_errno);
  EXPECT_EQ(Run(c.m_args), c.m_code);
  EXPECT_EQ(m_log.Texts(QXMD_PRIO_ERROR), c.m_errors);
  if (c.m_code == QXMD_EXIT_DEVICE) {
    EXPECT_TRUE(VD_TraceCalls(VD_CALL_IOCTL).empty()); /* nothing parsed */
  }
  EXPECT_TRUE(VD_TraceCalls(VD_CALL_THREAD_CREATE).empty());
  EXPECT_FALSE(Asked(MAG_IOC_GET_OPEN_STATUS));
  ExpectEnd(c.m_code);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartupFailureTest, ::testing::ValuesIn(kStartupFailureCases),
    [](const ::testing::TestParamInfo<StartupFailureCase>& info) {
      return std::string(info.param.m_name);
    });

/* The magnetometer requests of start-up, in order: the command line's
   driver fallbacks, the layout matrices of the record's initialisation, the
   fuse-ROM read (power-down, fuse-ROM access, three registers, power-down),
   and only then the first wait for the open status. A failed command line
   stops before the record is initialised. */
struct StartupOrderCase {
  const char* m_name;
  std::vector<std::string> m_args;
  uint8_t m_driverLayout;
  int m_code;
  // Compared as a whole, so a request that is extra, missing or out of order fails the case.
  std::vector<std::pair<uint32_t, int>> m_requests; /* request, first byte
                                                       sent (-1: not looked
                                                       at) */
};

// Defined above the case table because After copies it while that table is initialised. The 3 is
// the first byte sent with the register read, its register count.
const std::vector<std::pair<uint32_t, int>> kRecordAndFuseRom = {
    {MAG_IOC_GET_MATRICES, -1},
    {MAG_IOC_SET_MODE, QX7406_MODE_POWER_DOWN},
    {MAG_IOC_SET_MODE, QX7406_MODE_FUSE_ROM},
    {MAG_IOC_READ_REGS, 3},
    {MAG_IOC_SET_MODE, QX7406_MODE_POWER_DOWN},
    {MAG_IOC_GET_OPEN_STATUS, -1},
};

// Takes the first list by value, so it can be extended and returned while the shared tail stays
// unchanged.
std::vector<std::pair<uint32_t, int>> After(
    std::vector<std::pair<uint32_t, int>> first,
    const std::vector<std::pair<uint32_t, int>>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

const StartupOrderCase kStartupOrderCases[] = {
    {"DriverFallbacks",
     {},
     4,
     QXMD_EXIT_OPEN_STATUS,
     After({{MAG_IOC_GET_LAYOUT, -1}, {MAG_IOC_GET_OUTBIT, -1}},
           kRecordAndFuseRom)},
    {"NoLayoutStopsBeforeTheRecord",
     {"-o", "1"},
     0,
     QXMD_EXIT_OPTIONS,
     {{MAG_IOC_GET_LAYOUT, -1}}},
};

class StartupOrderTest
    : public StartupTest,
      public ::testing::WithParamInterface<StartupOrderCase> {};

TEST_P(StartupOrderTest, AsksTheDriverInStartupOrder) {
  const StartupOrderCase& c = GetParam();
  VD_SetLayout(c.m_driverLayout);
  VD_SetOutbit(1);
  EXPECT_EQ(Run(c.m_args), c.m_code); /* no open event: the wait fails */
  std::vector<std::pair<uint32_t, int>> requests;
  for (const VD_TraceEntry& e : VD_TraceCalls(VD_CALL_IOCTL)) {
    // The trace also holds the accelerometer's requests. In the Linux request encoding bits 8 to
    // 15 are the type, which tells the two devices apart whatever the command number or size.
    if ((e.m_request & 0xFF00u) != 0x6300u) continue; /* magnetometer only */
    const bool sendsByte =
        e.m_request == MAG_IOC_SET_MODE || e.m_request == MAG_IOC_READ_REGS;
    // A byte-sending request without data is recorded as -1 as well, so it fails the comparison
    // instead of reading past an empty buffer.
    requests.emplace_back(e.m_request,
                          sendsByte && !e.m_in.empty() ? e.m_in[0] : -1);
  }
  EXPECT_EQ(requests, c.m_requests);
  ExpectEnd(c.m_code);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StartupOrderTest, ::testing::ValuesIn(kStartupOrderCases),
    [](const ::testing::TestParamInfo<StartupOrderCase>& info) {
      return std::string(info.param.m_name);
    });

// The driver is set to the opposite bit each time: option "0" runs against driver bit 1. A run
// that used the driver's value would therefore send the wrong CNTL1 byte.
TEST_F(StartupTest, TheChosenOutputBitReachesTheMeasurements) {
  struct {
    const char* m_option;
    uint8_t m_single; /* CNTL1 value of a single measurement */
  } const cases[] = {{"0", QX7406_MODE_SINGLE},
                     {"1", QX7406_MODE_SINGLE | QX7406_CNTL1_BIT16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m_option);
    // Both cases share one test body. Without clearing, the second would also see the first one's
    // mode requests, and ExpectEnd, which wants exactly one end message, would find two.
    VD_Reset();
    m_log.Clear();
    VD_SetOutbit(c.m_option[0] == '0' ? 1 : 0); /* the command line wins */
    VD_SetDelays(-1, 20 * VD_NS_PER_MS, -1);
    // The compass is open from 1 s to 1.1 s of virtual time, which leaves room for measurements.
    // No second open follows, so the next wait fails and ends the run.
    VD_AtOpen(VD_NS_PER_S);
    VD_AtClose(VD_NS_PER_S + 100 * VD_NS_PER_MS);
    EXPECT_EQ(Run({"-m", "2", "-o", c.m_option}), QXMD_EXIT_OPEN_STATUS);
    int singles = 0;
    for (const VD_TraceEntry& e : VD_TraceOf(MAG_IOC_SET_MODE)) {
      ASSERT_FALSE(e.m_in.empty());
      // Only the low four bits are compared, so a single measurement is counted with or without
      // the 16-bit flag. Comparing the full byte here would skip the wrong values that the next
      // check has to catch.
      if ((e.m_in[0] & 0x0F) == QX7406_MODE_SINGLE) {
        ++singles;
        EXPECT_EQ(e.m_in[0], c.m_single);
      }
    }
    // Without this the test would pass when no measurement was made at all.
    EXPECT_GT(singles, 0);
    ExpectEnd(QXMD_EXIT_OPEN_STATUS);
  }
}

// getopt keeps its place inside an option cluster between calls. After "-xs" stops at 'x', a
// second parse that did not start afresh could go on with the 's' and switch to console mode.
TEST_F(StartupTest, AnAbortedOptionClusterDoesNotLeakIntoTheNextRun) {
  {
    // The inner scope destroys this vector before the second run, so that run cannot depend on the
    // old strings.
    Args first({"-xs"}); /* stops inside the cluster, before 's' */
    EXPECT_EQ(QXMD_Main(first.Count(), first.Vector()), QXMD_EXIT_OPTIONS);
  }
  // The first run logged the invalid-argument message and an end message, which would upset the
  // checks below. The trace can stay: that run stopped at its options, before any open-status
  // request.
  m_log.Clear();
  EXPECT_EQ(Run({"-m", "3", "-o", "1"}), QXMD_EXIT_OPEN_STATUS);
  EXPECT_EQ(g_consoleMode, 0);
  EXPECT_FALSE(m_log.Contains(QXMD_PRIO_ERROR, kInvalid));
  EXPECT_TRUE(Asked(MAG_IOC_GET_OPEN_STATUS)); /* daemon mode, not console */
  ExpectEnd(QXMD_EXIT_OPEN_STATUS);
}

/* ---- The production executable ---- */

TEST(ProductionExecutable, ExitsWithMinusTwoWithoutTheDeviceNodes) {
  struct stat st;
  // With either node present the run could get past the first open and touch real hardware, and
  // the expected "No such file" error would not be certain.
  if (stat(QXD_MAG_NODE, &st) == 0 || stat(QXD_ACC_NODE, &st) == 0) {
    GTEST_SKIP() << "this host has the device nodes";
  }
  // The runner is inserted unquoted, so the shell may split it into words, while the quoted path
  // stays one word. popen reads standard output only, hence the redirection of standard error.
  const std::string command =
      std::string(QXMD_EXECUTABLE_RUNNER) + " '" + QXMD_EXECUTABLE + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  // An exit status keeps just the low 8 bits: -2 arrives as 254, and the cast to int8_t turns it
  // back into -2.
  EXPECT_EQ((int8_t)WEXITSTATUS(status), QXMD_EXIT_DEVICE) << output;
  const size_t error = output.find(
      "QXD_InitDevice:58 open Error (No such file or directory).\n");
  const size_t end = output.find("QX7406/B for Android end (-2).\n");
  EXPECT_NE(error, std::string::npos) << output;
  EXPECT_NE(end, std::string::npos) << output;
  // The error has to come before the end message, which closes the run here as on the other paths.
  EXPECT_LT(error, end);
}

}  // namespace
