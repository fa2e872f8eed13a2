/*
 * docs/calibration.md against the sweep: each statement the page makes
 * about a cell of the maps is found in the page (spaces and line breaks
 * aside) and the cell's run, made as qxmd-sim --sweep makes it, says the
 * same. A change of the simulator, the daemon or the page that breaks a
 * statement fails here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/sim/sim_sweep.h"
#include "tests/host/sim/sim_test_support.h"

namespace {

struct SweepClaim {
  const char* m_name;
  const char* m_phrase; /* as the page words it */
  const char* m_motion; /* "figure8", "tumble", "table" */
  int m_outbit;         /* 1 16-bit, 0 14-bit */
  double m_fieldUt, m_inclinationDeg;
  int m_level;           /* the level at the end */
  double m_fromS, m_toS; /* accuracy 3 within [s] (level 3 only) */
};

const SweepClaim kClaims[] = {
    {"TumbleWeakPoleStopsAtTwo16", "(30 µT at -80° and +80°, which stop at 2)",
     "tumble", 1, 30, -80, 2, 0, 0},
    {"TumbleWeakNorthPoleStopsAtTwo16",
     "(30 µT at -80° and +80°, which stop at 2)", "tumble", 1, 30, 80, 2, 0, 0},
    {"TumbleWeakPoleStopsAtTwo14", "and one at 14-bit (30 µT at -80°)",
     "tumble", 0, 30, -80, 2, 0, 0},
    {"TumbleStrongFieldWithinTwelve", "within 6 to 12 s from 40 µT up",
     "tumble", 1, 40, 60, 3, 6, 12},
    {"Figure8StopsAtTwo14", "(40 µT at -40° stops at 2;", "figure8", 0, 40, -40,
     2, 0, 0},
    {"Figure8Slow14", "70 µT at -20° takes 10.7 s)", "figure8", 0, 70, -20, 3,
     10.65, 10.75},
    {"Figure8WeakStopsBelowThree", "At 30 µT it stops at accuracy 1 or 2",
     "figure8", 1, 30, -20, 1, 0, 0},
    {"Figure8TwentyEquatorStops", "at 20 µT it stops at 1 or 2 at -40° and 0°",
     "figure8", 1, 20, 0, 1, 0, 0},
    {"Figure8TwentySlow", "takes 22 to 31 s at -20° and +20°", "figure8", 1, 20,
     -20, 3, 22, 31},
    {"TableNeverCalibrates",
     "Turning the phone on a table never calibrates (accuracy 0 everywhere",
     "table", 1, 50, 60, 0, 0, 0},
};

/* Words joined by single spaces. */
std::string Joined(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

class SweepDocsTest : public ::testing::TestWithParam<SweepClaim> {};

TEST_P(SweepDocsTest, PageAndRunAgree) {
  const SweepClaim& c = GetParam();
  std::ifstream page(std::string(QXMD_DOCS_DIR) + "/calibration.md");
  std::stringstream text;
  text << page.rdbuf();
  EXPECT_NE(Joined(text.str()).find(Joined(c.m_phrase)), std::string::npos)
      << "docs/calibration.md no longer says: " << c.m_phrase;
  const SimSweepMotion* motion = nullptr;
  for (const SimSweepMotion& m : SimSweepMotions())
    if (std::string(m.m_name) == c.m_motion) motion = &m;
  ASSERT_NE(motion, nullptr);
  SimScenario sc;
  std::string error;
  ASSERT_TRUE(SimParseScenario(
      SimSweepScenario(*motion, c.m_outbit, c.m_fieldUt, c.m_inclinationDeg),
      "cell", &sc, &error))
      << error;
  TempDir dir;
  SimOptions opt;
  opt.m_settingsDir = dir.Path();
  SimResult r;
  ASSERT_TRUE(SimRun(sc, opt, &r, &error)) << error;
  if (c.m_level == 3) {
    ASSERT_FALSE(r.m_periods.empty());
    const double s = (double)r.m_periods[0].m_toLevelNs[3] / 1e9;
    EXPECT_GE(s, c.m_fromS);
    EXPECT_LE(s, c.m_toS);
  } else {
    /* "1 or 2" claims: below 3, at least the level named */
    EXPECT_LT(r.m_finalLevel, 3);
    EXPECT_GE(r.m_finalLevel, c.m_level);
    if (c.m_level == 0) {
      EXPECT_EQ(r.m_finalLevel, 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Calibration, SweepDocsTest,
                         ::testing::ValuesIn(kClaims),
                         [](const ::testing::TestParamInfo<SweepClaim>& i) {
                           return std::string(i.param.m_name);
                         });

}  // namespace
