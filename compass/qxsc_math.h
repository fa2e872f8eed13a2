/*
 * Fixed-point arithmetic and angle functions: square roots, fractional
 * divisions, normalisation counts, angle wrapping, sine, cosine, arctangents.
 * Pure functions of their arguments and the constant tables.
 *
 * Formats used below:
 *  - Q15: int16 fraction, 32768 stands for 1.0; a result that reaches 1.0 is
 *    given as 32767.
 *  - angle: int16 in 1/64 degree (5760 = 90 deg, 11520 = 180 deg, one turn
 *    23040), in the full-turn range 0..23039 or the half-turn range
 *    -11520..11519. -1 stands for "no direction".
 *  - "v rounded by n bits" is (v >> n) + ((v >> (n - 1)) & 1), that is
 *    floor(v / 2^n + 1/2); every other right shift is arithmetic (towards
 *    minus infinity).
 *  - "cut to 16 bits": keep the low 16 bits and read them as signed.
 *
 * Every result is exact to the bit as documented; the library's thresholds
 * depend on it. Nothing here uses floating point or a divide instruction,
 * keeps state or fails. Intermediates are at most 32 bits wide.
 */
#ifndef QXSC_MATH_H
#define QXSC_MATH_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Inverse square roots at 1 + k/16, k = 0..48: the nearest integer to
   32768 / sqrt(1 + k/16); entry 0 is 32767 (32768 does not fit).
   Decreasing from 32767 to 16384. */
extern const int16_t QXSC_InvSqrtTable[49];

/* Q15 sines at half-degree offsets: entry 0 is 0, entry k (1..90) is the
   nearest integer to 32767 x sin((k - 0.5) degrees), i.e. the sine at the
   angle 64k - 32. Increasing from 0 to 32766. */
extern const int16_t QXSC_SinTable[91];

/* Q15 tangents at half-degree offsets: entry k (0..44) is
   floor(32767 x tan((k + 0.5) degrees)), i.e. the tangent at the angle
   64k + 32 (truncated, not rounded). Increasing from 285 to 32200. */
extern const int16_t QXSC_TanTable[45];

/* Integer square root.
   x: any int32. Result: floor(sqrt(x)) cut to 16 bits; 0 for x < 0.
   For 0 <= x <= 2^30 - 1 the result is 0..32767. For x >= 2^30 the root
   (32768..46340) does not fit and is returned cut to 16 bits: 2^30 gives
   -32768, 2^31 - 1 gives -19196. Callers keep x below 2^30 or handle it.
   These are the bits of the 16-step bit-by-bit root. Computed instead from
   a 193-entry table estimate after an even normalising shift, corrected
   from exact squares.
   Scaling and overflow: the root is found on x as unsigned 32 bits; squares
   of candidate roots stay below 2^32 in unsigned arithmetic. */
int16_t QXSC_Sqrt(int32_t x);

/* Inverse square root by table interpolation after a normalising shift.
   x: any int32. exponent: out, 1..16 for x > 0, 0 for x <= 0.
   Result: about 2^30 / sqrt(x) with a relative error below 0.04 %; 2^30
   with exponent 0 for x <= 0. For x > 0, (result >> (16 - exponent)) lies in
   16384..32767 and 1 / sqrt(x) = that mantissa x 2^-(14 + exponent).
   Named values: 1 -> 1073709056 (exp 1), 4 -> 536854528 (exp 2),
   2^30 -> 32767 (exp 16), 2^31 - 1 -> 23170 (exp 16).
   Scaling and overflow: x is shifted left by n = QXSC_Norm32(x) into
   2^30..2^31 - 1 and halved when 30 - n is even, so x' is in 2^29..2^31 - 1;
   i = (x' >> 25) - 16 is 0..47 and f = bits 10..24 of x' a 15-bit fraction.
   v = T[i] x 32768 - (T[i] - T[i + 1]) x f stays in 2^29..2^30, so 2v fits;
   the result is (2v) >> exponent. */
int32_t QXSC_InvSqrt(int32_t x, int16_t* exponent);

/* Fractional division a / b as a Q15 value.
   a, b: any int16. Callers pass 0 <= a and 0 < b.
   Result: the bits of the 15-step restoring division (q = 0; 15 times:
   a = 2a, q = 2q, if a >= b then q++, a -= b): floor(32768 x a / b) for
   0 <= a < b; 32767 for a >= b > 0; 0 for a negative a with b > 0; for
   b <= 0, 32767 when 2a >= b and 0 otherwise (so b = 0 with a >= 0 gives
   32767).
   Computed without the loop: for 0 < a < b, 2^31 over the normalised b is
   estimated from a 257-entry table, and the quotient it gives is corrected
   from the exact remainder.
   Scaling and overflow: the remainder a x 2^15 - q x b is formed in 32 bits
   and stays below 2^30 in magnitude. */
int16_t QXSC_DivQ15(int16_t a, int16_t b);

