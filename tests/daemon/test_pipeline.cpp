// The per-sample steps on hand-made raw blocks: every result code of
// GetMagneticVector, the form countdown, the estimator's rhythm, the axis
// conversion; CalcDirection's filter, messages and roll sign; the report
// as the virtual driver receives it.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "compass/qxsc.h"
#include "daemon/qxmd_pipeline.h"
#include "daemon/qxmd_prepare.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "state/qx7406prms.h"
#include "tests/fixtures/mag_stream.h"
#include "tests/fixtures/open_devices.h"

namespace {

// A 14-bit block (ST2 bit 4 clear unless st2 sets it) with raw axis counts.
// With adjustment 128 one 14-bit count decomposes into exactly 10 units.
void MakeBlock(int rx, int ry, int rz, uint8_t st2, int16_t bdata[8]) {
  // Each axis goes in as two bytes, low first, each in its own int16_t slot. Going through
  // uint16_t keeps the two's-complement pattern of negative counts: -40 becomes 0xFFD8, stored as
  // 216 and then 255.
  const int raw[3] = {rx, ry, rz};
  bdata[0] = 0x01;
  for (int i = 0; i < 3; ++i) {
    const uint16_t u = (uint16_t)raw[i];
    bdata[1 + 2 * i] = (int16_t)(u & 0xFF);
    bdata[2 + 2 * i] = (int16_t)(u >> 8);
  }
  bdata[7] = st2;
}

// An entry with 32767 on all three axes marks an empty slot in the histories. One axis at 32767 is
// still data, so all three are tested.
bool IsInvalid(const int16_t v[3]) {
  return v[0] == 32767 && v[1] == 32767 && v[2] == 32767;
}

// Counts entries from the front up to the first empty one, so it relies on the buffers being
// filled from index 0 without gaps. The size check comes first and keeps the read inside a full
// buffer.
int ValidEntries(const int16_t buf[][3], int size) {
  int n = 0;
  while (n < size && !IsInvalid(buf[n])) ++n;
  return n;
}

void Set3(int16_t dst[3], int16_t x, int16_t y, int16_t z) {
  dst[0] = x;
  dst[1] = y;
  dst[2] = z;
}

// The do-while makes the three checks one statement, usable after an if without braces. The
// argument v is evaluated three times, so it must have no side effects.
#define EXPECT_VEC3(v, x, y, z)       \
  do {                                \
    EXPECT_EQ((v)[0], x) << #v "[0]"; \
    EXPECT_EQ((v)[1], y) << #v "[1]"; \
    EXPECT_EQ((v)[2], z) << #v "[2]"; \
  } while (0)

// A record prepared for measuring on form 0, as after start-up and
// InitQX7406_Measure, with kept calibration chosen per test.
class MagStepTest : public ::testing::Test {
 protected:
  // The two forms get different offsets, levels and references, so a test can tell from the values
  // in use which form was loaded. Adjustment 128 keeps the conversion at 10 units per 14-bit
  // count, and layout 1 leaves the axes as they are.
  void SetUp() override {
    InitQX7406PRMSDefaults(&m_prms);
    for (int i = 0; i < 3; ++i) m_prms.m_asa[i] = 128;
    m_prms.m_layout = 1;
    ClearPersistedParameters(&m_prms);
    Set3(m_prms.m_hsuc_ho[0], 10, 20, -30);
    Set3(m_prms.m_hsuc_ho[1], -100, 50, 7);
    m_prms.m_hsuc_hdst[0] = 2;
    m_prms.m_hsuc_hdst[1] = 3;
    Set3(m_prms.m_hflucv_href[1], 300, -400, 500);
  }
  // Loads form 0's kept values into use, so a test must change the kept calibration before this
  // call for the change to take effect.
  void Prepare() { PrepareMeasure(&m_prms, 0); }

  // The defaults are a clean 14-bit block on form 0, with the estimator running on every call. The
  // return value is the step's result code; everything else is read from m_prms.
  int16_t Feed(int rx, int ry, int rz, uint8_t st2 = 0, int16_t form = 0,
               int16_t decimation = 1) {
    int16_t bdata[8];
    MakeBlock(rx, ry, rz, st2, bdata);
    return GetMagneticVector(bdata, &m_prms, form, decimation);
  }

  // Compares the kept offset, level, reference and base of both forms at once, so a write to the
  // wrong form is noticed too.
  bool PersistedEqual(const QX7406PRMS& other) const {
    return memcmp(m_prms.m_hsuc_ho, other.m_hsuc_ho,
                  sizeof(m_prms.m_hsuc_ho)) == 0 &&
           memcmp(m_prms.m_hsuc_hdst, other.m_hsuc_hdst,
                  sizeof(m_prms.m_hsuc_hdst)) == 0 &&
           memcmp(m_prms.m_hflucv_href, other.m_hflucv_href,
                  sizeof(m_prms.m_hflucv_href)) == 0 &&
           memcmp(m_prms.m_hsuc_hbase, other.m_hsuc_hbase,
                  sizeof(m_prms.m_hsuc_hbase)) == 0;
  }

