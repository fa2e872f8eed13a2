/*
 * The virtual driver: the host's second implementation of the OS seam
 * (device/qxd_os.h) plus the API through which tests and the simulator set up
 * and inspect a simulated world: the QX7406 chip behind its magnetometer
 * driver, the MMA8452 driver, the applications that open and close the
 * compass, and simulated time. Host only; link the object library qxvirt
 * instead of qxd_os_libc.
 *
 * Simulated time and the scheduler
 *  - Time is a 64-bit nanosecond count since VD_Reset ("sim time"). It moves
 *    only when every thread the scheduler knows is blocked inside a virtual
 *    call; it then jumps to the earliest wake-up (sleep end, measurement end,
 *    timer expiry, timeline event) and everything due at that time happens.
 *  - Known threads: the thread that called VD_Reset (VD_THREAD_MAIN), every
 *    thread created through QXOS_ThreadCreate (ids VD_THREAD_FIRST_CREATED,
 *    +1, ... in creation order) and the driver's timer thread while it runs a
 *    timer callback (VD_THREAD_TIMER). Any other thread is counted only for
 *    the duration of a blocking call it makes; between calls time may move
 *    while it runs.
 *  - Blocking calls: QXOS_NanoSleep, QXOS_ThreadJoin, MAG_IOC_GET_DATA while a
 *    measurement is running, MAG_IOC_GET_OPEN_STATUS, MAG_IOC_GET_CLOSE_STATUS.
 *  - The clock: QXOS_ClockGetTime (CLOCK_MONOTONIC or CLOCK_REALTIME, others
 *    EINVAL) reads sim time + a clock offset. VD_SetClockStart and
 *    VD_StepClock change the offset only (the clock may jump or step back);
 *    sleeps, timers and the timeline run on sim time and never go back.
 *  - Pacing: by default time jumps at once ("as fast as possible"). With
 *    VD_SetPacing(f), f > 0, each advance first waits f times the simulated
 *    step in real time (1.0: no faster than real time).
 *  - End of the scenario: when every known thread is blocked and
 *      - no time limit is set and the timeline is empty, or
 *      - a time limit is set and the earliest wake-up lies beyond it (or
 *        there is none),
 *    the scenario has ended: blocked and later GET_OPEN_STATUS /
 *    GET_CLOSE_STATUS requests fail with ENODEV, and VD_Ended() is true.
 *    Sleeps and timers go on working, so the daemon can stop and exit.
 *    If nothing at all can wake any more, blocked joins fail with EDEADLK.
 *
 * Device nodes: QXOS_Open of QXD_MAG_NODE or QXD_ACC_NODE gives a new
 *  descriptor (numbers from 10 up, flags are recorded, not checked); other
 *  paths ENOENT. Close of an unknown descriptor EBADF. ioctl: unknown
 *  descriptor EBADF; a request number the node's driver does not know (the
 *  whole 32-bit number is matched) EINVAL; a null buffer where one is needed
 *  EFAULT.
 *
 * The QX7406 chip (register file 0x00..0x12)
 *  - Reset (power-on, VD_Reset, MAG_IOC_RESET): WIA 0x48, INFO the value of
 *    VD_SetInfo (default 0), all others 0; the fuse ROM keeps its values.
 *  - CNTL1 (via MAG_IOC_SET_MODE or a register write to 0x0A) reads back as
 *    written. Mode = bits 0-3: 0 power-down (cancels a running measurement),
 *    1 single measurement, 8 self-test measurement, 15 fuse-ROM access; other
 *    modes are stored and do nothing. Bit 4 selects 16-bit output.
 *  - ASAX..ASAZ (0x10..0x12) read as the fuse ROM (VD_SetFuseRom, default
 *    128 each) only while the mode is 15, and as 0 otherwise.
 *  - A measurement (mode 1, or mode 8) takes VD_SetMeasureTimeNs (default
 *    7 ms) of sim time. At its end: HXL..HZH = the field (16-bit counts,
 *    see VD_SetField / VD_SetFieldSource; divided by 4, truncated toward
 *    zero, for 14-bit output) clipped to +-32760 (16-bit) or +-8190 (14-bit),
 *    and a clipped axis sets ST2 HOFL (0x08); ST1 = DRDY (0x01) | the extra
 *    ST1 bits, plus DOR (0x02) when the previous block was still unread;
 *    ST2 = BITM (0x10 with 16-bit output) | the extra ST2 bits
 *    (VD_SetMeasureStatus); CNTL1 returns to 0 (power-down). A self-test
 *    measurement with ASTC bit 0x40 set uses the self-test field instead.
 *  - Register writes to WIA, INFO, ST1, data, ST2 and ASA are ignored, as on
 *    the chip. A register read that includes ST2 clears ST1 DRDY and DOR.
 *    Registers beyond 0x12: EIO.
 *
 * The magnetometer driver
 *  - WRITE_REGS: byte 0 = n + 1 with n = 1..14 data bytes (else EINVAL),
 *    byte 1 = address, bytes 2.. = data. READ_REGS: byte 0 = n = 1..15 (else
 *    EINVAL), byte 1 = address; answers in bytes 1..n.
 *  - RESET: the argument is not looked at.
 *  - SET_MODE: one byte, the CNTL1 value.
 *  - GET_DATA: the 8-byte block ST1..ST2. While a measurement runs it blocks
 *    until its end. Otherwise, if ST1 DRDY is set, the block of the
 *    registers; if not (no measurement since the last block was read, or
 *    power-down cancelled it), it fails with EIO. Either answer clears DRDY.
 *  - SET_YPR: 48 bytes; every record is stored with its sim time (VD_Ypr).
 *  - GET_OPEN_STATUS: blocks until the next open (status != 0) or suspend
 *    (status 0) event of the timeline and writes its status. Events that come
 *    while nobody waits are queued and answered by the next requests, in
 *    order. GET_CLOSE_STATUS: the same with the close events.
 *  - GET_LAYOUT, GET_OUTBIT: one byte (defaults 1 and 1).
 *  - GET_MATRICES: 148 bytes: the 36 int16 of VD_SetMatrices (default four
 *    identity matrices: 1 on the diagonal), then 76 zero bytes. Refuse it
 *    with a fault (VD_FailNth / VD_FailFrom).
 *  - GET_DELAY: three int64 [ns] (default -1, -1, -1: nothing requested).
 *
 * The MMA8452 driver
 *  - ACC_IOC_START / ACC_IOC_STOP set / clear the started state (stopping a
 *    stopped chip succeeds). ACC_IOC_SET_CONFIG reads an int32 and keeps its
 *    first byte. ACC_IOC_READ writes the 13-byte AccRawRecord (x, y, z
 *    micro-g from VD_SetAcc / VD_SetAccSource, last byte 0); while stopped it
 *    fails with EIO and writes nothing.
 *
 * Files: QXOS_OpenMode, QXOS_Fstat, QXOS_Stat, QXOS_Write and QXOS_Rename
 *  work on the host's real files through the C library (they are never the
 *  device nodes); a file's descriptor is one of the driver's numbers (from
 *  the same count as the nodes') standing for the C library's descriptor,
 *  and QXOS_Close of it closes the file (traced as VD_CALL_FILE_CLOSE).
 *  VD_Reset closes files left open. Faults and the trace see these calls
 *  with their own kinds, so a fault set on the nodes' open or close never
 *  hits a file.
 *
 * Timers: QXOS_TimerCreate needs SIGEV_THREAD (else EINVAL), any clock. Only
 *  relative arming (flags 0; TIMER_ABSTIME gives EINVAL); a zero it_value
 *  disarms; it_interval re-arms. The callback runs on the driver's timer
 *  thread at the expiry's sim time, never on the caller's thread, with no
 *  driver lock held. Deleting a timer drops its pending expiries.
 *
 * Faults: VD_FailNth / VD_FailFrom make the n-th call (n = 1: the next one)
 *  counted from the moment the fault is set, or every call from the n-th on,
 *  fail with the chosen errno before it has any effect.
 *
 * Trace: every QXOS_* call is appended when it returns (VD_Trace).
 *
 * No progress: with VD_SetStallLimit(n), n calls in a row at one sim time end
 *  the scenario (status requests fail with ENODEV as at the time limit).
 *
 * Source callbacks are called with the driver's lock held and must not call
 * any VD_ or QXOS_ function. Timeline callbacks (VD_AtCall) run with the lock
 * released while every known thread is blocked; they may call VD_ setters.
 *
 * Thread-safe throughout.
 */
