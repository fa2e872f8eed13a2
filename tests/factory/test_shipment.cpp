// The shipment test against the virtual chip: the thirteen device steps in
// order, each item out of its limits on its own, each failing device step,
// the boundaries of the limits and the scalings, and the operator's report.
//
// A bad chip for the register items (reset values, the CNTL1 read-back)
// is made by changing the bytes of one driver answer on the way back to the
// daemon: the OS seam's ioctl is wrapped at link time for this suite (see
// tests/factory/CMakeLists.txt). The chip's own settings (fuse ROM, fields,
// status bits, output bit) come from the virtual driver.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "device/qxd_device.h"
#include "device/qxd_ioctl.h"
#include "device/qxd_log.h"
#include "factory/qxmd_factory.h"
#include "host/android/log_capture.h"
#include "host/vdriver/vdriver.h"
#include "state/qx7406prms.h"

// ---- A driver answer changed on its way back ----

namespace {

// Describes one change to one driver answer. A value-initialised object has request 0 and switches
// the change off.
struct Corruption {
  uint32_t m_request;  // 0: none
  int m_nth;           // the n-th answer to that request (1 = first)
  int m_offset;        // first byte changed in the request's buffer
  // Two bytes are enough for one axis of a measurement; with a length of 1 the second is ignored.
  uint8_t m_bytes[2];
  int m_length;  // 1 or 2
};

// Shared between the tests, which fill it in, and the wrapped ioctl, which reads it on each call.
// SetUp and TearDown both clear it, so a change cannot leak into another test.
Corruption g_corruption = {};
// Counts the successful answers to the chosen request since the last reset. It has to go back to 0
// together with g_corruption, or m_nth would be counted from the wrong place.
int g_answers = 0;

}  // namespace

// The seam's ioctl has C linkage: the libraries' calls of QXOS_Ioctl reach
// __wrap_QXOS_Ioctl, and __real_QXOS_Ioctl is the virtual driver's.
extern "C" {
int __real_QXOS_Ioctl(int fd, uint32_t request, void* arg);

// Replaces the seam for all the calls in this test program, so with no change set it has to behave
// exactly like the driver.
int __wrap_QXOS_Ioctl(int fd, uint32_t request, void* arg) {
  // The driver answers first, and the change is laid over its answer. The driver's trace and
  // registers therefore still show an untouched chip.
  const int result = __real_QXOS_Ioctl(fd, request, arg);
  // The increment stands last in the chain, so failed calls and other requests are not counted.
  // The count goes on past m_nth, and the equality then makes the change happen once. For ASAX,
  // m_nth is 3: the reset registers and I2CDIS are answered unchanged, and the third register read
  // is altered.
  if (result == 0 && g_corruption.m_request != 0 &&
      request == g_corruption.m_request && ++g_answers == g_corruption.m_nth) {
    // Offset and length are not checked against the buffer, so a table entry must stay within the
    // answer of its request.
    memcpy(static_cast<uint8_t*>(arg) + g_corruption.m_offset,
           g_corruption.m_bytes, (size_t)g_corruption.m_length);
  }
  return result;
}
}  // extern "C"

namespace {

// Offsets of the changed answers. A register read answers in bytes 1..n.
constexpr int REG_ANSWER = 1;

// A chip whose every value is well inside its limits.
void GoodChip() {
  // A fuse value of 128 gives an adjustment factor of exactly 1, so the self-test items are
  // checked with the very numbers set below.
  VD_SetFuseRom(128, 128, 128);
  // The axes have different values and signs, so a mix-up of axes would show in the printed
  // report.
  VD_SetField(1000, -2000, 3000);       // [16-bit counts]
  // X and Y must lie within -200..200 and Z within -3200..-800.
  VD_SetSelfTestField(50, -60, -2000);  // [16-bit counts]
  // The second argument adds bits to ST2, as the boundary cases use it; with 0 just the output bit
  // can appear there.
  VD_SetMeasureStatus(0, 0);
}

class ShipmentTest : public ::testing::Test {
 protected:
  // The change is switched off before the devices are opened, because opening may already pass
  // through the wrapped ioctl. The trace is cleared last, so that the first entry a test sees is
  // the first step of its own run.
  void SetUp() override {
    g_consoleMode = 0;
    g_corruption = {};
    g_answers = 0;
    ASSERT_EQ(QXD_InitDevice(), 1);
    memset(&m_prms, 0, sizeof(m_prms));
    // Selects 16-bit output, which the expected steps and the printed report assume unless a test
    // says otherwise.
    m_prms.m_outbit = 1;
    GoodChip();
    VD_ClearTrace();
  }
  void TearDown() override {
    g_corruption = {};
    g_consoleMode = 0;
    QXD_DeinitDevice();
  }

