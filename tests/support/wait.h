#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Every wait and ceiling in a test goes through scaled(): the sanitizer
// build runs several times slower on a busy machine, so its limits stretch
// (as librdkafka's tests do with tmout_multip) instead of flaking.
#ifndef VELDRIN_TEST_TIME_FACTOR
#define VELDRIN_TEST_TIME_FACTOR 1
#endif
inline constexpr int kTestTimeFactor = VELDRIN_TEST_TIME_FACTOR;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> d) {
  return d * kTestTimeFactor;
}

// Checks pred until it holds; false when limit (scaled) passed first. For
// states that have no event to wait on.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  for (auto deadline = std::chrono::steady_clock::now() + scaled(limit); !pred();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
