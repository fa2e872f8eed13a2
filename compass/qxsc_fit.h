/*
 * One stage of the offset estimator: sample admission, the fixed-point
 * sphere fit (normal equations solved by Cholesky factorisation), the plane
 * fit and the plausibility tests.
 */
#ifndef QXSC_FIT_H
#define QXSC_FIT_H

#include "qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int16_t QXSC_EstimateLevel(const int16_t vec[3], const QXSC_FitParams* params,
                           int16_t samples[][3], int16_t candidates[][3],
                           int16_t offset[3], int16_t* radius, int16_t* pushed,
                           int16_t stage);
void QXSC_VectorBounds(const int16_t buf[][3], int16_t n, int16_t max[3],
                       int16_t min[3], int16_t centre[3], int16_t span[3]);
void QXSC_AddScaled(int16_t buf[][3], int16_t n, const int16_t v[3], int32_t k);
int16_t QXSC_BuildNormalEquations(const int16_t s[][3], int16_t n,
                                  int16_t m[3][3], int16_t rhs[3]);
int16_t QXSC_CholeskyDecompose(int16_t a[3][3], int16_t n, int16_t hi[3],
                               int16_t lo[3]);
void QXSC_CholeskySolve(const int16_t a[3][3], int16_t n, const int16_t hi[3],
                        const int16_t lo[3], const int16_t rhs[3], int16_t x[3]);
int16_t QXSC_FitPlane(const int16_t s[][3], int16_t n, const int16_t m[3][3],
                      int16_t normal[3], int16_t* thickness);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_FIT_H */
