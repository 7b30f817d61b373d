#pragma once

// Which of the bench's messages a stand-in stored, and how often: each
// document is known by the "order N" of its message's text, whatever form
// the shipper gave it (the raw value, or the value escaped inside a
// document), so that peers that choose their own ids are checked too.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pkgs/threads/mutex.h"

namespace bench {

class StoredTally {
 public:
  // For the messages makeMessages(count, ...) made.
  explicit StoredTally(size_t count);

  // One stored document's source; the stand-in's observer calls it.
  void add(std::string_view source);

  // Waits until n different messages were stored; false when limit passed.
  bool waitDistinct(uint64_t n, std::chrono::milliseconds limit);

  uint64_t distinct() const;
  // Documents stored more than once, beyond the first.
  uint64_t duplicates() const;
  // Documents that carry none of the messages.
  uint64_t unrecognised() const;

 private:
  mutable threads::Mutex mu_;
  threads::CondVar changed_;
  std::vector<uint32_t> seen_ GUARDED_BY(mu_);
  uint64_t distinct_ GUARDED_BY(mu_) = 0;
  uint64_t duplicates_ GUARDED_BY(mu_) = 0;
  uint64_t unrecognised_ GUARDED_BY(mu_) = 0;
  uint64_t wanted_ GUARDED_BY(mu_) = 0;  // what a waiter waits for; told only when reached
};

}  // namespace bench
