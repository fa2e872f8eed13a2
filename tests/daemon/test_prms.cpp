// The state record's preparation against the virtual driver: defaults and
// layout matrices, the fuse-ROM read with a fault at each of its steps, the
// start of a measurement run, clearing and moving the per-form calibration.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "compass/qxsc.h"
#include "daemon/qxmd_form.h"
#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_prepare.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "state/qx7406prms.h"
#include "tests/fixtures/open_devices.h"

namespace {

// A fresh virtual world with both nodes open, and a log capture.
using PrmsTest = qxmd_test::OpenDevicesTest;

// A record whose every byte is a pattern, so that untouched fields show.
QX7406PRMS Patterned(uint8_t byte) {
  QX7406PRMS p;
  // Fills the record bytewise, so that a field the code under test forgets to set keeps a value
  // that ExpectDefaults can tell from zero.
  memset(&p, byte, sizeof(p));
  return p;
}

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
  // Copied from the checked record to take the matrices out of the comparison; callers test them
  // on their own. A new field with a default other than zero has to be added to the expected
  // record above.
  memcpy(expected.m_hlayout, p.m_hlayout, sizeof(p.m_hlayout));
  memcpy(expected.m_alayout, p.m_alayout, sizeof(p.m_alayout));
  EXPECT_EQ(memcmp(&expected, &p, sizeof(p)), 0)
      << "a field other than m_hs, m_hnave and the matrices is not zero";
}

// The 36 driver values are four matrices of nine in a row: two for m_hlayout from index 0 and 9,
// then two for m_alayout from 18 and 27. The second index of each pair selects the form's element
// within its matrix.
TEST_F(PrmsTest, InitCopiesTheDriversMatricesInOrder) {
  int16_t values[36];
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
  // Stops here on a wrong count, because the next line reads the first entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].m_fd, g_magFd);
  EXPECT_TRUE(m_log.Texts(QXMD_PRIO_DEBUG).empty());
}

class RefusedMatricesTest : public PrmsTest,
                            public ::testing::WithParamInterface<int> {};

// Whatever the error number, a refused request must not fail the preparation: both pairs of
// matrices become identity, and the reason goes to the debug log, not to the error log.
TEST_P(RefusedMatricesTest, GivesIdentityAndOneDebugLine) {
  const int err = GetParam();
  int16_t values[36];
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
  // The expected text is built with strerror from the injected number, so the line proves that the
  // driver's errno reached the log. The trailing newline is part of the message.
  EXPECT_EQ(m_log.Count(QXMD_PRIO_DEBUG, line), 1) << line;
  EXPECT_TRUE(m_log.Texts(QXMD_PRIO_ERROR).empty());
}

INSTANTIATE_TEST_SUITE_P(Errors, RefusedMatricesTest,
                         ::testing::Values(ENOTTY, EIO, EPERM));

// ---- Fuse ROM ----

struct FuseValues {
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
  VD_ClearTrace();

  EXPECT_EQ(ReadQX7406FUSEROM(&p), 0);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.m_asa[i], (int16_t)c.rom[i]);
  // Power-down, fuse-ROM access, read of 0x10..0x12, power-down.
  std::vector<std::pair<uint32_t, uint8_t>> seen;
  // Reduces each request to its code and one telling byte: the mode for a mode request, and for a
  // register read the byte at index 1, which must be the start register 0x10. The check for empty
  // input and the bounds-checked access make a short request fail the test instead of reading past
  // its end.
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
  // The last power-down must have reached the register, not just been sent.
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
  int nth;
  // The step number expected in the error line, which tells apart failures that share the same
  // return value of 128.
  int number;
  bool asaStored;  // the adjustment bytes were read before the failure
};

class FuseRomFaultTest : public PrmsTest,
                         public ::testing::WithParamInterface<FuseFault> {};

// Fails one step of the read at a time and checks the return value, the numbered log line and
// whether the three bytes were stored.
TEST_P(FuseRomFaultTest, ReportsItsNumberAndFails) {
  const FuseFault& c = GetParam();
  VD_SetFuseRom(200, 17, 255);
  VD_FailNth(VD_CALL_IOCTL, c.request, c.nth, EIO);
  QX7406PRMS p;
  InitQX7406PRMSDefaults(&p);
  for (int i = 0; i < 3; ++i) p.m_asa[i] = 9;

  EXPECT_EQ(ReadQX7406FUSEROM(&p), 128);

  const std::string line =
      "ReadQX7406FUSEROM:" + std::to_string(c.number) + " Error.";
  EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, line), 1) << line;
  const int16_t expected[3] = {200, 17, 255};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.m_asa[i], c.asaStored ? expected[i] : 9) << "axis " << i;
  }
}

