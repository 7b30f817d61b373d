#pragma once

// The produce -> indexed delay of every document a paced run sent, taken
// when the stand-in stores it: the producer's send time travels in the
// message key, which the document keeps as "msg_id".

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace bench {

struct DelaySummary {
  uint64_t stored = 0;                     // distinct messages of the run
  uint64_t duplicates = 0;                 // stored more than once
  uint64_t other = 0;                      // documents that are not the run's messages
  double p50Ms = 0, p99Ms = 0, maxMs = 0;  // over the distinct messages, first arrival
  // p50 and max of each tenth of the messages in send order: a delay that
  // grows through the run is a pipeline falling behind, not noise.
  std::vector<double> p50ByTenthMs, maxByTenthMs;
};

// Nearest-rank percentiles of delays in nanoseconds, sorted in place.
void percentiles(std::vector<int64_t>& delaysNs, DelaySummary& out);

class Arrivals {
 public:
  // Messages 0 to expected-1 of a paced run.
  explicit Arrivals(uint64_t expected);

  // For the stand-in's observer: the document source arrived now.
  void arrived(std::string_view source);

  uint64_t stored() const;
  DelaySummary summary() const;

 private:
  mutable std::mutex mu_;
  std::vector<int64_t> delayNs_;  // -1: not arrived
  uint64_t stored_ = 0, duplicates_ = 0, other_ = 0;
};

}  // namespace bench
