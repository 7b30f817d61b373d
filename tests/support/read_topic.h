#pragma once

// Reading a topic of the local Kafka back, headers included, for tests that
// check what the service produced.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/kafka-local/mock_cluster.h"
#include "tools/kafka-local/read_topic.h"

using ReadRecord = tools::ReadRecord;

// Reads partition 0 of topic from its start until count messages came.
inline std::vector<ReadRecord> readBack(const tools::MockCluster& cluster, const std::string& topic, size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::vector<ReadRecord> out;
  error::Error e = tools::readTopic(cluster.bootstrap(), topic, 0, count, limit, out);
  if (e) ADD_FAILURE() << e.msg;
  return out;
}
