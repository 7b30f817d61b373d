#pragma once

#include <string>
#include <vector>

#include "bench/values.h"
#include "tools/kafka-local/mock_cluster.h"

namespace bench {

// Creates topic with partitions and produces messages to it, spread
// evenly, before any run; throws std::runtime_error when that fails.
void fillTopic(tools::MockCluster& cluster, const std::string& topic, int partitions,
               const std::vector<Message>& messages);

}  // namespace bench
