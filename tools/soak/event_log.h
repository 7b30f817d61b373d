#pragma once

// What happened during a run, each entry with its time from the run's
// start: printed as it happens and kept for the run's JSON file.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkgs/threads/mutex.h"

namespace soak {

class EventLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventLog(std::string prefix) : prefix_(std::move(prefix)) {}

  // Any thread.
  void add(const std::string& what, nlohmann::json detail = nullptr);
  // Seconds since start().
  double seconds() const;
  void start() { start_ = Clock::now(); }
  nlohmann::json entries() const;

 private:
  const std::string prefix_;
  Clock::time_point start_ = Clock::now();
  mutable threads::Mutex mu_;
  nlohmann::json entries_ GUARDED_BY(mu_) = nlohmann::json::array();
};

}  // namespace soak
