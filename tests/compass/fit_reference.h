// Step-by-step forms of one estimator stage, its building blocks and the
// estimator driver, written the way the algorithm is defined: plain loops,
// the samples shifted in place by -c and back, every bound computed where it
// is used, one sphere fit per stage. The library's faster forms must give
// the same bits in every output and every buffer; the reference-equality
// tests of test_fit.cpp and test_estimator.cpp compare the two.
//
// The arithmetic primitives (square root, inverse square root, Q15 division,
// normalisation count, saturated absolute value) are the library's, which
// their own suite checks against their definitions.
#ifndef TESTS_COMPASS_FIT_REFERENCE_H
#define TESTS_COMPASS_FIT_REFERENCE_H

#include <stdint.h>

#include "compass/qxsc_estimator.h"
#include "compass/qxsc_fit.h"
#include "compass/qxsc_math.h"
#include "compass/qxsc_types.h"

namespace ref {

// Keeps the low 16 bits, so a value outside the range wraps instead of clipping: 40000 becomes
// -25536. Bit-exact comparison depends on where this is used rather than saturation.
inline int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }
// Sums below are accumulated as uint32_t, where overflow wraps by definition, and are turned back
// into signed values here. Adding them as int32_t would make an overflow undefined.
inline int32_t Wrap32(uint32_t v) { return static_cast<int32_t>(v); }
inline int32_t Shl32(int32_t v, int n) {
  return Wrap32(static_cast<uint32_t>(v) << n);
}

inline bool Invalid(const int16_t v[3]) {
  return v[0] == QXSC_INVALID && v[1] == QXSC_INVALID && v[2] == QXSC_INVALID;
}

// Inserts n vectors at the front of the first size entries.
inline void Push(const int16_t src[][3], int16_t size, int16_t n,
                 int16_t buf[][3]) {
  // A count of zero or less, or one larger than the buffer, leaves the buffer as it was.
  if (n <= 0 || size < n) return;
  // Runs from the old end forward so that an entry is read before it is overwritten. With size 4
  // and n 1 the moves are 2 to 3, 1 to 2, 0 to 1, and the former last entry drops out.
  for (int i = size - 1; i >= n; --i)
    for (int a = 0; a < 3; ++a) buf[i][a] = buf[i - n][a];
  for (int i = n - 1; i >= 0; --i)
    for (int a = 0; a < 3; ++a) buf[i][a] = src[i][a];
}

// Multiplies t by the 32-bit number whose upper 16 bits are hi and whose next 15 bits are lo, and
// returns the product divided by 2^31 using 32-bit steps. The low-by-low product is left out,
// which affects the last bits. Example: t = 2^30, hi = 16384, lo = 0 gives th = 16384, a sum of
// 2^28 and the result 2^29.
inline int32_t MulDouble(int32_t t, int16_t hi, int16_t lo) {
  const int32_t th = t >> 16;
  const int32_t tl = (t >> 1) & 0x7FFF;
  const uint32_t sum = static_cast<uint32_t>(th * hi) +
                       static_cast<uint32_t>((th * lo) >> 15) +
                       static_cast<uint32_t>((hi * tl) >> 15);
  return Wrap32(2u * sum);
}

inline void VectorBounds(const int16_t buf[][3], int16_t n, int16_t max[3],
                         int16_t min[3], int16_t centre[3], int16_t span[3]) {
  if (n <= 0) return;
  for (int a = 0; a < 3; ++a) {
    max[a] = buf[0][a];
    min[a] = buf[0][a];
    for (int j = 1; j < n; ++j) {
      if (buf[j][a] > max[a]) max[a] = buf[j][a];
      if (buf[j][a] < min[a]) min[a] = buf[j][a];
    }
    // Half the sum of both bounds, rounded up when just one of them is odd: 5 and 2 give 2 + 1 + 1
    // = 4, while 5 and 3 give exactly 4.
    centre[a] = Cut16((max[a] >> 1) + (min[a] >> 1));
    if ((max[a] & 1) != 0 || (min[a] & 1) != 0)
      centre[a] = Cut16(centre[a] + 1);
    // The true difference can reach 65535. Anything from 32768 up shows as a set sign bit after
    // the cut and is clipped: 20000 and -20000 give 32767.
    span[a] = Cut16(static_cast<int32_t>(max[a]) - min[a]);
    if ((static_cast<uint16_t>(span[a]) & 0x8000u) != 0) span[a] = 32767;
  }
}

