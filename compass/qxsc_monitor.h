/*
 * Field-consistency monitor: while the compass is calibrated (accuracy 3,
 * fresh or from a saved calibration), checks every corrected magnetic
 * vector against references of the place's field, lowers the accuracy to
 * report when the two disagree for longer than noise and motion explain,
 * and asks the caller to re-open the calibration when the disagreement
 * lasts.
 *
 * References, learned from the samples that agree, over the first
 * QXSC_MON_LEARN of them after the accuracy reaches 3, then fixed until the
 * accuracy falls below 3 (a slow drift is not learned into them):
 *  - magnitude R: the mean of |h|, 1/8 per sample, starting from the
 *    accepting fit's radius when one is known. A single fit's radius is
 *    not used as the reference itself: on real recordings it lies up to
 *    45 % from the field (a flat or short fit) while the averaged offset is
 *    good.
 *  - dip: the field's unit vector in the vertical plane, (c, s) = (cos dip,
 *    sin dip) with s = h.a / (|h| |a|) (a along gravity), judged and
 *    learned only while the accelerometer reads 1 g within QXSC_MON_ACC_TOL
 *    and every axis stays within QXSC_MON_ACC_STEADY of its low-pass, for
 *    QXSC_MON_DIP_SETTLE_MS in a row; the chord |(c, s) - (cr, sr)| =
 *    2 sin(ddip / 2), in Q11 (2048 = 1), disagrees above QXSC_MON_DIP_TOL.
 * A third check needs no reference: the field's part along gravity must
 * stay put while gravity holds still (QXSC_MON_STEADY_TOL).
 * A kept reference (QXSC_MonitorSeed, from the previous run) judges from
 * the first sample; the learning then starts from it. Without one, a saved
 * calibration is judged after QXSC_MON_LEARN samples (0.64 s at 10 ms).
 * A wrong offset d makes |h| = |B + d| swing by up to 2|d| as the device
 * turns, and tilts the dip by up to |d| / |B| radians; only the part of d
 * along the horizontal perpendicular to the field stays invisible, and that
 * direction turns with the device.
 *
 * Tolerances, from the recordings at their real rates (hand-held IMU, 18
 * trials, 100 Hz, decimation 10; a Nexus 5, 14 trials, 49.6 Hz, decimation
 * 5), with a correct calibration, every sample the monitor judged:
 *  - magnitude, |h| / R - 1: IMU undisturbed trials p99 7.8 %, p99.9 9.5 %,
 *    largest 11.5 % (soft iron and scale about 3 %, the reference learned
 *    in one orientation, fast turns shortening the 8-sample average); the
 *    phone's undisturbed trials p99 14.9 %, p99.9 20.8 % (the phone's own
 *    calibrated field moves as much: 7.5 to 20 % p1..p99 in the same
 *    trials). QXSC_MON_MAG_TOL_Q8 41/256 = 16.0 % lies above the IMU's
 *    largest and the phone's p99; the phone's tail passes as scattered
 *    samples (see the evidence). A 6 uT error at 48 uT (12.5 %) shows at
 *    its full swing, 12 uT on the phone's 41 uT (29 %) always.
 *  - dip chord (Q11), the gates held QXSC_MON_DIP_SETTLE_MS, from a correct
 *    saved calibration (trial 02's for the IMU, the day's own for the
 *    phone): IMU p99 72, p99.9 109, largest 226; phone p99 198, largest 239
 *    (on single gate passes as well: largest 849 and 576). QXSC_MON_DIP_TOL
 *    320 (8.96 degrees) lies above both largest; 10 uT across a 41 uT field
 *    tilts it by 14 degrees (chord 500).
 *  - noise (0.3 uT rms per sample, averaged over 8: 0.2 % and 0.15 degree)
 *    and the accelerometer gates (1/32 g: motion of m g tilts the vertical by
 *    m radians) are far inside both.
 *
 * Decision (times in ms of sample time, stepMs per sample, the loop's
 * measurement interval):
 *
 *   state    | enters when                              | reported
 *   ---------+------------------------------------------+----------------
 *   idle     | accuracy below 3, none confirmed (dropped) | accuracy
 *   watching | accuracy 3                               | accuracy (3)
 *   lowered  | evidence reaches QXSC_MON_TRIGGER_MS     | QXSC_MON_LOWERED
 *
 *  evidence: + stepMs for a sample that disagrees, - stepMs for one that
 *            agrees, within 0..QXSC_MON_TRIGGER_MS, in both states: only
 *            disagreement in more than half of the samples for 200 ms
 *            lowers (the phone's 0.1 % of samples beyond both tolerances
 *            never do).
 *  recovery: lowered -> watching when the evidence is back at 0 (more
 *            agreement than disagreement, not a run in a row) and the
 *            device has turned through QXSC_MON_TURNS field directions,
 *            each a chord above QXSC_MON_TURN (512/2048, 14.4 degrees) from
 *            the last credited one, on agreeing samples: an error hidden in
 *            the invisible direction must face a turn before accuracy 3
 *            comes back.
 *  re-open:  lowered for QXSC_MON_REOPEN_MS in all, less a quarter of
 *            the time watching in between, sets reopen for one call (then
 *            every further QXSC_MON_REOPEN_MS): the caller restarts the
 *            estimator as after a field change, so that a permanent change
 *            (a magnet in a case) is learned. 3 s is 15 evidence times: a
 *            passing disturbance (a magnet swept past, a jolt) ends sooner
 *            on the recordings. Short lowerings add up when they take more
 *            than a fifth of the time: a stale offset that agrees in part
 *            of the orientations keeps coming back to 3 (day 1's offset on
 *            the phone's running trial: 36 drops in two minutes).
 *
 * The confirmed offset: learning a permanent change must not become
 * forgetting a good calibration in a transient one (a building's field
 * passed through for a minute). An offset in use at accuracy 3 is confirmed
 * when the device has turned through QXSC_MON_TURNS directions and the
 * field has agreed for QXSC_MON_CONFIRM_MS without a break. It is kept, with
 * the references, when the accuracy falls (a field change, a re-open):
 *   holding  | accuracy below 3 with a confirmed offset  | accuracy
 *  - with the confirmed offset still in use, a turn in agreement as above
 *    asks for QXSC_MON_RETURN: the caller takes it back at accuracy 3;
 *  - with another offset in use (learned since, at any accuracy), the
 *    evidence at QXSC_MON_TRIGGER_MS asks for QXSC_MON_FALLBACK: the caller
 *    puts the confirmed offset back in use and lets the estimator learn on
 *    (watching or lowered alike: at the trigger, or at the re-open time);
 *  - the estimator reaching 3 on its own with another offset shows the
 *    change to be permanent: the confirmed offset is forgotten.
 * A confirmed offset belongs to the caller's base and form
 * (QXSC_MonitorForget when they move).
 *
 * Integer arithmetic only, no allocation; per call at most three inverse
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

/* Magnitude tolerance: floor(R x 41 / 256) (16.0 %, 7.7 uT at 48 uT). */
#define QXSC_MON_MAG_TOL_Q8 41
/* Dip tolerance: chord in Q11, 2048 x 2 sin(ddip / 2); 320 is 8.96
   degrees. */
