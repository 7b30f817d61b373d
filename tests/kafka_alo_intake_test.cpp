#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/intake/claim_handler.h"
#include "pkgs/es/queue.h"
#include "tests/support/capture.h"
#include "tests/support/kafka.h"
#include "tests/support/read_topic.h"
#include "tests/support/wait.h"
#include "tools/kafka-local/mock_cluster.h"

using namespace std::chrono_literals;
using tools::MockCluster;
using tools::Record;

namespace {

constexpr auto kLimit = 90s;  // generous: a join on the mock takes 3 to 12 s, more on a loaded machine
constexpr int64_t kTime = 1734339600000;

// count records for partition 0, the time stamp of record i kTime + i.
std::vector<Record> stamped(int count) {
  std::vector<Record> out;
  for (int i = 0; i < count; ++i) out.push_back({"k" + std::to_string(i), "v" + std::to_string(i), 0, kTime + i});
  return out;
}

// One member consuming in at-least-once mode until stopped.
struct Member {
  std::unique_ptr<kafka::GroupClient> client;
  es::Queue queue;
  intake::ClaimHandler handler;
  kafka::Scope scope;
  std::thread loop;

  Member(const MockCluster& cluster, size_t capacity, std::shared_ptr<kafka::DeadLetterProducer> deadLetters = nullptr)
      : client(newClient(cluster, "g")),
        queue(capacity),
        handler(queue, intake::HandlerSettings{es::DeliveryMode::AtLeastOnce, std::move(deadLetters), kLimit}) {
    loop = std::thread([this] {
      if (error::Error e = intake::consumeGenerations(*client, scope, {"logs"}, handler)) ADD_FAILURE() << e.msg;
    });
  }
  ~Member() { stop(false); }

  // Takes the next document, waiting for it; the test plays the worker.
  std::unique_ptr<es::LogData> take() {
    std::unique_ptr<es::LogData> doc = queue.take(kLimit);
    if (doc) queue.finished(*doc);
    return doc;
  }

  // An orderly stop asked for at askedAt when orderly; otherwise the end
  // of the generation as a revocation ends it.
  void stop(bool orderly, std::chrono::steady_clock::time_point askedAt = std::chrono::steady_clock::now()) {
    if (!loop.joinable()) return;
    if (orderly) handler.stopping(askedAt);
    scope.cancel();
    loop.join();
    EXPECT_FALSE(client->close());
  }
};

void finish(es::LogData& doc, es::DeliveryReport::Kind kind = es::DeliveryReport::Kind::Indexed) {
  es::DeliveryReport outcome;
  outcome.kind = kind;
  if (kind == es::DeliveryReport::Kind::DeadLetter) {
    outcome.status = 400;
    outcome.type = "mapper_parsing_exception";
    outcome.reason = "failed to parse";
    outcome.doc = &doc;
  }
  doc.Done.to->done(doc.Done.token, outcome);
}

std::vector<int64_t> committed(MockCluster& cluster) {
  std::vector<int64_t> out;
  EXPECT_FALSE(cluster.committed("g", "logs", 1, out));
  return out;
}

}  // namespace

// Documents finish out of order, one as a dead letter: the committed
// offset follows the contiguous done prefix and never passes a document
// not done; the next start gets exactly the documents not done, with the
// same ids.
TEST(AtLeastOnceIntake, CommitsTheWatermarkAndRedeliversWhatWasNotDone) {
  constexpr int kCount = 6;
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", stamped(kCount)));

  std::vector<std::unique_ptr<es::LogData>> docs;
  {
    Member m(cluster, 10);
    for (int i = 0; i < kCount; ++i) {
      docs.push_back(m.take());
      ASSERT_TRUE(docs.back()) << i;
      EXPECT_EQ(docs[i]->Id, "0-" + std::to_string(i) + "-" + std::to_string(kTime + i));
      EXPECT_EQ(docs[i]->Done.token, i);
      EXPECT_EQ(docs[i]->Data, "v" + std::to_string(i));
    }
    finish(*docs[3]);
    finish(*docs[1], es::DeliveryReport::Kind::DeadLetter);  // logged and skipped: done
    EXPECT_EQ(committed(cluster), std::vector<int64_t>{RD_KAFKA_OFFSET_INVALID}) << "0 is not done";
    finish(*docs[0]);
    ASSERT_TRUE(waitUntil([&] { return committed(cluster) == std::vector<int64_t>{2}; }, kLimit));
    finish(*docs[5]);
    finish(*docs[2]);
    ASSERT_TRUE(waitUntil([&] { return committed(cluster) == std::vector<int64_t>{4}; }, kLimit));
    m.stop(false);
    finish(*docs[4]);  // after the generation ended: changes nothing
  }
  EXPECT_EQ(committed(cluster), std::vector<int64_t>{4});

  Member again(cluster, 10);
  for (int i : {4, 5}) {
    std::unique_ptr<es::LogData> doc = again.take();
    ASSERT_TRUE(doc) << i;
    EXPECT_EQ(doc->Id, docs[i]->Id);
    finish(*doc);
  }
  EXPECT_EQ(again.queue.take(1s), nullptr) << "nothing else comes again";
  again.stop(true);
  EXPECT_EQ(committed(cluster), std::vector<int64_t>{kCount});
}

