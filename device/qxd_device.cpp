/*
 * Magnetometer device layer over "/dev/qxm7406_dev". Every function issues
 * exactly one request through the OS seam; a failing request is reported
 * once, here, with the function's name and the fixed number of its call
 * site. Nothing is retried, cached or locked: the driver serves the main
 * thread (close-status wait) and the measurement thread at the same time.
 */
#include "device/qxd_device.h"

#include <fcntl.h>
#include <string.h>

#include "device/acc_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"

int g_magFd = -1;

namespace {

/* Numbers of the failing system calls, one per call site. */
constexpr int QXD_ERR_OPEN = 58;
constexpr int QXD_ERR_TX = 124;
constexpr int QXD_ERR_RX = 174;
constexpr int QXD_ERR_RESET = 203;
constexpr int QXD_ERR_GET_DATA = 226;
constexpr int QXD_ERR_SET_YPR = 244;
constexpr int QXD_ERR_OPEN_STATUS = 253;
constexpr int QXD_ERR_CLOSE_STATUS = 264;
constexpr int QXD_ERR_SET_MODE = 285;
constexpr int QXD_ERR_GET_DELAY = 305;
constexpr int QXD_ERR_GET_LAYOUT = 324;
constexpr int QXD_ERR_GET_OUTBIT = 345;

/* The not-open check: always the Android log, also in console mode. */
bool IsOpen(const char* function) {
  if (g_magFd < 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: Device file is not opened.",
                 function);
    return false;
  }
  return true;
}

/* One request that reads one unsigned byte; on success the byte,
   zero-extended, goes to the output, on failure the output is untouched. */
int16_t GetByte(const char* function, uint32_t request, int number,
                int16_t* output) {
  if (!IsOpen(function)) {
    return 0;
  }
  uint8_t value = 0;
  if (QXOS_Ioctl(g_magFd, request, &value) < 0) {
    QXMD_ReportSysError(function, number, "ioctl");
    return 0;
  }
  *output = (int16_t)value;
  return 1;
}

}  // namespace

int16_t QXD_InitDevice(void) {
  if (g_magFd < 0) {
    g_magFd = QXOS_Open(QXD_MAG_NODE, O_RDWR);
    if (g_magFd < 0) {
      QXMD_ReportSysError(__func__, QXD_ERR_OPEN, "open");
      g_magFd = -1;
      return 0;
    }
  }
  return ACC_InitDevice() == 1 ? 1 : 0;
}

void QXD_DeinitDevice(void) {
  if (g_magFd >= 0) {
    QXOS_Close(g_magFd);
    g_magFd = -1;
  }
  ACC_DeinitDevice();
}

/* Register-write buffer: byte 0 length + 1, byte 1 address, bytes 2.. the
   data; the rest stays zero. */
int16_t QXD_TxData(uint8_t address, const uint8_t* data, uint32_t length) {
  if (!IsOpen(__func__)) {
    return 0;
  }
  if (length > QXD_TX_MAX) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: Tx size is too large.",
                 __func__);
    return 0;
  }
  uint8_t buffer[QXD_REG_BUF_LEN];
  memset(buffer, 0, sizeof(buffer));
  buffer[0] = (uint8_t)(length + 1);
  buffer[1] = address;
  if (length > 0) {
    memcpy(&buffer[2], data, length);
  }
  if (QXOS_Ioctl(g_magFd, MAG_IOC_WRITE_REGS, buffer) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_TX, "ioctl");
    return 0;
  }
  return 1;
}

/* Register-read buffer: byte 0 the count, byte 1 the first address; the
   driver returns the registers in bytes 1..length. The output is cleared
   first, so that every failure leaves zeros in it. */
