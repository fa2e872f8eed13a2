// The offset estimator driver: convergence over synthetic streams, the
// accuracy levels, averaging, the mode switch, reset and range checks,
// caller-supplied parameter sets, and a long random/adversarial run under
// the sanitizers. Also the stream generator's raw blocks.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compass/qxsc_decomp.h"
#include "compass/qxsc_estimator.h"
#include "compass/qxsc_fit.h"
#include "compass/qxsc_vecbuf.h"
#include "tests/compass/fit_reference.h"
#include "tests/fixtures/mag_stream.h"

namespace {

using qxmd_test::MagMotion;
using qxmd_test::MagStream;
using qxmd_test::MagStreamInit;
using qxmd_test::MagStreamNext;
using qxmd_test::MagStreamParams;
using qxmd_test::MagStreamSetOffset;
using qxmd_test::SplitMix64;

// A struct around the array, because a bare C array cannot be a std::vector element or be returned
// and assigned by value.
struct V3 {
  int16_t v[3];
};

// The marker has to stand on all three axes. A real vector that happens to hold QXSC_INVALID on
// one axis still counts as valid.
bool IsInvalid(const int16_t v[3]) {
  return v[0] == QXSC_INVALID && v[1] == QXSC_INVALID && v[2] == QXSC_INVALID;
}

// The estimator as the magnetic vector step drives it: one new vector per
// call at the front of a 32-entry history, followMode 0, followLevel 1.
struct Driver {
  QXSC_EstimatorState est;
  int16_t hdata[QXSC_HISTORY_LEN][3];
  // Doubles as the offset handed to QXSC_InitEstimator, so a Driver built with a nonzero accuracy
  // restores the offset 0, 0, 0.
  int16_t ho[3] = {0, 0, 0};
  // -99 is no accuracy the estimator reports, so a test can tell a call that wrote hdst from one
  // that left it alone.
  int32_t hdst = -99;

  explicit Driver(int16_t mode = 1, int16_t accuracy = 0,
                  QXSC_ParamSets accept = nullptr,
                  QXSC_ParamSets screen = nullptr) {
    memset(&est, 0x5A, sizeof est);  // initialisation must set every field
    QXSC_ClearVectors(hdata);
    QXSC_InitEstimator(&est, accept, screen, mode, ho, accuracy);
  }
  // Returns what QXSC_EstimateOffset returns, the number of offsets accepted. One new vector goes
  // in per call, so this is 0 or 1. The push has to come first, since the estimator reads the new
  // vector from the front of hdata.
  int16_t Feed(const int16_t v[3]) {
    const int16_t src[1][3] = {{v[0], v[1], v[2]}};
    QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, hdata);
    return QXSC_EstimateOffset(&est, hdata, 1, 0, 1, ho, &hdst);
  }
};

// 2 x pairs points c +- p_i with integer p_i of length as close to r as
// integers allow (exactly r where such a point lies near the direction),
// ordered so that consecutive points (cyclically) differ by at least 48 on
// every axis. The cloud is centrally symmetric about c, so the fit's centre
// is exactly c.
std::vector<V3> ExactCloud(int r, const int16_t c[3], int pairs = 8) {
  // clang-format off
  static const double kDirs[12][3] = {
      {1, 1, 1},  {1, -1, 1}, {-1, 1, 1}, {1, 1, -1}, {3, 1, 2},  {1, -3, 2},
      {-2, 1, 3}, {2, 3, -1}, {1, 2, -3}, {-3, 2, 1}, {2, -1, -3}, {3, -2, 1}};
  // clang-format on
  std::vector<V3> pts;
  // Each direction gives a point and its mirror image about c. The table has 12 rows, so pairs
  // must not exceed 12; the default 8 gives 16 points.
  for (int i = 0; i < pairs; ++i) {
    const double* d = kDirs[i];
    const double len = sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    int best[3] = {0, 0, 0};
    int bestErr = 1 << 30;
    // Tries x and y up to 40 away from the scaled direction and takes z from the sphere equation,
    // so only z has a rounding error to judge.
    for (int dx = -40; dx <= 40; ++dx) {
      for (int dy = -40; dy <= 40; ++dy) {
        const int x = static_cast<int>(lround(r * d[0] / len)) + dx;
        const int y = static_cast<int>(lround(r * d[1] / len)) + dy;
        const int rem = r * r - x * x - y * y;
        // Here x and y alone already reach the sphere, so there is no nonzero z to find and a
        // negative rem would have no square root.
        if (rem <= 0) continue;
        const int z = static_cast<int>(lround(sqrt(static_cast<double>(rem))));
        // The factor 1000 makes a miss of the sphere outweigh any shift, which adds at most 80.
        // For r 600 along (1,1,1) the unshifted x = y = 346 leaves rem 120568; z 347 squares to
        // 120409, so err is 159000, and every exact point in the window beats it. Among exact
        // points the one nearest the direction wins.
        const int err = abs(z * z - rem) * 1000 + abs(dx) + abs(dy);
        if (err < bestErr) {
          bestErr = err;
          best[0] = x;
          best[1] = y;
          // The root is never negative, so the sign of z comes from the direction.
          best[2] = d[2] < 0 ? -z : z;
        }
      }
    }
    // The centre plus or minus the radius has to fit int16_t on each axis, or these casts would
    // change the point and break the symmetry.
    pts.push_back({{static_cast<int16_t>(c[0] + best[0]),
                    static_cast<int16_t>(c[1] + best[1]),
                    static_cast<int16_t>(c[2] + best[2])}});
    pts.push_back({{static_cast<int16_t>(c[0] - best[0]),
                    static_cast<int16_t>(c[1] - best[1]),
                    static_cast<int16_t>(c[2] - best[2])}});
  }
  // Greedy order from each start: next the point that differs most on its
  // closest axis; keep the order with the largest cyclic minimum.
  auto minDiff = [](const V3& a, const V3& b) {
    // The smallest of the three axis differences counts, because the estimator turns a vector away
    // when even one axis moved too little.
    int m = 1 << 30;
    for (int k = 0; k < 3; ++k) m = std::min(m, abs(a.v[k] - b.v[k]));
    return m;
  };
  std::vector<V3> bestOrder;
  int bestMin = -1;
  // The greedy walk depends on where it begins, so every point is tried as the start and the best
  // of the finished orders is kept.
  for (size_t start = 0; start < pts.size(); ++start) {
    std::vector<V3> order{pts[start]};
    std::vector<bool> used(pts.size(), false);
    used[start] = true;
    for (size_t n = 1; n < pts.size(); ++n) {
      int next = -1, nextDiff = -1;
      for (size_t i = 0; i < pts.size(); ++i) {
        if (used[i]) continue;
        const int d = minDiff(order.back(), pts[i]);
        // The strict comparison lets the lowest index win a tie, so the same arguments give the
        // same order on every run.
        if (d > nextDiff) {
          nextDiff = d;
          next = static_cast<int>(i);
        }
      }
      used[next] = true;
      order.push_back(pts[next]);
    }
    // The wrap from the last point to the first is measured too, because the tests feed the cloud
    // round and round with an index modulo its size.
    int m = 1 << 30;
    for (size_t i = 0; i < order.size(); ++i)
      m = std::min(m, minDiff(order[i], order[(i + 1) % order.size()]));
    if (m > bestMin) {
      bestMin = m;
      bestOrder = order;
    }
  }
  // The call counts expected by the tests hold only if every point is admitted. A cloud ordered
  // too tightly is reported here, with its radius, and not just as a late acceptance further on.
  EXPECT_GE(bestMin, 48) << "cloud of radius " << r;
  return bestOrder;
}

// ---------------------------------------------------------------------------
// Convergence over streams.

struct StreamCase {
  const char* name;
  int32_t offset[3];
  int32_t strength;
  MagMotion motion;
  // Turn per vector for the tumbling row; the random rows leave it at 0.
  double rateDeg;
  // Every row starts in mode 1, so a 0 here means the stream itself has to cause the switch, as
  // the field of 450 does.
  int16_t finalMode;
};

