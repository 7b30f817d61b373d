#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "pkgs/logger/logger.h"
#include "pkgs/threads/mutex.h"

namespace es {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// The bulk workers' failure entries, shared by every worker of a pool so
// that an outage at any rate writes at most one entry a second per kind of
// failure, with the count since the last, and one entry when delivery
// resumes. Safe from any worker thread.
class FailureLog {
 public:
  FailureLog(logger::Logger& log, SteadyClock clock);

  // n documents failed with kind (a stable text: an item's status and
  // error type, or how a whole request failed) for the reason detail
  // (Elasticsearch's words, which vary: the entry shows the last one);
  // error: an operator must act (401, 403, 404).
  void failed(const std::string& kind, const std::string& detail, bool error, uint64_t n);

  // A request made no progress: every document in it failed.
  void blocked();

  // A request had some documents done: when blocked before, the counts
  // still held go out, then one entry (at most one a second) says how long
  // delivery was blocked.
  void progressed();

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Kind {
    uint64_t count = 0;          // failures since the last entry
    std::optional<Time> last;    // the last entry
    Time since;                  // the last entry, or the first failure before any
    bool error = false;
    std::string detail;  // the last
  };
  void writeLocked(const std::string& kind, Kind& k, Time now) REQUIRES(mu_);

  logger::Logger& log_;
  const SteadyClock clock_;
  threads::Mutex mu_;
  std::map<std::string, Kind> kinds_ GUARDED_BY(mu_);
  std::optional<Time> blockedSince_ GUARDED_BY(mu_);
  std::optional<Time> lastResume_ GUARDED_BY(mu_);
};

}  // namespace es
