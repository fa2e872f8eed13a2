/*
 * Inline body of QXSC_VectorBounds (qxsc_vecbuf.h documents the results),
 * shared by qxsc_vecbuf.cpp and the sphere fit of qxsc_fit.cpp, which takes
 * the bounds of the samples and of the candidates in every stage without a
 * call. Private to the library (compass/internal/, included by the library
 * and its tests only), C++ only.
 */
#ifndef QXSC_BOUNDS_H
#define QXSC_BOUNDS_H

#include "compass/qxsc_types.h"

namespace qxsc_vecbuf {

/* QXSC_VectorBounds for n >= 1. Scaling and overflow: the centre adds the
   halves of max and min (no overflow); the span is formed in 32 bits and cut
   to 16. */
inline void Bounds(const int16_t buf[][3], int n, int16_t max[3],
                   int16_t min[3], int16_t centre[3], int16_t span[3]) {
  for (int a = 0; a < 3; ++a) {
    int16_t hi = buf[0][a];
    int16_t lo = buf[0][a];
    for (int j = 1; j < n; ++j) {
      if (buf[j][a] > hi) hi = buf[j][a];
      if (buf[j][a] < lo) lo = buf[j][a];
    }
    max[a] = hi;
    min[a] = lo;
    const int32_t odd = ((hi | lo) & 1) != 0 ? 1 : 0;
    centre[a] = static_cast<int16_t>((hi >> 1) + (lo >> 1) + odd);
    const int16_t d = static_cast<int16_t>(static_cast<int32_t>(hi) - lo);
    span[a] = d < 0 ? 32767 : d;
  }
}

}  // namespace qxsc_vecbuf

#endif /* QXSC_BOUNDS_H */