// Mode requests 1, 2 and 3 are the first power-down, the fuse-ROM access and the final power-down,
// with the single register read between the second and the third. Inserting another mode request
// into the read shifts these counts.
INSTANTIATE_TEST_SUITE_P(
    Steps, FuseRomFaultTest,
    ::testing::Values(
        FuseFault{"PowerDownBefore", MAG_IOC_SET_MODE, 1, 391, false},
        FuseFault{"FuseRomAccess", MAG_IOC_SET_MODE, 2, 397, false},
        FuseFault{"ReadAdjustment", MAG_IOC_READ_REGS, 1, 403, false},
        FuseFault{"PowerDownAfter", MAG_IOC_SET_MODE, 3, 420, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The start of a measurement run ----

// Distinct persisted values for both forms, history and countdowns dirty.
QX7406PRMS PersistedRecord() {
  QX7406PRMS p;
  InitQX7406PRMSDefaults(&p);
  // Negative values and the 16-bit maximum are included so that a wrong widening to m_ho32 shows.
  const int16_t ho[2][3] = {{-1200, 35, 32767}, {5, -6, 7}};
  const int16_t href[2][3] = {{-300, 400, -500}, {11, 12, 13}};
  // Form 0 holds values beyond 16 bits on purpose: 70000 cut to 16 bits would become 4464.
  const int32_t hbase[2][3] = {{-100000, 0, 70000}, {1, 2, 3}};
  const int32_t hdst[2] = {2, 3};
  for (int f = 0; f < 2; ++f) {
    memcpy(p.m_hsuc_ho[f], ho[f], sizeof(ho[f]));
    memcpy(p.m_hflucv_href[f], href[f], sizeof(href[f]));
    memcpy(p.m_hsuc_hbase[f], hbase[f], sizeof(hbase[f]));
    p.m_hsuc_hdst[f] = hdst[f];
  }
  for (int k = 0; k < QXSC_HISTORY_LEN; ++k) {
    for (int i = 0; i < 3; ++i) p.m_hdata[k][i] = (int16_t)(k * 3 + i);
  }
  // The fields in use start with values found in neither form, so a field that loading skips
  // cannot match by chance.
  for (int i = 0; i < 3; ++i) {
    p.m_ho[i] = 99;
    p.m_ho32[i] = 99999;
    p.m_hbase[i] = 123;
  }
  p.m_hdst = 1;
  p.m_hflucv.threshold = 7;
  p.m_cntSuspend = 5;
  p.m_cntEstimate = 3;
  // Stale on purpose: level 2 with a nonzero count stands for accuracy 3, while form 0 keeps 2,
  // and mode 0 differs from the 1 that loading must leave.
  p.m_estimator.level = 2;
  p.m_estimator.count = 9;
  p.m_estimator.mode = 0;
  return p;
}

// What loading form f must leave in the fields in use.
void ExpectFormLoaded(const QX7406PRMS& p, int f) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.m_ho[i], p.m_hsuc_ho[f][i]);
    EXPECT_EQ(p.m_ho32[i], (int32_t)p.m_hsuc_ho[f][i]);  // sign-extended
    EXPECT_EQ(p.m_hbase[i], p.m_hsuc_hbase[f][i]);
    EXPECT_EQ(p.m_hflucv.href[i], p.m_hflucv_href[f][i]);
  }
  EXPECT_EQ(p.m_hdst, p.m_hsuc_hdst[f]);
  EXPECT_EQ(p.m_hflucv.threshold, 2500);
  // Every history slot must hold the marker 32767, so that no sample from before the load is left
  // among them.
  for (int k = 0; k < QXSC_HISTORY_LEN; ++k) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(p.m_hdata[k][i], 32767) << k;
  }
  // Estimator initialised at the kept level: mode 1, the offset as its
  // first accepted offset, the level and count that give that accuracy.
  const QXSC_EstimatorState& e = p.m_estimator;
  EXPECT_EQ(e.mode, 1);
  EXPECT_EQ(e.acceptSets, nullptr);
  EXPECT_EQ(e.screenSets, nullptr);
  const int32_t acc = p.m_hsuc_hdst[f];
  // A nonzero count adds one to the level, so accuracy 3 may be held as level 3 with count 0 or as
  // level 2 with a count above 0. Accuracy 0 needs a count of 0 at level 0.
  EXPECT_EQ(e.level + (e.count != 0 ? 1 : 0), acc);
  // At accuracy 0 there is no accepted offset to compare, so the first entry is left unchecked.
  if (acc > 0) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(e.offsets[0][i], p.m_hsuc_ho[f][i]);
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(e.samples[0][i], 32767);
}

