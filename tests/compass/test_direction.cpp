// Orientation solver, vector normalisation, layout matrices and the angle
// filter: exact cases, properties over random orientations, untouched
// outputs, and well-defined arithmetic for vectors that are too long.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compass/qxsc_direction.h"
#include "compass/qxsc_math.h"

namespace {

constexpr int16_t kPoison = 0x5A5A;  // pre-call value of every output
constexpr int32_t kAny = -100000;    // expectation: not checked
constexpr int32_t kKeep = -200000;   // expectation: output left untouched

constexpr int16_t kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr int16_t kFlipXY[9] = {-1, 0, 0, 0, -1, 0, 0, 0, 1};
// Turns device (x, y, z) into (-y, x, z): rows (0, -1, 0), (1, 0, 0).
constexpr int16_t kQuarterTurn[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
constexpr int16_t kDouble[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2};
// Device (x, y, z) -> (y, -z, -x): a sensor mounted turned.
constexpr int16_t kTurnedMount[9] = {0, 1, 0, 0, 0, -1, -1, 0, 0};

// All outputs of one solver call, poisoned before it.
struct Outputs {
  int16_t yaw = kPoison, dip = kPoison, hnorm = kPoison, hhoriz = kPoison,
          anorm = kPoison, pitch180 = kPoison, pitch90 = kPoison,
          roll180 = kPoison, roll90 = kPoison;
  int16_t rotation[9];
  int16_t quaternion[4];
  int16_t result = kPoison;
  Outputs() {
    for (int16_t& r : rotation) r = kPoison;
    for (int16_t& q : quaternion) q = kPoison;
  }
};

Outputs Solve(const int16_t h[3], const int16_t a[3], const int16_t d[3],
              const int16_t* hl, const int16_t* al, Outputs o = Outputs()) {
  o.result = QXSC_Direction6D(h, a, d, hl, al, &o.yaw, &o.dip, &o.hnorm,
                              &o.hhoriz, &o.anorm, &o.pitch180, &o.pitch90,
                              &o.roll180, &o.roll90, o.rotation, o.quaternion);
  return o;
}

void ExpectField(const char* name, int32_t expected, int16_t actual) {
  if (expected == kAny) return;
  if (expected == kKeep) {
    EXPECT_EQ(actual, kPoison) << name << " must stay unwritten";
  } else {
    EXPECT_EQ(actual, expected) << name;
  }
}

// ---------------------------------------------------------------------------
// Exact solver cases.

struct SolverCase {
  const char* name;
  int16_t h[3], a[3], d[3];
  const int16_t* hl;
  const int16_t* al;
  int16_t result;
  int32_t yaw, dip, hnorm, hhoriz, anorm, pitch180, pitch90, roll180, roll90;
  int32_t rotation[9];    // rotation[0] == kAny: not checked
  int32_t quaternion[4];  // quaternion[0] == kAny: not checked
};

// clang-format off
#define NO_ROT {kAny, 0, 0, 0, 0, 0, 0, 0, 0}
#define NO_QUAT {kAny, 0, 0, 0}
#define IDENTITY_Q14 {16384, 0, 0, 0, 16384, 0, 0, 0, 16384}
// clang-format on

// clang-format off
const SolverCase kSolverCases[] = {
    // Level device, x axis north, field pointing down.
    {"level_north", {300, 0, -400}, {0, 0, -720}, {0, 0, 0}, kIdentity,
     kIdentity, 3, 0, 3399, 500, 300, 720, 0, 0, 0, 0, IDENTITY_Q14,
     {16384, 0, 0, 0}},
    {"level_field_up", {300, 0, 400}, {0, 0, -720}, {0, 0, 0}, kIdentity,
     kIdentity, 3, 0, -3399, 500, 300, 720, 0, 0, 0, 0, IDENTITY_Q14,
     {16384, 0, 0, 0}},
    // Field along +y: north is device y, so the x axis points east.
    {"level_east", {0, 300, -400}, {0, 0, -720}, {0, 0, 0}, kIdentity,
     kIdentity, 3, 5760, 3399, 500, 300, 720, 0, 0, 0, 0,
     {0, 16384, 0, -16384, 0, 0, 0, 0, 16384}, {11585, 0, 0, 11585}},
    {"level_east_dvec_x", {0, 300, -400}, {0, 0, -720}, {1, 0, 0}, kIdentity,
     kIdentity, 3, 5760, 3399, 500, 300, 720, 0, 0, 0, 0, NO_ROT, NO_QUAT},
    {"level_east_dvec_y", {0, 300, -400}, {0, 0, -720}, {0, 1, 0}, kIdentity,
     kIdentity, 3, 0, 3399, 500, 300, 720, 0, 0, 0, 0, NO_ROT, NO_QUAT},
    {"level_north_dvec_vertical", {300, 0, -400}, {0, 0, -720}, {0, 0, 1},
     kIdentity, kIdentity, 2, -1, 3399, 500, 300, 720, 0, 0, 0, 0, NO_ROT,
     NO_QUAT},
    {"upside_down", {0, 300, -400}, {0, 0, 720}, {0, 0, 0}, kIdentity,
     kIdentity, 3, 17280, -3399, 500, 300, 720, 11520, 0, 11520, 0, NO_ROT,
     {0, 11585, 11585, 0}},
    {"nose_down", {300, 0, -400}, {-720, 0, 0}, {0, 0, 0}, kIdentity,
     kIdentity, 3, 0, -2360, 500, 400, 720, -5760, -5760, 0, 0, NO_ROT,
     NO_QUAT},
    {"rolled_y_axis_down", {300, 0, -400}, {0, 720, 0}, {0, 0, 0},
     kIdentity, kIdentity, 3, kAny, kAny, 500, kAny, 720, kAny, 0, -5760,
     -5760, NO_ROT, NO_QUAT},
    {"layouts_turn_half", {300, 0, -400}, {0, 0, -720}, {0, 0, 0}, kFlipXY,
     kFlipXY, 3, 11520, 3399, 500, 300, 720, 0, 0, 0, 0, NO_ROT,
     {0, 0, 0, 16384}},
    // m x v, not its transpose: (300, 0, -400) becomes (0, 300, -400).
    {"layouts_turn_quarter", {300, 0, -400}, {0, 0, -720}, {0, 0, 0},
     kQuarterTurn, kQuarterTurn, 3, 5760, 3399, 500, 300, 720, 0, 0, 0, 0,
     {0, 16384, 0, -16384, 0, 0, 0, 0, 16384}, {11585, 0, 0, 11585}},
    // The layout comes after the normalisation: the length is the raw one
    // and the frame is unchanged by the scale.
    {"layout_after_normalisation", {300, 0, -400}, {0, 0, -720}, {0, 0, 0},
     kDouble, kIdentity, 3, 0, kAny, 500, kAny, 720, 0, 0, 0, 0, IDENTITY_Q14,
     {16384, 0, 0, 0}},
    {"field_zero", {0, 0, 0}, {0, 0, -720}, {0, 0, 0}, kIdentity, kIdentity,
     2, kKeep, 0, 0, 0, 720, 0, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 16384},
     NO_QUAT},
    {"field_zero_dvec", {0, 0, 0}, {0, 0, -720}, {1, 0, 0}, kIdentity,
     kIdentity, 2, -1, 0, 0, 0, 720, 0, 0, 0, 0, NO_ROT, NO_QUAT},
    {"gravity_zero", {300, 0, -400}, {0, 0, 0}, {0, 0, 0}, kIdentity,
     kIdentity, 0, kKeep, kAny, 500, kAny, 0, kKeep, -1, kKeep, kKeep,
     {0, 0, 0, 0, 0, 0, 0, 0, 0}, {8192, 8192, 8192, 8192}},
    {"parallel", {300, 0, -400}, {300, 0, -400}, {0, 0, 0}, kIdentity,
     kIdentity, 2, kKeep, 5690, 500, 10, 500, kAny, kAny, kAny, kAny, NO_ROT,
     NO_QUAT},
    {"field_minus_32768", {-32768, 0, 0}, {0, 0, -720}, {0, 0, 0}, kIdentity,
     kIdentity, 2, kAny, kAny, kKeep, kAny, 720, kAny, kAny, kAny, kAny,
     NO_ROT, NO_QUAT},
    {"field_too_long", {20000, 20000, 20000}, {0, 0, -720}, {0, 0, 0},
     kIdentity, kIdentity, 2, kAny, kAny, kKeep, kAny, 720, kAny, kAny, kAny,
     kAny, NO_ROT, NO_QUAT},
    {"gravity_too_long", {300, 0, -400}, {0, 0, -32768}, {0, 0, 0}, kIdentity,
     kIdentity, 0, kAny, kAny, 500, kAny, kKeep, kAny, kAny, kAny, kAny,
     NO_ROT, NO_QUAT},
};
// clang-format on

// General orientations, where every rounding and cut of the arithmetic shows
// in the last bit. The rows were computed once by a model of the integer
// rules written apart from the library: unbounded integers cut explicitly to
// 16 and 32 bits at the same points as the solver, the primitives in their
// plain bit-serial form (the restoring division bit by bit, normalisation
// by repeated doubling, the exact integer square root), and the tables from
// their defining formulas (inverse root min(32767, round(32768 /
// sqrt(1 + k / 16))), sine round(32767 sin(k - 1/2 deg)), tangent
// floor(32767 tan(k + 1/2 deg))). The model then followed the solver's
// steps as qxsc_direction.h states them: normalisation, layout, rotation
// rows as cross products, the row scale, the quaternion and its signs, yaw
// by the z-y-z Euler angles or the reference direction, dip, horizontal
// intensity, pitch and roll.
// clang-format off
const SolverCase kGoldenCases[] = {
    {"tilted_north_east", {613, -212, -705}, {-123, 301, -640}, {0, 0, 0}, kIdentity, kIdentity,
     3, 20929, 1727, 957, 853, 717, -631, -631, -1587, -1587,
     {13195, -7568, -6096, 9302, 12806, 4237, 2808, -6872, 14608},
     {15278, 2977, 2383, -4521}},
    {"steep_pitch_south", {-508, 90, -690}, {655, -40, -298}, {0, 0, 0}, kIdentity, kIdentity,
     3, 11040, -778, 861, 842, 720, 4181, 4181, 204, 204,
     {-6677, 1555, -14880, -1471, -16284, -1041, -14888, 912, 6776},
     {902, -8871, -64, 13744}},
    {"on_edge_west", {140, 820, 310}, {-35, 700, -150}, {0, 0, 0}, kIdentity, kIdentity,
     3, 4605, 3534, 887, 506, 716, -179, -179, -4965, -4965,
     {5681, 3495, 14967, -15349, 459, 5719, 800, -16000, 3432},
     {10310, 8627, -5626, 7484}},
    {"inverted_tilted", {-402, 377, 611}, {88, -205, 688}, {0, 0, 0}, kIdentity, kIdentity,
     3, 17595, 1993, 822, 703, 723, 11073, 447, 10467, 1053,
     {-10559, 11571, 4794, 12368, 10629, 1585, -1992, 4640, -15584},
     {1887, -6644, -14755, -1729}},
    {"small_vectors", {7, -3, -9}, {1, 2, -6}, {0, 0, 0}, kIdentity, kIdentity,
     3, 20078, 2992, 11, 8, 6, 575, 575, -1165, -1165,
     {11480, -11530, -1930, 11406, 10455, 5388, -2560, -5120, 15352},
     {14826, 2902, -169, -6336}},
    {"dvec_tilted", {613, -212, -705}, {-123, 301, -640}, {3, -5, 2}, kIdentity, kIdentity,
     3, 1469, 1727, 957, 853, 717, -631, -631, -1587, -1587,
     {13195, -7568, -6096, 9302, 12806, 4237, 2808, -6872, 14608},
     {15278, 2977, 2383, -4521}},
    {"dvec_inverted", {-402, 377, 611}, {88, -205, 688}, {-7, 1, 0}, kIdentity, kIdentity,
     3, 2662, 1993, 822, 703, 723, 11073, 447, 10467, 1053,
     {-10559, 11571, 4794, 12368, 10629, 1585, -1992, 4640, -15584},
     {1887, -6644, -14755, -1729}},
    {"equal_elements", {-400, -400, 0}, {0, 720, 0}, {0, 0, 0}, kIdentity, kIdentity,
     3, 11520, -2880, 565, 399, 720, 0, 0, -5760, -5760,
     {-16384, 0, 0, 0, 0, -16384, 0, -16384, 0},
     {0, 0, 11585, -11585}},
    {"equal_elements_upside_down", {0, -720, -720}, {0, 0, 300}, {0, 0, 0}, kIdentity, kIdentity,
     3, 5760, -2880, 1018, 720, 300, 11520, 0, 11520, 0,
     {0, -16384, 0, -16384, 0, 0, 0, 0, -16384},
     {0, 11585, -11585, 0}},
    {"yaw_rounding_psi_x", {375, -377, 619}, {14, 694, 615}, {0, 0, 0}, kIdentity, kIdentity,
     3, 3869, 605, 816, 805, 927, 11464, 56, -8419, -3101,
     {7591, -9715, 10793, -14518, -4869, 5828, -248, -12264, -10864},
     {5810, 12753, -7782, 3385}},
    {"yaw_rounding_psi_y", {-712, -261, 504}, {-72, -93, -357}, {0, 0, 0}, kIdentity, kIdentity,
     3, 13092, -1138, 910, 866, 375, -706, -706, 917, 917,
     {-14455, -6232, 4538, 7043, -14599, 2386, 3136, 4056, 15560},
     {3440, -1991, -1668, -15806}},
    {"turned_mount", {613, -212, -705}, {-123, 301, -640}, {0, 0, 0}, kTurnedMount, kTurnedMount,
     3, 13416, 1727, 957, 853, 717, 9933, 1587, -7484, -4036,
     {-7568, 6096, -13195, 12806, -4237, -9302, -6872, -14608, -2808},
     {2693, 8060, 9604, -10196}},
    {"parallel_on_axis", {0, 0, -720}, {0, 0, -720}, {0, 0, 0}, kIdentity, kIdentity,
     2, kKeep, 5760, 720, 0, 720, 0, 0, 0, 0,
     {0, 0, 0, 0, 0, 0, 0, 0, 16384},
     {11585, 0, 0, 11585}},
    {"antiparallel_on_axis", {0, 0, 720}, {0, 0, -720}, {0, 0, 0}, kIdentity, kIdentity,
     2, kKeep, -5760, 720, 0, 720, 0, 0, 0, 0,
     {0, 0, 0, 0, 0, 0, 0, 0, 16384},
     {11585, 0, 0, 11585}},
};
// clang-format on

class SolverCases : public ::testing::TestWithParam<SolverCase> {};

TEST_P(SolverCases, Outputs) {
  const SolverCase& c = GetParam();
  const Outputs o = Solve(c.h, c.a, c.d, c.hl, c.al);
  EXPECT_EQ(o.result, c.result);
  ExpectField("yaw", c.yaw, o.yaw);
  ExpectField("dip", c.dip, o.dip);
  ExpectField("hnorm", c.hnorm, o.hnorm);
  ExpectField("hhoriz", c.hhoriz, o.hhoriz);
  ExpectField("anorm", c.anorm, o.anorm);
  ExpectField("pitch180", c.pitch180, o.pitch180);
  ExpectField("pitch90", c.pitch90, o.pitch90);
  ExpectField("roll180", c.roll180, o.roll180);
  ExpectField("roll90", c.roll90, o.roll90);
  if (c.rotation[0] != kAny) {
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(o.rotation[i], c.rotation[i]) << "R" << i;
  }
  if (c.quaternion[0] != kAny) {
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(o.quaternion[i], c.quaternion[i]) << "q" << i;
  }
  // Always written, whatever the result.
  for (int i = 0; i < 9; ++i) EXPECT_NE(o.rotation[i], kPoison) << "R" << i;
  for (int i = 0; i < 4; ++i) EXPECT_NE(o.quaternion[i], kPoison) << "q" << i;
  EXPECT_NE(o.dip, kPoison);
  EXPECT_NE(o.hhoriz, kPoison);
}

INSTANTIATE_TEST_SUITE_P(Direction6D, SolverCases,
                         ::testing::ValuesIn(kSolverCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Golden, SolverCases, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// The horizontal intensity is taken from the norm output as it stands after
// the call: the kept value when the field could not be normalised.
TEST(Direction6D, HorizontalIntensityUsesKeptNormWhenFieldTooLong) {
  const int16_t h[3] = {-32768, 0, 0}, a[3] = {0, 0, -720}, d[3] = {0, 0, 0};
  Outputs in;
  in.hnorm = 1000;
  const Outputs o = Solve(h, a, d, kIdentity, kIdentity, in);
  EXPECT_EQ(o.result, 2);
  EXPECT_EQ(o.hnorm, 1000);
  EXPECT_EQ(o.dip, 0);        // perpendicular to gravity
  EXPECT_EQ(o.hhoriz, 1000);  // 1000 x 32767 rounded by 15 bits
}

TEST(Direction6D, InputsUnchanged) {
  const int16_t h[3] = {123, -456, 789}, a[3] = {-30, 40, -700},
                d[3] = {0, 0, 0};
  int16_t hc[3] = {123, -456, 789}, ac[3] = {-30, 40, -700};
  int16_t hl[9], al[9];
  for (int i = 0; i < 9; ++i) hl[i] = al[i] = kQuarterTurn[i];
  Solve(hc, ac, d, hl, al);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hc[i], h[i]);
    EXPECT_EQ(ac[i], a[i]);
  }
  for (int i = 0; i < 9; ++i) EXPECT_EQ(hl[i], kQuarterTurn[i]);
}

// ---------------------------------------------------------------------------
// Vectors that are too long keep their raw components and drive 32-bit sums
// past their range. The results are meaningless but the arithmetic must stay
// defined (the sanitizer build traps any signed overflow) and the result
// bits and kept norms must follow the rules.

struct Extreme {
  const char* name;
  int16_t h[3], a[3], d[3];
  int16_t layout[9];
  bool hLong, aLong;  // which vectors are 32768 or more long
};

// clang-format off
const Extreme kExtremes[] = {
    {"all_minus_32768", {-32768, -32768, -32768}, {-32768, -32768, -32768},
     {-32768, -32768, -32768},
     {-32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768, -32768},
     true, true},
    {"all_max", {32767, 32767, 32767}, {32767, 32767, 32767},
     {32767, 32767, 32767},
     {32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767, 32767}, true,
     true},
    {"field_long_mixed_layout", {32767, -32768, 32767}, {0, 0, -720},
     {32767, -32768, 1}, {32767, -32768, 0, -32768, 32767, 0, 0, 0, 1}, true,
     false},
    {"gravity_long_identity", {300, 0, -400}, {20000, 20000, -20000},
     {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, false, true},
    {"both_long_identity", {-32768, 32767, -32768}, {32767, -32768, 32767},
     {0, 0, 0}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, true, true},
};
// clang-format on

// Checks that hold whatever the input: result bits and kept norms follow
// the normalisation, w is not negative, yaw and dip stay in their ranges.
void ExpectSoundOutputs(const Outputs& o, bool hLong, bool aLong) {
  if (hLong) {
    EXPECT_EQ(o.hnorm, kPoison);
    EXPECT_EQ(o.result & QXSC_DIR_YAW_VALID, 0);
  }
  if (aLong) {
    EXPECT_EQ(o.anorm, kPoison);
    EXPECT_EQ(o.result, 0);
  }
  EXPECT_GE(o.quaternion[0], 0);
  EXPECT_TRUE(o.yaw == kPoison || (o.yaw >= -1 && o.yaw <= 23039)) << o.yaw;
  EXPECT_GE(o.dip, -5760);
  EXPECT_LE(o.dip, 5760);
}

class ExtremeCases : public ::testing::TestWithParam<Extreme> {};

TEST_P(ExtremeCases, DefinedArithmeticAndKeptNorms) {
  const Extreme& c = GetParam();
  const int16_t noDir[3] = {0, 0, 0};
  ExpectSoundOutputs(Solve(c.h, c.a, c.d, c.layout, c.layout), c.hLong,
                     c.aLong);
  ExpectSoundOutputs(Solve(c.h, c.a, noDir, c.layout, c.layout), c.hLong,
                     c.aLong);
}

INSTANTIATE_TEST_SUITE_P(Direction6D, ExtremeCases,
                         ::testing::ValuesIn(kExtremes), [](const auto& info) {
                           return std::string(info.param.name);
                         });

// Random too-long vectors with random matrices and reference directions.
TEST(Direction6D, RandomTooLongVectorsKeepNormsAndBits) {
  std::mt19937 rng(20240809);
  std::uniform_int_distribution<int> any16(-32768, 32767);
  std::uniform_int_distribution<int> big(23171, 32767);
  for (int iter = 0; iter < 3000; ++iter) {
    int16_t h[3], a[3], d[3], hl[9], al[9];
    for (int i = 0; i < 3; ++i) {
      h[i] = static_cast<int16_t>(any16(rng));
      a[i] = static_cast<int16_t>(any16(rng));
      d[i] = static_cast<int16_t>(any16(rng));
    }
    // Force at least one vector over the limit (two components >= 23171).
    const bool longH = (iter & 1) != 0, longA = (iter & 2) != 0 || !longH;
    if (longH)
      h[0] = static_cast<int16_t>(big(rng)),
      h[1] = static_cast<int16_t>(-big(rng));
    if (longA)
      a[1] = static_cast<int16_t>(big(rng)),
      a[2] = static_cast<int16_t>(big(rng));
    for (int i = 0; i < 9; ++i) {
      hl[i] = static_cast<int16_t>(any16(rng));
      al[i] = static_cast<int16_t>(any16(rng));
    }
    ExpectSoundOutputs(Solve(h, a, d, hl, al), longH, longA);
    if (HasFailure()) FAIL() << "iteration " << iter;
  }
}

// ---------------------------------------------------------------------------
// Properties over random orientations.
//
// A rotation G (device -> north, west, up) is drawn from a uniform random
// quaternion; the field (north and dip degrees down) and gravity (down) are
// expressed in device axes as G^T v and rounded to int16.

// Bounds measured over 20000 orientations (dip -75..75 degrees, field 200
// to 20000 units, gravity 720 units), worst case in brackets. The matrix and
// angle bounds are set by the rounding of the inputs to int16 and by the
// normalised length varying by about 0.06 %, magnified for steep fields
// (the horizontal part of a 75-degree field is a quarter of it).
// clang-format off
constexpr double kRowLengthTolQ14 = 14;  // |row| - 16384, row0 x row1 - row2 [12.6]
constexpr double kRowDotTolQ14 = 4;      // row i . row j / 16384 [3.2]
constexpr double kMatrixTolQ14 = 96;     // element vs generating rotation [84]
constexpr double kQuatTol = 0.03;        // quaternion matrix vs rotation^T [0.023]
constexpr int kYawTol = 28;              // [1/64 degree] [23]
constexpr int kTiltTol = 8;              // pitch and roll [1/64 degree] [5]
constexpr int kDipTol = 16;              // [1/64 degree] [13]
// clang-format on
// Yaw is -(phi + psi) of the z-y-z Euler angles, which loses its meaning as
// the device turns upside down (theta -> 180 degrees, where only phi - psi
// is defined); it is checked while G22 = cos(theta) >= this.
constexpr double kYawMinUp = -0.5;

constexpr double kPi = 3.14159265358979323846;
constexpr double kUnitsPerRad = 11520.0 / kPi;

int AngleDiff(double expected, int actual) {
  double d = std::fmod(actual - expected, 23040.0);
  if (d >= 11520) d -= 23040;
  if (d < -11520) d += 23040;
  return static_cast<int>(std::lround(std::fabs(d)));
}

struct Orientation {
  double g[3][3];  // device -> world
};

Orientation RandomOrientation(std::mt19937& rng) {
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  const double u1 = u01(rng), u2 = u01(rng), u3 = u01(rng);
  const double w = std::sqrt(1 - u1) * std::sin(2 * kPi * u2);
  const double x = std::sqrt(1 - u1) * std::cos(2 * kPi * u2);
  const double y = std::sqrt(u1) * std::sin(2 * kPi * u3);
  const double z = std::sqrt(u1) * std::cos(2 * kPi * u3);
  Orientation o;
  o.g[0][0] = 1 - 2 * (y * y + z * z);
  o.g[0][1] = 2 * (x * y - w * z);
  o.g[0][2] = 2 * (x * z + w * y);
  o.g[1][0] = 2 * (x * y + w * z);
  o.g[1][1] = 1 - 2 * (x * x + z * z);
  o.g[1][2] = 2 * (y * z - w * x);
  o.g[2][0] = 2 * (x * z - w * y);
  o.g[2][1] = 2 * (y * z + w * x);
  o.g[2][2] = 1 - 2 * (x * x + y * y);
  return o;
}

// World vector v into device axes (G^T v), rounded.
void ToDevice(const Orientation& o, const double v[3], int16_t out[3]) {
  for (int j = 0; j < 3; ++j) {
    const double c = o.g[0][j] * v[0] + o.g[1][j] * v[1] + o.g[2][j] * v[2];
    out[j] = static_cast<int16_t>(std::lround(c));
  }
}

TEST(Direction6D, RandomOrientationsAgreeWithGeneratingRotation) {
  std::mt19937 rng(7406);
  std::uniform_real_distribution<double> dipDeg(-75.0, 75.0);
  std::uniform_real_distribution<double> fieldLen(200.0, 20000.0);
  const int16_t noDir[3] = {0, 0, 0};
  double worstLen = 0, worstRow = 0, worstCross = 0, worstMat = 0,
         worstQuat = 0;
  int worstYaw = 0, worstPitch = 0, worstRoll = 0, worstDip = 0;

  for (int iter = 0; iter < 20000; ++iter) {
    const Orientation g = RandomOrientation(rng);
    const double dip = dipDeg(rng) * kPi / 180, len = fieldLen(rng);
    const double hw[3] = {len * std::cos(dip), 0, -len * std::sin(dip)};
    const double aw[3] = {0, 0, -720};
    int16_t h[3], a[3];
    ToDevice(g, hw, h);
    ToDevice(g, aw, a);
    const Outputs o = Solve(h, a, noDir, kIdentity, kIdentity);
    ASSERT_EQ(o.result, 3) << iter;

    // Rows of length 16384 (the normalised length varies by about 0.06 %,
    // which row 2 and row 0 inherit), orthogonal, right-handed.
    double r[3][3];
    for (int i = 0; i < 9; ++i) r[i / 3][i % 3] = o.rotation[i];
    for (int i = 0; i < 3; ++i) {
      const double len =
          std::sqrt(r[i][0] * r[i][0] + r[i][1] * r[i][1] + r[i][2] * r[i][2]);
      worstLen = std::max(worstLen, std::fabs(len - 16384));
      ASSERT_LE(std::fabs(len - 16384), kRowLengthTolQ14)
          << iter << " row " << i;
      for (int j = i + 1; j < 3; ++j) {
        const double dot =
            r[i][0] * r[j][0] + r[i][1] * r[j][1] + r[i][2] * r[j][2];
        worstRow = std::max(worstRow, std::fabs(dot / 16384));
        ASSERT_LE(std::fabs(dot / 16384), kRowDotTolQ14)
            << iter << " rows " << i << "," << j;
      }
    }
    for (int k = 0; k < 3; ++k) {
      const int k1 = (k + 1) % 3, k2 = (k + 2) % 3;
      const double cross = (r[0][k1] * r[1][k2] - r[0][k2] * r[1][k1]) / 16384;
      worstCross = std::max(worstCross, std::fabs(cross - r[2][k]));
      ASSERT_LE(std::fabs(cross - r[2][k]), kRowLengthTolQ14) << iter;
    }
    // Matrix against the generating rotation.
    for (int i = 0; i < 9; ++i) {
      const double err = std::fabs(r[i / 3][i % 3] - 16384 * g.g[i / 3][i % 3]);
      worstMat = std::max(worstMat, err);
      ASSERT_LE(err, kMatrixTolQ14) << iter << " R" << i;
    }
    // Quaternion: w >= 0 and its matrix is the rotation transposed.
    ASSERT_GE(o.quaternion[0], 0) << iter;
    const double w = o.quaternion[0] / 16384.0, x = o.quaternion[1] / 16384.0,
                 y = o.quaternion[2] / 16384.0, z = o.quaternion[3] / 16384.0;
    const double qm[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        const double err = std::fabs(qm[i][j] - r[j][i] / 16384);
        worstQuat = std::max(worstQuat, err);
        ASSERT_LE(err, kQuatTol) << iter << " q matrix " << i << "," << j;
      }
    }

    // Angles.
    const double gy = -std::atan2(g.g[1][0] - g.g[0][1], g.g[0][0] + g.g[1][1]);
    const double gp = std::atan2(-g.g[2][0], std::hypot(g.g[2][1], g.g[2][2]));
    const double gr = std::atan2(g.g[2][1], std::hypot(g.g[2][0], g.g[2][2]));
    if (g.g[2][2] >= kYawMinUp) {
      const int e = AngleDiff(gy * kUnitsPerRad, o.yaw);
      worstYaw = std::max(worstYaw, e);
      ASSERT_LE(e, kYawTol) << iter << " yaw " << o.yaw;
    }
    ASSERT_GE(o.yaw, 0);
    ASSERT_LE(o.yaw, 23039);
    const int ep = AngleDiff(gp * kUnitsPerRad, o.pitch90);
    const int er = AngleDiff(gr * kUnitsPerRad, o.roll90);
    const int ed = AngleDiff(dip * kUnitsPerRad, o.dip);
    worstPitch = std::max(worstPitch, ep);
    worstRoll = std::max(worstRoll, er);
    worstDip = std::max(worstDip, ed);
    ASSERT_LE(ep, kTiltTol) << iter << " pitch90";
    ASSERT_LE(er, kTiltTol) << iter << " roll90";
    ASSERT_LE(ed, kDipTol) << iter << " dip";
    // The 180-degree ranges mirror while the z axis points down; near the
    // vertical either side is right.
    if (std::fabs(g.g[2][2]) > 0.01) {
      const bool down = g.g[2][2] < 0;
      const double p180 = down ? (gp >= 0 ? kPi - gp : -kPi - gp) : gp;
      const double r180 = down ? (gr >= 0 ? kPi - gr : -kPi - gr) : gr;
      ASSERT_LE(AngleDiff(p180 * kUnitsPerRad, o.pitch180), kTiltTol) << iter;
      ASSERT_LE(AngleDiff(r180 * kUnitsPerRad, o.roll180), kTiltTol) << iter;
    }
    // Norms: the floor of the length of the rounded vectors.
    const double hl = std::sqrt(double(h[0]) * h[0] + double(h[1]) * h[1] +
                                double(h[2]) * h[2]);
    ASSERT_EQ(o.hnorm, static_cast<int16_t>(std::floor(hl))) << iter;
    // hnorm x cos(dip): the dip error moves it by up to hnorm x sin(dip)
    // x that error; the floor of the norm, the cosine's error (below 2.5 in
    // 32767) and the final rounding add the rest.
    const double hhorizTol =
        2.5 + hl * (std::fabs(std::sin(dip)) * kDipTol / kUnitsPerRad + 1e-4);
    ASSERT_LE(std::fabs(o.hhoriz - hl * std::cos(dip)), hhorizTol) << iter;
  }
  RecordProperty("worst_len_q14", std::to_string(worstLen));
  RecordProperty("worst_dot_q14", std::to_string(worstRow));
  RecordProperty("worst_cross_q14", std::to_string(worstCross));
  RecordProperty("worst_matrix_q14", std::to_string(worstMat));
  RecordProperty("worst_quat", std::to_string(worstQuat));
  RecordProperty("worst_yaw", worstYaw);
  RecordProperty("worst_pitch", worstPitch);
  RecordProperty("worst_roll", worstRoll);
  RecordProperty("worst_dip", worstDip);
}

// ---------------------------------------------------------------------------
// QXSC_NormalizeVector.

struct NormCase {
  const char* name;
  int16_t in[3];
  int16_t ok;
  int16_t out[3];  // ok == 0: the input again
  int16_t norm;    // ok == 0: kPoison
};

// clang-format off
const NormCase kNormCases[] = {
    {"axis_1000", {1000, 0, 0}, 1, {2048, 0, 0}, 1000},
    {"axis_unit", {0, 0, -1}, 1, {0, 0, -2048}, 1},
    {"axis_max", {0, 32767, 0}, 1, {0, 2048, 0}, 32767},
    {"axis_clamped_from_2049", {134, 0, 0}, 1, {2048, 0, 0}, 134},
    {"axis_clamped_from_minus_2049", {0, 0, -260}, 1, {0, 0, -2048}, 260},
    {"three_four_five", {-3, 4, 0}, 1, {-1229, 1638, 0}, 5},
    {"zero", {0, 0, 0}, 1, {0, 0, 0}, 0},
    {"largest_accepted", {23170, 23170, 0}, 1, {1448, 1448, 0}, 32767},
    {"pair_too_long", {23171, 23170, 0}, 0, {23171, 23170, 0}, kPoison},
    {"third_axis_too_long", {18919, 18919, 18919}, 0, {18919, 18919, 18919},
     kPoison},
    {"x_minus_32768", {-32768, 0, 0}, 0, {-32768, 0, 0}, kPoison},
    {"y_minus_32768", {0, -32768, 0}, 0, {0, -32768, 0}, kPoison},
    {"z_minus_32768", {0, 0, -32768}, 0, {0, 0, -32768}, kPoison},
};
// clang-format on

class NormCases : public ::testing::TestWithParam<NormCase> {};

TEST_P(NormCases, ScalesOrLeavesAlone) {
  const NormCase& c = GetParam();
  int16_t v[3] = {c.in[0], c.in[1], c.in[2]};
  int16_t norm = kPoison;
  EXPECT_EQ(QXSC_NormalizeVector(v, &norm), c.ok);
  EXPECT_EQ(norm, c.norm);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.out[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(NormalizeVector, NormCases,
                         ::testing::ValuesIn(kNormCases), [](const auto& info) {
                           return std::string(info.param.name);
                         });

// Every accepted vector becomes about 2048 long, keeps its direction, and
// reports the floor of its length.
TEST(NormalizeVector, RandomVectorsReachLength2048) {
  std::mt19937 rng(2048);
  std::uniform_int_distribution<int> comp(-32767, 32767);
  std::uniform_int_distribution<int> shift(0, 14);
  for (int iter = 0; iter < 20000; ++iter) {
    int16_t v[3];
    const int s = shift(rng);  // spread lengths over all magnitudes
    for (int16_t& c : v) c = static_cast<int16_t>(comp(rng) >> s);
    const double len = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] +
                                 double(v[2]) * v[2]);
    const int16_t in[3] = {v[0], v[1], v[2]};
    int16_t norm = kPoison;
    const int16_t ok = QXSC_NormalizeVector(v, &norm);
    if (len >= 32768) {
      ASSERT_EQ(ok, 0);
      continue;
    }
    ASSERT_EQ(ok, 1);
    if (len == 0) continue;
    ASSERT_EQ(norm, static_cast<int16_t>(std::floor(len)))
        << in[0] << "," << in[1] << "," << in[2];
    const double out = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] +
                                 double(v[2]) * v[2]);
    ASSERT_GE(out, 2047.0) << in[0] << "," << in[1] << "," << in[2];
    ASSERT_LE(out, 2049.5) << in[0] << "," << in[1] << "," << in[2];
    for (int i = 0; i < 3; ++i) {
      ASSERT_LE(std::fabs(v[i] - 2048.0 * in[i] / len), 1.5) << i;
      ASSERT_LE(std::abs(v[i]), 2048);
    }
  }
}

