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

// NormalEquations over the samples centred on c, which it stores into s,
// for samples that span at most 32767 on every axis (sum: the sums of the
// centred samples). Then every centred sample and the mean lie within the
// bounds moved by -c (the mean is between 0 and the true mean, and
// min - c <= 0 <= max - c), so each d_j,a = s_j,a - mean_a is exact without
// the cut to 16 bits, and modulo 2^32 the sums of products split:
//   P_ab = sum s_a s_b - mean_a x sum s_b,  R_a = sum s_a w - mean_a x sum w,
// one pass that reuses the squares of |s|^2 and needs no mean inside it.
inline int16_t CentredNormalEquations(const int16_t samples[][3], int n,
                                      const int16_t c[3], const int32_t sum[3],
                                      int16_t s[][3], int16_t m[3][3],
                                      int16_t rhs[3]) {
  const int32_t cx = c[0], cy = c[1], cz = c[2];
  uint32_t sxx = 0, sxy = 0, sxz = 0, syy = 0, syz = 0, szz = 0;
  uint32_t sxw = 0, syw = 0, szw = 0, sw = 0;
  for (int j = 0; j < n; ++j) {
    const int32_t x = samples[j][0] - cx;
    const int32_t y = samples[j][1] - cy;
    const int32_t z = samples[j][2] - cz;
    s[j][0] = Cut16(x);
    s[j][1] = Cut16(y);
    s[j][2] = Cut16(z);
    const uint32_t xx = static_cast<uint32_t>(x * x);
    const uint32_t yy = static_cast<uint32_t>(y * y);
    const uint32_t zz = static_cast<uint32_t>(z * z);
    const int32_t w = Cut16(Wrap32(xx + yy + zz) >> 11);
    sxx += xx;
    syy += yy;
    szz += zz;
    sxy += static_cast<uint32_t>(x * y);
    sxz += static_cast<uint32_t>(x * z);
    syz += static_cast<uint32_t>(y * z);
    sxw += static_cast<uint32_t>(x * w);
    syw += static_cast<uint32_t>(y * w);
    szw += static_cast<uint32_t>(z * w);
    sw += static_cast<uint32_t>(w);
  }
  const uint32_t mx = static_cast<uint32_t>(Mean(n, sum[0]));
  const uint32_t my = static_cast<uint32_t>(Mean(n, sum[1]));
  const uint32_t mz = static_cast<uint32_t>(Mean(n, sum[2]));
  const uint32_t ux = static_cast<uint32_t>(sum[0]);
  const uint32_t uy = static_cast<uint32_t>(sum[1]);
  const uint32_t uz = static_cast<uint32_t>(sum[2]);
  const uint32_t p[6] = {sxx - mx * ux, sxy - mx * uy, sxz - mx * uz,
                         syy - my * uy, syz - my * uz, szz - mz * uz};
  const uint32_t r[3] = {sxw - mx * sw, syw - my * sw, szw - mz * sw};
  return ScaleEquations(p, r, m, rhs);
}

