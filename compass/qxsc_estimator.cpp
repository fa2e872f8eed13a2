/*
 * Offset estimator driver and level control. See qxsc_estimator.h for the
 * accuracy levels and the interface.
 */
#include "compass/qxsc_estimator.h"

#include "compass/internal/qxsc_fitcore.h"
#include "compass/qxsc_fit.h"
#include "compass/qxsc_math.h"
#include "compass/qxsc_vecbuf.h"

/*
 * Columns: nSamples, nCandidates, minStep, minRange, minRangeSum,
 * maxCandidateRange, minThickness, maxRadius, minRadius, spreadRatio,
 * nLevelUp, nAverage, modeUpRadius, modeDownRadius. Radii, ranges and steps
 * in decomposition units; spreadRatio in 1/2048 of the radius.
 */
const QXSC_FitParams QXSC_AcceptTable[6] = {
    // mode 0 (weaker field), level 0: 16 samples, loose tests; 640 -> mode 1
    {16, 3, 16, 144, 928, 80, 64, 1167, 300, 500, 3, 3, 640, -1},
    // mode 0, level 1: 20 samples, wider spans, radius below 833
    {20, 6, 48, 176, 1152, 64, 144, 833, 300, 460, 3, 3, 640, -1},
    // mode 0, level 2: 24 samples, 8 agreeing candidates within 40
    {24, 8, 48, 208, 1248, 40, 224, 833, 300, 420, 3, 3, 640, -1},
    // mode 1 (stronger field), level 0: as mode 0 level 0; 480 -> mode 0
    {16, 3, 16, 144, 928, 80, 64, 1167, 300, 500, 3, 3, -1, 480},
    // mode 1, level 1: 20 samples, radius above 417, tight spread
    {20, 6, 48, 320, 2080, 80, 240, 1167, 417, 280, 3, 3, -1, 480},
    // mode 1, level 2: 24 samples, radius above 500, 8 candidates within 48
    {24, 8, 48, 384, 2240, 48, 400, 1167, 500, 280, 3, 3, -1, 480},
};

const QXSC_FitParams QXSC_ScreenTable[3] = {
    // level 0: the level-0 tests with 3 agreeing candidates
    {16, 3, 16, 144, 928, 80, 64, 1167, 300, 500, 255, 3, -1, -1},
    // level 1: same tests; nSamples and minStep come from the acceptance
    // record at use
    {20, 3, 48, 144, 928, 80, 64, 1167, 300, 500, 255, 3, -1, -1},
    // level 2: same tests
    {24, 3, 48, 144, 928, 80, 64, 1167, 300, 500, 255, 3, -1, -1},
};

namespace {

constexpr int16_t kMaxCount = 16;  // count saturates here at level 2
constexpr int16_t kTopLevel = 2;

// Acceptance record for (mode, level); mode 0..1 and level 0..2.
const QXSC_FitParams* AcceptRecord(const QXSC_EstimatorState* est) {
  if (est->acceptSets != nullptr)
    return &est->acceptSets[est->mode][est->level];
  return &QXSC_AcceptTable[est->mode * 3 + est->level];
}

// Screening record chosen by the follow flags. Without supplied sets the
// range checks have made sure followMode is 0.
const QXSC_FitParams* ScreenRecord(const QXSC_EstimatorState* est,
                                   int16_t followMode, int16_t followLevel) {
  const int im = followMode != 0 ? est->mode : 0;
  const int il = followLevel != 0 ? est->level : 0;
  if (est->screenSets != nullptr) return &est->screenSets[im][il];
  return &QXSC_ScreenTable[il];
}

void FillInvalid(int16_t buf[][3], int n) {
  for (int i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) buf[i][a] = QXSC_INVALID;
}

void PushOne(const int16_t v[3], int16_t size, int16_t buf[][3]) {
  const int16_t src[1][3] = {{v[0], v[1], v[2]}};
  QXSC_PushVectors(src, size, 1, buf);
}

int16_t Accuracy(const QXSC_EstimatorState* est) {
  return static_cast<int16_t>(est->level + (est->count != 0 ? 1 : 0));
}

// Tells the observer what the acceptance stage of one admitted vector
// computed. l is the record it used, a the record of the mode before the
// screening stage, level the level l belongs to; ho the offset output as it
// stands. Reads the state only.
void Report(QXSC_EstimatorState* est, const QXSC_FitParams* l,
            const QXSC_FitParams* a, int16_t level, int16_t screened,
            qxsc_fit::FitCore* core, int16_t accepted, const int16_t ho[3]) {
  QXSC_FitReport r;
  r.params = l;
  r.mode = est->mode;
  r.previousMode = est->mode;
  if (l != a) r.previousMode = static_cast<int16_t>(1 - est->mode);
  r.level = level;
  r.screened = screened;
  r.screenRadius = est->screenRadius;
  qxsc_fit::Explain(est->samples, est->acceptCandidates, l, core, &r);
  r.accepted = accepted;
  r.accuracy = Accuracy(est);
  for (int ax = 0; ax < 3; ++ax) r.offset[ax] = ho[ax];
  est->observer->report(est->observer->context, &r);
}

}  // namespace