class EstimatorStream : public ::testing::TestWithParam<StreamCase> {};

// Runs in two phases. The first feeds vectors until accuracy 3 appears, with 6000 as the limit,
// and checks each step of the climb. The second feeds 600 more and checks where the state and the
// output have settled.
TEST_P(EstimatorStream, ClimbsThroughEveryLevelToTheTrueOffset) {
  const StreamCase& c = GetParam();
  MagStreamParams sp;
  for (int a = 0; a < 3; ++a) sp.offset[a] = c.offset[a];
  sp.strength = c.strength;
  sp.noise = 2;
  sp.seed = 1234;
  sp.motion = c.motion;
  sp.rateDeg = c.rateDeg;
  MagStream stream;
  MagStreamInit(&stream, sp);

  Driver d;
  // Indexed by accuracy. Accuracy 0 holds from the start, so its entry is 0, while -1 marks a
  // level not yet seen.
  int reached[4] = {0, -1, -1,
                    -1};  // call at which each accuracy was first seen
  int32_t last = 0;
  int accepted = 0;
  for (int i = 1; i <= 6000 && reached[3] < 0; ++i) {
    int16_t v[3];
    MagStreamNext(&stream, v);
    accepted += d.Feed(v);
    // last starts at 0, so this also catches a first call that leaves hdst at -99.
    ASSERT_GE(d.hdst, last) << "accuracy fell without a reset at call " << i;
    // Together with the loop ending once accuracy 3 is recorded, this keeps hdst at 3 or below,
    // which the index into reached relies on.
    ASSERT_LE(d.hdst, last + 1) << "accuracy skipped a level at call " << i;
    if (d.hdst > last) reached[d.hdst] = i;
    last = d.hdst;
  }
  ASSERT_GT(reached[3], 0) << "accuracy 3 not reached; accepted " << accepted;
  EXPECT_LT(reached[1], reached[2]);
  EXPECT_LT(reached[2], reached[3]);
  // Keep going at level 2: the output settles on the true offset.
  for (int i = 0; i < 600; ++i) {
    int16_t v[3];
    MagStreamNext(&stream, v);
    d.Feed(v);
  }
  EXPECT_EQ(d.hdst, 3);
  EXPECT_EQ(d.est.level, 2);
  EXPECT_EQ(d.est.mode, c.finalMode);
  // The noise setting is 2, so the averaged output is allowed 4 units on each axis and is not
  // expected to match exactly.
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(d.ho[a], c.offset[a], 4) << a;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Streams, EstimatorStream,
    ::testing::Values(
        StreamCase{"strong_field_random", {1000, -500, 300}, 700, MagMotion::kRandom, 0, 1},
        StreamCase{"strong_field_tumble", {-2500, 4000, 800}, 800, MagMotion::kTumble, 35, 1},
        StreamCase{"weak_field_goes_to_mode0", {300, 200, -1200}, 450, MagMotion::kRandom, 0, 0},
        StreamCase{"large_offset", {15000, -20000, 9000}, 1000, MagMotion::kRandom, 0, 1}),
    [](const ::testing::TestParamInfo<StreamCase>& i) {
      // GoogleTest builds the test's name from this, so names must be unique within the suite and
      // use only letters, digits and underscores.
      return std::string(i.param.name);
    });
// clang-format on

TEST(EstimatorStream, StillDeviceAcceptsNothing) {
  MagStreamParams sp;
  MagStreamSetOffset(&sp, 1000, 0, 0);
  sp.motion = MagMotion::kStill;
  sp.noise = 3;
  MagStream stream;
  MagStreamInit(&stream, sp);
  // Starting at accuracy 2 lets the test tell an accuracy that was kept from one that was merely
  // never raised.
  Driver d(1, 2);
  for (int i = 0; i < 500; ++i) {
    int16_t v[3];
    MagStreamNext(&stream, v);
    ASSERT_EQ(d.Feed(v), 0);
  }
  EXPECT_EQ(d.hdst, 2);  // the restored accuracy stands
  EXPECT_EQ(d.ho[0], 0);
  EXPECT_TRUE(IsInvalid(d.est.samples[1]));  // only the first vector got in
}

// ---------------------------------------------------------------------------
// Level control on an exact cloud.

TEST(EstimatorLevels, AcceptancesRaiseTheAccuracyInTurn) {
  const int16_t centre[3] = {1000, -500, 300};
  const std::vector<V3> cloud = ExactCloud(600, centre);
  Driver d(1, 0);
  struct Seen {
    int call;
    int16_t level, count;
    int32_t hdst;
  };
  std::vector<Seen> seen;
  // Stops at the fourth acceptance, and 80 calls bound the wait if the acceptances do not come.
  for (int i = 1; i <= 80 && seen.size() < 4; ++i) {
    // The cloud has 16 points, so call 17 feeds point 0 again. Repeats are admitted, because each
    // vector is compared with the newest sample and not with the older ones.
    const int16_t n = d.Feed(cloud[(i - 1) % cloud.size()].v);
    ASSERT_LE(n, 1);
    if (n == 1) seen.push_back({i, d.est.level, d.est.count, d.hdst});
    if (i < 18) {
      ASSERT_EQ(d.hdst, 0) << i;
    }
  }
  ASSERT_EQ(seen.size(), 4u);
  // Three candidates must agree: the 16th, 17th and 18th vectors' fits.
  EXPECT_EQ(seen[0].call, 18);
  // Once three candidates agree, each further vector brings one more that agrees with them, so the
  // next acceptances follow on consecutive calls.
  EXPECT_EQ(seen[1].call, 19);
  EXPECT_EQ(seen[2].call, 20);
  // Columns are level, count and hdst. The accuracy is the level plus one if count is not 0: level
  // 0 with count 2 gives 1, and level 1 with count 0 also gives 1. The third acceptance therefore
  // raises the level without changing the accuracy, and only the fourth shows 2.
  const int16_t expect[4][3] = {{0, 1, 1}, {0, 2, 1}, {1, 0, 1}, {1, 1, 2}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(seen[k].level, expect[k][0]) << k;
    EXPECT_EQ(seen[k].count, expect[k][1]) << k;
    EXPECT_EQ(seen[k].hdst, expect[k][2]) << k;
  }
  // Level 1 fits wait for 20 samples and 6 agreeing candidates.
  EXPECT_GE(seen[3].call, 20 + 4);
}

// Steps through the cloud's 16 points once. The candidate buffers stay empty for 15 calls, then
// the 16th vector fills the first slot of both stages.
TEST(EstimatorLevels, FirstFifteenAdmittedVectorsGiveNoFit) {
  const int16_t centre[3] = {-200, 400, 100};
  const std::vector<V3> cloud = ExactCloud(600, centre);
  Driver d(0, 0);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(d.Feed(cloud[i].v), 0);
    EXPECT_EQ(d.hdst, 0);
    EXPECT_TRUE(IsInvalid(d.est.screenCandidates[0])) << i;
    EXPECT_TRUE(IsInvalid(d.est.acceptCandidates[0])) << i;
  }
  EXPECT_EQ(d.Feed(cloud[15].v), 0);  // the first fit: one candidate of three
  for (int a = 0; a < 3; ++a) {
    // An exact match is possible because the samples are now the whole cloud, which is symmetric
    // about the centre.
    EXPECT_EQ(d.est.screenCandidates[0][a], centre[a]);
    EXPECT_EQ(d.est.acceptCandidates[0][a], centre[a]);
  }
  EXPECT_TRUE(IsInvalid(d.est.acceptCandidates[1]));
  EXPECT_EQ(d.est.acceptRadius, 600);
  EXPECT_EQ(d.est.screenRadius, 600);
}

