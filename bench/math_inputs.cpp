/*
 * Fills the scalar tables from one seeded generator and the raw blocks from a simulated tumbling
 * sensor.
 */
#include "bench/math_inputs.h"

#include "tests/fixtures/mag_stream.h"

namespace qxmd_bench {

Inputs::Inputs() {
  qxmd_test::SplitMix64 rng(7406);
  for (int i = 0; i < kInputs; ++i) {
    const int32_t c = rng.Range(-18000, 18000);
    const int32_t d = rng.Range(-18000, 18000);
    // The sum is at most 2 * 18000^2 = 648,000,000, which fits int32; the random shift spreads the
    // magnitudes.
    x32[i] = (c * c + d * d) >> rng.Range(0, 12);
    // Shifting a full-range draw makes small values frequent too: a shift of 14 leaves -2 to 1.
    a16[i] = static_cast<int16_t>(rng.Range(-32768, 32767) >> rng.Range(0, 14));
    b16[i] = static_cast<int16_t>(rng.Range(-32768, 32767) >> rng.Range(0, 14));
    angle[i] = static_cast<int16_t>(rng.Range(-32768, 32767));
  }
  qxmd_test::MagStreamParams p;
  qxmd_test::MagStreamSetOffset(&p, 1200, -800, 300);
  p.strength = 4000;
  p.motion = qxmd_test::MagMotion::kTumble;
  p.rateDeg = 5.0;
  qxmd_test::MagStream s;
  qxmd_test::MagStreamInit(&s, p);
  const int16_t asa[3] = {128, 128, 128};
  for (int i = 0; i < kInputs; ++i) {
    uint8_t block[8];
    qxmd_test::MagStreamNextRawBlock(&s, nullptr, asa, 0, block);
    qxmd_test::MagRawBlockWiden(block, raw[i]);
  }
}

const Inputs& In() {
  static const Inputs inputs;
  return inputs;
}

}  // namespace qxmd_bench
