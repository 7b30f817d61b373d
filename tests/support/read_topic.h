#pragma once

// Reading a topic of the local Kafka back, headers included, for tests that
// check what the service produced.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/settings.h"
#include "tools/kafka-local/mock_cluster.h"

struct ReadRecord {
  std::string key;
  std::string value;
  std::map<std::string, std::string> headers;
};

// Reads partition 0 of topic from its start until count messages came.
inline std::vector<ReadRecord> readBack(const tools::MockCluster& cluster, const std::string& topic, size_t count,
                                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  kafka::ConfPtr conf;
  EXPECT_FALSE(kafka::makeConf({{"bootstrap.servers", cluster.bootstrap()}, {"group.id", "readback"}}, conf));
  char reason[512];
  kafka::HandlePtr rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf.release(), reason, sizeof reason));
  if (!rk) {
    ADD_FAILURE() << reason;
    return {};
  }
  kafka::ListPtr parts(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk.get(), parts.get());
  std::vector<ReadRecord> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    kafka::MessagePtr m(rd_kafka_consumer_poll(rk.get(), 200));
    if (!m || m->err) continue;
    auto text = [](const void* p, size_t n) { return p ? std::string(static_cast<const char*>(p), n) : std::string(); };
    ReadRecord g{text(m->key, m->key_len), text(m->payload, m->len), {}};
    rd_kafka_headers_t* hdrs = nullptr;
    if (rd_kafka_message_headers(m.get(), &hdrs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      const char* name;
      const void* value;
      size_t size;
      for (size_t i = 0; rd_kafka_header_get_all(hdrs, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR; ++i) {
        g.headers[name] = std::string(static_cast<const char*>(value), size);
      }
    }
    out.push_back(std::move(g));
  }
  rd_kafka_consumer_close(rk.get());
  return out;
}