// A worker may be done with a document before the put that queued it has
// returned, so its offset must be known to the watermark by then. A
// hand-over queue, whose put returns only after the take, and a taker that
// finishes each document the moment it takes it make that the common case.
TEST(AtLeastOnceIntake, ADocumentDoneBeforeItsPutReturnedStillCounts) {
  constexpr int kCount = 200;
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", stamped(kCount)));
  Member m(cluster, 0);
  std::thread taker([&] {
    for (int i = 0; i < kCount; ++i) {
      std::unique_ptr<es::LogData> doc = m.queue.take(kLimit);
      if (!doc) {
        ADD_FAILURE() << "document " << i << " never came";
        return;
      }
      finish(*doc);
      m.queue.finished(*doc);
    }
  });
  taker.join();
  // Stored offsets are committed within a second.
  EXPECT_TRUE(waitUntil([&] { return committed(cluster) == std::vector<int64_t>{kCount}; }, 30s))
      << "committed " << committed(cluster)[0];
}

// While nobody takes, puts wait on a full queue; the end of the generation
// must not wait for delivery: the waiting put gives up, and only the
// watermark so far is committed.
TEST(AtLeastOnceIntake, AGenerationEndsWhileAPutWaitsAndCommitsOnlyTheWatermark) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", stamped(5)));
  Member m(cluster, 1);
  std::unique_ptr<es::LogData> first = m.take();
  ASSERT_TRUE(first);
  finish(*first);
  // Offset 1 is queued, the put of 2 waits for room.
  ASSERT_TRUE(waitUntil([&] { return m.queue.waitingPuts() == 1; }, kLimit));
  m.stop(false);
  EXPECT_EQ(m.queue.waitingPuts(), 0u);
  EXPECT_EQ(m.queue.size(), 1u) << "the abandoned put took its document back";
  std::unique_ptr<es::LogData> queued = m.take();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->Done.token, 1);
  finish(*queued);  // sent after the revocation: harmless, and not committed
  EXPECT_EQ(committed(cluster), std::vector<int64_t>{1});
}

// An orderly stop waits for what is queued before it commits.
TEST(AtLeastOnceIntake, AnOrderlyStopWaitsForDeliveryBeforeTheCommit) {
  constexpr int kCount = 5;
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", stamped(kCount)));
  Member m(cluster, 100);
  ASSERT_TRUE(waitUntil([&] { return m.queue.size() == kCount; }, kLimit));
  // The worker finishes the documents only once the stop has begun.
  std::thread worker([&] {
    while (!m.scope.cancelled()) std::this_thread::yield();
    for (int i = 0; i < kCount; ++i) {
      std::unique_ptr<es::LogData> doc = m.take();
      if (!doc) return;
      finish(*doc);
    }
  });
  m.stop(true);
  worker.join();
  EXPECT_EQ(committed(cluster), std::vector<int64_t>{kCount});
}

// The wait for delivery ends at a time set when the stop was asked for, not
// a grace from when the generation happens to end: a stop asked for long
// enough ago commits at once what is done.
TEST(AtLeastOnceIntake, AnOrderlyStopPastItsDeadlineDoesNotWaitForDelivery) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", stamped(3)));
  Member m(cluster, 100);
  ASSERT_TRUE(waitUntil([&] { return m.queue.size() == 3; }, kLimit));
  std::unique_ptr<es::LogData> first = m.take();
  ASSERT_TRUE(first);
  finish(*first);
  ASSERT_TRUE(waitUntil([&] { return committed(cluster) == std::vector<int64_t>{1}; }, kLimit));
  const auto start = std::chrono::steady_clock::now();
  m.stop(true, start - kLimit);  // nothing will deliver the other two
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit / 2) << "waited for delivery past the deadline";
  EXPECT_EQ(committed(cluster), std::vector<int64_t>{1});
}

