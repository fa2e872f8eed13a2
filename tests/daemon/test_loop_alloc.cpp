// The loop's run-time path allocates nothing.
//
// Counting replacements of operator new (and, outside the sanitizer builds,
// of malloc) count the allocations made on the thread that runs the loop.
// The virtual driver stands in for the kernel and allocates for its own
// bookkeeping (the request trace) inside the OS seam; the seam's functions
// are wrapped at link time (--wrap, see tests/daemon/CMakeLists.txt) so that
// time spent inside them is not counted. Everything else on the loop's
// thread - the loop, the device layer, the pipeline, the compass library
// and the log - is counted. A control run with a hook that allocates shows
// that the counter sees an allocation where there is one.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "daemon/qxmd_form.h"
#include "daemon/qxmd_record.h"
#include "device/qxd_os.h"
#include "tests/daemon/test_loop_trace.h"
#include "tests/daemon/turning_world.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QXMD_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QXMD_TEST_SANITIZED 1
#endif

namespace {

thread_local bool t_counting = false;  // this thread runs the loop
thread_local int t_inSeam = 0;         // inside a call of the OS seam
std::atomic<long> g_allocations{0};

void Count() {
  if (t_counting && t_inSeam == 0) g_allocations.fetch_add(1);
}

// Counts while alive, on this thread only.
struct CountingScope {
  CountingScope() { t_counting = true; }
  ~CountingScope() { t_counting = false; }
};

struct SeamScope {
  SeamScope() { ++t_inSeam; }
  ~SeamScope() { --t_inSeam; }
};

}  // namespace

#if !defined(QXMD_TEST_SANITIZED)
// The C library's allocator under its own names (glibc).
extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t n, size_t size);
extern "C" void* __libc_realloc(void* p, size_t size);
extern "C" void __libc_free(void* p);
#define RAW_MALLOC __libc_malloc
#else
#define RAW_MALLOC malloc
#endif