// Fills the sample set with one pass over the cloud, then offers vectors at a chosen step from the
// newest sample. A single axis at 15 keeps a vector out even when the others moved 200; at 16 on
// the smallest axis it gets in.
TEST(EstimatorLevels, VectorsBelowTheStepAreNotAdmitted) {
  const int16_t centre[3] = {0, 0, 0};
  const std::vector<V3> cloud = ExactCloud(600, centre);
  Driver d(0, 0);
  for (int i = 0; i < 16; ++i) d.Feed(cloud[i].v);
  // The admitted row has to come last: it becomes the new samples[0], whereas the rejected rows
  // leave the state as the next row needs it.
  struct Row {
    int16_t step[3];
    bool admitted;
  } rows[] = {{{15, 200, -200}, false},
              {{-15, 200, 200}, false},
              {{200, 200, 15}, false},
              {{16, -200, 200}, true}};
  for (const Row& r : rows) {
    QXSC_EstimatorState before;
    // A byte copy takes any padding along, so the memcmp below can compare the whole struct.
    memcpy(&before, &d.est, sizeof before);
    int16_t v[3];
    for (int a = 0; a < 3; ++a)
      v[a] = static_cast<int16_t>(d.est.samples[0][a] + r.step[a]);
    d.hdst = -99;
    // Zero holds for the admitted row as well, since its fit is only the second candidate and
    // three have to agree.
    EXPECT_EQ(d.Feed(v), 0);
    EXPECT_EQ(d.hdst, 0);  // written although nothing ran
    const bool same = memcmp(&before, &d.est, sizeof before) == 0;
    EXPECT_EQ(same, !r.admitted)
        << r.step[0] << "," << r.step[1] << "," << r.step[2];
    if (r.admitted) {
      for (int a = 0; a < 3; ++a) EXPECT_EQ(d.est.samples[0][a], v[a]);
      // Both fits ran over the new sample set.
      EXPECT_NE(memcmp(before.acceptCandidates, d.est.acceptCandidates,
                       sizeof before.acceptCandidates),
                0);
      EXPECT_NE(memcmp(before.screenCandidates, d.est.screenCandidates,
                       sizeof before.screenCandidates),
                0);
    }
  }
}

// ---------------------------------------------------------------------------
// Averaging of accepted offsets.

struct AverageCase {
  const char* name;
  // Written straight into the state, so a case can start part way through a level without feeding
  // the earlier acceptances.
  int16_t count;        // accepted at this level before
  int16_t older[4][3];  // offsets[0..count-1] before, newest first
  int16_t centre[3];    // the offset the next acceptance finds
  int16_t expect[3];    // output
  int16_t level, countAfter;
};

class EstimatorAverage : public ::testing::TestWithParam<AverageCase> {};

// Plants earlier offsets and a count, then feeds the cloud around the new centre until one
// acceptance comes. That offset joins the planted ones, and the output shows which of them were
// averaged and how the mean was rounded.
TEST_P(EstimatorAverage, OutputIsTheFlooredMeanOfTheNewest) {
  const AverageCase& c = GetParam();
  Driver d(1, 0);
  d.est.count = c.count;
  for (int k = 0; k < 4; ++k)
    for (int a = 0; a < 3; ++a) d.est.offsets[k][a] = c.older[k][a];
  const std::vector<V3> cloud = ExactCloud(600, c.centre);
  int calls = 0;
  int16_t n = 0;
  while (n == 0 && calls < 40) n = d.Feed(cloud[calls++ % cloud.size()].v);
  ASSERT_EQ(n, 1);
  // Sixteen vectors for the first fit and two more for the second and third candidates. The
  // planted count does not shorten the wait.
  EXPECT_EQ(calls, 18);
  for (int a = 0; a < 3; ++a) {
    // The buffer receives the offset as it was found. Only ho gets the mean, so rounding does not
    // build up from one average to the next.
    EXPECT_EQ(d.est.offsets[0][a], c.centre[a]);
    // The factor 10922 is slightly below a third of 32768, so a mean of three can come out one
    // low: three 7s give 21 x 10922 = 229362, and shifted right by 15 that is 6.
    EXPECT_EQ(d.ho[a], c.expect[a]) << "axis " << a;
  }
  EXPECT_EQ(d.est.level, c.level);
  // A raise needs at least three acceptances, not exactly three: the case that starts at 5 reaches
  // 6 and still goes up a level, with the count back at 0.
  EXPECT_EQ(d.est.count, c.countAfter);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, EstimatorAverage,
    ::testing::Values(
        AverageCase{"first_is_output_unchanged", 0, {}, {301, -502, 1003},
                    {301, -502, 1003}, 0, 1},
        // (300 + 301) x 16384 >> 15; -1001 x 16384 >> 15 = -501 (floor).
        AverageCase{"two_with_q_16384", 1, {{300, -500, 1000}}, {301, -501, 1001},
                    {300, -501, 1000}, 0, 2},
        // 903 x 10922 >> 15 = 300; -1800 x 10922 >> 15 = -600.
        AverageCase{"three_300_301_302", 2, {{301, -600, 0}, {300, -600, 0}},
                    {302, -600, 0}, {300, -600, 0}, 1, 0},
        // nAverage 3: 40, 20, 30 average; 5000 is older and left out.
        // 90 x 10922 >> 15 = 29, -90 x 10922 >> 15 = -30.
        AverageCase{"only_the_newest_three", 5,
                    {{20, -20, 7}, {30, -30, 7}, {5000, 5000, 5000}, {5000, 5000, 5000}},
                    {40, -40, 7}, {29, -30, 6}, 1, 0}),
    [](const ::testing::TestParamInfo<AverageCase>& i) {
      return std::string(i.param.name);
    });
// clang-format on

// ---------------------------------------------------------------------------
// Mode switch.

struct ModeCase {
  const char* name;
  int16_t startMode;
  int radius;
  int16_t mode;
};

class EstimatorMode : public ::testing::TestWithParam<ModeCase> {};

// The first 17 calls give at most two screening candidates, so the mode must not move whatever the
// radius. The 18th makes three that agree, and only then is the radius compared with the
// threshold.
TEST_P(EstimatorMode, PassingScreeningFitSwitchesAtTheThreshold) {
  const ModeCase& c = GetParam();
  const int16_t centre[3] = {500, 500, -500};
  const std::vector<V3> cloud = ExactCloud(c.radius, centre);
  Driver d(c.startMode, 0);
  for (int i = 0; i < 17; ++i) {
    d.Feed(cloud[i % cloud.size()].v);
    ASSERT_EQ(d.est.mode, c.startMode) << "no passing screening fit yet";
  }
  d.Feed(cloud[17 % cloud.size()].v);  // three agreeing screening candidates
  // Checked before the mode, because the cases sit one unit apart at the thresholds and a radius
  // off by one would test the wrong side.
  ASSERT_EQ(d.est.screenRadius, c.radius);
  EXPECT_EQ(d.est.mode, c.mode);
}

// Mode 1 drops to 0 at 480 and mode 0 rises to 1 at 640. As 481 stays in mode 1 and 639 stays in
// mode 0, a field near one threshold does not flip the mode back and forth.
INSTANTIATE_TEST_SUITE_P(
    Thresholds, EstimatorMode,
    ::testing::Values(ModeCase{"mode1_480_down", 1, 480, 0},
                      ModeCase{"mode1_481_stays", 1, 481, 1},
                      ModeCase{"mode0_640_up", 0, 640, 1},
                      ModeCase{"mode0_639_stays", 0, 639, 0},
                      ModeCase{"mode0_never_down", 0, 480, 0},
                      ModeCase{"mode1_never_up", 1, 640, 1}),
    [](const ::testing::TestParamInfo<ModeCase>& i) {
      return std::string(i.param.name);
    });

