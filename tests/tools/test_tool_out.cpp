// The tools' row output: integers and two-decimal values byte for byte as
// printf gives them, blocks handed to the stream in order, and a failed
// write reported.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "tests/fixtures/text_file.h"
#include "tools/common/tool_out.h"

namespace {

using qxmd_test::ReadStream;

std::string Printf(const char* format, double v) {
  char text[512];
  snprintf(text, sizeof(text), format, v);
  return text;
}

// What a ToolOut on a temporary file gives for `put`.
template <typename Put>
std::string Written(Put put) {
  FILE* f = tmpfile();
  {
    ToolOut out(f);
    put(&out);
    EXPECT_TRUE(out.Flush());
  }
  std::string text = ReadStream(f);
  fclose(f);
  return text;
}

TEST(ToolOutTest, IntegersAsPrintfGivesThem) {
  const int64_t edges[] = {0,         9,         10,         -1,
                           -10,       99,        100,        -100,
                           32767,     -32768,    2147483647, -2147483648LL,
                           INT64_MAX, INT64_MIN, 1000000000, -999999999};
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    const int64_t v = i < 16 ? edges[i]
                             : (int64_t)(random() >> (random() % 64)) *
                                   (random() % 2 ? 1 : -1);
    char text[32];
    snprintf(text, sizeof(text), "%lld", (long long)v);
    char mine[ToolOut::kIntBytes];
    ASSERT_EQ(std::string(mine, ToolOut::FormatInt(v, mine)), text) << v;
  }
}

// Rounding from the exact value: the ties (odd multiples of 1/8 are exact
// halves of a hundredth) go to the even digit, and a value just below or
// above a half goes its way however close it is.
TEST(ToolOutTest, TwoDecimalsAsPrintfGivesThem) {
  std::vector<double> values = {
      0.0,    0.125, 0.375,  0.625,   0.875, 1.125,    2.675,     0.005, 0.015,
      0.995,  9.995, 99.995, 179.995, 180.0, 1e-300,   5e-324,    1e13,  3.5e13,
      3.6e13, 1e300, -0.0,   -0.001,  -1.5,  INFINITY, -INFINITY, NAN};
  for (int k = 0; k < 20000; ++k) {
    const double half = (k + 0.5) / 100.0;
    values.push_back(half);
    values.push_back(nextafter(half, 0.0));
    values.push_back(nextafter(half, 1e9));
    values.push_back(k / 8.0);
  }
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> degrees(0.0, 180.0);
  for (int i = 0; i < 200000; ++i) values.push_back(degrees(random));
  std::string expected;
  for (double v : values) expected += Printf("%.2f", v) + ",";
  EXPECT_EQ(Written([&](ToolOut* out) {
              for (double v : values) {
                out->Fixed2(v);
                out->Char(',');
              }
            }),
            expected);
}

// Text longer than the buffer and many short pieces come out whole and in
// order.
TEST(ToolOutTest, BlocksKeepTheirOrder) {
  std::string longText(100000, 'x');
  for (size_t i = 0; i < longText.size(); i += 7) longText[i] = 'y';
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "r" + std::to_string(i) + ";";
  expected += longText + "end";
  EXPECT_EQ(Written([&](ToolOut* out) {
              for (int i = 0; i < 5000; ++i) {
                out->Char('r');
                out->Int(i);
                out->Char(';');
              }
              out->Text(longText.c_str());
              out->Text("end");
            }),
            expected);
}

TEST(ToolOutTest, AFailedWriteIsReportedAtFlush) {
  FILE* full = fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  setvbuf(full, nullptr, _IONBF, 0);
  ToolOut out(full);
  out.Text("row");
  EXPECT_FALSE(out.Failed()) << "nothing written before a flush";
  EXPECT_FALSE(out.Flush());
  EXPECT_TRUE(out.Failed());
  EXPECT_FALSE(out.Flush()) << "a failure stays reported";
  fclose(full);
}

}  // namespace