inline void AddScaled(int16_t buf[][3], int16_t n, const int16_t v[3],
                      int32_t k) {
  for (int j = 0; j < n; ++j)
    for (int a = 0; a < 3; ++a) {
      int64_t r = buf[j][a] + static_cast<int64_t>(k) * v[a];
      if (r > 32767) r = 32767;
      if (r < -32768) r = -32768;
      buf[j][a] = static_cast<int16_t>(r);
    }
}

// Sets up the least-squares sphere fit. Subtracting the mean removes the unknown radius term,
// leaving three linear equations for the centre. Returns 4 when the system is usable and 0
// otherwise; m and rhs are already written when the final check fails.
inline int16_t BuildNormalEquations(const int16_t s[][3], int16_t n,
                                    int16_t m[3][3], int16_t rhs[3]) {
  if (n > 32 || n <= 0) return 0;
  const int32_t q = QXSC_DivQ15(1, n);
  int16_t mean[3];
  for (int a = 0; a < 3; ++a) {
    uint32_t sum = 0;
    for (int j = 0; j < n; ++j) sum += static_cast<uint32_t>(q * s[j][a]);
    mean[a] = Cut16(Wrap32(sum) >> 15);
  }
  uint32_t p[3][3] = {};
  uint32_t r[3] = {};
  for (int j = 0; j < n; ++j) {
    uint32_t sq = 0;
    for (int a = 0; a < 3; ++a) sq += static_cast<uint32_t>(s[j][a] * s[j][a]);
    // The squared length divided by 2048, which makes the later solution come out as centre /
    // 2048. It fits 16 bits only for lengths below 8192; (1000, 0, 0) gives 488.
    const int16_t w = Cut16(Wrap32(sq) >> 11);
    int16_t d[3];
    for (int a = 0; a < 3; ++a) d[a] = Cut16(s[j][a] - mean[a]);
    for (int a = 0; a < 3; ++a) {
      // One factor keeps its mean, since the deviations d add up to about zero and the mean part
      // cancels. Only the upper triangle is summed; it is mirrored afterwards because FitPlane
      // reads both halves.
      for (int b = a; b < 3; ++b)
        p[a][b] += static_cast<uint32_t>(d[a] * s[j][b]);
      r[a] += static_cast<uint32_t>(d[a] * w);
    }
  }
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < a; ++b) p[a][b] = p[b][a];
  int32_t rv[3];
  // The half comes from expanding |s - c|^2, where the centre appears as 2 s.c.
  for (int a = 0; a < 3; ++a) rv[a] = Wrap32(r[a]) >> 1;
  // One common shift for the matrix and the right side, set by the largest entry, keeps their
  // ratios and so the solution. The later shift by 18 leaves magnitudes of at most 8192, so that
  // products of two entries fit 32 bits.
  int sigma = 32;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b)
      if (QXSC_Norm32(Wrap32(p[a][b])) < sigma)
        sigma = QXSC_Norm32(Wrap32(p[a][b]));
    if (QXSC_Norm32(rv[a]) < sigma) sigma = QXSC_Norm32(rv[a]);
  }
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b)
      m[a][b] = Cut16(Shl32(Wrap32(p[a][b]), sigma) >> 18);
    rhs[a] = Cut16(Shl32(rv[a], sigma) >> 18);
  }
  // The limit applies after scaling, so it is relative: an axis with almost no spread compared
  // with the largest entry makes the system unusable.
  return (m[0][0] > 5 && m[1][1] > 5 && m[2][2] > 5) ? 4 : 0;
}

