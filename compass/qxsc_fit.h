/*
 * One stage of the offset estimator: sample admission, the fixed-point
 * sphere fit (normal equations solved by Cholesky factorisation), the plane
 * fit and the plausibility tests.
 *
 * Idea: without disturbances the magnetic vectors measured in different
 * orientations lie on a sphere |s - c| = r around the hard-iron offset c.
 * With the samples centred (mean removed), c solves the 3 x 3 linear
 * least-squares system  cov(s) . 2c = cov(s, |s|^2).  The same covariance
 * matrix gives the plane that fits the samples best; the extent of the cloud
 * across that plane tells whether the device was turned about more than one
 * axis.
 *
 * Inputs and outputs are magnetic vectors in decomposition units (three
 * int16 components); buffers are vector buffers (qxsc_vecbuf.h), newest
 * first with the invalid marker (32767, 32767, 32767) in empty slots. All
 * arithmetic is integer: 16-bit storage, signed 32-bit sums and products with
 * two's-complement wrap-around (formed on uint32_t and cast back, never signed
 * overflow), arithmetic right shifts, saturation where stated.
 *
 * Double-word values: a signed 32-bit value t is also handled as a pair of
 * 16-bit words, high hi = t >> 16 and low lo = (t >> 1) AND 0x7FFF (15 bits).
 * QXSC_MulDouble multiplies a 32-bit value by such a pair.
 */
#ifndef QXSC_FIT_H
#define QXSC_FIT_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One estimator stage. Returns 1 if the candidate offset passes every test,
 * else 0.
 *
 *  vec        new vector [decomposition units].
 *  params     parameter record; columns 0..9 are used: nSamples N (1..32),
 *             nCandidates M (1..16), minStep, minRange, minRangeSum,
 *             maxCandidateRange, minThickness, maxRadius, minRadius,
 *             spreadRatio. A record with N or M outside those ranges (or
 *             N <= 0) returns 0 with no output written, so that a
 *             caller-supplied record can never index past the buffers.
 *  samples    32-vector sample buffer, newest first; the first N entries
 *             are the working length. Left as it was on return, apart from
 *             an admitted vector (and components clipped by the centring,
 *             see below).
 *  candidates 16-vector candidate buffer, newest first; the fit's candidate
 *             is pushed into its first M entries whenever a fit runs.
 *  offset     out: candidate offset [decomposition units]; written whenever
 *             a fit runs (the sample-bounds centre if the fit failed).
 *  radius     out: root-mean-square sample radius of the fitted sphere
 *             [decomposition units], 0 when the fit failed; written whenever
 *             a fit runs.
 *  pushed     out: 1 if vec was admitted into samples, else 0; written
 *             whenever N is valid.
 *  stage      0: screening, with the step test and admission of vec (vec is
 *             admitted when |samples[0] - vec| >= minStep on every axis,
 *             differences wrapped to 16 bits, absolute value saturated);
 *             1: acceptance, neither.
 *
 * Steps: step test and admission (stage 0); no fit until samples[N - 1] is
 * valid; centre the samples on their bounds centre c; sphere fit giving the
 * centre o; candidate = o + c (saturated); tests in this order: minRadius <
 * radius < maxRadius, spreadRatio x radius > (max r - min r) x 2048, every
 * axis span of the M newest candidates < maxCandidateRange, every sample
 * span > minRange and the span sum >= minRangeSum, plane fit possible and
 * thickness > minThickness; shift the samples back.
 *
 * Scaling and overflow: samples are shifted by -c with saturation, so a
 * cloud wider than 65535 units is clipped and not restored exactly by the
 * shift back. Squared distances q_j = |s_j - o|^2 use 32-bit differences and
 * wrap in 32 bits (beyond 2^31 they read as negative and give r_j = 0);
 * total = sum q_j wraps likewise. radius = sqrt(round(total / 128) x
 * round(e / 16)) / 4 rounded, with e = QXSC_DivQ15(1, N) ~ 32768 / N; the
 * product wraps in 32 bits. Products spreadRatio x radius and spread x 2048
 * are exact in 32 bits for 16-bit operands.
 */
int16_t QXSC_EstimateLevel(const int16_t vec[3], const QXSC_FitParams* params,
                           int16_t samples[][3], int16_t candidates[][3],
                           int16_t offset[3], int16_t* radius, int16_t* pushed,
                           int16_t stage);

/*
 * Normal equations of the sphere fit over n centred samples s (n <= 32).
 * Returns 4 when the system is usable (every diagonal entry of m above 5),
 * 0 otherwise (also for n above 32 or n <= 0, with m and rhs unwritten).
 *
 *  q      = QXSC_DivQ15(1, n), about 32768 / n (Q15).
 *  mean_a = (sum_j q x s_j,a) >> 15, int16.
 *  w_j    = |s_j|^2 >> 11, int16 (squared length / 2048).
 *  d_j,a  = s_j,a - mean_a, wrapped to 16 bits.
 *  P_ab   = sum_j d_j,a x s_j,b (symmetric), R_a = (sum_j d_j,a x w_j) >> 1.
 *  sigma  = the smallest QXSC_Norm32 over the nine P and three R entries.
 *  m      = (P << sigma) >> 18, rhs = (R << sigma) >> 18, int16.
 * The largest of the twelve magnitudes then lies in 4096..8192, and for a
 * sphere centred at c the solution of m x = rhs is c / 2048.
 *
 * Scaling and overflow: every product of two int16 fits in int32; the sums
 * over up to 32 samples, the square sum of w_j and the left shift by sigma
 * are formed on uint32_t and wrap in 32 bits (the left shift is done on the
 * unsigned value, so negative entries shift without undefined behaviour).
 * Realistic clouds, a few thousand units across, do not wrap.
 */
