/*
 * Per-sample pipeline steps: raw block to calibrated vector, vectors to
 * orientation, and the report to the driver.
 */
#ifndef QXMD_PIPELINE_H
#define QXMD_PIPELINE_H

#include <stdint.h>

#include "state/qx7406prms.h"

/* Result codes of GetMagneticVector. */
constexpr int16_t QXMD_MAG_OK = 0;
constexpr int16_t QXMD_MAG_FORM_CHANGED = 1;
constexpr int16_t QXMD_MAG_DATA_ERROR = 2;
constexpr int16_t QXMD_MAG_OVERFLOW = 4;
constexpr int16_t QXMD_MAG_BASE_CHANGED = 16;
constexpr int16_t QXMD_MAG_BASE_CLIPPED = 24;
constexpr int16_t QXMD_MAG_FIELD_CHANGED = 32;
constexpr int16_t QXMD_MAG_NORM_FAILED = 64;
constexpr int16_t QXMD_MAG_DECOMP_FAILED = 128;

constexpr int16_t QXMD_YAW_FILTER_COEF = 4128;

int16_t GetMagneticVector(const int16_t bdata[8], QX7406PRMS* prms,
                          int16_t form, int16_t decimation);
int16_t ConvertLayout(int32_t layout, int16_t v[3]);
int16_t CalcDirection(QX7406PRMS* prms);
void ReportOrientation(const QX7406PRMS* prms, int flags);
/* The field monitor's step (daemon/qxmd_monitor.h) after GetMagneticVector:
   result is its return code, and only QXMD_MAG_OK brings a new m_hvec. */
void MonitorMagneticVector(QX7406PRMS* prms, int16_t result, int16_t withAcc,
                           int16_t stepMs);

#endif /* QXMD_PIPELINE_H */
