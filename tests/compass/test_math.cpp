// Fixed-point primitives: the library's fast implementations against the
// bit-serial methods that define them (kept here as references), against
// double-precision mathematics, and on the named values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "compass/qxsc_math.h"

namespace {

// ---------------------------------------------------------------------------
// Reference implementations: the defining step-by-step methods.
// ---------------------------------------------------------------------------
namespace ref {

// Builds the root one bit per pass, feeding in x two bits at a time from the top. root holds twice
// the root found so far, so after the shift the amount to subtract for a new 1 bit is root + 1,
// and the final shift halves it. For x = 15 the last two passes each bring in 3: rem 3 less 1
// leaves 2, then rem 11 less 5 leaves 6, and root ends at 6, which gives 3.
int16_t Sqrt(int32_t x) {
  if (x < 0) return 0;
  uint32_t ux = static_cast<uint32_t>(x);
  uint32_t root = 0, rem = 0;
  for (int i = 0; i < 16; ++i) {
    root <<= 1;
    rem = (rem << 2) | (ux >> 30);
    ux <<= 2;
    if (root + 1 <= rem) {
      rem -= root + 1;
      root += 2;
    }
  }
  // Roots of 32768 and more, from x = 2^30 upwards, do not fit int16_t and wrap to negative
  // values; the named cases pin this cut, so it must stay a plain cast and not become a
  // saturation.
  return static_cast<int16_t>(static_cast<uint16_t>(root >> 1));
}

// Restoring division: each pass doubles the remainder and subtracts b if it fits, giving one
// quotient bit. For 0 <= a < b the result is floor(32768 a / b), so 1 / 3 gives 10922. With a = b
// > 0 each pass subtracts and leaves a unchanged, so all 15 bits are set: 32767. A zero b with a
// >= 0 also sets every bit, and a negative a with b >= 1 sets none.
int16_t DivQ15(int16_t a16, int16_t b16) {
  // 32-bit working values are needed because with a >= b or a negative b the remainder grows at
  // each pass; the largest case, a = 32767 and b = -32768, stays just below 2^31.
  int32_t a = a16, b = b16, q = 0;
  for (int i = 0; i < 15; ++i) {
    a *= 2;
    q *= 2;
    if (a >= b) {
      q += 1;
      a -= b;
    }
  }
  return static_cast<int16_t>(q);
}

// Counts the doublings that bring x to 16384..32767 or -32768..-16385 without overflow. The two
// ranges are not mirror images: 16384 needs none, while -16384 can still double once to -32768.
// Zero never gets there and is given 15.
int16_t Norm16(int16_t x) {
  if (x == 0) return 15;
  int16_t n = 0;
  if (x > 0) {
    while (x < 16384) {
      x = static_cast<int16_t>(x * 2);
      ++n;
    }
  } else {
    while (x > -16385) {
      // The doubling goes through an unsigned value because a left shift of a negative signed
      // value is not defined in older C++ standards.
      x = static_cast<int16_t>(
          static_cast<uint16_t>(static_cast<uint16_t>(x) << 1));
      ++n;
      if (n == 15) break;  // -1 reaches -32768 after 15 doublings
    }
  }
  return n;
}

// The 32-bit counterpart of Norm16: positive values end at 2^30 or above, negative ones below
// -2^30. So -(2^30) still takes one doubling to reach INT32_MIN, and -1 takes 31.
int16_t Norm32(int32_t x) {
  if (x == 0) return 31;
  int16_t n = 0;
  if (x > 0) {
    while (x < (1 << 30)) {
      x *= 2;
      ++n;
    }
  } else {
    while (x > -(1 << 30) - 1) {
      x = static_cast<int32_t>(static_cast<uint32_t>(x) << 1);
      ++n;
      if (n == 31) break;
    }
  }
  return n;
}

// Approximates 2^30 / sqrt(x) by linear interpolation in a table, and returns it already shifted
// down by the exponent. For x = 1, n is 30 and s is 0, so xs becomes 2^29, i and f are 0 and
// *exponent is 1; the first table value times 32768 comes back as 1073709056. Zero and negative x
// give 2^30 with exponent 0.
int32_t InvSqrt(int32_t x, int16_t* exponent) {
  if (x <= 0) {
    *exponent = 0;
    return 1 << 30;
  }
  const int16_t n = Norm32(x);
  // s is the position of the highest set bit of x. Halving xs when s is even puts even powers in
  // 2^29..2^30 and odd ones in 2^30..2^31, so the power of two left outside the table is always
  // even and its root is a whole shift.
  const int32_t s = 30 - n;
  int32_t xs = static_cast<int32_t>(static_cast<uint32_t>(x) << n);
  if (s % 2 == 0) xs >>= 1;
  *exponent = static_cast<int16_t>(s / 2 + 1);
  // xs >> 25 lies in 16..63 here, so i runs from 0 to 47 and the i + 1 read below needs a table of
  // at least 49 entries.
  const int32_t i = (xs >> 25) - 16;
  // The 15 bits below the index are the position between the two table points, as a fraction of
  // 32768.
  const int32_t f = (xs >> 10) & 0x7FFF;
  const int32_t t0 = QXSC_InvSqrtTable[i], t1 = QXSC_InvSqrtTable[i + 1];
  const int32_t v = t0 * 32768 - (t0 - t1) * f;
  return (v * 2) >> *exponent;
}

// Normalises both operands and divides them, so that a / b = result / 32768 x 2^-exponent. For 1 /
// 3 the operands become 16384 and 24576, giving 21845 with exponent 1. For positive operands the
// result lies in 16384..32767.
int16_t DivExp(int16_t a, int16_t b, int16_t* exponent) {
  const int16_t na = Norm16(a), nb = Norm16(b);
  int16_t an = static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint32_t>(a) << na));
  const int16_t bn = static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint32_t>(b) << nb));
  if (an <= bn) {
    *exponent = static_cast<int16_t>(na - nb);
  } else {
    // DivQ15 can only express quotients below one, so a larger numerator is halved and the
    // exponent lowered by one to match. For 3 / 1, 24576 over 16384 becomes 12288 over 16384:
    // 24576 with exponent -2.
    an = static_cast<int16_t>(an >> 1);
    *exponent = static_cast<int16_t>(na - nb - 1);
  }
  return DivQ15(an, bn);
}

