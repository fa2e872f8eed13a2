/*
 * The state record's preparation against the driver and the chip: the
 * defaults with the driver's layout matrices at start-up, the fuse-ROM
 * sensitivity adjustment, and the chip reset with the loading of the
 * current form at the start of each measurement run. The record itself,
 * its defaults and the per-form moves are in state/qx7406prms.h.
 */
#ifndef QXMD_PREPARE_H
#define QXMD_PREPARE_H

#include <stdint.h>

#include "state/qx7406prms.h"

/* Defaults and layout matrices (identity when the driver refuses them). */
void InitQX7406PRMS(QX7406PRMS* prms);
/* Sensitivity adjustment from the fuse ROM. 0 success, 128 failure. */
int16_t ReadQX7406FUSEROM(QX7406PRMS* prms);
/* Chip reset and loading of the current form. 0 success, 128 failure. */
int16_t InitQX7406_Measure(QX7406PRMS* prms);

#endif /* QXMD_PREPARE_H */
