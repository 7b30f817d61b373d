#pragma once

#include <chrono>
#include <cstdint>

namespace bench {

// One pass of a client over a set of documents.
struct PostRun {
  double seconds = 0;   // first request sent to last answer read
  uint64_t ok = 0;      // 2xx answers
  uint64_t failed = 0;  // every other answer, and requests that got none
};

// Every client loop stops by itself after this long, whatever is left.
constexpr std::chrono::seconds kClientLimit{120};

}  // namespace bench