// Reduces the angle modulo 23040, one full turn, by subtracting or adding turns times falling
// powers of two. The first step, 23040 x 2^16 = 1509949440, is the largest that fits int32_t, and
// 17 steps cover the whole input range. Mode 1 maps the result to -11520..11519; other modes leave
// it in 0..23039.
int16_t WrapAngle(int32_t angle, int16_t mode) {
  if (angle >= 0) {
    for (int k = 16; k >= 0; --k) {
      const int32_t step = 23040 * (1 << k);
      if (angle >= step) angle -= step;
    }
  } else {
    // Negative angles are worked upwards instead of being negated, since INT32_MIN has no positive
    // counterpart. The strict comparison leaves whole turns at -23040, so the last addition turns
    // them into 0 and not into 23040.
    for (int k = 16; k >= 0; --k) {
      const int32_t step = 23040 * (1 << k);
      if (angle < -step) angle += step;
    }
    angle += 23040;
  }
  if (mode == 1 && angle >= 11520) angle -= 23040;
  return static_cast<int16_t>(angle);
}

// Folds the angle into the first quarter turn, 0..5760, then interpolates. The sign is applied
// after the rounding shift, so sin(-a) is exactly -sin(a): an angle of 1 gives 286 >> 5 = 8 and -1
// gives -8.
int16_t Sin(int16_t angle) {
  int32_t b = WrapAngle(angle, 0);
  bool neg = false;
  if (b > 11520) {
    b -= 11520;
    neg = true;
  }
  const int32_t c = b > 5760 ? 11520 - b : b;
  // Table point s[k] sits at c = 64k - 32, so each segment runs between odd multiples of 32. At c
  // = 1920 k is 30 and both weights are 32, which is the midpoint of s[30] and s[31]. The weights
  // add up to 64, hence the shift by 6.
  const int32_t k = (c + 31) >> 6;
  const int16_t* s = QXSC_SinTable;
  int32_t r;
  if (k == 0) {
    r = (286 * c) >> 5;
  } else if (k <= 89) {
    r = (s[k + 1] * (c + 32 - 64 * k) + s[k] * (64 * k + 32 - c)) >> 6;
  } else {
    // The last half segment, 5729..5760, climbs from 32766 to 32767 and reaches 32767 only at
    // exactly 5760, so the neighbours of the peak give 32766.
    r = (32767 * (c - 5728) + 32766 * (5760 - c)) >> 5;
  }
  return static_cast<int16_t>(neg ? -r : r);
}

// Adds a quarter turn, or takes off three quarters for large angles, which is the same angle
// modulo 23040. Without the second form 32767 + 5760 would not fit int16_t.
int16_t Cos(int16_t angle) {
  return Sin(
      static_cast<int16_t>(angle >= 17280 ? angle - 17280 : angle + 5760));
}

// Turns a Q15 tangent of 0..32767 into an angle of 0..2880. The inner segments span 64 units each,
// starting at 64i - 32, and the two end pieces span 32, which is why their quotients are rounded
// by a shift of 10 instead of 9. Negative r takes the first branch, where DivQ15 yields 0.
int16_t AtanRatio(int16_t r) {
  const int16_t* t = QXSC_TanTable;
  if (r <= 284) return static_cast<int16_t>((DivQ15(r, 285) + 512) >> 10);
  if (r >= 32200) {
    return static_cast<int16_t>(
        2848 + ((DivQ15(static_cast<int16_t>(r - 32200), 567) + 512) >> 10));
  }
  for (int i = 1; i <= 44; ++i) {
    if (t[i - 1] <= r && r < t[i]) {
      const int16_t q = DivQ15(static_cast<int16_t>(r - t[i - 1]),
                               static_cast<int16_t>(t[i] - t[i - 1]));
      return static_cast<int16_t>(64 * i - 32 + ((q + 256) >> 9));
    }
  }
  return 0;
}

// Needs 0 <= p <= q with q > 0. Then the exponent from DivExp is never negative and the right
// shift is valid; it turns the normalised mantissa back into a plain Q15 ratio. The shift drops
// bits, so the result can differ from dividing p by q directly.
int32_t AtanOf(int32_t p, int32_t q) {
  int16_t e;
  const int16_t m =
      DivExp(static_cast<int16_t>(p), static_cast<int16_t>(q), &e);
  return AtanRatio(static_cast<int16_t>(m >> e));
}

