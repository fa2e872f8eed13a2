/*
 * Field-consistency monitor: while the compass is calibrated (accuracy 3),
 * checks every corrected magnetic vector against what the accepted
 * calibration implies, and lowers the accuracy to report when the two
 * disagree for longer than noise and motion explain.
 *
 * Two checks per sample:
 *  - magnitude: |h| against the field radius R of the sphere fit that
 *    accepted the offset in use (est->acceptRadius at the acceptance);
 *    disagreement when |h| lies outside R -+ tol, tol = floor(R x
 *    QXSC_MON_MAG_TOL_Q8 / 256), compared as squares.
 *  - dip: the angle between the field and gravity, judged only while the
 *    accelerometer reads 1 g within QXSC_MON_ACC_TOL and every axis stays
 *    within QXSC_MON_ACC_STEADY of its low-pass (a device at rest, or
 *    turned without being shaken). The field's unit vector in the vertical
 *    plane, (c, s) = (cos dip, sin dip) with s = h.a / (|h| |a|) (a points
 *    along gravity), is compared with a reference (cr, sr) learned while
 *    the field agreed: the chord |(c, s) - (cr, sr)| = 2 sin(ddip / 2),
 *    about ddip in radians, in Q11 (2048 = 1), disagrees above
 *    QXSC_MON_DIP_TOL.
 * A hard-iron change d (a magnet fixed to the device) moves the corrected
 * field by d: its part along the field changes the magnitude by about that
 * part, its part across the field in the vertical plane changes the dip by
 * about that part / |B| radians; only the part along the horizontal
 * perpendicular to the field stays invisible, and that direction turns with
 * the device.
 *
 * Limits, with B = 48 uT = 800 decomposition units (0.06 uT each); the
 * docs/monitor.md gives the measured figures:
 *  - noise: 0.3 uT rms per sample, averaged over 8 samples: about 0.1 uT,
 *    0.2 % of B in magnitude and 0.15 degree in dip.
 *  - soft iron and scale errors s (a few per cent on phones, not modelled
 *    by the sphere fit): the magnitude moves by up to s x B with the
 *    orientation, the dip by up to about s radians (3 % gives 1.4 uT and
 *    1.7 degrees). The fit's radius itself is good to about 1 %.
 *  - tilt error: an accelerometer tilted by e against the magnetometer
 *    (mounting, offset) moves the dip by up to e.
 *  - motion: an acceleration m across gravity tilts the measured vertical
 *    by about m / g radians while |a| stays within about m^2 / 2 g^2 of
 *    1 g, so the 1 g gate alone lets 0.2 g (11 degrees) through; the
 *    steadiness gate (1/32 g from an 8-sample low-pass) is what keeps hand
 *    motion out. Turning averages the 8 decomposed samples over the turn:
 *    at w rad/s the vector shortens by about (w x 0.035 s)^2 / 6, 0.8 % at
 *    360 degrees/s. Both checks need a sustained disagreement, so single
 *    jolts pass.
 * The tolerances, 7.8 % (3.75 uT at 48 uT) and 5.0 degrees, leave room for
 * these; an offset error of 6 uT moves the magnitude or the dip beyond
 * them in most orientations.
 *
 * Decision (times in ms of sample time, stepMs per sample):
 *
 *   state    | enters when                              | reported
 *   ---------+------------------------------------------+----------------
 *   idle     | accuracy below 3, or no radius known     | accuracy
 *   watching | accuracy 3 with a radius                 | accuracy (3)
 *   lowered  | evidence reaches QXSC_MON_TRIGGER_MS     | QXSC_MON_LOWERED
 *
 *  evidence: + stepMs for a sample that disagrees, - stepMs for one that
 *            agrees, within 0..QXSC_MON_TRIGGER_MS.
 *  recovery: lowered -> watching after QXSC_MON_RECOVER_MS of samples in a
 *            row that agree (with the references of the offset in use: a
 *            newly accepted offset brings its own radius), or at once when
 *            the accuracy falls below 3 (the estimator restarted).
 * The dip reference is learned only from samples that agree while
 * watching: it starts at the first such sample, follows by 1/8 of the
 * difference per sample for QXSC_MON_DIP_LEARN samples (the dip check waits
 * for them), then by 1/256. Every reference is dropped when the accuracy
 * falls below 3.
 *
 * Integer arithmetic only, no allocation; per call at most two inverse
 * square roots, two square roots and a few products.
 */
