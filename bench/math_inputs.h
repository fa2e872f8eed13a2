/*
 * The inputs of the primitives' benchmarks: fixed tables of 1024 varied
 * values each, so that branch patterns are not trivially predictable.
 * Shared by qxmd-bench (bench_math.cpp) and qxmd-count.
 */
#ifndef QXMD_BENCH_MATH_INPUTS_H
#define QXMD_BENCH_MATH_INPUTS_H

#include <cstdint>

namespace qxmd_bench {

constexpr int kInputs = 1024;  // power of two: index with a mask

struct Inputs {
  int32_t x32[kInputs];  // squares of vector lengths: 0..2^30 - 1
  int16_t a16[kInputs];  // signed 16-bit components
  int16_t b16[kInputs];
  int16_t angle[kInputs];   // any int16 angle
  int16_t raw[kInputs][8];  // raw blocks
  Inputs();
};

/* The tables, built on first use. */
const Inputs& In();

}  // namespace qxmd_bench

#endif
