/*
 * The shared parts of the instruction-count drivers qxmd-count and
 * qxmd-count-library: the marker the counting plugin (qemu_icount.c)
 * watches, and the way the drivers' own loops are declared.
 *
 * A driver's loops live in functions named qxmd_count_*, which the plugin
 * does not count, and call what they measure through volatile pointers so
 * that no optimisation (link-time inlining included) moves its
 * instructions into them: a count between two markers is the called
 * functions' inclusive cost, as callgrind's caller tree gives it for calls
 * from these loops.
 */
#ifndef QXMD_BENCH_COUNT_DRIVER_H
#define QXMD_BENCH_COUNT_DRIVER_H

#include <cstdint>

#define QXMD_COUNT_FN extern "C" __attribute__((noinline))

/* Marks the start and the end of a counted stretch. */
QXMD_COUNT_FN void qxmd_count_mark();

/* Results go here, so that no call is left out as unused. */
extern volatile int32_t g_countSink;

#endif