// Picks the octant so that AtanOf receives the smaller magnitude first, then adds or subtracts
// from the nearest axis angle. The point (5, -5) matches the seventh test and gives 17280 + 2880 =
// 20160. The origin matches no test and keeps -1.
int16_t Atan2(int16_t x16, int16_t y16) {
  // -32768 is pulled in to -32767 so that its negation fits the int16_t operands of the division.
  const int32_t x = x16 == -32768 ? -32767 : x16;
  const int32_t y = y16 == -32768 ? -32767 : y16;
  int32_t h = -1;
  if (y > 0 && x >= y)
    h = AtanOf(y, x);
  else if (0 <= x && x < y)
    h = 5760 - AtanOf(x, y);
  else if (x < 0 && -x <= y)
    h = 5760 + AtanOf(-x, y);
  else if (y >= 0 && -x > y)
    h = 11520 - AtanOf(y, -x);
  else if (x <= y && y < 0)
    h = 11520 + AtanOf(-y, -x);
  else if (y < x && x <= 0)
    h = 17280 - AtanOf(-x, -y);
  else if (x > 0 && y <= -x)
    h = 17280 + AtanOf(x, -y);
  else if (y <= 0 && y > -x)
    h = 23040 - AtanOf(-y, x);
  if (h == 23040) h = 0;
  return static_cast<int16_t>(h);
}

}  // namespace ref

constexpr double kPi = 3.14159265358979323846;
// One tolerance per approximation.
constexpr double kSinTolerance = 2.5;          // Q15 units
constexpr double kAtanTolerance = 1.0;         // 1/64 degree
// The smallest positive result is about 23170, where one unit is roughly 4.3e-5, so rounding alone
// stays well inside this limit.
constexpr double kInvSqrtRelTolerance = 4e-4;  // 0.04 %

// Every caller starts a fresh generator from the same seed, so a failing sample comes back on the
// next run and does not depend on which tests ran before.
std::mt19937 Rng() { return std::mt19937(20240809u); }

// ---------------------------------------------------------------------------
// Named values and edge cases.
// ---------------------------------------------------------------------------
struct Case1 {
  // Used both as the test name suffix and in the failure message, so it must be unique within the
  // suite and hold only letters, digits and underscores.
  const char* name;
  int16_t (*fn)(int16_t);
  int16_t arg;
  int16_t expected;
};

class NamedUnary : public ::testing::TestWithParam<Case1> {};
TEST_P(NamedUnary, GivesDocumentedValue) {
  const Case1& c = GetParam();
  EXPECT_EQ(c.fn(c.arg), c.expected) << c.name;
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, NamedUnary,
    ::testing::Values(
        Case1{"Norm16_zero", QXSC_Norm16, 0, 15}, Case1{"Norm16_one", QXSC_Norm16, 1, 14},
        Case1{"Norm16_minus_one", QXSC_Norm16, -1, 15},
        Case1{"Norm16_16383", QXSC_Norm16, 16383, 1},
        Case1{"Norm16_16384", QXSC_Norm16, 16384, 0},
        Case1{"Norm16_32767", QXSC_Norm16, 32767, 0},
        Case1{"Norm16_minus_16384", QXSC_Norm16, -16384, 1},
        Case1{"Norm16_minus_16385", QXSC_Norm16, -16385, 0},
        Case1{"Norm16_minus_32768", QXSC_Norm16, -32768, 0},
        Case1{"Abs16_min", QXSC_Abs16, -32768, 32767},
        Case1{"Abs16_minus_32767", QXSC_Abs16, -32767, 32767},
        Case1{"Abs16_minus_five", QXSC_Abs16, -5, 5}, Case1{"Abs16_zero", QXSC_Abs16, 0, 0},
        Case1{"Sin_0", QXSC_Sin, 0, 0}, Case1{"Sin_30deg", QXSC_Sin, 1920, 16383},
        Case1{"Sin_45deg", QXSC_Sin, 2880, 23169}, Case1{"Sin_90deg", QXSC_Sin, 5760, 32767},
        Case1{"Sin_90deg_plus_1", QXSC_Sin, 5761, 32766},
        Case1{"Sin_180deg", QXSC_Sin, 11520, 0}, Case1{"Sin_270deg", QXSC_Sin, 17280, -32767},
        Case1{"Sin_1", QXSC_Sin, 1, 8}, Case1{"Sin_minus_1", QXSC_Sin, -1, -8},
        Case1{"Cos_0", QXSC_Cos, 0, 32767}, Case1{"Cos_90deg", QXSC_Cos, 5760, 0},
        Case1{"Cos_180deg", QXSC_Cos, 11520, -32767},
        Case1{"Cos_90deg_plus_1", QXSC_Cos, 5761, -8},
        Case1{"Cos_max_arg", QXSC_Cos, 32767, ref::Cos(32767)},
        Case1{"AtanRatio_0", QXSC_AtanRatio, 0, 0},
        Case1{"AtanRatio_285", QXSC_AtanRatio, 285, 32},
        Case1{"AtanRatio_half", QXSC_AtanRatio, 16384, 1700},
        Case1{"AtanRatio_32199", QXSC_AtanRatio, 32199, 2848},
        Case1{"AtanRatio_32200", QXSC_AtanRatio, 32200, 2848},
        Case1{"AtanRatio_32767", QXSC_AtanRatio, 32767, 2880},
        Case1{"AtanRatio_negative", QXSC_AtanRatio, -100, 0}),
    [](const ::testing::TestParamInfo<Case1>& i) { return std::string(i.param.name); });
// clang-format on

struct Case2 {
  const char* name;
  int16_t (*fn)(int16_t, int16_t);
  int16_t a, b;
  int16_t expected;
};