#define QXSC_MON_DIP_TOL 320
/* Accelerometer gate: | |a| - 720 | <= 22 [1/720 g] (1/32 g). */
#define QXSC_MON_ACC_ONE_G 720
#define QXSC_MON_ACC_TOL 22
/* Steadiness gate: every axis within 22 [1/720 g] of its low-pass. */
#define QXSC_MON_ACC_STEADY 22
/* Field held still: while gravity keeps its direction (the steadiness
   gate, and within QXSC_MON_TILT_MOVE of where the run began), turning the
   device can only spin the field about gravity, so its part along gravity
   stays put whatever the heading. A fast and a slow low-pass of that part
   (1/4 and 1/32 per sample) then differ only by noise: more than
   QXSC_MON_STEADY_TOL [decomposition units] is the field itself changing
   (a magnet coming near, the offset moving), judged after
   QXSC_MON_STEADY_SETTLE samples of the run, and counted as a gross
   disagreement (the difference is itself averaged, so it has no single
   spikes to ride out). Recordings without a magnet near, at accuracy 3,
   every steady sample: the IMU's 16 trials (undisturbed, taps, a vibrating
   phone, stationary magnets C and D) largest 13.7 (0.8 uT), the phone's
   largest 19.4 at 49.6 Hz (297 samples: its accelerometer seldom passes
   the steadiness gate); 32 is 1.9 uT. An attached magnet coming in over
   0.8 s reaches it 0.27 s after the offset is 6 uT wrong, while magnitude
   and dip still agree. */
