#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "pkgs/threads/one_shot.h"

using namespace std::chrono_literals;

// Every thread waiting is woken by the set, well before its own limit, and
// the signal stays set for later waits.
TEST(OneShot, ASetWakesEveryWaiterAndStays) {
  threads::OneShot s;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(std::async(std::launch::async, [&s] { return s.waitFor(30s); }));
  std::this_thread::sleep_for(100ms);  // most likely waiting by now
  const auto before = std::chrono::steady_clock::now();
  s.set();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_TRUE(s.isSet());
  s.wait();
  EXPECT_TRUE(s.waitFor(0ms));
  s.set();  // a second set changes nothing
  EXPECT_TRUE(s.isSet());
}

TEST(OneShot, AnUnsetWaitEndsAtItsLimit) {
  threads::OneShot s;
  EXPECT_FALSE(s.isSet());
  EXPECT_FALSE(s.waitFor(20ms));
}
