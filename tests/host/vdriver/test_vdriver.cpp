// The virtual driver on one thread: nodes, the chip's registers, modes and
// measurements, the request buffers, simulated time, the timeline, faults and
// the trace. The multi-thread behaviour is in test_vdriver_thread.cpp.
#include <errno.h>
#include <string.h>

#include <vector>

#include "device/acc_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_os.h"
#include "gtest/gtest.h"
#include "host/vdriver/vdriver.h"

namespace {

// Each test drives the simulated driver through the same QXOS_ calls, with one descriptor on each
// node: m_mag for the magnetometer and m_acc for the accelerometer. gtest builds a new fixture for
// every test, so m_world is constructed before SetUp opens the nodes, and the descriptors belong
// to that world. The helpers turn a failed ioctl into its errno, so a test can compare one number.
// They clear errno first, so that an older error is not taken for a new one. Time is simulated:
// only the driver's calls move VD_NowNs, which is why the tests can demand exact nanoseconds.
struct VDriverTest : ::testing::Test {
  VD_World m_world;
  int m_mag = -1;
  int m_acc = -1;

  // An ASSERT that fails here makes gtest skip the test body, so the bodies can use both
  // descriptors unchecked.
  void SetUp() override {
    m_mag = QXOS_Open(QXD_MAG_NODE, 2);
    m_acc = QXOS_Open(QXD_ACC_NODE, 0);
    ASSERT_GE(m_mag, 0);
    ASSERT_GE(m_acc, 0);
  }

  // Returns 0 or errno; registers into out.
  int ReadRegs(uint8_t address, unsigned n, std::vector<uint8_t>* out) {
    // The request carries the count in byte 0 and the address in byte 1. The answer starts at byte
    // 1 and so overwrites the address; n must not exceed QXD_REG_BUF_LEN - 1, or the copy below
    // leaves the buffer.
    uint8_t buf[QXD_REG_BUF_LEN] = {(uint8_t)n, address};
    errno = 0;
    // On failure out keeps its old content; ReadOne relies on this to see an empty vector.
    if (QXOS_Ioctl(m_mag, MAG_IOC_READ_REGS, buf) < 0) return errno;
    out->assign(buf + 1, buf + 1 + n);
    return 0;
  }
  // Returns 0 or errno. The data must fit behind the two header bytes, at most QXD_REG_BUF_LEN - 2
  // bytes, since the copy does not check it.
  int WriteRegs(uint8_t address, std::vector<uint8_t> data) {
    // Byte 0 counts the address together with the data, so writing the single byte 0x40 sends a
    // count of 2. For reads the same byte counts registers only.
    uint8_t buf[QXD_REG_BUF_LEN] = {(uint8_t)(data.size() + 1), address};
    memcpy(buf + 2, data.data(), data.size());
    errno = 0;
    return QXOS_Ioctl(m_mag, MAG_IOC_WRITE_REGS, buf) < 0 ? errno : 0;
  }
  int SetMode(uint8_t mode) {
    errno = 0;
    return QXOS_Ioctl(m_mag, MAG_IOC_SET_MODE, &mode) < 0 ? errno : 0;
  }
  // Fills the block with ST1, three axes of two bytes each and ST2. While a measurement is running
  // the call waits for its end in simulated time; with nothing measured or running it returns EIO.
  int GetData(uint8_t block[8]) {
    errno = 0;
    return QXOS_Ioctl(m_mag, MAG_IOC_GET_DATA, block) < 0 ? errno : 0;
  }
  uint8_t ReadOne(uint8_t address) {
    std::vector<uint8_t> v;
    EXPECT_EQ(ReadRegs(address, 1, &v), 0);
    // 0xEE stands in for a failed read, so a following comparison does not pass by accident on a
    // zero.
    return v.empty() ? 0xEE : v[0];
  }
  // The ASSERT inside leaves only this helper, not the test that called it.
  void SleepNs(int64_t ns) {
    struct timespec ts = {(time_t)(ns / VD_NS_PER_S), (long)(ns % VD_NS_PER_S)};
    ASSERT_EQ(QXOS_NanoSleep(&ts, nullptr), 0);
  }
  // Folds status and error into one number: a status comes back as it is, an error as -1000 -
  // errno, far below the statuses used here. The start value -99 would show a call that succeeded
  // without writing a status.
  int32_t Status(uint32_t request) {
    int32_t status = -99;
    errno = 0;
    if (QXOS_Ioctl(m_mag, request, &status) < 0) return -1000 - errno;
    return status;
  }
};

// Axis i lies in bytes 1 + 2i and 2 + 2i, low byte first. The casts restore the sign: bytes 0x30,
// 0xF8 give 0xF830, which is 63536 unsigned and -2000 as int16_t.
int16_t Axis(const uint8_t* block, int i) {
  return (int16_t)(uint16_t)(block[1 + 2 * i] | (block[2 + 2 * i] << 8));
}

// ---- Nodes and request numbers ----

TEST_F(VDriverTest, NodesAndDescriptors) {
  errno = 0;
  EXPECT_EQ(QXOS_Open("/dev/qxm7406", 2), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(VD_OpenCount(QXD_MAG_NODE), 1);
  EXPECT_EQ(QXOS_Close(m_mag), 0);
  EXPECT_EQ(VD_OpenCount(QXD_MAG_NODE), 0);
  errno = 0;
  // The closed descriptor must be refused both by a second close and by an ioctl, with the same
  // EBADF.
  EXPECT_EQ(QXOS_Close(m_mag), -1);
  EXPECT_EQ(errno, EBADF);
  uint8_t layout = 0;
  errno = 0;
  EXPECT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_LAYOUT, &layout), -1);
  EXPECT_EQ(errno, EBADF);
}

