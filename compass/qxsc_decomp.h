/*
 * Decomposition of one raw QX7406 block into a magnetic vector in
 * decomposition units, the 32-entry history and its power-of-two average.
 *
 * For a raw axis value v (signed 16 bits) and sensitivity adjustment a
 * (fuse-ROM value 0..255) the full-scale value is
 *     f = ((a + 128) x v x 10) >> 8    for 14-bit output,
 *     f = ((a + 128) x v x 10) >> 10   for 16-bit output (ST2 bit 4),
 * so that with a = 128 one 14-bit count is 10 units and one 16-bit count 2.5
 * units (rounded towards minus infinity). The stored vector is f minus a
 * 32-bit base per axis and stays within -29999..29999.
 *
 * The history is a vector buffer (qxsc_vecbuf.h): newest first, empty slots
 * all QXSC_INVALID.
 */
#ifndef QXSC_DECOMP_H
#define QXSC_DECOMP_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decomposes one raw block, pushes the new vector into the history and
   averages the newest entries.
   bdata: ST1, HXL, HXH, HYL, HYH, HZL, HZH, ST2, one register byte (0..255)
          per element.
   hnave: entries to average, 1, 2, 4, 8, 16 or 32.
   asa:   sensitivity adjustments ASAX, ASAY, ASAZ (0..255).
   hdata: history, 32 vectors [decomposition units], entry 0 newest (in/out).
   hbase: base per axis [decomposition units, full scale] (in/out).
   hn:    out, vectors added to the history: always 1.
   have:  out, mean of the newest p valid entries, rounded towards minus
          infinity, where p is the largest power of two not above hnave whose
          newest p entries are all valid [decomposition units]. Not written
          for a data-error or sensor-overflow block.
   overrun, dataError, sensorOverflow: out, ST1 bit 1, ST2 bit 2, ST2 bit 3.
   baseChanged: out, 1 if a value left -29999..29999 around the base: the
          history was cleared, the base set to the three full-scale values and
          (0, 0, 0) pushed.
   Returns 0 (nothing written) for an hnave outside the allowed values, else 1.
   A block with dataError or sensorOverflow returns 1 with only hn and the
   flags written.
   Scaling and overflow: (a + 128) is cut to 16 bits and v x 10 is at most
   327670 in magnitude; their product (up to about 2^33 for inputs outside
   the register ranges) is formed with 32-bit wrap-around, as is the
   difference from the base. With register values (a + 128 <= 383) the
   product stays below 2^27 and nothing wraps. The average sums at most 32
   int16 entries in 32 bits. */
int16_t QXSC_Decomp7406(const int16_t bdata[8], int16_t hnave,
                        const int16_t asa[3], int16_t hdata[][3],
                        int32_t hbase[3], int16_t* hn, int16_t have[3],
                        int16_t* overrun, int16_t* dataError,
                        int16_t* sensorOverflow, int16_t* baseChanged);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_DECOMP_H */
