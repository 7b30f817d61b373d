#pragma once

#include <atomic>
#include <cstdint>

namespace logger {

// A count of moments that one thread notes and others compare against the
// count they saw last: one load on each line, and the work only when it
// moved.
class EventCount {
 public:
  // Any thread.
  void note() { count_.fetch_add(1, std::memory_order_release); }
  uint64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint64_t> count_{0};
};

// The moments at which the rotating writer may have changed which file the
// log path names: a renewed link, a finished purge. The logger looks at the
// files only when the count moved.
using NameChanges = EventCount;

// The lines a failed write left unfinished. The main output and the
// rotating writer often append to the same file (the link leads the main
// output there), so a line one of them tore must make the next line of
// either begin on a line of its own.
using TornLines = EventCount;

}  // namespace logger
