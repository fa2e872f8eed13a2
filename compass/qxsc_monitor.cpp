/*
 * Field-consistency monitor (see qxsc_monitor.h).
 */
#include "compass/qxsc_monitor.h"

#include "compass/internal/qxsc_prim.h"

namespace {

namespace p = qxsc_prim;

constexpr int32_t kUnit = 2048;             // length of a scaled vector, Q11
constexpr int32_t kUnitSq = kUnit * kUnit;  // 2^22
constexpr int kDipFracBits = 8;             // dipSum is s_r << 8 (Q19)
constexpr int kMagFracBits = 4;             // magSum is R << 4 (Q4)
constexpr int kLearnShift = 3;              // 1/8 per sample while learning

// |v| <= limit for limit >= 0, as one unsigned comparison: v + limit lies
// in 0..2 x limit exactly then (below 0 it wraps to above 2^31).
inline bool Within(int32_t v, int32_t limit) {
  return (uint32_t)(v + limit) <= (uint32_t)(2 * limit);
}

// All three components equal, compared without a branch per component.
inline bool SameOffset(const int16_t a[3], const int16_t b[3]) {
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2])) == 0;
}

// Every component within -16383..16383, so that the sum of the squares
// stays below 2^30.
inline bool Fits14(const int16_t v[3]) {
  return Within(v[0], 16383) && Within(v[1], 16383) && Within(v[2], 16383);
}
inline int32_t SumOfSquares(const int16_t v[3]) {
  return (int32_t)v[0] * v[0] + (int32_t)v[1] * v[1] + (int32_t)v[2] * v[2];
}
// The same for any components, summed unsigned (below 3 x 2^30).
inline uint32_t SumOfSquaresU(const int16_t v[3]) {
  return (uint32_t)((int32_t)v[0] * v[0]) + (uint32_t)((int32_t)v[1] * v[1]) +
         (uint32_t)((int32_t)v[2] * v[2]);
}

// q outside lo^2..hi^2 (0 <= lo <= hi <= 46340, q >= 0), as one unsigned
// comparison: q - lo^2 lies in 0..hi^2 - lo^2 exactly inside.
inline bool OutsideSquares(int32_t q, int32_t lo, int32_t hi) {
  return (uint32_t)(q - lo * lo) > (uint32_t)(hi * hi - lo * lo);
}

// v scaled to length 2048 from its squared length q (1..2^30 - 1): the
// inverse square root's mantissa m (16384..32767) and exponent e give
// 1 / |v| = m x 2^-(14 + e), so each component is m x v >> (e + 3), rounded
// by that many bits. |m x v| < 2^15 x 2^14 = 2^29; the result is within
// about 0.04 % of 2048 x v / |v|.
inline void ScaleToUnit(const int16_t v[3], int32_t q, int32_t out[3]) {
  int32_t e = 0;
  const int32_t m = p::InvSqrt(q, &e) >> (16 - e);
  const int shift = e + 3;
  const int32_t half = (int32_t)1 << (shift - 1);
  out[0] = (m * v[0] + half) >> shift;
  out[1] = (m * v[1] + half) >> shift;
  out[2] = (m * v[2] + half) >> shift;
}

// The dip reference's sine s_r [Q11]: dipSum rounded by 8 bits.
int32_t DipSin(const QXSC_FieldMonitor* mon) {
  return (mon->dipSum + (1 << (kDipFracBits - 1))) >> kDipFracBits;
}
// The magnitude reference R [decomposition units]: magSum rounded by 4 bits.
int32_t MagRef(const QXSC_FieldMonitor* mon) {
  return (mon->magSum + (1 << (kMagFracBits - 1))) >> kMagFracBits;
}

// Forgets the references; the offset in use is remembered.
void Drop(QXSC_FieldMonitor* mon, const int16_t ho[3]) {
  QXSC_ResetFieldMonitor(mon);
  mon->offset[0] = ho[0];
  mon->offset[1] = ho[1];
  mon->offset[2] = ho[2];
}

// cos of the dip for the reference sine s_r = dipSum >> 8 [Q11]:
// sqrt(2^22 - s_r^2), s_r within -2048..2048 so the argument is 0..2^22.
inline int16_t CosFromSin(int32_t s) {
  return (int16_t)p::Sqrt(kUnitSq - s * s);
}

