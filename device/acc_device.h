/*
 * Accelerometer source on "/dev/mma8452_daemon". The first read starts the
 * chip; every read re-arms a one-shot idle timer; 5 s without a read stops
 * the chip again on the timer's thread. Readings are int32 micro-g counts,
 * converted in single precision to 720 units per g.
 */
#ifndef ACC_DEVICE_H
#define ACC_DEVICE_H

#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

constexpr int ACC_IDLE_STOP_SECONDS = 5;
constexpr int32_t ACC_CONFIG_VALUE = 5;

/* The driver's reading record, 13 bytes, little-endian. */
typedef struct {
  int32_t m_x, m_y, m_z; /* [micro-g] */
  uint8_t m_extra;       /* not used */
} __attribute__((packed)) AccRawRecord;
static_assert(sizeof(AccRawRecord) == 13, "AccRawRecord is 13 bytes");

extern int g_accFd;        /* -1 while closed */
extern timer_t g_accTimer; /* ACC_NO_TIMER while none exists */
/* A macro, not a constexpr like the other constants: timer_t is a pointer
   type, and a pointer made from an integer is no constant expression. */
#define ACC_NO_TIMER ((timer_t)(intptr_t)-1)
/* Set while the daemon has started the chip and not stopped it since. Shared
   by the measurement thread (reads) and the idle timer's thread (stop); the
   test-and-act on either side runs under one lock inside acc_device.cpp. */
extern std::atomic<bool> g_accStarted;

int16_t ACC_InitDevice(void);
void ACC_DeinitDevice(void);
int16_t ACC_GetAccelerationData(float output[3]); /* [m/s^2] */
void ACC_OnIdleTimer(union sigval value);
int16_t QXD_GetAccelerationData(int16_t output[3]); /* [1/720 g] */
/* The raw counts [micro-g] of the last successful read since
   ACC_InitDevice, (0, 0, 0) before the first. The recorder writes them;
   call it on the thread that reads. */
void ACC_LastCounts(int32_t counts[3]);

/* The two single-precision conversion steps, every step in float:
   count [micro-g] -> (float)count * 9.80665e-6f [m/s^2], and
   m/s^2 -> (int16)(int32)(value / 9.8f * 720.0f) [1/720 g], truncated toward
   zero. Used by the reads above and by the offline tools. */
float ACC_CountToMs2(int32_t count);
int16_t ACC_Ms2ToUnits(float ms2);

#endif /* ACC_DEVICE_H */