/* Division with a normalised mantissa: a / b = m x 2^-(15 + exponent).
   a, b: int16; callers pass a >= 0 and b > 0. exponent: out, -15..15.
   Both are shifted left by their QXSC_Norm16 counts (cut to 16 bits); if
   a' > b' then a' is halved and the exponent lowered by one; the mantissa is
   QXSC_DivQ15(a', b').
   Result: m in 16384..32767 for a, b > 0 (truncated quotient); equal values
   give 32767 with exponent 0; a = 0 gives 0. Examples: (1, 3) -> 21845, 1;
   (3, 1) -> 24576, -2; (1, 32767) -> 16384, 14. */
int16_t QXSC_DivExp(int16_t a, int16_t b, int16_t* exponent);

/* Left shifts that normalise x in 16 bits: for x > 0 the doublings that bring
   x into 16384..32767, for x < 0 the doublings (each cut to 16 bits) that
   bring it into -32768..-16385; 15 for 0 and for -1. Result: 0..15.
   Counted by one leading-zero count instead of a doubling loop. */
int16_t QXSC_Norm16(int16_t x);

/* The same in 32 bits: for x > 0 into 2^30..2^31 - 1, for x < 0 into
   -2^31..-2^30 - 1; 31 for 0 and for -1. Result: 0..31. */
int16_t QXSC_Norm32(int32_t x);

/* Absolute value, saturated: -32768 gives 32767. Result: 0..32767. */
int16_t QXSC_Abs16(int16_t x);

/* Angle reduction. angle: any int32 in 1/64 degree. wrapMode: 1 selects the
   half-turn range, anything else the full-turn range.
   Result: the mathematical remainder of angle modulo 23040 (also for
   negative angles and the int32 extremes), 0..23039; with wrapMode 1 a
   remainder of 11520 or more is lowered by 23040, giving -11520..11519.
   Scaling and overflow: an angle within two turns of zero takes one
   addition or subtraction; any other is reduced by subtracting (or adding)
   23040 x 2^k for k = 16 down to 0, each step at most 1509949440, so every
   intermediate stays within int32. */
int16_t QXSC_WrapAngle(int32_t angle, int16_t wrapMode);

/* Q15 sine. angle: any int16 in 1/64 degree (wrapped to a full turn).
   Result: -32767..32767 (never -32768), within 2.5 of 32767 x sin.
   The angle is folded to c in 0..5760 (a quarter turn) with a sign; with
   S = QXSC_SinTable and k = (c + 31) >> 6:
     k = 0:      r = (286 x c) >> 5
     k = 1..89:  r = (S[k+1] x (c + 32 - 64k) + S[k] x (64k + 32 - c)) >> 6
     k = 90:     r = (32767 x (c - 5728) + 32766 x (5760 - c)) >> 5
   Scaling and overflow: the weights are 0..64 (0..32 at the ends) and the
   entries at most 32767, so every sum of products stays below 2^22.
   Named values: sin(1920) = 16383, sin(5760) = 32767, sin(1) = 8. */
int16_t QXSC_Sin(int16_t angle);

/* Q15 cosine: QXSC_Sin(angle + 5760), the argument formed as angle - 17280
   for angle >= 17280 so that it stays in 16 bits. Result: -32767..32767. */
int16_t QXSC_Cos(int16_t angle);

/* Arctangent of a Q15 ratio. r: tangent x 32768, 0..32767 (a negative r gives
   0). Result: angle 0..2880 (0 to 45 degrees), within one unit.
   With T = QXSC_TanTable:
     r <= 284:    (QXSC_DivQ15(r, 285) + 512) >> 10
     r >= 32200:  2848 + ((QXSC_DivQ15(r - 32200, 567) + 512) >> 10)
     otherwise:   the i in 1..44 with T[i-1] <= r < T[i];
                  64i - 32 + ((QXSC_DivQ15(r - T[i-1], T[i] - T[i-1]) + 256) >>
   9) Computed with the same bits but no division: the segment from a 64-band
   index and one comparison, then one product with the segment's step and
   a shift that gives the rounded interpolation exactly.
   Named values: 285 -> 32, 16384 -> 1700, 32199 -> 2848, 32767 -> 2880. */
int16_t QXSC_AtanRatio(int16_t r);

/* Direction of the point (x, y) from the positive x axis towards the positive
   y axis. x, y: any int16 (-32768 is taken as -32767). Result: angle
   0..23039, within one unit of the exact angle; exact right angles on the
   axes and 2880 + k x 5760 on the diagonals; -1 for (0, 0). Each octant
   takes the arctangent of (smaller / larger) magnitude: m = QXSC_DivExp(p, q,
   e), QXSC_AtanRatio(m >> e), then adds or subtracts it from the octant's
   base angle; a full turn is returned as 0. The ratio m >> e is computed
   with the same bits by one division with remainder: floor(2^15 p / q)
   for p < q, lowered by one where q = p x 2^k (k >= 1); 32767 for p = q. */
int16_t QXSC_Atan2(int16_t x, int16_t y);

/* Library version 1.0.0.809: major, minor (printed twice, as minor and
   revision) and date. */
int16_t QXSC_VersionMajor(void); /* 1 */
int16_t QXSC_VersionMinor(void); /* 0 */
int16_t QXSC_VersionDate(void);  /* 809 */

#ifdef __cplusplus
}
#endif

#endif /* QXSC_MATH_H */
