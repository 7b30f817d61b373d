#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// Runs loop(shared) on `connections` threads at once and times the pass;
// shared counts the answers in its ok and failed members.
template <typename Shared>
PostRun runClients(Shared& shared, void (*loop)(Shared&), int connections) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) threads.emplace_back(loop, std::ref(shared));
  }
  PostRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.ok = shared.ok.load();
  r.failed = shared.failed.load();
  return r;
}

}  // namespace bench
