#pragma once

// What the broker says a partition's end offset is, asked by a client of
// its own.

#include <librdkafka/rdkafka.h>

#include <string>
#include <vector>

#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/settings.h"

// The high watermarks of partitions 0 to partitions-1 of topic; -1 where
// the broker did not say.
inline std::vector<int64_t> endOffsets(const std::string& bootstrap, const std::string& topic, int partitions) {
  std::vector<int64_t> out(size_t(partitions), -1);
  kafka::ConfPtr conf;
  kafka::HandlePtr rk;
  if (kafka::makeConf({{"bootstrap.servers", bootstrap}}, conf) || kafka::newClient(RD_KAFKA_CONSUMER, std::move(conf), rk))
    return out;
  for (int p = 0; p < partitions; ++p) {
    int64_t low = 0, high = 0;
    if (rd_kafka_query_watermark_offsets(rk.get(), topic.c_str(), p, &low, &high, 10000) == RD_KAFKA_RESP_ERR_NO_ERROR)
      out[size_t(p)] = high;
  }
  return out;
}
