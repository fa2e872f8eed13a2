// The pipeline's run-time path allocates nothing: a few hundred
// GetMagneticVector / CalcDirection / ReportOrientation calls, on a stream
// that turns, holds still, overflows and changes its base, run inside a
// window that counts every heap allocation of the process.
//
// This suite links its own OS seam (below) instead of the virtual driver,
// whose call trace allocates: the report's one request is answered here.
#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>
#include <vector>

#include "daemon/qxmd_pipeline.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "device/qxd_os.h"
#include "state/qx7406prms.h"
#include "tests/fixtures/mag_stream.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QXMD_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QXMD_SANITIZER_ALLOCATOR 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_yprRequests{0};

void Count() {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

#ifdef QXMD_SANITIZER_ALLOCATOR
// The sanitizer's allocator serves malloc and operator new alike; its hooks
// see both.
#include <sanitizer/allocator_interface.h>
namespace {
void OnMalloc(const volatile void*, size_t) { Count(); }
void OnFree(const volatile void*) {}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
}  // namespace
#else
// glibc: the executable's malloc family interposes on every caller,
// operator new included; the real allocator lies behind __libc_*.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}
void* memalign(size_t alignment, size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  Count();
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** p, size_t alignment, size_t n) {
  Count();
  *p = __libc_memalign(alignment, n);
  return *p != nullptr ? 0 : ENOMEM;
}
void free(void* p) { __libc_free(p); }
}
#endif

// ---- The OS seam of this suite: only the report's request succeeds ----

int QXOS_Open(const char*, int) {
  errno = ENOENT;
  return -1;
}
int QXOS_Close(int) { return 0; }
int QXOS_OpenMode(const char*, int, mode_t) {
  errno = ENOENT;
  return -1;
}
int QXOS_Fstat(int, struct stat*) {
  errno = EBADF;
  return -1;
}
int QXOS_Stat(const char*, struct stat*) {
  errno = ENOENT;
  return -1;
}
ssize_t QXOS_Write(int, const void*, size_t) {
  errno = EBADF;
  return -1;
}
int QXOS_Rename(const char*, const char*) {
  errno = ENOENT;
  return -1;
}
int QXOS_Ioctl(int, uint32_t request, void*) {
  if (request == MAG_IOC_SET_YPR) {
    g_yprRequests.fetch_add(1);
    return 0;
  }
  errno = ENOTTY;
  return -1;
}
int QXOS_TimerCreate(clockid_t, struct sigevent*, timer_t*) {
  errno = ENOSYS;
  return -1;
}
int QXOS_TimerSetTime(timer_t, int, const struct itimerspec*,
                      struct itimerspec*) {
  errno = ENOSYS;
  return -1;
}
int QXOS_TimerDelete(timer_t) { return 0; }
int QXOS_ClockGetTime(clockid_t, struct timespec* ts) {
  ts->tv_sec = 0;
  ts->tv_nsec = 0;
  return 0;
}
int QXOS_NanoSleep(const struct timespec*, struct timespec*) { return 0; }
int QXOS_ThreadCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                      void*) {
  return ENOSYS;
}
int QXOS_ThreadJoin(pthread_t, void**) { return ENOSYS; }

namespace {

struct Sample {
  int16_t bdata[8];
  int16_t avec[3];
};

// Turning, then still, with one overflow block and one base change.
std::vector<Sample> MakeStream(int n) {
  qxmd_test::MagStreamParams params;
  qxmd_test::MagStreamSetOffset(&params, 120, -60, 40);
  params.strength = 833;
  params.motion = qxmd_test::MagMotion::kTumble;
  params.rateDeg = 6.0;
  qxmd_test::MagStream stream;
  qxmd_test::MagStreamInit(&stream, params);
  const int16_t asa[3] = {128, 128, 128};
  std::vector<Sample> samples((size_t)n);
  int16_t v[3] = {0, 0, 0};
  for (int k = 0; k < n; ++k) {
    if (k < n / 2) qxmd_test::MagStreamNext(&stream, v);  // later: held still
    int32_t field[3] = {v[0], v[1], v[2]};
    uint8_t st2 = 0;
    if (k == n / 3) st2 = 0x08;             // sensor overflow
    if (k == 2 * n / 3) field[0] += 40000;  // leaves the base window
    uint8_t block[8];
    qxmd_test::MagRawBlockFromField(field, asa, true, st2, block);
    qxmd_test::MagRawBlockWiden(block, samples[(size_t)k].bdata);
    samples[(size_t)k].avec[0] = 0;
    samples[(size_t)k].avec[1] = (int16_t)(k % 50);
    samples[(size_t)k].avec[2] = -720;
  }
  return samples;
}

TEST(PipelineAllocationTest, RunTimePathAllocatesNothing) {
  const std::vector<Sample> stream = MakeStream(400);
  QX7406PRMS prms;
  InitQX7406PRMSDefaults(&prms);
  for (int i = 0; i < 3; ++i) prms.m_asa[i] = 128;
  prms.m_layout = 1;
  ClearPersistedParameters(&prms);
  PrepareMeasure(&prms, 0);
  g_consoleMode = 0;
  g_magFd = 3;
  int16_t codes = 0;

  g_allocations = 0;
  g_counting = true;
  for (const Sample& s : stream) {
    codes |= GetMagneticVector(s.bdata, &prms, 0, 10);
    for (int i = 0; i < 3; ++i) prms.m_avec[i] = s.avec[i];
    CalcDirection(&prms);
    ReportOrientation(&prms, 6);
  }
  g_counting = false;
  g_magFd = -1;

  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_EQ(g_yprRequests.load(), (long)stream.size());
  // The stream went through the restart paths it was built for.
  EXPECT_NE(codes & QXMD_MAG_OVERFLOW, 0);
  EXPECT_NE(codes & QXMD_MAG_BASE_CHANGED, 0);
}

// The counter itself works: malloc and operator new inside the window are
// seen (called through volatile pointers so that no call is optimised out).
TEST(PipelineAllocationTest, CounterSeesAllocations) {
  void* (*volatile allocate)(size_t) = malloc;
  void* (*volatile allocateNew)(size_t) = &::operator new;
  g_allocations = 0;
  g_counting = true;
  void* a = allocate(64);
  void* b = allocateNew(64);
  g_counting = false;
  free(a);
  ::operator delete(b);
  EXPECT_EQ(g_allocations.load(), 2);
}

}  // namespace
