// One estimator stage and its building blocks: the sphere fit on synthetic
// clouds, degenerate clouds, the exclusive/inclusive limits of every test,
// and the arithmetic of bounds, scaled addition, normal equations, the
// double-word product and the Cholesky solver.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compass/qxsc_fit.h"
#include "compass/qxsc_math.h"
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

// The fit's own precision: w = |s|^2 / 2048 is quantised to about 1/175 of
// the squared radius at 600 units, which moves the centre by a few units.
constexpr int kCentreTolerance = 3;
// The radius is sqrt(total / 128 x e / 16) with e = 32768 / N truncated and
// e / 16 rounded: exact for N = 16, up to 0.2 % low for N = 20 and 24.
int RadiusTolerance(int radius) { return 1 + radius * 3 / 1000; }
// Cholesky solution: 16-bit factor entries carry about 11 significant bits.
double SolveTolerance(double exact) { return 4 + fabs(exact) * 1.5e-3; }

// A record that lets every plausible fit pass, so that one test at a time
// can be tightened.
QXSC_FitParams Permissive(int16_t n, int16_t m) {
  QXSC_FitParams p = {};
  p.nSamples = n;
  p.nCandidates = m;
  p.minStep = 0;
  p.minRange = 0;
  p.minRangeSum = 0;
  p.maxCandidateRange = 32767;
  p.minThickness = 0;
  p.maxRadius = 32767;
  p.minRadius = 0;
  p.spreadRatio = 32767;
  return p;
}

// Sample and candidate buffers of one stage, all slots empty.
struct StageBuffers {
  int16_t samples[QXSC_HISTORY_LEN][3];
  int16_t candidates[QXSC_CANDIDATE_LEN][3];
  StageBuffers() {
    for (auto& v : samples) v[0] = v[1] = v[2] = QXSC_INVALID;
    for (auto& v : candidates) v[0] = v[1] = v[2] = QXSC_INVALID;
  }
  void Load(const std::vector<std::vector<int16_t>>& pts) {
    for (size_t j = 0; j < pts.size(); ++j)
      for (int a = 0; a < 3; ++a) samples[j][a] = pts[j][a];
  }
};

struct StageResult {
  int16_t accepted;
  int16_t offset[3];
  int16_t radius;
  int16_t pushed;
};

StageResult RunStage(StageBuffers* b, const QXSC_FitParams& p,
                     const int16_t* vec = nullptr, int16_t stage = 1) {
  static const int16_t kZero[3] = {0, 0, 0};
  StageResult r = {-1, {-1, -1, -1}, -1, -1};
  r.accepted =
      QXSC_EstimateLevel(vec ? vec : kZero, &p, b->samples, b->candidates,
                         r.offset, &r.radius, &r.pushed, stage);
  return r;
}

std::vector<std::vector<int16_t>> StreamCloud(const MagStreamParams& sp,
                                              int n) {
  MagStream st;
  MagStreamInit(&st, sp);
  std::vector<std::vector<int16_t>> pts(n, std::vector<int16_t>(3));
  for (int j = 0; j < n; ++j) {
    int16_t v[3];
    MagStreamNext(&st, v);
    for (int a = 0; a < 3; ++a) pts[j][a] = v[a];
  }
  return pts;
}

// ---------------------------------------------------------------------------
// Sphere fit on noisy clouds.

struct SphereCase {
  const char* name;
  int32_t centre[3];
  int32_t radius;
  int32_t noise;
  int16_t n;
  uint64_t seed;
};

class SphereFit : public ::testing::TestWithParam<SphereCase> {};

