/*
 * qxmd-import's conversion (tools/import_convert.h).
 */
#include "tools/import_convert.h"

#include <math.h>

#include <algorithm>
#include <initializer_list>

#include "daemon/qxmd_loop.h"
#include "daemon/qxmd_record_format.h"
#include "tools/common/tool_text.h"

namespace {

/* The rows' status bytes: data ready; 16-bit output, plus the overflow bit
   where an axis overflowed. */
constexpr int16_t kSt1DataReady = 0x01;
constexpr int16_t kSt2Output16Bit = 0x10;
constexpr int16_t kSt2SensorOverflow = 0x08;
/* The imported recording's chip: no adjustment, layout 1, 16-bit. */
constexpr int64_t kAsa = 128;
constexpr int64_t kLayout = 1;
constexpr int64_t kOutbit = 1;

/* One of the daemon's magnetometer intervals. */
struct DriverInterval {
  int64_t m_intervalNs;
  int16_t m_decimation;
};

/* The daemon's interval table, shortest first, as its loop's
   SelectMagInterval gives it: each request one nanosecond above the last
   interval found rounds up to the next, until the longest comes again. */
std::vector<DriverInterval> DaemonIntervals() {
  std::vector<DriverInterval> rows;
  int64_t request = 0;
  for (;;) {
    IntervalTimer measure = {request, 0};
    int16_t decimation = 1;
    SelectMagInterval(&measure, &decimation);
    if (!rows.empty() && measure.interval <= rows.back().m_intervalNs) break;
    rows.push_back({measure.interval, decimation});
    request = measure.interval + 1;
  }
  return rows;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Room for any header line the importer writes [bytes]. */
constexpr size_t kHeaderLineBytes = 256;

void AppendHeader(std::string* text, QXMD_RecordHeaderKey key,
                  std::initializer_list<int64_t> values) {
  char line[kHeaderLineBytes];
  text->append(line,
               QXMD_RecordFormatHeader(key, values.begin(), (int)values.size(),
                                       line, sizeof line));
}

/* The index of the accelerometer sample nearest to timeS, starting the
   search at from (the previous row's; times increase). */
size_t NearestAcc(const std::vector<ImportAccSample>& acc, double timeS,
                  size_t from) {
  size_t j = from;
  while (j + 1 < acc.size() &&
         fabs(acc[j + 1].m_timeS - timeS) < fabs(acc[j].m_timeS - timeS)) {
    ++j;
  }
  return j;
}

/* x rounded to the nearest integer, a tie to the even one (the default
   rounding of IEEE arithmetic, which the tool never changes): halves, which
   logs of a sensor with a binary step (0.0625 uT, ...) often hold, go up
   and down equally often. */
int64_t RoundNearestEven(double x) { return (int64_t)nearbyint(x); }

}  // namespace

ImportFieldCount ImportFieldToCount(double fieldUt) {
  if (!(fabs(fieldUt) <= IMPORT_RANGE_UT)) {
    const int16_t clip =
        fieldUt < 0 ? (int16_t)-IMPORT_CLIP_COUNT : IMPORT_CLIP_COUNT;
    return {clip, true};
  }
  /* |count| <= 32747: fits. */
  return {(int16_t)RoundNearestEven(fieldUt / IMPORT_UT_PER_COUNT), false};
}

bool ImportAccToCount(double forceMps2, int32_t* count) {
  const double micro = -forceMps2 / IMPORT_STANDARD_GRAVITY * 1e6;
  if (!(fabs(micro) <= (double)INT32_MAX)) return false;
  *count = (int32_t)RoundNearestEven(micro);
  return true;
}

ImportInterval ImportChooseInterval(const std::vector<ImportMagSample>& mag) {
  std::vector<double> steps;
  for (size_t k = 1; k < mag.size(); ++k) {
    steps.push_back(mag[k].m_timeS - mag[k - 1].m_timeS);
  }
  ImportInterval out = {steps.empty() ? 0 : Median(steps), 0, 1};
  const double periodNs = out.m_periodS * 1e9;
  double best = HUGE_VAL;
  for (const DriverInterval& row : DaemonIntervals()) {
    const double distance = fabs(periodNs - (double)row.m_intervalNs);
    if (distance < best) {
      best = distance;
      out.m_intervalNs = row.m_intervalNs;
      out.m_decimation = row.m_decimation;
    }
  }
  return out;
}

std::string ImportBuildRecording(const ImportSeries& series,
                                 const std::string& source,
                                 ImportSummary* summary) {
  *summary = ImportSummary();
  const std::vector<ImportMagSample>& mag = series.m_mag;
  summary->m_interval = ImportChooseInterval(mag);
  const ImportInterval& iv = summary->m_interval;

  std::string text = "# imported by qxmd-import from " + source + "\n";
  const double spanS = mag.empty() ? 0 : mag.back().m_timeS - mag[0].m_timeS;
  text += ToolFormat(
      "# %zu magnetometer samples over %.3f s, period %.3f ms (%.1f Hz); "
      "%zu accelerometer samples, the nearest in time to each\n",
      mag.size(), spanS, iv.m_periodS * 1e3,
      iv.m_periodS > 0 ? 1 / iv.m_periodS : 0.0, series.m_acc.size());
  AppendHeader(&text, QXMD_HEADER_RECORD, {1});
  char version[kHeaderLineBytes];
  text.append(version, QXMD_RecordFormatVersion(version, sizeof version));
  AppendHeader(&text, QXMD_HEADER_ASA, {kAsa, kAsa, kAsa});
  AppendHeader(&text, QXMD_HEADER_LAYOUT, {kLayout});
  AppendHeader(&text, QXMD_HEADER_OUTBIT, {kOutbit});
  AppendHeader(&text, QXMD_HEADER_DELAYS, {iv.m_intervalNs, iv.m_intervalNs});
  AppendHeader(&text, QXMD_HEADER_DECIMATION, {iv.m_decimation});

  char line[QXMD_RECORD_ROW_BYTES];
  size_t acc = 0;
  for (size_t k = 0; k < mag.size(); ++k) {
    QXMD_RecordRow row;
    row.m_block[0] = kSt1DataReady;
    row.m_block[7] = kSt2Output16Bit;
    for (int i = 0; i < 3; ++i) {
      const ImportFieldCount c = ImportFieldToCount(mag[k].m_fieldUt[i]);
      const uint16_t u = (uint16_t)c.m_count;
      row.m_block[1 + 2 * i] = (int16_t)(u & 0xFFu);
      row.m_block[2 + 2 * i] = (int16_t)(u >> 8);
      if (c.m_overflow) row.m_block[7] = kSt2Output16Bit | kSt2SensorOverflow;
    }
    if (row.m_block[7] & kSt2SensorOverflow) {
      if (summary->m_overflowRows++ == 0) {
        summary->m_firstOverflowRow = k + 1;
        summary->m_firstOverflowTimeS = mag[k].m_timeS;
      }
    }
    acc = NearestAcc(series.m_acc, mag[k].m_timeS, acc);
    for (int i = 0; i < 3; ++i) {
      row.m_acc[i] = 0;
      if (!series.m_acc.empty()) {
        ImportAccToCount(series.m_acc[acc].m_forceMps2[i], &row.m_acc[i]);
      }
    }
    row.m_form = 0;
    row.m_timeUs = RoundNearestEven((mag[k].m_timeS - mag[0].m_timeS) * 1e6);
    text.append(line, QXMD_RecordFormatRow(&row, line, sizeof line));
  }
  summary->m_rows = mag.size();
  return text;
}

std::string ImportBiasFile(const ImportSeries& series, size_t* rows) {
  std::string out = "row,offset_x_uT,offset_y_uT,offset_z_uT\n";
  *rows = 0;
  for (size_t i = 0; i < series.m_mag.size(); ++i) {
    const ImportMagSample& m = series.m_mag[i];
    if (!m.m_hasBias) continue;
    out += ToolFormat("%zu,%.6f,%.6f,%.6f\n", i + 1, m.m_biasUt[0],
                      m.m_biasUt[1], m.m_biasUt[2]);
    ++*rows;
  }
  return out;
}
