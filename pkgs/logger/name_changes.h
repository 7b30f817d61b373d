#pragma once

#include <atomic>
#include <cstdint>

namespace logger {

// Counts the moments at which the rotating writer may have changed which
// file the log path names: a renewed link, a finished purge. The logger
// compares the count on each main-output line, one load, and looks at the
// files only when it moved.
class NameChanges {
 public:
  // Any thread: the rotating writer under its lock, or its purge thread.
  void note() { count_.fetch_add(1, std::memory_order_release); }
  uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace logger
