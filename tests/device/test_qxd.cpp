/*
 * Magnetometer device layer against the virtual driver: what the driver sees
 * of every request (number, buffer bytes, exactly one request per call),
 * the not-open checks, the register-access size limits, the numbered
 * failure reports and the outputs a failure leaves behind.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "device/acc_device.h"
#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "tests/fixtures/open_devices.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Cuts a traced buffer down to the bytes a test names. The min() keeps the end iterator inside the
// vector, so a trace shorter than n gives a shorter result and a failed comparison instead of a
// read past its end.
Bytes Prefix(const Bytes& bytes, size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + (long)std::min(n, bytes.size()));
}

// Copies the object's memory as it lies, in host byte order, so T has to be trivially copyable. On
// a little-endian host (int32_t)7 becomes 07 00 00 00, which is how the expected outputs below are
// built too.
template <typename T>
Bytes BytesOf(const T& value) {
  Bytes bytes(sizeof(T));
  memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

/* A fresh world with both nodes open, closed again at the end. */
using QxdTest = qxmd_test::OpenDevicesTest;

/* ---- Requests as the driver sees them ---- */

struct RequestCase {
  const char* m_name;
  // Runs before the trace is cleared, so requests made by the setup itself do not count towards
  // the one request expected of the call.
  std::function<void()> m_setup;         /* world state before the call */
  // A call without output leaves the vector empty, which then has to equal an empty m_out.
  std::function<int16_t(Bytes*)> m_call; /* the call; its output as bytes */
  uint32_t m_request;
  // Compared as a prefix: an empty list checks nothing about the buffer, whereas m_out is compared
  // in full.
  Bytes m_in;  /* leading bytes the driver read from the buffer */
  Bytes m_out; /* the caller's output after the call */
};

// The fields differ from one another and mix signs, so that two swapped fields or a lost sign
// change the bytes that arrive at the driver.
YPRRecord SampleRecord() {
  YPRRecord r;
  r.m_flags = 0x0006;
  r.m_ax = -12;
  r.m_ay = 34;
  r.m_az = 719;
  r.m_accStatus = 3;
  r.m_hx = -833;
  r.m_hy = 400;
  r.m_hz = 70000;
  r.m_magStatus = 2;
  r.m_yaw = 23039;
  r.m_pitch = -11519;
  r.m_roll = 5760;
  return r;
}