// Moves a reference (sum, in 2^bits of its unit) towards value by 1/8 of
// the difference; the first sample sets it unless the reference was
// seeded. |value| < 2^15 and bits <= 8: the sum stays within 2^23.
void Learn(int32_t* sum, int16_t* count, int16_t seeded, int32_t value,
           int bits) {
  const int32_t target = value * (1 << bits);
  if (*count == 0 && seeded == 0) {
    *sum = target;
  } else {
    *sum += (target - *sum) >> kLearnShift;
  }
  ++*count;
}

void LearnDip(QXSC_FieldMonitor* mon, int32_t s) {
  const int32_t previousSin = DipSin(mon);
  const int16_t first = mon->dipCount == 0 && mon->seeded == 0;
  Learn(&mon->dipSum, &mon->dipCount, mon->seeded, s, kDipFracBits);
  const int32_t sr = DipSin(mon);
  if (sr != previousSin || first) mon->dipCos = CosFromSin(sr);
}

// The magnitude reference learns |h| (qh = |h|^2 below 2^30, so the root
// is 0..32767); an unseeded reference starts from the fit's radius when
// one is known, else from the first sample.
void LearnMag(QXSC_FieldMonitor* mon, int32_t qh, int16_t radius) {
  int16_t from = mon->seeded;
  if (mon->magCount == 0 && from == 0 && radius > 0) {
    mon->magSum = (int32_t)radius * (1 << kMagFracBits);
    from = 1;
  }
  Learn(&mon->magSum, &mon->magCount, from, p::Sqrt(qh), kMagFracBits);
}

// The reference is judged once learned, or at once when it was seeded.
bool MagJudged(const QXSC_FieldMonitor* mon) {
  return mon->magCount >= QXSC_MON_LEARN ||
         (mon->seeded != 0 && mon->magSum > 0);
}
bool DipJudged(const QXSC_FieldMonitor* mon) {
  return mon->dipCount >= QXSC_MON_LEARN ||
         (mon->seeded != 0 && mon->dipCos > 0);
}

// Lowered: the device must turn while the field agrees before the
// accuracy comes back. A sample that agrees and whose field direction
// (unit vector u, Q11) lies more than QXSC_MON_TURN from the last credited
// one earns a credit.
void CreditTurn(QXSC_FieldMonitor* mon, const int32_t u[3]) {
  int32_t d2 = 0;
  for (int i = 0; i < 3; ++i) {
    const int32_t d = u[i] - mon->turnDir[i];  // within 4096
    d2 += d * d;                               // below 2^25
  }
  if (d2 <= QXSC_MON_TURN * QXSC_MON_TURN) return;
  for (int i = 0; i < 3; ++i) mon->turnDir[i] = (int16_t)u[i];
  if (mon->turns < QXSC_MON_TURNS) ++mon->turns;
}

// A turn starts again: no credits, no agreement yet.
void StartTurn(QXSC_FieldMonitor* mon) {
  mon->turns = 0;
  mon->agreeMs = 0;
}

// Watching: the offset in use is confirmed once the device has turned with
// the field agreeing; disagreement for QXSC_MON_TRIGGER_MS lowers the
// accuracy, or, for an offset other than the confirmed one, falls back to
// the confirmed one.
void Watch(QXSC_FieldMonitor* mon, int32_t h[3], bool hScaled,
           const int16_t hvec[3], int32_t qh, bool turned, bool confirmedInUse,
           int32_t e) {
  if (turned && !confirmedInUse) {
    for (int i = 0; i < 3; ++i) mon->confirmed[i] = mon->offset[i];
    mon->hasConfirmed = 1;
  }
  if (e < QXSC_MON_TRIGGER_MS) return;
  StartTurn(mon);
  if (mon->hasConfirmed != 0 && !confirmedInUse) {
    mon->restore = QXSC_MON_FALLBACK;
    return;
  }
  mon->state = QXSC_MON_LOWERED_STATE;
  if (!hScaled && qh > 0) ScaleToUnit(hvec, qh, h);
  for (int i = 0; i < 3; ++i) mon->turnDir[i] = (int16_t)h[i];
}

// Holding (below 3 with a confirmed offset, its references kept): with the
// confirmed offset in use, a turn in agreement returns to it at accuracy 3;
// with another one in use (learned since), disagreement falls back to the
// confirmed one while the estimator learns on.
void Hold(QXSC_FieldMonitor* mon, bool turned, bool confirmedInUse, int32_t e) {
  if (confirmedInUse) {
    if (!turned) return;
    mon->restore = QXSC_MON_RETURN;
    mon->state = QXSC_MON_WATCHING;
    StartTurn(mon);
  } else if (e >= QXSC_MON_TRIGGER_MS) {
    mon->restore = QXSC_MON_FALLBACK;
    StartTurn(mon);
  }
}

