// bench-pipeline: the whole pipeline, Kafka to the Elasticsearch
// stand-in, against a minimal libcurl client posting the same documents
// over as many connections, and against a minimal pipeline of the same
// libraries, alternating in the same process. With --single 1 the service
// also runs on the same messages in a topic of one partition. With --mode
// at-least-once the service delivers in _bulk requests, beside the same in
// the default mode (for its CPU cost), a minimal bulk pipeline of the same
// libraries and the stand-in's own bulk limit. With --metrics 1 the service
// runs with its metrics endpoint scraped every second beside itself
// without; with --flood N as well, beside itself with N more clients
// scraping /metrics in a tight loop. One JSON line per run and number of
// workers.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "bench/curl_poster.h"
#include "bench/kafka_fill.h"
#include "bench/minimal_pipeline.h"
#include "bench/options.h"
#include "tools/proc-stats/proc_stats.h"
#include "bench/raw_poster.h"
#include "bench/rdkafka_counter.h"
#include "bench/report.h"
#include "bench/scraper.h"
#include "bench/service_process.h"
#include "bench/values.h"
#include "tools/es-standin/es_standin.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Line;
using bench::secondsBetween;
using bench::ownCpuMicros;

constexpr const char* kTopic = "bench";
constexpr const char* kSingleTopic = "single";

struct Setup {
  tools::MockCluster& cluster;
  tools::EsStandin& standin;
  const std::vector<std::string>& bodies;
  std::string dir;
  bench::BulkLimits limits;  // at-least-once only
};

// A stand-in that counts and keeps nothing. The at-least-once runs take a
// new one each: the ids repeat from run to run, and a stand-in that has
// seen an id answers 409 instead of counting the document again.
tools::EsStandin::Options countingStandin() {
  tools::EsStandin::Options so;
  so.settings.record = false;
  return so;
}

void baseline(const Setup& s, int64_t nums, Line& line) {
  uint64_t cpu = ownCpuMicros();
  bench::PostRun r = bench::curlPostAll(s.standin.url() + "/" + kTopic + "/_doc/", s.bodies, int(nums));
  line["baseline_rate"] = double(r.ok) / r.seconds;
  line["baseline_ok"] = r.ok;
  if (r.ok != s.bodies.size()) line["error"] = "the libcurl client had failed requests";
  line["baseline_client_cpu_us_per_doc"] = double(ownCpuMicros() - cpu) / double(s.bodies.size());
}

void minimal(const Setup& s, int64_t nums, int run, Line& line) {
  const std::string group = "minimal-" + std::to_string(nums) + "-" + std::to_string(run);
  bench::PostRun r = bench::minimalPipeline(bench::serviceCounterSettings(s.cluster.bootstrap(), group), kTopic,
                                            s.standin.url() + "/" + kTopic + "/_doc/", s.bodies.size(), int(nums));
  if (r.ok > 1) line["minimal_rate"] = double(r.ok - 1) / r.seconds;
  line["minimal_ok"] = r.ok;
  if (r.ok != s.bodies.size()) line["error"] = "the minimal pipeline missed documents";
}

// The minimal pipeline in bulk, timed as the service is: by the stand-in,
// from the first document to the last.
void minimalBulk(const Setup& s, int64_t nums, int run, Line& line) {
  const uint64_t count = s.bodies.size();
  const std::string group = "minimal-bulk-" + std::to_string(nums) + "-" + std::to_string(run);
  const uint64_t before = s.standin.indexedCount();
  bench::PostRun r;
  std::jthread pipeline([&] {
    r = bench::minimalBulkPipeline(bench::serviceCounterSettings(s.cluster.bootstrap(), group), kTopic,
                                   s.standin.url() + "/_bulk", count, int(nums), s.limits);
  });
  if (!s.standin.waitIndexed(before + 1, bench::kClientLimit)) {
    line["error"] = "the minimal bulk pipeline sent no document";
    return;
  }
  const auto first = Clock::now();
  const bool all = s.standin.waitIndexed(before + count, bench::kClientLimit);
  const auto last = Clock::now();
  pipeline.join();
  if (all) line["minimal_bulk_rate"] = double(count - 1) / secondsBetween(first, last);
  line["minimal_bulk_ok"] = r.ok;
  if (!all || r.ok != count) line["error"] = "the minimal bulk pipeline missed documents";
}

// The stand-in's own limit for the same documents in prepared _bulk bodies.
void standinBulk(const std::vector<std::string>& bulkBodies, uint64_t count, int64_t nums, Line& line) {
  tools::EsStandin standin(countingStandin());
  bench::PostRun r = bench::rawPostAll(standin.port(), "/_bulk", bulkBodies, int(nums));
  const uint64_t indexed = standin.indexedCount();
  line["standin_bulk_rate"] = double(indexed) / r.seconds;
  if (r.ok != bulkBodies.size() || indexed != count) line["error"] = "the raw bulk client missed documents";
}