// A write's first buffer byte counts the register address as well as the data, so two data bytes
// give 3. A read's first byte counts registers alone, so reading two registers gives 2. A new
// request needs its own row with both the bytes going in and the bytes coming out.
const RequestCase kRequestCases[] = {
    {"TxData",
     [] {},
     [](Bytes* out) {
       const uint8_t data[2] = {0x40, 0x00};
       *out = {};
       return QXD_TxData(QX7406_REG_ASTC, data, 2);
     },
     MAG_IOC_WRITE_REGS,
     {3, QX7406_REG_ASTC, 0x40, 0x00},
     {}},
    {"RxData",
     [] { VD_SetInfo(0x5A); },
     [](Bytes* out) {
       // The 0xEE filler appears in neither expected byte, so a byte the call failed to write
       // would show up in the comparison.
       out->assign(2, 0xEE);
       return QXD_RxData(QX7406_REG_WIA, out->data(), 2);
     },
     MAG_IOC_READ_REGS,
     {2, QX7406_REG_WIA},
     {QX7406_WIA_VALUE, 0x5A}},
    {"ResetQX7406",
     [] {},
     [](Bytes*) { return QXD_ResetQX7406(); },
     MAG_IOC_RESET,
     {},
     {}},
    {"SetMode",
     [] {},
     [](Bytes*) { return QXD_SetMode(0x11); },
     MAG_IOC_SET_MODE,
     {0x11},
     {}},
    {"GetMagneticData",
     [] {
       // The field is set before the mode request that starts the measurement, so the block
       // fetched afterwards holds these three values.
       VD_SetField(1000, -2, 300);
       // In a lambda, a failed ASSERT leaves the lambda alone; the test body goes on to make the
       // call.
       ASSERT_EQ(QXD_SetMode(QX7406_MODE_SINGLE | QX7406_CNTL1_BIT16), 1);
     },
     [](Bytes* out) {
       MagRawBlock block;
       // Filled with 0xEE so that a byte of the block left unwritten differs from the expected
       // answer.
       memset(&block, 0xEE, sizeof(block));
       int16_t result = QXD_GetMagneticData(&block);
       *out = BytesOf(block);
       return result;
     },
     MAG_IOC_GET_DATA,
     {},
     /* ST1 DRDY; 1000 = 0x03E8, -2 = 0xFFFE, 300 = 0x012C; ST2 BITM */
     {0x01, 0xE8, 0x03, 0xFE, 0xFF, 0x2C, 0x01, 0x10}},
    {"SetYPR",
     [] {},
     [](Bytes*) {
       const YPRRecord record = SampleRecord();
       QXD_SetYPR(&record);
       // QXD_SetYPR has no result to hand on. The constant satisfies the shared check for 1, and
       // success is judged by the traced request and the empty log.
       return (int16_t)1;
     },
     MAG_IOC_SET_YPR,
     BytesOf(SampleRecord()),
     {}},
    {"GetOpenStatus",
     [] { VD_AtOpen(2 * VD_NS_PER_MS, 7); },
     [](Bytes* out) {
       int32_t status = 0;
       int16_t result = QXD_GetOpenStatus(&status);
       *out = BytesOf(status);
       return result;
     },
     MAG_IOC_GET_OPEN_STATUS,
     {},
     BytesOf((int32_t)7)},
    {"GetCloseStatus",
     [] { VD_AtClose(2 * VD_NS_PER_MS, -3); },
     [](Bytes* out) {
       // The configured status is negative, so this row also shows that the sign survives the
       // 32-bit copy.
       int32_t status = 0;
       int16_t result = QXD_GetCloseStatus(&status);
       *out = BytesOf(status);
       return result;
     },
     MAG_IOC_GET_CLOSE_STATUS,
     {},
     BytesOf((int32_t)-3)},
    {"GetDelay",
     [] { VD_SetDelays(-1, 20 * VD_NS_PER_MS, 5000000000LL); },
     [](Bytes* out) {
       // Three 64-bit values come back through one pointer, so a caller must provide room for 24
       // bytes. 5000000000 does not fit in 32 bits and -1 needs its sign, so a narrowed copy would
       // be noticed.
       int64_t delay[3] = {0, 0, 0};
       int16_t result = QXD_GetDelay(delay);
       out->assign((const uint8_t*)delay,
                   (const uint8_t*)delay + sizeof(delay));
       return result;
     },
     MAG_IOC_GET_DELAY,
     {},
     [] {
       // This lambda is called on the spot while the table is being built, because BytesOf cannot
       // take a plain array of three values as a returned copy.
       const int64_t d[3] = {-1, 20 * VD_NS_PER_MS, 5000000000LL};
       return Bytes((const uint8_t*)d, (const uint8_t*)d + sizeof(d));
     }()},
    {"GetLayout",
     [] { VD_SetLayout(6); },
     [](Bytes* out) {
       // Starting at -1 (0xFFFF) exposes a result written as a single byte: on a little-endian
       // host, storing just the 6 would leave 0xFF06, not 6.
       int16_t layout = -1;
       int16_t result = QXD_GetLayout(&layout);
       *out = BytesOf(layout);
       return result;
     },
     MAG_IOC_GET_LAYOUT,
     {},
     BytesOf((int16_t)6)},
    {"GetOutbit",
     [] { VD_SetOutbit(0); },
     [](Bytes* out) {
       // The expected answer is 0, so the variable starts at -1 to tell a written zero from an
       // output that was never touched.
       int16_t outbit = -1;
       int16_t result = QXD_GetOutbit(&outbit);
       *out = BytesOf(outbit);
       return result;
     },
     MAG_IOC_GET_OUTBIT,
     {},
     BytesOf((int16_t)0)},
};

class QxdRequestTest : public QxdTest,
                       public ::testing::WithParamInterface<RequestCase> {};