// Reads the upper triangle and diagonal of a and writes the factor below the diagonal. The
// factor's own diagonal is not stored; its inverse goes to hi and lo for MulDouble. Because a is
// overwritten, even on failure, callers pass a copy.
inline int16_t CholeskyDecompose(int16_t a[3][3], int16_t n, int16_t hi[3],
                                 int16_t lo[3]) {
  if (n < 2 || n > 3) return 0;
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      uint32_t sum = 0;
      for (int k = 0; k < i; ++k)
        sum += static_cast<uint32_t>(a[j][k] * a[i][k]);
      const int32_t t =
          Wrap32(static_cast<uint32_t>(Shl32(a[i][j], 15)) - 4u * sum);
      if (j == i) {
        // A pivot of zero or less means the matrix is not positive definite, and its inverse
        // square root would have no meaning.
        if (t <= 0) return 0;
        int16_t e;
        const int32_t u = QXSC_InvSqrt(t, &e);
        hi[i] = Cut16(u >> 16);
        lo[i] = Cut16((u >> 1) & 0x7FFF);
      } else {
        a[j][i] = Cut16(MulDouble(t, hi[i], lo[i]));
      }
    }
  }
  return 1;
}

// Needs the a, hi and lo of a CholeskyDecompose that returned 1. The first loop solves forward
// into x, the second solves backward in place with the transposed factor. Results carry 13
// fractional bits, so 8192 stands for 1.
inline void CholeskySolve(const int16_t a[3][3], int16_t n, const int16_t hi[3],
                          const int16_t lo[3], const int16_t rhs[3],
                          int16_t x[3]) {
  if (n < 2 || n > 3) return;
  for (int i = 0; i < n; ++i) {
    uint32_t sum = 0;
    for (int k = 0; k < i; ++k) sum += static_cast<uint32_t>(x[k] * a[i][k]);
    const int32_t t =
        Wrap32(static_cast<uint32_t>(Shl32(rhs[i], 15)) - 4u * sum);
    x[i] = Cut16(MulDouble(t, hi[i], lo[i]));
  }
  for (int i = n - 1; i >= 0; --i) {
    uint32_t sum = 0;
    for (int k = i + 1; k < n; ++k)
      sum += static_cast<uint32_t>(a[k][i] * x[k]);
    const int32_t t = Wrap32(static_cast<uint32_t>(Shl32(x[i], 15)) - 4u * sum);
    x[i] = Cut16(MulDouble(t, hi[i], lo[i]));
  }
}

