/*
 * Per-sample pipeline steps.
 *
 * GetMagneticVector: raw block (eight register bytes) -> decomposition
 * history and average -> status, base and field-change handling -> offset
 * estimation every decimation-th eligible call, persisted per form on
 * acceptance -> offset removal and normalisation to the scale 833 ->
 * layout conversion into m_hvec [decomposition units].
 *
 * CalcDirection: m_hvec and m_avec [1/720 g] -> orientation solver -> yaw
 * low-pass filter (coefficient 4128) -> roll sign inverted for the report.
 *
 * ReportOrientation: the twelve int32 values of YPRRecord to the driver.
 *
 * Nothing here allocates; all state is in the record.
 */
#include "daemon/qxmd_pipeline.h"

#include <string.h>

#include "compass/qxsc.h"
#include "daemon/qxmd_monitor.h"
#include "device/qxd_device.h"
#include "device/qxd_log.h"

namespace {

/* 16-bit negation: -32768 stays -32768. */
inline int16_t Neg16(int16_t v) { return (int16_t)(0u - (uint16_t)v); }

/* The axes of layout 1..8 (false for any other, v untouched). Layout 1,
   the chip's own axes, leaves v as it is. Inline, so that the per-sample
   step makes no call for it. */
inline bool TurnAxes(int32_t layout, int16_t v[3]) {
  if (layout == 1) return true;
  const int16_t x = v[0], y = v[1], z = v[2];
  // clang-format off
  switch (layout) {
    case 2: v[0] = y;        v[1] = Neg16(x); v[2] = z;        break;
    case 3: v[0] = Neg16(x); v[1] = Neg16(y); v[2] = z;        break;
    case 4: v[0] = Neg16(y); v[1] = x;        v[2] = z;        break;
    case 5: v[0] = Neg16(x); v[1] = y;        v[2] = Neg16(z); break;
    case 6: v[0] = y;        v[1] = x;        v[2] = Neg16(z); break;
    case 7: v[0] = x;        v[1] = Neg16(y); v[2] = Neg16(z); break;
    case 8: v[0] = Neg16(y); v[1] = Neg16(x); v[2] = Neg16(z); break;
    default: return false;
  }
  // clang-format on
  return true;
}

/* The estimator restart of the pipeline: level 0, buffers cleared, the
   offset in use untouched, reported level 0. */
void RestartEstimator(QX7406PRMS* prms) {
  QXSC_ResetEstimator(&prms->m_estimator, prms->m_ho, 0, 1);
  prms->m_hdst = 0;
}

void LogDecompFailure(const int16_t bdata[8], const QX7406PRMS* prms) {
  /* Register bytes as unsigned 16-bit so that %X gets an unsigned value;
     bytes 0..255 print as themselves. */
  unsigned b[8];
  for (int i = 0; i < 8; ++i) b[i] = (uint16_t)bdata[i];
  QXMD_Message(QXMD_LOG, QXMD_PRIO_DEBUG,
               "QXSC_Decomp7406 failed.\n"
               "  ST1=0x%02X, ST2=0x%02X\n"
               "  XYZ(HEX)=%02X,%02X,%02X,%02X,%02X,%02X\n"
               "  asa(dec)=%d,%d,%d\n"
               "  hbase(dec)=%ld,%ld,%ld\n",
               b[0], b[7], b[1], b[2], b[3], b[4], b[5], b[6],
               (int)prms->m_asa[0], (int)prms->m_asa[1], (int)prms->m_asa[2],
               (long)prms->m_hbase[0], (long)prms->m_hbase[1],
               (long)prms->m_hbase[2]);
}

void LogNormFailure(const int16_t have[3], const QX7406PRMS* prms) {
  QXMD_Message(QXMD_LOG, QXMD_PRIO_DEBUG,
               "QXSC_VNorm failed.\n"
               "  have=%6d,%6d,%6d  ho=%6d,%6d,%6d  hs=%6d,%6d,%6d\n",
               (int)have[0], (int)have[1], (int)have[2], (int)prms->m_ho[0],
               (int)prms->m_ho[1], (int)prms->m_ho[2], (int)prms->m_hs[0],
               (int)prms->m_hs[1], (int)prms->m_hs[2]);
}

}  // namespace

