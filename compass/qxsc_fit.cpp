/*
 * One stage of the offset estimator: admission, sphere fit, plane fit and
 * the plausibility tests. See qxsc_fit.h for formats and scaling.
 *
 * Conventions of this file: a value that may wrap is formed on uint32_t and
 * cast back to int32_t; "cut to 16 bits" is an explicit cast to int16_t of
 * the wider value; right shifts of signed values are arithmetic.
 */
#include "qxsc_fit.h"

#include "qxsc_decomp.h"
#include "qxsc_math.h"

namespace {

constexpr int kMaxSamples = QXSC_HISTORY_LEN;      // capacity of samples
constexpr int kMaxCandidates = QXSC_CANDIDATE_LEN; // capacity of candidates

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

// Pushes one vector into the first size entries of buf.
inline void PushOne(const int16_t v[3], int16_t size, int16_t buf[][3]) {
  const int16_t src[1][3] = {{v[0], v[1], v[2]}};
  QXSC_PushVectors(src, size, 1, buf);
}

}  // namespace

int32_t QXSC_MulDouble(int32_t t, int16_t hi, int16_t lo) {
  const int32_t th = t >> 16;               // -32768..32767
  const int32_t tl = (t >> 1) & 0x7FFF;     // 0..32767
  const int32_t p0 = Mul16(th, hi);         // |p0| <= 2^30
  const int32_t p1 = Mul16(th, lo) >> 15;
  const int32_t p2 = Mul16(hi, tl) >> 15;
  const uint32_t sum = static_cast<uint32_t>(p0) + static_cast<uint32_t>(p1) +
                       static_cast<uint32_t>(p2);
  return Wrap32(sum * 2u);
}

void QXSC_VectorBounds(const int16_t buf[][3], int16_t n, int16_t max[3],
                       int16_t min[3], int16_t centre[3], int16_t span[3]) {
  if (n <= 0) return;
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
    centre[a] = Cut16((hi >> 1) + (lo >> 1) + odd);
    const int16_t d = Cut16(static_cast<int32_t>(hi) - lo);
    span[a] = d < 0 ? 32767 : d;
  }
}

void QXSC_AddScaled(int16_t buf[][3], int16_t n, const int16_t v[3],
                    int32_t k) {
  for (int j = 0; j < n; ++j) {
    for (int a = 0; a < 3; ++a) {
      int64_t r = static_cast<int64_t>(buf[j][a]) +
                  static_cast<int64_t>(k) * v[a];
      if (r > 32767) r = 32767;
      if (r < -32768) r = -32768;
      buf[j][a] = static_cast<int16_t>(r);
    }
  }
}

int16_t QXSC_BuildNormalEquations(const int16_t s[][3], int16_t n,
                                  int16_t m[3][3], int16_t rhs[3]) {
  if (n > kMaxSamples || n <= 0) return 0;
  const int32_t q = QXSC_DivQ15(1, n);

  int16_t mean[3];
  for (int a = 0; a < 3; ++a) {
    uint32_t sum = 0;
    for (int j = 0; j < n; ++j) sum += static_cast<uint32_t>(Mul16(q, s[j][a]));
    mean[a] = Cut16(Wrap32(sum) >> 15);
  }

  // Wrapping 32-bit sums P (upper triangle) and the sums behind R.
  uint32_t p[3][3] = {};
  uint32_t r[3] = {};
  for (int j = 0; j < n; ++j) {
    uint32_t sq = 0;
    for (int a = 0; a < 3; ++a)
      sq += static_cast<uint32_t>(Mul16(s[j][a], s[j][a]));
    const int16_t w = Cut16(Wrap32(sq) >> 11);
    int16_t d[3];
    for (int a = 0; a < 3; ++a) d[a] = Cut16(static_cast<int32_t>(s[j][a]) - mean[a]);
    for (int a = 0; a < 3; ++a) {
      for (int b = a; b < 3; ++b)
        p[a][b] += static_cast<uint32_t>(Mul16(d[a], s[j][b]));
      r[a] += static_cast<uint32_t>(Mul16(d[a], w));
    }
  }

  int32_t pv[3][3];
  int32_t rv[3];
  int16_t sigma = 31;
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      pv[a][b] = a <= b ? Wrap32(p[a][b]) : Wrap32(p[b][a]);
      const int16_t nb = QXSC_Norm32(pv[a][b]);
      if (nb < sigma) sigma = nb;
    }
    rv[a] = Wrap32(r[a]) >> 1;
    const int16_t nb = QXSC_Norm32(rv[a]);
    if (nb < sigma) sigma = nb;
  }

  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) m[a][b] = Cut16(Shl32(pv[a][b], sigma) >> 18);
    rhs[a] = Cut16(Shl32(rv[a], sigma) >> 18);
  }
  return (m[0][0] > 5 && m[1][1] > 5 && m[2][2] > 5) ? 4 : 0;
}

