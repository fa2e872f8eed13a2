// The item check of the shipment test and the two value conversions it
// judges: the 16-bit scale of a block axis and the adjusted self-test value.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "factory/qxmd_factory.h"

namespace {

// Runs three pure-function checks from tables of literal cases, each row becoming its own test
// named after its first field. A row carries the arguments together with the expected outcome, so
// a new case needs only a new row. The item check is the only one with state: it returns a verdict
// for one item and also updates a running result through a pointer, so its rows give that result
// before and after the call. The two conversions are judged by return value alone, mostly at
// rounding, sign and overflow edges.
struct ItemCase {
  const char* name;
  const char* number;  // null: an unnumbered item
  const char* item;
  int32_t value, lower;
  int16_t upper;
  // The running result is 1 while all is well, and only a failing item turns it to -1. A value of
  // -1 or 0 stays as it is, whatever the verdict.
  int16_t resultBefore;
  int16_t verdict, resultAfter;
};

class CheckTestItemTest : public ::testing::TestWithParam<ItemCase> {};

TEST_P(CheckTestItemTest, VerdictAndRunningResult) {
  const ItemCase& c = GetParam();
  // A local copy, because the call may write to it and the table row is const.
  int16_t result = c.resultBefore;
  EXPECT_EQ(CheckTestItem(c.number, c.item, c.value, c.lower, c.upper, &result),
            c.verdict);
  EXPECT_EQ(result, c.resultAfter);
}

// Both limits are inclusive: -3200 and -800 pass, -3201 and -799 fail. In BeyondInt16, 40000 cut
// to 16 bits would be -25536 and wrongly pass. StartPassesAnyValue has its lower limit above its
// upper, so it can pass only if the limits are skipped, which takes both a null number and a name
// beginning with START or END.
INSTANTIATE_TEST_SUITE_P(
    Items, CheckTestItemTest,
    ::testing::Values(
        ItemCase{"Inside", "1-4", "RST_INFO", 17, 0, 255, 1, 1, 1},
        ItemCase{"AtLower", "2-19", "SLF_REVSHZ", -3200, -3200, -800, 1, 1, 1},
        ItemCase{"AtUpper", "2-19", "SLF_REVSHZ", -800, -3200, -800, 1, 1, 1},
        ItemCase{"BelowLower", "2-19", "SLF_REVSHZ", -3201, -3200, -800, 1, -1,
                 -1},
        ItemCase{"AboveUpper", "2-19", "SLF_REVSHZ", -799, -3200, -800, 1, -1,
                 -1},
        // Compared as signed 32-bit values against the 16-bit upper limit.
        ItemCase{"BeyondInt16", "2-4", "SNG_HX", 40000, -32759, 32759, 1, -1,
                 -1},
        ItemCase{"PassKeepsFail", "1-3", "RST_WIA", 72, 72, 72, -1, 1, -1},
        ItemCase{"FailKeepsFail", "1-3", "RST_WIA", 73, 72, 72, -1, -1, -1},
        ItemCase{"PassKeepsStopped", "1-3", "RST_WIA", 72, 72, 72, 0, 1, 0},
        ItemCase{"FailKeepsStopped", "1-3", "RST_WIA", 0, 72, 72, 0, -1, 0},
        ItemCase{"StartPassesAnyValue", nullptr, "START", 5, 6, 4, 1, 1, 1},
        ItemCase{"StartPrefix", nullptr, "START_X", -9, 0, 0, 1, 1, 1},
        ItemCase{"EndPassesAnyValue", nullptr, "END", 99, 0, 0, 1, 1, 1},
        ItemCase{"EndPrefix", nullptr, "ENDING", 99, 0, 0, 1, 1, 1},
        ItemCase{"EndKeepsFail", nullptr, "END", 99, 0, 0, -1, 1, -1},
        ItemCase{"NumberedStartIsChecked", "1-1", "START", 5, 0, 0, 1, -1, -1},
        ItemCase{"UnnumberedOtherIsChecked", nullptr, "STAR", 5, 0, 0, 1, -1,
                 -1},
        ItemCase{"LowercaseStartIsChecked", nullptr, "start", 5, 0, 0, 1, -1,
                 -1}),
    [](const auto& info) { return std::string(info.param.name); });

struct AxisCase {
  const char* name;
  // The two bytes form a signed value, high byte first in weight. Bit 0x10 of st2 alone selects
  // the 16-bit scale.
  uint8_t low, high, st2;
  int16_t expected;
};

class AxisValueTest : public ::testing::TestWithParam<AxisCase> {};

TEST_P(AxisValueTest, SixteenBitScale) {
  const AxisCase& c = GetParam();
  EXPECT_EQ(QXMD_AxisValue16(c.low, c.high, c.st2), c.expected);
}

// Without bit 0x10 the value is multiplied by 4: 0x1FFD is 8189 and gives 32756.
// Bit14_WrapsNegative: 0x6001 is 24577, times 4 is 98308, which kept to 16 bits is -32764.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AxisValueTest,
    ::testing::Values(
        AxisCase{"Bit14_8189", 0xFD, 0x1F, 0x00, 32756},
        AxisCase{"Bit14_8190", 0xFE, 0x1F, 0x00, 32760},
        AxisCase{"Bit14_Minus8190", 0x02, 0xE0, 0x00, -32760},
        AxisCase{"Bit14_Minus1", 0xFF, 0xFF, 0x00, -4},
        // Outside the 14-bit range the product is kept to 16 bits.
        AxisCase{"Bit14_Wraps", 0x00, 0x40, 0x00, 0},
        AxisCase{"Bit14_WrapsNegative", 0x01, 0x60, 0x00, -32764},
        AxisCase{"Bit14_OtherStatusBits", 0x10, 0x00, 0x08, 64},
        AxisCase{"Bit16_Max", 0xFF, 0x7F, 0x10, 32767},
        AxisCase{"Bit16_Min", 0x00, 0x80, 0x10, -32768},
        AxisCase{"Bit16_WithOtherBits", 0x34, 0x12, 0x18, 0x1234}),
    [](const auto& info) { return std::string(info.param.name); });