// Shows that the switch happens before the acceptance stage of the same call. At 480 the 18th
// vector moves to mode 0, whose record accepts the radius. At 481 mode 1 stays and its limit of
// 400 refuses the fit. With the order reversed, 480 would be refused too.
TEST(EstimatorMode, AcceptanceUsesTheRecordOfTheNewMode) {
  // Mode 1 accepts nothing above 400; mode 0 is the built-in record.
  QXSC_FitParams mode0[3], mode1[3];
  for (int l = 0; l < 3; ++l) {
    // QXSC_AcceptTable holds the three levels of mode 0 first and those of mode 1 after them, so
    // mode m and level l are found at m x 3 + l.
    mode0[l] = QXSC_AcceptTable[l];
    mode1[l] = QXSC_AcceptTable[3 + l];
    mode1[l].maxRadius = 400;
  }
  // Indexed by mode, and each entry points to three records indexed by level.
  const QXSC_FitParams* sets[2] = {mode0, mode1};
  struct Row {
    int radius;
    int16_t accepted, mode;
  } rows[] = {{480, 1, 0}, {481, 0, 1}};
  for (const Row& r : rows) {
    const int16_t centre[3] = {0, 0, 0};
    const std::vector<V3> cloud = ExactCloud(r.radius, centre);
    Driver d(1, 0, sets, nullptr);
    int16_t n = 0;
    // Each pass overwrites n, so what remains is the result of the 18th call, the first that could
    // accept.
    for (int i = 0; i < 18; ++i) n = d.Feed(cloud[i % cloud.size()].v);
    EXPECT_EQ(d.est.mode, r.mode) << r.radius;
    EXPECT_EQ(n, r.accepted) << r.radius;
  }
}

// ---------------------------------------------------------------------------
// Reset and initialisation.

TEST(EstimatorReset, AccuracySurvivesAndItsOffsetLeadsTheOffsets) {
  // The accuracy is limited to 0..3 and turned back into level and count, the reverse of how hdst
  // is formed: 3 becomes level 2 with count 1, giving 2 + 1 again. So 7 and 32767 act as 3, and -3
  // acts as 0, which restores no offset.
  struct Row {
    int16_t accuracy;
    int16_t level, count;
  } rows[] = {{0, 0, 0}, {1, 0, 1},  {2, 1, 1},    {3, 2, 1},
              {7, 2, 1}, {-3, 0, 0}, {32767, 2, 1}};
  const int16_t offset[3] = {-123, 456, -789};
  for (const Row& r : rows) {
    // Mode 0, not the Driver's default 1, so a reset that put the mode back to 1 would show.
    Driver d(0, 0);
    // Values no fit has produced, planted so that the checks after the reset can tell kept fields
    // from cleared ones.
    d.est.screenRadius = 555;
    d.est.acceptRadius = 444;
    d.est.samples[5][0] = 1;
    QXSC_ResetEstimator(&d.est, offset, r.accuracy, 1);
    EXPECT_EQ(d.est.level, r.level) << r.accuracy;
    EXPECT_EQ(d.est.count, r.count) << r.accuracy;
    if (r.count == 1) {
      for (int a = 0; a < 3; ++a) EXPECT_EQ(d.est.offsets[0][a], offset[a]);
    } else {
      EXPECT_TRUE(IsInvalid(d.est.offsets[0]));
    }
    EXPECT_TRUE(IsInvalid(d.est.offsets[1]));
    EXPECT_TRUE(IsInvalid(d.est.samples[5]));
    // Mode and radii are left as they were.
    EXPECT_EQ(d.est.mode, 0);
    EXPECT_EQ(d.est.screenRadius, 555);
    EXPECT_EQ(d.est.acceptRadius, 444);
    // The next call reports the restored accuracy without accepting.
    const int16_t v[3] = {10, 20, 30};
    // The clear left the sample set empty, so one vector is far from enough for a fit and hdst can
    // only come from the restored level and count.
    EXPECT_EQ(d.Feed(v), 0);
    EXPECT_EQ(d.hdst, std::min<int32_t>(std::max<int32_t>(r.accuracy, 0), 3));
  }
}

// With the last argument 0 the reset sets level and count and pushes the given offset but leaves
// the samples in place, so a caller can restart the accuracy without collecting vectors again.
TEST(EstimatorReset, WithoutClearTheBuffersStay) {
  Driver d(1, 0);
  const int16_t v[3] = {10, 20, 30};
  d.Feed(v);
  const int16_t offset[3] = {1, 2, 3};
  QXSC_ResetEstimator(&d.est, offset, 2, 0);
  EXPECT_EQ(d.est.samples[0][0], 10);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(d.est.offsets[0][a], offset[a]);
  // The older offset stays in the buffer, but with count 0 it takes no part in the next average.
  QXSC_ResetEstimator(&d.est, offset, 0, 0);
  EXPECT_EQ(d.est.count, 0);
  EXPECT_EQ(d.est.level, 0);
  EXPECT_EQ(d.est.offsets[0][0], 1);  // accuracy 0 pushes nothing
}

// The Driver fills the struct with 0x5A before initialising it, so a field that initialisation
// missed would hold that pattern and fail its check here.
TEST(EstimatorReset, InitialisationSetsEveryField) {
  QXSC_FitParams rec[3];
  for (int l = 0; l < 3; ++l) rec[l] = QXSC_AcceptTable[l];
  const QXSC_FitParams* sets[2] = {rec, rec};
  Driver d(0, 3, sets, sets);
  EXPECT_EQ(d.est.acceptSets, sets);
  EXPECT_EQ(d.est.screenSets, sets);
  EXPECT_EQ(d.est.mode, 0);
  EXPECT_EQ(d.est.level, 2);
  EXPECT_EQ(d.est.count, 1);
  EXPECT_EQ(d.est.acceptRadius, 0);
  EXPECT_EQ(d.est.screenRadius, 0);
  for (int i = 0; i < QXSC_HISTORY_LEN; ++i)
    EXPECT_TRUE(IsInvalid(d.est.samples[i]));
  for (int i = 0; i < QXSC_CANDIDATE_LEN; ++i) {
    EXPECT_TRUE(IsInvalid(d.est.acceptCandidates[i]));
    EXPECT_TRUE(IsInvalid(d.est.screenCandidates[i]));
    // offsets[0] is left out of the check because accuracy 3 restores an offset into it.
    if (i > 0) {
      EXPECT_TRUE(IsInvalid(d.est.offsets[i]));
    }
  }
}

// ---------------------------------------------------------------------------
// Range checks: nothing written.

struct RangeCase {
  const char* name;
  int16_t hn, mode, count, level, followMode;
  // True where all values are in range, so the call goes through and writes hdst.
  bool runs;
};

class EstimatorRange : public ::testing::TestWithParam<RangeCase> {};

// Changes the state of a working estimator by hand and calls it directly, not through Feed, so
// that hn and followMode can be chosen. The cases mark the limits: hn 1 to 32, mode 0 or 1, count
// 0 to 16, level 0 to 2, and followMode 1 only with screening sets supplied.
TEST_P(EstimatorRange, OutOfRangeInputOrStateWritesNothing) {
  const RangeCase& c = GetParam();
  Driver d(1, 0);
  const int16_t v[3] = {100, 200, 300};
  d.Feed(v);
  d.est.mode = c.mode;
  d.est.count = c.count;
  d.est.level = c.level;
  QXSC_EstimatorState before;
  memcpy(&before, &d.est, sizeof before);
  // Marker values separate from d.ho. They must survive in the running cases too, because a single
  // real vector cannot lead to an acceptance.
  int16_t ho[3] = {7, 8, 9};
  int32_t hdst = -99;
  const int16_t r =
      QXSC_EstimateOffset(&d.est, d.hdata, c.hn, c.followMode, 1, ho, &hdst);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ho[0], 7);
  if (c.runs) {
    EXPECT_NE(hdst, -99);
  } else {
    EXPECT_EQ(hdst, -99);
    EXPECT_EQ(memcmp(&before, &d.est, sizeof before), 0);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, EstimatorRange,
    ::testing::Values(RangeCase{"hn_0", 0, 1, 0, 0, 0, false},
                      RangeCase{"hn_33", 33, 1, 0, 0, 0, false},
                      RangeCase{"hn_negative", -1, 1, 0, 0, 0, false},
                      RangeCase{"mode_2", 1, 2, 0, 0, 0, false},
                      RangeCase{"mode_negative", 1, -1, 0, 0, 0, false},
                      RangeCase{"count_17", 1, 1, 17, 0, 0, false},
                      RangeCase{"count_negative", 1, 1, -1, 0, 0, false},
                      RangeCase{"level_3", 1, 1, 0, 3, 0, false},
                      RangeCase{"mode2_count17_level3", 1, 2, 17, 3, 0, false},
                      RangeCase{"follow_mode_without_sets", 1, 1, 0, 0, 1, false},
                      RangeCase{"hn_32", 32, 1, 0, 0, 0, true},
                      RangeCase{"count_16_level_2", 1, 0, 16, 2, 0, true}),
    [](const ::testing::TestParamInfo<RangeCase>& i) {
      return std::string(i.param.name);
    });