int16_t QXSC_CholeskyDecompose(int16_t a[3][3], int16_t n, int16_t hi[3],
                               int16_t lo[3]) {
  if (n < 2 || n > 3) return 0;
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      uint32_t sum = 0;
      for (int k = 0; k < i; ++k)
        sum += static_cast<uint32_t>(Mul16(a[j][k], a[i][k]));
      const int32_t t =
          Wrap32(static_cast<uint32_t>(Shl32(a[i][j], 15)) - sum * 4u);
      if (j == i) {
        if (t <= 0) return 0;
        int16_t exponent;
        const int32_t u = QXSC_InvSqrt(t, &exponent);
        hi[i] = Cut16(u >> 16);
        lo[i] = Cut16((u >> 1) & 0x7FFF);
      } else {
        a[j][i] = Cut16(QXSC_MulDouble(t, hi[i], lo[i]));
      }
    }
  }
  return 1;
}

void QXSC_CholeskySolve(const int16_t a[3][3], int16_t n, const int16_t hi[3],
                        const int16_t lo[3], const int16_t rhs[3],
                        int16_t x[3]) {
  if (n < 2 || n > 3) return;
  for (int i = 0; i < n; ++i) {
    uint32_t sum = 0;
    for (int k = 0; k < i; ++k) sum += static_cast<uint32_t>(Mul16(x[k], a[i][k]));
    const int32_t t =
        Wrap32(static_cast<uint32_t>(Shl32(rhs[i], 15)) - sum * 4u);
    x[i] = Cut16(QXSC_MulDouble(t, hi[i], lo[i]));
  }
  for (int i = n - 1; i >= 0; --i) {
    uint32_t sum = 0;
    for (int k = i + 1; k < n; ++k)
      sum += static_cast<uint32_t>(Mul16(a[k][i], x[k]));
    const int32_t t = Wrap32(static_cast<uint32_t>(Shl32(x[i], 15)) - sum * 4u);
    x[i] = Cut16(QXSC_MulDouble(t, hi[i], lo[i]));
  }
}

namespace {

// a x b - c x d in wrapping 32-bit arithmetic.
inline int32_t Minor(int16_t a, int16_t b, int16_t c, int16_t d) {
  return Wrap32(static_cast<uint32_t>(Mul16(a, b)) -
                static_cast<uint32_t>(Mul16(c, d)));
}

inline int16_t Neg16(int16_t v) { return Cut16(-static_cast<int32_t>(v)); }

}  // namespace

