/*
 * Vector buffers: the decomposition history and the offset estimator's
 * sample, candidate and accepted-offset buffers. A buffer is an array of
 * [3] int16 entries (x, y, z), newest first; an entry whose three components
 * are all QXSC_INVALID (32767) is an empty slot, and the valid entries form
 * an unbroken run from entry 0. Units are those of the entries (decomposition
 * units in the library). The capacities are QXSC_HISTORY_LEN and
 * QXSC_CANDIDATE_LEN (qxsc_types.h).
 */
#ifndef QXSC_VECBUF_H
#define QXSC_VECBUF_H

#include "compass/qxsc_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets all 32 entries of buf to the invalid marker. */
void QXSC_ClearVectors(int16_t buf[][3]);

/* Inserts n vectors of src (src[0] newest) at the front of the first size
   entries of buf: entries 0..size-n-1 move to n..size-1 (the oldest n of the
   first size entries are dropped), src[0..n-1] go to entries 0..n-1. Entries
   at and beyond size are never touched. Does nothing when n <= 0 or
   size < n. The caller keeps size within the capacity of buf. */
void QXSC_PushVectors(const int16_t src[][3], int16_t size, int16_t n,
                      int16_t buf[][3]);

/*
 * Per-axis maximum, minimum, centre and span of the first n entries of buf
 * (n at least 1; n <= 0 leaves the outputs unwritten). Units those of buf.
 *  centre = (max >> 1) + (min >> 1) + (1 if max or min is odd): the mean
 *           rounded up, without overflow (max 4, min 1: 3; max 0, min -1: 0).
 *  span   = max - min cut to 16 bits; 32767 if the top bit is set, so a span
 *           of 32768 or more reads as 32767.
 */
void QXSC_VectorBounds(const int16_t buf[][3], int16_t n, int16_t max[3],
                       int16_t min[3], int16_t centre[3], int16_t span[3]);

/*
 * buf[i][a] = clip(buf[i][a] + k x v[a]) for the first n entries, clipped to
 * -32768..32767. Scaling and overflow: k x v[a] is formed in 64 bits, so any
 * int32 k is exact before the clip (the estimator uses k = -1 and 1).
 */
void QXSC_AddScaled(int16_t buf[][3], int16_t n, const int16_t v[3], int32_t k);

#ifdef __cplusplus
}
#endif

#endif /* QXSC_VECBUF_H */