  // The magnetometer requests of the run, in order.
  static std::vector<VD_TraceEntry> MagRequests() {
    // Failed requests are kept in the list too; the step tests need the refused one as its last
    // entry.
    std::vector<VD_TraceEntry> out;
    for (const VD_TraceEntry& e : VD_Trace()) {
      // Bits 8 to 15 of a request number hold the driver's type letter: 'c' (0x63) for the
      // magnetometer, as in 0x40046301, and 0x61 for the accelerometer, whose requests are left
      // out.
      if (e.m_call == VD_CALL_IOCTL && (e.m_request >> 8 & 0xFF) == 'c') {
        out.push_back(e);
      }
    }
    return out;
  }

  // Searches the filled part of the report, so an item that a stopped run did not reach gives a
  // null pointer. The result points into the caller's report and is valid as long as that is.
  static const QXMD_TestItemResult* Item(const QXMD_ShipmentReport& r,
                                         const std::string& name) {
    for (int i = 0; i < r.m_itemCount; ++i) {
      if (name == r.m_items[i].m_name) return &r.m_items[i];
    }
    return nullptr;
  }

  // A member, so it exists before SetUp opens the devices and is destroyed after TearDown has
  // closed them.
  VD_World m_world;
  LogCapture m_log;
  QX7406PRMS m_prms;
};

// The thirteen steps of a complete run, as the driver sees them.
struct Step {
  uint32_t m_request;
  // An empty list compares the request number alone.
  std::vector<uint8_t> m_in;  // leading bytes the driver read
};

// Gives the order the shipment test must keep. The fuse values are read between mode 0x0F and
// power-down, and CNTL1 is read back while it still holds 0x0F. The self-test bit 0x40 is written
// to register 0x0C before mode 0x08 and taken away after the data has been read. A reordered or
// added step has to be changed here and in the step numbers of StepCase.
std::vector<Step> CompleteRun(uint8_t outbit) {
  // The output bit is bit 4 of the mode byte: with outbit 1 the two measurements start with 0x11
  // and 0x18, with outbit 0 with 0x01 and 0x08.
  const uint8_t bit = (uint8_t)(outbit << 4);
  return {
      {MAG_IOC_RESET, {}},
      {MAG_IOC_READ_REGS, {13, 0x00}},
      {MAG_IOC_READ_REGS, {1, 0x0F}},
      {MAG_IOC_SET_MODE, {0x0F}},
      {MAG_IOC_READ_REGS, {3, 0x10}},
      {MAG_IOC_READ_REGS, {1, 0x0A}},
      {MAG_IOC_SET_MODE, {0x00}},
      {MAG_IOC_SET_MODE, {(uint8_t)(bit | 0x01)}},
      {MAG_IOC_GET_DATA, {}},
      {MAG_IOC_WRITE_REGS, {2, 0x0C, 0x40}},
      {MAG_IOC_SET_MODE, {(uint8_t)(bit | 0x08)}},
      {MAG_IOC_GET_DATA, {}},
      {MAG_IOC_WRITE_REGS, {2, 0x0C, 0x00}},
  };
}

void ExpectSteps(const std::vector<VD_TraceEntry>& trace,
                 const std::vector<Step>& steps) {
  // Stops before any entry is indexed when the counts differ. It leaves this helper alone; the
  // calling test carries on with its next check.
  ASSERT_EQ(trace.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(trace[i].m_request, steps[i].m_request) << "step " << i + 1;
    for (size_t b = 0; b < steps[i].m_in.size(); ++b) {
      // Guards the index below, since a refused request can be traced with fewer bytes than the
      // step names.
      ASSERT_LT(b, trace[i].m_in.size()) << "step " << i + 1;
      EXPECT_EQ(trace[i].m_in[b], steps[i].m_in[b])
          << "step " << i + 1 << " byte " << b;
    }
  }
}

// Runs the same chip in 16-bit and then in 14-bit output. The chip is not set up again in between,
// so the second pass also shows that a complete run can be followed by another.
TEST_F(ShipmentTest, GoodChipPassesWithAllSteps) {
  for (uint8_t outbit : {1, 0}) {
    SCOPED_TRACE(outbit);
    VD_ClearTrace();
    m_prms.m_outbit = outbit;
    QXMD_ShipmentReport report;
    EXPECT_EQ(QXMD_ShipmentTestCollect(&m_prms, &report), 1);
    EXPECT_EQ(report.m_result, 1);
    EXPECT_EQ(report.m_error, 0);
    EXPECT_EQ(report.m_itemCount, QXMD_TEST_ITEMS);
    // The total of 1 already implies this; the loop is there to name the item that fails.
    for (int i = 0; i < report.m_itemCount; ++i) {
      EXPECT_EQ(report.m_items[i].m_verdict, 1) << report.m_items[i].m_name;
    }
    ExpectSteps(MagRequests(), CompleteRun(outbit));
    // The self-test field is off again at the end.
    EXPECT_EQ(VD_GetRegister(QX7406_REG_ASTC), 0);
  }
  EXPECT_TRUE(m_log.Texts(QXMD_PRIO_ERROR).empty());
}

// Goes through the three results: 1 for a pass, -1 for an item out of its limits, 0 for a failed
// device step.
TEST_F(ShipmentTest, EntryPointsGiveTheSameResult) {
  EXPECT_EQ(FctShipmntTestProcess_Body(&m_prms), 1);
  EXPECT_EQ(RunShipmentTest(&m_prms), 1);
  VD_SetFuseRom(0, 128, 128);
  EXPECT_EQ(FctShipmntTestProcess_Body(&m_prms), -1);
  EXPECT_EQ(RunShipmentTest(&m_prms), -1);
  // Counted from this call on, not from the start of the test, as the four runs above have already
  // read data several times. The fuse ROM is still bad, so the expected 0 also shows that a device
  // error takes precedence over a failed item.
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_DATA, 1, EIO);
  EXPECT_EQ(RunShipmentTest(&m_prms), 0);
}