int16_t QXSC_FitPlane(const int16_t s[][3], int16_t n, const int16_t m[3][3],
                      int16_t normal[3], int16_t* thickness) {
  const int32_t dx = Minor(m[1][1], m[2][2], m[1][2], m[1][2]);
  const int32_t dy = Minor(m[2][2], m[0][0], m[2][0], m[2][0]);
  const int32_t dz = Minor(m[1][1], m[0][0], m[0][1], m[0][1]);

  // Axis whose normal component is fixed; the other two are the unknowns
  // (u0, u1) with the matrix rows and right-hand side below.
  int fixed = 0;
  int32_t best = dx;
  if (dy > best) { fixed = 1; best = dy; }
  if (dz > best) { fixed = 2; best = dz; }
  if (best <= 0) return 0;

  int16_t w[3][3] = {};
  int16_t b[3] = {};
  int u0, u1;  // axes of the two unknowns
  switch (fixed) {
    case 0:  // unknowns (ny, nz)
      u0 = 1; u1 = 2;
      w[0][0] = m[1][1]; w[0][1] = m[1][2];
      w[1][0] = m[1][2]; w[1][1] = m[2][2];
      b[0] = Neg16(m[0][1]); b[1] = Neg16(m[0][2]);
      break;
    case 1:  // unknowns (nz, nx)
      u0 = 2; u1 = 0;
      w[0][0] = m[2][2]; w[0][1] = m[2][0];
      w[1][0] = m[2][0]; w[1][1] = m[0][0];
      b[0] = Neg16(m[2][1]); b[1] = Neg16(m[0][1]);
      break;
    default:  // unknowns (nx, ny)
      u0 = 0; u1 = 1;
      w[0][0] = m[0][0]; w[0][1] = m[0][1];
      w[1][0] = m[1][0]; w[1][1] = m[1][1];
      b[0] = Neg16(m[2][0]); b[1] = Neg16(m[2][1]);
      break;
  }
  int16_t hi[3] = {};
  int16_t lo[3] = {};
  if (QXSC_CholeskyDecompose(w, 2, hi, lo) == 0) return 0;
  int16_t x[3] = {};
  QXSC_CholeskySolve(w, 2, hi, lo, b, x);

  int16_t nv[3];
  nv[fixed] = 2048;
  nv[u0] = Cut16(x[0] >> 2);
  nv[u1] = Cut16(x[1] >> 2);

  uint32_t len2 = 0;
  for (int a = 0; a < 3; ++a) len2 += static_cast<uint32_t>(Mul16(nv[a], nv[a]));
  int16_t exponent;
  const int16_t g = Cut16(QXSC_InvSqrt(Wrap32(len2), &exponent) >> 8);
  for (int a = 0; a < 3; ++a) nv[a] = Cut16(Mul16(nv[a], g) >> 11);

  int32_t pmax = 0;
  int32_t pmin = 0;
  for (int j = 0; j < n; ++j) {
    uint32_t dot = 0;
    for (int a = 0; a < 3; ++a) dot += static_cast<uint32_t>(Mul16(nv[a], s[j][a]));
    const int32_t p = Wrap32(dot);
    if (j == 0 || p > pmax) pmax = p;
    if (j == 0 || p < pmin) pmin = p;
  }
  for (int a = 0; a < 3; ++a) normal[a] = nv[a];
  *thickness = Cut16(Wrap32(static_cast<uint32_t>(pmax) -
                            static_cast<uint32_t>(pmin)) >> 11);
  return 1;
}

