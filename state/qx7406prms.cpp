/*
 * The state record's defaults and the moves between the calibration in use
 * and the calibration kept per form.
 */
#include "state/qx7406prms.h"

#include <string.h>

#include "compass/qxsc.h"

namespace {

constexpr int16_t IDENTITY_MATRIX[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr unsigned MATRIX_VALUES = 9;
constexpr unsigned MATRIX_BYTES = MATRIX_VALUES * sizeof(int16_t); /* 18 */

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
    memcpy(prms->m_hlayout[f], IDENTITY_MATRIX, MATRIX_BYTES);
    memcpy(prms->m_alayout[f], IDENTITY_MATRIX, MATRIX_BYTES);
  }
}

void PrepareMeasure(QX7406PRMS* prms, int16_t form) {
  prms->m_form = ValidForm(form) ? form : 0;
  LoadForm(prms, prms->m_form);
  prms->m_cntSuspend = 0;
  prms->m_cntEstimate = 0;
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
