#pragma once

// Calendar fields of a UTC instant in milliseconds since the epoch, for the
// whole range an int64 of Kafka milliseconds covers (years -292275055 to
// 292278994). The system clock counts nanoseconds and ends in 2262, and
// std::chrono::year ends at 32767, so neither is used for these.

#include <chrono>
#include <cstdint>
#include <string>

namespace timefmt {

// An instant to the millisecond, as Kafka stamps messages.
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

struct UtcFields {
  int64_t year;
  unsigned month, day, hour, minute, second, millis;
};
UtcFields utcFields(Millis t);

// "2026-12-17T06:58:01.123Z". Years past 9999 and before 0 take a sign
// and as many digits as they need ("+10000-01-01T00:00:00.000Z"), as
// ISO 8601's expanded years and Elasticsearch's dates write them; years 0
// to 9999 have four digits and no sign.
void appendUtcMillis(std::string& out, Millis t);

}  // namespace timefmt
