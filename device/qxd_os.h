/*
 * The daemon's one seam to the operating system: the device nodes, the
 * accelerometer's idle timer, the monotonic clock, sleep, the measurement
 * thread and the recorder's file (daemon/qxmd_record.h). Two
 * implementations exist and the link picks one:
 *  - qxd_os_libc: forwards every call one to one to the C library
 *    (the device build and the host qxmd);
 *  - the virtual driver (host only): simulated chip, drivers, applications
 *    and time, used by the tests and the simulator.
 * Each function has the contract of the C library call of the same name:
 * 0 or a descriptor on success, -1 with errno set on failure (thread
 * functions return the error number, as pthread does).
 *
 * The functions have C linkage: their symbols are their plain names, so
 * the suites that wrap a seam call at link time name it as it is written
 * (-Wl,--wrap=QXOS_Ioctl, with __wrap_QXOS_Ioctl and __real_QXOS_Ioctl),
 * and a changed signature cannot leave a wrap silently unused.
 */
#ifndef QXD_OS_H
#define QXD_OS_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

extern "C" {

int QXOS_Open(const char* path, int flags);
int QXOS_Close(int fd);
int QXOS_Ioctl(int fd, uint32_t request, void* arg);

/* Files other than the device nodes (the recorder's): open with a mode for
   O_CREAT, fstat, stat, write and rename. QXOS_Close closes them too. */
int QXOS_OpenMode(const char* path, int flags, mode_t mode);
int QXOS_Fstat(int fd, struct stat* st);
int QXOS_Stat(const char* path, struct stat* st);
ssize_t QXOS_Write(int fd, const void* data, size_t len);
int QXOS_Rename(const char* from, const char* to);

int QXOS_TimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer);
int QXOS_TimerSetTime(timer_t timer, int flags, const struct itimerspec* value,
                      struct itimerspec* old);
int QXOS_TimerDelete(timer_t timer);

int QXOS_ClockGetTime(clockid_t clock, struct timespec* ts);
int QXOS_NanoSleep(const struct timespec* request, struct timespec* remain);

int QXOS_ThreadCreate(pthread_t* thread, const pthread_attr_t* attr,
                      void* (*entry)(void*), void* arg);
int QXOS_ThreadJoin(pthread_t thread, void** result);

}  // extern "C"

#endif /* QXD_OS_H */
