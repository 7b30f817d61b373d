#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace es {

// A stop that cuts waits short: set by a pool's owner, waited on by its
// workers between retries.
class StopSignal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // Waits for d or until set; true when set.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace es