TEST_P(SphereFit, GivesCentreAndRadius) {
  const SphereCase& c = GetParam();
  MagStreamParams sp;
  for (int a = 0; a < 3; ++a) sp.offset[a] = c.centre[a];
  sp.strength = c.radius;
  sp.noise = c.noise;
  sp.seed = c.seed;
  sp.motion = MagMotion::kRandom;
  StageBuffers b;
  b.Load(StreamCloud(sp, c.n));
  int16_t before[QXSC_HISTORY_LEN][3];
  memcpy(before, b.samples, sizeof before);

  const StageResult r = RunStage(&b, Permissive(c.n, 1));
  EXPECT_EQ(r.accepted, 1);
  for (int a = 0; a < 3; ++a)
    EXPECT_NEAR(r.offset[a], c.centre[a], kCentreTolerance) << a;
  EXPECT_NEAR(r.radius, c.radius, RadiusTolerance(c.radius));
  EXPECT_EQ(r.pushed, 0);  // the acceptance stage admits nothing
  for (int a = 0; a < 3; ++a) EXPECT_EQ(b.candidates[0][a], r.offset[a]);
  // The samples are shifted back exactly.
  EXPECT_EQ(memcmp(before, b.samples, sizeof before), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Clouds, SphereFit,
    ::testing::Values(
        SphereCase{"r600_16", {1000, -500, 300}, 600, 2, 16, 1},
        SphereCase{"r600_16_seed2", {1000, -500, 300}, 600, 2, 16, 2},
        SphereCase{"r600_16_seed3", {1000, -500, 300}, 600, 2, 16, 3},
        SphereCase{"r450_20", {-3000, 2500, -800}, 450, 2, 20, 4},
        SphereCase{"r1100_24", {12000, -15000, 9000}, 1100, 3, 24, 5},
        SphereCase{"r800_32_noiseless", {0, 0, 0}, 800, 0, 32, 6},
        SphereCase{"near_top_of_range", {28000, -28000, 27000}, 1000, 2, 24, 7}),
    [](const ::testing::TestParamInfo<SphereCase>& i) {
      return std::string(i.param.name);
    });
// clang-format on

// ---------------------------------------------------------------------------
// Degenerate clouds are rejected by the test made for them.

TEST(DegenerateCloud, IdenticalPointsGiveNoSystemAndTheirValue) {
  StageBuffers b;
  b.Load(std::vector<std::vector<int16_t>>(16, {1234, -567, 89}));
  int16_t s[16][3];
  for (auto& v : s) v[0] = v[1] = v[2] = 0;  // centred identical samples
  int16_t m[3][3], rhs[3];
  EXPECT_EQ(QXSC_BuildNormalEquations(s, 16, m, rhs), 0);
  EXPECT_EQ(m[0][0], 0);

  const StageResult r = RunStage(&b, Permissive(16, 1));
  EXPECT_EQ(r.accepted, 0);
  EXPECT_EQ(r.radius, 0);
  EXPECT_EQ(r.offset[0], 1234);
  EXPECT_EQ(r.offset[1], -567);
  EXPECT_EQ(r.offset[2], 89);
  EXPECT_EQ(b.candidates[0][0], 1234);  // pushed although the fit failed
}

TEST(DegenerateCloud, OnePlaneGivesZeroDiagonal) {
  // A circle in the plane z = 300: the z column of the system is zero.
  MagStreamParams sp;
  MagStreamSetOffset(&sp, 1000, -500, 300);
  sp.noise = 0;
  sp.motion = MagMotion::kRotate;
  sp.rateDeg = 360.0 / 16 + 1;
  auto pts = StreamCloud(sp, 16);
  for (auto& p : pts) ASSERT_EQ(p[2], 300);
  StageBuffers b;
  b.Load(pts);
  int16_t s[16][3];
  for (int j = 0; j < 16; ++j)
    for (int a = 0; a < 3; ++a) s[j][a] = static_cast<int16_t>(pts[j][a] - 500);
  int16_t m[3][3], rhs[3];
  EXPECT_EQ(QXSC_BuildNormalEquations(s, 16, m, rhs), 0);
  EXPECT_EQ(m[2][2], 0);
  EXPECT_GT(m[0][0], 5);
  EXPECT_GT(m[1][1], 5);

  const StageResult r = RunStage(&b, Permissive(16, 1));
  EXPECT_EQ(r.accepted, 0);
  EXPECT_EQ(r.radius, 0);
}

// A band of the sphere about its equator, |z - cz| <= halfWidth: the sphere
// fit works and every other test passes, only the thickness tells.
std::vector<std::vector<int16_t>> Slab(int halfWidth, int n) {
  std::vector<std::vector<int16_t>> pts;
  const double r = 600;
  for (int j = 0; j < n; ++j) {
    const double phi = 2 * M_PI * j / n;
    const double z =
        (j % 2 == 0 ? 1 : -1) * halfWidth * ((j % 4) < 2 ? 1.0 : 0.5);
    const double rho = sqrt(r * r - z * z);
    pts.push_back({static_cast<int16_t>(lround(1000 + rho * cos(phi))),
                   static_cast<int16_t>(lround(-500 + rho * sin(phi))),
                   static_cast<int16_t>(lround(300 + z))});
  }
  return pts;
}

TEST(DegenerateCloud, ThinSlabFailsOnlyTheThicknessTest) {
  StageBuffers b;
  b.Load(Slab(40, 16));
  QXSC_FitParams p = Permissive(16, 1);
  StageResult r = RunStage(&b, p);
  ASSERT_EQ(r.accepted, 1) << "slab must pass every other test";

  // The thickness of the centred cloud, from the plane fit itself.
  int16_t s[16][3];
  int16_t mx[3], mn[3], c[3], span[3];
  QXSC_VectorBounds(b.samples, 16, mx, mn, c, span);
  for (int j = 0; j < 16; ++j)
    for (int a = 0; a < 3; ++a)
      s[j][a] = static_cast<int16_t>(b.samples[j][a] - c[a]);
  int16_t m[3][3], rhs[3], normal[3], thick = -1;
  ASSERT_EQ(QXSC_BuildNormalEquations(s, 16, m, rhs), 4);
  ASSERT_EQ(QXSC_FitPlane(s, 16, m, normal, &thick), 1);
  EXPECT_NEAR(thick, 80, 3);        // 2 x 40 across the z axis
  EXPECT_NEAR(normal[2], 2048, 8);  // the normal is the z axis
  EXPECT_NEAR(normal[0], 0, 8);
  EXPECT_NEAR(normal[1], 0, 8);

  p.minThickness = 64;  // the level-0 limit: passes
  EXPECT_EQ(RunStage(&b, p).accepted, 1);
  p.minThickness = thick;  // exclusive: a slab exactly this thick fails
  EXPECT_EQ(RunStage(&b, p).accepted, 0);
  p.minThickness = 144;  // the level-1 limit: fails
  EXPECT_EQ(RunStage(&b, p).accepted, 0);
}

// ---------------------------------------------------------------------------
// Limits: each test at its boundary. The reference cloud's own measures are
// read first (radius, candidate, spans, thickness; the spread from the
// candidate), then each limit is set to the value that must just fail and
// the value that must just pass.

struct Measures {
  int16_t radius;
  int32_t spread;
  int16_t span[3];
  int32_t spanSum;
  int16_t thickness;
};

class FitLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    MagStreamParams sp;
    MagStreamSetOffset(&sp, 1000, -500, 300);
    sp.noise = 6;
    sp.seed = 11;
    cloud_ = StreamCloud(sp, 16);
    StageBuffers b;
    b.Load(cloud_);
    const StageResult r = RunStage(&b, Permissive(16, 1));
    ASSERT_EQ(r.accepted, 1);
    m_.radius = r.radius;
    // Spread of the sample radii about the candidate, in exact integers.
    int32_t rmax = 0, rmin = 1 << 30;
    for (const auto& p : cloud_) {
      int32_t q = 0;
      for (int a = 0; a < 3; ++a)
        q += (p[a] - r.offset[a]) * (p[a] - r.offset[a]);
      const int32_t rj =
          static_cast<int32_t>(floor(sqrt(static_cast<double>(q))));
      if (rj > rmax) rmax = rj;
      if (rj < rmin) rmin = rj;
    }
    m_.spread = rmax - rmin;
    ASSERT_GT(m_.spread, 0);
    int16_t mx[3], mn[3], c[3];
    QXSC_VectorBounds(b.samples, 16, mx, mn, c, m_.span);
    m_.spanSum = m_.span[0] + m_.span[1] + m_.span[2];
    int16_t s[16][3];
    for (int j = 0; j < 16; ++j)
      for (int a = 0; a < 3; ++a)
        s[j][a] = static_cast<int16_t>(cloud_[j][a] - c[a]);
    int16_t mm[3][3], rhs[3], normal[3];
    ASSERT_EQ(QXSC_BuildNormalEquations(s, 16, mm, rhs), 4);
    ASSERT_EQ(QXSC_FitPlane(s, 16, mm, normal, &m_.thickness), 1);
  }

  int16_t Run(const QXSC_FitParams& p) {
    StageBuffers b;
    b.Load(cloud_);
    return RunStage(&b, p).accepted;
  }

  std::vector<std::vector<int16_t>> cloud_;
  Measures m_;
};

