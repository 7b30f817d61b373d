/*
 * Counts a duration in one bucket only, and adds the buckets up when a snapshot is taken.
 */
#include "pkgs/metrics/histogram.h"

namespace metrics {

void Histogram::observe(std::chrono::nanoseconds d) {
  const double s = std::chrono::duration<double>(d).count();
  // Bounds are inclusive: exactly 1 s goes into the bucket of bound 1, and 61 s into the last.
  size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds 0, as the cast would wrap it.
  sumNanos_.fetch_add(uint64_t(d.count() > 0 ? d.count() : 0), std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot out;
  uint64_t total = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    out.cumulative[i] = total;
  }
  out.sumSeconds = double(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return out;
}

}  // namespace metrics