TEST_P(QxdRequestTest, IssuesExactlyOneRequestWithItsBuffer) {
  const RequestCase& c = GetParam();
  c.m_setup();
  // Must come after the setup, since the GetMagneticData row starts its measurement with a mode
  // request of its own.
  VD_ClearTrace();

  Bytes out;
  EXPECT_EQ(c.m_call(&out), 1);

  const std::vector<VD_TraceEntry> ioctls = VD_TraceCalls(VD_CALL_IOCTL);
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(ioctls.size(), 1u);
  EXPECT_EQ(ioctls[0].m_request, c.m_request);
  // Both nodes are open in this fixture, so the descriptor shows that the request went to the
  // magnetometer and not to the accelerometer.
  EXPECT_EQ(ioctls[0].m_fd, g_magFd);
  EXPECT_EQ(ioctls[0].m_result, 0);
  // The trace may hold more bytes than the row names; the cut to the row's length leaves the rest
  // unchecked.
  EXPECT_EQ(Prefix(ioctls[0].m_in, c.m_in.size()), c.m_in);
  EXPECT_EQ(out, c.m_out);
  EXPECT_TRUE(m_log.Entries().empty());
}

INSTANTIATE_TEST_SUITE_P(AllRequests, QxdRequestTest,
                         ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique within the suite.
                           return std::string(info.param.m_name);
                         });

TEST_F(QxdTest, SetYPRDeliversTheRecordToTheDriver) {
  const YPRRecord record = SampleRecord();
  QXD_SetYPR(&record);
  const std::vector<VD_YprEntry> ypr = VD_Ypr();
  ASSERT_EQ(ypr.size(), 1u);
  // Compares the whole record as the driver stored it, where the table test above looks at the
  // traced request buffer.
  EXPECT_EQ(memcmp(ypr[0].m_values, &record, sizeof(record)), 0);
}

/* The driver's layout and output-bit bytes are passed on raw; rejecting
   them is the caller's business. */
struct RawByteCase {
  const char* m_name;
  bool m_layout; /* false: output bit */
  // Unsigned on purpose: 200 has to come back as 200 and not as -56, and 255 as 255 and not as -1.
  uint8_t m_driver;
};

class QxdRawByteTest : public QxdTest,
                       public ::testing::WithParamInterface<RawByteCase> {};