TEST_F(FitLimits, EachLimitAtItsBoundary) {
  const int16_t minSpan =
      std::min(m_.span[0], std::min(m_.span[1], m_.span[2]));
  // Smallest ratio with ratio x radius > spread x 2048.
  const int16_t ratio = static_cast<int16_t>(m_.spread * 2048 / m_.radius + 1);
  struct Row {
    const char* name;
    int16_t QXSC_FitParams::*column;
    int32_t failing;
    int32_t passing;
  } rows[] = {
      {"minRadius exclusive", &QXSC_FitParams::minRadius, m_.radius,
       m_.radius - 1},
      {"maxRadius exclusive", &QXSC_FitParams::maxRadius, m_.radius,
       m_.radius + 1},
      {"spreadRatio strict", &QXSC_FitParams::spreadRatio, ratio - 1, ratio},
      {"minRange exclusive", &QXSC_FitParams::minRange, minSpan, minSpan - 1},
      {"minRangeSum inclusive", &QXSC_FitParams::minRangeSum, m_.spanSum + 1,
       m_.spanSum},
      {"maxCandidateRange exclusive", &QXSC_FitParams::maxCandidateRange, 0, 1},
      {"minThickness exclusive", &QXSC_FitParams::minThickness, m_.thickness,
       m_.thickness - 1},
  };
  for (const Row& row : rows) {
    QXSC_FitParams p = Permissive(16, 1);
    p.*row.column = static_cast<int16_t>(row.failing);
    EXPECT_EQ(Run(p), 0) << row.name << " at " << row.failing;
    p.*row.column = static_cast<int16_t>(row.passing);
    EXPECT_EQ(Run(p), 1) << row.name << " at " << row.passing;
  }
}

// Points on spheres of exact integer radius, centrally symmetric about the
// centre: the fitted centre is exact, and every sample radius is known.
std::vector<std::vector<int16_t>> TwoShells(int ra, int rb) {
  // Integer points of length exactly ra (rb) near eight spread directions.
  const double dirs[8][3] = {{1, 1, 1}, {1, -1, 1}, {-1, 1, 1}, {1, 1, -1},
                             {3, 1, 2}, {1, -3, 2}, {-2, 1, 3}, {2, 3, -1}};
  std::vector<std::vector<int16_t>> pts;
  for (int i = 0; i < 8; ++i) {
    const int r = i % 2 == 0 ? ra : rb;
    const double len = sqrt(dirs[i][0] * dirs[i][0] + dirs[i][1] * dirs[i][1] +
                            dirs[i][2] * dirs[i][2]);
    bool found = false;
    for (int w = 0; w < 120 && !found; ++w) {
      for (int dx = -w; dx <= w && !found; ++dx) {
        for (int dy = -w; dy <= w && !found; ++dy) {
          const int x = static_cast<int>(lround(r * dirs[i][0] / len)) + dx;
          const int y = static_cast<int>(lround(r * dirs[i][1] / len)) + dy;
          const int rem = r * r - x * x - y * y;
          if (rem <= 0) continue;
          const int z =
              static_cast<int>(lround(sqrt(static_cast<double>(rem))));
          if (z * z != rem) continue;
          const int zs = dirs[i][2] < 0 ? -z : z;
          pts.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y),
                         static_cast<int16_t>(zs)});
          pts.push_back({static_cast<int16_t>(-x), static_cast<int16_t>(-y),
                         static_cast<int16_t>(-zs)});
          found = true;
        }
      }
    }
    EXPECT_TRUE(found) << "no integer point of length " << r;
  }
  return pts;
}

TEST(FitSpread, RadiusSixHundredAndRatioFiveHundredAllowsSpread146Not147) {
  // rms of the two shells rounds to 600; their radii differ by the spread.
  struct Row {
    int ra, rb;
    int16_t expected;
  } rows[] = {{523, 669, 1}, {522, 669, 0}};
  for (const Row& row : rows) {
    StageBuffers b;
    b.Load(TwoShells(row.ra, row.rb));
    QXSC_FitParams p = Permissive(16, 1);
    p.spreadRatio = 500;
    const StageResult r = RunStage(&b, p);
    ASSERT_EQ(r.radius, 600) << row.ra << "/" << row.rb;
    EXPECT_EQ(r.offset[0], 0);
    EXPECT_EQ(r.offset[1], 0);
    EXPECT_EQ(r.offset[2], 0);
    EXPECT_EQ(r.accepted, row.expected) << "spread " << row.rb - row.ra;
  }
}

// ---------------------------------------------------------------------------
// Stage control: working length, candidate agreement, the step test.

TEST(FitStage, NoFitUntilTheWorkingLengthIsFilled) {
  MagStreamParams sp;
  auto pts = StreamCloud(sp, 16);
  StageBuffers b;
  pts.pop_back();
  b.Load(pts);  // 15 samples
  const StageResult r = RunStage(&b, Permissive(16, 1));
  EXPECT_EQ(r.accepted, 0);
  EXPECT_EQ(r.radius, -1);  // untouched: no fit ran
  EXPECT_EQ(r.offset[0], -1);
  EXPECT_EQ(b.candidates[0][0], QXSC_INVALID);
}

TEST(FitStage, ThreeAgreeingCandidatesNeedThreeFits) {
  MagStreamParams sp;
  StageBuffers b;
  b.Load(StreamCloud(sp, 16));
  const QXSC_FitParams p = Permissive(16, 3);
  EXPECT_EQ(RunStage(&b, p).accepted, 0);
  EXPECT_EQ(RunStage(&b, p).accepted, 0);
  EXPECT_EQ(RunStage(&b, p).accepted, 1);
}

