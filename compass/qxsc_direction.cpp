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

namespace {

constexpr int32_t kQ14One = 16384;       // 1.0 in Q14
constexpr int32_t kNormLimit = 0x3FFFFFFF;  // 2^30 - 1: largest square sum

// a * b + c * d - e * f style helpers in wrapping 32-bit arithmetic.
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

// v rounded by n bits (n >= 1): (v >> n) + ((v >> (n - 1)) & 1). The sum is
// at most 2^(31 - n) + 1 in size and cannot overflow.
inline int32_t Round(int32_t v, int n) {
  return (v >> n) + ((v >> (n - 1)) & 1);
}

inline int16_t Cut16(int32_t v) { return (int16_t)v; }

// Quaternion element from four times its square in Q14 (t = 4 q^2 x 16384).
inline int16_t QuatElement(int32_t t) {
  if (t <= 0) return 0;
  if (t > 65535) return (int16_t)kQ14One;
  return QXSC_Sqrt(t * 4096);  // t * 4096 < 2^28
}

// Sign rule of the quaternion: the element is negated when the sign term sj
// and s0 have opposite signs (a zero sj keeps the sign).
inline int16_t QuatSign(int16_t q, int32_t s0, int32_t sj) {
  if ((s0 >= 0 && sj < 0) || (s0 < 0 && sj > 0)) return (int16_t)-q;
  return q;
}

// 180 degrees minus an angle in -5760..5760, keeping its sign.
inline int16_t Mirror180(int16_t a) {
  return (int16_t)(a >= 0 ? 11520 - a : -11520 - a);
}

// Clamp to lo..hi.
inline int32_t Clamp(int32_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Body of QXSC_NormalizeVector, inlined into the solver.
inline int16_t Normalize(int16_t v[3], int16_t* norm) {
  const int32_t x = v[0], y = v[1], z = v[2];
  if (x == -32768) return 0;
  // x^2 <= 32767^2 and y^2 <= 2^30: the pair sum stays below 2^31.
  const int32_t xy = x * x + y * y;
  if (xy > kNormLimit) return 0;
  // xy < 2^30 and z^2 <= 2^30: below 2^31.
  const int32_t q = xy + z * z;
  if (q > kNormLimit) return 0;

  *norm = QXSC_Sqrt(q);
  int16_t e = 0;
  const int32_t u = QXSC_InvSqrt(q, &e);   // e: 0 for q = 0, else 1..15
  const int32_t m = Cut16(u >> (16 - e));  // 16384..32767
  const int s = e + 3;
  const int32_t half = (int32_t)1 << (s - 1);
  // |m x c| <= 32767 x 32767 < 2^30; half <= 2^17.
  v[0] = (int16_t)Clamp(Cut16((m * x + half) >> s), -2048, 2048);
  v[1] = (int16_t)Clamp(Cut16((m * y + half) >> s), -2048, 2048);
  v[2] = (int16_t)Clamp(Cut16((m * z + half) >> s), -2048, 2048);
  return 1;
}

// Body of QXSC_ApplyLayout, inlined into the solver.
inline void Layout(int16_t v[3], const int16_t m[9]) {
  const int32_t vx = v[0], vy = v[1], vz = v[2];
  v[0] = (int16_t)Clamp(Dot3(m[0], vx, m[1], vy, m[2], vz), -32768, 32767);
  v[1] = (int16_t)Clamp(Dot3(m[3], vx, m[4], vy, m[5], vz), -32768, 32767);
  v[2] = (int16_t)Clamp(Dot3(m[6], vx, m[7], vy, m[8], vz), -32768, 32767);
}

}  // namespace

extern "C" int16_t QXSC_NormalizeVector(int16_t v[3], int16_t* norm) {
  return Normalize(v, norm);
}

extern "C" void QXSC_ApplyLayout(int16_t v[3], const int16_t m[9]) {
  Layout(v, m);
}

extern "C" int16_t QXSC_Direction6D(
    const int16_t hvec[3], const int16_t avec[3], const int16_t dvec[3],
    const int16_t hlayout[9], const int16_t alayout[9], int16_t* yaw,
    int16_t* dip, int16_t* hnorm, int16_t* hhoriz, int16_t* anorm,
    int16_t* pitch180, int16_t* pitch90, int16_t* roll180, int16_t* roll90,
    int16_t rotation[9], int16_t quaternion[4]) {
  int16_t h[3] = {hvec[0], hvec[1], hvec[2]};
  int16_t a[3] = {avec[0], avec[1], avec[2]};

  // Normalisation; a vector that fails goes on with its raw components.
  const int16_t okH = Normalize(h, hnorm);
  const int16_t okA = Normalize(a, anorm);
  int16_t result = okH ? (QXSC_DIR_YAW_VALID | QXSC_DIR_PITCH_VALID)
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
    int16_t e = 0;
    const int32_t u = QXSC_InvSqrt(q, &e);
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
  rotation[0] = (int16_t)r0;
  rotation[1] = (int16_t)r1;
  rotation[2] = (int16_t)r2;
  rotation[3] = (int16_t)r3;
  rotation[4] = (int16_t)r4;
  rotation[5] = (int16_t)r5;
  rotation[6] = (int16_t)r6;
  rotation[7] = (int16_t)r7;
  rotation[8] = (int16_t)r8;

  // Quaternion: t0..t3 are four times w^2, x^2, y^2, z^2 in Q14 (sums of
  // int16 values, no overflow).
  {
    int16_t qw = QuatElement(kQ14One + r0 + r4 + r8);
    int16_t qx = QuatElement(kQ14One + r0 - r4 - r8);
    int16_t qy = QuatElement(kQ14One - r0 + r4 - r8);
    int16_t qz = QuatElement(kQ14One - r0 - r4 + r8);
    // Largest element, the lower index on equality (qw >= 0 already).
    int largest = 0;
    int16_t best = qw;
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
    quaternion[0] = qw;
    quaternion[1] = QuatSign(qx, s0, s1);
    quaternion[2] = QuatSign(qy, s0, s2);
    quaternion[3] = QuatSign(qz, s0, s3);
  }

  // Yaw.
  if (dvec[0] == 0 && dvec[1] == 0 && dvec[2] == 0) {
    // z-y-z Euler angles: phi from the last column, psi from rows 0 and 1
    // turned back by phi. theta = atan2(R8, the turned R2/R5 term) serves
    // only as the test for a direction, and the arctangent gives "no
    // direction" exactly when both of its arguments are zero, so the test
    // is made on the arguments themselves.
    int32_t phi = 0, sp = 0, cp = 32767;  // sin(0), cos(0)
    if (r2 != 0 || r5 != 0) {
      phi = QXSC_Atan2((int16_t)r2, (int16_t)r5);
      sp = QXSC_Sin((int16_t)phi);
      cp = QXSC_Cos((int16_t)phi);
    }
    // |Ri| <= 32768 and |sp|, |cp| <= 32767: each pair sum plus 16384 stays
    // below 2^31.
    const int16_t thetaY = Cut16((r2 * cp + r5 * sp + 16384) >> 15);
    int16_t psi = -1;
    if (r8 != 0 || thetaY != 0) {
      psi = QXSC_Atan2(Cut16((r4 * cp - r1 * sp + 16384) >> 15),
                       Cut16((r3 * cp - r0 * sp + 16384) >> 15));
    }
    if (psi == -1) {
      result = (int16_t)(result & ~QXSC_DIR_YAW_VALID);
    } else {
      *yaw = QXSC_WrapAngle(-(int32_t)psi - phi, 0);
    }
  } else {
    const int32_t dx = dvec[0], dy = dvec[1], dz = dvec[2];
    const int16_t n = Cut16((Dot3(dx, r0, dy, r1, dz, r2) + 64) >> 7);
    const int16_t w = Cut16(-((Dot3(dx, r3, dy, r4, dz, r5) + 64) >> 7));
    *yaw = QXSC_Atan2(n, w);
    if (*yaw == -1) result = (int16_t)(result & ~QXSC_DIR_YAW_VALID);
  }

  // Dip: c is the cosine of the angle between A and H in Q15 (2^22 >> 7).
  {
    const int32_t c = (Dot3(ax, hx, ay, hy, az, hz) + 64) >> 7;
    int32_t d;
    if (c >= 32768) {
      d = 5760;  // parallel: c16 and the root below would not fit
    } else if (c <= -32768) {
      d = -5760;
    } else if (c == 0) {
      d = 0;  // perpendicular: the root would be 32768
    } else {
      // 0 < |c| < 32768: c^2 < 2^30, the root fits in 1..32767.
      d = QXSC_Atan2(QXSC_Sqrt((1 << 30) - c * c), (int16_t)c);
      if (d > 5760) d -= 23040;
    }
    *dip = (int16_t)d;
    // |hnorm x cos| <= 32768 x 32767 < 2^30.
    *hhoriz = Cut16(Round((int32_t)*hnorm * QXSC_Cos((int16_t)d), 15));
  }

  // Pitch and roll from row 2. The square sums can reach 2^31 only for cut
  // rows of a failed normalisation; they wrap and QXSC_Sqrt gives 0.
  {
    const int16_t p = QXSC_Atan2(QXSC_Sqrt(Dot3(r7, r7, r8, r8, 0, 0)),
                                 Cut16(-r6));
    *pitch90 = p;
    if (p == -1) return (int16_t)(result & ~QXSC_DIR_PITCH_VALID);
    const int16_t p90 = QXSC_WrapAngle(p, 1);
    const int16_t r90 = QXSC_WrapAngle(
        QXSC_Atan2(QXSC_Sqrt(Dot3(r6, r6, r8, r8, 0, 0)), (int16_t)r7), 1);
    *pitch90 = p90;
    *roll90 = r90;
    if (r8 >= 0) {
      *pitch180 = p90;
      *roll180 = r90;
    } else {
      *pitch180 = Mirror180(p90);
      *roll180 = Mirror180(r90);
    }
  }
  return result;
}

extern "C" int16_t QXSC_FilterAngle(int16_t angle, int16_t prevAngle,
                                    int16_t coef) {
  const int16_t e = QXSC_WrapAngle(angle, 1);
  const int16_t f = QXSC_WrapAngle(prevAngle, 1);
  const int16_t g = QXSC_WrapAngle((int32_t)e - f, 1);  // -11520..11519
  const int16_t h = QXSC_Abs16(g);                      // 0..11520
  uint32_t k = 32767;
  if (coef > 0 && (int32_t)QXSC_Cos(h) * coef > 134217727) k = 4096;
  int32_t d = (int32_t)((k * (uint32_t)h + 32768u) >> 16);
  if (g < 0) d = -d;
  return QXSC_WrapAngle((int32_t)f + d, 0);
}
