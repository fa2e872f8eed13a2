/*
 * Keeps the marker a real call whose memory clobber stops compiler reordering.
 */
#include "bench/count_driver.h"

QXMD_COUNT_FN void qxmd_count_mark() { __asm__ volatile("" ::: "memory"); }

volatile int32_t g_countSink;
