#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// One pass of a client over a set of documents.
struct PostRun {
  double seconds = 0;   // first request sent to last answer read
  uint64_t ok = 0;      // 2xx answers
  uint64_t failed = 0;  // every other answer, and requests that got none
};

// Every client loop stops by itself after this long, whatever is left.
constexpr std::chrono::seconds kClientLimit{120};

// The bodies the client threads of one pass take turns at, and what the
// answers were.
struct PostWork {
  const std::vector<std::string>& bodies;
  const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kClientLimit;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};

  // The next body to post; null once none is left or time is up.
  const std::string* claim() {
    size_t i = next.fetch_add(1);
    if (i >= bodies.size() || std::chrono::steady_clock::now() > deadline) return nullptr;
    return &bodies[i];
  }
  void count(long status) { (status >= 200 && status < 300 ? ok : failed).fetch_add(1, std::memory_order_relaxed); }
};

// Runs loop(shared) on `connections` threads at once and times the pass;
// shared.work counts the answers.
template <typename Shared>
PostRun runClients(Shared& shared, void (*loop)(Shared&), int connections) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) threads.emplace_back(loop, std::ref(shared));
  }
  PostRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.ok = shared.work.ok.load();
  r.failed = shared.work.failed.load();
  return r;
}

}  // namespace bench
