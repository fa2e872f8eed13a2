// The field-consistency monitor on the real recordings of
// tests/data/realdata (BROAD dataset, Laidig et al., Data 6(7):72, 2021,
// CC BY 4.0): qxmd-replay with and without --monitor at the daemon's
// decimation for 10 ms (10), with a known hard-iron offset added, against
// the optical ground truth.
//
// The measure: seconds at reported accuracy 3 while the learned offset
// (hb + ho) is more than 6 uT from the true one. The true offset of a row is
// the recorded field minus the lab's field rotated into the device by the
// true orientation, plus the added offset, averaged over the rows with
// truth within half a second either side. The lab's field is the mean of
// the recorded fields rotated into the world frame over the undisturbed
// trial 02. Both are qxmd-eval's own (tools/eval_field.h, its --field).
//
// The suite prints the table docs/monitor.md's figures come from.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/text_file.h"
#include "tools/eval_field.h"
#include "tools/qxmd_replay_core.h"

namespace {

const char kDataDir[] = "../data/realdata/";
constexpr double kUtPerCount = 0.15;  // 16-bit output, ASA 128
constexpr double kUtPerUnit = 0.06;   // decomposition unit: 2.5 per count
constexpr double kRowS = 0.01;        // rows are 10 ms apart
constexpr double kHalfWindowS = 0.5;  // the smoothing, either side [s]
constexpr double kWrongUt = 6.0;      // offset error that counts as wrong

// Output columns of qxmd-replay --monitor.
constexpr int kColHdst = 5, kColHo = 6, kColHb = 9, kColMon = 28;
constexpr int kMonitorColumns = 31;

struct Quat {
  bool valid;
  double w, x, y, z;
};

struct Trial {
  std::vector<QXMD_RecordRow> rows;
  std::vector<Quat> truth;  // one per row
};

using qxmd_test::ReadFile;
using qxmd_test::SplitLines;

// "row,t,qw,qx,qy,qz,moving"; empty quaternion fields where the markers
// were lost.
Quat ParseTruth(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, ',')) f.push_back(item);
  Quat q = {false, 0, 0, 0, 0};
  if (f.size() < 6 || f[2].empty()) return q;
  q = {true, std::stod(f[2]), std::stod(f[3]), std::stod(f[4]),
       std::stod(f[5])};
  return q;
}

Trial LoadTrial(const std::string& name) {
  Trial t;
  char error[128];
  for (const std::string& line :
       SplitLines(ReadFile(kDataDir + name + ".txt"))) {
    QXMD_RecordRow r;
    if (QXMD_RecordParseLine(line.data(), line.size(), &r, error,
                             sizeof error) == QXMD_LINE_ROW) {
      t.rows.push_back(r);
    }
  }
  const std::vector<std::string> truth =
      SplitLines(ReadFile(kDataDir + name + ".truth.csv"));
  for (size_t i = 1; i < truth.size(); ++i)
    t.truth.push_back(ParseTruth(truth[i]));
  return t;
}

int16_t Axis(const QXMD_RecordRow& r, int axis) {
  return (int16_t)(uint16_t)(r.m_block[1 + 2 * axis] |
                             (r.m_block[2 + 2 * axis] << 8));
}

// The rows as the true offset needs them: the recorded field plus the
// added offset [uT] and the truth's orientation, 10 ms apart.
std::vector<EvalFieldRow> FieldRows(const Trial& t, const int offsetCounts[3]) {
  std::vector<EvalFieldRow> rows(t.rows.size());
  for (size_t i = 0; i < t.rows.size(); ++i) {
    rows[i].m_timeS = (double)i * kRowS;
    if (i >= t.truth.size() || !t.truth[i].valid) continue;
    const Quat& q = t.truth[i];
    rows[i].m_valid = true;
    rows[i].m_q[0] = q.w;
    rows[i].m_q[1] = q.x;
    rows[i].m_q[2] = q.y;
    rows[i].m_q[3] = q.z;
    for (int a = 0; a < 3; ++a)
      rows[i].m_fieldUt[a] =
          (Axis(t.rows[i], a) + offsetCounts[a]) * kUtPerCount;
  }
  return rows;
}

// The lab's field [uT, north-west-up]: the mean over a trial's rows with
// truth.
void LabField(const Trial& t, double lab[3]) {
  const int none[3] = {0, 0, 0};
  ASSERT_TRUE(EvalMeanWorldField(FieldRows(t, none), lab));
}

