#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkgs/kafka/dead_letter.h"
#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/settings.h"
#include "tests/support/read_topic.h"
#include "tests/support/wait.h"
#include "tools/kafka-local/mock_cluster.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

}  // namespace

// Dead letters reach their topic with key and value as consumed (bytes,
// not text) and headers naming where they came from and why they failed;
// each acknowledgement is told exactly once.
TEST(DeadLetterProducer, ProducesKeyValueAndHeadersAndTellsEachAckOnce) {
  tools::MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("dead", 1));
  std::unique_ptr<kafka::DeadLetterProducer> producer;
  ASSERT_FALSE(kafka::DeadLetterProducer::create({cluster.bootstrap()}, "dead", producer));

  const std::string binary("\x00\xff{\"a\":1", 8);
  struct Row {
    std::string key, value;
    int32_t partition;
    int64_t offset;
    int status;
    std::string type, reason;
    kafka::Headers own;  // the message's own headers
  } rows[] = {
      {"k1", "{\"msg\":\"x\"}", 3, 1045, 400, "mapper_parsing_exception", "failed to parse field [n]",
       {{"trace-id", "4bf92f35"}, {"bytes", binary}}},
      {"", binary, 0, 0, 413, "", "", {}},
      // One of this system's names: its own value is written after the
      // message's, so a reader of the last header of a name gets it.
      {"k3", "", 11, 9000000000, 400, "illegal_argument_exception", "Document contains at least one immense term",
       {{"source.topic", "forged"}}},
  };
  std::atomic<int> acks[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const Row& r = rows[i];
    kafka::DeadLetter d{r.key, r.value, "logs", r.partition, r.offset, r.status, r.type, r.reason, &r.own};
    ASSERT_FALSE(producer->produce(d, [&acks, i](const error::Error& refused) {
      EXPECT_FALSE(refused) << refused.msg;
      ++acks[i];
    }));
  }
  ASSERT_TRUE(waitUntil([&] { return acks[0] + acks[1] + acks[2] == 3; }, kLimit));

  std::vector<ReadRecord> got = readBack(cluster, "dead", 3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(acks[i].load(), 1) << i;
    EXPECT_EQ(got[i].key, r.key) << i;
    EXPECT_EQ(got[i].value, r.value) << i;
    std::map<std::string, std::string> want = {
        {"source.topic", "logs"},
        {"source.partition", std::to_string(r.partition)},
        {"source.offset", std::to_string(r.offset)},
        {"error.status", std::to_string(r.status)},
        {"error.type", r.type},
        {"error.reason", r.reason},
    };
    for (const auto& [name, value] : r.own) want.emplace(name, value);  // ours stay where a name is taken
    EXPECT_EQ(got[i].headers, want) << i;
  }
  producer.reset();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(acks[i].load(), 1) << "no second ack on stop " << i;
}

// A dead letter the brokers refuse is told of each refusal with Kafka's
// reason and sent again after a pause that grows, not at once; once they
// take it, it is stored as it was first given and acknowledged once.
TEST(DeadLetterProducer, ARefusedDeadLetterIsToldAndSentAgainAfterAPause) {
  tools::MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("dead", 1));
  std::unique_ptr<kafka::DeadLetterProducer> producer;
  ASSERT_FALSE(kafka::DeadLetterProducer::create({cluster.bootstrap()}, "dead", producer));
  std::atomic<int> acks{0};
  auto acked = [&](const error::Error& refused) {
    EXPECT_FALSE(refused) << refused.msg;
    ++acks;
  };
  const kafka::DeadLetter first{"k0", "{}", "logs", 0, 1, 400, "t", "r"};
  ASSERT_FALSE(producer->produce(first, acked));
  ASSERT_TRUE(waitUntil([&] { return acks == 1; }, kLimit));

  constexpr int kRefusals = 3;
  std::vector<rd_kafka_resp_err_t> errs(kRefusals, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  rd_kafka_mock_push_request_errors_array(cluster.raw(), tools::kApiProduce, errs.size(), errs.data());
  std::mutex mu;
  std::vector<std::string> reasons;
  std::vector<std::chrono::steady_clock::time_point> at{std::chrono::steady_clock::now()};
  const kafka::DeadLetter refused{"k1", "{\"msg\":\"x\"}", "logs", 2, 77, 400, "mapper_parsing_exception", "failed"};
  ASSERT_FALSE(producer->produce(refused, [&](const error::Error& e) {
    std::lock_guard lock(mu);
    at.push_back(std::chrono::steady_clock::now());
    if (e)
      reasons.push_back(e.msg);
    else
      ++acks;
  }));
  ASSERT_TRUE(waitUntil([&] { return acks == 2; }, kLimit));

  std::lock_guard lock(mu);
  EXPECT_EQ(reasons, std::vector<std::string>(kRefusals, "kafka: Broker: Message size too large"));
  // Each pause at least doubles, from a second.
  ASSERT_EQ(at.size(), size_t(kRefusals + 2));
  for (int i = 2; i < kRefusals + 2; ++i) EXPECT_GE(at[size_t(i)] - at[size_t(i - 1)], std::chrono::seconds(1 << (i - 2))) << i;
  std::vector<ReadRecord> got = readBack(cluster, "dead", 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].key, "k1");
  EXPECT_EQ(got[1].value, refused.value);
  EXPECT_EQ(got[1].headers.at("source.offset"), "77");
  EXPECT_EQ(got[1].headers.at("error.type"), "mapper_parsing_exception");
  producer.reset();
  EXPECT_EQ(acks.load(), 2);
}

