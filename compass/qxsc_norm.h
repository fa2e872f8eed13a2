/*
 * Offset removal and normalisation, the field-change check and the
 * re-centring of the offset over a base change.
 *
 * All vectors are three int16 components in decomposition units (see
 * qxsc_decomp.h). The normalised vector is (have - ho) x target / hs per
 * axis, rounded; with the daemon's target 833 and the default scale 833 it
 * stays in decomposition units.
 */
#ifndef QXSC_NORM_H
#define QXSC_NORM_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Removes the offset and scales each axis by target / hs[i].
   have: averaged vector, ho: offset [decomposition units].
   hs: scale per axis, > 0 (833 leaves the axis unchanged in size).
   target: > 0, the value an axis component equal to its scale becomes
           (the daemon passes 833).
   hvec: out, (have[i] - ho[i]) x target / hs[i], rounded half up
         [decomposition units, scaled].
   Returns 1; 0 for target <= 0 (nothing written), for hs[i] <= 0 or a result
   outside -32768..32767 on axis i (axes before i already written).
   Scaling and overflow: QXSC_DivExp gives target / hs[i] = q x 2^-(15 + e)
   with q in 16384..32767. The difference (up to +-65535) times q stays below
   2^31 in 32 bits; it is then rounded by (e + 15) bits, which rounds half
   up. e = -15 (target above 16384 with a scale of 1) keeps the product
   unshifted. With equal target and scale q is 32767, so the result equals
   the difference exactly only for differences from -16383 to 16384. */
int16_t QXSC_VNorm(const int16_t have[3], const int16_t ho[3],
                   const int16_t hs[3], int16_t target, int16_t hvec[3]);

/* Sets the field-change reference and threshold.
   ref: reference vector [decomposition units], always copied.
   threshold: change on one axis that counts as a field change
              [decomposition units]; the daemon uses 2500.
   Returns 1; 0 for a negative threshold, which is stored as 0 (every later
   check then reports a change). */
int16_t QXSC_InitFieldCheck(QXSC_FieldCheck* check, const int16_t ref[3],
                            int16_t threshold);

/* Compares v with the reference axis by axis (x first): at the first axis
   where |v[i] - href[i]| >= threshold, v becomes the reference and 1 is
   returned. Otherwise 0, and the reference is kept (slow drift that never
   reaches the threshold against the reference is not reported).
   Scaling and overflow: the difference is formed in 32 bits (up to 65535). */
int16_t QXSC_CheckFieldChange(QXSC_FieldCheck* check, const int16_t v[3]);

/* Carries the offset over a base change: an offset o against prevBase is
   o + prevBase - newBase against newBase.
   prevBase, newBase: bases before and after [decomposition units, full scale].
   ho32: offset in 32 bits, never clipped (in/out).
   ho: out, ho32 clipped to -32768..32767.
   saturated: out, 1 if any axis had to be clipped, else 0.
   Scaling and overflow: the sum is formed in 32 bits with wrap-around (only
   bases and offsets near the int32 limits could wrap). */
void QXSC_RecentreOffset(const int32_t prevBase[3], const int32_t newBase[3],
                         int16_t ho[3], int32_t ho32[3], int16_t* saturated);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_NORM_H */
