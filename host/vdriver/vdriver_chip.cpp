/*
 * The virtual driver's QX7406 chip: the register file, the fuse ROM and the
 * measurement (see vdriver.h for its behaviour).
 */
#include <errno.h>
#include <string.h>

#include "device/qxd_ioctl.h"
#include "host/vdriver/vdriver_internal.h"

namespace vdriver {

/* ---- The chip ---- */

/* ASAX..ASAZ: the fuse ROM, not the register file. */
bool IsAsaAddress(unsigned address) {
  return address >= QX7406_REG_ASAX && address < QX7406_REG_ASAX + 3u;
}

// Clears the registers but keeps m_info and the fuse ROM, as a reset does not change the part
// itself. A read waiting for a running measurement fails with EIO.
void ChipResetLocked() {
  VD_Chip& c = S().m_chip;
  memset(c.m_regs, 0, sizeof c.m_regs);
  c.m_regs[QX7406_REG_WIA] = QX7406_WIA_VALUE;
  c.m_regs[QX7406_REG_INFO] = c.m_info;
  if (c.m_measuring) WakeKindLocked(VD_WAIT_DATA, EIO);
  c.m_measuring = false;
}

uint8_t ChipReadLocked(unsigned address) {
  const VD_Chip& c = S().m_chip;
  if (IsAsaAddress(address)) {
    // The fuse ROM is visible in fuse ROM mode; in other modes these addresses read as 0.
    bool fuse = (c.m_regs[QX7406_REG_CNTL1] & 0x0F) == QX7406_MODE_FUSE_ROM;
    return fuse ? c.m_asa[address - QX7406_REG_ASAX] : 0;
  }
  // There is no range check here; MagIoctlLocked checks the whole range before it calls.
  return c.m_regs[address];
}

void ChipWriteLocked(unsigned address, uint8_t value) {
  VD_State& s = S();
  VD_Chip& c = s.m_chip;
  switch (address) {
    case QX7406_REG_CNTL1: {
      c.m_regs[address] = value;
      uint8_t mode = value & 0x0F;
      // Starting again during a measurement moves its end time and leaves the waiters blocked.
      if (mode == QX7406_MODE_SINGLE || mode == QX7406_MODE_SELF_TEST) {
        c.m_measuring = true;
        c.m_measureEnd = AddSaturated(s.m_now, s.m_measureNs);
        // Kept apart from the register, so a later CNTL1 write that does not restart the
        // measurement cannot change its width or mode.
        c.m_measureCntl = value;
      } else if (mode == QX7406_MODE_POWER_DOWN && c.m_measuring) {
        c.m_measuring = false;
        WakeKindLocked(VD_WAIT_DATA, EIO);
      }
      break;
    }
    case QX7406_REG_CNTL2:
    case QX7406_REG_ASTC:
    case 0x0D:
    case 0x0E:
    case QX7406_REG_I2CDIS:
      c.m_regs[address] = value;
      break;
    default: /* read-only registers */
      break;
  }
}

void CompleteMeasurementLocked() {
  VD_State& s = S();
  VD_Chip& c = s.m_chip;
  bool bit16 = (c.m_measureCntl & QX7406_CNTL1_BIT16) != 0;
  // The self-test field needs both the mode and the ASTC bit; with the mode alone the normal field
  // is measured.
  bool selfTest = (c.m_measureCntl & 0x0F) == QX7406_MODE_SELF_TEST &&
                  (c.m_regs[QX7406_REG_ASTC] & 0x40) != 0;
  int32_t field[3];
  if (selfTest) {
    memcpy(field, s.m_selfTest, sizeof field);
  } else if (s.m_fieldSource) {
    s.m_fieldSource(s.m_now, field, s.m_fieldCtx);
  } else {
    memcpy(field, s.m_field, sizeof field);
  }
  int32_t limit = bit16 ? VD_LIMIT_16BIT : VD_LIMIT_14BIT;
  bool overflow = false;
  for (int i = 0; i < 3; i++) {
    // A 14-bit count is four times coarser and the division truncates towards zero: 400 gives 100,
    // -7 gives -1.
    int32_t v = bit16 ? field[i] : field[i] / 4;
    if (v > limit || v < -limit) {
      v = v > 0 ? limit : -limit;
      overflow = true;
    }
    // Stored as two's complement, low byte first: -2 is 0xFFFE, so 0xFE and then 0xFF.
    uint16_t u = (uint16_t)(int16_t)v;
    c.m_regs[QX7406_REG_HXL + 2 * i] = (uint8_t)(u & 0xFF);
    c.m_regs[QX7406_REG_HXL + 2 * i + 1] = (uint8_t)(u >> 8);
  }
  uint8_t st1 = QX7406_ST1_DRDY | s.m_st1Extra;
  // Data-ready still set means the last sample was not read, so overrun is reported. This must be
  // tested before ST1 is overwritten.
  if (c.m_regs[QX7406_REG_ST1] & QX7406_ST1_DRDY) st1 |= QX7406_ST1_DOR;
  c.m_regs[QX7406_REG_ST1] = st1;
  c.m_regs[QX7406_REG_ST2] =
      (uint8_t)((bit16 ? QX7406_ST2_BITM : 0) | s.m_st2Extra |
                (overflow ? QX7406_ST2_HOFL : 0));
  // Written directly, because ChipWriteLocked would take a power-down during a measurement as a
  // cancel and wake the readers with EIO.
  c.m_regs[QX7406_REG_CNTL1] = QX7406_MODE_POWER_DOWN;
  c.m_measuring = false;
  WakeKindLocked(VD_WAIT_DATA, 0);
}

}  // namespace vdriver