// ---------------------------------------------------------------------------
// QXSC_ApplyLayout.

struct LayoutCase {
  const char* name;
  int16_t m[9];
  int16_t in[3];
  int16_t out[3];
};

// clang-format off
const LayoutCase kLayoutCases[] = {
    {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, {5, -6, 7}, {5, -6, 7}},
    {"rows_times_vector", {0, -1, 0, 1, 0, 0, 0, 0, -1}, {5, -6, 7}, {6, 5, -7}},
    {"mixed_rows", {1, 2, 3, -1, 0, 1, 2, 2, 2}, {1, 10, 100}, {321, 99, 222}},
    {"clamp_high", {2, 0, 0, 0, 1, 1, 0, 0, 1}, {20000, 20000, 20000},
     {32767, 32767, 20000}},
    {"clamp_low", {-2, 0, 0, 0, -1, -1, 1, 1, 1}, {20000, 20000, -32768},
     {-32768, 12768, 7232}},
    {"minus_32768_times_minus_1", {-1, 0, 0, 0, 1, 0, 0, 0, 1},
     {-32768, 0, 0}, {32767, 0, 0}},
    // The row sum is a wrapping 32-bit value: 3 x 32767^2 passes 2^31 and
    // comes back negative before the clamp.
    {"sum_wraps_then_clamps", {32767, 32767, 32767, 1, 0, 0, 0, 0, 0},
     {32767, 32767, 32767}, {-32768, 32767, 0}},
};
// clang-format on

