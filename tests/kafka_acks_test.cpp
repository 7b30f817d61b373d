// A partition's acknowledgements in at-least-once mode, with the local
// Kafka as the dead-letter topic's brokers.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkgs/intake/acks.h"
#include "pkgs/es/document.h"
#include "tests/support/capture.h"
#include "tests/support/read_topic.h"
#include "tests/support/wait.h"
#include "tools/kafka-local/mock_cluster.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kLimit = 60s;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// A dead letter is done once Kafka acknowledged it, not once it was handed
// to the producer: while the brokers refuse it nothing is stored, so a kill
// then commits nothing past a message that never reached the topic.
TEST(PartitionAcks, ADeadLetterIsDoneOnlyOnceKafkaAcknowledgedIt) {
  tools::MockCluster cluster;
  ASSERT_FALSE(cluster.createTopic("dead", 1));
  std::unique_ptr<kafka::DeadLetterProducer> created;
  ASSERT_FALSE(kafka::DeadLetterProducer::create({cluster.bootstrap()}, "dead", created));
  const std::shared_ptr<kafka::DeadLetterProducer> producer = std::move(created);

  constexpr int kRefusals = 2;
  std::vector<rd_kafka_resp_err_t> errs(kRefusals, RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE);
  rd_kafka_mock_push_request_errors_array(cluster.raw(), tools::kApiProduce, errs.size(), errs.data());

  std::mutex mu;
  std::vector<int64_t> stored;
  auto storedNow = [&] {
    std::lock_guard lock(mu);
    return stored;
  };
  auto acks = std::make_shared<intake::PartitionAcks>(
      "logs", 2,
      [&](int64_t next) {
        std::lock_guard lock(mu);
        stored.push_back(next);
      },
      producer);
  acks->watermark().add(41);

  es::LogData doc;
  doc.MsgId = "k41";
  doc.Data = R"({"msg":"poison","n":"x"})";
  es::DeliveryReport outcome;
  outcome.kind = es::DeliveryReport::Kind::DeadLetter;
  outcome.status = 400;
  outcome.type = "mapper_parsing_exception";
  outcome.reason = "failed to parse field [n] of type [long]";
  outcome.doc = &doc;

  CaptureFd log(2);
  acks->done(41, outcome);
  EXPECT_EQ(storedNow(), std::vector<int64_t>{}) << "done when handed to the producer";
  ASSERT_TRUE(waitUntil([&] { return occurrences(log.text(), "Dead letter refused") == kRefusals; }, kLimit))
      << log.text();
  EXPECT_EQ(storedNow(), std::vector<int64_t>{}) << "done while the brokers refuse it";
  ASSERT_TRUE(waitUntil([&] { return !storedNow().empty(); }, kLimit));
  EXPECT_EQ(storedNow(), std::vector<int64_t>{42});
  EXPECT_EQ(acks->watermark().pending(), 0u);

  std::vector<ReadRecord> got = readBack(cluster, "dead", 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, doc.MsgId);
  EXPECT_EQ(got[0].value, doc.Data);
  EXPECT_EQ(got[0].headers.at("source.partition"), "2");
  EXPECT_EQ(got[0].headers.at("source.offset"), "41");
}
