/*
 * Fixed-point arithmetic and angle functions (see qxsc_math.h).
 *
 * The results are defined by simple bit-serial methods: the 16-step
 * bit-by-bit square root, the 15-step restoring division, doubling loops for
 * the normalisation counts and an upward table search for the arctangent.
 * The bodies in qxsc_prim.h give the same bits with fewer instructions:
 * leading-zero counts, a table estimate followed by an exact remainder
 * correction, and for the arctangent one division and an exact rounded
 * interpolation per table segment. No floating point, no divide
 * instruction, no state.
 */
#include "compass/qxsc_math.h"

#include "compass/internal/qxsc_prim.h"

namespace p = qxsc_prim;

extern "C" {

int16_t QXSC_Sqrt(int32_t x) { return (int16_t)p::Sqrt(x); }

int32_t QXSC_InvSqrt(int32_t x, int16_t* exponent) {
  int32_t e = 0;
  const int32_t u = p::InvSqrt(x, &e);
  *exponent = (int16_t)e;
  return u;
}

int16_t QXSC_DivQ15(int16_t a, int16_t b) { return (int16_t)p::DivQ15(a, b); }

int16_t QXSC_DivExp(int16_t a, int16_t b, int16_t* exponent) {
  return (int16_t)p::DivExp(a, b, exponent);
}

int16_t QXSC_Norm16(int16_t x) { return (int16_t)p::Norm16(x); }

int16_t QXSC_Norm32(int32_t x) { return (int16_t)p::Norm32(x); }

int16_t QXSC_Abs16(int16_t x) {
  if (x == -32768) return 32767;
  return (int16_t)(x < 0 ? -x : x);
}

int16_t QXSC_WrapAngle(int32_t angle, int16_t wrapMode) {
  return (int16_t)p::WrapAngle(angle, wrapMode);
}

int16_t QXSC_Sin(int16_t angle) { return (int16_t)p::Sin(angle); }

int16_t QXSC_Cos(int16_t angle) { return (int16_t)p::Cos(angle); }

int16_t QXSC_AtanRatio(int16_t r) {
  /* A negative ratio gives 0, as the rule's first case does (QXSC_DivQ15 of
     a negative r by 285 is 0). */
  return (int16_t)(r < 0 ? 0 : p::AtanRatioNonNeg(r));
}

int16_t QXSC_Atan2(int16_t x, int16_t y) { return (int16_t)p::Atan2(x, y); }

int16_t QXSC_VersionMajor(void) { return 1; }
int16_t QXSC_VersionMinor(void) { return 0; }
int16_t QXSC_VersionDate(void) { return 809; }

}  // extern "C"