int16_t QXSC_EstimateLevel(const int16_t vec[3], const QXSC_FitParams* params,
                           int16_t samples[][3], int16_t candidates[][3],
                           int16_t offset[3], int16_t* radius, int16_t* pushed,
                           int16_t stage) {
  const int16_t nS = params->nSamples;
  const int16_t nC = params->nCandidates;
  // 1. Working lengths must fit the buffers.
  if (nS <= 0 || nS > kMaxSamples || nC <= 0 || nC > kMaxCandidates) return 0;

  // 2.-3. Step test and admission (screening only).
  *pushed = 0;
  if (stage == 0) {
    for (int a = 0; a < 3; ++a) {
      const int16_t d = Cut16(static_cast<int32_t>(samples[0][a]) - vec[a]);
      if (QXSC_Abs16(d) < params->minStep) return 0;
    }
    PushOne(vec, nS, samples);
    *pushed = 1;
  }

  // 4. No fit until the working length is filled.
  if (IsInvalid(samples[nS - 1])) return 0;

  // 5. Centre the samples on their bounds centre c.
  int16_t bmax[3], bmin[3], c[3], span[3];
  QXSC_VectorBounds(samples, nS, bmax, bmin, c, span);
  QXSC_AddScaled(samples, nS, c, -1);
  int16_t (*s)[3] = samples;

  // 6. Sphere fit.
  int16_t m[3][3];
  int16_t b[3];
  int16_t o[3] = {0, 0, 0};
  int16_t rad = 0;
  int32_t spread = 0;
  bool fitted = false;
  if (QXSC_BuildNormalEquations(s, nS, m, b) == 4) {
    int16_t w[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) w[i][j] = m[i][j];
    int16_t hi[3], lo[3];
    if (QXSC_CholeskyDecompose(w, 3, hi, lo) != 0) {
      int16_t x[3];
      QXSC_CholeskySolve(w, 3, hi, lo, b, x);
      for (int a = 0; a < 3; ++a) o[a] = Cut16(x[a] >> 2);

      uint32_t total = 0;
      int16_t rmax = 0, rmin = 0;
      for (int j = 0; j < nS; ++j) {
        uint32_t qj = 0;
        for (int a = 0; a < 3; ++a) {
          const int32_t d = static_cast<int32_t>(s[j][a]) - o[a];
          qj += static_cast<uint32_t>(d) * static_cast<uint32_t>(d);
        }
        const int16_t rj = QXSC_Sqrt(Wrap32(qj));
        if (j == 0 || rj > rmax) rmax = rj;
        if (j == 0 || rj < rmin) rmin = rj;
        total += qj;
      }
      spread = static_cast<int32_t>(rmax) - rmin;

      const int32_t tot = Wrap32(total);
      const int32_t e = QXSC_DivQ15(1, nS);
      const uint32_t prod =
          static_cast<uint32_t>((tot >> 7) + ((tot >> 6) & 1)) *
          static_cast<uint32_t>((e >> 4) + ((e >> 3) & 1));
      const int32_t f = QXSC_Sqrt(Wrap32(prod));
      rad = Cut16((f >> 2) + ((f >> 1) & 1));
      fitted = true;
    }
  }
  *radius = rad;

  // 7. Candidate = o + c, saturated; pushed also after a failed fit.
  int16_t cand[1][3] = {{o[0], o[1], o[2]}};
  QXSC_AddScaled(cand, 1, c, 1);
  for (int a = 0; a < 3; ++a) offset[a] = cand[0][a];
  QXSC_PushVectors(cand, nC, 1, candidates);

  // 8. Plausibility tests, in order.
  int16_t result = 0;
  if (fitted) {
    result = 1;
    const QXSC_FitParams& p = *params;
    if (!(p.minRadius < rad && rad < p.maxRadius)) result = 0;
    if (result &&
        !(Mul16(p.spreadRatio, rad) > static_cast<int32_t>(
              static_cast<uint32_t>(spread) * 2048u)))
      result = 0;
    if (result) {
      int16_t cmax[3], cmin[3], cc[3], cspan[3];
      QXSC_VectorBounds(candidates, nC, cmax, cmin, cc, cspan);
      for (int a = 0; a < 3; ++a)
        if (!(cspan[a] < p.maxCandidateRange)) result = 0;
    }
    if (result) {
      int16_t smax[3], smin[3], sc[3], sspan[3];
      QXSC_VectorBounds(s, nS, smax, smin, sc, sspan);
      int32_t sum = 0;
      for (int a = 0; a < 3; ++a) {
        if (!(sspan[a] > p.minRange)) result = 0;
        sum += sspan[a];
      }
      if (!(sum >= p.minRangeSum)) result = 0;
    }
    if (result) {
      int16_t normal[3];
      int16_t thick = 0;
      if (QXSC_FitPlane(s, nS, m, normal, &thick) == 0 ||
          !(thick > p.minThickness))
        result = 0;
    }
  }

  // 9. Shift the samples back.
  QXSC_AddScaled(samples, nS, c, 1);
  return result;
}
