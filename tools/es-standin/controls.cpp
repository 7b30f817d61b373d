#include "tools/es-standin/controls.h"

namespace tools {

Settings Controls::snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Controls::change(const std::function<void(Settings&)>& edit) {
  {
    std::lock_guard lock(mu_);
    const std::optional<Fault> bulkFault = settings_.bulkFault, itemFault = settings_.itemFault;
    const std::uint64_t seed = settings_.faultSeed;
    edit(settings_);
    if (settings_.bulkFault != bulkFault || settings_.faultSeed != seed) requestDraws_.store(0);
    if (settings_.itemFault != itemFault || settings_.faultSeed != seed) itemDraws_.store(0);
    generation_.fetch_add(1, std::memory_order_release);
  }
  changed_.notify_all();
}

void Controls::refresh(Settings& cache, std::uint64_t& seen) const {
  if (generation_.load(std::memory_order_acquire) == seen) return;
  std::lock_guard lock(mu_);
  cache = settings_;
  seen = generation_.load(std::memory_order_relaxed);
}

std::uint64_t Controls::drawRequest() { return requestDraws_.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t Controls::drawItems(std::uint64_t n) { return itemDraws_.fetch_add(n, std::memory_order_relaxed); }

void Controls::hold(Method method, std::optional<std::chrono::milliseconds> limit) {
  change([&](Settings& s) { s.hold = Hold{method, limit, nextHoldId_++}; });
}

void Controls::release() {
  change([](Settings& s) { s.hold.reset(); });
}

void Controls::waitWhileHeld(std::uint64_t holdId, std::optional<Clock::time_point> deadline) const {
  std::unique_lock lock(mu_);
  auto released = [&] { return stopping_ || !settings_.hold || settings_.hold->id != holdId; };
  if (deadline) {
    changed_.wait_until(lock, *deadline, released);
  } else {
    changed_.wait(lock, released);
  }
}

void Controls::pause(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  changed_.wait_until(lock, deadline, [&] { return stopping_; });
}

void Controls::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
}

bool Controls::stopping() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

}  // namespace tools