// The headers in the order they are written: the message's own first.
TEST(DeadLetterHeaders, TheMessagesOwnComeFirst) {
  const kafka::Headers own = {{"b", "2"}, {"a", ""}, {"b", "3"}};
  const kafka::DeadLetter d{"k", "v", "logs", 1, 2, 400, "t", "r", &own};
  EXPECT_EQ(kafka::deadLetterHeaders(d), (kafka::Headers{{"b", "2"},
                                                          {"a", ""},
                                                          {"b", "3"},
                                                          {"source.topic", "logs"},
                                                          {"source.partition", "1"},
                                                          {"source.offset", "2"},
                                                          {"error.status", "400"},
                                                          {"error.type", "t"},
                                                          {"error.reason", "r"}}));
  const kafka::DeadLetter none{"k", "v", "logs", 1, 2, 400, "t", "r"};
  EXPECT_EQ(kafka::deadLetterHeaders(none).size(), 6u);
}

// One warning entry a second at most for each topic; the dead letters in
// between are counted into the next entry.
TEST(DeadLetterWarnings, AtMostOneASecondPerTopicWithTheCountOfTheOthers) {
  using std::chrono::milliseconds;
  std::chrono::steady_clock::time_point now{};
  kafka::DeadLetterWarnings warnings([&] { return now; });
  struct Step {
    milliseconds at;
    const char* topic;
    std::optional<uint64_t> want;  // none: only counted
  } steps[] = {
      {milliseconds(0), "app", 0},        // the first of a topic
      {milliseconds(0), "web", 0},        // another topic has its own second
      {milliseconds(1), "app", std::nullopt},
      {milliseconds(999), "app", std::nullopt},
      {milliseconds(999), "web", std::nullopt},
      {milliseconds(1000), "app", 2},     // a second after the last entry
      {milliseconds(1500), "app", std::nullopt},
      {milliseconds(1999), "web", 1},
      {milliseconds(2000), "app", 1},
      {milliseconds(60000), "app", 0},    // nothing in between
  };
  for (const Step& s : steps) {
    now = std::chrono::steady_clock::time_point(s.at);
    EXPECT_EQ(warnings.admit(s.topic), s.want) << s.at.count() << " ms " << s.topic;
  }
}

TEST(DeadLetterWarnings, TheEntryNamesTheDeadLetterAndTheOthers) {
  const kafka::DeadLetter d{"k", "v", "app", 2, 17, 400, "mapper_parsing_exception", "failed to parse field [n]"};
  EXPECT_EQ(kafka::deadLetterWarning(d, "dead", 0),
            "Document dead-lettered to dead: topic = app, partition = 2, offset = 17, status = 400, "
            "mapper_parsing_exception: failed to parse field [n]");
  EXPECT_EQ(kafka::deadLetterWarning(d, "dead", 12),
            "Document dead-lettered to dead: topic = app, partition = 2, offset = 17, status = 400, "
            "mapper_parsing_exception: failed to parse field [n] (and 12 more of topic app since the last such entry)");
}
