/*
 * Normalisation, field-change check and base re-centring (see qxsc_norm.h).
 */
#include "qxsc_norm.h"

#include "qxsc_math.h"

extern "C" {

int16_t QXSC_VNorm(const int16_t have[3], const int16_t ho[3],
                   const int16_t hs[3], int16_t target, int16_t hvec[3]) {
  if (target <= 0) return 0;
  for (int i = 0; i < 3; ++i) {
    if (hs[i] <= 0) return 0;
    int16_t e = 0;
    /* Equal target and scale (the default) divide to 32767 with exponent 0:
       taken directly, the same result without the division. */
    const int32_t q =
        hs[i] == target ? 32767 : QXSC_DivExp(target, hs[i], &e); /* 16384..32767 */
    const int32_t diff = (int32_t)have[i] - (int32_t)ho[i]; /* +-65535 */
    int32_t c = diff * q; /* |c| < 2^31 */
    const int32_t n = e + 15; /* 0..29 */
    if (n >= 1) c = (c >> n) + ((c >> (n - 1)) & 1);
    if (c < -32768 || c > 32767) return 0;
    hvec[i] = (int16_t)c;
  }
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
  for (int i = 0; i < 3; ++i) {
    int32_t d = (int32_t)v[i] - (int32_t)check->href[i];
    if (d < 0) d = -d;
    if (d >= check->threshold) {
      check->href[0] = v[0];
      check->href[1] = v[1];
      check->href[2] = v[2];
      return 1;
    }
  }
  return 0;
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