  // A restart means level 0 both in use and inside the estimator, with its samples and its
  // candidate offsets emptied. The offset in use is not part of it; tests check that separately.
  void ExpectEstimatorRestarted() {
    EXPECT_EQ(m_prms.m_hdst, 0);
    EXPECT_EQ(m_prms.m_estimator.level, 0);
    EXPECT_EQ(m_prms.m_estimator.count, 0);
    EXPECT_EQ(ValidEntries(m_prms.m_estimator.samples, QXSC_HISTORY_LEN), 0);
    EXPECT_EQ(ValidEntries(m_prms.m_estimator.offsets, QXSC_CANDIDATE_LEN), 0);
  }

  QX7406PRMS m_prms;
  LogCapture m_log;
};

TEST_F(MagStepTest, FirstGoodBlockRunsTheEstimatorAndGivesTheVector) {
  // Layout 6 swaps and negates axes, which makes the order of the steps visible. Applying it
  // before subtracting the offset would give (-410, 280, -470) instead of the expected vector.
  m_prms.m_layout = 6;  // (x, y, z) -> (y, x, -z)
  Prepare();

  EXPECT_EQ(Feed(30, -40, 50, 0, 0, 5), QXMD_MAG_OK);

  EXPECT_VEC3(m_prms.m_hdata[0], 300, -400, 500);
  EXPECT_TRUE(IsInvalid(m_prms.m_hdata[1]));
  // have - ho = (290, -420, 530), then the layout.
  EXPECT_VEC3(m_prms.m_hvec, -420, 290, -530);
  EXPECT_EQ(m_prms.m_cntEstimate, 5);  // the estimator ran and reloaded it
  EXPECT_EQ(ValidEntries(m_prms.m_estimator.samples, QXSC_HISTORY_LEN), 1);
  EXPECT_EQ(m_prms.m_hdst, 2);  // the kept level, nothing accepted
  EXPECT_TRUE(m_log.Entries().empty());
}

// At 2.5 units per count, 400 becomes 1000 and 800 becomes 2000. Only x differs between the two
// blocks, so x alone shows the averaging: (1000 + 2000) / 2 - 10 = 1490.
TEST_F(MagStepTest, SixteenBitBlocksAreScaledAndAveraged) {
  Prepare();
  int16_t bdata[8];
  MakeBlock(400, -400, 800, QX7406_ST2_BITM, bdata);  // 2.5 units per count
  ASSERT_EQ(GetMagneticVector(bdata, &m_prms, 0, 1), QXMD_MAG_OK);
  MakeBlock(800, -400, 800, QX7406_ST2_BITM, bdata);
  ASSERT_EQ(GetMagneticVector(bdata, &m_prms, 0, 1), QXMD_MAG_OK);

  EXPECT_VEC3(m_prms.m_hdata[0], 2000, -1000, 2000);
  // Average of (1000, -1000, 2000) and (2000, -1000, 2000), minus ho.
  EXPECT_VEC3(m_prms.m_hvec, 1490, -1020, 2030);
}

struct DataErrorCase {
  const char* name;
  uint8_t st2;
};

class MagDataErrorTest : public MagStepTest,
                         public ::testing::WithParamInterface<DataErrorCase> {};

// The rejected block is far from the accepted one, 20000 units on every axis against a few
// hundred, so a leak into any field would show in the comparison of the whole record.
TEST_P(MagDataErrorTest, ChangesNothing) {
  Prepare();
  ASSERT_EQ(Feed(30, -40, 50), QXMD_MAG_OK);
  const QX7406PRMS before = m_prms;

  EXPECT_EQ(Feed(2000, 2000, 2000, GetParam().st2), QXMD_MAG_DATA_ERROR);

  EXPECT_EQ(memcmp(&m_prms, &before, sizeof(m_prms)), 0)
      << "history, base, offset, estimator and vector stay";
}

// The second case sets the overflow bit as well (0x04 | 0x08) and shows that the data error wins:
// the estimator is not restarted. The third sets the error bit in a 16-bit block.
INSTANTIATE_TEST_SUITE_P(
    Status, MagDataErrorTest,
    ::testing::Values(DataErrorCase{"DataError", 0x04},
                      DataErrorCase{"DataErrorAndOverflow", 0x0C},
                      DataErrorCase{"DataError16Bit", 0x14}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MagStepTest, OverflowRestartsTheEstimatorAtLevelZero) {
  // Kept level 3 differs from the 0 expected after the restart, so the test can tell the level in
  // use from the kept one.
  m_prms.m_hsuc_hdst[0] = 3;
  Prepare();
  ASSERT_EQ(Feed(30, -40, 50), QXMD_MAG_OK);
  ASSERT_EQ(m_prms.m_hdst, 3);
  const QX7406PRMS before = m_prms;

  // The axis counts are those of the accepted block, so the status bit alone causes the restart.
  // The block does not enter the history, and the last vector stays as it was.
  EXPECT_EQ(Feed(30, -40, 50, 0x08), QXMD_MAG_OVERFLOW);

  ExpectEstimatorRestarted();
  EXPECT_VEC3(m_prms.m_ho, 10, 20, -30);
  EXPECT_EQ(memcmp(m_prms.m_hdata, before.m_hdata, sizeof(m_prms.m_hdata)), 0);
  EXPECT_EQ(memcmp(m_prms.m_hbase, before.m_hbase, sizeof(m_prms.m_hbase)), 0);
  EXPECT_EQ(memcmp(m_prms.m_hvec, before.m_hvec, sizeof(m_prms.m_hvec)), 0);
  EXPECT_TRUE(PersistedEqual(before));  // kept level 3 stays until accepted
}

struct BaseCase {
  const char* name;
  int rawX;  // raw x of the block that leaves the window
  int16_t code;
  // Offset relative to the new base, in 32 bits. For raw 4000 it is 10 - 40000 = -39990, which
  // does not fit the 16-bit offset in use; that one is held at -32768 and the result code says so.
  int32_t ho32x;  // the carried offset, never clipped
  int16_t hox;    // the offset in use
};

class MagBaseChangeTest : public MagStepTest,
                          public ::testing::WithParamInterface<BaseCase> {};

// Moving the base must not move the calibration: base plus carried offset stays the same. On y
// that is 0 + 20 before and 300 - 280 after. The full value survives in m_ho32 even when m_ho is
// clipped.
TEST_P(MagBaseChangeTest, RecentresTheOffsetAndTheFieldCheck) {
  const BaseCase& c = GetParam();
  Prepare();
  ASSERT_EQ(Feed(30, -40, 50), QXMD_MAG_OK);
  const QX7406PRMS before = m_prms;

  EXPECT_EQ(Feed(c.rawX, 30, -40), c.code);

  // New base: the three full-scale values; offset carried by old - new.
  EXPECT_EQ(m_prms.m_hbase[0], c.rawX * 10);
  EXPECT_EQ(m_prms.m_hbase[1], 300);
  EXPECT_EQ(m_prms.m_hbase[2], -400);
  EXPECT_EQ(m_prms.m_ho32[0], c.ho32x);
  EXPECT_EQ(m_prms.m_ho32[1], 20 - 300);
  EXPECT_EQ(m_prms.m_ho32[2], -30 + 400);
  EXPECT_VEC3(m_prms.m_ho, c.hox, -280, 370);
  EXPECT_VEC3(m_prms.m_hflucv.href, 0, 0, 0);
  EXPECT_EQ(m_prms.m_hflucv.threshold, 2500);
  // The block that moved the base is now exactly at it, so it is stored as zero. Older entries
  // were relative to the old base and cannot be averaged with new ones, so they are dropped.
  EXPECT_VEC3(m_prms.m_hdata[0], 0, 0, 0);
  EXPECT_TRUE(IsInvalid(m_prms.m_hdata[1]));
  ExpectEstimatorRestarted();
  // No vector is produced on this call; the previous one stands until the next good block.
  EXPECT_EQ(memcmp(m_prms.m_hvec, before.m_hvec, sizeof(m_prms.m_hvec)), 0);
  EXPECT_TRUE(PersistedEqual(before));
}

// With the base at 0, raw 3100 on x is 31000 units, which already leaves the window but still
// gives an offset that fits 16 bits. Raw 4000 gives one that does not.
INSTANTIATE_TEST_SUITE_P(
    Window, MagBaseChangeTest,
    ::testing::Values(BaseCase{"Recentred", 3100, QXMD_MAG_BASE_CHANGED,
                               10 - 31000, 10 - 31000},
                      BaseCase{"NegativeSide", -3100, QXMD_MAG_BASE_CHANGED,
                               10 + 31000, 10 + 31000},
                      BaseCase{"Clipped", 4000, QXMD_MAG_BASE_CLIPPED,
                               10 - 40000, -32768}),
    [](const auto& info) { return std::string(info.param.name); });

// Form 0's reference starts at zero, so 1000 units pass the threshold of 2500 and 2600 do not.
// Averaged with the first block, the second would be 1800 and go unnoticed, which is why the
// newest vector is used.
TEST_F(MagStepTest, FieldJumpIsReportedOnceAndMovesTheReference) {
  Prepare();
  ASSERT_EQ(Feed(100, 0, 0), QXMD_MAG_OK);
  ASSERT_EQ(m_prms.m_hdst, 2);

  // The newest vector is 2600 from the reference (the average is not).
  EXPECT_EQ(Feed(260, 0, 0), QXMD_MAG_FIELD_CHANGED);
  EXPECT_VEC3(m_prms.m_hflucv.href, 2600, 0, 0);
  ExpectEstimatorRestarted();
  EXPECT_VEC3(m_prms.m_ho, 10, 20, -30);

  // The same block again passes, because the reference has moved to it. Without that move every
  // later sample at the new field would restart the estimator.
  EXPECT_EQ(Feed(260, 0, 0), QXMD_MAG_OK);
  EXPECT_EQ(Feed(11, 0, 0), QXMD_MAG_OK);  // 2490 from the reference
  EXPECT_EQ(Feed(11, 0, -250), QXMD_MAG_FIELD_CHANGED);  // z: 2500
  EXPECT_VEC3(m_prms.m_hflucv.href, 110, 0, -2500);
}

// On a form change the new offset is not used at once. The calls in between go on producing
// vectors with the old offset while the estimator stands still, and the eighth call after the
// change switches everything over.
TEST_F(MagStepTest, FormChangeWaitsEightCallsWithTheOldOffset) {
  Prepare();
  ASSERT_EQ(Feed(30, -40, 50), QXMD_MAG_OK);
  const QX7406PRMS before = m_prms;

  ASSERT_EQ(Feed(30, -40, 50, 0, 1), QXMD_MAG_FORM_CHANGED);
  EXPECT_EQ(m_prms.m_form, 1);
  EXPECT_EQ(m_prms.m_cntSuspend, 8);
  // Zero here makes the estimator due as soon as the countdown ends, whatever was left of its
  // decimation.
  EXPECT_EQ(m_prms.m_cntEstimate, 0);
  EXPECT_EQ(memcmp(m_prms.m_hvec, before.m_hvec, sizeof(m_prms.m_hvec)), 0);
  // Taken after the change, so the loop checks that the waiting calls leave the estimator alone,
  // not that the change itself does.
  const QXSC_EstimatorState estimator = m_prms.m_estimator;

  for (int call = 1; call <= 7; ++call) {
    SCOPED_TRACE(call);
    // x moves by one count per call, so the samples differ from each other while y stays fixed and
    // can be checked exactly after the loop.
    ASSERT_EQ(Feed(30 + call, -40, 50, 0, 1), QXMD_MAG_OK);
    EXPECT_EQ(m_prms.m_cntSuspend, 8 - call);
    EXPECT_VEC3(m_prms.m_ho, 10, 20, -30);  // form 0's offset
    EXPECT_EQ(m_prms.m_cntEstimate, 0);     // the estimator never ran
    EXPECT_EQ(memcmp(&m_prms.m_estimator, &estimator, sizeof(estimator)), 0);
  }
  EXPECT_EQ(m_prms.m_hvec[1], -400 - 20);  // y never moved: -400 minus form 0's

  // The eighth call loads form 1, clears the history, restarts the
  // estimator at the kept level 3 and runs it at once.
  ASSERT_EQ(Feed(30, -40, 50, 0, 1), QXMD_MAG_OK);
  EXPECT_EQ(m_prms.m_cntSuspend, 0);
  EXPECT_VEC3(m_prms.m_ho, -100, 50, 7);
  EXPECT_EQ(m_prms.m_ho32[0], -100);
  EXPECT_EQ(m_prms.m_hdst, 3);
  // The estimator's own level is 2 while the level in use is 3, so the two must not be compared as
  // if they were the same number.
  EXPECT_EQ(m_prms.m_estimator.level, 2);
  EXPECT_EQ(ValidEntries(m_prms.m_hdata, QXSC_HISTORY_LEN), 1);
  EXPECT_EQ(m_prms.m_cntEstimate, 1);
  // The reference now comes from form 1's kept values. The block fed here equals it exactly, so
  // the field check has nothing to report on the switching call.
  EXPECT_VEC3(m_prms.m_hflucv.href, 300, -400, 500);
  // The cleared history leaves only this block to average: 300 + 100, -400 - 50, 500 - 7. Samples
  // from the waiting calls, with x from 310 to 370, would have shifted x.
  EXPECT_VEC3(m_prms.m_hvec, 400, -450, 493);
}

// Outside the countdown, each of these three blocks would restart the estimator at level 0. During
// it, overflow and base change are still reported but the restart is withheld, and a field jump is
// not reported at all.
TEST_F(MagStepTest, CountdownHoldsBackTheRestarts) {
  Prepare();
  ASSERT_EQ(Feed(30, -40, 50), QXMD_MAG_OK);
  ASSERT_EQ(Feed(30, -40, 50, 0, 1), QXMD_MAG_FORM_CHANGED);
  const QXSC_EstimatorState estimator = m_prms.m_estimator;

  EXPECT_EQ(Feed(30, -40, 50, 0x08, 1), QXMD_MAG_OVERFLOW);
  EXPECT_EQ(Feed(1000, -40, 50, 0, 1), QXMD_MAG_OK);  // 10000: no check
  EXPECT_EQ(Feed(3100, -40, 50, 0, 1), QXMD_MAG_BASE_CHANGED);

  EXPECT_EQ(m_prms.m_hdst, 2);
  EXPECT_EQ(memcmp(&m_prms.m_estimator, &estimator, sizeof(estimator)), 0);
  // All three calls count towards the eight, including the two that returned something other than
  // OK: 8 - 3 = 5.
  EXPECT_EQ(m_prms.m_cntSuspend, 5);
}

TEST_F(MagStepTest, FormChangeComesBeforeTheStatusFlags) {
  for (uint8_t st2 : {(uint8_t)0x04, (uint8_t)0x08}) {
    SCOPED_TRACE(st2);
    // Prepared anew for each flag, because the first pass leaves the record on form 1 and the
    // second would then see no change.
    Prepare();
    // A block with a data error or an overflow still starts the countdown; the change of form does
    // not wait for a usable sample.
    EXPECT_EQ(Feed(30, -40, 50, st2, 1), QXMD_MAG_FORM_CHANGED);
    EXPECT_EQ(m_prms.m_cntSuspend, 8);
  }
}

// Only forms 0 and 1 have kept values, so 2 and -1 are the nearest values outside. The sample is
// still processed on the current form rather than refused.
TEST_F(MagStepTest, FormOutsideTheKeptFormsIsIgnored) {
  Prepare();
  for (int16_t form : {(int16_t)2, (int16_t)-1}) {
    EXPECT_EQ(Feed(30, -40, 50, 0, form), QXMD_MAG_OK);
    EXPECT_EQ(m_prms.m_form, 0);
    EXPECT_EQ(m_prms.m_cntSuspend, 0);
  }
}

TEST_F(MagStepTest, EstimatorRunsOnEveryDecimationthCall) {
  Prepare();
  std::vector<int> runs;
  // A run is recognised from outside by a growth of the estimator's sample list, which is why
  // every call must bring a vector new enough to be admitted.
  int admitted = 0;
  for (int call = 1; call <= 16; ++call) {
    // Steps of 30 units on every axis: each run admits its vector.
    ASSERT_EQ(Feed(30 + 3 * call, -40 - 3 * call, 50 + 3 * call, 0, 0, 5),
              QXMD_MAG_OK);
    const int n = ValidEntries(m_prms.m_estimator.samples, QXSC_HISTORY_LEN);
    if (n != admitted) runs.push_back(call);
    admitted = n;
  }
  // The first call runs at once since the counter starts at 0. Each run reloads it with 5, so the
  // next is five calls later.
  EXPECT_EQ(runs, (std::vector<int>{1, 6, 11, 16}));
}

// The kept calibration of the form follows the values in use only when the
// estimator accepts an offset. A base change first moves the offset, the
// base and the field-check reference in use away from the kept ones and
// drops the level to 0; estimator runs that accept nothing leave the kept
// values as they were, and the first acceptance copies all four.
TEST_F(MagStepTest, KeptValuesFollowOnlyAnAcceptedOffset) {
  // A kept reference other than zero, so that the zeros copied over it at the end can be told from
  // a value that was never written.
  Set3(m_prms.m_hflucv_href[0], 5, -6, 7);
  Prepare();
  ASSERT_EQ(Feed(30, -40, 50), QXMD_MAG_OK);
  ASSERT_EQ(Feed(3100, 30, -40), QXMD_MAG_BASE_CHANGED);
  const QX7406PRMS before = m_prms;
  // The base left by the block above, 10 units per count. The stream is generated for it, and the
  // OK asserted on every call shows that no block moves the base again.
  const int32_t base[3] = {31000, 300, -400};

  qxmd_test::MagStreamParams params;
  qxmd_test::MagStreamSetOffset(&params, 40, -60, 80);
  params.strength = 600;
  params.noise = 1;
  params.seed = 5;
  qxmd_test::MagStream stream;
  qxmd_test::MagStreamInit(&stream, params);
  int call = 0;
  for (; call < 400; ++call) {
    uint8_t block[8];
    qxmd_test::MagStreamNextRawBlock(&stream, base, m_prms.m_asa, 0, block);
    int16_t bdata[8];
    qxmd_test::MagRawBlockWiden(block, bdata);
    ASSERT_EQ(GetMagneticVector(bdata, &m_prms, 0, 1), QXMD_MAG_OK) << call;
    // The acceptance and the copy to the kept values happen in the same call, so the loop must
    // leave before the check that nothing was kept.
    if (ValidEntries(m_prms.m_estimator.offsets, QXSC_CANDIDATE_LEN) > 0) break;
    ASSERT_TRUE(PersistedEqual(before)) << "nothing accepted, call " << call;
  }
  // Without this, a stream that never leads to an acceptance would fail below with misleading
  // differences.
  ASSERT_LT(call, 400) << "the estimator accepted no offset";
  EXPECT_VEC3(m_prms.m_hsuc_ho[0], m_prms.m_ho[0], m_prms.m_ho[1],
              m_prms.m_ho[2]);
  EXPECT_EQ(m_prms.m_hsuc_hdst[0], m_prms.m_hdst);
  EXPECT_GE(m_prms.m_hdst, 1);
  EXPECT_VEC3(m_prms.m_hflucv_href[0], 0, 0, 0);  // the reference in use
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m_prms.m_hsuc_hbase[0][i], base[i]) << "axis " << i;
    // After the acceptance the 32-bit offset equals the 16-bit one; the value carried over from
    // the base change has been replaced.
    EXPECT_EQ(m_prms.m_ho32[i], m_prms.m_ho[i]) << "axis " << i;
  }
  // Form 1 is not touched.
  EXPECT_EQ(memcmp(m_prms.m_hsuc_ho[1], before.m_hsuc_ho[1], 6), 0);
  EXPECT_EQ(m_prms.m_hsuc_hdst[1], before.m_hsuc_hdst[1]);
}

