/*
 * qxmd-eval: the true offset from the place's field (tools/eval_field.h).
 */
#include "tools/eval_field.h"

#include <stddef.h>

namespace {

/* Rows this close to the window's edge [s] are inside it: times that are
   sums of steps differ from the exact value by far less. */
constexpr double kEdgeS = 1e-9;

}  // namespace

void EvalWorldToDevice(const double q[4], const double world[3],
                       double device[3]) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  const double m[3][3] = {
      {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
      {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
      {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  for (int i = 0; i < 3; ++i)
    device[i] = m[i][0] * world[0] + m[i][1] * world[1] + m[i][2] * world[2];
}

void EvalDeviceToWorld(const double q[4], const double device[3],
                       double world[3]) {
  const double inverse[4] = {q[0], -q[1], -q[2], -q[3]};
  EvalWorldToDevice(inverse, device, world);
}

bool EvalMeanWorldField(const std::vector<EvalFieldRow>& rows,
                        double field[3]) {
  double sum[3] = {0, 0, 0};
  long n = 0;
  for (const EvalFieldRow& r : rows) {
    if (!r.m_valid) continue;
    double world[3];
    EvalDeviceToWorld(r.m_q, r.m_fieldUt, world);
    for (int a = 0; a < 3; ++a) sum[a] += world[a];
    ++n;
  }
  if (n == 0) return false;
  for (int a = 0; a < 3; ++a) field[a] = sum[a] / (double)n;
  return true;
}

std::vector<EvalOffsetRow> EvalTrueOffsets(
    const std::vector<EvalFieldRow>& rows, const double field[3],
    double halfWindowS) {
  /* Prefix sums of the single-row offsets and of the valid rows' count. */
  const size_t n = rows.size();
  std::vector<double> prefix(4 * (n + 1), 0.0);
  for (size_t i = 0; i < n; ++i) {
    double add[4] = {0, 0, 0, 0};
    if (rows[i].m_valid) {
      double expected[3];
      EvalWorldToDevice(rows[i].m_q, field, expected);
      for (int a = 0; a < 3; ++a) add[a] = rows[i].m_fieldUt[a] - expected[a];
      add[3] = 1;
    }
    for (int k = 0; k < 4; ++k)
      prefix[4 * (i + 1) + k] = prefix[4 * i + k] + add[k];
  }
  std::vector<EvalOffsetRow> out(n);
  size_t lo = 0, hi = 0; /* the window is rows lo .. hi - 1 */
  for (size_t i = 0; i < n; ++i) {
    const double t = rows[i].m_timeS;
    while (lo < i && rows[lo].m_timeS < t - halfWindowS - kEdgeS) ++lo;
    if (hi < i + 1) hi = i + 1;
    while (hi < n && rows[hi].m_timeS <= t + halfWindowS + kEdgeS) ++hi;
    const double count = prefix[4 * hi + 3] - prefix[4 * lo + 3];
    if (count <= 0) continue;
    out[i].m_valid = true;
    for (int a = 0; a < 3; ++a)
      out[i].m_offsetUt[a] = (prefix[4 * hi + a] - prefix[4 * lo + a]) / count;
  }
  return out;
}