// Narrows the 32-bit angle parameter to int16_t so that the function fits Case2's pointer type.
// Wider angles are covered by the WrapAngle tests further down.
int16_t Wrap16(int16_t a, int16_t mode) { return QXSC_WrapAngle(a, mode); }

class NamedBinary : public ::testing::TestWithParam<Case2> {};
TEST_P(NamedBinary, GivesDocumentedValue) {
  const Case2& c = GetParam();
  EXPECT_EQ(c.fn(c.a, c.b), c.expected) << c.name;
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, NamedBinary,
    ::testing::Values(
        Case2{"DivQ15_third", QXSC_DivQ15, 1, 3, 10922},
        Case2{"DivQ15_equal", QXSC_DivQ15, 5, 5, 32767},
        Case2{"DivQ15_above_one", QXSC_DivQ15, 7, 3, 32767},
        Case2{"DivQ15_zero", QXSC_DivQ15, 0, 9, 0},
        Case2{"DivQ15_one_by_one", QXSC_DivQ15, 1, 1, 32767},
        Case2{"DivQ15_by_zero", QXSC_DivQ15, 3, 0, 32767},
        Case2{"DivQ15_negative_a", QXSC_DivQ15, -3, 7, 0},
        Case2{"DivQ15_largest", QXSC_DivQ15, 32766, 32767, 32766},
        Case2{"Wrap_minus_one_full", Wrap16, -1, 0, 23039},
        Case2{"Wrap_minus_one_half", Wrap16, -1, 1, -1},
        Case2{"Wrap_half_turn_full", Wrap16, 11520, 0, 11520},
        Case2{"Wrap_half_turn_half", Wrap16, 11520, 1, -11520},
        Case2{"Wrap_turn", Wrap16, 23040, 0, 0}, Case2{"Wrap_minus_turn", Wrap16, -23040, 0, 0},
        Case2{"Atan2_origin", QXSC_Atan2, 0, 0, -1},
        Case2{"Atan2_plus_x", QXSC_Atan2, 1, 0, 0},
        Case2{"Atan2_plus_y", QXSC_Atan2, 0, 1, 5760},
        Case2{"Atan2_minus_x", QXSC_Atan2, -1, 0, 11520},
        Case2{"Atan2_minus_y", QXSC_Atan2, 0, -1, 17280},
        Case2{"Atan2_min_x", QXSC_Atan2, -32768, 0, 11520},
        Case2{"Atan2_min_y", QXSC_Atan2, 0, -32768, 17280},
        Case2{"Atan2_diag_1", QXSC_Atan2, 5, 5, 2880},
        Case2{"Atan2_diag_2", QXSC_Atan2, -5, 5, 8640},
        Case2{"Atan2_diag_3", QXSC_Atan2, -5, -5, 14400},
        Case2{"Atan2_diag_4", QXSC_Atan2, 5, -5, 20160},
        Case2{"Atan2_min_diag", QXSC_Atan2, 32767, -32768, 20160},
        Case2{"Atan2_two_one", QXSC_Atan2, 2, 1, 1700},
        // Just below the positive x axis the octant gives 23040 - 0.
        Case2{"Atan2_full_turn_is_zero", QXSC_Atan2, 32767, -1, 0}),
    [](const ::testing::TestParamInfo<Case2>& i) { return std::string(i.param.name); });
// clang-format on

struct SqrtCase {
  const char* name;
  int32_t x;
  // For x of 2^30 and more this is the root cut to 16 bits: INT32_MAX has root 46340, and 46340 -
  // 65536 = -19196.
  int16_t expected;
};
class NamedSqrt : public ::testing::TestWithParam<SqrtCase> {};
TEST_P(NamedSqrt, GivesDocumentedValue) {
  EXPECT_EQ(QXSC_Sqrt(GetParam().x), GetParam().expected);
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, NamedSqrt,
    ::testing::Values(SqrtCase{"zero", 0, 0}, SqrtCase{"fifteen", 15, 3},
                      SqrtCase{"sixteen", 16, 4}, SqrtCase{"below_2_30", (1 << 30) - 1, 32767},
                      SqrtCase{"minus_one", -1, 0}, SqrtCase{"int32_min", INT32_MIN, 0},
                      SqrtCase{"at_2_30_cut", 1 << 30, -32768},
                      SqrtCase{"int32_max_cut", INT32_MAX, -19196}),
    [](const ::testing::TestParamInfo<SqrtCase>& i) { return std::string(i.param.name); });
// clang-format on

struct ExpCase {
  const char* name;
  int32_t x;
  int32_t result;
  int16_t exponent;
};
class NamedInvSqrt : public ::testing::TestWithParam<ExpCase> {};
TEST_P(NamedInvSqrt, GivesDocumentedValue) {
  // No case expects -99, so a call that fails to write the exponent is noticed.
  int16_t e = -99;
  EXPECT_EQ(QXSC_InvSqrt(GetParam().x, &e), GetParam().result);
  EXPECT_EQ(e, GetParam().exponent);
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, NamedInvSqrt,
    ::testing::Values(ExpCase{"zero", 0, 1 << 30, 0}, ExpCase{"negative", -7, 1 << 30, 0},
                      ExpCase{"one", 1, 1073709056, 1}, ExpCase{"four", 4, 536854528, 2},
                      ExpCase{"million", 1000000, 1073742, 10},
                      ExpCase{"two_pow_30", 1 << 30, 32767, 16},
                      ExpCase{"int32_max", INT32_MAX, 23170, 16}),
    [](const ::testing::TestParamInfo<ExpCase>& i) { return std::string(i.param.name); });
