// Decomposition of raw blocks: scaling, status bits, the base window, the
// history and its power-of-two average; the vector-buffer helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "compass/qxsc_decomp.h"
#include "compass/qxsc_vecbuf.h"
#include "tests/fixtures/mag_stream.h"

namespace {

// The value has to differ from any result a test could legitimately see. The flags become 0 or 1,
// and the one test that expects have to differ from it gets 324 on the x axis.
constexpr int16_t kSentinel = -12345;  // marks outputs that must stay unwritten

// Raw block from three signed axis values and the two status bytes.
struct Block {
  int16_t b[8];
};
// Slot 0 takes st1, slots 1 to 6 take the low byte then the high byte of x, y and z, and slot 7
// takes st2. An axis value of -3 is 0xFFFD, so its two slots hold 253 and 255.
Block MakeBlock(int32_t x, int32_t y, int32_t z, int16_t st1 = 0x01,
                int16_t st2 = 0x00) {
  Block k;
  const int32_t v[3] = {x, y, z};
  k.b[0] = st1;
  for (int i = 0; i < 3; ++i) {
    // Going through an unsigned 16-bit value keeps both bytes in 0..255. Shifting a negative value
    // directly would put a sign-extended number in the high slot.
    const uint16_t u = static_cast<uint16_t>(v[i]);
    k.b[1 + 2 * i] = static_cast<int16_t>(u & 0xFF);
    k.b[2 + 2 * i] = static_cast<int16_t>(u >> 8);
  }
  k.b[7] = st2;
  return k;
}

// The decomposition's inputs and outputs as the state record holds them.
class Decomp : public ::testing::Test {
 protected:
  // Each test starts with an empty history. have is marked only here and not in Run, so over
  // several calls it keeps the last mean that was written.
  void SetUp() override {
    QXSC_ClearVectors(hdata);
    for (int i = 0; i < 3; ++i) have[i] = kSentinel;
  }

  // Marks the five scalar outputs again before each call, so a flag left over from an earlier call
  // cannot pass for one written by this call.
  int16_t Run(const Block& k, int16_t hnave = 8) {
    hn = overrun = dataError = sensorOverflow = baseChanged = kSentinel;
    return QXSC_Decomp7406(k.b, hnave, asa, hdata, hbase, &hn, have, &overrun,
                           &dataError, &sensorOverflow, &baseChanged);
  }

  // Fills the history with `count` valid vectors.
  void FillHistory(int count, int16_t base) {
    // Pushing goes to the front, so the highest index goes in first and entry i ends as (base + i,
    // -i, 3i). With count 4 and base 100, entry 0 is (100, 0, 0) and entry 3 is (103, -3, 9).
    for (int i = count - 1; i >= 0; --i) {
      const int16_t v[1][3] = {{static_cast<int16_t>(base + i),
                                static_cast<int16_t>(-i),
                                static_cast<int16_t>(3 * i)}};
      QXSC_PushVectors(v, QXSC_HISTORY_LEN, 1, hdata);
    }
  }