// The drivers match the whole number: a request with the same nr but another
// size or direction, or the other node's request, is unknown.
TEST_F(VDriverTest, UnknownRequestNumbers) {
  struct Case {
    const char* name;
    bool onMag;
    uint32_t request;
  };
  // In the usual Linux layout the top two bits are the direction, the next 14 the size, then 8
  // bits of type and 8 of nr. So 0x80046309 differs from a one-byte layout request in its size
  // field alone, and 0xC0046301 sets both direction bits.
  const Case cases[] = {
      {"layout with size 4", true, 0x80046309u},
      {"delay with real size 24", true, 0x80186330u},
      {"write regs as read/write", true, 0xC0046301u},
      {"accelerometer read on the magnetometer", true, ACC_IOC_READ},
      {"reset on the accelerometer", false, MAG_IOC_RESET},
      {"start with a size", false, 0x00016103u},
  };
  for (const Case& c : cases) {
    // The largest buffer of the interface is passed, so even a request that claims 24 bytes points
    // at enough memory.
    uint8_t buf[QXD_MATRICES_BUF_LEN] = {};
    errno = 0;
    EXPECT_EQ(QXOS_Ioctl(c.onMag ? m_mag : m_acc, c.request, buf), -1)
        << c.name;
    EXPECT_EQ(errno, EINVAL) << c.name;
  }
}

// ---- The chip ----

TEST_F(VDriverTest, RegistersAfterReset) {
  VD_SetInfo(0x5A);
  // ASTC and the mode are made non-zero first; otherwise the zeros expected below would prove
  // nothing about the reset.
  ASSERT_EQ(WriteRegs(QX7406_REG_ASTC, {0x40}), 0);
  ASSERT_EQ(SetMode(QX7406_MODE_FUSE_ROM), 0);
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_RESET, nullptr), 0);
  std::vector<uint8_t> regs;
  ASSERT_EQ(ReadRegs(QX7406_REG_WIA, 13, &regs), 0);
  // Thirteen registers from WIA on: the fixed 0x48, then the info byte, which the reset must keep
  // because it belongs to the simulated chip and not to its state, then eleven zeros.
  const std::vector<uint8_t> expected = {0x48, 0x5A, 0, 0, 0, 0, 0,
                                         0,    0,    0, 0, 0, 0};
  EXPECT_EQ(regs, expected);
  EXPECT_EQ(ReadOne(QX7406_REG_I2CDIS), 0);
}

TEST_F(VDriverTest, FuseRomOnlyInFuseRomMode) {
  VD_SetFuseRom(1, 128, 254);
  struct Case {
    uint8_t mode;
    std::vector<uint8_t> asa;
    uint8_t cntl1;
  };
  // The order matters, as each case switches straight from the mode before it. The last one
  // therefore also shows that leaving the fuse ROM mode hides the values again, and the third that
  // the 16-bit flag does not: 0x0F | 0x10 reads back as 0x1F.
  const Case cases[] = {
      {QX7406_MODE_POWER_DOWN, {0, 0, 0}, 0},
      {QX7406_MODE_FUSE_ROM, {1, 128, 254}, 15},
      {QX7406_MODE_FUSE_ROM | QX7406_CNTL1_BIT16, {1, 128, 254}, 0x1F},
      {0x02, {0, 0, 0}, 0x02},  // a mode the daemon does not use
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetMode(c.mode), 0);
    std::vector<uint8_t> asa;
    ASSERT_EQ(ReadRegs(QX7406_REG_ASAX, 3, &asa), 0);
    EXPECT_EQ(asa, c.asa) << "mode " << (int)c.mode;
    EXPECT_EQ(ReadOne(QX7406_REG_CNTL1), c.cntl1) << "mode " << (int)c.mode;
  }
  // Writes to the fuse ROM and to WIA are ignored.
  ASSERT_EQ(WriteRegs(QX7406_REG_ASAX, {9, 9, 9}), 0);
  ASSERT_EQ(WriteRegs(QX7406_REG_WIA, {0}), 0);
  // The loop ended in mode 0x02, where the fuse ROM reads as zero, so the mode must be set again
  // before the old value 1 can be seen.
  ASSERT_EQ(SetMode(QX7406_MODE_FUSE_ROM), 0);
  EXPECT_EQ(ReadOne(QX7406_REG_ASAX), 1);
  EXPECT_EQ(ReadOne(QX7406_REG_WIA), 0x48);
}

