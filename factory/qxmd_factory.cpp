/*
 * Factory shipment test.
 *
 * Thirteen device steps in a fixed order; after each step that yields data,
 * the items of that step are checked against the limits of the item table.
 * A failed item only turns the running result to -1; a failed device step
 * ends the procedure at once with its error number and the result 0.
 */
#include "factory/qxmd_factory.h"

#include <stdio.h>
#include <string.h>

#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"

namespace {

/* How an item's limits are given. */
enum : uint8_t {
  LIMITS_FIXED = 0,      /* the table's lower and upper */
  LIMITS_OUTPUT_BIT = 1, /* both are the value AND 16: passes exactly when no
                            bit other than the output bit (ST2 bit 4) is set */
};

struct TestItem {
  const char* m_number;
  const char* m_name;
  int32_t m_lower;
  int16_t m_upper;
  uint8_t m_limits;
};

/* The items in test order. The limits of a measurement axis are on the
   16-bit scale (+-32759, not +-32760); register and ASA values are unsigned
   bytes. */
constexpr TestItem ITEMS[QXMD_TEST_ITEMS] = {
    /* step 2: 13 registers from WIA after reset */
    {"1-3", "RST_WIA", 72, 72, LIMITS_FIXED}, /* device id 0x48 */
    {"1-4", "RST_INFO", 0, 255, LIMITS_FIXED},
    {"1-5", "RST_ST1", 0, 0, LIMITS_FIXED},
    {"1-6", "RST_HXL", 0, 0, LIMITS_FIXED},
    {"1-7", "RST_HXH", 0, 0, LIMITS_FIXED},
    {"1-8", "RST_HYL", 0, 0, LIMITS_FIXED},
    {"1-9", "RST_HYH", 0, 0, LIMITS_FIXED},
    {"1-10", "RST_HZL", 0, 0, LIMITS_FIXED},
    {"1-11", "RST_HZH", 0, 0, LIMITS_FIXED},
    {"1-12", "RST_ST2", 0, 0, LIMITS_FIXED},
    {"1-13", "RST_CNTL1", 0, 0, LIMITS_FIXED},
    {"1-14", "RST_CNTL2", 0, 0, LIMITS_FIXED},
    {"1-15", "RST_ASTC", 0, 0, LIMITS_FIXED},
    /* step 3: I2CDIS after reset */
    {"1-16", "RST_I2CDIS", 0, 0, LIMITS_FIXED},
    /* step 5: fuse ROM; 0 and 255 mark an unprogrammed chip */
    {"1-18", "ASAX", 1, 254, LIMITS_FIXED},
    {"1-19", "ASAY", 1, 254, LIMITS_FIXED},
    {"1-20", "ASAZ", 1, 254, LIMITS_FIXED},
    /* step 7: CNTL1 as read back in fuse-ROM access mode */
    {"1-21", "WR_CNTL1", 15, 15, LIMITS_FIXED},
    /* step 9: single measurement */
    {"2-3", "SNG_ST1", 1, 1, LIMITS_FIXED},
    {"2-4", "SNG_HX", -32759, 32759, LIMITS_FIXED},
    {"2-6", "SNG_HY", -32759, 32759, LIMITS_FIXED},
    {"2-8", "SNG_HZ", -32759, 32759, LIMITS_FIXED},
    {"2-10", "SNG_ST2", 0, 0, LIMITS_OUTPUT_BIT},
    /* step 12: self-test measurement, axes adjusted with the ASA bytes */
    {"2-14", "SLF_ST1", 1, 1, LIMITS_FIXED},
    {"2-15", "SLF_REVSHX", -200, 200, LIMITS_FIXED},
    {"2-17", "SLF_REVSHY", -200, 200, LIMITS_FIXED},
    {"2-19", "SLF_REVSHZ", -3200, -800, LIMITS_FIXED},
    {"2-21", "SLF_ST2", 0, 0, LIMITS_OUTPUT_BIT},
};

/* First item of each step that checks items, and how many it checks. */
constexpr int ITEM_RST_FIRST = 0, ITEM_RST_COUNT = 13;
constexpr int ITEM_I2CDIS = 13;
constexpr int ITEM_ASA_FIRST = 14, ITEM_ASA_COUNT = 3;
constexpr int ITEM_WR_CNTL1 = 17;
constexpr int ITEM_SNG_FIRST = 18, ITEM_BLOCK_COUNT = 5;
constexpr int ITEM_SLF_FIRST = 23;
static_assert(ITEM_SLF_FIRST + ITEM_BLOCK_COUNT == QXMD_TEST_ITEMS,
              "every item belongs to a step");

/* Error numbers of the device steps. */
constexpr int ERR_RESET = 551;
constexpr int ERR_READ_RESET_REGS = 567;
constexpr int ERR_READ_I2CDIS = 588;
constexpr int ERR_FUSE_ROM_MODE = 599;
constexpr int ERR_READ_ASA = 605;
constexpr int ERR_READ_CNTL1 = 619;
constexpr int ERR_POWER_DOWN = 625;
constexpr int ERR_START_SINGLE = 638;
constexpr int ERR_READ_SINGLE = 647;
constexpr int ERR_SELF_TEST_ON = 689;
constexpr int ERR_START_SELF_TEST = 695;
constexpr int ERR_READ_SELF_TEST = 704;
constexpr int ERR_SELF_TEST_OFF = 773;

constexpr uint8_t ASTC_SELF_TEST_ON = 0x40;
constexpr uint8_t ASTC_SELF_TEST_OFF = 0x00;

/* Checks item index with value, records it and updates the running
   result. */
void CheckItem(int index, int32_t value, int16_t* result,
               QXMD_ShipmentReport* report) {
  const TestItem& item = ITEMS[index];
  int32_t lower = item.m_lower;
  int16_t upper = item.m_upper;
  if (item.m_limits == LIMITS_OUTPUT_BIT) {
    lower = value & QX7406_ST2_BITM;
    upper = (int16_t)(value & QX7406_ST2_BITM);
  }
  const int16_t verdict =
      CheckTestItem(item.m_number, item.m_name, value, lower, upper, result);
  if (report->m_itemCount < QXMD_TEST_ITEMS) {
    QXMD_TestItemResult& out = report->m_items[report->m_itemCount++];
    out.m_number = item.m_number;
    out.m_name = item.m_name;
    out.m_value = value;
    out.m_lower = lower;
    out.m_upper = upper;
    out.m_verdict = verdict;
  }
}

/* Ends the procedure after a failed device step. */
int16_t StepFailed(int number, QXMD_ShipmentReport* report) {
  QXMD_ReportError("FctShipmntTestProcess_Body", number);
  report->m_result = 0;
  report->m_error = (int16_t)number;
  return 0;
}

/* The five items of a measurement block: ST1, the three axes (raw on the
   16-bit scale, or adjusted with the ASA bytes when asa is given), ST2. */
void CheckBlock(int first, const MagRawBlock& block, const uint8_t* asa,
                int16_t* result, QXMD_ShipmentReport* report) {
  int16_t axis[3] = {QXMD_AxisValue16(block.m_hxl, block.m_hxh, block.m_st2),
                     QXMD_AxisValue16(block.m_hyl, block.m_hyh, block.m_st2),
                     QXMD_AxisValue16(block.m_hzl, block.m_hzh, block.m_st2)};
  if (asa != nullptr) {
    for (int i = 0; i < 3; ++i) axis[i] = QXMD_AdjustSelfTest(axis[i], asa[i]);
  }
  CheckItem(first, block.m_st1, result, report);
  for (int i = 0; i < 3; ++i) CheckItem(first + 1 + i, axis[i], result, report);
  CheckItem(first + 4, block.m_st2, result, report);
}

}  // namespace