#define QXSC_MON_STEADY_TOL 32
#define QXSC_MON_STEADY_SETTLE 16
/* The dip is judged, and learned, once both accelerometer gates have held
   for QXSC_MON_DIP_SETTLE_MS [ms] in a row (from the 8th sample at 10 ms):
   a moving device's accelerometer passes them on single samples as it
   crosses 1 g, pointing off gravity. Undisturbed IMU trials from a saved
   start: dip chords up to 849 on such samples, at most 226 after 80 ms. */
#define QXSC_MON_DIP_SETTLE_MS 80
/* Chord [Q11] from the run's first gravity direction that starts a new run
   (72 is 2.0 degrees: the field's horizontal part of 20 uT then tilts
   0.7 uT into the vertical one). */
#define QXSC_MON_TILT_MOVE 72
/* Weight of a disagreement beyond twice a tolerance in the evidence (a
   gross one: 50 ms lowers). */
#define QXSC_MON_GROSS 4
/* Evidence that lowers the accuracy [ms of sample time]. */
#define QXSC_MON_TRIGGER_MS 200
/* Samples learned into each reference before its check starts. */
#define QXSC_MON_LEARN 64
/* Recovery: turn credits needed, and the chord between credited field
   directions [Q11, 2048 = 1]; 512 is 14.4 degrees. */
#define QXSC_MON_TURNS 4
#define QXSC_MON_TURN 512
/* Lowered this long without recovering: a re-open is asked for [ms]. */
#define QXSC_MON_REOPEN_MS 3000
/* Agreement without a break that confirms an offset or returns to it,
   beside the turn [ms]: a stale offset on the phone's recordings agrees
   for up to 1.5 s at a time while the device moves. */
#define QXSC_MON_CONFIRM_MS 2000
/* Smallest kept magnitude a seed may bring [decomposition units]. */
#define QXSC_MON_SEED_MIN 1

/* Monitor states (QXSC_FieldMonitor.state). */
#define QXSC_MON_IDLE 0
#define QXSC_MON_WATCHING 1
#define QXSC_MON_LOWERED_STATE 2
#define QXSC_MON_HOLDING 3

/* What a call asks of the caller (QXSC_FieldMonitor.restore). */
#define QXSC_MON_KEEP 0     /* nothing */
#define QXSC_MON_RETURN 1   /* the confirmed offset again, at accuracy 3 */
#define QXSC_MON_FALLBACK 2 /* the confirmed offset again, at accuracy 0 */

/* Monitor state, kept by the caller; all zero is the idle start. */
typedef struct {
  int16_t state;      /* QXSC_MON_IDLE, _WATCHING, _LOWERED_STATE or
                         _HOLDING */
  int16_t offset[3];  /* offset in use at the last call [decomposition units] */
  int16_t seeded;     /* 1: references seeded from a kept reference */
  int16_t magCount;   /* samples in the magnitude reference, 0..LEARN */
  int32_t magSum;     /* magnitude reference R in Q4 [1/16 unit] */
  int16_t radius;     /* R as judged [decomposition units]; 0 while the
                         magnitude is not judged */
  int16_t dipCount;   /* samples in the dip reference, 0..QXSC_MON_LEARN */
  int32_t dipSum;     /* dip reference s_r in Q19 (2048 << 8 = 1) */
  int16_t dipCos;     /* c_r = sqrt(2048^2 - s_r^2) [Q11] */
  int16_t evidenceMs; /* 0..QXSC_MON_TRIGGER_MS [ms] */
  int16_t turns;      /* turn credits, 0..QXSC_MON_TURNS */
  int16_t turnDir[3]; /* field direction at the last credit [Q11] */
  int32_t lowered4;   /* time lowered since the last re-open request, less
                         a quarter of the time watching since, times 4
                         [1/4 ms], 0..4 x (QXSC_MON_REOPEN_MS + 1000) */
  int16_t reopen;     /* 1 after a call that asks for a re-open */
  int16_t confirmed[3]; /* the offset last confirmed over a turn [units] */
  int16_t hasConfirmed; /* 1: confirmed holds an offset */
  int16_t agreeMs;      /* agreement without a break, up to CONFIRM_MS */
  int16_t restore;      /* QXSC_MON_KEEP, _RETURN or _FALLBACK after a call */
  int16_t accSlow[3];   /* low-passed acceleration, 1/8 per sample [1/720 g] */
  int32_t dipChord2;    /* last squared chord [Q22, 2^22 = 1]; -1 when the
                           dip was not judged */
  int16_t tiltDir[3];   /* gravity's direction when the steady run began
                           [Q11] */
  int16_t steadyCount;  /* samples in the steady run, up to
                           QXSC_MON_STEADY_SETTLE */
  int32_t vertFast;     /* h along gravity, low-passed 1/4 per sample [Q4] */
  int32_t vertSlow;     /* the same, 1/32 per sample [Q4] */
  int16_t gateRun;      /* time in a row through the accelerometer's gates,
                           up to QXSC_MON_DIP_SETTLE_MS [ms] */
} QXSC_FieldMonitor;

