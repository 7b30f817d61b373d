/*
 * Keeps the state that the pipeline's threads write and that the metrics text and the probes read.
 * Single values are atomics, where a time of 0 means never or not now; the worker, partition and
 * provider state has a mutex for each group. The topic table has no lock, so it must be filled
 * before other threads use it. A run of failures is stored as the time it began and becomes a
 * duration only when read.
 */
#include "pkgs/metrics/registry.h"

namespace metrics {
namespace {

// Sets since to now unless it is already set: the first of a run of failures.
void failingFrom(std::atomic<Nanos>& since) {
  Nanos none = 0;
  // One atomic step, so when two workers fail at once only one of them sets the start.
  since.compare_exchange_strong(none, steadyNow());
}

}  // namespace

Nanos steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Registry::setTopics(const std::vector<std::string>& topics) {
  for (const std::string& t : topics) {
    // A name given twice gets one entry. The deque does not move its elements as it grows, so
    // pointers handed out by topic stay valid.
    if (!topic(t)) topics_.emplace_back(t);
  }
}

TopicCounters* Registry::topic(std::string_view name) {
  for (TopicCounters& t : topics_) {
    if (t.topic == name) return &t;
  }
  return nullptr;
}

Totals Registry::totals() const {
  Totals out;
  for (const TopicCounters& t : topics_) {
    out.consumed += t.consumed.load(std::memory_order_relaxed);
    for (size_t i = 0; i < kOutcomes; ++i) out.documents[i] += t.documents[i].load(std::memory_order_relaxed);
  }
  return out;
}

void Registry::requestDone(std::chrono::nanoseconds took, bool answered) {
  requests_.observe(took);
  esContact(answered);
}

void Registry::esContact(bool answered) {
  if (!answered) return failingFrom(esFailingSince_);
  esLastAnswer_.store(steadyNow(), std::memory_order_relaxed);
  // Writes only when a run is open, so ordinary answers leave this variable alone.
  if (esFailingSince_.load(std::memory_order_relaxed) != 0) esFailingSince_.store(0);
  // Otherwise, with nothing to send, no request would end the run until
  // the next document: the gauge would go on counting an outage long over.
  if (deliveryFailingSince_.load(std::memory_order_relaxed) != 0 && idle()) deliveryFailingSince_.store(0);
}

void Registry::deliveryProgress(bool progressed) {
  if (!progressed) return failingFrom(deliveryFailingSince_);
  if (deliveryFailingSince_.load(std::memory_order_relaxed) != 0) deliveryFailingSince_.store(0);
}

// For a run that began at 100 s, a call at 160 s gives 0, the first one after that gives the
// stall, and later ones give 0 again until a new run begins.
Nanos Registry::stallToTell(Nanos now) {
  const Nanos since = deliveryFailingSince_.load();
  if (since == 0) return 0;
  const Nanos stalled = now - since;
  if (stalled <= kDeliveryStall) return 0;
  Nanos told = stallTold_.load();
  // Workers may get here together with the same old value in told; the exchange lets one of them
  // through.
  if (told == since || !stallTold_.compare_exchange_strong(told, since)) return 0;
  return stalled;
}

Beat& Registry::addWorker() {
  threads::MutexLock lock(beatsMu_);
  // The lock covers the growth of the deque only; the reference stays valid when more workers are
  // added.
  return beats_.emplace_back();
}

void Registry::kafkaStatistics(std::string_view json) {
  // Stamped before parsing, as even an unreadable text shows that the loop is being served. A
  // failed parse keeps the previous partitions.
  intakeLast_.store(steadyNow());
  std::vector<PartitionStat> parts;
  if (!readStatistics(json, parts)) return;
  threads::MutexLock lock(statsMu_);
  partitions_ = std::move(parts);
}

void Registry::setQueue(std::function<size_t()> size, size_t capacity) {
  threads::MutexLock lock(providersMu_);
  queueSize_ = std::move(size);
  queueCapacity_ = capacity;
}

void Registry::setNodes(std::function<std::vector<NodeState>()> nodes) {
  threads::MutexLock lock(providersMu_);
  nodes_ = std::move(nodes);
}

HealthView Registry::healthView() const {
  HealthView v;
  v.intakeLast = intakeLast_.load();
  v.intakeGone = intakeGone_.load();
  v.intakeLimit = kIntakeLimit;
  {
    threads::MutexLock lock(beatsMu_);
    for (const Beat& b : beats_) {
      // Must be loaded first: the acquire pairs with the release store in Step, so the name and
      // limit read next belong to that step or a later one.
      const Nanos since = b.since.load(std::memory_order_acquire);
      v.workers.push_back({b.step.load(std::memory_order_relaxed), since, b.limit.load(std::memory_order_relaxed),
                           b.gone.load()});
    }
  }
  // Taken last, so that the times read above do not lie after it; readyView does the same.
  v.now = steadyNow();
  return v;
}

ReadyView Registry::readyView() const {
  ReadyView v;
  v.generation = generation_.load();
  v.claims = claims_.load();
  v.esLastAnswer = esLastAnswer_.load();
  v.esFailingSince = esFailingSince_.load();
  v.deliveryBlockedSince = deliveryFailingSince_.load();
  v.now = steadyNow();
  return v;
}

std::vector<PartitionStat> Registry::partitions() const {
  threads::MutexLock lock(statsMu_);
  return partitions_;
}

size_t Registry::queueSize() const {
  threads::MutexLock lock(providersMu_);
  // The provider runs with providersMu_ held, so it must not call registry methods that take this
  // lock.
  return queueSize_ ? queueSize_() : 0;
}

size_t Registry::queueCapacity() const {
  threads::MutexLock lock(providersMu_);
  return queueCapacity_;
}

void Registry::setIdle(std::function<bool()> idle) {
  threads::MutexLock lock(providersMu_);
  idle_ = std::move(idle);
}

bool Registry::idle() const {
  threads::MutexLock lock(providersMu_);
  // Without a provider this is false, and esContact then leaves a run of failed deliveries open.
  return idle_ && idle_();
}

std::vector<NodeState> Registry::nodes() const {
  threads::MutexLock lock(providersMu_);
  return nodes_ ? nodes_() : std::vector<NodeState>{};
}

double Registry::deliveryBlockedSeconds() const {
  // Loaded once: a second load could find 0 after the test and give the time since the clock's
  // epoch.
  const Nanos since = deliveryFailingSince_.load();
  return since == 0 ? 0 : double(steadyNow() - since) / 1e9;
}

Registry& registry() {
  static Registry& r = *new Registry();
  return r;
}

}  // namespace metrics
