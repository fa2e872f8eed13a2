/*
 * qxmd-import's conversion: a magnetometer's and an accelerometer's samples
 * in physical units, each with its own time, into a recording
 * (daemon/qxmd_record_format.h) as the daemon would have written it with a
 * QX7406 in 16-bit output and fuse-ROM values 128 (no adjustment):
 *
 *   field count  = round(B [uT] / 0.15);
 *                  beyond +-4912 uT the axis reads +-32760 and ST2 carries
 *                  the overflow bit (0x08), as the chip clips;
 *   accelerometer = round(-f [m/s^2] / 9.80665 * 1e6) micro-g, f the
 *                  specific force (what a phone's accelerometer gives: +g
 *                  up when lying still), negated into the direction of
 *                  gravity, which the daemon's rows carry;
 *   t            = round((time - first magnetometer time) * 1e6) [us];
 *
 * round: to the nearest integer, a tie to the even one, in double
 * arithmetic.
 *
 * One row per magnetometer sample, with the accelerometer sample nearest in
 * time (the earlier on a tie). The header gives the driver interval nearest
 * to the magnetometer's measured period (the median step) and the
 * decimation the daemon's loop uses at that interval.
 */
#ifndef QXMD_IMPORT_CONVERT_H
#define QXMD_IMPORT_CONVERT_H

#include <stdint.h>

#include <string>
#include <vector>

/* One count of 16-bit output at fuse-ROM value 128 [uT]. */
constexpr double IMPORT_UT_PER_COUNT = 0.15;
/* The chip's measurement range [uT]; beyond it the axis overflows. */
constexpr double IMPORT_RANGE_UT = 4912.0;
/* The count an overflowing axis reads [16-bit counts]. */
constexpr int16_t IMPORT_CLIP_COUNT = 32760;
/* Standard gravity [m/s^2]: 1 g, 1e6 micro-g counts. */
constexpr double IMPORT_STANDARD_GRAVITY = 9.80665;

struct ImportMagSample {
  double m_timeS;                 /* [s], on the log's own clock */
  double m_fieldUt[3];            /* x, y, z [uT], the sensor's axes */
  bool m_hasBias = false;         /* the log gives the platform's bias */
  double m_biasUt[3] = {0, 0, 0}; /* its hard-iron estimate [uT], the same */
};

struct ImportAccSample {
  double m_timeS;        /* [s], the same clock as the magnetometer's */
  double m_forceMps2[3]; /* specific force x, y, z [m/s^2] */
};

/* Both series, each with strictly increasing times (the readers check). */
struct ImportSeries {
  std::vector<ImportMagSample> m_mag;
  std::vector<ImportAccSample> m_acc;
};

/* One field axis as the chip reads it. */
struct ImportFieldCount {
  int16_t m_count; /* [0.15 uT] */
  bool m_overflow; /* beyond the range: clipped to +-IMPORT_CLIP_COUNT */
};
ImportFieldCount ImportFieldToCount(double fieldUt);

/* The accelerometer count of a specific force [m/s^2]: micro-g of the
   gravity direction. false (and *count untouched) when it does not fit
   int32 (beyond about +-2147 g) or is not finite. */
bool ImportAccToCount(double forceMps2, int32_t* count);

/* The driver interval a log's magnetometer period stands for. */
struct ImportInterval {
  double m_periodS;     /* the median of the steps between samples [s] */
  int64_t m_intervalNs; /* the nearest of the daemon's intervals [ns] */
  int16_t m_decimation; /* what the daemon's loop uses at that interval */
};
/* From the magnetometer times (at least two, increasing). The intervals
   and decimations are the daemon's own (SelectMagInterval); a period
   half-way between two intervals takes the shorter. */
ImportInterval ImportChooseInterval(const std::vector<ImportMagSample>& mag);

/* What the conversion met. */
struct ImportSummary {
  size_t m_rows = 0;
  size_t m_overflowRows = 0;       /* rows with an axis beyond the range */
  size_t m_firstOverflowRow = 0;   /* from 1; 0 when none */
  double m_firstOverflowTimeS = 0; /* its time on the log's clock [s] */
  ImportInterval m_interval = {0, 0, 1};
};

/* The whole recording: comment lines naming source (a few words on what
   was read), the header lines, then one row per magnetometer sample.
   series needs at least two magnetometer samples and one accelerometer
   sample. */
std::string ImportBuildRecording(const ImportSeries& series,
                                 const std::string& source,
                                 ImportSummary* summary);

/* The platform's own bias estimate per row, as qxmd-eval --offsets reads a
   reference: a header line "row,offset_x_uT,offset_y_uT,offset_z_uT", then
   one line per magnetometer sample that has a bias, its row number in the
   recording (from 1) and the bias [uT, 6 decimals] on the sensor's axes,
   which are the recording's (layout 1) and so the axes of the daemon's
   offset. *rows: the lines written. */
std::string ImportBiasFile(const ImportSeries& series, size_t* rows);

#endif /* QXMD_IMPORT_CONVERT_H */
