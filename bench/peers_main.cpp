// bench-peers: the service beside the shippers operators would run
// instead, on the same messages in the same local Kafka, each storing into
// a stand-in of its own: veldrin at-least-once and in the default mode,
// rsyslog (the raw value, and the service's document built by a template),
// a Python and a Node shipper. Each round runs them one after the other,
// the order rotated from round to round so that a drift of the machine
// falls on all, each in a fresh consumer group, and checks that every
// message was stored once. One JSON line per shipper and round; a shipper
// whose tools are missing gets a line that says so.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench/kafka_fill.h"
#include "bench/minimal_pipeline.h"
#include "bench/options.h"
#include "bench/peer_shippers.h"
#include "bench/post_run.h"
#include "bench/report.h"
#include "bench/service_process.h"
#include "bench/stored_tally.h"
#include "bench/values.h"
#include "tools/es-standin/es_standin.h"
#include "tools/proc-stats/proc_stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Line;
using bench::secondsBetween;
using bench::ownCpuMicros;

constexpr const char* kTopic = "bench";
// After the last message, how long late copies may still arrive and count
// as duplicates.
constexpr std::chrono::seconds kSettle{1};

struct Round {
  tools::MockCluster& cluster;
  size_t count = 0;
  int workers = 4;
  int run = 0;
  std::string dir;
  bench::BulkLimits limits;
};

// The process of one shipper, started against standin.
std::unique_ptr<bench::ServiceProcess> start(const std::string& shipper, const Round& r,
                                             const tools::EsStandin& standin, const std::string& dir) {
  const std::string group = "peers-" + shipper + "-" + std::to_string(r.run);
  if (shipper == "veldrin-at-least-once" || shipper == "veldrin-default") {
    bench::ServiceConfig config;
    config.kafka = r.cluster.bootstrap();
    config.topic = kTopic;
    config.group = group;
    config.es = standin.url();
    config.nums = r.workers;
    config.logDir = dir + "/logs";
    if (shipper == "veldrin-at-least-once") config.mode = "at-least-once";
    config.bulkDocs = int64_t(r.limits.docs);
    config.bulkBytes = int64_t(r.limits.bytes);
    config.lingerMs = r.limits.linger.count();
    bench::writeConfig(config);
    return std::make_unique<bench::ServiceProcess>(dir);
  }
  bench::PeerRun run{r.cluster.bootstrap(), kTopic, group, standin.url(), int(standin.port()), r.workers, dir};
  return std::make_unique<bench::ServiceProcess>(dir, bench::Command{bench::peerCommand(shipper, run)});
}

void measure(const std::string& shipper, const Round& r, Line& line) {
  const std::string dir = r.dir + "/" + shipper + "-run" + std::to_string(r.run);
  std::filesystem::create_directories(dir);
  bench::StoredTally tally(r.count);
  tools::EsStandin::Options so;
  so.settings.record = false;
  so.observer = [&tally](std::string_view, std::string_view, std::string_view source) { tally.add(source); };
  tools::EsStandin standin(so);

  const auto begin = Clock::now();
  std::unique_ptr<bench::ServiceProcess> proc = start(shipper, r, standin, dir);
  if (!tally.waitDistinct(1, std::chrono::seconds(60))) {
    line["error"] = "no document within 60 s";
  } else {
    const auto first = Clock::now();
    const tools::ProcessCounters a = tools::counters(proc->pid());
    const uint64_t ownFirst = ownCpuMicros();
    const bool all = tally.waitDistinct(r.count, bench::kClientLimit);
    const auto last = Clock::now();
    const tools::ProcessCounters b = tools::counters(proc->pid());
    const uint64_t ownLast = ownCpuMicros();
    const auto perDoc = [&](uint64_t from, uint64_t to) { return double(to - from) / double(r.count - 1); };
    line["start_to_first_doc_s"] = secondsBetween(begin, first);
    line["first_to_last_s"] = secondsBetween(first, last);
    if (all) {
      line["rate"] = double(r.count - 1) / secondsBetween(first, last);
      line["cpu_us_per_doc"] = perDoc(a.userMicros + a.systemMicros, b.userMicros + b.systemMicros);
      line["user_us_per_doc"] = perDoc(a.userMicros, b.userMicros);
      line["sys_us_per_doc"] = perDoc(a.systemMicros, b.systemMicros);
      line["local_peers_cpu_us_per_doc"] = perDoc(ownFirst, ownLast);
    } else {
      line["error"] = "not every message was stored";
    }
    std::this_thread::sleep_for(kSettle);
  }
  line["peak_rss_bytes"] = tools::peakResident(proc->pid());
  line["exit_status"] = proc->stop(std::chrono::seconds(40));
  line["stored"] = tally.distinct();
  line["duplicates"] = tally.duplicates();
  line["unrecognised"] = tally.unrecognised();
  if (tally.duplicates() != 0 && !line.contains("error")) line["error"] = "duplicates stored";
  if (tally.unrecognised() != 0 && !line.contains("error")) line["error"] = "documents of no message stored";
}

}  // namespace

