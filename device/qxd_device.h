/*
 * Magnetometer device layer: one process-wide descriptor and one function per
 * driver request. Each function packs its buffer, issues exactly one request
 * and reports a failure in the daemon's standard words. Results: 1 success,
 * 0 failure. Nothing is retried, cached or locked.
 */
#ifndef QXD_DEVICE_H
#define QXD_DEVICE_H

#include <stdint.h>

/* The chip's registers 0x02..0x09 in address order. Axes are int16, low
   byte first. */
typedef struct {
  uint8_t m_st1;
  uint8_t m_hxl, m_hxh;
  uint8_t m_hyl, m_hyh;
  uint8_t m_hzl, m_hzh;
  uint8_t m_st2;
} MagRawBlock;
static_assert(sizeof(MagRawBlock) == 8, "MagRawBlock is 8 bytes");

/* One orientation report: twelve int32 values, 48 bytes. */
typedef struct {
  // clang-format off
  int32_t m_flags;     /* 0x0002 magnetic data due, 0x0004 orientation due */
  int32_t m_ax, m_ay, m_az; /* acceleration [1/720 g] */
  int32_t m_accStatus; /* always 3 */
  int32_t m_hx, m_hy, m_hz; /* normalised magnetic vector [decomposition units] */
  int32_t m_magStatus; /* accuracy level 0..3 */
  int32_t m_yaw;       /* [1/64 degree] 0..23039 */
  int32_t m_pitch;     /* [1/64 degree] -11519..11520 */
  int32_t m_roll;      /* [1/64 degree] -5760..5760 */
  // clang-format on
} YPRRecord;
static_assert(sizeof(YPRRecord) == 48, "YPRRecord is 48 bytes");

/* Descriptor of "/dev/qxm7406_dev", -1 while closed. */
extern int g_magFd;

int16_t QXD_InitDevice(void);
void QXD_DeinitDevice(void);
int16_t QXD_TxData(uint8_t address, const uint8_t* data, uint32_t length);
int16_t QXD_RxData(uint8_t address, uint8_t* output, uint32_t length);
int16_t QXD_ResetQX7406(void);
int16_t QXD_GetMagneticData(MagRawBlock* block);
void QXD_SetYPR(const YPRRecord* record);
int16_t QXD_GetOpenStatus(int32_t* status);
int16_t QXD_GetCloseStatus(int32_t* status);
int16_t QXD_SetMode(uint8_t mode);
int16_t QXD_GetDelay(int64_t delay[3]);
int16_t QXD_GetLayout(int16_t* layout);
int16_t QXD_GetOutbit(int16_t* outbit);

#endif /* QXD_DEVICE_H */