TEST_F(MagStepTest, NormalisationFailureIsLoggedWithItsInputs) {
  Set3(m_prms.m_hsuc_ho[0], 10, -32768, 0);  // y: 500 + 32768 leaves 16 bits
  Prepare();
  // Marker values that show how far the subtraction came before it failed.
  Set3(m_prms.m_hvec, 1, 2, 3);

  // After this code m_hvec is a mixture, x from this block and y and z from before, so it must not
  // be read as a measurement.
  EXPECT_EQ(Feed(30, 50, -40), QXMD_MAG_NORM_FAILED);

  EXPECT_EQ(m_prms.m_hvec[0], 290);  // x was written before y failed
  EXPECT_EQ(m_prms.m_hvec[1], 2);
  EXPECT_EQ(m_prms.m_hvec[2], 3);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_DEBUG,
                        "QXSC_VNorm failed.\n"
                        "  have=   300,   500,  -400  ho=    10,-32768,     0"
                        "  hs=   833,   833,   833\n"),
            1);
}

// The call also asks for form 1, yet the record stays unchanged byte for byte. Decomposition
// therefore comes before the form check, and a block that cannot be decomposed starts no
// countdown.
TEST_F(MagStepTest, DecompositionFailureIsLoggedWithTheBlock) {
  Prepare();
  m_prms.m_hnave = 3;
  m_prms.m_asa[1] = 0;
  m_prms.m_asa[2] = 255;
  // Values beyond 16 bits, so a log line that cut the base to int16_t would show it.
  m_prms.m_hbase[0] = -70000;
  m_prms.m_hbase[2] = 123456;
  const QX7406PRMS before = m_prms;
  // Written out by hand rather than with MakeBlock, so that the six axis bytes all differ and a
  // swapped byte in the logged hex line is visible.
  const int16_t bdata[8] = {0x01, 0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0x10};

  EXPECT_EQ(GetMagneticVector(bdata, &m_prms, 1, 1), QXMD_MAG_DECOMP_FAILED);

  EXPECT_EQ(memcmp(&m_prms, &before, sizeof(m_prms)), 0);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_DEBUG,
                        "QXSC_Decomp7406 failed.\n"
                        "  ST1=0x01, ST2=0x10\n"
                        "  XYZ(HEX)=12,34,AB,CD,00,FF\n"
                        "  asa(dec)=128,0,255\n"
                        "  hbase(dec)=-70000,0,123456\n"),
            1);
}

