/*
 * Orientation solver and angle filter. See qxsc_direction.h for the frame,
 * the formats and the scaling.
 *
 * Arithmetic: sums and products that may leave 32 bits (only after a failed
 * normalisation) are formed in uint32_t, where wrap-around is defined, and
 * read back as int32_t. Values stored into int16 are cut by explicit casts.
 */
#include "compass/qxsc_direction.h"

#include <string.h>

#include "compass/internal/qxsc_prim.h"
#include "compass/qxsc_math.h"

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
inline int32_t Dot3(int32_t a0, int32_t b0, int32_t a1, int32_t b1, int32_t a2,
                    int32_t b2) {
  return (int32_t)(Mul(a0, b0) + Mul(a1, b1) + Mul(a2, b2));
}

// a0 * b0 + a1 * b1, wrapping.
inline int32_t Dot2(int32_t a0, int32_t b0, int32_t a1, int32_t b1) {
  return (int32_t)(Mul(a0, b0) + Mul(a1, b1));
}

// v rounded by n bits (n >= 1): (v >> n) + ((v >> (n - 1)) & 1), formed as
// ((v >> (n - 1)) + 1) >> 1, which is the same for every v (w = v >> (n - 1)
// gives (w >> 1) + (w & 1) = (w + 1) >> 1) with one shift by n instead of
// two. w + 1 is formed in uint32_t: it wraps only for n = 1 and
// v = 2^31 - 1, which no caller passes (every caller with n = 1 passes
// |v| <= 2^30).
inline int32_t Round(int32_t v, int n) {
  return (int32_t)((uint32_t)(v >> (n - 1)) + 1u) >> 1;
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
inline int32_t Mirror180(int32_t a) {
  return a >= 0 ? QXSC_HALF_TURN - a : -QXSC_HALF_TURN - a;
}

// An angle of 0..23039 in the half-turn range (QXSC_WrapAngle mode 1).
inline int32_t HalfTurn(int32_t a) {
  return a >= QXSC_HALF_TURN ? a - QXSC_TURN : a;
}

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

// The identity matrix, read as the words it is stored in: four 32-bit
// words, (1, 0), (0, 0), (1, 0), (0, 0) in memory order, and a last 1.
// Comparing words costs a few loads on every target, where a memcmp of 18
// bytes is a call on some.
inline bool IsIdentity(const int16_t m[9]) {
  constexpr uint32_t kOneZero =
      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1u : 0x10000u;
  uint32_t w[4];
  memcpy(w, m, sizeof(w));
  return ((w[0] ^ kOneZero) | w[1] | (w[2] ^ kOneZero) | w[3] |
          (uint32_t)(uint16_t)(m[8] ^ 1)) == 0;
}

// Body of QXSC_ApplyLayout on int16 components. The identity (the layout of
// most devices) leaves every int16 component as it is.
inline void Layout(int32_t v[3], const int16_t m[9]) {
  if (IsIdentity(m)) return;
  const int32_t vx = v[0], vy = v[1], vz = v[2];
  v[0] = Clamp(Dot3(m[0], vx, m[1], vy, m[2], vz), -32768, 32767);
  v[1] = Clamp(Dot3(m[3], vx, m[4], vy, m[5], vz), -32768, 32767);
  v[2] = Clamp(Dot3(m[6], vx, m[7], vy, m[8], vz), -32768, 32767);
}

// The steps of QXSC_Direction6D, in the order it takes them. Each works on
// int32 copies of int16 values (every stored value is cut or clamped to 16
// bits as it is formed), writes no output of the solver, and is inlined into
// it, so that the solver calls no function of its own.

// Rotation matrix R0..R8 from the normalised, laid-out H and A. Row 1 =
// H x A (components < 2^23 >> 8 = Q14 scale for unit inputs), row 0 =
// A x row 1 >> 11, row 2 = -8 A (2048 x 8 = 16384).
inline void RotationRows(const int32_t h[3], const int32_t a[3], int32_t r[9]) {
  const int32_t hx = h[0], hy = h[1], hz = h[2];
  const int32_t ax = a[0], ay = a[1], az = a[2];
  r[3] = Cut16(Round(Cross(az, hy, ay, hz), 8));
  r[4] = Cut16(Round(Cross(ax, hz, az, hx), 8));
  r[5] = Cut16(Round(Cross(ay, hx, ax, hy), 8));
  r[0] = Cut16(Round(Cross(ay, r[5], az, r[4]), 11));
  r[1] = Cut16(Round(Cross(az, r[3], ax, r[5]), 11));
  r[2] = Cut16(Round(Cross(ax, r[4], ay, r[3]), 11));
  r[6] = Cut16(-8 * ax);  // |ax| <= 32768: no overflow
  r[7] = Cut16(-8 * ay);
  r[8] = Cut16(-8 * az);
}

// Scales rows 0 and 1 to unit length: s x 2^-(14 + e) = 1 / |row 1|, so
// Ri x s rounded by e bits is Ri / |row 1| in Q14. |Ri| <= 32768 and
// |s| <= 32768 keep the products within 2^30. q = 0 (parallel or zero
// vectors) gives e = 0 and s = 16384, which leaves the zero rows alone.
inline void ScaleRows(int32_t r[9]) {
  const int32_t q = Dot3(r[3], r[3], r[4], r[4], r[5], r[5]);
  int32_t e = 0;
  const int32_t u = p::InvSqrt(q, &e);
  const int32_t s = Cut16(16 - e > 0 ? Round(u, 16 - e) : u);
  if (e > 0) {
    r[3] = Cut16(Round(r[3] * s, e));
    r[4] = Cut16(Round(r[4] * s, e));
    r[5] = Cut16(Round(r[5] * s, e));
    r[0] = Cut16(Round(r[0] * s, e));
    r[1] = Cut16(Round(r[1] * s, e));
    r[2] = Cut16(Round(r[2] * s, e));
  } else {
    r[3] = Cut16(r[3] * s);
    r[4] = Cut16(r[4] * s);
    r[5] = Cut16(r[5] * s);
    r[0] = Cut16(r[0] * s);
    r[1] = Cut16(r[1] * s);
    r[2] = Cut16(r[2] * s);
  }
}

// Quaternion w, x, y, z of the scaled rows: t0..t3 are four times w^2,
// x^2, y^2, z^2 in Q14 (sums of int16 values, no overflow).
inline void Quaternion(const int32_t r[9], int32_t q[4]) {
  const int32_t qw = QuatElement(kQ14One + r[0] + r[4] + r[8]);
  const int32_t qx = QuatElement(kQ14One + r[0] - r[4] - r[8]);
  const int32_t qy = QuatElement(kQ14One - r[0] + r[4] - r[8]);
  const int32_t qz = QuatElement(kQ14One - r[0] - r[4] + r[8]);
  // Largest element, the lower index on equality (qw >= 0 already).
  int largest = 0;
  int32_t best = qw;
  if (qx > best) {
    largest = 1;
    best = qx;
  }
  if (qy > best) {
    largest = 2;
    best = qy;
  }
  if (qz > best) {
    largest = 3;
  }
  // Sign terms by the largest element; its own term is 1.
  const int32_t wx = r[5] - r[7], wy = r[6] - r[2], wz = r[1] - r[3];
  const int32_t xy = r[3] + r[1], xz = r[2] + r[6], yz = r[7] + r[5];
  int32_t s0, s1, s2, s3;
  switch (largest) {
    // clang-format off
    case 0: s0 = 1;  s1 = wx; s2 = wy; s3 = wz; break;
    case 1: s0 = wx; s1 = 1;  s2 = xy; s3 = xz; break;
    case 2: s0 = wy; s1 = xy; s2 = 1;  s3 = yz; break;
    // clang-format on
    default:
      s0 = wz;
      s1 = xz;
      s2 = yz;
      s3 = 1;
      break;
  }
  q[0] = qw;
  q[1] = QuatSign(qx, s0, s1);
  q[2] = QuatSign(qy, s0, s2);
  q[3] = QuatSign(qz, s0, s3);
}

// Yaw without a reference direction, -1 when there is no horizontal
// direction. z-y-z Euler angles: phi from the last column, psi from rows 0
// and 1 turned back by phi. theta = atan2(R8, the turned R2/R5 term) serves
// only as the test for a direction, and the arctangent gives "no direction"
// exactly when both of its arguments are zero, so the test is made on the
// arguments themselves.
inline int32_t YawEuler(const int32_t r[9]) {
  int32_t phi = 0, sp = 0, cp = 32767;  // sin(0), cos(0)
  if (r[2] != 0 || r[5] != 0) {
    phi = p::Atan2(r[2], r[5]);  // 0..23039
    sp = p::SinReduced(phi);
    cp = p::CosReduced(phi);
  }
  // |Ri| <= 32768 and |sp|, |cp| <= 32767: each pair sum plus 16384 stays
  // below 2^31.
  const int32_t thetaY = Cut16((r[2] * cp + r[5] * sp + 16384) >> 15);
  if (r[8] == 0 && thetaY == 0) return -1;
  const int32_t psi = p::Atan2(Cut16((r[4] * cp - r[1] * sp + 16384) >> 15),
                               Cut16((r[3] * cp - r[0] * sp + 16384) >> 15));
  return psi == -1 ? -1 : p::ReduceAngle(-psi - phi);
}

// Yaw of the reference direction d (not zero), -1 when it is vertical.
inline int32_t YawReference(const int32_t r[9], const int32_t d[3]) {
  const int32_t n = Cut16((Dot3(d[0], r[0], d[1], r[1], d[2], r[2]) + 64) >> 7);
  const int32_t w =
      Cut16(-((Dot3(d[0], r[3], d[1], r[4], d[2], r[5]) + 64) >> 7));
  return p::Atan2(n, w);
}

// Dip, the angle of the normalised, laid-out H below the plane normal to
// A: c is the cosine of the angle between A and H in Q15 (2^22 >> 7).
inline int32_t Dip(const int32_t h[3], const int32_t a[3]) {
  const int32_t c = (Dot3(a[0], h[0], a[1], h[1], a[2], h[2]) + 64) >> 7;
  // Parallel: c would not fit in 16 bits, nor the root below.
  if (c >= 32768) return QXSC_QUARTER_TURN;
  if (c <= -32768) return -QXSC_QUARTER_TURN;
  if (c == 0) return 0;  // perpendicular: the root would be 32768
  // 0 < |c| < 32768: c^2 < 2^30, the root fits in 1..32767.
  const int32_t d = p::Atan2(p::Sqrt((1 << 30) - c * c), c);
  return d > QXSC_QUARTER_TURN ? d - QXSC_TURN : d;
}

// Pitch and roll from row 2: the angles of the x and y axes below and above
// the horizontal, and both mirrored to 180 degrees minus the angle when the
// z axis points down (R8 < 0). False, with nothing formed, when there is no
// direction for the pitch (A zero). The square sums can reach 2^31 only for
// cut rows of a failed normalisation; they wrap and the square root gives 0.
struct Tilt {
  int32_t pitch90, roll90, pitch180, roll180;
};
inline bool PitchRoll(const int32_t r[9], Tilt* t) {
  const int32_t pitch =
      p::Atan2(p::Sqrt(Dot2(r[7], r[7], r[8], r[8])), Cut16(-r[6]));
  if (pitch == -1) return false;
  t->pitch90 = HalfTurn(pitch);
  t->roll90 = HalfTurn(p::Atan2(p::Sqrt(Dot2(r[6], r[6], r[8], r[8])), r[7]));
  t->pitch180 = r[8] >= 0 ? t->pitch90 : Mirror180(t->pitch90);
  t->roll180 = r[8] >= 0 ? t->roll90 : Mirror180(t->roll90);
  return true;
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

// The solver works on int32 copies of its int16 inputs and outputs, reads
// every input before it writes an output, and calls the primitives' inline
// bodies.
extern "C" int16_t QXSC_Direction6D(
    const int16_t hvec[3], const int16_t avec[3], const int16_t dvec[3],
    const int16_t hlayout[9], const int16_t alayout[9], int16_t* yaw,
    int16_t* dip, int16_t* hnorm, int16_t* hhoriz, int16_t* anorm,
    int16_t* pitch180, int16_t* pitch90, int16_t* roll180, int16_t* roll90,
    int16_t rotation[9], int16_t quaternion[4]) {
  int32_t h[3] = {hvec[0], hvec[1], hvec[2]};
  int32_t a[3] = {avec[0], avec[1], avec[2]};
  const int32_t d[3] = {dvec[0], dvec[1], dvec[2]};

  // Normalisation; a vector that fails goes on with its raw components and
  // its magnitude output keeps its value.
  int32_t hn = 0, an = 0;
  const bool okH = Normalize(h, &hn);
  const bool okA = Normalize(a, &an);
  int32_t result =
      okH ? (QXSC_DIR_YAW_VALID | QXSC_DIR_PITCH_VALID) : QXSC_DIR_PITCH_VALID;
  if (!okA) result = 0;

  Layout(h, hlayout);
  Layout(a, alayout);

  int32_t r[9];
  RotationRows(h, a, r);
  ScaleRows(r);
  int32_t q[4];
  Quaternion(r, q);

  // Yaw; -1 when there is no horizontal direction (yaw then stays unwritten,
  // except with a reference direction, where -1 is written).
  const bool reference = d[0] != 0 || d[1] != 0 || d[2] != 0;
  const int32_t yawOut = reference ? YawReference(r, d) : YawEuler(r);
  if (yawOut == -1) result &= ~QXSC_DIR_YAW_VALID;

  const int32_t dipOut = Dip(h, a);
  // The horizontal intensity takes the norm just found, or the kept one if
  // the field could not be normalised. |hnorm x cos| <= 32768 x 32767.
  const int32_t hNormUsed = okH ? hn : *hnorm;
  // dipOut is within a quarter turn of zero, so the cosine's quarter-turn
  // shift lands in 0..11520 and needs no reduction.
  const int32_t hh =
      Cut16(Round(hNormUsed * p::SinReduced(dipOut + QXSC_QUARTER_TURN), 15));

  rotation[0] = (int16_t)r[0];
  rotation[1] = (int16_t)r[1];
  rotation[2] = (int16_t)r[2];
  rotation[3] = (int16_t)r[3];
  rotation[4] = (int16_t)r[4];
  rotation[5] = (int16_t)r[5];
  rotation[6] = (int16_t)r[6];
  rotation[7] = (int16_t)r[7];
  rotation[8] = (int16_t)r[8];
  quaternion[0] = (int16_t)q[0];
  quaternion[1] = (int16_t)q[1];
  quaternion[2] = (int16_t)q[2];
  quaternion[3] = (int16_t)q[3];
  if (okH) *hnorm = (int16_t)hn;
  if (okA) *anorm = (int16_t)an;
  if (reference || yawOut != -1) *yaw = (int16_t)yawOut;
  *dip = (int16_t)dipOut;
  *hhoriz = (int16_t)hh;

  Tilt t;
  if (!PitchRoll(r, &t)) {
    *pitch90 = -1;
    return (int16_t)(result & ~QXSC_DIR_PITCH_VALID);
  }
  *pitch90 = (int16_t)t.pitch90;
  *roll90 = (int16_t)t.roll90;
  *pitch180 = (int16_t)t.pitch180;
  *roll180 = (int16_t)t.roll180;
  return (int16_t)result;
}

extern "C" int16_t QXSC_FilterAngle(int16_t angle, int16_t prevAngle,
                                    int16_t coef) {
  const int32_t e = p::WrapAngle(angle, 1);
  const int32_t f = p::WrapAngle(prevAngle, 1);
  const int32_t g = p::WrapAngle(e - f, 1);  // -11520..11519
  const int32_t h = g < 0 ? -g : g;          // 0..11520
  uint32_t k = 32767;
  // h is a reduced angle already: its cosine needs no reduction.
  if (coef > 0 && p::CosReduced(h) * coef > 134217727) k = 4096;
  int32_t d = (int32_t)((k * (uint32_t)h + 32768u) >> 16);
  if (g < 0) d = -d;
  return (int16_t)p::ReduceAngle(f + d);
}
