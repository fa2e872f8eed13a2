/*
 * Factory shipment test of the magnetometer chip: registers after reset,
 * fuse ROM, a CNTL1 write, one single and one self-test measurement, each
 * value against fixed limits. Result: 1 pass, -1 an item failed, 0 a device
 * step failed.
 *
 * Checking and showing are separate steps: the procedure fills a fixed-size
 * report record (no allocation), and RunShipmentTest prints that record as
 * the operator's table on standard output in console mode.
 */
#ifndef QXMD_FACTORY_H
#define QXMD_FACTORY_H

#include <stdint.h>
#include <stdio.h>

#include "state/qx7406prms.h"

int16_t RunShipmentTest(const QX7406PRMS* prms);
int16_t FctShipmntTestProcess_Body(const QX7406PRMS* prms);
int16_t CheckTestItem(const char* number, const char* name, int32_t value,
                      int32_t lower, int16_t upper, int16_t* result);

/* Number of numbered items of the test (1-3 ... 2-21). */
constexpr int QXMD_TEST_ITEMS = 28;

/* One checked item: the item's number and name as the table gives them,
   the value and limits it was checked with, and its verdict. */
typedef struct {
  const char* m_number; /* "1-3" ... "2-21" */
  const char* m_name;   /* "RST_WIA" ... "SLF_ST2" */
  int32_t m_value;      /* register byte, axis value on the 16-bit scale, or
                           adjusted self-test value */
  int32_t m_lower;
  int16_t m_upper;
  int16_t m_verdict; /* 1 pass, -1 fail */
} QXMD_TestItemResult;

/* What one run of the procedure found. Items are in test order; only the
   items checked before a failed device step are present. */
typedef struct {
  QXMD_TestItemResult m_items[QXMD_TEST_ITEMS];
  int16_t m_itemCount; /* items checked, 0..QXMD_TEST_ITEMS */
  int16_t m_result;    /* 1 pass, -1 an item failed, 0 a device step failed */
  int16_t m_error;     /* error number of the failed device step, else 0 */
} QXMD_ShipmentReport;

/* The procedure of FctShipmntTestProcess_Body, also recording every item
   into report (cleared first). Returns the same result. */
int16_t QXMD_ShipmentTestCollect(const QX7406PRMS* prms,
                                 QXMD_ShipmentReport* report);

/* The operator's table: a heading, one aligned line per checked item
   (number, name, value, lower, upper, PASS or FAIL) and a final line with
   the overall result (and the failed step's error number). */
void QXMD_PrintShipmentReport(FILE* out, const QXMD_ShipmentReport* report);

/* The value of a block axis on the 16-bit scale: the low and high byte as
   a signed 16-bit value, times 4 and kept to 16 bits for 14-bit output
   (ST2 bit 4 clear). */
int16_t QXMD_AxisValue16(uint8_t low, uint8_t high, uint8_t st2);

/* The adjusted self-test value of an axis, in single precision:
   k = 1 + ((asa - 128) * 0.5) * 0.0078125, value = (int16)(int32)(h * k),
   truncated toward zero. asa is the axis's fuse-ROM byte 0..255. */
int16_t QXMD_AdjustSelfTest(int16_t h, int16_t asa);

#endif /* QXMD_FACTORY_H */