// clang-format on

// ---------------------------------------------------------------------------
// Several new vectors per call, and caller-supplied sets.

TEST(EstimatorBatch, SeveralNewVectorsRunOldestFirst) {
  // Feeds the same 22 vectors to two estimators, one at a time and as one batch. Pushes put the
  // newest vector at the front, so the batch has to be worked from index 21 down to 0 to match.
  // Any other order would compare vectors with different neighbours and collect different samples.
  const int16_t centre[3] = {700, -300, 200};
  const std::vector<V3> cloud = ExactCloud(600, centre);
  Driver one(1, 0), batch(1, 0);
  int acceptedOne = 0;
  for (int i = 0; i < 22; ++i)
    acceptedOne += one.Feed(cloud[i % cloud.size()].v);
  int16_t hdata[QXSC_HISTORY_LEN][3];
  QXSC_ClearVectors(hdata);
  for (int i = 0; i < 22; ++i) {
    const int16_t src[1][3] = {{cloud[i % cloud.size()].v[0],
                                cloud[i % cloud.size()].v[1],
                                cloud[i % cloud.size()].v[2]}};
    QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, hdata);
  }
  const int16_t acceptedBatch =
      QXSC_EstimateOffset(&batch.est, hdata, 22, 0, 1, batch.ho, &batch.hdst);
  // With at least two acceptances, the batched call also has to carry level and count from one
  // acceptance to the next inside a single call.
  EXPECT_GT(acceptedOne, 1);
  EXPECT_EQ(acceptedBatch, acceptedOne);
  // Both structs started from the same 0x5A fill, so comparing all their bytes is meaningful.
  EXPECT_EQ(memcmp(&one.est, &batch.est, sizeof one.est), 0);
  EXPECT_EQ(memcmp(one.ho, batch.ho, sizeof one.ho), 0);
  EXPECT_EQ(one.hdst, batch.hdst);
}

TEST(EstimatorSets, SuppliedCopiesOfTheTablesBehaveLikeTheTables) {
  QXSC_FitParams acc0[3], acc1[3], scr[3];
  for (int l = 0; l < 3; ++l) {
    acc0[l] = QXSC_AcceptTable[l];
    acc1[l] = QXSC_AcceptTable[3 + l];
    // The screening table is read by level alone, so one copy serves both modes below.
    scr[l] = QXSC_ScreenTable[l];
  }
  const QXSC_FitParams* accept[2] = {acc0, acc1};
  const QXSC_FitParams* screen[2] = {scr, scr};
  MagStreamParams sp;
  MagStreamSetOffset(&sp, -700, 1500, 0);
  sp.strength = 650;
  sp.seed = 99;
  MagStream stream;
  MagStreamInit(&stream, sp);
  Driver builtin(1, 0), supplied(1, 0, accept, screen);
  for (int i = 0; i < 1500; ++i) {
    int16_t v[3];
    MagStreamNext(&stream, v);
    // Compared on every call, so a difference is reported at the vector where it first appears and
    // not only in the final state.
    ASSERT_EQ(builtin.Feed(v), supplied.Feed(v)) << i;
    ASSERT_EQ(builtin.hdst, supplied.hdst);
  }
  // Accuracy 3 means level 2 with an acceptance, so the records of all three levels have been in
  // use.
  EXPECT_EQ(builtin.hdst, 3);
  EXPECT_EQ(memcmp(builtin.ho, supplied.ho, sizeof builtin.ho), 0);
  EXPECT_EQ(memcmp(builtin.est.samples, supplied.est.samples,
                   sizeof builtin.est.samples),
            0);
}

// Feeds the origin, then a vector that moved by the same amount on all three axes. If the second
// is kept out, samples[0] still holds the origin. A step of exactly 300 gets in, so the limit
// itself is enough.
TEST(EstimatorSets, AdmissionStepComesFromTheAcceptanceRecord) {
  // The screening table says 16 at level 0; a supplied acceptance record
  // asking for 300 keeps vectors that moved 200 out.
  QXSC_FitParams rec[3];
  for (int l = 0; l < 3; ++l) {
    rec[l] = QXSC_AcceptTable[3 + l];
    rec[l].minStep = 300;
  }
  const QXSC_FitParams* sets[2] = {rec, rec};
  struct Row {
    int16_t step;
    bool admitted;
  } rows[] = {{200, false}, {300, true}};
  for (const Row& r : rows) {
    Driver d(1, 0, sets, nullptr);
    const int16_t first[3] = {0, 0, 0};
    const int16_t second[3] = {r.step, r.step, static_cast<int16_t>(-r.step)};
    d.Feed(first);
    d.Feed(second);
    EXPECT_EQ(d.est.samples[0][0], r.admitted ? r.step : 0) << r.step;
  }
}

TEST(EstimatorSets, SuppliedRecordsChangeTheLevelRise) {
  // nLevelUp 1 and nAverage 1: every acceptance raises the level (to 2) and
  // is output unchanged.
  QXSC_FitParams rec[2][3];
  for (int m = 0; m < 2; ++m)
    for (int l = 0; l < 3; ++l) {
      rec[m][l] = QXSC_AcceptTable[m * 3 + l];
      rec[m][l].nLevelUp = 1;
      rec[m][l].nAverage = 1;
    }
  const QXSC_FitParams* sets[2] = {rec[0], rec[1]};
  const int16_t centre[3] = {250, 250, 250};
  const std::vector<V3> cloud = ExactCloud(600, centre, 12);
  Driver d(1, 0, sets, nullptr);
  std::vector<int32_t> levels;
  for (int i = 0; i < 200 && levels.size() < 4; ++i) {
    if (d.Feed(cloud[i % cloud.size()].v) == 1) {
      levels.push_back(d.hdst);
      // Averaging over one offset must skip the rounded multiplication, or the output could differ
      // from the stored offset by one.
      for (int a = 0; a < 3; ++a) EXPECT_EQ(d.ho[a], d.est.offsets[0][a]);
    }
  }
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0], 1);  // level 1, count 0
  EXPECT_EQ(levels[1], 2);  // level 2, count 0
  EXPECT_EQ(levels[2], 3);  // level 2, count 1: no level beyond 2
  EXPECT_EQ(levels[3], 3);
  // The count starts again at 0 on reaching level 2. There is no higher level to reset it, so the
  // third and fourth acceptances take it to 1 and then 2.
  EXPECT_EQ(d.est.count, 2);
}

// ---------------------------------------------------------------------------
// Long random and adversarial run: every path under the sanitizers. The
// length is QXSC_RANDOM_VECTORS (default 200000 vectors).

long RandomRunLength() {
  const char* env = getenv("QXSC_RANDOM_VECTORS");
  // atol gives 0 for text that is not a number, so an unusable setting falls back to the default
  // just as an unset one does.
  if (env != nullptr && atol(env) > 0) return atol(env);
  return 200000;
}

// One draw in eight takes an edge value, since uniform draws would rarely hit one. -32768 matters
// most: its negation does not fit 16 bits.
int16_t Any16(SplitMix64* rng) {
  static const int16_t kEdges[] = {-32768, -32767, -1,    0,     1,
                                   32766,  32767,  29999, -29999};
  if (rng->Range(0, 7) == 0) return kEdges[rng->Range(0, 8)];
  return static_cast<int16_t>(rng->Range(-32768, 32767));
}

