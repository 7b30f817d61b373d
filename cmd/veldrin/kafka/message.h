#pragma once

// What the claim handler reads from a message value and how it prints a
// message's time stamp.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkgs/time/clock.h"

namespace kafka {

struct Message {
  std::string Msg;
};

// The text of the value's top-level "msg" member (any case); empty when the
// value is not one well-formed JSON object or has no such string member.
// Never fails; no nesting depth or size limit, linear time.
std::string extractMessage(std::string_view byteStr);

// A message's time stamp. A message without one carries the zero time
// (0001-01-01 00:00:00 UTC), which timefmt::Time cannot hold, hence the flag;
// t is ignored when zero is set.
struct Timestamp {
  timefmt::Time t{};
  bool zero = true;
};

// From Kafka's milliseconds since the epoch; a negative value means the
// message has none.
Timestamp timestampFromMillis(int64_t millis);

// "%v": "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone, the
// fraction only when non-zero; the zero time as "0001-01-01 00:00:00 +0000 UTC".
void appendValue(std::string& out, const Timestamp& ts);

}  // namespace kafka
