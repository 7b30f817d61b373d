// bench-latency: how fresh the documents are under steady load. Each run
// first measures the service's maximum on a backlog (at-least-once with
// the default linger_ms, and the default mode), then, for each load, a
// producer on a steady schedule sends at that share of the maximum for
// --seconds while the service runs, and the stand-in notes when each
// document is stored: the produce -> indexed delay, p50, p99 and max, with
// every message stored once. One JSON line per run and load.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "bench/arrivals.h"
#include "bench/kafka_fill.h"
#include "bench/options.h"
#include "bench/paced_producer.h"
#include "bench/post_run.h"
#include "bench/report.h"
#include "bench/service_process.h"
#include "bench/values.h"
#include "tools/es-standin/es_standin.h"
#include "tools/proc-stats/proc_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Line;
using bench::ownCpuMicros;

constexpr const char* kBacklogTopic = "backlog";
constexpr const char* kAtLeastOnce = "at-least-once";

struct Plan {
  tools::MockCluster& cluster;
  std::string dir;
  int partitions = 16;
  int64_t nums = 4;
  uint64_t backlog = 0;
  int64_t lingerMs = 20;
  int producerLingerMs = 5;  // librdkafka's default
  std::chrono::seconds drain{60};
};

// The load average over the last minute, which says how shared the machine was.
double loadAverage() {
  double one = -1;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

void startConfig(const Plan& p, const std::string& topic, const std::string& group, const std::string& es,
                 const std::string& mode, const std::string& dir) {
  std::filesystem::create_directories(dir);
  bench::ServiceConfig c;
  c.kafka = p.cluster.bootstrap();
  c.topic = topic;
  c.group = group;
  c.es = es;
  c.nums = p.nums;
  c.logDir = dir + "/logs";
  c.mode = mode;
  c.lingerMs = p.lingerMs;
  bench::writeConfig(c);
}

// Documents a second on the backlog, first document to last; 0 when not
// every document arrived.
double maximum(const Plan& p, const std::string& mode, int run) {
  tools::EsStandin::Options so;
  so.settings.record = false;
  tools::EsStandin standin(so);  // its own: at-least-once ids repeat from run to run
  const std::string name = "max-" + (mode.empty() ? std::string("default") : mode) + "-run" + std::to_string(run);
  startConfig(p, kBacklogTopic, name, standin.url(), mode, p.dir + "/" + name);
  bench::ServiceProcess svc(p.dir + "/" + name);
  if (!standin.waitIndexed(1, std::chrono::seconds(60))) return 0;
  const auto first = Clock::now();
  const bool all = standin.waitIndexed(p.backlog, bench::kClientLimit);
  const auto last = Clock::now();
  svc.stop(std::chrono::seconds(40));
  return all ? double(p.backlog - 1) / std::chrono::duration<double>(last - first).count() : 0;
}

// The service on a fresh topic while a paced producer sends at rate for
// seconds; its figures go into line.
void paced(const Plan& p, const std::vector<bench::Message>& values, const std::string& mode, double rate,
           int64_t seconds, const std::string& name, Line& line) {
  const auto count = uint64_t(std::llround(rate * double(seconds)));
  bench::Arrivals arrivals(count);
  tools::EsStandin::Options so;
  so.settings.record = false;
  so.observer = [&arrivals](std::string_view, std::string_view, std::string_view source) { arrivals.arrived(source); };
  tools::EsStandin standin(so);
  // One message a partition before the service starts: once all are in,
  // the service has joined and reads every partition, and the producer is
  // connected, so that neither start falls on a measured message.
  if (error::Error e = p.cluster.createTopic(name, p.partitions)) throw std::runtime_error(name + ": " + e.msg);
  bench::PacedProducer producer(p.cluster.bootstrap(), p.producerLingerMs);
  if (!producer.warm(name, p.partitions, values[0].value)) throw std::runtime_error(name + ": cannot produce");
  startConfig(p, name, name, standin.url(), mode, p.dir + "/" + name);
  bench::ServiceProcess svc(p.dir + "/" + name);
  if (!standin.waitIndexed(uint64_t(p.partitions), std::chrono::seconds(60))) {
    line["error"] = name + ": the service read no partition within 60 s";
    svc.stop(std::chrono::seconds(40));
    return;
  }
  const tools::ProcessCounters a = tools::counters(svc.pid());
  const uint64_t ownBefore = ownCpuMicros();
  const bench::PacedRun sent = producer.run(name, p.partitions, values, rate, count);
  const bool all = standin.waitIndexed(uint64_t(p.partitions) + count, p.drain);
  const tools::ProcessCounters b = tools::counters(svc.pid());
  const uint64_t ownAfter = ownCpuMicros();
  line["exit_status"] = svc.stop(std::chrono::seconds(40));
  const bench::DelaySummary d = arrivals.summary();
  line["target_rate"] = rate;
  line["achieved_rate"] = double(sent.produced) / sent.seconds;
  line["produced"] = sent.produced;
  line["produce_failed"] = sent.failed;
  line["producer_max_behind_ms"] = sent.maxBehindMs;
  line["producer_late_sends"] = sent.late;
  line["stored"] = d.stored;
  line["duplicates"] = d.duplicates;
  line["other_docs"] = d.other > uint64_t(p.partitions) ? d.other - uint64_t(p.partitions) : 0;
  line["p50_ms"] = d.p50Ms;
  line["p99_ms"] = d.p99Ms;
  line["max_ms"] = d.maxMs;
  line["p50_ms_by_tenth"] = d.p50ByTenthMs;
  line["max_ms_by_tenth"] = d.maxByTenthMs;
  line["service_cpu_us_per_doc"] =
      double(b.userMicros + b.systemMicros - a.userMicros - a.systemMicros) / double(std::max<uint64_t>(count, 1));
  line["local_peers_cpu_us_per_doc"] = double(ownAfter - ownBefore) / double(std::max<uint64_t>(count, 1));
  line["loadavg"] = loadAverage();
  // The local Kafka keeps a few MB a partition: a service that falls that
  // far behind finds the oldest messages gone, which is not its loss.
  const int64_t dropped = producer.dropped(name, p.partitions);
  line["kafka_dropped"] = dropped;
  if (dropped > 0 && d.stored != count)
    line["error"] = name + ": fell behind by more than the local Kafka keeps, which dropped messages";
  else if (!all || d.stored != count || sent.failed != 0)
    line["error"] = name + ": not every message was stored";
  else if (d.duplicates != 0)
    line["error"] = name + ": messages stored twice";
}

}  // namespace