inline int16_t Decompose(int16_t a[3][3], int n, int16_t hi[3], int16_t lo[3]) {
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      uint32_t sum = 0;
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

inline void Solve(const int16_t a[3][3], int n, const int16_t hi[3],
                  const int16_t lo[3], const int16_t rhs[3], int16_t x[3]) {
  for (int i = 0; i < n; ++i) {
    uint32_t sum = 0;
    for (int k = 0; k < i; ++k)
      sum += static_cast<uint32_t>(Mul16(x[k], a[i][k]));
    const int32_t t =
        Wrap32(static_cast<uint32_t>(Shl32(rhs[i], 15)) - sum * 4u);
    x[i] = Cut16(MulDouble(t, hi[i], lo[i]));
  }
  for (int i = n - 1; i >= 0; --i) {
    uint32_t sum = 0;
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

// |v - o|^2 for an int16 vector v and a centre o of int16 range: the
// differences are exact in int32, the squares and their sum are formed on
// uint32_t and wrap in 32 bits.
inline uint32_t SquaredDistance(const int16_t v[3], const int32_t o[3]) {
  const int32_t dx = v[0] - o[0];
  const int32_t dy = v[1] - o[1];
  const int32_t dz = v[2] - o[2];
  return static_cast<uint32_t>(dx) * static_cast<uint32_t>(dx) +
         static_cast<uint32_t>(dy) * static_cast<uint32_t>(dy) +
         static_cast<uint32_t>(dz) * static_cast<uint32_t>(dz);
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
  if (Decompose(w, 2, hi, lo) == 0) return false;
  int16_t x[3] = {};
  Solve(w, 2, hi, lo, b, x);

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
  return Decompose(a, n, hi, lo);
}

void QXSC_CholeskySolve(const int16_t a[3][3], int16_t n, const int16_t hi[3],
                        const int16_t lo[3], const int16_t rhs[3],
                        int16_t x[3]) {
  if (n < 2 || n > 3) return;
  Solve(a, n, hi, lo, rhs, x);
}

int16_t QXSC_FitPlane(const int16_t s[][3], int16_t n, const int16_t m[3][3],
                      int16_t normal[3], int16_t* thickness) {
  return Plane(s, n, m, normal, thickness);
}

namespace qxsc_fit {

namespace {

/* The bounds of the first n samples (centre and span as Bounds gives
   them) and their component sums, in one pass. Returns true when every
   axis spans at most 32767. */
bool BoundsAndSums(const int16_t samples[][3], int n, int16_t c[3],
                   int16_t span[3], int32_t sum[3]) {
  int32_t hx = samples[0][0], hy = samples[0][1], hz = samples[0][2];
  int32_t lx = hx, ly = hy, lz = hz;
  int32_t sx = hx, sy = hy, sz = hz; /* |sum| <= 32 x 32768 */
  for (int j = 1; j < n; ++j) {
    const int32_t x = samples[j][0], y = samples[j][1], z = samples[j][2];
    hx = x > hx ? x : hx;
    lx = x < lx ? x : lx;
    hy = y > hy ? y : hy;
    ly = y < ly ? y : ly;
    hz = z > hz ? z : hz;
    lz = z < lz ? z : lz;
    sx += x;
    sy += y;
    sz += z;
  }
  const int32_t hi[3] = {hx, hy, hz}, lo[3] = {lx, ly, lz};
  bool narrow = true;
  for (int a = 0; a < 3; ++a) {
    const int32_t odd = ((hi[a] | lo[a]) & 1) != 0 ? 1 : 0;
    c[a] = Cut16((hi[a] >> 1) + (lo[a] >> 1) + odd);
    const int16_t d = Cut16(hi[a] - lo[a]);
    span[a] = d < 0 ? 32767 : d;
    narrow = narrow && hi[a] - lo[a] <= 32767;
  }
  sum[0] = sx;
  sum[1] = sy;
  sum[2] = sz;
  return narrow;
}

/* Spread and rms radius of the sphere fitted with centre o, and the plane
   of the samples (the plane test's fit, which depends on the samples and
   the matrix only), in one pass over the centred samples.
   Squared distances wrap in 32 bits; r_j = QXSC_Sqrt(q_j) read as a signed
   value is 0 for q_j <= 0 and floor(sqrt(q_j)) up to 2^30, non-decreasing
   there, so below 2^30 the extreme radii are the roots of the extreme
   squares. Above, the int16 root wraps: every root is taken. */
void RadiiAndPlane(const int32_t o[3], FitCore* core) {
  const int n = core->n;
  const int16_t(*s)[3] = core->s;
  int32_t nv[3] = {0, 0, 0};
  const bool plane = PlaneNormal(core->m, nv);
  uint32_t total = SquaredDistance(s[0], o);
  int32_t qmax = Wrap32(total), qmin = qmax;
  int32_t pmax = Project(s[0], nv), pmin = pmax;
  for (int j = 1; j < n; ++j) {
    const uint32_t qj = SquaredDistance(s[j], o);
    const int32_t qs = Wrap32(qj);
    qmax = qs > qmax ? qs : qmax;
    qmin = qs < qmin ? qs : qmin;
    total += qj;
    const int32_t p = Project(s[j], nv);
    pmax = p > pmax ? p : pmax;
    pmin = p < pmin ? p : pmin;
  }
  core->plane = plane ? 1 : 0;
  if (plane) core->thickness = Thickness(pmax, pmin);

  int32_t rmax, rmin;
  if (qmax < (int32_t)1 << 30) {
    rmax = qxsc_prim::Sqrt(qmax);
    rmin = qxsc_prim::Sqrt(qmin);
  } else {
    rmax = rmin = 0;
    for (int j = 0; j < n; ++j) {
      const int32_t rj =
          Cut16(qxsc_prim::Sqrt(Wrap32(SquaredDistance(s[j], o))));
      if (j == 0 || rj > rmax) rmax = rj;
      if (j == 0 || rj < rmin) rmin = rj;
    }
  }
  core->spread = rmax - rmin;

  const int32_t tot = Wrap32(total);
  const int32_t e = kInvCount.q[n];
  const uint32_t prod = static_cast<uint32_t>((tot >> 7) + ((tot >> 6) & 1)) *
                        static_cast<uint32_t>((e >> 4) + ((e >> 3) & 1));
  const int32_t f = Cut16(qxsc_prim::Sqrt(Wrap32(prod)));
  core->radius = Cut16((f >> 2) + ((f >> 1) & 1));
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
  core->n = n;
  core->plane = -1;
  int32_t raw[3];
  const bool narrow = BoundsAndSums(samples, n, core->c, core->span, raw);
  const int32_t cx = core->c[0], cy = core->c[1], cz = core->c[2];
  const int32_t sum[3] = {raw[0] - n * cx, raw[1] - n * cy, raw[2] - n * cz};

  int16_t b[3];
  int16_t usable;
  if (narrow) {
    usable =
        CentredNormalEquations(samples, n, core->c, sum, core->s, core->m, b);
  } else {
    for (int j = 0; j < n; ++j) {
      core->s[j][0] = Cut16(samples[j][0] - cx);
      core->s[j][1] = Cut16(samples[j][1] - cy);
      core->s[j][2] = Cut16(samples[j][2] - cz);
    }
    usable = NormalEquations(core->s, n, sum, core->m, b);
  }

  int32_t o[3] = {0, 0, 0};
  core->radius = 0;
  core->spread = 0;
  core->fitted = false;
  if (usable == 4) {
    int16_t w[3][3];
    memcpy(w, core->m, sizeof(w));
    int16_t hi[3], lo[3];
    if (Decompose(w, 3, hi, lo) != 0) {
      int16_t x[3];
      Solve(w, 3, hi, lo, b, x);
      o[0] = x[0] >> 2;
      o[1] = x[1] >> 2;
      o[2] = x[2] >> 2;
      RadiiAndPlane(o, core);
      core->fitted = true;
    }
  }
  /* Candidate o + c, saturated. */
  core->offset[0] = Clip16(o[0] + cx);
  core->offset[1] = Clip16(o[1] + cy);
  core->offset[2] = Clip16(o[2] + cz);
}

int16_t FinishStage(FitCore* core, const QXSC_FitParams* params,
                    int16_t candidates[][3], int16_t offset[3],
                    int16_t* radius) {
  const int nC = params->nCandidates;
  *radius = core->radius;
  offset[0] = core->offset[0];
  offset[1] = core->offset[1];
  offset[2] = core->offset[2];
  /* Push the candidate into the first nC entries. */
  for (int i = nC - 1; i >= 1; --i) {
    candidates[i][0] = candidates[i - 1][0];
    candidates[i][1] = candidates[i - 1][1];
    candidates[i][2] = candidates[i - 1][2];
  }
  candidates[0][0] = core->offset[0];
  candidates[0][1] = core->offset[1];
  candidates[0][2] = core->offset[2];

  /* Tests in order; each reads only, so the first failing one decides. */
  if (!core->fitted) return 0;
  const QXSC_FitParams& p = *params;
  const int32_t rad = core->radius;
  if (!(p.minRadius < rad && rad < p.maxRadius)) return 0;
  if (!(Mul16(p.spreadRatio, rad) >
        Wrap32(static_cast<uint32_t>(core->spread) * 2048u)))
    return 0;
  int16_t cmax[3], cmin[3], cc[3], cspan[3];
  Bounds(candidates, nC, cmax, cmin, cc, cspan);
  for (int a = 0; a < 3; ++a)
    if (!(cspan[a] < p.maxCandidateRange)) return 0;
  int32_t sum = 0;
  for (int a = 0; a < 3; ++a) {
    if (!(core->span[a] > p.minRange)) return 0;
    sum += core->span[a];
  }
  if (!(sum >= p.minRangeSum)) return 0;
  if (core->plane < 0) {
    int16_t normal[3];
    core->plane = static_cast<int8_t>(
        Plane(core->s, core->n, core->m, normal, &core->thickness));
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
    int16_t normal[3];
    core->plane = static_cast<int8_t>(
        Plane(core->s, core->n, core->m, normal, &core->thickness));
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