inline int16_t FitPlane(const int16_t s[][3], int16_t n, const int16_t m[3][3],
                        int16_t normal[3], int16_t* thickness) {
  // clang-format off
  const int32_t d[3] = {
      Wrap32(static_cast<uint32_t>(m[1][1] * m[2][2]) - static_cast<uint32_t>(m[1][2] * m[1][2])),
      Wrap32(static_cast<uint32_t>(m[2][2] * m[0][0]) - static_cast<uint32_t>(m[2][0] * m[2][0])),
      Wrap32(static_cast<uint32_t>(m[1][1] * m[0][0]) - static_cast<uint32_t>(m[0][1] * m[0][1]))};
  // clang-format on
  int k = 0;
  // Picks the axis whose two partner axes have the largest 2x2 determinant, the best conditioned
  // pair to solve for. A diagonal of 4000, 4000, 10 gives 40000, 40000 and 16000000, so z is
  // chosen. Ties keep the lower axis.
  for (int i = 1; i < 3; ++i)
    if (d[i] > d[k]) k = i;
  if (d[k] <= 0) return 0;
  int16_t w[3][3] = {};
  int16_t b[3] = {};
  int u0, u1;
  if (k == 0) {
    u0 = 1, u1 = 2;
    w[0][0] = m[1][1], w[0][1] = m[1][2], w[1][0] = m[1][2], w[1][1] = m[2][2];
    b[0] = Cut16(-m[0][1]), b[1] = Cut16(-m[0][2]);
  } else if (k == 1) {
    u0 = 2, u1 = 0;
    w[0][0] = m[2][2], w[0][1] = m[2][0], w[1][0] = m[2][0], w[1][1] = m[0][0];
    b[0] = Cut16(-m[2][1]), b[1] = Cut16(-m[0][1]);
  } else {
    u0 = 0, u1 = 1;
    w[0][0] = m[0][0], w[0][1] = m[0][1], w[1][0] = m[1][0], w[1][1] = m[1][1];
    b[0] = Cut16(-m[2][0]), b[1] = Cut16(-m[2][1]);
  }
  int16_t hi[3], lo[3], x[3];
  if (CholeskyDecompose(w, 2, hi, lo) == 0) return 0;
  CholeskySolve(w, 2, hi, lo, b, x);
  int16_t nv[3];
  // The chosen component is fixed at 1, written as 2048, and the other two are solved relative to
  // it; the shift by 2 brings them from 13 to 11 fractional bits.
  nv[k] = 2048;
  nv[u0] = Cut16(x[0] >> 2);
  nv[u1] = Cut16(x[1] >> 2);
  uint32_t len2 = 0;
  for (int a = 0; a < 3; ++a) len2 += static_cast<uint32_t>(nv[a] * nv[a]);
  int16_t e;
  const int16_t g = Cut16(QXSC_InvSqrt(Wrap32(len2), &e) >> 8);
  for (int a = 0; a < 3; ++a) nv[a] = Cut16((nv[a] * g) >> 11);
  // Thickness is the extent of the samples along the normal. For the normal (0, 0, 2048) and z
  // from -300 to 500 the projections span 1638400, and the shift by 11 gives 800.
  int32_t pmax = 0, pmin = 0;
  for (int j = 0; j < n; ++j) {
    uint32_t dot = 0;
    for (int a = 0; a < 3; ++a) dot += static_cast<uint32_t>(nv[a] * s[j][a]);
    const int32_t p = Wrap32(dot);
    if (j == 0 || p > pmax) pmax = p;
    if (j == 0 || p < pmin) pmin = p;
  }
  for (int a = 0; a < 3; ++a) normal[a] = nv[a];
  *thickness = Cut16(
      Wrap32(static_cast<uint32_t>(pmax) - static_cast<uint32_t>(pmin)) >> 11);
  return 1;
}

