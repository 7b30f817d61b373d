#pragma once

// What the tests running a group client on the local Kafka share.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkgs/kafka/group.h"
#include "tools/kafka-local/mock_cluster.h"

// A client of group on cluster that starts at the oldest offsets and tells
// warn its warnings; null (and a test failure) when it cannot be created.
inline std::unique_ptr<kafka::GroupClient> newClient(const tools::MockCluster& cluster, const std::string& group,
                                                     decltype(kafka::Config::warn) warn = {},
                                                     decltype(kafka::Config::report) report = {}) {
  kafka::Config config;
  config.initial = kafka::InitialOffset::Oldest;
  config.warn = std::move(warn);
  config.report = std::move(report);
  std::unique_ptr<kafka::GroupClient> client;
  error::Error e = kafka::GroupClient::create({cluster.bootstrap()}, group, config, client);
  EXPECT_FALSE(e) << e.msg;
  return client;
}

// The offsets from to to, to excluded.
inline std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}
