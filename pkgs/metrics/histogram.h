#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace metrics {

// Request durations in fixed buckets; any thread, lock-free.
class Histogram {
 public:
  // Upper bounds in seconds; +Inf is implied.
  static constexpr std::array<double, 13> kBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                  1,     2.5,  5,     10,   30,  60};

  void observe(std::chrono::nanoseconds d);

  struct Snapshot {
    std::array<uint64_t, kBounds.size() + 1> cumulative{};  // the last one is the count
    double sumSeconds = 0;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};  // not cumulative
  std::atomic<uint64_t> sumNanos_{0};
};

}  // namespace metrics
