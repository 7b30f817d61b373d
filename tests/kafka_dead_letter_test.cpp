#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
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
  } rows[] = {
      {"k1", "{\"msg\":\"x\"}", 3, 1045, 400, "mapper_parsing_exception", "failed to parse field [n]"},
      {"", binary, 0, 0, 413, "", ""},
      {"k3", "", 11, 9000000000, 400, "illegal_argument_exception", "Document contains at least one immense term"},
  };
  std::atomic<int> acks[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const Row& r = rows[i];
    kafka::DeadLetter d{r.key, r.value, "logs", r.partition, r.offset, r.status, r.type, r.reason};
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
