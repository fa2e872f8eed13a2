/*
 * Decomposition of raw QX7406 blocks (see qxsc_decomp.h).
 */
#include "compass/qxsc_decomp.h"

#include <string.h>

#include "compass/qxsc_vecbuf.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif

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
   blocks below it, 16 bytes lower each, down to the one at 0 (unrolled).
   A block is read whole before it is written: one vector register where
   the target has 16-byte ones, four 32-bit words on 32-bit ARM, where a
   16-byte buffer would go through the stack. */
template <int At>
inline void MoveBlock(unsigned char* bytes) {
#if defined(__arm__) && !defined(__ARM_NEON)
  uint32_t w[4];
  for (int k = 0; k < 4; ++k) memcpy(&w[k], bytes + At + 4 * k, 4);
  for (int k = 0; k < 4; ++k) memcpy(bytes + At + 6 + 4 * k, &w[k], 4);
#else
  unsigned char block[16];
  memcpy(block, bytes + At, 16);
  memcpy(bytes + At + 6, block, 16);
#endif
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

/* The same sums for N a multiple of 8, eight entries (48 bytes) at a
   time in 32-bit lanes; SumEntries is the portable form, used elsewhere,
   and the reference. */
#if defined(__SSE2__)
/* A group's 24 components are three vectors of eight; multiplying and
   adding pairs with weights (1, 0) or (0, 1) gives, exactly in 32 bits, the
   even or the odd components of a vector: E0, O0 (components 0, 2, 4, 6 and
   1, 3, 5, 7), E1, O1 (8.., 9..), E2, O2 (16.., 17..). Their axes follow
   three patterns: A = E0 + O1 holds x z y x, B = O0 + E2 y x z y and
   C = E1 + O2 z y x z. */
template <int N>
inline void SumEntriesWide(const int16_t hdata[][3], int32_t sum[3]) {
  static_assert(N % 8 == 0, "groups of eight entries");
  const __m128i even = _mm_set1_epi32(1);      /* 16-bit weights 1, 0 */
  const __m128i odd = _mm_set1_epi32(0x10000); /* 16-bit weights 0, 1 */
  const __m128i* at = reinterpret_cast<const __m128i*>(hdata[0]);
  __m128i a = _mm_setzero_si128(), b = a, c = a;
  for (int g = 0; g < N / 8; ++g, at += 3) {
    const __m128i v0 = _mm_loadu_si128(at);
    const __m128i v1 = _mm_loadu_si128(at + 1);
    const __m128i v2 = _mm_loadu_si128(at + 2);
    a = _mm_add_epi32(
        a, _mm_add_epi32(_mm_madd_epi16(v0, even), _mm_madd_epi16(v1, odd)));
    b = _mm_add_epi32(
        b, _mm_add_epi32(_mm_madd_epi16(v0, odd), _mm_madd_epi16(v2, even)));
    c = _mm_add_epi32(
        c, _mm_add_epi32(_mm_madd_epi16(v1, even), _mm_madd_epi16(v2, odd)));
  }
  /* Lanes 0..2 of A + B(1, 2, 0) + C(2, 0, 1) gather x, z and y; the
     fourth terms are A[3] (x), C[3] (z) and B[3] (y). */
  const __m128i r = _mm_add_epi32(
      a, _mm_add_epi32(_mm_shuffle_epi32(b, _MM_SHUFFLE(3, 0, 2, 1)),
                       _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 1, 0, 2))));
  /* A[3] C[3] B[3] B[3], from A[2] C[2] A[3] C[3] and B[2] B[3]. */
  const __m128i last = _mm_shuffle_epi32(
      _mm_unpackhi_epi64(_mm_unpackhi_epi32(a, c), b), _MM_SHUFFLE(3, 3, 1, 0));
  const __m128i total = _mm_add_epi32(r, last);
  sum[0] = _mm_cvtsi128_si32(total);
  sum[1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(total, _MM_SHUFFLE(2, 2, 2, 2)));
  sum[2] = _mm_cvtsi128_si32(_mm_shuffle_epi32(total, _MM_SHUFFLE(1, 1, 1, 1)));
}
#define QXSC_WIDE_SUM 1
#elif defined(__ARM_NEON)
/* vld3q_s16 separates eight entries into their x, y and z components. */
inline int32_t AddLanes(int32x4_t v) {
#if defined(__aarch64__)
  return vaddvq_s32(v);
#else
  const int32x2_t h = vadd_s32(vget_low_s32(v), vget_high_s32(v));
  return vget_lane_s32(vpadd_s32(h, h), 0);
#endif
}

template <int N>
inline void SumEntriesWide(const int16_t hdata[][3], int32_t sum[3]) {
  static_assert(N % 8 == 0, "groups of eight entries");
  int32x4_t x = vdupq_n_s32(0), y = vdupq_n_s32(0), z = vdupq_n_s32(0);
  for (int g = 0; g < N / 8; ++g) {
    const int16x8x3_t v = vld3q_s16(hdata[8 * g]);
    x = vpadalq_s16(x, v.val[0]);
    y = vpadalq_s16(y, v.val[1]);
    z = vpadalq_s16(z, v.val[2]);
  }
  sum[0] = AddLanes(x);
  sum[1] = AddLanes(y);
  sum[2] = AddLanes(z);
}
#define QXSC_WIDE_SUM 1
#endif

#if defined(QXSC_WIDE_SUM)
template <int N>
inline void SumNewest(const int16_t hdata[][3], int32_t sum[3]) {
  if constexpr (N % 8 == 0) {
    SumEntriesWide<N>(hdata, sum);
  } else {
    SumEntries<N>(hdata, sum);
  }
}
#else
template <int N>
inline void SumNewest(const int16_t hdata[][3], int32_t sum[3]) {
  SumEntries<N>(hdata, sum);
}
#endif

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
    const int32_t f = (int32_t)((uint32_t)gain * (uint32_t)(v * 10)) >> shift;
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
    constexpr int kEntry = (int)sizeof(hdata[0]);           /* 6 */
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
     right by log2(p), rounding towards minus infinity. The doublings are
     written out, each with the sum over its fixed count, so that every
     case is straight-line code. */
  int log2p;
  int32_t sum[3];
  if (hnave < 2 || IsInvalid(hdata[1])) {
    log2p = 0;
    SumNewest<1>(hdata, sum);
  } else if (hnave < 4 || IsInvalid(hdata[3])) {
    log2p = 1;
    SumNewest<2>(hdata, sum);
  } else if (hnave < 8 || IsInvalid(hdata[7])) {
    log2p = 2;
    SumNewest<4>(hdata, sum);
  } else if (hnave < 16 || IsInvalid(hdata[15])) {
    log2p = 3;
    SumNewest<8>(hdata, sum);
  } else if (hnave < 32 || IsInvalid(hdata[31])) {
    log2p = 4;
    SumNewest<16>(hdata, sum);
  } else {
    log2p = 5;
    SumNewest<32>(hdata, sum);
  }
  have[0] = (int16_t)(sum[0] >> log2p);
  have[1] = (int16_t)(sum[1] >> log2p);
  have[2] = (int16_t)(sum[2] >> log2p);
  return 1;
}

}  // extern "C"
