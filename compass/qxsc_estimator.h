/*
 * Offset estimator driver: two fit stages per admitted vector, mode switch,
 * averaging of accepted offsets and the accuracy level 0..3.
 */
#ifndef QXSC_ESTIMATOR_H
#define QXSC_ESTIMATOR_H

#include "qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const QXSC_FitParams QXSC_AcceptTable[6]; /* index mode x 3 + level */
extern const QXSC_FitParams QXSC_ScreenTable[3]; /* index level */

void QXSC_InitEstimator(QXSC_EstimatorState* est, QXSC_ParamSets acceptSets,
                        QXSC_ParamSets screenSets, int16_t mode,
                        const int16_t offset[3], int16_t accuracy);
void QXSC_ResetEstimator(QXSC_EstimatorState* est, const int16_t offset[3],
                         int16_t accuracy, int16_t clear);
int16_t QXSC_EstimateOffset(QXSC_EstimatorState* est, const int16_t hdata[][3],
                            int16_t hn, int16_t followMode, int16_t followLevel,
                            int16_t ho[3], int32_t* hdst);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_ESTIMATOR_H */
