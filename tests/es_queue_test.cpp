#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "pkgs/es/queue.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;

namespace {

std::unique_ptr<es::LogData> doc(const std::string& id) {
  auto d = std::make_unique<es::LogData>();
  d->MsgId = id;
  return d;
}

// Waits until the put running in f waits inside the queue for room
// (true) or has returned without waiting (false).
template <typename F>
bool blocked(es::Queue& q, F& f) {
  for (;;) {
    if (q.waitingPuts() > 0) return f.wait_for(0ms) == std::future_status::timeout;
    if (f.wait_for(0ms) == std::future_status::ready) return false;
    std::this_thread::yield();
  }
}

}  // namespace

TEST(Queue, CapacityThreeBlocksTheFourthPut) {
  es::Queue q(3);
  for (int i = 0; i < 3; ++i) q.put(doc(std::to_string(i)));  // returns at once
  auto fourth = std::async(std::launch::async, [&] { q.put(doc("3")); });
  EXPECT_TRUE(blocked(q, fourth));
  EXPECT_EQ(q.tryTake()->MsgId, "0");
  fourth.get();
  for (const char* want : {"1", "2", "3"}) EXPECT_EQ(q.tryTake()->MsgId, want);
  EXPECT_EQ(q.tryTake(), nullptr);
}

TEST(Queue, AWaitingPutResumesOnceABatchFitsBehindIt) {
  es::Queue q(1000);  // a batch is 250
  for (int i = 0; i < 1000; ++i) q.put(doc(std::to_string(i)));
  auto extra = std::async(std::launch::async, [&] { q.put(doc("extra")); });
  EXPECT_TRUE(blocked(q, extra));
  for (int i = 0; i < 250; ++i) EXPECT_EQ(q.tryTake()->MsgId, std::to_string(i));
  EXPECT_TRUE(blocked(q, extra)) << "room for the document alone does not let it in";
  EXPECT_EQ(q.tryTake()->MsgId, "250");
  extra.get();
  for (int i = 251; i < 1000; ++i) EXPECT_EQ(q.tryTake()->MsgId, std::to_string(i));
  EXPECT_EQ(q.tryTake()->MsgId, "extra") << "it kept its place meanwhile";
}

TEST(Queue, CapacityZeroIsAHandOver) {
  es::Queue q(0);
  EXPECT_EQ(q.tryTake(), nullptr) << "no waiting put";
  auto put = std::async(std::launch::async, [&] { q.put(doc("a")); });
  EXPECT_TRUE(blocked(q, put));
  std::unique_ptr<es::LogData> got;
  while (!(got = q.tryTake())) std::this_thread::yield();
  EXPECT_EQ(got->MsgId, "a");
  put.get();  // returns once the take received it
}

TEST(Queue, WaitingPutsCompleteInOrder) {
  es::Queue q(1);
  q.put(doc("first"));
  std::vector<std::future<void>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::async(std::launch::async, [&q, i] { q.put(doc(std::to_string(i))); }));
    while (q.size() < size_t(i) + 2) std::this_thread::yield();  // waiting before the next one starts
  }
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    std::unique_ptr<es::LogData> d;
    while (!(d = q.take(10ms))) {}
    got.push_back(d->MsgId);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "0", "1", "2", "3"}));
  for (auto& f : waiting) f.get();
}

TEST(Queue, ManyProducersAndTakersDeliverEachDocumentOnce) {
  constexpr int kProducers = 4, kTakers = 3, kEach = 2000;
  es::Queue q(8);
  std::atomic<int> done{0};
  std::vector<std::vector<int>> seen(kTakers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) q.put(doc(std::to_string(p * kEach + i)));
    });
  for (int t = 0; t < kTakers; ++t)
    threads.emplace_back([&, t] {
      while (done < kProducers * kEach) {
        if (auto d = q.take(1ms)) {
          seen[t].push_back(std::stoi(d->MsgId));
          ++done;
        }
      }
    });
  for (auto& th : threads) th.join();
  std::vector<int> all;
  for (auto& s : seen) all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kProducers * kEach));
  for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(all[size_t(i)], i);
  // One producer's documents leave in its order, whichever taker got them.
  for (auto& s : seen) {
    std::vector<int> last(kProducers, -1);
    for (int v : s) {
      EXPECT_GT(v, last[size_t(v / kEach)]);
      last[size_t(v / kEach)] = v;
    }
  }
}

