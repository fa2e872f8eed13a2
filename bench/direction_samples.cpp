/*
 * Draws unit quaternions from a fixed seed, turns each into a rotation matrix and projects the
 * same two world vectors through it, so h and a of a sample belong to one orientation.
 */
#include "bench/direction_samples.h"

#include <cmath>
#include <random>

namespace qxmd_bench {

const std::vector<Orientation>& Orientations() {
  static const std::vector<Orientation> samples = [] {
    std::vector<Orientation> s;
    std::mt19937 rng(1);
    std::normal_distribution<double> n01(0.0, 1.0);
    const double kPi = 3.14159265358979323846, dip = 60 * kPi / 180;
    const double hw[3] = {833 * std::cos(dip), 0, -833 * std::sin(dip)};
    const double aw[3] = {0, 0, -720};
    for (int i = 0; i < 1024; ++i) {
      // Four independent normal draws scaled to unit length give rotations spread evenly over all
      // orientations.
      double q[4], len = 0;
      for (double& c : q) c = n01(rng), len += c * c;
      len = std::sqrt(len);
      const double w = q[0] / len, x = q[1] / len, y = q[2] / len,
                   z = q[3] / len;
      const double g[3][3] = {
          {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
          {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
          {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
      Orientation smp;
      for (int j = 0; j < 3; ++j) {
        // g maps device to world, so its columns are dotted with the world vector; the identity
        // gives a = (0, 0, -720).
        smp.h[j] = static_cast<int16_t>(
            std::lround(g[0][j] * hw[0] + g[1][j] * hw[1] + g[2][j] * hw[2]));
        smp.a[j] = static_cast<int16_t>(
            std::lround(g[0][j] * aw[0] + g[1][j] * aw[1] + g[2][j] * aw[2]));
      }
      s.push_back(smp);
    }
    return s;
  }();
  return samples;
}

}  // namespace qxmd_bench