int16_t QXMD_AxisValue16(uint8_t low, uint8_t high, uint8_t st2) {
  const uint16_t raw = (uint16_t)(low | ((uint16_t)high << 8));
  if (st2 & QX7406_ST2_BITM) return (int16_t)raw;
  /* 14-bit output: x4 puts it on the 16-bit scale; the product is formed
     unsigned and cut to 16 bits (two's complement), so 8190 becomes 32760
     and a value outside the 14-bit range wraps instead of overflowing. */
  return (int16_t)(uint16_t)((uint32_t)raw << 2);
}

int16_t QXMD_AdjustSelfTest(int16_t h, int16_t asa) {
  /* Single precision throughout: k = 1 + (asa - 128) / 256 lies in
     0.5 .. 1.49609375 and h * k within +-49,000, so the truncation to 32
     bits is exact; the cut to 16 bits then wraps as two's complement. */
  const float k = 1.0f + ((float)(asa - 128) * 0.5f) * 0.0078125f;
  const float adjusted = (float)h * k;
  return (int16_t)(int32_t)adjusted;
}

int16_t CheckTestItem(const char* number, const char* name, int32_t value,
                      int32_t lower, int16_t upper, int16_t* result) {
  int16_t verdict;
  if (number == nullptr && name != nullptr &&
      (strncmp(name, "START", 5) == 0 || strncmp(name, "END", 3) == 0)) {
    verdict = 1;
  } else {
    verdict = (lower <= value && value <= (int32_t)upper) ? 1 : -1;
  }
  if (*result != 0) *result = (verdict == 1 && *result == 1) ? 1 : -1;
  return verdict;
}