// Lowered: back to watching once the evidence has run down to 0 (more
// agreement than disagreement) and the device has turned through
// QXSC_MON_TURNS credited directions; after QXSC_MON_REOPEN_MS lowered in
// all (the watching in between taking a quarter of its time off), asks for
// a re-open, or for a fallback when an offset other than the confirmed one
// is in use.
void Recover(QXSC_FieldMonitor* mon, bool turned, bool confirmedInUse,
             int16_t stepMs) {
  if (turned) {
    mon->state = QXSC_MON_WATCHING;
    return;
  }
  mon->lowered4 += 4 * stepMs;
  if (mon->lowered4 < 4 * QXSC_MON_REOPEN_MS) return;
  mon->lowered4 = 0;
  if (mon->hasConfirmed != 0 && !confirmedInUse) {
    mon->restore = QXSC_MON_FALLBACK;
  } else {
    mon->reopen = 1;
  }
}

// What one sample shows, passed from step to step of QXSC_MonitorField.
struct Judgement {
  bool hFits;    // every component of h within -16383..16383
  int32_t qh;    // |h|^2 (below 2^30), 0 when h does not fit
  int32_t r;     // the magnitude reference as judged, 0 when not judged
  bool bad;      // the magnitude disagrees, or h does not fit
  bool gross;    // a check disagrees beyond twice its tolerance
  bool dipSeen;  // the accelerometer let the dip be measured
  bool dipBad;   // the dip disagrees
  bool moved;    // the field moved while gravity held still
  int32_t s;     // sin(dip) of the sample [Q11] when dipSeen
  int32_t h[3];  // h scaled to length 2048, once hScaled
  bool hScaled;
};

// A newly accepted offset keeps the references (the Earth's field does not
// change with it) and must earn its own turn.
inline void FollowOffset(QXSC_FieldMonitor* mon, const int16_t ho[3]) {
  if (SameOffset(ho, mon->offset)) return;
  mon->offset[0] = ho[0];
  mon->offset[1] = ho[1];
  mon->offset[2] = ho[2];
  StartTurn(mon);
  mon->evidenceMs = 0;
}

// Calibrated, fresh or from a saved calibration: watched from the first
// sample. Below 3 with a confirmed offset: holding its references. The
// estimator back at 3 on its own with another offset: the change has proved
// permanent, the confirmed offset goes.
inline void EnterState(QXSC_FieldMonitor* mon, const int16_t ho[3],
                       int32_t accuracy) {
  if (accuracy >= 3 &&
      (mon->state == QXSC_MON_IDLE || mon->state == QXSC_MON_HOLDING)) {
    if (mon->hasConfirmed != 0 && !SameOffset(ho, mon->confirmed))
      mon->hasConfirmed = 0;
    mon->state = QXSC_MON_WATCHING;
    StartTurn(mon);
  } else if (accuracy < 3 && mon->state != QXSC_MON_HOLDING) {
    mon->state = QXSC_MON_HOLDING;
    StartTurn(mon);
  }
}

// Magnitude: |h|^2 against (R -+ tol)^2, tol = R x TOL / 256 (R below
// 2^15 / 1.2 keeps both squares below 2^31; a larger R is not judged).
// Components within +-16383 keep |h|^2 below 2^30. The learned (or kept)
// magnitude is judged; a single fit's radius is only its start (it can lie
// far from the field when the fit's samples are few or flat, while the
// averaged offset is still good).
inline void JudgeMagnitude(QXSC_FieldMonitor* mon, const int16_t hvec[3],
                           Judgement* j) {
  j->hFits = Fits14(hvec);
  j->qh = j->hFits ? SumOfSquares(hvec) : 0;
  j->bad = !j->hFits;
  j->gross = false;
  j->r = MagJudged(mon) ? MagRef(mon) : 0;
  mon->radius = (int16_t)j->r;
  if (!j->hFits || j->r <= 0) return;
  const int32_t r = j->r, qh = j->qh;
  const int32_t tol = (r * QXSC_MON_MAG_TOL_Q8) >> 8;
  const int32_t lo = r - tol, hi = r + tol;
  j->bad = hi > 46340 || OutsideSquares(qh, lo, hi);
  const int32_t glo = r - 2 * tol, ghi = r + 2 * tol;
  j->gross = j->bad && (ghi > 46340 || OutsideSquares(qh, glo, ghi));
}