void QXSC_ResetEstimator(QXSC_EstimatorState* est, const int16_t offset[3],
                         int16_t accuracy, int16_t clear) {
  if (clear != 0) {
    FillInvalid(est->samples, QXSC_HISTORY_LEN);
    FillInvalid(est->acceptCandidates, QXSC_CANDIDATE_LEN);
    FillInvalid(est->offsets, QXSC_CANDIDATE_LEN);
    FillInvalid(est->screenCandidates, QXSC_CANDIDATE_LEN);
  }
  if (accuracy <= 0) {
    est->count = 0;
    est->level = 0;
    return;
  }
  est->count = 1;
  PushOne(offset, QXSC_CANDIDATE_LEN, est->offsets);
  est->level = accuracy <= 3 ? static_cast<int16_t>(accuracy - 1) : kTopLevel;
}

void QXSC_InitEstimator(QXSC_EstimatorState* est, QXSC_ParamSets acceptSets,
                        QXSC_ParamSets screenSets, int16_t mode,
                        const int16_t offset[3], int16_t accuracy) {
  est->acceptSets = acceptSets;
  est->screenSets = screenSets;
  QXSC_ResetEstimator(est, offset, accuracy, 1);
  est->mode = mode;
  est->acceptRadius = 0;
  est->screenRadius = 0;
  est->observer = nullptr;
}

int16_t QXSC_EstimateOffset(QXSC_EstimatorState* est, const int16_t hdata[][3],
                            int16_t hn, int16_t followMode, int16_t followLevel,
                            int16_t ho[3], int32_t* hdst) {
  // Range checks, before anything is written.
  if (hn < 1 || hn > QXSC_HISTORY_LEN) return 0;
  if (static_cast<uint16_t>(est->mode) > 1u ||
      static_cast<uint16_t>(est->count) > static_cast<uint16_t>(kMaxCount) ||
      static_cast<uint16_t>(est->level) > static_cast<uint16_t>(kTopLevel))
    return 0;
  if (followMode != 0 && est->screenSets == nullptr) return 0;

  int16_t accepted = 0;
  for (int k = hn - 1; k >= 0; --k) {
    const int16_t* v = hdata[k];
    // Records: A for the mode before this step, S its screening
    // counterpart with A's working length and admission step.
    const QXSC_FitParams* const a = AcceptRecord(est);
    // A vector that the screening stage would not admit leaves this step
    // with nothing written: most calls end here, before the records.
    if (!qxsc_fit::StepAdmits(v, est->samples[0], a->minStep)) continue;
    QXSC_FitParams s = *ScreenRecord(est, followMode, followLevel);
    s.nSamples = a->nSamples;
    s.minStep = a->minStep;

    // Screening stage. Its sphere fit is kept in core: the acceptance
    // stage below, on the same samples, reuses it when its working length
    // is the same (always with the built-in tables).
    int16_t candidate[3];
    int16_t pushed = 0;
    qxsc_fit::FitCore core;
    core.n = 0;
    const int16_t screened =
        qxsc_fit::Stage(v, &s, est->samples, est->screenCandidates, candidate,
                        &est->screenRadius, &pushed, 0, &core);

    // Mode switch on a passing screening fit, by A's radii.
    if (screened == 1) {
      if (est->mode <= 0 && a->modeUpRadius >= 0 &&
          est->screenRadius >= a->modeUpRadius)
        est->mode = static_cast<int16_t>(est->mode + 1);
      if (est->mode > 0 && a->modeDownRadius >= 0 &&
          est->screenRadius <= a->modeDownRadius)
        est->mode = static_cast<int16_t>(est->mode - 1);
    }

    // Acceptance stage with the record of the mode as it now stands.
    if (pushed != 1) continue;
    const QXSC_FitParams* const l = AcceptRecord(est);
    const int16_t level = est->level;
    int16_t stagePushed = 0;
    if (qxsc_fit::Stage(v, l, est->samples, est->acceptCandidates, candidate,
                        &est->acceptRadius, &stagePushed, 1, &core) != 1) {
      if (est->observer != nullptr)
        Report(est, l, a, level, screened, &core, 0, ho);
      continue;
    }

    accepted = static_cast<int16_t>(accepted + 1);
    est->count = est->count >= kMaxCount ? kMaxCount
                                         : static_cast<int16_t>(est->count + 1);
    PushOne(candidate, QXSC_CANDIDATE_LEN, est->offsets);

    if (est->count <= 1 || l->nAverage <= 1) {
      for (int ax = 0; ax < 3; ++ax) ho[ax] = candidate[ax];
    } else {
      const int16_t n = est->count < l->nAverage ? est->count : l->nAverage;
      const int32_t q = QXSC_DivQ15(1, n);
      for (int ax = 0; ax < 3; ++ax) {
        int32_t sum = 0;
        for (int j = 0; j < n; ++j) sum += est->offsets[j][ax];
        // |sum| <= n x 32768 and q <= 32768 / n: the product is within 2^30.
        ho[ax] = static_cast<int16_t>((sum * q) >> 15);
      }
    }

    if (est->count >= l->nLevelUp && est->level <= 1) {
      est->count = 0;
      est->level = static_cast<int16_t>(est->level + 1);
    }
    if (est->observer != nullptr)
      Report(est, l, a, level, screened, &core, 1, ho);
  }

  // Accuracy level.
  *hdst = Accuracy(est);
  return accepted;
}
