/*
 * The simulated phone's physics: orientation segments, fields, noise.
 */
#include "host/sim/sim_world.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace {

// Computes what the phone's sensors would read at a given time, together with the true
// orientation, rate and offset to compare against. SimWorldInit must run first: it turns the
// scenario into motion segments, offset and magnet changes, mounting matrices and a field vector
// in world axes. The query functions then find the segment for the time, evaluate its orientation,
// turn field or gravity into device axes and on into sensor axes, and add offset and noise. Noise
// is hashed from seed, time and channel, so queries may come in any order. The tumble cache is the
// one state they change, under its mutex.
constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
// At 90 deg/s a tumble turns 9 degrees from one key to the next. Changing this step changes the
// whole walk, as each key draws its own noise.
constexpr int64_t kTumbleKeyNs = 100 * VD_NS_PER_MS; /* tumble key step */
constexpr int64_t kRateWindowNs = 50 * VD_NS_PER_MS; /* turn-rate window */
constexpr double kFigure8RampS = 1.0; /* waving starts within this [s] */
constexpr double kFigure8AccG = 0.10; /* hand acceleration while waving */
constexpr double kTumbleAccG = 0.05;  /* hand acceleration while tumbling */
/* Figure-of-eight amplitudes [degree]: a wide roll, a pitch at twice the
   rate (the crossing of the eight) and a slower swing about z, so that the
   field's direction sweeps most of the sphere within one period. */
constexpr double kFigure8RollDeg = 115.0;
constexpr double kFigure8PitchDeg = 65.0;
constexpr double kFigure8YawDeg = 70.0;

/* Noise channels of the hash. */
enum { CH_MAG = 0, CH_ACC = 3, CH_TUMBLE = 8 };

