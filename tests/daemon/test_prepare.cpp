// The state record's preparation against the virtual driver: defaults and
// layout matrices, the fuse-ROM read with a fault at each of its steps, the
// start of a measurement run.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "daemon/qxmd_form.h"
#include "daemon/qxmd_prepare.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/vdriver/vdriver.h"
#include "state/qx7406prms.h"
#include "tests/fixtures/open_devices.h"
#include "tests/fixtures/persisted_record.h"

namespace {

using qxmd_test::ExpectFormLoaded;
using qxmd_test::PersistedRecord;

// A fresh virtual world with both nodes open, and a log capture.
using PrmsTest = qxmd_test::OpenDevicesTest;

// A record whose every byte is a pattern, so that untouched fields show.
QX7406PRMS Patterned(uint8_t byte) {
  QX7406PRMS p;
  memset(&p, byte, sizeof(p));
  return p;
}

// The nine elements are a 3x3 matrix laid out in one run, so the diagonal sits at indices 0, 4 and
// 8, the ones divisible by 4.
void ExpectIdentity(const int16_t m[9]) {
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(m[i], (i % 4 == 0) ? 1 : 0) << "element " << i;
  }
}

// The record as InitQX7406PRMS leaves it apart from the layout matrices.
void ExpectDefaults(const QX7406PRMS& p) {
  QX7406PRMS expected;
  memset(&expected, 0, sizeof(expected));
  for (int i = 0; i < 3; ++i) expected.m_hs[i] = 833;
  expected.m_hnave = 8;
  // The matrices are taken from the record under test, so this comparison says nothing about them
  // and the caller has to check them itself. The rest must match byte for byte, so a pattern byte
  // that survives the preparation anywhere else fails the test.
  memcpy(expected.m_hlayout, p.m_hlayout, sizeof(p.m_hlayout));
  memcpy(expected.m_alayout, p.m_alayout, sizeof(p.m_alayout));
  EXPECT_EQ(memcmp(&expected, &p, sizeof(p)), 0)
      << "a field other than m_hs, m_hnave and the matrices is not zero";
}

TEST_F(PrmsTest, InitCopiesTheDriversMatricesInOrder) {
  int16_t values[36];
  // Even indices give positive and odd ones negative values, all distinct: index 0 gives 100, 1
  // gives -101, 35 gives -135. A swapped matrix, a shifted start or a lost sign therefore shows.
  for (int i = 0; i < 36; ++i)
    values[i] = (int16_t)(i % 2 ? -100 - i : 100 + i);
  VD_SetMatrices(values);
  QX7406PRMS p = Patterned(0xA5);

  InitQX7406PRMS(&p);

  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(p.m_hlayout[0][i], values[i]);
    EXPECT_EQ(p.m_hlayout[1][i], values[9 + i]);
    EXPECT_EQ(p.m_alayout[0][i], values[18 + i]);
    EXPECT_EQ(p.m_alayout[1][i], values[27 + i]);
  }
  ExpectDefaults(p);
  const auto requests = VD_TraceOf(MAG_IOC_GET_MATRICES);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].m_fd, g_magFd);
  EXPECT_TRUE(m_log.Texts(QXMD_PRIO_DEBUG).empty());
}

class RefusedMatricesTest : public PrmsTest,
                            public ::testing::WithParamInterface<int> {};

TEST_P(RefusedMatricesTest, GivesIdentityAndOneDebugLine) {
  const int err = GetParam();
  int16_t values[36];
  // The driver holds 7 in every element, so the zeros and ones expected below can only come from
  // the fallback and not from a copy of the driver's values.
  for (int i = 0; i < 36; ++i) values[i] = 7;
  VD_SetMatrices(values);
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_MATRICES, 1, err);
  QX7406PRMS p = Patterned(0x5A);

  InitQX7406PRMS(&p);

  for (int f = 0; f < 2; ++f) {
    ExpectIdentity(p.m_hlayout[f]);
    ExpectIdentity(p.m_alayout[f]);
  }
  ExpectDefaults(p);
  const std::string line =
      std::string("InitQX7406PRMS:") + strerror(err) + "\n";
  EXPECT_EQ(m_log.Count(QXMD_PRIO_DEBUG, line), 1) << line;
  EXPECT_TRUE(m_log.Texts(QXMD_PRIO_ERROR).empty());
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedMatricesTest,
                         ::testing::Values(ENOTTY, EIO, EPERM));

// ---- Fuse ROM ----

struct FuseValues {
  // Suffix of the generated test name, so it must be unique within the suite and free of spaces.
  const char* name;
  uint8_t rom[3];
};

class FuseRomValuesTest : public PrmsTest,
                          public ::testing::WithParamInterface<FuseValues> {};

