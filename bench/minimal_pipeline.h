#pragma once

// The least a pipeline of the same libraries pays: one librdkafka consumer
// with the service's settings, polled by as many threads as the service has
// index workers, each POSTing every message's document over its own
// keep-alive libcurl connection; or, in bulk, gathering the documents into
// the service's _bulk bodies first. No queue, no logging, no retries, no
// commits.

#include <chrono>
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

// The bulk limits of one thread's batch, as the service's [delivery] has them.
struct BulkLimits {
  size_t docs = 1000;
  size_t bytes = 5242880;
  std::chrono::milliseconds linger{20};
};

// The same in bulk: each thread sends what it polled as one _bulk body once
// limits.docs or limits.bytes are reached or limits.linger has passed since
// the body's first document. url: the full _bulk URL. ok counts the
// documents of 2xx answers, failed those of others; seconds run from the
// first answer to the last.
PostRun minimalBulkPipeline(const std::vector<kafka::Setting>& settings, const std::string& topic,
                            const std::string& url, uint64_t expected, int connections, BulkLimits limits);

}  // namespace bench
