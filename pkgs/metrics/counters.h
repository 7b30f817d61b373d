#pragma once

// The per-topic counters the pipeline bumps where a document's fate is
// decided. Relaxed atomics in a table fixed at start: no lock and no lookup
// by name per document. A null table (a topic nobody registered, or a test
// building documents by hand) counts nothing.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace metrics {

// What became of a document; outcomeName gives its "outcome" label.
enum class Fate { Indexed, Conflict, Failed, DeadLettered, Skipped };
inline constexpr size_t kOutcomes = 5;

// Why a document was sent again (at least once only).
enum class RetryReason { Unreachable, Throttled, ServerError, Unauthorized, Undecodable, Other };
inline constexpr size_t kRetryReasons = 6;

std::string_view outcomeName(Fate o);
std::string_view retryReasonName(RetryReason r);

// The reason for a retry after an answer with status (0: none came) whose
// body could or could not be read.
RetryReason retryReason(long status, bool undecodable);

// One topic's counts; its own cache line, as workers of different topics
// bump them at once.
struct alignas(64) TopicCounters {
  explicit TopicCounters(std::string t) : topic(std::move(t)) {}
  const std::string topic;
  std::atomic<uint64_t> consumed{0};
  std::array<std::atomic<uint64_t>, kOutcomes> documents{};
  std::array<std::atomic<uint64_t>, kRetryReasons> retries{};
};

// Any thread.
inline void consumed(TopicCounters* t) {
  if (t) t->consumed.fetch_add(1, std::memory_order_relaxed);
}
inline void counted(TopicCounters* t, Fate o) {
  if (t) t->documents[size_t(o)].fetch_add(1, std::memory_order_relaxed);
}
inline void retried(TopicCounters* t, RetryReason r) {
  if (t) t->retries[size_t(r)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace metrics
