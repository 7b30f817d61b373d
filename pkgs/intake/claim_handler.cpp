#include "pkgs/intake/claim_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "pkgs/intake/acks.h"
#include "cmd/veldrin/kafka/message.h"
#include "pkgs/kafka/doc_id.h"
#include "pkgs/es/es.h"
#include "pkgs/logger/logger.h"
#include "pkgs/metrics/registry.h"

namespace kafka {

using logger::Log;

namespace {

// The signal queue: capacity one, filled by an async-signal-safe handler
// and read by the main thread; signals that find it full are dropped.
int signalPipe[2] = {-1, -1};
std::atomic<bool> signalQueued{false};

void onSignal(int) {
  if (signalQueued.exchange(true)) return;
  int saved = errno;
  (void)!::write(signalPipe[1], "s", 1);
  errno = saved;
}

void listenForStop() {
  if (pipe2(signalPipe, O_CLOEXEC) != 0) Log.Panicf("Error creating signal queue: %v", errnoText(errno));
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void waitForStop() {
  char c;
  while (::read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
  }
}

// On a claim thread: the document of m, without id or completion.
std::unique_ptr<es::LogData> newDocument(const ConsumerMessage& m, metrics::TopicCounters* counters) {
  Log.Debugf("Message claimed: value = %s, timestamp = %v, topic = %s", m.value(), timestampFromMillis(m.timestampMillis()),
             m.topic());
  auto doc = std::make_unique<es::LogData>();
  doc->CreateTime = std::chrono::system_clock::now();
  doc->Msg = extractMessage(m.value());
  doc->Topic = m.topic();
  doc->Data = m.value();
  doc->MsgId = m.key();
  doc->Counters = counters;
  return doc;
}

// On a claim thread: counts it among the running claims while it lives.
class RunningClaim {
 public:
  RunningClaim() { metrics::registry().claims(1); }
  ~RunningClaim() { metrics::registry().claims(-1); }
  RunningClaim(const RunningClaim&) = delete;
  RunningClaim& operator=(const RunningClaim&) = delete;
};

// How often a stop looks whether delivery is done.
constexpr auto kStopLook = std::chrono::milliseconds(20);

// On the consume-loop thread: waits, until deadline at the latest, for no
// document of acks to be pending; returns how many still are.
size_t waitDelivered(const std::vector<std::shared_ptr<PartitionAcks>>& acks,
                     std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    size_t pending = 0;
    for (const auto& a : acks) pending += a->watermark().pending();
    if (pending == 0 || std::chrono::steady_clock::now() >= deadline) return pending;
    std::this_thread::sleep_for(kStopLook);
  }
}

// The service's consume loop, on its own thread, which Init joins.
void consumeLoop(GroupClient& client, Scope& scope, const std::string& topics, Consumer& consumer) {
  if (Error err = consumeGenerations(client, scope, splitTopics(topics), consumer))
    Log.Panicf("Error from consumer: %v", err);
}

}  // namespace

void Signal::set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

void Signal::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Signal::isSet() {
  std::lock_guard lock(mu_);
  return set_;
}

std::shared_ptr<Signal> Consumer::ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

void Consumer::renewReady() {
  std::lock_guard lock(mu_);
  ready_ = std::make_shared<Signal>();
}

Error Consumer::Setup(Session&) {
  metrics::registry().generation(true);
  ready()->set();
  return {};
}

// On the consume-loop thread, after every claim returned and before the
// commit. In at-least-once mode a stop first waits for what is queued and
// in flight; then the watermarks close, so that only what they stored so
// far is committed and later completions change nothing.
Error Consumer::Cleanup(Session&) {
  metrics::registry().generation(false);
  std::vector<std::shared_ptr<PartitionAcks>> acks;
  {
    std::lock_guard lock(acksMu_);
    acks.swap(acks_);
  }
  if (acks.empty()) return {};
  if (const auto by = deliverBy_.load()) {
    const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(by)};
    if (size_t left = waitDelivered(acks, deadline))
      Log.Warningf("stopped with %v documents not delivered after %v seconds; they come again at the next start",
                   left, std::chrono::duration_cast<std::chrono::seconds>(intake_.stopGrace).count());
  }
  for (const auto& a : acks) a->watermark().close();
  return {};
}

