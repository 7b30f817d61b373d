/*
 * Runs the consume loop on its own thread and carries its outcome back to the caller. The handler,
 * built in start, feeds the queue; a loop failure is kept under mu_, where waitUntilUp, stop and a
 * registered callback find it. start needs a created client, and stop needs a started loop.
 */
#include "pkgs/intake/intake.h"

#include "pkgs/logger/logger.h"
#include "pkgs/metrics/registry.h"

namespace intake {

using logger::Log;

error::Error Intake::create(const std::vector<std::string>& brokers, const std::string& topics,
                            const std::string& group, const Settings& settings, es::Queue& queue,
                            std::unique_ptr<Intake>& out) {
  kafka::Config config;
  config.version = "0.10.2.0";
  config.initial = kafka::InitialOffset::Oldest;
  config.uncommittedAtEnd = settings.startFromLatest;
  if (settings.cooperativeSticky) config.assignor = kafka::Assignor::CooperativeSticky;
  config.warn = [](const std::string& text) { Log.Warningf("Error from consumer, retrying: %s", text); };
  config.report = [](const std::string& text) { Log.Warning(text); };
  config.security = settings.security;
  if (settings.statisticsMs > 0) {
    config.statistics = [](std::string_view json) { metrics::registry().kafkaStatistics(json); };
    config.statisticsMs = settings.statisticsMs;
  }
  std::unique_ptr<Intake> in(new Intake(brokers, splitTopics(topics), settings, queue));
  if (error::Error err = kafka::GroupClient::create(brokers, group, config, in->client_)) return err;
  // Assigned only once the client exists, so a failed create leaves out as it was.
  out = std::move(in);
  return {};
}

error::Error Intake::openDeadLetters() {
  if (settings_.mode != es::DeliveryMode::AtLeastOnce || settings_.deadLetterTopic.empty()) return {};
  std::unique_ptr<kafka::DeadLetterProducer> producer;
  if (error::Error err =
          kafka::DeadLetterProducer::create(brokers_, settings_.deadLetterTopic, producer, settings_.security))
    return err;
  deadLetters_ = std::move(producer);
  return {};
}

void Intake::start() {
  HandlerSettings handling;
  handling.mode = settings_.mode;
  handling.deadLetters = std::move(deadLetters_);
  handling.stopGrace = settings_.stopGrace;
  handling.timestampField = settings_.timestampField;
  handling.indexPattern = settings_.indexPattern;
  handler_ = std::make_unique<ClaimHandler>(queue_, std::move(handling));
  // Taken before the thread starts, because the loop replaces the handler's signal after each
  // generation and a later read could miss the first.
  up_ = handler_->ready();
  loop_ = std::thread(&Intake::run, this);
}

void Intake::run() {
  error::Error err = consumeGenerations(*client_, scope_, topics_, *handler_);
  if (!err) return;
  std::function<void()> notify;
  {
    // Storing the error and taking the callback under one lock means a concurrent onFailure either
    // registers in time or sees the failure, so f is not lost.
    threads::MutexLock lock(mu_);
    failure_ = err;
    notify = std::move(onFailure_);
  }
  up_->set();  // a wait for the first generation ends with the failure
  if (notify) notify();
}

error::Error Intake::waitUntilUp() {
  up_->wait();
  return failure();
}

void Intake::onFailure(std::function<void()> f) {
  {
    threads::MutexLock lock(mu_);
    if (!failure_) {
      onFailure_ = std::move(f);
      return;
    }
  }
  // Called without mu_ held, so f may itself call failure().
  f();
}

error::Error Intake::failure() {
  threads::MutexLock lock(mu_);
  return failure_;
}

error::Error Intake::stop(std::chrono::steady_clock::time_point askedAt, Stopped& out) {
  // The deadline must be set before the cancel, or Cleanup could read 0 and not wait. It counts
  // from askedAt: with a 30 s grace, a Cleanup starting 10 s after the request has 20 s left.
  handler_->stopping(askedAt);
  scope_.cancel();
  handler_->stopIntake();
  loop_.join();
  metrics::registry().intakeEnded();
  out.askedAt = askedAt;
  out.notQueued = handler_->notQueued();
  return failure();
}

error::Error Intake::close() { return client_->close(); }

Intake::~Intake() {
  // Not joinable means never started, when handler_ is still null, or already stopped. No deadline
  // is set here, so Cleanup does not wait for delivery.
  if (!loop_.joinable()) return;
  scope_.cancel();
  handler_->stopIntake();
  loop_.join();
}

}  // namespace intake
