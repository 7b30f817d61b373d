#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/es/queue.h"
#include "pkgs/intake/acks.h"
#include "pkgs/intake/claim_handler.h"
#include "pkgs/intake/intake.h"
#include "pkgs/kafka/errors.h"
#include "tests/support/kafka.h"
#include "tests/support/wait.h"
#include "tools/kafka-local/mock_cluster.h"

using namespace std::chrono_literals;
using kafka::KnownError;
using kafka::failureText;
using tools::MockCluster;
using tools::Record;

namespace {

constexpr auto kLimit = 90s;  // generous: a join on the mock takes 3 to 12 s, more on a loaded machine

// count records for partition 0: keys "k<i>", values "v<i>".
std::vector<Record> numbered(int count) {
  std::vector<Record> out;
  for (int i = 0; i < count; ++i) out.push_back({"k" + std::to_string(i), "v" + std::to_string(i), 0});
  return out;
}

// The session a handler sees, noting the offset of every mark before the
// group's own session takes it.
class NotingSession final : public kafka::Session {
 public:
  NotingSession(kafka::Session& inner, std::mutex& mu, std::vector<int64_t>& marks)
      : inner_(inner), mu_(mu), marks_(marks) {}

  // On the claim thread.
  void MarkMessage(const kafka::ConsumerMessage& m, std::string_view metadata) override {
    {
      std::lock_guard lock(mu_);
      marks_.push_back(m.offset());
    }
    inner_.MarkMessage(m, metadata);
  }
  void StoreOffset(std::string_view topic, int32_t partition, int64_t next) override {
    inner_.StoreOffset(topic, partition, next);
  }

 private:
  kafka::Session& inner_;
  std::mutex& mu_;
  std::vector<int64_t>& marks_;
};

// Runs the intake handler with every session passed through a NotingSession.
class MarkWatch final : public kafka::Handler {
 public:
  explicit MarkWatch(kafka::Handler& inner) : inner_(inner) {}

  error::Error Setup(kafka::Session& s) override { return inner_.Setup(s); }
  error::Error Cleanup(kafka::Session& s) override { return inner_.Cleanup(s); }
  error::Error ConsumeClaim(kafka::Session& s, kafka::Claim& c) override {
    NotingSession noting(s, mu_, marks_);
    return inner_.ConsumeClaim(noting, c);
  }

  std::vector<int64_t> marks() {
    std::lock_guard lock(mu_);
    return marks_;
  }

 private:
  kafka::Handler& inner_;
  std::mutex mu_;  // guards marks_
  std::vector<int64_t> marks_;
};

// The service's consume loop over "logs", on a thread of its own, until
// scope is cancelled.
std::thread consumeLogs(kafka::GroupClient& client, kafka::Scope& scope, kafka::Handler& handler) {
  return std::thread([&client, &scope, &handler] {
    while (!scope.cancelled()) {
      if (error::Error e = client.consume(scope, {"logs"}, handler)) {
        ADD_FAILURE() << e.msg;
        return;
      }
    }
  });
}

// What group "g" committed for the one partition of "logs".
std::vector<int64_t> committedLogs(MockCluster& cluster) {
  std::vector<int64_t> committed;
  EXPECT_FALSE(cluster.committed("g", "logs", 1, committed));
  return committed;
}

}  // namespace

// A message is marked only once its document is in the queue. At capacity
// 0 nothing takes the document until the test does, so each put waits:
// meanwhile the message must not be marked, and once the document is
// taken it must be, and at the end exactly what was taken is committed.
TEST(IntakeConsumer, AMessageIsMarkedOnlyAfterItsDocumentIsQueued) {
  constexpr int kCount = 4;
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", numbered(kCount)));
  auto client = newClient(cluster, "g");
  ASSERT_TRUE(client);

  es::Queue queue(0);
  intake::ClaimHandler handler(queue);
  MarkWatch watch(handler);
  kafka::Scope scope;
  std::thread loop = consumeLogs(*client, scope, watch);

  for (int i = 0; i < kCount; ++i) {
    // The put of message i is waiting.
    ASSERT_TRUE(waitUntil([&] { return queue.size() == 1; }, kLimit)) << i;
    EXPECT_EQ(watch.marks(), range(0, i)) << "while the document of offset " << i << " waits";
    std::unique_ptr<es::LogData> doc = queue.tryTake();
    ASSERT_TRUE(doc) << i;
    EXPECT_EQ(doc->Data, "v" + std::to_string(i));
    EXPECT_EQ(doc->MsgId, "k" + std::to_string(i));
    EXPECT_EQ(doc->Topic, "logs");
    queue.finished(*doc);
  }
  EXPECT_TRUE(waitUntil([&] { return watch.marks() == range(0, kCount); }, kLimit));
  scope.cancel();
  loop.join();
  EXPECT_FALSE(client->close());

  EXPECT_EQ(committedLogs(cluster), std::vector<int64_t>{kCount});
}