TEST(FitStage, RecordsOutsideTheBufferCapacitiesWriteNothing) {
  struct Row {
    int16_t n, m;
  } rows[] = {{0, 3}, {-1, 3}, {33, 3}, {16, 0}, {16, 17}};
  for (const Row& row : rows) {
    StageBuffers b;
    const StageResult r = RunStage(&b, Permissive(row.n, row.m), nullptr, 0);
    EXPECT_EQ(r.accepted, 0);
    EXPECT_EQ(r.pushed, -1) << row.n << "/" << row.m;
    EXPECT_EQ(b.samples[0][0], QXSC_INVALID);
  }
}

struct StepCase {
  const char* name;
  int16_t newest[3];
  int16_t vec[3];
  int16_t minStep;
  int16_t pushed;
};

class FitStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(FitStep, AdmitsOnlyVectorsThatMovedOnEveryAxis) {
  const StepCase& c = GetParam();
  StageBuffers b;
  for (int a = 0; a < 3; ++a) b.samples[0][a] = c.newest[a];
  QXSC_FitParams p = Permissive(16, 3);
  p.minStep = c.minStep;
  const StageResult r = RunStage(&b, p, c.vec, 0);
  EXPECT_EQ(r.pushed, c.pushed);
  EXPECT_EQ(r.accepted, 0);
  const int16_t* front = b.samples[0];
  const int16_t* expect = c.pushed ? c.vec : c.newest;
  for (int a = 0; a < 3; ++a) EXPECT_EQ(front[a], expect[a]);
  if (c.pushed) {
    for (int a = 0; a < 3; ++a) EXPECT_EQ(b.samples[1][a], c.newest[a]);
  }
  EXPECT_EQ(b.samples[16][0], QXSC_INVALID);  // beyond the working length
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FitStep,
    ::testing::Values(
        StepCase{"fifteen_on_one_axis", {100, 100, 100}, {115, 200, 0}, 16, 0},
        StepCase{"sixteen_on_every_axis", {100, 100, 100}, {116, 84, 116}, 16, 1},
        StepCase{"minus_sixteen", {0, 0, 0}, {-16, -16, -16}, 16, 1},
        StepCase{"level1_step_47", {0, 0, 0}, {47, 100, 100}, 48, 0},
        StepCase{"empty_buffer_admits", {32767, 32767, 32767}, {-1, 0, 1}, 48, 1},
        // 16-bit wrap: -32768 - 32767 is 1.
        StepCase{"difference_wraps", {-32768, 0, 0}, {32767, 100, 100}, 16, 0},
        StepCase{"invalid_marker_itself", {32767, 32767, 32767},
                 {32767, 32767, 32767}, 1, 0}),
    [](const ::testing::TestParamInfo<StepCase>& i) {
      return std::string(i.param.name);
    });
// clang-format on

// ---------------------------------------------------------------------------
// Building blocks.

TEST(VectorBounds, CentreAndSaturatedSpan) {
  struct Row {
    const char* name;
    int16_t a, b;  // two values of one axis
    int16_t centre, span;
  } rows[] = {
      {"rounded up", 4, 1, 3, 3},
      {"zero and minus one", 0, -1, 0, 1},
      {"full range", 32767, -32768, 0, 32767},
      {"span 32768 saturates", 16384, -16384, 0, 32767},
      {"span 32767 exact", 32767, 0, 16384, 32767},
      {"both negative odd", -3, -7, -5, 4},
      {"equal", -20, -20, -20, 0},
  };
  for (const Row& r : rows) {
    const int16_t buf[2][3] = {{r.a, 0, r.b}, {r.b, 0, r.a}};
    int16_t mx[3], mn[3], c[3], span[3];
    QXSC_VectorBounds(buf, 2, mx, mn, c, span);
    for (int a : {0, 2}) {
      EXPECT_EQ(mx[a], std::max(r.a, r.b)) << r.name;
      EXPECT_EQ(mn[a], std::min(r.a, r.b)) << r.name;
      EXPECT_EQ(c[a], r.centre) << r.name;
      EXPECT_EQ(span[a], r.span) << r.name;
    }
    EXPECT_EQ(span[1], 0);
  }
}

TEST(AddScaled, ClipsToSixteenBits) {
  struct Row {
    int16_t value, v;
    int32_t k;
    int16_t expected;
  } rows[] = {
      {32000, 1000, 1, 32767},     {-32000, 1000, -1, -32768},
      {32767, -32768, -1, 32767},  {-32768, -32768, 1, -32768},
      {100, 250, -1, -150},        {0, 32767, 70000, 32767},
      {0, -2, 2000000000, -32768},
  };
  for (const Row& r : rows) {
    int16_t buf[2][3] = {{r.value, r.value, r.value}, {7, 7, 7}};
    const int16_t v[3] = {r.v, r.v, r.v};
    QXSC_AddScaled(buf, 1, v, r.k);
    EXPECT_EQ(buf[0][0], r.expected) << r.value << " + " << r.k << " x " << r.v;
    EXPECT_EQ(buf[1][0], 7);  // beyond n: untouched
  }
}

TEST(NormalEquations, RefusesMoreSamplesThanTheBuffer) {
  int16_t s[33][3];
  for (int j = 0; j < 33; ++j) {
    s[j][0] = static_cast<int16_t>(300 * (j % 5) - 600);
    s[j][1] = static_cast<int16_t>(200 * (j % 7) - 600);
    s[j][2] = static_cast<int16_t>(150 * (j % 3) - 150);
  }
  int16_t m[3][3] = {{99}}, rhs[3] = {99};
  EXPECT_EQ(QXSC_BuildNormalEquations(s, 33, m, rhs), 0);
  EXPECT_EQ(m[0][0], 99);  // nothing written
  EXPECT_EQ(QXSC_BuildNormalEquations(s, 32, m, rhs), 4);
}