// Runs on the claim's own thread. Each message is queued before it is
// marked, so a committed offset never runs ahead of the queue. After a
// stop nothing more is taken in: what the stream still hands out, and the
// message of a put that gives up, are not marked and come again.
Error Consumer::ConsumeClaim(Session& s, Claim& c) {
  RunningClaim running;
  metrics::TopicCounters* counters = metrics::registry().topic(c.topic());
  if (intake_.atLeastOnce) return consumeAtLeastOnce(s, c, counters);
  const auto stopped = [this] { return intakeStopped_.load(); };
  while (std::unique_ptr<ConsumerMessage> m = c.next()) {
    if (stopped()) return {};
    std::unique_ptr<es::LogData> doc = newDocument(*m, counters);
    if (!queue_.putUnless(doc, stopped)) {
      notQueued_.fetch_add(1);
      return {};
    }
    metrics::consumed(counters);
    s.MarkMessage(*m, "");
  }
  return {};
}

// Runs on the claim's own thread. Nothing is marked here: the partition's
// watermark stores offsets as their documents are done. A put waiting for
// room gives up when the generation ends, so a revocation never waits for
// Elasticsearch. s outlives the claim until Cleanup closed the watermark.
Error Consumer::consumeAtLeastOnce(Session& s, Claim& c, metrics::TopicCounters* counters) {
  auto acks = std::make_shared<PartitionAcks>(
      c.topic(), c.partition(),
      [&s, topic = c.topic(), partition = c.partition()](int64_t next) { s.StoreOffset(topic, partition, next); },
      intake_.deadLetters);
  {
    std::lock_guard lock(acksMu_);
    acks_.push_back(acks);
  }
  const auto ended = [&c] { return c.ended(); };
  while (std::unique_ptr<ConsumerMessage> m = c.next()) {
    std::unique_ptr<es::LogData> doc = newDocument(*m, counters);
    doc->Id = documentId(m->partition(), m->offset(), m->timestampMillis());
    doc->Done = {acks, m->offset()};
    // Added before the put: a worker may be done with it before the put returns.
    acks->watermark().add(m->offset());
    if (!queue_.putUnless(doc, ended)) {
      // Never queued: it comes again, and counts when it does.
      acks->watermark().withdraw(m->offset());
      return {};
    }
    metrics::consumed(counters);
  }
  return {};
}

Error consumeGenerations(GroupClient& client, Scope& scope, const std::vector<std::string>& topics,
                         Consumer& consumer) {
  for (;;) {
    if (Error err = client.consume(scope, topics, consumer)) return err;
    if (scope.cancelled()) return {};
    consumer.renewReady();
  }
}

std::vector<std::string> splitTopics(const std::string& topics) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = topics.find(',', start);
    if (comma == std::string::npos) {
      out.push_back(topics.substr(start));
      return out;
    }
    out.push_back(topics.substr(start, comma - start));
    start = comma + 1;
  }
}

Error Init(const std::vector<std::string>& brokers, const std::string& topics, const std::string& group,
           const IntakeSettings& settings, Stopped& stopped) {
  Config config;
  config.version = "0.10.2.0";
  config.initial = InitialOffset::Oldest;
  config.warn = [](const std::string& text) { Log.Warningf("Error from consumer, retrying: %s", text); };
  config.security = settings.security;
  if (settings.statisticsMs > 0) {
    config.statistics = [](std::string_view json) { metrics::registry().kafkaStatistics(json); };
    config.statisticsMs = settings.statisticsMs;
  }
  Scope scope;

  std::unique_ptr<GroupClient> client;
  if (Error err = GroupClient::create(brokers, group, config, client))
    Log.Panicf("Error creating consumer group client: %v", err);

  Intake intake;
  intake.atLeastOnce = settings.atLeastOnce;
  intake.stopGrace = settings.stopGrace;
  if (settings.atLeastOnce && !settings.deadLetterTopic.empty()) {
    std::unique_ptr<DeadLetterProducer> producer;
    if (Error err = DeadLetterProducer::create(brokers, settings.deadLetterTopic, producer, settings.security))
      Log.Panicf("Error creating dead-letter producer: %v", err);
    intake.deadLetters = std::move(producer);
  }
  Consumer consumer(*es::ch, std::move(intake));
  std::shared_ptr<Signal> ready = consumer.ready();
  std::thread loop(consumeLoop, std::ref(*client), std::ref(scope), std::cref(topics), std::ref(consumer));
  ready->wait();
  Log.Info("librdkafka consumer up and running!...");

  listenForStop();
  waitForStop();
  stopped.askedAt = std::chrono::steady_clock::now();
  Log.Info("terminating: via signal");
  consumer.stopping(stopped.askedAt);
  scope.cancel();
  consumer.stopIntake();
  loop.join();
  metrics::registry().intakeEnded();
  stopped.notQueued = consumer.notQueued();

  if (Error err = client->close()) Log.Panicf("Error closing client: %v", err);
  return {};
}

}  // namespace kafka