// One stage. Like the library, a record whose N or M lies outside the
// buffer capacities (1..32, 1..16) returns 0 with nothing written.
inline int16_t EstimateLevel(const int16_t vec[3], const QXSC_FitParams* p,
                             int16_t samples[][3], int16_t candidates[][3],
                             int16_t offset[3], int16_t* radius,
                             int16_t* pushed, int16_t stage) {
  const int16_t N = p->nSamples;
  const int16_t M = p->nCandidates;
  if (N <= 0 || N > 32 || M <= 0 || M > 16) return 0;
  *pushed = 0;
  if (stage == 0) {
    // All three axes must differ from the newest sample by at least minStep; one axis below it
    // rejects the vector before anything is stored.
    for (int a = 0; a < 3; ++a)
      if (QXSC_Abs16(Cut16(samples[0][a] - vec[a])) < p->minStep) return 0;
    const int16_t src[1][3] = {{vec[0], vec[1], vec[2]}};
    Push(src, N, 1, samples);
    *pushed = 1;
  }
  // New samples enter at the front, so an invalid last entry means the window is not full yet. The
  // push above stays in effect and *pushed remains 1.
  if (Invalid(samples[N - 1])) return 0;
  int16_t mx[3], mn[3], c[3], span[3];
  VectorBounds(samples, N, mx, mn, c, span);
  // Centring keeps the squares small. With the centre rounded as in VectorBounds this shift cannot
  // clip, so adding c back at the end restores the samples exactly; a return in between would
  // leave them shifted.
  AddScaled(samples, N, c, -1);
  int16_t(*s)[3] = samples;

  int16_t m[3][3], b[3], o[3] = {0, 0, 0};
  int32_t spread = 0;
  bool fitted = false;
  *radius = 0;
  if (BuildNormalEquations(s, N, m, b) == 4) {
    // The decomposition overwrites its input, while FitPlane later needs the untouched m.
    int16_t w[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) w[i][j] = m[i][j];
    int16_t hi[3], lo[3];
    if (CholeskyDecompose(w, 3, hi, lo) == 1) {
      int16_t x[3];
      CholeskySolve(w, 3, hi, lo, b, x);
      for (int a = 0; a < 3; ++a) o[a] = Cut16(x[a] >> 2);
      uint32_t total = 0;
      int16_t rmax = 0, rmin = 0;
      for (int j = 0; j < N; ++j) {
        uint32_t q = 0;
        for (int a = 0; a < 3; ++a) {
          const int32_t d = s[j][a] - o[a];
          q += static_cast<uint32_t>(d) * static_cast<uint32_t>(d);
        }
        const int16_t r = QXSC_Sqrt(Wrap32(q));
        if (j == 0 || r > rmax) rmax = r;
        if (j == 0 || r < rmin) rmin = r;
        total += q;
      }
      spread = rmax - rmin;
      // Root mean square distance, computed at four times its size and then rounded. With N = 16
      // and all distances 400, tot is 2560000, the factors are 20000 and 128, F is 1600 and the
      // radius 400.
      const int32_t tot = Wrap32(total);
      const int32_t e = QXSC_DivQ15(1, N);
      const int32_t F = QXSC_Sqrt(
          Wrap32(static_cast<uint32_t>((tot >> 7) + ((tot >> 6) & 1)) *
                 static_cast<uint32_t>((e >> 4) + ((e >> 3) & 1))));
      *radius = Cut16((F >> 2) + ((F >> 1) & 1));
      fitted = true;
    }
  }
  for (int a = 0; a < 3; ++a) offset[a] = o[a];
  AddScaled(reinterpret_cast<int16_t(*)[3]>(offset), 1, c, 1);
  // The candidate is stored whether or not it is accepted. Without a usable fit it is the centre
  // of the samples' bounding box, with radius 0 and result 0.
  const int16_t cand[1][3] = {{offset[0], offset[1], offset[2]}};
  Push(cand, M, 1, candidates);

  int16_t result = 0;
  if (fitted) {
    const int16_t rad = *radius;
    int16_t cmx[3], cmn[3], cc[3], cs[3], smx[3], smn[3], sc[3], ss[3],
        normal[3], thick;
    // spreadRatio is in units of 1/2048 of the radius: with ratio 204 and radius 400 a spread of
    // 39 passes and 40 fails.
    if (p->minRadius < rad && rad < p->maxRadius &&
        p->spreadRatio * rad > Wrap32(static_cast<uint32_t>(spread) * 2048u)) {
      VectorBounds(candidates, M, cmx, cmn, cc, cs);
      if (cs[0] < p->maxCandidateRange && cs[1] < p->maxCandidateRange &&
          cs[2] < p->maxCandidateRange) {
        VectorBounds(s, N, smx, smn, sc, ss);
        if (ss[0] > p->minRange && ss[1] > p->minRange && ss[2] > p->minRange &&
            ss[0] + ss[1] + ss[2] >= p->minRangeSum) {
          // Samples close to one plane leave the centre poorly determined along the normal, so a
          // minimum thickness is required.
          if (FitPlane(s, N, m, normal, &thick) == 1 && thick > p->minThickness)
            result = 1;
        }
      }
    }
  }
  AddScaled(samples, N, c, 1);
  return result;
}

