#pragma once

// The intake limit: a minimal librdkafka consumer that only counts the
// messages it polls, with librdkafka's default settings or with the
// service's own.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/proc-stats/proc_stats.h"
#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/settings.h"

namespace bench {

struct CountRun {
  double seconds = 0;  // first message to last
  uint64_t count = 0;
  tools::ProcessCounters first, last;  // this process, at those two moments
};

// librdkafka's defaults but for the broker, the group and the oldest
// offsets to start from.
std::vector<kafka::Setting> defaultCounterSettings(const std::string& bootstrap, const std::string& group);

// Everything the service's group client sets (its prefetch bounds among
// them), starting from the oldest offsets.
std::vector<kafka::Setting> serviceCounterSettings(const std::string& bootstrap, const std::string& group);

// A consumer with settings, subscribed to topic and polled on its consumer
// queue; throws std::runtime_error when it cannot be made.
kafka::HandlePtr subscribedConsumer(const std::vector<kafka::Setting>& settings, const std::string& topic);

// Joins the group, subscribes to topic and counts until expected messages
// arrived or kClientLimit passed.
CountRun countMessages(const std::vector<kafka::Setting>& settings, const std::string& topic, uint64_t expected);

}  // namespace bench