TEST_P(QxdRawByteTest, ReturnsTheDriverByteZeroExtended) {
  const RawByteCase& c = GetParam();
  // Starts at -1, a value no zero-extended byte can produce, so an output that was not written
  // fails the comparison.
  int16_t value = -1;
  int16_t result;
  if (c.m_layout) {
    VD_SetLayout(c.m_driver);
    result = QXD_GetLayout(&value);
  } else {
    VD_SetOutbit(c.m_driver);
    result = QXD_GetOutbit(&value);
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(value, (int16_t)c.m_driver);
}

INSTANTIATE_TEST_SUITE_P(OutOfRange, QxdRawByteTest,
                         ::testing::Values(RawByteCase{"Layout0", true, 0},
                                           RawByteCase{"Layout9", true, 9},
                                           RawByteCase{"Layout255", true, 255},
                                           RawByteCase{"Outbit9", false, 9},
                                           RawByteCase{"Outbit200", false,
                                                       200}),
                         [](const ::testing::TestParamInfo<RawByteCase>& info) {
                           return std::string(info.param.m_name);
                         });

/* ---- Register-access size limits ---- */

TEST_F(QxdTest, TxDataSendsFourteenBytesAndRefusesFifteen) {
  // One byte more than the limit, with a different value in each place so that a shifted or
  // shortened copy is visible.
  uint8_t data[15];
  for (int i = 0; i < 15; ++i) data[i] = (uint8_t)(0xA0 + i);

  EXPECT_EQ(QXD_TxData(QX7406_REG_WIA, data, 14), 1);
  std::vector<VD_TraceEntry> writes = VD_TraceOf(MAG_IOC_WRITE_REGS);
  ASSERT_EQ(writes.size(), 1u);
  // 14 data bytes plus the address byte make the count 15. With the count byte itself the request
  // fills 16 bytes, which is the length compared below.
  Bytes expected = {15, QX7406_REG_WIA};
  expected.insert(expected.end(), data, data + 14);
  EXPECT_EQ(Prefix(writes[0].m_in, 16), expected);

  VD_ClearTrace();
  // The refusal happens before the driver is involved: no request is traced, and the log is the
  // sole trace of the call apart from its 0.
  EXPECT_EQ(QXD_TxData(QX7406_REG_WIA, data, 15), 0);
  EXPECT_TRUE(VD_TraceCalls(VD_CALL_IOCTL).empty());
  EXPECT_TRUE(
      m_log.Contains(QXMD_PRIO_ERROR, "QXD_TxData: Tx size is too large."));
}

TEST_F(QxdTest, RxDataReadsFifteenRegistersAndRefusesSixteenAfterClearing) {
  VD_SetInfo(0x21);
  uint8_t out[20];
  // The array is longer than either read, so the bytes after the requested length act as a guard
  // against writing too far.
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(QXD_RxData(QX7406_REG_WIA, out, 15), 1);
  std::vector<VD_TraceEntry> reads = VD_TraceOf(MAG_IOC_READ_REGS);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(Prefix(reads[0].m_in, 2), (Bytes{15, QX7406_REG_WIA}));
  EXPECT_EQ(out[0], QX7406_WIA_VALUE);
  EXPECT_EQ(out[1], 0x21);
  // The registers after the first two read as zero in a fresh world, so the 0xEE filler must have
  // been replaced in all 15 places.
  for (int i = 2; i < 15; ++i) EXPECT_EQ(out[i], 0) << "register " << i;
  EXPECT_EQ(out[15], 0xEE); /* beyond the length: untouched */

  VD_ClearTrace();
  memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(QXD_RxData(QX7406_REG_WIA, out, 16), 0);
  EXPECT_TRUE(VD_TraceCalls(VD_CALL_IOCTL).empty());
  // A refused read still clears the full requested length. The caller's buffer must therefore be
  // as long as the length it passes even when that length is over the limit.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0) << "byte " << i;
  EXPECT_EQ(out[16], 0xEE);
  EXPECT_TRUE(
      m_log.Contains(QXMD_PRIO_ERROR, "QXD_RxData: Rx size is too large."));
}

/* ---- Not-open checks ---- */

struct NotOpenCase {
  const char* m_name;
  std::function<int16_t()> m_call;
  // The texts are not uniform: GetDelay's and ResetQX7406's end in a newline, and the latter does
  // not name its function. A changed message has to be changed in this table as well.
  const char* m_message;
};

const NotOpenCase kNotOpenCases[] = {
    {"TxData",
     [] {
       const uint8_t d = 1;
       return QXD_TxData(0x0A, &d, 1);
     },
     "QXD_TxData: Device file is not opened."},
    {"RxData",
     [] {
       // Left unset because the test looks at the returned 0, the trace and the log, not at the
       // buffer.
       uint8_t d[3];
       return QXD_RxData(0x10, d, 3);
     },
     "QXD_RxData: Device file is not opened."},
    {"GetMagneticData",
     [] {
       MagRawBlock b;
       return QXD_GetMagneticData(&b);
     },
     "QXD_GetMagneticData: Device file is not opened."},
    {"SetMode", [] { return QXD_SetMode(1); },
     "QXD_SetMode: Device file is not opened."},
    {"GetLayout",
     [] {
       int16_t v = 0;
       return QXD_GetLayout(&v);
     },
     "QXD_GetLayout: Device file is not opened."},
    {"GetOutbit",
     [] {
       int16_t v = 0;
       return QXD_GetOutbit(&v);
     },
     "QXD_GetOutbit: Device file is not opened."},
    {"GetDelay",
     [] {
       int64_t d[3];
       return QXD_GetDelay(d);
     },
     "QXD_GetDelay: Device file is not opened.\n"},
    {"ResetQX7406", [] { return QXD_ResetQX7406(); },
     "Magnetometer is not opened.\n"},
};

// Built on the world without open devices, unlike QxdTest, so that the first round runs before any
// QXD_InitDevice.
class QxdNotOpenTest : public qxmd_test::VirtualWorldTest,
                       public ::testing::WithParamInterface<NotOpenCase> {};

TEST_P(QxdNotOpenTest, LogsAndIssuesNoRequestBeforeInitAndAfterDeinit) {
  const NotOpenCase& c = GetParam();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before init" : "after deinit");
    if (round == 1) {
      ASSERT_EQ(QXD_InitDevice(), 1);
      // Closing has to put the descriptor back to -1; the second round relies on that to meet the
      // same check as the first.
      QXD_DeinitDevice();
    }
    ASSERT_EQ(g_magFd, -1);
    g_consoleMode = round; /* the message goes to the log in both modes */
    // Drops what the init and deinit of this round, and the message of the round before, left
    // behind, so that the counts below belong to one call.
    VD_ClearTrace();
    m_log.Clear();
    EXPECT_EQ(c.m_call(), 0);
    EXPECT_TRUE(VD_TraceCalls(VD_CALL_IOCTL).empty());
    EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, c.m_message), 1);
    // Together with the count above this means the expected message is the whole log: no second
    // report follows it.
    EXPECT_EQ(m_log.Entries().size(), 1u);
  }
  // The mode is a global that outlives the fixture, so it is put back for the tests that run after
  // this one.
  g_consoleMode = 0;
}

