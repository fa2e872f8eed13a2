/*
 * Constant tables of the compass library, as literal data so that every
 * target gets the same entries. Each table states the rule that made it;
 * tests/compass/test_tables.cpp recomputes every entry from that rule.
 */
#include "compass/qxsc_math.h"

/* QXSC_InvSqrtTable[k], k = 0..48: nearest integer to 32768 / sqrt(1 + k/16)
   (round half up), except entry 0, which is 32767 because 32768 does not fit
   in int16. Scale 32768 (Q15). Used by QXSC_InvSqrt, which interpolates
   linearly between neighbouring entries. */
// clang-format off
const int16_t QXSC_InvSqrtTable[49] = {
    32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330,
    26755, 26214, 25705, 25225, 24770, 24339, 23930, 23541,
    23170, 22817, 22479, 22155, 21845, 21548, 21263, 20988,
    20724, 20470, 20225, 19988, 19760, 19539, 19326, 19119,
    18919, 18725, 18536, 18354, 18176, 18004, 17837, 17674,
    17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514,
    16384,
};
// clang-format on

/* QXSC_SinTable[k], k = 0..90: entry 0 is 0; entry k is the nearest integer
   to 32767 x sin((k - 0.5) degrees) (round half up), i.e. the sine at the
   angle 64k - 32 in 1/64 degree. Scale 32767. Used by QXSC_Sin. */
// clang-format off
const int16_t QXSC_SinTable[91] = {
    0, 286, 858, 1429, 2000, 2571, 3141, 3709,
    4277, 4843, 5408, 5971, 6533, 7092, 7649, 8204,
    8757, 9306, 9853, 10397, 10938, 11475, 12009, 12539,
    13066, 13588, 14107, 14621, 15130, 15635, 16135, 16631,
    17121, 17606, 18085, 18559, 19028, 19491, 19947, 20398,
    20842, 21280, 21712, 22137, 22555, 22967, 23371, 23768,
    24158, 24541, 24916, 25284, 25644, 25996, 26340, 26676,
    27004, 27324, 27635, 27938, 28233, 28519, 28796, 29065,
    29324, 29575, 29817, 30049, 30273, 30487, 30692, 30888,
    31074, 31250, 31418, 31575, 31723, 31862, 31990, 32109,
    32218, 32318, 32407, 32487, 32556, 32616, 32666, 32706,
    32736, 32756, 32766,
};
// clang-format on

/* QXSC_TanTable[k], k = 0..44: floor(32767 x tan((k + 0.5) degrees)), the
   tangent at the angle 64k + 32 in 1/64 degree, truncated towards zero.
   Scale 32767. Used by QXSC_AtanRatio. */
// clang-format off
const int16_t QXSC_TanTable[45] = {
    285, 858, 1430, 2004, 2578, 3155, 3733, 4313,
    4897, 5483, 6073, 6666, 7264, 7866, 8474, 9087,
    9706, 10331, 10963, 11603, 12251, 12907, 13572, 14247,
    14932, 15629, 16337, 17057, 17791, 18538, 19301, 20079,
    20874, 21688, 22520, 23372, 24246, 25143, 26064, 27011,
    27985, 28989, 30025, 31094, 32200,
};
// clang-format on