// The service on topic, in mode ("" for none given, that is best-effort);
// the figures' keys start with prefix. With metrics, its endpoint is on
// and scraped every second from the start, and by flooders more clients
// that scrape it again as soon as each answer is in. A non-empty esIndex
// is its [es] index pattern.
void service(const Setup& s, const std::string& topic, const std::string& prefix, const std::string& mode, int64_t nums,
             int run, Line& line, bool metrics = false, int flooders = 0, const std::string& esIndex = "") {
  const uint64_t count = s.bodies.size();
  const std::string dir = s.dir + "/" + prefix + topic + "-nums" + std::to_string(nums) + "-run" + std::to_string(run);
  std::filesystem::create_directories(dir);
  bench::ServiceConfig config;
  config.kafka = s.cluster.bootstrap();
  config.topic = topic;
  config.group = "pipeline-" + prefix + topic + "-" + std::to_string(nums) + "-" + std::to_string(run);
  config.es = s.standin.url();
  config.maxChanSize = 10000;
  config.nums = nums;
  config.logDir = dir + "/logs";
  config.mode = mode;
  config.bulkDocs = int64_t(s.limits.docs);
  config.bulkBytes = int64_t(s.limits.bytes);
  config.lingerMs = s.limits.linger.count();
  if (metrics) config.metricsListen = "127.0.0.1:0";
  config.esIndex = esIndex;
  bench::writeConfig(config);
  const uint64_t before = s.standin.indexedCount();
  const auto start = Clock::now();
  bench::ServiceProcess svc(dir);
  std::unique_ptr<bench::Scraper> scraper;
  std::vector<std::unique_ptr<bench::Scraper>> flood;
  const auto flooded = [&] {
    uint64_t n = 0;
    for (const auto& f : flood) n += f->ok();
    return n;
  };
  if (metrics) {
    const int port = bench::announcedMetricsPort(config.logDir + "/veldrin.log", std::chrono::seconds(60));
    if (port == 0) line["error"] = prefix + "no metrics endpoint announced";
    else scraper = std::make_unique<bench::Scraper>(port, std::chrono::seconds(1));
    for (int i = 0; port != 0 && i < flooders; ++i)
      flood.push_back(std::make_unique<bench::Scraper>(port, std::chrono::milliseconds(0)));
  }
  if (!s.standin.waitIndexed(before + 1, std::chrono::seconds(60))) {
    line["error"] = prefix + "no document within 60 s";
    line[prefix + "exit_status"] = svc.stop(std::chrono::seconds(40));
    return;
  }
  const auto first = Clock::now();
  const tools::ProcessCounters a = tools::counters(svc.pid());
  const uint64_t ownFirst = ownCpuMicros();
  const uint64_t floodFirst = flooded();
  const bool all = s.standin.waitIndexed(before + count, bench::kClientLimit);
  const auto last = Clock::now();
  const tools::ProcessCounters b = tools::counters(svc.pid());
  const uint64_t ownLast = ownCpuMicros();
  const uint64_t floodLast = flooded();
  const auto perDoc = [&](uint64_t from, uint64_t to) { return double(to - from) / double(count - 1); };
  line[prefix + "start_to_first_doc_s"] = secondsBetween(start, first);
  line[prefix + "first_to_last_s"] = secondsBetween(first, last);
  line[prefix + "service_rate"] = double(count - 1) / secondsBetween(first, last);
  line[prefix + "service_cpu_us_per_doc"] = perDoc(a.userMicros + a.systemMicros, b.userMicros + b.systemMicros);
  line[prefix + "service_user_us_per_doc"] = perDoc(a.userMicros, b.userMicros);
  line[prefix + "service_sys_us_per_doc"] = perDoc(a.systemMicros, b.systemMicros);
  line[prefix + "service_switches_per_doc"] =
      perDoc(a.voluntarySwitches + a.involuntarySwitches, b.voluntarySwitches + b.involuntarySwitches);
  line[prefix + "local_peers_cpu_us_per_doc"] = perDoc(ownFirst, ownLast);
  if (scraper) {
    line[prefix + "scrapes"] = scraper->ok();
    if (scraper->failed() > 0) line["error"] = prefix + "failed scrapes";
    scraper.reset();
  }
  if (!flood.empty()) {
    line["flood_scrapes_per_s"] = double(floodLast - floodFirst) / secondsBetween(first, last);
    for (const auto& f : flood)
      if (f->failed() > 0) line["error"] = prefix + "failed flood scrapes";
    flood.clear();
  }
  line[prefix + "exit_status"] = svc.stop(std::chrono::seconds(40));
  line[prefix + "delivered"] = s.standin.indexedCount() - before;
  if (!all) line["error"] = prefix + "not every document arrived";
}

}  // namespace

