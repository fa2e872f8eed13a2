/*
 * Field-consistency monitor (see qxsc_monitor.h).
 */
#include "qxsc_monitor.h"

#include "qxsc_direction.h"
#include "qxsc_math.h"

namespace {

constexpr int32_t kUnit = 2048;           // length of a scaled vector, Q11
constexpr int32_t kUnitSq = kUnit * kUnit;  // 2^22
constexpr int kDipFracBits = 8;           // dipSum is s_r << 8 (Q19)
constexpr int kDipLearnShift = 3;         // 1/8 per sample while learning
constexpr int kDipFollowShift = 8;        // 1/256 per sample afterwards

inline int32_t Abs32(int32_t v) { return v < 0 ? -v : v; }

bool SameOffset(const int16_t a[3], const int16_t b[3]) {
  return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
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
  const int32_t target = s * (1 << kDipFracBits);
  if (mon->dipCount == 0) {
    mon->dipSum = target;
  } else {
    const int shift =
        mon->dipCount < QXSC_MON_DIP_LEARN ? kDipLearnShift : kDipFollowShift;
    mon->dipSum += (target - mon->dipSum) >> shift;
  }
  if (mon->dipCount < QXSC_MON_DIP_LEARN) ++mon->dipCount;
  const int32_t sr = (mon->dipSum + (1 << (kDipFracBits - 1))) >> kDipFracBits;
  mon->dipCos = CosFromSin(sr);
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
  mon->magDev = 0;
  mon->dipDev = -1;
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

  // Magnitude.
  int16_t h[3] = {hvec[0], hvec[1], hvec[2]};
  int16_t hn = 0;
  const bool hScaled = QXSC_NormalizeVector(h, &hn) == 1;
  bool bad = true;
  if (hScaled) {
    const int32_t dev = (int32_t)hn - mon->radius;
    mon->magDev = (int16_t)dev;  // |dev| <= 32767: both are 0..32767
    bad = Abs32(dev) * 256 > (int32_t)mon->radius * QXSC_MON_MAG_TOL_Q8;
  } else {
    mon->magDev = 32767;
  }

  // Dip, when the accelerometer reads about 1 g.
  mon->dipDev = -1;
  bool steady = true;
  for (int i = 0; i < 3; ++i) {
    const int32_t d = (int32_t)avec[i] - mon->accSlow[i];
    if (Abs32(d) > QXSC_MON_ACC_STEADY) steady = false;
    mon->accSlow[i] = (int16_t)(mon->accSlow[i] + (d >> 3));
  }
  int16_t a[3] = {avec[0], avec[1], avec[2]};
  int16_t an = 0;
  if (hScaled && steady && QXSC_NormalizeVector(a, &an) == 1 &&
      Abs32((int32_t)an - QXSC_MON_ACC_ONE_G) <= QXSC_MON_ACC_TOL) {
    // |h| = |a| = 2048 within 0.1 %: the dot product is below 2^23.
    const int32_t dot = (int32_t)h[0] * a[0] + (int32_t)h[1] * a[1] +
                        (int32_t)h[2] * a[2];
    int32_t s = (dot + (1 << 10)) >> 11;  // sin(dip) [Q11]
    if (s > kUnit) s = kUnit;
    if (s < -kUnit) s = -kUnit;
    bool dipBad = false;
    if (mon->dipCount >= QXSC_MON_DIP_LEARN) {
      const int32_t c = CosFromSin(s);
      const int32_t sr =
          (mon->dipSum + (1 << (kDipFracBits - 1))) >> kDipFracBits;
      const int32_t dc = c - mon->dipCos, ds = s - sr;  // each within 4096
      mon->dipDev = QXSC_Sqrt(dc * dc + ds * ds);       // below 2^25
      dipBad = mon->dipDev > QXSC_MON_DIP_TOL;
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