  // An adjustment of 128 gives a gain of 256, which the 8-bit shift cancels. A raw value then
  // scales by exactly 10, or by 2.5 when ST2 bit 0x10 selects the 10-bit shift.
  int16_t asa[3] = {128, 128, 128};
  int16_t hdata[QXSC_HISTORY_LEN][3];
  // With a zero base the stored vector equals the full-scale value.
  int32_t hbase[3] = {0, 0, 0};
  int16_t hn, have[3], overrun, dataError, sensorOverflow, baseChanged;
};

// expected is raw * 10 * (adjust + 128), shifted right by 8, or by 10 when st2 has bit 0x10. The
// shift floors: -1 with adjust 1 gives -1290, and -1290 >> 8 is -6, while +1 gives 5.
struct ScaleCase {
  const char* name;
  int32_t raw;
  int16_t adjust;
  int16_t st2;
  int16_t expected;
};

class DecompScale : public Decomp,
                    public ::testing::WithParamInterface<ScaleCase> {};

// An averaging count of 1 makes have the newest vector itself, so one expected value serves for
// both the history entry and the average.
TEST_P(DecompScale, NewVectorIsTheScaledRawValue) {
  const ScaleCase& c = GetParam();
  asa[0] = asa[1] = asa[2] = c.adjust;
  ASSERT_EQ(Run(MakeBlock(c.raw, c.raw, c.raw, 0x01, c.st2), 1), 1);
  EXPECT_EQ(baseChanged, 0);
  EXPECT_EQ(hn, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hdata[0][i], c.expected) << "axis " << i;
    EXPECT_EQ(have[i], c.expected) << "axis " << i;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DecompScale,
    ::testing::Values(ScaleCase{"bits14_adj128", 100, 128, 0x00, 1000},
                      ScaleCase{"bits16_adj128", 100, 128, 0x10, 250},
                      ScaleCase{"minus_one_adj1_floors", -1, 1, 0x00, -6},
                      ScaleCase{"one_adj1", 1, 1, 0x00, 5},
                      ScaleCase{"bits16_minus_one_floors", -1, 128, 0x10, -3},
                      ScaleCase{"adj0_halves", 1000, 0, 0x10, 1250},
                      ScaleCase{"adj255", 1000, 255, 0x10, 3740},
                      ScaleCase{"bits16_large_negative", -11999, 128, 0x10, -29998},
                      ScaleCase{"bits16_large", 11999, 128, 0x10, 29997},
                      // Other ST2 bits are not examined.
                      ScaleCase{"st2_other_bits", 100, 128, 0xE3, 1000}),
    [](const ::testing::TestParamInfo<ScaleCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST_F(Decomp, ExtremeAdjustmentWrapsWithoutUndefinedBehaviour) {
  // asa outside the fuse-ROM range: the 32-bit product wraps; only the run
  // under the sanitizers checks that this is defined.
  asa[0] = asa[1] = asa[2] = 32767;
  // A 32-bit product shifted right by 8 stays within 2^23 of zero. Its distance from this base is
  // therefore far outside the window on each axis, whatever the product wrapped to, and the
  // subtraction has to wrap too.
  hbase[0] = hbase[1] = hbase[2] = INT32_MIN;
  ASSERT_EQ(Run(MakeBlock(-32768, 32767, 12345)), 1);
  EXPECT_EQ(baseChanged, 1);
}

// Pins the inclusive side of the limit, with both signs. DecompWindow covers the other side, where
// a difference of 30000 takes a new base.
TEST_F(Decomp, ValueAtTheWindowEdgeIsStoredUnchanged) {
  // Raw 100 at 14 bits is 1000 full scale; bases put d at +-29999.
  hbase[0] = 1000 - 29999;
  hbase[1] = 1000 + 29999;
  hbase[2] = 1000 - 29999;
  ASSERT_EQ(Run(MakeBlock(100, 100, 100), 1), 1);
  EXPECT_EQ(baseChanged, 0);
  EXPECT_EQ(hdata[0][0], 29999);
  EXPECT_EQ(hdata[0][1], -29999);
  EXPECT_EQ(hdata[0][2], 29999);
  // The base must not follow the data while the vector fits, because the older history entries are
  // differences from that same base.
  EXPECT_EQ(hbase[0], 1000 - 29999);
}

class DecompWindow : public Decomp,
                     public ::testing::WithParamInterface<int> {};

// One axis out of range must reset all three, since a history entry is only meaningful against a
// single base vector.
TEST_P(DecompWindow, LeavingTheWindowOnOneAxisTakesANewBase) {
  const int axis = GetParam();
  FillHistory(10, 500);
  // Raw (100, 200, 300) is (1000, 2000, 3000); one axis ends 30000 away.
  const int32_t full[3] = {1000, 2000, 3000};
  // These bases leave a difference of 100 on each axis, so only the axis overwritten below can
  // trigger the change.
  hbase[0] = 900;
  hbase[1] = 1900;
  hbase[2] = 2900;
  // Axis 1 leaves the window at -30000 and the other two at +30000, so both limits are exercised.
  hbase[axis] = (axis == 1) ? full[axis] + 30000 : full[axis] - 30000;
  ASSERT_EQ(Run(MakeBlock(100, 200, 300)), 1);
  EXPECT_EQ(baseChanged, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hbase[i], full[i]) << "every axis takes its full-scale value";
    // The new base is the current full-scale value, so the vector pushed after the clear is zero.
    // It is the only valid entry, and the mean is zero as well although up to 8 entries were asked
    // for.
    EXPECT_EQ(hdata[0][i], 0);
    EXPECT_EQ(have[i], 0);
  }
  // Starts at 1 because entry 0 holds the new zero vector. The ten old entries must be gone, as
  // they were relative to the old base.
  for (int j = 1; j < QXSC_HISTORY_LEN; ++j) {
    ASSERT_EQ(hdata[j][0], QXSC_INVALID) << "entry " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Axes, DecompWindow, ::testing::Values(0, 1, 2));

struct StatusCase {
  const char* name;
  int16_t st1, st2;
  int16_t overrun, dataError, sensorOverflow;
  bool processed;
};

class DecompStatus : public Decomp,
                     public ::testing::WithParamInterface<StatusCase> {};

// A block with a data error or sensor overflow still returns 1 with its flags set, but leaves
// history, base and average alone. An overrun alone does not stop processing.
TEST_P(DecompStatus, FlagsAndWhetherTheBlockIsUsed) {
  const StatusCase& c = GetParam();
  FillHistory(4, 100);
  // A small nonzero base shows that the stored value is the difference, 1000 - 7 = 993, and not
  // the full-scale value.
  hbase[0] = 7;
  int16_t before[QXSC_HISTORY_LEN][3];
  std::memcpy(before, hdata, sizeof before);
  ASSERT_EQ(Run(MakeBlock(100, 100, 100, c.st1, c.st2)), 1);
  EXPECT_EQ(overrun, c.overrun);
  EXPECT_EQ(dataError, c.dataError);
  EXPECT_EQ(sensorOverflow, c.sensorOverflow);
  EXPECT_EQ(baseChanged, 0);
  EXPECT_EQ(hn, 1);
  if (c.processed) {
    EXPECT_EQ(hdata[0][0], 1000 - 7);
    // Five entries are valid here, so four are averaged: (993 + 100 + 101 + 102) / 4 = 324.
    EXPECT_NE(have[0], kSentinel);
  } else {
    EXPECT_EQ(std::memcmp(before, hdata, sizeof before), 0)
        << "history untouched";
    EXPECT_EQ(hbase[0], 7);
    EXPECT_EQ(have[0], kSentinel) << "have not written";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DecompStatus,
    ::testing::Values(StatusCase{"normal", 0x01, 0x00, 0, 0, 0, true},
                      StatusCase{"overrun_is_processed", 0x03, 0x00, 1, 0, 0, true},
                      StatusCase{"data_error", 0x01, 0x04, 0, 1, 0, false},
                      StatusCase{"sensor_overflow", 0x01, 0x08, 0, 0, 1, false},
                      StatusCase{"both", 0x01, 0x0C, 0, 1, 1, false},
                      StatusCase{"overflow_with_overrun", 0x02, 0x18, 1, 0, 1, false}),
    [](const ::testing::TestParamInfo<StatusCase>& i) { return std::string(i.param.name); });
// clang-format on

class DecompBadCount : public Decomp,
                       public ::testing::WithParamInterface<int16_t> {};

// The block carries the sensor overflow bit, so a sentinel left in sensorOverflow shows that the
// count is checked before any status bit is reported.
TEST_P(DecompBadCount, RejectedWithNothingWritten) {
  FillHistory(3, 10);
  int16_t before[QXSC_HISTORY_LEN][3];
  std::memcpy(before, hdata, sizeof before);
  EXPECT_EQ(Run(MakeBlock(100, 100, 100, 0x01, 0x08), GetParam()), 0);
  EXPECT_EQ(std::memcmp(before, hdata, sizeof before), 0);
  EXPECT_EQ(hbase[0], 0);
  for (int16_t out :
       {hn, overrun, dataError, sensorOverflow, baseChanged, have[0]}) {
    EXPECT_EQ(out, kSentinel);
  }
}

// 64 is a power of two but above the largest allowed count of 32. -32768 has a single bit set in
// 16 bits, so a bare one-bit test would let it through.
INSTANTIATE_TEST_SUITE_P(Counts, DecompBadCount,
                         ::testing::Values<int16_t>(0, -1, 3, 6, 31, 33, 64,
                                                    -32768));

struct AverageCase {
  const char* name;
  int validBefore;  // valid entries before the new block is pushed
  int16_t hnave;
  int expectedCount;  // newest entries averaged
};

class DecompAverage : public Decomp,
                      public ::testing::WithParamInterface<AverageCase> {};

// The count starts at 1 and doubles while the last entry of the doubled group is valid and hnave
// is not exceeded. Five valid entries give 4, because going to 8 needs entry 7; thirty-one give
// 16, because going to 32 needs entry 31.
TEST_P(DecompAverage, MeanOfTheLargestValidPowerOfTwo) {
  const AverageCase& c = GetParam();
  // Spread values, some negative, so that the floor of the mean matters.
  for (int i = c.validBefore - 1; i >= 0; --i) {
    const int16_t v[1][3] = {{static_cast<int16_t>(37 * i - 200),
                              static_cast<int16_t>(-11 * i - 1),
                              static_cast<int16_t>(i * i)}};
    QXSC_PushVectors(v, QXSC_HISTORY_LEN, 1, hdata);
  }
  ASSERT_EQ(Run(MakeBlock(-3, 4, 0), c.hnave), 1);
  for (int axis = 0; axis < 3; ++axis) {
    int32_t sum = 0;
    // Sums the history as it stands after the call, so the block just pushed, (-30, 40, 0), is
    // included.
    for (int k = 0; k < c.expectedCount; ++k) sum += hdata[k][axis];
    // Integer division truncates toward zero, so negative sums are rounded away from zero by hand
    // to get the floor. For a sum of -5 over 4 entries, -((5 + 3) / 4) is -2, where plain division
    // would give -1.
    const int32_t floorMean =
        sum >= 0 ? sum / c.expectedCount
                 : -((-sum + c.expectedCount - 1) / c.expectedCount);
    EXPECT_EQ(have[axis], floorMean) << "axis " << axis;
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, DecompAverage,
    ::testing::Values(AverageCase{"full_history_8", 31, 8, 8},
                      AverageCase{"exactly_8_valid", 7, 8, 8},
                      AverageCase{"five_valid_gives_4", 4, 8, 4},
                      AverageCase{"three_valid_gives_2", 2, 8, 2},
                      AverageCase{"after_clear_alone", 0, 8, 1},
                      AverageCase{"hnave_1", 20, 1, 1}, AverageCase{"hnave_2", 20, 2, 2},
                      AverageCase{"hnave_32_full", 31, 32, 32},
                      AverageCase{"hnave_32_thirty_one", 30, 32, 16},
                      AverageCase{"hnave_16_fifteen", 14, 16, 8}),
    [](const ::testing::TestParamInfo<AverageCase>& i) { return std::string(i.param.name); });
// clang-format on

TEST_F(Decomp, RepeatedBlocksBuildTheHistoryNewestFirst) {
  // More blocks than the history holds, so the first eight drop out and entry 31 ends with raw
  // value 9, stored as 90.
  for (int i = 1; i <= 40; ++i) ASSERT_EQ(Run(MakeBlock(i, 0, 0)), 1);
  for (int k = 0; k < QXSC_HISTORY_LEN; ++k) {
    ASSERT_EQ(hdata[k][0], 10 * (40 - k)) << "entry " << k;
  }
  EXPECT_EQ(have[0], (400 + 390 + 380 + 370 + 360 + 350 + 340 + 330) / 8);
}

// ---------------------------------------------------------------------------
// Vector buffers.
// ---------------------------------------------------------------------------
TEST(VectorBuffers, ClearMarksEveryEntryInvalid) {
  int16_t buf[QXSC_HISTORY_LEN][3];
  // Starts from zeros, which differ from the marker, so an entry or component the clear skipped
  // would show.
  std::memset(buf, 0, sizeof buf);
  QXSC_ClearVectors(buf);
  for (const auto& e : buf) {
    ASSERT_EQ(e[0], QXSC_INVALID);
    ASSERT_EQ(e[1], QXSC_INVALID);
    ASSERT_EQ(e[2], QXSC_INVALID);
  }
}

// size is the working length inside a longer buffer. Entries pushed past it are dropped and those
// beyond it stay put: size 3 with one new vector turns 0, 1, 2, 3 into 90, 0, 1, 3.
struct PushCase {
  const char* name;
  int16_t size, n;
  int expectedFirst[6];  // x components of entries 0..5 afterwards
};

class VectorPush : public ::testing::TestWithParam<PushCase> {};

// A count of zero, a negative count or one above size must change nothing; a count equal to size
// replaces the whole working length.
TEST_P(VectorPush, InsertsAtTheFrontOfTheWorkingLength) {
  const PushCase& c = GetParam();
  int16_t buf[QXSC_CANDIDATE_LEN][3];
  for (int i = 0; i < QXSC_CANDIDATE_LEN; ++i) {
    buf[i][0] = static_cast<int16_t>(i);
    buf[i][1] = static_cast<int16_t>(-i);
    buf[i][2] = static_cast<int16_t>(100 + i);
  }
  const int16_t src[3][3] = {{90, -90, 190}, {91, -91, 191}, {92, -92, 192}};
  QXSC_PushVectors(src, c.size, c.n, buf);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(buf[i][0], c.expectedFirst[i]) << "entry " << i;
    // Every vector here is (v, -v, 100 + v), so whole entries moved together.
    EXPECT_EQ(buf[i][1], -c.expectedFirst[i]) << "entry " << i;
    EXPECT_EQ(buf[i][2], 100 + c.expectedFirst[i]) << "entry " << i;
  }
  // The first six entries are covered by expectedFirst. With size 16 the entries up to 15 have
  // shifted, so the unchanged part starts at 16 there and at 6 in the shorter cases.
  const int untouchedFrom = c.size > 6 ? c.size : 6;
  for (int i = untouchedFrom; i < QXSC_CANDIDATE_LEN; ++i) {
    EXPECT_EQ(buf[i][0], i) << "entry " << i << " beyond size";
    EXPECT_EQ(buf[i][2], 100 + i);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorPush,
    ::testing::Values(PushCase{"size3_one", 3, 1, {90, 0, 1, 3, 4, 5}},
                      PushCase{"size16_one", 16, 1, {90, 0, 1, 2, 3, 4}},
                      PushCase{"size5_three", 5, 3, {90, 91, 92, 0, 1, 5}},
                      PushCase{"n_equals_size", 2, 2, {90, 91, 2, 3, 4, 5}},
                      PushCase{"n_zero", 8, 0, {0, 1, 2, 3, 4, 5}},
                      PushCase{"n_negative", 8, -1, {0, 1, 2, 3, 4, 5}},
                      PushCase{"n_above_size", 2, 3, {0, 1, 2, 3, 4, 5}}),
    [](const ::testing::TestParamInfo<PushCase>& i) { return std::string(i.param.name); });
// clang-format on

// ---------------------------------------------------------------------------
// The decomposition against its literal step-by-step form over long random
// runs: every output, the history and the base after each call. The runs mix
// status bits, both output widths, every adjustment, bases near and far,
// every allowed and some refused averaging counts, and histories whose
// invalid entries do not form a tail (the literal average decides on the
// entries it looks at, whatever the others hold).
// ---------------------------------------------------------------------------
namespace ref {

// All three components must hold the marker. A stored difference stays within +-29999, so a vector
// pushed by the decomposition cannot be mistaken for an invalid one.
bool Invalid(const int16_t v[3]) {
  return v[0] == 32767 && v[1] == 32767 && v[2] == 32767;
}

int16_t Decomp7406(const int16_t bdata[8], int16_t hnave, const int16_t asa[3],
                   int16_t hdata[][3], int32_t hbase[3], int16_t* hn,
                   int16_t have[3], int16_t* overrun, int16_t* dataError,
                   int16_t* sensorOverflow, int16_t* baseChanged) {
  // Comes before any write, so a refused count leaves each output as the caller had it.
  if (hnave != 1 && hnave != 2 && hnave != 4 && hnave != 8 && hnave != 16 &&
      hnave != 32) {
    return 0;
  }
  *hn = 1;
  *overrun = *dataError = *sensorOverflow = *baseChanged = 0;
  if (bdata[0] & 0x02) *overrun = 1;
  if (bdata[7] & 0x04) *dataError = 1;
  if (bdata[7] & 0x08) *sensorOverflow = 1;
  // Returns before base, history and have are touched; the caller keeps the previous average while
  // hn and the flags are fresh.
  if (*dataError == 1 || *sensorOverflow == 1) return 1;
  int32_t f[3], d[3];
  for (int i = 0; i < 3; ++i) {
    // Joins the two bytes and cuts to 16 bits to recover the sign: 253 + 256 * 255 = 65533 becomes
    // -3.
    const int16_t v =
        static_cast<int16_t>(bdata[1 + 2 * i] + 256 * bdata[2 + 2 * i]);
    const int16_t gain = static_cast<int16_t>(asa[i] + 128);
    // Multiplies as unsigned because the product can pass 32 bits for extreme adjustments, and
    // signed overflow would be undefined. The difference from the base below is taken the same
    // way.
    f[i] = static_cast<int32_t>(static_cast<uint32_t>(gain) *
                                static_cast<uint32_t>(v * 10));
    f[i] = (bdata[7] & 0x10) ? f[i] >> 10 : f[i] >> 8;
    d[i] = static_cast<int32_t>(static_cast<uint32_t>(f[i]) -
                                static_cast<uint32_t>(hbase[i]));
    // No early exit: the full-scale values of all three axes are needed if the base changes.
    if (d[i] < -29999 || d[i] > 29999) *baseChanged = 1;
  }
  int16_t vec[1][3];
  if (*baseChanged == 1) {
    // The clear has to precede the push below, otherwise it would wipe the new zero vector too.
    QXSC_ClearVectors(hdata);
    for (int i = 0; i < 3; ++i) {
      hbase[i] = f[i];
      vec[0][i] = 0;
    }
  } else {
    for (int i = 0; i < 3; ++i) vec[0][i] = static_cast<int16_t>(d[i]);
  }
  // Moves from the tail down so that no entry is overwritten before it has been copied; the oldest
  // one is lost.
  for (int i = QXSC_HISTORY_LEN - 1; i >= 1; --i) {
    for (int c = 0; c < 3; ++c) hdata[i][c] = hdata[i - 1][c];
  }
  for (int c = 0; c < 3; ++c) hdata[0][c] = vec[0][c];
  int32_t sum[3] = {0, 0, 0};
  int32_t p = 1;
  // At k = 1, 2, 4 and so on, the next k entries are added only if the last of them, entry 2k - 1,
  // is valid. With hnave 8 and five valid entries, entries 1 and 3 pass, entry 7 fails and p stays
  // 4. Other entries are not examined, so an invalid one among them is summed as it is. As hnave
  // is a power of two, 2k - 1 stays below it.
  for (int32_t k = 0; k < hnave; ++k) {
    if (k == p) {
      p = 2 * k;
      if (Invalid(hdata[2 * k - 1])) {
        p = k;
        break;
      }
    }
    for (int c = 0; c < 3; ++c) sum[c] += hdata[k][c];
  }
  // p is the number of entries summed. Halving with an arithmetic shift floors at each step, which
  // equals the floor of the whole division, also for negative sums.
  while (p > 1) {
    for (int c = 0; c < 3; ++c) sum[c] >>= 1;
    p /= 2;
  }
  for (int c = 0; c < 3; ++c) have[c] = static_cast<int16_t>(sum[c]);
  return 1;
}

}  // namespace ref

struct DecompState {
  int16_t hdata[QXSC_HISTORY_LEN][3];
  int32_t hbase[3];
  int16_t hn, have[3], overrun, dataError, sensorOverflow, baseChanged;
  // Compares raw bytes, so outputs a call leaves alone match only if both records started out
  // identical. The tests ensure this by filling one record and copying it.
  bool operator==(const DecompState& o) const {
    return std::memcmp(this, &o, sizeof o) == 0;
  }
};

TEST(DecompReference, SameAsStepByStepFormOverRandomRuns) {
  std::mt19937 rng(7406);
  // The count 8 is listed three times to weight it, and four of the twelve counts must be refused.
  const int16_t counts[] = {1, 2, 4, 8, 8, 8, 16, 32, 0, 3, 64, -8};
  for (int run = 0; run < 200; ++run) {
    DecompState a;
    std::memset(&a, 0x5A, sizeof a);
    QXSC_ClearVectors(a.hdata);
    for (int32_t& b : a.hbase) {
      // Three bases in four lie within +-30000, where differences often fit the window; the rest
      // are any 32-bit value, which forces a base change or a wrapping difference.
      b = rng() % 4 ? static_cast<int32_t>(rng() % 60001) - 30000
                    : static_cast<int32_t>(rng());
    }
    DecompState r = a;
    const int16_t asa[3] = {static_cast<int16_t>(rng() % 256),
                            static_cast<int16_t>(rng() % 256),
                            static_cast<int16_t>(rng() % 256)};
    const int16_t hnave = counts[run % 12];
    const int32_t centre = static_cast<int32_t>(rng() % 65536) - 32768;
    // Ranges from 1 to 32768, so some runs hover around one value and build a long history while
    // others jump and keep resetting the base.
    const int32_t spread = 1 << (rng() % 16);
    for (int step = 0; step < 300; ++step) {
      int16_t b[8];
      for (int i = 0; i < 3; ++i) {
        const int32_t v =
            centre + static_cast<int32_t>(rng() % (2 * spread + 1)) - spread;
        // centre plus spread can leave the 16-bit range; the cast wraps it back to a valid raw
        // value.
        const uint16_t u = static_cast<uint16_t>(v);
        b[1 + 2 * i] = static_cast<int16_t>(u & 0xFF);
        b[2 + 2 * i] = static_cast<int16_t>(u >> 8);
      }
      const uint32_t st = rng();
      b[0] = static_cast<int16_t>(st & 0x03);
      // About one step in sixteen gets random error, overflow and width bits. Otherwise the width
      // is fixed for the run, 16 bits on odd runs, so that the history is not reset by scale jumps
      // at each step.
      b[7] = static_cast<int16_t>((st >> 8) % 16 == 0 ? (st >> 12) & 0x1C
                                                      : (run & 1) << 4);
      // The hole goes into both records at the same place, so they stay comparable.
      if (step % 50 == 49) {  // a hole in the history, anywhere
        const int at = static_cast<int>(rng() % QXSC_HISTORY_LEN);
        for (int c = 0; c < 3; ++c)
          a.hdata[at][c] = r.hdata[at][c] = QXSC_INVALID;
      }
      const int16_t ga = QXSC_Decomp7406(b, hnave, asa, a.hdata, a.hbase, &a.hn,
                                         a.have, &a.overrun, &a.dataError,
                                         &a.sensorOverflow, &a.baseChanged);
      const int16_t gr = ref::Decomp7406(b, hnave, asa, r.hdata, r.hbase, &r.hn,
                                         r.have, &r.overrun, &r.dataError,
                                         &r.sensorOverflow, &r.baseChanged);
      ASSERT_EQ(ga, gr) << "run " << run << " step " << step;
      // Both states carry over to the next step, so comparing after each call pinpoints the first
      // step that differs.
      ASSERT_TRUE(a == r) << "run " << run << " step " << step;
    }
  }
}

// The average over whole groups of eight entries (summed eight at a time on
// SSE2 and NEON targets) against the literal form on half a million random
// histories (sixteen million entries) of any int16 values, extremes
// included, with an invalid entry anywhere or none, so that every count of
// averaged entries occurs.
TEST(DecompReference, AverageSameAsStepByStepOverRandomHistories) {
  qxmd_test::SplitMix64 rng(32);
  const int16_t counts[] = {8, 16, 32};
  const int16_t extremes[] = {-32768, 32767, -32767, 29999, -29999, 0};
  // A zero block against a zero base pushes a zero vector without a base change. The random
  // entries thus survive, each moved back by one, and reach the average.
  const int16_t zero[8] = {0x01, 0, 0, 0, 0, 0, 0, 0};
  const int16_t asa[3] = {128, 128, 128};
  for (int run = 0; run < (1 << 19); ++run) {
    DecompState a;
    std::memset(&a, 0, sizeof a);
    const bool extreme = run % 8 == 0;
    for (auto& entry : a.hdata) {
      const uint64_t bits = rng.Next();
      for (int c = 0; c < 3; ++c) {
        const uint16_t u = static_cast<uint16_t>(bits >> (16 * c));
        entry[c] = extreme ? extremes[u % 6] : static_cast<int16_t>(u);
      }
    }
    // Values of QXSC_HISTORY_LEN and above mean no hole. The push moves a hole from entry h to h +
    // 1, so a hole at 6 lands on entry 7 and limits the average to 4 entries.
    const uint64_t hole = rng.Next() % (QXSC_HISTORY_LEN + 8);
    if (hole < QXSC_HISTORY_LEN) {
      for (int16_t& c : a.hdata[hole]) c = QXSC_INVALID;
    }
    DecompState r = a;
    const int16_t hnave = counts[run % 3];
    QXSC_Decomp7406(zero, hnave, asa, a.hdata, a.hbase, &a.hn, a.have,
                    &a.overrun, &a.dataError, &a.sensorOverflow,
                    &a.baseChanged);
    ref::Decomp7406(zero, hnave, asa, r.hdata, r.hbase, &r.hn, r.have,
                    &r.overrun, &r.dataError, &r.sensorOverflow,
                    &r.baseChanged);
    ASSERT_TRUE(a == r) << "run " << run;
  }
}

}  // namespace