int16_t QXD_RxData(uint8_t address, uint8_t* output, uint32_t length) {
  if (length > 0) {
    memset(output, 0, length);
  }
  if (!IsOpen(__func__)) {
    return 0;
  }
  if (length > QXD_RX_MAX) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: Rx size is too large.",
                 __func__);
    return 0;
  }
  uint8_t buffer[QXD_REG_BUF_LEN];
  memset(buffer, 0, sizeof(buffer));
  buffer[0] = (uint8_t)length;
  buffer[1] = address;
  if (QXOS_Ioctl(g_magFd, MAG_IOC_READ_REGS, buffer) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_RX, "ioctl");
    return 0;
  }
  if (length > 0) {
    memcpy(output, &buffer[1], length);
  }
  return 1;
}

int16_t QXD_ResetQX7406(void) {
  if (g_magFd < 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "Magnetometer is not opened.\n");
    return 0;
  }
  if (QXOS_Ioctl(g_magFd, MAG_IOC_RESET, nullptr) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_RESET, "ioctl");
    return 0;
  }
  return 1;
}

int16_t QXD_GetMagneticData(MagRawBlock* block) {
  memset(block, 0, sizeof(*block));
  if (!IsOpen(__func__)) {
    return 0;
  }
  if (QXOS_Ioctl(g_magFd, MAG_IOC_GET_DATA, block) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_GET_DATA, "ioctl");
    return 0;
  }
  return 1;
}

/* No not-open check: a closed node shows as the system's bad-descriptor
   error. The record is copied so that the caller's stays read-only. */
void QXD_SetYPR(const YPRRecord* record) {
  YPRRecord copy = *record;
  if (QXOS_Ioctl(g_magFd, MAG_IOC_SET_YPR, &copy) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_SET_YPR, "ioctl");
  }
}

/* Blocks in the driver until there is an open (non-zero) or suspend (0)
   state to report. No not-open check. */
int16_t QXD_GetOpenStatus(int32_t* status) {
  if (QXOS_Ioctl(g_magFd, MAG_IOC_GET_OPEN_STATUS, status) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_OPEN_STATUS, "ioctl");
    return 0;
  }
  return 1;
}

/* Blocks in the driver until the compass is closed; the return is the
   event, the status value is not examined. No not-open check. */
int16_t QXD_GetCloseStatus(int32_t* status) {
  if (QXOS_Ioctl(g_magFd, MAG_IOC_GET_CLOSE_STATUS, status) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_CLOSE_STATUS, "ioctl");
    return 0;
  }
  return 1;
}

/* mode: the CNTL1 value (power-down 0, fuse-ROM 15, single or self-test
   with the output bit in bit 4), passed as one byte. */
int16_t QXD_SetMode(uint8_t mode) {
  if (!IsOpen(__func__)) {
    return 0;
  }
  uint8_t value = mode;
  if (QXOS_Ioctl(g_magFd, MAG_IOC_SET_MODE, &value) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_SET_MODE, "ioctl");
    return 0;
  }
  return 1;
}

/* delay: three int64 intervals [ns], filled by the driver; element 1 the
   magnetic interval, element 2 the orientation interval, negative: none. */
int16_t QXD_GetDelay(int64_t delay[3]) {
  if (g_magFd < 0) {
    QXMD_Message(QXMD_LOG, QXMD_PRIO_ERROR, "%s: Device file is not opened.\n",
                 __func__);
    return 0;
  }
  if (QXOS_Ioctl(g_magFd, MAG_IOC_GET_DELAY, delay) < 0) {
    QXMD_ReportSysError(__func__, QXD_ERR_GET_DELAY, "ioctl");
    return 0;
  }
  return 1;
}

/* The driver's byte, zero-extended; 0 or above 8 is returned all the same. */
int16_t QXD_GetLayout(int16_t* layout) {
  return GetByte(__func__, MAG_IOC_GET_LAYOUT, QXD_ERR_GET_LAYOUT, layout);
}

/* The driver's byte, zero-extended; values above 1 are returned as well. */
int16_t QXD_GetOutbit(int16_t* outbit) {
  return GetByte(__func__, MAG_IOC_GET_OUTBIT, QXD_ERR_GET_OUTBIT, outbit);
}
