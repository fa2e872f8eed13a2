/*
 * Public header of the compass library: integer fixed-point magnetometer
 * decomposition, hard-iron offset estimation with an accuracy level, and the
 * orientation solver. No OS calls, no allocation, no logging, no state of
 * its own: every function works on the values and buffers it is passed.
 */
#ifndef QXSC_H
#define QXSC_H

#include "compass/qxsc_decomp.h"
#include "compass/qxsc_direction.h"
#include "compass/qxsc_estimator.h"
#include "compass/qxsc_fit.h"
#include "compass/qxsc_math.h"
#include "compass/qxsc_monitor.h"
#include "compass/qxsc_norm.h"
#include "compass/qxsc_types.h"
#include "compass/qxsc_vecbuf.h"

#endif /* QXSC_H */
