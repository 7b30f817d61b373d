#pragma once

// Kafka intake as the service runs it: the group client, the dead-letter
// producer and the consume loop on a thread of its own. The caller owns the
// life cycle and takes it step by step: create, open the dead letters,
// start, wait until up, stop, close. Nothing here ends the process or
// handles a signal; every failure comes back as an Error.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkgs/error/error.h"
#include "pkgs/es/delivery.h"
#include "pkgs/es/queue.h"
#include "pkgs/intake/claim_handler.h"
#include "pkgs/kafka/dead_letter.h"
#include "pkgs/kafka/group.h"
#include "pkgs/kafka/security.h"
#include "pkgs/threads/mutex.h"
#include "pkgs/threads/one_shot.h"

namespace intake {

// The intake settings the service is configured with.
struct Settings {
  es::DeliveryMode mode = es::DeliveryMode::BestEffort;
  std::string deadLetterTopic;  // at least once; empty: dead letters are logged and skipped
  std::chrono::milliseconds stopGrace{30000};
  kafka::Security security;  // of the group client and the dead-letter producer
  int statisticsMs = 0;  // librdkafka's statistics for the metrics this often; 0: none
  std::string timestampField;  // the member every document gains; empty: none
  std::shared_ptr<const es::IndexPattern> indexPattern;  // where documents go; null: their topic
  bool startFromLatest = false;  // a partition without a committed offset starts at its end, not the oldest
  bool cooperativeSticky = false;  // the group's assignor: cooperative-sticky instead of range
};

// What an orderly stop tells the caller.
struct Stopped {
  std::chrono::steady_clock::time_point askedAt;  // when the stop was asked for
  size_t notQueued = 0;  // claimed messages never queued; their offsets were not committed
};

class Intake {
 public:
  // Creates the client of group on brokers, for the comma-separated
  // topics; nothing is consumed yet. The documents go into queue, which
  // must outlive the intake.
  static error::Error create(const std::vector<std::string>& brokers, const std::string& topics,
                             const std::string& group, const Settings& settings, es::Queue& queue,
                             std::unique_ptr<Intake>& out);

  // Before start: at least once with a dead-letter topic, creates the
  // producer dead letters go to; otherwise does nothing.
  error::Error openDeadLetters();

  // Starts the consume loop on a thread of its own, which stop joins.
  void start();

  // After start: blocks until the first generation has begun, or until the
  // consume loop failed, and then returns its error.
  error::Error waitUntilUp();

  // Any thread: f runs once when the consume loop fails, on the loop's
  // thread, or at once here when it already has. Meant to wake a waiting
  // thread, which then reads failure().
  void onFailure(std::function<void()> f) EXCLUDES(mu_);

  // The consume loop's error once it failed; empty while it runs or once a
  // stop ended it.
  error::Error failure() EXCLUDES(mu_);

  // An orderly stop asked for at askedAt: at least once, the generation's
  // end waits for delivery until the grace from askedAt; in the default
  // mode claims take nothing more in. Returns once the consume loop has
  // ended, with the loop's error if it failed meanwhile; fills out.
  error::Error stop(std::chrono::steady_clock::time_point askedAt, Stopped& out);

  // After stop: leaves the group and closes the client.
  error::Error close();

  // A loop still running is stopped and joined. The service never lets an
  // intake go: it ends by process::exit.
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

 private:
  Intake(std::vector<std::string> brokers, std::vector<std::string> topics, const Settings& settings,
         es::Queue& queue)
      : brokers_(std::move(brokers)), topics_(std::move(topics)), settings_(settings), queue_(queue) {}

  void run();  // the consume loop's thread

  const std::vector<std::string> brokers_;
  const std::vector<std::string> topics_;
  const Settings settings_;
  es::Queue& queue_;
  std::unique_ptr<kafka::GroupClient> client_;
  std::shared_ptr<kafka::DeadLetterProducer> deadLetters_;  // handed to the handler at start
  std::unique_ptr<ClaimHandler> handler_;
  kafka::Scope scope_;
  // The first generation's signal, also set when the loop fails before it.
  std::shared_ptr<threads::OneShot> up_;
  threads::Mutex mu_;
  error::Error failure_ GUARDED_BY(mu_);
  std::function<void()> onFailure_ GUARDED_BY(mu_);
  std::thread loop_;
};

}  // namespace intake