class LayoutCases : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutCases, MatrixTimesVector) {
  const LayoutCase& c = GetParam();
  int16_t v[3] = {c.in[0], c.in[1], c.in[2]};
  QXSC_ApplyLayout(v, c.m);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], c.out[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(ApplyLayout, LayoutCases,
                         ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// QXSC_FilterAngle.

struct FilterCase {
  const char* name;
  int16_t angle, prev, coef;
  int16_t out;
};

const FilterCase kFilterCases[] = {
    {"small_step", 100, 0, 4128, 6},
    {"window_edge_inside", 454, 0, 4128, 28},
    {"window_edge_outside", 455, 0, 4128, 227},
    {"large_step_half", 1000, 0, 4128, 500},
    {"back_across_north", 23000, 0, 4128, 23037},
    {"negative_input", -8, 0, 4128, 23039},
    {"rounds_to_nothing", 7, 0, 4128, 0},
    {"opposite_takes_half", 11520, 0, 4128, 17280},
    {"forward_across_north", 0, 23000, 4128, 23003},
    {"forward_across_north_far", 100, 23000, 4128, 23009},
    {"zero_coef_half_step", 100, 0, 0, 50},
    {"negative_coef_half_step", 100, 0, -4128, 50},
    {"wider_window", 1000, 0, 16384, 63},
    {"inputs_reduced", 23140, -23040, 4128, 6},
    {"no_change", 5000, 5000, 4128, 5000},
    {"prev_out_of_range", 5000, 5000 - 23040, 4128, 5000},
};

class FilterCases : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterCases, Step) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(QXSC_FilterAngle(c.angle, c.prev, c.coef), c.out);
}