// One measurement and the block it must give. The field is in 16-bit counts for 14-bit modes too,
// where the driver divides it by 4; the two extra bytes are status bits added to what the
// measurement itself sets.
struct MeasureCase {
  const char* name;
  uint8_t mode;
  int32_t field[3];  // [16-bit counts]
  uint8_t st1Extra, st2Extra;
  int16_t axes[3];  // expected block values
  uint8_t st1, st2;
};

class VDriverMeasure : public VDriverTest,
                       public ::testing::WithParamInterface<MeasureCase> {};

// The checks depend on their order: GetData consumes the measurement, and only after it can ST1 be
// seen cleared and the second request fail.
TEST_P(VDriverMeasure, BlockAfterSingleMeasurement) {
  const MeasureCase& c = GetParam();
  VD_SetField(c.field[0], c.field[1], c.field[2]);
  VD_SetMeasureStatus(c.st1Extra, c.st2Extra);
  int64_t start = VD_NowNs();
  ASSERT_EQ(SetMode(c.mode), 0);
  uint8_t block[8];
  ASSERT_EQ(GetData(block), 0);
  // The test never sleeps, so the whole step in time comes from GetData waiting for the
  // measurement.
  EXPECT_EQ(VD_NowNs() - start, 7 * VD_NS_PER_MS);  // the default time
  EXPECT_EQ(block[0], c.st1);
  for (int i = 0; i < 3; i++) EXPECT_EQ(Axis(block, i), c.axes[i]) << i;
  EXPECT_EQ(block[7], c.st2);
  // A single measurement drops the chip back to power-down by itself, so each further sample needs
  // a new SetMode.
  EXPECT_EQ(ReadOne(QX7406_REG_CNTL1), QX7406_MODE_POWER_DOWN);
  // The block has been read: DRDY is clear, a second read has nothing.
  EXPECT_EQ(ReadOne(QX7406_REG_ST1), c.st1 & ~0x03);
  EXPECT_EQ(GetData(block), EIO);
}