struct Figures {
  double wrongAt3S = 0;      // at accuracy 3 with the offset > 6 uT wrong
  double firstAt3S = -1;     // first report of accuracy 3
  int drops = 0;             // falls from 3 after the first 3
  double belowAfter3S = 0;   // below 3 after the first 3
  double worstLatencyS = 0;  // longest stay at 3 into a wrong stretch
  int wrongStretches = 0;    // stretches > 6 uT wrong that began at 3
  double lowered = 0;        // rows the monitor spent lowered [s]
};

// Runs qxmd-replay over the trial with offsetCounts added to the field and
// measures the output against the truth.
// settings: start from this calibration file (and its ".monitor" beside
// it with the monitor); save: write the learned one there at the end.
Figures Evaluate(const Trial& t, const int offsetCounts[3], bool monitor,
                 const double lab[3], const char* settings = nullptr,
                 const char* save = nullptr) {
  std::string input;
  char line[160];
  for (const QXMD_RecordRow& r : t.rows) {
    int16_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = r.m_block[i];
    for (int a = 0; a < 3; ++a) {
      const uint16_t v = (uint16_t)(Axis(r, a) + offsetCounts[a]);
      b[1 + 2 * a] = (int16_t)(v & 0xFF);
      b[2 + 2 * a] = (int16_t)(v >> 8);
    }
    snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d %ld %ld %ld\n", b[0],
             b[1], b[2], b[3], b[4], b[5], b[6], b[7], (long)r.m_acc[0],
             (long)r.m_acc[1], (long)r.m_acc[2]);
    input += line;
  }
  FILE* in = tmpfile();
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  fwrite(input.data(), 1, input.size(), in);
  rewind(in);
  std::vector<std::string> args = {"qxmd-replay", "--decimation=10"};
  if (monitor) args.push_back("--monitor");  // the daemon's at 10 ms
  if (settings != nullptr) args.insert(args.end(), {"--settings", settings});
  if (save != nullptr) args.insert(args.end(), {"--save", save});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const int status = ReplayMain((int)args.size(), argv.data(), in, out, err);
  EXPECT_EQ(status, QXMD_REPLAY_OK);
  rewind(out);
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  fclose(in);
  fclose(out);
  fclose(err);

  // Output rows as numbers.
  std::vector<std::vector<long>> rows;
  const std::vector<std::string> lines = SplitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<long> v;
    std::stringstream ss(lines[i]);
    std::string item;
    while (std::getline(ss, item, ',')) v.push_back(std::stol(item));
    rows.push_back(v);
  }
  EXPECT_EQ(rows.size(), t.rows.size());
  if (monitor && !rows.empty()) {
    EXPECT_EQ(rows[0].size(), (size_t)kMonitorColumns);
  }

  // True offset per row, smoothed over half a second either side.
  const size_t count = rows.size();
  const std::vector<EvalOffsetRow> truth =
      EvalTrueOffsets(FieldRows(t, offsetCounts), lab, kHalfWindowS);
  EXPECT_EQ(truth.size(), count);

  Figures f;
  long previous = -1;
  bool inWrong = false;
  size_t wrongStart = 0;
  bool wrongCounted = false;
  for (size_t i = 0; i < count; ++i) {
    const std::vector<long>& o = rows[i];
    const long hdst = o[kColHdst];
    if (hdst == 3 && f.firstAt3S < 0) f.firstAt3S = i * kRowS;
    if (f.firstAt3S >= 0 && previous == 3 && hdst < 3) ++f.drops;
    if (f.firstAt3S >= 0 && hdst < 3) f.belowAfter3S += kRowS;
    if (monitor && o[kColMon] == 2) f.lowered += kRowS;
    previous = hdst;

    bool wrong = false;
    if (i < truth.size() && truth[i].m_valid) {
      double e2 = 0;
      for (int a = 0; a < 3; ++a) {
        const double learned = (o[kColHb + a] + o[kColHo + a]) * kUtPerUnit;
        const double d = learned - truth[i].m_offsetUt[a];
        e2 += d * d;
      }
      wrong = std::sqrt(e2) > kWrongUt;
    }
    if (wrong && hdst == 3) f.wrongAt3S += kRowS;
    // A stretch of wrong offset that begins at accuracy 3: how long the
    // accuracy stays at 3 into it.
    if (wrong && !inWrong) {
      inWrong = true;
      wrongStart = i;
      wrongCounted = hdst == 3;
      if (wrongCounted) ++f.wrongStretches;
    }
    if (inWrong && wrongCounted && hdst < 3) {
      const double latency = (i - wrongStart) * kRowS;
      if (latency > f.worstLatencyS) f.worstLatencyS = latency;
      wrongCounted = false;
    }
    if (!wrong) inWrong = false;
  }
  return f;
}

