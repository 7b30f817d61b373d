#pragma once

// A local Kafka for tests, the demo and the benchmarks: librdkafka's mock
// cluster, a real Kafka protocol peer on loopback TCP, with the calls to
// fill it and to look into it.
//
// Know its limits (librdkafka 2.0.2):
// - each partition keeps only about 5 MB of record batches and drops the
//   oldest beyond that; a batch costs about 70 bytes besides its records,
//   so 150,000 records produced one per batch keep only about 76,000, while
//   batched small records fit by the hundred thousand;
// - a group's first join completes after about 3 s; a member joining a
//   group that has or had members waits for the others until the session
//   time-out less 1 s;
// - any metadata request for an unknown topic creates it with 4
//   partitions, whatever its name (setTopicError makes one unknown).

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/handles.h"

namespace tools {

enum class Codec { None, Gzip, Snappy, Lz4, Zstd };

// Kafka's ApiKeys of Produce, OffsetCommit and JoinGroup, for
// rd_kafka_mock_push_request_errors (librdkafka keeps its names of the keys
// private).
inline constexpr int16_t kApiProduce = 0;
inline constexpr int16_t kApiOffsetCommit = 8;
inline constexpr int16_t kApiJoinGroup = 11;

// librdkafka's name of the codec ("none", "gzip", ...).
std::string_view codecName(Codec codec);

struct Record {
  std::optional<std::string> key;    // absent when not set
  std::optional<std::string> value;  // absent when not set
  int32_t partition = RD_KAFKA_PARTITION_UA;  // the partitioner's choice unless set
  int64_t timestampMs = 0;                    // 0: the time of producing
  std::vector<std::pair<std::string, std::string>> headers = {};  // none unless set
};

// Produces records in order to topic at any Kafka reachable through
// bootstrap and waits until every one is stored; one batch is compressed
// with codec.
error::Error produce(const std::string& bootstrap, const std::string& topic, const std::vector<Record>& records,
                     Codec codec = Codec::None);

class MockCluster {
 public:
  // Starts brokers 1 to brokers on 127.0.0.1, each on a free port; throws
  // std::runtime_error when librdkafka cannot.
  explicit MockCluster(int brokers = 1);
  // Stops every broker.
  ~MockCluster() = default;
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:PORT,127.0.0.1:PORT,...", every broker.
  const std::string& bootstrap() const { return bootstrap_; }
  int brokers() const { return brokers_; }

  error::Error createTopic(const std::string& name, int partitions);

  // Produces records in order and waits until every one is stored; the
  // batches are compressed with codec. Records over 1 MB need no setting.
  error::Error produce(const std::string& topic, const std::vector<Record>& records, Codec codec = Codec::None);

  // Broker id 1 to brokers(), or -1 for all: down drops every connection
  // and refuses new ones; up accepts them again.
  error::Error brokerDown(int32_t id);
  error::Error brokerUp(int32_t id);

  // Metadata answers report err for topic from now on (such as
  // RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART for a topic that does not
  // exist, which the mock would otherwise create).
  void setTopicError(const std::string& topic, rd_kafka_resp_err_t err);

  // The offsets group has committed for partitions 0 to partitions-1 of
  // topic, read by a client of its own; RD_KAFKA_OFFSET_INVALID (-1001)
  // where there is none.
  error::Error committed(const std::string& group, const std::string& topic, int partitions, std::vector<int64_t>& out,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // For what this class does not cover (rdkafka_mock.h).
  rd_kafka_mock_cluster_t* raw() { return cluster_.get(); }

 private:
  struct ClusterDeleter {
    void operator()(rd_kafka_mock_cluster_t* c) const { rd_kafka_mock_cluster_destroy(c); }
  };
  int brokers_;
  kafka::HandlePtr owner_;  // the handle the cluster lives in
  std::unique_ptr<rd_kafka_mock_cluster_t, ClusterDeleter> cluster_;  // goes before owner_
  std::string bootstrap_;
};

}  // namespace tools
