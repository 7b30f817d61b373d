#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pkgs/kafka/watermark.h"

namespace {

// A watermark over offsets whose stores the test reads back.
struct Noted {
  std::mutex mu;
  std::vector<int64_t> stored;
  kafka::Watermark wm{[this](int64_t next) {
    std::lock_guard lock(mu);
    stored.push_back(next);
  }};

  std::vector<int64_t> stores() {
    std::lock_guard lock(mu);
    return stored;
  }
};

}  // namespace

// Each row adds its offsets in order, then finishes them in the given
// order; the stores are the watermark after each step that moved it.
TEST(Watermark, StoresOnlyTheContiguousDonePrefix) {
  struct Row {
    const char* name;
    std::vector<int64_t> added;
    std::vector<int64_t> done;
    std::vector<int64_t> stores;
  } rows[] = {
      {"in order", {0, 1, 2}, {0, 1, 2}, {1, 2, 3}},
      {"out of order", {0, 1, 2, 3}, {2, 1, 3, 0}, {4}},
      {"a hole holds it back", {0, 1, 2}, {1, 2}, {}},
      {"partly", {5, 6, 7, 8}, {6, 5, 8}, {7}},
      // Compacted topics and transaction markers leave gaps.
      {"gaps", {10, 13, 20}, {13, 10, 20}, {14, 21}},
      {"repeated done", {0, 1, 2}, {1, 1, 0, 0, 2, 2}, {2, 3}},
      {"unknown offsets", {4, 6}, {5, 3, 7, 4}, {5}},
  };
  for (const Row& r : rows) {
    Noted n;
    for (int64_t o : r.added) n.wm.add(o);
    for (int64_t o : r.done) n.wm.done(o);
    EXPECT_EQ(n.stores(), r.stores) << r.name;
  }
}

// A run of completions held back stores once: the watermark they moved,
// when the run settles, when a completion without hold follows, or when
// the watermark closes; and never twice.
TEST(Watermark, AHeldWatermarkIsStoredOnceWhenTheRunEnds) {
  struct Row {
    const char* name;
    void (*end)(kafka::Watermark&);
    std::vector<int64_t> stores;
  } rows[] = {
      {"settle", [](kafka::Watermark& wm) { wm.settle(); }, {2}},
      {"settle twice", [](kafka::Watermark& wm) { wm.settle(); wm.settle(); }, {2}},
      {"a done without hold", [](kafka::Watermark& wm) { wm.done(2); }, {3}},
      {"close", [](kafka::Watermark& wm) { wm.close(); wm.settle(); wm.done(2); }, {2}},
      {"a done held after close", [](kafka::Watermark& wm) { wm.close(); wm.done(2, true); wm.settle(); }, {2}},
  };
  for (const Row& r : rows) {
    Noted n;
    for (int64_t o : {0, 1, 2}) n.wm.add(o);
    n.wm.done(1, true);
    n.wm.done(0, true);
    EXPECT_EQ(n.stores(), std::vector<int64_t>{}) << r.name << ": held";
    EXPECT_EQ(n.wm.pending(), 1u) << r.name;
    r.end(n.wm);
    EXPECT_EQ(n.stores(), r.stores) << r.name;
  }
}

TEST(Watermark, OffsetsAddedLaterExtendIt) {
  Noted n;
  n.wm.add(0);
  n.wm.add(1);
  n.wm.done(1);
  n.wm.add(2);
  n.wm.done(2);
  EXPECT_EQ(n.wm.pending(), 3u);
  n.wm.done(0);
  EXPECT_EQ(n.stores(), std::vector<int64_t>{3});
  EXPECT_EQ(n.wm.pending(), 0u);
  n.wm.add(3);
  n.wm.done(3);
  EXPECT_EQ(n.stores(), (std::vector<int64_t>{3, 4}));
}

// A put abandoned at a revocation takes its offset back; nothing after it
// was queued, so the wait for what is pending does not count it.
TEST(Watermark, WithdrawTakesBackOnlyTheLastOffset) {
  Noted n;
  n.wm.add(0);
  n.wm.add(1);
  n.wm.withdraw(0);  // not the last one
  EXPECT_EQ(n.wm.pending(), 2u);
  n.wm.withdraw(1);
  EXPECT_EQ(n.wm.pending(), 1u);
  n.wm.done(0);
  EXPECT_EQ(n.stores(), std::vector<int64_t>{1});
}

// After the generation ended its partition may be another member's: late
// completions must store nothing.
TEST(Watermark, DoneAfterCloseStoresNothing) {
  Noted n;
  for (int64_t o : {0, 1, 2}) n.wm.add(o);
  n.wm.done(1);
  n.wm.done(0);
  n.wm.close();
  n.wm.done(2);
  n.wm.add(3);
  n.wm.done(3);
  EXPECT_EQ(n.stores(), std::vector<int64_t>{2});
  EXPECT_TRUE(n.wm.closed());
}

// Several workers finish interleaved offsets at once: the stores still
// rise, and the last one is past every offset.
TEST(Watermark, ConcurrentCompletions) {
  constexpr int kThreads = 4;
  constexpr int64_t kCount = 20000;
  Noted n;
  for (int64_t o = 0; o < kCount; ++o) n.wm.add(o * 2);  // every other offset, as with gaps
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&n, t] {
      // Each thread takes every kThreads-th offset, from the top down.
      for (int64_t i = kCount - 1 - t; i >= 0; i -= kThreads) n.wm.done(i * 2);
    });
  }
  for (std::thread& w : workers) w.join();
  std::vector<int64_t> stores = n.stores();
  ASSERT_FALSE(stores.empty());
  for (size_t i = 1; i < stores.size(); ++i) ASSERT_LT(stores[i - 1], stores[i]) << i;
  EXPECT_EQ(stores.back(), (kCount - 1) * 2 + 1);
  EXPECT_EQ(n.wm.pending(), 0u);
}