// A stop that ends while the group rebalances leaves at once: it does not
// rejoin, so its close never waits for a join round of the group. Here a
// member joins while the stopping one waits for its delivery; that wait
// ended, the close used to wait for what was left of the round, up to 9 s.
TEST(AtLeastOnceIntake, AStopDuringARebalanceLeavesWithoutWaitingForTheGroup) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 4));
  std::vector<Record> records;
  for (int i = 0; i < 400; ++i) records.push_back({"k" + std::to_string(i), "v", i % 4, kTime + i});
  ASSERT_FALSE(cluster.produce("logs", records));
  Member other(cluster, 1000);
  Member stopping(cluster, 1000);
  ASSERT_TRUE(waitUntil([&] { return other.handler.acksHeld() > 0 && stopping.handler.acksHeld() > 0; }, kLimit));

  // Both members stop before the rebalance begins, each waiting for its
  // delivery and serving no rebalance: the other one for 6 s, the stopping
  // one until the test has done its documents. A generation's Cleanup has
  // begun once it let go of its acknowledgements: every claim has
  // returned, and whatever it took in is queued. A member that served the
  // rebalance's revocation before it saw its stop would hand its
  // partitions back and rejoin, and the close would wait for the round.
  std::atomic<bool> stopped{false};
  std::chrono::steady_clock::time_point closed;
  std::thread stop([&] {
    stopping.stop(true);
    closed = std::chrono::steady_clock::now();
    stopped.store(true);
  });
  std::thread otherStop([&] { other.stop(true, std::chrono::steady_clock::now() - kLimit + 6s); });
  ASSERT_TRUE(waitUntil([&] { return stopping.handler.acksHeld() == 0 && other.handler.acksHeld() == 0; }, kLimit));
  Member joining(cluster, 1000);  // starts a rebalance
  otherStop.join();

  // Every document the stopping member queued, done; the take ends as soon
  // as its stop has.
  const auto released = std::chrono::steady_clock::now();
  size_t done = 0;
  while (!stopped.load()) {
    std::unique_ptr<es::LogData> doc = stopping.queue.take(20ms);
    if (!doc) continue;
    stopping.queue.finished(*doc);
    finish(*doc);
    ++done;
  }
  stop.join();
  EXPECT_GT(done, 0u);
  // Well under what was left of the round, and under the heartbeat interval.
  EXPECT_LT(closed - released, scaled(3s)) << "the close waited for the group's rebalance";
}

// With a dead-letter topic, a dead letter keeps the message's own headers
// beside where it came from and why it failed, and says so in a warning
// entry; a message without headers gets only this system's.
TEST(AtLeastOnceIntake, ADeadLetterKeepsTheMessagesHeadersAndIsWarnedAbout) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.createTopic("dead", 1));
  std::vector<Record> records = stamped(2);
  records[0].headers = {{"trace-id", "4bf92f35"}, {"empty", ""}};
  ASSERT_FALSE(cluster.produce("logs", records));
  std::unique_ptr<kafka::DeadLetterProducer> made;
  ASSERT_FALSE(kafka::DeadLetterProducer::create({cluster.bootstrap()}, "dead", made));
  std::shared_ptr<kafka::DeadLetterProducer> producer = std::move(made);
  {
    Member m(cluster, 10, producer);
    CaptureFd err(STDERR_FILENO);  // where the process-wide log writes by default
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<es::LogData> doc = m.take();
      ASSERT_TRUE(doc) << i;
      finish(*doc, es::DeliveryReport::Kind::DeadLetter);
    }
    ASSERT_TRUE(waitUntil([&] { return committed(cluster) == std::vector<int64_t>{2}; }, kLimit))
        << "done once the dead-letter topic took them";
    EXPECT_THAT(err.text(), ::testing::HasSubstr("Document dead-lettered to dead: topic = logs, partition = 0, "
                                                 "offset = 0, status = 400, mapper_parsing_exception: failed to parse"));
    m.stop(true);
  }
  std::vector<ReadRecord> got = readBack(cluster, "dead", 2);
  ASSERT_EQ(got.size(), 2u);
  const std::map<std::string, std::string> ours = {
      {"source.topic", "logs"}, {"source.partition", "0"}, {"error.status", "400"},
      {"error.type", "mapper_parsing_exception"}, {"error.reason", "failed to parse"},
  };
  std::map<std::string, std::string> want = ours;
  want["source.offset"] = "0";
  want["trace-id"] = "4bf92f35";
  want["empty"] = "";
  EXPECT_EQ(got[0].headers, want);
  want = ours;
  want["source.offset"] = "1";
  EXPECT_EQ(got[1].headers, want);
}
