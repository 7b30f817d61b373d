#pragma once

// librdkafka's statistics JSON, the parts the metrics show.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

struct PartitionStat {
  std::string topic;
  int32_t partition = 0;
  int64_t lag = -1;        // end offset minus committed offset; -1 unknown
  int64_t committed = -1;  // -1 unknown (nothing committed yet)
};

// The partitions this member is assigned ("desired"), librdkafka's internal
// unassigned partition left out. False when json is not the statistics
// object (out is then untouched).
bool readStatistics(std::string_view json, std::vector<PartitionStat>& out);

}  // namespace metrics