// The consume loop runs generations until it is cancelled, then returns no
// error; a consume that fails ends it with that consume's error.
TEST(IntakeLoop, EndsOnCancelOrWithTheErrorOfTheFailingConsume) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 2));
  ASSERT_FALSE(cluster.produce("logs", numbered(3)));

  {
    auto client = newClient(cluster, "g");
    ASSERT_TRUE(client);
    es::Queue queue(10);
    intake::ClaimHandler handler(queue);
    kafka::Scope scope;
    error::Error result("not returned");
    std::thread loop([&] { result = intake::consumeGenerations(*client, scope, {"logs"}, handler); });
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<es::LogData> doc = queue.take(kLimit);
      ASSERT_TRUE(doc) << i;
      queue.finished(*doc);
    }
    scope.cancel();
    loop.join();
    EXPECT_FALSE(result) << result.msg;
    EXPECT_FALSE(client->close());
  }

  struct Row {
    std::string group;
    std::vector<std::string> topics;
    KnownError want;
  } rows[] = {
      {"g1", {"logs", ""}, KnownError::InvalidTopic},
      {"", {"logs"}, KnownError::EmptyGroup},
  };
  for (const Row& r : rows) {
    auto client = newClient(cluster, r.group);
    ASSERT_TRUE(client);
    es::Queue queue(10);
    intake::ClaimHandler handler(queue);
    kafka::Scope scope;
    EXPECT_EQ(intake::consumeGenerations(*client, scope, r.topics, handler).msg, failureText(r.want))
        << "group '" << r.group << "'";
    EXPECT_FALSE(client->close());
  }
}

// Once the intake is stopped a claim takes nothing more in, though the
// queue has room: what its stream still hands out is neither queued nor
// marked, so it comes again. The messages come after the stop here, as
// they would when the stream hands one out just as the stop comes.
TEST(IntakeConsumer, AStoppedIntakeTakesNothingMoreIn) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", numbered(4)));
  auto client = newClient(cluster, "g");
  ASSERT_TRUE(client);

  es::Queue queue(100);
  intake::ClaimHandler handler(queue);
  MarkWatch watch(handler);
  kafka::Scope scope;
  std::thread loop = consumeLogs(*client, scope, watch);
  ASSERT_TRUE(waitUntil([&] { return watch.marks() == range(0, 4); }, kLimit));
  handler.stopIntake();
  ASSERT_FALSE(cluster.produce("logs", numbered(4)));
  // Each generation's claim now gets the fifth message and returns; the
  // loop begins the next one.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(queue.size(), 4u);
  EXPECT_EQ(watch.marks(), range(0, 4));
  scope.cancel();
  loop.join();
  EXPECT_FALSE(client->close());

  EXPECT_EQ(committedLogs(cluster), std::vector<int64_t>{4});
}

// The life cycle the service takes step by step: up once the first
// generation began, a stop that ends the loop and says what it left, a
// close that commits what was queued.
TEST(IntakeLifeCycle, UpThenAStopThatReportsAndACloseThatCommits) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  ASSERT_FALSE(cluster.produce("logs", numbered(3)));
  es::Queue queue(10);
  std::unique_ptr<intake::Intake> in;
  ASSERT_FALSE(intake::Intake::create({cluster.bootstrap()}, "logs", "g", {}, queue, in));
  EXPECT_FALSE(in->openDeadLetters()) << "nothing to open in the default mode";
  in->start();
  EXPECT_FALSE(in->waitUntilUp());
  ASSERT_TRUE(waitUntil([&] { return queue.size() == 3; }, kLimit));

  const auto askedAt = std::chrono::steady_clock::now();
  intake::Stopped stopped;
  EXPECT_FALSE(in->stop(askedAt, stopped));
  EXPECT_EQ(stopped.askedAt, askedAt);
  EXPECT_EQ(stopped.notQueued, 0u);
  EXPECT_FALSE(in->close());
  EXPECT_EQ(committedLogs(cluster), std::vector<int64_t>{3});
}

