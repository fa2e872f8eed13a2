/*
 * The sphere fit of one estimator stage, split from the stage's tests so
 * that the driver can run the fit once for both stages of an admitted
 * vector. Private to the library (compass/internal/, included by the
 * library and its tests only), C++ only. It exists so that the two
 * sources involved share these declarations: qxsc_fit.cpp defines them
 * (QXSC_EstimateLevel is Stage with no fit held), and qxsc_estimator.cpp
 * calls Stage for both stages with one FitCore (and Explain for an attached
 * observer).
 *
 * A fit depends only on the first n samples. The screening stage leaves
 * the sample buffer exactly as it was after admitting the vector (the shift
 * by the bounds centre never saturates, see SphereFit), and the acceptance
 * stage admits nothing, so an acceptance stage with the screening stage's
 * working length finds the same fit: same centre, radius, spread, matrix
 * and shifted samples. Only the candidate buffer and the limits differ.
 */
#ifndef QXSC_FITCORE_H
#define QXSC_FITCORE_H

#include "compass/qxsc_types.h"

namespace qxsc_fit {

/* Result of the sphere fit over the first n samples. */
struct FitCore {
  int16_t n;                      /* working length; 0: no fit held */
  int16_t s[3][QXSC_HISTORY_LEN]; /* samples - c by axis, s[axis][j]
                                     [decomposition units]; entries n up
                                     to the next multiple of 8 repeat
                                     entry 0 */
  int16_t c[3];                   /* centre of the sample bounds
                                     [decomposition units] */
  int16_t span[3];                /* per-axis span, saturated at 32767
                                     [decomposition units] */
  int16_t m[3][3];                /* normal-equation matrix, scaled as
                                     QXSC_BuildNormalEquations gives it */
  int16_t offset[3];              /* candidate: o + c, saturated
                                     [decomposition units] */
  int16_t radius;                 /* rms radius, 0 when not fitted
                                     [decomposition units] */
  int32_t spread;                 /* largest minus smallest sample
                                     radius [decomposition units] */
  bool fitted;                    /* the sphere fit succeeded */
  int8_t plane;                   /* -1 not tried, 0 no plane, 1 plane */
  int16_t thickness;              /* extent across the plane when plane
                                     is 1 [decomposition units] */
};

/* QXSC_Abs16 of a difference cut to 16 bits: -32768 reads as 32767. */
inline int32_t StepSize(int32_t diff) {
  const int32_t d = static_cast<int16_t>(diff);
  return d == -32768 ? 32767 : d < 0 ? -d : d;
}

/* The screening stage's admission test: vec is at least minStep away from
   the newest sample on every axis. A vector that fails it leaves the stage
   with nothing written, so the driver tests it first and skips the stage. */
inline bool StepAdmits(const int16_t vec[3], const int16_t newest[3],
                       int32_t minStep) {
  return StepSize(newest[0] - vec[0]) >= minStep &&
         StepSize(newest[1] - vec[1]) >= minStep &&
         StepSize(newest[2] - vec[2]) >= minStep;
}

/* Fits a sphere to samples[0..n-1] (1 <= n <= 32, samples[n - 1] valid)
   into core, leaving samples untouched. */
void SphereFit(const int16_t samples[][3], int16_t n, FitCore* core);

/* The rest of a stage for a fit held in core: writes radius and offset,
   pushes the candidate into the first nCandidates entries of candidates
   and returns 1 when the candidate passes every test of params, else 0.
   params->nCandidates must be 1..16 and params->nSamples equal core->n. */
int16_t FinishStage(FitCore* core, const QXSC_FitParams* params,
                    int16_t candidates[][3], int16_t offset[3],
                    int16_t* radius);

/* QXSC_EstimateLevel with a fit held over from an earlier stage on the
   same samples: core->n is the working length of that fit (0 for none).
   The stage fills core when it runs a fit of its own. */
int16_t Stage(const int16_t vec[3], const QXSC_FitParams* params,
              int16_t samples[][3], int16_t candidates[][3], int16_t offset[3],
              int16_t* radius, int16_t* pushed, int16_t stage, FitCore* core);

/* For an observer: fills report's nValid, fitted, centre, radius, spread,
   span, candidateSpan, plane, thickness and refusedBy for the acceptance
   stage that has just run with params on samples and candidates, core
   holding its fit (or none when the working length was not filled). Every
   quantity is given, also those the stage did not reach; computing the
   plane fills core's plane cache, which changes no result. */
void Explain(const int16_t samples[][3], const int16_t candidates[][3],
             const QXSC_FitParams* params, FitCore* core,
             QXSC_FitReport* report);

}  // namespace qxsc_fit

#endif /* QXSC_FITCORE_H */