void RandomRecord(SplitMix64* rng, QXSC_FitParams* p) {
  // Walks 14 values from nSamples onward, which relies on the record holding them as adjacent
  // int16_t fields with nSamples first. Adding, moving or retyping a field means changing this
  // loop.
  int16_t* col = &p->nSamples;
  for (int k = 0; k < 14; ++k) col[k] = Any16(rng);
  // These two are working lengths, so after the random fill they are brought back to 1..32, the
  // history length at most, and 1..16.
  p->nSamples = static_cast<int16_t>(rng->Range(1, 32));
  p->nCandidates = static_cast<int16_t>(rng->Range(1, 16));
  // Fully random limits refuse most fits. In about half of the records the limits are opened wide,
  // so the code after an acceptance is reached with supplied records too.
  if (rng->Range(0, 1)) {
    p->minStep = static_cast<int16_t>(rng->Range(-5, 100));
    p->maxCandidateRange = 32767;
    p->maxRadius = 32767;
    p->minRadius = static_cast<int16_t>(rng->Range(-10, 100));
    p->spreadRatio = 32767;
  }
}

// Checks no exact results, only rules that hold for any input: the return value lies in 0..hn, the
// state stays in range, hdst matches level and count, and ho changes only when something was
// accepted.
TEST(EstimatorRandomRun, StaysInRangeOverRandomAndAdversarialInput) {
  const long total = RandomRunLength();
  SplitMix64 rng(20240809);
  QXSC_FitParams rec[2][3], scr[2][3];
  // The estimator keeps these pointers rather than the records, so rec and scr must outlive it,
  // and refilling them changes what an estimator still using them reads. The refill below is
  // therefore followed at once by an initialisation.
  const QXSC_FitParams* accept[2] = {rec[0], rec[1]};
  const QXSC_FitParams* screen[2] = {scr[0], scr[1]};
  Driver d(1, 0);
  MagStream stream;
  MagStreamParams sp;
  MagStreamInit(&stream, sp);
  int kind = 0;
  long acceptedTotal = 0;
  for (long done = 0; done < total;) {
    // True at done 0, so the first pass always sets up a segment. A batch can step over a later
    // multiple of 997, and the 1 in 500 draw starts segments at other points as well.
    if (done % 997 == 0 || rng.Range(0, 499) == 0) {
      // A new segment: stream kind, parameters, sometimes supplied sets.
      kind = static_cast<int>(rng.Range(0, 3));
      sp = MagStreamParams();
      for (int a = 0; a < 3; ++a) sp.offset[a] = rng.Range(-28000, 28000);
      sp.strength = rng.Range(50, 4000);
      sp.noise = rng.Range(0, 40);
      sp.seed = rng.Next();
      sp.motion = rng.Range(0, 1) ? MagMotion::kRandom : MagMotion::kTumble;
      MagStreamInit(&stream, sp);
      const int16_t offset[3] = {Any16(&rng), Any16(&rng), Any16(&rng)};
      const int16_t accuracy = static_cast<int16_t>(rng.Range(-5, 10));
      const int16_t mode = static_cast<int16_t>(rng.Range(0, 1));
      // A quarter of the segments initialise with supplied sets. The rest split evenly between the
      // built-in tables and a reset, which carries mode and radii over from the segment before.
      if (rng.Range(0, 3) == 0) {
        for (int m = 0; m < 2; ++m)
          for (int l = 0; l < 3; ++l) {
            RandomRecord(&rng, &rec[m][l]);
            RandomRecord(&rng, &scr[m][l]);
          }
        QXSC_InitEstimator(&d.est, accept, rng.Range(0, 1) ? screen : nullptr,
                           mode, offset, accuracy);
      } else if (rng.Range(0, 1)) {
        QXSC_InitEstimator(&d.est, nullptr, nullptr, mode, offset, accuracy);
      } else {
        QXSC_ResetEstimator(&d.est, offset, accuracy,
                            static_cast<int16_t>(rng.Range(0, 1)));
      }
    }
    // Seven calls in eight bring one vector, and the others bring a batch of up to the whole
    // history.
    const int16_t hn =
        static_cast<int16_t>(rng.Range(0, 7) == 0 ? rng.Range(1, 32) : 1);
    for (int i = 0; i < hn; ++i) {
      int16_t v[3];
      if (kind <= 1) {
        MagStreamNext(&stream, v);
      } else if (kind == 2) {
        for (int a = 0; a < 3; ++a) v[a] = Any16(&rng);
      } else {
        // Each axis sits at one end of the range or the other, so differences reach 65535, twice
        // what int16_t can hold.
        for (int a = 0; a < 3; ++a)
          v[a] = rng.Range(0, 1) ? static_cast<int16_t>(-32768)
                                 : static_cast<int16_t>(32767);
      }
      const int16_t src[1][3] = {{v[0], v[1], v[2]}};
      QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, d.hdata);
    }
    // followMode 1 without screening sets is refused and writes nothing, which would leave hdst
    // behind the state and break the check below.
    const int16_t followMode =
        d.est.screenSets != nullptr ? static_cast<int16_t>(rng.Range(0, 1)) : 0;
    const int16_t before[3] = {d.ho[0], d.ho[1], d.ho[2]};
    const int16_t n = QXSC_EstimateOffset(&d.est, d.hdata, hn, followMode,
                                          static_cast<int16_t>(rng.Range(0, 1)),
                                          d.ho, &d.hdst);
    done += hn;
    acceptedTotal += n;
    ASSERT_GE(n, 0);
    ASSERT_LE(n, hn);
    // The cast turns a negative value into a large one, -1 into 65535, so a single comparison
    // checks both ends of the range.
    ASSERT_LE(static_cast<uint16_t>(d.est.mode), 1u);
    ASSERT_LE(static_cast<uint16_t>(d.est.count), 16u);
    ASSERT_LE(static_cast<uint16_t>(d.est.level), 2u);
    ASSERT_EQ(d.hdst, d.est.level + (d.est.count != 0 ? 1 : 0));
    if (n == 0) {
      ASSERT_EQ(memcmp(before, d.ho, sizeof before), 0);
    }
  }
  EXPECT_GT(acceptedTotal, 0);  // the realistic segments do accept
}

// Calls the routines beneath the driver on input the driver might never pass them. Only the bounds
// are checked; the other calls run for what the sanitizers may find.
TEST(EstimatorRandomRun, BuildingBlocksOnArbitraryInput) {
  const long total = RandomRunLength() / 8;
  SplitMix64 rng(77);
  for (long i = 0; i < total; ++i) {
    int16_t s[QXSC_HISTORY_LEN][3];
    const int16_t n = static_cast<int16_t>(rng.Range(1, 32));
    // A drawn scale is at most 4000, so 32767 also serves as the sign that the set uses Any16. A
    // third of the sets are of that kind.
    const int16_t scale =
        static_cast<int16_t>(rng.Range(0, 2) == 0 ? 32767 : rng.Range(1, 4000));
    for (int j = 0; j < QXSC_HISTORY_LEN; ++j)
      for (int a = 0; a < 3; ++a)
        s[j][a] = scale == 32767
                      ? Any16(&rng)
                      : static_cast<int16_t>(rng.Range(-scale, scale));
    int16_t mx[3], mn[3], c[3], span[3];
    QXSC_VectorBounds(s, n, mx, mn, c, span);
    for (int a = 0; a < 3; ++a) {
      ASSERT_LE(mn[a], c[a]);
      ASSERT_LE(c[a], mx[a]);
      // The full int16_t range spans 65535, which does not fit the result type. The span still has
      // to come out non-negative and not wrapped.
      ASSERT_GE(span[a], 0);
    }
    const int16_t v[3] = {Any16(&rng), Any16(&rng), Any16(&rng)};
    QXSC_AddScaled(s, n, v, static_cast<int32_t>(rng.Next()));
    int16_t m[3][3], rhs[3], normal[3], thick;
    QXSC_BuildNormalEquations(s, n, m, rhs);
    QXSC_FitPlane(s, n, m, normal, &thick);
    // Random entries are seldom symmetric or positive definite, so the decomposition also meets
    // matrices it has to refuse.
    int16_t a[3][3], hi[3], lo[3], x[3];
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) a[r][k] = Any16(&rng);
    const int16_t dim = static_cast<int16_t>(rng.Range(2, 3));
    // The solver works from the factor that the decomposition leaves in a, hi and lo, so it runs
    // only after a return of 1.
    if (QXSC_CholeskyDecompose(a, dim, hi, lo) == 1)
      QXSC_CholeskySolve(a, dim, hi, lo, rhs, x);
    QXSC_MulDouble(static_cast<int32_t>(rng.Next()), Any16(&rng), Any16(&rng));
  }
}

