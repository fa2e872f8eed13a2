/*
 * The state record's preparation: defaults and layout matrices at start-up,
 * the fuse-ROM sensitivity adjustment, the start of a measurement run, and
 * the moves between the calibration in use and the calibration kept per
 * form.
 */
#include "daemon/qx7406prms.h"

#include <errno.h>
#include <string.h>

#include "compass/qxsc.h"
#include "daemon/qxmd_loop.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"

namespace {

constexpr int16_t kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr unsigned kMatrixValues = 9;
constexpr unsigned kMatrixBytes = kMatrixValues * sizeof(int16_t); /* 18 */

static_assert(4 * kMatrixBytes <= QXD_MATRICES_BUF_LEN,
              "the four layout matrices lead the matrices buffer");

bool ValidForm(int16_t form) { return form >= 0 && form < QXMD_FORMS; }

}  // namespace

void InitQX7406PRMSDefaults(QX7406PRMS* prms) {
  memset(prms, 0, sizeof(*prms));
  for (int i = 0; i < 3; ++i) {
    prms->m_hs[i] = QXMD_HS_DEFAULT;
    prms->m_dvec[i] = 0;
  }
  prms->m_hnave = QXMD_HNAVE_DEFAULT;
  for (int f = 0; f < QXMD_FORMS; ++f) {
    memcpy(prms->m_hlayout[f], kIdentity, kMatrixBytes);
    memcpy(prms->m_alayout[f], kIdentity, kMatrixBytes);
  }
}

void InitQX7406PRMS(QX7406PRMS* prms) {
  InitQX7406PRMSDefaults(prms);

  /* The driver's buffer: m_hlayout[0], m_hlayout[1], m_alayout[0],
     m_alayout[1], nine native int16 values each, then 76 unused bytes. */
  uint8_t buffer[QXD_MATRICES_BUF_LEN];
  memset(buffer, 0, sizeof(buffer));
  if (QXOS_Ioctl(g_magFd, MAG_IOC_GET_MATRICES, buffer) < 0) {
    const int error = errno;
    QXMD_Message(QXMD_LOG, QXMD_PRIO_DEBUG, "%s:%s\n", "InitQX7406PRMS",
                 strerror(error));
    return; /* the identity matrices of the defaults stay */
  }
  const uint8_t* p = buffer;
  for (int f = 0; f < QXMD_FORMS; ++f, p += kMatrixBytes) {
    memcpy(prms->m_hlayout[f], p, kMatrixBytes);
  }
  for (int f = 0; f < QXMD_FORMS; ++f, p += kMatrixBytes) {
    memcpy(prms->m_alayout[f], p, kMatrixBytes);
  }
}

int16_t ReadQX7406FUSEROM(QX7406PRMS* prms) {
  static const char kName[] = "ReadQX7406FUSEROM";
  if (!QXD_SetMode(QX7406_MODE_POWER_DOWN)) {
    QXMD_ReportError(kName, 391);
    return 128;
  }
  if (!QXD_SetMode(QX7406_MODE_FUSE_ROM)) {
    QXMD_ReportError(kName, 397);
    return 128;
  }
  uint8_t asa[3] = {0, 0, 0};
  if (!QXD_RxData(QX7406_REG_ASAX, asa, 3)) {
    QXMD_ReportError(kName, 403);
    return 128;
  }
  for (int i = 0; i < 3; ++i) {
    prms->m_asa[i] = (int16_t)asa[i]; /* 0..255, never negative */
  }
  if (!QXD_SetMode(QX7406_MODE_POWER_DOWN)) {
    QXMD_ReportError(kName, 420);
    return 128;
  }
  return 0;
}

void PrepareMeasure(QX7406PRMS* prms, int16_t form) {
  prms->m_form = ValidForm(form) ? form : 0;
  LoadForm(prms, prms->m_form);
  prms->m_cntSuspend = 0;
  prms->m_cntEstimate = 0;
}

int16_t InitQX7406_Measure(QX7406PRMS* prms) {
  if (!QXD_ResetQX7406()) {
    QXMD_ReportError("InitQX7406_Measure", 453);
    return 128;
  }
  PrepareMeasure(prms, CurrentForm());
  QXMD_Message(QXMD_LOG, QXMD_PRIO_DEBUG, "%s: m_form=%d", "InitQX7406_Measure",
               (int)prms->m_form);
  return 0;
}

void ClearPersistedParameters(QX7406PRMS* prms) {
  for (int f = 0; f < QXMD_FORMS; ++f) {
    prms->m_hsuc_hdst[f] = 0;
    for (int i = 0; i < 3; ++i) {
      prms->m_hsuc_ho[f][i] = 0;
      prms->m_hflucv_href[f][i] = 0;
      prms->m_hsuc_hbase[f][i] = 0;
    }
  }
}

void LoadForm(QX7406PRMS* prms, int16_t form) {
  if (!ValidForm(form)) return;
  for (int i = 0; i < 3; ++i) {
    prms->m_ho[i] = prms->m_hsuc_ho[form][i];
    prms->m_ho32[i] = prms->m_hsuc_ho[form][i];
  }
  prms->m_hdst = prms->m_hsuc_hdst[form];
  for (int i = 0; i < 3; ++i) {
    prms->m_hbase[i] = prms->m_hsuc_hbase[form][i];
  }
  QXSC_ClearVectors(prms->m_hdata);
  /* An observer attached by a host tool (null in the daemon) stays. The
     kept level comes from the settings file as a sign-extended 16-bit
     value, so cutting it to 16 bits loses nothing. */
  const QXSC_EstimatorObserver* const observer = prms->m_estimator.observer;
  QXSC_InitEstimator(&prms->m_estimator, nullptr, nullptr, 1, prms->m_ho,
                     (int16_t)prms->m_hdst);
  prms->m_estimator.observer = observer;
  QXSC_InitFieldCheck(&prms->m_hflucv, prms->m_hflucv_href[form],
                      QXMD_FIELD_THRESHOLD);
}

void PersistForm(QX7406PRMS* prms, int16_t form) {
  if (!ValidForm(form)) return;
  for (int i = 0; i < 3; ++i) {
    prms->m_hsuc_ho[form][i] = prms->m_ho[i];
    prms->m_ho32[i] = prms->m_ho[i];
  }
  prms->m_hsuc_hdst[form] = prms->m_hdst;
  for (int i = 0; i < 3; ++i) {
    prms->m_hflucv_href[form][i] = prms->m_hflucv.href[i];
    prms->m_hsuc_hbase[form][i] = prms->m_hbase[i];
  }
}
