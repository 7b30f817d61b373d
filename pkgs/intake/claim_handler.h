#pragma once

// The claim handler, which turns every message into a queued log document,
// and the consume loop that runs it one generation after another.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/es/delivery.h"
#include "pkgs/es/index_pattern.h"
#include "pkgs/es/queue.h"
#include "pkgs/kafka/dead_letter.h"
#include "pkgs/kafka/group.h"
#include "pkgs/metrics/counters.h"
#include "pkgs/threads/mutex.h"
#include "pkgs/threads/one_shot.h"

namespace intake {

class PartitionAcks;

// How the handler delivers; the defaults are best-effort delivery.
struct HandlerSettings {
  // At least once, offsets are stored once their documents are done, not
  // once queued.
  es::DeliveryMode mode = es::DeliveryMode::BestEffort;
  // At least once: where documents Elasticsearch can never accept go;
  // null: logged and skipped.
  std::shared_ptr<kafka::DeadLetterProducer> deadLetters;
  // How long a stop waits for the documents still queued or in flight.
  std::chrono::milliseconds stopGrace{30000};
  // [es] timestamp_field: the member every document gains; empty: none.
  std::string timestampField;
  // [es] index: where each document goes; null: its topic.
  std::shared_ptr<const es::IndexPattern> indexPattern;
};

// The group handler of every generation: turns each message into a
// document and puts it into queue.
class ClaimHandler final : public kafka::Handler {
 public:
  explicit ClaimHandler(es::Queue& queue, HandlerSettings settings = {})
      : queue_(queue), settings_(std::move(settings)), ready_(std::make_shared<threads::OneShot>()) {}

  // The signal of the current generation; the consume loop replaces it
  // between generations while the main thread may be reading it.
  std::shared_ptr<threads::OneShot> ready() EXCLUDES(mu_);
  void renewReady() EXCLUDES(mu_);

  error::Error Setup(kafka::Session& s) override;
  error::Error Cleanup(kafka::Session& s) override;
  error::Error ConsumeClaim(kafka::Session& s, kafka::Claim& c) override;
  void Released(kafka::Session& s, const kafka::Claim& c) override;

  // The partitions whose acknowledgements the generation still holds.
  size_t acksHeld() EXCLUDES(acksMu_);

  // Any thread, before the scope is cancelled for an orderly stop asked for
  // at askedAt: the generation's Cleanup then waits for delivery before the
  // commit, until the grace from askedAt at the latest, however late the
  // generation ends.
  void stopping(std::chrono::steady_clock::time_point askedAt) {
    deliverBy_.store((askedAt + settings_.stopGrace).time_since_epoch().count());
  }

  // Any thread, once the scope is cancelled for an orderly stop (before,
  // a claim that returned for it could start another generation): in the
  // default mode, claims take no further message, and a put waiting for
  // room gives up; such a message is not marked, so it comes again.
  void stopIntake() { intakeStopped_.store(true); }

  // Claimed messages whose put gave up at the stop.
  size_t notQueued() const { return notQueued_.load(); }

 private:
  // On the claim's thread.
  error::Error consumeAtLeastOnce(kafka::Session& s, kafka::Claim& c, metrics::TopicCounters* counters);

  es::Queue& queue_;
  const HandlerSettings settings_;
  std::atomic<std::chrono::steady_clock::rep> deliverBy_{0};  // 0: not stopping
  std::atomic<bool> intakeStopped_{false};
  std::atomic<size_t> notQueued_{0};
  threads::Mutex acksMu_;
  // The current generation's, but for those of revoked partitions.
  std::vector<std::shared_ptr<PartitionAcks>> acks_ GUARDED_BY(acksMu_);
  threads::Mutex mu_;
  std::shared_ptr<threads::OneShot> ready_ GUARDED_BY(mu_);  // the handle, not the signal
};

// The consume loop, on the calling thread: one generation after another
// until scope is cancelled. Returns the error of the consume that failed,
// or an empty one once cancelled.
error::Error consumeGenerations(kafka::GroupClient& client, kafka::Scope& scope, const std::vector<std::string>& topics,
                                ClaimHandler& handler);

// The topic list: topics split at every comma, nothing trimmed, empty
// names kept.
std::vector<std::string> splitTopics(const std::string& topics);

}  // namespace intake
