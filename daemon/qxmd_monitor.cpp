/*
 * The daemon's field-consistency monitor (see qxmd_monitor.h).
 */
#include "daemon/qxmd_monitor.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compass/qxsc.h"
#include "device/qxd_log.h"
#include "device/qxd_time.h"
#include "settings/qxmd_settings.h"

namespace {

/* The kept file's two lines, in this order. */
constexpr char KEY_MAGNITUDE[] = "MON_MAGNITUDE";
constexpr char KEY_DIP_SIN[] = "MON_DIP_SIN";

/* "<settings file>.monitor" into path (PATH_MAX bytes); false when it does
   not fit or the settings path is empty. */
bool MonitorPath(const char* settingsPath, char* path) {
  if (settingsPath == nullptr || settingsPath[0] == '\0') return false;
  const int len =
      snprintf(path, PATH_MAX, "%s%s", settingsPath, QXMD_MONITOR_FILE_SUFFIX);
  return len > 0 && len < PATH_MAX;
}

/* One "KEY = value" line with value in lo..hi. */
bool ReadItem(FILE* fp, const char* key, int32_t lo, int32_t hi,
              int16_t* value) {
  char name[64];
  long v = 0;
  if (fscanf(fp, "%63s = %11ld", name, &v) != 2) return false;
  if (strcmp(name, key) != 0 || v < lo || v > hi) return false;
  *value = (int16_t)v;
  return true;
}

int16_t WriteKept(FILE* fp, const void* context) {
  const QXSC_MonitorReference* ref =
      static_cast<const QXSC_MonitorReference*>(context);
  return (int16_t)(fprintf(fp, "%s = %d\n%s = %d\n", KEY_MAGNITUDE,
                           (int)ref->magnitude, KEY_DIP_SIN,
                           (int)ref->dipSin) > 0
                       ? 1
                       : 0);
}

}  // namespace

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
  memcpy(prms->m_monitorBase, prms->m_hbase, sizeof(prms->m_hbase));
  prms->m_monitorForm = prms->m_form;
  if (prms->m_monitorOn != 0 && prms->m_monitorKept.magnitude > 0)
    (void)QXSC_MonitorSeed(&prms->m_monitor, &prms->m_monitorKept);
}

void MonitorFieldSample(QX7406PRMS* prms, int16_t fresh, int16_t withAcc,
                        int16_t stepMs) {
  if (prms->m_monitorOn == 0) return;
  /* m_form is kept within 0..1 by every writer of it. */
  const int16_t f = prms->m_form;
  /* An offset confirmed on another base or form means nothing here. */
  if (f != prms->m_monitorForm ||
      memcmp(prms->m_hbase, prms->m_monitorBase, sizeof(prms->m_hbase)) != 0) {
    QXSC_MonitorForget(&prms->m_monitor);
    memcpy(prms->m_monitorBase, prms->m_hbase, sizeof(prms->m_hbase));
    prms->m_monitorForm = f;
  }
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
  /* The offset confirmed earlier explains the field again (return, at
     accuracy 3), or the one learned since does not (fallback, at 0, the
     estimator learning on): the confirmed offset comes back into use and is
     persisted, so that a passing disturbance does not cost a good
     calibration. */
  const int16_t restore = prms->m_monitor.restore;
  if (restore != QXSC_MON_KEEP) {
    for (int i = 0; i < 3; ++i) prms->m_ho[i] = prms->m_monitor.confirmed[i];
    if (restore == QXSC_MON_RETURN) {
      QXSC_ResetEstimator(&prms->m_estimator, prms->m_ho, 3, 1);
      prms->m_hdst = 3;
    }
    PersistForm(prms, f);
    return;
  }
  /* The field has contradicted the offset in use for long: the estimator
     starts again as after a field change (level 0, buffers cleared, the
     offset in use kept until it accepts a new one). The saved calibration
     changes only with that acceptance. */
  if (prms->m_monitor.reopen != 0) {
    QXSC_ResetEstimator(&prms->m_estimator, prms->m_ho, 0, 1);
    prms->m_hdst = 0;
  }
}

int32_t ReportedAccuracy(const QX7406PRMS* prms) {
  if (prms->m_monitorOn == 0) return prms->m_hdst;
  return QXSC_MonitorAccuracy(&prms->m_monitor, prms->m_hdst);
}

int16_t LoadMonitorFile(QX7406PRMS* prms, const char* settingsPath) {
  prms->m_monitorKept.magnitude = 0;
  prms->m_monitorKept.dipSin = 0;
  char path[PATH_MAX];
  if (!MonitorPath(settingsPath, path)) return 0;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0; /* none kept: no state */
  struct stat st;
  FILE* fp = nullptr;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) fp = fdopen(fd, "r");
  if (fp == nullptr) {
    close(fd);
    QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO,
                 "LoadMonitorFile: %s is not a regular file; ignored.", path);
    return 0;
  }
  QXSC_MonitorReference ref = {0, 0};
  const bool ok =
      ReadItem(fp, KEY_MAGNITUDE, QXSC_MON_SEED_MIN, 32767, &ref.magnitude) &&
      ReadItem(fp, KEY_DIP_SIN, -2048, 2048, &ref.dipSin);
  fclose(fp);
  if (!ok) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_INFO,
                 "LoadMonitorFile: %s is not a monitor file; ignored.", path);
    return 0;
  }
  prms->m_monitorKept = ref;
  return 1;
}

int16_t SaveMonitorFile(QX7406PRMS* prms, const char* settingsPath) {
  QXSC_MonitorReference ref;
  if (QXSC_MonitorKeep(&prms->m_monitor, &ref) != 0) prms->m_monitorKept = ref;
  if (prms->m_monitorKept.magnitude <= 0) return 1; /* nothing to keep */
  char path[PATH_MAX];
  if (!MonitorPath(settingsPath, path)) return 0;
  return SaveFileSafely(path, WriteKept, &prms->m_monitorKept,
                        "SaveMonitorFile");
}
