/*
 * Console mode: menu lines read in pieces of at most 9 characters, the
 * choices they select, the end of standard input ending the menu like a
 * quit, the shipment test and a measurement on the main thread between a
 * load and a save.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/qxmd_loop.h"
#include "tests/daemon/test_main_fixture.h"

namespace {

using namespace qxmd_main_test;

/* ---- Menu choices ---- */

struct MenuCase {
  const char* m_name;
  const char* m_input;
  std::vector<int> m_choices; /* successive results, up to the end of input */
};

constexpr int T = QXMD_MENU_TEST;
constexpr int M = QXMD_MENU_MEASURE;
constexpr int Q = QXMD_MENU_QUIT;
constexpr int N = QXMD_MENU_NONE;

const MenuCase kMenuCases[] = {
    {"Letters", "t\nT\n1\nq\nQ\n", {T, T, M, Q, Q, Q}},
    {"NothingSelected", "2\nx\n\n 1\n", {N, N, N, N, Q}},
    {"FirstCharacterDecides", "test\n1q\nquit\n", {T, M, Q, Q}},
    {"NineCharactersThenTheRest", "xxxxxxxxxq\n", {N, Q, Q}},
    {"NewlineAsTheTenthCharacter", "abcdefgh1\n", {N, N, Q}},
    {"LongLineInPiecesOfNine", "123456789t12345678\n", {M, T, N, Q}},
    {"LastLineWithoutNewline", "x\nT", {N, T, Q}},
    {"EmptyInput", "", {Q}},
};

class MenuTest : public MainTest,
                 public ::testing::WithParamInterface<MenuCase> {};

TEST_P(MenuTest, DecidesEachPieceOnItsFirstCharacter) {
  const MenuCase& c = GetParam();
  SetInput(c.m_input);
  std::vector<int> choices;
  for (size_t i = 0; i < c.m_choices.size(); ++i)
    choices.push_back(ReadMenuChoice());
  EXPECT_EQ(choices, c.m_choices);
}

INSTANTIATE_TEST_SUITE_P(Lines, MenuTest, ::testing::ValuesIn(kMenuCases),
                         [](const ::testing::TestParamInfo<MenuCase>& info) {
                           return std::string(info.param.m_name);
                         });

/* ---- The menu loop ---- */

using ConsoleTest = MainTest;

const std::vector<std::string> kConsole = {"-s", "-m", "1", "-o", "1"};

TEST_F(ConsoleTest, QuitAndEndOfInputBothEndWithZero) {
  for (const char* input : {"x\n2\nq\n", "x\n\n"}) {
    SCOPED_TRACE(input);
    VD_Reset();
    m_log.Clear();
    SetInput(input);
    EXPECT_EQ(Run(kConsole), QXMD_EXIT_QUIT);
    EXPECT_EQ(g_consoleMode, 1);
    EXPECT_FALSE(Asked(MAG_IOC_GET_OPEN_STATUS));
    EXPECT_TRUE(VD_TraceCalls(VD_CALL_THREAD_CREATE).empty());
    EXPECT_FALSE(Asked(MAG_IOC_RESET)); /* neither test nor measurement */
    ExpectEnd(QXMD_EXIT_QUIT);
  }
}

TEST_F(ConsoleTest, TestChoiceRunsTheShipmentTestAndTheMenuGoesOn) {
  SetInput("t\nT\nq\n");
  EXPECT_EQ(Run(kConsole), QXMD_EXIT_QUIT);
  EXPECT_EQ(VD_TraceOf(MAG_IOC_RESET).size(), 2u); /* one reset per test */
  EXPECT_FALSE(SettingsExist());
  ExpectEnd(QXMD_EXIT_QUIT);
}

/* A console measurement runs until one of its steps fails; here the third
   block read does. */
struct MeasureCase {
  const char* m_name;
  bool m_presetFile;
  long m_hdst1;             /* form 1's kept level in the saved file */
  long m_ho1;               /* form 1's kept offset x in the saved file */
  const char* m_loadReport; /* the load's numbered report, or null */
};

const MeasureCase kMeasureCases[] = {
    {"LoadedCalibrationIsSavedBack", true, 2, 345, nullptr},
    {"MissingFileIsClearedAndSaved", false, 0, 0,
     "LoadParameters:43 fopen Error (No such file or directory)."},
};

class ConsoleMeasureTest : public MainTest,
                           public ::testing::WithParamInterface<MeasureCase> {};

TEST_P(ConsoleMeasureTest, MeasuresOnTheMainThreadBetweenLoadAndSave) {
  const MeasureCase& c = GetParam();
  if (c.m_presetFile) WriteSettings(SettingsText(1, 2, 12, 345));
  VD_SetDelays(-1, 20 * VD_NS_PER_MS, -1);
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_DATA, 3, EIO);
  g_stopMeasure.store(1); /* left over; the measurement must clear it */
  SetInput("1\nq\n");

  ::testing::internal::CaptureStderr(); /* console reports of the failure */
  const int code = Run(kConsole);
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code, QXMD_EXIT_QUIT);
  const std::vector<VD_TraceEntry> reads = VD_TraceOf(MAG_IOC_GET_DATA);
  ASSERT_EQ(reads.size(), 3u);
  for (const VD_TraceEntry& e : reads) EXPECT_EQ(e.m_thread, VD_THREAD_MAIN);
  EXPECT_TRUE(VD_TraceCalls(VD_CALL_THREAD_CREATE).empty());
  EXPECT_NE(
      err.find("QXD_GetMagneticData:226 ioctl Error (Input/output error).\n"),
      std::string::npos)
      << err;
  /* The settings' numbered report takes the console route too. */
  if (c.m_loadReport != nullptr) {
    EXPECT_NE(err.find(std::string(c.m_loadReport) + "\n"), std::string::npos)
        << err;
    EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_ERROR, "LoadParameters"));
  }

  const std::map<std::string, long> saved = ReadSettings();
  ASSERT_EQ(saved.size(), 20u);
  EXPECT_EQ(saved.at("HSUC_HDST_FORM1"), c.m_hdst1);
  EXPECT_EQ(saved.at("HSUC_HO_FORM1.x"), c.m_ho1);
  ExpectEnd(QXMD_EXIT_QUIT);
}

INSTANTIATE_TEST_SUITE_P(Calibration, ConsoleMeasureTest,
                         ::testing::ValuesIn(kMeasureCases),
                         [](const ::testing::TestParamInfo<MeasureCase>& info) {
                           return std::string(info.param.m_name);
                         });

}  // namespace