TEST(NormalEquations, UsableOnlyWithEveryDiagonalAboveFive) {
  // A disc 1200 across whose height grows from 0: the z diagonal entry runs
  // through 0..5 (unusable) into 6 and more (usable).
  bool seen5 = false, seen6 = false;
  for (int h = 0; h <= 60; ++h) {
    int16_t s[16][3];
    for (int j = 0; j < 16; ++j) {
      s[j][0] = static_cast<int16_t>(lround(600 * cos(2 * M_PI * j / 16)));
      s[j][1] = static_cast<int16_t>(lround(600 * sin(2 * M_PI * j / 16)));
      s[j][2] = static_cast<int16_t>((j % 2 == 0 ? 1 : -1) * h);
    }
    int16_t m[3][3], rhs[3];
    const int16_t status = QXSC_BuildNormalEquations(s, 16, m, rhs);
    ASSERT_GT(m[0][0], 5);
    ASSERT_GT(m[1][1], 5);
    EXPECT_EQ(status, m[2][2] > 5 ? 4 : 0)
        << "height " << h << " m22 " << m[2][2];
    seen5 = seen5 || m[2][2] == 5;
    seen6 = seen6 || m[2][2] == 6;
  }
  EXPECT_TRUE(seen5);
  EXPECT_TRUE(seen6);
}

TEST(NormalEquations, NormalisedToThirteenBitsAndSolvedForTheCentre) {
  // Centred clouds of different sizes: the largest entry is in 4096..8192
  // whatever the scale, and the solution is the centre / 2048.
  struct Row {
    int32_t radius;
    int32_t centre[3];
  } rows[] = {
      {300, {20, -10, 5}}, {600, {40, 30, -25}}, {4000, {-300, 200, 100}}};
  for (const Row& r : rows) {
    MagStreamParams sp;
    sp.strength = r.radius;
    for (int a = 0; a < 3; ++a) sp.offset[a] = r.centre[a];
    sp.noise = 0;
    sp.seed = 21;
    auto pts = StreamCloud(sp, 24);
    int16_t s[24][3];
    for (int j = 0; j < 24; ++j)
      for (int a = 0; a < 3; ++a) s[j][a] = pts[j][a];
    int16_t m[3][3], rhs[3];
    ASSERT_EQ(QXSC_BuildNormalEquations(s, 24, m, rhs), 4);
    int biggest = 0;
    for (int a = 0; a < 3; ++a) {
      biggest = std::max(biggest, abs(rhs[a]));
      for (int b = 0; b < 3; ++b) {
        biggest = std::max(biggest, abs(m[a][b]));
        EXPECT_EQ(m[a][b], m[b][a]);
      }
    }
    EXPECT_GE(biggest, 4096) << r.radius;
    EXPECT_LE(biggest, 8192) << r.radius;
    int16_t hi[3], lo[3], x[3];
    ASSERT_EQ(QXSC_CholeskyDecompose(m, 3, hi, lo), 1);
    QXSC_CholeskySolve(m, 3, hi, lo, rhs, x);
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(x[a] >> 2, r.centre[a], 2 + r.radius / 500)
          << r.radius << " " << a;
  }
}

TEST(MulDouble, ApproximatesTheProductAndWrapsAtTheTop) {
  struct Row {
    int32_t t;
    int32_t u;  // the pair is (u >> 16, (u >> 1) AND 0x7FFF)
  } rows[] = {
      {1 << 30, 1 << 30},       {-(1 << 30), 1 << 30}, {123456789, 987654321},
      {-98765, 543210123},      {1, 1 << 30},          {0, 12345678},
      {2147483647, 2147483647},
  };
  for (const Row& r : rows) {
    const int16_t hi = static_cast<int16_t>(r.u >> 16);
    const int16_t lo = static_cast<int16_t>((r.u >> 1) & 0x7FFF);
    const double exact = static_cast<double>(r.t) * r.u / 2147483648.0;
    EXPECT_NEAR(QXSC_MulDouble(r.t, hi, lo), exact, 4 + fabs(exact) * 1e-8)
        << r.t << " x " << r.u;
  }
  // -32768 x -32768 doubled is 2^31: two's-complement wrap-around.
  EXPECT_EQ(QXSC_MulDouble(INT32_MIN, -32768, 0), INT32_MIN);
}

TEST(Cholesky, NonPositivePivotsFail) {
  struct Row {
    const char* name;
    int16_t a[3][3];
    int16_t n;
  } rows[] = {
      {"zero matrix", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 3},
      {"zero matrix 2x2", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 2},
      {"negative diagonal", {{-5, 0, 0}, {0, 5, 0}, {0, 0, 5}}, 3},
      {"indefinite 2x2 corner",
       {{4000, 5000, 0}, {5000, 4000, 0}, {0, 0, 4000}},
       3},
      {"indefinite last pivot",
       {{4000, 0, 3000}, {0, 4000, 3000}, {3000, 3000, 4000}},
       3},
  };
  for (const Row& r : rows) {
    int16_t a[3][3];
    memcpy(a, r.a, sizeof a);
    int16_t hi[3] = {}, lo[3] = {};
    EXPECT_EQ(QXSC_CholeskyDecompose(a, r.n, hi, lo), 0) << r.name;
  }
}