// A consume loop that fails before its first generation ends the wait for
// it with its error, and tells whoever asked to be told, once, however
// late they asked; the stop returns the same error.
TEST(IntakeLifeCycle, AFailedLoopEndsTheWaitAndTellsOnce) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 1));
  es::Queue queue(10);
  std::unique_ptr<intake::Intake> in;
  ASSERT_FALSE(intake::Intake::create({cluster.bootstrap()}, "logs,", "g", {}, queue, in));
  std::atomic<int> early{0}, late{0};
  in->onFailure([&] { ++early; });
  in->start();
  const std::string want = failureText(KnownError::InvalidTopic);
  EXPECT_EQ(in->waitUntilUp().msg, want);
  EXPECT_TRUE(waitUntil([&] { return early.load() > 0; }, kLimit));
  in->onFailure([&] { ++late; });
  EXPECT_EQ(late.load(), 1) << "told at once: the loop had failed before";
  EXPECT_EQ(early.load(), 1);
  EXPECT_EQ(in->failure().msg, want);

  intake::Stopped stopped;
  EXPECT_EQ(in->stop(std::chrono::steady_clock::now(), stopped).msg, want);
  EXPECT_FALSE(in->close());
}

// ---- cooperative-sticky, at least once ----

namespace {

std::unique_ptr<kafka::GroupClient> cooperativeClient(const MockCluster& cluster) {
  kafka::Config config;
  config.initial = kafka::InitialOffset::Oldest;
  config.assignor = kafka::Assignor::CooperativeSticky;
  std::unique_ptr<kafka::GroupClient> client;
  error::Error e = kafka::GroupClient::create({cluster.bootstrap()}, "g", config, client);
  EXPECT_FALSE(e) << e.msg;
  return client;
}

// Every document queue holds, taken.
std::vector<std::unique_ptr<es::LogData>> takeAll(es::Queue& queue) {
  std::vector<std::unique_ptr<es::LogData>> out;
  while (std::unique_ptr<es::LogData> doc = queue.tryTake()) {
    queue.finished(*doc);
    out.push_back(std::move(doc));
  }
  return out;
}

int32_t partitionOf(const es::LogData& doc) {
  return std::static_pointer_cast<intake::PartitionAcks>(doc.Done.to)->partition();
}

// Tells delivery's outcome of docs: indexed.
void indexed(const std::vector<std::unique_ptr<es::LogData>>& docs) {
  for (const auto& doc : docs) doc->Done.to->done(doc->Done.token, {});
}

}  // namespace