INSTANTIATE_TEST_SUITE_P(Checked, QxdNotOpenTest,
                         ::testing::ValuesIn(kNotOpenCases),
                         [](const ::testing::TestParamInfo<NotOpenCase>& info) {
                           return std::string(info.param.m_name);
                         });

/* The three requests without a check go to the driver on the invalid
   descriptor and report its bad-descriptor error. */
struct UncheckedCase {
  const char* m_name;
  // Returns nothing because QXD_SetYPR has no result; the two status rows check their 0 inside the
  // lambda.
  std::function<void()> m_call;
  uint32_t m_request;
  // The number in the text is the same one that the failure table below expects for an EIO, with
  // only the system's error text differing.
  const char* m_message;
};

const UncheckedCase kUncheckedCases[] = {
    {"SetYPR",
     [] {
       const YPRRecord r = SampleRecord();
       QXD_SetYPR(&r);
     },
     MAG_IOC_SET_YPR, "QXD_SetYPR:244 ioctl Error (Bad file descriptor)."},
    {"GetOpenStatus",
     [] {
       int32_t s = 0;
       EXPECT_EQ(QXD_GetOpenStatus(&s), 0);
     },
     MAG_IOC_GET_OPEN_STATUS,
     "QXD_GetOpenStatus:253 ioctl Error (Bad file descriptor)."},
    {"GetCloseStatus",
     [] {
       int32_t s = 0;
       EXPECT_EQ(QXD_GetCloseStatus(&s), 0);
     },
     MAG_IOC_GET_CLOSE_STATUS,
     "QXD_GetCloseStatus:264 ioctl Error (Bad file descriptor)."},
};

class QxdUncheckedTest : public qxmd_test::VirtualWorldTest,
                         public ::testing::WithParamInterface<UncheckedCase> {};

TEST_P(QxdUncheckedTest, ReportsTheBadDescriptorWithItsNumber) {
  const UncheckedCase& c = GetParam();
  // The report is looked for in the log, and console mode would send it to standard error instead.
  g_consoleMode = 0;
  ASSERT_EQ(g_magFd, -1);
  c.m_call();
  const std::vector<VD_TraceEntry> ioctls = VD_TraceCalls(VD_CALL_IOCTL);
  ASSERT_EQ(ioctls.size(), 1u);
  EXPECT_EQ(ioctls[0].m_request, c.m_request);
  EXPECT_EQ(ioctls[0].m_errno, EBADF);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, c.m_message), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Unchecked, QxdUncheckedTest, ::testing::ValuesIn(kUncheckedCases),
    [](const ::testing::TestParamInfo<UncheckedCase>& info) {
      return std::string(info.param.m_name);
    });

/* ---- Failed requests: one numbered report, nothing changed ---- */

struct FailureCase {
  const char* m_name;
  uint32_t m_request;
  // Every row must return 0 on failure, so the SetYPR row supplies that 0 itself.
  std::function<int16_t()> m_call;
  const char* m_message;
};

