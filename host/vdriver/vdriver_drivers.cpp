/*
 * The virtual driver's two drivers: the magnetometer's requests on the chip
 * and the MMA8452's (see vdriver.h for their behaviour).
 */
#include <errno.h>
#include <string.h>

#include "device/acc_device.h"
#include "device/qxd_ioctl.h"
#include "host/vdriver/vdriver_internal.h"

namespace vdriver {

/* ---- Drivers ---- */

namespace {

/* Bytes the driver reads from / writes to the caller's buffer. */
void CopyIn(VD_TraceEntry& e, const void* arg, size_t n) {
  const uint8_t* p = (const uint8_t*)arg;
  // Keeps a copy in the trace entry. Callers do this before checking the contents, so rejected
  // requests show their input too.
  e.m_in.assign(p, p + n);
}
void CopyOut(VD_TraceEntry& e, void* arg, const void* data, size_t n) {
  memcpy(arg, data, n);
  const uint8_t* p = (const uint8_t*)data;
  e.m_out.assign(p, p + n);
}

/* Returns 0 or the errno. */
int WaitStatusLocked(Lock& lock, VD_WaitKind kind, std::deque<int32_t>& queue,
                     int32_t* status) {
  // Tested before the queue, so once the run has ended even a queued status is no longer
  // delivered.
  if (S().m_ended) return ENODEV;
  if (!queue.empty()) {
    *status = queue.front();
    queue.pop_front();
    return 0;
  }
  // The waiter lives on this stack frame, which is sound because BlockLocked returns only when the
  // wait is over. Its m_status is meaningful when the result is 0.
  VD_Waiter w{};
  w.m_kind = kind;
  int err = BlockLocked(lock, &w);
  if (err == 0) *status = w.m_status;
  return err;
}

/* The magnetometer driver's requests; any other is refused with EINVAL
   before its argument is looked at. */
bool IsMagRequest(uint32_t request) {
  return request == MAG_IOC_WRITE_REGS || request == MAG_IOC_READ_REGS ||
         request == MAG_IOC_SET_MODE || request == MAG_IOC_GET_DATA ||
         request == MAG_IOC_SET_YPR || request == MAG_IOC_GET_OPEN_STATUS ||
         request == MAG_IOC_GET_CLOSE_STATUS || request == MAG_IOC_GET_LAYOUT ||
         request == MAG_IOC_GET_OUTBIT || request == MAG_IOC_GET_MATRICES ||
         request == MAG_IOC_GET_DELAY;
}

/* MAG_IOC_WRITE_REGS: buf[0] = bytes that follow (address and data),
   buf[1] = first register, then the data. */
int WriteRegsLocked(VD_TraceEntry& e, uint8_t* buf) {
  CopyIn(e, buf, QXD_REG_BUF_LEN);
  if (buf[0] < 2 || buf[0] > QXD_TX_MAX + 1) return EINVAL;
  unsigned n = buf[0] - 1u, address = buf[1];
  if (address + n > VD_REG_COUNT) return EIO;
  for (unsigned i = 0; i < n; i++) ChipWriteLocked(address + i, buf[2 + i]);
  return 0;
}

/* MAG_IOC_READ_REGS: buf[0] = count, buf[1] = first register; the data
   comes back from buf[1] on. Reading through ST2 clears DRDY and DOR. */
int ReadRegsLocked(VD_TraceEntry& e, VD_Chip& c, uint8_t* buf) {
  CopyIn(e, buf, 2);
  if (buf[0] < 1 || buf[0] > QXD_RX_MAX) return EINVAL;
  unsigned n = buf[0], address = buf[1];
  if (address + n > VD_REG_COUNT) return EIO;
  uint8_t data[QXD_RX_MAX];
  for (unsigned i = 0; i < n; i++) data[i] = ChipReadLocked(address + i);
  if (address <= QX7406_REG_ST2 && address + n > QX7406_REG_ST2)
    c.m_regs[QX7406_REG_ST1] &= (uint8_t) ~(QX7406_ST1_DRDY | QX7406_ST1_DOR);
  CopyOut(e, buf + 1, data, n);
  return 0;
}

/* MAG_IOC_GET_DATA: waits for a measurement in progress, then hands out
   ST1..ST2 and clears DRDY and DOR; EIO without ready data. */
int GetDataLocked(Lock& lock, VD_TraceEntry& e, VD_Chip& c, void* arg) {
  if (c.m_measuring) {
    VD_Waiter w{};
    w.m_kind = VD_WAIT_DATA;
    int err = BlockLocked(lock, &w);
    if (err != 0) return err;
  }
  if (!(c.m_regs[QX7406_REG_ST1] & QX7406_ST1_DRDY)) return EIO;
  uint8_t block[8];
  memcpy(block, c.m_regs + QX7406_REG_ST1, sizeof block);
  c.m_regs[QX7406_REG_ST1] &= (uint8_t) ~(QX7406_ST1_DRDY | QX7406_ST1_DOR);
  CopyOut(e, arg, block, sizeof block);
  return 0;
}

/* MAG_IOC_SET_YPR: the report, kept with its time and thread. */
int SetYprLocked(VD_TraceEntry& e, VD_State& s, const void* arg) {
  CopyIn(e, arg, 48);
  VD_YprEntry y{};
  y.m_timeNs = s.m_now;
  y.m_thread = e.m_thread;
  memcpy(y.m_values, arg, sizeof y.m_values);
  s.m_ypr.push_back(y);
  return 0;
}

/* MAG_IOC_GET_OPEN_STATUS / MAG_IOC_GET_CLOSE_STATUS: the next queued
   status, waiting for one when none is queued. */
int GetStatusLocked(Lock& lock, VD_TraceEntry& e, VD_State& s, bool open,
                    void* arg) {
  int32_t status = 0;
  int err = WaitStatusLocked(lock, open ? VD_WAIT_OPEN : VD_WAIT_CLOSE,
                             open ? s.m_openQueue : s.m_closeQueue, &status);
  if (err != 0) return err;
  CopyOut(e, arg, &status, sizeof status);
  return 0;
}

}  // namespace

int MagIoctlLocked(Lock& lock, VD_TraceEntry& e, uint32_t request, void* arg) {
  VD_State& s = S();
  VD_Chip& c = s.m_chip;
  if (request == MAG_IOC_RESET) {
    ChipResetLocked();
    return 0;
  }
  if (!IsMagRequest(request)) return EINVAL;
  if (arg == nullptr) return EFAULT;
  uint8_t* buf = (uint8_t*)arg;
  switch (request) {
    case MAG_IOC_WRITE_REGS:
      return WriteRegsLocked(e, buf);
    case MAG_IOC_READ_REGS:
      return ReadRegsLocked(e, c, buf);
    case MAG_IOC_SET_MODE:
      CopyIn(e, arg, 1);
      ChipWriteLocked(QX7406_REG_CNTL1, buf[0]);
      return 0;
    case MAG_IOC_GET_DATA:
      return GetDataLocked(lock, e, c, arg);
    case MAG_IOC_SET_YPR:
      return SetYprLocked(e, s, arg);
    case MAG_IOC_GET_OPEN_STATUS:
    case MAG_IOC_GET_CLOSE_STATUS:
      return GetStatusLocked(lock, e, s, request == MAG_IOC_GET_OPEN_STATUS,
                             arg);
    case MAG_IOC_GET_LAYOUT:
      CopyOut(e, arg, &s.m_layout, 1);
      return 0;
    case MAG_IOC_GET_OUTBIT:
      CopyOut(e, arg, &s.m_outbit, 1);
      return 0;
    case MAG_IOC_GET_MATRICES: {
      uint8_t out[QXD_MATRICES_BUF_LEN] = {};
      memcpy(out, s.m_matrices, sizeof s.m_matrices);
      CopyOut(e, arg, out, sizeof out);
      return 0;
    }
    case MAG_IOC_GET_DELAY:
      CopyOut(e, arg, s.m_delays, sizeof s.m_delays);
      return 0;
  }
  return EINVAL;
}

int AccIoctlLocked(VD_TraceEntry& e, uint32_t request, void* arg) {
  VD_State& s = S();
  switch (request) {
    case ACC_IOC_START:
      s.m_accStarted = true;
      return 0;
    case ACC_IOC_STOP:
      s.m_accStarted = false;
      return 0;
    case ACC_IOC_SET_CONFIG: {
      if (arg == nullptr) return EFAULT;
      CopyIn(e, arg, 4);
      int32_t v;
      memcpy(&v, arg, sizeof v);
      e.m_value = v;
      // The config keeps the first byte, while the trace value holds all four: bytes 2, 1, 0, 0
      // give a config of 2 and, on a little-endian host, a value of 258.
      s.m_accConfig = ((const uint8_t*)arg)[0];
      return 0;
    }
    case ACC_IOC_READ: {
      if (arg == nullptr) return EFAULT;
      // Reads fail until ACC_IOC_START and again after ACC_IOC_STOP.
      if (!s.m_accStarted) return EIO;
      int32_t acc[3];
      if (s.m_accSource) {
        s.m_accSource(s.m_now, acc, s.m_accCtx);
      } else {
        memcpy(acc, s.m_acc, sizeof acc);
      }
      // The record starts with the three axes; whatever follows them is sent as zeros.
      uint8_t out[ACC_RAW_RECORD_LEN] = {};
      memcpy(out, acc, sizeof acc);
      CopyOut(e, arg, out, sizeof out);
      return 0;
    }
  }
  return EINVAL;
}

}  // namespace vdriver