// clang-format on

struct DivExpCase {
  const char* name;
  int16_t a, b;
  // The ratio is mantissa / 32768 x 2^-exponent, so "three" is 0.75 x 4.
  int16_t mantissa, exponent;
};
class NamedDivExp : public ::testing::TestWithParam<DivExpCase> {};
TEST_P(NamedDivExp, GivesDocumentedValue) {
  const DivExpCase& c = GetParam();
  int16_t e = -99;
  EXPECT_EQ(QXSC_DivExp(c.a, c.b, &e), c.mantissa);
  // Zero is zero under any exponent, so the table's exponent is not compared for it.
  if (c.a != 0) {
    EXPECT_EQ(e, c.exponent);
  }
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, NamedDivExp,
    ::testing::Values(DivExpCase{"third", 1, 3, 21845, 1},
                      DivExpCase{"three", 3, 1, 24576, -2},
                      DivExpCase{"equal", 5, 5, 32767, 0},
                      DivExpCase{"smallest", 1, 32767, 16384, 14},
                      DivExpCase{"zero", 0, 7, 0, 0},
                      DivExpCase{"largest_ratio", 32767, 1, 32766, -15}),
    [](const ::testing::TestParamInfo<DivExpCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST(Norm32, NamedValues) {
  const struct {
    int32_t x;
    // The pairs on both sides of 2^30 and -(2^30) matter most: they show that the count changes at
    // different magnitudes for positive and negative values.
    int16_t n;
    // clang-format off
  } cases[] = {{0, 31},         {1, 30},           {-1, 31},         {1 << 30, 0},
               {-(1 << 30), 1}, {INT32_MAX, 0},    {INT32_MIN, 0},   {-(1 << 30) - 1, 0},
               {(1 << 30) - 1, 1}, {2, 29},        {-2, 30}};
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(QXSC_Norm32(c.x), c.n) << c.x;
}

TEST(Version, PrintsAs1_0_0_809) {
  EXPECT_EQ(QXSC_VersionMajor(), 1);
  EXPECT_EQ(QXSC_VersionMinor(), 0);
  EXPECT_EQ(QXSC_VersionDate(), 809);
}

// ---------------------------------------------------------------------------
// Whole-domain and dense equality with the defining methods.
// ---------------------------------------------------------------------------
TEST(SameAsReference, Norm16AndAbs16OverEveryInt16) {
  // The counter is wider than the tested type; an int16_t counter could never exceed 32767 and the
  // loop would not end.
  for (int32_t x = -32768; x <= 32767; ++x) {
    const int16_t v = static_cast<int16_t>(x);
    ASSERT_EQ(QXSC_Norm16(v), ref::Norm16(v)) << x;
    // -32768 has no positive int16_t counterpart, so its absolute value is expected to saturate at
    // 32767.
    ASSERT_EQ(QXSC_Abs16(v), x == -32768 ? 32767 : std::abs(x)) << x;
  }
}

TEST(SameAsReference, Norm32AroundEveryPowerOfTwoAndSampled) {
  std::vector<int32_t> xs = {0, -1, INT32_MIN, INT32_MAX};
  for (int k = 0; k < 31; ++k) {
    const int32_t p = static_cast<int32_t>(1u << k);
    for (int32_t d = -1; d <= 1; ++d) {
      xs.push_back(p + d);
      xs.push_back(-p + d);
    }
  }
  auto rng = Rng();
  // The random right shift spreads the samples over all magnitudes; plain 32-bit draws would
  // nearly all need only a few doublings.
  for (int i = 0; i < 100000; ++i)
    xs.push_back(static_cast<int32_t>(rng()) >> (rng() % 31));
  for (int32_t x : xs) ASSERT_EQ(QXSC_Norm32(x), ref::Norm32(x)) << x;
}

TEST(SameAsReference, DivQ15ForEveryNumeratorOfManyDivisors) {
  // Every b up to 1024, then a dense spread with the powers of two and
  // their neighbours; all a in 0..b (a = b included).
  std::vector<int32_t> bs;
  for (int32_t b = 1; b <= 1024; ++b) bs.push_back(b);
  for (int32_t b = 1031; b <= 32767; b += 97) bs.push_back(b);
  for (int k = 11; k <= 15; ++k) {
    for (int32_t d = -1; d <= 1; ++d) {
      const int32_t b = (1 << k) + d;
      // Drops 32768 and 32769, which come up for k = 15 and do not fit int16_t.
      if (b <= 32767) bs.push_back(b);
    }
  }
  bs.push_back(32767);
  for (int32_t b : bs) {
    for (int32_t a = 0; a <= b; ++a) {
      ASSERT_EQ(QXSC_DivQ15(static_cast<int16_t>(a), static_cast<int16_t>(b)),
                ref::DivQ15(static_cast<int16_t>(a), static_cast<int16_t>(b)))
          << a << " / " << b;
    }
  }
}

// Runs through about 537 million pairs, so it checks the defining inequality directly instead of
// calling the 15-step reference. Misses are counted and only the first pair is kept, which leaves
// a single report at the end.
TEST(SameAsReference, DivQ15OverTheWholeCallersDomain) {
  // Every 0 <= a < b <= 32767: the 15-step division gives floor(32768 a / b)
  // there. This also bounds the fast division's fixed correction steps,
  // which the arctangent shares (with a = b as well: the diagonal).
  int64_t wrong = 0;
  int32_t firstA = -1, firstB = -1;
  for (int32_t b = 1; b <= 32767; ++b) {
    for (int32_t a = 0; a < b; ++a) {
      // q = floor(32768 a / b) exactly when q b <= 32768 a < (q + 1) b.
      const int64_t q =
          QXSC_DivQ15(static_cast<int16_t>(a), static_cast<int16_t>(b));
      const int64_t scaled = static_cast<int64_t>(a) << 15;
      // For 1 / 3 and q = 10922 this compares 32766 <= 32768 < 32769; 10921 or 10923 would break
      // one side.
      if (q * b > scaled || scaled >= (q + 1) * b) {
        if (wrong++ == 0) {
          firstA = a;
          firstB = b;
        }
      }
    }
    // Equal operands lie outside the inner loop. They must give exactly an eighth of a turn for
    // every magnitude.
    ASSERT_EQ(QXSC_Atan2(static_cast<int16_t>(b), static_cast<int16_t>(b)),
              2880)
        << b;
  }
  EXPECT_EQ(wrong, 0) << "first: " << firstA << " / " << firstB;
}

TEST(SameAsReference, DivQ15OutsideTheCallersDomain) {
  // Negative a, b <= 0 and a >= b: the restoring division still decides.
  const int16_t special[] = {-32768, -32767, -20000, -16385, -16384,
                             -2,     -1,     0,      1,      2,
                             16383,  16384,  20000,  32766,  32767};
  for (int16_t b : special) {
    for (int32_t a = -32768; a <= 32767; a += 7) {
      ASSERT_EQ(QXSC_DivQ15(static_cast<int16_t>(a), b),
                ref::DivQ15(static_cast<int16_t>(a), b))
          << a << " / " << b;
    }
    // The stride of 7 above steps over most of the special values, so they are paired with each
    // other here.
    for (int16_t a : special)
      ASSERT_EQ(QXSC_DivQ15(a, b), ref::DivQ15(a, b)) << a << " / " << b;
  }
  auto rng = Rng();
  for (int i = 0; i < 300000; ++i) {
    const int16_t a = static_cast<int16_t>(rng()),
                  b = static_cast<int16_t>(rng());
    ASSERT_EQ(QXSC_DivQ15(a, b), ref::DivQ15(a, b)) << a << " / " << b;
  }
}

TEST(SameAsReference, DivExpSampled) {
  auto rng = Rng();
  for (int i = 0; i < 200000; ++i) {
    const int16_t a = static_cast<int16_t>(rng() >> (17 + rng() % 16));
    const int16_t b = static_cast<int16_t>(1 + (rng() >> (17 + rng() % 16)));
    int16_t e1 = 0, e2 = 0;
    ASSERT_EQ(QXSC_DivExp(a, b, &e1), ref::DivExp(a, b, &e2))
        << a << " / " << b;
    // The same mantissa with another exponent is a different ratio, so both must match. Zero
    // numerators occur among the samples, and there too the exponent has to equal the reference's
    // 15 - Norm16(b).
    ASSERT_EQ(e1, e2) << a << " / " << b;
  }
}

TEST(SameAsReference, SqrtAtEverySquareAndItsPredecessor) {
  // k^2 - 1 and k^2 are where a root estimate is most likely off by one.
  // Between two powers of four the estimate rises with x and the floor root
  // changes only at squares, so these values, with INT32_MAX below (the end
  // of the last run), decide every input. Beyond 2^30 the result is the cut
  // root.
  for (int64_t k = 1; k <= 46340; ++k) {
    // 46340 is the largest k whose square fits int32_t; the product is formed in 64 bits before
    // the cast.
    const int32_t sq = static_cast<int32_t>(k * k);
    ASSERT_EQ(QXSC_Sqrt(sq), ref::Sqrt(sq)) << sq;
    ASSERT_EQ(QXSC_Sqrt(sq - 1), ref::Sqrt(sq - 1)) << sq - 1;
    // Below 2^30 the expected root is known without the reference, so an error shared by both
    // implementations would still show.
    if (sq < (1 << 30)) {
      ASSERT_EQ(QXSC_Sqrt(sq), k);
      ASSERT_EQ(QXSC_Sqrt(sq - 1), k - 1);
    }
  }
}

TEST(SameAsReference, SqrtSampledOverInt32) {
  auto rng = Rng();
  for (int i = 0; i < 1000000; ++i) {
    // Mix full-range values (incl. negatives and >= 2^30) with small ones.
    const int32_t x = static_cast<int32_t>(rng()) >> (rng() % 32);
    ASSERT_EQ(QXSC_Sqrt(x), ref::Sqrt(x)) << x;
  }
  // Stops before INT32_MAX because incrementing past it would overflow; that value is checked on
  // its own afterwards.
  for (int32_t x = INT32_MAX - 100000; x < INT32_MAX; ++x)
    ASSERT_EQ(QXSC_Sqrt(x), ref::Sqrt(x));
  EXPECT_EQ(QXSC_Sqrt(INT32_MAX), ref::Sqrt(INT32_MAX));
}

TEST(SameAsReference, InvSqrtDense) {
  // An ASSERT inside the lambda returns only from the lambda, so the loops go on after a failure
  // and may report many values.
  auto check = [](int32_t x) {
    int16_t e1 = 0, e2 = 0;
    ASSERT_EQ(QXSC_InvSqrt(x, &e1), ref::InvSqrt(x, &e2)) << x;
    ASSERT_EQ(e1, e2) << x;
  };
  for (int32_t x = -100; x <= 70000; ++x) check(x);
  auto rng = Rng();
  for (int i = 0; i < 300000; ++i)
    check(static_cast<int32_t>(rng() >> 1) >> (rng() % 31));
  check(INT32_MAX);
  check(INT32_MIN);
}

TEST(SameAsReference, SinCosOverEveryAngle) {
  // The int16_t range covers almost three full turns, so this also exercises the wrapping and both
  // forms of the quarter-turn shift in Cos.
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int16_t v = static_cast<int16_t>(a);
    ASSERT_EQ(QXSC_Sin(v), ref::Sin(v)) << a;
    ASSERT_EQ(QXSC_Cos(v), ref::Cos(v)) << a;
  }
}

TEST(SameAsReference, AtanRatioOverEveryRatio) {
  for (int32_t r = -32768; r <= 32767; ++r) {
    ASSERT_EQ(QXSC_AtanRatio(static_cast<int16_t>(r)),
              ref::AtanRatio(static_cast<int16_t>(r)))
        << r;
  }
}

TEST(SameAsReference, Atan2OnAGrid) {
  std::vector<int32_t> coords = {-32768, -32767, -32766, -2,    -1,
                                 0,      1,      2,      32766, 32767};
  // Gives 198 values besides the ten edge ones, so about 43000 points in all.
  for (int32_t v = -32768; v <= 32767; v += 331) coords.push_back(v);
  for (int32_t x : coords) {
    for (int32_t y : coords) {
      ASSERT_EQ(QXSC_Atan2(static_cast<int16_t>(x), static_cast<int16_t>(y)),
                ref::Atan2(static_cast<int16_t>(x), static_cast<int16_t>(y)))
          << x << ", " << y;
    }
  }
}

// Every octant of every magnitude pair (p, q), p <= q: each point (+-q, +-p)
// and (+-p, +-q). All pairs for small q, a stride for larger q, and the
// pairs where the normalised division's operands come out equal (q = p x 2^k)
// or the quotient lands next to a power of two or a table point, where a
// shortcut through the plain quotient would be off by one.
TEST(SameAsReference, Atan2InEveryOctantOfManyMagnitudePairs) {
  auto check = [](int32_t p, int32_t q) {
    // For p = 0 or p = q some of these points coincide, which puts the axes and the diagonals
    // under test as well.
    const int32_t pts[8][2] = {{q, p},   {p, q},   {-p, q}, {-q, p},
                               {-q, -p}, {-p, -q}, {p, -q}, {q, -p}};
    for (const auto& pt : pts) {
      const int16_t x = static_cast<int16_t>(pt[0]),
                    y = static_cast<int16_t>(pt[1]);
      ASSERT_EQ(QXSC_Atan2(x, y), ref::Atan2(x, y)) << x << ", " << y;
    }
  };
  for (int32_t q = 1; q <= 300; ++q) {
    for (int32_t p = 0; p <= q; ++p) check(p, q);
  }
  for (int32_t q = 301; q <= 32767; q += 61) {
    // The stride grows with q, so each q costs at most 64 or so values of p. The pairs next to the
    // diagonal could be skipped by it and are added below.
    for (int32_t p = 0; p <= q; p += 1 + q / 64) check(p, q);
    check(q - 1, q);
    check(q, q);
  }
  // q = p x 2^k and its neighbours, including -32768 for -32767.
  for (int k = 0; k <= 15; ++k) {
    for (int32_t p = 1; (p << k) <= 32767; p += 1 + (p >> 6)) {
      for (int32_t dq = -1; dq <= 1; ++dq) {
        const int32_t q = (p << k) + dq;
        // For k = 0 and dq = -1 q falls below p, which would break the p <= q order that the pairs
        // assume.
        if (q >= p && q <= 32767) check(p, q);
      }
    }
  }
  check(32767, 32767);
  ASSERT_EQ(QXSC_Atan2(-32768, -32768), ref::Atan2(-32768, -32768));
  ASSERT_EQ(QXSC_Atan2(-32768, 16384), ref::Atan2(-32768, 16384));
  // Ratios at and next to each tangent table point, with random divisors.
  auto rng = Rng();
  for (int t = 0; t < 45; ++t) {
    for (int i = 0; i < 2000; ++i) {
      const int32_t q = 1000 + static_cast<int32_t>(rng() % 31768);
      // The numerator whose ratio to q lies at the table point, rounded down; two steps to each
      // side then cross the segment boundary in both directions.
      const int64_t pc = (static_cast<int64_t>(QXSC_TanTable[t]) * q) >> 15;
      for (int64_t dp = -2; dp <= 2; ++dp) {
        const int64_t p = pc + dp;
        if (p >= 0 && p <= q) check(static_cast<int32_t>(p), q);
      }
    }
  }
  for (int i = 0; i < 300000; ++i) {
    const int16_t x = static_cast<int16_t>(rng()),
                  y = static_cast<int16_t>(rng() >> (rng() % 16));
    ASSERT_EQ(QXSC_Atan2(x, y), ref::Atan2(x, y)) << x << ", " << y;
  }
}

TEST(SameAsReference, WrapAngleExtremesAndSample) {
  std::vector<int32_t> as = {
      INT32_MIN, INT32_MIN + 1, INT32_MAX, INT32_MAX - 1, 0, -1};
  for (int k = 0; k <= 17; ++k) {
    const int64_t m = static_cast<int64_t>(23040) << k;
    for (int64_t d : {-1, 0, 1}) {
      // At k = 17 the positive multiple is beyond int32_t and is left out.
      if (m + d <= INT32_MAX) as.push_back(static_cast<int32_t>(m + d));
      as.push_back(static_cast<int32_t>(-m + d));
    }
  }
  auto rng = Rng();
  for (int i = 0; i < 200000; ++i)
    as.push_back(static_cast<int32_t>(rng()) >> (rng() % 32));
  for (int32_t a : as) {
    // Mode 2 stands for any value other than 1 and must behave like mode 0.
    for (int16_t mode : {0, 1, 2}) {
      ASSERT_EQ(QXSC_WrapAngle(a, mode), ref::WrapAngle(a, mode))
          << a << " mode " << mode;
    }
  }
}

// ---------------------------------------------------------------------------
// Properties against double-precision mathematics.
// ---------------------------------------------------------------------------
TEST(Accuracy, WrapAngleIsTheMathematicalModulo) {
  // clang-format off
  const int32_t as[] = {INT32_MIN, INT32_MIN + 1, INT32_MAX, -1509949440, 1509949440,
                        -46081,    -46080,        -23041,    23039,       46079,
                        46080,     123456789,     -987654321};
  // clang-format on
  for (int32_t a : as) {
    // The remainder in C++ takes the sign of the dividend, so -1 gives -1 and needs a turn added
    // to become 23039.
    int64_t m = static_cast<int64_t>(a) % 23040;
    if (m < 0) m += 23040;
    EXPECT_EQ(QXSC_WrapAngle(a, 0), m) << a;
    EXPECT_EQ(QXSC_WrapAngle(a, 1), m >= 11520 ? m - 23040 : m) << a;
  }
}

TEST(Accuracy, SinCosWithinToleranceAndNeverFullScale) {
  for (int32_t a = -32768; a <= 32767; ++a) {
    const int16_t v = static_cast<int16_t>(a);
    // Half a turn is 11520 units, hence the factor.
    const double rad = a * kPi / 11520.0;
    const int16_t s = QXSC_Sin(v), c = QXSC_Cos(v);
    ASSERT_NEAR(s, 32767.0 * std::sin(rad), kSinTolerance) << a;
    ASSERT_NEAR(c, 32767.0 * std::cos(rad), kSinTolerance) << a;
    // The tolerance alone would accept -32768 near the negative peak. This keeps the range
    // symmetric, so a result can be negated within int16_t.
    ASSERT_NE(s, -32768) << a;
    ASSERT_NE(c, -32768) << a;
  }
}

TEST(Accuracy, Atan2WithinOneUnitInEveryOctantAndOnTheAxes) {
  std::vector<int32_t> coords = {-32768, -32767, -1, 0, 1, 32767};
  for (int32_t v = -32768; v <= 32767; v += 509) coords.push_back(v);
  for (int32_t x : coords) {
    for (int32_t y : coords) {
      const int16_t h =
          QXSC_Atan2(static_cast<int16_t>(x), static_cast<int16_t>(y));
      if (x == 0 && y == 0) {
        EXPECT_EQ(h, -1);
        continue;
      }
      ASSERT_GE(h, 0);
      ASSERT_LT(h, 23040);
      // Applies the same pull-in of -32768 as the reference, so that the exact angle belongs to
      // the point actually used.
      const double xx = x == -32768 ? -32767 : x, yy = y == -32768 ? -32767 : y;
      double exact = std::atan2(yy, xx) * 11520.0 / kPi;
      if (exact < 0) exact += 23040.0;
      double diff = std::fabs(h - exact);
      // For (32767, -1) the result is 0 and the exact angle about 23039.89; the raw difference is
      // nearly a turn, the true one about 0.11.
      if (diff > 11520.0) diff = 23040.0 - diff;  // across the full turn
      ASSERT_LE(diff, kAtanTolerance) << x << ", " << y;
    }
  }
}

TEST(Accuracy, SqrtIsTheFloorRootBelow2Pow30) {
  auto rng = Rng();
  for (int i = 0; i < 200000; ++i) {
    const int32_t x =
        static_cast<int32_t>(rng() & ((1u << 30) - 1)) >> (rng() % 30);
    const int64_t s = QXSC_Sqrt(x);
    // Together the two bounds define the floor root: s squared does not exceed x, and the next
    // square does.
    ASSERT_LE(s * s, x);
    ASSERT_GT((s + 1) * (s + 1), x);
  }
}

TEST(Accuracy, InvSqrtRelativeErrorAndMantissaRange) {
  auto rng = Rng();
  std::vector<int32_t> xs = {1, 2, 3, 4, INT32_MAX};
  for (int i = 0; i < 200000; ++i) {
    const int32_t x = static_cast<int32_t>(rng() >> 1) >> (rng() % 31);
    // Zero has no finite inverse root to compare with.
    if (x > 0) xs.push_back(x);
  }
  for (int32_t x : xs) {
    int16_t e = 0;
    const int32_t r = QXSC_InvSqrt(x, &e);
    const double exact = 1073741824.0 / std::sqrt(static_cast<double>(x));
    ASSERT_LT(std::fabs(r - exact) / exact, kInvSqrtRelTolerance) << x;
    // Undoes the scaling that is already in the result and recovers a 15-bit mantissa. For x = 1
    // the exponent is 1 and 1073709056 >> 15 = 32767; for INT32_MAX it is 16 and nothing is
    // shifted.
    const int32_t mantissa = r >> (16 - e);
    ASSERT_GE(mantissa, 16384) << x;
    ASSERT_LE(mantissa, 32767) << x;
  }
}

}  // namespace