#ifndef VDRIVER_H
#define VDRIVER_H

#include <stdint.h>

#include <string>
#include <vector>

#include "device/qxd_time.h"

/* Calls of the seam, for faults and the trace. */
enum VD_Call {
  VD_CALL_OPEN,
  VD_CALL_CLOSE,
  VD_CALL_IOCTL,
  VD_CALL_TIMER_CREATE,
  VD_CALL_TIMER_SETTIME,
  VD_CALL_TIMER_DELETE,
  VD_CALL_CLOCK_GETTIME,
  VD_CALL_NANOSLEEP,
  VD_CALL_THREAD_CREATE,
  VD_CALL_THREAD_JOIN,
  VD_CALL_FILE_OPEN,  /* QXOS_OpenMode */
  VD_CALL_FILE_CLOSE, /* QXOS_Close of a file's descriptor */
  VD_CALL_FSTAT,
  VD_CALL_STAT,
  VD_CALL_WRITE,
  VD_CALL_RENAME,
};

/* Thread ids in the trace. */
constexpr int VD_THREAD_OTHER = -1;        /* not known to the scheduler */
constexpr int VD_THREAD_MAIN = 0;          /* the thread that called VD_Reset */
constexpr int VD_THREAD_TIMER = 1;         /* the driver's timer thread */
constexpr int VD_THREAD_FIRST_CREATED = 2; /* first QXOS_ThreadCreate thread */