TEST(Queue, DrainedOnlyWhenEveryTakenDocumentIsFinished) {
  es::Queue q(4);
  EXPECT_EQ(q.waitDrained(0ms), 0u);
  q.put(doc("a"));
  q.put(doc("b"));
  EXPECT_EQ(q.waitDrained(0ms), 2u);
  auto a = q.tryTake();
  EXPECT_EQ(q.waitDrained(0ms), 2u) << "a taken document counts until it is finished";
  q.finished(*a);
  EXPECT_EQ(q.waitDrained(0ms), 1u);
  auto waiter = std::async(std::launch::async, [&] { return q.waitDrained(10s); });
  auto b = q.tryTake();
  q.finished(*b);
  EXPECT_EQ(waiter.get(), 0u);
}

// A put that may give up does so only while it waits, hands the document
// back, and leaves the queue as if it had never been made: the puts behind
// it move up a place.
TEST(Queue, APutThatGivesUpLeavesTheQueueAsBefore) {
  std::atomic<bool> giveUp{true};
  auto whenTold = [&] { return giveUp.load(); };
  es::Queue q(1);
  auto first = doc("first");
  EXPECT_TRUE(q.putUnless(first, whenTold)) << "room: in, even though it would give up";
  EXPECT_EQ(first, nullptr);
  auto early = doc("early");
  EXPECT_FALSE(q.putUnless(early, whenTold)) << "full, and already told to give up";
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->MsgId, "early");
  EXPECT_EQ(q.size(), 1u);

  giveUp = false;
  auto a = std::async(std::launch::async, [&] {
    auto d = doc("a");
    bool in = q.putUnless(d, whenTold);
    return std::pair(in, std::move(d));
  });
  ASSERT_TRUE(blocked(q, a));
  auto b = std::async(std::launch::async, [&] { q.put(doc("b")); });
  while (q.waitingPuts() < 2) std::this_thread::yield();
  giveUp = true;
  auto [in, back] = a.get();
  EXPECT_FALSE(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->MsgId, "a");
  EXPECT_EQ(q.size(), 2u) << "first and b";
  EXPECT_EQ(q.tryTake()->MsgId, "first");
  EXPECT_EQ(q.waitingPuts(), 0u) << "b took a's place: one take lets it in";
  b.get();
  EXPECT_EQ(q.tryTake()->MsgId, "b");
  EXPECT_EQ(q.tryTake(), nullptr);
}

TEST(Queue, APutThatMayGiveUpIsLetInLikeAnyOther) {
  es::Queue q(0);
  auto put = std::async(std::launch::async, [&] {
    auto d = doc("a");
    return q.putUnless(d, [] { return false; }) && d == nullptr;
  });
  ASSERT_TRUE(blocked(q, put));
  std::unique_ptr<es::LogData> got;
  while (!(got = q.tryTake())) std::this_thread::yield();
  EXPECT_EQ(got->MsgId, "a");
  EXPECT_TRUE(put.get());
}

namespace {

// A document whose estimated size is its MsgId's length.
size_t idSize(const es::LogData& d) { return d.MsgId.size(); }

std::vector<std::string> ids(const std::vector<std::unique_ptr<es::LogData>>& batch) {
  std::vector<std::string> out;
  for (const auto& d : batch) out.push_back(d->MsgId);
  return out;
}

}  // namespace

TEST(Queue, BatchesStopAtTheDocumentOrByteLimit) {
  struct Case {
    std::vector<std::string> queued;
    size_t maxDocs, maxBytes;
    std::vector<std::vector<std::string>> batches;
  } cases[] = {
      {{"a", "b", "c", "d", "e"}, 2, 100, {{"a", "b"}, {"c", "d"}, {"e"}}},
      {{"aa", "bb", "cc", "dd"}, 10, 5, {{"aa", "bb"}, {"cc", "dd"}}},
      {{"aa", "bbb", "c"}, 10, 5, {{"aa", "bbb"}, {"c"}}},  // exactly at the limit fits
      {{"toolong", "a", "b"}, 10, 3, {{"toolong"}, {"a", "b"}}},  // a first document goes whatever its size
      {{"a", "b"}, 1, 100, {{"a"}, {"b"}}},
  };
  for (const auto& c : cases) {
    es::Queue q(16);
    for (const auto& id : c.queued) q.put(doc(id));
    std::vector<std::unique_ptr<es::LogData>> batch;
    for (const auto& want : c.batches) {
      q.takeBatch(batch, c.maxDocs, c.maxBytes, 0ms, 0ms, idSize);
      EXPECT_EQ(ids(batch), want);
      for (const auto& d : batch) q.finished(*d);
    }
    q.takeBatch(batch, c.maxDocs, c.maxBytes, 0ms, 0ms, idSize);
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(q.waitDrained(0ms), 0u);
  }
}