// A second member joins while every document of the first is still in
// flight: the first lets go of the acknowledgements of the partitions it
// hands over and keeps those of the others. Its documents of the moved
// partitions, done only once its generation is over, change nothing; every
// other document done before the stop is committed.
TEST(IntakeConsumer, ARevokedPartitionsAcknowledgementsAreLetGo) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 4));
  for (int32_t p = 0; p < 4; ++p) {
    std::vector<Record> records = numbered(5);
    for (Record& r : records) r.partition = p;
    ASSERT_FALSE(cluster.produce("logs", records));
  }
  intake::HandlerSettings settings;
  settings.mode = es::DeliveryMode::AtLeastOnce;
  es::Queue queue1(100), queue2(100);
  intake::ClaimHandler handler1(queue1, settings), handler2(queue2, settings);
  auto client1 = cooperativeClient(cluster);
  auto client2 = cooperativeClient(cluster);
  kafka::Scope scope1, scope2;
  std::thread loop1 = consumeLogs(*client1, scope1, handler1);
  ASSERT_TRUE(waitUntil([&] { return queue1.size() == 20; }, kLimit));
  EXPECT_EQ(handler1.acksHeld(), 4u);

  std::thread loop2 = consumeLogs(*client2, scope2, handler2);
  ASSERT_TRUE(waitUntil([&] { return handler2.acksHeld() == 2; }, kLimit));
  // The second member's claims began once the first handed the partitions
  // back, which it does after its released claims let go.
  EXPECT_EQ(handler1.acksHeld(), 2u);
  // The moved partitions start again at their committed offsets (none):
  // their documents come once more, to the second member.
  ASSERT_TRUE(waitUntil([&] { return queue2.size() == 10; }, kLimit));
  std::vector<std::unique_ptr<es::LogData>> second = takeAll(queue2);
  std::set<int32_t> moved;
  for (const auto& doc : second) moved.insert(partitionOf(*doc));
  ASSERT_EQ(moved.size(), 2u);
  std::vector<std::unique_ptr<es::LogData>> kept, left;
  for (auto& doc : takeAll(queue1)) (moved.count(partitionOf(*doc)) ? left : kept).push_back(std::move(doc));
  ASSERT_EQ(kept.size(), 10u);
  indexed(kept);
  indexed(second);

  // Both generations end before either member leaves, so that no
  // rebalance is under way when they commit: the local Kafka refuses
  // commits while it waits for members to join.
  scope1.cancel();
  scope2.cancel();
  loop1.join();
  loop2.join();
  indexed(left);
  EXPECT_FALSE(client1->close());
  EXPECT_FALSE(client2->close());
  std::vector<int64_t> committed;
  ASSERT_FALSE(cluster.committed("g", "logs", 4, committed));
  EXPECT_EQ(committed, std::vector<int64_t>(4, 5));
}

// Best effort, the first member's claims all wait for room in the queue
// when a second member joins: the claims of the partitions handed over give
// up their puts instead of holding the hand-over until there is room, and
// every message of those partitions is queued once, by one member or the
// other; the first member's other claims keep waiting.
TEST(IntakeConsumer, ARevokedClaimGivesUpItsWaitingPut) {
  MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("logs", 4));
  for (int32_t p = 0; p < 4; ++p) {
    std::vector<Record> records = numbered(5);
    for (Record& r : records) {
      r.key = "p" + std::to_string(p) + *r.key;
      r.partition = p;
    }
    ASSERT_FALSE(cluster.produce("logs", records));
  }
  es::Queue queue1(0), queue2(100);
  intake::ClaimHandler handler1(queue1), handler2(queue2);
  auto client1 = cooperativeClient(cluster);
  auto client2 = cooperativeClient(cluster);
  kafka::Scope scope1, scope2;
  std::thread loop1 = consumeLogs(*client1, scope1, handler1);
  ASSERT_TRUE(waitUntil([&] { return queue1.waitingPuts() == 4; }, kLimit));

  // Keys by partition, "p<partition>k<offset>".
  std::map<std::string, std::multiset<std::string>> second;
  auto takeSecond = [&] {
    for (const auto& doc : takeAll(queue2)) second[doc->MsgId.substr(0, 2)].insert(doc->MsgId);
  };
  std::thread loop2 = consumeLogs(*client2, scope2, handler2);
  // The first member queued at most the first message of a partition it
  // handed over; the rest comes to the second.
  EXPECT_TRUE(waitUntil(
      [&] {
        takeSecond();
        return std::count_if(second.begin(), second.end(), [](const auto& p) { return p.second.size() >= 4; }) == 2;
      },
      kLimit));
  EXPECT_TRUE(waitUntil([&] { return queue1.waitingPuts() == 2; }, kLimit)) << queue1.waitingPuts();
  EXPECT_EQ(handler1.notQueued(), 0u) << "a revocation is no stop";

  handler1.stopIntake();
  handler2.stopIntake();
  scope1.cancel();
  scope2.cancel();
  loop1.join();
  loop2.join();
  EXPECT_FALSE(client1->close());
  EXPECT_FALSE(client2->close());
  takeSecond();
  std::map<std::string, std::multiset<std::string>> all = second;
  for (const auto& doc : takeAll(queue1)) all[doc->MsgId.substr(0, 2)].insert(doc->MsgId);
  ASSERT_EQ(second.size(), 2u);
  for (const auto& [partition, keys] : second) {
    std::multiset<std::string> want;
    for (int i = 0; i < 5; ++i) want.insert(partition + "k" + std::to_string(i));
    EXPECT_EQ(all[partition], want) << partition;
  }
}