// The limits are 32760 in 16-bit and 8190 in 14-bit output, and a clipped axis sets 0x08 in ST2.
// 32760 / 4 = 8190 just fits, while 32764 / 4 = 8191 is clipped to 8190 with the bit set. -5 / 4
// gives -1, as C++ division does, where a shift would give -2. The 0x10 in ST2 marks 16-bit
// output.
INSTANTIATE_TEST_SUITE_P(Outputs, VDriverMeasure,
                         ::testing::Values(MeasureCase{"bit16",
                                                       0x11,
                                                       {1000, -2000, 32760},
                                                       0,
                                                       0,
                                                       {1000, -2000, 32760},
                                                       0x01,
                                                       0x10},
                                           MeasureCase{
                                               "bit14_truncates_toward_zero",
                                               0x01,
                                               {4000, -5, 32760},
                                               0,
                                               0,
                                               {1000, -1, 8190},
                                               0x01,
                                               0x00},
                                           MeasureCase{"bit16_clipped",
                                                       0x11,
                                                       {32761, 0, -40000},
                                                       0,
                                                       0,
                                                       {32760, 0, -32760},
                                                       0x01,
                                                       0x18},
                                           MeasureCase{"bit14_clipped",
                                                       0x01,
                                                       {0, 32764, -32764},
                                                       0,
                                                       0,
                                                       {0, 8190, -8190},
                                                       0x01,
                                                       0x08},
                                           MeasureCase{"bad_status_bits",
                                                       0x11,
                                                       {1, 2, 3},
                                                       0x02,
                                                       0x04,
                                                       {1, 2, 3},
                                                       0x03,
                                                       0x14}),
                         [](const ::testing::TestParamInfo<MeasureCase>& info) {
                           // gtest makes this part of the test's name, so case names must be
                           // unique and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

TEST_F(VDriverTest, SelfTestUsesItsFieldOnlyWithAstc) {
  VD_SetField(100, 200, 300);
  VD_SetSelfTestField(-10, 20, -1000);
  uint8_t block[8];
  // The first run is in self-test mode but without the ASTC bit, so it must still measure the
  // ordinary field, z = 300. Only mode and bit together select the self-test field.
  ASSERT_EQ(SetMode(0x18), 0);
  ASSERT_EQ(GetData(block), 0);
  EXPECT_EQ(Axis(block, 2), 300);
  ASSERT_EQ(WriteRegs(QX7406_REG_ASTC, {0x40}), 0);
  ASSERT_EQ(SetMode(0x18), 0);
  ASSERT_EQ(GetData(block), 0);
  EXPECT_EQ(Axis(block, 0), -10);
  EXPECT_EQ(Axis(block, 2), -1000);
  EXPECT_EQ(block[7], 0x10);
}

TEST_F(VDriverTest, DataRequestWithoutMeasurement) {
  uint8_t block[8] = {};
  EXPECT_EQ(GetData(block), EIO);
  // A power-down cancels the running measurement.
  ASSERT_EQ(SetMode(0x11), 0);
  ASSERT_EQ(SetMode(QX7406_MODE_POWER_DOWN), 0);
  EXPECT_EQ(GetData(block), EIO);
  // A finished measurement is answered at once; reading it through the
  // registers up to ST2 consumes it.
  VD_SetField(8, 0, 0);
  ASSERT_EQ(SetMode(0x11), 0);
  // 20 ms is well past the default 7 ms, so the measurement is complete before the registers are
  // read.
  SleepNs(20 * VD_NS_PER_MS);
  std::vector<uint8_t> regs;
  // Eight registers from ST1 are ST1 itself, six data bytes and ST2, so this read ends exactly on
  // the register that releases the data.
  ASSERT_EQ(ReadRegs(QX7406_REG_ST1, 8, &regs), 0);
  EXPECT_EQ(regs[0], 0x01);
  EXPECT_EQ(regs[1], 8);
  EXPECT_EQ(GetData(block), EIO);
}

TEST_F(VDriverTest, MeasurementTimeAndUnreadData) {
  VD_SetMeasureTimeNs(12 * VD_NS_PER_MS);
  uint8_t block[8];
  ASSERT_EQ(SetMode(0x11), 0);
  SleepNs(5 * VD_NS_PER_MS);
  ASSERT_EQ(GetData(block), 0);
  // 5 ms were slept, so GetData waits only the remaining 7 ms and not a full measuring time.
  EXPECT_EQ(VD_NowNs(), 12 * VD_NS_PER_MS);
  // Two measurements without a read between them: the data overrun bit.
  ASSERT_EQ(SetMode(0x11), 0);
  // The sleep must be longer than the 12 ms set above; otherwise the first measurement would not
  // have finished and there would be no unread data to overrun.
  SleepNs(20 * VD_NS_PER_MS);
  ASSERT_EQ(SetMode(0x11), 0);
  ASSERT_EQ(GetData(block), 0);
  EXPECT_EQ(block[0], QX7406_ST1_DRDY | QX7406_ST1_DOR);
}

TEST_F(VDriverTest, RegisterBufferLimits) {
  struct Case {
    const char* name;
    uint32_t request;
    uint8_t byte0, address;
    int err;
  };
  // Two kinds of refusal are kept apart: a count outside the allowed range gives EINVAL, a valid
  // count that runs past register 0x12 gives EIO. For writes byte 0 includes the address, so 15
  // means 14 data bytes and 3 at 0x12 means two bytes, the second one past the end.
  const Case cases[] = {
      {"write of no data", MAG_IOC_WRITE_REGS, 1, 0x0C, EINVAL},
      {"write of 14 bytes", MAG_IOC_WRITE_REGS, 15, 0x00, 0},
      {"write of 15 bytes", MAG_IOC_WRITE_REGS, 16, 0x00, EINVAL},
      {"write past the last register", MAG_IOC_WRITE_REGS, 3, 0x12, EIO},
      {"read of none", MAG_IOC_READ_REGS, 0, 0x00, EINVAL},
      {"read of 15", MAG_IOC_READ_REGS, 15, 0x00, 0},
      {"read of 16", MAG_IOC_READ_REGS, 16, 0x00, EINVAL},
      {"read of the last register", MAG_IOC_READ_REGS, 1, 0x12, 0},
      {"read past the last register", MAG_IOC_READ_REGS, 2, 0x12, EIO},
  };
  for (const Case& c : cases) {
    uint8_t buf[QXD_REG_BUF_LEN] = {c.byte0, c.address};
    errno = 0;
    int r = QXOS_Ioctl(m_mag, c.request, buf);
    EXPECT_EQ(r, c.err ? -1 : 0) << c.name;
    // errno is compared only where a failure is expected, since a successful call need not set it.
    EXPECT_EQ(c.err ? errno : 0, c.err) << c.name;
  }
  errno = 0;
  EXPECT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_DELAY, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(VDriverTest, DriverSettingsReachTheBuffers) {
  int16_t m[36];
  // Values from -18 to 17, all different, so a swapped element or a lost sign shows up in the
  // comparison.
  for (int i = 0; i < 36; i++) m[i] = (int16_t)(i - 18);
  VD_SetMatrices(m);
  VD_SetDelays(1, 20 * VD_NS_PER_MS, -1);
  VD_SetLayout(9);
  VD_SetOutbit(0);
  uint8_t matrices[QXD_MATRICES_BUF_LEN];
  // The 36 values fill 72 bytes of the buffer. With 0xAA set beforehand, the zeros at 72 and 147
  // show that the driver writes the rest of the buffer too.
  memset(matrices, 0xAA, sizeof matrices);
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_MATRICES, matrices), 0);
  EXPECT_EQ(memcmp(matrices, m, sizeof m), 0);
  EXPECT_EQ(matrices[72], 0);
  EXPECT_EQ(matrices[147], 0);
  int64_t delays[3] = {};
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_DELAY, delays), 0);
  EXPECT_EQ(delays[1], 20 * VD_NS_PER_MS);
  EXPECT_EQ(delays[2], -1);
  // Both start values differ from the expected ones, so a call that succeeds without writing is
  // noticed.
  uint8_t layout = 0, outbit = 7;
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_LAYOUT, &layout), 0);
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_OUTBIT, &outbit), 0);
  EXPECT_EQ(layout, 9);
  EXPECT_EQ(outbit, 0);
}