int main(int argc, char** argv) try {
  bench::Options opt(argc, argv);
  const auto size = size_t(opt.integer("size", 300));
  const int64_t seconds = opt.integer("seconds", 60);
  const int runs = int(opt.integer("runs", 3));
  const std::vector<int64_t> loads = opt.integers("loads", {10, 50, 90});
  const int64_t defaultLoad = opt.integer("default-load", 50);
  tools::MockCluster cluster;
  Plan plan{cluster, opt.text("dir", std::filesystem::temp_directory_path() / "veldrin-bench-latency")};
  plan.partitions = int(opt.integer("partitions", 16));
  plan.nums = opt.integer("nums", 4);
  plan.backlog = uint64_t(opt.integer("backlog", 200000));
  plan.lingerMs = opt.integer("linger-ms", 20);
  plan.producerLingerMs = int(opt.integer("producer-linger-ms", 5));

  bench::fillTopic(cluster, kBacklogTopic, plan.partitions, bench::makeMessages(plan.backlog, size));
  // Paced runs reuse a few values; their keys tell the messages apart.
  const std::vector<bench::Message> values = bench::makeMessages(1000, size);

  for (int run = 1; run <= runs; ++run) {
    // The order alternates so that a drift of the machine falls on both.
    double aloMax = 0, defaultMax = 0;
    if (run % 2 == 1) {
      aloMax = maximum(plan, kAtLeastOnce, run);
      defaultMax = maximum(plan, "", run);
    } else {
      defaultMax = maximum(plan, "", run);
      aloMax = maximum(plan, kAtLeastOnce, run);
    }
    bench::progress("run " + std::to_string(run) + ": maximum " + std::to_string(aloMax) + "/s at-least-once, " +
                    std::to_string(defaultMax) + "/s default mode");
    struct Step {
      std::string mode;
      int64_t load;
      double max;
    };
    std::vector<Step> steps;
    for (int64_t load : loads) steps.push_back({kAtLeastOnce, load, aloMax});
    steps.push_back({"", defaultLoad, defaultMax});
    for (const Step& s : steps) {
      const std::string modeName = s.mode.empty() ? "default" : s.mode;
      Line line = {{"figure", "latency"},
                   {"mode", modeName},
                   {"load_pct", s.load},
                   {"max_rate", s.max},
                   {"seconds", seconds},
                   {"size", size},
                   {"partitions", plan.partitions},
                   {"nums", plan.nums},
                   {"linger_ms", plan.lingerMs},
                   {"run", run}};
      if (s.max <= 0) {
        line["error"] = modeName + ": no maximum measured";
      } else {
        const std::string name = "lat-" + modeName + "-" + std::to_string(s.load) + "-run" + std::to_string(run);
        paced(plan, values, s.mode, s.max * double(s.load) / 100, seconds, name, line);
      }
      bench::emit(line);
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench-latency: " << e.what() << "\n";
  return 1;
}