// The record is only read.
TEST_F(ShipmentTest, LeavesTheRecordUnchanged) {
  QX7406PRMS before;
  // Fills the record with a pattern, so a field that the run set to zero or to a measured value
  // would differ. The run still passes, which shows that of the record's fields the output bit
  // alone matters to it.
  memset(&before, 0x5A, sizeof(before));
  before.m_outbit = 1;
  QX7406PRMS prms = before;
  EXPECT_EQ(RunShipmentTest(&prms), 1);
  EXPECT_EQ(memcmp(&prms, &before, sizeof(prms)), 0);
}

// ---- Each item out of its limits on its own ----

struct ItemCase {
  const char* name;  // the item that fails
  Corruption corruption;
  // The number after scaling and adjustment, as the report shows it, which need not be the raw
  // bytes of the answer.
  int32_t value;  // the value it is checked with
};

class ItemFailureTest : public ShipmentTest,
                        public ::testing::WithParamInterface<ItemCase> {};

// Breaks one answer at a time and requires the other items to keep their verdict. An item out of
// its limits does not end the run: all thirteen steps still follow, and the self-test is switched
// off at the end.
TEST_P(ItemFailureTest, OnlyThatItemFailsAndAllStepsRun) {
  const ItemCase& c = GetParam();
  g_corruption = c.corruption;
  QXMD_ShipmentReport report;
  EXPECT_EQ(QXMD_ShipmentTestCollect(&m_prms, &report), -1);
  ASSERT_EQ(report.m_itemCount, QXMD_TEST_ITEMS);
  for (int i = 0; i < report.m_itemCount; ++i) {
    const QXMD_TestItemResult& item = report.m_items[i];
    // The report holds the name as a C string, so it is turned into a std::string to compare the
    // text and not the pointers.
    if (std::string(item.m_name) == c.name) {
      EXPECT_EQ(item.m_verdict, -1);
      EXPECT_EQ(item.m_value, c.value);
    } else {
      EXPECT_EQ(item.m_verdict, 1) << item.m_name;
    }
  }
  ExpectSteps(MagRequests(), CompleteRun(1));
  // A bad item shows in the report alone; the error log is reserved for device steps that failed.
  EXPECT_TRUE(m_log.Texts(QXMD_PRIO_ERROR).empty());
}

