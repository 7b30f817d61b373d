#pragma once

// What the stand-in stored, per sequence number: a count and nothing of the
// document itself, so that a long run's memory stays small; the longest
// delay from production to storage, and how long delivery took to resume
// after each Elasticsearch fault ended.

#include <chrono>
#include <map>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkgs/threads/mutex.h"
#include "tools/soak/layout.h"
#include "tools/soak/schedule.h"

namespace soak {

class Accounting {
 public:
  using Clock = std::chrono::steady_clock;

  Accounting(Layout layout, Mode mode) : layout_(std::move(layout)), mode_(mode) {}

  // From when second copies are placed in time; before any observe.
  void setStart(Clock::time_point start) { start_ = start; }

  // On the stand-in's threads, for each document it stores.
  void observe(std::string_view index, std::string_view id, std::string_view source);
  // Once production is over: every id stored against what Kafka holds at
  // the offset it names (seqAt: per partition of the layout, per offset,
  // the sequence number there, -1 none).
  void checkIds(const std::vector<std::vector<int64_t>>& seqAt);
  // On the run's thread: an Elasticsearch fault named what ended now.
  void faultEnded(const std::string& what);

  struct Recovery {
    std::string fault;
    double seconds = -1;  // -1: nothing stored since
  };
  struct Snapshot {
    std::vector<uint8_t> counts;  // per sequence number
    uint64_t stored = 0;
    uint64_t garbled = 0;
    uint64_t wrongIds = 0;  // at least once: an id that is not <partition>-<offset>-... of its message
    std::vector<std::string> someGarbled;
    int64_t longestDelayMs = 0;
    double meanDelayMs = 0;
    std::vector<Recovery> recoveries;
    // Second copies by the 10-second span of the run they arrived in, to
    // tell which fault made them.
    std::map<int64_t, uint64_t> secondCopiesBySpan;
    std::map<int64_t, std::vector<uint64_t>> someSecondCopiesBySpan;  // a few sequence numbers each
  };
  Snapshot snapshot() const;
  uint64_t stored() const;

 private:
  void garbled(std::string_view why, std::string_view source) REQUIRES(mu_);
  void wrongId(const std::string& id, uint64_t seq) REQUIRES(mu_);

  const Layout layout_;
  const Mode mode_;
  mutable threads::Mutex mu_;
  std::vector<uint8_t> counts_ GUARDED_BY(mu_);
  std::vector<int64_t> idOffsets_ GUARDED_BY(mu_);  // at least once: the offset the first copy's id names
  std::vector<std::pair<uint64_t, int64_t>> otherIds_ GUARDED_BY(mu_);  // later copies naming other offsets
  uint64_t stored_ GUARDED_BY(mu_) = 0;
  uint64_t garbled_ GUARDED_BY(mu_) = 0;
  uint64_t wrongIds_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> someGarbled_ GUARDED_BY(mu_);
  int64_t longestDelayMs_ GUARDED_BY(mu_) = 0;
  double delaySumMs_ GUARDED_BY(mu_) = 0;
  std::vector<Recovery> recoveries_ GUARDED_BY(mu_);
  std::map<int64_t, uint64_t> secondCopiesBySpan_ GUARDED_BY(mu_);
  std::map<int64_t, std::vector<uint64_t>> someSecondCopiesBySpan_ GUARDED_BY(mu_);
  Clock::time_point start_ = Clock::now();  // set before any observe
  std::vector<std::pair<size_t, Clock::time_point>> pending_ GUARDED_BY(mu_);  // recoveries_ index, fault end
};

}  // namespace soak
