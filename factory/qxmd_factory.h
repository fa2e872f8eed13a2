/*
 * Factory shipment test of the magnetometer chip: registers after reset,
 * fuse ROM, a CNTL1 write, one single and one self-test measurement, each
 * value against fixed limits. Result: 1 pass, -1 an item failed, 0 a device
 * step failed.
 */
#ifndef QXMD_FACTORY_H
#define QXMD_FACTORY_H

#include <stdint.h>

#include "daemon/qx7406prms.h"

int16_t RunShipmentTest(const QX7406PRMS* prms);
int16_t FctShipmntTestProcess_Body(const QX7406PRMS* prms);
int16_t CheckTestItem(const char* number, const char* name, int32_t value,
                      int32_t lower, int16_t upper, int16_t* result);

#endif /* QXMD_FACTORY_H */