SimQuat Mul(const SimQuat& a, const SimQuat& b) {
  // The product applies b first, then a. Orientations map device to world axes, so multiplying on
  // the right turns the phone about its own axes.
  return SimQuat{a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z,
                 a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
                 a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                 a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

SimQuat Normalised(SimQuat q) {
  double n = sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  return SimQuat{q.w / n, q.x / n, q.y / n, q.z / n};
}

SimQuat AxisAngle(const double axis[3], double rad) {
  // The axis may have any length except zero, as it is divided out here.
  double n = sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  double s = sin(rad / 2) / n;
  return SimQuat{cos(rad / 2), axis[0] * s, axis[1] * s, axis[2] * s};
}

SimQuat AboutAxis(int axis, double rad) {
  double a[3] = {0, 0, 0};
  a[axis] = 1;
  return AxisAngle(a, rad);
}

const SimQuat kIdentity = {1, 0, 0, 0};

SimQuat Slerp(SimQuat a, SimQuat b, double s) {
  double dot = a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
  // q and -q are the same rotation. Flipping one when the dot product is negative makes the blend
  // take the shorter way round.
  if (dot < 0) {
    b = SimQuat{-b.w, -b.x, -b.y, -b.z};
    dot = -dot;
  }
  // For nearly equal rotations sin(th) approaches zero and the division below would lose
  // precision, so a straight blend, normalised again, takes over.
  if (dot > 0.9995) {
    return Normalised(SimQuat{a.w + s * (b.w - a.w), a.x + s * (b.x - a.x),
                              a.y + s * (b.y - a.y), a.z + s * (b.z - a.z)});
  }
  double th = acos(dot);
  double sa = sin((1 - s) * th) / sin(th), sb = sin(s * th) / sin(th);
  return SimQuat{sa * a.w + sb * b.w, sa * a.x + sb * b.x, sa * a.y + sb * b.y,
                 sa * a.z + sb * b.z};
}

void ToMatrix(const SimQuat& q, double r[3][3]) {
  double w = q.w, x = q.x, y = q.y, z = q.z;
  // Holds for unit quaternions only. The columns are the device's axes in world coordinates, so
  // the matrix takes device to world and its transpose world to device.
  r[0][0] = 1 - 2 * (y * y + z * z);
  r[0][1] = 2 * (x * y - w * z);
  r[0][2] = 2 * (x * z + w * y);
  r[1][0] = 2 * (x * y + w * z);
  r[1][1] = 1 - 2 * (x * x + z * z);
  r[1][2] = 2 * (y * z - w * x);
  r[2][0] = 2 * (x * z - w * y);
  r[2][1] = 2 * (y * z + w * x);
  r[2][2] = 1 - 2 * (x * x + y * y);
}

/* Smooth start and stop of a timed movement: 0..1 -> 0..1. */
double Ease(double u) {
  // The clamp holds a finished movement at its end position. The speed is zero at both ends and
  // peaks at 1.5 times the mean; a quarter of the time gives 0.0625 * 2.5 = 0.156 of the way.
  u = std::min(1.0, std::max(0.0, u));
  return u * u * (3 - 2 * u);
}

uint64_t Mix(uint64_t z) {
  // The mixing steps of SplitMix64, relying on unsigned wrap-around. Changing any constant changes
  // all the noise, and with it the results for a given seed.
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/* Standard normal noise, a pure function of seed, time and channel. */
double Gauss(uint64_t seed, int64_t timeNs, int channel) {
  // Time is multiplied by 16 to leave room for the channel, so channel numbers must stay below 16;
  // the highest in use is CH_TUMBLE + 2 = 10.
  uint64_t h = Mix(seed * 0x100000001B3ull ^
                   Mix((uint64_t)timeNs * 16u + (uint64_t)channel));
  // The top 53 bits fill a double's precision. The added half keeps u1 above zero, so the
  // logarithm stays finite and the noise within about 8.7 standard deviations.
  double u1 = ((double)(h >> 11) + 0.5) / 9007199254740992.0;
  double u2 = ((double)(Mix(h) >> 11) + 0.5) / 9007199254740992.0;
  // The Box-Muller transform, with the second uniform number taken from hashing h once more.
  return sqrt(-2.0 * log(u1)) * cos(2 * kPi * u2);
}

void MatVec(const double m[3][3], const double v[3], double out[3]) {
  // out must not be the same array as v, which is still being read while out is written; the same
  // holds for MatTVec.
  for (int i = 0; i < 3; i++)
    out[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
}

/* out = m^T v */
void MatTVec(const double m[3][3], const double v[3], double out[3]) {
  for (int i = 0; i < 3; i++)
    out[i] = m[0][i] * v[0] + m[1][i] * v[1] + m[2][i] * v[2];
}

const SimSegment& SegmentAt(const SimWorld& world, int64_t timeNs) {
  const std::vector<SimSegment>& segs = world.m_segments;
  // Finds the first segment that starts after the time; the one before it is in force. A time
  // equal to a start belongs to the new segment, and one before the first start gets the first
  // segment. The list must be sorted and not empty.
  auto it = std::upper_bound(
      segs.begin(), segs.end(), timeNs,
      [](int64_t t, const SimSegment& s) { return t < s.m_startNs; });
  return it == segs.begin() ? segs.front() : *(it - 1);
}

void TumbleStep(const SimSegment& seg, size_t i, SimTumbleState* st,
                SimQuat* step);

/* Key i (< m_keySteps) of the tumble walk and the step to the next. */
void TumbleKey(const SimSegment& seg, size_t i, SimQuat* key, SimQuat* step) {
  SimTumbleCache& cache = *seg.m_cache;
  // The lock is held until key and step are copied out, since another thread could refill the same
  // chunk in between.
  std::lock_guard<std::mutex> lock(cache.m_mutex);
  const size_t number = i / SIM_TUMBLE_CHUNK;
  SimTumbleCache::Chunk* chunk = nullptr;
  for (SimTumbleCache::Chunk& c : cache.m_chunks)
    if (c.m_number == number) chunk = &c;
  if (chunk == nullptr) {
    // Neither chunk matches, so the one not used last is overwritten. Queries close together in
    // time, such as the two in SimTruthAt, can then straddle a chunk border without refilling each
    // time.
    chunk = &cache.m_chunks[cache.m_older];
    chunk->m_number = number;
    chunk->m_keys.clear();
    chunk->m_steps.clear();
    // Replays the walk from the saved state at the chunk's first key. TumbleStep depends on the
    // segment, the step number and this state alone, so the keys match those of BuildTumble
    // exactly.
    SimTumbleState st = seg.m_checkpoints[number];
    const size_t first = number * SIM_TUMBLE_CHUNK;
    const size_t end = std::min(seg.m_keySteps, first + SIM_TUMBLE_CHUNK);
    for (size_t k = first; k < end; k++) {
      SimQuat s;
      // The key has to be stored before TumbleStep, which moves the state on to the next one.
      chunk->m_keys.push_back(st.m_key);
      TumbleStep(seg, k, &st, &s);
      chunk->m_steps.push_back(s);
    }
  }
  cache.m_older = chunk == &cache.m_chunks[0] ? 1 : 0;
  *key = chunk->m_keys[i % SIM_TUMBLE_CHUNK];
  *step = chunk->m_steps[i % SIM_TUMBLE_CHUNK];
}

SimQuat Evaluate(const SimSegment& seg, int64_t timeNs) {
  double tau =
      (double)(std::max<int64_t>(timeNs, seg.m_startNs) - seg.m_startNs) / 1e9;
  switch (seg.m_kind) {
    case SIM_MOTION_STILL:
      return seg.m_start;
    case SIM_MOTION_TURN: {
      /* The angle itself is eased, not the rotation it ends at: a turn of
         270 degrees goes three quarters round, not a quarter back. */
      double s = seg.m_seconds > 0 ? Ease(tau / seg.m_seconds) : 1.0;
      return Normalised(
          Mul(seg.m_start, AboutAxis(seg.m_turnAxis, s * seg.m_turnRad)));
    }
    case SIM_MOTION_ORIENT: {
      double s = seg.m_seconds > 0 ? Ease(tau / seg.m_seconds) : 1.0;
      return Slerp(seg.m_start, seg.m_target, s);
    }
    case SIM_MOTION_FIGURE8: {
      double amp = Ease(tau / kFigure8RampS);
      // Here m_seconds is the period, not a duration, and must be above zero. With 4 s, tau = 1
      // gives a quarter cycle: roll at its full 115 degrees, pitch at 0 and yaw at 70 * 0.5 = 35.
      double ph = 2 * kPi * tau / seg.m_seconds;
      SimQuat q = Mul(seg.m_start,
                      AboutAxis(0, -amp * kFigure8RollDeg * kDeg * sin(ph)));
      q = Mul(q, AboutAxis(1, amp * kFigure8PitchDeg * kDeg * sin(2 * ph)));
      // The squared sine runs from 0 to 1 and back once per period, so this swing goes to one side
      // only and returns to the start.
      q = Mul(q, AboutAxis(2, amp * kFigure8YawDeg * kDeg * sin(ph / 2) *
                                  sin(ph / 2)));
      return Normalised(q);
    }
    case SIM_MOTION_TUMBLE: {
      int64_t rel = std::max<int64_t>(0, timeNs - seg.m_startNs);
      size_t i = (size_t)(rel / kTumbleKeyNs);
      if (!seg.m_cache) return seg.m_start;
      // Past the end of the walk the phone rests at the key that follows the last step.
      if (i >= seg.m_keySteps) return seg.m_lastKey;
      double frac = (double)(rel % kTumbleKeyNs) / (double)kTumbleKeyNs;
      SimQuat key, step;
      TumbleKey(seg, i, &key, &step);
      // Turns from the key by a fraction of its step, at a constant rate: 250 ms into the segment
      // is key 2 plus half a step.
      return Normalised(Mul(key, Slerp(kIdentity, step, frac)));
    }
  }
  return seg.m_start;
}

/* Hand acceleration of the movement [g, world axes]. */
void LinearAccWorld(const SimSegment& seg, int64_t timeNs, double g[3]) {
  g[0] = g[1] = g[2] = 0;
  double tau =
      (double)(std::max<int64_t>(timeNs, seg.m_startNs) - seg.m_startNs) / 1e9;
  if (seg.m_kind == SIM_MOTION_FIGURE8) {
    double amp = Ease(tau / kFigure8RampS) * kFigure8AccG;
    // The same phase as in Evaluate, which keeps the hand's acceleration in time with the waving.
    double ph = 2 * kPi * tau / seg.m_seconds;
    g[0] = amp * sin(ph);
    g[1] = amp * 0.7 * sin(2 * ph);
    g[2] = amp * 0.4 * sin(3 * ph);
  } else if (seg.m_kind == SIM_MOTION_TUMBLE) {
    g[0] = kTumbleAccG * sin(2 * kPi * 0.7 * tau);
    g[1] = kTumbleAccG * sin(2 * kPi * 1.1 * tau);
    g[2] = kTumbleAccG * sin(2 * kPi * 0.9 * tau);
  }
}

double ValueAt(const std::vector<SimVecChange>& changes, int64_t timeNs,
               int axis) {
  double v = 0;
  for (const SimVecChange& c : changes) {
    // Relies on the changes being in time order. Each one replaces the value before it instead of
    // adding to it, and with equal times the last one wins.
    if (c.m_timeNs > timeNs) break;
    v = c.m_ut[axis];
  }
  return v;
}

/* Step i of the tumble walk: turns the axis by the noise, gives the step
   from key i to key i + 1 and moves the state on to key i + 1. */
void TumbleStep(const SimSegment& seg, size_t i, SimTumbleState* st,
                SimQuat* step) {
  double* axis = st->m_axis;
  // The axis has unit length before the noise is added, so it wanders instead of jumping about.
  // Segment number and step together replace the time in the hash, which gives separate tumbles
  // separate noise as long as one has no more than 1000003 steps.
  for (int a = 0; a < 3; a++)
    axis[a] += 0.6 * Gauss(seg.m_seed, (int64_t)(seg.m_index * 1000003u + i),
                           CH_TUMBLE + a);
  double len2 = sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
  // If the noise happens to cancel the axis, z takes over, so that there is no division by almost
  // zero.
  if (len2 < 1e-6) axis[2] = len2 = 1;
  for (int a = 0; a < 3; a++) axis[a] /= len2;
  *step = AxisAngle(axis, seg.m_rateDps * kDeg * (double)kTumbleKeyNs / 1e9);
  st->m_key = Normalised(Mul(st->m_key, *step));
}

void BuildTumble(SimSegment* seg, uint64_t seed, size_t index) {
  int64_t len = std::max<int64_t>(seg->m_endNs - seg->m_startNs, 0);
  seg->m_seed = seed;
  seg->m_index = index;
  // One step more than the whole intervals, so the end time itself still has a key: 30 s gives 301
  // steps.
  seg->m_keySteps = (size_t)(len / kTumbleKeyNs) + 1;
  seg->m_checkpoints.clear();
  SimTumbleState st{seg->m_start, {0.3, 0.5, 0.8}};
  for (size_t i = 0; i < seg->m_keySteps; i++) {
    // Saved before step i is taken, so checkpoint n is the state at key n * SIM_TUMBLE_CHUNK, as
    // TumbleKey expects. The walk is run through once and only these states are kept.
    if (i % SIM_TUMBLE_CHUNK == 0) seg->m_checkpoints.push_back(st);
    SimQuat step;
    TumbleStep(*seg, i, &st, &step);
  }
  seg->m_lastKey = st.m_key;
  seg->m_cache = std::make_shared<SimTumbleCache>();
}

}  // namespace

void SimLayoutMatrix(int layout, double m[3][3]) {
  /* new = (sx * old[ix], sy * old[iy], sz * old[iz]) */
  static const int kTable[8][6] = {
      {0, 1, 1, 1, 2, 1},   {1, 1, 0, -1, 2, 1},   {0, -1, 1, -1, 2, 1},
      {1, -1, 0, 1, 2, 1},  {0, -1, 1, 1, 2, -1},  {1, 1, 0, 1, 2, -1},
      {0, 1, 1, -1, 2, -1}, {1, -1, 0, -1, 2, -1},
  };
  memset(m, 0, sizeof(double) * 9);
  // A layout outside 1 to 8 leaves the axes as they are.
  if (layout < 1 || layout > 8) {
    for (int i = 0; i < 3; i++) m[i][i] = 1;
    return;
  }
  const int* row = kTable[layout - 1];
  // Each pair in the row is a source axis and its sign. Layout 2 gives (y, -x, z), so (1, 2, 3)
  // becomes (2, -1, 3).
  for (int i = 0; i < 3; i++) m[i][row[2 * i]] = row[2 * i + 1];
}

SimQuat SimQuatFromAngles(double headingDeg, double pitchDeg, double rollDeg) {
  // Heading is applied first, then pitch and roll about the already turned device axes. The minus
  // sign makes heading grow clockwise seen from above, as z points up.
  SimQuat q =
      Mul(AboutAxis(2, -headingDeg * kDeg), AboutAxis(1, pitchDeg * kDeg));
  return Normalised(Mul(q, AboutAxis(0, -rollDeg * kDeg)));
}

double SimAngleDiff(double a, double b) {
  // The result lies in -180 up to but not including 180: 10 - 350 = -340 becomes 20, and a
  // difference of exactly 180 becomes -180.
  double d = fmod(a - b, 360.0);
  if (d < -180) d += 360;
  if (d >= 180) d -= 360;
  return d;
}

void SimWorldInit(SimWorld* world, const SimScenario& sc) {
  world->m_sc = sc;
  double incl = sc.m_inclinationDeg * kDeg;
  // World x points along the horizontal field and z up, so a positive inclination points the field
  // down: 50 uT at 60 degrees gives 25 along x and -43.3 along z.
  world->m_fieldWorld[0] = sc.m_fieldUt * cos(incl);
  world->m_fieldWorld[1] = 0;
  world->m_fieldWorld[2] = -sc.m_fieldUt * sin(incl);

  /* device = HL x CL x chip, so chip = (HL x CL)^T x device. */
  double cl[3][3], hl[3][3], al[3][3], hc[3][3];
  SimLayoutMatrix(sc.m_layout, cl);
  for (int i = 0; i < 9; i++) {
    hl[i / 3][i % 3] = sc.m_hlayout[i];
    al[i / 3][i % 3] = sc.m_alayout[i];
  }
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      hc[i][j] = 0;
      for (int k = 0; k < 3; k++) hc[i][j] += hl[i][k] * cl[k][j];
    }
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      // Swapping the indices transposes the product, which for a pure rotation or axis swap is its
      // inverse.
      world->m_magMount[i][j] = hc[j][i];
      world->m_accMount[i][j] = al[j][i];
    }

  world->m_offsets.clear();
  world->m_magnets.clear();
  SimVecChange first{0, {sc.m_offsetUt[0], sc.m_offsetUt[1], sc.m_offsetUt[2]}};
  world->m_offsets.push_back(first);

  world->m_segments.clear();
  // The phone starts level at heading 0. This segment also ensures that the list is never empty,
  // which back() below and SegmentAt need.
  SimSegment still{};
  still.m_startNs = 0;
  still.m_endNs = sc.m_endNs;
  still.m_kind = SIM_MOTION_STILL;
  still.m_start = kIdentity;
  world->m_segments.push_back(still);
  for (const SimEvent& ev : sc.m_events) {
    if (ev.m_kind == SIM_EV_OFFSET || ev.m_kind == SIM_EV_MAGNET) {
      SimVecChange c{ev.m_timeNs,
                     {ev.m_vecUt[0], ev.m_vecUt[1], ev.m_vecUt[2]}};
      (ev.m_kind == SIM_EV_OFFSET ? world->m_offsets : world->m_magnets)
          .push_back(c);
      continue;
    }
    if (ev.m_kind != SIM_EV_MOTION) continue;
    // A reference into the vector, valid only until the pop_back or push_back at the end of this
    // pass.
    SimSegment& prev = world->m_segments.back();
    // The end has to be set before BuildTumble, which takes the length of the walk from it, and
    // the walk must exist before Evaluate can tell where the phone has got to.
    prev.m_endNs = ev.m_timeNs;
    if (prev.m_kind == SIM_MOTION_TUMBLE)
      BuildTumble(&prev, sc.m_seed, world->m_segments.size());
    SimSegment seg{};
    seg.m_startNs = ev.m_timeNs;
    seg.m_endNs = sc.m_endNs;
    seg.m_kind = ev.m_motion;
    // A movement cut short hands over the orientation reached so far, so the phone does not jump.
    seg.m_start = Evaluate(prev, ev.m_timeNs);
    seg.m_seconds = ev.m_seconds;
    seg.m_rateDps = ev.m_rateDps;
    if (ev.m_motion == SIM_MOTION_TURN) {
      seg.m_turnAxis = ev.m_axis;
      seg.m_turnRad = ev.m_angles[0] * kDeg;
    }
    if (ev.m_motion == SIM_MOTION_ORIENT)
      seg.m_target =
          SimQuatFromAngles(ev.m_angles[0], ev.m_angles[1], ev.m_angles[2]);
    /* A movement that lasts no time only gives the next one its start. */
    if (prev.m_startNs == seg.m_startNs) world->m_segments.pop_back();
    world->m_segments.push_back(seg);
  }
  // No later event closes the last segment, so its tumble is built here, up to the end of the
  // scenario.
  SimSegment& last = world->m_segments.back();
  if (last.m_kind == SIM_MOTION_TUMBLE)
    BuildTumble(&last, sc.m_seed, world->m_segments.size());
}

SimQuat SimOrientation(const SimWorld& world, int64_t timeNs) {
  return Evaluate(SegmentAt(world, timeNs), timeNs);
}

void SimTruthAt(const SimWorld& world, int64_t timeNs, SimTruth* truth) {
  SimQuat q = SimOrientation(world, timeNs);
  ToMatrix(q, truth->m_r);
  const double(*r)[3] = truth->m_r;
  // Uses both the x and y device axes, so at pitch 90 and roll 0, where x points straight down, y
  // still gives the heading.
  double yaw = -atan2(r[1][0] - r[0][1], r[0][0] + r[1][1]) / kDeg;
  truth->m_headingDeg = yaw < 0 ? yaw + 360 : yaw;
  // A tiny negative yaw plus 360 can round to exactly 360, which must become 0.
  if (truth->m_headingDeg >= 360) truth->m_headingDeg -= 360;
  // Rounding can push the element slightly beyond 1, where asin would give NaN.
  double p90 = asin(std::max(-1.0, std::min(1.0, -r[2][0]))) / kDeg;
  if (r[2][2] >= 0) {
    truth->m_pitchDeg = p90;
  } else {
    // With the screen facing down the pitch continues past 90: 60 becomes 120, and -60 becomes
    // -120.
    truth->m_pitchDeg = p90 >= 0 ? 180 - p90 : -180 - p90;
  }
  truth->m_rollDeg = asin(std::max(-1.0, std::min(1.0, -r[2][1]))) / kDeg;

  // The rate is the mean over the 50 ms before the time, or over the 50 ms after it when the run
  // has only just begun.
  int64_t t0 = timeNs >= kRateWindowNs ? timeNs - kRateWindowNs : timeNs;
  int64_t t1 = t0 + kRateWindowNs;
  SimQuat a = SimOrientation(world, t0), b = SimOrientation(world, t1);
  double dot = fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
  // The dot product gives half the angle, hence the factor 2. 4.5 degrees in 50 ms is 90 deg/s.
  double angle = 2 * acos(std::min(1.0, dot)) / kDeg;
  truth->m_rateDps = angle / ((double)kRateWindowNs / 1e9);
}

void SimTrueOffsetUt(const SimWorld& world, int64_t timeNs, double ut[3]) {
  for (int i = 0; i < 3; i++)
    ut[i] = ValueAt(world.m_offsets, timeNs, i) +
            ValueAt(world.m_magnets, timeNs, i);
}

void SimChipField(const SimWorld& world, int64_t timeNs, bool withNoise,
                  double ut[3]) {
  double r[3][3], dev[3], off[3];
  ToMatrix(SimOrientation(world, timeNs), r);
  MatTVec(r, world.m_fieldWorld, dev);
  MatVec(world.m_magMount, dev, ut);
  SimTrueOffsetUt(world, timeNs, off);
  for (int i = 0; i < 3; i++) {
    // Added after the mounting matrix, so offsets and magnets are given in the chip's axes and do
    // not turn with the phone's position in the world.
    ut[i] += off[i];
    if (withNoise && world.m_sc.m_noiseUt > 0)
      ut[i] +=
          world.m_sc.m_noiseUt * Gauss(world.m_sc.m_seed, timeNs, CH_MAG + i);
  }
}

void SimChipCounts(const SimWorld& world, int64_t timeNs, int32_t counts[3]) {
  double ut[3];
  SimChipField(world, timeNs, true, ut);
  for (int i = 0; i < 3; i++) {
    // Undoes the sensitivity adjustment, whose factor is (asa + 128) / 256: asa 128 leaves the
    // count alone, and asa 0 doubles it.
    double c =
        ut[i] / SIM_UT_PER_COUNT16 * 256.0 / (world.m_sc.m_asa[i] + 128.0);
    // Keeps the value within the range of int32_t before the conversion.
    c = std::max(-2e9, std::min(2e9, c));
    counts[i] = (int32_t)llround(c);
  }
}

void SimAccCounts(const SimWorld& world, int64_t timeNs, int32_t acc[3]) {
  // Gravity counts as -1 g along world z, so a level phone at rest reads -1 g on its z axis before
  // mounting and noise.
  double r[3][3], g[3] = {0, 0, -1}, lin[3], dev[3], chip[3];
  ToMatrix(SimOrientation(world, timeNs), r);
  LinearAccWorld(SegmentAt(world, timeNs), timeNs, lin);
  for (int i = 0; i < 3; i++) g[i] += lin[i];
  MatTVec(r, g, dev);
  MatVec(world.m_accMount, dev, chip);
  for (int i = 0; i < 3; i++) {
    double v = chip[i];
    if (world.m_sc.m_accNoiseG > 0)
      v +=
          world.m_sc.m_accNoiseG * Gauss(world.m_sc.m_seed, timeNs, CH_ACC + i);
    acc[i] = (int32_t)llround(v * SIM_MICRO_G_PER_G);
  }
}

double SimUtToUnits(double ut, uint8_t asa, int outbit) {
  double scale = asa + 128.0;
  double counts16 = ut / SIM_UT_PER_COUNT16 * 256.0 / scale;
  // The 14-bit count is four times coarser, which its divisor 256 makes up for against 1024. Apart
  // from rounding both widths give ut / SIM_UT_PER_COUNT16 * 2.5, and asa cancels out.
  if (outbit == 0) return scale * (counts16 / 4.0) * 10.0 / 256.0;
  return scale * counts16 * 10.0 / 1024.0;
}