int main(int argc, char** argv) try {
  bench::Options opt(argc, argv);
  const std::string figure = opt.text("figure", "pipeline");
  const auto size = size_t(opt.integer("size", 300));
  const auto count = size_t(opt.integer("count", 200000));
  const int partitions = int(opt.integer("partitions", 16));
  const std::vector<int64_t> numsList = opt.integers("nums", {4, 16});
  const int runs = int(opt.integer("runs", 3));
  const std::string dir = opt.text("dir", std::filesystem::temp_directory_path() / "veldrin-bench-pipeline");
  const bool single = opt.integer("single", 0) != 0;
  const std::string mode = opt.text("mode", "");
  const bool atLeastOnce = mode == "at-least-once";
  const bool withMetrics = opt.integer("metrics", 0) != 0;
  const int flooders = int(opt.integer("flood", 0));
  const std::string indexPattern = opt.text("index-pattern", "");
  bench::BulkLimits limits;
  limits.docs = size_t(opt.integer("bulk-docs", 1000));
  limits.bytes = size_t(opt.integer("bulk-bytes", 5242880));
  limits.linger = std::chrono::milliseconds(opt.integer("linger-ms", 20));

  tools::MockCluster cluster;
  const std::vector<bench::Message> messages = bench::makeMessages(count, size);
  bench::fillTopic(cluster, kTopic, partitions, messages);
  if (single) bench::fillTopic(cluster, kSingleTopic, 1, messages);
  tools::EsStandin standin(countingStandin());
  const std::vector<std::string> bodies = bench::documentBodies(kTopic, messages);
  Setup setup{cluster, standin, bodies, dir, limits};
  std::vector<std::string> bulkBodies;
  if (atLeastOnce) bulkBodies = bench::bulkBodies(kTopic, messages, partitions, limits.docs);

  for (int run = 1; run <= runs; ++run) {
    for (int64_t nums : numsList) {
      Line line = {{"figure", figure}, {"nums", nums}, {"size", size}, {"count", count},
                   {"partitions", partitions}, {"run", run}, {"doc_bytes", bench::meanSize(bodies)}};
      if (atLeastOnce && !indexPattern.empty()) {
        // The plain index (the topic) beside the pattern's, each on a
        // fresh stand-in, in an order that alternates from run to run.
        line["mode"] = mode;
        line["index_pattern"] = indexPattern;
        auto fresh = [&](auto&& measure) {
          tools::EsStandin own(countingStandin());
          measure(Setup{cluster, own, bodies, dir, limits});
        };
        std::vector<std::function<void()>> steps = {
            [&] { fresh([&](const Setup& s) { service(s, kTopic, "", mode, nums, run, line); }); },
            [&] {
              fresh([&](const Setup& s) {
                service(s, kTopic, "pattern_", mode, nums, run, line, false, 0, indexPattern);
              });
            },
        };
        if (run % 2 == 0) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
        bench::emit(line);
        continue;
      }
      if (atLeastOnce) {
        line["mode"] = mode;
        line["bulk_docs"] = limits.docs;
        auto fresh = [&](auto&& measure) {
          tools::EsStandin own(countingStandin());
          measure(Setup{cluster, own, bodies, dir, limits});
        };
        std::vector<std::function<void()>> steps = {
            [&] { fresh([&](const Setup& s) { service(s, kTopic, "", mode, nums, run, line); }); },
            [&] { fresh([&](const Setup& s) { service(s, kTopic, "default_", "", nums, run, line); }); },
            [&] { fresh([&](const Setup& s) { minimalBulk(s, nums, run, line); }); },
            [&] { standinBulk(bulkBodies, count, nums, line); },
        };
        // The order alternates so that a drift of the machine falls on all.
        if (run % 2 == 0) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
        bench::emit(line);
        continue;
      }
      if (withMetrics) {
        if (flooders > 0) line["flooders"] = flooders;
        // Off and on, or on and flooded, in an order that alternates from
        // run to run.
        std::vector<std::function<void()>> steps = {
            [&] { service(setup, kTopic, "", mode, nums, run, line); },
            [&] { service(setup, kTopic, "metrics_", mode, nums, run, line, true); },
        };
        if (flooders > 0)
          steps[0] = [&] { service(setup, kTopic, "flood_", mode, nums, run, line, true, flooders); };
        if (run % 2 == 0) std::reverse(steps.begin(), steps.end());
        for (auto& step : steps) step();
        bench::emit(line);
        continue;
      }
      // The order alternates so that a drift of the machine falls on both.
      auto services = [&] {
        service(setup, kTopic, "", mode, nums, run, line);
        if (single) service(setup, kSingleTopic, "single_", mode, nums, run, line);
      };
      if (run % 2 == 1) {
        baseline(setup, nums, line);
        minimal(setup, nums, run, line);
        services();
      } else {
        services();
        minimal(setup, nums, run, line);
        baseline(setup, nums, line);
      }
      bench::emit(line);
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench-pipeline: " << e.what() << "\n";
  return 1;
}
