/*
 * Vector buffers (see qxsc_vecbuf.h).
 */
#include "compass/qxsc_vecbuf.h"

#include <string.h>

#include "compass/internal/qxsc_bounds.h"

void QXSC_ClearVectors(int16_t buf[][3]) {
  // The count is fixed, so buf must have room for 32 entries; a buffer of QXSC_CANDIDATE_LEN would
  // be overrun.
  for (int i = 0; i < QXSC_HISTORY_LEN; ++i) {
    buf[i][0] = QXSC_INVALID;
    buf[i][1] = QXSC_INVALID;
    buf[i][2] = QXSC_INVALID;
  }
}

void QXSC_PushVectors(const int16_t src[][3], int16_t size, int16_t n,
                      int16_t buf[][3]) {
  // With size equal to n the move below covers zero bytes and src replaces all size entries.
  if (n <= 0 || size < n) return;
  /* buf[i] = buf[i - n] for i from size - 1 down to n: an overlapping move
     towards the tail. */
  memmove(buf[n], buf[0], (size_t)(size - n) * sizeof(buf[0]));
  // src is read only after the move, so it must not overlap the entries being shifted.
  for (int i = n - 1; i >= 0; --i) {
    buf[i][0] = src[i][0];
    buf[i][1] = src[i][1];
    buf[i][2] = src[i][2];
  }
}

void QXSC_VectorBounds(const int16_t buf[][3], int16_t n, int16_t max[3],
                       int16_t min[3], int16_t centre[3], int16_t span[3]) {
  if (n <= 0) return;
  qxsc_vecbuf::Bounds(buf, n, max, min, centre, span);
}

void QXSC_AddScaled(int16_t buf[][3], int16_t n, const int16_t v[3],
                    int32_t k) {
  // Empty slots are not skipped: with k = -1 and v[a] = 100 a marker component 32767 becomes
  // 32667, so n should cover valid entries only.
  for (int j = 0; j < n; ++j) {
    for (int a = 0; a < 3; ++a) {
      int64_t r =
          static_cast<int64_t>(buf[j][a]) + static_cast<int64_t>(k) * v[a];
      if (r > 32767) r = 32767;
      if (r < -32768) r = -32768;
      buf[j][a] = static_cast<int16_t>(r);
    }
  }
}
