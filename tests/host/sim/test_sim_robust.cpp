/*
 * qxmd-sim, robustness: the program's answers to arguments it cannot use
 * and to --help / --version, a run whose simulated time stands still, and
 * the fixed-size records that keep a day-long run in bounded memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "daemon/qxmd_main.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/vdriver/vdriver.h"
#include "tests/host/sim/sim_test_support.h"

namespace {

/* Every 100 ms a measurement; from 2 s on every sleep fails at once, so the
   measurement thread spins while simulated time stands still. */
const char kSpinning[] =
    "end 10\n0 delays 10 20\n0 open\n0 motion figure8 4\n"
    "2 fault NANOSLEEP EIO always\n";

#ifdef QXMD_SIM_EXE

struct ProgramCase {
  const char* m_name;
  const char* m_args; /* {dir} stands for a fresh temporary folder */
  int m_status;
  const char* m_message; /* the whole output */
};

const ProgramCase kRefused[] = {
    {"MissingFileNamedAsGiven", "nonexist.txt", 2,
     "qxmd-sim: nonexist.txt: no such file (No such file or directory)\n"},
    {"MissingPathNamedAsGiven", "{dir}/none/x", 2,
     "qxmd-sim: {dir}/none/x: no such file (No such file or directory)\n"},
    {"FolderIsNoScenario", "{dir}", 2,
     "qxmd-sim: {dir}: is a folder, not a scenario file\n"},
    {"SettingsFolderMustExist", "--settings-dir {dir}/none calibrate", 2,
     "qxmd-sim: {dir}/none: no such folder (--settings-dir takes an "
     "existing folder)\n"},
};

std::string WithDir(std::string text, const std::string& dir) {
  for (size_t pos; (pos = text.find("{dir}")) != std::string::npos;)
    text.replace(pos, 5, dir);
  return text;
}

class RefusedArgumentTest : public ::testing::TestWithParam<ProgramCase> {};

/* Refused before anything runs: the message names the argument as given,
   and no folder is made. */
TEST_P(RefusedArgumentTest, StatusAndMessageNoRun) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(RunSimProgram("--fast --svg '" + dir.Path() + "/out' " +
                              WithDir(GetParam().m_args, dir.Path()),
                          &out),
            GetParam().m_status);
  EXPECT_EQ(out, WithDir(GetParam().m_message, dir.Path()));
  EXPECT_NE(access((dir.Path() + "/out").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Arguments, RefusedArgumentTest,
                         ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) {
                           return std::string(i.param.m_name);
                         });

/* A file or folder the user asked for that cannot be written ends the
   program with status 1 and the reason ({dir}/file is a plain file). */
const ProgramCase kUnwritable[] = {
    {"RecordInMissingFolder", "--record {dir}/none/r.txt calibrate", 1,
     "qxmd-sim: --record {dir}/none/r.txt: the daemon says \"QXMD_RECORD: "
     "cannot create {dir}/none/r.txt (No such file or directory); no "
     "recording.\"\n"},
    {"RecordRefusedBeforeTruth",
     "--record {dir}/none/r.txt --truth {dir}/t.csv calibrate", 1,
     "qxmd-sim: --record {dir}/none/r.txt: the daemon says \"QXMD_RECORD: "
     "cannot create {dir}/none/r.txt (No such file or directory); no "
     "recording.\"\n"},
    {"TruthInMissingFolder",
     "--record {dir}/r.txt --truth {dir}/none/t.csv calibrate", 1,
     "qxmd-sim: cannot write {dir}/none/t.csv: No such file or directory\n"},
    {"JsonInMissingFolder", "--json {dir}/none/x.json calibrate", 1,
     "qxmd-sim: cannot write {dir}/none/x.json: No such file or directory\n"},
    {"PicturesUnderAFile", "--svg {dir}/file/pictures calibrate", 1,
     "qxmd-sim: {dir}/file/pictures: cannot create the folder (Not a "
     "directory)\n"},
    {"SweepPicturesUnderAFile", "--sweep --svg {dir}/file/pictures", 1,
     "qxmd-sim: {dir}/file/pictures: cannot create the folder (Not a "
     "directory)\n"},
};

