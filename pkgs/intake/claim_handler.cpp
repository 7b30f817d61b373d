#include "pkgs/intake/claim_handler.h"

#include <thread>

#include "pkgs/intake/acks.h"
#include "pkgs/es/document.h"
#include "pkgs/logger/logger.h"
#include "pkgs/metrics/registry.h"

namespace intake {

using logger::Log;

namespace {

using kafka::ConsumerMessage;

// On a claim thread: the document of m, with its id when withId and its
// index from names, without completion.
std::unique_ptr<es::LogData> newDocument(const ConsumerMessage& m, metrics::TopicCounters* counters, bool withId,
                                         std::string_view timestampField, es::IndexNames& names) {
  Log.Debugf("Message claimed: value = %s, timestamp = %v, topic = %s", m.value(),
             es::timestampFromMillis(m.timestampMillis()), m.topic());
  auto doc = std::make_unique<es::LogData>(
      es::makeDocument({m.topic(), m.partition(), m.offset(), m.timestampMillis(), m.key(), m.value()},
                       std::chrono::system_clock::now(), withId, timestampField));
  doc->Counters = counters;
  doc->Index = names.of(doc->Topic, es::stampTime(m.timestampMillis(), doc->CreateTime));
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

}  // namespace

std::shared_ptr<threads::OneShot> ClaimHandler::ready() {
  threads::MutexLock lock(mu_);
  return ready_;
}

void ClaimHandler::renewReady() {
  threads::MutexLock lock(mu_);
  ready_ = std::make_shared<threads::OneShot>();
}

error::Error ClaimHandler::Setup(kafka::Session&) {
  metrics::registry().generation(true);
  ready()->set();
  return {};
}

// On the consume-loop thread, after every claim returned and before the
// commit. In at-least-once mode a stop first waits for what is queued and
// in flight; then the watermarks close, so that only what they stored so
// far is committed and later completions change nothing.
error::Error ClaimHandler::Cleanup(kafka::Session&) {
  metrics::registry().generation(false);
  std::vector<std::shared_ptr<PartitionAcks>> acks;
  {
    threads::MutexLock lock(acksMu_);
    acks.swap(acks_);
  }
  if (acks.empty()) return {};
  if (const auto by = deliverBy_.load()) {
    const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(by)};
    if (size_t left = waitDelivered(acks, deadline))
      Log.Warningf("stopped with %v documents not delivered after %v seconds; they come again at the next start",
                   left, std::chrono::duration_cast<std::chrono::seconds>(settings_.stopGrace).count());
  }
  for (const auto& a : acks) a->watermark().close();
  return {};
}

// A revoked partition's documents may still be in flight: the generation
// ignores what they would store, and would otherwise hold their
// acknowledgements until it ends. Closed as Cleanup closes the others, for
// the documents may outlive the session they would store into.
void ClaimHandler::Released(kafka::Session&, const kafka::Claim& c) {
  std::vector<std::shared_ptr<PartitionAcks>> gone;
  {
    threads::MutexLock lock(acksMu_);
    std::erase_if(acks_, [&](const std::shared_ptr<PartitionAcks>& a) {
      if (a->topic() != c.topic() || a->partition() != c.partition()) return false;
      gone.push_back(a);
      return true;
    });
  }
  for (const auto& a : gone) a->watermark().close();
}

size_t ClaimHandler::acksHeld() {
  threads::MutexLock lock(acksMu_);
  return acks_.size();
}

// Runs on the claim's own thread. Each message is queued before it is
// marked, so a committed offset never runs ahead of the queue. After a
// stop nothing more is taken in: what the stream still hands out, and the
// message of a put that gives up, are not marked and come again. The same
// after a revocation, for the partition's next owner: the hand-over never
// waits for room in the queue, and nothing is queued twice.
error::Error ClaimHandler::ConsumeClaim(kafka::Session& s, kafka::Claim& c) {
  RunningClaim running;
  metrics::TopicCounters* counters = metrics::registry().topic(c.topic());
  if (settings_.mode == es::DeliveryMode::AtLeastOnce) return consumeAtLeastOnce(s, c, counters);
  const auto stopped = [this] { return intakeStopped_.load(); };
  const auto givenUp = [&] { return stopped() || c.released(); };
  es::IndexNames names(settings_.indexPattern.get());
  while (std::unique_ptr<ConsumerMessage> m = c.next()) {
    if (givenUp()) return {};
    std::unique_ptr<es::LogData> doc = newDocument(*m, counters, false, settings_.timestampField, names);
    if (!queue_.putUnless(doc, givenUp)) {
      if (stopped()) notQueued_.fetch_add(1);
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
error::Error ClaimHandler::consumeAtLeastOnce(kafka::Session& s, kafka::Claim& c, metrics::TopicCounters* counters) {
  auto acks = std::make_shared<PartitionAcks>(
      c.topic(), c.partition(),
      [&s, topic = c.topic(), partition = c.partition()](int64_t next) { s.StoreOffset(topic, partition, next); },
      settings_.deadLetters);
  {
    threads::MutexLock lock(acksMu_);
    acks_.push_back(acks);
  }
  const auto ended = [&c] { return c.ended(); };
  es::IndexNames names(settings_.indexPattern.get());
  while (std::unique_ptr<ConsumerMessage> m = c.next()) {
    std::unique_ptr<es::LogData> doc = newDocument(*m, counters, true, settings_.timestampField, names);
    doc->Done = {acks, m->offset()};
    // Only its dead letter would need them.
    if (settings_.deadLetters) {
      if (auto headers = m->headers(); !headers.empty())
        doc->Headers = std::make_unique<const kafka::Headers>(std::move(headers));
    }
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

error::Error consumeGenerations(kafka::GroupClient& client, kafka::Scope& scope, const std::vector<std::string>& topics,
                                ClaimHandler& handler) {
  for (;;) {
    if (error::Error err = client.consume(scope, topics, handler)) return err;
    if (scope.cancelled()) return {};
    handler.renewReady();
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

}  // namespace intake
