#pragma once

// What happened during a run, each entry with its time from the run's
// start: printed as it happens and kept for the run's JSON file.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  mutable std::mutex mu_;
  nlohmann::json entries_ = nlohmann::json::array();
};

}  // namespace soak