struct AdjustCase {
  const char* name;
  int16_t h, asa;
  int16_t expected;
};

class AdjustSelfTestTest : public ::testing::TestWithParam<AdjustCase> {};

TEST_P(AdjustSelfTestTest, SinglePrecisionTruncated) {
  const AdjustCase& c = GetParam();
  EXPECT_EQ(QXMD_AdjustSelfTest(c.h, c.asa), c.expected);
}

// The expected values follow h * (asa + 128) / 256, so 128 leaves h unchanged and 192 scales by
// 1.25: 161 gives 201.25, cut to 201.
INSTANTIATE_TEST_SUITE_P(
    Values, AdjustSelfTestTest,
    ::testing::Values(AdjustCase{"Asa128Unchanged", -3000, 128, -3000},
                      AdjustCase{"Asa192_160", 160, 192, 200},
                      AdjustCase{"Asa192_161", 161, 192, 201},
                      AdjustCase{"Asa192_Minus161", -161, 192, -201},
                      AdjustCase{"Asa64_Minus1067", -1067, 64,
                                 -800},  // -800.25
                      AdjustCase{"Asa64_Minus1068", -1068, 64, -801},
                      // Truncation toward zero, not toward minus infinity.
                      AdjustCase{"Asa129_Minus1", -1, 129, -1},
                      AdjustCase{"Asa0_Half", 101, 0, 50},
                      AdjustCase{"Asa0_MinusHalf", -101, 0, -50},
                      // 32767 * 1.49609375 = 49022.5 (in single precision):
                      // 49022 kept to 16 bits.
                      AdjustCase{"Asa255_Wraps", 32767, 255, -16514}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