TEST(Cholesky, SolvesToTheExactSolutionTimes8192) {
  struct Row {
    const char* name;
    int16_t n;
    double a[3][3];
    double b[3];
  } rows[] = {
      {"3x3",
       3,
       {{6000, 1000, -500}, {1000, 5000, 300}, {-500, 300, 4000}},
       {1000, -2000, 500}},
      {"3x3 strong coupling",
       3,
       {{8000, 6000, 2000}, {6000, 8000, 3000}, {2000, 3000, 6000}},
       {-1500, 2500, 800}},
      {"2x2",
       2,
       {{5000, -2000, 0}, {-2000, 3000, 0}, {0, 0, 0}},
       {-1200, 900, 0}},
  };
  for (const Row& r : rows) {
    int16_t a[3][3], rhs[3], x[3] = {}, hi[3], lo[3];
    for (int i = 0; i < 3; ++i) {
      rhs[i] = static_cast<int16_t>(r.b[i]);
      for (int j = 0; j < 3; ++j) a[i][j] = static_cast<int16_t>(r.a[i][j]);
    }
    ASSERT_EQ(QXSC_CholeskyDecompose(a, r.n, hi, lo), 1) << r.name;
    QXSC_CholeskySolve(a, r.n, hi, lo, rhs, x);
    // Reference: Gaussian elimination in double precision.
    std::vector<std::vector<double>> m(3, std::vector<double>(4, 0.0));
    for (int i = 0; i < r.n; ++i) {
      for (int j = 0; j < r.n; ++j) m[i][j] = r.a[i][j];
      m[i][r.n] = r.b[i];
    }
    for (int i = 0; i < r.n; ++i)
      for (int k = i + 1; k < r.n; ++k) {
        const double f = m[k][i] / m[i][i];
        for (int j = i; j <= r.n; ++j) m[k][j] -= f * m[i][j];
      }
    double sol[3] = {};
    for (int i = r.n - 1; i >= 0; --i) {
      double v = m[i][r.n];
      for (int j = i + 1; j < r.n; ++j) v -= m[i][j] * sol[j];
      sol[i] = v / m[i][i];
    }
    for (int i = 0; i < r.n; ++i)
      EXPECT_NEAR(x[i], sol[i] * 8192, SolveTolerance(sol[i] * 8192))
          << r.name << " x" << i;
  }
}

TEST(FitPlane, TiltedPlaneGivesItsNormal) {
  // Samples spread over a plane through 0 with the given normal, each point
  // of the plane once half the thickness above and once below it, so that
  // the offsets are uncorrelated with the in-plane positions.
  struct Row {
    const char* name;
    double normal[3];
    double thick;
  } rows[] = {
      {"flat, tilted", {2, -1, 2}, 0},
      {"mostly y", {1, 3, -1}, 60},
      {"mostly z", {-1, 1, 4}, 90},
      {"x axis", {1, 0, 0}, 40},
  };
  for (const Row& r : rows) {
    const double len =
        sqrt(r.normal[0] * r.normal[0] + r.normal[1] * r.normal[1] +
             r.normal[2] * r.normal[2]);
    double nu[3];
    for (int a = 0; a < 3; ++a) nu[a] = r.normal[a] / len;
    // Two directions in the plane.
    double e1[3] = {nu[1], -nu[0], 0};
    if (fabs(nu[2]) > 0.9) {
      e1[0] = 0;
      e1[1] = nu[2];
      e1[2] = -nu[1];
    }
    const double l1 = sqrt(e1[0] * e1[0] + e1[1] * e1[1] + e1[2] * e1[2]);
    for (double& v : e1) v /= l1;
    const double e2[3] = {nu[1] * e1[2] - nu[2] * e1[1],
                          nu[2] * e1[0] - nu[0] * e1[2],
                          nu[0] * e1[1] - nu[1] * e1[0]};
    int16_t s[20][3];
    for (int j = 0; j < 20; ++j) {
      const double u = 800 * cos(0.9 * (j / 2)), v = 500 * sin(1.7 * (j / 2));
      const double h = (j % 2 == 0 ? 0.5 : -0.5) * r.thick;
      for (int a = 0; a < 3; ++a)
        s[j][a] =
            static_cast<int16_t>(lround(u * e1[a] + v * e2[a] + h * nu[a]));
    }
    int16_t m[3][3], rhs[3], normal[3], thick = -1;
    ASSERT_EQ(QXSC_BuildNormalEquations(s, 20, m, rhs), 4) << r.name;
    ASSERT_EQ(QXSC_FitPlane(s, 20, m, normal, &thick), 1) << r.name;
    const double sign =
        normal[0] * nu[0] + normal[1] * nu[1] + normal[2] * nu[2] < 0 ? -1 : 1;
    for (int a = 0; a < 3; ++a)
      EXPECT_NEAR(normal[a], sign * 2048 * nu[a], 12) << r.name;
    // A normal off by a few 1/2048 adds a few units over a cloud 1600 wide.
    EXPECT_NEAR(thick, r.thick, 6) << r.name;
  }
}

TEST(FitPlane, NoPositiveMinorGivesNoPlane) {
  struct Row {
    const char* name;
    int16_t m[3][3];
  } rows[] = {
      {"zero", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}},
      // Samples on one line: every 2 x 2 minor is exactly 0.
      {"rank one",
       {{4000, 4000, 4000}, {4000, 4000, 4000}, {4000, 4000, 4000}}},
      {"negative minors", {{100, 200, 200}, {200, 100, 200}, {200, 200, 100}}},
  };
  const int16_t s[2][3] = {{1, 2, 3}, {4, 5, 6}};
  for (const Row& r : rows) {
    int16_t normal[3] = {7, 7, 7}, thick = 7;
    EXPECT_EQ(QXSC_FitPlane(s, 2, r.m, normal, &thick), 0) << r.name;
    EXPECT_EQ(thick, 7);
    EXPECT_EQ(normal[0], 7);
  }
}

// ---------------------------------------------------------------------------
// The stage and its building blocks against their step-by-step forms
// (fit_reference.h): the return value, every output and every slot of the
// sample and candidate buffers, over realistic, full-range, degenerate and
// saturating clouds, working lengths with empty slots, and random records.
// Outputs start as a pattern, so a write where the reference writes nothing
// shows too.

using qxmd_test::SplitMix64;

int16_t Edge16(SplitMix64* rng) {
  static const int16_t kEdges[] = {-32768, -32767, -16384, -1,   0,
                                   1,      16383,  32766,  32767};
  if (rng->Range(0, 5) == 0) return kEdges[rng->Range(0, 8)];
  return static_cast<int16_t>(rng->Range(-32768, 32767));
}

// Sample cloud kinds, each over all 32 slots.
enum CloudKind {
  kSphere,      // noisy sphere anywhere in range, radius 50..4000
  kFullRange,   // independent full-range components with edge values
  kIdentical,   // one point repeated
  kPlanar,      // one axis constant
  kLine,        // points on a line
  kTwoCorners,  // +-32767/-32768 corners: spans of 65535, saturating sums
  kWideSphere,  // sphere of radius 8000..16000: wrapping sums and squares
  kTiny,        // spans of a few units
  kCloudKinds
};

