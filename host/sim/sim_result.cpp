/*
 * The fixed-memory quantiles of a run and the dropping of its series
 * (host/sim/sim_result.h).
 */
#include "host/sim/sim_result.h"

#include <math.h>

#include <algorithm>

// Values are stored as they are until kExact are held; the next one moves them all into a
// histogram, which Rank reads from then on. Empty bins mark the exact phase.
void SimQuantiles::Add(double v) {
  m_count++;
  m_max = std::max(m_max, v);
  if (m_bins.empty() && m_exact.size() < kExact) {
    m_exact.push_back(v);
    return;
  }
  if (m_bins.empty()) {
    // Sized before the first Bin call, whose size() - 1 would wrap on an empty vector.
    m_bins.assign((size_t)(kTop / kBinWidth) + 1, 0);
    for (double e : m_exact) m_bins[Bin(e)]++;
    m_exact.clear();
    m_exact.shrink_to_fit();
  }
  m_bins[Bin(v)]++;
}

size_t SimQuantiles::Bin(double v) const {
  double b = floor(std::max(0.0, std::min(v, kTop)) / kBinWidth);
  return std::min((size_t)b, m_bins.size() - 1);
}

double SimQuantiles::Rank(uint64_t num, uint64_t den) const {
  if (m_count == 0) return 0;
  // Five values at 95/100 give 475 / 100 = 4, the largest.
  uint64_t rank = std::min(m_count - 1, m_count * num / den);
  if (m_bins.empty()) {
    // A copy, because nth_element reorders its input.
    std::vector<double> sorted = m_exact;
    std::nth_element(sorted.begin(), sorted.begin() + (ptrdiff_t)rank,
                     sorted.end());
    return sorted[rank];
  }
  uint64_t seen = 0;
  for (size_t i = 0; i < m_bins.size(); i++) {
    seen += m_bins[i];
    if (seen > rank) return ((double)i + 0.5) * kBinWidth; /* bin centre */
  }
  return m_max;
}

void SimDropSeries(SimResult* r) {
  // A fresh object also resets the stride and the added count.
  r->m_reports = decltype(r->m_reports)();
  r->m_seconds = decltype(r->m_seconds)();
  r->m_allSamples = decltype(r->m_allSamples)();
  r->m_lastSamples.clear();
}
