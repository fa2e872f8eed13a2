/*
 * qxmd-sim --console: the daemon's console on the simulated chip, driven by
 * key presses, for a sound chip and for chips with a chosen fault, with the
 * program's exit status for the shipment test's result. The built program
 * runs each case in simulated time (well under a second).
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/host/sim/sim_test_support.h"

namespace {

#ifdef QXMD_SIM_EXE

struct ConsoleCase {
  const char* m_name;
  const char* m_scenario;
  const char* m_keys;
  std::vector<const char*> m_lines; /* whole lines of the output, in order */
  int m_status; /* 0, 4 a shipment test ended in FAIL, 5 in STOPPED */
};

const ConsoleCase kConsole[] = {
    {"SoundChipPassesAndMeasures",
     "field 48 60\nasa 128 140 120\nend 10\n0 delays 10 20\n",
     "t1q",
     {"  menu: 1 measure (ended by the simulator after 2 s), t shipment "
      "test, q quit",
      "1-18  ASAX            128       1     254  PASS",
      "2-19  SLF_REVSHZ    -1550   -3200    -800  PASS",
      "Shipment test: 1 PASS",
      "LoadParameters:43 fopen Error (No such file or directory).",
      "qxmd-sim: the console ended with 0; the daemon's log:",
      "  info  QX7406/B for Android end (0)."},
     0},
    {"BadFuseRomFailsItsItem",
     "asa 0 128 128\nend 10\n",
     "t",
     {"1-18  ASAX              0       1     254  FAIL",
      "1-19  ASAY            128       1     254  PASS",
      "Shipment test: -1 FAIL (1 of 28 items failed)"},
     4},
    {"FailingBlockReadStopsTheTest",
     "end 10\n0 fault GET_DATA EIO once\n",
     "tq",
     {"QXD_GetMagneticData:226 ioctl Error (Input/output error).",
      "FctShipmntTestProcess_Body:647 Error.",
      "Shipment test: 0 STOPPED (device step error 647)",
      "qxmd-sim: the console ended with 0; the daemon's log:"},
     5},
    {"StoppedAfterAPassStillCounts",
     "end 10\n0 fault GET_DATA EIO once\n",
     "tt",
     {"Shipment test: 0 STOPPED (device step error 647)",
      "Shipment test: 1 PASS"},
     5},
};

class ConsoleTest : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(ConsoleTest, ShowsTheConsolesOutput) {
  const ConsoleCase& c = GetParam();
  TempDir dir;
  const std::string file = dir.Path() + "/chip.txt";
  std::ofstream(file) << c.m_scenario;
  std::string out;
  /* the daemon's own exit code stays 0; the program's says the result */
  ASSERT_EQ(RunSimProgram(
                "--console " + std::string(c.m_keys) + " '" + file + "'", &out),
            c.m_status)
      << out;
  size_t from = 0;
  for (const char* line : c.m_lines) {
    const size_t at = out.find(std::string("\n") + line + "\n", from);
    ASSERT_NE(at, std::string::npos)
        << "missing or out of order: " << line << "\n"
        << out;
    from = at + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, ConsoleTest, ::testing::ValuesIn(kConsole),
                         [](const ::testing::TestParamInfo<ConsoleCase>& i) {
                           return std::string(i.param.m_name);
                         });

/* A measurement runs until the simulator ends it, with the blocks read. */
TEST(SimConsole, MeasurementEndedAfterTwoSimulatedSeconds) {
  TempDir dir;
  const std::string file = dir.Path() + "/chip.txt";
  std::ofstream(file) << "end 10\n0 delays 100 -1\n";
  std::string out;
  ASSERT_EQ(RunSimProgram(
                "--svg '" + dir.Path() + "' --console 1 '" + file + "'", &out),
            0);
  EXPECT_NE(out.find("qxmd-sim: 2.000 s: measured for 2.0 s, 20 blocks read"),
            std::string::npos)
      << out;
}

/* Every sleep failing: simulated time stands still while the measurement
   spins; the simulator ends it and the console goes on to quit. */
TEST(SimConsole, SpinningMeasurementIsEnded) {
  TempDir dir;
  const std::string file = dir.Path() + "/chip.txt";
  std::ofstream(file)
      << "end 10\n0 delays 10 20\n1 fault NANOSLEEP EIO always\n";
  std::string out;
  ASSERT_EQ(RunSimProgram(
                "--svg '" + dir.Path() + "' --console 1q '" + file + "'", &out),
            0);
  EXPECT_NE(out.find("qxmd-sim: no progress: simulated time stood still at "
                     "1.0"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("qxmd-sim: the console ended with 0;"), std::string::npos);
}

#endif /* QXMD_SIM_EXE */

}  // namespace
