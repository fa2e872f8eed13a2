/*
 * Orientation solver and angle filter. See qxsc_direction.h for the frame,
 * the formats and the scaling.
 *
 * Arithmetic: sums and products that may leave 32 bits (only after a failed
 * normalisation) are formed in uint32_t, where wrap-around is defined, and
 * read back as int32_t. Values stored into int16 are cut by explicit casts.
 */
#include "qxsc_direction.h"

#include "qxsc_math.h"
#include "qxsc_prim.h"

namespace {

namespace p = qxsc_prim;

constexpr int32_t kQ14One = 16384;          // 1.0 in Q14
constexpr int32_t kNormLimit = 0x3FFFFFFF;  // 2^30 - 1: largest square sum

// a * b on uint32_t, where wrap-around is defined; the sums of products
// below are formed from it and read back as int32_t.
inline uint32_t Mul(int32_t a, int32_t b) { return (uint32_t)a * (uint32_t)b; }

// a * b - c * d, wrapping.
inline int32_t Cross(int32_t a, int32_t b, int32_t c, int32_t d) {
  return (int32_t)(Mul(a, b) - Mul(c, d));
}

// a0 * b0 + a1 * b1 + a2 * b2, wrapping.
inline int32_t Dot3(int32_t a0, int32_t b0, int32_t a1, int32_t b1,
                    int32_t a2, int32_t b2) {
  return (int32_t)(Mul(a0, b0) + Mul(a1, b1) + Mul(a2, b2));
}

// a0 * b0 + a1 * b1, wrapping.
inline int32_t Dot2(int32_t a0, int32_t b0, int32_t a1, int32_t b1) {
  return (int32_t)(Mul(a0, b0) + Mul(a1, b1));
}

// v rounded by n bits (n >= 1): (v >> n) + ((v >> (n - 1)) & 1). The sum is
// at most 2^(31 - n) + 1 in size and cannot overflow.
inline int32_t Round(int32_t v, int n) {
  return (v >> n) + ((v >> (n - 1)) & 1);
}

inline int32_t Cut16(int32_t v) { return (int16_t)v; }

// Quaternion element from four times its square in Q14 (t = 4 q^2 x 16384).
inline int32_t QuatElement(int32_t t) {
  if (t <= 0) return 0;
  if (t > 65535) return kQ14One;
  return p::Sqrt(t * 4096);  // t * 4096 < 2^28
}

// Sign rule of the quaternion: the element is negated when the sign term sj
// and s0 have opposite signs (a zero sj keeps the sign).
inline int32_t QuatSign(int32_t q, int32_t s0, int32_t sj) {
  if ((s0 >= 0 && sj < 0) || (s0 < 0 && sj > 0)) return Cut16(-q);
  return q;
}

// 180 degrees minus an angle in -5760..5760, keeping its sign.
inline int32_t Mirror180(int32_t a) { return a >= 0 ? 11520 - a : -11520 - a; }

// An angle of 0..23039 in the half-turn range (QXSC_WrapAngle mode 1).
inline int32_t HalfTurn(int32_t a) { return a >= 11520 ? a - 23040 : a; }

// Clamp to lo..hi.
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Body of QXSC_NormalizeVector on the components v[0..2] (int16 values):
// false when the vector is too long (v and norm untouched).
inline bool Normalize(int32_t v[3], int32_t* norm) {
  const int32_t x = v[0], y = v[1], z = v[2];
  if (x == -32768) return false;
  // x^2 <= 32767^2 and y^2 <= 2^30: the pair sum stays below 2^31.
  const int32_t xy = x * x + y * y;
  if (xy > kNormLimit) return false;
  // xy < 2^30 and z^2 <= 2^30: below 2^31.
  const int32_t q = xy + z * z;
  if (q > kNormLimit) return false;

  *norm = p::Sqrt(q);
  int32_t e = 0;
  const int32_t u = p::InvSqrt(q, &e);     // e: 0 for q = 0, else 1..15
  const int32_t m = Cut16(u >> (16 - e));  // 16384..32767
  const int s = e + 3;
  const int32_t half = (int32_t)1 << (s - 1);
  // |m x c| <= 32767 x 32767 < 2^30; half <= 2^17.
  v[0] = Clamp(Cut16((m * x + half) >> s), -2048, 2048);
  v[1] = Clamp(Cut16((m * y + half) >> s), -2048, 2048);
  v[2] = Clamp(Cut16((m * z + half) >> s), -2048, 2048);
  return true;
}

// Body of QXSC_ApplyLayout on int16 components.
inline void Layout(int32_t v[3], const int16_t m[9]) {
  const int32_t vx = v[0], vy = v[1], vz = v[2];
  v[0] = Clamp(Dot3(m[0], vx, m[1], vy, m[2], vz), -32768, 32767);
  v[1] = Clamp(Dot3(m[3], vx, m[4], vy, m[5], vz), -32768, 32767);
  v[2] = Clamp(Dot3(m[6], vx, m[7], vy, m[8], vz), -32768, 32767);
}

}  // namespace