constexpr int64_t VD_NS_PER_MS = NS_PER_MS; /* the daemon's units */
constexpr int64_t VD_NS_PER_S = NS_PER_S;

/* One call as the seam saw it. */
typedef struct {
  int64_t m_timeNs; /* sim time at entry [ns] */
  int64_t m_endNs;  /* sim time at return [ns] (differs for blocking calls) */
  int m_thread;     /* VD_THREAD_* or a created thread's id */
  VD_Call m_call;
  uint32_t m_request;         /* ioctl request number, else 0 */
  int m_fd;                   /* descriptor (open: the new one), else -1 */
  std::string m_path;         /* open, file open, stat, rename: the path
                                 (rename: the old one) */
  int64_t m_value;            /* open, file open: flags; write: the byte
                                 count asked for; nanosleep / timer_settime: the
                                 requested time [ns]; clock_gettime, timer_create:
                                 the clock; ACC_IOC_SET_CONFIG: the int32; thread
                                 create / join: the thread's id */
  std::vector<uint8_t> m_in;  /* ioctl: buffer bytes the driver read
                                 (READ_REGS: bytes 0 and 1) */
  std::vector<uint8_t> m_out; /* ioctl: bytes the driver wrote, empty on
                                 failure (READ_REGS: the n bytes put into
                                 bytes 1..n) */
  int m_result;               /* the call's return value */
  int m_errno; /* errno (thread calls: the error number), 0 on success */
} VD_TraceEntry;

/* One orientation record received by MAG_IOC_SET_YPR. */
typedef struct {
  int64_t m_timeNs; /* sim time [ns] */
  int m_thread;
  int32_t m_values[12];
} VD_YprEntry;

/* Field source: the field at sim time timeNs in 16-bit counts per axis
   (one 16-bit count is 4 times finer than a 14-bit count). */
typedef void (*VD_FieldSource)(int64_t timeNs, int32_t field[3], void* ctx);
/* Acceleration source: counts at sim time timeNs [micro-g] per axis. */
typedef void (*VD_AccSource)(int64_t timeNs, int32_t acc[3], void* ctx);
/* Timeline callback. */
typedef void (*VD_Callback)(int64_t timeNs, void* ctx);

/* ---- World ---- */

/* A fresh world: chip at reset values with default fuse ROM and settings,
   drivers closed, every descriptor and timer forgotten, sim time 0, clock
   offset 0, no faults, empty trace and records, empty timeline, no limit, no
   pacing, sources cleared. The calling thread becomes VD_THREAD_MAIN. All
   threads created through QXOS_ThreadCreate must have been joined. */
void VD_Reset(void);

/* RAII: a fresh world for the lifetime of the object (e.g. a test fixture
   member). */
struct VD_World {
  VD_World() { VD_Reset(); }
  ~VD_World() { VD_Reset(); }
  VD_World(const VD_World&) = delete;
  VD_World& operator=(const VD_World&) = delete;
};

/* ---- Time ---- */

int64_t VD_NowNs(void);                 /* sim time [ns] */
void VD_SetClockStart(int64_t clockNs); /* clock reading at the current sim
                                           time [ns] */
void VD_StepClock(int64_t deltaNs);     /* clock jumps by delta (may be < 0) */
void VD_SetPacing(double factor);       /* 0: as fast as possible; 1.0:
                                           real time */