// ---------------------------------------------------------------------------
// The driver against its step-by-step form (fit_reference.h), which runs
// both stages in full for every admitted vector: the count, both outputs
// and every field and buffer of the state after every call. Realistic
// streams with the built-in tables climb the levels and switch modes;
// supplied records with other working lengths per mode and level, batches
// of new vectors and arbitrary vectors take the other paths.

void ExpectSameState(const QXSC_EstimatorState& a, const QXSC_EstimatorState& b,
                     long call) {
  // Compares field by field, not the struct as a whole, so a failure names the field and the call,
  // and padding plays no part. An ASSERT leaves only this function, so callers have to test
  // HasFatalFailure themselves.
  ASSERT_EQ(a.acceptSets, b.acceptSets) << "call " << call;
  ASSERT_EQ(a.screenSets, b.screenSets) << "call " << call;
  ASSERT_EQ(memcmp(a.samples, b.samples, sizeof a.samples), 0)
      << "samples, call " << call;
  ASSERT_EQ(
      memcmp(a.acceptCandidates, b.acceptCandidates, sizeof a.acceptCandidates),
      0)
      << "acceptance candidates, call " << call;
  ASSERT_EQ(
      memcmp(a.screenCandidates, b.screenCandidates, sizeof a.screenCandidates),
      0)
      << "screening candidates, call " << call;
  ASSERT_EQ(memcmp(a.offsets, b.offsets, sizeof a.offsets), 0)
      << "offsets, call " << call;
  ASSERT_EQ(a.count, b.count) << "call " << call;
  ASSERT_EQ(a.level, b.level) << "call " << call;
  ASSERT_EQ(a.mode, b.mode) << "call " << call;
  ASSERT_EQ(a.acceptRadius, b.acceptRadius) << "call " << call;
  ASSERT_EQ(a.screenRadius, b.screenRadius) << "call " << call;
}

TEST(EstimatorReference, SameAsStepByStepFormOverStreams) {
  SplitMix64 rng(6406);
  QXSC_FitParams rec[2][3], scr[2][3];
  const QXSC_FitParams* accept[2] = {rec[0], rec[1]};
  const QXSC_FitParams* screen[2] = {scr[0], scr[1]};
  Driver lib(1, 0);
  // A full copy, so both sides start with the same state, history and output, yet share no buffer
  // that one could change for the other.
  Driver r = lib;
  MagStream stream;
  MagStreamParams sp;
  MagStreamInit(&stream, sp);
  int kind = 0;
  long acceptedTotal = 0, levelTwo = 0, modeZero = 0;
  const long total = RandomRunLength() / 2;
  // The limit counts vectors while segments count calls. One call in ten draws 1 to 32 vectors, so
  // the mean is 0.9 + 0.1 x 16.5 = 2.55 per call. The default 100000 vectors make about 39200
  // calls, or some 26 segments.
  for (long call = 0, done = 0; done < total; ++call) {
    if (call % 1500 == 0) {
      // Kinds 0 to 2 are plain streams on the built-in tables, 3 mixes in arbitrary vectors, 4
      // supplies records, and 5 resets the estimator instead of initialising it.
      kind = static_cast<int>(rng.Range(0, 5));
      sp = MagStreamParams();
      for (int a = 0; a < 3; ++a) sp.offset[a] = rng.Range(-3000, 3000);
      sp.strength = kind <= 2 ? rng.Range(300, 1300) : rng.Range(50, 4000);
      sp.noise = rng.Range(0, 6);
      sp.seed = rng.Next();
      sp.motion = rng.Range(0, 1) ? MagMotion::kRandom : MagMotion::kTumble;
      MagStreamInit(&stream, sp);
      const int16_t offset[3] = {Any16(&rng), Any16(&rng), Any16(&rng)};
      const int16_t accuracy = static_cast<int16_t>(rng.Range(-1, 4));
      const int16_t mode = static_cast<int16_t>(rng.Range(0, 1));
      if (kind == 4) {
        // Supplied records: working lengths and admission steps differ
        // between the modes and levels.
        for (int m = 0; m < 2; ++m)
          for (int l = 0; l < 3; ++l) {
            RandomRecord(&rng, &rec[m][l]);
            RandomRecord(&rng, &scr[m][l]);
          }
        QXSC_InitEstimator(&lib.est, accept, rng.Range(0, 1) ? screen : nullptr,
                           mode, offset, accuracy);
      } else if (kind == 5) {
        QXSC_ResetEstimator(&lib.est, offset, accuracy,
                            static_cast<int16_t>(rng.Range(0, 1)));
      } else {
        QXSC_InitEstimator(&lib.est, nullptr, nullptr, mode, offset, accuracy);
      }
      // Only the library's state was set up above, and it is copied so that both start the segment
      // alike. Both then read the same rec and scr through the copied pointers.
      r.est = lib.est;
    }
    const int16_t hn =
        static_cast<int16_t>(rng.Range(0, 9) == 0 ? rng.Range(1, 32) : 1);
    for (int i = 0; i < hn; ++i) {
      int16_t v[3];
      if (kind == 3 && rng.Range(0, 3) == 0) {
        for (int a = 0; a < 3; ++a) v[a] = Any16(&rng);
      } else {
        MagStreamNext(&stream, v);
      }
      const int16_t src[1][3] = {{v[0], v[1], v[2]}};
      // Each side gets its own push, so the histories stay equal only as long as neither estimator
      // changes its own.
      QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, lib.hdata);
      QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, r.hdata);
    }
    const int16_t followMode = lib.est.screenSets != nullptr
                                   ? static_cast<int16_t>(rng.Range(0, 1))
                                   : 0;
    // Level following stays on for the plain streams, which are the ones meant to climb; the other
    // kinds draw it at random.
    const int16_t followLevel =
        static_cast<int16_t>(kind <= 2 ? 1 : rng.Range(0, 1));
    const int16_t nl = QXSC_EstimateOffset(&lib.est, lib.hdata, hn, followMode,
                                           followLevel, lib.ho, &lib.hdst);
    const int16_t nr = ref::EstimateOffset(&r.est, r.hdata, hn, followMode,
                                           followLevel, r.ho, &r.hdst);
    done += hn;
    ASSERT_EQ(nl, nr) << "call " << call;
    ASSERT_EQ(memcmp(lib.ho, r.ho, sizeof lib.ho), 0)
        << "offset, call " << call;
    ASSERT_EQ(lib.hdst, r.hdst) << "call " << call;
    ExpectSameState(lib.est, r.est, call);
    // Without this the loop would go on after a mismatch, and every later call would report the
    // same divergence again.
    if (HasFatalFailure()) return;
    acceptedTotal += nr;
    levelTwo += r.est.level == 2;
    modeZero += r.est.mode == 0;
  }
  // The run climbs to the top level and visits both modes.
  EXPECT_GT(acceptedTotal, 500);
  // These count calls, not vectors, and guard against a comparison that agrees only because little
  // happened. A run shortened through QXSC_RANDOM_VECTORS must still make well over 1000 calls to
  // meet them.
  EXPECT_GT(levelTwo, 1000);
  EXPECT_GT(modeZero, 1000);
}