// ---- Axis conversion ----

struct LayoutCase {
  int32_t layout;
  int16_t in[3];
  // 1 when the layout is known, 0 when it is not; in that case the vector must come back
  // unchanged.
  int16_t status;
  int16_t out[3];
};

class ConvertLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ConvertLayoutTest, MapsTheAxes) {
  const LayoutCase& c = GetParam();
  int16_t v[3] = {c.in[0], c.in[1], c.in[2]};
  EXPECT_EQ(ConvertLayout(c.layout, v), c.status);
  EXPECT_VEC3(v, c.out[0], c.out[1], c.out[2]);
}

// Layouts 1 to 8 are all proper rotations: wherever two axes are swapped with equal signs, z is
// negated too, so the handedness of the axes is kept. A changed entry must keep this. The names
// use the index because layouts repeat and a minus sign is not allowed in a test name.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ConvertLayoutTest,
    ::testing::Values(
        LayoutCase{1, {10, 20, 30}, 1, {10, 20, 30}},
        LayoutCase{2, {10, 20, 30}, 1, {20, -10, 30}},
        LayoutCase{3, {10, 20, 30}, 1, {-10, -20, 30}},
        LayoutCase{4, {10, 20, 30}, 1, {-20, 10, 30}},
        LayoutCase{5, {10, 20, 30}, 1, {-10, 20, -30}},
        LayoutCase{6, {10, 20, 30}, 1, {20, 10, -30}},
        LayoutCase{7, {10, 20, 30}, 1, {10, -20, -30}},
        LayoutCase{8, {10, 20, 30}, 1, {-20, -10, -30}},
        // 16-bit negation keeps -32768.
        LayoutCase{8, {-32768, 32767, -32768}, 1, {-32767, -32768, -32768}},
        LayoutCase{3, {-32768, -32768, 0}, 1, {-32768, -32768, 0}},
        LayoutCase{0, {10, 20, 30}, 0, {10, 20, 30}},
        LayoutCase{9, {10, 20, 30}, 0, {10, 20, 30}},
        LayoutCase{-1, {10, 20, 30}, 0, {10, 20, 30}},
        LayoutCase{INT32_MIN, {1, 2, 3}, 0, {1, 2, 3}}),
    [](const auto& info) { return "Layout" + std::to_string(info.index); });

