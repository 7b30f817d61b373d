#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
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
    ASSERT_FALSE(producer->produce(d, [&acks, i] { ++acks[i]; }));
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