extern "C" int16_t QXSC_NormalizeVector(int16_t v[3], int16_t* norm) {
  int32_t w[3] = {v[0], v[1], v[2]};
  int32_t n = 0;
  if (!Normalize(w, &n)) return 0;
  *norm = (int16_t)n;
  v[0] = (int16_t)w[0];
  v[1] = (int16_t)w[1];
  v[2] = (int16_t)w[2];
  return 1;
}

extern "C" void QXSC_ApplyLayout(int16_t v[3], const int16_t m[9]) {
  int32_t w[3] = {v[0], v[1], v[2]};
  Layout(w, m);
  v[0] = (int16_t)w[0];
  v[1] = (int16_t)w[1];
  v[2] = (int16_t)w[2];
}

// The solver works on int32 copies of its int16 inputs and outputs (every
// stored value is cut or clamped to 16 bits as it is formed), reads every
// input before it writes an output, and calls the primitives' inline bodies.
extern "C" int16_t QXSC_Direction6D(
    const int16_t hvec[3], const int16_t avec[3], const int16_t dvec[3],
    const int16_t hlayout[9], const int16_t alayout[9], int16_t* yaw,
    int16_t* dip, int16_t* hnorm, int16_t* hhoriz, int16_t* anorm,
    int16_t* pitch180, int16_t* pitch90, int16_t* roll180, int16_t* roll90,
    int16_t rotation[9], int16_t quaternion[4]) {
  int32_t h[3] = {hvec[0], hvec[1], hvec[2]};
  int32_t a[3] = {avec[0], avec[1], avec[2]};
  const int32_t dx = dvec[0], dy = dvec[1], dz = dvec[2];

  // Normalisation; a vector that fails goes on with its raw components and
  // its magnitude output keeps its value.
  int32_t hn = 0, an = 0;
  const bool okH = Normalize(h, &hn);
  const bool okA = Normalize(a, &an);
  int32_t result = okH ? (QXSC_DIR_YAW_VALID | QXSC_DIR_PITCH_VALID)
                       : QXSC_DIR_PITCH_VALID;
  if (!okA) result = 0;

  Layout(h, hlayout);
  Layout(a, alayout);
  const int32_t hx = h[0], hy = h[1], hz = h[2];
  const int32_t ax = a[0], ay = a[1], az = a[2];

  // Rotation matrix. Row 1 = H x A (components < 2^23 >> 8 = Q14 scale for
  // unit inputs), row 0 = A x row 1 >> 11, row 2 = -8 A (2048 x 8 = 16384).
  int32_t r3 = Cut16(Round(Cross(az, hy, ay, hz), 8));
  int32_t r4 = Cut16(Round(Cross(ax, hz, az, hx), 8));
  int32_t r5 = Cut16(Round(Cross(ay, hx, ax, hy), 8));
  int32_t r0 = Cut16(Round(Cross(ay, r5, az, r4), 11));
  int32_t r1 = Cut16(Round(Cross(az, r3, ax, r5), 11));
  int32_t r2 = Cut16(Round(Cross(ax, r4, ay, r3), 11));
  const int32_t r6 = Cut16(-8 * ax);  // |ax| <= 32768: no overflow
  const int32_t r7 = Cut16(-8 * ay);
  const int32_t r8 = Cut16(-8 * az);

  // Scale rows 0 and 1 to unit length: s x 2^-(14 + e) = 1 / |row 1|, so
  // Ri x s rounded by e bits is Ri / |row 1| in Q14. |Ri| <= 32768 and
  // |s| <= 32768 keep the products within 2^30. q = 0 (parallel or zero
  // vectors) gives e = 0 and s = 16384, which leaves the zero rows alone.
  {
    const int32_t q = Dot3(r3, r3, r4, r4, r5, r5);
    int32_t e = 0;
    const int32_t u = p::InvSqrt(q, &e);
    const int32_t s = Cut16(16 - e > 0 ? Round(u, 16 - e) : u);
    if (e > 0) {
      r3 = Cut16(Round(r3 * s, e));
      r4 = Cut16(Round(r4 * s, e));
      r5 = Cut16(Round(r5 * s, e));
      r0 = Cut16(Round(r0 * s, e));
      r1 = Cut16(Round(r1 * s, e));
      r2 = Cut16(Round(r2 * s, e));
    } else {
      r3 = Cut16(r3 * s);
      r4 = Cut16(r4 * s);
      r5 = Cut16(r5 * s);
      r0 = Cut16(r0 * s);
      r1 = Cut16(r1 * s);
      r2 = Cut16(r2 * s);
    }
  }

  // Quaternion: t0..t3 are four times w^2, x^2, y^2, z^2 in Q14 (sums of
  // int16 values, no overflow).
  const int32_t qw = QuatElement(kQ14One + r0 + r4 + r8);
  int32_t qx = QuatElement(kQ14One + r0 - r4 - r8);
  int32_t qy = QuatElement(kQ14One - r0 + r4 - r8);
  int32_t qz = QuatElement(kQ14One - r0 - r4 + r8);
  {
    // Largest element, the lower index on equality (qw >= 0 already).
    int largest = 0;
    int32_t best = qw;
    if (qx > best) { largest = 1; best = qx; }
    if (qy > best) { largest = 2; best = qy; }
    if (qz > best) { largest = 3; }
    // Sign terms by the largest element; its own term is 1.
    const int32_t wx = r5 - r7, wy = r6 - r2, wz = r1 - r3;
    const int32_t xy = r3 + r1, xz = r2 + r6, yz = r7 + r5;
    int32_t s0, s1, s2, s3;
    switch (largest) {
      case 0: s0 = 1;  s1 = wx; s2 = wy; s3 = wz; break;
      case 1: s0 = wx; s1 = 1;  s2 = xy; s3 = xz; break;
      case 2: s0 = wy; s1 = xy; s2 = 1;  s3 = yz; break;
      default: s0 = wz; s1 = xz; s2 = yz; s3 = 1; break;
    }
    qx = QuatSign(qx, s0, s1);
    qy = QuatSign(qy, s0, s2);
    qz = QuatSign(qz, s0, s3);
  }

  // Yaw; -1 when there is no horizontal direction (yaw then stays unwritten,
  // except with a reference direction, where -1 is written).
  int32_t yawOut = -1;
  bool writeYaw;
  if (dx == 0 && dy == 0 && dz == 0) {
    // z-y-z Euler angles: phi from the last column, psi from rows 0 and 1
    // turned back by phi. theta = atan2(R8, the turned R2/R5 term) serves
    // only as the test for a direction, and the arctangent gives "no
    // direction" exactly when both of its arguments are zero, so the test
    // is made on the arguments themselves.
    int32_t phi = 0, sp = 0, cp = 32767;  // sin(0), cos(0)
    if (r2 != 0 || r5 != 0) {
      phi = p::Atan2(r2, r5);  // 0..23039
      sp = p::SinReduced(phi);
      cp = p::CosReduced(phi);
    }
    // |Ri| <= 32768 and |sp|, |cp| <= 32767: each pair sum plus 16384 stays
    // below 2^31.
    const int32_t thetaY = Cut16((r2 * cp + r5 * sp + 16384) >> 15);
    if (r8 != 0 || thetaY != 0) {
      const int32_t psi = p::Atan2(Cut16((r4 * cp - r1 * sp + 16384) >> 15),
                                   Cut16((r3 * cp - r0 * sp + 16384) >> 15));
      if (psi != -1) yawOut = p::ReduceAngle(-psi - phi);
    }
    writeYaw = yawOut != -1;
  } else {
    const int32_t n = Cut16((Dot3(dx, r0, dy, r1, dz, r2) + 64) >> 7);
    const int32_t w = Cut16(-((Dot3(dx, r3, dy, r4, dz, r5) + 64) >> 7));
    yawOut = p::Atan2(n, w);
    writeYaw = true;
  }
  if (yawOut == -1) result &= ~QXSC_DIR_YAW_VALID;

  // Dip: c is the cosine of the angle between A and H in Q15 (2^22 >> 7).
  int32_t d;
  {
    const int32_t c = (Dot3(ax, hx, ay, hy, az, hz) + 64) >> 7;
    if (c >= 32768) {
      d = 5760;  // parallel: c would not fit in 16 bits, nor the root below
    } else if (c <= -32768) {
      d = -5760;
    } else if (c == 0) {
      d = 0;  // perpendicular: the root would be 32768
    } else {
      // 0 < |c| < 32768: c^2 < 2^30, the root fits in 1..32767.
      d = p::Atan2(p::Sqrt((1 << 30) - c * c), c);
      if (d > 5760) d -= 23040;
    }
  }
  // The horizontal intensity takes the norm just found, or the kept one if
  // the field could not be normalised. |hnorm x cos| <= 32768 x 32767.
  const int32_t hNormUsed = okH ? hn : *hnorm;
  const int32_t hh = Cut16(Round(hNormUsed * p::Cos(d), 15));

  // Pitch and roll from row 2. The square sums can reach 2^31 only for cut
  // rows of a failed normalisation; they wrap and the square root gives 0.
  const int32_t pitch = p::Atan2(p::Sqrt(Dot2(r7, r7, r8, r8)), Cut16(-r6));

  rotation[0] = (int16_t)r0;
  rotation[1] = (int16_t)r1;
  rotation[2] = (int16_t)r2;
  rotation[3] = (int16_t)r3;
  rotation[4] = (int16_t)r4;
  rotation[5] = (int16_t)r5;
  rotation[6] = (int16_t)r6;
  rotation[7] = (int16_t)r7;
  rotation[8] = (int16_t)r8;
  quaternion[0] = (int16_t)qw;
  quaternion[1] = (int16_t)qx;
  quaternion[2] = (int16_t)qy;
  quaternion[3] = (int16_t)qz;
  if (okH) *hnorm = (int16_t)hn;
  if (okA) *anorm = (int16_t)an;
  if (writeYaw) *yaw = (int16_t)yawOut;
  *dip = (int16_t)d;
  *hhoriz = (int16_t)hh;

  if (pitch == -1) {
    *pitch90 = -1;
    return (int16_t)(result & ~QXSC_DIR_PITCH_VALID);
  }
  const int32_t p90 = HalfTurn(pitch);
  const int32_t r90 = HalfTurn(p::Atan2(p::Sqrt(Dot2(r6, r6, r8, r8)), r7));
  *pitch90 = (int16_t)p90;
  *roll90 = (int16_t)r90;
  if (r8 >= 0) {
    *pitch180 = (int16_t)p90;
    *roll180 = (int16_t)r90;
  } else {
    *pitch180 = (int16_t)Mirror180(p90);
    *roll180 = (int16_t)Mirror180(r90);
  }
  return (int16_t)result;
}

extern "C" int16_t QXSC_FilterAngle(int16_t angle, int16_t prevAngle,
                                    int16_t coef) {
  const int32_t e = p::WrapAngle(angle, 1);
  const int32_t f = p::WrapAngle(prevAngle, 1);
  const int32_t g = p::WrapAngle(e - f, 1);  // -11520..11519
  const int32_t h = g < 0 ? -g : g;           // 0..11520
  uint32_t k = 32767;
  if (coef > 0 && p::Cos(h) * coef > 134217727) k = 4096;
  int32_t d = (int32_t)((k * (uint32_t)h + 32768u) >> 16);
  if (g < 0) d = -d;
  return (int16_t)p::ReduceAngle(f + d);
}