/* The references worth keeping across restarts (the place's field). */
typedef struct {
  int16_t magnitude; /* field magnitude [decomposition units] */
  int16_t dipSin;    /* sin of the dip [Q11], -2048..2048 */
} QXSC_MonitorReference;

/* Sets mon to the idle start (all fields 0, dipChord2 -1). */
void QXSC_ResetFieldMonitor(QXSC_FieldMonitor* mon);

/* The learned references into ref; 1 when both are learned, else 0 and
   ref untouched. */
int16_t QXSC_MonitorKeep(const QXSC_FieldMonitor* mon,
                         QXSC_MonitorReference* ref);

/* Seeds both references from a kept one (after a reset): they judge from
   the first sample and go on learning from the samples that agree with
   them. Returns 0 (nothing changed) for a magnitude below
   QXSC_MON_SEED_MIN or a sine outside -2048..2048. */
int16_t QXSC_MonitorSeed(QXSC_FieldMonitor* mon,
                         const QXSC_MonitorReference* ref);

/*
 * Judges one sample and returns the accuracy to report.
 *  hvec      corrected magnetic vector in device axes [decomposition units]
 *            (after the layout matrix)
 *  avec      acceleration in device axes [1/720 g], pointing along gravity,
 *            after the layout matrix; (0, 0, 0) when there is none
 *  ho        offset in use [decomposition units]
 *  radius    the estimator's acceptance radius [decomposition units], 0
 *            when none: the start of an unseeded magnitude reference
 *  accuracy  the estimator's accuracy 0..3
 *  valid     0: no new vector (a failed step); only the accuracy is looked
 *            at, nothing is judged
 *  stepMs    sample interval [ms], 1..1000
 * Returns accuracy, or QXSC_MON_LOWERED when lowered and accuracy is above
 * it. Sets mon->reopen to 1 when the caller should restart the offset
 * estimator (as after a field change), else 0.
 * Scaling and overflow: a vector with a component outside -16383..16383
 * is not judged (magnetic: counts as a magnitude disagreement); otherwise
 * its squared length is below 2^30. (R + tol)^2 is compared only when R +
 * tol is at most 46340 (its square below 2^31). Both vectors are scaled to
 * length 2048 with one inverse square root each (products below 2^29);
 * their dot product is below 2^23; squared chords below 2^25; the
 * references stay within 2^23 in their fixed-point sums.
 */
int16_t QXSC_MonitorField(QXSC_FieldMonitor* mon, const int16_t hvec[3],
                          const int16_t avec[3], const int16_t ho[3],
                          int16_t radius, int32_t accuracy, int16_t valid,
                          int16_t stepMs);

/* Forgets the confirmed offset (the caller's offsets moved to another base
   or form, where it means nothing); holding, the references go too. */
void QXSC_MonitorForget(QXSC_FieldMonitor* mon);

/* The accuracy to report for the estimator's accuracy under mon's state,
   without judging a sample. */
int16_t QXSC_MonitorAccuracy(const QXSC_FieldMonitor* mon, int32_t accuracy);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_MONITOR_H */