TEST(Queue, ABatchWaitsForItsFirstDocumentThenLingersForMore) {
  es::Queue q(16);
  std::vector<std::unique_ptr<es::LogData>> batch;
  auto taken = std::async(std::launch::async, [&] { q.takeBatch(batch, 3, 100, 60s, 60s, idSize); });
  q.put(doc("a"));
  q.put(doc("b"));
  EXPECT_EQ(taken.wait_for(0ms), std::future_status::timeout) << "a batch that is not full lingers";
  q.put(doc("c"));
  taken.get();  // full: leaves at once, long before its linger
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"a", "b", "c"}));

  q.put(doc("d"));
  q.takeBatch(batch, 3, 100, 60s, 1ms, idSize);
  EXPECT_EQ(ids(batch), (std::vector<std::string>{"d"})) << "after its linger a batch leaves as it is";
  EXPECT_EQ(q.waitDrained(0ms), 4u) << "taken documents count until finished";
}

namespace {

// A document of id whose value is n bytes long.
std::unique_ptr<es::LogData> sized(const std::string& id, size_t n) {
  auto d = doc(id);
  d->Data.assign(n, 'x');
  return d;
}

size_t bytesOf(const std::string& id, size_t n) { return es::heldBytes(*sized(id, n)); }

// A put of d that gives up after limit: whether it went in.
bool putWithin(es::Queue& q, std::unique_ptr<es::LogData> d, std::chrono::seconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  return q.putUnless(d, [&] { return std::chrono::steady_clock::now() > until; });
}

}  // namespace

// Taken documents hold their bytes until finished; waiting puts are let in
// in the order they began as finished() frees bytes, a small one never
// ahead of a large one before it.
TEST(Queue, PutsWaitAtTheByteBoundAndAreLetInInOrderAsBytesAreFinished) {
  const size_t one = bytesOf("0", 1000);
  es::Queue q(100, 3 * one);
  for (int i = 0; i < 3; ++i) q.put(sized(std::to_string(i), 1000));  // returns at once
  EXPECT_EQ(q.bytes(), 3 * one);

  // As large as two of the others.
  auto large = std::async(std::launch::async, [&] { return putWithin(q, sized("3", 1000 + one)); });
  ASSERT_TRUE(blocked(q, large));
  auto small = std::async(std::launch::async, [&] { return putWithin(q, sized("4", 0)); });
  while (q.waitingPuts() < 2) std::this_thread::yield();
  EXPECT_EQ(q.bytes(), 5 * one + bytesOf("4", 0)) << "waiting puts' documents are held too";

  std::vector<std::unique_ptr<es::LogData>> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(q.tryTake());
  EXPECT_EQ(q.waitingPuts(), 2u) << "taken is not finished: the bytes are still held";
  q.finished(*taken[0]);
  EXPECT_EQ(q.waitingPuts(), 2u) << "room for the small one, but it waits behind the large one";
  q.finished(*taken[1]);
  EXPECT_EQ(q.waitingPuts(), 1u);
  EXPECT_TRUE(large.get());
  EXPECT_EQ(small.wait_for(0ms), std::future_status::timeout);
  q.finished(*taken[2]);
  EXPECT_TRUE(small.get());
  EXPECT_EQ(q.tryTake()->MsgId, "3");
  EXPECT_EQ(q.tryTake()->MsgId, "4");
}

