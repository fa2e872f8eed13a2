/*
 * Orientation solver (rotation matrix, quaternion, yaw, pitch, roll, dip)
 * from a magnetic and an acceleration vector, and the angle low-pass filter.
 */
#ifndef QXSC_DIRECTION_H
#define QXSC_DIRECTION_H

#include "qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int16_t QXSC_Direction6D(const int16_t hvec[3], const int16_t avec[3],
                         const int16_t dvec[3], const int16_t hlayout[9],
                         const int16_t alayout[9], int16_t* yaw, int16_t* dip,
                         int16_t* hnorm, int16_t* hhoriz, int16_t* anorm,
                         int16_t* pitch180, int16_t* pitch90, int16_t* roll180,
                         int16_t* roll90, int16_t rotation[9],
                         int16_t quaternion[4]);
int16_t QXSC_NormalizeVector(int16_t v[3], int16_t* norm);
void QXSC_ApplyLayout(int16_t v[3], const int16_t m[9]);
int16_t QXSC_FilterAngle(int16_t angle, int16_t prevAngle, int16_t coef);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_DIRECTION_H */