TEST_F(PrmsTest, MeasureStartLoadsFormZeroAndClearsTheCountdowns) {
  QX7406PRMS p = PersistedRecord();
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
  // The start asks the installed hooks for the form. The record begins with form 0, so the 1
  // checked below must come from FormOne.
  g_hooks = &hooks;
  QX7406PRMS p = PersistedRecord();
  p.m_form = 0;

  const int16_t status = InitQX7406_Measure(&p);
  // Undone ahead of the checks, since the pointer outlives this test.
  g_hooks = nullptr;

  EXPECT_EQ(status, 0);
  EXPECT_EQ(p.m_form, 1);
  ExpectFormLoaded(p, 1);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_DEBUG, "InitQX7406_Measure: m_form=1"), 1);
}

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

  EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, "InitQX7406_Measure:453 Error."), 1);
  EXPECT_FALSE(m_log.ContainsPart(QXMD_PRIO_DEBUG, "m_form="));
}

// PrepareMeasure is called directly, without open devices. Form indices other than 0 and 1 fall
// back to form 0, so 2 and -1 must load the same values as 0.
TEST(PrepareMeasureTest, LoadsTheChosenFormAndNeverAnInvalidOne) {
  struct {
    int16_t form;
    int16_t used;
  } cases[] = {{0, 0}, {1, 1}, {2, 0}, {-1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    QX7406PRMS p = PersistedRecord();
    PrepareMeasure(&p, c.form);
    EXPECT_EQ(p.m_form, c.used);
    ExpectFormLoaded(p, c.used);
    EXPECT_EQ(p.m_cntSuspend, 0);
    EXPECT_EQ(p.m_cntEstimate, 0);
  }
}

// ---- Clearing and moving the kept calibration ----

TEST(PersistedValuesTest, ClearZeroesTheTwentyValuesOnly) {
  // Per form the cleared values are one accuracy and three each of offset, reference and base:
  // ten, so twenty for both. The nonzero fill and the comparison of the whole record also catch a
  // write to any other field.
  QX7406PRMS p;
  memset(&p, 0x3C, sizeof(p));
  QX7406PRMS expected = p;
  for (int f = 0; f < 2; ++f) {
    expected.m_hsuc_hdst[f] = 0;
    for (int i = 0; i < 3; ++i) {
      expected.m_hsuc_ho[f][i] = 0;
      expected.m_hflucv_href[f][i] = 0;
      expected.m_hsuc_hbase[f][i] = 0;
    }
  }

  ClearPersistedParameters(&p);

  EXPECT_EQ(memcmp(&p, &expected, sizeof(p)), 0);
}

TEST(PersistedValuesTest, PersistFillsOneFormAndResyncsTheWideOffset) {
  for (int16_t f = 0; f < 2; ++f) {
    SCOPED_TRACE(f);
    QX7406PRMS p = PersistedRecord();
    const QX7406PRMS before = p;
    // Covers the lowest 16-bit value, which must appear in m_ho32 as -32768.
    const int16_t ho[3] = {-32768, 1, -2};
    memcpy(p.m_ho, ho, sizeof(ho));
    p.m_hdst = 3;
    const int16_t href[3] = {40, -50, 60};
    memcpy(p.m_hflucv.href, href, sizeof(href));
    const int32_t hbase[3] = {-70000, 80000, 9};
    memcpy(p.m_hbase, hbase, sizeof(hbase));

    PersistForm(&p, f);

    // With two forms, 1 - f is the one not persisted; it must keep the values it had before the
    // call.
    const int other = 1 - f;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(p.m_hsuc_ho[f][i], ho[i]);
      // Persisting also writes back to a field in use: m_ho32 held 99999 and must now equal the
      // 16-bit offset, so that the two do not drift apart.
      EXPECT_EQ(p.m_ho32[i], (int32_t)ho[i]);
      EXPECT_EQ(p.m_hflucv_href[f][i], href[i]);
      EXPECT_EQ(p.m_hsuc_hbase[f][i], hbase[i]);
      EXPECT_EQ(p.m_hsuc_ho[other][i], before.m_hsuc_ho[other][i]);
      EXPECT_EQ(p.m_hflucv_href[other][i], before.m_hflucv_href[other][i]);
      EXPECT_EQ(p.m_hsuc_hbase[other][i], before.m_hsuc_hbase[other][i]);
    }
    EXPECT_EQ(p.m_hsuc_hdst[f], 3);
    EXPECT_EQ(p.m_hsuc_hdst[other], before.m_hsuc_hdst[other]);
  }
}

TEST(PersistedValuesTest, InvalidFormIndexTouchesNothing) {
  // The values next to the valid range on both sides and the largest index. The arrays have two
  // entries per field, so both functions must reject the index before using it.
  for (int16_t f : {(int16_t)-1, (int16_t)2, (int16_t)32767}) {
    SCOPED_TRACE(f);
    QX7406PRMS p = PersistedRecord();
    const QX7406PRMS before = p;
    LoadForm(&p, f);
    PersistForm(&p, f);
    EXPECT_EQ(memcmp(&p, &before, sizeof(p)), 0);
  }
}

}  // namespace
