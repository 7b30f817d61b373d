/*
 * Tallies which of the numbered messages turn up in stored documents. add reads the number from a
 * document and, under mu_, counts it as new, repeated or unrecognised, while waitDistinct sleeps
 * on changed_ until enough new ones are in. wanted_ holds one target, so one thread at a time may
 * wait.
 */
#include "bench/stored_tally.h"

#include <charconv>

namespace bench {

namespace {

// makeMessages numbers message i as "order <100000 + i>".
constexpr uint64_t kFirstOrder = 100000;

// The message number in source, or -1.
int64_t orderOf(std::string_view source) {
  constexpr std::string_view mark = "order ";
  const size_t at = source.find(mark);
  if (at == std::string_view::npos) return -1;
  uint64_t n = 0;
  const char* from = source.data() + at + mark.size();
  const auto [end, ec] = std::from_chars(from, source.data() + source.size(), n);
  // "order 100042" gives 42. A missing or overflowing number, or one below 100000, gives -1.
  if (ec != std::errc() || end == from || n < kFirstOrder) return -1;
  return int64_t(n - kFirstOrder);
}

}  // namespace

StoredTally::StoredTally(size_t count) : seen_(count, 0) {}

void StoredTally::add(std::string_view source) {
  const int64_t i = orderOf(source);
  threads::MutexLock lock(mu_);
  if (i < 0 || size_t(i) >= seen_.size()) {
    ++unrecognised_;
    return;
  }
  if (seen_[size_t(i)]++ == 0) {
    ++distinct_;
    // Wakes the waiter when its target is reached, not for each document; 0 means that nobody
    // waits.
    if (wanted_ != 0 && distinct_ >= wanted_) changed_.notifyAll();
  } else {
    ++duplicates_;
  }
}

bool StoredTally::waitDistinct(uint64_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  threads::MutexLock lock(mu_);
  wanted_ = n;
  while (distinct_ < n && changed_.waitUntil(mu_, deadline)) {
  }
  wanted_ = 0;
  // Compares again, so a target reached just as the time ran out still counts.
  return distinct_ >= n;
}

uint64_t StoredTally::distinct() const {
  threads::MutexLock lock(mu_);
  return distinct_;
}

uint64_t StoredTally::duplicates() const {
  threads::MutexLock lock(mu_);
  return duplicates_;
}

uint64_t StoredTally::unrecognised() const {
  threads::MutexLock lock(mu_);
  return unrecognised_;
}

}  // namespace bench