int16_t QXMD_ShipmentTestCollect(const QX7406PRMS* prms,
                                 QXMD_ShipmentReport* report) {
  memset(report, 0, sizeof(*report));
  int16_t result = 1;
  uint8_t regs[ITEM_RST_COUNT];
  uint8_t i2cdis = 0;
  uint8_t asa[3];
  uint8_t cntl1 = 0;
  MagRawBlock block;
  const uint8_t outbit = (uint8_t)((uint32_t)(uint16_t)prms->m_outbit << 4);

  /* 1: reset */
  if (!QXD_ResetQX7406()) return StepFailed(ERR_RESET, report);
  /* 2: WIA .. ASTC after reset */
  if (!QXD_RxData(QX7406_REG_WIA, regs, sizeof(regs)))
    return StepFailed(ERR_READ_RESET_REGS, report);
  for (int i = 0; i < ITEM_RST_COUNT; ++i)
    CheckItem(ITEM_RST_FIRST + i, regs[i], &result, report);
  /* 3: I2CDIS */
  if (!QXD_RxData(QX7406_REG_I2CDIS, &i2cdis, 1))
    return StepFailed(ERR_READ_I2CDIS, report);
  CheckItem(ITEM_I2CDIS, i2cdis, &result, report);
  /* 4: fuse-ROM access */
  if (!QXD_SetMode(QX7406_MODE_FUSE_ROM))
    return StepFailed(ERR_FUSE_ROM_MODE, report);
  /* 5: ASAX, ASAY, ASAZ (used again for the self-test) */
  if (!QXD_RxData(QX7406_REG_ASAX, asa, sizeof(asa)))
    return StepFailed(ERR_READ_ASA, report);
  for (int i = 0; i < ITEM_ASA_COUNT; ++i)
    CheckItem(ITEM_ASA_FIRST + i, asa[i], &result, report);
  /* 6: CNTL1 read back in fuse-ROM mode */
  if (!QXD_RxData(QX7406_REG_CNTL1, &cntl1, 1))
    return StepFailed(ERR_READ_CNTL1, report);
  /* 7: power-down; the CNTL1 item once it has succeeded */
  if (!QXD_SetMode(QX7406_MODE_POWER_DOWN))
    return StepFailed(ERR_POWER_DOWN, report);
  CheckItem(ITEM_WR_CNTL1, cntl1, &result, report);
  /* 8, 9: single measurement, read at once (the driver waits for it) */
  if (!QXD_SetMode((uint8_t)(outbit | QX7406_MODE_SINGLE)))
    return StepFailed(ERR_START_SINGLE, report);
  if (!QXD_GetMagneticData(&block)) return StepFailed(ERR_READ_SINGLE, report);
  CheckBlock(ITEM_SNG_FIRST, block, nullptr, &result, report);
  /* 10, 11, 12: self-test field on, self-test measurement, read */
  const uint8_t astcOn = ASTC_SELF_TEST_ON;
  if (!QXD_TxData(QX7406_REG_ASTC, &astcOn, 1))
    return StepFailed(ERR_SELF_TEST_ON, report);
  if (!QXD_SetMode((uint8_t)(outbit | QX7406_MODE_SELF_TEST)))
    return StepFailed(ERR_START_SELF_TEST, report);
  if (!QXD_GetMagneticData(&block))
    return StepFailed(ERR_READ_SELF_TEST, report);
  CheckBlock(ITEM_SLF_FIRST, block, asa, &result, report);
  /* 13: self-test field off */
  const uint8_t astcOff = ASTC_SELF_TEST_OFF;
  if (!QXD_TxData(QX7406_REG_ASTC, &astcOff, 1))
    return StepFailed(ERR_SELF_TEST_OFF, report);

  report->m_result = result;
  return result;
}

int16_t FctShipmntTestProcess_Body(const QX7406PRMS* prms) {
  QXMD_ShipmentReport report;
  return QXMD_ShipmentTestCollect(prms, &report);
}

void QXMD_PrintShipmentReport(FILE* out, const QXMD_ShipmentReport* report) {
  fprintf(out, "%-5s %-11s %7s %7s %7s  %s\n", "No.", "Item", "Value", "Lower",
          "Upper", "Result");
  int failed = 0;
  for (int i = 0; i < report->m_itemCount && i < QXMD_TEST_ITEMS; ++i) {
    const QXMD_TestItemResult& item = report->m_items[i];
    if (item.m_verdict != 1) ++failed;
    fprintf(out, "%-5s %-11s %7d %7d %7d  %s\n", item.m_number, item.m_name,
            (int)item.m_value, (int)item.m_lower, (int)item.m_upper,
            item.m_verdict == 1 ? "PASS" : "FAIL");
  }
  if (report->m_result == 1) {
    fprintf(out, "Shipment test: 1 PASS\n");
  } else if (report->m_result == -1) {
    fprintf(out, "Shipment test: -1 FAIL (%d of %d items failed)\n", failed,
            QXMD_TEST_ITEMS);
  } else {
    fprintf(out, "Shipment test: 0 STOPPED (device step error %d)\n",
            (int)report->m_error);
  }
  fflush(out);
}

int16_t RunShipmentTest(const QX7406PRMS* prms) {
  int16_t result = 1;
  CheckTestItem(nullptr, "START", 0, 0, 0, &result);
  QXMD_ShipmentReport report;
  result = QXMD_ShipmentTestCollect(prms, &report);
  CheckTestItem(nullptr, "END", 0, 0, 0, &result);
  if (g_consoleMode) QXMD_PrintShipmentReport(stdout, &report);
  return result;
}
