// The estimator's observer: with one attached, every result bit is the same
// as without and as the step-by-step form; each report describes the
// acceptance stage that ran (its samples, candidates, radius and centre as
// the state holds them), and the check it names is the first that fails.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "compass/qxsc_estimator.h"
#include "compass/qxsc_fit.h"
#include "compass/qxsc_vecbuf.h"
#include "tests/compass/fit_reference.h"
#include "tests/fixtures/mag_stream.h"

namespace {

using qxmd_test::MagMotion;
using qxmd_test::MagStream;
using qxmd_test::MagStreamInit;
using qxmd_test::MagStreamNext;
using qxmd_test::MagStreamParams;
using qxmd_test::MagStreamSetOffset;

struct Seen {
  QXSC_FitReport report;
  QXSC_EstimatorState after;  // the state the report was made from
};

struct Recorder {
  const QXSC_EstimatorState* est = nullptr;
  std::vector<Seen> seen;
  static void Report(void* context, const QXSC_FitReport* r) {
    Recorder* self = static_cast<Recorder*>(context);
    self->seen.push_back({*r, *self->est});
  }
};

struct Stream {
  const char* name;
  int32_t strength;  // [decomposition units]
  MagMotion motion;
  int16_t mode;        // at initialisation
  QXSC_FitCheck seen;  // a refusal the stream must show
};

// Strong and weak fields turned at random (acceptances, mode switches,
// radius refusals), about one axis (a flat cloud: thickness refusals),
// tumbling, and a field too weak for any record.
const Stream kStreams[] = {
    {"strong_random", 800, MagMotion::kRandom, 1, QXSC_CHECK_SAMPLES},
    {"weak_random", 400, MagMotion::kRandom, 1, QXSC_CHECK_SAMPLES},
    {"flat", 800, MagMotion::kRotate, 1, QXSC_CHECK_THICKNESS},
    {"tumble", 700, MagMotion::kTumble, 0, QXSC_CHECK_CANDIDATE_RANGE},
    {"too_weak", 250, MagMotion::kRandom, 1, QXSC_CHECK_RADIUS},
};

// Every field but the observer.
bool SameState(const QXSC_EstimatorState& a, const QXSC_EstimatorState& b) {
  return a.acceptSets == b.acceptSets && a.screenSets == b.screenSets &&
         memcmp(a.samples, b.samples, sizeof a.samples) == 0 &&
         memcmp(a.acceptCandidates, b.acceptCandidates,
                sizeof a.acceptCandidates) == 0 &&
         memcmp(a.offsets, b.offsets, sizeof a.offsets) == 0 &&
         memcmp(a.screenCandidates, b.screenCandidates,
                sizeof a.screenCandidates) == 0 &&
         a.count == b.count && a.level == b.level && a.mode == b.mode &&
         a.acceptRadius == b.acceptRadius && a.screenRadius == b.screenRadius;
}

class ObserverTest : public ::testing::TestWithParam<Stream> {};

TEST_P(ObserverTest, ChangesNoBitAndReportsTheFirstFailingCheck) {
  const Stream& st = GetParam();
  MagStreamParams sp;
  MagStreamSetOffset(&sp, 900, -600, 300);
  sp.strength = st.strength;
  sp.noise = 3;
  sp.motion = st.motion;
  sp.rateDeg = 20;
  sp.axis[0] = 0.2;
  MagStream stream;
  MagStreamInit(&stream, sp);

  const int16_t zero[3] = {0, 0, 0};
  QXSC_EstimatorState plain, observed, reference;
  QXSC_InitEstimator(&plain, nullptr, nullptr, st.mode, zero, 0);
  memset(&observed, 0x5A, sizeof observed);
  QXSC_InitEstimator(&observed, nullptr, nullptr, st.mode, zero, 0);
  EXPECT_EQ(observed.observer, nullptr);
  reference = plain;
  Recorder rec;
  rec.est = &observed;
  const QXSC_EstimatorObserver observer = {&Recorder::Report, &rec};
  observed.observer = &observer;

  int16_t hdata[QXSC_HISTORY_LEN][3];
  QXSC_ClearVectors(hdata);
  int16_t hoP[3] = {0, 0, 0}, hoO[3] = {0, 0, 0}, hoR[3] = {0, 0, 0};
  int32_t dstP = -1, dstO = -1, dstR = -1;
  long accepted = 0, admitted = 0;
  long refused[QXSC_CHECK_COUNT] = {};
  long modeDown = 0;
  for (int call = 0; call < 3000; ++call) {
    int16_t v[3];
    MagStreamNext(&stream, v);
    const int16_t src[1][3] = {{v[0], v[1], v[2]}};
    QXSC_PushVectors(src, QXSC_HISTORY_LEN, 1, hdata);
    const int16_t before[3] = {observed.samples[0][0], observed.samples[0][1],
                               observed.samples[0][2]};
    const size_t reports = rec.seen.size();
    const int16_t nP = QXSC_EstimateOffset(&plain, hdata, 1, 0, 1, hoP, &dstP);
    const int16_t nO =
        QXSC_EstimateOffset(&observed, hdata, 1, 0, 1, hoO, &dstO);
    const int16_t nR =
        ref::EstimateOffset(&reference, hdata, 1, 0, 1, hoR, &dstR);
    ASSERT_EQ(nO, nP) << "call " << call;
    ASSERT_EQ(nO, nR) << "call " << call;
    ASSERT_EQ(memcmp(hoO, hoP, sizeof hoO), 0) << "call " << call;
    ASSERT_EQ(memcmp(hoO, hoR, sizeof hoO), 0) << "call " << call;
    ASSERT_EQ(dstO, dstP);
    ASSERT_EQ(dstO, dstR);
    ASSERT_TRUE(SameState(observed, plain)) << "call " << call;
    ASSERT_TRUE(SameState(observed, reference)) << "call " << call;
    accepted += nO;

    // One report per admitted vector, none otherwise.
    const bool pushed = memcmp(before, observed.samples[0], sizeof before) != 0;
    admitted += pushed ? 1 : 0;
    ASSERT_EQ(rec.seen.size(), reports + (pushed ? 1u : 0u)) << "call " << call;
    if (!pushed) continue;

    const QXSC_FitReport& r = rec.seen.back().report;
    const QXSC_EstimatorState& e = rec.seen.back().after;
    const QXSC_FitParams& p = *r.params;
    ++refused[r.refusedBy];
    if (r.previousMode == 1 && r.mode == 0) ++modeDown;
    ASSERT_EQ(r.params, &QXSC_AcceptTable[r.mode * 3 + r.level]);
    ASSERT_EQ(r.accepted != 0, r.refusedBy == QXSC_CHECK_NONE) << call;
    ASSERT_EQ(r.accepted, nO);
    ASSERT_EQ(r.accuracy, dstO);
    ASSERT_EQ(r.mode, observed.mode);
    ASSERT_EQ(r.screenRadius, observed.screenRadius);
    if (r.nValid < p.nSamples) {
      ASSERT_EQ(r.refusedBy, QXSC_CHECK_SAMPLES);
      ASSERT_TRUE(e.samples[r.nValid][0] == QXSC_INVALID &&
                  e.samples[r.nValid][2] == QXSC_INVALID);
      continue;
    }
    // The quantities as the state holds them after the stage.
    int16_t mx[3], mn[3], c[3], sc[3], span[3], cspan[3];
    QXSC_VectorBounds(e.samples, p.nSamples, mx, mn, sc, span);
    QXSC_VectorBounds(e.acceptCandidates, p.nCandidates, mx, mn, c, cspan);
    for (int a = 0; a < 3; ++a) {
      ASSERT_EQ(r.span[a], span[a]);
      ASSERT_EQ(r.candidateSpan[a], cspan[a]);
      ASSERT_EQ(r.centre[a], e.acceptCandidates[0][a]);
      if (r.accepted) {
        ASSERT_EQ(r.offset[a], hoO[a]);
      }
    }
    ASSERT_EQ(r.radius, e.acceptRadius);
    // The plane as the plane fit of the samples centred on their bounds
    // (also when the sphere fit failed and the stage never reached it).
    int16_t centred[QXSC_HISTORY_LEN][3], m[3][3], rhs[3], normal[3];
    int16_t thickness = 0;
    memcpy(centred, e.samples, sizeof centred);
    QXSC_AddScaled(centred, p.nSamples, sc, -1);
    QXSC_BuildNormalEquations(centred, p.nSamples, m, rhs);
    ASSERT_EQ(r.plane,
              QXSC_FitPlane(centred, p.nSamples, m, normal, &thickness))
        << "call " << call;
    if (r.plane == 1) {
      ASSERT_EQ(r.thickness, thickness) << "call " << call;
    }

    // The checks in their order, from the reported numbers: all before
    // the named one pass, the named one fails.
    const bool pass[] = {
        r.fitted != 0,
        p.minRadius < r.radius && r.radius < p.maxRadius,
        r.spread * 2048 < (int32_t)p.spreadRatio * r.radius,
        cspan[0] < p.maxCandidateRange && cspan[1] < p.maxCandidateRange &&
            cspan[2]<p.maxCandidateRange, span[0]> p.minRange &&
            span[1] > p.minRange && span[2] > p.minRange,
        span[0] + span[1] + span[2] >= p.minRangeSum,
        r.plane == 1,
        r.plane == 1 && r.thickness > p.minThickness};
    const QXSC_FitCheck order[] = {
        QXSC_CHECK_FIT,    QXSC_CHECK_RADIUS,
        QXSC_CHECK_SPREAD, QXSC_CHECK_CANDIDATE_RANGE,
        QXSC_CHECK_SPAN,   QXSC_CHECK_SPAN_SUM,
        QXSC_CHECK_PLANE,  QXSC_CHECK_THICKNESS};
    QXSC_FitCheck first = QXSC_CHECK_NONE;
    for (int k = 0; k < 8 && first == QXSC_CHECK_NONE; ++k)
      if (!pass[k]) first = order[k];
    ASSERT_EQ(r.refusedBy, first) << "call " << call;
  }
  EXPECT_GT(admitted, 100);
  EXPECT_GT(refused[st.seen], 0);
  // The weak field moves the estimator to mode 0 and stays there.
  EXPECT_EQ(modeDown, st.strength == 400 ? 1 : 0);
  if (st.strength >= 700 && st.motion != MagMotion::kRotate) {
    EXPECT_GT(accepted, 0);
  }
  if (st.motion == MagMotion::kRotate || st.strength < 300) {
    EXPECT_EQ(accepted, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ObserverTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