// The driver. Like the library, followMode without supplied screening sets
// is refused (the built-in screening table has one record per level only).
inline int16_t EstimateOffset(QXSC_EstimatorState* est,
                              const int16_t hdata[][3], int16_t hn,
                              int16_t followMode, int16_t followLevel,
                              int16_t ho[3], int32_t* hdst) {
  if (hn < 1 || hn > 32) return 0;
  // The unsigned casts reject negative values too, before these fields index the tables and
  // buffers.
  if (static_cast<uint16_t>(est->mode) > 1 ||
      static_cast<uint16_t>(est->count) > 16 ||
      static_cast<uint16_t>(est->level) > 2)
    return 0;
  if (followMode != 0 && est->screenSets == nullptr) return 0;
  int16_t accepted = 0;
  // Index 0 is the newest vector, so going backwards feeds them in order of time.
  for (int k = hn - 1; k >= 0; --k) {
    const int16_t* v = hdata[k];
    const QXSC_FitParams* A =
        est->acceptSets != nullptr
            ? &est->acceptSets[est->mode][est->level]
            : &QXSC_AcceptTable[est->mode * 3 + est->level];
    const int im = followMode ? est->mode : 0;
    const int il = followLevel ? est->level : 0;
    QXSC_FitParams S = est->screenSets != nullptr
                           ? est->screenSets[im][il]
                           : QXSC_ScreenTable[im * 3 + il];
    // Both stages work on the same sample buffer, so the screening copy takes over the window
    // length and step gate of the acceptance record.
    S.nSamples = A->nSamples;
    S.minStep = A->minStep;
    int16_t candidate[3];
    int16_t pushed = 0;
    if (EstimateLevel(v, &S, est->samples, est->screenCandidates, candidate,
                      &est->screenRadius, &pushed, 0) == 1) {
      // A successful screening only steers the mode. Both tests use the record chosen before the
      // change, and a negative threshold switches its direction off.
      if (est->mode <= 0 && A->modeUpRadius >= 0 &&
          est->screenRadius >= A->modeUpRadius)
        est->mode = Cut16(est->mode + 1);
      if (est->mode > 0 && A->modeDownRadius >= 0 &&
          est->screenRadius <= A->modeDownRadius)
        est->mode = Cut16(est->mode - 1);
    }
    // Looked up again because the mode may just have changed.
    const QXSC_FitParams* L =
        est->acceptSets != nullptr
            ? &est->acceptSets[est->mode][est->level]
            : &QXSC_AcceptTable[est->mode * 3 + est->level];
    // Acceptance runs whenever the vector was stored, even if screening failed; stage 1 does not
    // store it a second time.
    if (pushed == 1) {
      int16_t pushed2 = 0;
      if (EstimateLevel(v, L, est->samples, est->acceptCandidates, candidate,
                        &est->acceptRadius, &pushed2, 1) == 1) {
        accepted = Cut16(accepted + 1);
        const bool full = est->count >= 16;
        est->count = Cut16(est->count + 1);
        if (full) est->count = 16;
        const int16_t src[1][3] = {{candidate[0], candidate[1], candidate[2]}};
        Push(src, 16, 1, est->offsets);
        if (est->count <= 1 || L->nAverage <= 1) {
          for (int a = 0; a < 3; ++a) ho[a] = candidate[a];
        } else {
          // Averages only offsets accepted since the last level change: count 3 with nAverage 8
          // uses three. Since q is about 32768 / n, sum * q stays near 2^30 at most and fits 32
          // bits.
          const int16_t n = est->count < L->nAverage ? est->count : L->nAverage;
          const int32_t q = QXSC_DivQ15(1, n);
          for (int a = 0; a < 3; ++a) {
            int32_t sum = 0;
            for (int j = 0; j < n; ++j) sum += est->offsets[j][a];
            ho[a] = Cut16((sum * q) >> 15);
          }
        }
        // Restarting the count does not lower the reported level: level 0 with a non-zero count
        // reports 1, and so does level 1 with count 0. The next acceptance there reports 2, and
        // level 2 with a non-zero count gives the maximum, 3.
        if (est->count >= L->nLevelUp && est->level <= 1) {
          est->count = 0;
          est->level = Cut16(est->level + 1);
        }
      }
    }
  }
  *hdst = est->level + (est->count != 0 ? 1 : 0);
  return accepted;
}

}  // namespace ref

#endif  // TESTS_COMPASS_FIT_REFERENCE_H