TEST_F(VDriverTest, DefaultsAfterReset) {
  VD_SetLayout(5);
  VD_SetFuseRom(3, 3, 3);
  VD_SetDelays(1, 1, 1);
  ASSERT_EQ(SetMode(0x11), 0);
  SleepNs(VD_NS_PER_S);
  // Left pending on purpose: it would fail every open from the first on, so the successful open
  // after VD_Reset shows that faults are cleared as well.
  VD_FailFrom(VD_CALL_OPEN, 0, 1, EACCES);
  VD_Reset();
  EXPECT_EQ(VD_NowNs(), 0);
  EXPECT_TRUE(VD_Trace().empty());
  EXPECT_EQ(VD_OpenCount(QXD_MAG_NODE), 0);
  // The reset closed all descriptors, so the fixture's old m_mag can no longer be used; m_acc is
  // not reopened and must not be used below.
  m_mag = QXOS_Open(QXD_MAG_NODE, 2);
  ASSERT_GE(m_mag, 0);
  uint8_t layout = 0;
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_LAYOUT, &layout), 0);
  EXPECT_EQ(layout, 1);
  int16_t m[36];
  uint8_t matrices[QXD_MATRICES_BUF_LEN];
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_MATRICES, matrices), 0);
  memcpy(m, matrices, sizeof m);
  // Four 3x3 identity matrices in a row: i % 9 is the place within a matrix, and 0, 4 and 8 are
  // its diagonal. For i = 13 the place is 4, so a 1 is expected.
  for (int i = 0; i < 36; i++) EXPECT_EQ(m[i], (i % 9) % 4 == 0 ? 1 : 0) << i;
  int64_t delays[3];
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_DELAY, delays), 0);
  EXPECT_EQ(delays[1], -1);
  ASSERT_EQ(SetMode(QX7406_MODE_FUSE_ROM), 0);
  EXPECT_EQ(ReadOne(QX7406_REG_ASAX + 1), 128);
  // A measurement had finished unread before the reset; its data-ready bit must not survive.
  EXPECT_EQ(ReadOne(QX7406_REG_ST1), 0);
}

// ---- Accelerometer ----

TEST_F(VDriverTest, AccelerometerReadsOnlyWhileStarted) {
  VD_SetAcc(1000000, -500000, 13611);
  uint8_t rec[ACC_RAW_RECORD_LEN];
  // The pattern shows that a refused read leaves the caller's record untouched.
  memset(rec, 0x55, sizeof rec);
  errno = 0;
  EXPECT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_READ, rec), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(rec[0], 0x55);
  // 0x105 is wider than a byte and 5 is expected back, so only the low byte of the configuration
  // counts.
  int32_t config = 0x105;
  ASSERT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_START, nullptr), 0);
  ASSERT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_SET_CONFIG, &config), 0);
  EXPECT_TRUE(VD_AccStarted());
  EXPECT_EQ(VD_AccConfig(), 5);
  ASSERT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_READ, rec), 0);
  // Copied out because a plain byte array need not be aligned for the record type.
  AccRawRecord r;
  memcpy(&r, rec, sizeof r);
  EXPECT_EQ(r.m_x, 1000000);
  EXPECT_EQ(r.m_y, -500000);
  EXPECT_EQ(r.m_z, 13611);
  EXPECT_EQ(r.m_extra, 0);
  ASSERT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_STOP, nullptr), 0);
  EXPECT_FALSE(VD_AccStarted());
  // Stopping twice is allowed and succeeds.
  EXPECT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_STOP, nullptr), 0);
}

