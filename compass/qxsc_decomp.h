/*
 * Decomposition of one raw QX7406 block into a magnetic vector in
 * decomposition units, the 32-entry history and its power-of-two average,
 * and the two vector-buffer helpers shared with the offset estimator.
 */
#ifndef QXSC_DECOMP_H
#define QXSC_DECOMP_H

#include "qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int16_t QXSC_Decomp7406(const int16_t bdata[8], int16_t hnave,
                        const int16_t asa[3], int16_t hdata[][3],
                        int32_t hbase[3], int16_t* hn, int16_t have[3],
                        int16_t* overrun, int16_t* dataError,
                        int16_t* sensorOverflow, int16_t* baseChanged);

/* Sets all 32 entries of buf to the invalid marker. */
void QXSC_ClearVectors(int16_t buf[][3]);

/* Inserts n vectors of src (src[0] newest) at the front of the first size
   entries of buf. */
void QXSC_PushVectors(const int16_t src[][3], int16_t size, int16_t n,
                      int16_t buf[][3]);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_DECOMP_H */