// The daemon's rhythm on slow streams like the benchmarks' moving and
// tumbling ones (turns of 0.6 and 1.4 degrees per vector, ten new vectors
// per call): most vectors are not admitted, and the admitted ones climb to
// the top level and keep being accepted there, so the merged passes of the
// fit run on every working length with the plane test reached. Also fields
// so strong that the samples span more than 32767 on an axis, which takes
// the fit's unsplit form.
struct SlowStreamCase {
  const char* name;
  double rateDeg;
  // The wide row's 17000 gives a diameter of 34000, so opposite samples lie further apart than
  // 32767.
  int32_t strength;
  int32_t noise;
  uint64_t seed;
  long minAccepted; /* the wide field's radius is above every limit: 0 */
};

class EstimatorSlowStream : public ::testing::TestWithParam<SlowStreamCase> {};

// Each row runs 12000 calls of ten vectors, divided among four devices of 3000 calls each. The
// library and the reference form get identical histories and must agree after every call.
TEST_P(EstimatorSlowStream, SameAsStepByStepForm) {
  const SlowStreamCase& c = GetParam();
  SplitMix64 rng(c.seed);
  MagStreamParams sp;
  sp.motion = MagMotion::kTumble;
  sp.rateDeg = c.rateDeg;
  sp.strength = c.strength;
  sp.noise = c.noise;
  sp.seed = c.seed;
  long acceptedTotal = 0;
  Driver lib(1, 0);
  Driver r = lib;
  MagStream stream;
  for (long call = 0; call < 12000; ++call) {
    if (call % 3000 == 0) {  // a new device: new offset, restarted estimator
      MagStreamSetOffset(&sp, rng.Range(-2000, 2000), rng.Range(-2000, 2000),
                         rng.Range(-2000, 2000));
      sp.seed = rng.Next();
      MagStreamInit(&stream, sp);
      // Accuracy 0 means lib.ho is not pushed as a starting offset, and the clear drops the
      // previous device's samples and candidates. The mode carries over, so a later device can
      // start in either one.
      QXSC_ResetEstimator(&lib.est, lib.ho, 0, 1);
      r.est = lib.est;
    }
    for (int i = 0; i < 10; ++i) {
      int16_t v[3];
      MagStreamNext(&stream, v);
      const int16_t src[1][3] = {{v[0], v[1], v[2]}};
      QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, lib.hdata);
      QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, r.hdata);
    }
    const int16_t nl =
        QXSC_EstimateOffset(&lib.est, lib.hdata, 10, 0, 1, lib.ho, &lib.hdst);
    const int16_t nr =
        ref::EstimateOffset(&r.est, r.hdata, 10, 0, 1, r.ho, &r.hdst);
    ASSERT_EQ(nl, nr) << c.name << " call " << call;
    ASSERT_EQ(memcmp(lib.ho, r.ho, sizeof lib.ho), 0) << c.name << " " << call;
    ASSERT_EQ(lib.hdst, r.hdst) << c.name << " call " << call;
    ExpectSameState(lib.est, r.est, call);
    if (HasFatalFailure()) return;
    acceptedTotal += nr;
  }
  // For rows with a minimum of 50 this shows that the acceptance path was really compared, and not
  // just long stretches of rejected vectors.
  EXPECT_GE(acceptedTotal, c.minAccepted) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, EstimatorSlowStream,
    ::testing::Values(SlowStreamCase{"moving", 0.573, 833, 2, 101, 50},
                      SlowStreamCase{"tumble", 1.432, 833, 2, 102, 50},
                      SlowStreamCase{"weak", 1.432, 400, 4, 103, 50},
                      SlowStreamCase{"strong", 1.0, 1150, 2, 104, 50},
                      SlowStreamCase{"wide", 2.0, 17000, 6, 105, 0}),
    [](const ::testing::TestParamInfo<SlowStreamCase>& i) {
      return std::string(i.param.name);
    });

// ---------------------------------------------------------------------------
// The stream generator's raw blocks decompose back into the field.

TEST(MagStreamRawBlock, DecomposesBackIntoTheField) {
  // The rows cover both output widths and the ends of the asa range, 0 and 255. The tolerance
  // grows where one raw count is worth more field units, as at 14 bits.
  struct Row {
    const char* name;
    int32_t field[3];
    int16_t asa[3];
    bool bits16;
    int tolerance;  // half a raw count plus one unit
  } rows[] = {
      {"asa128_14bit", {1000, -2000, 35}, {128, 128, 128}, false, 6},
      {"asa128_16bit", {1000, -2000, 35}, {128, 128, 128}, true, 3},
      {"mixed_asa", {-15000, 7000, 29000}, {0, 255, 77}, true, 4},
      {"asa0_14bit", {12000, -12000, 1}, {0, 0, 0}, false, 4},
  };
  for (const Row& r : rows) {
    uint8_t block[8];
    qxmd_test::MagRawBlockFromField(r.field, r.asa, r.bits16, 0, block);
    EXPECT_EQ(block[0], 0x01);
    EXPECT_EQ(block[7], r.bits16 ? 0x10 : 0x00);
    int16_t bdata[8];
    qxmd_test::MagRawBlockWiden(block, bdata);
    int16_t hdata[QXSC_HISTORY_LEN][3];
    QXSC_ClearVectors(hdata);
    int32_t base[3] = {0, 0, 0};
    int16_t hn, have[3], ovr, derr, sovf, bch;
    ASSERT_EQ(QXSC_Decomp7406(bdata, 1, r.asa, hdata, base, &hn, have, &ovr,
                              &derr, &sovf, &bch),
              1);
    // The first vector comes back in one of two ways: as a new base when bch is set, otherwise in
    // have. The base started at 0, so have can then be compared with the field directly.
    if (bch) {
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(base[a], r.field[a], r.tolerance) << r.name;
    } else {
      for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(have[a], r.field[a], r.tolerance) << r.name;
    }
  }
  // Clipped to the output width; ST2 flags are added.
  const int32_t big[3] = {100000, -100000, 0};
  const int16_t asa[3] = {128, 128, 128};
  uint8_t block[8];
  qxmd_test::MagRawBlockFromField(big, asa, false, 0x08, block);
  // The low byte comes first. 100000 is far beyond 14 bits and is held at 8191, the largest signed
  // 14-bit value, not wrapped; the other axis stops at -8192.
  EXPECT_EQ(block[1] | (block[2] << 8), 8191);
  EXPECT_EQ(static_cast<int16_t>(block[3] | (block[4] << 8)), -8192);
  // The flag passed in appears unchanged, and the 0x10 seen in the 16-bit rows is absent here.
  EXPECT_EQ(block[7], 0x08);
}

TEST(MagStreamRawBlock, StreamsAreReproducible) {
  MagStreamParams sp;
  sp.seed = 5;
  sp.motion = MagMotion::kTumble;
  MagStream a, b;
  MagStreamInit(&a, sp);
  MagStreamInit(&b, sp);
  // Changed only after a and b were set up, so the third stream differs from them in nothing but
  // the seed.
  sp.seed = 6;
  MagStream other;
  MagStreamInit(&other, sp);
  int differ = 0;
  for (int i = 0; i < 100; ++i) {
    int16_t va[3], vb[3], vo[3];
    MagStreamNext(&a, va);
    MagStreamNext(&b, vb);
    MagStreamNext(&other, vo);
    ASSERT_EQ(memcmp(va, vb, sizeof va), 0);
    // Two seeds can give the same rounded vector now and then, so the test asks for more than 90
    // differences out of 100 and not for all.
    differ += memcmp(va, vo, sizeof va) != 0;
    const double r = sqrt(static_cast<double>(va[0]) * va[0] + va[1] * va[1] +
                          va[2] * va[2]);
    // An error of 2 on each of the three axes changes the length by at most 2 x sqrt(3), about
    // 3.46, and 1 is added as a margin. Comparing with the strength alone also requires that the
    // default parameters add no offset.
    ASSERT_NEAR(r, sp.strength, 2 * sqrt(3.0) + 1);
  }
  EXPECT_GT(differ, 90);
}

}  // namespace