void VD_SetTimeLimit(int64_t limitNs);  /* scenario ends after it; -1 none */
bool VD_Ended(void);                    /* the scenario has ended */
/* No-progress guard, 0 (the default) off: when `calls` seam calls in a row
   return while sim time stands still (a thread spinning on failing calls,
   e.g. every nanosleep failing at once), the scenario ends as at its time
   limit and VD_Stalled() becomes true. */
void VD_SetStallLimit(int64_t calls);
bool VD_Stalled(void);
int VD_CurrentThread(void); /* the caller's thread id */
/* The argument that the last successful QXOS_ThreadCreate passed to its
   thread (the daemon's measurement thread gets the state record), null
   before any since VD_Reset. It stays valid as long as the creator keeps
   the object alive; read the object only while every known thread is
   blocked (inside a VD_AtCall callback), when nothing else runs. */
void* VD_LastThreadArg(void);

/* ---- Timeline of the simulated applications (sim times [ns]) ---- */

void VD_AtOpen(int64_t timeNs, int32_t status = 1); /* status != 0 */
void VD_AtSuspend(int64_t timeNs);                  /* open status 0 */
void VD_AtClose(int64_t timeNs, int32_t status = 0);
void VD_AtDelays(int64_t timeNs, int64_t d0, int64_t d1, int64_t d2);
void VD_AtClockStep(int64_t timeNs, int64_t deltaNs);
void VD_AtCall(int64_t timeNs, VD_Callback fn, void* ctx);

/* ---- Magnetometer driver and chip settings ---- */

void VD_SetDelays(int64_t d0, int64_t d1, int64_t d2); /* [ns], at once */
void VD_SetLayout(uint8_t layout);
void VD_SetOutbit(uint8_t outbit);
void VD_SetMatrices(const int16_t values[36]);
void VD_SetInfo(uint8_t info); /* INFO now and after resets */
void VD_SetFuseRom(uint8_t asax, uint8_t asay, uint8_t asaz);
void VD_SetRegister(uint8_t address, uint8_t value); /* raw, no side effects;
                                                        0x10..0x12: fuse ROM */
uint8_t VD_GetRegister(uint8_t address);           /* raw register file value */
void VD_SetField(int32_t x, int32_t y, int32_t z); /* 16-bit counts */
void VD_SetSelfTestField(int32_t x, int32_t y, int32_t z); /* 16-bit counts */
void VD_SetFieldSource(VD_FieldSource fn, void* ctx);      /* null: setter */
void VD_SetMeasureStatus(uint8_t st1Extra, uint8_t st2Extra);
void VD_SetMeasureTimeNs(int64_t ns);

/* ---- Accelerometer driver ---- */

void VD_SetAcc(int32_t x, int32_t y, int32_t z);  /* [micro-g] */
void VD_SetAccSource(VD_AccSource fn, void* ctx); /* null: setter */
/* On: timer expiries that fall due are held back until the next
   ACC_IOC_READ, which first lets them run their callbacks, waiting for them
   up to 100 ms of real time (a callback may wait for a lock the reader
   holds); so a stop that falls due with a read lands right before it,
   whichever thread the scheduler would have run first. Held expiries that
   no read takes run when every known thread is blocked, at the same sim
   time. Off by default. */
void VD_SetExpiryBeforeRead(bool on);
bool VD_AccStarted(void);
int VD_AccConfig(void); /* last SET_CONFIG byte, -1 if none */

/* ---- Faults ---- */

/* The n-th call (n >= 1, counted from now) of `call` fails with err; for
   VD_CALL_IOCTL only calls with that request number count. */
void VD_FailNth(VD_Call call, uint32_t request, int n, int err);
/* The n-th and every later call fail. */
void VD_FailFrom(VD_Call call, uint32_t request, int n, int err);
void VD_ClearFaults(void);

/* ---- Records ---- */

std::vector<VD_TraceEntry> VD_Trace(void);
std::vector<VD_TraceEntry> VD_TraceOf(uint32_t request); /* ioctls only */
std::vector<VD_TraceEntry> VD_TraceCalls(VD_Call call);
void VD_ClearTrace(void);
void VD_SetTracing(bool on); /* off: calls are not recorded (long runs) */
std::vector<VD_YprEntry> VD_Ypr(void);
std::vector<VD_YprEntry> VD_TakeYpr(void); /* the records, which are then
                                              forgotten (long runs) */
int VD_OpenCount(const char* path);        /* open descriptors of that node */

#endif /* VDRIVER_H */
