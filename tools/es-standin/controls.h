#pragma once

// The switches, shared by the threads that answer and the thread that
// changes them, and the waits (hold, delay) that a stop cuts short.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "pkgs/threads/mutex.h"
#include "tools/es-standin/settings.h"

namespace tools {

class Controls {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Controls(Settings initial) : settings_(std::move(initial)) {}

  Settings snapshot() const;
  void change(const std::function<void(Settings&)>& edit);

  // Updates cache when the switches changed since seen was taken: one
  // atomic load when they did not.
  void refresh(Settings& cache, std::uint64_t& seen) const;

  // Holds answers to method, each for limit when set; replaces any hold.
  void hold(Method method, std::optional<std::chrono::milliseconds> limit);
  // Ends the hold: held answers go out, new requests are not held.
  void release();
  // Waits while the hold with this id is in force, until deadline when set.
  void waitWhileHeld(std::uint64_t holdId, std::optional<Clock::time_point> deadline) const;
  // Waits until deadline.
  void pause(Clock::time_point deadline) const;

  // The next draw numbers for the bulk request fault and for n items of
  // the item fault; each stream starts again at 0 when its fault changes,
  // so that a seed repeats the same pattern from the switch on.
  std::uint64_t drawRequest();
  std::uint64_t drawItems(std::uint64_t n);

  // Ends every wait, now and later.
  void stop();
  bool stopping() const;

 private:
  mutable threads::Mutex mu_;
  mutable threads::CondVar changed_;
  Settings settings_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> generation_{1};  // bumped, under mu_, on every change
  std::uint64_t nextHoldId_ GUARDED_BY(mu_) = 1;
  std::atomic<std::uint64_t> requestDraws_{0};
  std::atomic<std::uint64_t> itemDraws_{0};
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace tools
