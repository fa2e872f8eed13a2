/*
 * Inline bodies of the fixed-point primitives, shared by the library's own
 * .cpp files so that the per-sample code (decomposition, normalisation, the
 * orientation solver) calls no function for its square roots, divisions,
 * sines and arctangents. Private to the library: compass/internal/ is
 * included by the library and its tests only; C++ only.
 *
 * Each helper gives exactly the bits of the public function named in its
 * comment (qxsc_math.h documents the results); the public functions are thin
 * wrappers around these. Integer arithmetic only, no divide instruction, no
 * state. Tables below are speed aids or exact constants, each with the rule
 * that made it; tests/compass/test_tables.cpp recomputes them.
 */
#ifndef QXSC_PRIM_H
#define QXSC_PRIM_H

#include "compass/qxsc_math.h"

namespace qxsc_prim {

/* Estimates of 2^31 / bn for a normalised divisor bn in 2^15..2^16 - 1:
   entry j (0..256) is the nearest integer (half up) to 2^24 / (256 + j),
   the value at bn = (256 + j) x 128. Between entries the estimate is
   interpolated linearly; it is within 2 of 2^31 / bn, and the divisions
   correct the quotient from the exact remainder, so the table only affects
   speed. */
// clang-format off
inline constexpr uint32_t kRecipTable[257] = {
    65536, 65281, 65028, 64777, 64528, 64281, 64035, 63792,
    63550, 63310, 63072, 62836, 62602, 62369, 62138, 61909,
    61681, 61455, 61231, 61008, 60787, 60568, 60350, 60133,
    59919, 59705, 59494, 59283, 59075, 58867, 58662, 58457,
    58254, 58053, 57852, 57654, 57456, 57260, 57065, 56872,
    56680, 56489, 56299, 56111, 55924, 55738, 55554, 55370,
    55188, 55007, 54828, 54649, 54471, 54295, 54120, 53946,
    53773, 53601, 53431, 53261, 53092, 52925, 52759, 52593,
    52429, 52265, 52103, 51942, 51782, 51622, 51464, 51306,
    51150, 50995, 50840, 50686, 50534, 50382, 50231, 50081,
    49932, 49784, 49637, 49490, 49345, 49200, 49056, 48913,
    48771, 48630, 48489, 48349, 48210, 48072, 47935, 47798,
    47663, 47528, 47393, 47260, 47127, 46995, 46864, 46733,
    46603, 46474, 46346, 46218, 46091, 45965, 45839, 45714,
    45590, 45467, 45344, 45222, 45100, 44979, 44859, 44739,
    44620, 44502, 44384, 44267, 44151, 44035, 43919, 43805,
    43691, 43577, 43464, 43352, 43240, 43129, 43019, 42908,
    42799, 42690, 42582, 42474, 42367, 42260, 42154, 42048,
    41943, 41838, 41734, 41631, 41528, 41425, 41323, 41222,
    41121, 41020, 40920, 40820, 40721, 40623, 40525, 40427,
    40330, 40233, 40137, 40041, 39946, 39851, 39756, 39662,
    39569, 39476, 39383, 39291, 39199, 39108, 39017, 38926,
    38836, 38746, 38657, 38568, 38480, 38392, 38304, 38217,
    38130, 38044, 37958, 37872, 37787, 37702, 37617, 37533,
    37449, 37366, 37283, 37200, 37118, 37036, 36954, 36873,
    36792, 36712, 36631, 36552, 36472, 36393, 36314, 36236,
    36158, 36080, 36003, 35926, 35849, 35772, 35696, 35620,
    35545, 35470, 35395, 35320, 35246, 35172, 35099, 35026,
    34953, 34880, 34808, 34735, 34664, 34592, 34521, 34450,
    34380, 34309, 34239, 34169, 34100, 34031, 33962, 33893,
    33825, 33757, 33689, 33622, 33554, 33487, 33421, 33354,
    33288, 33222, 33157, 33091, 33026, 32961, 32897, 32832,
    32768,
};
// clang-format on

/* Estimates of sqrt(xn) for a normalised xn in 2^30..2^32 - 1, in units
   of 1/2 of the root: entry j (0..192) is the nearest integer (half up) to
   8192 x sqrt(64 + j), twice the root at xn = (64 + j) x 2^24. Interpolated
   linearly and raised by one, the estimate halved and scaled back is the
   floor root or one above it for every input (see Sqrt), so one downward
   correction suffices. */
// clang-format off
inline constexpr uint32_t kSqrtTable[193] = {
    65536, 66046, 66552, 67054, 67553, 68048, 68539, 69027,
    69511, 69992, 70470, 70945, 71416, 71885, 72350, 72812,
    73271, 73728, 74182, 74633, 75081, 75527, 75969, 76410,
    76848, 77283, 77716, 78147, 78575, 79001, 79424, 79846,
    80265, 80682, 81097, 81509, 81920, 82329, 82735, 83140,
    83542, 83943, 84342, 84739, 85134, 85527, 85918, 86308,
    86696, 87082, 87467, 87849, 88231, 88610, 88988, 89364,
    89739, 90112, 90484, 90854, 91222, 91589, 91955, 92319,
    92682, 93043, 93403, 93762, 94119, 94475, 94829, 95182,
    95534, 95885, 96234, 96582, 96929, 97275, 97619, 97962,
    98304, 98645, 98984, 99323, 99660, 99996, 100331, 100665,
    100998, 101329, 101660, 101990, 102318, 102645, 102972, 103297,
    103622, 103945, 104267, 104588, 104909, 105228, 105547, 105864,
    106180, 106496, 106811, 107124, 107437, 107749, 108060, 108370,
    108679, 108987, 109295, 109601, 109907, 110212, 110516, 110819,
    111122, 111423, 111724, 112024, 112323, 112621, 112919, 113216,
    113512, 113807, 114101, 114395, 114688, 114980, 115272, 115562,
    115852, 116142, 116430, 116718, 117005, 117292, 117577, 117862,
    118147, 118430, 118713, 118996, 119277, 119558, 119839, 120118,
    120397, 120676, 120953, 121231, 121507, 121783, 122058, 122333,
    122607, 122880, 123153, 123425, 123696, 123967, 124238, 124508,
    124777, 125045, 125314, 125581, 125848, 126114, 126380, 126645,
    126910, 127174, 127438, 127701, 127963, 128225, 128486, 128747,
    129008, 129268, 129527, 129786, 130044, 130302, 130559, 130816,
    131072,
};
// clang-format on

/* Arctangent segments, j = 0..45, for a Q15 ratio r in 0..32767. Segment j
   holds the ratios with exactly j entries of QXSC_TanTable not above r:
   j = 0 is r < 285, j = 45 is r >= 32200, and 1..44 lie between the table
   points T[j - 1] and T[j].
   kAtanStart[j]: the segment's first ratio: 0 for j = 0, T[j - 1] for
     j = 1..45; kAtanStart[46] = 32768 closes the last segment.
   AtanBase(j): the angle at that ratio: 0 for j = 0, 64j - 32 for j = 1..45.
   kAtanStep[j]: ceil(2^31 / W) with W = 2 x 285 for j = 0, W = T[j] - T[j-1]
     for j = 1..44, W = 2 x 567 for j = 45.
   The arctangent of r is then AtanBase(j) + ((d x kAtanStep[j] + 2^24)
   >> 25) with d = r - kAtanStart[j]: that is floor(64 d / W + 1/2), the
   rounded interpolation of the table arctangent (32 units over the first and
   the last half degree, 64 over each other one). The step is above the exact
   2^31 / W by less than 1, so the sum exceeds the exact one by less than
   d < 2^11, i.e. by less than 2^-14 of a unit after the shift, while a
   rounded value that is not a whole number lies at least 1 / (2W) > 2^-12
   below the next one: the shift gives the exact floor. Scaling: d x step <
   2^31 + 2^11, and adding 2^24 stays below 2^32 (unsigned). */
inline constexpr int32_t kAtanStart[47] = {
    0,     285,   858,   1430,  2004,  2578,  3155,  3733,  4313,  4897,
    5483,  6073,  6666,  7264,  7866,  8474,  9087,  9706,  10331, 10963,
    11603, 12251, 12907, 13572, 14247, 14932, 15629, 16337, 17057, 17791,
    18538, 19301, 20079, 20874, 21688, 22520, 23372, 24246, 25143, 26064,
    27011, 27985, 28989, 30025, 31094, 32200, 32768,
};
inline constexpr int32_t AtanBase(int32_t j) {
  return j == 0 ? 0 : 64 * j - 32;
}
// clang-format off
inline constexpr uint32_t kAtanStep[46] = {
    3767516, 3747790, 3754343, 3741261, 3741261, 3721809,
    3715370, 3702559, 3677199, 3664648, 3639803, 3621389,
    3591110, 3567249, 3532046, 3503236, 3469279, 3435974,
    3397918, 3355444, 3314018, 3273604, 3229299, 3181458,
    3135013, 3081039, 3033169, 2982617, 2925728, 2874811,
    2814527, 2760262, 2701238, 2638187, 2581111, 2520521,
    2457076, 2394074, 2331687, 2267671, 2204809, 2138928,
    2072861, 2008872, 1941667, 1893725,
};
// clang-format on

/* Start of the segment search: entry m (0..63) is the number of
   QXSC_TanTable entries not above 512 x m. Neighbouring tangent entries are
   at least 572 apart, so at most one entry lies in each band of 512 and the
   segment of r is kTanIndex[r >> 9] or the one after it. */
// clang-format off
inline constexpr uint8_t kTanIndex[64] = {
    0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 11, 12, 13,
    14, 15, 16, 17, 17, 18, 19, 20, 21, 21, 22, 23, 24, 24, 25, 26,
    27, 27, 28, 29, 29, 30, 31, 31, 32, 33, 33, 34, 35, 35, 36, 36,
    37, 37, 38, 39, 39, 40, 40, 41, 41, 42, 42, 43, 43, 44, 44, 45,
};
// clang-format on

/* Count of leading zero bits of a non-zero 32-bit value (the compiler's
   built-in, one instruction on the targets; undefined for 0, which no
   caller passes). */
inline int LeadingZeros(uint32_t v) { return __builtin_clz(v); }

/* Quotient q = floor(a x 2^15 / b) and remainder a x 2^15 - q x b (0..b-1)
   for 0 <= a < b <= 32767: QXSC_DivQ15 on the callers' domain, also used by
   the arctangent, which needs the remainder.
   Scaling and overflow: b is normalised to bn = b x 2^s in 2^15..2^16 - 1
   (s = 1..15) and 2^31 / bn estimated from kRecipTable; a < 2^15 times the
   estimate (at most 2^16) stays below 2^31. The remainder of the estimate
   is formed exactly in 32 bits (|.| < 2^30); the estimate is within a few
   units, so the correction loops run a few times at most. */
inline int32_t DivRemQ15(int32_t a, int32_t b, int32_t* rem) {
  const int s = LeadingZeros((uint32_t)b) - 16;
  const uint32_t bn = (uint32_t)b << s;
  const uint32_t j = (bn >> 7) - 256; /* 0..255 */
  const uint32_t f = bn & 127u;
  const uint32_t r0 = kRecipTable[j];
  const uint32_t r = r0 - (((r0 - kRecipTable[j + 1]) * f) >> 7);
  /* a x 2^15 / b = a x (2^31 / bn) x 2^s / 2^16. */
  int32_t q = (int32_t)(((uint32_t)a * r) >> (16 - s));
  int32_t rm = (int32_t)((uint32_t)a << 15) - q * b;
  /* For every 0 <= a <= b <= 32767 the estimate is at most 2 too large and
     at most 1 too small (the tests check the whole domain), so the
     correction is three fixed steps. Written as loops, compilers may turn
     them back into a divide instruction. */
  if (rm < 0) {
    --q;
    rm += b;
  }
  if (rm < 0) {
    --q;
    rm += b;
  }
  if (rm >= b) {
    ++q;
    rm -= b;
  }
  *rem = rm;
  return q;
}

/* QXSC_DivQ15. */
inline int32_t DivQ15(int32_t A, int32_t B) {
  /* The cases outside 0 <= a < b, worked out from the restoring division:
     with b <= 0 the first step decides (2a >= b sets every bit, else none);
     a negative a with b > 0 never reaches b; a >= b > 0 sets every bit. */
  if (B <= 0) return 2 * A >= B ? 32767 : 0;
  if (A <= 0) return 0;
  if (A >= B) return 32767;
  int32_t rem;
  return DivRemQ15(A, B, &rem);
}

/* QXSC_Norm16. */
inline int32_t Norm16(int32_t x) {
  /* u = x for x >= 0, ~x for x < 0: the doublings needed are the leading
     zeros of u in 15 bits. (2u + 1) makes u = 0 (x = 0 or -1) count 15. */
  const uint32_t u = ((uint32_t)x ^ (uint32_t)(x >> 15)) & 0x7FFFu;
  return LeadingZeros((u << 1) | 1u) - 16;
}

/* QXSC_Norm32. */
inline int32_t Norm32(int32_t x) {
  const uint32_t u = (uint32_t)x ^ (uint32_t)(x >> 31); /* 0..2^31 - 1 */
  return LeadingZeros((u << 1) | 1u);
}

/* QXSC_DivExp. */
inline int32_t DivExp(int32_t a, int32_t b, int16_t* exponent) {
  const int32_t na = Norm16(a);
  const int32_t nb = Norm16(b);
  int32_t an = (int16_t)(uint16_t)((uint32_t)a << na);
  const int32_t bn = (int16_t)(uint16_t)((uint32_t)b << nb);
  if (an <= bn) {
    *exponent = (int16_t)(na - nb);
  } else {
    an >>= 1;
    *exponent = (int16_t)(na - nb - 1);
  }
  return DivQ15(an, bn);
}

/* QXSC_Sqrt. */
inline int32_t Sqrt(int32_t x) {
  if (x <= 0) return 0;
  const uint32_t ux = (uint32_t)x;
  /* Normalise by an even shift so that the root scales by a whole power of
     two: xn = ux x 4^(sh/2) in 2^30..2^32 - 1. */
  const int sh = LeadingZeros(ux) & 30;
  const uint32_t xn = ux << sh;
  const uint32_t j = (xn >> 24) - 64;     /* 0..191 */
  const uint32_t f = (xn >> 8) & 0xFFFFu; /* 16-bit fraction of the segment */
  const uint32_t lo = kSqrtTable[j];      /* 2^16..2^17: products below 2^25 */
  const uint32_t est = lo + (((kSqrtTable[j + 1] - lo) * f) >> 16) + 1;
  uint32_t s = est >> (1 + (sh >> 1));
  /* s is the floor root k or k + 1. The estimate rises with ux between two
     powers of four (the table rises, the interpolation is monotonic), and
     so does the floor root, which is constant from one square to the next
     and changes only at squares, and every power of four is a square: the
     bound holds for all ux once it holds at every square and at the value
     below it, which the tests check. The one correction leaves
     s^2 <= ux < (s + 1)^2; s is at most 46341, so s^2 fits in 32 unsigned
     bits. */
  if (s * s > ux) --s;
  return (int16_t)(uint16_t)s; /* 32768..46340 wrap for x >= 2^30 */
}

/* QXSC_InvSqrt. */
inline int32_t InvSqrt(int32_t x, int32_t* exponent) {
  if (x <= 0) {
    *exponent = 0;
    return (int32_t)1 << 30;
  }
  const int32_t n = Norm32(x);
  const int32_t s = 30 - n; /* position of the highest set bit */
  int32_t xs = (int32_t)((uint32_t)x << n); /* 2^30..2^31 - 1 */
  if ((s & 1) == 0) xs >>= 1;
  const int32_t e = (s >> 1) + 1;
  *exponent = e;
  const int32_t i = (xs >> 25) - 16;     /* 0..47 */
  const int32_t f = (xs >> 10) & 0x7FFF; /* 15-bit fraction */
  const int32_t t0 = QXSC_InvSqrtTable[i];
  const int32_t t1 = QXSC_InvSqrtTable[i + 1];
  const int32_t v = t0 * 32768 - (t0 - t1) * f; /* 2^29..2^30 - 2^15 */
  return (v * 2) >> e;
}

/* angle modulo 23040 in 0..23039 for any int32. Angles within two turns of
   zero (all that the library's callers produce) take a short path; the rest
   are reduced by subtracting (adding) 23040 x 2^k for k = 16 down to 0. */
inline int32_t ReduceAngle(int32_t angle) {
  if (angle >= 0) {
    if (angle < QXSC_TURN) return angle;
    if (angle < 2 * QXSC_TURN) return angle - QXSC_TURN;
    for (int k = 16; k >= 0; --k) {
      const int32_t step = QXSC_TURN << k; /* at most 1509949440 */
      if (angle >= step) angle -= step;
    }
    return angle;
  }
  if (angle >= -QXSC_TURN) return angle + QXSC_TURN;
  if (angle >= -2 * QXSC_TURN) return angle + 2 * QXSC_TURN;
  for (int k = 16; k >= 0; --k) {
    const int32_t step = QXSC_TURN << k;
    if (angle < -step) angle += step;
  }
  return angle + QXSC_TURN; /* angle was in -23040..-1 */
}

/* QXSC_WrapAngle. */
inline int32_t WrapAngle(int32_t angle, int32_t wrapMode) {
  int32_t r = ReduceAngle(angle);
  if (wrapMode == 1 && r >= QXSC_HALF_TURN) r -= QXSC_TURN;
  return r;
}

/* Sine of an angle already in 0..23039 (QXSC_Sin after its reduction). */
inline int32_t SinReduced(int32_t b) {
  bool negate = false;
  if (b > QXSC_HALF_TURN) {
    b -= QXSC_HALF_TURN;
    negate = true;
  }
  const int32_t c =
      b > QXSC_QUARTER_TURN ? QXSC_HALF_TURN - b : b; /* 0..5760 */
  const int32_t k = (c + 31) >> 6;                    /* 0..90 */
  int32_t r;
  if (k == 0) {
    r = (286 * c) >> 5;
  } else if (k < 90) {
    const int32_t w = c + 32 - 64 * k; /* weight of S[k + 1], 1..64 */
    r = (QXSC_SinTable[k + 1] * w + QXSC_SinTable[k] * (64 - w)) >> 6;
  } else {
    r = (32767 * (c - 5728) + 32766 * (QXSC_QUARTER_TURN - c)) >> 5;
  }
  return negate ? -r : r;
}

/* QXSC_Sin. */
inline int32_t Sin(int32_t angle16) { return SinReduced(ReduceAngle(angle16)); }

/* QXSC_Cos: the sine of the angle plus a quarter turn, for an int16 angle. */
inline int32_t Cos(int32_t angle16) {
  return SinReduced(
      ReduceAngle((int16_t)(angle16 >= QXSC_THREE_QUARTER_TURN
                                ? angle16 - QXSC_THREE_QUARTER_TURN
                                : angle16 + QXSC_QUARTER_TURN)));
}

/* Cosine of an angle already in 0..23039: the same as Cos for it. */
inline int32_t CosReduced(int32_t b) {
  return SinReduced(b >= QXSC_THREE_QUARTER_TURN ? b - QXSC_THREE_QUARTER_TURN
                                                 : b + QXSC_QUARTER_TURN);
}

/* QXSC_AtanRatio for 0 <= r <= 32767: segment by the band index and one
   comparison, then the exact rounded interpolation of kAtanStep. */
inline int32_t AtanRatioNonNeg(int32_t r) {
  int32_t j = kTanIndex[r >> 9];
  if (r >= kAtanStart[j + 1]) ++j;
  const uint32_t d = (uint32_t)(r - kAtanStart[j]);
  return AtanBase(j) + (int32_t)((d * kAtanStep[j] + (1u << 24)) >> 25);
}

/* Arctangent, 0..2880, of p / q for 0 <= p <= q, q > 0: the value of
   QXSC_AtanRatio(m >> e) with m, e from QXSC_DivExp(p, q), computed
   without the normalised division. That ratio is floor(2^15 p / q) (m is
   floor(2^15 p 2^e / q), and shifting a floor by e bits floors the
   quotient by 2^e), except where the normalised operands come out equal:
   p = q, where it is 32767, and q = p x 2^k (k >= 1), where it is
   2^(15 - k) - 1 instead of the exact 2^(15 - k). The second case is the
   one where the quotient is a power of two with no remainder. */
inline int32_t AtanOfOrdered(int32_t p, int32_t q) {
  if (p >= q) return 2880; /* p = q: ratio 32767 */
  /* 0 <= p < q <= 32767: r = floor(p x 2^15 / q) as in DivQ15. */
  int32_t rem;
  int32_t r = DivRemQ15(p, q, &rem);
  if (rem == 0 && r > 0 && (r & (r - 1)) == 0) --r;
  return AtanRatioNonNeg(r);
}

/* QXSC_Atan2. Each of the eight octants of its rule (qxsc_math.h) takes
   the arctangent of (smaller / larger) magnitude and adds it to or
   subtracts it from the octant's base angle. Where two octants meet
   (axes, diagonals) both give the same angle (the arctangent is 0 on the
   axes and 2880 on the diagonals), so the octant is picked here from the
   signs and from which magnitude is larger, ties going to either side.
   Always inlined: the orientation solver calls it five times, each with
   arguments whose signs and sizes the caller's code already knows, and the
   inlined bodies cost less than the calls (forty instructions a call on
   x86-64 in the solver). */
__attribute__((always_inline)) inline int32_t Atan2(int32_t x16, int32_t y16) {
  const int32_t x = x16 == -32768 ? -32767 : x16;
  const int32_t y = y16 == -32768 ? -32767 : y16;
  if (x == 0 && y == 0) return -1;
  const int32_t ax = x < 0 ? -x : x;
  const int32_t ay = y < 0 ? -y : y;
  const bool steep = ay > ax;
  const int32_t a = AtanOfOrdered(steep ? ax : ay, steep ? ay : ax);
  int32_t h;
  if (y >= 0) {
    if (x >= 0) {
      h = steep ? QXSC_QUARTER_TURN - a : a;
    } else {
      h = steep ? QXSC_QUARTER_TURN + a : QXSC_HALF_TURN - a;
    }
  } else {
    if (x < 0) {
      h = steep ? QXSC_THREE_QUARTER_TURN - a : QXSC_HALF_TURN + a;
    } else {
      h = steep ? QXSC_THREE_QUARTER_TURN + a : QXSC_TURN - a;
    }
  }
  return h == QXSC_TURN ? 0 : h;
}

}  // namespace qxsc_prim

#endif /* QXSC_PRIM_H */
