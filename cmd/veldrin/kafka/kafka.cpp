/*
 * Runs the consumer group from start to orderly stop and turns its messages into documents for the
 * Elasticsearch queue. Init starts consumeLoop on a second thread, waits until Setup sets the
 * ready signal, then sleeps until SIGINT or SIGTERM arrives. Stopping goes in a fixed order:
 * cancel the scope, join the loop, close the client. The loop thread borrows the client, scope,
 * topics and consumer from Init, so Init must not return before the join.
 */
#include "cmd/veldrin/kafka/kafka.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "cmd/veldrin/kafka/message.h"
#include "pkgs/es/es.h"
#include "pkgs/logger/logger.h"

namespace kafka {

using logger::Log;

namespace {

// The signal queue: capacity one, filled by an async-signal-safe handler
// and read by the main thread; signals that find it full are dropped.
int signalPipe[2] = {-1, -1};
std::atomic<bool> signalQueued{false};

// The exchange lets a single byte into the pipe, so the write cannot block inside the handler.
// errno is restored because the handler may interrupt code that is about to read it.
void onSignal(int) {
  if (signalQueued.exchange(true)) return;
  int saved = errno;
  (void)!::write(signalPipe[1], "s", 1);
  errno = saved;
}

void listenForStop() {
  // The pipe must exist before the handlers are installed, as onSignal writes to it.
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

// The service's consume loop, on its own thread, which Init joins.
void consumeLoop(GroupClient& client, Scope& scope, const std::string& topics, Consumer& consumer) {
  if (Error err = consumeGenerations(client, scope, splitTopics(topics), consumer))
    Log.Panicf("Error from consumer: %v", err);
}

}  // namespace

// A latch: once set it stays set, so a wait that begins later returns at once.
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

// Puts a new signal in place instead of clearing the old one, so whoever holds the old one still
// sees it set.
void Consumer::renewReady() {
  std::lock_guard lock(mu_);
  ready_ = std::make_shared<Signal>();
}

Error Consumer::Setup(Session&) {
  ready()->set();
  return {};
}

Error Consumer::Cleanup(Session&) { return {}; }

// Runs on the claim's own thread. Each message is queued before it is
// marked, so a committed offset never runs ahead of the queue.
Error Consumer::ConsumeClaim(Session& s, Claim& c) {
  while (std::unique_ptr<ConsumerMessage> m = c.next()) {
    Log.Debugf("Message claimed: value = %s, timestamp = %v, topic = %s", m->value(), timestampFromMillis(m->timestampMillis()),
               m->topic());
    auto doc = std::make_unique<es::LogData>();
    doc->CreateTime = std::chrono::system_clock::now();
    // Empty when the value is not valid JSON or has no string "msg" member; Data below still
    // carries the whole value.
    doc->Msg = extractMessage(m->value());
    doc->Topic = m->topic();
    doc->Data = m->value();
    doc->MsgId = m->key();
    queue_.put(std::move(doc));
    s.MarkMessage(*m, "");
  }
  return {};
}

// Each consume call that returns without error is followed by another until the scope is
// cancelled. The error is tested first, so a failure during shutdown is still reported.
Error consumeGenerations(GroupClient& client, Scope& scope, const std::vector<std::string>& topics,
                         Consumer& consumer) {
  for (;;) {
    if (Error err = client.consume(scope, topics, consumer)) return err;
    if (scope.cancelled()) return {};
    consumer.renewReady();
  }
}

// Pieces are neither trimmed nor dropped: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty topic.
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

Error Init(const std::vector<std::string>& brokers, const std::string& topics, const std::string& group) {
  Config config;
  config.version = "0.10.2.0";
  config.initial = InitialOffset::Oldest;
  config.warn = [](const std::string& text) { Log.Warningf("Error from consumer, retrying: %s", text); };
  Scope scope;

  std::unique_ptr<GroupClient> client;
  if (Error err = GroupClient::create(brokers, group, config, client))
    Log.Panicf("Error creating consumer group client: %v", err);

  Consumer consumer(*es::ch);
  // Taken before the thread starts: the loop may pass Setup and renewReady early, and a signal
  // fetched after that would be the next, still unset one.
  std::shared_ptr<Signal> ready = consumer.ready();
  std::thread loop(consumeLoop, std::ref(*client), std::ref(scope), std::cref(topics), std::ref(consumer));
  ready->wait();
  Log.Info("librdkafka consumer up and running!...");

  listenForStop();
  waitForStop();
  Log.Info("terminating: via signal");
  scope.cancel();
  loop.join();

  if (Error err = client->close()) Log.Panicf("Error closing client: %v", err);
  return {};
}

}  // namespace kafka
