#pragma once

// Reading a partition of any Kafka back, headers included, for whatever
// checks what the service produced.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkgs/error/error.h"

namespace tools {

struct ReadRecord {
  std::string key;
  std::string value;
  std::map<std::string, std::string> headers;
  int64_t offset = -1;
};

// Reads partition of topic at bootstrap from its start into out until
// count records came, or, when count is 0, until the partition's end; stops
// at limit with what came. An error only when no reader can be made.
error::Error readTopic(const std::string& bootstrap, const std::string& topic, int32_t partition, size_t count,
                       std::chrono::milliseconds limit, std::vector<ReadRecord>& out);

}  // namespace tools