INSTANTIATE_TEST_SUITE_P(FilterAngle, FilterCases,
                         ::testing::ValuesIn(kFilterCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A steady new heading is approached by halves, then by sixteenths.
TEST(FilterAngle, ConvergesOnSteadyHeading) {
  const int16_t expected[] = {2880, 4320, 5040, 5400, 5423, 5444, 5464, 5483};
  int16_t yaw = 0;
  std::vector<int16_t> seen;
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    yaw = QXSC_FilterAngle(5760, yaw, 4128);
    seen.push_back(yaw);
  }
  EXPECT_EQ(seen,
            std::vector<int16_t>(std::begin(expected), std::end(expected)));
}

// Over every pair of angles the output stays in the full-turn range and moves
// the short way by at most half of the difference.
TEST(FilterAngle, MovesShortWayWithinRange) {
  for (int prev = -23040; prev < 23040; prev += 997) {
    for (int angle = -23040; angle < 23040; angle += 89) {
      const int16_t out = QXSC_FilterAngle(static_cast<int16_t>(angle),
                                           static_cast<int16_t>(prev), 4128);
      ASSERT_GE(out, 0);
      ASSERT_LE(out, 23039);
      auto wrap = [](int v) {
        v %= 23040;
        if (v < 0) v += 23040;
        if (v >= 11520) v -= 23040;
        return v;
      };
      const int diff = wrap(angle - prev), moved = wrap(out - prev);
      ASSERT_TRUE(moved == 0 || (moved > 0) == (diff > 0) ||
                  std::abs(diff) == 11520)
          << angle << " " << prev;
      ASSERT_LE(std::abs(moved), (std::abs(diff) + 1) / 2)
          << angle << " " << prev;
    }
  }
}

// ---------------------------------------------------------------------------
// The solver against its literal step-by-step form, written here on the
// public primitives (themselves compared with their bit-serial definitions
// in test_math.cpp) with the library's 16-bit out-parameters and explicit
// 32-bit wrap-around. Every output, written or left alone, must match.
namespace ref {

uint32_t Mul(int32_t a, int32_t b) {
  return static_cast<uint32_t>(a) * static_cast<uint32_t>(b);
}
int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }
int16_t Cut(int32_t v) { return static_cast<int16_t>(v); }
int32_t Rounded(int32_t v, int n) { return (v >> n) + ((v >> (n - 1)) & 1); }

int16_t NormalizeVector(int16_t v[3], int16_t* norm) {
  const int32_t x = v[0], y = v[1], z = v[2];
  if (x == -32768) return 0;
  if (x * x + y * y > 0x3FFFFFFF) return 0;
  const int32_t q = x * x + y * y + z * z;
  if (q > 0x3FFFFFFF) return 0;
  *norm = QXSC_Sqrt(q);
  int16_t e = 0;
  const int32_t u = QXSC_InvSqrt(q, &e);
  const int32_t m = Cut(u >> (16 - e));
  const int s = e + 3;
  for (int i = 0; i < 3; ++i) {
    int32_t c = Cut((m * v[i] + (1 << (s - 1))) >> s);
    if (c < -2048) c = -2048;
    if (c > 2048) c = 2048;
    v[i] = Cut(c);
  }
  return 1;
}

void ApplyLayout(int16_t v[3], const int16_t m[9]) {
  const int32_t in[3] = {v[0], v[1], v[2]};
  for (int i = 0; i < 3; ++i) {
    int32_t s = Wrap(Mul(m[3 * i], in[0]) + Mul(m[3 * i + 1], in[1]) +
                     Mul(m[3 * i + 2], in[2]));
    if (s < -32768) s = -32768;
    if (s > 32767) s = 32767;
    v[i] = Cut(s);
  }
}

int16_t Quat(int32_t t) {
  if (t <= 0) return 0;
  if (t > 65535) return 16384;
  return QXSC_Sqrt(t * 4096);
}

int16_t Direction6D(const int16_t hvec[3], const int16_t avec[3],
                    const int16_t dvec[3], const int16_t hl[9],
                    const int16_t al[9], int16_t* yaw, int16_t* dip,
                    int16_t* hnorm, int16_t* hhoriz, int16_t* anorm,
                    int16_t* pitch180, int16_t* pitch90, int16_t* roll180,
                    int16_t* roll90, int16_t R[9], int16_t quat[4]) {
  int16_t H[3] = {hvec[0], hvec[1], hvec[2]},
          A[3] = {avec[0], avec[1], avec[2]};
  const int16_t okH = NormalizeVector(H, hnorm);
  const int16_t okA = NormalizeVector(A, anorm);
  int16_t result = okH ? 3 : 2;
  if (!okA) result = 0;
  ApplyLayout(H, hl);
  ApplyLayout(A, al);
  const int32_t hx = H[0], hy = H[1], hz = H[2], ax = A[0], ay = A[1],
                az = A[2];
  R[3] = Cut(Rounded(Wrap(Mul(az, hy) - Mul(ay, hz)), 8));
  R[4] = Cut(Rounded(Wrap(Mul(ax, hz) - Mul(az, hx)), 8));
  R[5] = Cut(Rounded(Wrap(Mul(ay, hx) - Mul(ax, hy)), 8));
  R[0] = Cut(Rounded(Wrap(Mul(ay, R[5]) - Mul(az, R[4])), 11));
  R[1] = Cut(Rounded(Wrap(Mul(az, R[3]) - Mul(ax, R[5])), 11));
  R[2] = Cut(Rounded(Wrap(Mul(ax, R[4]) - Mul(ay, R[3])), 11));
  R[6] = Cut(-8 * ax);
  R[7] = Cut(-8 * ay);
  R[8] = Cut(-8 * az);
  {
    const int32_t q = Wrap(Mul(R[3], R[3]) + Mul(R[4], R[4]) + Mul(R[5], R[5]));
    int16_t e = 0;
    const int32_t u = QXSC_InvSqrt(q, &e);
    const int16_t s = Cut(16 - e > 0 ? Rounded(u, 16 - e) : u);
    for (int i : {3, 4, 5, 0, 1, 2}) {
      const int32_t v = R[i] * s;
      R[i] = Cut(e > 0 ? Rounded(v, e) : v);
    }
  }
  const int32_t t[4] = {16384 + R[0] + R[4] + R[8], 16384 + R[0] - R[4] - R[8],
                        16384 - R[0] + R[4] - R[8], 16384 - R[0] - R[4] + R[8]};
  for (int i = 0; i < 4; ++i) quat[i] = Quat(t[i]);
  int big = 0;
  int16_t best = quat[0] > 0 ? quat[0] : 0;
  for (int i = 1; i < 4; ++i) {
    if (quat[i] > best) {
      big = i;
      best = quat[i];
    }
  }
  const int32_t sign[4][4] = {{1, R[5] - R[7], R[6] - R[2], R[1] - R[3]},
                              {R[5] - R[7], 1, R[3] + R[1], R[2] + R[6]},
                              {R[6] - R[2], R[3] + R[1], 1, R[7] + R[5]},
                              {R[1] - R[3], R[2] + R[6], R[7] + R[5], 1}};
  const int32_t s0 = sign[big][0];
  for (int j = 1; j < 4; ++j) {
    const int32_t sj = sign[big][j];
    if ((s0 >= 0 && sj < 0) || (s0 < 0 && sj > 0)) quat[j] = Cut(-quat[j]);
  }
  if (dvec[0] == 0 && dvec[1] == 0 && dvec[2] == 0) {
    const int16_t phi = (R[2] == 0 && R[5] == 0) ? 0 : QXSC_Atan2(R[2], R[5]);
    const int32_t sp = QXSC_Sin(phi), cp = QXSC_Cos(phi);
    const int16_t theta =
        QXSC_Atan2(R[8], Cut((R[2] * cp + R[5] * sp + 16384) >> 15));
    if (theta == -1) {
      result = static_cast<int16_t>(result & ~1);
    } else {
      const int16_t psi =
          QXSC_Atan2(Cut((R[4] * cp - R[1] * sp + 16384) >> 15),
                     Cut((R[3] * cp - R[0] * sp + 16384) >> 15));
      if (psi == -1) {
        result = static_cast<int16_t>(result & ~1);
      } else {
        *yaw = QXSC_WrapAngle(-psi - phi, 0);
      }
    }
  } else {
    const int32_t dx = dvec[0], dy = dvec[1], dz = dvec[2];
    const int16_t n =
        Cut((Wrap(Mul(dx, R[0]) + Mul(dy, R[1]) + Mul(dz, R[2])) + 64) >> 7);
    const int16_t w =
        Cut(-((Wrap(Mul(dx, R[3]) + Mul(dy, R[4]) + Mul(dz, R[5])) + 64) >> 7));
    *yaw = QXSC_Atan2(n, w);
    if (*yaw == -1) result = static_cast<int16_t>(result & ~1);
  }
  const int32_t c = (Wrap(Mul(ax, hx) + Mul(ay, hy) + Mul(az, hz)) + 64) >> 7;
  const int16_t c16 = Cut(c);
  int32_t d = QXSC_Atan2(QXSC_Sqrt((1 << 30) - c16 * c16), c16);
  if (d > 5760) d -= 23040;
  if (c >= 32768) {
    d = 5760;
  } else if (c == 0) {
    d = 0;
  } else if (c <= -32768) {
    d = -5760;
  }
  *dip = Cut(d);
  *hhoriz = Cut(Rounded(*hnorm * QXSC_Cos(*dip), 15));
  const int16_t p = QXSC_Atan2(
      QXSC_Sqrt(Wrap(Mul(R[7], R[7]) + Mul(R[8], R[8]))), Cut(-R[6]));
  *pitch90 = p;
  if (p == -1) return static_cast<int16_t>(result & ~2);
  *pitch90 = QXSC_WrapAngle(p, 1);
  *roll90 = QXSC_WrapAngle(
      QXSC_Atan2(QXSC_Sqrt(Wrap(Mul(R[6], R[6]) + Mul(R[8], R[8]))), R[7]), 1);
  auto mirror = [](int16_t a) { return Cut(a >= 0 ? 11520 - a : -11520 - a); };
  *pitch180 = R[8] >= 0 ? *pitch90 : mirror(*pitch90);
  *roll180 = R[8] >= 0 ? *roll90 : mirror(*roll90);
  return result;
}

}  // namespace ref