// The accelerometer's squared length when it reads steadily (every axis
// within QXSC_MON_ACC_STEADY of its low-pass, which follows 1/8 per
// sample), else 0. Summed unsigned: a component beyond +-16383 gives more
// than 2^28, outside the 1 g gate as it stands.
inline uint32_t SteadyGravity(QXSC_FieldMonitor* mon, const int16_t avec[3]) {
  int16_t* slow = mon->accSlow;
  const int32_t d0 = (int32_t)avec[0] - slow[0];
  const int32_t d1 = (int32_t)avec[1] - slow[1];
  const int32_t d2 = (int32_t)avec[2] - slow[2];
  slow[0] = (int16_t)(slow[0] + (d0 >> 3));
  slow[1] = (int16_t)(slow[1] + (d1 >> 3));
  slow[2] = (int16_t)(slow[2] + (d2 >> 3));
  const bool steady = Within(d0, QXSC_MON_ACC_STEADY) &&
                      Within(d1, QXSC_MON_ACC_STEADY) &&
                      Within(d2, QXSC_MON_ACC_STEADY);
  return steady ? SumOfSquaresU(avec) : 0;
}

// Gravity held still (a, its direction scaled to 2048, within
// QXSC_MON_TILT_MOVE of where the steady run began): the field's part along
// it, v = h.a / 2048, is the same for every heading. Its fast and slow
// low-passes (Q4) drifting apart by more than QXSC_MON_STEADY_TOL is the
// field changing, a gross disagreement. Components of h within +-16383 and
// of a within +-2048: the dot product is below 2^27, v within 2^14, the
// low-passes within 2^18.
inline void JudgeStillField(QXSC_FieldMonitor* mon, const int16_t hvec[3],
                            const int32_t a[3], Judgement* j) {
  const int32_t v =
      (hvec[0] * a[0] + hvec[1] * a[1] + hvec[2] * a[2] + (1 << 10)) >> 11;
  const int32_t v4 = v * 16;
  // Components within 4096: the squared chord is below 2^25.
  const int32_t t0 = a[0] - mon->tiltDir[0], t1 = a[1] - mon->tiltDir[1],
                t2 = a[2] - mon->tiltDir[2];
  if (mon->steadyCount == 0 ||
      t0 * t0 + t1 * t1 + t2 * t2 > QXSC_MON_TILT_MOVE * QXSC_MON_TILT_MOVE) {
    mon->tiltDir[0] = (int16_t)a[0];
    mon->tiltDir[1] = (int16_t)a[1];
    mon->tiltDir[2] = (int16_t)a[2];
    mon->vertFast = mon->vertSlow = v4;
    mon->steadyCount = 1;
    return;
  }
  mon->vertFast += (v4 - mon->vertFast) >> 2;
  mon->vertSlow += (v4 - mon->vertSlow) >> 5;
  if (mon->steadyCount < QXSC_MON_STEADY_SETTLE) {
    ++mon->steadyCount;
    return;
  }
  j->moved = !Within(mon->vertFast - mon->vertSlow, QXSC_MON_STEADY_TOL * 16);
  j->gross = j->gross || j->moved;
}

