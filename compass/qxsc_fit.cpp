/*
 * One stage of the offset estimator: admission, sphere fit, plane fit and
 * the plausibility tests. See qxsc_fit.h for formats and scaling.
 *
 * Conventions of this file: a value that may wrap is formed on uint32_t and
 * cast back to int32_t; "cut to 16 bits" is an explicit cast to int16_t of
 * the wider value; right shifts of signed values are arithmetic.
 */
#include "compass/qxsc_fit.h"

#include <string.h>

#include "compass/internal/qxsc_bounds.h"
#include "compass/internal/qxsc_fitcore.h"
#include "compass/internal/qxsc_prim.h"
#include "compass/qxsc_math.h"

namespace {

constexpr int kMaxSamples = QXSC_HISTORY_LEN;       // capacity of samples
constexpr int kMaxCandidates = QXSC_CANDIDATE_LEN;  // capacity of candidates

inline int16_t Cut16(int32_t v) { return static_cast<int16_t>(v); }
inline int32_t Wrap32(uint32_t v) { return static_cast<int32_t>(v); }

// (v << n) in 32-bit two's complement, done on the unsigned value.
inline int32_t Shl32(int32_t v, int n) {
  return Wrap32(static_cast<uint32_t>(v) << n);
}

// Product of two 16-bit values: exact in int32.
inline int32_t Mul16(int32_t a, int32_t b) { return a * b; }

inline bool IsInvalid(const int16_t v[3]) {
  return v[0] == QXSC_INVALID && v[1] == QXSC_INVALID && v[2] == QXSC_INVALID;
}

inline int16_t Clip16(int32_t v) {
  return Cut16(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}

// QXSC_DivQ15(1, n) for n = 0..32 (entry 0 unused): 32767 for n = 1,
// floor(32768 / n) otherwise, by the restoring division at compile time.
struct InvCountTable {
  int16_t q[kMaxSamples + 1];
  constexpr InvCountTable() : q() {
    q[0] = 0;
    q[1] = 32767;
    for (int n = 2; n <= kMaxSamples; ++n) {
      int32_t r = 32768, v = 0;
      for (int bit = 15; bit >= 0; --bit) {
        if (r >= (n << bit)) {
          r -= n << bit;
          v |= 1 << bit;
        }
      }
      q[n] = static_cast<int16_t>(v);
    }
  }
};
constexpr InvCountTable kInvCount;
static_assert(kInvCount.q[3] == 10922 && kInvCount.q[16] == 2048 &&
                  kInvCount.q[20] == 1638 && kInvCount.q[24] == 1365,
              "floor(32768 / n)");

inline int32_t MulDouble(int32_t t, int16_t hi, int16_t lo) {
  const int32_t th = t >> 16;            // -32768..32767
  const int32_t tl = (t >> 1) & 0x7FFF;  // 0..32767
  const int32_t p0 = Mul16(th, hi);      // |p0| <= 2^30
  const int32_t p1 = Mul16(th, lo) >> 15;
  const int32_t p2 = Mul16(hi, tl) >> 15;
  const uint32_t sum = static_cast<uint32_t>(p0) + static_cast<uint32_t>(p1) +
                       static_cast<uint32_t>(p2);
  return Wrap32(sum * 2u);
}

using qxsc_vecbuf::Bounds;

// The scaling of the normal equations from the wrapped sums P (00, 01, 02,
// 11, 12, 22) and R (before its halving). sigma, the smallest QXSC_Norm32
// of the entries, is the count of leading zeros of the OR of their
// magnitudes (x XOR x >> 31), doubled plus one as in QXSC_Norm32: the
// smallest count of a set is the count of its OR.
inline int16_t ScaleEquations(const uint32_t p[6], const uint32_t r[3],
                              int16_t m[3][3], int16_t rhs[3]) {
  const int32_t pv[6] = {Wrap32(p[0]), Wrap32(p[1]), Wrap32(p[2]),
                         Wrap32(p[3]), Wrap32(p[4]), Wrap32(p[5])};
  const int32_t rv[3] = {Wrap32(r[0]) >> 1, Wrap32(r[1]) >> 1,
                         Wrap32(r[2]) >> 1};
  uint32_t mag = 0;
  for (int k = 0; k < 6; ++k)
    mag |= static_cast<uint32_t>(pv[k]) ^ static_cast<uint32_t>(pv[k] >> 31);
  for (int k = 0; k < 3; ++k)
    mag |= static_cast<uint32_t>(rv[k]) ^ static_cast<uint32_t>(rv[k] >> 31);
  const int sigma = qxsc_prim::LeadingZeros((mag << 1) | 1u);

  m[0][0] = Cut16(Shl32(pv[0], sigma) >> 18);
  m[0][1] = m[1][0] = Cut16(Shl32(pv[1], sigma) >> 18);
  m[0][2] = m[2][0] = Cut16(Shl32(pv[2], sigma) >> 18);
  m[1][1] = Cut16(Shl32(pv[3], sigma) >> 18);
  m[1][2] = m[2][1] = Cut16(Shl32(pv[4], sigma) >> 18);
  m[2][2] = Cut16(Shl32(pv[5], sigma) >> 18);
  for (int a = 0; a < 3; ++a) rhs[a] = Cut16(Shl32(rv[a], sigma) >> 18);
  return (m[0][0] > 5 && m[1][1] > 5 && m[2][2] > 5) ? 4 : 0;
}

// The mean of n samples whose component sum is sum, as the normal
// equations take it: (q x sum) >> 15 cut to 16 bits. The sum of q x s_j,a
// wraps in 32 bits as q x (sum of s_j,a) does (products distribute modulo
// 2^32), and the sum of n int16 is exact.
inline int32_t Mean(int n, int32_t sum) {
  const uint32_t q = static_cast<uint32_t>(kInvCount.q[n]);
  return Cut16(Wrap32(q * static_cast<uint32_t>(sum)) >> 15);
}

// Normal equations over n samples (1..32) whose component sums are sum.
inline int16_t NormalEquations(const int16_t s[][3], int n,
                               const int32_t sum[3], int16_t m[3][3],
                               int16_t rhs[3]) {
  const int32_t mx = Mean(n, sum[0]), my = Mean(n, sum[1]),
                mz = Mean(n, sum[2]);
  uint32_t p00 = 0, p01 = 0, p02 = 0, p11 = 0, p12 = 0, p22 = 0;
  uint32_t r0 = 0, r1 = 0, r2 = 0;
  for (int j = 0; j < n; ++j) {
    const int32_t x = s[j][0], y = s[j][1], z = s[j][2];
    const uint32_t sq = static_cast<uint32_t>(x * x) +
                        static_cast<uint32_t>(y * y) +
                        static_cast<uint32_t>(z * z);
    const int32_t w = Cut16(Wrap32(sq) >> 11);
    const int32_t dx = Cut16(x - mx), dy = Cut16(y - my), dz = Cut16(z - mz);
    p00 += static_cast<uint32_t>(dx * x);
    p01 += static_cast<uint32_t>(dx * y);
    p02 += static_cast<uint32_t>(dx * z);
    p11 += static_cast<uint32_t>(dy * y);
    p12 += static_cast<uint32_t>(dy * z);
    p22 += static_cast<uint32_t>(dz * z);
    r0 += static_cast<uint32_t>(dx * w);
    r1 += static_cast<uint32_t>(dy * w);
    r2 += static_cast<uint32_t>(dz * w);
  }
  const uint32_t p[6] = {p00, p01, p02, p11, p12, p22};
  const uint32_t r[3] = {r0, r1, r2};
  return ScaleEquations(p, r, m, rhs);
}

// The factorisation and the solution for n = 2 or 3 as a template, so that
// their loops unroll into straight-line code.
template <int n>
inline int16_t Decompose(int16_t a[3][3], int16_t hi[3], int16_t lo[3]) {
#pragma GCC unroll 3
  for (int i = 0; i < n; ++i) {
#pragma GCC unroll 3
    for (int j = i; j < n; ++j) {
      uint32_t sum = 0;
#pragma GCC unroll 3
      for (int k = 0; k < i; ++k)
        sum += static_cast<uint32_t>(Mul16(a[j][k], a[i][k]));
      const int32_t t =
          Wrap32(static_cast<uint32_t>(Shl32(a[i][j], 15)) - sum * 4u);
      if (j == i) {
        if (t <= 0) return 0;
        int32_t exponent;
        const int32_t u = qxsc_prim::InvSqrt(t, &exponent);
        hi[i] = Cut16(u >> 16);
        lo[i] = Cut16((u >> 1) & 0x7FFF);
      } else {
        a[j][i] = Cut16(MulDouble(t, hi[i], lo[i]));
      }
    }
  }
  return 1;
}

template <int n>
inline void Solve(const int16_t a[3][3], const int16_t hi[3],
                  const int16_t lo[3], const int16_t rhs[3], int16_t x[3]) {
#pragma GCC unroll 3
  for (int i = 0; i < n; ++i) {
    uint32_t sum = 0;
#pragma GCC unroll 3
    for (int k = 0; k < i; ++k)
      sum += static_cast<uint32_t>(Mul16(x[k], a[i][k]));
    const int32_t t =
        Wrap32(static_cast<uint32_t>(Shl32(rhs[i], 15)) - sum * 4u);
    x[i] = Cut16(MulDouble(t, hi[i], lo[i]));
  }
#pragma GCC unroll 3
  for (int i = n - 1; i >= 0; --i) {
    uint32_t sum = 0;
#pragma GCC unroll 3
    for (int k = i + 1; k < n; ++k)
      sum += static_cast<uint32_t>(Mul16(a[k][i], x[k]));
    const int32_t t = Wrap32(static_cast<uint32_t>(Shl32(x[i], 15)) - sum * 4u);
    x[i] = Cut16(MulDouble(t, hi[i], lo[i]));
  }
}

// a x b - c x d in wrapping 32-bit arithmetic.
inline int32_t Minor(int16_t a, int16_t b, int16_t c, int16_t d) {
  return Wrap32(static_cast<uint32_t>(Mul16(a, b)) -
                static_cast<uint32_t>(Mul16(c, d)));
}

inline int16_t Neg16(int16_t v) { return Cut16(-static_cast<int32_t>(v)); }

// The unit normal x 2048 of the best-fit plane from the matrix m, as
// QXSC_FitPlane forms it; false when there is none (nothing written).
inline bool PlaneNormal(const int16_t m[3][3], int32_t normal[3]) {
  const int32_t dx = Minor(m[1][1], m[2][2], m[1][2], m[1][2]);
  const int32_t dy = Minor(m[2][2], m[0][0], m[2][0], m[2][0]);
  const int32_t dz = Minor(m[1][1], m[0][0], m[0][1], m[0][1]);

  // Axis whose normal component is fixed; the other two are the unknowns
  // (u0, u1) with the matrix rows and right-hand side below.
  int fixed = 0;
  int32_t best = dx;
  if (dy > best) {
    fixed = 1;
    best = dy;
  }
  if (dz > best) {
    fixed = 2;
    best = dz;
  }
  if (best <= 0) return false;

  int16_t w[3][3] = {};
  int16_t b[3] = {};
  int u0, u1;  // axes of the two unknowns
  switch (fixed) {
    case 0:  // unknowns (ny, nz)
      u0 = 1;
      u1 = 2;
      w[0][0] = m[1][1];
      w[0][1] = m[1][2];
      w[1][0] = m[1][2];
      w[1][1] = m[2][2];
      b[0] = Neg16(m[0][1]);
      b[1] = Neg16(m[0][2]);
      break;
    case 1:  // unknowns (nz, nx)
      u0 = 2;
      u1 = 0;
      w[0][0] = m[2][2];
      w[0][1] = m[2][0];
      w[1][0] = m[2][0];
      w[1][1] = m[0][0];
      b[0] = Neg16(m[2][1]);
      b[1] = Neg16(m[0][1]);
      break;
    default:  // unknowns (nx, ny)
      u0 = 0;
      u1 = 1;
      w[0][0] = m[0][0];
      w[0][1] = m[0][1];
      w[1][0] = m[1][0];
      w[1][1] = m[1][1];
      b[0] = Neg16(m[2][0]);
      b[1] = Neg16(m[2][1]);
      break;
  }
  int16_t hi[3] = {};
  int16_t lo[3] = {};
  if (Decompose<2>(w, hi, lo) == 0) return false;
  int16_t x[3] = {};
  Solve<2>(w, hi, lo, b, x);

  int16_t nv[3];
  nv[fixed] = 2048;
  nv[u0] = Cut16(x[0] >> 2);
  nv[u1] = Cut16(x[1] >> 2);

  const uint32_t len2 = static_cast<uint32_t>(Mul16(nv[0], nv[0])) +
                        static_cast<uint32_t>(Mul16(nv[1], nv[1])) +
                        static_cast<uint32_t>(Mul16(nv[2], nv[2]));
  int32_t exponent;
  const int32_t g = Cut16(qxsc_prim::InvSqrt(Wrap32(len2), &exponent) >> 8);
  normal[0] = Cut16(Mul16(nv[0], g) >> 11);
  normal[1] = Cut16(Mul16(nv[1], g) >> 11);
  normal[2] = Cut16(Mul16(nv[2], g) >> 11);
  return true;
}

// The projection of a centred sample on a plane normal, wrapping.
inline int32_t Project(const int16_t v[3], const int32_t normal[3]) {
  return Wrap32(static_cast<uint32_t>(normal[0] * v[0]) +
                static_cast<uint32_t>(normal[1] * v[1]) +
                static_cast<uint32_t>(normal[2] * v[2]));
}

// Thickness from the largest and smallest projection.
inline int16_t Thickness(int32_t pmax, int32_t pmin) {
  return Cut16(
      Wrap32(static_cast<uint32_t>(pmax) - static_cast<uint32_t>(pmin)) >> 11);
}

inline int16_t Plane(const int16_t s[][3], int n, const int16_t m[3][3],
                     int16_t normal[3], int16_t* thickness) {
  int32_t nv[3];
  if (!PlaneNormal(m, nv)) return 0;
  int32_t pmax = 0;
  int32_t pmin = 0;
  for (int j = 0; j < n; ++j) {
    const int32_t p = Project(s[j], nv);
    if (j == 0 || p > pmax) pmax = p;
    if (j == 0 || p < pmin) pmin = p;
  }
  normal[0] = Cut16(nv[0]);
  normal[1] = Cut16(nv[1]);
  normal[2] = Cut16(nv[2]);
  *thickness = Thickness(pmax, pmin);
  return 1;
}

}  // namespace

int32_t QXSC_MulDouble(int32_t t, int16_t hi, int16_t lo) {
  return MulDouble(t, hi, lo);
}

int16_t QXSC_BuildNormalEquations(const int16_t s[][3], int16_t n,
                                  int16_t m[3][3], int16_t rhs[3]) {
  if (n > kMaxSamples || n <= 0) return 0;
  int32_t sum[3] = {0, 0, 0};
  for (int j = 0; j < n; ++j)
    for (int a = 0; a < 3; ++a) sum[a] += s[j][a];
  return NormalEquations(s, n, sum, m, rhs);
}

int16_t QXSC_CholeskyDecompose(int16_t a[3][3], int16_t n, int16_t hi[3],
                               int16_t lo[3]) {
  if (n < 2 || n > 3) return 0;
  return n == 2 ? Decompose<2>(a, hi, lo) : Decompose<3>(a, hi, lo);
}

void QXSC_CholeskySolve(const int16_t a[3][3], int16_t n, const int16_t hi[3],
                        const int16_t lo[3], const int16_t rhs[3],
                        int16_t x[3]) {
  if (n < 2 || n > 3) return;
  if (n == 2) {
    Solve<2>(a, hi, lo, rhs, x);
  } else {
    Solve<3>(a, hi, lo, rhs, x);
  }
}

int16_t QXSC_FitPlane(const int16_t s[][3], int16_t n, const int16_t m[3][3],
                      int16_t normal[3], int16_t* thickness) {
  return Plane(s, n, m, normal, thickness);
}

namespace qxsc_fit {

namespace {

/* The passes of the fit run over the samples by axis (FitCore::s) in loops
   of a fixed length N, the working length n rounded up to a multiple of 8,
   which the compiler turns into vector code where the target has it. The
   entries n..N-1 repeat entry 0, so bounds, largest and smallest values
   over N are those over n, and a sum over N counts entry 0's term N - n
   times too often, which Unpad takes back. */
constexpr int kLane = 8;

/* Entries 0..N-1 of samples by axis into col (samples holds
   QXSC_HISTORY_LEN entries); entries n..N-1 then repeat entry 0. */
template <int N>
inline void ByAxis(const int16_t samples[][3], int n,
                   int16_t (*__restrict col)[kMaxSamples]) {
  for (int j = 0; j < N; ++j) {
    col[0][j] = samples[j][0];
    col[1][j] = samples[j][1];
    col[2][j] = samples[j][2];
  }
  for (int j = n; j < N; ++j) {
    col[0][j] = samples[0][0];
    col[1][j] = samples[0][1];
    col[2][j] = samples[0][2];
  }
}

/* The bounds of each axis (centre and span as Bounds gives them), then the
   axis moved by -c, cut to 16 bits. Returns true when every axis spans at
   most 32767. */
template <int N>
inline bool CentreByAxis(int16_t (*col)[kMaxSamples], int16_t c[3],
                         int16_t span[3]) {
  bool narrow = true;
  for (int a = 0; a < 3; ++a) {
    int16_t* const v = col[a];
    int16_t hi = v[0], lo = v[0];
    for (int j = 0; j < N; ++j) {
      hi = v[j] > hi ? v[j] : hi;
      lo = v[j] < lo ? v[j] : lo;
    }
    const int32_t odd = ((hi | lo) & 1) != 0 ? 1 : 0;
    c[a] = Cut16((hi >> 1) + (lo >> 1) + odd);
    const int16_t d = Cut16(static_cast<int32_t>(hi) - lo);
    span[a] = d < 0 ? 32767 : d;
    narrow = narrow && static_cast<int32_t>(hi) - lo <= 32767;
    const int32_t ca = c[a];
    for (int j = 0; j < N; ++j) v[j] = Cut16(v[j] - ca);
  }
  return narrow;
}

/* |s|^2 of a centred sample, wrapping, and its w = |s|^2 >> 11 cut to 16
   bits. */
inline uint32_t SquaredLength(int32_t x, int32_t y, int32_t z) {
  return static_cast<uint32_t>(x * x) + static_cast<uint32_t>(y * y) +
         static_cast<uint32_t>(z * z);
}
inline int16_t Weight(uint32_t sq) { return Cut16(Wrap32(sq) >> 11); }

/* Sums over the centred samples, wrapping: the components, their products
   and their products with w. */
struct Sums {
  uint32_t x, y, z;
  uint32_t xx, yy, zz, xy, xz, yz;
  uint32_t xw, yw, zw, w;
};

/* |s_j|^2 into sq and w_j into w for j < N, and the sums of the
   components, their squares and w. */
template <int N>
inline void Squares(const int16_t (*__restrict col)[kMaxSamples],
                    uint32_t* __restrict sq, int16_t* __restrict w,
                    Sums* sums) {
  uint32_t sx = 0, sy = 0, sz = 0, sxx = 0, syy = 0, szz = 0, sw = 0;
  for (int j = 0; j < N; ++j) {
    const int32_t x = col[0][j], y = col[1][j], z = col[2][j];
    const uint32_t xx = static_cast<uint32_t>(x * x);
    const uint32_t yy = static_cast<uint32_t>(y * y);
    const uint32_t zz = static_cast<uint32_t>(z * z);
    const uint32_t q = xx + yy + zz;
    const int16_t wj = Weight(q);
    sq[j] = q;
    w[j] = wj;
    sx += static_cast<uint32_t>(x);
    sy += static_cast<uint32_t>(y);
    sz += static_cast<uint32_t>(z);
    sxx += xx;
    syy += yy;
    szz += zz;
    sw += static_cast<uint32_t>(static_cast<int32_t>(wj));
  }
  sums->x = sx;
  sums->y = sy;
  sums->z = sz;
  sums->xx = sxx;
  sums->yy = syy;
  sums->zz = szz;
  sums->w = sw;
}

/* The sums of the mixed products and of the products with w, j < N. */
template <int N>
inline void Products(const int16_t (*__restrict col)[kMaxSamples],
                     const int16_t* __restrict w, Sums* sums) {
  uint32_t sxy = 0, sxz = 0, syz = 0, sxw = 0, syw = 0, szw = 0;
  for (int j = 0; j < N; ++j) {
    const int32_t x = col[0][j], y = col[1][j], z = col[2][j], wj = w[j];
    sxy += static_cast<uint32_t>(x * y);
    sxz += static_cast<uint32_t>(x * z);
    syz += static_cast<uint32_t>(y * z);
    sxw += static_cast<uint32_t>(x * wj);
    syw += static_cast<uint32_t>(y * wj);
    szw += static_cast<uint32_t>(z * wj);
  }
  sums->xy = sxy;
  sums->xz = sxz;
  sums->yz = syz;
  sums->xw = sxw;
  sums->yw = syw;
  sums->zw = szw;
}

/* Takes back k further copies of entry 0 from the sums. */
inline void Unpad(const int16_t (*col)[kMaxSamples], int k, Sums* s) {
  const int32_t x = col[0][0], y = col[1][0], z = col[2][0];
  const int32_t w = Weight(SquaredLength(x, y, z));
  const uint32_t u = static_cast<uint32_t>(k);
  s->x -= u * static_cast<uint32_t>(x);
  s->y -= u * static_cast<uint32_t>(y);
  s->z -= u * static_cast<uint32_t>(z);
  s->xx -= u * static_cast<uint32_t>(x * x);
  s->yy -= u * static_cast<uint32_t>(y * y);
  s->zz -= u * static_cast<uint32_t>(z * z);
  s->xy -= u * static_cast<uint32_t>(x * y);
  s->xz -= u * static_cast<uint32_t>(x * z);
  s->yz -= u * static_cast<uint32_t>(y * z);
  s->xw -= u * static_cast<uint32_t>(x * w);
  s->yw -= u * static_cast<uint32_t>(y * w);
  s->zw -= u * static_cast<uint32_t>(z * w);
  s->w -= u * static_cast<uint32_t>(w);
}

/* NormalEquations over n samples centred on their bounds centre, for
   samples that span at most 32767 on every axis, from the sums of the
   centred samples. Then every centred sample and the mean lie within the
   bounds moved by -c (the mean is between 0 and the true mean, and
   min - c <= 0 <= max - c), so each d_j,a = s_j,a - mean_a is exact
   without the cut to 16 bits, the component sums are exact, and modulo
   2^32 the sums of products split:
     P_ab = sum s_a s_b - mean_a x sum s_b,  R_a = sum s_a w - mean_a x sum w,
   which needs no mean inside the passes. */
inline int16_t CentredEquations(int n, const Sums& s, int16_t m[3][3],
                                int16_t rhs[3]) {
  const uint32_t mx = static_cast<uint32_t>(Mean(n, Wrap32(s.x)));
  const uint32_t my = static_cast<uint32_t>(Mean(n, Wrap32(s.y)));
  const uint32_t mz = static_cast<uint32_t>(Mean(n, Wrap32(s.z)));
  const uint32_t p[6] = {s.xx - mx * s.x, s.xy - mx * s.y, s.xz - mx * s.z,
                         s.yy - my * s.y, s.yz - my * s.z, s.zz - mz * s.z};
  const uint32_t r[3] = {s.xw - mx * s.w, s.yw - my * s.w, s.zw - mz * s.w};
  return ScaleEquations(p, r, m, rhs);
}

/* NormalEquations on the centred samples as they are cut to 16 bits, for
   samples spanning more than 32767 on an axis, with the means taken from
   the exact sums of the samples less n x c (not from the cut samples). */
int16_t WideEquations(const int16_t samples[][3], int n, const FitCore& core,
                      int16_t m[3][3], int16_t rhs[3]) {
  int16_t s[kMaxSamples][3];
  int32_t sum[3] = {0, 0, 0};
  for (int j = 0; j < n; ++j) {
    for (int a = 0; a < 3; ++a) {
      s[j][a] = core.s[a][j];
      sum[a] += samples[j][a];
    }
  }
  for (int a = 0; a < 3; ++a) sum[a] -= n * core.c[a];
  return NormalEquations(s, n, sum, m, rhs);
}

/* What the radii pass gathers: the sum, largest and smallest of the
   squared distances from the centre, wrapping, and the largest and
   smallest projection on the plane normal. */
struct Radii {
  uint32_t total;
  int32_t qmax, qmin, pmax, pmin;
};

/* The squared distances of the centred samples from o, j < N, as
   |s_j|^2 - 2 s_j.o + |o|^2 modulo 2^32 (the same bits as the squares of
   the differences: o lies within -8192..8191, so s_j.o is exact in 32 bits),
   and the projections on nv (int16 components; products and sums wrap). */
template <int N>
inline void RadiiPass(const int16_t (*__restrict col)[kMaxSamples],
                      const uint32_t* __restrict sq, const int16_t o[3],
                      const int16_t nv[3], Radii* r) {
  const int16_t ox = o[0], oy = o[1], oz = o[2];
  const int16_t nx = nv[0], ny = nv[1], nz = nv[2];
  const uint32_t oo = SquaredLength(ox, oy, oz);
  uint32_t total = 0;
  int32_t qmax = INT32_MIN, qmin = INT32_MAX;
  int32_t pmax = INT32_MIN, pmin = INT32_MAX;
  for (int j = 0; j < N; ++j) {
    const int32_t x = col[0][j], y = col[1][j], z = col[2][j];
    const uint32_t q =
        sq[j] - 2u * static_cast<uint32_t>(x * ox + y * oy + z * oz) + oo;
    const int32_t qs = Wrap32(q);
    total += q;
    qmax = qs > qmax ? qs : qmax;
    qmin = qs < qmin ? qs : qmin;
  }
  /* The projections in a loop of their own: together the two need more
     vector registers than x86-64 has. */
  for (int j = 0; j < N; ++j) {
    const int32_t x = col[0][j], y = col[1][j], z = col[2][j];
    const int32_t p =
        Wrap32(static_cast<uint32_t>(x * nx) + static_cast<uint32_t>(y * ny) +
               static_cast<uint32_t>(z * nz));
    pmax = p > pmax ? p : pmax;
    pmin = p < pmin ? p : pmin;
  }
  r->total = total;
  r->qmax = qmax;
  r->qmin = qmin;
  r->pmax = pmax;
  r->pmin = pmin;
}

/* |s_j - o|^2 of entry j, the differences exact in 32 bits, wrapping. */
inline uint32_t SquaredDistance(const FitCore& core, int j,
                                const int16_t o[3]) {
  const int32_t dx = core.s[0][j] - o[0];
  const int32_t dy = core.s[1][j] - o[1];
  const int32_t dz = core.s[2][j] - o[2];
  return static_cast<uint32_t>(dx) * static_cast<uint32_t>(dx) +
         static_cast<uint32_t>(dy) * static_cast<uint32_t>(dy) +
         static_cast<uint32_t>(dz) * static_cast<uint32_t>(dz);
}

/* Spread and rms radius of the sphere fitted with centre o from the radii
   pass (total already without the padding). r_j = QXSC_Sqrt(q_j) read as a
   signed value is 0 for q_j <= 0 and floor(sqrt(q_j)) up to 2^30,
   non-decreasing there, so below 2^30 the extreme radii are the roots of
   the extreme squares. Above, the int16 root wraps: every root is taken. */
void Spread(const Radii& r, const int16_t o[3], FitCore* core) {
  const int n = core->n;
  int32_t rmax, rmin;
  if (r.qmax < (int32_t)1 << 30) {
    rmax = qxsc_prim::Sqrt(r.qmax);
    rmin = qxsc_prim::Sqrt(r.qmin);
  } else {
    rmax = rmin = 0;
    for (int j = 0; j < n; ++j) {
      const int32_t rj =
          Cut16(qxsc_prim::Sqrt(Wrap32(SquaredDistance(*core, j, o))));
      if (j == 0 || rj > rmax) rmax = rj;
      if (j == 0 || rj < rmin) rmin = rj;
    }
  }
  core->spread = rmax - rmin;

  const int32_t tot = Wrap32(r.total);
  const int32_t e = kInvCount.q[n];
  const uint32_t prod = static_cast<uint32_t>((tot >> 7) + ((tot >> 6) & 1)) *
                        static_cast<uint32_t>((e >> 4) + ((e >> 3) & 1));
  const int32_t f = Cut16(qxsc_prim::Sqrt(Wrap32(prod)));
  core->radius = Cut16((f >> 2) + ((f >> 1) & 1));
}

/* The plane's normal as int16 components (0, 0, 0 when there is none). */
inline bool FitNormal(const FitCore& core, int16_t nv[3]) {
  int32_t normal[3] = {0, 0, 0};
  const bool plane = PlaneNormal(core.m, normal);
  for (int a = 0; a < 3; ++a) nv[a] = Cut16(normal[a]);
  return plane;
}

/* The centre of the sphere through the centred samples from the matrix
   and right-hand side, or false when the system is not usable or its
   factorisation fails. */
inline bool SolveCentre(const FitCore& core, int16_t usable, const int16_t b[3],
                        int16_t o[3]) {
  if (usable != 4) return false;
  int16_t w[3][3];
  memcpy(w, core.m, sizeof(w));
  int16_t hi[3], lo[3];
  if (Decompose<3>(w, hi, lo) == 0) return false;
  int16_t x[3];
  Solve<3>(w, hi, lo, b, x);
  o[0] = Cut16(x[0] >> 2);
  o[1] = Cut16(x[1] >> 2);
  o[2] = Cut16(x[2] >> 2);
  return true;
}

/* SphereFit with the passes of length N (n <= N < n + 8). */
template <int N>
void SphereFitBy(const int16_t samples[][3], int n, FitCore* core) {
  core->n = static_cast<int16_t>(n);
  core->plane = -1;
  ByAxis<N>(samples, n, core->s);
  const bool narrow = CentreByAxis<N>(core->s, core->c, core->span);

  uint32_t sq[N];
  int16_t w[N];
  Sums sums;
  Squares<N>(core->s, sq, w, &sums);
  int16_t b[3];
  int16_t usable;
  if (narrow) {
    Products<N>(core->s, w, &sums);
    if (N != n) Unpad(core->s, N - n, &sums);
    usable = CentredEquations(n, sums, core->m, b);
  } else {
    usable = WideEquations(samples, n, *core, core->m, b);
  }

  int16_t o[3] = {0, 0, 0};
  core->radius = 0;
  core->spread = 0;
  core->fitted = SolveCentre(*core, usable, b, o);
  if (core->fitted) {
    int16_t nv[3];
    const bool plane = FitNormal(*core, nv);
    Radii r;
    RadiiPass<N>(core->s, sq, o, nv, &r);
    if (N != n)
      r.total -= static_cast<uint32_t>(N - n) * SquaredDistance(*core, 0, o);
    core->plane = plane ? 1 : 0;
    if (plane) core->thickness = Thickness(r.pmax, r.pmin);
    Spread(r, o, core);
  }
  /* Candidate o + c, saturated. */
  const int16_t* const c = core->c;
  core->offset[0] = Clip16(o[0] + c[0]);
  core->offset[1] = Clip16(o[1] + c[1]);
  core->offset[2] = Clip16(o[2] + c[2]);
}

/* The plane fit of a held fit's centred samples, for a stage or a report
   that reaches the plane test without the fit having run it. */
inline int8_t FitPlaneOf(FitCore* core) {
  int16_t nv[3];
  if (!FitNormal(*core, nv)) return 0;
  int32_t pmax = 0, pmin = 0;
  for (int j = 0; j < core->n; ++j) {
    const int32_t p = Wrap32(static_cast<uint32_t>(nv[0] * core->s[0][j]) +
                             static_cast<uint32_t>(nv[1] * core->s[1][j]) +
                             static_cast<uint32_t>(nv[2] * core->s[2][j]));
    if (j == 0 || p > pmax) pmax = p;
    if (j == 0 || p < pmin) pmin = p;
  }
  core->thickness = Thickness(pmax, pmin);
  return 1;
}

/* Pushes the candidate v into the first nC (1..16) entries of candidates
   and gives the spans of those entries after the push, as Bounds gives
   them, taken while the entries move. */
inline void PushCandidate(const int16_t v[3], int nC, int16_t candidates[][3],
                          int16_t span[3]) {
  int32_t hx = v[0], hy = v[1], hz = v[2];
  int32_t lx = hx, ly = hy, lz = hz;
  for (int i = nC - 1; i >= 1; --i) {
    const int16_t x = candidates[i - 1][0];
    const int16_t y = candidates[i - 1][1];
    const int16_t z = candidates[i - 1][2];
    candidates[i][0] = x;
    candidates[i][1] = y;
    candidates[i][2] = z;
    hx = x > hx ? x : hx;
    lx = x < lx ? x : lx;
    hy = y > hy ? y : hy;
    ly = y < ly ? y : ly;
    hz = z > hz ? z : hz;
    lz = z < lz ? z : lz;
  }
  candidates[0][0] = v[0];
  candidates[0][1] = v[1];
  candidates[0][2] = v[2];
  const int16_t d[3] = {Cut16(hx - lx), Cut16(hy - ly), Cut16(hz - lz)};
  for (int a = 0; a < 3; ++a) span[a] = d[a] < 0 ? 32767 : d[a];
}

}  // namespace

/* The samples are centred on the centre c of their own bounds, and that
   shift never saturates: every sample lies in min..max, and with c the
   rounded-up mean of max and min, max - c <= 32767 and min - c >= -32768
   for all int16 max >= min (checked over every pair). So the shifted
   samples are exactly samples - c, the shift back restores them bit for
   bit (the buffer is left alone here instead), the bounds and spans of
   the shifted samples are those of the samples moved by -c, and their sums
   are the sums of the samples less n x c. When the fit succeeds the plane
   is fitted with it (the stages' tests almost always reach the plane). */
void SphereFit(const int16_t samples[][3], int16_t n, FitCore* core) {
  switch ((n + kLane - 1) / kLane) {
    case 1:
      SphereFitBy<8>(samples, n, core);
      break;
    case 2:
      SphereFitBy<16>(samples, n, core);
      break;
    case 3:
      SphereFitBy<24>(samples, n, core);
      break;
    default:
      SphereFitBy<32>(samples, n, core);
      break;
  }
}

int16_t FinishStage(FitCore* core, const QXSC_FitParams* params,
                    int16_t candidates[][3], int16_t offset[3],
                    int16_t* radius) {
  const int nC = params->nCandidates;
  *radius = core->radius;
  offset[0] = core->offset[0];
  offset[1] = core->offset[1];
  offset[2] = core->offset[2];
  int16_t cspan[3];
  PushCandidate(core->offset, nC, candidates, cspan);

  /* Tests in order; each reads only, so the first failing one decides. */
  if (!core->fitted) return 0;
  const QXSC_FitParams& p = *params;
  const int32_t rad = core->radius;
  if (!(p.minRadius < rad && rad < p.maxRadius)) return 0;
  if (!(Mul16(p.spreadRatio, rad) >
        Wrap32(static_cast<uint32_t>(core->spread) * 2048u)))
    return 0;
  for (int a = 0; a < 3; ++a)
    if (!(cspan[a] < p.maxCandidateRange)) return 0;
  int32_t sum = 0;
  for (int a = 0; a < 3; ++a) {
    if (!(core->span[a] > p.minRange)) return 0;
    sum += core->span[a];
  }
  if (!(sum >= p.minRangeSum)) return 0;
  if (core->plane < 0) {
    core->plane = FitPlaneOf(core);
  }
  if (core->plane == 0 || !(core->thickness > p.minThickness)) return 0;
  return 1;
}

int16_t Stage(const int16_t vec[3], const QXSC_FitParams* params,
              int16_t samples[][3], int16_t candidates[][3], int16_t offset[3],
              int16_t* radius, int16_t* pushed, int16_t stage, FitCore* core) {
  const int16_t nS = params->nSamples;
  const int16_t nC = params->nCandidates;
  // Working lengths must fit the buffers.
  if (nS <= 0 || nS > kMaxSamples || nC <= 0 || nC > kMaxCandidates) return 0;

  // Step test and admission (screening only).
  *pushed = 0;
  if (stage == 0) {
    const int16_t v0 = vec[0], v1 = vec[1], v2 = vec[2];
    if (!StepAdmits(vec, samples[0], params->minStep)) return 0;
    memmove(samples[1], samples[0],
            static_cast<size_t>(nS - 1) * sizeof(samples[0]));
    samples[0][0] = v0;
    samples[0][1] = v1;
    samples[0][2] = v2;
    *pushed = 1;
    core->n = 0; /* the samples have changed */
  }

  // No fit until the working length is filled.
  if (IsInvalid(samples[nS - 1])) return 0;

  // Sphere fit, unless the fit over these samples is held already.
  if (core->n != nS) SphereFit(samples, nS, core);

  // Candidate and tests.
  return FinishStage(core, params, candidates, offset, radius);
}

void Explain(const int16_t samples[][3], const int16_t candidates[][3],
             const QXSC_FitParams* params, FitCore* core,
             QXSC_FitReport* report) {
  QXSC_FitReport& r = *report;
  const QXSC_FitParams& p = *params;
  r.nValid = 0;
  r.fitted = 0;
  r.radius = 0;
  r.spread = 0;
  r.plane = 0;
  r.thickness = 0;
  for (int a = 0; a < 3; ++a) {
    r.centre[a] = 0;
    r.span[a] = 0;
    r.candidateSpan[a] = 0;
  }
  r.refusedBy = QXSC_CHECK_SAMPLES;
  const int nS = p.nSamples;
  const int nC = p.nCandidates;
  if (nS <= 0 || nS > kMaxSamples || nC <= 0 || nC > kMaxCandidates) return;
  while (r.nValid < nS && !IsInvalid(samples[r.nValid])) ++r.nValid;
  if (r.nValid < nS || core->n != nS) return;

  r.fitted = core->fitted ? 1 : 0;
  r.radius = core->radius;
  r.spread = core->spread;
  int32_t spanSum = 0;
  for (int a = 0; a < 3; ++a) {
    r.centre[a] = core->offset[a];
    r.span[a] = core->span[a];
    spanSum += core->span[a];
  }
  int16_t cmax[3], cmin[3], cc[3];
  Bounds(candidates, nC, cmax, cmin, cc, r.candidateSpan);
  if (core->plane < 0) {
    core->plane = FitPlaneOf(core);
  }
  r.plane = core->plane;
  r.thickness = core->plane == 1 ? core->thickness : 0;

  /* The checks of FinishStage, in its order. */
  const int32_t rad = core->radius;
  bool candidatesAgree = true, spansWide = true;
  for (int a = 0; a < 3; ++a) {
    if (!(r.candidateSpan[a] < p.maxCandidateRange)) candidatesAgree = false;
    if (!(r.span[a] > p.minRange)) spansWide = false;
  }
  if (!core->fitted) {
    r.refusedBy = QXSC_CHECK_FIT;
  } else if (!(p.minRadius < rad && rad < p.maxRadius)) {
    r.refusedBy = QXSC_CHECK_RADIUS;
  } else if (!(Mul16(p.spreadRatio, rad) >
               Wrap32(static_cast<uint32_t>(core->spread) * 2048u))) {
    r.refusedBy = QXSC_CHECK_SPREAD;
  } else if (!candidatesAgree) {
    r.refusedBy = QXSC_CHECK_CANDIDATE_RANGE;
  } else if (!spansWide) {
    r.refusedBy = QXSC_CHECK_SPAN;
  } else if (!(spanSum >= p.minRangeSum)) {
    r.refusedBy = QXSC_CHECK_SPAN_SUM;
  } else if (core->plane == 0) {
    r.refusedBy = QXSC_CHECK_PLANE;
  } else if (!(core->thickness > p.minThickness)) {
    r.refusedBy = QXSC_CHECK_THICKNESS;
  } else {
    r.refusedBy = QXSC_CHECK_NONE;
  }
}

}  // namespace qxsc_fit

int16_t QXSC_EstimateLevel(const int16_t vec[3], const QXSC_FitParams* params,
                           int16_t samples[][3], int16_t candidates[][3],
                           int16_t offset[3], int16_t* radius, int16_t* pushed,
                           int16_t stage) {
  qxsc_fit::FitCore core;
  core.n = 0;
  return qxsc_fit::Stage(vec, params, samples, candidates, offset, radius,
                         pushed, stage, &core);
}
