/*
 * Public header of the compass library: integer fixed-point magnetometer
 * decomposition, hard-iron offset estimation with an accuracy level, and the
 * orientation solver. No OS calls, no allocation, no logging, no state of
 * its own: every function works on the values and buffers it is passed.
 */
#ifndef QXSC_H
#define QXSC_H

#include "qxsc_decomp.h"
#include "qxsc_direction.h"
#include "qxsc_estimator.h"
#include "qxsc_fit.h"
#include "qxsc_math.h"
#include "qxsc_monitor.h"
#include "qxsc_norm.h"
#include "qxsc_types.h"
#include "qxsc_vecbuf.h"

#endif /* QXSC_H */