// Dip, when the accelerometer reads about 1 g and follows its low-pass:
// the chord between the sample's (cos, sin) of the dip and the reference's.
inline void JudgeDip(QXSC_FieldMonitor* mon, const int16_t hvec[3],
                     const int16_t avec[3], int16_t stepMs, Judgement* j) {
  mon->dipChord2 = -1;
  constexpr int32_t kLoG = QXSC_MON_ACC_ONE_G - QXSC_MON_ACC_TOL;
  constexpr int32_t kHiG = QXSC_MON_ACC_ONE_G + QXSC_MON_ACC_TOL;
  const uint32_t qa = SteadyGravity(mon, avec);
  j->h[0] = j->h[1] = j->h[2] = 0;
  j->hScaled = false;
  j->dipBad = false;
  j->s = 0;
  j->moved = false;
  j->dipSeen =
      j->hFits && j->qh > 0 &&
      qa - (uint32_t)(kLoG * kLoG) <= (uint32_t)(kHiG * kHiG - kLoG * kLoG);
  if (!j->dipSeen) {
    mon->steadyCount = 0;
    mon->gateRun = 0;
    return;
  }
  if (mon->gateRun < QXSC_MON_DIP_SETTLE_MS) mon->gateRun += stepMs;
  int32_t a[3];
  ScaleToUnit(hvec, j->qh, j->h);
  j->hScaled = true;
  ScaleToUnit(avec, (int32_t)qa, a);
  JudgeStillField(mon, hvec, a, j);
  if (mon->gateRun < QXSC_MON_DIP_SETTLE_MS) {
    j->dipSeen = false;
    return;
  }
  // Components within +-2048: the dot product is below 2^23.
  int32_t s =
      (j->h[0] * a[0] + j->h[1] * a[1] + j->h[2] * a[2] + (1 << 10)) >> 11;
  if (s > kUnit) s = kUnit;  // sin(dip) [Q11]
  if (s < -kUnit) s = -kUnit;
  j->s = s;
  if (!DipJudged(mon)) return;
  const int32_t c = CosFromSin(s);
  const int32_t dc = c - mon->dipCos, ds = s - DipSin(mon);  // within 4096
  mon->dipChord2 = dc * dc + ds * ds;                        // below 2^25
  j->dipBad = mon->dipChord2 > QXSC_MON_DIP_TOL * QXSC_MON_DIP_TOL;
  j->gross =
      j->gross || mon->dipChord2 > 4 * QXSC_MON_DIP_TOL * QXSC_MON_DIP_TOL;
}

// References learn from the samples that agree while watching, until each
// holds QXSC_MON_LEARN samples; then they stay.
inline void LearnReferences(QXSC_FieldMonitor* mon, const Judgement& j,
                            int16_t radius) {
  if (j.bad || j.dipBad || j.moved || mon->state != QXSC_MON_WATCHING) return;
  if (j.hFits && mon->magCount < QXSC_MON_LEARN) LearnMag(mon, j.qh, radius);
  if (j.dipSeen && mon->dipCount < QXSC_MON_LEARN) LearnDip(mon, j.s);
}

// Evidence: + stepMs for a disagreeing sample (QXSC_MON_GROSS times that for
// a gross one), - stepMs for an agreeing one, within 0..QXSC_MON_TRIGGER_MS,
// in every state.
inline int32_t AddEvidence(QXSC_FieldMonitor* mon, bool bad, bool gross,
                           int16_t stepMs) {
  int32_t e = (int32_t)mon->evidenceMs +
              (bad ? (gross ? QXSC_MON_GROSS * stepMs : stepMs) : -stepMs);
  if (e < 0) e = 0;
  if (e > QXSC_MON_TRIGGER_MS) e = QXSC_MON_TRIGGER_MS;
  mon->evidenceMs = (int16_t)e;
  return e;
}

// Turn credits on the samples that agree (the magnitude judged), where a
// turn is asked for: to confirm a new offset, to recover, to return.
inline void CountTurn(QXSC_FieldMonitor* mon, const int16_t hvec[3],
                      Judgement* j, bool confirmedInUse, int16_t stepMs) {
  const bool wantTurn = mon->state == QXSC_MON_LOWERED_STATE ||
                        (mon->state == QXSC_MON_HOLDING) == confirmedInUse;
  if (wantTurn && !j->bad && j->r > 0 && j->qh > 0) {
    if (!j->hScaled) ScaleToUnit(hvec, j->qh, j->h);
    j->hScaled = true;
    CreditTurn(mon, j->h);
    if (mon->agreeMs < QXSC_MON_CONFIRM_MS) mon->agreeMs += stepMs;
  } else if (j->bad && mon->state != QXSC_MON_LOWERED_STATE) {
    // Confirming or returning needs a whole turn in agreement: a wrong
    // offset agrees in part of the orientations, and a moving device passes
    // through them quickly.
    StartTurn(mon);
  }
}