// x equals the simulated time in milliseconds, so a reading tells when it was sampled.
void TiltSource(int64_t timeNs, int32_t acc[3], void*) {
  acc[0] = (int32_t)(timeNs / VD_NS_PER_MS);
  acc[1] = 0;
  acc[2] = -1000000;
}

// ctx must point to an int32_t step that stays alive as long as the source is installed; x grows
// by that step each millisecond and y mirrors it.
void RampField(int64_t timeNs, int32_t field[3], void* ctx) {
  int32_t step = *(const int32_t*)ctx;
  field[0] = (int32_t)(timeNs / VD_NS_PER_MS) * step;
  field[1] = -field[0];
  field[2] = 0;
}

TEST_F(VDriverTest, SourcesFollowSimulatedTime) {
  int32_t step = 3;
  VD_SetFieldSource(RampField, &step);
  VD_SetAccSource(TiltSource, nullptr);
  SleepNs(100 * VD_NS_PER_MS);
  ASSERT_EQ(SetMode(0x11), 0);
  uint8_t block[8];
  ASSERT_EQ(GetData(block), 0);
  EXPECT_EQ(Axis(block, 0), 107 * 3);  // sampled at the end of measuring
  EXPECT_EQ(Axis(block, 1), -107 * 3);
  ASSERT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_START, nullptr), 0);
  AccRawRecord r;
  ASSERT_EQ(QXOS_Ioctl(m_acc, ACC_IOC_READ, &r), 0);
  // The accelerometer is sampled at the moment of the read: 100 ms of sleep plus 7 ms of
  // measuring.
  EXPECT_EQ(r.m_x, 107);
}

// ---- Time ----

TEST_F(VDriverTest, ClockFollowsSleepsAndSteps) {
  // One nanosecond below a full second, so the 1 ns sleep must carry into tv_sec: 5.999999999 s
  // becomes 6.0 s.
  VD_SetClockStart(5 * VD_NS_PER_S + 999999999);
  struct timespec ts;
  SleepNs(1);
  ASSERT_EQ(QXOS_ClockGetTime(CLOCK_MONOTONIC, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 6);
  EXPECT_EQ(ts.tv_nsec, 0);
  // A step back that has to borrow: 6.0 s - 3.000000001 s = 2.999999999 s.
  VD_StepClock(-3 * VD_NS_PER_S - 1);
  ASSERT_EQ(QXOS_ClockGetTime(CLOCK_MONOTONIC, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 2);
  EXPECT_EQ(ts.tv_nsec, 999999999);
  EXPECT_EQ(VD_NowNs(), 1);  // the scheduler's time did not move back
  // The time of the step is scheduler time, not clock time. It falls inside the 2 s sleep, so the
  // clock reads 2.999999999 + 2 + 10 = 14.999999999 s, hence tv_sec 14.
  VD_AtClockStep(VD_NS_PER_S, 10 * VD_NS_PER_S);
  SleepNs(2 * VD_NS_PER_S);
  ASSERT_EQ(QXOS_ClockGetTime(CLOCK_MONOTONIC, &ts), 0);
  EXPECT_EQ(ts.tv_sec, 14);
  errno = 0;
  EXPECT_EQ(QXOS_ClockGetTime(CLOCK_PROCESS_CPUTIME_ID, &ts), -1);
  EXPECT_EQ(errno, EINVAL);
  // tv_nsec must be below 1000000000; this is the smallest value that is refused.
  struct timespec bad = {0, 1000000000};
  errno = 0;
  EXPECT_EQ(QXOS_NanoSleep(&bad, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// ---- Timeline of the applications ----

TEST_F(VDriverTest, OpenAndCloseStatusFollowTheTimeline) {
  // Events are added out of order on purpose: the open at 1 s comes after the others here but must
  // be delivered first. Without a second argument its status is 1.
  VD_AtOpen(2 * VD_NS_PER_S, 7);
  VD_AtSuspend(3 * VD_NS_PER_S);
  VD_AtClose(5 * VD_NS_PER_S);
  VD_AtOpen(1 * VD_NS_PER_S);
  VD_AtDelays(4 * VD_NS_PER_S, 0, 50 * VD_NS_PER_MS, 200 * VD_NS_PER_MS);
  struct Step {
    uint32_t request;
    int32_t status;
    int64_t timeNs;
  };
  // The steps share one clock and one queue, so their order is part of the test. Each wait moves
  // time to its event; waiting for the close at 5 s passes the suspend at 3 s and the delays at 4
  // s. Once the scenario has ended, a wait fails without moving time.
  const Step steps[] = {
      {MAG_IOC_GET_OPEN_STATUS, 1, 1 * VD_NS_PER_S},
      {MAG_IOC_GET_OPEN_STATUS, 7, 2 * VD_NS_PER_S},
      {MAG_IOC_GET_CLOSE_STATUS, 0, 5 * VD_NS_PER_S},
      // The suspend came while nobody waited for an open status: queued.
      {MAG_IOC_GET_OPEN_STATUS, 0, 5 * VD_NS_PER_S},
      // Nothing remains: the scenario has ended.
      {MAG_IOC_GET_OPEN_STATUS, -1000 - ENODEV, 5 * VD_NS_PER_S},
      {MAG_IOC_GET_CLOSE_STATUS, -1000 - ENODEV, 5 * VD_NS_PER_S},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Status(s.request), s.status);
    EXPECT_EQ(VD_NowNs(), s.timeNs);
  }
  EXPECT_TRUE(VD_Ended());
  int64_t delays[3];
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_DELAY, delays), 0);
  // The delays set by the event at 4 s stay readable after the end.
  EXPECT_EQ(delays[2], 200 * VD_NS_PER_MS);
}

TEST_F(VDriverTest, TimeLimitEndsTheScenario) {
  VD_SetTimeLimit(10 * VD_NS_PER_S);
  // The close lies beyond the limit, so it can never be delivered. The wait below ends the
  // scenario at once, and time stays at 9 s rather than running on to 10 s.
  VD_AtClose(20 * VD_NS_PER_S);
  SleepNs(9 * VD_NS_PER_S);
  EXPECT_FALSE(VD_Ended());
  EXPECT_EQ(Status(MAG_IOC_GET_CLOSE_STATUS), -1000 - ENODEV);
  EXPECT_EQ(VD_NowNs(), 9 * VD_NS_PER_S);
  EXPECT_TRUE(VD_Ended());
  SleepNs(5 * VD_NS_PER_S);  // sleeps still work after the end
  EXPECT_EQ(VD_NowNs(), 14 * VD_NS_PER_S);
}

struct CallLog {
  std::vector<int64_t> times;
};

// ctx must be a CallLog that outlives the pending events.
void RecordCall(int64_t timeNs, void* ctx) {
  ((CallLog*)ctx)->times.push_back(timeNs);
  VD_SetLayout(3);  // setters may be used from a timeline callback
}

TEST_F(VDriverTest, TimelineCallbacksRunAtTheirTime) {
  CallLog log;
  // The later call is added first, to show that time and not the order of adding decides. The
  // logged times are those of the events, 10 and 30 ms, not the ends of the sleeps at 20 and 40
  // ms.
  VD_AtCall(30 * VD_NS_PER_MS, RecordCall, &log);
  VD_AtCall(10 * VD_NS_PER_MS, RecordCall, &log);
  SleepNs(20 * VD_NS_PER_MS);
  EXPECT_EQ(log.times, std::vector<int64_t>({10 * VD_NS_PER_MS}));
  SleepNs(20 * VD_NS_PER_MS);
  EXPECT_EQ(log.times,
            std::vector<int64_t>({10 * VD_NS_PER_MS, 30 * VD_NS_PER_MS}));
  uint8_t layout = 0;
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_LAYOUT, &layout), 0);
  EXPECT_EQ(layout, 3);
}

