#pragma once

// The process-wide metrics registry: counters, gauges and the state the
// probes judge. Every package may call into it; it calls nothing back but
// the providers the start-up wiring gives it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgs/metrics/counters.h"
#include "pkgs/metrics/histogram.h"
#include "pkgs/metrics/probes.h"
#include "pkgs/metrics/statistics.h"
#include "pkgs/threads/mutex.h"

namespace metrics {

Nanos steadyNow();

// One worker thread's current step, written by that thread only.
struct Beat {
  std::atomic<const char*> step{""};
  std::atomic<Nanos> since{0};
  std::atomic<Nanos> limit{0};
  std::atomic<bool> gone{false};
};

// On the worker's thread: marks the step from construction to destruction.
class Step {
 public:
  Step(Beat& b, const char* step, std::chrono::nanoseconds limit) : b_(b) {
    b_.step.store(step, std::memory_order_relaxed);
    b_.limit.store(limit.count(), std::memory_order_relaxed);
    b_.since.store(steadyNow(), std::memory_order_release);
  }
  ~Step() { b_.since.store(0, std::memory_order_release); }
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  Beat& b_;
};

// On the worker's thread: marks it gone when it returns.
class Lifetime {
 public:
  explicit Lifetime(Beat& b) : b_(b) {}
  ~Lifetime() { b_.gone.store(true); }
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;

 private:
  Beat& b_;
};

// The totals of the delivery account.
struct Totals {
  uint64_t consumed = 0;
  uint64_t documents[kOutcomes] = {};
  uint64_t of(Fate o) const { return documents[size_t(o)]; }
};

struct NodeState {
  std::string address;  // as the service logs it, password masked
  bool up = false;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Once, on the main thread before anything counts.
  void setTopics(const std::vector<std::string>& topics);
  // Once per claim, not per document: the topic's counters, null when the
  // topic was not set.
  TopicCounters* topic(std::string_view name);
  Totals totals() const;

  // Any thread: one request to Elasticsearch (one document or one bulk)
  // took this long; answered: a node answered and not with 429 or 5xx.
  void requestDone(std::chrono::nanoseconds took, bool answered);
  // Any thread: a contact with Elasticsearch that is not a request (a
  // health check). An answer while no document waits ends a run of failed
  // deliveries: there is nothing left that they block.
  void esContact(bool answered);
  // On a worker: a request had documents done (progressed) or none.
  void deliveryProgress(bool progressed);
  // On a worker, after a request that had none done: how long delivery
  // has made no progress, when this call is the first to find that longer
  // than kDeliveryStall in this run of failures (its one entry is due);
  // else 0.
  Nanos stallToTell(Nanos now);

  // Once per worker thread, at its start; the slot lives as long as the registry.
  Beat& addWorker();

  // Intake, on the consume-loop thread.
  void kafkaStatistics(std::string_view json);
  void generation(bool running) { generation_.store(running); }
  void intakeEnded() { intakeGone_.store(true); }
  // On claim threads.
  void claims(int delta) { claims_.fetch_add(delta); }

  // The start-up wiring.
  void setQueue(std::function<size_t()> size, size_t capacity);
  void setNodes(std::function<std::vector<NodeState>()> nodes);
  // Whether no document waits for delivery: none queued, none in a
  // worker's hands. Cheap; called with no lock of the caller held.
  void setIdle(std::function<bool()> idle);

  // For the endpoint's thread.
  HealthView healthView() const;
  ReadyView readyView() const;
  std::vector<PartitionStat> partitions() const;
  Histogram::Snapshot requests() const { return requests_.snapshot(); }
  size_t queueSize() const;
  size_t queueCapacity() const;
  std::vector<NodeState> nodes() const;
  // False when no one said.
  bool idle() const;
  // Seconds delivery has been failing, 0 when it is not.
  double deliveryBlockedSeconds() const;
  const std::deque<TopicCounters>& topics() const { return topics_; }

 private:
  std::deque<TopicCounters> topics_;  // set once, before any reader
  Histogram requests_;

  mutable threads::Mutex beatsMu_;
  std::deque<Beat> beats_ GUARDED_BY(beatsMu_);  // its size, not the beats

  std::atomic<Nanos> intakeLast_{0};
  std::atomic<bool> intakeGone_{false};
  // librdkafka's max.poll.interval.ms: a loop silent longer is out of the group anyway.
  static constexpr Nanos kIntakeLimit = 60'000'000'000;
  std::atomic<bool> generation_{false};
  std::atomic<int> claims_{0};
  std::atomic<Nanos> esLastAnswer_{0};
  std::atomic<Nanos> esFailingSince_{0};
  std::atomic<Nanos> deliveryFailingSince_{0};
  std::atomic<Nanos> stallTold_{0};  // the deliveryFailingSince_ of the run last told

  mutable threads::Mutex statsMu_;
  std::vector<PartitionStat> partitions_ GUARDED_BY(statsMu_);

  mutable threads::Mutex providersMu_;
  std::function<size_t()> queueSize_ GUARDED_BY(providersMu_);
  size_t queueCapacity_ GUARDED_BY(providersMu_) = 0;
  std::function<std::vector<NodeState>()> nodes_ GUARDED_BY(providersMu_);
  std::function<bool()> idle_ GUARDED_BY(providersMu_);
};

// The service's registry; never destroyed, as threads may count until the
// process ends.
Registry& registry();

}  // namespace metrics
