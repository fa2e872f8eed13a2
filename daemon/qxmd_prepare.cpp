/*
 * The state record's preparation against the driver and the chip (see
 * qxmd_prepare.h).
 */
#include "daemon/qxmd_prepare.h"

#include <errno.h>
#include <string.h>

#include "daemon/qxmd_form.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"

namespace {

/* One layout matrix: nine int16 values. */
constexpr unsigned MATRIX_BYTES = sizeof(QX7406PRMS::m_hlayout[0]); /* 18 */

static_assert(4 * MATRIX_BYTES <= QXD_MATRICES_BUF_LEN,
              "the four layout matrices lead the matrices buffer");

}  // namespace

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
  for (int f = 0; f < QXMD_FORMS; ++f, p += MATRIX_BYTES) {
    memcpy(prms->m_hlayout[f], p, MATRIX_BYTES);
  }
  for (int f = 0; f < QXMD_FORMS; ++f, p += MATRIX_BYTES) {
    memcpy(prms->m_alayout[f], p, MATRIX_BYTES);
  }
}

int16_t ReadQX7406FUSEROM(QX7406PRMS* prms) {
  static constexpr char FUNCTION_NAME[] = "ReadQX7406FUSEROM";
  if (!QXD_SetMode(QX7406_MODE_POWER_DOWN)) {
    QXMD_ReportError(FUNCTION_NAME, 391);
    return 128;
  }
  if (!QXD_SetMode(QX7406_MODE_FUSE_ROM)) {
    QXMD_ReportError(FUNCTION_NAME, 397);
    return 128;
  }
  uint8_t asa[3] = {0, 0, 0};
  if (!QXD_RxData(QX7406_REG_ASAX, asa, 3)) {
    QXMD_ReportError(FUNCTION_NAME, 403);
    return 128;
  }
  for (int i = 0; i < 3; ++i) {
    prms->m_asa[i] = (int16_t)asa[i]; /* 0..255, never negative */
  }
  if (!QXD_SetMode(QX7406_MODE_POWER_DOWN)) {
    QXMD_ReportError(FUNCTION_NAME, 420);
    return 128;
  }
  return 0;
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
