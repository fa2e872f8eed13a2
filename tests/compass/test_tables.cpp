// Recomputes every entry of the library's constant tables from its rule in
// double precision. A wrong, shifted or mistyped entry fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "compass/internal/qxsc_prim.h"
#include "compass/qxsc_math.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

// Round half up, the rounding the tables use.
int Nearest(double v) { return static_cast<int>(std::floor(v + 0.5)); }

struct TableCase {
  const char* name;
  const int16_t* table;
  int size;
  int (*rule)(int k);
};

int InvSqrtRule(int k) {
  if (k == 0) return 32767;  // 32768 does not fit
  return Nearest(32768.0 / std::sqrt(1.0 + k / 16.0));
}

int SinRule(int k) {
  if (k == 0) return 0;
  return Nearest(32767.0 * std::sin(Radians(k - 0.5)));
}

int TanRule(int k) {
  return static_cast<int>(std::floor(32767.0 * std::tan(Radians(k + 0.5))));
}

class TableRule : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableRule, EveryEntryFollowsItsRule) {
  const TableCase& c = GetParam();
  for (int k = 0; k < c.size; ++k) {
    EXPECT_EQ(c.table[k], c.rule(k)) << c.name << " entry " << k;
  }
}

TEST_P(TableRule, EntriesAreStrictlyMonotonic) {
  // The interpolations and the arctangent's search rely on it.
  const TableCase& c = GetParam();
  const bool rising = c.table[c.size - 1] > c.table[0];
  for (int k = 1; k < c.size; ++k) {
    if (rising) {
      EXPECT_GT(c.table[k], c.table[k - 1]) << c.name << " entry " << k;
    } else {
      EXPECT_LT(c.table[k], c.table[k - 1]) << c.name << " entry " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, TableRule,
    ::testing::Values(TableCase{"InvSqrt", QXSC_InvSqrtTable, 49, InvSqrtRule},
                      TableCase{"Sin", QXSC_SinTable, 91, SinRule},
                      TableCase{"Tan", QXSC_TanTable, 45, TanRule}),
    [](const ::testing::TestParamInfo<TableCase>& info) {
      return std::string(info.param.name);
    });

// Telling rows, kept as exact values independent of the generator.
struct Row {
  const int16_t* table;
  int k;
  int16_t value;
};

TEST(TableRows, TellingRows) {
  const Row rows[] = {
      {QXSC_InvSqrtTable, 0, 32767},  {QXSC_InvSqrtTable, 1, 31790},
      {QXSC_InvSqrtTable, 2, 30894},  {QXSC_InvSqrtTable, 16, 23170},
      {QXSC_InvSqrtTable, 32, 18919}, {QXSC_InvSqrtTable, 47, 16514},
      {QXSC_InvSqrtTable, 48, 16384}, {QXSC_SinTable, 1, 286},
      {QXSC_SinTable, 2, 858},        {QXSC_SinTable, 30, 16135},
      {QXSC_SinTable, 45, 22967},     {QXSC_SinTable, 60, 28233},
      {QXSC_SinTable, 89, 32756},     {QXSC_SinTable, 90, 32766},
      {QXSC_TanTable, 0, 285},        {QXSC_TanTable, 1, 858},
      {QXSC_TanTable, 2, 1430},       {QXSC_TanTable, 22, 13572},
      {QXSC_TanTable, 43, 31094},     {QXSC_TanTable, 44, 32200},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.table[r.k], r.value) << "entry " << r.k;
  }
}

// The speed tables of the primitives' inline bodies, each from its rule in
// integer arithmetic (the exact values the rules define).
TEST(PrimitiveTables, ReciprocalEstimatesAreNearestTo2Pow24OverTheirPoint) {
  for (int j = 0; j <= 256; ++j) {
    const uint32_t d = 256 + j;
    EXPECT_EQ(qxsc_prim::kRecipTable[j], ((1u << 25) / d + 1) / 2)
        << "entry " << j;
  }
}

TEST(PrimitiveTables, RootEstimatesAreNearestTo8192TimesTheRoot) {
  for (int j = 0; j <= 192; ++j) {
    // Nearest integer to sqrt(2^26 (64 + j)): the n with
    // (n - 1/2)^2 <= v < (n + 1/2)^2, i.e. 4n^2 - 4n + 1 <= 4v < 4n^2 + 4n + 1.
    const int64_t v4 = 4 * (int64_t{64 + j} << 26);
    const int64_t n = qxsc_prim::kSqrtTable[j];
    EXPECT_LE(4 * n * n - 4 * n + 1, v4) << "entry " << j;
    EXPECT_GT(4 * n * n + 4 * n + 1, v4) << "entry " << j;
  }
}

TEST(PrimitiveTables, ArctangentSegmentsFollowTheTangentTable) {
  const int16_t* t = QXSC_TanTable;
  EXPECT_EQ(qxsc_prim::kAtanStart[0], 0);
  for (int j = 1; j <= 45; ++j)
    EXPECT_EQ(qxsc_prim::kAtanStart[j], t[j - 1]) << "start " << j;
  EXPECT_EQ(qxsc_prim::kAtanStart[46], 32768);
  for (int j = 0; j <= 45; ++j) {
    EXPECT_EQ(qxsc_prim::AtanBase(j), j == 0 ? 0 : 64 * j - 32) << "base " << j;
    const uint64_t w = j == 0 ? 2 * 285 : j == 45 ? 2 * 567 : t[j] - t[j - 1];
    EXPECT_EQ(qxsc_prim::kAtanStep[j], ((uint64_t{1} << 31) + w - 1) / w)
        << "step " << j;
  }
  for (int m = 0; m < 64; ++m) {
    int count = 0;
    for (int k = 0; k < 45; ++k) count += t[k] <= 512 * m;
    EXPECT_EQ(qxsc_prim::kTanIndex[m], count) << "band " << m;
  }
}

}  // namespace
