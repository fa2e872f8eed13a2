/*
 * Offset estimator driver: two fit stages per admitted vector, mode switch,
 * averaging of accepted offsets and the accuracy level 0..3.
 *
 * The estimator learns the magnetometer's hard-iron offset from the stream
 * of decomposed vectors (decomposition units) while the device is moved
 * about. Every new vector runs through two stages of QXSC_EstimateLevel
 * (qxsc_fit.h) with different parameter records:
 *  - screening: admits the vector into the sample buffer when it moved at
 *    least minStep on every axis since the last admitted sample, and, when
 *    its fit passes, measures the field radius that selects the mode;
 *  - acceptance: runs for every admitted vector with the record of the
 *    current mode and level and decides whether a new offset is accepted.
 * Mode 0 is for weaker fields (radius up to 833 at levels 1 and 2), mode 1
 * for stronger ones (radius up to 1167, higher lower bounds). A screening fit
 * with a radius of at least 640 switches mode 0 to 1, one with a radius of
 * at most 480 switches mode 1 to 0.
 *
 * Accuracy level (reported as hdst, kept as m_hdst): level + 1 when count is
 * not 0, else level. With the built-in tables:
 *
 *   level | count   | accuracy | meaning
 *   ------+---------+----------+------------------------------------------
 *     0   | 0       |    0     | no offset vouched for (start, restart)
 *     0   | 1, 2    |    1     | offsets accepted from 16-sample fits
 *     1   | 0       |    1     | three accepted at level 0; 20-sample fits
 *     1   | 1, 2    |    2     | offsets accepted from 20-sample fits
 *     2   | 0       |    2     | three accepted at level 1; 24-sample fits
 *     2   | 1..16   |    3     | offsets accepted from 24-sample fits
 *
 *  raises: each accepted offset raises count (at most 16); nLevelUp (3)
 *          acceptances raise level 0 to 1 and 1 to 2 and restart count at 0,
 *          so the accuracy stays the same at the rise and grows with the
 *          next acceptance.
 *  lowers: only a reset: QXSC_ResetEstimator with accuracy 0 (the daemon
 *          does this on a sensor overflow, a base change or a field change)
 *          gives level 0, count 0. A reset with accuracy a > 0 restores the
 *          same accuracy (level a - 1, count 1; above 3 counts as 3).
 *
 * Offsets, radii and thresholds in decomposition units. Integer arithmetic
 * only, no allocation, a fixed amount of work per call (at most two fits of
 * at most 24 samples per new vector).
 */
#ifndef QXSC_ESTIMATOR_H
#define QXSC_ESTIMATOR_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Observer: what the acceptance stage computed for one admitted vector, so
 * that a host tool can say why calibration does or does not progress. The
 * daemon never attaches one (observer null), and then nothing below is
 * formed. With an observer every result bit of the estimator is the same
 * as without; the report only reads. The report's types (QXSC_FitCheck,
 * QXSC_FitReport) are in qxsc_types.h, where the fit sees them too.
 */

struct QXSC_EstimatorObserver {
  void (*report)(void* context, const QXSC_FitReport* report);
  void* context;
};

/* Built-in acceptance records, index mode x 3 + level. */
extern const QXSC_FitParams QXSC_AcceptTable[6];
/* Built-in screening records, index level. nSamples and minStep are
   replaced by those of the acceptance record at use; nLevelUp, nAverage,
   modeUpRadius and modeDownRadius are never consulted. */
extern const QXSC_FitParams QXSC_ScreenTable[3];

/*
 * Initialises est: stores acceptSets and screenSets (null: the built-in
 * tables; otherwise sets[mode] points to three records, index level, for
 * both modes 0 and 1), resets with offset and accuracy and all buffers
 * cleared (QXSC_ResetEstimator with clear = 1), then sets the mode and both
 * radii to 0, and detaches any observer (observer null); a caller that
 * wants reports sets est->observer afterwards.
 *  mode      0 or 1; the daemon starts in mode 1. Any other value makes
 *            QXSC_EstimateOffset refuse to run until the next initialisation.
 *  offset    current offset [decomposition units].
 *  accuracy  current accuracy level 0..3 (larger counts as 3).
 */
void QXSC_InitEstimator(QXSC_EstimatorState* est, QXSC_ParamSets acceptSets,
                        QXSC_ParamSets screenSets, int16_t mode,
                        const int16_t offset[3], int16_t accuracy);

/*
 * Restarts est at the given accuracy level.
 *  clear     non-zero: fill samples, acceptCandidates, offsets and
 *            screenCandidates with the invalid marker.
 *  accuracy  <= 0: level 0, count 0. 1..3: level accuracy - 1, count 1,
 *            above 3 as 3; offset becomes the newest entry of offsets, so
 *            the accuracy and its offset survive the reset.
 * mode, acceptRadius and screenRadius are left as they are.
 */
void QXSC_ResetEstimator(QXSC_EstimatorState* est, const int16_t offset[3],
                         int16_t accuracy, int16_t clear);

/*
 * Runs the estimator over the hn newest vectors of hdata (oldest of them
 * first). Returns the number of offsets accepted in this call, 0 when none
 * or when the input or state is out of range.
 *
 *  hdata       decomposition history, 32 vectors newest first
 *              [decomposition units].
 *  hn          new vectors since the last call, 1..32.
 *  followMode  screening record index uses the mode: (followMode ? mode : 0)
 *  followLevel and the level: (followLevel ? level : 0). With the built-in
 *              screening table (one record per level) followMode must be 0.
 *  ho          out: offset [decomposition units], written only when an
 *              offset is accepted: the candidate itself for the first
 *              acceptance at a level (or nAverage <= 1), else the mean of
 *              the min(count, nAverage) newest accepted offsets.
 *  hdst        out: accuracy level 0..3 (table above), written by every
 *              call that gets past the range checks.
 *
 * Range checks, before anything is written (return 0, state and outputs
 * untouched): hn outside 1..32; mode above 1, count above 16 or level above
 * 2, compared as unsigned 16-bit values (so negative values fail too);
 * followMode non-zero without caller-supplied screening sets (the built-in
 * table has no record for it).
 *
 * Scaling and overflow: the mean is (sum of n offsets) x QXSC_DivQ15(1, n)
 * >> 15 with q = floor(32768 / n) (32767 for n = 1); the sum of at most 16
 * int16 values times q stays within +-2^30, so it is exact in int32. The
 * mean rounds towards minus infinity and can fall one below the true mean
 * (300, 301, 302 gives 300).
 */
int16_t QXSC_EstimateOffset(QXSC_EstimatorState* est, const int16_t hdata[][3],
                            int16_t hn, int16_t followMode, int16_t followLevel,
                            int16_t ho[3], int32_t* hdst);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_ESTIMATOR_H */