// ---- Orientation step ----

class DirectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitQX7406PRMSDefaults(&m_prms);
    m_prms.m_layout = 1;
  }
  QX7406PRMS m_prms;
  LogCapture m_log;
};

// The heading is in 1/64 degree, so 5760 is 90 degrees. From 0 the filter halves the distance:
// 2880, 4320, 5040, 5400. With 360 left it takes a sixteenth instead, 22.5 rounded to 23, and
// slows down from there, so the heading is still 277 short after eight steps.
TEST_F(DirectionTest, YawFilterApproachesASteadyHeading) {
  Set3(m_prms.m_hvec, 0, 300, -400);  // level, x axis towards east: 5760
  Set3(m_prms.m_avec, 0, 0, -720);
  std::vector<int16_t> yaws;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(CalcDirection(&m_prms), 0);
    yaws.push_back(m_prms.m_yaw);
  }
  EXPECT_EQ(yaws, (std::vector<int16_t>{2880, 4320, 5040, 5400, 5423, 5444,
                                        5464, 5483}));
  EXPECT_EQ(m_prms.m_dirResult, 3);
  EXPECT_TRUE(m_log.Texts(QXMD_PRIO_DEBUG).empty());
}

// A heading is not negative, so this value cannot be mistaken for an expected one; it marks a case
// whose yaw is not compared.
constexpr int16_t kAnyYaw = INT16_MIN;

