#pragma once

// The dead-letter producer: documents Elasticsearch can never accept go to
// a Kafka topic of their own, with what made them fail in their headers.

#include <librdkafka/rdkafka.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/kafka/handles.h"
#include "pkgs/kafka/security.h"
#include "pkgs/threads/mutex.h"

namespace kafka {

// A message's headers, in their order; a header without a value has an
// empty one.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct DeadLetter {
  std::string_view key;    // as consumed
  std::string_view value;  // as consumed
  std::string_view topic;  // where it was consumed
  int32_t partition = 0;
  int64_t offset = 0;
  int status = 0;  // Elasticsearch's status for the document
  std::string_view type;
  std::string_view reason;
  const Headers* headers = nullptr;  // the message's own; null: none
};

// The headers a dead letter carries: the message's own, then where it came
// from and why it failed, in this order. A reader that takes the last
// header of a name gets this system's, should the message carry one of
// those names itself.
Headers deadLetterHeaders(const DeadLetter& d);

// The warning entry for a dead letter handed to dltTopic; others: how many
// dead letters of its topic went without an entry since the last one.
std::string deadLetterWarning(const DeadLetter& d, std::string_view dltTopic, uint64_t others);

// At most one warning entry a second for each topic: the dead letters in
// between are only counted, and the next entry tells how many. Any thread.
class DeadLetterWarnings {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit DeadLetterWarnings(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  // For a dead letter of topic: how many went without an entry before it
  // when it gets one now; none when it is only counted.
  std::optional<uint64_t> admit(std::string_view topic) EXCLUDES(mu_);

 private:
  struct Topic {
    std::chrono::steady_clock::time_point last;
    uint64_t others = 0;
  };
  const Clock clock_;
  threads::Mutex mu_;
  std::map<std::string, Topic, std::less<>> topics_ GUARDED_BY(mu_);
};

class DeadLetterProducer {
 public:
  // Told on the producer's own thread: without an error once, when the
  // brokers acknowledged the dead letter; with Kafka's reason each time
  // they refused it, before it is sent again after a pause.
  using Told = std::function<void(const error::Error& refused)>;

  // A producer to topic with acks=all and idempotence, reaching the
  // brokers as the group client does; each message is retried until
  // acknowledged.
  static error::Error create(const std::vector<std::string>& brokers, std::string topic,
                             std::unique_ptr<DeadLetterProducer>& out, const Security& security = {});
  // Waits up to flushLimit for what is not yet acknowledged, then stops
  // its thread; what was left comes again with its message. Never on the
  // producer's own thread (inside a Told): it joins that thread.
  ~DeadLetterProducer();
  DeadLetterProducer(const DeadLetterProducer&) = delete;
  DeadLetterProducer& operator=(const DeadLetterProducer&) = delete;

  // Any thread; waits while librdkafka's queue is full. Fails only for a
  // message librdkafka can never send (one too large).
  error::Error produce(const DeadLetter& d, Told told);

  std::chrono::milliseconds flushLimit{10000};
  // The dead letters taken, for their warning entries.
  DeadLetterWarnings warnings;
  const std::string& topic() const { return topic_; }

 private:
  DeadLetterProducer() = default;
  // A message's opaque: whom to tell, and how often it was refused.
  struct Pending {
    Told told;
    uint32_t refusals = 0;
  };
  // A dead letter the brokers refused, waiting to be sent again.
  struct Refused {
    std::optional<std::string> key;
    std::string value;
    std::vector<std::pair<std::string, std::string>> headers;
    std::unique_ptr<Pending> pending;
    std::chrono::steady_clock::time_point due;
  };

  // On the producer's thread: serves delivery reports and sends refused
  // dead letters again once due, until stopped.
  void serve();
  static void onDelivery(rd_kafka_t* rk, const rd_kafka_message_t* m, void* opaque);
  // Tells r of the refusal and keeps it to be sent again after a pause.
  void refuse(Refused r, const error::Error& reason);
  // Sends the refused dead letters whose pause is over.
  void sendDue();
  // librdkafka's error for a message it did not take, which leaves pending
  // the caller's; block waits while librdkafka's queue is full.
  rd_kafka_resp_err_t send(const std::optional<std::string>& key, std::string_view value,
                           const std::vector<std::pair<std::string, std::string>>& headers, Pending* pending,
                           bool block);

  std::string topic_;
  HandlePtr rk_;
  threads::Mutex mu_;  // reports come on this thread and in the destructor's flush
  std::vector<Refused> refused_ GUARDED_BY(mu_);
  std::atomic<bool> stop_{false};
  std::thread thread_;  // runs serve(); joined by the destructor
};

}  // namespace kafka