// The number after the function name is part of the expected text, so it must stay the same when
// the driver layer is edited. The words in brackets are the C library's text for EIO.
const FailureCase kFailureCases[] = {
    {"TxData", MAG_IOC_WRITE_REGS,
     [] {
       const uint8_t d = 0;
       return QXD_TxData(QX7406_REG_CNTL1, &d, 1);
     },
     "QXD_TxData:124 ioctl Error (Input/output error)."},
    {"RxData", MAG_IOC_READ_REGS,
     [] {
       uint8_t d[3];
       return QXD_RxData(QX7406_REG_ASAX, d, 3);
     },
     "QXD_RxData:174 ioctl Error (Input/output error)."},
    {"ResetQX7406", MAG_IOC_RESET, [] { return QXD_ResetQX7406(); },
     "QXD_ResetQX7406:203 ioctl Error (Input/output error)."},
    {"GetMagneticData", MAG_IOC_GET_DATA,
     [] {
       MagRawBlock b;
       return QXD_GetMagneticData(&b);
     },
     "QXD_GetMagneticData:226 ioctl Error (Input/output error)."},
    {"SetYPR", MAG_IOC_SET_YPR,
     [] {
       const YPRRecord r = SampleRecord();
       QXD_SetYPR(&r);
       return (int16_t)0;
     },
     "QXD_SetYPR:244 ioctl Error (Input/output error)."},
    {"GetOpenStatus", MAG_IOC_GET_OPEN_STATUS,
     [] {
       int32_t s = 0;
       return QXD_GetOpenStatus(&s);
     },
     "QXD_GetOpenStatus:253 ioctl Error (Input/output error)."},
    {"GetCloseStatus", MAG_IOC_GET_CLOSE_STATUS,
     [] {
       int32_t s = 0;
       return QXD_GetCloseStatus(&s);
     },
     "QXD_GetCloseStatus:264 ioctl Error (Input/output error)."},
    {"SetMode", MAG_IOC_SET_MODE, [] { return QXD_SetMode(0); },
     "QXD_SetMode:285 ioctl Error (Input/output error)."},
    {"GetDelay", MAG_IOC_GET_DELAY,
     [] {
       int64_t d[3];
       return QXD_GetDelay(d);
     },
     "QXD_GetDelay:305 ioctl Error (Input/output error)."},
    {"GetLayout", MAG_IOC_GET_LAYOUT,
     [] {
       int16_t v = 0;
       return QXD_GetLayout(&v);
     },
     "QXD_GetLayout:324 ioctl Error (Input/output error)."},
    {"GetOutbit", MAG_IOC_GET_OUTBIT,
     [] {
       int16_t v = 0;
       return QXD_GetOutbit(&v);
     },
     "QXD_GetOutbit:345 ioctl Error (Input/output error)."},
};

class QxdFailureTest : public QxdTest,
                       public ::testing::WithParamInterface<FailureCase> {};