struct DirectionCase {
  const char* name;
  int16_t hvec[3];
  int16_t avec[3];
  // Bit 0 stands for a valid yaw and bit 1 for valid pitch and roll. Anything but 3 is logged.
  int16_t dirResult;
  int16_t yaw, pitch180, pitch90, roll180, roll90;  // after the step
  const char* message;                              // null: none
};

class DirectionCasesTest : public DirectionTest,
                           public ::testing::WithParamInterface<DirectionCase> {
};

TEST_P(DirectionCasesTest, OutputsAndMessage) {
  const DirectionCase& c = GetParam();
  memcpy(m_prms.m_hvec, c.hvec, sizeof(c.hvec));
  memcpy(m_prms.m_avec, c.avec, sizeof(c.avec));
  // Old values show which fields the solver left alone.
  m_prms.m_yaw = 1234;
  m_prms.m_pitch180 = 77;
  m_prms.m_pitch90 = 78;
  m_prms.m_roll180 = 79;
  // Negative on purpose: if the sign change of the roll were applied without a valid result, 80
  // would appear here.
  m_prms.m_roll90 = -80;

  // The return value is 0 even when the solver fails, so callers have to look at m_dirResult.
  EXPECT_EQ(CalcDirection(&m_prms), 0);

  EXPECT_EQ(m_prms.m_dirResult, c.dirResult);
  if (c.yaw != kAnyYaw) {
    EXPECT_EQ(m_prms.m_yaw, c.yaw);
  }
  EXPECT_EQ(m_prms.m_pitch180, c.pitch180);
  EXPECT_EQ(m_prms.m_pitch90, c.pitch90);
  EXPECT_EQ(m_prms.m_roll180, c.roll180);
  EXPECT_EQ(m_prms.m_roll90, c.roll90);
  const auto debug = m_log.Texts(QXMD_PRIO_DEBUG);
  if (c.message == nullptr) {
    EXPECT_TRUE(debug.empty());
  } else {
    // Compares the whole list, so a second message would fail the test as well.
    EXPECT_EQ(debug, std::vector<std::string>{c.message});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectionCasesTest,
    ::testing::Values(
        // Level device, x towards north: yaw 0 filtered from 1234 (half
        // step), pitch and roll 0.
        DirectionCase{
            "Level", {300, 0, -400}, {0, 0, -720}, 3, 617, 0, 0, 0, 0, nullptr},
        // y axis pointing down: the solver's roll -5760 is reported 5760.
        DirectionCase{"Rolled",
                      {300, 0, -400},
                      {0, 720, 0},
                      3,
                      kAnyYaw,
                      0,
                      0,
                      5760,
                      5760,
                      nullptr},
        // No magnetic vector: yaw unwritten (the filter keeps 1234), pitch
        // and roll valid, so the roll is negated.
        DirectionCase{"ZeroMagnetic",
                      {0, 0, 0},
                      {0, 720, 0},
                      2,
                      1234,
                      0,
                      0,
                      5760,
                      5760,
                      "QXSC_Direction6D failed (0x02).\n"
                      "  hvec=0,0,0  avec=0,720,0  dvec=0,0,0\n"},
        // No acceleration: pitch90 -1, the other pitch and roll fields and
        // the yaw unwritten, no negation.
        DirectionCase{"ZeroAcceleration",
                      {300, 0, -400},
                      {0, 0, 0},
                      0,
                      1234,
                      77,
                      -1,
                      79,
                      -80,
                      "QXSC_Direction6D failed (0x00).\n"
                      "  hvec=300,0,-400  avec=0,0,0  dvec=0,0,0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Report ----

class ReportTest : public qxmd_test::OpenDevicesTest {
 protected:
  void SetUp() override {
    OpenDevicesTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // rest would run with devices that did not open.
    if (HasFatalFailure()) return;
    InitQX7406PRMSDefaults(&m_prms);
    // Both ends of the 16-bit range are included, so a sign lost when the values are widened to
    // the 32-bit slots shows up.
    Set3(m_prms.m_avec, -720, 5, -32768);
    Set3(m_prms.m_hvec, -1, 32767, -833);
    m_prms.m_hdst = 3;
    // The angles lie at the edges of their ranges in 1/64 degree: 360 * 64 - 1, -180 * 64 + 1 and
    // -90 * 64.
    m_prms.m_yaw = 23039;
    m_prms.m_pitch180 = -11519;
    m_prms.m_roll90 = -5760;
  }
  QX7406PRMS m_prms;
};

TEST_F(ReportTest, DriverReceivesTheTwelveSlotsWithTheFlags) {
  for (int flags : {2, 4, 6}) {
    SCOPED_TRACE(flags);
    // Cleared for each flag value, so that the single request expected below is the one from this
    // pass.
    VD_ClearTrace();
    ReportOrientation(&m_prms, flags);
    const auto ypr = VD_Ypr();
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(ypr.empty());
    const std::vector<int32_t> got(ypr.back().m_values,
                                   ypr.back().m_values + 12);
    EXPECT_EQ(got, (std::vector<int32_t>{flags, -720, 5, -32768, 3, -1, 32767,
                                         -833, 3, 23039, -11519, -5760}));
    EXPECT_EQ(VD_TraceOf(MAG_IOC_SET_YPR).size(), 1u);
  }
}

TEST_F(ReportTest, NothingIsSentInConsoleMode) {
  // Set after the fixture has opened the devices, so the silence comes from the mode and not from
  // a missing device.
  g_consoleMode = 1;
  VD_ClearTrace();
  ReportOrientation(&m_prms, 6);
  EXPECT_TRUE(VD_Ypr().empty());
  EXPECT_TRUE(VD_Trace().empty());
  EXPECT_TRUE(m_log.Entries().empty());
}

TEST_F(ReportTest, FailedRequestIsReportedOnceAndChangesNothing) {
  // Fails the first request only. The second call then shows that one error does not stop later
  // reports.
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_SET_YPR, 1, EIO);
  const QX7406PRMS before = m_prms;
  ReportOrientation(&m_prms, 2);
  EXPECT_EQ(memcmp(&m_prms, &before, sizeof(m_prms)), 0);
  EXPECT_EQ(m_log.Texts(QXMD_PRIO_ERROR).size(), 1u);
  ReportOrientation(&m_prms, 2);  // the next one goes through
  // One entry after two calls: the failed request is not among the received reports.
  EXPECT_EQ(VD_Ypr().size(), 1u);
}

}  // namespace
