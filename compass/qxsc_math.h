/*
 * Fixed-point arithmetic and angle functions: square roots, fractional
 * divisions, normalisation counts, angle wrapping, sine, cosine, arctangents.
 * Pure functions of their arguments and the constant tables.
 */
#ifndef QXSC_MATH_H
#define QXSC_MATH_H

#include "qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const int16_t QXSC_InvSqrtTable[49];
extern const int16_t QXSC_SinTable[91];
extern const int16_t QXSC_TanTable[45];

int16_t QXSC_Sqrt(int32_t x);
int32_t QXSC_InvSqrt(int32_t x, int16_t* exponent);
int16_t QXSC_DivQ15(int16_t a, int16_t b);
int16_t QXSC_DivExp(int16_t a, int16_t b, int16_t* exponent);
int16_t QXSC_Norm16(int16_t x);
int16_t QXSC_Norm32(int32_t x);
int16_t QXSC_Abs16(int16_t x);
int16_t QXSC_WrapAngle(int32_t angle, int16_t wrapMode);
int16_t QXSC_Sin(int16_t angle);
int16_t QXSC_Cos(int16_t angle);
int16_t QXSC_AtanRatio(int16_t r);
int16_t QXSC_Atan2(int16_t x, int16_t y);

int16_t QXSC_VersionMajor(void); /* 1 */
int16_t QXSC_VersionMinor(void); /* 0 */
int16_t QXSC_VersionDate(void);  /* 809 */

#ifdef __cplusplus
}
#endif

#endif /* QXSC_MATH_H */