void* operator new(size_t size) {
  Count();
  void* p = RAW_MALLOC(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  Count();
  return RAW_MALLOC(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

#if !defined(QXMD_TEST_SANITIZED)
extern "C" void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  Count();
  return __libc_realloc(p, size);
}
extern "C" void free(void* p) { __libc_free(p); }
#endif

// The OS seam as the daemon's libraries see it. The seam's functions have
// C linkage; the linker sends the libraries' calls of QXOS_X to
// __wrap_QXOS_X, and __real_QXOS_X is the virtual driver's QXOS_X.
extern "C" {
int __real_QXOS_Ioctl(int fd, uint32_t request, void* arg);
int __real_QXOS_ClockGetTime(clockid_t clock, struct timespec* ts);
int __real_QXOS_NanoSleep(const struct timespec* request,
                          struct timespec* remain);
int __real_QXOS_TimerSetTime(timer_t timer, int flags,
                             const struct itimerspec* value,
                             struct itimerspec* old);
ssize_t __real_QXOS_Write(int fd, const void* data, size_t len);
int __real_QXOS_Fstat(int fd, struct stat* st);
int __real_QXOS_Close(int fd);
int __real_QXOS_Rename(const char* from, const char* to);
int __real_QXOS_OpenMode(const char* path, int flags, mode_t mode);

int __wrap_QXOS_Ioctl(int fd, uint32_t request, void* arg) {
  SeamScope seam;
  return __real_QXOS_Ioctl(fd, request, arg);
}
int __wrap_QXOS_ClockGetTime(clockid_t clock, struct timespec* ts) {
  SeamScope seam;
  return __real_QXOS_ClockGetTime(clock, ts);
}
int __wrap_QXOS_NanoSleep(const struct timespec* request,
                          struct timespec* remain) {
  SeamScope seam;
  return __real_QXOS_NanoSleep(request, remain);
}
int __wrap_QXOS_TimerSetTime(timer_t timer, int flags,
                             const struct itimerspec* value,
                             struct itimerspec* old) {
  SeamScope seam;
  return __real_QXOS_TimerSetTime(timer, flags, value, old);
}
ssize_t __wrap_QXOS_Write(int fd, const void* data, size_t len) {
  SeamScope seam;
  return __real_QXOS_Write(fd, data, len);
}
int __wrap_QXOS_Fstat(int fd, struct stat* st) {
  SeamScope seam;
  return __real_QXOS_Fstat(fd, st);
}
int __wrap_QXOS_Close(int fd) {
  SeamScope seam;
  return __real_QXOS_Close(fd);
}
int __wrap_QXOS_Rename(const char* from, const char* to) {
  SeamScope seam;
  return __real_QXOS_Rename(from, to);
}
int __wrap_QXOS_OpenMode(const char* path, int flags, mode_t mode) {
  SeamScope seam;
  return __real_QXOS_OpenMode(path, flags, mode);
}
}  // extern "C"

namespace looptest {
namespace {

// The loop suites' world (OpenAndPrepare) without a log capture: without
// one the host log formats into a fixed buffer, a capture would allocate
// for every message it keeps.
class AllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenAndPrepare(&m_prms);
    if (HasFatalFailure()) return;
    g_allocations.store(0);
  }
  void TearDown() override {
    g_hooks = nullptr;
    QXD_DeinitDevice();
  }
  long RunCounted() {
    {
      CountingScope counting;
      MeasureSNGLoop(&m_prms);
    }
    return g_allocations.load();
  }
  VD_World m_world;
  QX7406PRMS m_prms;
};

int* volatile g_kept = nullptr;
int AllocatingStart() {
  g_kept = new int(1);
  return 0;
}

// Ten simulated seconds at the shortest intervals, with a delay change and
// the accelerometer's first start in the run.
TEST_F(AllocationTest, SteadyRunAllocatesNothing) {
  VD_SetDelays(0, 10 * MS, 20 * MS);
  VD_AtDelays(4 * S, 0, 60 * MS, 200 * MS);
  StopAt(10 * S);
  EXPECT_EQ(RunCounted(), 0);
  EXPECT_GE(Requests(VD_Trace(), MAG_IOC_GET_DATA).size(), 400u);
}

// The same with a recording on, and with one that fails on the loop's
// thread (a full disk: every write fails with ENOSPC): the rows, their
// writes and the failure's one message allocate nothing.
TEST_F(AllocationTest, RecordingAllocatesNothing) {
  char dir[] = "/tmp/qxmd_alloc_record_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/record.txt";
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "full disk" : "recording");
    if (full) {  // a fresh world for the second run
      QXD_DeinitDevice();
      VD_Reset();
      OpenAndPrepare(&m_prms);
    }
    ASSERT_EQ(QXMD_RecordOpen(path.c_str(), QXMD_RECORD_CAP_BYTES, &m_prms), 1);
    if (full) VD_FailFrom(VD_CALL_WRITE, 0, 1, ENOSPC);
    g_allocations.store(0);
    VD_SetDelays(0, 10 * MS, 20 * MS);
    VD_AtDelays(4 * S, 0, 60 * MS, 200 * MS);
    StopAt(10 * S);
    EXPECT_EQ(RunCounted(), 0);
    EXPECT_EQ(QXMD_RecordActive(), full ? 0 : 1);
    QXMD_RecordClose();
  }
  struct stat st;
  ASSERT_EQ(stat((path + ".1").c_str(), &st), 0) << "the first run's file";
  EXPECT_GT(st.st_size, 10 * 400) << "ten seconds of rows";
  unlink((path + ".1").c_str());
  unlink(path.c_str());
  rmdir(dir);
}

// With the field monitor on (QXMD_FIELD_MONITOR=1), in a world that
// calibrates and whose offset then moves: watching and lowering allocate
// nothing either.
TEST_F(AllocationTest, FieldMonitorAllocatesNothing) {
  static const turning_world::Change change = {14 * S};
  VD_SetFieldSource(turning_world::Field, (void*)&change);
  VD_SetAccSource(turning_world::Gravity, nullptr);
  setenv("QXMD_FIELD_MONITOR", "1", 1);
  VD_SetDelays(0, 10 * MS, 20 * MS);
  StopAt(14 * S + 500 * MS);  // lowered within 0.3 s of the change
  EXPECT_EQ(RunCounted(), 0);
  unsetenv("QXMD_FIELD_MONITOR");
  EXPECT_EQ(m_prms.m_hdst, 3);
  EXPECT_EQ(m_prms.m_monitor.state, QXSC_MON_LOWERED_STATE);
}

TEST_F(AllocationTest, CounterSeesAnAllocationOnTheLoopThread) {
  static const QXMD_Hooks hooks = {AllocatingStart, nullptr, nullptr};
  g_hooks = &hooks;
  VD_SetDelays(0, 10 * MS, 20 * MS);
  StopAt(100 * MS);
  EXPECT_EQ(RunCounted(), 1);
  delete g_kept;
  g_kept = nullptr;
}

}  // namespace
}  // namespace looptest