int16_t GetMagneticVector(const int16_t bdata[8], QX7406PRMS* prms,
                          int16_t form, int16_t decimation) {
  /* 1. Form countdown: the pending form comes into use when it reaches 0. */
  if (prms->m_cntSuspend > 0) {
    prms->m_cntSuspend = (int16_t)(prms->m_cntSuspend - 1);
    if (prms->m_cntSuspend == 0) LoadForm(prms, prms->m_form);
  }

  /* 2. The base in force now, after any loading above. */
  int32_t prevBase[3];
  memcpy(prevBase, prms->m_hbase, sizeof(prevBase));

  /* 3. Decomposition. */
  int16_t have[3] = {0, 0, 0};
  int16_t overrun = 0, dataError = 0, sensorOverflow = 0, baseChanged = 0;
  if (QXSC_Decomp7406(bdata, prms->m_hnave, prms->m_asa, prms->m_hdata,
                      prms->m_hbase, &prms->m_hn, have, &overrun, &dataError,
                      &sensorOverflow, &baseChanged) == 0) {
    LogDecompFailure(bdata, prms);
    return QXMD_MAG_DECOMP_FAILED;
  }

  /* 4. Form change, seen before the status flags. Only the two forms the
     record keeps can be switched to; any other value leaves the form in
     use (it would index past the per-form fields). */
  if (form != prms->m_form && form >= 0 && form < QXMD_FORMS) {
    prms->m_form = form;
    prms->m_cntSuspend = QXMD_FORM_SUSPEND;
    prms->m_cntEstimate = 0;
    return QXMD_MAG_FORM_CHANGED;
  }

  /* 5. Data error: nothing was taken into the history. The overrun flag
     is not used. */
  (void)overrun;
  if (dataError == 1) return QXMD_MAG_DATA_ERROR;

  /* 6. Sensor overflow. */
  if (sensorOverflow == 1) {
    if (prms->m_cntSuspend <= 0) RestartEstimator(prms);
    return QXMD_MAG_OVERFLOW;
  }

  /* 7. New base: carry the offset over; the new vectors start near 0. */
  if (baseChanged == 1) {
    int16_t saturated = 0;
    QXSC_RecentreOffset(prevBase, prms->m_hbase, prms->m_ho, prms->m_ho32,
                        &saturated);
    static constexpr int16_t ZERO_REFERENCE[3] = {0, 0, 0};
    QXSC_InitFieldCheck(&prms->m_hflucv, ZERO_REFERENCE, QXMD_FIELD_THRESHOLD);
    if (prms->m_cntSuspend <= 0) RestartEstimator(prms);
    return saturated == 1 ? QXMD_MAG_BASE_CLIPPED : QXMD_MAG_BASE_CHANGED;
  }

  /* 8. Field check on the newest single vector, then the estimator on
     every decimation-th call; both held back during a form countdown. */
  if (prms->m_cntSuspend <= 0) {
    if (QXSC_CheckFieldChange(&prms->m_hflucv, prms->m_hdata[0]) == 1) {
      RestartEstimator(prms);
      return QXMD_MAG_FIELD_CHANGED;
    }
    prms->m_cntEstimate = (int16_t)(prms->m_cntEstimate - 1);
    if (prms->m_cntEstimate <= 0) {
      if (QXSC_EstimateOffset(&prms->m_estimator, prms->m_hdata, prms->m_hn, 0,
                              1, prms->m_ho, &prms->m_hdst) > 0) {
        PersistForm(prms, prms->m_form);
      }
      prms->m_cntEstimate = decimation;
    }
  }

  /* 9. Offset removal and normalisation into m_hvec. */
  if (QXSC_VNorm(have, prms->m_ho, prms->m_hs, QXMD_HS_DEFAULT, prms->m_hvec) ==
      0) {
    LogNormFailure(have, prms);
    return QXMD_MAG_NORM_FAILED;
  }

  /* 10. Axes of the device's layout. */
  (void)TurnAxes(prms->m_layout, prms->m_hvec);
  return QXMD_MAG_OK;
}

int16_t ConvertLayout(int32_t layout, int16_t v[3]) {
  return TurnAxes(layout, v) ? 1 : 0;
}

int16_t CalcDirection(QX7406PRMS* prms) {
  const int16_t prevYaw = prms->m_yaw;
  /* m_form is kept within 0..1 by every writer of it. */
  const int16_t f = prms->m_form;
  prms->m_dirResult = QXSC_Direction6D(
      prms->m_hvec, prms->m_avec, prms->m_dvec, prms->m_hlayout[f],
      prms->m_alayout[f], &prms->m_yaw, &prms->m_dip, &prms->m_hnorm,
      &prms->m_hhoriz, &prms->m_anorm, &prms->m_pitch180, &prms->m_pitch90,
      &prms->m_roll180, &prms->m_roll90, prms->m_rotation, prms->m_quaternion);

  /* The filter runs whatever the result: an unwritten yaw gives the
     previous yaw twice and comes back unchanged. */
  prms->m_yaw = QXSC_FilterAngle(prms->m_yaw, prevYaw, QXMD_YAW_FILTER_COEF);

  if (prms->m_dirResult != 3) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_DEBUG,
                 "QXSC_Direction6D failed (0x%02x).\n"
                 "  hvec=%d,%d,%d  avec=%d,%d,%d  dvec=%d,%d,%d\n",
                 (unsigned)(uint16_t)prms->m_dirResult, (int)prms->m_hvec[0],
                 (int)prms->m_hvec[1], (int)prms->m_hvec[2],
                 (int)prms->m_avec[0], (int)prms->m_avec[1],
                 (int)prms->m_avec[2], (int)prms->m_dvec[0],
                 (int)prms->m_dvec[1], (int)prms->m_dvec[2]);
  }

  /* Bit 1: pitch and roll valid. The reported roll is positive when the
     device's y axis points below the horizontal. */
  if ((prms->m_dirResult & 0x0002) != 0) {
    prms->m_roll180 = Neg16(prms->m_roll180);
    prms->m_roll90 = Neg16(prms->m_roll90);
  }
  return 0;
}

void ReportOrientation(const QX7406PRMS* prms, int flags) {
  if (g_consoleMode) return;

  YPRRecord record;
  memset(&record, 0, sizeof(record));
  record.m_flags = flags;
  record.m_ax = prms->m_avec[0];
  record.m_ay = prms->m_avec[1];
  record.m_az = prms->m_avec[2];
  record.m_accStatus = 3;
  record.m_hx = prms->m_hvec[0];
  record.m_hy = prms->m_hvec[1];
  record.m_hz = prms->m_hvec[2];
  record.m_magStatus = ReportedAccuracy(prms);
  record.m_yaw = prms->m_yaw;
  record.m_pitch = prms->m_pitch180;
  record.m_roll = prms->m_roll90;
  QXD_SetYPR(&record); /* a failure is reported there */
}

void MonitorMagneticVector(QX7406PRMS* prms, int16_t result, int16_t withAcc,
                           int16_t stepMs) {
  MonitorFieldSample(prms, (int16_t)(result == QXMD_MAG_OK ? 1 : 0), withAcc,
                     stepMs);
}