// ---- Faults ----

TEST_F(VDriverTest, FaultsHitTheChosenCalls) {
  struct Case {
    const char* name;
    bool from;
    int n;
    std::vector<bool> fails;  // of five GET_LAYOUT calls
  };
  const Case cases[] = {
      {"first", false, 1, {true, false, false, false, false}},
      {"third only", false, 3, {false, false, true, false, false}},
      {"from the fourth", true, 4, {false, false, false, true, true}},
  };
  for (const Case& c : cases) {
    // Counting must start afresh for each case: the five calls of the case before would otherwise
    // already have used up the third or fourth.
    VD_ClearFaults();
    if (c.from) {
      VD_FailFrom(VD_CALL_IOCTL, MAG_IOC_GET_LAYOUT, c.n, EIO);
    } else {
      VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_LAYOUT, c.n, EIO);
    }
    uint8_t outbit;
    // This ioctl has another request number, so it must neither fail nor count towards n.
    ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_GET_OUTBIT, &outbit), 0) << c.name;
    for (size_t i = 0; i < c.fails.size(); i++) {
      uint8_t layout = 0;
      errno = 0;
      int r = QXOS_Ioctl(m_mag, MAG_IOC_GET_LAYOUT, &layout);
      EXPECT_EQ(r, c.fails[i] ? -1 : 0) << c.name << " call " << i + 1;
      EXPECT_EQ(errno, c.fails[i] ? EIO : 0) << c.name << " call " << i + 1;
      // A failed call leaves the 0 set above; a successful one writes the default layout 1.
      EXPECT_EQ(layout, c.fails[i] ? 0 : 1) << c.name << " call " << i + 1;
    }
  }
}