Outputs SolveRef(const int16_t h[3], const int16_t a[3], const int16_t d[3],
                 const int16_t* hl, const int16_t* al) {
  Outputs o;
  o.result = ref::Direction6D(h, a, d, hl, al, &o.yaw, &o.dip, &o.hnorm,
                              &o.hhoriz, &o.anorm, &o.pitch180, &o.pitch90,
                              &o.roll180, &o.roll90, o.rotation, o.quaternion);
  return o;
}

void ExpectSameOutputs(const Outputs& o, const Outputs& r,
                       const std::string& what) {
  ASSERT_EQ(o.result, r.result) << what;
  const int16_t ov[9] = {o.yaw,      o.dip,     o.hnorm,   o.hhoriz, o.anorm,
                         o.pitch180, o.pitch90, o.roll180, o.roll90};
  const int16_t rv[9] = {r.yaw,      r.dip,     r.hnorm,   r.hhoriz, r.anorm,
                         r.pitch180, r.pitch90, r.roll180, r.roll90};
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(ov[i], rv[i]) << what << " scalar output " << i;
  for (int i = 0; i < 9; ++i)
    ASSERT_EQ(o.rotation[i], r.rotation[i]) << what << " R" << i;
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(o.quaternion[i], r.quaternion[i]) << what << " q" << i;
}