// A document larger than the whole bound goes in once nothing before it
// is held (else it would wait for ever), and holds back what comes after.
TEST(Queue, ADocumentOverTheWholeByteBoundPassesWhenNothingElseIsHeld) {
  const size_t bound = 100;
  ASSERT_GT(bytesOf("big", 0), bound);
  es::Queue q(10, bound);
  EXPECT_TRUE(putWithin(q, sized("big", 0))) << "an empty queue lets it in";
  auto second = std::async(std::launch::async, [&] { return putWithin(q, sized("second", 0)); });
  ASSERT_TRUE(blocked(q, second));
  auto first = q.tryTake();
  EXPECT_EQ(q.waitingPuts(), 1u);
  q.finished(*first);
  EXPECT_TRUE(second.get()) << "alone again once the first is finished";

  es::Queue handOver(0, bound);
  auto put = std::async(std::launch::async, [&] { return putWithin(handOver, sized("a", 0)); });
  ASSERT_TRUE(blocked(handOver, put));
  std::unique_ptr<es::LogData> got;
  while (!(got = handOver.tryTake())) std::this_thread::yield();
  EXPECT_TRUE(put.get()) << "capacity 0 is still a hand-over";
}

// At the byte bound a put that may give up does so as at a full queue:
// the document comes back and its bytes are no longer counted.
TEST(Queue, APutThatGivesUpAtTheByteBoundGivesItsBytesBack) {
  const size_t one = bytesOf("0", 500);
  es::Queue q(100, 2 * one);
  q.put(sized("0", 500));
  q.put(sized("1", 500));
  auto early = sized("early", 500);
  EXPECT_FALSE(q.putUnless(early, [] { return true; })) << "over the bound, and already told to give up";
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(q.bytes(), 2 * one);

  std::atomic<bool> giveUp{false};
  auto whenTold = [&] { return giveUp.load(); };
  auto a = std::async(std::launch::async, [&] {
    auto d = sized("a", 500);
    bool in = q.putUnless(d, whenTold);
    return std::pair(in, std::move(d));
  });
  ASSERT_TRUE(blocked(q, a));
  auto b = std::async(std::launch::async, [&] {
    return putWithin(q, sized("b", 500));
  });
  while (q.waitingPuts() < 2) std::this_thread::yield();
  giveUp = true;
  auto [in, back] = a.get();
  EXPECT_FALSE(in);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->MsgId, "a");
  EXPECT_EQ(q.bytes(), 3 * one) << "0, 1 and b";
  auto zero = q.tryTake();
  q.finished(*zero);
  EXPECT_TRUE(b.get()) << "b took a's place: one finished lets it in";
  EXPECT_EQ(q.tryTake()->MsgId, "1");
  EXPECT_EQ(q.tryTake()->MsgId, "b");
  EXPECT_EQ(q.tryTake(), nullptr);

  // A waiting put whose document was taken meanwhile is in when it gives up.
  giveUp = false;
  auto c = std::async(std::launch::async, [&] {
    auto d = sized("c", 500);
    return q.putUnless(d, whenTold) && d == nullptr;
  });
  ASSERT_TRUE(blocked(q, c));
  EXPECT_EQ(q.tryTake()->MsgId, "c");
  giveUp = true;
  EXPECT_TRUE(c.get());
  EXPECT_EQ(q.waitingPuts(), 0u);
}

// One finished document can free the bytes of several waiting puts: every
// one that now fits is let in at once, not one per later event (a blocking
// put has no time-out to look again).
TEST(Queue, OneFinishedDocumentLetsInEveryWaitingPutThatFits) {
  const size_t bound = bytesOf("0", 2000);
  ASSERT_LE(2 * bytesOf("1", 0), bound);
  es::Queue q(100, bound);
  q.put(sized("0", 2000));  // the whole bound
  auto first = std::async(std::launch::async, [&] { q.put(sized("1", 0)); });
  ASSERT_TRUE(blocked(q, first));
  auto second = std::async(std::launch::async, [&] { q.put(sized("2", 0)); });
  while (q.waitingPuts() < 2) std::this_thread::yield();

  auto taken = q.tryTake();
  EXPECT_EQ(q.waitingPuts(), 2u) << "taken is not finished: its bytes are still held";
  q.finished(*taken);
  EXPECT_EQ(q.waitingPuts(), 0u) << "both fit once the first document is finished";
  EXPECT_TRUE(waitUntil([&] { return second.wait_for(0ms) == std::future_status::ready; }, 10s));
  for (const char* want : {"1", "2"}) EXPECT_EQ(q.tryTake()->MsgId, want);  // also lets a stuck put go
  first.get();
  second.get();
}
