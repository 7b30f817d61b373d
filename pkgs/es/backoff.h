#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace es {

using std::chrono::milliseconds;

// The ceiling of the n-th retry's wait (n from 0): 100 ms doubled n times,
// at most 30 s.
milliseconds backoffCeiling(uint32_t n);

// A uniform draw from [0, upTo].
using Draw = std::function<milliseconds(milliseconds upTo)>;

// A draw from a generator seeded from the system's entropy.
Draw randomDraw();

// Exponential back-off with full jitter: the n-th wait since the last
// reset is a draw from [0, backoffCeiling(n)], so that workers retrying
// together spread out. One per worker; not shared between threads.
class Backoff {
 public:
  explicit Backoff(Draw draw) : draw_(std::move(draw)) {}

  milliseconds next();
  void reset() { n_ = 0; }

 private:
  Draw draw_;
  uint32_t n_ = 0;
};

}  // namespace es
