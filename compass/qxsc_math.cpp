/*
 * Fixed-point arithmetic and angle functions (see qxsc_math.h).
 *
 * The results are defined by simple bit-serial methods: the 16-step
 * bit-by-bit square root, the 15-step restoring division, doubling loops for
 * the normalisation counts and an upward table search for the arctangent.
 * The implementations below give the same bits with fewer instructions:
 * leading-zero counts, a table estimate followed by an exact remainder
 * correction, and a binary search. No floating point, no divide instruction,
 * no state.
 */
#include "qxsc_math.h"

namespace {

/* Estimates of 2^31 / bn for a normalised divisor bn in 2^15..2^16 - 1:
   entry j (0..256) is the nearest integer to 2^24 / (256 + j), the value at
   bn = (256 + j) x 128. Between entries the estimate is interpolated
   linearly; it is within 2 of 2^31 / bn, and the division corrects the
   quotient from the exact remainder, so the table only affects speed. */
const uint32_t kRecipTable[257] = {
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
    32768,};

/* Estimates of sqrt(xn) for a normalised xn in 2^30..2^32 - 1: entry j
   (0..192) is the nearest integer to 4096 x sqrt(64 + j), the root at
   xn = (64 + j) x 2^24. Interpolated linearly, the estimate is within 2 of
   the root; the square root corrects it from exact squares. */
const uint32_t kSqrtTable[193] = {
    32768, 33023, 33276, 33527, 33776, 34024, 34270, 34514,
    34756, 34996, 35235, 35472, 35708, 35942, 36175, 36406,
    36636, 36864, 37091, 37316, 37540, 37763, 37985, 38205,
    38424, 38642, 38858, 39073, 39287, 39500, 39712, 39923,
    40132, 40341, 40548, 40755, 40960, 41164, 41368, 41570,
    41771, 41972, 42171, 42369, 42567, 42763, 42959, 43154,
    43348, 43541, 43733, 43925, 44115, 44305, 44494, 44682,
    44869, 45056, 45242, 45427, 45611, 45795, 45977, 46160,
    46341, 46522, 46702, 46881, 47059, 47237, 47415, 47591,
    47767, 47942, 48117, 48291, 48465, 48637, 48809, 48981,
    49152, 49322, 49492, 49661, 49830, 49998, 50166, 50332,
    50499, 50665, 50830, 50995, 51159, 51323, 51486, 51649,
    51811, 51972, 52134, 52294, 52454, 52614, 52773, 52932,
    53090, 53248, 53405, 53562, 53719, 53874, 54030, 54185,
    54340, 54494, 54647, 54801, 54954, 55106, 55258, 55410,
    55561, 55712, 55862, 56012, 56162, 56311, 56459, 56608,
    56756, 56903, 57051, 57198, 57344, 57490, 57636, 57781,
    57926, 58071, 58215, 58359, 58503, 58646, 58789, 58931,
    59073, 59215, 59357, 59498, 59639, 59779, 59919, 60059,
    60199, 60338, 60477, 60615, 60753, 60891, 61029, 61166,
    61303, 61440, 61576, 61712, 61848, 61984, 62119, 62254,
    62388, 62523, 62657, 62790, 62924, 63057, 63190, 63323,
    63455, 63587, 63719, 63850, 63982, 64113, 64243, 64374,
    64504, 64634, 64763, 64893, 65022, 65151, 65279, 65408,
    65536,};

/* Full turn and its multiples used by the angle reduction. */
constexpr int32_t kTurn = 23040;
constexpr int32_t kHalfTurn = 11520;
constexpr int32_t kQuarterTurn = 5760;

/* Count of leading zero bits of a non-zero 32-bit value. */
inline int LeadingZeros(uint32_t v) { return __builtin_clz(v); }

/* angle modulo 23040 in 0..23039 for any int32. Angles within two turns of
   zero (all that the library's callers produce) take a short path; the rest
   are reduced by subtracting (adding) 23040 x 2^k for k = 16 down to 0. */
int32_t ReduceAngle(int32_t angle) {
  if (angle >= 0) {
    if (angle < kTurn) return angle;
    if (angle < 2 * kTurn) return angle - kTurn;
    for (int k = 16; k >= 0; --k) {
      const int32_t step = kTurn << k; /* at most 1509949440 */
      if (angle >= step) angle -= step;
    }
    return angle;
  }
  if (angle >= -kTurn) return angle + kTurn;
  if (angle >= -2 * kTurn) return angle + 2 * kTurn;
  for (int k = 16; k >= 0; --k) {
    const int32_t step = kTurn << k;
    if (angle < -step) angle += step;
  }
  return angle + kTurn; /* angle was in -23040..-1 */
}

/* Start of the arctangent's table search: entry m (0..63) is the number of
   QXSC_TanTable entries not above 512 x m. Neighbouring tangent entries are
   at least 572 apart, so at most one entry lies in each band of 512 and the
   search advances at most once from here. */
const uint8_t kTanIndex[64] = {
    0, 1, 2, 3, 4, 4, 5, 6, 7, 8, 9, 10, 11, 11, 12, 13,
    14, 15, 16, 17, 17, 18, 19, 20, 21, 21, 22, 23, 24, 24, 25, 26,
    27, 27, 28, 29, 29, 30, 31, 31, 32, 33, 33, 34, 35, 35, 36, 36,
    37, 37, 38, 39, 39, 40, 40, 41, 41, 42, 42, 43, 43, 44, 44, 45,
};

/* QXSC_DivQ15, inlined into the functions of this file that divide. */
inline int32_t DivQ15Impl(int32_t A, int32_t B) {
  /* The cases outside 0 <= a < b, worked out from the restoring division:
     with b <= 0 the first step decides (2a >= b sets every bit, else none);
     a negative a with b > 0 never reaches b; a >= b > 0 sets every bit. */
  if (B <= 0) return 2 * A >= B ? 32767 : 0;
  if (A <= 0) return 0;
  if (A >= B) return 32767;
  /* 0 < a < b <= 32767: q = floor(a x 2^15 / b). Normalise b to
     bn = b x 2^s in 2^15..2^16 - 1 (s = 1..15) and estimate 2^31 / bn. */
  const int s = LeadingZeros((uint32_t)B) - 16;
  const uint32_t bn = (uint32_t)B << s;
  const uint32_t j = (bn >> 7) - 256; /* 0..255 */
  const uint32_t f = bn & 127u;
  const uint32_t r0 = kRecipTable[j];
  const uint32_t r = r0 - (((r0 - kRecipTable[j + 1]) * f) >> 7);
  /* a x 2^15 / b = a x (2^31 / bn) x 2^s / 2^16; a < 2^15 and r <= 2^16. */
  int32_t q = (int32_t)(((uint32_t)A * r) >> (16 - s));
  /* Exact correction from the remainder a x 2^15 - q x b (|.| < 2^30); the
     estimate is within a few units, so the loops run a few times at most. */
  int32_t rem = (int32_t)((uint32_t)A << 15) - q * B;
  while (rem < 0) {
    --q;
    rem += B;
  }
  while (rem >= B) {
    ++q;
    rem -= B;
  }
  return q;
}

inline int32_t Norm16Impl(int32_t x) {
  /* u = x for x >= 0, ~x for x < 0: the doublings needed are the leading
     zeros of u in 15 bits. (2u + 1) makes u = 0 (x = 0 or -1) count 15. */
  const uint32_t u = ((uint32_t)x ^ (uint32_t)(x >> 15)) & 0x7FFFu;
  return LeadingZeros((u << 1) | 1u) - 16;
}

inline int32_t DivExpImpl(int32_t a, int32_t b, int16_t* exponent) {
  const int32_t na = Norm16Impl(a);
  const int32_t nb = Norm16Impl(b);
  int32_t an = (int16_t)(uint16_t)((uint32_t)a << na);
  const int32_t bn = (int16_t)(uint16_t)((uint32_t)b << nb);
  if (an <= bn) {
    *exponent = (int16_t)(na - nb);
  } else {
    an >>= 1;
    *exponent = (int16_t)(na - nb - 1);
  }
  return DivQ15Impl(an, bn);
}

inline int32_t AtanRatioImpl(int32_t r) {
  const int16_t* const t = QXSC_TanTable;
  if (r <= 284) return (DivQ15Impl(r, 285) + 512) >> 10;
  if (r >= 32200) return 2848 + ((DivQ15Impl(r - 32200, 567) + 512) >> 10);
  /* t[0] <= r < t[44]: the i in 1..44 with t[i - 1] <= r < t[i] is the
     number of entries not above r (the table rises strictly), the one i that
     an upward search stops at. */
  int32_t i = kTanIndex[r >> 9];
  while (t[i] <= r) ++i;
  const int32_t q = DivQ15Impl(r - t[i - 1], t[i] - t[i - 1]);
  return 64 * i - 32 + ((q + 256) >> 9);
}

/* Arctangent of p / q for 0 <= p <= q: the Q15 ratio m >> e of the
   normalised division (e >= 0 here), then the table arctangent. */
inline int32_t AtanOf(int32_t p, int32_t q) {
  int16_t e;
  const int32_t m = DivExpImpl(p, q, &e);
  return AtanRatioImpl(m >> e);
}

}  // namespace