class UnwritableFileTest : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(UnwritableFileTest, StatusOneAndTheReason) {
  TempDir dir;
  std::ofstream(dir.Path() + "/file") << "a file\n";
  std::string out;
  EXPECT_EQ(
      RunSimProgram("--fast " + WithDir(GetParam().m_args, dir.Path()), &out),
      GetParam().m_status);
  const std::string line = WithDir(GetParam().m_message, dir.Path());
  EXPECT_TRUE(out.compare(0, line.size(), line) == 0 ||
              out.find("\n" + line) != std::string::npos)
      << out;
  EXPECT_NE(access((dir.Path() + "/t.csv").c_str(), F_OK), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, UnwritableFileTest,
                         ::testing::ValuesIn(kUnwritable),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) {
                           return std::string(i.param.m_name);
                         });

/* Without --svg, --json, --record or --settings-dir the program writes
   nothing where it runs: the settings file lives in a folder of its own
   under $TMPDIR, gone at the end; --svg DIR holds the pictures only. */
TEST(SimProgram, WritesOnlyWhatItIsAskedFor) {
  TempDir here, tmp;
  std::string out;
  const std::string env =
      "cd '" + here.Path() + "' && TMPDIR='" + tmp.Path() + "' ";
  for (const char* args :
       {"--fast calibrate", "--seeds 2 calibrate", "--console tq calibrate"}) {
    ASSERT_EQ(system((env + QXMD_SIM_EXE_RUNNER + " '" + QXMD_SIM_EXE + "' " +
                      args + " > /dev/null 2>&1")
                         .c_str()),
              0)
        << args;
    EXPECT_EQ(system(("test -z \"$(ls -A '" + here.Path() + "' '" + tmp.Path() +
                      "' | grep -v :)\"")
                         .c_str()),
              0)
        << args << ": files left behind";
  }
  EXPECT_EQ(RunSimProgram("--fast calibrate", &out), 0);
  EXPECT_NE(out.find("\n  settings file (in a temporary folder, removed at "
                     "the end; --settings-dir DIR keeps it):\n    "
                     "HSUC_HDST_FORM0 = 3\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("pictures"), std::string::npos) << out;
  EXPECT_EQ(
      RunSimProgram("--fast --svg '" + here.Path() + "/pics' calibrate", &out),
      0);
  EXPECT_NE(out.find("\n  pictures:\n    " + here.Path() +
                     "/pics/calibrate-angles.svg\n"),
            std::string::npos)
      << out;
  EXPECT_NE(access((here.Path() + "/pics/calibrate-samples.svg").c_str(), F_OK),
            -1);
  EXPECT_NE(access((here.Path() + "/pics/settings").c_str(), F_OK), 0);
}

TEST(SimProgram, UnknownScenarioNameListsTheKnownOnes) {
  std::string out;
  EXPECT_EQ(RunSimProgram("--fast calibrat", &out), 2);
  EXPECT_EQ(out.find("qxmd-sim: unknown scenario 'calibrat': the known ones "
                     "are "),
            0u)
      << out;
  for (const std::string& name : SimKnownScenarios())
    EXPECT_NE(out.find(name), std::string::npos) << name;
  EXPECT_NE(out.find("calibrate, "), std::string::npos) << out; /* sorted */
}

TEST(SimProgram, HelpListsEveryOptionOnItsOwnLineVersionNamesTheLibrary) {
  std::string out;
  EXPECT_EQ(RunSimProgram("--help", &out), 0);
  for (const char* option :
       {"\n  --fast ", "\n  --svg DIR ", "\n  --settings-dir DIR ",
        "\n  --seeds N ", "\n  --json FILE ", "\n  --record FILE ",
        "\n  --truth FILE ", "\n  --monitor ", "\n  --sweep ",
        "\n  --console KEYS ", "\n  --help ", "\n  --version "})
    EXPECT_NE(out.find(option), std::string::npos) << option << "\n" << out;
  EXPECT_EQ(out.find("usage: qxmd-sim "), 0u);
  EXPECT_EQ(RunSimProgram("--version", &out), 0);
  EXPECT_EQ(out, "qxmd-sim (qxmd 20111216 library 1.0.0.809)\n");
  EXPECT_EQ(RunSimProgram("--bogus", &out), 2);
  EXPECT_EQ(out.find("qxmd-sim: bad argument '--bogus'\nusage: "), 0u) << out;
}

#ifdef QXMD_SOAK_EXE
/* qxmd-soak answers --help and --version and refuses an unknown option
   before any hour runs (nothing made: no folder named after the option). */
TEST(SoakProgram, HelpVersionAndBadOptionRunNothing) {
  TempDir dir;
  std::string out;
  EXPECT_EQ(RunSimProgram("--help", &out, QXMD_SOAK_EXE), 0);
  EXPECT_EQ(out.find("usage: qxmd-soak [DIR]\n"), 0u) << out;
  EXPECT_NE(out.find("\n  --version "), std::string::npos) << out;
  EXPECT_EQ(RunSimProgram("--version", &out, QXMD_SOAK_EXE), 0);
  EXPECT_EQ(out, "qxmd-soak (qxmd 20111216 library 1.0.0.809)\n");
  EXPECT_EQ(RunSimProgram("--hours 2", &out, QXMD_SOAK_EXE), 2);
  EXPECT_EQ(out.find("qxmd-soak: bad argument '--hours'\nusage: "), 0u) << out;
  EXPECT_EQ(RunSimProgram("'" + dir.Path() + "/a' '" + dir.Path() + "/b'", &out,
                          QXMD_SOAK_EXE),
            2);
  EXPECT_NE(access((dir.Path() + "/a").c_str(), F_OK), 0);
  EXPECT_EQ(out.find("qxmd-soak: bad argument '" + dir.Path() + "/b'"), 0u)
      << out;
}
#endif

/* A settings file in --settings-dir that does not load is named with its
   line before the run (the daemon's own report names neither). */
TEST(SimProgram, BadSettingsFileIsNamedWithItsLine) {
  TempDir dir;
  std::ofstream(dir.Path() + "/qxmd_set.txt")
      << "HSUC_HDST_FORM0 = 3\nHSUC_HO_FORM0.x = 1.5\n";
  std::string out;
  EXPECT_EQ(RunSimProgram(
                "--fast --settings-dir '" + dir.Path() + "' calibrate", &out),
            0);
  EXPECT_EQ(out.find("qxmd-sim: note: " + dir.Path() +
                     "/qxmd_set.txt:2: 'HSUC_HO_FORM0.x = 1.5' ends in '.5' "
                     "where 'HSUC_HO_FORM0.y = <whole number>' should come; "
                     "the daemon will start uncalibrated\n"),
            0u)
      << out;
}

/* A scenario that opens without intervals runs, with a note first. */
TEST(SimProgram, OpeningWithoutDelaysSaysNothingWillBeMeasured) {
  TempDir dir;
  std::string file = dir.Path() + "/quiet.txt";
  std::ofstream(file) << "end 2\n0 open\n";
  std::string out;
  EXPECT_EQ(
      RunSimProgram("--fast --svg '" + dir.Path() + "' '" + file + "'", &out),
      0);
  EXPECT_NE(out.find("qxmd-sim: note: " + file +
                     " opens the compass but sets no 'delays': no application "
                     "asks for data, so nothing will be measured\n"),
            std::string::npos)
      << out;
}

TEST(SimProgram, RunWithoutProgressEndsWithStatusThreeAndSaysWhy) {
  TempDir dir;
  std::string file = dir.Path() + "/spin.txt";
  std::ofstream(file) << kSpinning;
  std::string out;
  EXPECT_EQ(
      RunSimProgram("--fast --svg '" + dir.Path() + "' '" + file + "'", &out),
      3);
  EXPECT_NE(out.find("qxmd-sim: no progress: simulated time stood still at "
                     "2.000 s while the daemon kept calling ("),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("NANOSLEEP failing at once with Input/output error); "
                     "the run was stopped there\n"),
            std::string::npos)
      << out;
}

#endif /* QXMD_SIM_EXE */

/* The stalled run ends the way a finished scenario does: the daemon stops,
   saves and exits; the figures cover the run up to the stall. */
TEST(NoProgress, SpinningDaemonIsStoppedAtTheStall) {
  TempDir dir;
  SimScenario sc;
  std::string error;
  ASSERT_TRUE(SimParseScenario(kSpinning, "spin.txt", &sc, &error)) << error;
  SimOptions opt;
  opt.m_settingsDir = dir.Path();
  SimResult r;
  ASSERT_TRUE(SimRun(sc, opt, &r, &error)) << error;
  EXPECT_TRUE(r.m_stalled);
  EXPECT_EQ(r.m_stallNs, 2 * VD_NS_PER_S);
  EXPECT_NE(r.m_stallCalls.find("NANOSLEEP failing at once"), std::string::npos)
      << r.m_stallCalls;
  EXPECT_EQ(r.m_exitCode, QXMD_EXIT_CLOSE_STATUS);
  ASSERT_EQ(r.m_periods.size(), 1u);
  EXPECT_EQ(r.m_periods[0].m_closeNs, 2 * VD_NS_PER_S);
  /* a failing sleep is no wake-up: about 100 per second before the stall */
  EXPECT_NEAR(r.m_periods[0].m_wakeups, 200, 5);
  EXPECT_TRUE(r.m_settingsExists);
}

/* ---- Fixed-size records ---- */

TEST(Thinned, KeepsEveryItemOfAShortSeriesAndEvenlySpacedOnesOfALongOne) {
  SimThinned<int, 16> shortSeries, longSeries;
  for (int i = 0; i < 16; i++) shortSeries.Add(i);
  EXPECT_EQ(shortSeries.size(), 16u);
  EXPECT_EQ(shortSeries.Stride(), 1u);
  for (int i = 0; i < 1000; i++) longSeries.Add(i);
  EXPECT_EQ(longSeries.Added(), 1000u);
  ASSERT_LE(longSeries.size(), 16u);
  EXPECT_GE(longSeries.size(), 8u); /* at least half full */
  for (size_t k = 0; k < longSeries.size(); k++)
    EXPECT_EQ(longSeries[k], (int)(k * longSeries.Stride())) << k;
}

TEST(Quantiles, ExactForFewValuesWithinABinForMany) {
  SimQuantiles few, many;
  for (int i = 100; i >= 1; i--) few.Add(i * 0.01); /* 0.01 .. 1.00 */
  EXPECT_DOUBLE_EQ(few.Rank(1, 2), 0.51);
  EXPECT_DOUBLE_EQ(few.Rank(95, 100), 0.96);
  EXPECT_DOUBLE_EQ(few.Max(), 1.0);
  const uint64_t n = 100 * 2000; /* every value 100 times */
  ASSERT_GT(n, SimQuantiles::kExact);
  for (uint64_t i = 0; i < n; i++) many.Add((double)(i % 2000) * 0.0013);
  EXPECT_EQ(many.Count(), n);
  EXPECT_NEAR(many.Rank(1, 2), 1000 * 0.0013, SimQuantiles::kBinWidth);
  EXPECT_NEAR(many.Rank(95, 100), 1900 * 0.0013, SimQuantiles::kBinWidth);
  EXPECT_DOUBLE_EQ(many.Max(), 1999 * 0.0013);
}

/* The driver's records are taken and forgotten, so that they do not pile
   up over a long run. */
TEST(VirtualDriverRecords, TakeYprEmptiesTheRecords) {
  VD_World world;
  EXPECT_TRUE(VD_TakeYpr().empty());
  EXPECT_TRUE(VD_Ypr().empty());
}

}  // namespace
