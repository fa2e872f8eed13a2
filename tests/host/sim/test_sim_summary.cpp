/*
 * qxmd-sim, what a run tells: the summary's messages with their own times
 * and the expected ones explained, orientation reports from a stale
 * magnetic vector, the status line within 80 columns, the JSON form of the
 * summary, the figures over seeds, and the sweep's scenarios and maps.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "host/sim/sim_json.h"
#include "host/sim/sim_run.h"
#include "host/sim/sim_scenario.h"
#include "host/sim/sim_status.h"
#include "host/sim/sim_summary.h"
#include "host/sim/sim_svg.h"
#include "host/sim/sim_sweep.h"
#include "host/vdriver/vdriver.h"
#include "tests/fixtures/svg_faults.h"
#include "tests/host/sim/sim_test_support.h"
#include "tools/common/tool_text.h"

namespace {

SimResult RunText(const std::string& text, uint64_t seed = 1) {
  TempDir dir;
  SimScenario sc;
  std::string error;
  EXPECT_TRUE(SimParseScenario(text, "t.txt", &sc, &error)) << error;
  sc.m_seed = seed;
  SimOptions opt;
  opt.m_settingsDir = dir.Path();
  SimResult r;
  EXPECT_TRUE(SimRun(sc, opt, &r, &error)) << error;
  return r;
}

/* Opened twice: calibrated by waving, closed, opened again at 5.5 s. */
const char kTwice[] =
    "offset 300 -200 150\nend 8\n0 delays 10 20\n0 open\n0 motion figure8 "
    "4\n3 close\n5.5 open\n";

const SimMessage* Find(const SimResult& r, const std::string& text) {
  for (const SimMessage& m : r.m_messages)
    if (m.m_text == text) return &m;
  return nullptr;
}

TEST(SummaryMessages, RepeatsKeepTheirOwnTimes) {
  SimResult r = RunText(kTwice);
  const SimMessage* opened = Find(r, "Compass Opened.");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->m_count, 2);
  EXPECT_EQ(opened->m_times,
            (std::vector<int64_t>{0, 5 * VD_NS_PER_S})); /* by the second */
  std::string summary = SimSummary(r);
  EXPECT_NE(summary.find("I Compass Opened.  (x2: 0.0, 5.0 s)\n"),
            std::string::npos)
      << summary;
}

