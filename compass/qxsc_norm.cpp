/*
 * Normalisation, field-change check and base re-centring (see qxsc_norm.h).
 */
#include "compass/qxsc_norm.h"

#include "compass/internal/qxsc_prim.h"
#include "compass/qxsc_math.h"

namespace {

/* One axis of QXSC_VNorm on the general path (any positive scale): the
   normalised division target / scale and the product rounded by
   (15 + exponent) bits. */
int32_t ScaleByQuotient(int32_t diff, int16_t target, int16_t scale) {
  int16_t e = 0;
  const int32_t q = qxsc_prim::DivExp(target, scale, &e); /* 16384..32767 */
  int32_t c = diff * q;                                   /* |c| < 2^31 */
  const int32_t n = e + 15;                               /* 0..29 */
  if (n >= 1) c = (c >> n) + ((c >> (n - 1)) & 1);
  return c;
}

/* One axis: false when the scale is not positive or the result does not
   fit in 16 bits (then nothing is written). */
inline bool NormAxis(int32_t have, int32_t ho, int16_t scale, int16_t target,
                     int16_t* out) {
  if (scale <= 0) return false;
  const int32_t c = ScaleByQuotient(have - ho, target, scale); /* +-65535 in */
  if (c < -32768 || c > 32767) return false;
  *out = (int16_t)c;
  return true;
}

/* One axis with the scale equal to the target (the default): the division
   gives 32767 with exponent 0, so c = diff x 32767 rounded by 15 bits,
   (c >> 15) + ((c >> 14) AND 1) = (c + 2^14) >> 15. |diff| <= 65535 keeps
   c + 2^14 below 2^31. The result fits in 16 bits exactly when r + 32768
   lies in 0..65535. */
inline int32_t UnitAxis(int32_t diff) { return (diff * 32767 + 16384) >> 15; }
inline bool Fits16(int32_t r) { return (uint32_t)(r + 32768) <= 65535u; }

/* Any scales: axis by axis, stopping at the first that fails. An axis whose
   scale equals the target gives the same bits here as UnitAxis. Kept out of
   line so that the default path saves no registers for its calls. */
[[gnu::noinline]] int16_t NormGeneral(const int16_t have[3],
                                      const int16_t ho[3], const int16_t hs[3],
                                      int16_t target, int16_t hvec[3]) {
  if (!NormAxis(have[0], ho[0], hs[0], target, &hvec[0])) return 0;
  if (!NormAxis(have[1], ho[1], hs[1], target, &hvec[1])) return 0;
  if (!NormAxis(have[2], ho[2], hs[2], target, &hvec[2])) return 0;
  return 1;
}

}  // namespace

extern "C" {

int16_t QXSC_VNorm(const int16_t have[3], const int16_t ho[3],
                   const int16_t hs[3], int16_t target, int16_t hvec[3]) {
  if (target <= 0) return 0;
  if (hs[0] != target || hs[1] != target || hs[2] != target)
    return NormGeneral(have, ho, hs, target, hvec);
  /* Every scale equals the positive target. */
  const int32_t x = UnitAxis((int32_t)have[0] - ho[0]);
  if (!Fits16(x)) return 0;
  hvec[0] = (int16_t)x;
  const int32_t y = UnitAxis((int32_t)have[1] - ho[1]);
  if (!Fits16(y)) return 0;
  hvec[1] = (int16_t)y;
  const int32_t z = UnitAxis((int32_t)have[2] - ho[2]);
  if (!Fits16(z)) return 0;
  hvec[2] = (int16_t)z;
  return 1;
}

int16_t QXSC_InitFieldCheck(QXSC_FieldCheck* check, const int16_t ref[3],
                            int16_t threshold) {
  check->href[0] = ref[0];
  check->href[1] = ref[1];
  check->href[2] = ref[2];
  if (threshold < 0) {
    check->threshold = 0;
    return 0;
  }
  check->threshold = threshold;
  return 1;
}

int16_t QXSC_CheckFieldChange(QXSC_FieldCheck* check, const int16_t v[3]) {
  /* |v - href| per axis in 32 bits; the first axis at or above the
     threshold replaces the reference (the test is the same on every axis,
     so any axis reaching it decides). */
  const int32_t t = check->threshold;
  const int32_t v0 = v[0], v1 = v[1], v2 = v[2];
  const int32_t d0 = v0 - check->href[0];
  const int32_t d1 = v1 - check->href[1];
  const int32_t d2 = v2 - check->href[2];
  const bool changed = (d0 < 0 ? -d0 : d0) >= t || (d1 < 0 ? -d1 : d1) >= t ||
                       (d2 < 0 ? -d2 : d2) >= t;
  if (!changed) return 0;
  check->href[0] = (int16_t)v0;
  check->href[1] = (int16_t)v1;
  check->href[2] = (int16_t)v2;
  return 1;
}

void QXSC_RecentreOffset(const int32_t prevBase[3], const int32_t newBase[3],
                         int16_t ho[3], int32_t ho32[3], int16_t* saturated) {
  *saturated = 0;
  for (int i = 0; i < 3; ++i) {
    const int32_t o = (int32_t)((uint32_t)ho32[i] + (uint32_t)prevBase[i] -
                                (uint32_t)newBase[i]);
    ho32[i] = o;
    if (o > 32767) {
      ho[i] = 32767;
      *saturated = 1;
    } else if (o < -32768) {
      ho[i] = -32768;
      *saturated = 1;
    } else {
      ho[i] = (int16_t)o;
    }
  }
}

}  // extern "C"
