#pragma once

// The intake limit: a minimal librdkafka consumer, with librdkafka's
// default settings, that only counts the messages it polls.

#include <cstdint>
#include <string>

#include "bench/proc_stats.h"

namespace bench {

struct CountRun {
  double seconds = 0;  // first message to last
  uint64_t count = 0;
  ProcessCounters first, last;  // this process, at those two moments
};

// Joins group, subscribes to topic from its oldest offsets and counts
// until expected messages arrived or kClientLimit passed.
CountRun countMessages(const std::string& bootstrap, const std::string& topic, const std::string& group,
                       uint64_t expected);

}  // namespace bench
