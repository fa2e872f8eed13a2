// The state record's per-form moves: preparing a run with a chosen form,
// clearing and moving the kept calibration.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "state/qx7406prms.h"
#include "tests/fixtures/persisted_record.h"

namespace {

using qxmd_test::ExpectFormLoaded;
using qxmd_test::PersistedRecord;

// An index outside 0..1 is not passed on: PrepareMeasure falls back to form 0, so both 2 and -1
// must leave m_form at 0 with form 0's values loaded.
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
  QX7406PRMS p;
  // A non-zero byte everywhere makes a value that was not cleared show up, and lets the
  // whole-record memcmp catch a write to any other field.
  memset(&p, 0x3C, sizeof(p));
  QX7406PRMS expected = p;
  // Two forms of 1 + 3 * 3 values each give the twenty.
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
    // -32768 is the int16_t minimum; the widened copy in m_ho32 must keep its sign.
    const int16_t ho[3] = {-32768, 1, -2};
    memcpy(p.m_ho, ho, sizeof(ho));
    p.m_hdst = 3;
    const int16_t href[3] = {40, -50, 60};
    memcpy(p.m_hflucv.href, href, sizeof(href));
    // -70000 and 80000 do not fit in 16 bits, so a copy through int16_t would fail here (80000
    // would become 14464).
    const int32_t hbase[3] = {-70000, 80000, 9};
    memcpy(p.m_hbase, hbase, sizeof(hbase));

    PersistForm(&p, f);

    // The form not being persisted, 1 for 0 and 0 for 1, must keep its earlier values.
    const int other = 1 - f;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(p.m_hsuc_ho[f][i], ho[i]);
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
  // Just below the range, just above it, and the int16_t maximum. Unlike PrepareMeasure, these two
  // calls ignore a bad index instead of using form 0.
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
