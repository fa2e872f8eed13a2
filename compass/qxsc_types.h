/*
 * Shared types of the compass library.
 *
 * Units used throughout the library:
 *  - decomposition units: magnetic vectors as produced by QXSC_Decomp7406;
 *    with a sensitivity adjustment of 128 one 14-bit count is 10 units and
 *    one 16-bit count 2.5 units.
 *  - angles: int16 in 1/64 degree (5760 = 90 deg, 23040 = one turn); either
 *    the full-turn range 0..23039 or the half-turn range -11520..11519.
 *    -1 stands for "no direction".
 *  - Q15: int16 fraction, 32768 stands for 1.0 (1.0 itself is given as 32767).
 *  - Q14: int16 fraction, 16384 stands for 1.0 (rotation matrix, quaternion).
 *
 * The library keeps no state, allocates nothing, logs nothing and includes
 * nothing but the C standard headers.
 */
#ifndef QXSC_TYPES_H
#define QXSC_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Angles [1/64 degree]: a full turn (360 deg), three quarters, a half and a
   quarter of one. */
#define QXSC_TURN 23040
#define QXSC_THREE_QUARTER_TURN 17280
#define QXSC_HALF_TURN 11520
#define QXSC_QUARTER_TURN 5760

/* Empty-slot marker: a vector whose three components are all 32767. */
#define QXSC_INVALID 32767

/* Capacities of the vector buffers. */
#define QXSC_HISTORY_LEN 32   /* decomposition history, sample buffer */
#define QXSC_CANDIDATE_LEN 16 /* candidate and accepted-offset buffers */

/* Field-change check record (state-record field m_hflucv). */
typedef struct {
  int16_t href[3];   /* reference vector [decomposition units] */
  int16_t threshold; /* change on one axis that counts as a field change
                        [decomposition units]; the daemon uses 2500 */
} QXSC_FieldCheck;

/* One parameter record of the offset estimator: fourteen int16 columns.
   Radii and ranges in decomposition units. */
typedef struct {
  int16_t nSamples;          /* 0: samples N in a fit, 1..32 */
  int16_t nCandidates;       /* 1: newest candidates M that must agree, 1..16 */
  int16_t minStep;           /* 2: admission step on every axis */
  int16_t minRange;          /* 3: every axis span must exceed this */
  int16_t minRangeSum;       /* 4: the three spans must reach this */
  int16_t maxCandidateRange; /* 5: candidate span on every axis below this */
  int16_t minThickness;   /* 6: extent across the best-fit plane above this */
  int16_t maxRadius;      /* 7: fitted radius below this */
  int16_t minRadius;      /* 8: fitted radius above this */
  int16_t spreadRatio;    /* 9: spread x 2048 < this x radius */
  int16_t nLevelUp;       /* 10: acceptances after which the level rises */
  int16_t nAverage;       /* 11: accepted offsets averaged into the output */
  int16_t modeUpRadius;   /* 12: mode 0 -> 1 at a radius >= this; -1 never */
  int16_t modeDownRadius; /* 13: mode 1 -> 0 at a radius <= this; -1 never */
} QXSC_FitParams;

/* Caller-supplied parameter sets: sets[mode] points to three records, one per
   level. A null pointer selects the built-in table. */
typedef const QXSC_FitParams* const* QXSC_ParamSets;

/* Checks of a fit in the order they are made; the first that fails refuses
   the candidate. */
typedef enum {
  QXSC_CHECK_NONE = 0,        /* accepted */
  QXSC_CHECK_SAMPLES,         /* working length not yet filled, no fit */
  QXSC_CHECK_FIT,             /* normal equations or Cholesky failed */
  QXSC_CHECK_RADIUS,          /* minRadius < radius < maxRadius */
  QXSC_CHECK_SPREAD,          /* spread x 2048 < spreadRatio x radius */
  QXSC_CHECK_CANDIDATE_RANGE, /* candidate span < maxCandidateRange */
  QXSC_CHECK_SPAN,            /* every sample span > minRange */
  QXSC_CHECK_SPAN_SUM,        /* span sum >= minRangeSum */
  QXSC_CHECK_PLANE,           /* a best-fit plane exists */
  QXSC_CHECK_THICKNESS,       /* thickness > minThickness */
  QXSC_CHECK_COUNT
} QXSC_FitCheck;

/* One acceptance-stage run. Vectors and lengths in decomposition units. */
typedef struct {
  const QXSC_FitParams* params; /* the acceptance record used (L) */
  int16_t mode;                 /* mode of L, after any switch */
  int16_t previousMode;         /* mode before the screening stage */
  int16_t level;                /* level of L (before any rise) */
  int16_t screened;             /* the screening fit passed */
  int16_t screenRadius;         /* radius of the screening fit */
  int16_t nValid;               /* valid samples in the working length */
  int16_t fitted;               /* the sphere fit succeeded */
  int16_t centre[3];            /* candidate offset */
  int16_t radius;               /* rms sample radius, 0 when not fitted */
  int32_t spread;               /* largest minus smallest sample radius */
  int16_t span[3];              /* sample span per axis (32767 saturated) */
  int16_t candidateSpan[3];     /* span of the nCandidates newest candidates */
  int16_t plane;                /* a best-fit plane was found */
  int16_t thickness;            /* extent across that plane (plane 1) */
  int16_t accepted;             /* the candidate was accepted */
  QXSC_FitCheck refusedBy;      /* first failing check; NONE when accepted */
  int16_t accuracy;             /* accuracy level after this vector */
  int16_t offset[3];            /* offset output after this vector */
} QXSC_FitReport;

/* Observer of the offset estimator (qxsc_estimator.h); host tools only. */
typedef struct QXSC_EstimatorObserver QXSC_EstimatorObserver;

/* Offset estimator state (state-record field m_estimator), fields in order. */
typedef struct {
  QXSC_ParamSets acceptSets;            /* null: QXSC_AcceptTable */
  int16_t samples[QXSC_HISTORY_LEN][3]; /* newest first */
  int16_t acceptCandidates[QXSC_CANDIDATE_LEN][3];
  int16_t offsets[QXSC_CANDIDATE_LEN][3]; /* accepted offsets */
  int16_t count;                          /* accepted at this level, 0..16 */
  int16_t level;                          /* 0..2 */
  int16_t acceptRadius;                   /* [decomposition units] */
  int16_t mode;                           /* 0 or 1 */
  QXSC_ParamSets screenSets;              /* null: QXSC_ScreenTable */
  int16_t screenCandidates[QXSC_CANDIDATE_LEN][3];
  int16_t screenRadius;                   /* [decomposition units] */
  const QXSC_EstimatorObserver* observer; /* null (the daemon): no
                                             reports */
} QXSC_EstimatorState;

#ifdef __cplusplus
}
#endif

#endif /* QXSC_TYPES_H */
