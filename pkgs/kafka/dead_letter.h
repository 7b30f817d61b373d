#pragma once

// The dead-letter producer: documents Elasticsearch can never accept go to
// a Kafka topic of their own, with what made them fail in their headers.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/security.h"

namespace kafka {

struct DeadLetter {
  std::string_view key;    // as consumed
  std::string_view value;  // as consumed
  std::string_view topic;  // where it was consumed
  int32_t partition = 0;
  int64_t offset = 0;
  int status = 0;  // Elasticsearch's status for the document
  std::string_view type;
  std::string_view reason;
};

// The headers a dead letter carries, in this order.
std::vector<std::pair<std::string, std::string>> deadLetterHeaders(const DeadLetter& d);

class DeadLetterProducer {
 public:
  // Told on the producer's own thread, once per dead letter, once the
  // brokers acknowledged it.
  using Acked = std::function<void()>;

  // A producer to topic with acks=all and idempotence, reaching the
  // brokers as the group client does; each message is retried until
  // acknowledged.
  static Error create(const std::vector<std::string>& brokers, std::string topic,
                      std::unique_ptr<DeadLetterProducer>& out, const Security& security = {});
  // Waits up to flushLimit for what is not yet acknowledged, then stops
  // its thread; what was left comes again with its message.
  ~DeadLetterProducer();
  DeadLetterProducer(const DeadLetterProducer&) = delete;
  DeadLetterProducer& operator=(const DeadLetterProducer&) = delete;

  // Any thread; waits while librdkafka's queue is full. Fails only for a
  // message librdkafka can never send (such as one too large).
  Error produce(const DeadLetter& d, Acked acked);

  std::chrono::milliseconds flushLimit{10000};

 private:
  DeadLetterProducer() = default;
  // On the producer's thread: serves delivery reports until stopped.
  void serve();
  static void onDelivery(rd_kafka_t* rk, const rd_kafka_message_t* m, void* opaque);

  std::string topic_;
  HandlePtr rk_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // runs serve(); joined by the destructor
};

}  // namespace kafka
