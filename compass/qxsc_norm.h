/*
 * Offset removal and normalisation, the field-change check and the
 * re-centring of the offset over a base change.
 */
#ifndef QXSC_NORM_H
#define QXSC_NORM_H

#include "qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int16_t QXSC_VNorm(const int16_t have[3], const int16_t ho[3],
                   const int16_t hs[3], int16_t target, int16_t hvec[3]);
int16_t QXSC_InitFieldCheck(QXSC_FieldCheck* check, const int16_t ref[3],
                            int16_t threshold);
int16_t QXSC_CheckFieldChange(QXSC_FieldCheck* check, const int16_t v[3]);
void QXSC_RecentreOffset(const int32_t prevBase[3], const int32_t newBase[3],
                         int16_t ho[3], int32_t ho32[3], int16_t* saturated);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_NORM_H */