TEST_F(VDriverTest, FaultsOnOtherCalls) {
  // SetUp has already opened two nodes, but counting starts when the fault is set: the next open
  // succeeds and the one after it fails.
  VD_FailNth(VD_CALL_OPEN, 0, 2, EACCES);
  VD_FailNth(VD_CALL_CLOCK_GETTIME, 0, 1, EPERM);
  VD_FailNth(VD_CALL_NANOSLEEP, 0, 1, EINTR);
  VD_FailNth(VD_CALL_TIMER_CREATE, 0, 1, EAGAIN);
  VD_FailNth(VD_CALL_THREAD_CREATE, 0, 1, EAGAIN);
  EXPECT_GE(QXOS_Open(QXD_ACC_NODE, 0), 0);
  errno = 0;
  EXPECT_EQ(QXOS_Open(QXD_ACC_NODE, 0), -1);
  EXPECT_EQ(errno, EACCES);
  struct timespec ts;
  errno = 0;
  EXPECT_EQ(QXOS_ClockGetTime(CLOCK_MONOTONIC, &ts), -1);
  EXPECT_EQ(errno, EPERM);
  struct timespec req = {1, 0};
  errno = 0;
  EXPECT_EQ(QXOS_NanoSleep(&req, nullptr), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(VD_NowNs(), 0);  // the failed sleep did not sleep
  struct sigevent ev = {};
  ev.sigev_notify = SIGEV_THREAD;
  ev.sigev_notify_function = [](union sigval) {};
  timer_t timer;
  errno = 0;
  EXPECT_EQ(QXOS_TimerCreate(CLOCK_REALTIME, &ev, &timer), -1);
  EXPECT_EQ(errno, EAGAIN);
  pthread_t thread;
  // Like pthread_create, this call returns the error number itself instead of -1 with errno.
  EXPECT_EQ(
      QXOS_ThreadCreate(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr),
      EAGAIN);
}

// ---- Trace and records ----

TEST_F(VDriverTest, TraceRecordsWhatTheDriverSaw) {
  // Drops the opens made by SetUp, so that index 0 below is this test's first call.
  VD_ClearTrace();
  ASSERT_EQ(WriteRegs(QX7406_REG_ASTC, {0x40}), 0);
  int32_t ypr[12];
  for (int i = 0; i < 12; i++) ypr[i] = i * 1000 - 3;
  SleepNs(3 * VD_NS_PER_MS);
  ASSERT_EQ(QXOS_Ioctl(m_mag, MAG_IOC_SET_YPR, ypr), 0);
  uint8_t block[8];
  EXPECT_EQ(GetData(block), EIO);

  std::vector<VD_TraceEntry> all = VD_Trace();
  // The register write, the sleep, the YPR record and the data request: a failed call is traced as
  // well.
  ASSERT_EQ(all.size(), 4u);
  const VD_TraceEntry& w = all[0];
  EXPECT_EQ(w.m_call, VD_CALL_IOCTL);
  EXPECT_EQ(w.m_request, MAG_IOC_WRITE_REGS);
  EXPECT_EQ(w.m_fd, m_mag);
  EXPECT_EQ(w.m_thread, VD_THREAD_MAIN);
  // The whole request buffer is kept, not just the three bytes that carry meaning here.
  ASSERT_EQ(w.m_in.size(), QXD_REG_BUF_LEN);
  EXPECT_EQ(w.m_in[0], 2);
  EXPECT_EQ(w.m_in[1], QX7406_REG_ASTC);
  EXPECT_EQ(w.m_in[2], 0x40);
  EXPECT_EQ(all[1].m_call, VD_CALL_NANOSLEEP);
  EXPECT_EQ(all[1].m_value, 3 * VD_NS_PER_MS);
  // The sleep began at 0, as the register write before it takes no simulated time.
  EXPECT_EQ(all[1].m_endNs, 3 * VD_NS_PER_MS);

  std::vector<VD_TraceEntry> sent = VD_TraceOf(MAG_IOC_SET_YPR);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].m_timeNs, 3 * VD_NS_PER_MS);
  ASSERT_EQ(sent[0].m_in.size(), 48u);
  EXPECT_EQ(memcmp(sent[0].m_in.data(), ypr, 48), 0);
  std::vector<VD_YprEntry> records = VD_Ypr();
  ASSERT_EQ(records.size(), 1u);
  // The last of the twelve values: 11 * 1000 - 3.
  EXPECT_EQ(records[0].m_values[11], 10997);
  EXPECT_EQ(records[0].m_timeNs, 3 * VD_NS_PER_MS);

  std::vector<VD_TraceEntry> data = VD_TraceOf(MAG_IOC_GET_DATA);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].m_result, -1);
  EXPECT_EQ(data[0].m_errno, EIO);
  // A failed request has a result and an errno in the trace but no output bytes.
  EXPECT_TRUE(data[0].m_out.empty());
}

}  // namespace