int main(int argc, char** argv) try {
  bench::Options opt(argc, argv);
  const auto size = size_t(opt.integer("size", 300));
  const auto count = size_t(opt.integer("count", 200000));
  const int partitions = int(opt.integer("partitions", 16));
  const int workers = int(opt.integer("workers", 4));
  const int runs = int(opt.integer("runs", 5));
  // Absolute: rsyslogd changes to / before it reads its work directory.
  const std::string dir =
      std::filesystem::absolute(opt.text("dir", std::filesystem::temp_directory_path() / "veldrin-bench-peers"));
  bench::BulkLimits limits;
  limits.docs = size_t(opt.integer("bulk-docs", 1000));
  limits.bytes = size_t(opt.integer("bulk-bytes", 5242880));
  limits.linger = std::chrono::milliseconds(opt.integer("linger-ms", 20));
  // "all", or names separated by commas.
  const std::string only = opt.text("shippers", "all");

  std::vector<std::string> shippers = {"veldrin-at-least-once", "veldrin-default"};
  for (const std::string& p : bench::peerNames()) shippers.push_back(p);
  if (only != "all") {
    std::erase_if(shippers,
                  [&](const std::string& s) { return ("," + only + ",").find("," + s + ",") == std::string::npos; });
    if (shippers.empty()) throw std::runtime_error("no known shipper in --shippers " + only);
  }

  tools::MockCluster cluster;
  const std::vector<bench::Message> messages = bench::makeMessages(count, size);
  bench::fillTopic(cluster, kTopic, partitions, messages);
  const double docBytes = bench::meanDocumentSize(kTopic, messages);

  for (int run = 1; run <= runs; ++run) {
    Round round{cluster, count, workers, run, dir, limits};
    std::vector<std::string> order = shippers;
    std::rotate(order.begin(), order.begin() + ptrdiff_t(size_t(run - 1) % order.size()), order.end());
    for (size_t place = 0; place < order.size(); ++place) {
      const std::string& shipper = order[place];
      Line line = {{"figure", "peers"},        {"shipper", shipper}, {"run", run},
                   {"place", place + 1},       {"count", count},     {"size", size},
                   {"partitions", partitions}, {"workers", workers}, {"doc_bytes", docBytes}};
      const bool veldrin = shipper.rfind("veldrin-", 0) == 0;
      if (const std::string missing = veldrin ? "" : bench::missingTools(shipper); !missing.empty()) {
        line["skipped"] = missing;
        bench::emit(line);
        continue;
      }
      bench::progress("round " + std::to_string(run) + ": " + shipper);
      measure(shipper, round, line);
      bench::emit(line);
    }
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "bench-peers: " << e.what() << "\n";
  return 1;
}
