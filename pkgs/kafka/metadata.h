#pragma once

// Metadata requests with the client's own tries: librdkafka waits for a
// broker without end, so a try ends early once every broker is known to
// be down.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/handles.h"

namespace kafka {

struct Brokers {
  // Set when librdkafka reports every broker down; cleared by the next
  // metadata answer.
  std::atomic<bool> allDown{false};
};

// Serves librdkafka's events (callbacks included) for up to waitMs.
using Serve = std::function<void(int waitMs)>;

// One metadata request, for only or for every topic when only is null: up
// to 30 s for an answer, a short wait when every broker is down already.
rd_kafka_resp_err_t metadataTry(rd_kafka_t* rk, rd_kafka_topic_t* only, Brokers& brokers, const Serve& serve,
                                MetadataPtr& out);

// Whether the broker list names any broker at all: librdkafka skips commas
// and blanks between addresses, and with no broker nothing ever reports
// the brokers down, so each try would wait out its whole limit.
bool anyBrokerAddress(const std::vector<std::string>& brokers);

// At creation: the metadata of every topic, in 4 tries 250 ms apart.
error::Error loadAllMetadata(rd_kafka_t* rk, Brokers& brokers, const Serve& serve);

// At the start of a generation: each topic must be known to the brokers.
// Unknown and leaderless topics are asked for again up to 3 times, 250 ms
// apart, and so is the request when no broker answers.
error::Error checkTopicsKnown(rd_kafka_t* rk, const std::vector<std::string>& topics, Brokers& brokers,
                              const Serve& serve);

}  // namespace kafka