int16_t QXSC_BuildNormalEquations(const int16_t s[][3], int16_t n,
                                  int16_t m[3][3], int16_t rhs[3]);

/*
 * Cholesky factorisation of the symmetric n x n matrix a (n = 2 or 3, rows
 * of stride three, the 2 x 2 case in the top-left corner). Reads the
 * diagonal and upper triangle; writes the factor into the strict lower
 * triangle and the reciprocal pivots as double-word pairs into hi and lo
 * (n entries each). Returns 1, or 0 when a pivot is not positive (the
 * outputs then hold the partial factorisation). n outside 2..3 returns 0
 * with nothing written.
 *
 *  t = (a[i][j] << 15) - 4 x sum_{k<i} a[j][k] x a[i][k]
 *  j = i: t <= 0 fails; u = QXSC_InvSqrt(t) ~ 2^30 / sqrt(t);
 *         hi[i] = u >> 16, lo[i] = (u >> 1) AND 0x7FFF
 *  j > i: a[j][i] = QXSC_MulDouble(t, hi[i], lo[i]) cut to 16 bits
 *
 * Scaling: a stored factor entry is the exact Cholesky entry x 2^6.5; a
 * pivot pair stands for 2^22.5 / (exact diagonal entry of the factor).
 * Overflow: t is formed on uint32_t and wraps in 32 bits; for inputs up to
 * 8192 (as QXSC_BuildNormalEquations delivers) it does not wrap.
 */
int16_t QXSC_CholeskyDecompose(int16_t a[3][3], int16_t n, int16_t hi[3],
                               int16_t lo[3]);

/*
 * Solves a x = rhs with the factors from QXSC_CholeskyDecompose (n = 2 or
 * 3; other n leave x unwritten). x receives n int16 values: the exact
 * solution x 2^13.
 *  forward:  t = (rhs[i] << 15) - 4 x sum_{k<i} x[k] x a[i][k];
 *            x[i] = QXSC_MulDouble(t, hi[i], lo[i]) cut to 16 bits
 *  backward: t = (x[i] << 15) - 4 x sum_{k>i} a[k][i] x x[k];
 *            x[i] = QXSC_MulDouble(t, hi[i], lo[i]) cut to 16 bits
 * Scaling and overflow: the forward values are the exact intermediate
 * solution x 2^6.5; t is formed on uint32_t and wraps in 32 bits.
 */
void QXSC_CholeskySolve(const int16_t a[3][3], int16_t n, const int16_t hi[3],
                        const int16_t lo[3], const int16_t rhs[3],
                        int16_t x[3]);

/*
 * Best-fit plane through n centred samples s, from the matrix m of
 * QXSC_BuildNormalEquations. Returns 1 with normal (unit normal x 2048,
 * int16 per axis) and thickness (extent of the samples along the normal,
 * decomposition units) written, or 0 with nothing written when the largest
 * 2 x 2 principal minor is not positive or its factorisation fails.
 *
 *  Dx = m11 m22 - m12^2, Dy = m22 m00 - m20^2, Dz = m11 m00 - m01^2; the
 *  largest (earlier wins on ties) picks the axis whose normal component is
 *  fixed at 2048; the other two solve the 2 x 2 system (solution >> 2).
 *  g = QXSC_InvSqrt(|n|^2) >> 8 (~2^22 / |n|), component = (c x g) >> 11.
 *  thickness = (max_j normal . s_j - min_j normal . s_j) >> 11.
 *
 * Scaling and overflow: for entries up to 8192 (as the normal equations
 * deliver) the minors are exact; in general the minors, |n|^2, the dot
 * products and their difference are formed on uint32_t and wrap in 32 bits.
 */
int16_t QXSC_FitPlane(const int16_t s[][3], int16_t n, const int16_t m[3][3],
                      int16_t normal[3], int16_t* thickness);

/*
 * Double-word product Mul(t, hi, lo) =
 *   2 x ((t >> 16) x hi + (((t >> 16) x lo) >> 15) + ((hi x ((t >> 1) AND
 *   0x7FFF)) >> 15)),
 * about t x u / 2^31 where u is the 32-bit value of the pair (hi, lo).
 * Scaling and overflow: the three products of 16-bit operands are exact in
 * int32 and shifted arithmetically; the sum and the doubling are formed on
 * uint32_t and wrap in 32 bits.
 */
int32_t QXSC_MulDouble(int32_t t, int16_t hi, int16_t lo);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_FIT_H */
