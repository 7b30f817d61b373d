#pragma once

// The least a pipeline of the same libraries pays: one librdkafka consumer
// with the service's settings, polled by as many threads as the service has
// index workers, each POSTing every message's document over its own
// keep-alive libcurl connection. No queue, no logging.

#include <cstdint>
#include <string>
#include <vector>

#include "bench/post_run.h"
#include "pkgs/kafka/settings.h"

namespace bench {

// Consumes topic until expected documents were answered or kClientLimit
// passed; seconds run from the first answer to the last.
PostRun minimalPipeline(const std::vector<kafka::Setting>& settings, const std::string& topic,
                        const std::string& url, uint64_t expected, int connections);

}  // namespace bench
