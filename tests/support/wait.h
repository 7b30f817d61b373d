#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Checks pred until it holds; false when limit passed first. For states
// that have no event to wait on.
inline bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; !pred();) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