#ifndef QXSC_MONITOR_H
#define QXSC_MONITOR_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Accuracy reported while the monitor has lowered it: 1, "low", because
   an offset that the field contradicts gives headings tens of degrees off;
   an accuracy already below it is reported as it is. */
#define QXSC_MON_LOWERED 1

/* Magnitude tolerance: floor(R x 20 / 256) (7.8 %, 3.75 uT at 48 uT). */
#define QXSC_MON_MAG_TOL_Q8 20
/* Dip tolerance: chord in Q11, 2048 x 2 sin(ddip / 2); 180 is 5.0 degrees. */
#define QXSC_MON_DIP_TOL 180
/* Accelerometer gate: | |a| - 720 | <= 22 [1/720 g] (1/32 g). */
#define QXSC_MON_ACC_ONE_G 720
#define QXSC_MON_ACC_TOL 22
/* Steadiness gate: every axis within 22 [1/720 g] of its low-pass. */
#define QXSC_MON_ACC_STEADY 22
/* Disagreement that lowers the accuracy, and agreement that restores it
   [ms of sample time]. */
#define QXSC_MON_TRIGGER_MS 200
#define QXSC_MON_RECOVER_MS 2000
/* Samples learned into the dip reference before the dip check starts. */
#define QXSC_MON_DIP_LEARN 64

/* Monitor states (QXSC_FieldMonitor.state). */
#define QXSC_MON_IDLE 0
#define QXSC_MON_WATCHING 1
#define QXSC_MON_LOWERED_STATE 2

/* Monitor state, kept by the caller; all zero is the idle start. */
typedef struct {
  int16_t state;      /* QXSC_MON_IDLE, _WATCHING or _LOWERED_STATE */
  int16_t offset[3];  /* offset the radius belongs to [decomposition units] */
  int16_t radius;     /* magnitude reference R [decomposition units]; 0 none */
  int16_t dipCount;   /* samples in the dip reference, 0..QXSC_MON_DIP_LEARN */
  int32_t dipSum;     /* dip reference s_r in Q19 (2048 << 8 = 1) */
  int16_t dipCos;     /* c_r = sqrt(2048^2 - s_r^2) [Q11] */
  int16_t evidenceMs; /* 0..QXSC_MON_TRIGGER_MS [ms] */
  int16_t agreeMs;    /* agreement in a row while lowered [ms] */
  int16_t accSlow[3]; /* low-passed acceleration, 1/8 per sample [1/720 g] */
  int32_t dipChord2;  /* last squared chord [Q22, 2^22 = 1]; -1 when the
                         dip was not judged */
} QXSC_FieldMonitor;

/* Sets mon to the idle start (all fields 0, dipChord2 -1). */
void QXSC_ResetFieldMonitor(QXSC_FieldMonitor* mon);

/*
 * Judges one sample and returns the accuracy to report.
 *  hvec      corrected magnetic vector in device axes [decomposition units]
 *            (after the layout matrix)
 *  avec      acceleration in device axes [1/720 g], pointing along gravity,
 *            after the layout matrix; (0, 0, 0) when there is none
 *  ho        offset in use [decomposition units]: a change means a newly
 *            accepted offset, whose radius becomes the reference
 *  radius    the estimator's acceptance radius [decomposition units]
 *  accuracy  the estimator's accuracy 0..3
 *  valid     0: no new vector (a failed step); only the accuracy is looked
 *            at, nothing is judged
 *  stepMs    sample interval [ms], 1..1000
 * Returns accuracy, or QXSC_MON_LOWERED when lowered and accuracy is above it.
 * Scaling and overflow: a vector with a component outside -16383..16383
 * is not judged (magnetic: counts as a magnitude disagreement); otherwise
 * its squared length is below 2^30. (R + tol)^2 is below 2^31 for every
 * int16 R (at most 35326^2). Both vectors are scaled to length 2048 with one
 * inverse square root each (products below 2^29); their dot product is below
 * 2^23; the squared chord below 2^25; the dip reference stays within 2^19 in
 * Q19.
 */
int16_t QXSC_MonitorField(QXSC_FieldMonitor* mon, const int16_t hvec[3],
                          const int16_t avec[3], const int16_t ho[3],
                          int16_t radius, int32_t accuracy, int16_t valid,
                          int16_t stepMs);

/* The accuracy to report for the estimator's accuracy under mon's state,
   without judging a sample. */
int16_t QXSC_MonitorAccuracy(const QXSC_FieldMonitor* mon, int32_t accuracy);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_MONITOR_H */