void FillCloud(SplitMix64* rng, int kind, int16_t s[QXSC_HISTORY_LEN][3]) {
  int32_t c[3], r = 0;
  for (int a = 0; a < 3; ++a) c[a] = rng->Range(-30000, 30000);
  const int fixedAxis = rng->Range(0, 2);
  const int16_t fixedValue = Edge16(rng);
  int32_t dir[3];
  for (int a = 0; a < 3; ++a) dir[a] = rng->Range(-300, 300);
  if (kind == kSphere) r = rng->Range(50, 4000);
  if (kind == kWideSphere) r = rng->Range(8000, 16000);
  for (int j = 0; j < QXSC_HISTORY_LEN; ++j) {
    double u[3], len = 0;
    do {
      len = 0;
      for (double& x : u) {
        x = rng->Uniform() * 2 - 1;
        len += x * x;
      }
    } while (len < 1e-3 || len > 1);
    len = sqrt(len);
    const int32_t t = rng->Range(-100, 100);
    for (int a = 0; a < 3; ++a) {
      int32_t v = 0;
      switch (kind) {
        case kSphere:
        case kWideSphere:
          v = c[a] + static_cast<int32_t>(lround(r * u[a] / len)) +
              rng->Range(-3, 3);
          break;
        case kFullRange:
          v = Edge16(rng);
          break;
        case kIdentical:
          v = c[a];
          break;
        case kPlanar:
          v = a == fixedAxis ? fixedValue : rng->Range(-32768, 32767);
          break;
        case kLine:
          v = c[a] + t * dir[a];
          break;
        case kTwoCorners:
          v = rng->Range(0, 1) ? 32767 : -32768;
          break;
        default:
          v = c[a] + rng->Range(-3, 3);
          break;
      }
      s[j][a] = static_cast<int16_t>(v < -32768  ? -32768
                                     : v > 32767 ? 32767
                                                 : v);
    }
  }
  // Now and then an empty slot or a partial marker inside the buffer.
  if (rng->Range(0, 5) == 0) {
    const int j = rng->Range(0, QXSC_HISTORY_LEN - 1);
    s[j][0] = s[j][1] = s[j][2] = QXSC_INVALID;
  }
  if (rng->Range(0, 7) == 0)
    s[rng->Range(0, QXSC_HISTORY_LEN - 1)][rng->Range(0, 2)] = QXSC_INVALID;
}

// A record that is permissive on some columns (so that fits get through
// the tests) and random on others; N and M now and then out of range.
QXSC_FitParams RandomParams(SplitMix64* rng) {
  QXSC_FitParams p = Permissive(static_cast<int16_t>(rng->Range(1, 32)),
                                static_cast<int16_t>(rng->Range(1, 16)));
  if (rng->Range(0, 3) == 0)
    p.nSamples = static_cast<int16_t>(rng->Range(0, 2) ? 16 : 24);
  if (rng->Range(0, 15) == 0)
    p.nSamples = static_cast<int16_t>(rng->Range(-2, 0));
  if (rng->Range(0, 15) == 0) p.nSamples = 33;
  if (rng->Range(0, 15) == 0)
    p.nCandidates = static_cast<int16_t>(rng->Range(0, 1) ? 0 : 17);
  p.minStep = static_cast<int16_t>(rng->Range(0, 3) == 0 ? Edge16(rng)
                                                         : rng->Range(-5, 60));
  int16_t* limits[] = {&p.minRange,     &p.minRangeSum, &p.maxCandidateRange,
                       &p.minThickness, &p.maxRadius,   &p.minRadius,
                       &p.spreadRatio};
  for (int16_t* col : limits)
    if (rng->Range(0, 3) == 0) *col = Edge16(rng);
  if (rng->Range(0, 2) == 0) {  // the built-in limits of a level
    const QXSC_FitParams& t = QXSC_AcceptTable[rng->Range(0, 5)];
    p.minRange = t.minRange;
    p.minRangeSum = t.minRangeSum;
    p.minThickness = t.minThickness;
    p.maxRadius = t.maxRadius;
    p.minRadius = t.minRadius;
    p.spreadRatio = t.spreadRatio;
  }
  return p;
}

struct StageIo {
  int16_t samples[QXSC_HISTORY_LEN][3];
  int16_t candidates[QXSC_CANDIDATE_LEN][3];
  int16_t offset[3];
  int16_t radius;
  int16_t pushed;
  int16_t result;
  bool operator==(const StageIo& o) const {
    return memcmp(this, &o, sizeof o) == 0;
  }
};

TEST(FitReference, StageSameAsStepByStepForm) {
  SplitMix64 rng(4064);
  int fits = 0, accepted = 0, clipped = 0;
  for (int i = 0; i < 40000; ++i) {
    StageIo lib;
    memset(&lib, 0, sizeof lib);
    FillCloud(&rng, i % kCloudKinds, lib.samples);
    // Candidates: empty, random, close together, or close to the candidate
    // this fit gives (so that the range test passes).
    const int ck = rng.Range(0, 3);
    const int16_t base[3] = {Edge16(&rng), Edge16(&rng), Edge16(&rng)};
    for (auto& v : lib.candidates)
      for (int a = 0; a < 3; ++a)
        v[a] = ck == 0 ? QXSC_INVALID
               : ck == 1
                   ? Edge16(&rng)
                   : static_cast<int16_t>(std::max(
                         -32768, std::min(32767, base[a] + rng.Range(-5, 5))));
    for (int a = 0; a < 3; ++a) lib.offset[a] = static_cast<int16_t>(-7777 - a);
    lib.radius = -7777;
    lib.pushed = -7777;
    const QXSC_FitParams p = RandomParams(&rng);
    int16_t vec[3];
    const int vk = rng.Range(0, 3);
    for (int a = 0; a < 3; ++a)
      vec[a] =
          vk == 0 ? lib.samples[0][a]
          : vk == 1
              ? Edge16(&rng)
              : static_cast<int16_t>(lib.samples[0][a] + rng.Range(-200, 200));
    const int16_t stage = static_cast<int16_t>(rng.Range(0, 1));
    if (ck == 3) {
      StageIo probe = lib;
      ref::EstimateLevel(vec, &p, probe.samples, probe.candidates, probe.offset,
                         &probe.radius, &probe.pushed, stage);
      for (auto& v : lib.candidates)
        for (int a = 0; a < 3; ++a)
          v[a] = static_cast<int16_t>(std::max(
              -32768, std::min(32767, probe.offset[a] + rng.Range(-2, 2))));
    }
    StageIo r = lib;
    lib.result =
        QXSC_EstimateLevel(vec, &p, lib.samples, lib.candidates, lib.offset,
                           &lib.radius, &lib.pushed, stage);
    r.result = ref::EstimateLevel(vec, &p, r.samples, r.candidates, r.offset,
                                  &r.radius, &r.pushed, stage);
    ASSERT_TRUE(lib == r) << "case " << i << " kind " << i % kCloudKinds
                          << " result " << lib.result << "/" << r.result
                          << " radius " << lib.radius << "/" << r.radius;
    if (r.radius != -7777) ++fits;
    accepted += r.result;
    clipped += r.offset[0] == 32767 || r.offset[0] == -32768;
  }
  // The run reaches every outcome: fits, accepted fits, clipped candidates.
  EXPECT_GT(fits, 10000);
  EXPECT_GT(accepted, 300);
  EXPECT_GT(clipped, 100);
}

