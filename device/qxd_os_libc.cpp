/*
 * The OS seam on the real system: every QXOS_* call forwards one to one to
 * the C library call of the same name.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/qxd_os.h"

// No mode reaches open() here, so flags must not contain O_CREAT; a call that may create a file
// goes through QXOS_OpenMode. The C linkage comes from the header's earlier declarations.
int QXOS_Open(const char* path, int flags) { return open(path, flags); }

int QXOS_Close(int fd) { return close(fd); }

int QXOS_Ioctl(int fd, uint32_t request, void* arg) {
  // Widening from an unsigned type adds no sign bits: with a 64-bit long, 0x80000001 stays
  // 0x80000001.
  return ioctl(fd, (unsigned long)request, arg);
}

int QXOS_OpenMode(const char* path, int flags, mode_t mode) {
  return open(path, flags, mode);
}

int QXOS_Fstat(int fd, struct stat* st) { return fstat(fd, st); }

int QXOS_Stat(const char* path, struct stat* st) { return stat(path, st); }

ssize_t QXOS_Write(int fd, const void* data, size_t len) {
  // A short write is passed on as its smaller count, not retried, so the caller has to deal with
  // the remaining bytes.
  return write(fd, data, len);
}

int QXOS_Rename(const char* from, const char* to) { return rename(from, to); }

int QXOS_TimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer) {
  return timer_create(clock, event, timer);
}

int QXOS_TimerSetTime(timer_t timer, int flags, const struct itimerspec* value,
                      struct itimerspec* old) {
  // A zero it_value in value disarms the timer instead of firing it at once.
  return timer_settime(timer, flags, value, old);
}

int QXOS_TimerDelete(timer_t timer) { return timer_delete(timer); }

int QXOS_ClockGetTime(clockid_t clock, struct timespec* ts) {
  return clock_gettime(clock, ts);
}

int QXOS_NanoSleep(const struct timespec* request, struct timespec* remain) {
  // A signal handler can end the sleep early with -1 and EINTR; it is not resumed here, and a
  // non-null remain receives the time left.
  return nanosleep(request, remain);
}

int QXOS_ThreadCreate(pthread_t* thread, const pthread_attr_t* attr,
                      void* (*entry)(void*), void* arg) {
  return pthread_create(thread, attr, entry, arg);
}

int QXOS_ThreadJoin(pthread_t thread, void** result) {
  return pthread_join(thread, result);
}