TEST(SummaryMessages, ExpectedStartMessagesAreExplainedOnce) {
  SimResult r = RunText(kTwice);
  std::string summary = SimSummary(r);
  EXPECT_NE(summary.find("E LoadParameters:43 fopen Error (No such file or "
                         "directory).  [1]\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("[1] expected: no settings file yet"),
            std::string::npos);
  EXPECT_NE(summary.find("E GetMagneticVector has failed (0x0020).  [2]\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("[2] expected: at a first opening"),
            std::string::npos);
  /* a field change in the middle of a period is not explained away */
  SimMessage later{3 * VD_NS_PER_S,
                   6,
                   "GetMagneticVector has failed (0x0020).",
                   1,
                   {3 * VD_NS_PER_S},
                   3 * VD_NS_PER_S};
  r.m_messages = {later};
  EXPECT_EQ(SimSummary(r).find("expected"), std::string::npos);
}

/* Orientation asked for without magnetic data: nothing renews the
   magnetic vector, and the reports from 1 s after the change on are
   counted and flagged. */
TEST(StaleVector, OrientationWithoutMagneticDataIsCountedAndFlagged) {
  SimResult r = RunText(
      "end 8\n0 delays 10 20\n0 open\n0 motion figure8 4\n"
      "4 delays -1 20\n4 motion orient 90 0 0 1\n");
  ASSERT_EQ(r.m_periods.size(), 1u);
  EXPECT_NEAR(r.m_staleOri, 3 * 50, 3); /* 5 s to 8 s at 20 ms */
  EXPECT_EQ(r.m_periods[0].m_staleOri, r.m_staleOri);
  for (const SimReport& rep : r.m_reports) {
    if (rep.m_timeNs < 5 * VD_NS_PER_S) {
      EXPECT_FALSE(rep.m_stale) << rep.m_timeNs;
    }
  }
  std::string summary = SimSummary(r);
  EXPECT_NE(summary.find(
                ToolFormat("    STALE: %d orientation reports", r.m_staleOri)),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("WARNING: "), std::string::npos);
  /* the same scenario with magnetic data: no remark */
  SimResult fresh = RunText(
      "end 8\n0 delays 10 20\n0 open\n0 motion figure8 4\n"
      "4 motion orient 90 0 0 1\n");
  EXPECT_EQ(fresh.m_staleOri, 0);
  EXPECT_EQ(SimSummary(fresh).find("STALE"), std::string::npos);
}

TEST(StatusLine, FitsEightyColumnsAndNamesTheMotion) {
  SimSecond s{};
  s.m_timeNs = 86399 * VD_NS_PER_S;
  s.m_open = s.m_record = true;
  s.m_level = 3;
  s.m_errUt = 1234.5;
  s.m_yawDeg = 359.9;
  s.m_trueYawDeg = 180.1;
  s.m_reports = 150;
  s.m_motion = "figure8";
  std::string line = SimStatusLine(s);
  EXPECT_LE(line.size(), 79u) << line;
  EXPECT_NE(line.find("  figure8"), std::string::npos) << line;
  EXPECT_NE(line.find("(+179.8)"), std::string::npos) << line;
  s.m_errUt = 0.214;
  EXPECT_NE(SimStatusLine(s).find("offset err  0.21 uT"), std::string::npos);
}

/* Keys of the JSON summary, as documented in docs/simulator.md. */
TEST(JsonSummary, HasEveryFigureUnderItsDocumentedKey) {
  SimResult r = RunText(kTwice);
  std::string j = SimJson(r, 1);
  for (const char* key : {"scenario",
                          "seed",
                          "simulated_s",
                          "exit_code",
                          "exit_meaning",
                          "stalled",
                          "stall_s",
                          "stall_calls",
                          "no_delays",
                          "figures",
                          "to_accuracy_1_s",
                          "to_accuracy_2_s",
                          "to_accuracy_3_s",
                          "final_offset_error_ut",
                          "heading_median_deg",
                          "heading_p95_deg",
                          "magnetic_reports_per_s",
                          "orientation_reports_per_s",
                          "wakeups_per_s",
                          "stale_orientation_reports",
                          "periods",
                          "open_s",
                          "close_s",
                          "closed",
                          "start_level",
                          "to_accuracy_s",
                          "records",
                          "magnetic_reports",
                          "magnetic_requested",
                          "orientation_reports",
                          "orientation_requested",
                          "wakeups",
                          "level_changes",
                          "level_change_count",
                          "final",
                          "level",
                          "offset_units",
                          "offset_ut",
                          "true_units",
                          "true_ut",
                          "units_per_ut",
                          "error_ut",
                          "heading",
                          "reports",
                          "median_deg",
                          "p95_deg",
                          "max_deg",
                          "stale_orientation",
                          "at_level_3",
                          "messages",
                          "priority",
                          "text",
                          "count",
                          "times_s",
                          "last_s",
                          "expected",
                          "other_messages",
                          "debug_messages",
                          "settings",
                          "path",
                          "written"})
    EXPECT_NE(j.find(std::string("\"") + key + "\": "), std::string::npos)
        << key;
  EXPECT_NE(j.find("\"text\": \"Compass Opened.\", \"count\": 2, "
                   "\"times_s\": [0, 5]"),
            std::string::npos)
      << j;
  /* balanced and with no stray control characters */
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < j.size(); i++) {
    char c = j[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
      EXPECT_NE(c, '\n');
      continue;
    }
    if (c == '"') inString = true;
    if (c == '{' || c == '[') depth++;
    if (c == '}' || c == ']') depth--;
    EXPECT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
}

TEST(Seeds, MedianAndRangeOverRunsMissingValuesLast) {
  std::vector<SimResult> runs(3);
  const double errs[3] = {0.5, 0.1, 0.3};
  for (int k = 0; k < 3; k++) {
    runs[k].m_finalErrUt = errs[k];
    SimPeriod p{};
    p.m_closeNs = 10 * VD_NS_PER_S;
    for (int64_t& t : p.m_toLevelNs) t = -1;
    if (k < 2) p.m_toLevelNs[3] = (k + 5) * VD_NS_PER_S; /* 5, 6, never */
    runs[k].m_periods.push_back(p);
  }
  for (const SimSpread& s : SimSpreads(runs)) {
    if (std::string(s.m_name) == "final_offset_error_ut") {
      EXPECT_DOUBLE_EQ(s.m_median, 0.3);
      EXPECT_DOUBLE_EQ(s.m_min, 0.1);
      EXPECT_DOUBLE_EQ(s.m_max, 0.5);
    }
    if (std::string(s.m_name) == "to_accuracy_3_s") {
      EXPECT_EQ(s.m_missing, 1);
      EXPECT_TRUE(s.m_hasMedian);
      EXPECT_DOUBLE_EQ(s.m_median, 6.0);
      EXPECT_DOUBLE_EQ(s.m_min, 5.0);
      EXPECT_FALSE(s.m_hasMax); /* never, in one run */
    }
  }
  std::string text = SimSeedsSummary(runs, {1, 2, 3});
  EXPECT_NE(text.find("to_accuracy_3_s             6 [5 .. none] s  (none "
                      "in 1 of 3 runs)\n"),
            std::string::npos)
      << text;
}

/* ---- The sweep ---- */

TEST(Sweep, EveryCellIsAScenarioOfItsMotionWidthAndField) {
  for (const SimSweepMotion& motion : SimSweepMotions()) {
    for (int outbit : {1, 0}) {
      SimScenario sc;
      std::string error;
      ASSERT_TRUE(SimParseScenario(SimSweepScenario(motion, outbit, 20, -80),
                                   "cell.txt", &sc, &error))
          << error;
      EXPECT_EQ(sc.m_outbit, outbit);
      EXPECT_DOUBLE_EQ(sc.m_fieldUt, 20);
      EXPECT_DOUBLE_EQ(sc.m_inclinationDeg, -80);
      EXPECT_EQ(sc.m_endNs, 40 * VD_NS_PER_S);
      EXPECT_STREQ(
          SimMotionAt(sc, 10 * VD_NS_PER_S),
          std::string(motion.m_name) == "table" ? "turn" : motion.m_name);
      EXPECT_STREQ(SimMotionAt(sc, 38 * VD_NS_PER_S), "orient"); /* held */
      EXPECT_FALSE(SimOpensWithoutDelays(sc));
    }
  }
}

/* A map of every cell, the level reached where accuracy 3 never came, and
   the Earth's range drawn on every panel. */
TEST(Sweep, PicturesShowEveryCellAndTheEarthsRange) {
  std::vector<SimSweepMap> maps;
  for (int outbit : {1, 0}) {
    for (const SimSweepMotion& motion : SimSweepMotions()) {
      SimSweepMap map{motion.m_name, motion.m_title, outbit, {}};
      for (double f : SimSweepFields())
        for (double i : SimSweepInclinations())
          map.m_cells.push_back(SimSweepCell{f, i, f < 30 ? 2 : 3,
                                             f < 30 ? -1.0 : 9.5, 0.3, 0.8});
      maps.push_back(map);
    }
  }
  const size_t cells =
      6 * SimSweepFields().size() * SimSweepInclinations().size();
  for (int figure = 0; figure < 3; figure++) {
    std::string svg = SimSweepSvg(maps, figure);
    size_t rects = 0, dashed = 0;
    for (size_t pos = 0;
         (pos = svg.find("' stroke='white'/>", pos)) != std::string::npos;
         pos++)
      rects++; /* the cells; the colour key has no outline */
    for (size_t pos = 0;
         (pos = svg.find("stroke-dasharray='5 3'", pos)) != std::string::npos;
         pos++)
      dashed++;
    EXPECT_EQ(rects, cells) << figure;
    EXPECT_EQ(dashed, 2 * maps.size()) << figure;
    EXPECT_EQ(svg.rfind("</svg>\n"), svg.size() - 7);
  }
  for (int figure = 0; figure < 3; figure++)
    EXPECT_EQ(qxmd_test::SvgLayoutFaults(SimSweepSvg(maps, figure)), "")
        << figure;
  std::string times = SimSweepSvg(maps, 0);
  EXPECT_NE(times.find("colour key"), std::string::npos);
  EXPECT_NE(times.find(">30 s or more<"), std::string::npos);
  EXPECT_NE(times.find(">acc 2</text>"), std::string::npos);
  EXPECT_NE(times.find(">10</text>"), std::string::npos); /* 9.5 s */
}

/* The time and samples pictures as a person reads them: no text on another
   or beyond the picture, no "-0" tick, data in every panel. A short run
   with a magnet next to the phone keeps its sphere large (the far samples
   and the displaced true offset drawn on the edge, counted) and marks the
   offset error beyond the scale; two hours of short sessions have too many
   events to label, so they are numbered and listed, the time axis is in
   minutes, and the angle panels still show every session. */
TEST(Pictures, StayReadableShortAndLong) {
  std::string sessions = "end 7200\n";
  for (int i = 0; i < 30; i++)
    sessions += ToolFormat(
        "%d delays 10 20\n%d open\n%d motion figure8 4\n%d motion orient 90 "
        "0 0 1\n%d close\n",
        240 * i, 240 * i, 240 * i, 240 * i + 5, 240 * i + 10);
  const SimResult magnet = RunText(
      "offset 40 -25 15\nend 14\n0 delays 10 20\n0 open\n0 motion figure8 "
      "4\n8 magnet 1850 -100 50\n10 magnet 0 0 0\n");
  const SimResult hours = RunText(sessions);
  for (const SimResult* r : {&magnet, &hours}) {
    EXPECT_EQ(qxmd_test::SvgLayoutFaults(SimAnglesSvg(*r)), "");
    EXPECT_EQ(qxmd_test::SvgLayoutFaults(SimSamplesSvg(*r)), "");
  }
  const std::string samples = SimSamplesSvg(magnet);
  EXPECT_NE(samples.find("one scale for the three projections"),
            std::string::npos);
  EXPECT_EQ(samples.find("; 0 of"), std::string::npos) << "none marked";
  EXPECT_NE(SimAnglesSvg(magnet).find("beyond 1000 µT, drawn on the edge"),
            std::string::npos);
  const std::string angles = SimAnglesSvg(hours);
  EXPECT_NE(angles.find("the scenario's events (numbered above the panels)"),
            std::string::npos);
  EXPECT_NE(angles.find(">30  1:56:00 to 1:56:10: delays 10/20, open, "),
            std::string::npos);
  EXPECT_NE(angles.find("simulated time [min]"), std::string::npos);
}

}  // namespace