// The state's decision on the evidence e and the turn.
inline void Decide(QXSC_FieldMonitor* mon, const int16_t hvec[3], Judgement* j,
                   bool confirmedInUse, int32_t e, int16_t stepMs) {
  const bool turned = e == 0 && mon->turns >= QXSC_MON_TURNS;
  const bool held = turned && mon->agreeMs >= QXSC_MON_CONFIRM_MS;
  switch (mon->state) {
    case QXSC_MON_WATCHING:
      // Time watching wears the lowered time down at a quarter of its rate.
      mon->lowered4 -= stepMs;
      if (mon->lowered4 < 0) mon->lowered4 = 0;
      Watch(mon, j->h, j->hScaled, hvec, j->qh, held, confirmedInUse, e);
      break;
    case QXSC_MON_HOLDING:
      Hold(mon, held, confirmedInUse, e);
      break;
    default:
      Recover(mon, turned, confirmedInUse, stepMs);
      break;
  }
}

}  // namespace

extern "C" {

void QXSC_ResetFieldMonitor(QXSC_FieldMonitor* mon) {
  mon->state = QXSC_MON_IDLE;
  mon->offset[0] = mon->offset[1] = mon->offset[2] = 0;
  mon->seeded = 0;
  mon->magCount = 0;
  mon->magSum = 0;
  mon->radius = 0;
  mon->dipCount = 0;
  mon->dipSum = 0;
  mon->dipCos = 0;
  mon->evidenceMs = 0;
  StartTurn(mon);
  mon->turnDir[0] = mon->turnDir[1] = mon->turnDir[2] = 0;
  mon->lowered4 = 0;
  mon->reopen = 0;
  mon->accSlow[0] = mon->accSlow[1] = mon->accSlow[2] = 0;
  mon->dipChord2 = -1;
  mon->tiltDir[0] = mon->tiltDir[1] = mon->tiltDir[2] = 0;
  mon->steadyCount = 0;
  mon->gateRun = 0;
  mon->vertFast = mon->vertSlow = 0;
  mon->confirmed[0] = mon->confirmed[1] = mon->confirmed[2] = 0;
  mon->hasConfirmed = 0;
  mon->agreeMs = 0;
  mon->restore = QXSC_MON_KEEP;
}

int16_t QXSC_MonitorKeep(const QXSC_FieldMonitor* mon,
                         QXSC_MonitorReference* ref) {
  if (mon->radius <= 0 || mon->dipCount < QXSC_MON_LEARN) return 0;
  ref->magnitude = mon->radius;
  ref->dipSin = (int16_t)DipSin(mon);
  return 1;
}

int16_t QXSC_MonitorSeed(QXSC_FieldMonitor* mon,
                         const QXSC_MonitorReference* ref) {
  if (ref->magnitude < QXSC_MON_SEED_MIN || ref->dipSin < -kUnit ||
      ref->dipSin > kUnit)
    return 0;
  mon->seeded = 1;
  mon->magCount = 0;
  mon->magSum = (int32_t)ref->magnitude * (1 << kMagFracBits);
  mon->dipCount = 0;
  mon->dipSum = (int32_t)ref->dipSin * (1 << kDipFracBits);
  mon->dipCos = CosFromSin(ref->dipSin);
  if (mon->dipCos == 0) mon->dipCos = 1;  // a vertical field: still seeded
  return 1;
}

void QXSC_MonitorForget(QXSC_FieldMonitor* mon) {
  mon->hasConfirmed = 0;
  if (mon->state == QXSC_MON_HOLDING) Drop(mon, mon->offset);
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
  mon->reopen = 0;
  mon->restore = QXSC_MON_KEEP;
  // Not calibrated and no confirmed offset: nothing to compare with. A kept
  // reference of another place or time would judge the next calibration:
  // dropped with the rest.
  if (accuracy < 3 && mon->hasConfirmed == 0) {
    Drop(mon, ho);
    return (int16_t)accuracy;
  }
  FollowOffset(mon, ho);
  EnterState(mon, ho, accuracy);
  if (valid == 0) return QXSC_MonitorAccuracy(mon, accuracy);

  Judgement j;
  JudgeMagnitude(mon, hvec, &j);
  JudgeDip(mon, hvec, avec, stepMs, &j);
  LearnReferences(mon, j, radius);
  j.bad = j.bad || j.dipBad || j.moved;
  const int32_t e = AddEvidence(mon, j.bad, j.gross, stepMs);
  const bool confirmedInUse =
      mon->hasConfirmed != 0 && SameOffset(ho, mon->confirmed);
  CountTurn(mon, hvec, &j, confirmedInUse, stepMs);
  Decide(mon, hvec, &j, confirmedInUse, e, stepMs);
  return QXSC_MonitorAccuracy(mon, accuracy);
}

}  // extern "C"
