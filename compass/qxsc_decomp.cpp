/*
 * Decomposition of raw QX7406 blocks and the vector-buffer helpers
 * (see qxsc_decomp.h).
 */
#include "qxsc_decomp.h"

#include <string.h>

namespace {

constexpr int32_t kWindow = 29999; /* largest stored |f - base| */

/* Status bits of the raw block. */
constexpr int32_t kSt1Overrun = 0x02;
constexpr int32_t kSt2DataError = 0x04;
constexpr int32_t kSt2SensorOverflow = 0x08;
constexpr int32_t kSt2Output16Bit = 0x10;

bool IsInvalid(const int16_t v[3]) {
  return v[0] == QXSC_INVALID && v[1] == QXSC_INVALID && v[2] == QXSC_INVALID;
}

/* Moves the 16 bytes at `at` up by one history entry (6 bytes), then the
   blocks below it, 16 bytes lower each, down to the one at 0 (unrolled). */
template <int At>
inline void MoveBlock(unsigned char* bytes) {
  unsigned char block[16];
  memcpy(block, bytes + At, 16);
  memcpy(bytes + At + 6, block, 16);
  if constexpr (At > 16) {
    MoveBlock<At - 16>(bytes);
  } else if constexpr (At > 0) {
    MoveBlock<0>(bytes);
  }
}

/* Component sums of the newest N entries (N <= 32: |sum| < 2^20). */
template <int N>
inline void SumEntries(const int16_t hdata[][3], int32_t sum[3]) {
  int32_t x = 0, y = 0, z = 0;
  for (int k = 0; k < N; ++k) {
    x += hdata[k][0];
    y += hdata[k][1];
    z += hdata[k][2];
  }
  sum[0] = x;
  sum[1] = y;
  sum[2] = z;
}

}  // namespace

extern "C" {

int16_t QXSC_Decomp7406(const int16_t bdata[8], int16_t hnave,
                        const int16_t asa[3], int16_t hdata[][3],
                        int32_t hbase[3], int16_t* hn, int16_t have[3],
                        int16_t* overrun, int16_t* dataError,
                        int16_t* sensorOverflow, int16_t* baseChanged) {
  /* 1, 2, 4, 8, 16 or 32: a power of two not above 32. */
  if (hnave <= 0 || hnave > QXSC_HISTORY_LEN || (hnave & (hnave - 1)) != 0) {
    return 0;
  }
  const int32_t st1 = bdata[0];
  const int32_t st2 = bdata[7];
  *hn = 1;
  *overrun = (int16_t)((st1 & kSt1Overrun) != 0);
  *dataError = (int16_t)((st2 & kSt2DataError) != 0);
  *sensorOverflow = (int16_t)((st2 & kSt2SensorOverflow) != 0);
  *baseChanged = 0;
  if (*dataError || *sensorOverflow) return 1;

  const int shift = (st2 & kSt2Output16Bit) ? 10 : 8;
  int32_t full[3];
  int16_t vec[3];
  bool changed = false;
  for (int i = 0; i < 3; ++i) {
    const uint32_t lo = (uint16_t)bdata[1 + 2 * i];
    const uint32_t hi = (uint16_t)bdata[2 + 2 * i];
    const int32_t v = (int16_t)(uint16_t)(lo + 256u * hi);
    const int32_t gain = (int16_t)(uint16_t)((uint32_t)(int32_t)asa[i] + 128u);
    const int32_t f =
        (int32_t)((uint32_t)gain * (uint32_t)(v * 10)) >> shift;
    const int32_t d = (int32_t)((uint32_t)f - (uint32_t)hbase[i]);
    full[i] = f;
    if (d < -kWindow || d > kWindow) changed = true;
    vec[i] = (int16_t)d; /* only used when every axis is in the window */
  }
  if (changed) {
    *baseChanged = 1;
    QXSC_ClearVectors(hdata);
    for (int i = 0; i < 3; ++i) {
      hbase[i] = full[i];
      vec[i] = 0;
    }
  }
  /* Push the new vector: the same as QXSC_PushVectors(vec, 32, 1, hdata).
     The 31 older entries (186 bytes) move up by one entry in 16-byte blocks
     taken from the tail downwards: each block is read before anything at or
     below its source is written, and the last block, at the front, rewrites
     the bytes it shares with the one before it with the same values. */
  {
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(hdata[0]);
    constexpr int kEntry = (int)sizeof(hdata[0]); /* 6 */
    constexpr int kMoved = (QXSC_HISTORY_LEN - 1) * kEntry; /* 186 */
    static_assert(kMoved % 16 == 10, "block layout below");
    MoveBlock<kMoved - 16>(bytes);
    hdata[0][0] = vec[0];
    hdata[0][1] = vec[1];
    hdata[0][2] = vec[2];
  }

  /* Average: p doubles from 1 while 2p <= hnave and entry 2p - 1 is valid
     (only that entry is checked; with the valid entries an unbroken run
     from entry 0, the newest 2p are then all valid); entry 0 is the vector
     just pushed. The mean of the newest p entries is the sum shifted
     right by log2(p), rounding towards minus infinity. The sum runs over a
     fixed count for each p, so that it is unrolled. */
  int32_t p = 1;
  int log2p = 0;
  while (2 * p <= hnave && !IsInvalid(hdata[2 * p - 1])) {
    p *= 2;
    ++log2p;
  }
  int32_t sum[3];
  switch (log2p) {
    case 0: SumEntries<1>(hdata, sum); break;
    case 1: SumEntries<2>(hdata, sum); break;
    case 2: SumEntries<4>(hdata, sum); break;
    case 3: SumEntries<8>(hdata, sum); break;
    case 4: SumEntries<16>(hdata, sum); break;
    default: SumEntries<32>(hdata, sum); break;
  }
  have[0] = (int16_t)(sum[0] >> log2p);
  have[1] = (int16_t)(sum[1] >> log2p);
  have[2] = (int16_t)(sum[2] >> log2p);
  return 1;
}

void QXSC_ClearVectors(int16_t buf[][3]) {
  for (int i = 0; i < QXSC_HISTORY_LEN; ++i) {
    buf[i][0] = QXSC_INVALID;
    buf[i][1] = QXSC_INVALID;
    buf[i][2] = QXSC_INVALID;
  }
}

void QXSC_PushVectors(const int16_t src[][3], int16_t size, int16_t n,
                      int16_t buf[][3]) {
  if (n <= 0 || size < n) return;
  /* buf[i] = buf[i - n] for i from size - 1 down to n: an overlapping move
     towards the tail. */
  memmove(buf[n], buf[0], (size_t)(size - n) * sizeof(buf[0]));
  for (int i = n - 1; i >= 0; --i) {
    buf[i][0] = src[i][0];
    buf[i][1] = src[i][1];
    buf[i][2] = src[i][2];
  }
}

}  // extern "C"
