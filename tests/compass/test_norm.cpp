// Offset removal and normalisation, the field-change check and the
// re-centring of the offset over a base change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "compass/qxsc_math.h"
#include "compass/qxsc_norm.h"

namespace {

// Fills output variables before a call, so that an axis or flag left unwritten shows up as this
// value. No expected result in the case tables equals it except where an axis must stay untouched.
constexpr int16_t kUnwritten = -12345;

// Wraps the array so that a case table can brace-initialise it and the test parameters can be
// copied as a whole.
struct V3 {
  int16_t v[3];
};

// One call of QXSC_VNorm: (have - ho) x target / hs per axis. For example (150 - 50) x 833 / 416 =
// 200.24, stored as 200.
struct VNormCase {
  const char* name;
  V3 have, ho, hs;
  int16_t target;
  int16_t status;
  V3 expected;  // kUnwritten where the axis must stay untouched
};

class VNorm : public ::testing::TestWithParam<VNormCase> {};

// The axes are handled in the order x, y, z and written one by one. A failure on y therefore
// leaves x already converted, while y and z keep the sentinel; a bad target fails before x.
TEST_P(VNorm, ScalesEachAxisOrStopsAtTheFailingOne) {
  const VNormCase& c = GetParam();
  int16_t hvec[3] = {kUnwritten, kUnwritten, kUnwritten};
  EXPECT_EQ(QXSC_VNorm(c.have.v, c.ho.v, c.hs.v, c.target, hvec), c.status);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(hvec[i], c.expected.v[i]) << "axis " << i;
}

// Short alias that keeps the rows of the case table readable.
constexpr int16_t U = kUnwritten;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, VNorm,
    ::testing::Values(
        // Equal target and scale: mantissa 32767, exact only up to 16384.
        VNormCase{"unit_scale", {{1000, -1000, 20000}}, {{0, 0, 0}}, {{833, 833, 833}}, 833, 1,
                  {{1000, -1000, 19999}}},
        VNormCase{"unit_scale_exact_range_ends", {{16384, -16383, -16384}}, {{0, 0, 0}},
                  {{833, 833, 833}}, 833, 1, {{16384, -16383, -16383}}},
        VNormCase{"per_axis_scales", {{150, 100, 0}}, {{50, 0, -100}}, {{416, 833, 1666}}, 833,
                  1, {{200, 100, 50}}},
        // 833 / 2 = 416.5: halves round up, also for negative values.
        VNormCase{"rounds_half_up", {{1, -1, 3}}, {{0, 0, 0}}, {{2, 2, 2}}, 833, 1,
                  {{417, -416, 1250}}},
        VNormCase{"offset_difference_in_32_bits", {{-32768, 32767, 0}}, {{-32000, 32000, 0}},
                  {{833, 833, 833}}, 833, 1, {{-768, 767, 0}}},
        // target > 16384 with a scale of 1: exponent -15, product unshifted.
        VNormCase{"unshifted_exponent", {{1, -1, 0}}, {{0, 0, 0}}, {{1, 1, 1}}, 20000, 1,
                  {{20000, -20000, 0}}},
        VNormCase{"unshifted_exponent_overflows", {{1, 2, 0}}, {{0, 0, 0}}, {{1, 1, 1}}, 20000,
                  0, {{20000, U, U}}},
        VNormCase{"difference_65535_fails_on_x", {{32767, 0, 0}}, {{-32768, 0, 0}},
                  {{833, 833, 833}}, 833, 0, {{U, U, U}}},
        VNormCase{"result_too_large_on_y", {{100, 20000, 0}}, {{0, 0, 0}}, {{833, 416, 833}}, 833,
                  0, {{100, U, U}}},
        VNormCase{"zero_scale_on_z", {{100, 200, 300}}, {{0, 0, 0}}, {{833, 833, 0}}, 833, 0,
                  {{100, 200, U}}},
        VNormCase{"negative_scale_on_z", {{100, 200, 300}}, {{0, 0, 0}}, {{833, 833, -833}}, 833,
                  0, {{100, 200, U}}},
        VNormCase{"zero_target", {{100, 200, 300}}, {{0, 0, 0}}, {{833, 833, 833}}, 0, 0,
                  {{U, U, U}}},
        VNormCase{"negative_target", {{100, 200, 300}}, {{0, 0, 0}}, {{833, 833, 833}}, -833, 0,
                  {{U, U, U}}}),
    [](const ::testing::TestParamInfo<VNormCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(VNormAccuracy, CloseToTheExactQuotient) {
  // The mantissa is truncated to 15 bits, so the error grows with the result:
  // at most 0.5 plus |result| x 2^-14.
  std::mt19937 rng(833u);
  for (int i = 0; i < 100000; ++i) {
    const int16_t have[3] = {static_cast<int16_t>(rng()),
                             static_cast<int16_t>(rng()),
                             static_cast<int16_t>(rng())};
    // The arithmetic shift by 3 limits the x offset to -4096..4095, while the measured value
    // covers the whole 16-bit range.
    const int16_t ho[3] = {
        static_cast<int16_t>(static_cast<int16_t>(rng()) >> 3), 0, 0};
    // Adding 1 keeps the random scales positive, as a zero or negative scale makes the call fail.
    // The largest, 1 + 32766 = 32767, still fits in 16 bits.
    const int16_t hs[3] = {static_cast<int16_t>(1 + rng() % 4000), 833,
                           static_cast<int16_t>(1 + rng() % 32767)};
    const int16_t target = static_cast<int16_t>(1 + rng() % 2000);
    double exact[3];
    bool inRange = true;
    for (int a = 0; a < 3; ++a) {
      exact[a] = (static_cast<double>(have[a]) - ho[a]) * target / hs[a];
      // The margin of 67 below 32767 exceeds the largest permitted error, about 0.5 + 2 at this
      // size. A vector that passes here on all three axes must therefore be accepted by
      // QXSC_VNorm.
      inRange = inRange && std::fabs(exact[a]) < 32700.0;
    }
    int16_t hvec[3] = {0, 0, 0};
    const int16_t ok = QXSC_VNorm(have, ho, hs, target, hvec);
    if (!inRange) continue;  // near the limit either outcome is right
    ASSERT_EQ(ok, 1);
    for (int a = 0; a < 3; ++a) {
      // The 1e-9 only absorbs the rounding of the double arithmetic. At an exact result of 20000
      // the bound is 0.5 + 1.22 = 1.72, so the 19999 that a unit scale gives is within it.
      ASSERT_NEAR(hvec[a], exact[a], 0.5 + std::fabs(exact[a]) / 16384.0 + 1e-9)
          << have[a] << " - " << ho[a] << " x " << target << " / " << hs[a];
    }
  }
}

// ---------------------------------------------------------------------------
// Field-change check.
// ---------------------------------------------------------------------------
struct FieldCase {
  const char* name;
  V3 ref;
  // The change is reported as soon as one axis differs from ref by at least this much. From -5000
  // to -2501 is 2499, below 2500 and so no change; from 0 to -2500 reaches it.
  int16_t threshold;
  V3 v;
  int16_t changed;
};

class FieldChange : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldChange, ReportsAndMovesTheReferenceOnlyOnAChange) {
  const FieldCase& c = GetParam();
  QXSC_FieldCheck check;
  ASSERT_EQ(QXSC_InitFieldCheck(&check, c.ref.v, c.threshold), 1);
  EXPECT_EQ(QXSC_CheckFieldChange(&check, c.v.v), c.changed);
  // The reference expected after the call: the whole new vector on a change, including the axes
  // that stayed below the threshold, otherwise the old reference.
  const V3& now = c.changed ? c.v : c.ref;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(check.href[i], now.v[i]) << "axis " << i;
  EXPECT_EQ(check.threshold, c.threshold);
  // Against the new reference the same vector is no change (threshold > 0).
  if (c.changed && c.threshold > 0) {
    EXPECT_EQ(QXSC_CheckFieldChange(&check, c.v.v), 0);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldChange,
    ::testing::Values(
        FieldCase{"below_on_every_axis", {{0, 0, 0}}, 2500, {{2499, -2499, 2499}}, 0},
        FieldCase{"reached_on_z", {{0, 0, 0}}, 2500, {{0, 0, -2500}}, 1},
        FieldCase{"reached_on_x", {{100, 100, 100}}, 2500, {{2600, 100, 100}}, 1},
        FieldCase{"relative_to_reference", {{-5000, 3000, 0}}, 2500, {{-2501, 5499, 0}}, 0},
        FieldCase{"full_range_difference", {{32767, 0, 0}}, 32767, {{-32768, 0, 0}}, 1},
        FieldCase{"zero_threshold_always", {{7, 8, 9}}, 0, {{7, 8, 9}}, 1}),
    [](const ::testing::TestParamInfo<FieldCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(FieldCheckInit, NegativeThresholdIsStoredAsZeroAndReported) {
  QXSC_FieldCheck check;
  const int16_t ref[3] = {1, 2, 3};
  // The status 0 reports the corrected threshold only; the reference is stored all the same and
  // the check is usable afterwards.
  EXPECT_EQ(QXSC_InitFieldCheck(&check, ref, -1), 0);
  EXPECT_EQ(check.threshold, 0);
  EXPECT_EQ(check.href[0], 1);
  EXPECT_EQ(check.href[1], 2);
  EXPECT_EQ(check.href[2], 3);
  EXPECT_EQ(QXSC_CheckFieldChange(&check, ref), 1)
      << "threshold 0: every check is a change";
}

TEST(FieldCheck, SlowDriftBelowTheThresholdIsNotReported) {
  QXSC_FieldCheck check;
  const int16_t zero[3] = {0, 0, 0};
  QXSC_InitFieldCheck(&check, zero, 2500);
  // Neighbouring samples differ by only 100, but each is compared with the reference at 0, so the
  // difference grows to 2400 within the loop. If the reference followed every sample, the drift
  // would never reach 2500.
  for (int16_t x = 0; x < 2500; x += 100) {
    const int16_t v[3] = {x, 0, 0};
    ASSERT_EQ(QXSC_CheckFieldChange(&check, v), 0) << x;
  }
  const int16_t v[3] = {2500, 0, 0};
  EXPECT_EQ(QXSC_CheckFieldChange(&check, v), 1)
      << "measured against the unmoved reference";
}

// ---------------------------------------------------------------------------
// Base re-centring.
// ---------------------------------------------------------------------------
struct RecentreCase {
  const char* name;
  // The offset plus its base stays constant: new ho32 = ho32 + prevBase - newBase. In the case
  // in_range, x gives 100 + 1000 - 900 = 200.
  int32_t ho32[3], prevBase[3], newBase[3];
  int32_t expected32[3];
  int16_t expected16[3];
  int16_t saturated;
};

class Recentre : public ::testing::TestWithParam<RecentreCase> {};

// The 32-bit offset is updated in place, hence the local copy of the case. The 16-bit offset and
// the flag start as sentinels, which proves that both are written even when nothing is clipped.
TEST_P(Recentre, CarriesTheOffsetAndClipsOnlyThe16BitCopy) {
  const RecentreCase& c = GetParam();
  int32_t ho32[3] = {c.ho32[0], c.ho32[1], c.ho32[2]};
  int16_t ho[3] = {kUnwritten, kUnwritten, kUnwritten};
  int16_t saturated = kUnwritten;
  QXSC_RecentreOffset(c.prevBase, c.newBase, ho, ho32, &saturated);
  EXPECT_EQ(saturated, c.saturated);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ho32[i], c.expected32[i]) << "axis " << i;
    EXPECT_EQ(ho[i], c.expected16[i]) << "axis " << i;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Recentre,
    ::testing::Values(
        RecentreCase{"clipped_high", {30000, 0, 0}, {5000, 0, 0}, {0, 0, 0}, {35000, 0, 0},
                     {32767, 0, 0}, 1},
        RecentreCase{"clipped_low", {0, -30000, 0}, {0, 0, 0}, {0, 2769, 0}, {0, -32769, 0},
                     {0, -32768, 0}, 1},
        RecentreCase{"in_range", {100, -200, 300}, {1000, 2000, -3000}, {900, 2100, 1000},
                     {200, -300, -3700}, {200, -300, -3700}, 0},
        RecentreCase{"at_the_limits", {32767, -32768, 0}, {0, 0, 0}, {0, 0, 0},
                     {32767, -32768, 0}, {32767, -32768, 0}, 0},
        // A sum beyond int32 wraps instead of being undefined.
        RecentreCase{"wraps_in_32_bits", {INT32_MAX, 0, 0}, {1, 0, 0}, {0, 0, 0},
                     {INT32_MIN, 0, 0}, {-32768, 0, 0}, 1}),
    [](const ::testing::TestParamInfo<RecentreCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(RecentreSequence, ChangingBackRestoresTheOffsetWithoutLoss) {
  int32_t ho32[3] = {30000, 0, 0};
  int16_t ho[3] = {30000, 0, 0};
  int16_t saturated = 0;
  const int32_t b5000[3] = {5000, 0, 0}, b0[3] = {0, 0, 0};
  // 30000 + 5000 - 0 = 35000 stays whole in ho32, and only ho is clipped to 32767.
  QXSC_RecentreOffset(b5000, b0, ho, ho32, &saturated);
  EXPECT_EQ(ho[0], 32767);
  EXPECT_EQ(saturated, 1);
  // The way back starts from ho32: 35000 + 0 - 5000 = 30000. Starting from the clipped ho would
  // give 27767. The flag describes the latest call only, so it returns to 0.
  QXSC_RecentreOffset(b0, b5000, ho, ho32, &saturated);
  EXPECT_EQ(ho[0], 30000);
  EXPECT_EQ(ho32[0], 30000);
  EXPECT_EQ(saturated, 0);
}

// ---------------------------------------------------------------------------
// Normalisation and the field-change check against their literal forms
// (the division through the public QXSC_DivExp, compared with its bit-serial
// definition in test_math.cpp), over random vectors, offsets, scales and
// targets, with the default scale and target most of the time.
namespace ref {

// Plain form of the normalisation with the same contract as QXSC_VNorm: axes before a failing one
// stay written, and the failing one and those after it are untouched.
int16_t VNorm(const int16_t have[3], const int16_t ho[3], const int16_t hs[3],
              int16_t target, int16_t hvec[3]) {
  if (target <= 0) return 0;
  for (int i = 0; i < 3; ++i) {
    if (hs[i] <= 0) return 0;
    int16_t e = 0;
    const int32_t q = QXSC_DivExp(target, hs[i], &e);
    // The difference needs 17 bits, but the product still fits in int32: 65535 x 32767 =
    // 2147385345, just below 2^31.
    int32_t c = (static_cast<int32_t>(have[i]) - ho[i]) * q;
    // The shift rounds down and the last bit shifted out is added back, so halves go up: -416.5
    // becomes -417, plus 1 gives -416. With e = -15 there is no fraction, and the guard avoids a
    // shift by -1.
    if (e + 15 >= 1) c = (c >> (e + 15)) + ((c >> (e + 14)) & 1);
    if (c < -32768 || c > 32767) return 0;
    hvec[i] = static_cast<int16_t>(c);
  }
  return 1;
}

// Plain form of the check. It stops at the first axis that reaches the threshold and then copies
// all three, so the reference is always one complete measured vector.
int16_t CheckFieldChange(QXSC_FieldCheck* check, const int16_t v[3]) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(static_cast<int32_t>(v[i]) - check->href[i]) >=
        check->threshold) {
      for (int c = 0; c < 3; ++c) check->href[c] = v[c];
      return 1;
    }
  }
  return 0;
}

}  // namespace ref

TEST(NormReference, VNormSameAsLiteralForm) {
  std::mt19937 rng(833);
  // Shifts a random 32-bit value right by 16 to 15 + shiftMax bits. With 16 that ranges from full
  // 16-bit values down to 0 or -1, so small magnitudes are as well covered as large ones.
  auto any = [&rng](int shiftMax) {
    return static_cast<int16_t>(static_cast<int32_t>(rng()) >>
                                (16 + rng() % shiftMax));
  };
  for (int i = 0; i < 300000; ++i) {
    int16_t have[3], ho[3], hs[3], a[3], r[3];
    for (int k = 0; k < 3; ++k) {
      have[k] = any(16);
      ho[k] = any(16);
      // One scale in four is drawn freely and can be zero or negative, which exercises the failure
      // paths too.
      hs[k] = rng() % 4 ? 833 : any(16);
      a[k] = r[k] = kUnwritten;
    }
    const int16_t target = rng() % 4 ? 833 : any(16);
    // Every scale equal to the target, whatever the target.
    if (i % 5 == 0) hs[0] = hs[1] = hs[2] = target;
    ASSERT_EQ(QXSC_VNorm(have, ho, hs, target, a),
              ref::VNorm(have, ho, hs, target, r))
        << i;
    // Compared after failures as well: both outputs started from the sentinel, so they must also
    // agree on which axes were written.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(a[k], r[k]) << i << " axis " << k;
  }
}

TEST(NormReference, FieldChangeSameAsLiteralForm) {
  std::mt19937 rng(2500);
  // Both forms start from the same state and then keep their own reference. It carries over from
  // vector to vector, so a wrong update would also affect later comparisons.
  QXSC_FieldCheck a = {{0, 0, 0}, 2500}, r = a;
  for (int i = 0; i < 300000; ++i) {
    if (i % 1000 == 0) {
      // The threshold changes every 1000 vectors without resetting the references. Two times in
      // three it is 2500, otherwise anything from 0 to 32767, never negative.
      a.threshold = r.threshold =
          static_cast<int16_t>(rng() % 3 ? 2500 : rng() % 32768);
    }
    int16_t v[3];
    for (int16_t& c : v)
      c = static_cast<int16_t>(static_cast<int32_t>(rng()) >>
                               (16 + rng() % 16));
    ASSERT_EQ(QXSC_CheckFieldChange(&a, v), ref::CheckFieldChange(&r, v)) << i;
    // The references must match after every call, whether or not a change was reported; the return
    // value alone would not reveal a reference moved without a report.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(a.href[k], r.href[k]) << i;
  }
}

}  // namespace