TEST_P(QxdFailureTest, ReportsOnceWithItsNumberAndReturnsZero) {
  const FailureCase& c = GetParam();
  // Makes the first request with this number fail with EIO, so the row's m_request must be the one
  // its m_call issues, or the call would succeed.
  VD_FailNth(VD_CALL_IOCTL, c.m_request, 1, EIO);
  EXPECT_EQ(c.m_call(), 0);
  // A single traced request shows that a failed call is not tried again.
  EXPECT_EQ(VD_TraceCalls(VD_CALL_IOCTL).size(), 1u);
  EXPECT_EQ(m_log.Count(QXMD_PRIO_ERROR, c.m_message), 1);
  EXPECT_EQ(m_log.Entries().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(AllRequests, QxdFailureTest,
                         ::testing::ValuesIn(kFailureCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.m_name);
                         });

// The two groups differ in what a caller finds after a 0: register and measurement reads clear
// their output first, whereas layout and output bit keep the caller's earlier value, which can
// thus serve as a default.
TEST_F(QxdTest, FailedReadsLeaveZerosAndFailedByteRequestsLeaveTheValue) {
  VD_FailFrom(VD_CALL_IOCTL, MAG_IOC_READ_REGS, 1, EIO);
  VD_FailFrom(VD_CALL_IOCTL, MAG_IOC_GET_DATA, 1, EIO);
  VD_FailFrom(VD_CALL_IOCTL, MAG_IOC_GET_LAYOUT, 1, EIO);
  VD_FailFrom(VD_CALL_IOCTL, MAG_IOC_GET_OUTBIT, 1, EIO);

  // Four bytes for a read of three: the last one has to keep its filler.
  uint8_t regs[4];
  memset(regs, 0xEE, sizeof(regs));
  EXPECT_EQ(QXD_RxData(QX7406_REG_ASAX, regs, 3), 0);
  EXPECT_EQ(Bytes(regs, regs + 4), (Bytes{0, 0, 0, 0xEE}));

  MagRawBlock block;
  memset(&block, 0xEE, sizeof(block));
  EXPECT_EQ(QXD_GetMagneticData(&block), 0);
  EXPECT_EQ(BytesOf(block), Bytes(8, 0));

  // Both start at values other than zero, so clearing them would be noticed.
  int16_t layout = 5, outbit = 1;
  EXPECT_EQ(QXD_GetLayout(&layout), 0);
  EXPECT_EQ(QXD_GetOutbit(&outbit), 0);
  EXPECT_EQ(layout, 5);
  EXPECT_EQ(outbit, 1);
}

TEST_F(QxdTest, ConsoleModeSendsTheSystemErrorToStandardError) {
  g_consoleMode = 1;
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_SET_MODE, 1, EIO);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(QXD_SetMode(0), 0);
  // Ends the capture as well as returning the text, so it comes before the checks, whose own
  // output is then no longer swallowed.
  const std::string err = ::testing::internal::GetCapturedStderr();
  g_consoleMode = 0;
  // An exact comparison: the console report carries a line end that the log's text lacks, and
  // nothing else may reach standard error.
  EXPECT_EQ(err, "QXD_SetMode:285 ioctl Error (Input/output error).\n");
  EXPECT_TRUE(m_log.Entries().empty());
}

/* ---- Opening and closing both nodes ---- */

class QxdInitTest : public qxmd_test::VirtualWorldTest {
 protected:
  // Runs after each test of this fixture, including those that have already closed the devices or
  // never opened them, so QXD_DeinitDevice must bear being called again with the descriptors at
  // -1.
  void TearDown() override { QXD_DeinitDevice(); }
};

TEST_F(QxdInitTest, OpensBothNodesOnceAndClosesBoth) {
  ASSERT_EQ(QXD_InitDevice(), 1);
  EXPECT_GE(g_magFd, 0);
  EXPECT_GE(g_accFd, 0);
  const std::vector<VD_TraceEntry> opens = VD_TraceCalls(VD_CALL_OPEN);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].m_path, QXD_MAG_NODE);
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, so the access mode is masked out and
  // compared as a whole.
  EXPECT_EQ(opens[0].m_value & O_ACCMODE, O_RDWR);
  EXPECT_EQ(opens[1].m_path, QXD_ACC_NODE);
  EXPECT_EQ(opens[1].m_value & O_ACCMODE, O_RDONLY);

  QXD_DeinitDevice();
  EXPECT_EQ(g_magFd, -1);
  EXPECT_EQ(g_accFd, -1);
  EXPECT_EQ(g_accTimer, ACC_NO_TIMER);
  // The descriptors above are just variables; the open counts show that the nodes were really
  // closed.
  EXPECT_EQ(VD_OpenCount(QXD_MAG_NODE), 0);
  EXPECT_EQ(VD_OpenCount(QXD_ACC_NODE), 0);
  EXPECT_TRUE(m_log.Entries().empty());
}

