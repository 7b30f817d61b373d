#pragma once

// The id of a message's document in at-least-once delivery.

#include <cstdint>
#include <string>

namespace kafka {

// "<partition>-<offset>-<timestamp ms>": the same on every delivery of one
// message, and different for two messages of one topic, also after the
// topic was recreated and its offsets began again (the time stamp tells
// them apart). A message without a time stamp (negative) has 0 there, so
// its id still depends on nothing but the message.
std::string documentId(int32_t partition, int64_t offset, int64_t timestampMs);

}  // namespace kafka