extern "C" {

int16_t QXSC_Sqrt(int32_t x) {
  if (x <= 0) return 0;
  const uint32_t ux = (uint32_t)x;
  /* Normalise by an even shift so that the root scales by a whole power of
     two: xn = ux x 4^(sh/2) in 2^30..2^32 - 1. */
  const int sh = LeadingZeros(ux) & 30;
  const uint32_t xn = ux << sh;
  const uint32_t j = (xn >> 24) - 64;   /* 0..191 */
  const uint32_t f = (xn >> 8) & 0xFFFFu; /* 16-bit fraction of the segment */
  const uint32_t lo = kSqrtTable[j];
  const uint32_t est = lo + (((kSqrtTable[j + 1] - lo) * f) >> 16);
  uint32_t s = est >> (sh >> 1);
  /* Exact correction: afterwards s^2 <= ux < (s + 1)^2. ux < 2^31, so s is at
     most 46341 here and every square below fits in 32 unsigned bits. The
     estimate is within one of the root, so each loop runs at most twice. */
  while (s * s > ux) --s;
  while ((s + 1) * (s + 1) <= ux) ++s;
  return (int16_t)(uint16_t)s; /* 32768..46340 wrap for x >= 2^30 */
}

int32_t QXSC_InvSqrt(int32_t x, int16_t* exponent) {
  if (x <= 0) {
    *exponent = 0;
    return (int32_t)1 << 30;
  }
  const int16_t n = QXSC_Norm32(x);
  const int32_t s = 30 - n; /* position of the highest set bit */
  int32_t xs = (int32_t)((uint32_t)x << n); /* 2^30..2^31 - 1 */
  if ((s & 1) == 0) xs >>= 1;
  const int16_t e = (int16_t)((s >> 1) + 1);
  *exponent = e;
  const int32_t i = (xs >> 25) - 16;     /* 0..47 */
  const int32_t f = (xs >> 10) & 0x7FFF; /* 15-bit fraction */
  const int32_t t0 = QXSC_InvSqrtTable[i];
  const int32_t t1 = QXSC_InvSqrtTable[i + 1];
  const int32_t v = t0 * 32768 - (t0 - t1) * f; /* 2^29..2^30 - 2^15 */
  return (v * 2) >> e;
}

int16_t QXSC_DivQ15(int16_t a, int16_t b) {
  return (int16_t)DivQ15Impl(a, b);
}

int16_t QXSC_DivExp(int16_t a, int16_t b, int16_t* exponent) {
  return (int16_t)DivExpImpl(a, b, exponent);
}

int16_t QXSC_Norm16(int16_t x) { return (int16_t)Norm16Impl(x); }

int16_t QXSC_Norm32(int32_t x) {
  const uint32_t u = (uint32_t)x ^ (uint32_t)(x >> 31); /* 0..2^31 - 1 */
  return (int16_t)(LeadingZeros((u << 1) | 1u));
}

int16_t QXSC_Abs16(int16_t x) {
  if (x == -32768) return 32767;
  return (int16_t)(x < 0 ? -x : x);
}

int16_t QXSC_WrapAngle(int32_t angle, int16_t wrapMode) {
  int32_t r = ReduceAngle(angle);
  if (wrapMode == 1 && r >= kHalfTurn) r -= kTurn;
  return (int16_t)r;
}

int16_t QXSC_Sin(int16_t angle) {
  int32_t b = ReduceAngle(angle);
  bool negate = false;
  if (b > kHalfTurn) {
    b -= kHalfTurn;
    negate = true;
  }
  const int32_t c = b > kQuarterTurn ? kHalfTurn - b : b; /* 0..5760 */
  const int32_t k = (c + 31) >> 6;                        /* 0..90 */
  int32_t r;
  if (k == 0) {
    r = (286 * c) >> 5;
  } else if (k < 90) {
    const int32_t w = c + 32 - 64 * k; /* weight of S[k + 1], 1..64 */
    r = (QXSC_SinTable[k + 1] * w + QXSC_SinTable[k] * (64 - w)) >> 6;
  } else {
    r = (32767 * (c - 5728) + 32766 * (5760 - c)) >> 5;
  }
  return (int16_t)(negate ? -r : r);
}

int16_t QXSC_Cos(int16_t angle) {
  const int32_t a = angle;
  return QXSC_Sin((int16_t)(a >= 17280 ? a - 17280 : a + kQuarterTurn));
}

int16_t QXSC_AtanRatio(int16_t r) { return (int16_t)AtanRatioImpl(r); }

int16_t QXSC_Atan2(int16_t x16, int16_t y16) {
  const int32_t x = x16 == -32768 ? -32767 : x16;
  const int32_t y = y16 == -32768 ? -32767 : y16;
  int32_t h = -1;
  if (y > 0 && x >= y) {
    h = AtanOf(y, x);
  } else if (x >= 0 && x < y) {
    h = 5760 - AtanOf(x, y);
  } else if (x < 0 && -x <= y) {
    h = 5760 + AtanOf(-x, y);
  } else if (y >= 0 && -x > y) {
    h = 11520 - AtanOf(y, -x);
  } else if (x <= y && y < 0) {
    h = 11520 + AtanOf(-y, -x);
  } else if (y < x && x <= 0) {
    h = 17280 - AtanOf(-x, -y);
  } else if (x > 0 && y <= -x) {
    h = 17280 + AtanOf(x, -y);
  } else if (y <= 0 && y > -x) {
    h = 23040 - AtanOf(-y, x);
  }
  if (h == 23040) h = 0;
  return (int16_t)h;
}

int16_t QXSC_VersionMajor(void) { return 1; }
int16_t QXSC_VersionMinor(void) { return 0; }
int16_t QXSC_VersionDate(void) { return 809; }

}  // extern "C"