TEST_F(QxdInitTest, MagnetometerOpenFailureReportsAndLeavesTheAccelerometer) {
  VD_FailNth(VD_CALL_OPEN, 0, 1, ENOENT);
  EXPECT_EQ(QXD_InitDevice(), 0);
  EXPECT_EQ(g_magFd, -1);
  // One open means that the accelerometer node was not even tried after the magnetometer's
  // failure, and no timer was created either.
  EXPECT_EQ(VD_TraceCalls(VD_CALL_OPEN).size(), 1u);
  EXPECT_TRUE(VD_TraceCalls(VD_CALL_TIMER_CREATE).empty());
  EXPECT_EQ(
      m_log.Count(QXMD_PRIO_ERROR,
                  "QXD_InitDevice:58 open Error (No such file or directory)."),
      1);
}

TEST_F(QxdInitTest, AccelerometerFailureKeepsTheMagnetometerOpenUntilDeinit) {
  // Openings are counted over both nodes: the magnetometer's is the first and succeeds, the
  // accelerometer's is the second and fails.
  VD_FailNth(VD_CALL_OPEN, 0, 2, ENOENT);
  EXPECT_EQ(QXD_InitDevice(), 0);
  EXPECT_GE(g_magFd, 0);
  EXPECT_EQ(VD_OpenCount(QXD_MAG_NODE), 1);
  EXPECT_EQ(VD_OpenCount(QXD_ACC_NODE), 0);
  EXPECT_TRUE(m_log.Entries().empty()); /* the accelerometer logs nothing */
  // A result of 0 from QXD_InitDevice does not mean that nothing is open. The caller has to
  // deinitialise after a failure too, or the magnetometer's descriptor stays open.
  QXD_DeinitDevice();
  EXPECT_EQ(VD_OpenCount(QXD_MAG_NODE), 0);
}

/* The request numbers are the drivers' own, fixed outside this code: each
   is pinned here as the literal number the kernel drivers accept (the
   virtual driver takes them from the same header, so it cannot tell). */
TEST(DriverRequestNumbers, AreTheDriversNumbers) {
  // In the usual Linux layout the top two bits give the direction, the next 14 a size, then come a
  // type byte and a number. 0x40046301 is thus write, size 4, type 0x63 ('c'), number 1. The size
  // is not always the length of the data: GET_DELAY carries 2, although the call fills 24 bytes.
  // The literals can therefore not be worked out again from the buffers.
  const struct {
    const char* m_name;
    uint32_t m_header;
    uint32_t m_driver;
  } kNumbers[] = {
      {"MAG_IOC_WRITE_REGS", MAG_IOC_WRITE_REGS, 0x40046301u},
      {"MAG_IOC_READ_REGS", MAG_IOC_READ_REGS, 0xC0046302u},
      {"MAG_IOC_RESET", MAG_IOC_RESET, 0x00006303u},
      {"MAG_IOC_SET_MODE", MAG_IOC_SET_MODE, 0x40026304u},
      {"MAG_IOC_GET_DATA", MAG_IOC_GET_DATA, 0x80086305u},
      {"MAG_IOC_SET_YPR", MAG_IOC_SET_YPR, 0x40186306u},
      {"MAG_IOC_GET_OPEN_STATUS", MAG_IOC_GET_OPEN_STATUS, 0x80046307u},
      {"MAG_IOC_GET_CLOSE_STATUS", MAG_IOC_GET_CLOSE_STATUS, 0x80046308u},
      {"MAG_IOC_GET_LAYOUT", MAG_IOC_GET_LAYOUT, 0x80016309u},
      {"MAG_IOC_GET_OUTBIT", MAG_IOC_GET_OUTBIT, 0x8001630Bu},
      {"MAG_IOC_GET_MATRICES", MAG_IOC_GET_MATRICES, 0x8094630Eu},
      {"MAG_IOC_GET_DELAY", MAG_IOC_GET_DELAY, 0x80026330u},
      {"ACC_IOC_STOP", ACC_IOC_STOP, 0x00006102u},
      {"ACC_IOC_START", ACC_IOC_START, 0x00006103u},
      {"ACC_IOC_SET_CONFIG", ACC_IOC_SET_CONFIG, 0x40016110u},
      {"ACC_IOC_READ", ACC_IOC_READ, 0x800D6108u},
  };
  // EXPECT rather than ASSERT, so that one run names every number that differs.
  for (const auto& n : kNumbers) {
    EXPECT_EQ(n.m_header, n.m_driver) << n.m_name;
  }
}

}  // namespace
