/*
 * Keeps offsets in a queue in the order they were added, marks them done in any order, and moves
 * the watermark only when the front of the queue is done. The new value waits in held_ until a
 * store hands it to the callback.
 */
#include "pkgs/kafka/watermark.h"

#include <algorithm>

namespace kafka {

void Watermark::add(int64_t offset) {
  threads::MutexLock lock(mu_);
  if (closed_ || (!entries_.empty() && offset <= entries_.back().offset)) return;
  entries_.push_back({offset, false});
}

void Watermark::withdraw(int64_t offset) {
  threads::MutexLock lock(mu_);
  if (!entries_.empty() && entries_.back().offset == offset && !entries_.back().done) entries_.pop_back();
}

void Watermark::done(int64_t offset, bool hold) {
  threads::MutexLock lock(mu_);
  if (closed_) return;
  auto it = std::lower_bound(entries_.begin(), entries_.end(), offset,
                             [](const Entry& e, int64_t o) { return e.offset < o; });
  if (it == entries_.end() || it->offset != offset || it->done) return;
  it->done = true;
  // With 5, 6 and 9 queued, done(6) only marks; done(5) then pops 5 and 6, so held_ becomes 7 and
  // 9 stays.
  if (it != entries_.begin()) return;
  int64_t last = offset;
  while (!entries_.empty() && entries_.front().done) {
    last = entries_.front().offset;
    entries_.pop_front();
  }
  held_ = last + 1;
  if (!hold) storeHeldLocked();
}

void Watermark::settle() {
  threads::MutexLock lock(mu_);
  if (!closed_) storeHeldLocked();
}

void Watermark::storeHeldLocked() {
  if (held_ < 0) return;
  store_(held_);
  // Cleared so that a later settle() or close() does not store the same value again.
  held_ = -1;
}

void Watermark::close() {
  threads::MutexLock lock(mu_);
  if (!closed_) storeHeldLocked();
  closed_ = true;
  entries_.clear();
  store_ = nullptr;
}

bool Watermark::closed() {
  threads::MutexLock lock(mu_);
  return closed_;
}

size_t Watermark::pending() {
  threads::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace kafka