TEST_P(FuseRomValuesTest, StoredUnsignedWithTheRequestSequence) {
  const FuseValues& c = GetParam();
  VD_SetFuseRom(c.rom[0], c.rom[1], c.rom[2]);
  QX7406PRMS p;
  InitQX7406PRMSDefaults(&p);
  // The trace is emptied right before the call, because the request sequence is compared in full
  // and earlier requests would break the match.
  VD_ClearTrace();

  EXPECT_EQ(ReadQX7406FUSEROM(&p), 0);

  // Bytes with the high bit set must stay positive: 0x80 is stored as 128 and 255 as 255, where a
  // detour through a signed byte would give -128 and -1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.m_asa[i], (int16_t)c.rom[i]);
  // Power-down, fuse-ROM access, read of 0x10..0x12, power-down.
  std::vector<std::pair<uint32_t, uint8_t>> seen;
  for (const auto& e : VD_TraceCalls(VD_CALL_IOCTL)) {
    ASSERT_FALSE(e.m_in.empty());
    seen.push_back({e.m_request, e.m_request == MAG_IOC_READ_REGS
                                     ? e.m_in.at(1)
                                     : e.m_in.at(0)});
  }
  const std::vector<std::pair<uint32_t, uint8_t>> expected = {
      {MAG_IOC_SET_MODE, 0x00},
      {MAG_IOC_SET_MODE, 0x0F},
      {MAG_IOC_READ_REGS, 0x10},
      {MAG_IOC_SET_MODE, 0x00}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(VD_GetRegister(QX7406_REG_CNTL1), 0x00);
}

INSTANTIATE_TEST_SUITE_P(
    Rom, FuseRomValuesTest,
    ::testing::Values(FuseValues{"Extremes", {0, 255, 128}},
                      FuseValues{"HighBitSet", {255, 0x80, 0x81}},
                      FuseValues{"Small", {1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FuseFault {
  const char* name;
  uint32_t request;
  // Which occurrence of the request fails, counted from 1. It is needed because the mode request
  // is sent three times in one fuse-ROM read.
  int nth;
  int number;
  bool asaStored;  // the adjustment bytes were read before the failure
};

class FuseRomFaultTest : public PrmsTest,
                         public ::testing::WithParamInterface<FuseFault> {};

TEST_P(FuseRomFaultTest, ReportsItsNumberAndFails) {
  const FuseFault& c = GetParam();
  VD_SetFuseRom(200, 17, 255);
  VD_FailNth(VD_CALL_IOCTL, c.request, c.nth, EIO);
  QX7406PRMS p;
  InitQX7406PRMSDefaults(&p);
  // A marker that differs from all three ROM bytes, so an axis still at 9 proves that nothing was
  // stored.
  for (int i = 0; i < 3; ++i) p.m_asa[i] = 9;

  EXPECT_EQ(ReadQX7406FUSEROM(&p), 128);

  const std::string line =
      "ReadQX7406FUSEROM:" + std::to_string(c.number) + " Error.";
  EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, line), 1) << line;
  const int16_t expected[3] = {200, 17, 255};
  for (int i = 0; i < 3; ++i) {
    // Only a fault in the last power-down leaves the new bytes in the record, since the read has
    // succeeded by then; the call still returns 128.
    EXPECT_EQ(p.m_asa[i], c.asaStored ? expected[i] : 9) << "axis " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FuseRomFaultTest,
    ::testing::Values(
        FuseFault{"PowerDownBefore", MAG_IOC_SET_MODE, 1, 391, false},
        FuseFault{"FuseRomAccess", MAG_IOC_SET_MODE, 2, 397, false},
        FuseFault{"ReadAdjustment", MAG_IOC_READ_REGS, 1, 403, false},
        FuseFault{"PowerDownAfter", MAG_IOC_SET_MODE, 3, 420, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The start of a measurement run ----

TEST_F(PrmsTest, MeasureStartLoadsFormZeroAndClearsTheCountdowns) {
  QX7406PRMS p = PersistedRecord();
  // Starts on the other form, so that the 0 expected below must have been written by the call.
  p.m_form = 1;

  EXPECT_EQ(InitQX7406_Measure(&p), 0);

  EXPECT_EQ(p.m_form, 0);
  ExpectFormLoaded(p, 0);
  EXPECT_EQ(p.m_cntSuspend, 0);
  EXPECT_EQ(p.m_cntEstimate, 0);
  EXPECT_EQ(VD_TraceOf(MAG_IOC_RESET).size(), 1u);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_DEBUG, "InitQX7406_Measure: m_form=0"), 1);
}

// The form source of the platform decides which form a run starts with.
int16_t FormOne() { return 1; }

TEST_F(PrmsTest, MeasureStartTakesTheFormFromTheFormSource) {
  static const QXMD_Hooks hooks = {nullptr, nullptr, FormOne};
  g_hooks = &hooks;
  QX7406PRMS p = PersistedRecord();
  p.m_form = 0;

  const int16_t status = InitQX7406_Measure(&p);
  // The hook pointer is global. It is put back before the first check, so that other tests do not
  // start with form 1.
  g_hooks = nullptr;

  EXPECT_EQ(status, 0);
  EXPECT_EQ(p.m_form, 1);
  ExpectFormLoaded(p, 1);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_DEBUG, "InitQX7406_Measure: m_form=1"), 1);
}

// Both kept forms are zeroed before the start, so whichever form is loaded gives a zero offset,
// accuracy 0 and an estimator that begins with level and count at 0. The threshold does not come
// from the cleared values and is 2500 all the same.
TEST_F(PrmsTest, MeasureStartAfterClearedSettingsIsUncalibrated) {
  QX7406PRMS p = PersistedRecord();
  ClearPersistedParameters(&p);

  EXPECT_EQ(InitQX7406_Measure(&p), 0);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.m_ho[i], 0);
    EXPECT_EQ(p.m_hbase[i], 0);
    EXPECT_EQ(p.m_hflucv.href[i], 0);
  }
  EXPECT_EQ(p.m_hdst, 0);
  EXPECT_EQ(p.m_hflucv.threshold, 2500);
  EXPECT_EQ(p.m_estimator.level, 0);
  EXPECT_EQ(p.m_estimator.count, 0);
}

TEST_F(PrmsTest, FailedResetReports453AndChangesNothing) {
  QX7406PRMS p = PersistedRecord();
  const QX7406PRMS before = p;
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_RESET, 1, EIO);

  EXPECT_EQ(InitQX7406_Measure(&p), 128);

  // The reset has to come before any write to the record: when it fails, form, countdowns and
  // calibration all keep their old bytes, and the debug line naming the form is not logged.
  EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, "InitQX7406_Measure:453 Error."), 1);
  EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_DEBUG, "m_form="));
}

}  // namespace