struct Offset {
  const char* name;
  int counts[3];  // 0.15 uT each
};
// None, and a known offset of (+30, -20, +15) uT (-133 counts are
// -19.95 uT). (The decomposition's base takes up most of any added offset
// at the first row, so other offsets give nearly the same figures.)
const Offset kOffsets[] = {
    {"none", {0, 0, 0}},
    {"+30,-20,+15", {200, -133, 100}},
};

const char* const kTrials[] = {
    "33_disturbed_attached_magnet_2cm",
    "02_undisturbed_slow_rotation_B",
    "07_undisturbed_fast_rotation_B",
    "24_disturbed_tapping_A",
};
constexpr int kTrialCount = 4;
constexpr int kOffsetCount = 2;

struct Table {
  double lab[3];
  Figures off[kTrialCount][kOffsetCount];
  Figures on[kTrialCount][kOffsetCount];
  // From the calibration saved on 02 (07 for 02 itself), no added offset.
  Figures savedOff[kTrialCount];
  Figures savedOn[kTrialCount];
  bool monitorFileOn = false;   // "<save>.monitor" written with --monitor
  bool monitorFileOff = false;  // and without it
};

bool Exists(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f != nullptr) fclose(f);
  return f != nullptr;
}

// Saved starts: the calibration (and with the monitor its kept reference)
// learned on trial `from` by the same configuration.
void SavedStarts(const std::vector<Trial>& trials, Table* table) {
  char pattern[] = "/tmp/qxmd-monitor-saved-XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  const int kNone[3] = {0, 0, 0};
  std::string files[2][2];  // [from 02, from 07][off, on]
  for (int from = 0; from < 2; ++from) {
    for (int on = 0; on < 2; ++on) {
      files[from][on] = std::string(dir) + "/s" + std::to_string(from) +
                        (on ? "on" : "off") + ".txt";
      (void)Evaluate(trials[1 + from], kNone, on != 0, table->lab, nullptr,
                     files[from][on].c_str());
    }
  }
  table->monitorFileOn = Exists(files[0][1] + ".monitor");
  table->monitorFileOff = Exists(files[0][0] + ".monitor");
  for (int t = 0; t < kTrialCount; ++t) {
    const int from = t == 1 ? 1 : 0;
    table->savedOff[t] =
        Evaluate(trials[t], kNone, false, table->lab, files[from][0].c_str());
    table->savedOn[t] =
        Evaluate(trials[t], kNone, true, table->lab, files[from][1].c_str());
    printf("%-34s saved on %s %7.2fs %7.2fs | %7.2fs %6d %7.2fs\n", kTrials[t],
           from == 0 ? "02" : "07", table->savedOff[t].wrongAt3S,
           table->savedOff[t].firstAt3S, table->savedOn[t].wrongAt3S,
           table->savedOn[t].drops, table->savedOn[t].belowAfter3S);
  }
  const std::string cmd = std::string("rm -rf '") + dir + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

const Table& Results() {
  static Table table;
  static bool done = false;
  if (done) return table;
  done = true;
  std::vector<Trial> trials;
  for (const char* name : kTrials) trials.push_back(LoadTrial(name));
  LabField(trials[1], table.lab);
  printf("lab field %.2f %.2f %.2f uT (north, west, up) from trial 02\n",
         table.lab[0], table.lab[1], table.lab[2]);
  printf("%-34s %-12s %8s %8s | %8s %8s %6s %8s %8s\n", "trial", "offset [uT]",
         "off:bad", "first3", "on:bad", "latency", "drops", "below3",
         "lowered");
  for (int t = 0; t < kTrialCount; ++t) {
    for (int o = 0; o < kOffsetCount; ++o) {
      table.off[t][o] =
          Evaluate(trials[t], kOffsets[o].counts, false, table.lab);
      table.on[t][o] = Evaluate(trials[t], kOffsets[o].counts, true, table.lab);
      const Figures& a = table.off[t][o];
      const Figures& b = table.on[t][o];
      printf("%-34s %-12s %7.2fs %7.2fs | %7.2fs %7.2fs %6d %7.2fs %7.2fs\n",
             kTrials[t], kOffsets[o].name, a.wrongAt3S, a.firstAt3S,
             b.wrongAt3S, b.worstLatencyS, b.drops, b.belowAfter3S, b.lowered);
    }
  }
  SavedStarts(trials, &table);
  return table;
}

TEST(MonitorRealData, LabFieldFollowsFromTheUndisturbedTrial) {
  const Table& r = Results();
  // About (14.7, 0.6, -40.6) uT; the optical north is within 2.6 degrees of
  // magnetic north.
  EXPECT_NEAR(r.lab[0], 15.4, 1.0);
  EXPECT_NEAR(r.lab[1], 0.1, 1.0);
  EXPECT_NEAR(r.lab[2], -41.5, 1.0);
}

// The figures are deterministic (the pipeline is integer; only the truth is
// computed in floating point), so they are pinned to a tenth of a second.
TEST(MonitorRealData,
     AttachedMagnetWithoutMonitorStaysAtThreeWithAWrongOffset) {
  const Table& r = Results();
  for (int o = 0; o < kOffsetCount; ++o) {
    SCOPED_TRACE(kOffsets[o].name);
    EXPECT_GE(r.off[0][o].wrongAt3S, 5.0);
    EXPECT_LE(r.off[0][o].wrongAt3S, 13.0);
    EXPECT_EQ(r.off[0][o].drops, 0);
  }
  EXPECT_NEAR(r.off[0][0].wrongAt3S, 12.18, 0.1);
  EXPECT_NEAR(r.off[0][1].wrongAt3S, 11.88, 0.1);
}

TEST(MonitorRealData, AttachedMagnetWithMonitorAtMostOneSecondAtThreeWrong) {
  const Table& r = Results();
  for (int o = 0; o < kOffsetCount; ++o) {
    SCOPED_TRACE(kOffsets[o].name);
    EXPECT_LE(r.on[0][o].wrongAt3S, 1.0);
    EXPECT_GE(r.on[0][o].wrongStretches, 1);
    EXPECT_LE(r.on[0][o].worstLatencyS, 1.0);
    // The same first calibration as without the monitor: it re-opens the
    // estimator only after it has lowered the accuracy.
    EXPECT_EQ(r.on[0][o].firstAt3S, r.off[0][o].firstAt3S);
  }
  EXPECT_NEAR(r.on[0][0].wrongAt3S, 0.58, 0.05);
  EXPECT_NEAR(r.on[0][1].wrongAt3S, 0.58, 0.05);
}

TEST(MonitorRealData, UndisturbedTrialsNeverDropBelowThree) {
  const Table& r = Results();
  for (int t = 1; t < kTrialCount; ++t) {
    for (int o = 0; o < kOffsetCount; ++o) {
      SCOPED_TRACE(std::string(kTrials[t]) + " " + kOffsets[o].name);
      ASSERT_GE(r.off[t][o].firstAt3S, 0.0);
      EXPECT_EQ(r.on[t][o].drops, 0);
      EXPECT_EQ(r.on[t][o].belowAfter3S, 0.0);
      EXPECT_EQ(r.on[t][o].wrongAt3S, r.off[t][o].wrongAt3S);
    }
  }
}

// From a calibration saved on an undisturbed trial (the normal start on a
// phone): the monitor judges it from the first sample. On 33 it catches
// the magnet's attachment and its removal: at 40 s, the device lying
// still, the field moving under still gravity shows 0.31 s after the offset
// is 6 uT wrong, while magnitude and dip still agree; at 98 s, the device
// moving (the dip not judged), the magnitude shows after 0.57 s, the error
// growing along the direction it cannot see until then. The undisturbed
// trials and the tapping never drop.
TEST(MonitorRealData, SavedStartsAtDecimationTen) {
  const Table& r = Results();
  EXPECT_TRUE(r.monitorFileOn);
  EXPECT_FALSE(r.monitorFileOff);
  EXPECT_NEAR(r.savedOff[0].wrongAt3S, 24.15, 0.1);
  EXPECT_NEAR(r.savedOn[0].wrongAt3S, 0.88, 0.05);
  EXPECT_EQ(r.savedOn[0].drops, 2);
  for (int t = 1; t < kTrialCount; ++t) {
    SCOPED_TRACE(kTrials[t]);
    EXPECT_EQ(r.savedOff[t].firstAt3S, 0.0);
    EXPECT_EQ(r.savedOn[t].drops, 0);
    EXPECT_EQ(r.savedOn[t].belowAfter3S, 0.0);
  }
}

}  // namespace