// The first register read starts at register 0, so register r is answered in byte 1 + r. CNTL2,
// for example, is register 11 and sits in byte 12.
constexpr Corruption Reset(int reg, uint8_t v) {
  return {MAG_IOC_READ_REGS, 1, REG_ANSWER + reg, {v, 0}, 1};
}
// Changes one byte of the nth answer. Register reads come in the order reset registers, I2CDIS,
// fuse values, CNTL1; the data reads are the single measurement and then the self-test. In a data
// answer byte 0 is ST1 and byte 7 is ST2.
constexpr Corruption Answer(uint32_t request, int nth, int offset, uint8_t v) {
  return {request, nth, offset, {v, 0}, 1};
}
// The axes follow ST1 with two bytes each, low byte first, so Z (axis 2) starts at byte 5. The
// value goes through uint16_t so that a negative one splits cleanly: -32760 is 0x8008 and becomes
// 08, 80. With fuse values of 128, a self-test value such as 201 is checked unchanged, one past
// the limit.
constexpr Corruption Axis(int nth, int axis, int16_t v) {
  return {MAG_IOC_GET_DATA,
          nth,
          1 + 2 * axis,
          {(uint8_t)((uint16_t)v & 0xFF), (uint8_t)((uint16_t)v >> 8)},
          2};
}

