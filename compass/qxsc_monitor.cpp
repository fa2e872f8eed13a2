/*
 * Field-consistency monitor (see qxsc_monitor.h).
 */
#include "compass/qxsc_monitor.h"

#include "compass/qxsc_math.h"

namespace {

constexpr int32_t kUnit = 2048;             // length of a scaled vector, Q11
constexpr int32_t kUnitSq = kUnit * kUnit;  // 2^22
constexpr int kDipFracBits = 8;             // dipSum is s_r << 8 (Q19)
constexpr int kDipLearnShift = 3;           // 1/8 per sample while learning
constexpr int kDipFollowShift = 8;          // 1/256 per sample afterwards

inline int32_t Abs32(int32_t v) { return v < 0 ? -v : v; }

bool SameOffset(const int16_t a[3], const int16_t b[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Every component within -16383..16383, so that the sum of the squares
// stays below 2^30.
bool Fits14(const int16_t v[3]) {
  return Abs32(v[0]) <= 16383 && Abs32(v[1]) <= 16383 && Abs32(v[2]) <= 16383;
}
int32_t SumOfSquares(const int16_t v[3]) {
  return (int32_t)v[0] * v[0] + (int32_t)v[1] * v[1] + (int32_t)v[2] * v[2];
}

// v scaled to length 2048 from its squared length q (1..2^30 - 1): the
// inverse square root's mantissa m (16384..32767) and exponent e give
// 1 / |v| = m x 2^-(14 + e), so each component is m x v >> (e + 3), rounded
// by that many bits. |m x v| < 2^15 x 2^14 = 2^29; the result is within
// about 0.04 % of 2048 x v / |v|.
void ScaleToUnit(const int16_t v[3], int32_t q, int32_t out[3]) {
  int16_t e = 0;
  const int32_t m = QXSC_InvSqrt(q, &e) >> (16 - e);
  const int shift = e + 3;
  const int32_t half = (int32_t)1 << (shift - 1);
  for (int i = 0; i < 3; ++i) out[i] = (m * v[i] + half) >> shift;
}

// The dip reference's sine s_r [Q11]: dipSum rounded by 8 bits.
int32_t DipSin(const QXSC_FieldMonitor* mon) {
  return (mon->dipSum + (1 << (kDipFracBits - 1))) >> kDipFracBits;
}

// Forgets the references; the offset in use is remembered so that only a
// later acceptance brings a radius.
void Drop(QXSC_FieldMonitor* mon, const int16_t ho[3]) {
  QXSC_ResetFieldMonitor(mon);
  mon->offset[0] = ho[0];
  mon->offset[1] = ho[1];
  mon->offset[2] = ho[2];
}

// cos of the dip for the reference sine s_r = dipSum >> 8 [Q11]:
// sqrt(2^22 - s_r^2), s_r within -2048..2048 so the argument is 0..2^22.
int16_t CosFromSin(int32_t s) { return QXSC_Sqrt(kUnitSq - s * s); }

// Moves the dip reference towards s [Q11] by 1/2^shift of the difference;
// the first sample sets it. |s| <= 2048: dipSum stays within 2^19.
void LearnDip(QXSC_FieldMonitor* mon, int32_t s) {
  const int32_t previousSin = DipSin(mon);
  const int32_t target = s * (1 << kDipFracBits);
  if (mon->dipCount == 0) {
    mon->dipSum = target;
  } else {
    const int shift =
        mon->dipCount < QXSC_MON_DIP_LEARN ? kDipLearnShift : kDipFollowShift;
    mon->dipSum += (target - mon->dipSum) >> shift;
  }
  if (mon->dipCount < QXSC_MON_DIP_LEARN) ++mon->dipCount;
  const int32_t sr = DipSin(mon);
  if (sr != previousSin || mon->dipCount == 1) mon->dipCos = CosFromSin(sr);
}

}  // namespace

extern "C" {

void QXSC_ResetFieldMonitor(QXSC_FieldMonitor* mon) {
  mon->state = QXSC_MON_IDLE;
  mon->offset[0] = mon->offset[1] = mon->offset[2] = 0;
  mon->radius = 0;
  mon->dipCount = 0;
  mon->dipSum = 0;
  mon->dipCos = 0;
  mon->evidenceMs = 0;
  mon->agreeMs = 0;
  mon->accSlow[0] = mon->accSlow[1] = mon->accSlow[2] = 0;
  mon->dipChord2 = -1;
}

int16_t QXSC_MonitorAccuracy(const QXSC_FieldMonitor* mon, int32_t accuracy) {
  if (mon->state == QXSC_MON_LOWERED_STATE && accuracy > QXSC_MON_LOWERED)
    return QXSC_MON_LOWERED;
  return (int16_t)accuracy;
}

int16_t QXSC_MonitorField(QXSC_FieldMonitor* mon, const int16_t hvec[3],
                          const int16_t avec[3], const int16_t ho[3],
                          int16_t radius, int32_t accuracy, int16_t valid,
                          int16_t stepMs) {
  // Not calibrated: nothing to compare with.
  if (accuracy < 3) {
    Drop(mon, ho);
    return (int16_t)accuracy;
  }
  // A newly accepted offset brings the radius of its fit; the state and
  // the dip reference carry over (the Earth's dip does not change with it).
  if (!SameOffset(ho, mon->offset)) {
    mon->offset[0] = ho[0];
    mon->offset[1] = ho[1];
    mon->offset[2] = ho[2];
    mon->radius = radius > 0 ? radius : 0;
    if (mon->state == QXSC_MON_IDLE && mon->radius > 0)
      mon->state = QXSC_MON_WATCHING;
  }
  if (mon->radius <= 0) {
    mon->state = QXSC_MON_IDLE;
    return (int16_t)accuracy;
  }
  if (valid == 0) return QXSC_MonitorAccuracy(mon, accuracy);

  // Magnitude: |h|^2 against (R -+ tol)^2, tol = R x 20 / 256 (below
  // 2^12 for R below 2^15 / 1.08, so both squares stay below 2^31).
  // Components within +-16383 keep |h|^2 below 2^30.
  const bool hFits = Fits14(hvec);
  const int32_t qh = hFits ? SumOfSquares(hvec) : 0;
  const int32_t r = mon->radius;
  const int32_t tol = (r * QXSC_MON_MAG_TOL_Q8) >> 8;
  const int32_t lo = r - tol, hi = r + tol;
  bool bad = !hFits || qh < lo * lo || qh > hi * hi;

  // Dip, when the accelerometer reads about 1 g and follows its low-pass.
  mon->dipChord2 = -1;
  bool steady = true;
  for (int i = 0; i < 3; ++i) {
    const int32_t d = (int32_t)avec[i] - mon->accSlow[i];
    if (Abs32(d) > QXSC_MON_ACC_STEADY) steady = false;
    mon->accSlow[i] = (int16_t)(mon->accSlow[i] + (d >> 3));
  }
  constexpr int32_t kLoG = QXSC_MON_ACC_ONE_G - QXSC_MON_ACC_TOL;
  constexpr int32_t kHiG = QXSC_MON_ACC_ONE_G + QXSC_MON_ACC_TOL;
  const int32_t qa = steady && Fits14(avec) ? SumOfSquares(avec) : 0;
  if (hFits && qh > 0 && qa >= kLoG * kLoG && qa <= kHiG * kHiG) {
    int32_t h[3], a[3];
    ScaleToUnit(hvec, qh, h);
    ScaleToUnit(avec, qa, a);
    // Components within +-2048: the dot product is below 2^23.
    int32_t s = (h[0] * a[0] + h[1] * a[1] + h[2] * a[2] + (1 << 10)) >> 11;
    if (s > kUnit) s = kUnit;  // sin(dip) [Q11]
    if (s < -kUnit) s = -kUnit;
    bool dipBad = false;
    if (mon->dipCount >= QXSC_MON_DIP_LEARN) {
      const int32_t c = CosFromSin(s);
      const int32_t dc = c - mon->dipCos, ds = s - DipSin(mon);  // within 4096
      mon->dipChord2 = dc * dc + ds * ds;                        // below 2^25
      dipBad = mon->dipChord2 > QXSC_MON_DIP_TOL * QXSC_MON_DIP_TOL;
    }
    if (!bad && !dipBad && mon->state == QXSC_MON_WATCHING) LearnDip(mon, s);
    bad = bad || dipBad;
  }

  // Evidence and recovery.
  if (mon->state == QXSC_MON_WATCHING) {
    int32_t e = (int32_t)mon->evidenceMs + (bad ? stepMs : -stepMs);
    if (e < 0) e = 0;
    if (e >= QXSC_MON_TRIGGER_MS) {
      mon->state = QXSC_MON_LOWERED_STATE;
      mon->agreeMs = 0;
      e = QXSC_MON_TRIGGER_MS;
    }
    mon->evidenceMs = (int16_t)e;
  } else {
    int32_t g = bad ? 0 : (int32_t)mon->agreeMs + stepMs;
    if (g >= QXSC_MON_RECOVER_MS) {
      mon->state = QXSC_MON_WATCHING;
      mon->evidenceMs = 0;
      g = 0;
    }
    mon->agreeMs = (int16_t)g;
  }
  return QXSC_MonitorAccuracy(mon, accuracy);
}

}  // extern "C"