std::string Describe(const int16_t h[3], const int16_t a[3],
                     const int16_t d[3]) {
  std::string s;
  for (const int16_t* v : {h, a, d}) {
    s += "(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," +
         std::to_string(v[2]) + ")";
  }
  return s;
}

// Inputs as the daemon sees them (field and gravity at random orientations
// with noise, at several lengths), raw vectors of every size, zero, parallel
// and antiparallel pairs, axis-aligned vectors; layouts that permute and flip
// axes, scale, or clamp; reference directions now and then.
TEST(Direction6D, SameAsStepByStepSolver) {
  std::mt19937 rng(7406);
  std::uniform_int_distribution<int> any16(-32768, 32767), small(-3, 3),
      sel(0, 15);
  std::normal_distribution<double> n01(0.0, 1.0);
  const int16_t* layouts[] = {kIdentity, kFlipXY, kQuarterTurn, kTurnedMount,
                              kDouble};
  int16_t randomLayout[9];
  for (int iter = 0; iter < 60000; ++iter) {
    int16_t h[3], a[3], d[3] = {0, 0, 0};
    const int kind = sel(rng);
    const double len[] = {833, 720, 50, 3, 20000, 30000};
    if (kind < 9) {
      const Orientation o = RandomOrientation(rng);
      const double dip = n01(rng);
      const double hw[3] = {std::cos(dip), 0, -std::sin(dip)},
                   aw[3] = {0, 0, -1};
      const double lh = len[iter % 6], la = len[(iter / 6) % 6];
      double hs[3], as[3];
      for (int i = 0; i < 3; ++i) {
        hs[i] = hw[i] * lh + small(rng);
        as[i] = aw[i] * la + small(rng);
      }
      ToDevice(o, hs, h);
      ToDevice(o, as, a);
    } else if (kind < 12) {
      for (int i = 0; i < 3; ++i) {
        h[i] = static_cast<int16_t>(any16(rng) >> (rng() % 16));
        a[i] = static_cast<int16_t>(any16(rng) >> (rng() % 16));
      }
    } else if (kind == 12) {  // parallel or antiparallel, or a zero vector
      for (int i = 0; i < 3; ++i)
        h[i] = static_cast<int16_t>(any16(rng) >> (4 + rng() % 12));
      const int m = static_cast<int>(rng() % 4);
      for (int i = 0; i < 3; ++i)
        a[i] = static_cast<int16_t>(m == 0 ? 0 : m == 1 ? h[i] : -h[i]);
      if (rng() % 2) std::swap(h, a);
    } else {  // axis-aligned with small perturbations
      for (int i = 0; i < 3; ++i) {
        h[i] = static_cast<int16_t>(small(rng));
        a[i] = static_cast<int16_t>(small(rng));
      }
      h[rng() % 3] = static_cast<int16_t>(any16(rng) >> (rng() % 15));
      a[rng() % 3] = static_cast<int16_t>(any16(rng) >> (rng() % 15));
    }
    if (rng() % 8 == 0) {
      for (int i = 0; i < 3; ++i)
        d[i] = static_cast<int16_t>(rng() % 4 ? small(rng) : any16(rng));
    }
    const int16_t* hl = layouts[rng() % 5];
    const int16_t* al = layouts[rng() % 5];
    if (rng() % 16 == 0) {
      for (int16_t& m : randomLayout)
        m = static_cast<int16_t>(any16(rng) >> (rng() % 16));
      if (rng() % 2)
        hl = randomLayout;
      else
        al = randomLayout;
    }
    const std::string what = Describe(h, a, d);
    ExpectSameOutputs(Solve(h, a, d, hl, al), SolveRef(h, a, d, hl, al), what);
    // The kept norms feed the horizontal intensity when a vector is too long.
    Outputs kept;
    kept.hnorm = static_cast<int16_t>(any16(rng));
    Outputs keptRef = kept;
    kept.result = QXSC_Direction6D(
        h, a, d, hl, al, &kept.yaw, &kept.dip, &kept.hnorm, &kept.hhoriz,
        &kept.anorm, &kept.pitch180, &kept.pitch90, &kept.roll180, &kept.roll90,
        kept.rotation, kept.quaternion);
    keptRef.result =
        ref::Direction6D(h, a, d, hl, al, &keptRef.yaw, &keptRef.dip,
                         &keptRef.hnorm, &keptRef.hhoriz, &keptRef.anorm,
                         &keptRef.pitch180, &keptRef.pitch90, &keptRef.roll180,
                         &keptRef.roll90, keptRef.rotation, keptRef.quaternion);
    ExpectSameOutputs(kept, keptRef, what + " kept norm");
  }
}