// RST_INFO (0..255) cannot fail.
INSTANTIATE_TEST_SUITE_P(
    Items, ItemFailureTest,
    ::testing::Values(
        ItemCase{"RST_WIA", Reset(0, 0x47), 0x47},
        ItemCase{"RST_ST1", Reset(2, 0x01), 1},
        ItemCase{"RST_HXL", Reset(3, 0x01), 1},
        ItemCase{"RST_HXH", Reset(4, 0x80), 0x80},
        ItemCase{"RST_HYL", Reset(5, 0x01), 1},
        ItemCase{"RST_HYH", Reset(6, 0x01), 1},
        ItemCase{"RST_HZL", Reset(7, 0x01), 1},
        ItemCase{"RST_HZH", Reset(8, 0xFF), 0xFF},
        ItemCase{"RST_ST2", Reset(9, 0x10), 0x10},
        ItemCase{"RST_CNTL1", Reset(10, 0x01), 1},
        ItemCase{"RST_CNTL2", Reset(11, 0x01), 1},
        ItemCase{"RST_ASTC", Reset(12, 0x40), 0x40},
        ItemCase{"RST_I2CDIS", Answer(MAG_IOC_READ_REGS, 2, REG_ANSWER, 1), 1},
        ItemCase{"ASAX", Answer(MAG_IOC_READ_REGS, 3, REG_ANSWER, 0), 0},
        ItemCase{"ASAY", Answer(MAG_IOC_READ_REGS, 3, REG_ANSWER + 1, 255),
                 255},
        ItemCase{"ASAZ", Answer(MAG_IOC_READ_REGS, 3, REG_ANSWER + 2, 0), 0},
        ItemCase{"WR_CNTL1", Answer(MAG_IOC_READ_REGS, 4, REG_ANSWER, 0x00), 0},
        ItemCase{"SNG_ST1", Answer(MAG_IOC_GET_DATA, 1, 0, 0x03), 3},
        ItemCase{"SNG_HX", Axis(1, 0, 32760), 32760},
        ItemCase{"SNG_HY", Axis(1, 1, -32760), -32760},
        ItemCase{"SNG_HZ", Axis(1, 2, 32767), 32767},
        ItemCase{"SNG_ST2", Answer(MAG_IOC_GET_DATA, 1, 7, 0x14), 0x14},
        ItemCase{"SLF_ST1", Answer(MAG_IOC_GET_DATA, 2, 0, 0x00), 0},
        ItemCase{"SLF_REVSHX", Axis(2, 0, 201), 201},
        ItemCase{"SLF_REVSHY", Axis(2, 1, -201), -201},
        ItemCase{"SLF_REVSHZ", Axis(2, 2, -799), -799},
        ItemCase{"SLF_ST2", Answer(MAG_IOC_GET_DATA, 2, 7, 0x11), 0x11}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Each failing device step ----

struct StepCase {
  const char* name;
  uint32_t request;
  // Counted per request number, whereas step counts all the requests of the run. The power-down is
  // the second mode request but the seventh step.
  int nth;   // the n-th request of that number fails
  int step;  // 1..13
  // Has to agree with the number in the logged message and in the report's last line.
  int error;
  bool badAsa;  // an item failed before the step
};

class StepFailureTest : public ShipmentTest,
                        public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepFailureTest, StopsWithItsNumber) {
  const StepCase& c = GetParam();
  // Puts ASAX at 255, one above its upper limit, so the run already has a failed item when the
  // device step fails.
  if (c.badAsa) VD_SetFuseRom(255, 128, 128);
  VD_FailNth(VD_CALL_IOCTL, c.request, c.nth, EIO);
  QXMD_ShipmentReport report;
  // The result is 0 even with a bad fuse value: a run that stopped gives no verdict on the chip.
  EXPECT_EQ(QXMD_ShipmentTestCollect(&m_prms, &report), 0);
  EXPECT_EQ(report.m_result, 0);
  EXPECT_EQ(report.m_error, c.error);
  const std::string message =
      "FctShipmntTestProcess_Body:" + std::to_string(c.error) + " Error.";
  EXPECT_TRUE(m_log.Contains(QXMD_PRIO_ERROR, message)) << message;
  // The failed step is the last request: no clean-up after it.
  const std::vector<VD_TraceEntry> trace = MagRequests();
  // As many requests as the number of the failing step: nothing is sent after it, not even the
  // write that ends the self-test.
  ASSERT_EQ(trace.size(), (size_t)c.step);
  std::vector<Step> steps = CompleteRun(1);
  // Keeps the steps up to and including the failing one, so the order before the failure is
  // checked as well.
  steps.resize((size_t)c.step);
  steps.back().m_in.clear();  // a refused request reads nothing
  ExpectSteps(trace, steps);
  EXPECT_NE(trace.back().m_errno, 0);
  // The injected failure was used up by the run above, so this one completes. It gives 1 for a
  // good chip and -1 while the fuse value is still bad, so neither the old error number nor the
  // old step has any influence.
  EXPECT_EQ(RunShipmentTest(&m_prms), c.badAsa ? -1 : 1)
      << "the next run starts afresh";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailureTest,
    ::testing::Values(
        StepCase{"Reset551", MAG_IOC_RESET, 1, 1, 551, false},
        StepCase{"ResetRegisters567", MAG_IOC_READ_REGS, 1, 2, 567, false},
        StepCase{"I2cdis588", MAG_IOC_READ_REGS, 2, 3, 588, false},
        StepCase{"FuseRomMode599", MAG_IOC_SET_MODE, 1, 4, 599, false},
        StepCase{"Asa605", MAG_IOC_READ_REGS, 3, 5, 605, false},
        StepCase{"Cntl1619", MAG_IOC_READ_REGS, 4, 6, 619, false},
        StepCase{"PowerDown625", MAG_IOC_SET_MODE, 2, 7, 625, false},
        StepCase{"StartSingle638", MAG_IOC_SET_MODE, 3, 8, 638, false},
        StepCase{"ReadSingle647", MAG_IOC_GET_DATA, 1, 9, 647, false},
        StepCase{"SelfTestOn689", MAG_IOC_WRITE_REGS, 1, 10, 689, false},
        StepCase{"StartSelfTest695", MAG_IOC_SET_MODE, 4, 11, 695, false},
        StepCase{"ReadSelfTest704", MAG_IOC_GET_DATA, 2, 12, 704, false},
        StepCase{"SelfTestOff773", MAG_IOC_WRITE_REGS, 2, 13, 773, false},
        StepCase{"SelfTestOffAfterFailedItem773", MAG_IOC_WRITE_REGS, 2, 13,
                 773, true},
        StepCase{"ReadSingleAfterFailedItem647", MAG_IOC_GET_DATA, 1, 9, 647,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Boundaries of the limits and the scalings ----

struct BoundaryCase {
  // Sets up a whole chip but checks one item, so the other values are chosen to keep that item's
  // input simple.
  const char* name;
  uint8_t outbit;
  // Given in 16-bit counts whatever the output width. With 14-bit output the driver delivers a
  // quarter of it: 8189 * 4 is read as 8189 and checked as 32756 again.
  int32_t field[3];     // single measurement [16-bit counts]
  int32_t selfTest[3];  // self-test measurement [16-bit counts]
  // The factor is (ASA - 128) / 256 + 1, so 192 gives 1.25, 64 gives 0.75 and 128 leaves the
  // self-test value as it is.
  uint8_t asa[3];
  // Joined to the output bit: 0x08 is checked as 0x18 in 16-bit output and as 0x08 in 14-bit
  // output. Both measurements get it.
  uint8_t st2Extra;
  const char* item;
  int32_t value;  // checked value
  int16_t verdict;
};

class BoundaryTest : public ShipmentTest,
                     public ::testing::WithParamInterface<BoundaryCase> {};

// All settings are made before the run, since one run takes both the single and the self-test
// measurement from the same virtual chip.
TEST_P(BoundaryTest, ValueAndVerdict) {
  const BoundaryCase& c = GetParam();
  m_prms.m_outbit = c.outbit;
  VD_SetField(c.field[0], c.field[1], c.field[2]);
  VD_SetSelfTestField(c.selfTest[0], c.selfTest[1], c.selfTest[2]);
  VD_SetFuseRom(c.asa[0], c.asa[1], c.asa[2]);
  VD_SetMeasureStatus(0, c.st2Extra);
  QXMD_ShipmentReport report;
  const int16_t result = QXMD_ShipmentTestCollect(&m_prms, &report);
  const QXMD_TestItemResult* item = Item(report, c.item);
  // Fatal, because the checks below go through the pointer, which is null for a name the report
  // does not hold.
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->m_value, c.value);
  EXPECT_EQ(item->m_verdict, c.verdict);
  // One failed item is enough to make the total -1. A passing item says nothing about the rest, so
  // the total is left open in that case.
  if (c.verdict == -1) {
    EXPECT_EQ(result, -1);
  }
  EXPECT_EQ(report.m_itemCount, QXMD_TEST_ITEMS);
}

// Named after the output width they select; the values are the ones m_outbit takes.
constexpr uint8_t BIT14 = 0, BIT16 = 1;

// The adjusted value loses its fraction towards zero and is not rounded. With factor 0.75, -1066
// gives -799.5 and is checked as -799, which fails; rounding could have made it -800 and a pass.
// Likewise -1067 gives -800.25, checked as -800, and -4267 gives -3200.25, checked as -3200; both
// pass. -4268 gives exactly -3201 and fails. With factor 1.25, 160 gives 200 and passes, while 161
// gives 201.25 and fails as 201.
INSTANTIATE_TEST_SUITE_P(
    Limits, BoundaryTest,
    ::testing::Values(
        // 14-bit output is checked on the 16-bit scale (x4).
        BoundaryCase{"Bit14_8189",
                     BIT14,
                     {8189 * 4, 0, 0},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0,
                     "SNG_HX",
                     32756,
                     1},
        BoundaryCase{"Bit14_8190",
                     BIT14,
                     {0, 8190 * 4, 0},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0,
                     "SNG_HY",
                     32760,
                     -1},
        BoundaryCase{"Bit14_Minus8190",
                     BIT14,
                     {0, 0, -8190 * 4},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0,
                     "SNG_HZ",
                     -32760,
                     -1},
        BoundaryCase{"Bit14_Minus8189",
                     BIT14,
                     {0, 0, -8189 * 4},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0,
                     "SNG_HZ",
                     -32756,
                     1},
        // The adjusted self-test values with ASA 192 (k = 1.25) and 64
        // (k = 0.75).
        BoundaryCase{"Asa192_160",
                     BIT16,
                     {0, 0, 0},
                     {160, 0, -2000},
                     {192, 128, 128},
                     0,
                     "SLF_REVSHX",
                     200,
                     1},
        BoundaryCase{"Asa192_161",
                     BIT16,
                     {0, 0, 0},
                     {161, 0, -2000},
                     {192, 128, 128},
                     0,
                     "SLF_REVSHX",
                     201,
                     -1},
        BoundaryCase{"Asa192_Minus161",
                     BIT16,
                     {0, 0, 0},
                     {0, -161, -2000},
                     {128, 192, 128},
                     0,
                     "SLF_REVSHY",
                     -201,
                     -1},
        BoundaryCase{"Asa64_Minus1067",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -1067},
                     {128, 128, 64},
                     0,
                     "SLF_REVSHZ",
                     -800,
                     1},
        // -801 lies inside -3200..-800 and passes; the value leaves the
        // limits at -799 (from -1066) and -3201 (from -4268).
        BoundaryCase{"Asa64_Minus1068",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -1068},
                     {128, 128, 64},
                     0,
                     "SLF_REVSHZ",
                     -801,
                     1},
        BoundaryCase{"Asa64_Minus1066",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -1066},
                     {128, 128, 64},
                     0,
                     "SLF_REVSHZ",
                     -799,
                     -1},
        BoundaryCase{"Asa64_Minus4267",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -4267},
                     {128, 128, 64},
                     0,
                     "SLF_REVSHZ",
                     -3200,
                     1},
        BoundaryCase{"Asa64_Minus4268",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -4268},
                     {128, 128, 64},
                     0,
                     "SLF_REVSHZ",
                     -3201,
                     -1},
        BoundaryCase{"Asa128_Unchanged",
                     BIT16,
                     {0, 0, 0},
                     {-200, 200, -2000},
                     {128, 128, 128},
                     0,
                     "SLF_REVSHY",
                     200,
                     1},
        // The self-test measurement in 14-bit output is scaled first.
        BoundaryCase{"Bit14SelfTest",
                     BIT14,
                     {0, 0, 0},
                     {0, 0, -3200},
                     {128, 128, 128},
                     0,
                     "SLF_REVSHZ",
                     -3200,
                     1},
        // SLF_REVSHZ: -3200..-800.
        BoundaryCase{"RevshzMinus800",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -800},
                     {128, 128, 128},
                     0,
                     "SLF_REVSHZ",
                     -800,
                     1},
        BoundaryCase{"RevshzMinus3200",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -3200},
                     {128, 128, 128},
                     0,
                     "SLF_REVSHZ",
                     -3200,
                     1},
        BoundaryCase{"RevshzMinus799",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -799},
                     {128, 128, 128},
                     0,
                     "SLF_REVSHZ",
                     -799,
                     -1},
        BoundaryCase{"RevshzMinus3201",
                     BIT16,
                     {0, 0, 0},
                     {0, 0, -3201},
                     {128, 128, 128},
                     0,
                     "SLF_REVSHZ",
                     -3201,
                     -1},
        // The fuse ROM: 1..254.
        BoundaryCase{"Asa0",
                     BIT16,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {0, 128, 128},
                     0,
                     "ASAX",
                     0,
                     -1},
        BoundaryCase{"Asa255",
                     BIT16,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {128, 255, 128},
                     0,
                     "ASAY",
                     255,
                     -1},
        BoundaryCase{"Asa1",
                     BIT16,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {128, 128, 1},
                     0,
                     "ASAZ",
                     1,
                     1},
        BoundaryCase{"Asa254",
                     BIT16,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {254, 128, 128},
                     0,
                     "ASAX",
                     254,
                     1},
        // ST2 passes with no bit but the output bit.
        BoundaryCase{"St2_0x10",
                     BIT16,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0,
                     "SNG_ST2",
                     0x10,
                     1},
        BoundaryCase{"St2_0x00",
                     BIT14,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0,
                     "SLF_ST2",
                     0x00,
                     1},
        BoundaryCase{"St2_0x08",
                     BIT14,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0x08,
                     "SNG_ST2",
                     0x08,
                     -1},
        BoundaryCase{"St2_0x18",
                     BIT16,
                     {0, 0, 0},
                     {50, -60, -2000},
                     {128, 128, 128},
                     0x08,
                     "SLF_ST2",
                     0x18,
                     -1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The operator's report ----

std::string Printed(const QXMD_ShipmentReport& report) {
  char* text = nullptr;
  size_t size = 0;
  // Writes into memory that grows as needed; text and size are set by the C library, not by this
  // function.
  FILE* out = open_memstream(&text, &size);
  QXMD_PrintShipmentReport(out, &report);
  // Has to come before the buffer is used, because text and size are sure to be up to date only
  // after a flush or close.
  fclose(out);
  std::string s(text, size);
  // The buffer belongs to the caller of open_memstream, and closing the stream does not free it.
  free(text);
  return s;
}

// The exact text for GoodChip in 16-bit output, column widths included. The item numbers have
// gaps, such as 1-16 to 1-18, and are fixed labels rather than a running count. WR_CNTL1 is 15
// because mode 0x0F is read back, and both ST2 rows show 16 (0x10) for the output bit. With outbit
// 0 those two rows would differ.
const char* const GOOD_REPORT =
    "No.   Item          Value   Lower   Upper  Result\n"
    "1-3   RST_WIA          72      72      72  PASS\n"
    "1-4   RST_INFO          0       0     255  PASS\n"
    "1-5   RST_ST1           0       0       0  PASS\n"
    "1-6   RST_HXL           0       0       0  PASS\n"
    "1-7   RST_HXH           0       0       0  PASS\n"
    "1-8   RST_HYL           0       0       0  PASS\n"
    "1-9   RST_HYH           0       0       0  PASS\n"
    "1-10  RST_HZL           0       0       0  PASS\n"
    "1-11  RST_HZH           0       0       0  PASS\n"
    "1-12  RST_ST2           0       0       0  PASS\n"
    "1-13  RST_CNTL1         0       0       0  PASS\n"
    "1-14  RST_CNTL2         0       0       0  PASS\n"
    "1-15  RST_ASTC          0       0       0  PASS\n"
    "1-16  RST_I2CDIS        0       0       0  PASS\n"
    "1-18  ASAX            128       1     254  PASS\n"
    "1-19  ASAY            128       1     254  PASS\n"
    "1-20  ASAZ            128       1     254  PASS\n"
    "1-21  WR_CNTL1         15      15      15  PASS\n"
    "2-3   SNG_ST1           1       1       1  PASS\n"
    "2-4   SNG_HX         1000  -32759   32759  PASS\n"
    "2-6   SNG_HY        -2000  -32759   32759  PASS\n"
    "2-8   SNG_HZ         3000  -32759   32759  PASS\n"
    "2-10  SNG_ST2          16      16      16  PASS\n"
    "2-14  SLF_ST1           1       1       1  PASS\n"
    "2-15  SLF_REVSHX       50    -200     200  PASS\n"
    "2-17  SLF_REVSHY      -60    -200     200  PASS\n"
    "2-19  SLF_REVSHZ    -2000   -3200    -800  PASS\n"
    "2-21  SLF_ST2          16      16      16  PASS\n"
    "Shipment test: 1 PASS\n";

TEST_F(ShipmentTest, ReportOfAGoodChip) {
  QXMD_ShipmentReport report;
  ASSERT_EQ(QXMD_ShipmentTestCollect(&m_prms, &report), 1);
  EXPECT_EQ(Printed(report), GOOD_REPORT);
}

TEST_F(ShipmentTest, ReportOfABadChip) {
  // Does two things at once: 255 is out of range for ASAZ, and it also raises the factor applied
  // to the Z self-test value.
  VD_SetFuseRom(128, 128, 255);
  // Unadjusted, -700 would miss the -3200..-800 range. The pass expected below therefore shows
  // that the factor is applied, even though it comes from a fuse value that failed its own check.
  VD_SetSelfTestField(50, -60, -700);
  QXMD_ShipmentReport report;
  ASSERT_EQ(QXMD_ShipmentTestCollect(&m_prms, &report), -1);
  const std::string text = Printed(report);
  EXPECT_NE(text.find("1-20  ASAZ            255       1     254  FAIL\n"),
            std::string::npos)
      << text;
  // -700 * 1.49609375 = -1047.3
  EXPECT_NE(text.find("2-19  SLF_REVSHZ    -1047   -3200    -800  PASS\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("1-19  ASAY            128       1     254  PASS\n"),
            std::string::npos);
  const std::string last = "Shipment test: -1 FAIL (1 of 28 items failed)\n";
  // Keeps the subtraction below from wrapping round when the text is shorter than the expected
  // last line.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// A stopped run shows the items checked so far and the failed step.
TEST_F(ShipmentTest, ReportOfAStoppedRun) {
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_SET_MODE, 2, EIO);  // power-down, 625
  QXMD_ShipmentReport report;
  ASSERT_EQ(QXMD_ShipmentTestCollect(&m_prms, &report), 0);
  const std::string text = Printed(report);
  // The two lines are searched for as one string, which shows that the summary follows directly
  // after the last item checked.
  EXPECT_NE(text.find("1-20  ASAZ            128       1     254  PASS\n"
                      "Shipment test: 0 STOPPED (device step error 625)\n"),
            std::string::npos)
      << text;
  // The register is read in step 6, but its item is entered after step 7 has succeeded, so this
  // failure keeps it out of the report.
  EXPECT_EQ(text.find("WR_CNTL1"), std::string::npos)
      << "checked only after the power-down";
}

// In console mode RunShipmentTest prints the table on standard output and
// the failed step's report on standard error; otherwise it prints nothing.
TEST_F(ShipmentTest, ConsoleModePrintsTheReport) {
  g_consoleMode = 1;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunShipmentTest(&m_prms), 1);
  // Compared in full, so any other output on standard output would fail the test too.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), GOOD_REPORT);

  // The run above has already read data twice; counting starts anew with this call, so the second
  // read of the next run, the self-test's, is the one that fails.
  VD_FailNth(VD_CALL_IOCTL, MAG_IOC_GET_DATA, 2, EIO);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunShipmentTest(&m_prms), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The leading line end shows that the summary starts a line of its own.
  EXPECT_NE(out.find("\nShipment test: 0 STOPPED (device step error 704)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(err.find("FctShipmntTestProcess_Body:704 Error.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(out.find("Error"), std::string::npos) << "reports stay off stdout";

  // Back to log mode before the last run, which has to complete with a 1 while writing nothing to
  // standard output.
  g_consoleMode = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunShipmentTest(&m_prms), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
