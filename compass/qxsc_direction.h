/*
 * Orientation solver (rotation matrix, quaternion, yaw, pitch, roll, dip)
 * from a magnetic and an acceleration vector, and the angle low-pass filter.
 *
 * Frame: let H and A be the normalised, layout-converted magnetic and
 * acceleration vectors. Row 1 of the rotation matrix is the direction of
 * H x A, row 0 that of A x row 1, row 2 the negated direction of A. For an
 * acceleration vector that points along gravity (downwards) the rows are
 * magnetic north, west and up in device axes, so the matrix turns device
 * coordinates into (north, west, up) coordinates; the identity stands for a
 * level device with its x axis towards magnetic north.
 *
 * Formats: vectors int16 x, y, z; matrices int16[9] row by row (R0..R8);
 * rotation and quaternion in Q14 (16384 = 1.0); angles int16 in 1/64 degree
 * (5760 = 90 deg); -1 is "no direction".
 *
 * Scaling and overflow: both input vectors are first scaled to length 2048
 * (2^11), so every product of two components is below 2^23 and every sum of
 * three below 2^25; the cross products are rounded back into Q14 with 8 and
 * 11 bit roundings. Every intermediate is a 32-bit two's-complement value
 * that wraps on overflow; with normalised vectors no overflow occurs. After a
 * failed normalisation (a vector of length 32768 or more keeps its raw
 * components) sums may wrap; that is well defined here and only affects
 * outputs that the result bits already mark invalid, or that are meaningless
 * for such input. Every value stored into an int16 output is cut to its low
 * 16 bits. "v rounded by n bits" is (v >> n) + ((v >> (n - 1)) & 1).
 */
#ifndef QXSC_DIRECTION_H
#define QXSC_DIRECTION_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result bits of QXSC_Direction6D. */
#define QXSC_DIR_YAW_VALID 1   /* bit 0: yaw valid */
#define QXSC_DIR_PITCH_VALID 2 /* bit 1: pitch and roll valid */

/*
 * Solves the orientation from one magnetic and one acceleration vector.
 *
 * Inputs (read only; the solver works on copies):
 *  hvec     magnetic vector [decomposition units], length below 32768
 *  avec     acceleration vector [1/720 g], pointing along gravity
 *  dvec     reference direction in device axes; (0, 0, 0) for none
 *  hlayout  3x3 layout matrix of the magnetometer, row by row, applied after
 *           the normalisation (integer entries, normally -1, 0, 1)
 *  alayout  3x3 layout matrix of the accelerometer, likewise
 * Outputs:
 *  yaw      [1/64 degree] 0..23039: heading of the device x axis clockwise
 *           from magnetic north (-(phi + psi) of the z-y-z Euler angles of
 *           rotation); with a non-zero dvec the heading of dvec. Unwritten
 *           when no direction is found without dvec; -1 when none is found
 *           with dvec.
 *  dip      [1/64 degree] -5760..5760, field angle below the horizontal
 *  hnorm    [decomposition units] floor of the length of hvec; unwritten if
 *           hvec is too long
 *  hhoriz   [decomposition units] horizontal field, hnorm x cos(dip), taken
 *           from the value in *hnorm after the call
 *  anorm    [1/720 g] floor of the length of avec; unwritten if too long
 *  pitch180 [1/64 degree] -11519..11520, pitch mirrored to 180 - pitch when
 *           the z axis points down (R8 < 0)
 *  pitch90  [1/64 degree] -5760..5760, angle of the x axis below horizontal;
 *           -1 when there is no direction for the pitch (A zero)
 *  roll180  [1/64 degree] -11519..11520, roll mirrored like pitch180
 *  roll90   [1/64 degree] -5760..5760, angle of the y axis above horizontal
 *  rotation Q14 int16[9], always written
 *  quaternion Q14 int16[4] w, x, y, z with w >= 0, always written; its
 *           rotation matrix is rotation transposed
 * pitch180, roll180 and roll90 stay unwritten when pitch90 is -1.
 *
 * Returns the result bits: QXSC_DIR_YAW_VALID | QXSC_DIR_PITCH_VALID (3)
 * when all is valid; 2 when only pitch and roll are valid (hvec too long,
 * zero or parallel to avec, or dvec vertical); 0 when avec is too long or
 * zero. 1 cannot occur.
 *
 * Scaling and overflow: see the file comment. Work per call: two
 * normalisations (a square root and an inverse square root each), one
 * inverse square root for the rows, four square roots for the quaternion,
 * at most two arctangents and one sine and cosine for the yaw, and
 * at most three square roots, three arctangents and one cosine for dip,
 * pitch and roll.
 */
int16_t QXSC_Direction6D(const int16_t hvec[3], const int16_t avec[3],
                         const int16_t dvec[3], const int16_t hlayout[9],
                         const int16_t alayout[9], int16_t* yaw, int16_t* dip,
                         int16_t* hnorm, int16_t* hhoriz, int16_t* anorm,
                         int16_t* pitch180, int16_t* pitch90, int16_t* roll180,
                         int16_t* roll90, int16_t rotation[9],
                         int16_t quaternion[4]);

/*
 * Scales v (int16[3], any unit) to length 2048, each component in
 * -2048..2048; *norm receives the floor of the original length (same unit).
 * The zero vector stays zero with *norm = 0 and counts as success.
 * Returns 1 on success, 0 when v is too long (length 32768 or more, that is
 * x^2 + y^2 + z^2 >= 2^30, or x = -32768); then neither v nor *norm is
 * written.
 *
 * Scaling and overflow: the squares are summed in 32 bits with a check after
 * each step, so the sum stays below 2^31. The inverse square root gives a
 * mantissa m of 1/length in 16384..32767 (Q14 + exponent e); each component
 * becomes (m x c + 2^(e + 2)) >> (e + 3), a product below 2^30 plus the
 * rounding term, cut to 16 bits and clamped to -2048..2048. The resulting
 * length lies between about 2047.2 and 2049.2.
 */
int16_t QXSC_NormalizeVector(int16_t v[3], int16_t* norm);

/*
 * Replaces v (int16[3]) by m x v, m an int16 3x3 matrix row by row.
 *
 * Scaling and overflow: each row sum of three int16 x int16 products is
 * formed in 32 bits with wrap-around (it can only wrap for products near
 * 2^30, far outside layout matrices of -1, 0, 1) and clamped to
 * -32768..32767.
 */
void QXSC_ApplyLayout(int16_t v[3], const int16_t m[9]);

/*
 * Low-pass filter for an angle. angle and prevAngle [1/64 degree], any
 * int16 value (reduced modulo a full turn); coef sets the window.
 * Returns [1/64 degree] 0..23039: prevAngle moved towards angle along the
 * shorter way round by (4096 x h + 32768) >> 16 (about h / 16) while the
 * absolute difference h (0..11520) is inside the window, otherwise by
 * (32767 x h + 32768) >> 16 (about h / 2). h is inside the window when
 * coef > 0 and cos(h) [Q15] x coef > 2^27 - 1; coef 4128 gives a window of
 * h <= 454 (7.09 degrees); coef <= 0 always takes the half step.
 *
 * Scaling and overflow: cos(h) x coef is an int16 x int16 product in 32 bits;
 * gain x h is at most 32767 x 11520, below 2^29.
 */
int16_t QXSC_FilterAngle(int16_t angle, int16_t prevAngle, int16_t coef);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_DIRECTION_H */
