/*
 * Keeps one set of settings behind a mutex and wakes the waiting threads whenever it changes.
 * Edits, holds and releases all go through change, which also bumps a generation number, so that
 * refresh can skip the lock while nothing has changed. The waits share one condition variable and
 * test their condition again after each wake-up.
 */
#include "tools/es-standin/controls.h"

namespace tools {

Settings Controls::snapshot() const {
  threads::MutexLock lock(mu_);
  return settings_;
}

// edit runs with mu_ held, so it must not call back into a method that locks it.
void Controls::change(const std::function<void(Settings&)>& edit) {
  {
    threads::MutexLock lock(mu_);
    const std::optional<Fault> bulkFault = settings_.bulkFault, itemFault = settings_.itemFault;
    const std::uint64_t seed = settings_.faultSeed;
    edit(settings_);
    // A new seed restarts both streams, a new fault only its own; an edit that leaves both as they
    // were lets the numbering run on.
    if (settings_.bulkFault != bulkFault || settings_.faultSeed != seed) requestDraws_.store(0);
    if (settings_.itemFault != itemFault || settings_.faultSeed != seed) itemDraws_.store(0);
    generation_.fetch_add(1, std::memory_order_release);
  }
  changed_.notifyAll();
}

void Controls::refresh(Settings& cache, std::uint64_t& seen) const {
  if (generation_.load(std::memory_order_acquire) == seen) return;
  threads::MutexLock lock(mu_);
  cache = settings_;
  // mu_ is held here and the counter is bumped under it, so this number belongs to the settings
  // just copied.
  seen = generation_.load(std::memory_order_relaxed);
}

std::uint64_t Controls::drawRequest() { return requestDraws_.fetch_add(1, std::memory_order_relaxed); }

// Returns the first of n numbers: after a reset, drawing 3 gives 0 (for 0 to 2) and the next draw
// gives 3.
std::uint64_t Controls::drawItems(std::uint64_t n) { return itemDraws_.fetch_add(n, std::memory_order_relaxed); }

void Controls::hold(Method method, std::optional<std::chrono::milliseconds> limit) {
  change([&](Settings& s) {
    // change runs the edit with mu_ held, which the analysis cannot see
    // through the std::function.
    mu_.assertHeld();
    s.hold = Hold{method, limit, nextHoldId_++};
  });
}

void Controls::release() {
  change([](Settings& s) { s.hold.reset(); });
}

void Controls::waitWhileHeld(std::uint64_t holdId, std::optional<Clock::time_point> deadline) const {
  threads::MutexLock lock(mu_);
  // Comparing ids lets a waiter go when its hold was replaced, not only when it was released.
  while (!(stopping_ || !settings_.hold || settings_.hold->id != holdId)) {
    if (!deadline) {
      changed_.wait(mu_);
    } else if (!changed_.waitUntil(mu_, *deadline)) {
      return;
    }
  }
}

void Controls::pause(Clock::time_point deadline) const {
  threads::MutexLock lock(mu_);
  while (!stopping_ && changed_.waitUntil(mu_, deadline)) {
  }
}

void Controls::stop() {
  {
    threads::MutexLock lock(mu_);
    // Set under mu_ so that a waiter cannot test the flag, miss the notification and then sleep
    // on.
    stopping_ = true;
  }
  changed_.notifyAll();
}

bool Controls::stopping() const {
  threads::MutexLock lock(mu_);
  return stopping_;
}

}  // namespace tools