TEST(FitReference, BuildingBlocksSameAsStepByStepForm) {
  SplitMix64 rng(1789);
  for (int i = 0; i < 40000; ++i) {
    int16_t s[QXSC_HISTORY_LEN][3];
    FillCloud(&rng, i % kCloudKinds, s);
    // The normal equations also see counts outside 1..32 (and refuse them);
    // the other blocks take the count as given, within the buffer.
    const int16_t nq = static_cast<int16_t>(
        rng.Range(0, 15) == 0 ? rng.Range(-1, 33) : rng.Range(1, 32));
    const int16_t n = static_cast<int16_t>(nq < 0 ? 0 : nq > 32 ? 32 : nq);

    int16_t b1[4][3], b2[4][3];
    memset(b1, 0x5A, sizeof b1);
    memcpy(b2, b1, sizeof b1);
    QXSC_VectorBounds(s, n, b1[0], b1[1], b1[2], b1[3]);
    ref::VectorBounds(s, n, b2[0], b2[1], b2[2], b2[3]);
    ASSERT_EQ(memcmp(b1, b2, sizeof b1), 0) << "bounds, case " << i;

    int16_t m1[3][3], m2[3][3], r1[3], r2[3];
    memset(m1, 0x5A, sizeof m1);
    memcpy(m2, m1, sizeof m1);
    memset(r1, 0x5A, sizeof r1);
    memcpy(r2, r1, sizeof r1);
    ASSERT_EQ(QXSC_BuildNormalEquations(s, nq, m1, r1),
              ref::BuildNormalEquations(s, nq, m2, r2))
        << "case " << i;
    ASSERT_EQ(memcmp(m1, m2, sizeof m1), 0) << "matrix, case " << i;
    ASSERT_EQ(memcmp(r1, r2, sizeof r1), 0) << "right-hand side, case " << i;

    int16_t nv1[3] = {1, 2, 3}, nv2[3] = {1, 2, 3}, t1 = 9, t2 = 9;
    ASSERT_EQ(QXSC_FitPlane(s, n, m1, nv1, &t1),
              ref::FitPlane(s, n, m2, nv2, &t2))
        << i;
    ASSERT_EQ(memcmp(nv1, nv2, sizeof nv1), 0) << "normal, case " << i;
    ASSERT_EQ(t1, t2) << "thickness, case " << i;

    // Factorisation and solution of the matrix just built, or of an
    // arbitrary one.
    const int16_t dim = static_cast<int16_t>(
        rng.Range(0, 9) == 0 ? rng.Range(0, 4) : rng.Range(2, 3));
    if (rng.Range(0, 1))
      for (auto& row : m1)
        for (int16_t& v : row) v = Edge16(&rng);
    memcpy(m2, m1, sizeof m1);
    int16_t h1[3] = {5, 5, 5}, l1[3] = {5, 5, 5}, h2[3] = {5, 5, 5},
            l2[3] = {5, 5, 5};
    const int16_t ok = QXSC_CholeskyDecompose(m1, dim, h1, l1);
    ASSERT_EQ(ok, ref::CholeskyDecompose(m2, dim, h2, l2)) << "case " << i;
    ASSERT_EQ(memcmp(m1, m2, sizeof m1), 0) << "factor, case " << i;
    ASSERT_EQ(memcmp(h1, h2, sizeof h1), 0) << "case " << i;
    ASSERT_EQ(memcmp(l1, l2, sizeof l1), 0) << "case " << i;
    int16_t x1[3] = {7, 7, 7}, x2[3] = {7, 7, 7};
    QXSC_CholeskySolve(m1, dim, h1, l1, r1, x1);
    ref::CholeskySolve(m2, dim, h2, l2, r2, x2);
    ASSERT_EQ(memcmp(x1, x2, sizeof x1), 0) << "solution, case " << i;

    const int16_t v[3] = {Edge16(&rng), Edge16(&rng), Edge16(&rng)};
    const int32_t k = rng.Range(0, 3) == 0 ? static_cast<int32_t>(rng.Next())
                                           : rng.Range(-1, 1);
    int16_t a1[QXSC_HISTORY_LEN][3], a2[QXSC_HISTORY_LEN][3];
    memcpy(a1, s, sizeof s);
    memcpy(a2, s, sizeof s);
    QXSC_AddScaled(a1, n, v, k);
    ref::AddScaled(a2, n, v, k);
    ASSERT_EQ(memcmp(a1, a2, sizeof a1), 0) << "scaled addition, case " << i;

    const int32_t t = static_cast<int32_t>(rng.Next());
    const int16_t hi = Edge16(&rng), lo = Edge16(&rng);
    ASSERT_EQ(QXSC_MulDouble(t, hi, lo), ref::MulDouble(t, hi, lo));
  }
}

}  // namespace
