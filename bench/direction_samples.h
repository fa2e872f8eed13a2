/*
 * The inputs of the orientation solver's benchmark: the field (60 degrees
 * dip, length 833) and gravity (720) seen from 1024 random device
 * orientations, as the daemon passes them. Shared by qxmd-bench
 * (bench_direction.cpp) and qxmd-count.
 */
#ifndef QXMD_BENCH_DIRECTION_SAMPLES_H
#define QXMD_BENCH_DIRECTION_SAMPLES_H

#include <cstdint>
#include <vector>

namespace qxmd_bench {

struct Orientation {
  int16_t h[3], a[3];
};

/* The 1024 orientations, built on first use. */
const std::vector<Orientation>& Orientations();

}  // namespace qxmd_bench

#endif
