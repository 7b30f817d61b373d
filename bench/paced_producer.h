#pragma once

// A producer on a steady schedule: message i goes at start + i / rate,
// never ahead of time, the due ones together on a 1 ms tick; when it falls
// behind it catches up without sleeping and says by how much it was late.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bench/values.h"
#include "pkgs/kafka/handles.h"

namespace bench {

struct PacedRun {
  uint64_t produced = 0;   // handed to librdkafka
  uint64_t failed = 0;     // delivery reports with an error
  double seconds = 0;      // start to the last send
  double maxBehindMs = 0;  // the latest a send came after its time
  uint64_t late = 0;       // sends more than 2 ms after their time
};

// The key of message seq sent at sentNs (steady clock): "lat-<seq>-<ns>".
std::string latencyKey(uint64_t seq, int64_t sentNs);
// Reads such a key back; false for any other text.
bool parseLatencyKey(std::string_view key, uint64_t& seq, int64_t& sentNs);

// Nanoseconds of the steady clock, the one both ends of a delay read.
int64_t steadyNs();

// A producer whose connection and metadata are ready before the schedule
// starts, so that they fall on no measured message.
class PacedProducer {
 public:
  // lingerMs is the producer's own linger.ms. Throws std::runtime_error
  // when no producer can be made.
  PacedProducer(const std::string& bootstrap, int lingerMs);

  // One message keyed "warm-<partition>" to each of topic's partitions 0 to
  // partitions-1, waiting until all are stored; false when one failed.
  bool warm(const std::string& topic, int partitions, const std::string& value);

  // Sends count messages at rate a second to partitions 0 to partitions-1
  // in turn, each keyed by latencyKey with the moment it was handed over,
  // its value taken in turn from values; waits until every one is
  // acknowledged.
  PacedRun run(const std::string& topic, int partitions, const std::vector<Message>& values, double rate,
               uint64_t count);

  // Messages the broker no longer keeps at the start of topic's partitions
  // 0 to partitions-1 (the sum of their low watermarks); -1 when it cannot
  // tell.
  int64_t dropped(const std::string& topic, int partitions);

 private:
  uint64_t failed_ = 0;  // delivery reports with an error, told in rd_kafka_poll
  kafka::HandlePtr rk_;
};

}  // namespace bench
