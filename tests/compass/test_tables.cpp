// Recomputes every entry of the library's constant tables from its rule in
// double precision. A wrong, shifted or mistyped entry fails here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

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

}  // namespace
