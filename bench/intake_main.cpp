// bench-intake: the service's Kafka intake (group client, claim handlers,
// documents into the delivery queue) with a taker that discards every
// document, against a minimal librdkafka consumer that only counts the
// same messages. One JSON line per run.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

#include "bench/kafka_fill.h"
#include "bench/options.h"
#include "bench/post_run.h"
#include "tools/proc-stats/proc_stats.h"
#include "bench/rdkafka_counter.h"
#include "bench/report.h"
#include "bench/values.h"
#include "pkgs/intake/claim_handler.h"
#include "pkgs/es/queue.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kTopic = "intake";

struct IntakeRun {
  double seconds = 0;  // first document queued and taken to the last
  uint64_t count = 0;
  tools::ProcessCounters first, last;  // this process, at those two moments
  std::string error;
};

// Runs intake into a queue of its own until expected documents were taken.
IntakeRun runIntake(const std::string& bootstrap, const std::string& group, uint64_t expected, size_t capacity) {
  IntakeRun r;
  es::Queue queue(capacity);
  kafka::Config config;
  config.initial = kafka::InitialOffset::Oldest;
  std::unique_ptr<kafka::GroupClient> client;
  if (error::Error err = kafka::GroupClient::create({bootstrap}, group, config, client)) {
    r.error = err.msg;
    return r;
  }
  intake::ClaimHandler handler(queue);
  kafka::Scope scope;
  std::atomic<bool> failed{false};
  // The service's consume loop; where the service panics, the run records
  // the error. Joined below.
  std::thread loop([&] {
    if (error::Error err = intake::consumeGenerations(*client, scope, {kTopic}, handler)) {
      r.error = err.msg;
      failed = true;
    }
  });

  Clock::time_point first, last;
  const auto deadline = Clock::now() + bench::kClientLimit;
  while (r.count < expected && !failed && Clock::now() < deadline) {
    std::unique_ptr<es::LogData> doc = queue.take(std::chrono::milliseconds(100));
    if (!doc) continue;
    queue.finished(*doc);
    doc.reset();
    last = Clock::now();
    if (r.count++ == 0) {
      first = last;
      r.first = tools::counters(getpid());
    }
  }
  r.last = tools::counters(getpid());
  r.seconds = std::chrono::duration<double>(last - first).count();
  scope.cancel();
  loop.join();
  if (error::Error err = client->close(); err && r.error.empty()) r.error = err.msg;
  return r;
}

// CPU time and context switches per message of this process (the local
// Kafka included) between the first message and the last.
void costs(const tools::ProcessCounters& a, const tools::ProcessCounters& b, uint64_t count, const std::string& who,
           bench::Line& line) {
  if (count < 2) return;
  const double n = double(count - 1);
  line[who + "_cpu_us_per_msg"] = double(b.userMicros + b.systemMicros - a.userMicros - a.systemMicros) / n;
  line[who + "_switches_per_msg"] =
      double(b.voluntarySwitches + b.involuntarySwitches - a.voluntarySwitches - a.involuntarySwitches) / n;
}

}  // namespace

int main(int argc, char** argv) try {
  bench::Options opt(argc, argv);
  const auto size = size_t(opt.integer("size", 300));
  const auto count = size_t(opt.integer("count", 200000));
  const int partitions = int(opt.integer("partitions", 16));
  const auto capacity = size_t(opt.integer("queue", 10000));
  const int runs = int(opt.integer("runs", 3));

  tools::MockCluster cluster;
  bench::fillTopic(cluster, kTopic, partitions, bench::makeMessages(count, size));

  for (int run = 1; run <= runs; ++run) {
    bench::Line line = {{"figure", "intake"}, {"size", size}, {"count", count}, {"partitions", partitions},
                        {"queue", capacity}, {"run", run}};
    auto measure = [&] {
      IntakeRun r = runIntake(cluster.bootstrap(), "intake-" + std::to_string(run), count, capacity);
      if (r.count > 1) line["service_rate"] = double(r.count - 1) / r.seconds;
      costs(r.first, r.last, r.count, "service", line);
      line["service_count"] = r.count;
      if (!r.error.empty()) line["error"] = r.error;
      else if (r.count < count) line["error"] = "intake missed messages";
    };
    // The counter with librdkafka's defaults is the limit; with the
    // service's settings it shows what its prefetch bounds cost alone.
    auto counter = [&](const char* who, const std::vector<kafka::Setting>& settings) {
      bench::CountRun r = bench::countMessages(settings, kTopic, count);
      const std::string key(who);
      if (r.count > 1) line[key + "_rate"] = double(r.count - 1) / r.seconds;
      costs(r.first, r.last, r.count, key, line);
      if (r.count < count) line["error"] = "the counting consumer missed messages";
      line[key + "_count"] = r.count;
    };
    auto limit = [&] {
      const std::string n = std::to_string(run);
      counter("baseline", bench::defaultCounterSettings(cluster.bootstrap(), "count-" + n));
      counter("same_settings", bench::serviceCounterSettings(cluster.bootstrap(), "count-service-" + n));
    };
    if (run % 2 == 1) {
      limit();
      measure();
    } else {
      measure();
      limit();
    }
    bench::emit(line);
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench-intake: " << e.what() << "\n";
  return 1;
}
