/*
 * The daemon's field-consistency monitor (see qxmd_monitor.h).
 */
#include "daemon/qxmd_monitor.h"

#include <stdlib.h>
#include <string.h>

#include "compass/qxsc.h"
#include "device/qxd_time.h"

int16_t FieldMonitorRequested(void) {
  const char* value = getenv(QXMD_FIELD_MONITOR_VARIABLE);
  return (int16_t)(value != nullptr && strcmp(value, "1") == 0 ? 1 : 0);
}

int16_t MonitorStepMs(int64_t measureIntervalNs) {
  const int64_t ms = (measureIntervalNs + NS_PER_MS / 2) / NS_PER_MS;
  if (ms < 1) return 1;
  if (ms > 1000) return 1000;
  return (int16_t)ms;
}

void SetFieldMonitor(QX7406PRMS* prms, int16_t on) {
  prms->m_monitorOn = (int16_t)(on != 0 ? 1 : 0);
  QXSC_ResetFieldMonitor(&prms->m_monitor);
}

void MonitorFieldSample(QX7406PRMS* prms, int16_t fresh, int16_t withAcc,
                        int16_t stepMs) {
  if (prms->m_monitorOn == 0) return;
  /* m_form is kept within 0..1 by every writer of it. */
  const int16_t f = prms->m_form;
  int16_t h[3] = {prms->m_hvec[0], prms->m_hvec[1], prms->m_hvec[2]};
  int16_t a[3] = {0, 0, 0};
  QXSC_ApplyLayout(h, prms->m_hlayout[f]);
  if (withAcc != 0) {
    for (int i = 0; i < 3; ++i) a[i] = prms->m_avec[i];
    QXSC_ApplyLayout(a, prms->m_alayout[f]);
  }
  (void)QXSC_MonitorField(&prms->m_monitor, h, a, prms->m_ho,
                          prms->m_estimator.acceptRadius, prms->m_hdst,
                          (int16_t)(fresh != 0 ? 1 : 0), stepMs);
}

int32_t ReportedAccuracy(const QX7406PRMS* prms) {
  if (prms->m_monitorOn == 0) return prms->m_hdst;
  return QXSC_MonitorAccuracy(&prms->m_monitor, prms->m_hdst);
}