// NormalizeVector and ApplyLayout on their own, against the same forms.
TEST(NormalizeVector, SameAsStepByStepForm) {
  std::mt19937 rng(8452);
  for (int iter = 0; iter < 200000; ++iter) {
    int16_t v[3], w[3], m[9];
    for (int i = 0; i < 3; ++i)
      v[i] = w[i] = static_cast<int16_t>(static_cast<int32_t>(rng()) >>
                                         (16 + rng() % 16));
    int16_t n1 = kPoison, n2 = kPoison;
    ASSERT_EQ(QXSC_NormalizeVector(v, &n1), ref::NormalizeVector(w, &n2));
    ASSERT_EQ(n1, n2);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(v[i], w[i]);
    for (int16_t& e : m)
      e = static_cast<int16_t>(static_cast<int32_t>(rng()) >>
                               (16 + rng() % 16));
    QXSC_ApplyLayout(v, m);
    ref::ApplyLayout(w, m);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(v[i], w[i]);
  }
}

// The filter against its literal form on the public primitives, over a
// grid of previous and new angles covering every int16 and several
// coefficients (the window's edge included: 4128).
TEST(FilterAngle, SameAsStepByStepForm) {
  auto literal = [](int16_t angle, int16_t prev, int16_t coef) {
    const int16_t e = QXSC_WrapAngle(angle, 1), f = QXSC_WrapAngle(prev, 1);
    const int16_t g = QXSC_WrapAngle(e - f, 1), h = QXSC_Abs16(g);
    uint32_t k = 32767;
    if (coef > 0 && static_cast<int32_t>(QXSC_Cos(h)) * coef > 134217727)
      k = 4096;
    int32_t d =
        static_cast<int32_t>((k * static_cast<uint32_t>(h) + 32768u) >> 16);
    if (g < 0) d = -d;
    return QXSC_WrapAngle(f + d, 0);
  };
  for (int16_t coef : {4128, 0, -5, 32767}) {
    for (int32_t prev = -32768; prev <= 32767; prev += 97) {
      for (int32_t angle = -32768; angle <= 32767; angle += 89) {
        const int16_t a = static_cast<int16_t>(angle),
                      p = static_cast<int16_t>(prev);
        ASSERT_EQ(QXSC_FilterAngle(a, p, coef), literal(a, p, coef))
            << angle << " " << prev << " " << coef;
      }
      for (int32_t d = -460; d <= 460; ++d) {  // around the window
        const int16_t a = static_cast<int16_t>(prev + d),
                      p = static_cast<int16_t>(prev);
        ASSERT_EQ(QXSC_FilterAngle(a, p, coef), literal(a, p, coef))
            << prev + d << " " << prev << " " << coef;
      }
    }
  }
}

}  // namespace
